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

#include "../libkel/codec.h"

namespace kelfs {

// A decoded request; frees what decoding allocated, also after a failed
// decode. A large Twrite is not decoded: its data stays in the block it
// came in, msg.
struct Request {
	Fcall t{};
	Block msg;
	Block reply; // taken for a large Rread

	Request() = default;
	Request(const Request &) = delete;
	Request &operator=(const Request &) = delete;
	~Request() { done(); }

	// Releases what the request holds once it has been served.
	void
	done()
	{
		if (msg)
			t.data = nullptr; // not the codec's to free
		kel_freedecoded(&t);
		msg.release();
	}
};

namespace {

using kel::getle;
using kel::putle;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kHdr = 4 + 1 + 2;              // size type tag
constexpr uint32_t kTreadSize = kHdr + 4 + 8 + 4; // fid offset count
constexpr uint32_t kTwriteHdr = kHdr + 4 + 8 + 4; // fid offset count, then data
constexpr size_t kInBuf = kOwnBuffer;             // one receive's worth; a longer message gets a block
constexpr size_t kReplySlack = 512;               // room for a reply's fixed fields and qids
constexpr int kIovs = 64;                         // replies sent by one call

// The fields of a Twrite of size bytes, its data left where it is; false
// when the count does not match the size.
bool
unpackwrite(uint8_t *msg, uint32_t size, Fcall &t)
{
	t.type = Twrite;
	t.tag = getle<uint16_t>(msg + 5);
	t.fid = getle<uint32_t>(msg + 7);
	t.offset = getle<uint64_t>(msg + 11);
	t.count = getle<uint32_t>(msg + 19);
	t.data = reinterpret_cast<char *>(msg + kTwriteHdr);
	return size >= kTwriteHdr && t.count == size - kTwriteHdr;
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
	case Tlcreate:
	case Tsymlink:
	case Tmknod:
	case Trename:
	case Txattrwalk:
	case Txattrcreate:
	case Tlock:
	case Tgetlock:
	case Tlink:
	case Tmkdir:
	case Trenameat:
	case Tunlinkat:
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

// The reply's bytes, in a buffer of its own size rather than msize. An
// Rread or Rreaddir is already there but for its header. On 9P2000.L a
// failure goes as Rlerror, its errno in place of the text.
Wire
encode(Reply &r, uint32_t msize, bool dotl)
{
	Wire w;
	if ((r.f.type == Rread || r.f.type == Rreaddir) && r.inplace) {
		uint8_t *p = r.block ? r.block.data() : r.data.data();
		w.len = kRreadHdr + r.f.count;
		putle<uint32_t>(p, static_cast<uint32_t>(w.len));
		p[4] = r.f.type;
		putle<uint16_t>(p + 5, r.f.tag);
		putle<uint32_t>(p + 7, r.f.count);
		if (r.block)
			w.block = std::move(r.block);
		else
			w.bytes = std::move(r.data);
		return w;
	}
	if (dotl && r.f.type == Rerror) {
		r.f.type = Rlerror;
		r.f.ecode = static_cast<uint32_t>(r.ecode > 0 ? r.ecode : EIO);
	}
	size_t bound = std::min<size_t>(msize, kHdr + kReplySlack + r.text.size() + r.data.size());
	Bytes b(bound);
	KelMsg m{};
	m.data = b.data();
	m.size = static_cast<uint32_t>(bound);
	uint32_t n = kel_fcall2msg(&m, &r.f);
	if (n == 0) {
		// Bigger than msize (a stat entry with long names, say).
		r.error("reply too large for msize", EMSGSIZE);
		r.f.ename = r.text.data();
		if (dotl) {
			r.f.type = Rlerror;
			r.f.ecode = EMSGSIZE;
		}
		n = kel_fcall2msg(&m, &r.f);
	}
	b.resize(n);
	w.bytes = std::move(b);
	w.len = n;
	return w;
}

Wire
rflush(uint16_t tag)
{
	Wire w;
	w.bytes = {kHdr, 0, 0, 0, Rflush, static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8)};
	w.len = kHdr;
	return w;
}

std::chrono::seconds
secs(int n)
{
	return std::chrono::seconds(n);
}

} // namespace

Conn::Conn(const Config &cfg, const Tree &tree, Pool &pool, Budget &budget, int fd, std::string peer,
	   std::optional<uid_t> peeruid, unsigned id)
    : cfg(cfg), tree(tree), pool(pool), budget(budget), fd(fd),
      wakefd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), peer(std::move(peer)), id(id),
      session(tree, cfg.writable, cfg.asusers, peeruid, budget, cfg.maxfids), msize(cfg.msize), in(kInBuf)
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
	// A message half received, and the wait for room, end with the connection.
	big.release();
	budget.cancel(wakefd);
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
	if (cfg.verbose && session.commits() > 0)
		fprintf(stderr, "kelfs: connection %u from %s: %lu files committed to disk\n", id,
			peer.c_str(), session.commits());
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
	auto begun = mark;        // when the message being received began
	auto fail = [&](std::string text) {
		abort();
		std::lock_guard<std::mutex> g(lk);
		broken = true;
		out.clear();
		queued = 0;
		return text;
	};
	for (;;) {
		starved = false;
		// Whole messages first, as long as their work fits.
		size_t at = 0;
		while (have - at >= 4) {
			uint32_t size = getle<uint32_t>(&in[at]);
			if (size < kHdr || size > msize.load())
				return fail(size < kHdr ? "malformed message" : "message too large");
			if (size > in.size() || have - at < size || !roomy())
				break;
			Block reply;
			if (!admit(&in[at], size, reply))
				break;
			if (!request(&in[at], size, std::move(reply), Block(), why))
				return fail(why);
			at += size;
			mark = begun = Clock::now();
		}
		if (at > 0) {
			std::memmove(in.data(), in.data() + at, have - at);
			have -= at;
		}
		if (takebig() && bighave == bigsize) {
			Block whole = std::move(big);
			const uint8_t *msg = whole.data(); // before the move below
			if (!request(msg, static_cast<uint32_t>(bigsize), Block(), std::move(whole), why))
				return fail(why);
			mark = begun = Clock::now();
			continue;
		}
		bool partial = have > 0 || big;

		bool wantin, wantout;
		auto deadline = Clock::time_point::max();
		{
			std::lock_guard<std::mutex> g(lk);
			sendqueued();
			if (broken)
				return "connection lost";
			if (eof && working == 0 && out.empty())
				return "end of stream";
			wantin = !eof && !starved && roomy_locked();
			wantout = !out.empty();
			watching = !wantin;
			if (wantout)
				deadline = lastsend + secs(kSendTimeout);
		}
		auto now = Clock::now();
		std::chrono::milliseconds halfsent = cfg.timeout.count() > 0 ? cfg.timeout : secs(kHalfSent);
		if (!wantin)
			mark = begun = now; // the wait is ours, not the peer's
		else if (partial)
			deadline = std::min(deadline, begun + halfsent);
		else if (cfg.timeout.count() > 0)
			deadline = std::min(deadline, mark + cfg.timeout);
		if (wantin && !big && have >= 4 && have >= getle<uint32_t>(in.data()))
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
		if (!wantin)
			mark = begun = Clock::now(); // the peer's clocks start again when we read again
		if (p[1].revents != 0) {
			uint64_t word;
			while (read(wakefd, &word, sizeof word) > 0) {
			}
		}
		if (wantin && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
			if (!partial)
				begun = Clock::now();
			// A large message is received alone, into its block.
			ssize_t k = big ? recv(fd, big.data() + bighave, bigsize - bighave, 0)
					: recv(fd, in.data() + have, in.size() - have, 0);
			if (k > 0)
				(big ? bighave : have) += static_cast<size_t>(k);
			else if (k == 0) {
				if (partial)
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
		partial = have > 0 || big;
		if (wantin && partial && now >= begun + halfsent)
			return fail("message not finished in time");
		if (wantin && !partial && cfg.timeout.count() > 0 && now >= mark + cfg.timeout)
			return fail("idle");
	}
}

// A message too large for in goes on in a block of its own, once there is
// room for its work and the budget has room for it. True while such a
// message is being received.
bool
Conn::takebig()
{
	if (big)
		return true;
	if (starved || have < 4 || getle<uint32_t>(in.data()) <= in.size() || !roomy())
		return false;
	bigsize = getle<uint32_t>(in.data());
	big = budget.take(bigsize, wakefd);
	if (!big) {
		starved = true;
		return false;
	}
	std::memcpy(big.data(), in.data(), have);
	bighave = have;
	have = 0;
	return true;
}

// A read whose reply is too large for a buffer of its own gets its block
// before it is taken: false, and the connection waits, when the budget
// has no room for it now.
bool
Conn::admit(const uint8_t *msg, uint32_t size, Block &reply)
{
	// Treaddir has Tread's layout, and its reply Rread's.
	if ((msg[4] != Tread && (msg[4] != Treaddir || !dotl)) || size != kTreadSize)
		return true;
	size_t len = kRreadHdr + std::min(getle<uint32_t>(msg + 19), msize.load() - kRreadHdr);
	if (len <= kOwnBuffer)
		return true;
	reply = budget.take(len, wakefd);
	starved = !reply;
	return !starved;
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

// One whole message of size bytes: in whole when it came in a block of
// its own, with the block taken for its reply if it is a large read. A
// message that is not a request is answered without decoding its fields,
// so nothing it holds is kept. false, with why set, when the connection
// must end.
bool
Conn::request(const uint8_t *msg, uint32_t size, Block reply, Block whole, std::string &why)
{
	nreq++;
	uint8_t type = msg[4];
	uint16_t tag = getle<uint16_t>(msg + 5);
	if (!isrequest(type, dotl)) {
		replyerror(tag, "unknown message type", EOPNOTSUPP);
		return true;
	}
	auto req = std::make_shared<Request>();
	req->t.dotl = dotl; // Tattach's layout depends on it
	bool ok;
	if (whole && type == Twrite) {
		ok = unpackwrite(whole.data(), size, req->t);
		req->msg = std::move(whole);
	} else {
		KelMsg m{};
		m.data = const_cast<uint8_t *>(msg);
		m.size = size;
		m.end = m.data + size;
		ok = kel_msg2fcall(&m, &req->t) == size;
		whole.release(); // what was decoded from it is copied
	}
	if (!ok) {
		why = "malformed message";
		return false;
	}
	req->reply = std::move(reply);
	Fcall &t = req->t;
	bool clean = !cutshort(t, size);
	if (t.type == Tversion) {
		version(t, clean);
		return true;
	}
	if (!versioned) {
		replyerror(t.tag, "version not negotiated", EPROTO);
		return true;
	}
	bool fresh;
	{
		std::lock_guard<std::mutex> g(lk);
		fresh = pending.emplace(t.tag, std::vector<uint16_t>{}).second;
	}
	if (!fresh) {
		replyerror(t.tag, "tag in use", EPROTO);
		return true;
	}
	if (!clean) {
		Reply r;
		r.error("illegal name", EINVAL);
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
		r.block = std::move(req->reply);
		session.serve(req->t, msize.load(), r);
		req->done();
		deliver(r, true, false);
		return;
	}
	// A large read or write holds its data while it waits: that counts as queued.
	uint8_t type = req->t.type;
	size_t weight = type == Tread || type == Twrite || type == Treaddir
				? std::min(req->t.count, msize.load())
				: 0;
	{
		std::lock_guard<std::mutex> g(lk);
		working++;
		reserved += weight;
	}
	auto self = shared_from_this();
	pool.submit([self, req, weight] {
		Reply r;
		r.block = std::move(req->reply);
		if (!self->broken.load())
			self->session.serve(req->t, self->msize.load(), r);
		req->done();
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

	// "9P2000.L" is spoken as asked; any other "9P2000.x" as 9P2000.
	std::string v = t.version != nullptr ? t.version : "";
	bool ours = clean && v.compare(0, 6, KEL_VERSION) == 0 && (v.size() == 6 || v[6] == '.');
	bool asl = ours && v == KEL_VERSIONL;
	uint32_t size = std::min(t.msize, cfg.msize);
	if (ours && size < kMinMsize) {
		replyerror(t.tag, "msize too small", EINVAL);
		return;
	}
	Reply r;
	r.f.type = Rversion;
	r.f.tag = t.tag;
	r.f.msize = size;
	r.text = asl ? KEL_VERSIONL : ours ? KEL_VERSION : "unknown";
	r.f.version = r.text.data();
	dotl = false; // the Rversion itself, and a refusal, go as 9P2000 replies
	session.setdotl(false);
	deliver(r, false, false);
	if (ours) {
		// Nothing else is in flight: replies of the old size are all made.
		msize = size;
		versioned = true;
		dotl = asl;
		session.setdotl(asl);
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
Conn::replyerror(uint16_t tag, const std::string &why, int err)
{
	Reply r;
	r.error(why, err);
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
	Wire bytes;
	if (!broken.load())
		bytes = encode(r, msize.load(), dotl.load(std::memory_order_relaxed));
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
		if (!broken.load() && bytes.size() > 0) {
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
