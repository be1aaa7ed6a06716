// The input buffer and its framing, through the multiplexer: a reply that
// stops part way leaves the stream off its boundary.

#include <span>

#include <gtest/gtest.h>

#include "kel.h"
#include "mux_fixture.h"

using namespace kelmux;

namespace {

INSTANTIATE_TEST_SUITE_P(Tables, MuxTest, kAllTables, table_name);

// A reply that stops half way leaves the stream off its boundary: the call
// fails with "timed out", the connection is shut down, and the next call
// fails at once.
TEST_P(MuxTest, ReplyStoppedHalfWayTimesOutAndShutsDown)
{
	ScriptedPeer peer;
	Mux m(peer.client_fd());
	ASSERT_TRUE(m.ok);
	ASSERT_EQ(kel_settimeout(&m.c, 200), 0);
	Result res;
	Background caller([&] { res = call(&m.c, tread(1, 0, 100)); }, [&] { peer.close(); });
	auto req = peer.recv();
	ASSERT_TRUE(req);
	Bytes reply = rread(tag_of(*req), std::string(100, 'x'));
	ASSERT_TRUE(peer.send(std::span(reply).first(40)));
	ASSERT_TRUE(caller.join());
	EXPECT_FALSE(res.rx);
	EXPECT_EQ(res.err, "timed out");
	EXPECT_TRUE(peer.expect_eof());

	Result later = call(&m.c, tclunk(1));
	EXPECT_FALSE(later.rx);
	EXPECT_EQ(later.err, "unexpected eof");
	EXPECT_EQ(m.c.nwait, 0u);
}

} // namespace
