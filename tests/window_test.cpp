// The read window: file reads straight between the caller's buffer and the
// wire, several Treads in flight.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../libkel/window.h"
#include "kel.h"
#include "mux_fixture.h"

using namespace kelmux;

namespace {

INSTANTIATE_TEST_SUITE_P(Tables, MuxTest, kAllTables, table_name);

// A read of 1 MiB at msize 1 MiB is two Treads, and both are out before the
// first reply: a large sequential read streams rather than waits.
TEST_P(MuxTest, LargeReadKeepsTwoTreadsInFlight)
{
	constexpr uint32_t msize = 1 << 20, iounit = msize - KEL_IOHDRSZ, count = 1 << 20;
	ScriptedPeer peer;
	Mux m(peer.client_fd(), 0, 255, msize);
	ASSERT_TRUE(m.ok);
	std::vector<char> buf(count);
	int32_t got = -2;
	Background reader([&] { got = kel::readfid(&m.c, 3, iounit, buf.data(), count, 0); },
			  [&] { peer.close(); });
	auto reqs = peer.recv_n(2);
	ASSERT_TRUE(reqs) << "the second Tread waited for the first reply";
	// Tread fid 3 at 0 for iounit bytes, then at iounit for the 24 left.
	EXPECT_TRUE(same_bytes(
		(*reqs)[0], retag(hex("17 00 00 00 74 00 00 03 00 00 00 00 00 00 00 00 00 00 00 E8 FF 0F 00"),
				  tag_of((*reqs)[0]))));
	EXPECT_TRUE(same_bytes(
		(*reqs)[1], retag(hex("17 00 00 00 74 00 00 03 00 00 00 E8 FF 0F 00 00 00 00 00 18 00 00 00"),
				  tag_of((*reqs)[1]))));
	ASSERT_TRUE(peer.send(rread(tag_of((*reqs)[0]), Bytes(iounit, 'a')), 10s));
	ASSERT_TRUE(peer.send(rread(tag_of((*reqs)[1]), Bytes(count - iounit, 'b'))));
	ASSERT_TRUE(reader.join());
	EXPECT_EQ(got, static_cast<int32_t>(count));
	EXPECT_EQ(buf[iounit - 1], 'a');
	EXPECT_EQ(buf[iounit], 'b');
	EXPECT_EQ(m.c.nwait, 0u);
}

// Large Rreads are read from the socket straight into their callers'
// buffers. Replies in reverse order, over buffers of a few KiB, so that
// each arrives in many reads, with a small reply after them: every byte
// lands where its Tread asked, and the connection stays on its boundary.
TEST_P(MuxTest, LargeRreadsArriveInTheirBuffersInAnyOrder)
{
	constexpr uint32_t msize = 64 << 10, iounit = msize - KEL_IOHDRSZ, chunks = 3;
	constexpr uint32_t count = chunks * iounit;
	ScriptedPeer peer;
	peer.small_buffers(4096);
	Mux m(peer.client_fd(), 0, 255, msize);
	ASSERT_TRUE(m.ok);
	std::string want(count, '\0');
	for (uint32_t i = 0; i < count; i++)
		want[i] = static_cast<char>('a' + i % 23 + i / iounit);
	std::vector<char> buf(count);
	int32_t got = -2;
	Background reader([&] { got = kel::readfid(&m.c, 3, iounit, buf.data(), count, 0); },
			  [&] { peer.close(); });
	auto reqs = peer.recv_n(chunks);
	ASSERT_TRUE(reqs);
	for (uint32_t i = chunks; i-- > 0;)
		ASSERT_TRUE(peer.send(rread(tag_of((*reqs)[i]), want.substr(i * iounit, iounit))));
	ASSERT_TRUE(reader.join());
	EXPECT_EQ(got, static_cast<int32_t>(count));
	EXPECT_TRUE(std::string(buf.data(), count) == want);

	char small[16] = {};
	Background after([&] { got = kel::readfid(&m.c, 3, iounit, small, sizeof small, 0); },
			 [&] { peer.close(); });
	auto req = peer.recv();
	ASSERT_TRUE(req);
	ASSERT_TRUE(peer.send(rread(tag_of(*req), "small")));
	ASSERT_TRUE(after.join());
	EXPECT_EQ(got, 5);
	EXPECT_EQ(std::string(small, 5), "small");
	EXPECT_EQ(m.c.nwait, 0u);
}

// An Rread that stops half way while it is read into its caller's buffer:
// the callers fail within the deadline, the connection is given up (the
// rest could not be told from the next message), and no byte is written
// into a buffer once its caller has gone (each caller's is freed as it
// returns, for AddressSanitizer to see).
TEST_P(MuxTest, RreadStoppingHalfWayInItsBufferFailsEveryCaller)
{
	constexpr uint32_t msize = 64 << 10, iounit = msize - KEL_IOHDRSZ;
	constexpr int32_t deadline = 300;
	ScriptedPeer peer;
	Mux m(peer.client_fd(), 0, 255, msize);
	ASSERT_TRUE(m.ok);
	ASSERT_EQ(kel_settimeout(&m.c, deadline), 0);
	struct Caller {
		int32_t got = -2;
		std::string err;
		std::unique_ptr<Background> thread;
	} callers[2];
	for (Caller &c : callers)
		c.thread = std::make_unique<Background>(
			[&m, &c] {
				std::vector<char> buf(iounit);
				c.got = kel::readfid(&m.c, 3, iounit, buf.data(), iounit, 0);
				c.err = kel_errbuf();
			},
			[&] { peer.close(); });
	auto reqs = peer.recv_n(2);
	ASSERT_TRUE(reqs);
	// The first caller's reply alone, and only its first third.
	Bytes part = rread(tag_of((*reqs)[0]), std::string(iounit, 'x'));
	part.resize(part.size() / 3);
	ASSERT_TRUE(peer.send(part));
	EXPECT_TRUE(peer.expect_eof(Millis(20 * deadline)));
	for (Caller &c : callers) {
		ASSERT_TRUE(c.thread->join());
		EXPECT_EQ(c.got, -1);
		EXPECT_TRUE(c.err == "timed out" || c.err == "unexpected eof") << c.err;
	}
	EXPECT_EQ(m.c.nwait, 0u);
	ASSERT_EQ(kel_settimeout(&m.c, 0), 0);
	char one[8];
	EXPECT_EQ(kel::readfid(&m.c, 3, iounit, one, sizeof one, 0), -1);
	EXPECT_STREQ(kel_errbuf(), "unexpected eof");
}

} // namespace
