// The tag pool, through the multiplexer: which tag a request gets, the tag
// window, and callers held back while every tag is out.

#include <set>

#include <gtest/gtest.h>

#include "kel.h"
#include "mux_fixture.h"

using namespace kelmux;

namespace {

// Runs the tests below under the POSIX and the perturbing thread tables. A scripted peer plays the
// server: callers send requests, the test reads them off the peer, checks their tags, and answers
// when it chooses. Holding replies back keeps tags in use, which is how the later tests fill the
// table and see what one more caller meets.
INSTANTIATE_TEST_SUITE_P(Tables, MuxTest, kAllTables, table_name);

TEST_P(MuxTest, SingleCallerGetsTagZeroEveryTime)
{
	ScriptedPeer peer;
	Mux m(peer.client_fd());
	ASSERT_TRUE(m.ok);
	for (int i = 0; i < 3; i++) {
		Result res;
		Background caller([&] { res = call(&m.c, tclunk(5)); }, [&] { peer.close(); });
		auto req = peer.recv();
		ASSERT_TRUE(req);
		// Size 0x0B is 11: four bytes of size, one of type, two of tag and four of fid, here 5.
		EXPECT_TRUE(same_bytes(*req, hex("0B 00 00 00 78 00 00 05 00 00 00")));
		ASSERT_TRUE(peer.send(rclunk(0)));
		ASSERT_TRUE(caller.join());
		ASSERT_TRUE(res.rx) << res.err;
		EXPECT_EQ(res.rx->type, Rclunk);
		EXPECT_EQ(res.rx->tag, 0);
		EXPECT_EQ(res.tag, 0);
	}
	EXPECT_EQ(m.c.mwait, 1u);
	EXPECT_EQ(m.c.nwait, 0u);
}

TEST_P(MuxTest, VersionWindowGivesNoTag)
{
	ScriptedPeer peer;
	Mux m(peer.client_fd(), 0xFFFF, 0x10000);
	ASSERT_TRUE(m.ok);

	Result res;
	Background caller(
		[&] {
			Fcall tx{};
			tx.type = Tversion;
			tx.msize = 8192;
			tx.version = const_cast<char *>("9P2000");
			res = call(&m.c, tx);
		},
		[&] { peer.close(); });
	auto req = peer.recv();
	ASSERT_TRUE(req);
	// The tag is FF FF, and msize 00 20 00 00 is 8192 in little-endian order; the reply lowers it
	// to 00 10 00 00, which is 4096.
	EXPECT_TRUE(same_bytes(*req, hex("13 00 00 00 64 FF FF 00 20 00 00 06 00 \"9P2000\"")));
	ASSERT_TRUE(peer.send(hex("13 00 00 00 65 FF FF 00 10 00 00 06 00 \"9P2000\"")));
	ASSERT_TRUE(caller.join());
	ASSERT_TRUE(res.rx) << res.err;
	EXPECT_EQ(res.rx->type, Rversion);
	EXPECT_EQ(res.rx->tag, 0xFFFF);
	EXPECT_EQ(res.rx->msize, 4096u);
	EXPECT_STREQ(res.rx->version, "9P2000");

	// After the exchange the mount moves the window; the next tag is 0.
	m.c.mintag = 0;
	m.c.maxtag = 255;
	Background next([&] { res = call(&m.c, tclunk(1)); }, [&] { peer.close(); });
	req = peer.recv();
	ASSERT_TRUE(req);
	EXPECT_EQ(tag_of(*req), 0);
	ASSERT_TRUE(peer.send(rclunk(0)));
	ASSERT_TRUE(next.join());
	EXPECT_TRUE(res.rx) << res.err;
}

TEST_P(MuxTest, TagTableFullHoldsThe257thRequestBack)
{
	constexpr size_t n = KEL_MAXTAGS;
	ScriptedPeer peer;
	Mux m(peer.client_fd());
	ASSERT_TRUE(m.ok);
	Callers callers(peer, &m.c, n);

	auto reqs = peer.recv_n(n, 30s);
	ASSERT_TRUE(reqs);
	std::set<uint16_t> tags;
	for (const Bytes &r : *reqs)
		tags.insert(tag_of(r));
	// With n at 256, distinct tags that run from 0 to 255 must be the whole range, with no gap.
	ASSERT_EQ(tags.size(), n);
	EXPECT_EQ(*tags.begin(), 0);
	EXPECT_EQ(*tags.rbegin(), 255);

	Result last;
	// Fid 1000 lies outside the callers' 0 to 255, so this request can't be mistaken for one of
	// theirs.
	Background extra([&] { last = call(&m.c, tread(1000)); }, [&] { peer.close(); });
	// Every tag is taken: nothing may be sent until one is released.
	EXPECT_TRUE(peer.quiet(200ms));
	EXPECT_FALSE(extra.done());

	// Requests can arrive in any order, so entry 128 need not carry tag or fid 128; the reply is
	// built from the request itself.
	const Bytes &freed = (*reqs)[n / 2];
	ASSERT_TRUE(peer.send(rread(tag_of(freed), payload(fid_of(freed)))));
	auto req = peer.recv(10s);
	ASSERT_TRUE(req);
	EXPECT_EQ(fid_of(*req), 1000u);
	EXPECT_EQ(tag_of(*req), tag_of(freed)) << "the only free tag is the one just released";

	ASSERT_TRUE(peer.send(rread(tag_of(*req), payload(1000))));
	for (size_t i = 0; i < n; i++) {
		if (i != n / 2) {
			ASSERT_TRUE(peer.send(rread(tag_of((*reqs)[i]), payload(fid_of((*reqs)[i])))));
		}
	}
	ASSERT_TRUE(callers.join());
	ASSERT_TRUE(extra.join());
	for (size_t i = 0; i < n; i++)
		EXPECT_EQ(data_of(callers.results[i]), payload(static_cast<uint32_t>(i)));
	EXPECT_EQ(data_of(last), payload(1000));
	EXPECT_EQ(m.c.mwait, 256u);
	EXPECT_EQ(m.c.nwait, 0u);
}

// Waiting for a tag is bounded by the deadline too.
TEST_P(MuxTest, WaitForATagTimesOut)
{
	constexpr size_t n = KEL_MAXTAGS;
	ScriptedPeer peer;
	Mux m(peer.client_fd());
	ASSERT_TRUE(m.ok);
	Callers callers(peer, &m.c, n);
	auto reqs = peer.recv_n(n, 30s);
	ASSERT_TRUE(reqs);
	ASSERT_EQ(kel_settimeout(&m.c, 200), 0);
	// This call runs on the test's own thread while the tags are all still out, so nothing but the
	// deadline is left to end it.
	Result late = call(&m.c, tclunk(9));
	EXPECT_EQ(late.err, "timed out");
	ASSERT_EQ(kel_settimeout(&m.c, 0), 0);
	for (const Bytes &r : *reqs)
		ASSERT_TRUE(peer.send(rread(tag_of(r), payload(fid_of(r)))));
	ASSERT_TRUE(callers.join());
	// Tags are free again by now, so a request left queued after its timeout would show up here.
	EXPECT_TRUE(peer.quiet(50ms)) << "the request that found no tag was sent";
	EXPECT_EQ(m.c.nwait, 0u);
}

} // namespace
