// Field codecs: wire bytes, the fit test at every boundary, and what an
// unpack allocates or leaves alone.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel.h"
#include "peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

using kelpeer::hex;

// A stray write of this same value would go unnoticed, so test data should avoid it.
constexpr uint8_t kGuard = 0xEE;

// A buffer whose limit lies `room` bytes from the cursor, with guard bytes
// after the limit so that a write past it shows.
struct Buf {
	Bytes mem;
	KelMsg m;

	// init may run past room into the 16 spare bytes, which lets a test place real data just
	// beyond the limit. m points into mem, so a copied Buf would still refer to the original's
	// bytes.
	Buf(uint32_t room, uint32_t mode, const Bytes &init = {}) : mem(room + 16, kGuard)
	{
		std::copy(init.begin(), init.end(), mem.begin());
		m = kel_message(mem.data(), room, mode);
	}
	// Counts the bytes the codecs asked for, not those written: the cursor moves on even when a
	// field does not fit.
	size_t
	used() const
	{
		return static_cast<size_t>(m.pos - m.data);
	}
	bool
	over() const
	{
		return m.pos > m.end;
	}
	// Use only after a pack that fitted, since an overflowed cursor may lie beyond mem.
	Bytes
	packed() const
	{
		return Bytes(mem.begin(), mem.begin() + used());
	}
	bool
	untouched(size_t from) const
	{
		for (size_t i = from; i < mem.size(); i++)
			if (mem[i] != kGuard)
				return false;
		return true;
	}
};

// One integer codec chosen by width, on a 64-bit value.
void
pint(KelMsg *m, int width, uint64_t *v)
{
	// Widths under 8 go through a local, so *v comes back cut to the width even after a pack or a
	// refused unpack: 0x1122334455667788 at width 2 returns as 0x7788.
	switch (width) {
	case 1: {
		uint8_t x = static_cast<uint8_t>(*v);
		kel_pu8(m, &x);
		*v = x;
		break;
	}
	case 2: {
		uint16_t x = static_cast<uint16_t>(*v);
		kel_pu16(m, &x);
		*v = x;
		break;
	}
	case 4: {
		uint32_t x = static_cast<uint32_t>(*v);
		kel_pu32(m, &x);
		*v = x;
		break;
	}
	case 8:
		kel_pu64(m, v);
		break;
	}
}

TEST(Message, SetsEveryField)
{
	uint8_t b[10];
	KelMsg m = kel_message(b, 10, KEL_UNPACK);

	EXPECT_EQ(m.data, b);
	EXPECT_EQ(m.pos, b);
	EXPECT_EQ(m.end, b + 10);
	EXPECT_EQ(m.size, 10u);
	EXPECT_EQ(m.mode, static_cast<uint32_t>(KEL_UNPACK));
}

struct IntCase {
	int width;
	uint64_t value;
	const char *wire;
};

const IntCase intcases[] = {
	{1, 0xAB, "AB"},
	{2, 0x1234, "34 12"},
	{4, 0x12345678, "78 56 34 12"},
	{4, 0xFFFFFFFF, "FF FF FF FF"},
	{8, 0x0102030405060708, "08 07 06 05 04 03 02 01"},
	{8, 0xF0000000000000FF, "FF 00 00 00 00 00 00 F0"},
};

TEST(Integers, PackLittleEndianAndUnpackBack)
{
	for (const IntCase &c : intcases) {
		SCOPED_TRACE(c.wire);
		Bytes wire = hex(c.wire);

		// The limit equals the wire length, so pos == end shows both that the value fitted and
		// that the whole width was consumed.
		Buf p(wire.size(), KEL_PACK);
		uint64_t v = c.value;
		pint(&p.m, c.width, &v);
		EXPECT_EQ(p.packed(), wire);
		EXPECT_EQ(p.m.pos, p.m.end);

		Buf u(wire.size(), KEL_UNPACK, wire);
		uint64_t got = 0;
		pint(&u.m, c.width, &got);
		EXPECT_EQ(got, c.value);
		EXPECT_EQ(u.m.pos, u.m.end);
	}
}

// Every width: ending exactly at the limit fits; one byte short touches nothing.
TEST(Integers, FitTestAtTheLimit)
{
	for (int width : {1, 2, 4, 8}) {
		SCOPED_TRACE(width);
		uint32_t w = static_cast<uint32_t>(width);

		Buf exact(w, KEL_PACK);
		uint64_t v = 0x1122334455667788;
		pint(&exact.m, width, &v);
		EXPECT_FALSE(exact.over());
		EXPECT_EQ(exact.m.pos, exact.m.end);
		EXPECT_TRUE(exact.untouched(w));

		Buf shortp(w - 1, KEL_PACK);
		pint(&shortp.m, width, &v);
		// The cursor advances by the full width whether or not the field fits; lying past end is
		// the only record of the overflow.
		EXPECT_EQ(shortp.m.pos, shortp.m.end + 1);
		// The 64-bit codec writes its low half when that alone fits.
		EXPECT_TRUE(shortp.untouched(width == 8 ? 4 : 0));

		Buf shortu(w - 1, KEL_UNPACK, Bytes(w, 0x00));
		// Shifting a 64-bit one by 64 is undefined, so width 8 has its own constant. Width 2 gives
		// 0xFFFF, which pint's narrowing leaves whole.
		uint64_t keep = (width == 8) ? 0xFFFFFFFFFFFFFFFF : (1ull << (8 * width)) - 1;
		uint64_t u = keep;
		pint(&shortu.m, width, &u);
		EXPECT_EQ(shortu.m.pos, shortu.m.end + 1);
		// With 7 bytes the low half is read as zeros, while the high half does not fit and keeps
		// its ones.
		EXPECT_EQ(u, width == 8 ? 0xFFFFFFFF00000000 : keep);
	}
}

TEST(Integers, HalvesOfA64BitValueAreTestedSeparately)
{
	// The low half ends at 4 and is written; the high half would end at 8, two past the limit of
	// 6, and is not.
	Buf p(6, KEL_PACK);
	uint64_t v = 0x0102030405060708;
	kel_pu64(&p.m, &v);
	EXPECT_EQ(Bytes(p.mem.begin(), p.mem.begin() + 4), hex("08 07 06 05"));
	EXPECT_TRUE(p.untouched(4));
	EXPECT_EQ(p.m.pos, p.m.end + 2);
	EXPECT_EQ(v, 0x0102030405060708u);

	// Only 11 22 33 44 are taken, giving 0x44332211; the lone 55 is ignored and the upper AAAAAAAA
	// stays.
	Buf u(5, KEL_UNPACK, hex("11 22 33 44 55"));
	uint64_t got = 0xAAAAAAAABBBBBBBB;
	kel_pu64(&u.m, &got);
	EXPECT_EQ(got, 0xAAAAAAAA44332211u);
}

TEST(Integers, NothingMovesOnceOverflowed)
{
	Buf b(8, KEL_UNPACK, Bytes(8, 0x55));
	uint32_t big = 0;
	// Starts one past the limit with readable bytes behind it. The read must still be refused, yet
	// the cursor adds its 4, ending at 5 past, so an overflow is never undone by later fields.
	b.m.pos = b.m.end + 1;
	kel_pu32(&b.m, &big);
	EXPECT_EQ(big, 0u);
	EXPECT_EQ(b.m.pos, b.m.end + 5);
}

TEST(Strings, PackAndUnpack)
{
	struct {
		const char *s;
		const char *wire;
	} cases[] = {
		{"abc", "03 00 61 62 63"},
		{"", "00 00"},
		{nullptr, "00 00"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.wire);
		Bytes wire = hex(c.wire);

		Buf p(wire.size(), KEL_PACK);
		// The codec takes a char ** for both directions, hence the cast; the literal is only read
		// when packing.
		char *s = const_cast<char *>(c.s);
		kel_pstring(&p.m, &s);
		EXPECT_EQ(p.packed(), wire);
		EXPECT_EQ(p.m.pos, p.m.end);
		EXPECT_TRUE(p.untouched(wire.size()));

		Buf u(wire.size(), KEL_UNPACK, wire);
		char *got = nullptr;
		kel_pstring(&u.m, &got);
		// An empty string, even one packed from null, unpacks as an allocated "" that the caller
		// must free.
		ASSERT_NE(got, nullptr);
		EXPECT_STREQ(got, c.s != nullptr ? c.s : "");
		EXPECT_EQ(u.m.pos, u.m.end);
		free(got);
	}
}

TEST(Strings, OneByteShortTouchesNothing)
{
	char abc[] = "abc";
	char *s = abc;
	// "abc" needs 2 + 3 = 5 bytes. With 4, the length fits and is written, but no part of the text
	// is.
	Buf p(4, KEL_PACK);
	kel_pstring(&p.m, &s);
	EXPECT_GT(p.m.pos, p.m.end);
	EXPECT_EQ(Bytes(p.mem.begin(), p.mem.begin() + 2), hex("03 00"));
	EXPECT_TRUE(p.untouched(2));

	// A length beyond the bytes present, and a length that is itself cut.
	for (const char *wire : {"03 00 61 62", "09 00 61 62 63", "03"}) {
		SCOPED_TRACE(wire);
		Bytes b = hex(wire);
		Buf u(b.size(), KEL_UNPACK, b);
		// Starting from a known pointer shows that a failed unpack stores nothing, so there is
		// nothing to free.
		char *got = abc;
		kel_pstring(&u.m, &got);
		EXPECT_EQ(got, abc);
		EXPECT_GT(u.m.pos, u.m.end);
	}
}

// A length that a 16-bit field cannot hold is refused, never cut.
TEST(Strings, LongestStringFitsAndOneMoreOverflows)
{
	std::string longest(65535, 'x');
	char *s = longest.data();
	// 2 length bytes plus 65535 characters; the last character lands at index 65536.
	Buf p(65537, KEL_PACK);
	kel_pstring(&p.m, &s);
	EXPECT_EQ(p.m.pos, p.m.end);
	EXPECT_EQ(p.mem[0], 0xFF);
	EXPECT_EQ(p.mem[1], 0xFF);
	EXPECT_EQ(p.mem[65536], 'x');

	std::string toolong(65536, 'x');
	s = toolong.data();
	// There is ample room for 2 + 65536 bytes, so the refusal comes from the length alone. Here
	// not even the length field is written, unlike a string that merely runs out of room.
	Buf q(70000, KEL_PACK);
	kel_pstring(&q.m, &s);
	EXPECT_GT(q.m.pos, q.m.end);
	EXPECT_TRUE(q.untouched(0));
}

TEST(Data, PackUnpackAndFit)
{
	Bytes wire = hex("DE AD BE");
	uint8_t *src = wire.data();

	Buf p(3, KEL_PACK);
	// The bytes carry no length of their own on the wire; the caller supplies it in both
	// directions.
	kel_pdata(&p.m, &src, 3);
	EXPECT_EQ(p.packed(), wire);
	EXPECT_EQ(p.m.pos, p.m.end);

	Buf u(3, KEL_UNPACK, wire);
	uint8_t *got = nullptr;
	kel_pdata(&u.m, &got, 3);
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(Bytes(got, got + 3), wire);
	free(got);

	Buf shortp(2, KEL_PACK);
	kel_pdata(&shortp.m, &src, 3);
	EXPECT_EQ(shortp.m.pos, shortp.m.end + 1);
	EXPECT_TRUE(shortp.untouched(0));

	// All three bytes are in memory but the third lies past the limit, so the limit must decide.
	Buf shortu(2, KEL_UNPACK, wire);
	got = nullptr;
	kel_pdata(&shortu.m, &got, 3);
	EXPECT_EQ(got, nullptr);
	EXPECT_EQ(shortu.m.pos, shortu.m.end + 1);

	// A length from the wire far beyond the buffer only moves the cursor.
	Buf huge(4, KEL_UNPACK, wire);
	// Taken as a signed number this length would be -1 and move the cursor back, which the
	// comparison with end would catch.
	kel_pdata(&huge.m, &got, 0xFFFFFFFF);
	EXPECT_EQ(got, nullptr);
	EXPECT_GT(huge.m.pos, huge.m.end);
}

// Any other mode only advances: neither buffer nor value is touched.
TEST(Modes, OtherModesOnlyAdvance)
{
	Buf b(64, 7);
	uint32_t v = 0x01020304;
	char ab[] = "ab";
	char *s = ab;
	Bytes d = hex("01 02 03");
	uint8_t *dp = d.data();
	char *names[KEL_MAXWELEM] = {ab, ab};
	uint16_t n = 2;
	Qid q = {1, 2, 3, 4};

	kel_pu32(&b.m, &v);
	kel_pstring(&b.m, &s);
	kel_pdata(&b.m, &dp, 3);
	kel_pstrings(&b.m, &n, names);
	kel_pqid(&b.m, &q);

	// The array is its 2-byte count plus two strings of 2 + 2 bytes; the total of 34 stays well
	// inside the 64.
	EXPECT_EQ(b.used(), 4u + 4u + 3u + (2u + 4u + 4u) + 13u);
	EXPECT_TRUE(b.untouched(0));
	EXPECT_EQ(v, 0x01020304u);
	EXPECT_EQ(s, ab);
	EXPECT_EQ(dp, d.data());
	EXPECT_EQ(n, 2);
	EXPECT_EQ(names[0], ab);
}

TEST(StringArrays, PackedLayout)
{
	char a[] = "a", bc[] = "bc", e[] = "";
	char *names[KEL_MAXWELEM] = {a, bc, e};
	uint16_t n = 3;
	Bytes wire = hex("03 00 01 00 61 02 00 62 63 00 00");

	Buf p(wire.size(), KEL_PACK);
	kel_pstrings(&p.m, &n, names);
	EXPECT_EQ(p.packed(), wire);
	EXPECT_EQ(p.m.pos, p.m.end);

	// The last string is empty, so the missing byte belongs to its length field.
	Buf shortp(wire.size() - 1, KEL_PACK);
	kel_pstrings(&shortp.m, &n, names);
	EXPECT_GT(shortp.m.pos, shortp.m.end);
}

// Strings of 1, 2 and 0 bytes unpack into one block: 61 00 62 63 00 00.
TEST(StringArrays, UnpackIntoOneBlock)
{
	Bytes wire = hex("03 00 01 00 61 02 00 62 63 00 00");
	Buf u(wire.size(), KEL_UNPACK, wire);
	char *names[KEL_MAXWELEM] = {};
	uint16_t n = 0;

	kel_pstrings(&u.m, &n, names);
	ASSERT_EQ(n, 3);
	EXPECT_EQ(u.m.pos, u.m.end);
	// Each string gains a terminator: "a" takes 2 bytes, so the next starts at 2; "bc" takes 3, so
	// the last starts at 5. names[0] is the start of the block, and freeing it releases them all.
	EXPECT_EQ(names[1], names[0] + 2);
	EXPECT_EQ(names[2], names[0] + 5);
	EXPECT_EQ(Bytes(names[0], names[0] + 6), hex("61 00 62 63 00 00"));
	EXPECT_EQ(names[3], nullptr);
	free(names[0]);
}

// Runs out at the last string, or at a length: nothing allocated, nothing written.
TEST(StringArrays, TruncatedArrayAllocatesNothing)
{
	char keep[] = "keep";
	for (const char *wire : {"02 00 01 00 61 02 00 62", "02 00 01 00 61 02", "02 00 01 00", "02"}) {
		SCOPED_TRACE(wire);
		Bytes b = hex(wire);
		Buf u(b.size(), KEL_UNPACK, b);
		char *names[KEL_MAXWELEM];
		// In the first two inputs the first string is complete, so storing elements before the
		// whole array is known to fit would show here.
		std::fill(std::begin(names), std::end(names), static_cast<char *>(keep));
		uint16_t n = 0;

		kel_pstrings(&u.m, &n, names);
		EXPECT_GT(u.m.pos, u.m.end);
		for (char *s : names)
			EXPECT_EQ(s, keep);
	}
}

TEST(StringArrays, EmptyArrayAllocatesNothing)
{
	Buf u(2, KEL_UNPACK, hex("00 00"));
	char *names[KEL_MAXWELEM] = {};
	// A nonzero start proves that the 0 was read from the wire.
	uint16_t n = 9;
	kel_pstrings(&u.m, &n, names);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(u.m.pos, u.m.end);
	EXPECT_EQ(names[0], nullptr);
}

// 16 elements fit; 17 leave the cursor one past the limit, after the count.
TEST(Arrays, SixteenElementsFitSeventeenOverflow)
{
	char x[] = "x";
	char *names[KEL_MAXWELEM + 1];
	std::fill(std::begin(names), std::end(names), static_cast<char *>(x));
	Qid qids[KEL_MAXWELEM + 1] = {};

	for (uint16_t count : {16, 17}) {
		SCOPED_TRACE(count);
		bool fit = count <= KEL_MAXWELEM;

		// Each "x" takes 3 bytes, so there is room for all 17 (2 + 51 = 53); only the element
		// limit can make it overflow.
		Buf s(2 + 3 * count, KEL_PACK);
		uint16_t n = count;
		kel_pstrings(&s.m, &n, names);
		EXPECT_EQ(s.m.pos, fit ? s.m.end : s.m.end + 1);
		EXPECT_EQ(s.mem[0], count);

		Buf q(2 + 13 * count, KEL_PACK);
		n = count;
		kel_pqids(&q.m, &n, qids);
		EXPECT_EQ(q.m.pos, fit ? q.m.end : q.m.end + 1);
		EXPECT_EQ(q.mem[0], count);

		// Unpacking sees the count, keeps it, and stops there.
		Bytes wire(2 + 13 * count, 0);
		wire[0] = static_cast<uint8_t>(count);
		Buf u(wire.size(), KEL_UNPACK, wire);
		// This array holds just 16, so unpacking a seventeenth element would write past its end.
		Qid got[KEL_MAXWELEM] = {};
		n = 0;
		kel_pqids(&u.m, &n, got);
		// A refused count of 17 is still stored, so a caller must check the cursor before using n
		// as a loop bound.
		EXPECT_EQ(n, count);
		EXPECT_EQ(u.m.pos, fit ? u.m.end : u.m.end + 1);

		Bytes swire(2 + 2 * count, 0);
		swire[0] = static_cast<uint8_t>(count);
		Buf us(swire.size(), KEL_UNPACK, swire);
		char *gots[KEL_MAXWELEM] = {};
		n = 0;
		kel_pstrings(&us.m, &n, gots);
		EXPECT_EQ(n, count);
		EXPECT_EQ(us.m.pos, fit ? us.m.end : us.m.end + 1);
		// Sixteen empty strings still need a block for their terminators; for 17 the pointer stays
		// null, and freeing null does nothing.
		EXPECT_EQ(gots[0] != nullptr, fit);
		free(gots[0]);
	}
}

TEST(Qids, ThirteenBytesAndDirTypeIsLocal)
{
	Bytes wire = hex("80 04 03 02 01 08 07 06 05 04 03 02 01");
	// Type 1, version 4 and path 8 bytes make the 13; dir_type 0x33 must not appear among them.
	Qid q = {0x80, 0x01020304, 0x0102030405060708, 0x33};

	Buf p(13, KEL_PACK);
	kel_pqid(&p.m, &q);
	EXPECT_EQ(p.packed(), wire);
	EXPECT_EQ(p.m.pos, p.m.end);

	Buf u(13, KEL_UNPACK, wire);
	// Unpacking leaves dir_type as it was, so code that relies on it must set it separately.
	Qid got = {0, 0, 0, 0x5A};
	kel_pqid(&u.m, &got);
	EXPECT_EQ(got.type, 0x80);
	EXPECT_EQ(got.version, 0x01020304u);
	EXPECT_EQ(got.path, 0x0102030405060708u);
	EXPECT_EQ(got.dir_type, 0x5A);

	Buf shortp(12, KEL_PACK);
	kel_pqid(&shortp.m, &q);
	EXPECT_GT(shortp.m.pos, shortp.m.end);
}

} // namespace
