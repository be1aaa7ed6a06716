// The scripted peer: the far end of a socketpair on which a test plays the
// 9P server by hand.
//
// The client under test gets one end (client_fd(), or take() to hand the
// descriptor over for good, e.g. to kel_mountfd). The test reads the
// requests the client writes, checks their bytes and answers with replies
// it builds here, in any order it likes. Every wait has a deadline, so a
// client that hangs fails the test rather than CI.
//
// Replies are built from literal wire layouts (size[4] type[1] tag[2]
// fields...), never with the library's codec, which is code under test.
//
//	using namespace kelpeer;
//	ScriptedPeer peer;
//	Background caller([&] { ... kel_muxrpc(...) ... });
//	auto req = peer.recv();                       // one whole request
//	ASSERT_TRUE(req);
//	EXPECT_TRUE(same_bytes(*req, retag(hex("0B 00 00 00 78 00 00 05 00 00 00"), tag_of(*req))));
//	peer.send(rclunk(tag_of(*req)));
//	ASSERT_TRUE(caller.join());
#ifndef KEL_TEST_PEER_H
#define KEL_TEST_PEER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kel.h"

namespace kelpeer {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Millis = std::chrono::milliseconds;

// ---- Byte vectors -----------------------------------------------------------

// Parses hex digits in pairs, e.g. "0B 00 00 00 78"; blanks are ignored, and
// text in double quotes is copied as is: hex("06 00 \"9P2000\""). A malformed
// string throws std::invalid_argument (a mistake in the test itself).
Bytes hex(std::string_view text);
// The bytes of a text, without terminator.
Bytes bytes(std::string_view text);
// Concatenation: hex("06 00") + bytes("9P2000").
Bytes operator+(Bytes a, const Bytes &b);
// "0B 00 00 00 78 ..." for failure messages.
std::string to_hex(std::span<const uint8_t> b);
// Compares two byte vectors and prints both in hex when they differ.
testing::AssertionResult same_bytes(std::span<const uint8_t> got, std::span<const uint8_t> want);

// Little-endian fields and a 9P string (2-byte length, then the text).
Bytes le16(uint16_t v);
Bytes le32(uint32_t v);
Bytes le64(uint64_t v);
Bytes str(std::string_view s);
// The 13-byte wire qid: type[1] version[4] path[8].
Bytes qid(uint8_t type, uint32_t version, uint64_t path);
Bytes qid(const Qid &q);

// ---- Reading requests ---------------------------------------------------------

// Fields of a framed message (size[4] type[1] tag[2] ...). A message shorter
// than 7 bytes yields 0 (and fails the test through ADD_FAILURE).
uint8_t type_of(std::span<const uint8_t> msg);
uint16_t tag_of(std::span<const uint8_t> msg);
// A copy of msg with its tag replaced: expected requests are written with
// any tag and retagged with the one the client chose.
Bytes retag(Bytes msg, uint16_t tag);

// ---- Building replies ------------------------------------------------------------

// size[4] type[1] tag[2] body, with size computed from the body.
Bytes frame(uint8_t type, uint16_t tag, const Bytes &body = {});

Bytes rversion(uint16_t tag, uint32_t msize, std::string_view version);
Bytes rerror(uint16_t tag, std::string_view ename);
Bytes rauth(uint16_t tag, const Qid &aqid);
Bytes rattach(uint16_t tag, const Qid &q);
Bytes rflush(uint16_t tag);
Bytes rwalk(uint16_t tag, std::initializer_list<Qid> qids);
Bytes rwalk(uint16_t tag, const std::vector<Qid> &qids);
Bytes ropen(uint16_t tag, const Qid &q, uint32_t iounit);
Bytes rcreate(uint16_t tag, const Qid &q, uint32_t iounit);
Bytes rread(uint16_t tag, std::span<const uint8_t> data);
Bytes rread(uint16_t tag, std::string_view data);
Bytes rwrite(uint16_t tag, uint32_t count);
Bytes rclunk(uint16_t tag);
Bytes rremove(uint16_t tag);
// stat is one packed entry, its own 2-byte size included (see statentry).
Bytes rstat(uint16_t tag, const Bytes &stat);
Bytes rwstat(uint16_t tag);

// One packed stat entry: size[2] type[2] dev[4] qid[13] mode[4] atime[4]
// mtime[4] length[8] name[s] uid[s] gid[s] muid[s], size counting what follows it.
struct StatFields {
	uint16_t type = 0;
	uint32_t dev = 0;
	Qid qid{};
	uint32_t mode = 0;
	uint32_t atime = 0;
	uint32_t mtime = 0;
	uint64_t length = 0;
	std::string name, uid, gid, muid;
};
Bytes statentry(const StatFields &s);

// ---- Reading with a deadline ---------------------------------------------------

// Waits until fd is readable (a byte, or the end of the stream); false when
// the deadline passes first or poll fails.
bool wait_readable(int fd, std::chrono::steady_clock::time_point until);
// Reads exactly n bytes into p; false at the end of the stream, on an error,
// or when the deadline passes.
bool read_full(int fd, uint8_t *p, size_t n, std::chrono::steady_clock::time_point until);

// ---- The peer ----------------------------------------------------------------------

class ScriptedPeer {
public:
	// Makes the socketpair (AF_UNIX, SOCK_STREAM, close-on-exec). Fails the
	// test (ADD_FAILURE) if it cannot.
	ScriptedPeer();
	// Closes the peer's end and, unless taken, the client's end.
	~ScriptedPeer();
	ScriptedPeer(const ScriptedPeer &) = delete;
	ScriptedPeer &operator=(const ScriptedPeer &) = delete;

	// The client's end; still owned by the peer.
	int
	client_fd() const
	{
		return cfd_;
	}
	// Hands the client's end over: the peer no longer closes it.
	int take();
	// The peer's own end, for tests that need raw access.
	int
	peer_fd() const
	{
		return pfd_;
	}

	// One whole framed message (size prefix included), or nullopt on end of
	// stream, a read error, a declared size below 4 or above 16 MiB, or when
	// the deadline passes first.
	std::optional<Bytes> recv(Millis deadline = 5s);
	// n whole messages, or nullopt if any of them does not come in time.
	std::optional<std::vector<Bytes>> recv_n(size_t n, Millis deadline = 5s);
	// Writes all of b (which may be part of a message, or several) before the
	// deadline; false if the client end has gone or the deadline passed.
	// Reads nothing meanwhile.
	bool send(std::span<const uint8_t> b, Millis deadline = 5s);
	// True if no byte arrives within the wait. Use only as a negative check:
	// a correct client never makes it fail, a broken one may slip by.
	bool quiet(Millis wait = 100ms);
	// True if the client end has been closed or shut down for writing (end of
	// stream seen) before the deadline. Bytes still in transit are discarded.
	bool expect_eof(Millis deadline = 5s);
	// Closes the peer's end: the client then meets end of stream.
	void close();
	// Shrinks the send and receive buffers of both ends to about bytes (the
	// system's minimum at least), so that a few messages fill the pipe: a
	// peer that answers before it reads again then pushes back at once.
	void small_buffers(int bytes);

private:
	int pfd_ = -1;
	int cfd_ = -1;
};

// ---- Threads with a deadline ---------------------------------------------------

// Runs a function on its own thread. join() waits at most the deadline and
// fails the test if it passes. The destructor joins too: if the thread has
// not finished (say an ASSERT left the test body early), it first calls
// unblock, which should free the thread (typically [&] { peer.close(); }, so
// that the client meets end of stream), and should the thread still be
// stuck after a grace period, it aborts the process with a message, because
// a thread that references the test's stack cannot be abandoned.
// EXPECT_/ASSERT_ inside the function are fine (gtest is thread-safe on
// POSIX).
class Background {
public:
	explicit Background(std::function<void()> fn, std::function<void()> unblock = {});
	~Background();
	Background(const Background &) = delete;
	Background &operator=(const Background &) = delete;

	// True once the function has returned and the thread is joined.
	bool join(Millis deadline = 10s);
	// True if the function has returned (without joining).
	bool done() const;

private:
	struct State;
	std::shared_ptr<State> st_;
	std::function<void()> unblock_;
	std::thread th_;
};

// ---- A server that writes before it reads ------------------------------------------

// A 9P2000 server as most simple ones are: it reads one request, writes its
// whole reply, reading nothing until the reply is out, then reads the next;
// over socket buffers of about 4 KiB, so that one 8 KiB message fills the
// pipe. A client that blocks in a write while nobody reads replies stalls
// against it.
//
// It serves files named by decimal numbers ("/7" is path 7), of unbounded
// length, whose byte at offset o is pattern(path, o): a Tread is answered
// with those bytes, and a Twrite is checked against them (a byte that
// differs counts as bad()). Tversion, Tattach, Twalk, Topen, Tclunk and
// Tflush are answered as a server would; anything else gets an Rerror.
// Every step has a deadline: a request that does not come, or a reply the
// client does not take, within it ends the server with stalled() set. It
// ends at the client's end of stream too.
class BlockingServer {
public:
	explicit BlockingServer(Millis step = 20s);
	~BlockingServer();
	BlockingServer(const BlockingServer &) = delete;
	BlockingServer &operator=(const BlockingServer &) = delete;

	// The client's end, handed over (e.g. to kel_mountfd).
	int take();
	// Waits for the server to end (the client's end of stream); false if
	// the deadline passes first.
	bool join(Millis deadline = 20s);

	static uint8_t pattern(uint64_t path, uint64_t offset);

	int
	bad() const
	{
		return bad_;
	}
	bool
	stalled() const
	{
		return stalled_;
	}
	uint64_t
	requests() const
	{
		return requests_;
	}

private:
	void serve();
	Bytes answer(const Bytes &req);

	ScriptedPeer peer_;
	Millis step_;
	std::atomic<int> bad_{0};
	std::atomic<bool> stalled_{false};
	std::atomic<uint64_t> requests_{0};
	std::vector<std::pair<uint32_t, uint64_t>> fids_; // fid, path
	std::unique_ptr<Background> thread_;
};

// Polls cond every millisecond until it holds or the deadline passes.
bool eventually(const std::function<bool()> &cond, Millis deadline = 5s);

} // namespace kelpeer

#endif
