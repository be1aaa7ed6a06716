// The fid pool: numbers handed out, given back, reused and freed; and a
// handle's lifetime: kel_close against calls in progress on the handle,
// kel_unmount with handles open.
#include <string>

#include <gtest/gtest.h>

#include "../libkel/fid.h"
#include "client_fixture.h"
#include "kel.h"

namespace {

using namespace kelclient;

// ---- The fid pool ---------------------------------------------------------------------------

TEST_F(ClientTest, FidPoolNumbersAndReuse)
{
	using kel::getfid;
	using kel::putfid;
	KelCFid *f2 = getfid(c), *f3 = getfid(c), *f4 = getfid(c);
	ASSERT_TRUE(f2 && f3 && f4);
	EXPECT_EQ(f2->fid, 2u);
	EXPECT_EQ(f3->fid, 3u);
	EXPECT_EQ(f4->fid, 4u);
	EXPECT_EQ(c->lastfid, 4u);

	f3->offset = 99;
	f3->p9open = 1;
	putfid(f3); // listed
	EXPECT_EQ(c->freefid, f3);
	EXPECT_EQ(c->lastfid, 4u);
	putfid(f4); // the highest: freed
	EXPECT_EQ(c->lastfid, 3u);
	EXPECT_EQ(c->freefid, f3);

	KelCFid *again = getfid(c); // the listed record first, as a new one
	EXPECT_EQ(again, f3);
	EXPECT_EQ(again->fid, 3u);
	EXPECT_EQ(again->offset, 0u);
	EXPECT_EQ(again->p9open, 0u);
	EXPECT_EQ(again->next, nullptr);
	KelCFid *fresh = getfid(c); // then a new number
	EXPECT_EQ(fresh->fid, 4u);
	EXPECT_EQ(c->lastfid, 4u);

	putfid(fresh);
	putfid(f2); // 3 still out: 2 is listed, lastfid stays
	EXPECT_EQ(c->freefid, f2);
	EXPECT_EQ(c->lastfid, 3u);
	putfid(again);
	EXPECT_EQ(c->lastfid, 2u);
	// 2 is left on the free list for kel_unmount to free.
}

// ---- A handle's lifetime ----------------------------------------------------------------

// Twalk fid 1 newfid 3 "a"; Topen fid 3 OREAD; Tread fid 2 offset 0 count 5.
const Bytes kTwalkA3 = hex("14 00 00 00 6E 00 00 01 00 00 00 03 00 00 00 01 00 01 00 61");
const Bytes kTopenR3 = hex("0C 00 00 00 70 00 00 03 00 00 00 00");
const Bytes kTread5 = hex("17 00 00 00 74 00 00 02 00 00 00 00 00 00 00 00 00 00 00 05 00 00 00");

// Unmounting hangs up at once; the handles left open fail as on a dead
// connection, and the last one closed frees the client (AddressSanitizer
// and valgrind watch for a use after free and for what is left behind).
TEST_F(ClientTest, UnmountWithHandlesOpenHangsUpAndTheLastCloseFrees)
{
	f = open_a(KEL_OREAD, 0);
	ASSERT_NE(f, nullptr);
	KelCFid *g = nullptr;
	serve(peer, [&] { g = kel_open(c, "a", KEL_OREAD); },
	      {{kTwalkA3, walked({q(0x61)})}, {kTopenR3, opened(0)}});
	ASSERT_NE(g, nullptr);
	int fd = c->fd;

	kel_unmount(c);
	c = nullptr;
	EXPECT_TRUE(peer.expect_eof()) << "unmount did not hang up";
	EXPECT_FALSE(closed(fd)) << "the client went while handles still refer to it";

	char buf[8];
	EXPECT_EQ(kel_pread(f, buf, 5, 0), -1);
	EXPECT_EQ(errtext(), "unexpected eof");
	EXPECT_EQ(kel_fstat(g), nullptr);
	EXPECT_EQ(errtext(), "unexpected eof");
	EXPECT_EQ(kel_close(f), 0);
	EXPECT_EQ(errtext(), "unexpected eof");
	f = nullptr;
	EXPECT_FALSE(closed(fd));
	EXPECT_EQ(kel_close(g), 0);
	EXPECT_TRUE(closed(fd)) << "the last handle closed did not free the client";
}

// kel_close from one thread while another reads the handle, against a
// server that answers late: the close waits for the read, a call that
// comes in meanwhile (a second close included) fails at once, and only
// then is the fid clunked. Run under AddressSanitizer and ThreadSanitizer,
// and with the table that yields inside every lock.
using HandleLifetimeTest = TabledClientTest;

INSTANTIATE_TEST_SUITE_P(Tables, HandleLifetimeTest, kAllTables, table_name);

TEST_P(HandleLifetimeTest, CloseWaitsForTheReadInProgress)
{
	KelCFid *h = open_a(KEL_OREAD, 0);
	ASSERT_NE(h, nullptr);
	char buf[8] = {};
	int32_t n = 0;
	int closed = -1;
	Background reader([&] { n = kel_pread(h, buf, 5, 0); }, [&] { peer.close(); });
	auto tread = peer.recv();
	ASSERT_TRUE(tread);
	EXPECT_TRUE(same_bytes(*tread, retag(kTread5, tag_of(*tread))));

	Background closer([&] { closed = kel_close(h); }, [&] { peer.close(); });
	ASSERT_TRUE(eventually([&] {
		KelMutex *lk = &kel::fidof(h)->lk;
		kel_thread->lock(lk);
		bool on = kel::fidof(h)->closing != 0;
		kel_thread->unlock(lk);
		return on;
	}));
	// Closing has begun: whatever comes in now is turned away at once, unsent.
	std::string fstat, close2;
	Background late([&] {
		fstat = kel_fstat(h) == nullptr ? errtext() : "a stat";
		close2 = kel_close(h) == 0 ? errtext() : "closed twice";
	});
	ASSERT_TRUE(late.join());
	EXPECT_EQ(fstat, "bad handle");
	EXPECT_EQ(close2, "bad handle");
	EXPECT_TRUE(peer.quiet()) << "the clunk went out while a read was in progress";

	ASSERT_TRUE(peer.send(rread(tag_of(*tread), "hello")));
	ASSERT_TRUE(reader.join());
	EXPECT_EQ(n, 5);
	EXPECT_STREQ(buf, "hello");
	auto clunk = peer.recv();
	ASSERT_TRUE(clunk);
	EXPECT_TRUE(same_bytes(*clunk, retag(kTclunk, tag_of(*clunk))));
	ASSERT_TRUE(peer.send(rclunk(tag_of(*clunk))));
	ASSERT_TRUE(closer.join());
	EXPECT_EQ(closed, 1);
	EXPECT_EQ(c->lastfid, 1u);
}

} // namespace
