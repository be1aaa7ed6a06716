// conn.cpp: reading requests, dispatching them, writing replies, and
// Tversion and Tflush, which concern the connection rather than a file.
#include "conn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kelfs {

namespace {

constexpr uint32_t kHdr = 4 + 1 + 2; // size type tag

// A decoded request; frees what decoding allocated, also after a failed decode.
struct Request {
	Fcall t{};

	Request() = default;
	Request(const Request &) = delete;
	Request &operator=(const Request &) = delete;
	~Request() { kel_freedecoded(&t); }
};

bool
isrequest(uint8_t type)
{
	return type >= Tversion && type <= Twstat && type % 2 == 0 && type != 106;
}

} // namespace

Conn::Conn(const Config &cfg, const Tree &tree, Pool &pool, int fd, std::string peer, unsigned id)
    : cfg(cfg), tree(tree), pool(pool), fd(fd), peer(std::move(peer)), id(id), session(tree, cfg.writable),
      msize(cfg.msize)
{
}

Conn::~Conn()
{
	std::lock_guard<std::mutex> g(lk);
	if (!closed)
		close(fd);
}

// Both ends: the socket is reset when closed (linger 0), so a stopped or
// refused connection leaves no TIME_WAIT behind to keep a restarted
// kelfs from listening on the same port.
void
Conn::end(int how)
{
	std::lock_guard<std::mutex> g(lk);
	if (closed)
		return;
	linger l{1, 0};
	setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
	shutdown(fd, how);
}

// Stops reading; replies in flight still go out.
void
Conn::stop()
{
	end(SHUT_RD);
}

// Stops both ways: replies not yet sent are dropped, a blocked send fails.
void
Conn::abort()
{
	end(SHUT_RDWR);
}

void
Conn::run()
{
	std::thread w;
	try {
		w = std::thread([this] { writer(); });
	} catch (const std::system_error &e) {
		// Out of threads (a resource limit): this connection goes, the server stays.
		finish(std::string("no thread to serve it: ") + e.what());
		return;
	}
	std::vector<uint8_t> buf(cfg.msize);
	std::string why;
	bool malformed = false;
	for (;;) {
		{
			std::unique_lock<std::mutex> g(lk);
			changed.wait(g, [this] { return inflight < kMaxOutstanding || broken; });
		}
		KelMsg m{};
		m.data = buf.data();
		m.size = msize.load();
		uint32_t n = kel_recvmsg(fd, &m);
		if (n == 0) {
			why = kel_errbuf();
			malformed = why != "broken pipe"; // anything but the end of the stream
			break;
		}
		auto req = std::make_shared<Request>();
		uint32_t used = n < kHdr ? 0 : kel_msg2fcall(&m, &req->t);
		if (used == 0 || (isrequest(req->t.type) && used != n)) {
			why = "malformed message";
			malformed = true;
			break;
		}
		nreq++;
		if (!accept(req->t))
			continue;
		auto self = shared_from_this();
		pool.submit([self, req] {
			Reply r;
			self->session.serve(req->t, self->msize.load(), r);
			self->reply(r, true);
		});
	}

	if (malformed)
		abort(); // replies in flight are dropped
	{
		std::unique_lock<std::mutex> g(lk);
		changed.wait(g, [this] { return inflight == 0; });
		closing = true;
	}
	changed.notify_all();
	w.join();
	finish(why == "broken pipe" ? "end of stream" : why);
}

// Clunks every fid, closes the socket and reports the connection's end.
void
Conn::finish(const std::string &why)
{
	session.clunkall();
	{
		std::lock_guard<std::mutex> g(lk);
		close(fd);
		closed = true;
	}
	if (cfg.verbose)
		fprintf(stderr, "kelfs: connection %u from %s: %lu messages, closed: %s\n", id, peer.c_str(),
			nreq, why.c_str());
	done = true;
}

// Handles what the reader answers itself (Tversion, Tflush, refusals of
// the message as a whole); true when the request goes to a worker. Every
// request counts as in flight until its one reply has been sent.
bool
Conn::accept(const Fcall &t)
{
	if (t.type == Tversion) {
		version(t);
		return false;
	}
	{
		std::lock_guard<std::mutex> g(lk);
		inflight++;
	}
	if (!isrequest(t.type)) {
		replyerror(t.tag, "unknown message type");
		return false;
	}
	if (!versioned) {
		replyerror(t.tag, "version not negotiated");
		return false;
	}
	bool fresh;
	{
		std::lock_guard<std::mutex> g(lk);
		fresh = pending.emplace(t.tag, std::vector<uint16_t>{}).second;
	}
	if (!fresh) {
		replyerror(t.tag, "tag in use");
		return false;
	}
	if (t.type == Tflush) {
		flush(t);
		return false;
	}
	return true;
}

// Starts the session afresh: waits until every reply in flight has gone,
// clunks every fid, and agrees on the smaller message size.
void
Conn::version(const Fcall &t)
{
	{
		std::unique_lock<std::mutex> g(lk);
		changed.wait(g, [this] { return inflight == 0; });
		inflight++;
	}
	session.clunkall();
	versioned = false;

	std::string v = t.version != nullptr ? t.version : "";
	bool ours = v.compare(0, 6, KEL_VERSION) == 0 && (v.size() == 6 || v[6] == '.');
	uint32_t size = std::min(t.msize, cfg.msize);
	if (ours && size < kMinMsize) {
		replyerror(t.tag, "msize too small");
		return;
	}
	Reply r;
	r.f.type = Rversion;
	r.f.tag = t.tag;
	r.f.msize = size;
	r.text = ours ? KEL_VERSION : "unknown";
	r.f.version = r.text.data();
	reply(r, false);
	if (ours) {
		// Nothing else is in flight: replies of the old size have all gone.
		msize = size;
		versioned = true;
	}
}

// Rflush goes out after the reply of the request it names, or at once when that has gone.
void
Conn::flush(const Fcall &t)
{
	{
		std::lock_guard<std::mutex> g(lk);
		auto it = pending.find(t.oldtag);
		if (it != pending.end() && t.oldtag != t.tag) {
			it->second.push_back(t.tag);
			return;
		}
	}
	Reply r;
	r.f.type = Rflush;
	r.f.tag = t.tag;
	reply(r, true);
}

void
Conn::replyerror(uint16_t tag, const std::string &why)
{
	Reply r;
	r.error(why);
	r.f.tag = tag;
	r.f.ename = r.text.data();
	reply(r, false);
}

void
Conn::reply(Reply &r, bool tracked)
{
	uint32_t size = msize.load();
	std::vector<uint8_t> bytes(size);
	KelMsg m{};
	m.data = bytes.data();
	m.size = size;
	uint32_t n = kel_fcall2msg(&m, &r.f);
	if (n == 0) {
		// Bigger than msize (a stat entry with long names, say).
		r.error("reply too large for msize");
		r.f.ename = r.text.data();
		n = kel_fcall2msg(&m, &r.f);
	}
	bytes.resize(n);
	enqueue(Out{std::move(bytes), r.f.tag, tracked});
}

void
Conn::enqueue(Out o)
{
	{
		std::lock_guard<std::mutex> g(lk);
		out.push_back(std::move(o));
	}
	changed.notify_all();
}

void
Conn::writer()
{
	for (;;) {
		Out o;
		bool drop;
		std::vector<uint16_t> flushes;
		{
			std::unique_lock<std::mutex> g(lk);
			changed.wait(g, [this] { return closing || !out.empty(); });
			if (out.empty())
				return;
			o = std::move(out.front());
			out.pop_front();
			drop = broken;
			// The tag is free again before the reply leaves: the
			// client may reuse it as soon as the reply arrives.
			if (o.tracked) {
				auto it = pending.find(o.tag);
				if (it != pending.end()) {
					flushes = std::move(it->second);
					pending.erase(it);
				}
			}
		}
		if (!drop && !o.bytes.empty()) {
			KelMsg m{};
			m.data = o.bytes.data();
			m.size = static_cast<uint32_t>(o.bytes.size());
			m.end = m.data + m.size;
			if (kel_sendmsg(fd, &m) == 0) {
				std::lock_guard<std::mutex> g(lk);
				broken = true;
				shutdown(fd, SHUT_RDWR); // the reader sees the end too
			}
		}
		sent(flushes);
	}
}

// A reply has gone (or been dropped). The Tflushes that waited for it are
// answered next, ahead of replies queued meanwhile.
void
Conn::sent(const std::vector<uint16_t> &flushes)
{
	std::vector<Out> rflush;
	for (uint16_t tag : flushes) {
		Reply r;
		r.f.type = Rflush;
		r.f.tag = tag;
		std::vector<uint8_t> bytes(kHdr);
		KelMsg m{};
		m.data = bytes.data();
		m.size = kHdr;
		kel_fcall2msg(&m, &r.f);
		rflush.push_back(Out{std::move(bytes), tag, true});
	}
	{
		std::lock_guard<std::mutex> g(lk);
		inflight--;
		for (auto it = rflush.rbegin(); it != rflush.rend(); ++it)
			out.push_front(std::move(*it));
	}
	changed.notify_all();
}

} // namespace kelfs
