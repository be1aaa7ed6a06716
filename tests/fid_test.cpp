// The fid pool: numbers handed out, given back, reused and freed.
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

	KelCFid *again = getfid(c); // the listed record first, as it was left
	EXPECT_EQ(again, f3);
	EXPECT_EQ(again->fid, 3u);
	EXPECT_EQ(again->offset, 99u);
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

} // namespace
