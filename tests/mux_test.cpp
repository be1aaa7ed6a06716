// The request multiplexer against a scripted peer, under the POSIX thread
// table and under the perturbing one.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "kel.h"
#include "mux_fixture.h"
#include "peer.h"
#include "perturb.h"

using namespace kelmux;

namespace {

INSTANTIATE_TEST_SUITE_P(Tables, MuxTest, kAllTables, table_name);

// ---- Many callers ----------------------------------------------------------------

TEST_P(MuxTest, RepliesInReverseOrderReachTheirCallers)
{
	constexpr size_t n = 25;
	ScriptedPeer peer;
	Mux m(peer.client_fd());
	ASSERT_TRUE(m.ok);
	Callers callers(peer, &m.c, n);

	auto reqs = peer.recv_n(n);
	ASSERT_TRUE(reqs);
	std::set<uint16_t> tags;
	for (const Bytes &r : *reqs) {
		EXPECT_EQ(type_of(r), Tread);
		tags.insert(tag_of(r));
	}
	EXPECT_EQ(tags.size(), n) << "two outstanding requests share a tag";

	for (auto it = reqs->rbegin(); it != reqs->rend(); ++it)
		ASSERT_TRUE(peer.send(rread(tag_of(*it), payload(fid_of(*it)))));
	ASSERT_TRUE(callers.join());
	for (size_t i = 0; i < n; i++) {
		EXPECT_EQ(data_of(callers.results[i]), payload(static_cast<uint32_t>(i)))
			<< callers.results[i].err;
		ASSERT_TRUE(callers.results[i].rx);
		EXPECT_EQ(callers.results[i].rx->tag, callers.results[i].tag);
	}
	EXPECT_EQ(m.c.nwait, 0u);
	EXPECT_EQ(m.c.muxer, nullptr);
}

// Callers issue requests in a loop while the peer answers whatever has
// arrived in a random order: the reading role changes hands all the time.
TEST_P(MuxTest, ChurnOfCallersAndShuffledReplies)
{
	constexpr int nthreads = 8, rounds = 40;
	ScriptedPeer peer;
	Mux m(peer.client_fd());
	ASSERT_TRUE(m.ok);

	std::atomic<int> wrong{0};
	std::vector<std::unique_ptr<Background>> threads;
	for (int t = 0; t < nthreads; t++)
		threads.push_back(std::make_unique<Background>(
			[&, t] {
				for (int i = 0; i < rounds; i++) {
					uint32_t fid = static_cast<uint32_t>(t * 1000 + i);
					Result r = call(&m.c, tread(fid));
					if (data_of(r) != payload(fid))
						wrong++;
				}
			},
			[&] { peer.close(); }));

	std::mt19937 rng(42);
	int answered = 0;
	while (answered < nthreads * rounds) {
		auto first = peer.recv(10s);
		ASSERT_TRUE(first) << "after " << answered << " replies";
		std::vector<Bytes> batch{*first};
		while (auto more = peer.recv(2ms))
			batch.push_back(*more);
		std::shuffle(batch.begin(), batch.end(), rng);
		for (const Bytes &r : batch)
			ASSERT_TRUE(peer.send(rread(tag_of(r), payload(fid_of(r)))));
		answered += static_cast<int>(batch.size());
	}
	for (auto &t : threads)
		ASSERT_TRUE(t->join());
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_EQ(m.c.nwait, 0u);
}

// ---- Stray replies -----------------------------------------------------------------

struct StrayCase {
	const char *name;
	int mintag, maxtag;
	uint16_t stray;
	const char *line;
};

TEST_P(MuxTest, ReplyWithUnfeasibleTagIsReportedAndDropped)
{
	const StrayCase cases[] = {
		{"above the table", 0, 255, 300, "libkel: recieved unfeasible tag: 300 (min: 0, max: 1)\n"},
		{"NOTAG after the handshake", 0, 255, 0xFFFF,
		 "libkel: recieved unfeasible tag: 65535 (min: 0, max: 1)\n"},
		{"below the window", 0xFFFF, 0x10000, 0,
		 "libkel: recieved unfeasible tag: 0 (min: 65535, max: 65536)\n"},
	};
	for (const StrayCase &k : cases) {
		SCOPED_TRACE(k.name);
		ScriptedPeer peer;
		Mux m(peer.client_fd(), k.mintag, k.maxtag);
		ASSERT_TRUE(m.ok);
		testing::internal::CaptureStderr();
		Result res;
		Background caller([&] { res = call(&m.c, tclunk(7)); }, [&] { peer.close(); });
		auto req = peer.recv();
		bool sent = req && peer.send(rclunk(k.stray)) && peer.send(rread(tag_of(*req), "real"));
		bool joined = caller.join();
		std::string err = testing::internal::GetCapturedStderr();
		ASSERT_TRUE(sent);
		ASSERT_TRUE(joined);
		EXPECT_EQ(err, k.line);
		EXPECT_EQ(data_of(res), "real") << res.err;
	}
}

TEST_P(MuxTest, SecondReplyWithTheSameTagIsReportedAndDropped)
{
	ScriptedPeer peer;
	Mux m(peer.client_fd());
	ASSERT_TRUE(m.ok);
	testing::internal::CaptureStderr();
	Callers callers(peer, &m.c, 2);
	auto reqs = peer.recv_n(2);
	bool ok = reqs.has_value();
	if (ok) {
		const Bytes &a = (*reqs)[0], &b = (*reqs)[1];
		// a is answered twice; whoever reads next must drop the copy and
		// still deliver b's reply.
		ok = peer.send(rread(tag_of(a), payload(fid_of(a))))
		     && peer.send(rread(tag_of(a), "duplicate"))
		     && peer.send(rread(tag_of(b), payload(fid_of(b))));
	}
	bool joined = callers.join();
	std::string err = testing::internal::GetCapturedStderr();
	ASSERT_TRUE(ok);
	ASSERT_TRUE(joined);
	EXPECT_EQ(err, "libkel: recieved message with bad tag\n");
	EXPECT_EQ(data_of(callers.results[0]), payload(0));
	EXPECT_EQ(data_of(callers.results[1]), payload(1));
}

// A server that sends a request's type where a reply belongs: the record
// still reaches the caller (the mount code reports the mismatch), but once
// it is released as a reply is, with kel_freefcall and free, nothing that
// decoding allocated may be left. The same messages with a tag outside the
// table are dropped on the way; a leak there shows under LeakSanitizer.
TEST_P(MuxTest, RequestTypedReplyKeepsNothingAfterRelease)
{
	struct Case {
		const char *name;
		uint8_t type;
		Bytes body;
	};
	const Case cases[] = {
		{"Tversion", 0x64, hex("00 20 00 00 06 00 \"9P2000\"")},
		{"Tauth", 0x66, hex("FF FF FF FF 03 00 \"bob\" 01 00 \"/\"")},
		{"Tattach", 0x68, hex("01 00 00 00 FF FF FF FF 03 00 \"bob\" 01 00 \"/\"")},
		{"Twalk", 0x6E, hex("01 00 00 00 02 00 00 00 02 00 01 00 \"a\" 02 00 \"bc\"")},
		{"Tcreate", 0x72, hex("02 00 00 00 01 00 \"x\" A4 01 00 00 00")},
		{"Twrite", 0x76, hex("02 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 \"abc\"")},
		{"Twstat", 0x7E, hex("02 00 00 00 02 00 00 00")},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		ScriptedPeer peer;
		Mux m(peer.client_fd());
		ASSERT_TRUE(m.ok);
		testing::internal::CaptureStderr();
		Result res;
		Background caller([&] { res = call(&m.c, tclunk(7)); }, [&] { peer.close(); });
		auto req = peer.recv();
		bool sent =
			req && peer.send(frame(k.type, 300, k.body) + frame(k.type, tag_of(*req), k.body));
		bool joined = caller.join();
		std::string err = testing::internal::GetCapturedStderr();
		ASSERT_TRUE(sent);
		ASSERT_TRUE(joined);
		EXPECT_EQ(err, "libkel: recieved unfeasible tag: 300 (min: 0, max: 1)\n");
		ASSERT_TRUE(res.rx) << res.err;
		EXPECT_EQ(res.rx->type, k.type);
		kel_freefcall(res.rx.get());
		EXPECT_EQ(res.rx->version, nullptr);
		EXPECT_EQ(res.rx->uname, nullptr);
		EXPECT_EQ(res.rx->aname, nullptr);
		EXPECT_EQ(res.rx->wname[0], nullptr);
		EXPECT_EQ(res.rx->wname[1], nullptr);
		EXPECT_EQ(res.rx->name, nullptr);
		EXPECT_EQ(res.rx->data, nullptr);
		EXPECT_EQ(res.rx->stat, nullptr);
	}
}

// A POSIX table whose sleepers, once woken, let lk go for a while before
// carrying on, as a slow scheduler might: the owner of a reply then runs
// only after the muxer has read on. (A sleep may always return late: the
// caller re-tests its condition.)
struct SluggishTable {
	static inline std::atomic<int> sleepers;
	KelThread t;

	SluggishTable()
	{
		sleepers = 0;
		t = *posix_table();
		t.sleep = [](KelRendez *r) {
			sleepers++;
			posix_table()->sleep(r);
			posix_table()->unlock(r->mutex);
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			posix_table()->lock(r->mutex);
		};
	}
};

bool
has_muxer(KelClient *c)
{
	kel_thread->lock(&c->lk);
	bool b = c->muxer != nullptr;
	kel_thread->unlock(&c->lk);
	return b;
}

TEST(MuxSluggish, DuplicateReplyBeforeItsOwnerHasRun)
{
	SluggishTable st;
	kel_thread = &st.t;
	{
		ScriptedPeer peer;
		Mux m(peer.client_fd());
		ASSERT_TRUE(m.ok);
		testing::internal::CaptureStderr();
		Result a, b;
		Background ta([&] { a = call(&m.c, tread(0)); }, [&] { peer.close(); });
		auto ra = peer.recv();
		bool ok = ra && eventually([&] { return has_muxer(&m.c); });
		Background tb([&] { b = call(&m.c, tread(1)); }, [&] { peer.close(); });
		auto rb = peer.recv();
		ok = ok && rb && eventually([] { return SluggishTable::sleepers.load() == 1; });
		// One write: b's reply, a copy of it, then a's.
		ok = ok
		     && peer.send(rread(tag_of(*rb), payload(1)) + rread(tag_of(*rb), "duplicate")
				  + rread(tag_of(*ra), payload(0)));
		bool joined = ta.join() && tb.join();
		std::string err = testing::internal::GetCapturedStderr();
		ASSERT_TRUE(ok);
		ASSERT_TRUE(joined);
		EXPECT_EQ(err, "libkel: recieved message with bad tag\n");
		EXPECT_EQ(data_of(a), payload(0)) << a.err;
		EXPECT_EQ(data_of(b), payload(1)) << b.err;
	}
	kel_thread = nothread;
}

// ---- The stream breaks -----------------------------------------------------------

struct BreakCase {
	const char *name;
	Bytes bytes; // sent by the peer before it goes quiet; empty: it closes
};

TEST_P(MuxTest, BrokenStreamReleasesEveryWaitingCaller)
{
	const BreakCase cases[] = {
		{"peer closes", {}},
		{"message larger than the buffer", hex("01 21 00 00 75 00 00") + Bytes(100, 0)},
		{"declared size below the header", hex("03 00 00 00 75 00 00 00")},
		{"undecodable Rread", hex("0F 00 00 00 75 00 00 FF 00 00 00 61 62 63 64")},
		// Decoding keeps the user name before it finds the attach name missing.
		{"request-typed message cut short",
		 hex("14 00 00 00 68 00 00 01 00 00 00 FF FF FF FF 03 00 \"bob\"")},
	};
	for (const BreakCase &k : cases) {
		SCOPED_TRACE(k.name);
		constexpr size_t n = 5;
		ScriptedPeer peer;
		Mux m(peer.client_fd());
		ASSERT_TRUE(m.ok);
		Callers callers(peer, &m.c, n);
		ASSERT_TRUE(peer.recv_n(n));
		if (k.bytes.empty()) {
			peer.close();
		} else {
			ASSERT_TRUE(peer.send(k.bytes));
			// The multiplexer gives up on the stream: it shuts it down.
			EXPECT_TRUE(peer.expect_eof());
		}
		ASSERT_TRUE(callers.join());
		for (const Result &r : callers.results) {
			EXPECT_FALSE(r.rx);
			EXPECT_EQ(r.err, "unexpected eof");
		}
		EXPECT_EQ(m.c.nwait, 0u);
		EXPECT_EQ(m.c.muxer, nullptr);

		// A later request fails at once, with the same text.
		Result later;
		Background after([&] { later = call(&m.c, tclunk(9)); }, [&] { peer.close(); });
		ASSERT_TRUE(after.join());
		EXPECT_FALSE(later.rx);
		EXPECT_EQ(later.err, "unexpected eof");
		EXPECT_EQ(m.c.nwait, 0u);
	}
}

TEST_P(MuxTest, RequestTooLargeForTheBufferIsNotSent)
{
	ScriptedPeer peer;
	Mux m(peer.client_fd(), 0, 255, 64);
	ASSERT_TRUE(m.ok);
	std::string big(100, 'x');
	Result res;
	Background caller(
		[&] {
			Fcall tx{};
			tx.type = Twrite;
			tx.fid = 3;
			tx.count = static_cast<uint32_t>(big.size());
			tx.data = big.data();
			res = call(&m.c, tx);
		},
		[&] { peer.close(); });
	ASSERT_TRUE(caller.join());
	EXPECT_FALSE(res.rx);
	EXPECT_EQ(res.err, "request too large");
	EXPECT_TRUE(peer.quiet(50ms));
	EXPECT_EQ(m.c.nwait, 0u);

	// The tag went back: the next request gets 0 and goes through.
	Background next([&] { res = call(&m.c, tclunk(3)); }, [&] { peer.close(); });
	auto req = peer.recv();
	ASSERT_TRUE(req);
	EXPECT_TRUE(same_bytes(*req, hex("0B 00 00 00 78 00 00 03 00 00 00")));
	ASSERT_TRUE(peer.send(rerror(0, "no such fid")));
	ASSERT_TRUE(next.join());
	ASSERT_TRUE(res.rx) << res.err;
	EXPECT_EQ(res.rx->type, Rerror) << "an Rerror is a reply like any other here";
	EXPECT_STREQ(res.rx->ename, "no such fid");
}

// ---- A server that pushes back ---------------------------------------------------------

// The count field of a Tread or Twrite (size[4] type[1] tag[2] fid[4] offset[8] count[4]).
uint32_t
count_of(const Bytes &m)
{
	if (m.size() < 23)
		return 0;
	return m[19] | m[20] << 8 | m[21] << 16 | static_cast<uint32_t>(m[22]) << 24;
}

// Writers and readers of 4000 bytes on one connection whose buffers hold
// about one message, against a peer that writes each reply whole before it
// reads the next request: whenever a reply waits, the peer reads nothing,
// so the client must be reading while others wait to write.
TEST_P(MuxTest, PeerThatPushesBackIsAlwaysRead)
{
	constexpr int nthreads = 16, rounds = 10;
	constexpr uint32_t n = 4000;
	ScriptedPeer peer;
	peer.small_buffers(4096);
	Mux m(peer.client_fd());
	ASSERT_TRUE(m.ok);

	std::atomic<int> wrong{0};
	std::vector<std::unique_ptr<Background>> threads;
	for (int t = 0; t < nthreads; t++)
		threads.push_back(std::make_unique<Background>(
			[&, t] {
				std::string data(n, static_cast<char>(t));
				for (int i = 0; i < rounds; i++) {
					Fcall tx = tread(static_cast<uint32_t>(t), 0, n);
					if (t % 2 == 0) {
						tx.type = Twrite;
						tx.data = data.data();
					}
					Result r = call(&m.c, tx);
					bool ok = r.rx && r.rx->count == n
						  && (t % 2 == 0 ? r.rx->type == Rwrite : data_of(r) == data);
					if (!ok)
						wrong++;
				}
			},
			[&] { peer.close(); }));

	for (int i = 0; i < nthreads * rounds; i++) {
		auto req = peer.recv(10s);
		ASSERT_TRUE(req) << "after " << i << " requests";
		uint16_t tag = tag_of(*req);
		Bytes reply = type_of(*req) == Twrite
				      ? rwrite(tag, count_of(*req))
				      : rread(tag, Bytes(count_of(*req), static_cast<uint8_t>(fid_of(*req))));
		ASSERT_TRUE(peer.send(reply, 10s)) << "the client stopped reading after " << i << " requests";
	}
	for (auto &t : threads)
		ASSERT_TRUE(t->join());
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_EQ(m.c.nwait, 0u);
}

// ---- Deadlines ---------------------------------------------------------------------

// The oldtag of a Tflush (size[4] type[1] tag[2] oldtag[2]).
uint16_t
oldtag_of(const Bytes &m)
{
	return m.size() < 9 ? 0xFFFF : static_cast<uint16_t>(m[7] | m[8] << 8);
}

TEST(MuxDeadline, NegativeTimeoutIsRefused)
{
	KelClient c{};
	c.fd = -1;
	EXPECT_EQ(kel_settimeout(&c, -1), -1);
	EXPECT_STREQ(kel_errbuf(), "negative timeout");
	EXPECT_EQ(c.timeout, 0);
}

// Long enough that a peer which answers at once never misses it, even
// under the sanitizers on a busy machine.
constexpr int32_t kDeadline = 500;

// Three callers whose replies do not come in time: each sends a Tflush for
// its tag, and the peer then plays one of the ways a server may answer.
TEST_P(MuxTest, LateRequestsAreFlushed)
{
	enum Script {
		rflush_only,
		reply_then_rflush,
		nothing
	};
	struct Case {
		const char *name;
		Script script;
		const char *want; // each caller's data, or its error text
		const char *later;
	} cases[] = {
		{"the server confirms the flush", rflush_only, "timed out", ""},
		{"the reply comes before the Rflush", reply_then_rflush, "late reply", ""},
		{"the server never answers", nothing, "timed out", "unexpected eof"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		constexpr size_t n = 3;
		ScriptedPeer peer;
		Mux m(peer.client_fd());
		ASSERT_TRUE(m.ok);
		ASSERT_EQ(kel_settimeout(&m.c, kDeadline), 0);
		Callers callers(peer, &m.c, n);

		// Each Tflush is answered as it comes: the server gets a whole
		// deadline to do so, which the test never comes near.
		std::set<uint16_t> reads, flushed;
		for (size_t i = 0; i < 2 * n; i++) {
			auto b = peer.recv();
			ASSERT_TRUE(b) << "after " << i << " messages";
			if (type_of(*b) == Tread) {
				reads.insert(tag_of(*b));
				continue;
			}
			ASSERT_EQ(b->size(), 9u);
			ASSERT_EQ(type_of(*b), Tflush);
			flushed.insert(oldtag_of(*b));
			EXPECT_NE(tag_of(*b), oldtag_of(*b)) << "a Tflush has a tag of its own";
			if (k.script == reply_then_rflush) {
				ASSERT_TRUE(peer.send(rread(oldtag_of(*b), "late reply")));
			}
			if (k.script != nothing) {
				ASSERT_TRUE(peer.send(rflush(tag_of(*b))));
			}
		}
		EXPECT_EQ(reads.size(), n);
		EXPECT_EQ(flushed, reads) << "one Tflush for each late request";
		if (k.script == nothing) {
			EXPECT_TRUE(peer.expect_eof()) << "a server that never answers is given up";
		}
		ASSERT_TRUE(callers.join());
		for (const Result &r : callers.results)
			EXPECT_EQ(r.rx ? data_of(r) : r.err, k.want);
		EXPECT_EQ(m.c.nwait, 0u);

		// Afterwards the connection works on, or fails at once when dead.
		ASSERT_EQ(kel_settimeout(&m.c, 0), 0);
		Result later;
		Background after([&] { later = call(&m.c, tread(9)); }, [&] { peer.close(); });
		if (*k.later == '\0') {
			auto req = peer.recv();
			ASSERT_TRUE(req);
			ASSERT_TRUE(peer.send(rread(tag_of(*req), "again")));
		}
		ASSERT_TRUE(after.join());
		EXPECT_EQ(later.rx ? data_of(later) : later.err, *k.later ? k.later : "again");
	}
}

// ---- Hanging up --------------------------------------------------------------------

TEST_P(MuxTest, HangupReleasesEveryWaitingCaller)
{
	constexpr size_t n = 5;
	ScriptedPeer peer;
	Mux m(peer.client_fd());
	ASSERT_TRUE(m.ok);
	Callers callers(peer, &m.c, n);
	ASSERT_TRUE(peer.recv_n(n));

	Background hangup([&] { kel_hangup(&m.c); });
	ASSERT_TRUE(hangup.join());
	ASSERT_TRUE(callers.join()) << "hang-up alone must release them: the peer stays open";
	for (const Result &r : callers.results) {
		EXPECT_FALSE(r.rx);
		EXPECT_EQ(r.err, "unexpected eof");
	}
	EXPECT_TRUE(peer.expect_eof());

	Result later = call(&m.c, tclunk(1));
	EXPECT_FALSE(later.rx);
	EXPECT_EQ(later.err, "unexpected eof");
	EXPECT_EQ(m.c.nwait, 0u);
	EXPECT_EQ(m.c.muxer, nullptr);
}

// ---- Deadlines that find the stream off a message boundary --------------------------

// The message whose first byte is out is finished before any other byte, or
// the connection is shut down first: against a peer that takes two Twrites
// of 8000 bytes, stops reading, with buffers of about 4 KiB, and reads again
// once a send has timed out, what the peer reads is whole Twrites, each of
// one caller's bytes alone, then at most the start of one more, then end of
// stream.
TEST_P(MuxTest, TimedOutSendNeverTearsTheStream)
{
	constexpr int nthreads = 4, rounds = 3;
	constexpr uint32_t n = 8000;
	ScriptedPeer peer;
	peer.small_buffers(4096);
	Mux m(peer.client_fd());
	ASSERT_TRUE(m.ok);
	ASSERT_EQ(kel_settimeout(&m.c, 200), 0);

	std::atomic<int> unexpected{0}, timedout{0};
	std::vector<std::unique_ptr<Background>> threads;
	for (int t = 0; t < nthreads; t++)
		threads.push_back(std::make_unique<Background>(
			[&, t] {
				for (int i = 0; i < rounds; i++) {
					std::string data(n, static_cast<char>(1 + t * rounds + i));
					Fcall tx = tread(static_cast<uint32_t>(t), 0, n);
					tx.type = Twrite;
					tx.data = data.data();
					Result r = call(&m.c, tx);
					if (r.err == "timed out")
						timedout++;
					else if (!r.rx && r.err != "unexpected eof")
						unexpected++;
				}
			},
			[&] { peer.close(); }));

	// A Twrite whose bytes are all one request's: its count, and one fill
	// byte throughout.
	std::set<uint8_t> fills;
	auto whole = [&](const Bytes &b) {
		if (b.size() != 23 + n || type_of(b) != Twrite || count_of(b) != n)
			return false;
		bool one = std::all_of(b.begin() + 23, b.end(), [&](uint8_t x) { return x == b[23]; });
		return one && fills.insert(b[23]).second;
	};
	for (int i = 0; i < 2; i++) {
		auto req = peer.recv();
		ASSERT_TRUE(req);
		EXPECT_TRUE(whole(*req));
		ASSERT_TRUE(peer.send(rwrite(tag_of(*req), n)));
	}
	// The peer reads again as soon as a send has timed out, while the
	// callers go on: whole messages, then a fragment at most, then the end.
	ASSERT_TRUE(eventually([&] { return timedout.load() > 0; }, 20s));
	Bytes rest;
	auto until = std::chrono::steady_clock::now() + 10s;
	for (;;) {
		uint8_t buf[4096];
		ASSERT_TRUE(wait_readable(peer.peer_fd(), until)) << "the stream never ended";
		ssize_t got = read(peer.peer_fd(), buf, sizeof buf);
		if (got <= 0)
			break;
		rest.insert(rest.end(), buf, buf + got);
	}
	// Whole Twrites and Tflushes, each by its size field, then a fragment at most.
	size_t at = 0;
	while (rest.size() - at >= 7) {
		size_t size = rest[at] | rest[at + 1] << 8 | rest[at + 2] << 16
			      | static_cast<size_t>(rest[at + 3]) << 24;
		if (rest.size() - at < size) {
			EXPECT_EQ(size, 23 + n) << "a fragment that is not a Twrite's start, at byte " << at;
			break;
		}
		Bytes msg(rest.begin() + static_cast<long>(at), rest.begin() + static_cast<long>(at + size));
		if (type_of(msg) == Tflush) {
			EXPECT_EQ(size, 9u);
		} else {
			EXPECT_TRUE(whole(msg)) << "message at byte " << at << " after the first two";
		}
		if (size < 7)
			break;
		at += size;
	}
	for (auto &t : threads)
		ASSERT_TRUE(t->join(20s));
	EXPECT_EQ(unexpected.load(), 0);
}

// ---- A server that writes each reply before it reads the next request -----------------

class MuxBlocking : public testing::TestWithParam<Table> {
protected:
	void
	SetUp() override
	{
		use_table(GetParam());
	}
	void
	TearDown() override
	{
		kel_thread = nothread;
	}
};

INSTANTIATE_TEST_SUITE_P(Tables, MuxBlocking, kThreeTables, table_name);

constexpr int32_t kIounit = KEL_MSIZE - KEL_IOHDRSZ;
constexpr int32_t k8K = 8192;

// What the server holds: count bytes of file path at offset off.
std::vector<char>
pattern(uint64_t path, uint64_t off, size_t count)
{
	std::vector<char> b(count);
	for (size_t i = 0; i < count; i++)
		b[i] = static_cast<char>(BlockingServer::pattern(path, off + i));
	return b;
}

// Who does what on one connection: readers of readsize bytes a kel_pread
// and writers of 8 KiB a kel_pwrite, each on its own handle, for rounds
// calls; a writer that pauses waits a random 0-2 ms between calls and
// goes on until the readers are done.
struct Situation {
	const char *name;
	int readers;
	int32_t readsize;
	int writers;
	int rounds;
	bool pauses;
};

// Every run makes progress and every byte is right: the readers get the
// server's bytes, the server gets the writers' bytes, and nobody stalls.
TEST_P(MuxBlocking, EveryCallerProgressesAndEveryByteIsRight)
{
	const Situation situations[] = {
		{"a lone writer races a reader", 1, k8K, 1, 40, false},
		{"a 64-iounit read tops its window up while a writer comes and goes", 1, 64 * kIounit, 1, 4,
		 true},
		{"8 readers and 2 writers", 8, k8K, 2, 15, false},
	};
	for (const Situation &s : situations) {
		SCOPED_TRACE(s.name);
		BlockingServer srv;
		KelClient *c = kel_mountfd(srv.take());
		ASSERT_NE(c, nullptr) << kel_errbuf();
		int nthreads = s.readers + s.writers;
		std::vector<KelCFid *> fids;
		for (int t = 0; t < nthreads; t++) {
			std::string name = "/" + std::to_string(t + 1);
			fids.push_back(kel_open(c, name.c_str(), KEL_ORDWR));
			ASSERT_NE(fids.back(), nullptr) << kel_errbuf();
		}
		std::atomic<int> wrong{0}, readersleft{s.readers};
		std::vector<std::unique_ptr<Background>> threads;
		for (int t = 0; t < nthreads; t++) {
			bool reader = t < s.readers;
			uint64_t path = static_cast<uint64_t>(t + 1);
			threads.push_back(std::make_unique<Background>(
				[&, t, reader, path] {
					std::minstd_rand rng(static_cast<unsigned>(t));
					for (int i = 0;
					     reader ? i < s.rounds : i < s.rounds || readersleft > 0; i++) {
						uint64_t off = static_cast<uint64_t>(i) * 1000;
						if (reader) {
							std::vector<char> buf(
								static_cast<size_t>(s.readsize));
							int32_t got = kel_pread(fids[static_cast<size_t>(t)],
										buf.data(), s.readsize,
										static_cast<int64_t>(off));
							if (got != s.readsize
							    || buf != pattern(path, off, buf.size()))
								wrong++;
							continue;
						}
						std::vector<char> data = pattern(path, off, k8K);
						if (kel_pwrite(fids[static_cast<size_t>(t)], data.data(), k8K,
							       static_cast<int64_t>(off))
						    != k8K)
							wrong++;
						if (s.pauses)
							std::this_thread::sleep_for(
								std::chrono::microseconds(rng() % 2000));
					}
					if (reader)
						readersleft--;
				},
				[&] { kel_hangup(c); }));
		}
		for (auto &t : threads)
			ASSERT_TRUE(t->join(60s)) << "the connection stalled";
		EXPECT_EQ(wrong.load(), 0);
		EXPECT_EQ(srv.bad(), 0) << "the server got bytes that were not written";
		EXPECT_FALSE(srv.stalled());
		for (KelCFid *f : fids)
			kel_close(f);
		kel_unmount(c);
		EXPECT_TRUE(srv.join());
	}
}

// ---- Tables that cannot prepare a handle ---------------------------------------

// The POSIX table with the n-th init call (0-based, mutexes and rendezvous
// counted together) failing, and counts of what is prepared and destroyed.
struct FailingTable {
	static inline std::atomic<int> calls, fail_at, inits, destroys;
	KelThread t;

	explicit FailingTable(int n)
	{
		calls = 0;
		fail_at = n;
		inits = 0;
		destroys = 0;
		t = *posix_table();
		t.initmutex = [](KelMutex *m) { return attempt() ? posix_table()->initmutex(m) : 1; };
		t.initrendez = [](KelRendez *r) { return attempt() ? posix_table()->initrendez(r) : 1; };
		t.mdestroy = [](KelMutex *m) {
			destroys++;
			posix_table()->mdestroy(m);
		};
		t.rdestroy = [](KelRendez *r) {
			destroys++;
			posix_table()->rdestroy(r);
		};
	}
	static bool
	attempt()
	{
		if (calls++ == fail_at)
			return false;
		inits++;
		return true;
	}
};

TEST(MuxInit, FailedInitUndoesWhatItPrepared)
{
	for (int n = 0; n < 4; n++) {
		SCOPED_TRACE(n);
		FailingTable ft(n);
		kel_thread = &ft.t;
		KelClient c{};
		EXPECT_EQ(kel_muxinit(&c), -1);
		std::string err = kel_errbuf();
		kel_thread = nothread;
		EXPECT_EQ(err, "can't initialise lock");
		EXPECT_EQ(FailingTable::inits.load(), n);
		EXPECT_EQ(FailingTable::destroys.load(), n);
	}
}

TEST(MuxInit, RequestWhoseRendezvousFailsSendsNothing)
{
	FailingTable ft(4); // lk, rlock, wlock, tagrend succeed; the request's fails
	kel_thread = &ft.t;
	{
		ScriptedPeer peer;
		Mux m(peer.client_fd());
		ASSERT_TRUE(m.ok);
		Fcall tx = tclunk(1);
		EXPECT_EQ(kel_muxrpc(&m.c, &tx), nullptr);
		EXPECT_STREQ(kel_errbuf(), "can't initialise lock");
		EXPECT_TRUE(peer.quiet(50ms));
		EXPECT_EQ(m.c.nwait, 0u);
	}
	kel_thread = nothread;
	EXPECT_EQ(FailingTable::inits.load(), FailingTable::destroys.load());
}

// ---- The single-threaded default ---------------------------------------------------

// A lone caller never sleeps, so the default table (whose sleep is fatal,
// and whose lock, wake and destroy slots do nothing) serves a single-threaded
// program: the reply may even be waiting before the request is written.
TEST(MuxNoThread, LoneCallerNeverSleeps)
{
	ASSERT_EQ(kel_thread, nothread);
	ScriptedPeer peer;
	Mux m(peer.client_fd());
	ASSERT_TRUE(m.ok);
	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(peer.send(rread(0, "hello")));
		Result res = call(&m.c, tread(2, 0, 5));
		EXPECT_EQ(data_of(res), "hello") << res.err;
		auto req = peer.recv();
		ASSERT_TRUE(req);
		EXPECT_TRUE(same_bytes(
			*req, hex("17 00 00 00 74 00 00 02 00 00 00 00 00 00 00 00 00 00 00 05 00 00 00")));
	}
}

// kel_settrace sees each message whole, the request as it is queued with
// its tag set, the reply before its caller has it; null stops it.
TEST(MuxTrace, EveryMessageWholeBothWays)
{
	ScriptedPeer peer;
	Mux m(peer.client_fd());
	ASSERT_TRUE(m.ok);
	struct Seen {
		int out;
		Bytes msg;
	};
	std::vector<Seen> seen;
	auto record = [](void *arg, int out, const uint8_t *msg, uint32_t n) {
		static_cast<std::vector<Seen> *>(arg)->push_back({out, Bytes(msg, msg + n)});
	};
	kel_settrace(&m.c, record, &seen);
	ASSERT_TRUE(peer.send(rread(0, "hello")));
	Result res = call(&m.c, tread(2, 0, 5));
	EXPECT_EQ(data_of(res), "hello") << res.err;
	ASSERT_TRUE(peer.recv());
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0].out, 1);
	EXPECT_TRUE(same_bytes(seen[0].msg,
			       hex("17 00 00 00 74 00 00 02 00 00 00 00 00 00 00 00 00 00 00 05 00 00 00")));
	EXPECT_EQ(seen[1].out, 0);
	EXPECT_TRUE(same_bytes(seen[1].msg, hex("10 00 00 00 75 00 00 05 00 00 00 68 65 6C 6C 6F")));

	kel_settrace(&m.c, nullptr, nullptr);
	ASSERT_TRUE(peer.send(rread(0, "again")));
	res = call(&m.c, tread(2, 0, 5));
	EXPECT_EQ(data_of(res), "again") << res.err;
	EXPECT_EQ(seen.size(), 2u);
	kel_settrace(nullptr, record, &seen); // no-op
}

} // namespace
