// Whole messages and stat entries: every layout against its wire bytes,
// both ways, and decoding of what a broken or hostile server might send.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel.h"
#include "peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

using kelpeer::hex;

// Fcall and Stat hold plain char pointers while the tests give literals. The cast is good only for
// structs that are packed: a literal must not be written through or freed, so these never go to
// release or kel_freestat.
char *
cs(const char *s)
{
	return const_cast<char *>(s);
}

// Releases whatever a decode allocated, requests included: with every
// message type in the table below, LeakSanitizer checks kel_freedecoded.
void
release(Fcall *f)
{
	// Also called after failed decodes, so it has to cope with an Fcall that was only partly
	// filled. Clearing the struct afterwards leaves no stale pointers behind.
	kel_freedecoded(f);
	*f = Fcall{};
}

// Not a valid stat entry: at this level the stat bytes are carried as an opaque block with a
// count, and kel_pstat is what reads them.
uint8_t stat3[] = {0x01, 0x02, 0x03};
uint8_t stat2[] = {0xAA, 0xBB};
char xyz[] = "xyz";
char hi[] = "hi";

// One layout: how to fill a message and the bytes it must become. Adding a case puts it under both
// the round-trip and the cut tests.
struct Case {
	// Shown in failure messages and used by wireof to find the entry.
	const char *name;
	// Called on a zeroed Fcall, so it sets only the fields that matter to the message.
	std::function<void(Fcall &)> fill;
	// Hex text of the whole message: four bytes of size that count themselves, one of type, two of
	// tag, then the body, with numbers in little-endian order.
	const char *wire;
};

// In the first entry the size is 0x13, or 19: a header of 7, 4 for the msize and 2 + 6 for the
// counted string. The msize of 8192 is 0x2000 and goes out as 00 20 00 00. The others can be
// checked in the same way.
const std::vector<Case> cases = {
	{"Tversion",
	 [](Fcall &f) {
		 f.type = Tversion;
		 f.tag = 0xFFFF;
		 f.msize = 8192;
		 f.version = cs("9P2000");
	 },
	 "13 00 00 00 64 FF FF 00 20 00 00 06 00 39 50 32 30 30 30"},
	{"Rversion",
	 [](Fcall &f) {
		 f.type = Rversion;
		 f.tag = 0xFFFF;
		 f.msize = 8192;
		 f.version = cs("9P2000");
	 },
	 "13 00 00 00 65 FF FF 00 20 00 00 06 00 39 50 32 30 30 30"},
	{"Tauth",
	 [](Fcall &f) {
		 f.type = Tauth;
		 f.tag = 1;
		 f.afid = 7;
		 f.uname = cs("u");
		 // An empty string still takes its two count bytes, the 00 00 at the end of the wire.
		 f.aname = cs("");
	 },
	 "10 00 00 00 66 01 00 07 00 00 00 01 00 75 00 00"},
	{"Rauth",
	 [](Fcall &f) {
		 f.type = Rauth;
		 f.tag = 1;
		 // The order is type, version, path, dir_type. The first three make 13 bytes on the wire,
		 // one, four and eight; dir_type is not sent.
		 f.aqid = {0x08, 1, 2, 0};
	 },
	 "14 00 00 00 67 01 00 08 01 00 00 00 02 00 00 00 00 00 00 00"},
	{"Tattach",
	 [](Fcall &f) {
		 f.type = Tattach;
		 f.tag = 2;
		 f.fid = 1;
		 f.afid = KEL_NOFID;
		 f.uname = cs("glenda");
		 f.aname = cs("");
	 },
	 "19 00 00 00 68 02 00 01 00 00 00 FF FF FF FF 06 00 67 6C 65 6E 64 61 00 00"},
	{"Rattach",
	 [](Fcall &f) {
		 f.type = Rattach;
		 f.tag = 2;
		 // Eight different bytes in the path, so a wrong byte order or a path cut to 32 bits
		 // cannot go unnoticed.
		 f.qid = {0x80, 0, 0x0102030405060708, 0};
	 },
	 "14 00 00 00 69 02 00 80 00 00 00 00 08 07 06 05 04 03 02 01"},
	{"Rerror",
	 [](Fcall &f) {
		 f.type = Rerror;
		 f.tag = 3;
		 f.ename = cs("abc");
	 },
	 "0C 00 00 00 6B 03 00 03 00 61 62 63"},
	{"Tflush",
	 [](Fcall &f) {
		 f.type = Tflush;
		 f.tag = 4;
		 f.oldtag = 3;
	 },
	 "09 00 00 00 6C 04 00 03 00"},
	{"Rflush",
	 [](Fcall &f) {
		 f.type = Rflush;
		 f.tag = 4;
	 },
	 "07 00 00 00 6D 04 00"},
	{"Twalk",
	 [](Fcall &f) {
		 f.type = Twalk;
		 f.tag = 5;
		 f.fid = 1;
		 f.newfid = 2;
		 f.nwname = 2;
		 f.wname[0] = cs("a");
		 f.wname[1] = cs("bc");
	 },
	 "18 00 00 00 6E 05 00 01 00 00 00 02 00 00 00 02 00 01 00 61 02 00 62 63"},
	{"Twalk0",
	 [](Fcall &f) {
		 f.type = Twalk;
		 f.tag = 5;
		 f.fid = 1;
		 f.newfid = 2;
		 // A walk of no names is legal and ends right after the count, 17 bytes in all.
		 f.nwname = 0;
	 },
	 "11 00 00 00 6E 05 00 01 00 00 00 02 00 00 00 00 00"},
	{"Twalk16",
	 [](Fcall &f) {
		 f.type = Twalk;
		 f.tag = 5;
		 f.fid = 1;
		 f.newfid = 2;
		 // The largest count allowed. Sixteen names of 3 bytes each follow the 17 fixed ones: 65,
		 // or 0x41.
		 f.nwname = 16;
		 for (auto &w : f.wname)
			 w = cs("x");
	 },
	 "41 00 00 00 6E 05 00 01 00 00 00 02 00 00 00 10 00"
	 " 01 00 78 01 00 78 01 00 78 01 00 78 01 00 78 01 00 78 01 00 78 01 00 78"
	 " 01 00 78 01 00 78 01 00 78 01 00 78 01 00 78 01 00 78 01 00 78 01 00 78"},
	{"Rwalk",
	 [](Fcall &f) {
		 f.type = Rwalk;
		 f.tag = 5;
		 // Two qids of 13 bytes behind a count of two bytes: 9 + 26 is 35, or 0x23.
		 f.nwqid = 2;
		 f.wqid[0] = {0x80, 1, 2, 0};
		 f.wqid[1] = {0, 3, 4, 0};
	 },
	 "23 00 00 00 6F 05 00 02 00 80 01 00 00 00 02 00 00 00 00 00 00 00 00 03 00 00 00 04 00 00 00 00 00 "
	 "00 00"},
	{"Topen",
	 [](Fcall &f) {
		 f.type = Topen;
		 f.tag = 6;
		 f.fid = 9;
		 // The open mode is a single byte here, 0x12; Tlopen further down has four bytes of flags
		 // instead.
		 f.mode = KEL_ORDWR | KEL_OTRUNC;
	 },
	 "0C 00 00 00 70 06 00 09 00 00 00 12"},
	{"Ropen",
	 [](Fcall &f) {
		 f.type = Ropen;
		 f.tag = 6;
		 f.qid = {0, 5, 6, 0};
		 f.iounit = 8168;
	 },
	 "18 00 00 00 71 06 00 00 05 00 00 00 06 00 00 00 00 00 00 00 E8 1F 00 00"},
	{"Tcreate",
	 [](Fcall &f) {
		 f.type = Tcreate;
		 f.tag = 7;
		 f.fid = 9;
		 f.name = cs("f");
		 // Octal 0644 is 0x1A4, sent as A4 01 00 00, and the one-byte mode comes after it.
		 f.perm = 0644;
		 f.mode = KEL_OWRITE;
	 },
	 "13 00 00 00 72 07 00 09 00 00 00 01 00 66 A4 01 00 00 01"},
	{"Rcreate",
	 [](Fcall &f) {
		 f.type = Rcreate;
		 f.tag = 7;
		 f.qid = {0, 7, 8, 0};
		 f.iounit = 0;
	 },
	 "18 00 00 00 73 07 00 00 07 00 00 00 08 00 00 00 00 00 00 00 00 00 00 00"},
	{"Tread",
	 [](Fcall &f) {
		 f.type = Tread;
		 f.tag = 8;
		 f.fid = 9;
		 f.offset = 0x100;
		 f.count = 0x2000;
	 },
	 "17 00 00 00 74 08 00 09 00 00 00 00 01 00 00 00 00 00 00 00 20 00 00"},
	{"Rread",
	 [](Fcall &f) {
		 f.type = Rread;
		 f.tag = 8;
		 // Data has a four-byte count and no terminator: 7 + 4 + 3 is 14, or 0x0E.
		 f.count = 3;
		 f.data = xyz;
	 },
	 "0E 00 00 00 75 08 00 03 00 00 00 78 79 7A"},
	{"Rread0",
	 [](Fcall &f) {
		 f.type = Rread;
		 f.tag = 8;
		 // data stays null, which must be fine when the count is 0.
		 f.count = 0;
	 },
	 "0B 00 00 00 75 08 00 00 00 00 00"},
	{"Twrite",
	 [](Fcall &f) {
		 f.type = Twrite;
		 f.tag = 9;
		 f.fid = 9;
		 f.offset = 2;
		 f.count = 2;
		 f.data = hi;
	 },
	 "19 00 00 00 76 09 00 09 00 00 00 02 00 00 00 00 00 00 00 02 00 00 00 68 69"},
	{"Rwrite",
	 [](Fcall &f) {
		 f.type = Rwrite;
		 f.tag = 9;
		 f.count = 2;
	 },
	 "0B 00 00 00 77 09 00 02 00 00 00"},
	{"Tclunk",
	 [](Fcall &f) {
		 f.type = Tclunk;
		 f.tag = 3;
		 f.fid = 5;
	 },
	 "0B 00 00 00 78 03 00 05 00 00 00"},
	{"Rclunk",
	 [](Fcall &f) {
		 f.type = Rclunk;
		 f.tag = 3;
	 },
	 "07 00 00 00 79 03 00"},
	{"Tremove",
	 [](Fcall &f) {
		 f.type = Tremove;
		 f.tag = 10;
		 f.fid = 5;
	 },
	 "0B 00 00 00 7A 0A 00 05 00 00 00"},
	{"Rremove",
	 [](Fcall &f) {
		 f.type = Rremove;
		 f.tag = 10;
	 },
	 "07 00 00 00 7B 0A 00"},
	{"Tstat",
	 [](Fcall &f) {
		 f.type = Tstat;
		 f.tag = 11;
		 f.fid = 5;
	 },
	 "0B 00 00 00 7C 0B 00 05 00 00 00"},
	{"Rstat",
	 [](Fcall &f) {
		 f.type = Rstat;
		 f.tag = 11;
		 // A stat block has a two-byte count, unlike the four bytes in front of read and write
		 // data.
		 f.nstat = 3;
		 f.stat = stat3;
	 },
	 "0C 00 00 00 7D 0B 00 03 00 01 02 03"},
	{"Twstat",
	 [](Fcall &f) {
		 f.type = Twstat;
		 f.tag = 12;
		 f.fid = 5;
		 f.nstat = 2;
		 f.stat = stat2;
	 },
	 "0F 00 00 00 7E 0C 00 05 00 00 00 02 00 AA BB"},
	{"Rwstat",
	 [](Fcall &f) {
		 f.type = Rwstat;
		 f.tag = 12;
	 },
	 "07 00 00 00 7F 0C 00"},
	// 9P2000.L: Tauth and Tattach end in n_uname when dotl says so.
	{"TauthL",
	 [](Fcall &f) {
		 f.type = Tauth;
		 f.tag = 1;
		 f.afid = 7;
		 f.uname = cs("u");
		 f.aname = cs("");
		 // Selects the longer layout. n_uname is left at 0 yet still takes four bytes, so the size
		 // is 0x14 where plain Tauth has 0x10.
		 f.dotl = 1;
	 },
	 "14 00 00 00 66 01 00 07 00 00 00 01 00 75 00 00 00 00 00 00"},
	{"TattachL",
	 [](Fcall &f) {
		 f.type = Tattach;
		 f.tag = 1;
		 f.fid = 1;
		 f.afid = KEL_NOFID;
		 f.uname = cs("u");
		 f.aname = cs("/tmp");
		 f.dotl = 1;
		 f.n_uname = 1000;
	 },
	 "1C 00 00 00 68 01 00 01 00 00 00 FF FF FF FF 01 00 75 04 00 2F 74 6D 70 E8 03 00 00"},
	{"Rlerror",
	 [](Fcall &f) {
		 f.type = Rlerror;
		 f.tag = 2;
		 f.ecode = 2;
	 },
	 "0B 00 00 00 07 02 00 02 00 00 00"},
	{"Tstatfs",
	 [](Fcall &f) {
		 f.type = Tstatfs;
		 f.tag = 3;
		 f.fid = 1;
	 },
	 "0B 00 00 00 08 03 00 01 00 00 00"},
	{"Rstatfs",
	 [](Fcall &f) {
		 f.type = Rstatfs;
		 f.tag = 3;
		 // Two four-byte fields, six of eight bytes and a last one of four make 60, and the header
		 // brings it to 67, or 0x43. The values all differ, so swapped fields would show.
		 f.statfs = {0x01021994, 4096, 1000, 500, 400, 100, 50, 7, 255};
	 },
	 "43 00 00 00 09 03 00 94 19 02 01 00 10 00 00 E8 03 00 00 00 00 00 00 F4 01 00 00 00 00 00 00 "
	 "90 01 00 00 00 00 00 00 64 00 00 00 00 00 00 00 32 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 "
	 "FF 00 00 00"},
	{"Tlopen",
	 [](Fcall &f) {
		 f.type = Tlopen;
		 f.tag = 4;
		 f.fid = 5;
		 // Octal 01002 is 0x202, sent as 02 02 00 00.
		 f.flags = 01002; // O_RDWR|O_TRUNC
	 },
	 "0F 00 00 00 0C 04 00 05 00 00 00 02 02 00 00"},
	{"Rlopen",
	 [](Fcall &f) {
		 f.type = Rlopen;
		 f.tag = 4;
		 f.qid = {0x00, 1, 2, 0};
		 f.iounit = 8168;
	 },
	 "18 00 00 00 0D 04 00 00 01 00 00 00 02 00 00 00 00 00 00 00 E8 1F 00 00"},
	{"Tlcreate",
	 [](Fcall &f) {
		 f.type = Tlcreate;
		 f.tag = 5;
		 f.fid = 5;
		 f.name = cs("f");
		 f.flags = 0102; // O_RDWR|O_CREAT
		 f.perm = 0644;
		 f.gid = 0;
	 },
	 "1A 00 00 00 0E 05 00 05 00 00 00 01 00 66 42 00 00 00 A4 01 00 00 00 00 00 00"},
	{"Rlcreate",
	 [](Fcall &f) {
		 f.type = Rlcreate;
		 f.tag = 5;
		 f.qid = {0x00, 1, 2, 0};
		 f.iounit = 8168;
	 },
	 "18 00 00 00 0F 05 00 00 01 00 00 00 02 00 00 00 00 00 00 00 E8 1F 00 00"},
	{"Tsymlink",
	 [](Fcall &f) {
		 f.type = Tsymlink;
		 f.tag = 6;
		 f.fid = 2;
		 f.name = cs("l");
		 f.symtgt = cs("t");
		 f.gid = 100;
	 },
	 "15 00 00 00 10 06 00 02 00 00 00 01 00 6C 01 00 74 64 00 00 00"},
	{"Rsymlink",
	 [](Fcall &f) {
		 f.type = Rsymlink;
		 f.tag = 6;
		 f.qid = {0x02, 0, 9, 0};
	 },
	 "14 00 00 00 11 06 00 02 00 00 00 00 09 00 00 00 00 00 00 00"},
	{"Trename",
	 [](Fcall &f) {
		 f.type = Trename;
		 f.tag = 7;
		 f.fid = 3;
		 // On the wire fid comes first and dfid second, the reverse of Tlink below.
		 f.dfid = 2;
		 f.newname = cs("n");
	 },
	 "12 00 00 00 14 07 00 03 00 00 00 02 00 00 00 01 00 6E"},
	{"Rrename",
	 [](Fcall &f) {
		 f.type = Rrename;
		 f.tag = 7;
	 },
	 "07 00 00 00 15 07 00"},
	{"Treadlink",
	 [](Fcall &f) {
		 f.type = Treadlink;
		 f.tag = 8;
		 f.fid = 3;
	 },
	 "0B 00 00 00 16 08 00 03 00 00 00"},
	{"Rreadlink",
	 [](Fcall &f) {
		 f.type = Rreadlink;
		 f.tag = 8;
		 f.symtgt = cs("abc");
	 },
	 "0C 00 00 00 17 08 00 03 00 61 62 63"},
	{"Tgetattr",
	 [](Fcall &f) {
		 f.type = Tgetattr;
		 f.tag = 9;
		 f.fid = 3;
		 f.mask = KEL_GETATTR_BASIC;
	 },
	 "13 00 00 00 18 09 00 03 00 00 00 FF 07 00 00 00 00 00 00"},
	{"Rgetattr",
	 [](Fcall &f) {
		 f.type = Rgetattr;
		 f.tag = 9;
		 // A fixed layout of 160 bytes, or 0xA0: the header, 8 for valid, 13 for the qid, 12 for
		 // mode, uid and gid, and fifteen fields of eight bytes. The zeros between nlink and size
		 // are a field this case leaves unset. The times count from 1 to 8 so that any two swapped
		 // would show.
		 f.attr.valid = KEL_GETATTR_BASIC;
		 f.attr.qid = {0x00, 1, 2, 0};
		 f.attr.mode = 0100644;
		 f.attr.uid = 1000;
		 f.attr.gid = 100;
		 f.attr.nlink = 1;
		 f.attr.size = 300000;
		 f.attr.blksize = 4096;
		 f.attr.blocks = 592;
		 f.attr.atime_sec = 1;
		 f.attr.atime_nsec = 2;
		 f.attr.mtime_sec = 3;
		 f.attr.mtime_nsec = 4;
		 f.attr.ctime_sec = 5;
		 f.attr.ctime_nsec = 6;
		 f.attr.btime_sec = 7;
		 f.attr.btime_nsec = 8;
		 f.attr.gen = 9;
		 f.attr.data_version = 10;
	 },
	 "A0 00 00 00 19 09 00 FF 07 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 00 00 00 00 "
	 "A4 81 00 00 E8 03 00 00 64 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
	 "E0 93 04 00 00 00 00 00 00 10 00 00 00 00 00 00 50 02 00 00 00 00 00 00 "
	 "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 "
	 "04 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 "
	 "07 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00 09 00 00 00 00 00 00 00 "
	 "0A 00 00 00 00 00 00 00"},
	{"Tsetattr",
	 [](Fcall &f) {
		 f.type = Tsetattr;
		 f.tag = 10;
		 f.fid = 3;
		 // The bits add up to 0x99. Fields whose bits are not set, such as uid, gid and the mtime,
		 // still take their place as zeros, since the layout does not depend on valid.
		 f.attr.valid =
			 KEL_SETATTR_MODE | KEL_SETATTR_SIZE | KEL_SETATTR_ATIME | KEL_SETATTR_ATIME_SET;
		 f.attr.mode = 0600;
		 f.attr.size = 10;
		 f.attr.atime_sec = 7;
		 f.attr.atime_nsec = 8;
	 },
	 "43 00 00 00 1A 0A 00 03 00 00 00 99 00 00 00 80 01 00 00 00 00 00 00 00 00 00 00 "
	 "0A 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00 "
	 "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
	{"Rsetattr",
	 [](Fcall &f) {
		 f.type = Rsetattr;
		 f.tag = 10;
	 },
	 "07 00 00 00 1B 0A 00"},
	{"Treaddir",
	 [](Fcall &f) {
		 f.type = Treaddir;
		 f.tag = 11;
		 f.fid = 3;
		 f.offset = 0x0102030405060708;
		 f.count = 8168;
	 },
	 "17 00 00 00 28 0B 00 03 00 00 00 08 07 06 05 04 03 02 01 E8 1F 00 00"},
	{"Rreaddir",
	 [](Fcall &f) {
		 f.type = Rreaddir;
		 f.tag = 11;
		 f.count = 3;
		 f.data = xyz;
	 },
	 "0E 00 00 00 29 0B 00 03 00 00 00 78 79 7A"},
	{"Tfsync",
	 [](Fcall &f) {
		 f.type = Tfsync;
		 f.tag = 12;
		 f.fid = 3;
		 // A flag, but four bytes wide on the wire.
		 f.datasync = 1;
	 },
	 "0F 00 00 00 32 0C 00 03 00 00 00 01 00 00 00"},
	{"Rfsync",
	 [](Fcall &f) {
		 f.type = Rfsync;
		 f.tag = 12;
	 },
	 "07 00 00 00 33 0C 00"},
	{"Tmkdir",
	 [](Fcall &f) {
		 f.type = Tmkdir;
		 f.tag = 13;
		 f.fid = 2;
		 f.name = cs("d");
		 f.perm = 0755;
	 },
	 "16 00 00 00 48 0D 00 02 00 00 00 01 00 64 ED 01 00 00 00 00 00 00"},
	{"Rmkdir",
	 [](Fcall &f) {
		 f.type = Rmkdir;
		 f.tag = 13;
		 f.qid = {0x80, 0, 5, 0};
	 },
	 "14 00 00 00 49 0D 00 80 00 00 00 00 05 00 00 00 00 00 00 00"},
	{"Trenameat",
	 [](Fcall &f) {
		 f.type = Trenameat;
		 f.tag = 14;
		 // The fields alternate: the old directory and name, then the new directory and name.
		 f.fid = 2;
		 f.name = cs("a");
		 f.dfid = 4;
		 f.newname = cs("b");
	 },
	 "15 00 00 00 4A 0E 00 02 00 00 00 01 00 61 04 00 00 00 01 00 62"},
	{"Rrenameat",
	 [](Fcall &f) {
		 f.type = Rrenameat;
		 f.tag = 14;
	 },
	 "07 00 00 00 4B 0E 00"},
	{"Tunlinkat",
	 [](Fcall &f) {
		 f.type = Tunlinkat;
		 f.tag = 15;
		 f.fid = 2;
		 f.name = cs("d");
		 f.flags = 0x200; // AT_REMOVEDIR
	 },
	 "12 00 00 00 4C 0F 00 02 00 00 00 01 00 64 00 02 00 00"},
	{"Runlinkat",
	 [](Fcall &f) {
		 f.type = Runlinkat;
		 f.tag = 15;
	 },
	 "07 00 00 00 4D 0F 00"},
	{"Tmknod",
	 [](Fcall &f) {
		 f.type = Tmknod;
		 f.tag = 16;
		 f.fid = 2;
		 f.name = cs("c");
		 // Octal 020600 is 0x2180, sent as 80 21 00 00; major, minor and gid follow with four
		 // bytes each.
		 f.perm = 020600; // S_IFCHR|0600
		 f.major = 1;
		 f.minor = 3;
		 f.gid = 100;
	 },
	 "1E 00 00 00 12 10 00 02 00 00 00 01 00 63 80 21 00 00 01 00 00 00 03 00 00 00 64 00 00 00"},
	{"Rmknod",
	 [](Fcall &f) {
		 f.type = Rmknod;
		 f.tag = 16;
		 f.qid = {0x00, 0, 10, 0};
	 },
	 "14 00 00 00 13 10 00 00 00 00 00 00 0A 00 00 00 00 00 00 00"},
	{"Tlink",
	 [](Fcall &f) {
		 f.type = Tlink;
		 f.tag = 17;
		 // The directory goes before the file that is linked, so the wire has 2 and then 3.
		 f.dfid = 2;
		 f.fid = 3;
		 f.name = cs("h");
	 },
	 "12 00 00 00 46 11 00 02 00 00 00 03 00 00 00 01 00 68"},
	{"Rlink",
	 [](Fcall &f) {
		 f.type = Rlink;
		 f.tag = 17;
	 },
	 "07 00 00 00 47 11 00"},
	{"Txattrwalk",
	 [](Fcall &f) {
		 f.type = Txattrwalk;
		 f.tag = 18;
		 f.fid = 3;
		 f.newfid = 4;
		 f.name = cs("user.a");
	 },
	 "17 00 00 00 1E 12 00 03 00 00 00 04 00 00 00 06 00 75 73 65 72 2E 61"},
	{"Rxattrwalk",
	 [](Fcall &f) {
		 f.type = Rxattrwalk;
		 f.tag = 18;
		 f.attr_size = 0x100;
	 },
	 "0F 00 00 00 1F 12 00 00 01 00 00 00 00 00 00"},
	{"Txattrcreate",
	 [](Fcall &f) {
		 f.type = Txattrcreate;
		 f.tag = 19;
		 f.fid = 3;
		 f.name = cs("user.a");
		 f.attr_size = 5;
		 f.flags = 1;
	 },
	 "1F 00 00 00 20 13 00 03 00 00 00 06 00 75 73 65 72 2E 61 05 00 00 00 00 00 00 00 01 00 00 00"},
	{"Rxattrcreate",
	 [](Fcall &f) {
		 f.type = Rxattrcreate;
		 f.tag = 19;
	 },
	 "07 00 00 00 21 13 00"},
	{"Tlock",
	 [](Fcall &f) {
		 f.type = Tlock;
		 f.tag = 20;
		 f.fid = 5;
		 // Type in one byte, flags in four, start and length in eight each, the process id in four
		 // (4242 is 0x1092) and a counted string: with header and fid 42 bytes, or 0x2A.
		 f.lock = {KEL_LOCK_WRLCK, KEL_LOCK_BLOCK, 100, 0, 4242, cs("host")};
	 },
	 "2A 00 00 00 34 14 00 05 00 00 00 01 01 00 00 00 64 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
	 "92 10 00 00 04 00 68 6F 73 74"},
	{"Rlock",
	 [](Fcall &f) {
		 f.type = Rlock;
		 f.tag = 20;
		 f.status = KEL_LOCK_BLOCKED;
	 },
	 "08 00 00 00 35 14 00 01"},
	{"Tgetlock",
	 [](Fcall &f) {
		 f.type = Tgetlock;
		 f.tag = 21;
		 f.fid = 5;
		 // The second value, the flags, is not part of this message: the start follows directly
		 // behind the type byte. It is 0 here because nothing else could come back from a decode.
		 f.lock = {KEL_LOCK_RDLCK, 0, 0, 10, 1, cs("h")};
	 },
	 "23 00 00 00 36 15 00 05 00 00 00 00 00 00 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 01 00 00 00 01 "
	 "00 68"},
	{"Rgetlock",
	 [](Fcall &f) {
		 f.type = Rgetlock;
		 f.tag = 21;
		 f.lock = {KEL_LOCK_WRLCK, 0, 0, 10, 77, cs("h")};
	 },
	 "1F 00 00 00 37 15 00 01 00 00 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 4D 00 00 00 01 00 68"},
	{"code106",
	 [](Fcall &f) {
		 // Codes without a body of their own pack as the seven header bytes. This one lies between
		 // the message types of 9P2000; the two after it are outside their range.
		 f.type = 106;
		 f.tag = 1;
	 },
	 "07 00 00 00 6A 01 00"},
	{"code99",
	 [](Fcall &f) {
		 f.type = 99;
		 f.tag = 1;
	 },
	 "07 00 00 00 63 01 00"},
	{"code200",
	 [](Fcall &f) {
		 f.type = 200;
		 f.tag = 1;
	 },
	 "07 00 00 00 C8 01 00"},
};

// Lets a test use the bytes of a table entry without keeping a second copy of them.
const char *
wireof(const std::string &name)
{
	for (const Case &c : cases)
		if (name == c.name)
			return c.wire;
	return "";
}

// Packs into a buffer of exactly the given capacity and returns the bytes. A refused message shows
// as *n == 0 and an empty vector. The Fcall is copied first because the library takes a pointer it
// could write through.
Bytes
pack(const Fcall &f0, uint32_t capacity, uint32_t *n)
{
	Fcall f = f0;
	Bytes buf(capacity);
	KelMsg m = {};
	m.data = buf.data();
	m.size = capacity;
	*n = kel_fcall2msg(&m, &f);
	// After success the message must be ready to send: pos back at the start and end just behind
	// the last byte.
	if (*n != 0) {
		EXPECT_EQ(m.pos, m.data);
		EXPECT_EQ(m.end, m.data + *n);
	}
	buf.resize(*n);
	return buf;
}

// Decodes the first `len` bytes of wire from a buffer of exactly that size.
uint32_t
decode(const Bytes &wire, size_t len, Fcall *f)
{
	// A copy cut to size on the heap: reading even one byte past len leaves the allocation, which
	// AddressSanitizer reports. Cutting the original vector by its end pointer alone would hide
	// that.
	Bytes buf(wire.begin(), wire.begin() + len);
	KelMsg m = {};
	m.data = buf.data();
	m.end = buf.data() + len;
	m.size = static_cast<uint32_t>(len);
	// Returns the number of bytes used, or 0 when the message does not decode. The buffer dies
	// with this call, so whatever f keeps must be memory of its own.
	return kel_msg2fcall(&m, f);
}

// Each layout packs to its bytes, decodes, and packs back to the same bytes.
TEST(Layouts, EveryMessagePacksAndDecodes)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Bytes wire = hex(c.wire);
		Fcall f = {};
		c.fill(f);

		uint32_t n = 0;
		EXPECT_EQ(pack(f, 65536, &n), wire);
		EXPECT_EQ(n, wire.size());

		Fcall g = {};
		g.dotl = f.dotl; // a server knows the dialect it agreed to
		EXPECT_EQ(decode(wire, wire.size(), &g), wire.size());
		// Packing the decoded message again compares all the fields that travel without naming
		// them one by one: a field lost in decoding would change the bytes. It must come before
		// release, which frees the strings it reads.
		EXPECT_EQ(pack(g, 65536, &n), wire);
		release(&g);
	}
}

// The capacity that holds the message exactly suffices and one byte less
// does not; a message cut anywhere does not decode, and a reply that fails
// allocates nothing (ASan sees any read past the cut).
TEST(Layouts, EveryCutIsRefused)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Bytes wire = hex(c.wire);
		Fcall f = {};
		c.fill(f);
		uint32_t len = static_cast<uint32_t>(wire.size());
		uint32_t n = 0;

		EXPECT_EQ(pack(f, len, &n), wire);
		// One byte short must give 0, not a shortened message.
		pack(f, len - 1, &n);
		EXPECT_EQ(n, 0u);

		// Starts at an empty buffer and stops one byte before the whole, so cuts fall inside the
		// header, inside numbers, and between a string's count and its text.
		for (size_t cut = 0; cut < wire.size(); cut++) {
			SCOPED_TRACE(cut);
			Fcall g = {};
			g.dotl = f.dotl;
			EXPECT_EQ(decode(wire, cut, &g), 0u);
			// Requests have even numbers and replies odd ones. For a cut request only the return
			// value is checked, and release takes whatever it holds.
			if (f.type & 1) {
				EXPECT_EQ(g.symtgt, nullptr);
				EXPECT_EQ(g.version, nullptr);
				EXPECT_EQ(g.ename, nullptr);
				EXPECT_EQ(g.data, nullptr);
				EXPECT_EQ(g.stat, nullptr);
				EXPECT_EQ(g.lock.client_id, nullptr);
			}
			release(&g);
		}
	}
}

TEST(Layouts, CapacityBelowHeaderHoldsNothing)
{
	Fcall f = {};
	f.type = Rclunk;
	for (uint32_t cap = 0; cap < 7; cap++) {
		// Starts at 1 so that the 0 has to come from the call.
		uint32_t n = 1;
		pack(f, cap, &n);
		EXPECT_EQ(n, 0u) << cap;
	}
}

TEST(Walks, SeventeenNamesNeverPack)
{
	Fcall f = {};
	f.type = Twalk;
	// One more than wname has room for. Packed, it would need 17 + 17 * 3 = 68 bytes, so the two
	// larger capacities show that the count itself is refused and not merely a lack of space.
	f.nwname = 17;
	for (auto &w : f.wname)
		w = cs("x");
	for (uint32_t cap : {7u, 64u, 8192u, 1u << 20}) {
		uint32_t n = 1;
		pack(f, cap, &n);
		EXPECT_EQ(n, 0u) << cap;
	}
}

TEST(Walks, CountsAboveSixteenDoNotDecode)
{
	// The count is 0x11, or 17. It has to be refused before any name is stored, since wname ends
	// at 16.
	Bytes twalk = hex("14 00 00 00 6E 05 00 01 00 00 00 02 00 00 00 11 00 00 00 00 00");
	Fcall f = {};
	EXPECT_EQ(decode(twalk, twalk.size(), &f), 0u);
	EXPECT_EQ(f.wname[0], nullptr);

	Bytes rwalk = hex("09 00 00 00 6F 05 00 11 00");
	Fcall g = {};
	EXPECT_EQ(decode(rwalk, rwalk.size(), &g), 0u);
}

TEST(Walks, RwalkFillsOnlyItsQids)
{
	Bytes wire = hex(wireof("Rwalk"));
	Fcall f = {};
	// Marks all the slots beforehand, so that a write to one the message does not mention can be
	// seen.
	for (auto &q : f.wqid)
		q = {0x11, 0x22, 0x33, 0x44};
	ASSERT_EQ(decode(wire, wire.size(), &f), wire.size());
	ASSERT_EQ(f.nwqid, 2);
	EXPECT_EQ(f.wqid[0].type, 0x80);
	EXPECT_EQ(f.wqid[0].path, 2u);
	EXPECT_EQ(f.wqid[1].version, 3u);
	// dir_type is not on the wire, so the mark survives even in a qid that was decoded.
	EXPECT_EQ(f.wqid[0].dir_type, 0x44);
	for (int i = 2; i < KEL_MAXWELEM; i++) {
		EXPECT_EQ(f.wqid[i].type, 0x11);
		EXPECT_EQ(f.wqid[i].version, 0x22u);
		EXPECT_EQ(f.wqid[i].path, 0x33u);
	}
}

TEST(Replies, RerrorOwnsItsText)
{
	Bytes wire = hex("0C 00 00 00 6B 03 00 03 00 61 62 63");
	Fcall f = {};
	ASSERT_EQ(decode(wire, wire.size(), &f), 12u);
	ASSERT_NE(f.ename, nullptr);
	EXPECT_STREQ(f.ename, "abc");
	EXPECT_EQ(f.tag, 3);
	// Frees the text and clears the pointer, so a second call would find nothing to free.
	kel_freefcall(&f);
	EXPECT_EQ(f.ename, nullptr);
}

TEST(Replies, RreadCountPastTheEndAllocatesNothing)
{
	// Counts that promise more than there is: 5 bytes with 3 present, 0xFFFFFFFF, which would wrap
	// a 32-bit sum of position and count, and 0xFFFF for a stat. Each must be checked against the
	// end before memory is asked for.
	for (const char *w :
	     {"0E 00 00 00 75 08 00 05 00 00 00 78 79 7A", "0E 00 00 00 75 08 00 FF FF FF FF 78 79 7A",
	      "0C 00 00 00 7D 0B 00 FF FF 01 02 03"}) {
		SCOPED_TRACE(w);
		Bytes wire = hex(w);
		Fcall f = {};
		EXPECT_EQ(decode(wire, wire.size(), &f), 0u);
		EXPECT_EQ(f.data, nullptr);
		EXPECT_EQ(f.stat, nullptr);
	}
}

// Bodiless and unknown codes decode to the header alone and touch nothing else.
TEST(Replies, HeaderOnlyCodesSetTypeAndTag)
{
	for (uint8_t code : {106, 109, 121, 123, 127, 0, 99, 128, 255}) {
		SCOPED_TRACE(int(code));
		Bytes wire = {0x07, 0x00, 0x00, 0x00, code, 0x34, 0x12};
		Fcall f, want;
		// Both structs get the same pattern, padding included, so memcmp finds any write other
		// than type and tag. The pointers in f are garbage as well, so it must not be released.
		memset(&f, 0xA5, sizeof f);
		memset(&want, 0xA5, sizeof want);
		want.type = code;
		want.tag = 0x1234;
		EXPECT_EQ(decode(wire, wire.size(), &f), 7u);
		EXPECT_EQ(memcmp(&f, &want, sizeof f), 0);
	}
}

TEST(Replies, TrailingBytesAreNotConsumed)
{
	// The return value counts what the message's type needs, 7 here, and not the 9 that the size
	// field claims or the bytes in the buffer.
	Bytes rclunk = hex("09 00 00 00 79 03 00 EE EE");
	Fcall f = {};
	EXPECT_EQ(decode(rclunk, rclunk.size(), &f), 7u);

	Bytes rwrite = hex("10 00 00 00 77 09 00 02 00 00 00 01 02 03 04 05");
	// f is used again without a release, as neither Rclunk nor Rwrite allocates.
	EXPECT_EQ(decode(rwrite, rwrite.size(), &f), 11u);
	EXPECT_EQ(f.count, 2u);
}

// Tsetattr's valid is 32 bits on the wire: a bit above them cannot be
// sent, and is refused rather than dropped.
TEST(Layouts, SetattrValidPast32BitsNeverPacks)
{
	Fcall f = {};
	f.type = Tsetattr;
	// Bit 32 is the first that does not fit. Dropped silently, the message would become a plain
	// change of mode.
	f.attr.valid = 1ull << 32 | KEL_SETATTR_MODE;
	uint32_t n = 1;
	pack(f, 8192, &n);
	EXPECT_EQ(n, 0u);
}

TEST(Free, RequestsKeepTheirStringsRepliesReleaseOnce)
{
	// An array on the stack, as a caller might use: kel_freefcall must leave a request's strings
	// alone, and freeing this one would be an error the allocator or sanitizer reports.
	// kel_freedecoded is the call that frees those of a decoded request.
	char version[] = "9P2000";
	Fcall t = {};
	t.type = Tversion;
	t.version = version;
	kel_freefcall(&t);
	EXPECT_EQ(t.version, version);

	// One reply for each pointer that can own memory here: version, ename, data and stat.
	for (const char *w :
	     {"13 00 00 00 65 FF FF 00 20 00 00 06 00 39 50 32 30 30 30",
	      "0C 00 00 00 6B 03 00 03 00 61 62 63", "0E 00 00 00 75 08 00 03 00 00 00 78 79 7A",
	      "0C 00 00 00 7D 0B 00 03 00 01 02 03"}) {
		SCOPED_TRACE(w);
		Bytes wire = hex(w);
		Fcall r = {};
		ASSERT_NE(decode(wire, wire.size(), &r), 0u);
		kel_freefcall(&r);
		EXPECT_EQ(r.version, nullptr);
		EXPECT_EQ(r.ename, nullptr);
		EXPECT_EQ(r.data, nullptr);
		EXPECT_EQ(r.stat, nullptr);
		// The first call cleared the pointers, so this one must not free anything again.
		kel_freefcall(&r);
	}
}

// Whatever arrives, decoding returns; what it allocated is released cleanly.
TEST(Hostile, RandomBytesNeverCrash)
{
	// A fixed seed gives the same inputs on every run, so a failure can be repeated.
	std::mt19937 rng(9);
	for (int i = 0; i < 20000; i++) {
		size_t len = rng() % 64;
		Bytes wire(len);
		for (auto &b : wire)
			b = static_cast<uint8_t>(rng());
		// Sets the type to 100 through 129, the 9P2000 messages and two codes past them; purely
		// random types would often end at the header.
		if (len > 4)
			wire[4] = static_cast<uint8_t>(100 + rng() % 30);
		// Small counts and lengths, so decoding gets past the first field.
		for (size_t k = 7; k + 1 < len; k += 2) {
			// About half of the two-byte groups behind the header become a little-endian number
			// from 0 to 7, which looks like a believable count or string length.
			if (rng() % 2) {
				wire[k] = static_cast<uint8_t>(rng() % 8);
				wire[k + 1] = 0;
			}
		}
		Fcall f = {};
		uint32_t n = decode(wire, len, &f);
		EXPECT_LE(n, len);
		release(&f);
	}
}

// ---- Stat entries --------------------------------------------------------

// type 0102, dev 03040506, qid {80, 0A0B0C0D, 1}, mode 800001ED, atime 1, mtime 2, length 16.
constexpr const char *kEmptyStat = "2F 00 02 01 06 05 04 03 80 0D 0C 0B 0A 01 00 00 00 00 00 00 00"
				   " ED 01 00 80 01 00 00 00 02 00 00 00 10 00 00 00 00 00 00 00"
				   " 00 00 00 00 00 00 00 00";

// A Stat with fixed numbers, whose multi-byte values show their byte order, and the caller's
// strings. The strings are borrowed, so they must outlive the Stat and it must not go to
// kel_freestat.
Stat
sample(const char *name, const char *uid, const char *gid, const char *muid)
{
	Stat s = {};
	s.type = 0x0102;
	s.dev = 0x03040506;
	s.qid = {0x80, 0x0A0B0C0D, 1, 0};
	s.mode = 0x800001ED;
	s.atime = 1;
	s.mtime = 2;
	s.length = 16;
	s.name = cs(name);
	s.uid = cs(uid);
	s.gid = cs(gid);
	s.muid = cs(muid);
	return s;
}

TEST(Stats, EmptyStringsPackIn49Bytes)
{
	Stat s = sample("", "", "", "");
	Bytes wire = hex(kEmptyStat);
	ASSERT_EQ(wire.size(), 49u);
	EXPECT_EQ(kel_sizeof_stat(&s), 49);

	Bytes buf(49);
	// The mode given here decides the direction: kel_pstat packs with KEL_PACK and unpacks with
	// KEL_UNPACK.
	KelMsg m = kel_message(buf.data(), 49, KEL_PACK);
	kel_pstat(&m, &s);
	EXPECT_EQ(m.pos, m.end);
	EXPECT_EQ(buf, wire);

	Bytes shortbuf(48);
	m = kel_message(shortbuf.data(), 48, KEL_PACK);
	kel_pstat(&m, &s);
	// Overflow is reported by pos moving past end, and this is the only sign, as kel_pstat's
	// result is not used. A caller has to compare the two after each call.
	EXPECT_GT(m.pos, m.end);
}

TEST(Stats, UnpackOwnsItsStrings)
{
	// Three one-letter strings add 3 bytes to the 49, and the leading count is 0x32, or 50, for an
	// entry of 52.
	Bytes wire = hex("32 00 02 01 06 05 04 03 80 0D 0C 0B 0A 01 00 00 00 00 00 00 00"
			 " ED 01 00 80 01 00 00 00 02 00 00 00 10 00 00 00 00 00 00 00"
			 " 01 00 66 01 00 75 01 00 67 00 00");
	Stat want = sample("f", "u", "g", "");
	EXPECT_EQ(kel_sizeof_stat(&want), wire.size());

	Bytes packed(wire.size());
	KelMsg m = kel_message(packed.data(), static_cast<uint32_t>(packed.size()), KEL_PACK);
	kel_pstat(&m, &want);
	EXPECT_EQ(packed, wire);

	Stat s = {};
	// Set beforehand to show that unpacking leaves alone the one qid field that is not on the
	// wire.
	s.qid.dir_type = 9;
	m = kel_message(wire.data(), static_cast<uint32_t>(wire.size()), KEL_UNPACK);
	kel_pstat(&m, &s);
	ASSERT_EQ(m.pos, m.end);
	EXPECT_EQ(s.type, 0x0102);
	EXPECT_EQ(s.dev, 0x03040506u);
	EXPECT_EQ(s.qid.version, 0x0A0B0C0Du);
	EXPECT_EQ(s.qid.dir_type, 9);
	EXPECT_EQ(s.mode, 0x800001EDu);
	EXPECT_EQ(s.mtime, 2u);
	EXPECT_EQ(s.length, 16u);
	EXPECT_STREQ(s.name, "f");
	EXPECT_STREQ(s.uid, "u");
	EXPECT_STREQ(s.gid, "g");
	EXPECT_STREQ(s.muid, "");

	kel_freestat(&s);
	EXPECT_EQ(s.name, nullptr);
	EXPECT_EQ(s.muid, nullptr);
	// The pointers are null after the first call, so freeing twice does no harm.
	kel_freestat(&s);

	// Cut anywhere: overflow, and the strings decoded so far are released.
	for (size_t cut = 0; cut < wire.size(); cut++) {
		Bytes b(wire.begin(), wire.begin() + cut);
		Stat t = {};
		m = kel_message(b.data(), static_cast<uint32_t>(cut), KEL_UNPACK);
		kel_pstat(&m, &t);
		EXPECT_GT(m.pos, m.end) << cut;
		kel_freestat(&t);
	}
}

// An entry of 65535 bytes packs; one byte more is refused, not cut.
TEST(Stats, LongestEntryFitsAndOneMoreOverflows)
{
	// The fixed fields and the four string counts take 49 bytes, so this name of 65486 fills the
	// entry to 65535.
	std::string name(65535 - 49, 'n');
	Stat s = sample(name.c_str(), "", "", "");
	// Larger than either entry, so when the second is refused it is for its length and not for
	// want of room. The 0xEE filling shows whether anything was written.
	Bytes buf(70000, 0xEE);
	KelMsg m = kel_message(buf.data(), 70000, KEL_PACK);
	kel_pstat(&m, &s);
	EXPECT_EQ(m.pos - m.data, 65535);
	// The size field leaves out its own two bytes: 65533 is 0xFFFD, sent as FD FF.
	EXPECT_EQ(buf[0], 0xFD);
	EXPECT_EQ(buf[1], 0xFF);

	name.push_back('n');
	// push_back may have moved the string's storage, so the pointer has to be taken again.
	s.name = name.data();
	std::fill(buf.begin(), buf.end(), 0xEE);
	m = kel_message(buf.data(), 70000, KEL_PACK);
	kel_pstat(&m, &s);
	EXPECT_GT(m.pos, m.end);
	// The first bytes still hold the filling: a refused entry must not leave a size field behind.
	EXPECT_EQ(buf[0], 0xEE);
	EXPECT_EQ(buf[1], 0xEE);
}

} // namespace

// Trace names by number, as the protocol writes them; null for the rest.
TEST(Names, EachTypeByItsNumber)
{
	// A null name means that the number has none. These sit below, between and above the known
	// types, so a lookup that runs past its table or misses a gap is found.
	const struct {
		uint8_t type;
		const char *name;
	} cases[] = {
		{100, "Tversion"}, {107, "Rerror"}, {110, "Twalk"},   {117, "Rread"},   {127, "Rwstat"},
		{7, "Rlerror"},    {12, "Tlopen"},  {25, "Rgetattr"}, {40, "Treaddir"}, {74, "Trenameat"},
		{77, "Runlinkat"}, {106, nullptr},  {0, nullptr},     {18, "Tmknod"},   {71, "Rlink"},
		{255, nullptr},    {10, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(int(c.type));
		const char *got = kel_msgname(c.type);
		if (c.name == nullptr)
			EXPECT_EQ(got, nullptr);
		else
			EXPECT_STREQ(got, c.name);
	}
}
