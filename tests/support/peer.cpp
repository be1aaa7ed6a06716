/*
 * Assembles 9P messages byte by byte, moves them over a socketpair against a deadline, and runs
 * code on threads that can be waited for with a timeout. The field helpers return byte vectors
 * that are joined with + into a body, and frame puts size, type and tag in front. ScriptedPeer
 * owns both descriptors until take gives one away; recv, send and expect_eof each work towards one
 * fixed end time, so retries do not extend the total. BlockingServer sits on top: a Background
 * thread loops over recv, answer and send until the stream ends or a step fails.
 */
#include "peer.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelpeer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeader = 7;             // size[4] type[1] tag[2]
constexpr uint32_t kMaxFrame = 16u << 20; // a sanity bound on what we accept

int
hexdigit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// An end time already past gives 0, because poll takes a negative timeout as no limit; a wait of 0
// still reports data that is already there. The upper bound keeps the cast to int in range.
int
remaining_ms(Clock::time_point until)
{
	auto left = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
	if (left < 0)
		return 0;
	return left > 60000 ? 60000 : static_cast<int>(left);
}

} // namespace

// ---- Byte vectors -----------------------------------------------------------

Bytes
hex(std::string_view text)
{
	Bytes out;
	// The pending high digit, or -1 between pairs. Blanks leave it alone, so "0 B" and "0B" both
	// give 11: hi is 0, d is 11, and 0 << 4 | 11 is 11.
	int hi = -1;
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (c == '"') {
			if (hi >= 0)
				throw std::invalid_argument("hex: odd digit before quote");
			size_t close = text.find('"', i + 1);
			if (close == std::string_view::npos)
				throw std::invalid_argument("hex: unterminated quote");
			out.insert(out.end(), text.begin() + i + 1, text.begin() + close);
			// The loop's increment then steps past the closing quote. There is no escape, so
			// quoted text cannot contain a quote.
			i = close;
			continue;
		}
		if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
			continue;
		int d = hexdigit(c);
		if (d < 0)
			throw std::invalid_argument(std::string("hex: bad character ") + c);
		if (hi < 0) {
			hi = d;
		} else {
			out.push_back(static_cast<uint8_t>(hi << 4 | d));
			hi = -1;
		}
	}
	if (hi >= 0)
		throw std::invalid_argument("hex: odd number of digits");
	return out;
}

Bytes
bytes(std::string_view text)
{
	return Bytes(text.begin(), text.end());
}

Bytes
operator+(Bytes a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

std::string
to_hex(std::span<const uint8_t> b)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string s;
	for (size_t i = 0; i < b.size(); i++) {
		if (i)
			s += ' ';
		s += digits[b[i] >> 4];
		s += digits[b[i] & 15];
	}
	return s;
}

testing::AssertionResult
same_bytes(std::span<const uint8_t> got, std::span<const uint8_t> want)
{
	// Sizes come first because this form of std::equal takes its length from got alone and would
	// read past a shorter want.
	if (got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin()))
		return testing::AssertionSuccess();
	return testing::AssertionFailure() << "\n   got: " << to_hex(got) << "\n  want: " << to_hex(want);
}

Bytes
le16(uint16_t v)
{
	return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

Bytes
le32(uint32_t v)
{
	return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
		static_cast<uint8_t>(v >> 24)};
}

Bytes
le64(uint64_t v)
{
	return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32));
}

// The length field has 16 bits, so s must not exceed 65535 bytes.
Bytes
str(std::string_view s)
{
	return le16(static_cast<uint16_t>(s.size())) + bytes(s);
}

Bytes
qid(uint8_t type, uint32_t version, uint64_t path)
{
	return Bytes{type} + le32(version) + le64(path);
}

Bytes
qid(const Qid &q)
{
	return qid(q.type, q.version, q.path);
}

// ---- Reading requests ---------------------------------------------------------

uint8_t
type_of(std::span<const uint8_t> msg)
{
	if (msg.size() < kHeader) {
		ADD_FAILURE() << "message too short for a header: " << to_hex(msg);
		return 0;
	}
	return msg[4];
}

uint16_t
tag_of(std::span<const uint8_t> msg)
{
	if (msg.size() < kHeader) {
		ADD_FAILURE() << "message too short for a header: " << to_hex(msg);
		return 0;
	}
	return static_cast<uint16_t>(msg[5] | msg[6] << 8);
}

Bytes
retag(Bytes msg, uint16_t tag)
{
	if (msg.size() >= kHeader) {
		msg[5] = static_cast<uint8_t>(tag);
		msg[6] = static_cast<uint8_t>(tag >> 8);
	}
	return msg;
}

// ---- Building replies ------------------------------------------------------------

Bytes
frame(uint8_t type, uint16_t tag, const Bytes &body)
{
	// The size counts its own four bytes too: an empty body gives 7, and the 12-byte body of an
	// Rversion with "9P2000" gives 19.
	return le32(static_cast<uint32_t>(kHeader + body.size())) + Bytes{type} + le16(tag) + body;
}

Bytes
rversion(uint16_t tag, uint32_t msize, std::string_view version)
{
	return frame(Rversion, tag, le32(msize) + str(version));
}

Bytes
rerror(uint16_t tag, std::string_view ename)
{
	return frame(Rerror, tag, str(ename));
}

Bytes
rauth(uint16_t tag, const Qid &aqid)
{
	return frame(Rauth, tag, qid(aqid));
}

Bytes
rattach(uint16_t tag, const Qid &q)
{
	return frame(Rattach, tag, qid(q));
}

Bytes
rflush(uint16_t tag)
{
	return frame(Rflush, tag);
}

Bytes
rwalk(uint16_t tag, const std::vector<Qid> &qids)
{
	Bytes body = le16(static_cast<uint16_t>(qids.size()));
	for (const Qid &q : qids)
		body = body + qid(q);
	return frame(Rwalk, tag, body);
}

Bytes
rwalk(uint16_t tag, std::initializer_list<Qid> qids)
{
	return rwalk(tag, std::vector<Qid>(qids));
}

Bytes
ropen(uint16_t tag, const Qid &q, uint32_t iounit)
{
	return frame(Ropen, tag, qid(q) + le32(iounit));
}

Bytes
rcreate(uint16_t tag, const Qid &q, uint32_t iounit)
{
	return frame(Rcreate, tag, qid(q) + le32(iounit));
}

Bytes
rread(uint16_t tag, std::span<const uint8_t> data)
{
	return frame(Rread, tag, le32(static_cast<uint32_t>(data.size())) + Bytes(data.begin(), data.end()));
}

Bytes
rread(uint16_t tag, std::string_view data)
{
	return frame(Rread, tag, le32(static_cast<uint32_t>(data.size())) + bytes(data));
}

Bytes
rwrite(uint16_t tag, uint32_t count)
{
	return frame(Rwrite, tag, le32(count));
}

Bytes
rclunk(uint16_t tag)
{
	return frame(Rclunk, tag);
}

Bytes
rremove(uint16_t tag)
{
	return frame(Rremove, tag);
}

// This count covers the whole entry, while the entry's own leading count is two less. An entry
// with four empty strings has 49 bytes, so the wire carries 49 and then 47.
Bytes
rstat(uint16_t tag, const Bytes &stat)
{
	return frame(Rstat, tag, le16(static_cast<uint16_t>(stat.size())) + stat);
}

Bytes
rwstat(uint16_t tag)
{
	return frame(Rwstat, tag);
}

Bytes
statentry(const StatFields &s)
{
	Bytes body = le16(s.type) + le32(s.dev) + qid(s.qid) + le32(s.mode) + le32(s.atime) + le32(s.mtime)
		     + le64(s.length) + str(s.name) + str(s.uid) + str(s.gid) + str(s.muid);
	return le16(static_cast<uint16_t>(body.size())) + body;
}

// ---- The peer ----------------------------------------------------------------------

ScriptedPeer::ScriptedPeer()
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
		ADD_FAILURE() << "socketpair: " << strerror(errno);
		return;
	}
	cfd_ = sv[0];
	pfd_ = sv[1];
}

ScriptedPeer::~ScriptedPeer()
{
	close();
	if (cfd_ >= 0)
		::close(cfd_);
}

int
ScriptedPeer::take()
{
	int fd = cfd_;
	cfd_ = -1;
	return fd;
}

// Resetting pfd_ makes a repeated close do nothing, such as the destructor's after a test's own.
// From then on recv, send and expect_eof fail at once, and quiet reports true.
void
ScriptedPeer::close()
{
	if (pfd_ >= 0)
		::close(pfd_);
	pfd_ = -1;
}

void
ScriptedPeer::small_buffers(int bytes)
{
	for (int fd : {cfd_, pfd_}) {
		if (fd < 0)
			continue;
		if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0
		    || setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
			ADD_FAILURE() << "setsockopt: " << strerror(errno);
	}
}

// poll also returns a positive count for a hang-up or an error, so the read that follows has to
// tell these from data. A signal restarts the wait with only the time that is left.
bool
wait_readable(int fd, Clock::time_point until)
{
	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		int n = poll(&p, 1, remaining_ms(until));
		if (n > 0)
			return true;
		if (n == 0)
			return false;
		if (errno != EINTR)
			return false;
	}
}

// A stream may deliver a message in pieces, so each pass waits again towards the same end time.
// Bytes read before a false return stay consumed.
bool
read_full(int fd, uint8_t *p, size_t n, Clock::time_point until)
{
	while (n > 0) {
		if (!wait_readable(fd, until))
			return false;
		ssize_t r = ::read(fd, p, n);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		p += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

std::optional<Bytes>
ScriptedPeer::recv(Millis deadline)
{
	if (pfd_ < 0)
		return std::nullopt;
	auto until = Clock::now() + deadline;
	Bytes msg(4);
	if (!read_full(pfd_, msg.data(), 4, until))
		return std::nullopt;
	uint32_t size = msg[0] | msg[1] << 8 | msg[2] << 16 | static_cast<uint32_t>(msg[3]) << 24;
	// Checking first keeps size - 4 from wrapping below zero and bounds the allocation. A size of
	// exactly 4 passes and gives a message that type_of and tag_of report as too short.
	if (size < 4 || size > kMaxFrame) {
		ADD_FAILURE() << "peer: implausible message size " << size;
		return std::nullopt;
	}
	msg.resize(size);
	if (!read_full(pfd_, msg.data() + 4, size - 4, until))
		return std::nullopt;
	return msg;
}

std::optional<std::vector<Bytes>>
ScriptedPeer::recv_n(size_t n, Millis deadline)
{
	auto until = Clock::now() + deadline;
	std::vector<Bytes> out;
	while (out.size() < n) {
		// Passes on what is left of the shared deadline. Even when that is negative, recv still
		// takes a message that has already arrived.
		auto m = recv(std::chrono::duration_cast<Millis>(until - Clock::now()));
		if (!m)
			return std::nullopt;
		out.push_back(std::move(*m));
	}
	return out;
}

bool
ScriptedPeer::send(std::span<const uint8_t> b, Millis deadline)
{
	if (pfd_ < 0)
		return false;
	auto until = Clock::now() + deadline;
	size_t off = 0;
	while (off < b.size()) {
		struct pollfd p = {pfd_, POLLOUT, 0};
		int n = poll(&p, 1, remaining_ms(until));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		// MSG_DONTWAIT turns a full buffer into a short count or EAGAIN, which leads back to poll
		// and the deadline; a blocking send could outlast it. MSG_NOSIGNAL gives an error return
		// when the client end is closed, where SIGPIPE would by default kill the test process.
		ssize_t w = ::send(pfd_, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (w < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (w <= 0)
			return false;
		off += static_cast<size_t>(w);
	}
	return true;
}

bool
ScriptedPeer::quiet(Millis wait)
{
	if (pfd_ < 0)
		return true;
	struct pollfd p = {pfd_, POLLIN, 0};
	int n;
	do
		n = poll(&p, 1, static_cast<int>(wait.count()));
	while (n < 0 && errno == EINTR);
	if (n <= 0)
		return true;
	// Readable: either a byte is waiting or the stream has ended. Only a
	// byte counts as noise.
	uint8_t c;
	// MSG_PEEK leaves the byte in the stream for the next recv.
	return ::recv(pfd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

bool
ScriptedPeer::expect_eof(Millis deadline)
{
	if (pfd_ < 0)
		return false;
	auto until = Clock::now() + deadline;
	uint8_t buf[4096];
	for (;;) {
		if (!wait_readable(pfd_, until))
			return false;
		ssize_t r = ::read(pfd_, buf, sizeof buf);
		if (r == 0)
			return true;
		// A reset counts as the end too: on Linux, a Unix socket closed with unread data reports
		// ECONNRESET to the other end. An interrupted read goes round again.
		if (r < 0 && errno != EINTR)
			return errno == ECONNRESET;
	}
}

// ---- Threads with a deadline ---------------------------------------------------

struct Background::State {
	std::mutex mu;
	std::condition_variable cv;
	bool done = false;
};

Background::Background(std::function<void()> fn, std::function<void()> unblock)
    : st_(std::make_shared<State>()), unblock_(std::move(unblock))
{
	// The thread holds its own reference to the state and its own fn, so it does not touch the
	// members of Background. done is set only after fn returns, so a join that follows it waits
	// just for the end of this lambda.
	th_ = std::thread([st = st_, fn = std::move(fn)] {
		fn();
		std::lock_guard<std::mutex> g(st->mu);
		st->done = true;
		st->cv.notify_all();
	});
}

bool
Background::done() const
{
	std::lock_guard<std::mutex> g(st_->mu);
	return st_->done;
}

// Waits on the flag first because std::thread::join has no timeout. After a timeout the thread is
// still joinable, so join may be called again and the destructor still waits for it. Once joined,
// further calls return true.
bool
Background::join(Millis deadline)
{
	if (!th_.joinable())
		return true;
	{
		std::unique_lock<std::mutex> g(st_->mu);
		if (!st_->cv.wait_for(g, deadline, [&] { return st_->done; })) {
			ADD_FAILURE()
				<< "background thread still running after " << deadline.count() << " ms";
			return false;
		}
	}
	th_.join();
	return true;
}

Background::~Background()
{
	if (!th_.joinable())
		return;
	if (unblock_ && !done())
		unblock_();
	{
		std::unique_lock<std::mutex> g(st_->mu);
		if (!st_->cv.wait_for(g, 30s, [&] { return st_->done; })) {
			fprintf(stderr,
				"kelpeer: a background thread is stuck; aborting rather than hanging\n");
			fflush(stderr);
			std::abort();
		}
	}
	th_.join();
}

// The condition is tested before the clock, so it is tried at least once even with a zero
// deadline.
bool
eventually(const std::function<bool()> &cond, Millis deadline)
{
	auto until = Clock::now() + deadline;
	for (;;) {
		if (cond())
			return true;
		if (Clock::now() >= until)
			return false;
		std::this_thread::sleep_for(1ms);
	}
}

} // namespace kelpeer

namespace kelpeer {

namespace {

uint32_t
get32(const Bytes &m, size_t at)
{
	return m[at] | m[at + 1] << 8 | m[at + 2] << 16 | static_cast<uint32_t>(m[at + 3]) << 24;
}

uint64_t
get64(const Bytes &m, size_t at)
{
	return get32(m, at) | static_cast<uint64_t>(get32(m, at + 4)) << 32;
}

} // namespace

// The buffers are shrunk before the thread starts and while the peer still owns both ends; after
// take, only one would be reached.
BlockingServer::BlockingServer(Millis step) : step_(step)
{
	peer_.small_buffers(4096);
	thread_ = std::make_unique<Background>([this] { serve(); }, [this] { peer_.close(); });
}

// Ends the thread while the members it uses still exist.
BlockingServer::~BlockingServer()
{
	thread_.reset();
}

int
BlockingServer::take()
{
	return peer_.take();
}

bool
BlockingServer::join(Millis deadline)
{
	return thread_->join(deadline);
}

// The last term makes one 256-byte block differ from the next; offset * 7 alone repeats every 256
// bytes, so data shifted by a block would pass unnoticed. For path 7, offset 0 gives 917, kept as
// 149, and offset 256 gives 2710, kept as 150.
uint8_t
BlockingServer::pattern(uint64_t path, uint64_t offset)
{
	return static_cast<uint8_t>(path * 131 + offset * 7 + (offset >> 8));
}

// The end of a stream can be read again, so a second look without waiting, after recv has failed,
// tells a client that has closed from one that fell silent.
void
BlockingServer::serve()
{
	for (;;) {
		auto req = peer_.recv(step_);
		if (!req) {
			// End of stream, or nothing within the step.
			if (!peer_.expect_eof(0ms))
				stalled_ = true;
			return;
		}
		requests_++;
		if (!peer_.send(answer(*req), step_)) {
			stalled_ = true;
			return;
		}
	}
}

Bytes
BlockingServer::answer(const Bytes &m)
{
	uint16_t tag = tag_of(m);
	// The first entry with a fid wins. Tclunk removes every entry with its fid, so a fid used
	// again afterwards finds its new path.
	auto pathof = [&](uint32_t fid) -> std::optional<uint64_t> {
		for (auto &[f, p] : fids_)
			if (f == fid)
				return p;
		return std::nullopt;
	};
	uint32_t fid = m.size() >= 11 ? get32(m, 7) : 0;
	switch (type_of(m)) {
	case Tversion:
		return rversion(tag, std::min<uint32_t>(get32(m, 7), KEL_MSIZE), "9P2000");
	case Tattach:
		fids_.push_back({fid, 0});
		return rattach(tag, Qid{KEL_QTDIR, 0, 0, 0});
	case Twalk: {
		// fid[4] newfid[4] nwname[2] one name[s]: a number, or none.
		uint32_t newfid = get32(m, 11);
		std::vector<Qid> qids;
		uint64_t path = 0;
		// A walk to "/7" has one name, "7": the length at 17 is 1 and the text at 19 gives path 7.
		// Without a name the path stays 0, as after an attach.
		if (m[15] == 1) {
			size_t len = m[17] | m[18] << 8;
			path = std::stoull(
				std::string(m.begin() + 19, m.begin() + 19 + static_cast<long>(len)));
			qids.push_back(Qid{KEL_QTFILE, 0, path, 0});
		}
		fids_.push_back({newfid, path});
		return rwalk(tag, qids);
	}
	case Topen: {
		auto p = pathof(fid);
		return p ? ropen(tag, Qid{KEL_QTFILE, 0, *p, 0}, 0) : rerror(tag, "unknown fid");
	}
	case Tread: {
		auto p = pathof(fid);
		uint64_t off = get64(m, 11);
		uint32_t count = std::min<uint32_t>(get32(m, 19), KEL_MSIZE - KEL_IOHDRSZ);
		Bytes data(count);
		for (uint32_t i = 0; i < count; i++)
			data[i] = pattern(p.value_or(0), off + i);
		return p ? rread(tag, data) : rerror(tag, "unknown fid");
	}
	case Twrite: {
		auto p = pathof(fid);
		uint64_t off = get64(m, 11);
		uint32_t count = get32(m, 19);
		// The fixed part is 23 bytes: header 7, fid 4, offset 8, count 4. A count that disagrees
		// with the message size is refused here, before the loop could index past the end.
		if (!p || m.size() != 23 + count) {
			bad_++;
			return rerror(tag, "bad Twrite");
		}
		for (uint32_t i = 0; i < count; i++)
			if (m[23 + i] != pattern(*p, off + i)) {
				// Goes up once per Twrite, however many bytes differ, and the reply still reports
				// the full count.
				bad_++;
				break;
			}
		return rwrite(tag, count);
	}
	case Tclunk:
		std::erase_if(fids_, [&](auto &e) { return e.first == fid; });
		return rclunk(tag);
	case Tflush:
		return rflush(tag);
	default:
		return rerror(tag, "not served here");
	}
}

} // namespace kelpeer
