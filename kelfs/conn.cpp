// conn.cpp: reading requests, dispatching them, sending replies, and
// Tversion and Tflush, which concern the connection rather than a file.
#include "conn.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kelfs {

// A decoded request; frees what decoding allocated, also after a failed decode.
struct Request {
	Fcall t{};

	Request() = default;
	Request(const Request &) = delete;
	Request &operator=(const Request &) = delete;
	~Request() { kel_freedecoded(&t); }
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kHdr = 4 + 1 + 2; // size type tag
constexpr size_t kInBuf = 16 * 1024; // one receive's worth; grown only for a bigger message
constexpr size_t kReplySlack = 512;  // room for a reply's fixed fields and qids
constexpr int kIovs = 64;            // replies sent by one call

bool
isrequest(uint8_t type)
{
	return type >= Tversion && type <= Twstat && type % 2 == 0 && type != 106;
}

uint32_t
le32(const uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// True when a string of t held a NUL byte. Decoding ends each string at
// its first NUL, so such a message no longer packs to the size it came in.
bool
cutshort(Fcall &t, uint32_t size)
{
	switch (t.type) {
	case Tversion:
	case Tauth:
	case Tattach:
	case Twalk:
	case Tcreate:
		break;
	default:
		return false; // no strings, or (Twstat) checked where the entry is read
	}
	std::vector<uint8_t> b(size);
	KelMsg m{};
	m.data = b.data();
	m.size = size;
	return kel_fcall2msg(&m, &t) != size;
}

// The reply's bytes, in a buffer of its own size rather than msize.
Bytes
encode(Reply &r, uint32_t msize)
{
	size_t bound = std::min<size_t>(msize, kHdr + kReplySlack + r.text.size() + r.data.size());
	Bytes b(bound);
	KelMsg m{};
	m.data = b.data();
	m.size = static_cast<uint32_t>(bound);
	uint32_t n = kel_fcall2msg(&m, &r.f);
	if (n == 0) {
		// Bigger than msize (a stat entry with long names, say).
		r.error("reply too large for msize");
		r.f.ename = r.text.data();
		n = kel_fcall2msg(&m, &r.f);
	}
	b.resize(n);
	return b;
}

Bytes
rflush(uint16_t tag)
{
	return {kHdr, 0, 0, 0, Rflush, static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8)};
}

std::chrono::seconds
secs(int n)
{
	return std::chrono::seconds(n);
}

} // namespace

Conn::Conn(const Config &cfg, const Tree &tree, Pool &pool, int fd, std::string peer, unsigned id)
    : cfg(cfg), tree(tree), pool(pool), fd(fd), wakefd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      peer(std::move(peer)), id(id), session(tree, cfg.writable), msize(cfg.msize), in(kInBuf)
{
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

Conn::~Conn()
{
	std::lock_guard<std::mutex> g(lk);
	if (!closed)
		close(fd);
	if (wakefd >= 0)
		close(wakefd);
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

// Stops both ways: replies not yet sent are dropped, work not yet begun too.
void
Conn::abort()
{
	end(SHUT_RDWR);
}

void
Conn::run()
{
	std::string why = wakefd < 0 ? "no descriptor to serve it" : serve();
	{
		std::unique_lock<std::mutex> g(lk);
		idle.wait(g, [this] { return working == 0; });
	}
	finish(why);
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

// The connection's thread: receives, serves what has come in as far as
// there is room, sends what the workers could not, and watches the
// clocks. Returns why the connection ends; work still at the workers is
// then all that is left.
std::string
Conn::serve()
{
	std::string why;
	bool eof = false;
	auto mark = Clock::now(); // the last complete request
	auto begun = mark;        // when the message in `in` began
	auto fail = [&](std::string text) {
		abort();
		std::lock_guard<std::mutex> g(lk);
		broken = true;
		out.clear();
		queued = 0;
		return text;
	};
	for (;;) {
		// Whole messages first, as long as their work fits.
		size_t at = 0;
		while (have - at >= 4) {
			uint32_t size = le32(&in[at]);
			if (size < kHdr || size > msize.load())
				return fail(size < kHdr ? "malformed message" : "message too large");
			if (have - at < size || !roomy())
				break;
			if (!request(&in[at], size, why))
				return fail(why);
			at += size;
			mark = begun = Clock::now();
		}
		if (at > 0) {
			std::memmove(in.data(), in.data() + at, have - at);
			have -= at;
		}
		size_t need = have >= 4 ? le32(in.data()) : 0;
		if (need > in.size())
			in.resize(need);
		else if (in.size() > kInBuf && need <= kInBuf && have <= kInBuf) {
			in.resize(kInBuf);
			in.shrink_to_fit();
		}

		bool wantin, wantout;
		auto deadline = Clock::time_point::max();
		{
			std::lock_guard<std::mutex> g(lk);
			sendqueued();
			if (broken)
				return "connection lost";
			if (eof && working == 0 && out.empty())
				return "end of stream";
			wantin = !eof && roomy_locked();
			wantout = !out.empty();
			watching = !wantin;
			if (wantout)
				deadline = lastsend + secs(kSendTimeout);
		}
		auto now = Clock::now();
		if (!wantin)
			mark = begun = now; // the wait is ours, not the peer's
		else if (have > 0)
			deadline =
				std::min(deadline, begun + secs(cfg.timeout > 0 ? cfg.timeout : kHalfSent));
		else if (cfg.timeout > 0)
			deadline = std::min(deadline, mark + secs(cfg.timeout));
		if (wantin && have >= 4 && have >= le32(in.data()))
			continue; // room came back while the last batch was served

		// A socket watched for nothing is left out: its hang-up would wake poll at once, for ever.
		short events = static_cast<short>((wantin ? POLLIN : 0) | (wantout ? POLLOUT : 0));
		pollfd p[2] = {{events != 0 ? fd : -1, events, 0}, {wakefd, POLLIN, 0}};
		int ms = -1;
		if (deadline != Clock::time_point::max()) {
			auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
			ms = static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
		}
		int n = poll(p, 2, ms);
		if (n < 0 && errno != EINTR)
			return fail(std::string("poll: ") + strerror(errno));
		if (p[1].revents != 0) {
			uint64_t word;
			while (read(wakefd, &word, sizeof word) > 0) {
			}
		}
		if (wantin && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
			if (have == 0)
				begun = Clock::now();
			ssize_t k = recv(fd, in.data() + have, in.size() - have, 0);
			if (k > 0)
				have += static_cast<size_t>(k);
			else if (k == 0) {
				if (have > 0)
					return fail("message incomplete");
				eof = true;
			} else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
				return fail(strerror(errno));
		}
		now = Clock::now();
		if (now >= deadline) {
			std::lock_guard<std::mutex> g(lk);
			if (!out.empty() && now >= lastsend + secs(kSendTimeout))
				why = "replies not read";
		}
		if (!why.empty())
			return fail(why);
		if (wantin && have > 0 && now >= begun + secs(cfg.timeout > 0 ? cfg.timeout : kHalfSent))
			return fail("message not finished in time");
		if (wantin && have == 0 && cfg.timeout > 0 && now >= mark + secs(cfg.timeout))
			return fail("idle");
	}
}

// Room for one more request's work: replies and requests in flight both count.
bool
Conn::roomy()
{
	std::lock_guard<std::mutex> g(lk);
	return roomy_locked();
}

bool
Conn::roomy_locked() const
{
	return working + out.size() < kMaxOutstanding && queued + reserved < kMaxQueued;
}

// One whole message of size bytes. A message that is not a request is
// answered without decoding its fields, so nothing it holds is kept. false,
// with why set, when the connection must end.
bool
Conn::request(const uint8_t *msg, uint32_t size, std::string &why)
{
	nreq++;
	uint8_t type = msg[4];
	uint16_t tag = static_cast<uint16_t>(msg[5] | msg[6] << 8);
	if (!isrequest(type)) {
		replyerror(tag, "unknown message type");
		return true;
	}
	auto req = std::make_shared<Request>();
	KelMsg m{};
	m.data = const_cast<uint8_t *>(msg);
	m.size = size;
	m.end = m.data + size;
	if (kel_msg2fcall(&m, &req->t) != size) {
		why = "malformed message";
		return false;
	}
	Fcall &t = req->t;
	bool clean = !cutshort(t, size);
	if (t.type == Tversion) {
		version(t, clean);
		return true;
	}
	if (!versioned) {
		replyerror(t.tag, "version not negotiated");
		return true;
	}
	bool fresh;
	{
		std::lock_guard<std::mutex> g(lk);
		fresh = pending.emplace(t.tag, std::vector<uint16_t>{}).second;
	}
	if (!fresh) {
		replyerror(t.tag, "tag in use");
		return true;
	}
	if (!clean) {
		Reply r;
		r.error("illegal name");
		r.f.tag = t.tag;
		r.f.ename = r.text.data();
		deliver(r, true, false);
		return true;
	}
	if (t.type == Tflush) {
		flush(t);
		return true;
	}
	dispatch(std::move(req));
	return true;
}

// Quick requests are answered here and now; the rest go to a worker, which
// sends the reply itself.
void
Conn::dispatch(std::shared_ptr<Request> req)
{
	if (session.quick(req->t)) {
		Reply r;
		session.serve(req->t, msize.load(), r);
		deliver(r, true, false);
		return;
	}
	// A large read or write holds its data while it waits: that counts as queued.
	size_t weight =
		req->t.type == Tread || req->t.type == Twrite ? std::min(req->t.count, msize.load()) : 0;
	{
		std::lock_guard<std::mutex> g(lk);
		working++;
		reserved += weight;
	}
	auto self = shared_from_this();
	pool.submit([self, req, weight] {
		Reply r;
		if (!self->broken.load())
			self->session.serve(req->t, self->msize.load(), r);
		self->deliver(r, true, true, weight);
	});
}

// Starts the session afresh: waits until the workers are done, clunks
// every fid, and agrees on the smaller message size. A version string with
// a NUL byte inside is not ours, whatever precedes the NUL.
void
Conn::version(const Fcall &t, bool clean)
{
	{
		std::unique_lock<std::mutex> g(lk);
		idle.wait(g, [this] { return working == 0; });
	}
	session.clunkall();
	versioned = false;

	std::string v = t.version != nullptr ? t.version : "";
	bool ours = clean && v.compare(0, 6, KEL_VERSION) == 0 && (v.size() == 6 || v[6] == '.');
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
	deliver(r, false, false);
	if (ours) {
		// Nothing else is in flight: replies of the old size are all made.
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
	deliver(r, true, false);
}

void
Conn::replyerror(uint16_t tag, const std::string &why)
{
	Reply r;
	r.error(why);
	r.f.tag = tag;
	r.f.ename = r.text.data();
	deliver(r, false, false);
}

// Queues a reply and the Rflushes that waited for it. The tag is free
// again before the reply leaves: the client may reuse it as soon as the
// reply arrives. A worker sends at once what the socket takes and tells
// the connection's thread when something is left for it; the thread
// itself sends a batch of replies at a time.
void
Conn::deliver(Reply &r, bool tracked, bool fromworker, size_t weight)
{
	Bytes bytes;
	if (!broken.load())
		bytes = encode(r, msize.load());
	bool wake, idlenow;
	{
		std::lock_guard<std::mutex> g(lk);
		std::vector<uint16_t> flushes;
		if (tracked) {
			auto it = pending.find(r.f.tag);
			if (it != pending.end()) {
				flushes = std::move(it->second);
				pending.erase(it);
			}
		}
		if (fromworker) {
			working--;
			reserved -= weight;
		}
		if (!broken.load() && !bytes.empty()) {
			if (out.empty())
				lastsend = Clock::now();
			queued += bytes.size();
			out.push_back(std::move(bytes));
			for (uint16_t tag : flushes) {
				out.push_back(rflush(tag));
				queued += kHdr;
			}
			if (fromworker)
				sendqueued();
		}
		wake = fromworker && (watching || !out.empty() || broken.load());
		idlenow = working == 0;
	}
	if (idlenow)
		idle.notify_all();
	if (wake) {
		uint64_t one = 1;
		[[maybe_unused]] ssize_t n = write(wakefd, &one, sizeof one);
	}
}

// Sends what the socket takes without waiting, with lk held. A failed send
// breaks the connection: what is queued, and work not yet begun, is dropped.
void
Conn::sendqueued()
{
	while (!out.empty() && !broken.load()) {
		iovec iov[kIovs];
		int n = 0;
		for (auto it = out.begin(); it != out.end() && n < kIovs; ++it, ++n) {
			size_t skip = n == 0 ? sentfront : 0;
			iov[n].iov_base = it->data() + skip;
			iov[n].iov_len = it->size() - skip;
		}
		msghdr mh{};
		mh.msg_iov = iov;
		mh.msg_iovlen = static_cast<size_t>(n);
		ssize_t k = sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (k < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN && errno != EWOULDBLOCK) {
				broken = true;
				out.clear();
				queued = 0;
				sentfront = 0;
				shutdown(fd, SHUT_RDWR); // the thread sees the end too
			}
			return;
		}
		lastsend = Clock::now();
		auto left = static_cast<size_t>(k);
		while (left > 0) {
			size_t rest = out.front().size() - sentfront;
			if (left < rest) {
				sentfront += left;
				break;
			}
			left -= rest;
			queued -= out.front().size();
			out.pop_front();
			sentfront = 0;
		}
	}
}

} // namespace kelfs
