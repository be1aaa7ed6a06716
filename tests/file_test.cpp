// The file operations against a scripted server: the request sequence of
// every operation, chunked reads and writes, paths, and one handle shared by
// several reading threads.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "hostile.h"
#include "kel.h"

namespace {

using namespace kelclient;

TEST_F(ClientTest, FidLockThatCannotBePreparedFailsTheOpen)
{
	FailingInit fail(0);
	KelCFid *h = reinterpret_cast<KelCFid *>(1);
	std::string text;
	serve(peer,
	      [&] {
		      h = kel_open(c, "a", KEL_OREAD);
		      text = errtext();
	      },
	      {});
	EXPECT_EQ(h, nullptr);
	EXPECT_EQ(text, "can't initialise lock");
	EXPECT_EQ(c->lastfid, 1u);
	EXPECT_EQ(c->freefid, nullptr);
}

// ---- Null handles ----------------------------------------------------------------------

// Every call given a null client or handle fails with its failure value and
// "bad handle"; nothing is dereferenced.
TEST(NullHandle, EveryCallFailsWithBadHandle)
{
	char buf[4];
	Stat *st = nullptr;
	Stat nd;
	kel_nulldir(&nd);
	KelStatfs sfs;
	KelAttr attr;
	Fcall tx{};
	struct Case {
		const char *name;
		std::function<bool()> failed;
	} cases[] = {
		{"kel_open", [] { return kel_open(nullptr, "a", KEL_OREAD) == nullptr; }},
		{"kel_create", [] { return kel_create(nullptr, "/a", 0644, KEL_OWRITE) == nullptr; }},
		{"kel_close", [] { return kel_close(nullptr) == 0; }},
		{"kel_remove", [] { return kel_remove(nullptr, "a") == 0; }},
		{"kel_stat", [] { return kel_stat(nullptr, "a") == nullptr; }},
		{"kel_read", [&] { return kel_read(nullptr, buf, 4) == -1; }},
		{"kel_pread", [&] { return kel_pread(nullptr, buf, 4, 0) == -1; }},
		{"kel_write", [&] { return kel_write(nullptr, buf, 4) == -1; }},
		{"kel_pwrite", [&] { return kel_pwrite(nullptr, buf, 4, 0) == -1; }},
		{"kel_print", [] { return kel_print(nullptr, "%d", 1) == -1; }},
		{"kel_dirread", [&] { return kel_dirread(nullptr, &st) == -1; }},
		{"kel_dirreadall", [&] { return kel_dirreadall(nullptr, &st) == -1; }},
		{"kel_fstat", [] { return kel_fstat(nullptr) == nullptr; }},
		{"kel_wstat", [&] { return kel_wstat(nullptr, "a", &nd) == 0; }},
		{"kel_fwstat", [&] { return kel_fwstat(nullptr, &nd) == 0; }},
		{"kel_root", [] { return kel_root(nullptr) == nullptr; }},
		{"kel_walk", [] { return kel_walk(nullptr, "a") == nullptr; }},
		{"kel_openat", [] { return kel_openat(nullptr, "a", KEL_OREAD) == nullptr; }},
		{"kel_createat", [] { return kel_createat(nullptr, "a", 0644, KEL_OWRITE) == nullptr; }},
		{"kel_mkdirat", [] { return kel_mkdirat(nullptr, "a", 0755) == 0; }},
		{"kel_symlinkat", [] { return kel_symlinkat("t", nullptr, "a") == 0; }},
		{"kel_mknodat", [] { return kel_mknodat(nullptr, "a", 010644, 0, 0) == 0; }},
		{"kel_linkat", [] { return kel_linkat(nullptr, "", nullptr, "a") == 0; }},
		{"kel_removeat", [] { return kel_removeat(nullptr, "a", 0) == 0; }},
		{"kel_renameat", [] { return kel_renameat(nullptr, "a", nullptr, "b") == 0; }},
		{"kel_settimeout", [] { return kel_settimeout(nullptr, 100) == -1; }},
		{"kel_muxrpc", [&] { return kel_muxrpc(nullptr, &tx) == nullptr; }},
		{"kel_version", [] { return kel_version(nullptr) == nullptr; }},
		{"kel_symlink", [] { return kel_symlink(nullptr, "t", "p") == 0; }},
		{"kel_readlink", [] { return kel_readlink(nullptr, "p") == nullptr; }},
		{"kel_rename", [] { return kel_rename(nullptr, "a", "b") == 0; }},
		{"kel_fsync", [] { return kel_fsync(nullptr) == 0; }},
		{"kel_statfs", [&] { return kel_statfs(nullptr, &sfs) == 0; }},
		{"kel_getattr", [&] { return kel_getattr(nullptr, "a", &attr) == 0; }},
		{"kel_fgetattr", [&] { return kel_fgetattr(nullptr, &attr) == 0; }},
		{"kel_setattr", [&] { return kel_setattr(nullptr, "a", &attr) == 0; }},
		{"kel_fsetattr", [&] { return kel_fsetattr(nullptr, &attr) == 0; }},
		{"kel_dirreadallattr",
		 [&] {
			 KelAttr *as = nullptr;
			 return kel_dirreadallattr(nullptr, &st, &as) == -1;
		 }},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		kel_werrstr("untouched");
		EXPECT_TRUE(k.failed());
		EXPECT_EQ(errtext(), "bad handle");
	}
	kel_unmount(nullptr); // no-ops
	kel_hangup(nullptr);
}

// Counts and offsets that cannot be are refused before anything is sent;
// reads of nothing return 0, as they always have.
TEST_F(ClientTest, BadCountsAndOffsetsSendNothing)
{
	f = open_a(KEL_ORDWR, 0);
	ASSERT_NE(f, nullptr);
	char buf[4] = {};
	struct Case {
		const char *name;
		std::function<int32_t()> op;
		std::string want;
	} cases[] = {
		{"write -1", [&] { return kel_write(f, buf, -1); }, "-1: bad count"},
		{"pwrite -1", [&] { return kel_pwrite(f, buf, -1, 0); }, "-1: bad count"},
		{"pwrite at -1", [&] { return kel_pwrite(f, buf, 4, -1); }, "-1: bad offset"},
		{"pread at -1", [&] { return kel_pread(f, buf, 4, -1); }, "-1: bad offset"},
		{"pread at INT64_MIN", [&] { return kel_pread(f, buf, 4, INT64_MIN); }, "-1: bad offset"},
		{"read -1", [&] { return kel_read(f, buf, -1); }, "0"},
		{"pread 0", [&] { return kel_pread(f, buf, 0, 0); }, "0"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		std::string got;
		serve(peer,
		      [&] {
			      int32_t r = k.op();
			      got = std::to_string(r) + (r < 0 ? ": " + errtext() : "");
		      },
		      {});
		EXPECT_EQ(got, k.want);
	}
	EXPECT_EQ(f->offset, 0u);
}

// ---- Request sequences of the operations ----------------------------------------------

// Describes a result for the table below: "fid N", "null: <text>", "1", "0: <text>".
std::string
handle(KelCFid *h)
{
	return h ? "fid " + std::to_string(h->fid) : "null: " + errtext();
}
std::string
flag(int r)
{
	return r ? "1" : "0: " + errtext();
}
// handle(h), and for a handle " closed " and what kel_close gave.
std::string
handleclosed(KelCFid *h)
{
	std::string r = handle(h);
	if (h)
		r += " closed " + flag(kel_close(h));
	return r;
}

TEST_F(ClientTest, OperationSequences)
{
	struct Case {
		const char *name;
		std::function<std::string(KelClient *)> op;
		std::vector<Step> steps;
		std::string want;
		uint32_t lastfid; // afterwards
	} cases[] = {
		{"open, then close",
		 [](KelClient *c) { return handleclosed(kel_open(c, "a", KEL_OREAD)); },
		 {{kTwalkA, walked({q(0x61)})}, {kTopenR, opened(0)}, {kTclunk, clunked()}},
		 "fid 2 closed 1",
		 1},
		{"open: Twalk refused",
		 [](KelClient *c) { return handle(kel_open(c, "a", KEL_OREAD)); },
		 {{kTwalkA, failed("file does not exist")}},
		 "null: file does not exist",
		 1},
		{"open: too few qids",
		 [](KelClient *c) { return handle(kel_open(c, "a/b", KEL_OREAD)); },
		 {{kTwalkAB, walked({q(0x61, KEL_QTDIR)})}},
		 "null: file not found: b",
		 1},
		// An Rwalk that answers more names than were asked answers no Twalk
		// of ours: the new fid may exist, so it is clunked, and the
		// connection goes on (the rows after this one use it).
		{"open: one qid too many",
		 [](KelClient *c) { return handle(kel_open(c, "a", KEL_OREAD)); },
		 {{kTwalkA, walked({q(0x61), q(0x62)})}, {kTclunk, clunked()}},
		 "null: bad walk reply",
		 1},
		{"open: Rclunk to Twalk",
		 [](KelClient *c) { return handle(kel_open(c, "a", KEL_OREAD)); },
		 {{kTwalkA, clunked()}},
		 "null: received mismatched fcall",
		 1},
		{"open: Topen refused, fid clunked",
		 [](KelClient *c) { return handle(kel_open(c, "a", KEL_ORDWR)); },
		 {{kTwalkA, walked({q(0x61)})},
		  {kTopenRW, failed("permission denied")},
		  {kTclunk, clunked()}},
		 "null: permission denied",
		 1},
		{"create /a",
		 [](KelClient *c) { return handleclosed(kel_create(c, "/a", 0644, KEL_OWRITE)); },
		 {{kTwalk, walked({})}, {kTcreateA, created(0)}, {kTclunk, clunked()}},
		 "fid 2 closed 1",
		 1},
		{"create /d/a/ makes a in d",
		 [](KelClient *c) { return handleclosed(kel_create(c, "/d/a/", 0644, KEL_OWRITE)); },
		 {{kTwalkD, walked({q(0x64, KEL_QTDIR)})}, {kTcreateA, created(0)}, {kTclunk, clunked()}},
		 "fid 2 closed 1",
		 1},
		{"create: Tcreate refused, fid clunked",
		 [](KelClient *c) { return handle(kel_create(c, "d/a", 0644, KEL_OWRITE)); },
		 {{kTwalkD, walked({q(0x64, KEL_QTDIR)})},
		  {kTcreateA, failed("file exists")},
		  {kTclunk, clunked()}},
		 "null: file exists",
		 1},
		{"create \"\"",
		 [](KelClient *c) { return handle(kel_create(c, "", 0644, KEL_OWRITE)); },
		 {},
		 "null: bad path",
		 1},
		// A name alone is in the root, as "/a" is.
		{"create a",
		 [](KelClient *c) { return handleclosed(kel_create(c, "a", 0644, KEL_OWRITE)); },
		 {{kTwalk, walked({})}, {kTcreateA, created(0)}, {kTclunk, clunked()}},
		 "fid 2 closed 1",
		 1},
		{"create a//",
		 [](KelClient *c) { return handleclosed(kel_create(c, "a//", 0644, KEL_OWRITE)); },
		 {{kTwalk, walked({})}, {kTcreateA, created(0)}, {kTclunk, clunked()}},
		 "fid 2 closed 1",
		 1},
		{"create /",
		 [](KelClient *c) { return handle(kel_create(c, "/", 0644, KEL_OWRITE)); },
		 {},
		 "null: bad path",
		 1},
		{"remove",
		 [](KelClient *c) { return flag(kel_remove(c, "a")); },
		 {{kTwalkA, walked({q(0x61)})}, {kTremove, removed()}},
		 "1",
		 1},
		{"remove: Tremove refused, fid given back all the same",
		 [](KelClient *c) { return flag(kel_remove(c, "a")); },
		 {{kTwalkA, walked({q(0x61)})}, {kTremove, failed("directory not empty")}},
		 "0: directory not empty",
		 1},
		{"remove: Twalk refused",
		 [](KelClient *c) { return flag(kel_remove(c, "a")); },
		 {{kTwalkA, failed("file does not exist")}},
		 "0: file does not exist",
		 1},
		{"stat: Tstat refused, fid clunked",
		 [](KelClient *c) {
			 Stat *s = kel_stat(c, "a");
			 return s ? std::string("stat") : "null: " + errtext();
		 },
		 {{kTwalkA, walked({q(0x61)})}, {kTstat, failed("no stat")}, {kTclunk, clunked()}},
		 "null: no stat",
		 1},
		{"stat: entry runs out",
		 [](KelClient *c) {
			 Stat *s = kel_stat(c, "a");
			 return s ? std::string("stat") : "null: " + errtext();
		 },
		 {{kTwalkA, walked({q(0x61)})},
		  // size 47 and the fixed fields, then only name "ab" before the end
		  {kTstat,
		   [](uint16_t t) {
			   return rstat(
				   t,
				   hex("2F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
				       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 61 62"));
		   }},
		  {kTclunk, clunked()}},
		 "null: malformed stat entry",
		 1},
		// A clunk ends the fid on the server even when refused: the number
		// goes back. The open's refusal is what the caller reads.
		{"open: Topen and Tclunk refused",
		 [](KelClient *c) { return handle(kel_open(c, "a", KEL_ORDWR)); },
		 {{kTwalkA, walked({q(0x61)})},
		  {kTopenRW, failed("permission denied")},
		  {kTclunk, failed("no fid")}},
		 "null: permission denied",
		 1},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		std::string got;
		serve(
			peer, [&] { got = k.op(c); }, k.steps);
		EXPECT_EQ(got, k.want);
		EXPECT_EQ(c->lastfid, k.lastfid);
		if (HasFatalFailure())
			return;
	}
}

TEST_F(ClientTest, StatDecodesTheEntryAndClunks)
{
	StatFields sf;
	sf.type = 0x1234;
	sf.dev = 0x01020304;
	sf.qid = q(0x61);
	sf.mode = 0644;
	sf.atime = 100;
	sf.mtime = 200;
	sf.length = 0x0102030405060708ull;
	sf.name = "a";
	sf.uid = "glenda";
	sf.gid = "sys";
	sf.muid = "";
	Stat *s = nullptr;
	serve(peer, [&] { s = kel_stat(c, "/a"); },
	      {{kTwalkA, walked({q(0x61)})},
	       {kTstat, [&](uint16_t t) { return rstat(t, statentry(sf)); }},
	       {kTclunk, clunked()}});
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->type, 0x1234);
	EXPECT_EQ(s->dev, 0x01020304u);
	EXPECT_EQ(s->qid.path, 0x61u);
	EXPECT_EQ(s->mode, 0644u);
	EXPECT_EQ(s->mtime, 200u);
	EXPECT_EQ(s->length, 0x0102030405060708ull);
	EXPECT_STREQ(s->name, "a");
	EXPECT_STREQ(s->uid, "glenda");
	EXPECT_STREQ(s->gid, "sys");
	EXPECT_STREQ(s->muid, "");
	kel_freestat(s);
	std::free(s);
	EXPECT_EQ(c->lastfid, 1u);
}

// A clunked fid is gone whatever the reply: the record is released either
// way. Without any reply the server may still hold the fid, so its number is
// never handed out again.
TEST_F(ClientTest, CloseReleasesTheHandleWhateverTheOutcome)
{
	KelCFid *h = open_a(KEL_OREAD, 0);
	ASSERT_NE(h, nullptr);
	int ok = 1;
	std::string text;
	serve(peer,
	      [&] {
		      ok = kel_close(h);
		      text = errtext();
	      },
	      {{kTclunk, failed("clunk refused")}});
	EXPECT_EQ(ok, 0);
	EXPECT_EQ(text, "clunk refused");
	EXPECT_EQ(c->lastfid, 1u) << "the refused fid's number went back";

	h = open_a(KEL_OREAD, 0);
	ASSERT_NE(h, nullptr);
	kel_hangup(c);
	EXPECT_EQ(kel_close(h), 0);
	EXPECT_EQ(errtext(), "unexpected eof");
	EXPECT_EQ(c->lastfid, 2u) << "a fid the server may hold is retired";
	EXPECT_EQ(c->freefid, nullptr);
}

// With a deadline, a late request is flushed. A reply that beats the Rflush
// stands, so the operation goes on with it; a flushed Twalk made no fid and
// a flushed Tcreate made no file, and the fid the operation holds is clunked.
TEST_F(ClientTest, FlushedRequestsLeaveNoFidBehind)
{
	const Bytes tflush0 = hex("09 00 00 00 6C 01 00 00 00"); // oldtag 0
	const Reply silent = [](uint16_t) { return Bytes{}; };
	const Reply confirmed = [](uint16_t t) { return rflush(t); };
	struct Case {
		const char *name;
		std::function<std::string(KelClient *)> op;
		std::vector<Step> steps;
		std::string want;
	} cases[] = {
		{"Twalk flushed",
		 [](KelClient *c) { return handle(kel_open(c, "a", KEL_OREAD)); },
		 {{kTwalkA, silent}, {tflush0, confirmed}},
		 "null: timed out"},
		{"Rwalk before the Rflush",
		 [](KelClient *c) { return handleclosed(kel_open(c, "a", KEL_OREAD)); },
		 {{kTwalkA, silent},
		  {tflush0, [](uint16_t t) { return rwalk(0, {q(0x61)}) + rflush(t); }},
		  {kTopenR, opened(0)},
		  {kTclunk, clunked()}},
		 "fid 2 closed 1"},
		{"Tcreate flushed",
		 [](KelClient *c) { return handle(kel_create(c, "/a", 0644, KEL_OWRITE)); },
		 {{kTwalk, walked({})}, {kTcreateA, silent}, {tflush0, confirmed}, {kTclunk, clunked()}},
		 "null: timed out"},
		{"Tremove flushed: the fid stays, so it is clunked",
		 [](KelClient *c) { return flag(kel_remove(c, "a")); },
		 {{kTwalkA, walked({q(0x61)})},
		  {kTremove, silent},
		  {tflush0, confirmed},
		  {kTclunk, clunked()}},
		 "0: timed out"},
	};
	// The peer answers at once: it never comes near a further deadline.
	ASSERT_EQ(kel_settimeout(c, 500), 0);
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		std::string got;
		serve(
			peer, [&] { got = k.op(c); }, k.steps);
		EXPECT_EQ(got, k.want);
		EXPECT_EQ(c->lastfid, 1u);
	}
}

// ---- Paths -------------------------------------------------------------------------------

Bytes
pattern(size_t n, size_t from = 0)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<uint8_t>((from + i) * 7 % 251);
	return b;
}

Bytes
slice(const Bytes &b, size_t from, size_t n)
{
	return Bytes(b.begin() + from, b.begin() + from + n);
}

// Twalk fid 1 newfid 2 with the 16 names "a" to "p".
const Bytes kTwalk16 = hex("41 00 00 00 6E 00 00 01 00 00 00 02 00 00 00 10 00"
			   "01 00 61 01 00 62 01 00 63 01 00 64 01 00 65 01 00 66 01 00 67 01 00 68"
			   "01 00 69 01 00 6A 01 00 6B 01 00 6C 01 00 6D 01 00 6E 01 00 6F 01 00 70");
// Twalk fid 2 newfid 2 on from there, with "q".
const Bytes kTwalkOnQ = hex("14 00 00 00 6E 00 00 02 00 00 00 02 00 00 00 01 00 01 00 71");
const char *const kPath17 = "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q";

TEST_F(ClientTest, PathsBecomeWalkNames)
{
	std::vector<Qid> sixteen(16, q(0x99, KEL_QTDIR));
	struct Case {
		const char *path;
		std::vector<Step> walks;
	} cases[] = {
		{"/", {{kTwalk, walked({})}}},
		{"", {{kTwalk, walked({})}}},
		{"/a//b/", {{kTwalkAB, walked({q(0x61, KEL_QTDIR), q(0x62)})}}},
		// More than 16 names: the new fid walks on in a second Twalk.
		{kPath17, {{kTwalk16, walked(sixteen)}, {kTwalkOnQ, walked({q(0x71)})}}},
		{"/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/", {{kTwalk16, walked(sixteen)}}},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.path);
		std::string got;
		std::vector<Step> steps = k.walks;
		steps.push_back({kTopenR, opened(0)});
		steps.push_back({kTclunk, clunked()});
		serve(
			peer,
			[&] {
				KelCFid *h = kel_open(c, k.path, KEL_OREAD);
				got = handle(h);
				if (h)
					got += " closed " + flag(kel_close(h));
			},
			steps);
		EXPECT_EQ(got, "fid 2 closed 1");
	}
}

// A fid that walked part of a long path is clunked when a later Twalk
// fails; the error names the first name that was not walked.
TEST_F(ClientTest, LongWalkThatFailsLeavesNoFid)
{
	std::vector<Qid> sixteen(16, q(0x99, KEL_QTDIR));
	struct Case {
		const char *name;
		std::vector<Step> steps;
		std::string want;
	} cases[] = {
		{"second Twalk refused",
		 {{kTwalk16, walked(sixteen)},
		  {kTwalkOnQ, failed("file does not exist")},
		  {kTclunk, clunked()}},
		 "null: file does not exist"},
		{"second Twalk walks none",
		 {{kTwalk16, walked(sixteen)}, {kTwalkOnQ, walked({})}, {kTclunk, clunked()}},
		 "null: file not found: q"},
		{"first Twalk stops at the fourth name",
		 {{kTwalk16, walked({q(0x61, KEL_QTDIR), q(0x62, KEL_QTDIR), q(0x63, KEL_QTDIR)})}},
		 "null: file not found: d"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		std::string got;
		serve(
			peer, [&] { got = handle(kel_open(c, kPath17, KEL_OREAD)); }, k.steps);
		EXPECT_EQ(got, k.want);
		EXPECT_EQ(c->lastfid, 1u);
		if (HasFatalFailure())
			return;
	}
}

// ---- Calls relative to a handle ----------------------------------------------------------

// Twalk fid 2 newfid 3 with "a" "b"; Twalk fid 2 newfid 4 with no names,
// with "x" "y", with "a"; Topen fid 4 with OREAD, ORDWR; Tclunk of fid 3, 4.
const Bytes kTwalk2AB = hex("17 00 00 00 6E 00 00 02 00 00 00 03 00 00 00 02 00 01 00 61 01 00 62");
const Bytes kTwalk2Clone = hex("11 00 00 00 6E 00 00 02 00 00 00 04 00 00 00 00 00");
const Bytes kTwalk2XY = hex("17 00 00 00 6E 00 00 02 00 00 00 04 00 00 00 02 00 01 00 78 01 00 79");
const Bytes kTwalk2A = hex("14 00 00 00 6E 00 00 02 00 00 00 04 00 00 00 01 00 01 00 61");
const Bytes kTopen4R = hex("0C 00 00 00 70 00 00 04 00 00 00 00");
const Bytes kTopen4RW = hex("0C 00 00 00 70 00 00 04 00 00 00 02");
const Bytes kTclunk3 = hex("0B 00 00 00 78 00 00 03 00 00 00");
const Bytes kTclunk4 = hex("0B 00 00 00 78 00 00 04 00 00 00");

// kel_root clones the attach's fid; kel_walk and kel_openat walk from the
// handle's own fid, never from the root, and leave it as it was.
TEST_F(ClientTest, WalkAndOpenatGoFromTheHandlesFid)
{
	KelCFid *root = nullptr;
	serve(peer, [&] { root = kel_root(c); }, {{kTwalk, walked({})}});
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(root->fid, 2u);
	EXPECT_EQ(root->qid.path, 1u) << "a clone has the qid of what it clones";
	EXPECT_EQ(root->qid.type, KEL_QTDIR);

	KelCFid *ab = nullptr;
	serve(peer, [&] { ab = kel_walk(root, "a//b/"); },
	      {{kTwalk2AB, walked({q(0x61, KEL_QTDIR), q(0x62)})}});
	ASSERT_NE(ab, nullptr);
	EXPECT_EQ(ab->fid, 3u);
	EXPECT_EQ(ab->qid.path, 0x62u);
	EXPECT_EQ(ab->p9open, 0u);

	struct Case {
		const char *name;
		std::function<std::string()> op;
		std::vector<Step> steps;
		std::string want;
	} cases[] = {
		{"walk \"\" clones",
		 [&] {
			 KelCFid *h = kel_walk(root, "");
			 std::string r = handle(h);
			 if (h) {
				 r += " qid " + std::to_string(h->qid.path);
				 r += " closed " + flag(kel_close(h));
			 }
			 return r;
		 },
		 {{kTwalk2Clone, walked({})}, {kTclunk4, clunked()}},
		 "fid 4 qid 1 closed 1"},
		{"walk that stops short",
		 [&] { return handle(kel_walk(root, "x/y")); },
		 {{kTwalk2XY, walked({q(0x78, KEL_QTDIR)})}},
		 "null: file not found: y"},
		{"walk of a null name",
		 [&] { return handle(kel_walk(root, nullptr)); },
		 {},
		 "null: bad path"},
		{"openat",
		 [&] { return handleclosed(kel_openat(root, "a", KEL_OREAD)); },
		 {{kTwalk2A, walked({q(0x61)})}, {kTopen4R, opened(0)}, {kTclunk4, clunked()}},
		 "fid 4 closed 1"},
		{"openat \"\" opens a clone",
		 [&] { return handleclosed(kel_openat(root, "", KEL_OREAD)); },
		 {{kTwalk2Clone, walked({})}, {kTopen4R, opened(0)}, {kTclunk4, clunked()}},
		 "fid 4 closed 1"},
		{"openat: Topen refused, fid clunked",
		 [&] { return handle(kel_openat(root, "a", KEL_ORDWR)); },
		 {{kTwalk2A, walked({q(0x61)})},
		  {kTopen4RW, failed("permission denied")},
		  {kTclunk4, clunked()}},
		 "null: permission denied"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		std::string got;
		serve(
			peer, [&] { got = k.op(); }, k.steps);
		EXPECT_EQ(got, k.want);
		EXPECT_EQ(c->lastfid, 3u) << "no fid left behind";
		if (HasFatalFailure())
			return;
	}
	EXPECT_EQ(root->p9open, 0u);

	int ok = 0;
	serve(peer, [&] { ok = kel_close(ab); }, {{kTclunk3, clunked()}});
	EXPECT_EQ(ok, 1);
	serve(peer, [&] { ok = kel_close(root); }, {{kTclunk, clunked()}});
	EXPECT_EQ(ok, 1);
}

// Twalk fid 3 newfid 4 with no names, with "f", with "e", with "x".
const Bytes kTwalk3Clone = hex("11 00 00 00 6E 00 00 03 00 00 00 04 00 00 00 00 00");
const Bytes kTwalk3F = hex("14 00 00 00 6E 00 00 03 00 00 00 04 00 00 00 01 00 01 00 66");
const Bytes kTwalk3E = hex("14 00 00 00 6E 00 00 03 00 00 00 04 00 00 00 01 00 01 00 65");
const Bytes kTwalk3X = hex("14 00 00 00 6E 00 00 03 00 00 00 04 00 00 00 01 00 01 00 78");
const Bytes kTremove4 = hex("0B 00 00 00 7A 00 00 04 00 00 00");

// Creating, removing and renaming by a name in a held directory: each on a
// fid of the directory's own (a clone where the request changes it), the
// directory's handle untouched; the kind removeat asks for is checked from
// the walk's qid before the Tremove.
TEST_F(ClientTest, CallsByNameInAHeldDirectory)
{
	KelCFid *root = nullptr, *d = nullptr;
	serve(peer, [&] { root = kel_root(c); }, {{kTwalk, walked({})}});
	ASSERT_NE(root, nullptr);
	serve(peer, [&] { d = kel_walk(root, "d"); },
	      {{hex("14 00 00 00 6E 00 00 02 00 00 00 03 00 00 00 01 00 01 00 64"),
		walked({q(0x64, KEL_QTDIR)})}});
	ASSERT_NE(d, nullptr);

	Reply dir = walked({q(0x65, KEL_QTDIR)});
	Reply file = walked({q(0x66)});
	// Twstat fid 4 of a null entry but the name "y".
	Bytes twstat = hex("3F 00 00 00 7E 00 00 04 00 00 00 32 00 30 00 FF FF FF FF FF "
			   "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF "
			   "FF FF FF FF FF FF FF FF 01 00 79 00 00 00 00 00 00");
	struct Case {
		const char *name;
		std::function<std::string()> op;
		std::vector<Step> steps;
		std::string want;
	} cases[] = {
		{"createat",
		 [&] { return handleclosed(kel_createat(d, "n", 0644, KEL_OWRITE)); },
		 {{kTwalk3Clone, walked({})},
		  {hex("13 00 00 00 72 00 00 04 00 00 00 01 00 6E A4 01 00 00 01"), created(0)},
		  {kTclunk4, clunked()}},
		 "fid 4 closed 1"},
		{"createat: Tcreate refused, clone clunked",
		 [&] { return handle(kel_createat(d, "n", 0644, KEL_OWRITE)); },
		 {{kTwalk3Clone, walked({})},
		  {hex("13 00 00 00 72 00 00 04 00 00 00 01 00 6E A4 01 00 00 01"), failed("file exists")},
		  {kTclunk4, clunked()}},
		 "null: file exists"},
		{"createat of no name",
		 [&] { return handle(kel_createat(d, "/", 0644, KEL_OWRITE)); },
		 {},
		 "null: bad path"},
		{"mkdirat",
		 [&] { return flag(kel_mkdirat(d, "e", 0755)); },
		 {{kTwalk3Clone, walked({})},
		  {hex("13 00 00 00 72 00 00 04 00 00 00 01 00 65 ED 01 00 80 00"), created(0)},
		  {kTclunk4, clunked()}},
		 "1"},
		{"symlinkat", [&] { return flag(kel_symlinkat("t", d, "s")); }, {}, "0: not in 9P2000"},
		{"mknodat", [&] { return flag(kel_mknodat(d, "p", 010644, 0, 0)); }, {}, "0: not in 9P2000"},
		{"linkat", [&] { return flag(kel_linkat(d, "", d, "l")); }, {}, "0: not in 9P2000"},
		{"removeat of a file",
		 [&] { return flag(kel_removeat(d, "f", 0)); },
		 {{kTwalk3F, file}, {kTremove4, removed()}},
		 "1"},
		{"removeat of a directory, flags 0",
		 [&] { return flag(kel_removeat(d, "e", 0)); },
		 {{kTwalk3E, dir}, {kTclunk4, clunked()}},
		 "0: is a directory"},
		{"removeat of a file, AT_REMOVEDIR",
		 [&] { return flag(kel_removeat(d, "f", KEL_AT_REMOVEDIR)); },
		 {{kTwalk3F, file}, {kTclunk4, clunked()}},
		 "0: not a directory"},
		{"removeat of a directory, AT_REMOVEDIR",
		 [&] { return flag(kel_removeat(d, "e", KEL_AT_REMOVEDIR)); },
		 {{kTwalk3E, dir}, {kTremove4, removed()}},
		 "1"},
		{"removeat of either",
		 [&] { return flag(kel_removeat(d, "e", KEL_AT_REMOVEANY)); },
		 {{kTwalk3E, dir}, {kTremove4, removed()}},
		 "1"},
		{"renameat within the directory",
		 [&] { return flag(kel_renameat(d, "x", d, "y")); },
		 {{kTwalk3X, walked({q(0x78)})},
		  {twstat, [](uint16_t t) { return rwstat(t); }},
		  {kTclunk4, clunked()}},
		 "1"},
		{"renameat across directories",
		 [&] {
			 std::string r = flag(kel_renameat(d, "x", root, "y"));
			 return r + " errno " + std::to_string(kel_errno());
		 },
		 {},
		 "0: rename across directories needs 9P2000.L errno " + std::to_string(EXDEV)},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		std::string got;
		serve(
			peer, [&] { got = k.op(); }, k.steps);
		EXPECT_EQ(got, k.want);
		EXPECT_EQ(c->lastfid, 3u) << "no fid left behind";
		if (HasFatalFailure())
			return;
	}
	EXPECT_EQ(d->qid.path, 0x64u);

	int ok = 0;
	serve(peer, [&] { ok = kel_close(d); }, {{kTclunk3, clunked()}});
	EXPECT_EQ(ok, 1);
	serve(peer, [&] { ok = kel_close(root); }, {{kTclunk, clunked()}});
	EXPECT_EQ(ok, 1);
}

// ---- Directories, fstat and wstat -------------------------------------------------------

StatFields
entry(const std::string &name, uint64_t length)
{
	StatFields sf;
	sf.qid = q(0x70 + length);
	sf.mode = 0644;
	sf.mtime = 1700000000;
	sf.length = length;
	sf.name = name;
	sf.uid = "glenda";
	sf.gid = "sys";
	sf.muid = "glenda";
	return sf;
}

// kel_walkstat on 9P2000: the Twalks of one name from the handle, then a
// Tstat on each fid walked, every round's requests in flight at once; a
// walk refused leaves that name's handle null and its entry named alone.
// A negative count sends nothing.
TEST_F(ClientTest, WalkstatIsTwalksThenTstats)
{
	KelCFid *root = nullptr;
	serve(peer, [&] { root = kel_root(c); },
	      {{hex("11 00 00 00 6E 00 00 01 00 00 00 02 00 00 00 00 00"), walked({})}});
	ASSERT_NE(root, nullptr);
	const char *names[] = {"x", "nope", "yy"};
	KelCFid *fids[3] = {};
	Stat *st = nullptr;
	KelAttr *attrs = reinterpret_cast<KelAttr *>(1);
	EXPECT_EQ(kel_walkstat(root, names, -1, fids, &st, &attrs), -1);
	EXPECT_STREQ(kel_errbuf(), "bad count");
	EXPECT_TRUE(peer.quiet(0ms));

	int32_t n = -2;
	Background caller([&] { n = kel_walkstat(root, names, 3, fids, &st, &attrs); },
			  [&] { peer.close(); });
	auto walks = peer.recv_n(3);
	ASSERT_TRUE(walks) << "the Twalks were not all in flight at once";
	for (size_t i = 0; i < 3; i++) {
		const Bytes &w = (*walks)[i];
		ASSERT_EQ(type_of(w), Twalk);
		EXPECT_TRUE(same_bytes(Bytes(w.begin() + 7, w.begin() + 11), hex("02 00 00 00")));
		EXPECT_TRUE(same_bytes(Bytes(w.begin() + 15, w.end()), hex("01 00") + str(names[i])));
	}
	for (size_t i = 3; i-- > 0;)
		ASSERT_TRUE(peer.send(i == 1 ? rerror(tag_of((*walks)[i]), "file does not exist")
					     : rwalk(tag_of((*walks)[i]), {q(0x71 + i)})));
	auto stats = peer.recv_n(2);
	ASSERT_TRUE(stats) << "the Tstats were not all in flight at once";
	for (size_t i = 2; i-- > 0;) {
		const Bytes &t = (*stats)[i];
		ASSERT_EQ(t.size(), 11u);
		ASSERT_EQ(type_of(t), Tstat);
		bool first = Bytes(t.begin() + 7, t.end())
			     == Bytes((*walks)[0].begin() + 11, (*walks)[0].begin() + 15);
		ASSERT_TRUE(peer.send(rstat(tag_of(t), statentry(first ? entry("x", 1) : entry("yy", 3)))));
	}
	ASSERT_TRUE(caller.join());
	ASSERT_EQ(n, 2) << errtext();
	EXPECT_EQ(attrs, nullptr) << "9P2000 has no Tgetattr";
	ASSERT_NE(fids[0], nullptr);
	EXPECT_EQ(fids[1], nullptr);
	ASSERT_NE(fids[2], nullptr);
	EXPECT_EQ(fids[2]->qid.path, 0x73u);
	EXPECT_STREQ(st[0].name, "x");
	EXPECT_EQ(st[0].length, 1u);
	EXPECT_STREQ(st[0].uid, "glenda");
	EXPECT_STREQ(st[1].name, "nope");
	EXPECT_EQ(st[1].qid.path, 0u);
	EXPECT_STREQ(st[2].gid, "sys");
	EXPECT_EQ(st[2].length, 3u);
	free(st);
	int ok = 0;
	Background closer([&] { ok = kel_close(fids[0]) + kel_close(fids[2]) + kel_close(root); },
			  [&] { peer.close(); });
	for (int i = 0; i < 3; i++) {
		auto k = peer.recv();
		ASSERT_TRUE(k);
		EXPECT_EQ(type_of(*k), Tclunk);
		ASSERT_TRUE(peer.send(rclunk(tag_of(*k))));
	}
	ASSERT_TRUE(closer.join());
	EXPECT_EQ(ok, 3);
}

// Tread fid 2 count 8168 at offset off (a byte).
Bytes
treaddir(uint8_t off)
{
	Bytes b = hex("17 00 00 00 74 00 00 02 00 00 00 00 00 00 00 00 00 00 00 E8 1F 00 00");
	b[11] = off;
	return b;
}

std::vector<std::string>
names(const Stat *st, int32_t n)
{
	std::vector<std::string> v;
	for (int32_t i = 0; i < n; i++)
		v.push_back(std::string(st[i].name) + ":" + std::to_string(st[i].length) + ":" + st[i].uid);
	return v;
}

// Opens "a", a directory, as fid 2 for reading.
KelCFid *
open_dir(ScriptedPeer &peer, KelClient *c)
{
	KelCFid *h = nullptr;
	serve(peer, [&] { h = kel_open(c, "a", KEL_OREAD); },
	      {{kTwalkA, walked({q(0x61, KEL_QTDIR)})},
	       {kTopenR, [](uint16_t t) { return ropen(t, q(0x61, KEL_QTDIR), 0); }}});
	return h;
}

TEST_F(ClientTest, DirreadReturnsWholeEntriesInOneBlock)
{
	f = open_dir(peer, c);
	ASSERT_NE(f, nullptr);
	Bytes two = statentry(entry("x", 1)) + statentry(entry("yy", 2));
	ASSERT_EQ(two.size(), 0x83u);
	Stat *st = nullptr;
	int32_t n = -2;
	serve(peer, [&] { n = kel_dirread(f, &st); }, {{treaddir(0), read_back(two)}});
	ASSERT_EQ(n, 2) << errtext();
	EXPECT_EQ(names(st, n), (std::vector<std::string>{"x:1:glenda", "yy:2:glenda"}));
	EXPECT_EQ(st[1].mode, 0644u);
	EXPECT_EQ(st[1].mtime, 1700000000u);
	EXPECT_EQ(st[1].qid.path, 0x72u);
	free(st); // one block: the array and its strings
	EXPECT_EQ(f->offset, 0x83u);

	st = reinterpret_cast<Stat *>(1);
	serve(peer, [&] { n = kel_dirread(f, &st); }, {{treaddir(0x83), read_back({})}});
	EXPECT_EQ(n, 0);
	EXPECT_EQ(st, nullptr);
}

TEST_F(ClientTest, DirreadOfAFileSendsNothing)
{
	f = open_a(KEL_OREAD, 0);
	ASSERT_NE(f, nullptr);
	Stat *st = reinterpret_cast<Stat *>(1);
	int32_t n = 0;
	std::string text;
	serve(peer,
	      [&] {
		      n = kel_dirreadall(f, &st);
		      text = errtext();
	      },
	      {});
	EXPECT_EQ(n, -1);
	EXPECT_EQ(text, "not a directory");
	EXPECT_EQ(st, nullptr);
}

TEST_F(ClientTest, DirreadallReadsToTheEnd)
{
	f = open_dir(peer, c);
	ASSERT_NE(f, nullptr);
	Bytes first = statentry(entry("x", 1));
	ASSERT_EQ(first.size(), 0x41u);
	Stat *st = nullptr;
	int32_t n = -2;
	serve(peer, [&] { n = kel_dirreadall(f, &st); },
	      {{treaddir(0), read_back(first)},
	       {treaddir(0x41), read_back(statentry(entry("yy", 2)) + statentry(entry("z", 3)))},
	       {treaddir(0xC4), read_back({})}});
	ASSERT_EQ(n, 3) << errtext();
	EXPECT_EQ(names(st, n), (std::vector<std::string>{"x:1:glenda", "yy:2:glenda", "z:3:glenda"}));
	free(st);
}

// A server whose directory never ends costs a bounded buffer and an error,
// not all the memory there is.
TEST_F(ClientTest, EndlessDirectoryStopsAtTheBound)
{
	f = open_dir(peer, c);
	ASSERT_NE(f, nullptr);
	Bytes entries;
	for (int i = 0; i < 125; i++)
		entries = entries + statentry(entry("x", 1));
	ASSERT_LT(entries.size(), 8168u); // short, but never empty: the directory goes on
	Stat *st = reinterpret_cast<Stat *>(1);
	int32_t n = 0;
	std::string text;
	Background client([&] {
		n = kel_dirreadall(f, &st);
		text = errtext();
	});
	size_t reads = 0;
	while (!client.done()) {
		auto req = peer.recv(100ms);
		if (!req)
			continue;
		ASSERT_EQ(type_of(*req), Tread);
		ASSERT_TRUE(peer.send(rread(tag_of(*req), entries)));
		reads++;
		ASSERT_LT(reads, 10000u) << "the read never stopped";
	}
	ASSERT_TRUE(client.join());
	EXPECT_EQ(n, -1);
	EXPECT_EQ(text, "directory too large");
	EXPECT_EQ(st, nullptr);
	// 16 MiB of entries less one Tread's worth, at 8125 bytes a reply.
	EXPECT_EQ(reads, ((16u << 20) - 8168) / 8125 + 1);
}

// Whatever the server puts in a directory read, the result is an error,
// never a read out of bounds (AddressSanitizer watches).
TEST_F(ClientTest, MalformedDirectoryEntriesAreRefused)
{
	Bytes good = statentry(entry("x", 1));
	struct Case {
		const char *name;
		Bytes data;
	} cases[] = {
		{"one byte", hex("41")},
		{"cut short", slice(good, 0, 20)},
		{"a good entry, then a cut one", good + slice(good, 0, 40)},
		// size 10: the fixed fields run past the entry
		{"size smaller than its fields", hex("0A 00") + slice(good, 2, good.size() - 2)},
		// the name claims 0xFFFF bytes, more than the entry holds
		{"string past the entry",
		 slice(good, 0, 41) + hex("FF FF") + slice(good, 43, good.size() - 43)},
		{"size past the reply", hex("FF FF") + slice(good, 2, good.size() - 2)},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		KelCFid *h = open_dir(peer, c);
		ASSERT_NE(h, nullptr);
		Stat *st = reinterpret_cast<Stat *>(1);
		int32_t n = 0;
		std::string text;
		serve(peer,
		      [&] {
			      n = kel_dirread(h, &st);
			      text = errtext();
		      },
		      {{treaddir(0), read_back(k.data)}});
		EXPECT_EQ(n, -1);
		EXPECT_EQ(text, "malformed stat entry");
		EXPECT_EQ(st, nullptr);
		serve(peer, [&] { kel_close(h); }, {{kTclunk, clunked()}});
	}
}

TEST_F(ClientTest, FstatAsksOnTheHandlesFid)
{
	f = open_a(KEL_OREAD, 0);
	ASSERT_NE(f, nullptr);
	Stat *s = nullptr;
	serve(peer, [&] { s = kel_fstat(f); },
	      {{kTstat, [](uint16_t t) { return rstat(t, statentry(entry("a", 42))); }}});
	ASSERT_NE(s, nullptr) << errtext();
	EXPECT_STREQ(s->name, "a");
	EXPECT_EQ(s->length, 42u);
	kel_freestat(s);
	free(s);
}

// An Rstat is taken either way it comes: an entry that fits the caller's
// buffer is copied out undecoded, a long one or one with bytes after it is
// decoded whole; anything else answers with its error.
TEST_F(ClientTest, FstatTakesEveryFormOfReply)
{
	f = open_a(KEL_OREAD, 0);
	ASSERT_NE(f, nullptr);
	const std::string longname(600, 'n');
	Bytes trailing = statentry(entry("t", 7));
	uint16_t nstat = static_cast<uint16_t>(trailing.size());
	trailing.insert(trailing.begin(), {static_cast<uint8_t>(nstat), static_cast<uint8_t>(nstat >> 8)});
	trailing.push_back(0xEE);
	struct Case {
		const char *name;
		std::function<Bytes(uint16_t)> reply;
		std::string want;
	} cases[] = {
		{"short entry", [](uint16_t t) { return rstat(t, statentry(entry("a", 42))); }, "a 42"},
		{"entry longer than the buffer",
		 [&](uint16_t t) { return rstat(t, statentry(entry(longname, 9))); }, longname + " 9"},
		{"a byte after the entry", [&](uint16_t t) { return frame(Rstat, t, trailing); }, "t 7"},
		{"Rerror", [](uint16_t t) { return rerror(t, "no stat"); }, "null: no stat"},
		{"Rclunk to Tstat", clunked(), "null: received mismatched fcall"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		std::string got;
		serve(peer,
		      [&] {
			      Stat *s = kel_fstat(f);
			      if (s == nullptr) {
				      got = "null: " + errtext();
				      return;
			      }
			      got = std::string(s->name) + " " + std::to_string(s->length);
			      kel_freestat(s);
			      free(s);
		      },
		      {{kTstat, k.reply}});
		EXPECT_EQ(got, k.want);
		if (HasFatalFailure())
			return;
	}
}

TEST(Nulldir, EveryFieldMeansDontTouch)
{
	Stat st{};
	kel_nulldir(&st);
	EXPECT_EQ(st.type, 0xFFFFu);
	EXPECT_EQ(st.dev, 0xFFFFFFFFu);
	EXPECT_EQ(st.qid.type, 0xFFu);
	EXPECT_EQ(st.qid.version, 0xFFFFFFFFu);
	EXPECT_EQ(st.qid.path, ~0ull);
	EXPECT_EQ(st.mode, 0xFFFFFFFFu);
	EXPECT_EQ(st.atime, 0xFFFFFFFFu);
	EXPECT_EQ(st.mtime, 0xFFFFFFFFu);
	EXPECT_EQ(st.length, ~0ull);
	for (const char *s : {st.name, st.uid, st.gid, st.muid})
		EXPECT_STREQ(s, "");
}

// Twstat fid 2 of a null entry but for name "b": size 48, 39 bytes of ~0.
const Bytes kTwstatRename = hex("3F 00 00 00 7E 00 00 02 00 00 00 32 00 30 00"
				"FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"
				"FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"
				"01 00 62 00 00 00 00 00 00");

TEST_F(ClientTest, WstatSendsTheEntryAndClunks)
{
	Stat st;
	kel_nulldir(&st);
	st.name = const_cast<char *>("b");
	struct Case {
		const char *name;
		std::vector<Step> steps;
		std::string want;
	} cases[] = {
		{"renamed",
		 {{kTwalkA, walked({q(0x61)})},
		  {kTwstatRename, [](uint16_t t) { return rwstat(t); }},
		  {kTclunk, clunked()}},
		 "1"},
		{"refused",
		 {{kTwalkA, walked({q(0x61)})}, {kTwstatRename, failed("file exists")}, {kTclunk, clunked()}},
		 "0: file exists"},
		{"not there", {{kTwalkA, failed("file does not exist")}}, "0: file does not exist"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		std::string got;
		serve(
			peer, [&] { got = flag(kel_wstat(c, "/a", &st)); }, k.steps);
		EXPECT_EQ(got, k.want);
		EXPECT_EQ(c->lastfid, 1u);
	}

	f = open_a(KEL_OREAD, 0);
	ASSERT_NE(f, nullptr);
	std::string got;
	serve(peer, [&] { got = flag(kel_fwstat(f, &st)); },
	      {{kTwstatRename, [](uint16_t t) { return rwstat(t); }}});
	EXPECT_EQ(got, "1");
}

TEST_F(ClientTest, OpenKeepsTheQidAndClampsIounit)
{
	struct Case {
		uint32_t offered, iounit;
	} cases[] = {{0, 8168}, {100, 100}, {8168, 8168}, {9000, 8168}};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.offered);
		KelCFid *h = open_a(KEL_ORDWR, k.offered);
		ASSERT_NE(h, nullptr);
		EXPECT_EQ(h->iounit, k.iounit);
		EXPECT_EQ(h->qid.path, 0x61u);
		EXPECT_EQ(h->mode, KEL_ORDWR);
		EXPECT_EQ(h->p9open, 1u);
		EXPECT_EQ(h->offset, 0u);
		int ok = 0;
		serve(peer, [&] { ok = kel_close(h); }, {{kTclunk, clunked()}});
		EXPECT_EQ(ok, 1);
	}
}

// ---- Reading and writing ---------------------------------------------------------------------

// The Treads of one call go out together; the short reply to the second
// ends the read, and the third is still answered and taken.
// kel_read sends its Treads one at a time: on a file whose server ignores
// the offset, a Tread past a short reply would take data the call drops.
TEST_F(ClientTest, ReadInIounitChunksOneAtATimeUntilAShortReply)
{
	f = open_a(KEL_OREAD, 0);
	ASSERT_NE(f, nullptr);
	Bytes file = pattern(10000);
	std::vector<uint8_t> buf(20000);
	int32_t n = 0;
	serve(peer, [&] { n = kel_read(f, buf.data(), 20000); },
	      {{hex("17 00 00 00 74 00 00 02 00 00 00 00 00 00 00 00 00 00 00 E8 1F 00 00"),
		read_back(slice(file, 0, 8168))},
	       {hex("17 00 00 00 74 00 00 02 00 00 00 E8 1F 00 00 00 00 00 00 E8 1F 00 00"),
		read_back(slice(file, 8168, 1832))}});
	EXPECT_EQ(n, 10000);
	EXPECT_EQ(f->offset, 10000u);
	EXPECT_TRUE(same_bytes(std::span(buf.data(), 10000), file));

	serve(peer, [&] { n = kel_read(f, buf.data(), 20000); },
	      {{hex("17 00 00 00 74 00 00 02 00 00 00 10 27 00 00 00 00 00 00 E8 1F 00 00"), read_back({})}});
	EXPECT_EQ(n, 0);
	EXPECT_EQ(f->offset, 10000u);

	serve(peer, [&] { n = kel_read(f, buf.data(), 0); }, {});
	EXPECT_EQ(n, 0);
	EXPECT_EQ(f->offset, 10000u);
}

TEST_F(ClientTest, PreadLeavesTheOffsetAlone)
{
	f = open_a(KEL_OREAD, 100);
	ASSERT_NE(f, nullptr);
	char buf[10];
	int32_t n = 0;
	serve(peer, [&] { n = kel_read(f, buf, 4); },
	      {{hex("17 00 00 00 74 00 00 02 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00"),
		read_back(bytes("abcd"))}});
	EXPECT_EQ(n, 4);
	serve(peer, [&] { n = kel_pread(f, buf, 3, 0x1000); },
	      {{hex("17 00 00 00 74 00 00 02 00 00 00 00 10 00 00 00 00 00 00 03 00 00 00"),
		read_back(bytes("xyz"))}});
	EXPECT_EQ(n, 3);
	EXPECT_EQ(f->offset, 4u);
	serve(peer, [&] { n = kel_read(f, buf, 2); },
	      {{hex("17 00 00 00 74 00 00 02 00 00 00 04 00 00 00 00 00 00 00 02 00 00 00"),
		read_back(bytes("ef"))}});
	EXPECT_EQ(n, 2);
	EXPECT_EQ(f->offset, 6u);
}

TEST_F(ClientTest, OverlongReadReplyFailsAndKeepsTheOffset)
{
	f = open_a(KEL_OREAD, 4);
	ASSERT_NE(f, nullptr);
	char buf[8] = {};
	int32_t n = 0;
	std::string text;
	// The first chunk is delivered, the second is one byte too long.
	serve(peer,
	      [&] {
		      n = kel_read(f, buf, 6);
		      text = errtext();
	      },
	      {{hex("17 00 00 00 74 00 00 02 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00"),
		read_back(bytes("abcd"))},
	       {hex("17 00 00 00 74 00 00 02 00 00 00 04 00 00 00 00 00 00 00 02 00 00 00"),
		read_back(bytes("efg"))}});
	EXPECT_EQ(n, -1);
	EXPECT_EQ(text, "read reply too long");
	EXPECT_EQ(f->offset, 0u);
	EXPECT_EQ(buf[4], 0) << "bytes of the overlong reply were copied";
}

TEST_F(ClientTest, WriteInIounitChunks)
{
	f = open_a(KEL_OWRITE, 100);
	ASSERT_NE(f, nullptr);
	Bytes data = pattern(150);
	// Twrite fid 2: size 23 + count, offset, count, data.
	const Bytes at0 = hex("7B 00 00 00 76 00 00 02 00 00 00 00 00 00 00 00 00 00 00 64 00 00 00");
	const Bytes at100 = hex("49 00 00 00 76 00 00 02 00 00 00 64 00 00 00 00 00 00 00 32 00 00 00");
	int32_t n = 0;
	serve(peer, [&] { n = kel_write(f, data.data(), 150); },
	      {{at0 + slice(data, 0, 100), wrote(100)}, {at100 + slice(data, 100, 50), wrote(50)}});
	EXPECT_EQ(n, 150);
	EXPECT_EQ(f->offset, 150u);
}

TEST_F(ClientTest, WriteOffsetsAndAcknowledgements)
{
	f = open_a(KEL_OWRITE, 100);
	ASSERT_NE(f, nullptr);
	Bytes data = pattern(150);
	const Bytes at0 = hex("7B 00 00 00 76 00 00 02 00 00 00 00 00 00 00 00 00 00 00 64 00 00 00");
	const Bytes at5 = hex("7B 00 00 00 76 00 00 02 00 00 00 05 00 00 00 00 00 00 00 64 00 00 00");
	const Bytes at60 = hex("7B 00 00 00 76 00 00 02 00 00 00 3C 00 00 00 00 00 00 00 64 00 00 00");
	int32_t n = 0;
	std::string text;

	// kel_pwrite writes where it is told and leaves the offset.
	serve(peer, [&] { n = kel_pwrite(f, data.data(), 100, 5); },
	      {{at5 + slice(data, 0, 100), wrote(100)}});
	EXPECT_EQ(n, 100);
	EXPECT_EQ(f->offset, 0u);

	// A short acknowledgement ends the transfer; the offset moves by it.
	serve(peer, [&] { n = kel_write(f, data.data(), 150); }, {{at0 + slice(data, 0, 100), wrote(60)}});
	EXPECT_EQ(n, 60);
	EXPECT_EQ(f->offset, 60u);

	// An acknowledgement of more than was sent fails the write.
	serve(peer,
	      [&] {
		      n = kel_write(f, data.data(), 100);
		      text = errtext();
	      },
	      {{at60 + slice(data, 0, 100), wrote(101)}});
	EXPECT_EQ(n, -1);
	EXPECT_EQ(text, "write reply too long");
	EXPECT_EQ(f->offset, 60u);

	// A count of 0 still sends one Twrite.
	serve(peer, [&] { n = kel_write(f, data.data(), 0); },
	      {{hex("17 00 00 00 76 00 00 02 00 00 00 3C 00 00 00 00 00 00 00 00 00 00 00"), wrote(0)}});
	EXPECT_EQ(n, 0);
	EXPECT_EQ(f->offset, 60u);

	// A refused Twrite.
	serve(peer,
	      [&] {
		      n = kel_write(f, data.data(), 1);
		      text = errtext();
	      },
	      {{hex("18 00 00 00 76 00 00 02 00 00 00 3C 00 00 00 00 00 00 00 01 00 00 00")
			+ slice(data, 0, 1),
		failed("disk full")}});
	EXPECT_EQ(n, -1);
	EXPECT_EQ(text, "disk full");
	EXPECT_EQ(f->offset, 60u);
}

char *
no_format(const char *, va_list)
{
	return nullptr;
}

TEST_F(ClientTest, PrintWritesTheFormattedText)
{
	f = open_a(KEL_OWRITE, 0);
	ASSERT_NE(f, nullptr);
	int32_t n = 0;
	serve(peer, [&] { n = kel_print(f, "%d-%s", 42, "x"); },
	      {{hex("1B 00 00 00 76 00 00 02 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 \"42-x\""),
		wrote(4)}});
	EXPECT_EQ(n, 4);
	EXPECT_EQ(f->offset, 4u);

	auto saved = kel_vsmprint;
	kel_vsmprint = no_format;
	serve(peer, [&] { n = kel_print(f, "%d", 1); }, {});
	kel_vsmprint = saved;
	EXPECT_EQ(n, -1);
	EXPECT_EQ(f->offset, 4u);
}

// ---- One handle, five readers -----------------------------------------------------------------

// Runs with the POSIX table and with the one that yields inside every lock
// and wake, so that a reader slipping between another's Treads would show.
using SharedHandleTest = TabledClientTest;

INSTANTIATE_TEST_SUITE_P(Tables, SharedHandleTest, kAllTables, table_name);

// The file is 200 records "%05d\n"; reads and chunks are whole records, so
// every piece a reader gets says where it came from.
TEST_P(SharedHandleTest, ReadersGetEachByteOnce)
{
	constexpr int kRecords = 200, kRec = 6, kReaders = 5;
	f = open_a(KEL_OREAD, kRec);
	ASSERT_NE(f, nullptr);
	std::string file;
	for (int i = 0; i < kRecords; i++) {
		char rec[kRec + 1];
		std::snprintf(rec, sizeof rec, "%05d\n", i);
		file += rec;
	}

	std::atomic<int> finished{0};
	std::vector<std::vector<int>> got(kReaders);
	std::vector<std::unique_ptr<Background>> readers;
	for (int r = 0; r < kReaders; r++) {
		readers.push_back(std::make_unique<Background>([&, r] {
			char buf[3 * kRec + 1];
			int32_t n;
			while ((n = kel_read(f, buf, 3 * kRec)) > 0) {
				buf[n] = '\0';
				for (int i = 0; i + kRec <= n; i += kRec)
					got[r].push_back(std::atoi(buf + i));
				EXPECT_EQ(n % kRec, 0);
			}
			EXPECT_EQ(n, 0);
			finished++;
		}));
	}

	// Serve Treads at the offsets asked; each must start where the last ended.
	uint64_t next = 0;
	auto until = std::chrono::steady_clock::now() + 20s;
	while (finished < kReaders && std::chrono::steady_clock::now() < until) {
		auto req = peer.recv(50ms);
		if (!req)
			continue;
		if (req->size() != 23u || type_of(*req) != Tread) {
			ADD_FAILURE() << "not a Tread: " << to_hex(*req);
			break;
		}
		uint64_t off = 0;
		for (int i = 7; i >= 0; i--)
			off = off << 8 | (*req)[11 + i];
		uint32_t count = (*req)[19] | (*req)[20] << 8 | (*req)[21] << 16
				 | static_cast<uint32_t>((*req)[22]) << 24;
		// A read asks for its chunks together, so the ones past the end
		// come after a short reply.
		if (off != next && off < file.size()) {
			ADD_FAILURE() << "Tread at " << off << ", expected " << next
				      << ": an offset served twice, or skipped";
			break;
		}
		size_t n = off < file.size() ? std::min<size_t>(count, file.size() - off) : 0;
		std::string_view data = n > 0 ? std::string_view(file).substr(off, n) : "";
		if (!peer.send(rread(tag_of(*req), data))) {
			ADD_FAILURE() << "could not answer a Tread";
			break;
		}
		if (off < file.size())
			next = off + n;
	}
	if (finished < kReaders)
		peer.close(); // frees readers stuck after a failure
	for (auto &r : readers)
		EXPECT_TRUE(r->join());
	EXPECT_EQ(next, file.size());

	std::map<int, int> seen;
	for (const auto &mine : got) {
		for (size_t i = 1; i < mine.size(); i++)
			EXPECT_LT(mine[i - 1], mine[i]) << "a reader got records out of order";
		for (int rec : mine)
			seen[rec]++;
	}
	ASSERT_EQ(seen.size(), static_cast<size_t>(kRecords));
	for (auto [rec, times] : seen)
		EXPECT_EQ(times, 1) << "record " << rec;
}

// ---- One read, several Treads in flight --------------------------------------------------------

class PipelinedReadTest : public SharedHandleTest {};

INSTANTIATE_TEST_SUITE_P(Tables, PipelinedReadTest, kAllTables, table_name);

// The three Treads of a 12-byte read on a handle whose iounit is 4, at
// offsets 0, 4 and 8, as the client writes them (tag 00 00, retagged).
const Bytes kTread4[3] = {
	hex("17 00 00 00 74 00 00 02 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00"),
	hex("17 00 00 00 74 00 00 02 00 00 00 04 00 00 00 00 00 00 00 04 00 00 00"),
	hex("17 00 00 00 74 00 00 02 00 00 00 08 00 00 00 00 00 00 00 04 00 00 00"),
};

struct PipelineCase {
	const char *name;
	std::vector<Reply> replies; // to the Treads at 0, 4 and 8
	std::vector<int> order;     // the order in which they are sent
	int32_t want;               // kel_pread's result
	std::string data;           // the bytes read, or the error text
};

// Replies go out back to back in one write, so the client finds several in
// one read; a reply in the middle decides where the read ends, and every
// reply after it is still taken: no tag is left in use.
TEST_P(PipelinedReadTest, RepliesInAnyOrderEndTheReadWhereTheFirstShortOneSays)
{
	f = open_a(KEL_OREAD, 4);
	ASSERT_NE(f, nullptr);
	const std::vector<PipelineCase> cases = {
		{"all full, answered in reverse",
		 {read_back(bytes("abcd")), read_back(bytes("efgh")), read_back(bytes("ijkl"))},
		 {2, 1, 0},
		 12,
		 "abcdefghijkl"},
		{"short in the middle",
		 {read_back(bytes("abcd")), read_back(bytes("ef")), read_back(bytes("ijkl"))},
		 {1, 2, 0},
		 6,
		 "abcdef"},
		{"an Rerror in the middle",
		 {read_back(bytes("abcd")), failed("boom"), read_back(bytes("ijkl"))},
		 {2, 0, 1},
		 -1,
		 "boom"},
		{"short, then an Rerror past the end",
		 {read_back(bytes("ab")), failed("boom"), read_back({})},
		 {1, 0, 2},
		 2,
		 "ab"},
		{"too long in the middle",
		 {read_back(bytes("abcd")), read_back(bytes("efghi")), read_back(bytes("ijkl"))},
		 {0, 1, 2},
		 -1,
		 "read reply too long"},
	};
	for (const PipelineCase &k : cases) {
		SCOPED_TRACE(k.name);
		char buf[12] = {};
		int32_t n = 0;
		std::string err;
		Background client([&] {
			n = kel_pread(f, buf, 12, 0);
			err = errtext();
		});
		auto reqs = peer.recv_n(3);
		ASSERT_TRUE(reqs);
		Bytes all;
		for (int i : k.order) {
			const Bytes &req = (*reqs)[i];
			EXPECT_TRUE(same_bytes(req, retag(kTread4[i], tag_of(req))));
			all = all + k.replies[i](tag_of(req));
		}
		ASSERT_TRUE(peer.send(all));
		ASSERT_TRUE(client.join());
		EXPECT_EQ(n, k.want);
		EXPECT_EQ(n >= 0 ? std::string(buf, n) : err, k.data);
		EXPECT_EQ(c->nwait, 0u);
		EXPECT_TRUE(peer.quiet(0ms));
	}
}

// A reply cut across the client's reads is put back together; the
// connection lost in the middle of one fails the read with every tag
// released.
TEST_P(PipelinedReadTest, RepliesSplitAcrossReadsAndALostConnection)
{
	f = open_a(KEL_OREAD, 4);
	ASSERT_NE(f, nullptr);
	char buf[12] = {};
	int32_t n = 0;
	std::string err;
	auto start = [&] {
		return std::make_unique<Background>([&] {
			n = kel_pread(f, buf, 12, 0);
			err = errtext();
		});
	};

	auto client = start();
	auto reqs = peer.recv_n(3);
	ASSERT_TRUE(reqs);
	Bytes all = rread(tag_of((*reqs)[0]), bytes("abcd")) + rread(tag_of((*reqs)[1]), bytes("efgh"))
		    + rread(tag_of((*reqs)[2]), bytes("ijkl"));
	const size_t cuts[] = {0, 3, 12, 20, 33, all.size()};
	for (size_t i = 0; i + 1 < std::size(cuts); i++) {
		ASSERT_TRUE(peer.send(std::span(all).subspan(cuts[i], cuts[i + 1] - cuts[i])));
		std::this_thread::sleep_for(2ms); // makes split reads likely; not needed to pass
	}
	ASSERT_TRUE(client->join());
	EXPECT_EQ(n, 12);
	EXPECT_EQ(std::string(buf, 12), "abcdefghijkl");

	client = start();
	reqs = peer.recv_n(3);
	ASSERT_TRUE(reqs);
	Bytes first = rread(tag_of((*reqs)[0]), bytes("abcd"));
	Bytes second = rread(tag_of((*reqs)[1]), bytes("efgh"));
	ASSERT_TRUE(peer.send(first + slice(second, 0, 9)));
	peer.close();
	ASSERT_TRUE(client->join());
	EXPECT_EQ(n, -1);
	EXPECT_EQ(err, "unexpected eof");
	EXPECT_EQ(c->nwait, 0u);
	kel_close(f); // the connection is gone: the handle is released all the same
	f = nullptr;
}

// A server that answers each request before it reads the next, through
// buffers of a few KiB: a read's Treads in flight must never leave the
// client writing while its own replies wait to be read.
TEST_P(PipelinedReadTest, PeerThatPushesBackIsAlwaysRead)
{
	constexpr int kThreads = 4, kRounds = 5;
	constexpr uint32_t kIounit = 4000;
	peer.small_buffers(4096);
	f = open_a(KEL_OREAD, kIounit);
	ASSERT_NE(f, nullptr);
	std::atomic<int> wrong{0};
	std::vector<std::unique_ptr<Background>> readers;
	for (int t = 0; t < kThreads; t++)
		readers.push_back(std::make_unique<Background>(
			[&] {
				std::vector<char> buf(3 * kIounit);
				for (int i = 0; i < kRounds; i++) {
					int32_t n = kel_pread(f, buf.data(), 3 * kIounit, 0);
					bool ok = n == static_cast<int32_t>(3 * kIounit);
					for (uint32_t at = 0; ok && at < 3 * kIounit; at++)
						ok = buf[at] == static_cast<char>('a' + at / kIounit);
					if (!ok)
						wrong++;
				}
			},
			[&] { peer.close(); }));
	for (int i = 0; i < kThreads * kRounds * 3; i++) {
		auto req = peer.recv(10s);
		ASSERT_TRUE(req) << "after " << i << " requests";
		uint64_t off = 0;
		for (int k = 7; k >= 0; k--)
			off = off << 8 | (*req)[11 + k];
		Bytes data(kIounit, static_cast<uint8_t>('a' + off / kIounit));
		ASSERT_TRUE(peer.send(rread(tag_of(*req), data), 10s))
			<< "the client stopped reading after " << i << " requests";
	}
	for (auto &r : readers)
		EXPECT_TRUE(r->join());
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_EQ(c->nwait, 0u);
}

// ---- Against a hostile server, in both dialects ------------------------------------------

class Dialect : public testing::TestWithParam<const char *> {
protected:
	// Mounts s in the dialect of the test's parameter, with a timeout.
	KelClient *
	mount(const HostileServer &s, int32_t timeout = 0)
	{
		KelMountOpts o{};
		o.version = GetParam();
		o.timeout = timeout;
		KelClient *c = kel_mountopts(s.address().c_str(), &o);
		EXPECT_NE(c, nullptr) << kel_errbuf();
		if (c != nullptr) {
			EXPECT_STREQ(kel_version(c), GetParam());
		}
		return c;
	}
};
INSTANTIATE_TEST_SUITE_P(Versions, Dialect, testing::Values(KEL_VERSION, KEL_VERSIONL),
			 [](const auto &p) { return std::string(p.param) == KEL_VERSION ? "P9" : "L"; });

std::string
filebytes(uint64_t off, size_t n)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = static_cast<char>(HostileServer::byte_at(off + i));
	return s;
}

// The server as it is when it departs in nothing: the tree, whole.
TEST_P(Dialect, HostileServerPlainServesItsTree)
{
	HostileServer s;
	ASSERT_TRUE(s.start()) << s.error();
	KelClient *c = mount(s);
	ASSERT_NE(c, nullptr);
	KelCFid *f = kel_open(c, "/file", KEL_OREAD);
	ASSERT_NE(f, nullptr) << kel_errbuf();
	std::string buf(100000, 'x');
	EXPECT_EQ(kel_pread(f, buf.data(), 100000, 3000000), 100000);
	EXPECT_EQ(buf, filebytes(3000000, 100000));
	EXPECT_EQ(kel_close(f), 1);
	Stat *st = kel_stat(c, "/dir/../file");
	ASSERT_NE(st, nullptr) << kel_errbuf();
	EXPECT_EQ(st->length, 3u << 20);
	kel_freestat(st);
	free(st);
	KelCFid *d = kel_open(c, "/", KEL_OREAD);
	ASSERT_NE(d, nullptr) << kel_errbuf();
	Stat *ents = nullptr;
	ASSERT_EQ(kel_dirreadall(d, &ents), 2) << kel_errbuf();
	EXPECT_STREQ(ents[0].name, "file");
	EXPECT_STREQ(ents[1].name, "dir");
	free(ents);
	kel_close(d);
	EXPECT_EQ(kel_stat(c, "/nothing"), nullptr);
	EXPECT_EQ(kel_errno(), ENOENT) << kel_errbuf();
	kel_unmount(c);
}

// A directory that never ends is given up at 16 MiB of entries, whatever
// its offsets say.
TEST_P(Dialect, EndlessListingIsTooLarge)
{
	Hostile h;
	h.listing = Hostile::Listing::endless;
	HostileServer s(h);
	ASSERT_TRUE(s.start()) << s.error();
	KelClient *c = mount(s);
	ASSERT_NE(c, nullptr);
	KelCFid *d = kel_open(c, "/", KEL_OREAD);
	ASSERT_NE(d, nullptr) << kel_errbuf();
	Stat *ents = reinterpret_cast<Stat *>(1);
	EXPECT_EQ(kel_dirreadall(d, &ents), -1);
	EXPECT_STREQ(kel_errbuf(), "directory too large");
	EXPECT_EQ(ents, nullptr);
	// 16 MiB of entries at most 8168 bytes a reply, and a few more.
	uint64_t reads = s.requests(Tread) + s.requests(Treaddir);
	EXPECT_GT(reads, 2000u);
	EXPECT_LT(reads, 2100u);
	kel_close(d);
	kel_unmount(c);
}

// Every call whose request meets its deadline fails "timed out", though the
// connection is then gone and the clunk of what it walked fails too. Each
// path has a name before its last, so that the server stalls after a
// walk every call makes.
TEST_P(Dialect, TheFirstErrorStands)
{
	bool dotl = std::string(GetParam()) == KEL_VERSIONL;
	struct Row {
		const char *name;
		std::function<bool(KelClient *)> fails;
	};
	Stat st;
	kel_nulldir(&st);
	st.mode = 0600;
	KelCFid *held = nullptr; // closed after the client is gone
	const Row rows[] = {
		{"stat", [](KelClient *c) { return kel_stat(c, "/dir/../file") == nullptr; }},
		{"open", [](KelClient *c) { return kel_open(c, "/file", KEL_OREAD) == nullptr; }},
		{"create",
		 [](KelClient *c) { return kel_create(c, "/dir/new", 0644, KEL_OWRITE) == nullptr; }},
		{"mkdir",
		 [](KelClient *c) {
			 return kel_create(c, "/dir/new", KEL_DMDIR | 0755, KEL_OREAD) == nullptr;
		 }},
		{"remove", [](KelClient *c) { return kel_remove(c, "/dir/../file") == 0; }},
		{"wstat", [&](KelClient *c) { return kel_wstat(c, "/file", &st) == 0; }},
		{"rename", [](KelClient *c) { return kel_rename(c, "/dir/../file", "/dir/../g") == 0; }},
		{"rename across", [](KelClient *c) { return kel_rename(c, "/dir/../file", "/dir/g") == 0; }},
		{"readlink", [](KelClient *c) { return kel_readlink(c, "/dir/../file") == nullptr; }},
		{"symlink", [](KelClient *c) { return kel_symlink(c, "x", "/dir/l") == 0; }},
		{"getattr",
		 [](KelClient *c) {
			 KelAttr a;
			 return kel_getattr(c, "/dir/../file", &a) == 0;
		 }},
		{"listing",
		 [&](KelClient *c) {
			 held = kel_open(c, "/", KEL_OREAD);
			 Stat *ents = nullptr;
			 bool failed = held == nullptr || kel_dirreadall(held, &ents) < 0;
			 free(ents);
			 return failed;
		 }},
	};
	Hostile h;
	h.stall_after_walk = true;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		// A 9P2000 listing walks nothing after its open.
		if (!dotl && std::string(r.name) == "listing")
			continue;
		HostileServer s(h);
		ASSERT_TRUE(s.start()) << s.error();
		// The deadline is set once mounted, so that a slow machine cannot
		// fail the mount itself.
		KelClient *c = mount(s);
		ASSERT_NE(c, nullptr);
		ASSERT_EQ(kel_settimeout(c, 100), 0);
		ASSERT_TRUE(r.fails(c));
		std::string text = kel_errbuf();
		// 9P2000 cannot express some of them, and says so.
		if (!dotl && text == "not in 9P2000")
			EXPECT_EQ(kel_errno(), EOPNOTSUPP);
		else if (!dotl && text == "rename across directories needs 9P2000.L")
			EXPECT_EQ(kel_errno(), EXDEV);
		else {
			EXPECT_EQ(text, "timed out");
			EXPECT_EQ(kel_errno(), ETIMEDOUT);
		}
		kel_unmount(c);
		if (held != nullptr)
			kel_close(held);
		held = nullptr;
	}
}

} // namespace

// ---- Clunks nobody waits for ------------------------------------------------------------

using ClunkTest = TabledClientTest;
INSTANTIATE_TEST_SUITE_P(Tables, ClunkTest, kAllTables, table_name);

// Twalk fid 1 newfid 3 with "a"; Topen fid 3 with OREAD; Tclunk fid 3.
const Bytes kTwalkA3 = hex("14 00 00 00 6E 00 00 01 00 00 00 03 00 00 00 01 00 01 00 61");
const Bytes kTopen3R = hex("0C 00 00 00 70 00 00 03 00 00 00 00");

// kel_clunk returns before any reply; the Rclunk, here late and out of
// order (after the next request's first reply, before its second), is
// taken by the call then reading, and only then does fid 2 go back to the
// pool, to be handed out next.
TEST_P(ClunkTest, ReturnsAtOnceAndTheNumberComesBackWithTheReply)
{
	KelCFid *h = open_a(KEL_OREAD, 0);
	ASSERT_NE(h, nullptr);
	Background clunker([&] { kel_clunk(h); });
	ASSERT_TRUE(clunker.join()) << "kel_clunk waited for its reply";
	auto clunk = peer.recv();
	ASSERT_TRUE(clunk);
	EXPECT_TRUE(same_bytes(*clunk, retag(kTclunk, tag_of(*clunk))));
	EXPECT_EQ(c->freefid, nullptr) << "fid 2 is not back before its reply";

	KelCFid *h3 = nullptr;
	Background opener([&] { h3 = kel_open(c, "a", KEL_OREAD); }, [&] { peer.close(); });
	auto walk = peer.recv();
	ASSERT_TRUE(walk);
	EXPECT_TRUE(same_bytes(*walk, retag(kTwalkA3, tag_of(*walk))));
	ASSERT_TRUE(peer.send(rwalk(tag_of(*walk), {q(0x61)})));
	auto open = peer.recv();
	ASSERT_TRUE(open);
	EXPECT_TRUE(same_bytes(*open, retag(kTopen3R, tag_of(*open))));
	ASSERT_TRUE(peer.send(rclunk(tag_of(*clunk)) + ropen(tag_of(*open), q(0x61), 0)));
	ASSERT_TRUE(opener.join());
	ASSERT_NE(h3, nullptr) << errtext();
	EXPECT_EQ(h3->fid, 3u);
	ASSERT_NE(c->freefid, nullptr);
	EXPECT_EQ(c->freefid->fid, 2u);

	int ok = 0;
	serve(peer, [&] { ok = kel_close(h3); }, {{kTclunk3, clunked()}});
	EXPECT_EQ(ok, 1);
	f = open_a(KEL_OREAD, 0); // TearDown closes it
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->fid, 2u);
}

// A Tclunk never answered keeps its number out of use (the server may hold
// the fid still) while the connection serves everything else; one answered
// with an Rerror gives it back all the same. kel_unmount frees what is left.
TEST_P(ClunkTest, NeverAnsweredKeepsTheNumberAndAnErrorGivesItBack)
{
	f = open_a(KEL_OREAD, 0); // fid 2, held throughout
	ASSERT_NE(f, nullptr);
	KelCFid *h = nullptr;
	serve(peer, [&] { h = kel_open(c, "a", KEL_OREAD); },
	      {{kTwalkA3, walked({q(0x61)})}, {kTopen3R, opened(0)}});
	ASSERT_NE(h, nullptr);
	kel_clunk(h);
	auto lost = peer.recv();
	ASSERT_TRUE(lost);
	EXPECT_TRUE(same_bytes(*lost, retag(kTclunk3, tag_of(*lost))));
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		KelCFid *h4 = nullptr;
		serve(peer, [&] { h4 = kel_open(c, "a", KEL_OREAD); },
		      {{hex("14 00 00 00 6E 00 00 01 00 00 00 04 00 00 00 01 00 01 00 61"),
			walked({q(0x61)})},
		       {kTopen4R, opened(0)}});
		ASSERT_NE(h4, nullptr);
		EXPECT_EQ(h4->fid, 4u) << "fid 3 is never handed out again; fid 4 came back";
		kel_clunk(h4);
		auto req = peer.recv();
		ASSERT_TRUE(req);
		EXPECT_TRUE(same_bytes(*req, retag(kTclunk4, tag_of(*req))));
		// Refused, and taken by the next call that reads.
		ASSERT_TRUE(peer.send(rerror(tag_of(*req), "unknown fid")));
		Stat *st = nullptr;
		serve(peer, [&] { st = kel_fstat(f); }, {{kTstat, failed("no stat")}});
		EXPECT_EQ(st, nullptr);
	}
	EXPECT_EQ(c->lastfid, 3u);
}

// A connection that ends with a clunk unanswered: the calls after it fail
// as on any dead connection, a kel_clunk then sends nothing, and unmount
// frees the lot.
TEST_P(ClunkTest, DeadConnectionLeavesNothingBehind)
{
	KelCFid *a = open_a(KEL_OREAD, 0);
	ASSERT_NE(a, nullptr);
	KelCFid *b = nullptr;
	serve(peer, [&] { b = kel_open(c, "a", KEL_OREAD); },
	      {{kTwalkA3, walked({q(0x61)})}, {kTopen3R, opened(0)}});
	ASSERT_NE(b, nullptr);
	kel_clunk(a);
	ASSERT_TRUE(peer.recv());
	peer.close();
	char buf[4];
	EXPECT_EQ(kel_pread(b, buf, sizeof buf, 0), -1);
	kel_clunk(b);
}

// Twalk fid 1 (the root) newfid fid, no names: kel_root's clone.
Bytes
twalkroot(uint32_t fid)
{
	return hex("11 00 00 00 6E 00 00 01 00 00 00") + le32(fid) + hex("00 00");
}

// Tclunk of fid.
Bytes
tclunkof(uint32_t fid)
{
	return hex("0B 00 00 00 78 00 00") + le32(fid);
}

// More handles than there are tags, each a clone of the root as fid 2, 3, ...
std::vector<KelCFid *>
roots(ScriptedPeer &peer, KelClient *c, int n)
{
	std::vector<KelCFid *> h(static_cast<size_t>(n));
	for (int i = 0; i < n; i++) {
		serve(peer, [&] { h[static_cast<size_t>(i)] = kel_root(c); },
		      {{twalkroot(static_cast<uint32_t>(i) + 2), walked({})}});
		if (h[static_cast<size_t>(i)] == nullptr)
			ADD_FAILURE() << "root " << i << ": " << errtext();
	}
	return h;
}

// Clunks past the tag window with nothing else in flight: every tag is out
// on a detached Tclunk, whose reply only a caller reading the connection
// takes, so the clunk that finds none free reads them itself. Here they
// come late (once the window is spent) and in reverse order; the clunks
// past them go out once they are in. A number comes back only with its
// reply: the next handle reuses one answered, never one still out.
TEST_P(ClunkTest, PastTheTagWindowTheClunkWaitingForATagReadsTheReplies)
{
	const int window = c->maxtag - c->mintag; // at most the tags there are
	const int n = window + 8;
	std::vector<KelCFid *> h = roots(peer, c, n);
	ASSERT_EQ(c->lastfid, static_cast<uint32_t>(n) + 1);
	Background clunker(
		[&] {
			for (KelCFid *x : h)
				kel_clunk(x);
		},
		[&] { kel_hangup(c); });
	std::vector<uint16_t> tags;
	for (int i = 0; i < window; i++) {
		auto req = peer.recv();
		ASSERT_TRUE(req) << "Tclunk " << i << " never came";
		ASSERT_TRUE(same_bytes(*req, retag(tclunkof(static_cast<uint32_t>(i) + 2), tag_of(*req))));
		tags.push_back(tag_of(*req));
	}
	Bytes replies;
	for (auto t = tags.rbegin(); t != tags.rend(); ++t)
		replies = replies + rclunk(*t);
	ASSERT_TRUE(peer.send(replies));
	for (int i = window; i < n; i++) {
		auto req = peer.recv();
		ASSERT_TRUE(req) << "Tclunk " << i << " never came: nobody read the replies";
		EXPECT_TRUE(same_bytes(*req, retag(tclunkof(static_cast<uint32_t>(i) + 2), tag_of(*req))));
	}
	ASSERT_TRUE(clunker.join());

	// The last 8 stay unanswered: the next handle is one of those answered.
	KelCFid *again = nullptr;
	Background walker([&] { again = kel_root(c); }, [&] { peer.close(); });
	auto walk = peer.recv();
	ASSERT_TRUE(walk);
	ASSERT_EQ(walk->size(), 17u);
	const Bytes &w = *walk;
	uint32_t fid = w[11] | w[12] << 8 | w[13] << 16 | static_cast<uint32_t>(w[14]) << 24;
	EXPECT_GE(fid, 2u);
	EXPECT_LT(fid, static_cast<uint32_t>(window) + 2)
		<< "a number reused before its Rclunk, or a new one";
	EXPECT_TRUE(same_bytes(*walk, retag(twalkroot(fid), tag_of(*walk))));
	ASSERT_TRUE(peer.send(rwalk(tag_of(*walk), {})));
	ASSERT_TRUE(walker.join());
	ASSERT_NE(again, nullptr) << errtext();
	EXPECT_EQ(again->fid, fid);
	serve(peer, [&] { kel_clunk(again); }, {{tclunkof(fid), clunked()}});
}

// Clunks never answered, past the tag window, on a connection with a
// deadline: those that find no tag fail after it, and kel_unmount, whose
// clunk of the root finds none either, still ends.
TEST_P(ClunkTest, NeverAnsweredPastTheTagWindowUnmountStillEnds)
{
	const int n = c->maxtag - c->mintag + 8;
	std::vector<KelCFid *> h = roots(peer, c, n);
	ASSERT_EQ(kel_settimeout(c, 100), 0);
	Background clunker(
		[&] {
			for (KelCFid *x : h)
				kel_clunk(x);
		},
		[&] { kel_hangup(c); });
	ASSERT_TRUE(clunker.join());
	Background bye([&] { kel_unmount(c); }, [&] { peer.close(); });
	EXPECT_TRUE(bye.join()) << "kel_unmount waited past its deadline";
	c = nullptr;
}

// Many callers, each opening, reading and dropping its own file with a
// kel_clunk, against a server that writes each reply whole before it reads
// the next request: every byte is right and nobody stalls, whatever the
// detached clunks and their replies interleave with.
class ClunkBlocking : public testing::TestWithParam<Table> {
protected:
	void
	SetUp() override
	{
		use_table(GetParam());
	}
	void
	TearDown() override
	{
		use_table(Table::posix);
	}
};
INSTANTIATE_TEST_SUITE_P(Tables, ClunkBlocking, kThreeTables, table_name);

TEST_P(ClunkBlocking, CallersThatClunkAndReadShareTheConnection)
{
	BlockingServer srv;
	KelClient *c = kel_mountfd(srv.take());
	ASSERT_NE(c, nullptr) << kel_errbuf();
	std::atomic<int> wrong{0};
	std::vector<std::unique_ptr<Background>> threads;
	for (int t = 0; t < 6; t++)
		threads.push_back(std::make_unique<Background>(
			[&, t] {
				std::string name = "/" + std::to_string(t + 1);
				for (int i = 0; i < 30; i++) {
					KelCFid *h = kel_open(c, name.c_str(), KEL_OREAD);
					if (h == nullptr) {
						wrong++;
						return;
					}
					char buf[100];
					uint64_t off = static_cast<uint64_t>(i) * 77;
					if (kel_pread(h, buf, sizeof buf, static_cast<int64_t>(off))
					    != sizeof buf)
						wrong++;
					for (size_t k = 0; k < sizeof buf; k++)
						if (static_cast<uint8_t>(buf[k])
						    != BlockingServer::pattern(static_cast<uint64_t>(t + 1),
									       off + k))
							wrong++;
					kel_clunk(h);
				}
			},
			[&] { kel_hangup(c); }));
	for (auto &th : threads)
		EXPECT_TRUE(th->join(30s));
	EXPECT_EQ(wrong, 0);
	EXPECT_FALSE(srv.stalled());
	kel_unmount(c);
	EXPECT_TRUE(srv.join());
	EXPECT_EQ(srv.bad(), 0);
}

// One caller that opens more files than there are tags and then drops
// them all with kel_clunk, nothing else in flight: the clunks past the
// window read the replies of those before them, which the server writes
// whole before it reads on, and the files opened after read right.
TEST_P(ClunkBlocking, ClunksPastTheTagWindowAloneDoNotStall)
{
	BlockingServer srv;
	KelClient *c = kel_mountfd(srv.take());
	ASSERT_NE(c, nullptr) << kel_errbuf();
	const int n = c->maxtag - c->mintag + 8;
	std::vector<KelCFid *> h;
	for (int i = 0; i < n; i++) {
		KelCFid *x = kel_open(c, ("/" + std::to_string(i + 1)).c_str(), KEL_OREAD);
		ASSERT_NE(x, nullptr) << i << ": " << kel_errbuf();
		h.push_back(x);
	}
	Background clunker(
		[&] {
			for (KelCFid *x : h)
				kel_clunk(x);
		},
		[&] { kel_hangup(c); });
	ASSERT_TRUE(clunker.join()) << "a clunk waits for a tag nobody frees";
	for (int i = 0; i < 3; i++) {
		KelCFid *x = kel_open(c, "/7", KEL_OREAD);
		ASSERT_NE(x, nullptr) << kel_errbuf();
		EXPECT_LE(x->fid, static_cast<uint32_t>(n) + 1)
			<< "a new number while answered ones are free";
		char buf[64];
		ASSERT_EQ(kel_pread(x, buf, sizeof buf, 1000), static_cast<int32_t>(sizeof buf));
		for (size_t k = 0; k < sizeof buf; k++)
			EXPECT_EQ(static_cast<uint8_t>(buf[k]), BlockingServer::pattern(7, 1000 + k));
		EXPECT_EQ(kel_close(x), 1) << kel_errbuf();
	}
	EXPECT_FALSE(srv.stalled());
	kel_unmount(c);
	EXPECT_TRUE(srv.join());
	EXPECT_EQ(srv.bad(), 0);
}
