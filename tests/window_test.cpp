// The read window: file reads straight between the caller's buffer and the
// wire, several Treads in flight.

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

} // namespace
