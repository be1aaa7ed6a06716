// Framing: kel_sendmsg and kel_recvmsg over socketpairs, through wrapping
// thread tables that cut reads and writes short, fail them on cue, or
// count the interrupted ones.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kel.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes
hex(const char *s)
{
	Bytes b;
	std::string digits;
	for (; *s; s++)
		if (*s != ' ')
			digits += *s;
	for (size_t i = 0; i + 1 < digits.size(); i += 2)
		b.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
	return b;
}

std::string
errtext()
{
	return kel_errbuf();
}

// A connected pair of stream sockets: the library uses client, the test
// plays the other side on peer.
struct Pair {
	int client = -1;
	int peer = -1;
	Pair()
	{
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
			client = sv[0];
			peer = sv[1];
		}
	}
	~Pair()
	{
		if (client >= 0)
			close(client);
		if (peer >= 0)
			close(peer);
	}
	Pair(const Pair &) = delete;
	Pair &operator=(const Pair &) = delete;
};

void
write_all(int fd, const Bytes &b)
{
	size_t off = 0;
	while (off < b.size()) {
		ssize_t n = write(fd, b.data() + off, b.size() - off);
		ASSERT_GT(n, 0) << std::strerror(errno);
		off += static_cast<size_t>(n);
	}
}

// Reads up to want bytes (or to end of stream), never waiting longer than
// the deadline for the next byte.
Bytes
read_upto(int fd, size_t want, std::chrono::milliseconds deadline = 10s)
{
	Bytes b;
	uint8_t buf[4096];
	while (b.size() < want) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(deadline.count())) <= 0)
			break;
		ssize_t n = read(fd, buf, std::min(sizeof buf, want - b.size()));
		if (n <= 0)
			break;
		b.insert(b.end(), buf, buf + n);
	}
	return b;
}

// ---- Thread tables that wrap the one in force --------------------------

KelThread base;
std::atomic<size_t> readcap{SIZE_MAX};
std::atomic<size_t> writecap{SIZE_MAX};
std::atomic<int> read_calls{0};
std::atomic<int> write_calls{0};
std::atomic<int> read_eintr{0};
std::atomic<int> write_eintr{0};

ssize_t
capread(int fd, void *buf, size_t n)
{
	read_calls++;
	ssize_t r = base.read(fd, buf, std::min(n, readcap.load()));
	if (r < 0 && errno == EINTR)
		read_eintr++;
	return r;
}

ssize_t
capwrite(int fd, const void *buf, size_t n)
{
	write_calls++;
	ssize_t r = base.write(fd, buf, std::min(n, writecap.load()));
	if (r < 0 && errno == EINTR)
		write_eintr++;
	return r;
}

// One step of a scripted read or write: some bytes (read) or a byte count
// (write), or a failure with err.
struct Step {
	Bytes bytes;
	ssize_t count = 0;
	int err = 0;
};
std::deque<Step> script;
Bytes written;

ssize_t
scriptread(int, void *buf, size_t n)
{
	read_calls++;
	if (script.empty())
		return 0;
	Step &s = script.front();
	if (s.err) {
		errno = s.err;
		script.pop_front();
		return -1;
	}
	size_t k = std::min(n, s.bytes.size());
	std::memcpy(buf, s.bytes.data(), k);
	s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<ptrdiff_t>(k));
	if (s.bytes.empty())
		script.pop_front();
	return static_cast<ssize_t>(k);
}

ssize_t
scriptwrite(int, const void *buf, size_t n)
{
	write_calls++;
	if (script.empty())
		return 0;
	Step s = script.front();
	script.pop_front();
	if (s.err) {
		errno = s.err;
		return -1;
	}
	size_t k = std::min(n, static_cast<size_t>(s.count));
	auto p = static_cast<const uint8_t *>(buf);
	written.insert(written.end(), p, p + k);
	return static_cast<ssize_t>(k);
}

// Installs a copy of the table in force with read and write replaced, and
// puts the old table back on destruction.
class TableGuard {
public:
	TableGuard(ssize_t (*rd)(int, void *, size_t), ssize_t (*wr)(int, const void *, size_t))
	    : saved_(kel_thread)
	{
		base = *saved_;
		table_ = *saved_;
		table_.read = rd;
		table_.write = wr;
		readcap = SIZE_MAX;
		writecap = SIZE_MAX;
		read_calls = write_calls = read_eintr = write_eintr = 0;
		script.clear();
		written.clear();
		kel_thread = &table_;
	}
	~TableGuard() { kel_thread = saved_; }
	TableGuard(const TableGuard &) = delete;
	TableGuard &operator=(const TableGuard &) = delete;

private:
	KelThread *saved_;
	KelThread table_;
};

// A buffer of exactly capacity bytes (so the sanitizer sees any overrun)
// with a KelMsg over it whose cursor, limit and mode are deliberately
// wrong: a receive must set them itself.
struct Buffer {
	Bytes bytes;
	KelMsg msg{};
	explicit Buffer(uint32_t capacity) : bytes(capacity, 0xEE)
	{
		msg.data = bytes.data();
		msg.pos = bytes.data() + capacity;
		msg.end = bytes.data();
		msg.size = capacity;
		msg.mode = KEL_PACK;
	}
	Bytes
	upto_pos() const
	{
		return Bytes(msg.data, msg.pos);
	}
};

// ---- Receiving --------------------------------------------------------------

struct RecvCase {
	const char *name;
	uint32_t capacity;
	const char *stream; // everything the peer sends before closing
	uint32_t result;
	const char *error;  // when result is 0
	const char *stored; // data..pos afterwards
	const char *left;   // what is still unread in the stream
};

// Rclunk tag 1 is 07 00 00 00 79 01 00.
const RecvCase recv_cases[] = {
	{"SizeEqualsCapacity", 7, "07 00 00 00 79 01 00", 7, nullptr, "07 00 00 00 79 01 00", ""},
	{"OneAboveCapacity", 7, "08 00 00 00 79 01 00 FF", 0, "message too large", "08 00 00 00",
	 "79 01 00 FF"},
	{"SizeZero", 64, "00 00 00 00 79 01 00", 0, "message too large", "00 00 00 00", "79 01 00"},
	{"SizeOne", 64, "01 00 00 00 79 01 00", 0, "message too large", "01 00 00 00", "79 01 00"},
	{"SizeTwo", 64, "02 00 00 00 79 01 00", 0, "message too large", "02 00 00 00", "79 01 00"},
	{"SizeThree", 64, "03 00 00 00 79 01 00", 0, "message too large", "03 00 00 00", "79 01 00"},
	{"SizeMax", 64, "FF FF FF FF 79 01 00", 0, "message too large", "FF FF FF FF", "79 01 00"},
	{"SizeFourEmptyBody", 64, "04 00 00 00 79 01 00", 4, nullptr, "04 00 00 00", "79 01 00"},
	{"EofBeforeAnything", 64, "", 0, "broken pipe", "", ""},
	{"EofInsideSize", 64, "07 00", 0, "broken pipe", "07 00", ""},
	{"EofInsideBody", 64, "07 00 00 00 79", 0, "message incomplete", "07 00 00 00 79", ""},
	{"CapacityTwo", 2, "07 00 00 00 79 01 00", 0, "buffer full", "07 00", "00 00 79 01 00"},
};

struct RecvParam {
	RecvCase c;
	size_t readcap;
};

// Names the case, so that test listings stay the same from run to run.
void
PrintTo(const RecvParam &p, std::ostream *os)
{
	*os << p.c.name << (p.readcap == 1 ? ", one byte per read" : ", whole reads");
}

class RecvTest : public testing::TestWithParam<RecvParam> {};

TEST_P(RecvTest, Frames)
{
	const RecvCase &c = GetParam().c;
	TableGuard table(capread, capwrite);
	readcap = GetParam().readcap;

	Pair p;
	ASSERT_GE(p.client, 0);
	write_all(p.peer, hex(c.stream));
	shutdown(p.peer, SHUT_WR);

	Buffer buf(c.capacity);
	uint32_t r = kel_recvmsg(p.client, &buf.msg);
	std::string err = errtext();
	EXPECT_EQ(r, c.result);
	if (c.result == 0) {
		EXPECT_EQ(err, c.error);
	} else
		EXPECT_EQ(buf.msg.end, buf.msg.data + c.result);
	EXPECT_EQ(buf.upto_pos(), hex(c.stored));
	EXPECT_EQ(buf.msg.mode, static_cast<uint32_t>(KEL_UNPACK));
	EXPECT_EQ(buf.msg.size, c.capacity);
	EXPECT_EQ(read_upto(p.client, 1024), hex(c.left));
}

std::vector<RecvParam>
recv_params()
{
	std::vector<RecvParam> v;
	for (size_t cap : {SIZE_MAX, size_t{1}})
		for (const RecvCase &c : recv_cases)
			v.push_back({c, cap});
	return v;
}

INSTANTIATE_TEST_SUITE_P(Stream, RecvTest, testing::ValuesIn(recv_params()),
			 [](const testing::TestParamInfo<RecvParam> &info) {
				 return std::string(info.param.c.name)
					+ (info.param.readcap == 1 ? "_OneBytePerRead" : "_WholeReads");
			 });

TEST(Recv, BackToBackMessagesOneByOne)
{
	for (size_t cap : {SIZE_MAX, size_t{1}, size_t{5}}) {
		SCOPED_TRACE(cap);
		TableGuard table(capread, capwrite);
		readcap = cap;
		Pair p;
		// Rclunk tag 1, then Tclunk tag 2 fid 5, then a third the receiver must not touch.
		write_all(p.peer, hex("07 00 00 00 79 01 00"
				      "0B 00 00 00 78 02 00 05 00 00 00"
				      "07 00 00 00 79 03 00"));

		Buffer buf(64);
		ASSERT_EQ(kel_recvmsg(p.client, &buf.msg), 7u);
		EXPECT_EQ(Bytes(buf.msg.data, buf.msg.end), hex("07 00 00 00 79 01 00"));
		ASSERT_EQ(kel_recvmsg(p.client, &buf.msg), 11u);
		EXPECT_EQ(Bytes(buf.msg.data, buf.msg.end), hex("0B 00 00 00 78 02 00 05 00 00 00"));
		if (cap == 1) {
			EXPECT_EQ(read_calls.load(), 18);
		}
		shutdown(p.peer, SHUT_WR);
		EXPECT_EQ(read_upto(p.client, 64), hex("07 00 00 00 79 03 00"));
	}
}

// A failed read ends the receive at once: it is not repeated, and an
// interrupted one is.
TEST(Recv, FailedAndInterruptedReads)
{
	struct Case {
		const char *name;
		std::vector<Step> steps;
		uint32_t result;
		std::string error;
		int calls;
	};
	const std::vector<Case> cases = {
		{"reset in size",
		 {{hex("07 00"), 0, 0}, {{}, 0, ECONNRESET}},
		 0,
		 std::strerror(ECONNRESET),
		 2},
		{"reset in body",
		 {{hex("07 00 00 00 79"), 0, 0}, {{}, 0, ECONNRESET}},
		 0,
		 "message incomplete",
		 3},
		{"eintr in size and body",
		 {{{}, 0, EINTR},
		  {hex("07 00"), 0, 0},
		  {{}, 0, EINTR},
		  {hex("00 00 79"), 0, 0},
		  {{}, 0, EINTR},
		  {hex("01 00"), 0, 0}},
		 7,
		 "",
		 7},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TableGuard table(scriptread, scriptwrite);
		script.assign(c.steps.begin(), c.steps.end());
		Buffer buf(64);
		uint32_t r = kel_recvmsg(-1, &buf.msg);
		std::string err = errtext();
		EXPECT_EQ(r, c.result);
		if (c.result == 0) {
			EXPECT_EQ(err, c.error);
		}
		EXPECT_EQ(read_calls.load(), c.calls);
	}
}

// ---- Sending ----------------------------------------------------------------

const char *const tclunk = "0B 00 00 00 78 02 00 05 00 00 00";

TEST(Send, ShortWritesDeliverWholeMessageInOrder)
{
	for (size_t cap : {SIZE_MAX, size_t{1}, size_t{3}}) {
		SCOPED_TRACE(cap);
		TableGuard table(capread, capwrite);
		writecap = cap;
		Pair p;
		Bytes m = hex(tclunk);
		KelMsg msg{m.data(), m.data() + 5, m.data() + m.size(), static_cast<uint32_t>(m.size()),
			   KEL_PACK};
		EXPECT_EQ(kel_sendmsg(p.client, &msg), 11u);
		EXPECT_EQ(msg.pos, msg.end);
		EXPECT_EQ(msg.mode, static_cast<uint32_t>(KEL_PACK));
		EXPECT_EQ(read_upto(p.peer, 11), hex(tclunk));
	}
}

TEST(Send, EmptyMessageWritesNothing)
{
	TableGuard table(capread, capwrite);
	uint8_t byte = 0;
	KelMsg msg{&byte, &byte, &byte, 1, KEL_PACK};
	EXPECT_EQ(kel_sendmsg(-1, &msg), 0u);
	EXPECT_EQ(write_calls.load(), 0);
}

TEST(Send, FailedAndInterruptedWrites)
{
	struct Case {
		const char *name;
		std::vector<Step> steps;
		uint32_t result;
		const char *written;
	};
	const std::vector<Case> cases = {
		{"eintr then short writes",
		 {{{}, 0, EINTR}, {{}, 4, 0}, {{}, 0, EINTR}, {{}, 7, 0}},
		 11,
		 tclunk},
		{"zero written", {{{}, 4, 0}, {{}, 0, 0}}, 0, "0B 00 00 00"},
		{"io error", {{{}, 6, 0}, {{}, 0, EIO}}, 0, "0B 00 00 00 78 02"},
		{"connection reset", {{{}, 0, ECONNRESET}}, 0, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TableGuard table(scriptread, scriptwrite);
		script.assign(c.steps.begin(), c.steps.end());
		Bytes m = hex(tclunk);
		KelMsg msg{m.data(), m.data(), m.data() + m.size(), static_cast<uint32_t>(m.size()),
			   KEL_PACK};
		uint32_t r = kel_sendmsg(-1, &msg);
		std::string err = errtext();
		EXPECT_EQ(r, c.result);
		if (c.result == 0) {
			EXPECT_EQ(err, "broken pipe");
		}
		EXPECT_EQ(written, hex(c.written));
	}
}

// The peer has gone: the write fails with "broken pipe" and the process,
// which still has SIGPIPE's default disposition, lives on.
TEST(Send, ClosedPeerIsBrokenPipeNotSigpipe)
{
	struct sigaction dfl {
	}, old{};
	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);

	Pair p;
	close(p.peer);
	p.peer = -1;
	Bytes m = hex(tclunk);
	KelMsg msg{m.data(), m.data(), m.data() + m.size(), static_cast<uint32_t>(m.size()), KEL_PACK};
	uint32_t r = kel_sendmsg(p.client, &msg);
	std::string err = errtext();
	EXPECT_EQ(r, 0u);
	EXPECT_EQ(err, "broken pipe");

	sigaction(SIGPIPE, &old, nullptr);
}

// ---- Real signals -----------------------------------------------------------

// A handler installed without SA_RESTART, so a blocked read or write
// returns EINTR when the signal arrives.
class Interrupts : public testing::Test {
protected:
	static void
	onsignal(int)
	{
	}
	void
	SetUp() override
	{
		struct sigaction sa {};
		sa.sa_handler = onsignal;
		sa.sa_flags = 0;
		sigemptyset(&sa.sa_mask);
		ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_), 0);
	}
	void
	TearDown() override
	{
		sigaction(SIGUSR1, &old_, nullptr);
	}

	// Signals the thread until the table has seen one interrupted call, or
	// gives up after a deadline: a signal that lands before the call blocks
	// interrupts nothing, so keep trying.
	static void
	interrupt(std::thread &t, const std::atomic<int> &seen)
	{
		auto deadline = std::chrono::steady_clock::now() + 10s;
		while (seen.load() == 0 && std::chrono::steady_clock::now() < deadline) {
			pthread_kill(t.native_handle(), SIGUSR1);
			std::this_thread::sleep_for(2ms);
		}
	}

	// Waits for the worker's result; on timeout unblocks it by shutting the
	// socket down so the join cannot hang.
	static bool
	finish(std::thread &t, std::future<uint32_t> &f, int fd)
	{
		bool ok = f.wait_for(10s) == std::future_status::ready;
		if (!ok)
			shutdown(fd, SHUT_RDWR);
		t.join();
		return ok;
	}

	struct sigaction old_ {};
};

TEST_F(Interrupts, ReadInterruptedBySignalIsRepeated)
{
	TableGuard table(capread, capwrite);
	Pair p;
	Buffer buf(64);
	std::promise<uint32_t> result;
	std::future<uint32_t> f = result.get_future();
	std::thread t([&] { result.set_value(kel_recvmsg(p.client, &buf.msg)); });

	interrupt(t, read_eintr);
	write_all(p.peer, hex(tclunk));

	ASSERT_TRUE(finish(t, f, p.client));
	EXPECT_EQ(f.get(), 11u);
	EXPECT_EQ(Bytes(buf.msg.data, buf.msg.end), hex(tclunk));
	EXPECT_GT(read_eintr.load(), 0) << "no read was interrupted";
}

TEST_F(Interrupts, WriteInterruptedBySignalIsRepeated)
{
	TableGuard table(capread, capwrite);
	Pair p;

	// Fill the socket so the next write blocks.
	int flags = fcntl(p.client, F_GETFL);
	ASSERT_EQ(fcntl(p.client, F_SETFL, flags | O_NONBLOCK), 0);
	size_t filled = 0;
	Bytes chunk(4096, 0);
	for (;;) {
		ssize_t n = write(p.client, chunk.data(), chunk.size());
		if (n < 0) {
			ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
			break;
		}
		filled += static_cast<size_t>(n);
	}
	ASSERT_EQ(fcntl(p.client, F_SETFL, flags), 0);

	Bytes m = hex(tclunk);
	KelMsg msg{m.data(), m.data(), m.data() + m.size(), static_cast<uint32_t>(m.size()), KEL_PACK};
	std::promise<uint32_t> result;
	std::future<uint32_t> f = result.get_future();
	std::thread t([&] { result.set_value(kel_sendmsg(p.client, &msg)); });

	interrupt(t, write_eintr);
	Bytes got = read_upto(p.peer, filled + m.size());

	ASSERT_TRUE(finish(t, f, p.client));
	EXPECT_EQ(f.get(), 11u);
	ASSERT_EQ(got.size(), filled + m.size());
	EXPECT_EQ(Bytes(got.end() - static_cast<ptrdiff_t>(m.size()), got.end()), hex(tclunk));
	EXPECT_GT(write_eintr.load(), 0) << "no write was interrupted";
}

} // namespace
