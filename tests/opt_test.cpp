// The command lines' sizes, durations and counts: what is accepted, with
// its value, and what is refused, with the reason's start.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "opt.h"

namespace {

// Used as the upper bound where only a value that does not fit 64 bits may be out of range.
constexpr uint64_t kMax = UINT64_MAX;

// One command line text with its outcome. For a refused text the value is not looked at, so the
// tables put 0 there.
struct Case {
	const char *text;
	uint64_t value;  // when accepted
	const char *why; // the reason's start; null when accepted
};

// Takes any of the three parsers, as size, duration and count share one signature. Both bounds are
// inclusive. The checks are EXPECTs, so one bad case does not hide those after it.
void
check(kelopt::Parsed (*parse)(std::string_view, uint64_t, uint64_t), const Case &c, uint64_t lo, uint64_t hi)
{
	kelopt::Parsed p = parse(c.text, lo, hi);
	if (c.why == nullptr) {
		EXPECT_TRUE(p) << "'" << c.text << "' refused: " << p.why;
		EXPECT_EQ(p.value, c.value) << "'" << c.text << "'";
	} else {
		EXPECT_FALSE(p) << "'" << c.text << "' accepted as " << p.value;
		// rfind from position 0 can match only at the start, which makes this a prefix test: a
		// table may spell a reason in full once and shorten it to "not a size" elsewhere.
		EXPECT_EQ(p.why.rfind(c.why, 0), 0u) << "'" << c.text << "': " << p.why;
	}
}

TEST(Opt, Sizes)
{
	// The largest whole number of G that fits is 17179869183, as (2^34 - 1) * 2^30 = 2^64 - 2^30.
	// One more gives exactly 2^64, which an unchecked multiplication would wrap to an acceptable
	// 0.
	const Case cases[] = {
		{"0", 0, nullptr},
		{"8192", 8192, nullptr},
		{"64K", 65536, nullptr},
		{"64k", 65536, nullptr},
		{"1M", 1048576, nullptr},
		{"1m", 1048576, nullptr},
		{"2G", 2147483648, nullptr},
		{"2g", 2147483648, nullptr},
		{"007", 7, nullptr},
		{"17179869183G", 18446744072635809792u, nullptr},
		{"", 0, "not a size: want bytes, or a number and K, M or G"},
		{"K", 0, "not a size"},
		{"64MB", 0, "not a size"},
		{"64KiB", 0, "not a size"},
		{"1T", 0, "not a size"},
		{"1.5M", 0, "not a size"},
		{"-1", 0, "not a size"},
		{"+1", 0, "not a size"},
		{" 1", 0, "not a size"},
		{"1 ", 0, "not a size"},
		{"0x10", 0, "not a size"},
		{"1e3", 0, "not a size"},
		{"1KK", 0, "not a size"},
		{"18446744073709551616", 0, "out of range"},
		{"17179869184G", 0, "out of range"},
	};
	for (const Case &c : cases)
		check(kelopt::size, c, 0, kMax);
}

TEST(Opt, SizesOutsideTheirRangeSayTheRange)
{
	// Both ends are probed: 25 and 16M = 16777216 pass, while their outer neighbours 24 and
	// 16777217 fail.
	const Case cases[] = {
		{"25", 25, nullptr},
		{"16M", 16777216, nullptr},
		{"24", 0, "out of range: want 25 to 16M"},
		{"16777217", 0, "out of range: want 25 to 16M"},
		{"1G", 0, "out of range: want 25 to 16M"},
	};
	for (const Case &c : cases)
		check(kelopt::size, c, 25, 16 << 20);
	// With a lower bound of 0 the reason names the upper one alone, spelled with its unit: 1024
	// becomes 1K.
	EXPECT_EQ(kelopt::size("2K", 0, 1024).why, "out of range: at most 1K");
}

TEST(Opt, Durations)
{
	// Values are in milliseconds. A fraction is fine while the result is whole: 1.5m is 90000, but
	// 1.0005s would be 1000.5 and is refused, not rounded. The last two numbers are well formed,
	// so they must be called out of range even where the digits or the product with the unit
	// overflow 64 bits.
	const Case cases[] = {
		{"0", 0, nullptr},
		{"0s", 0, nullptr},
		{"0ms", 0, nullptr},
		{"500ms", 500, nullptr},
		{"2s", 2000, nullptr},
		{"30", 30000, nullptr}, // bare: seconds
		{"1.5s", 1500, nullptr},
		{"1.5", 1500, nullptr},
		{"0.25s", 250, nullptr},
		{"1.000s", 1000, nullptr},
		{"0.001", 1, nullptr},
		{"1m", 60000, nullptr},
		{"1.5m", 90000, nullptr},
		{"1h", 3600000, nullptr},
		{"0.5h", 1800000, nullptr},
		{"596h", 2145600000, nullptr},
		{"", 0, "not a duration: want a number and ms, s, m or h (bare: seconds)"},
		{"soon", 0, "not a duration"},
		{"s", 0, "not a duration"},
		{"2 s", 0, "not a duration"},
		{"2S", 0, "not a duration"},
		{"2sec", 0, "not a duration"},
		{"1d", 0, "not a duration"},
		{"1us", 0, "not a duration"},
		{"-1s", 0, "not a duration"},
		{".5s", 0, "not a duration"},
		{"5.s", 0, "not a duration"},
		{"1e3", 0, "not a duration"},
		{"inf", 0, "not a duration"},
		{"0x10", 0, "not a duration"},
		{"1h30m", 0, "not a duration"},
		{"0.5ms", 0, "finer than a millisecond"},
		{"1.0005s", 0, "finer than a millisecond"},
		{"0.0000000000001h", 0, "finer than a millisecond"},
		{"597h", 0, "out of range: at most 596h"},
		{"99999999999999999999", 0, "out of range: at most 596h"},
		{"18446744073709551615h", 0, "out of range: at most 596h"},
	};
	for (const Case &c : cases)
		check(kelopt::duration, c, 0, 596ull * 3600 * 1000);
	// Each bound is spelled in its own unit, 1 as 1ms and 1000 as 1s.
	EXPECT_EQ(kelopt::duration("0", 1, 1000).why, "out of range: want 1ms to 1s");
}

TEST(Opt, Counts)
{
	// Counts take digits alone: 1K is refused although 1024 lies within the range.
	const Case cases[] = {
		{"1", 1, nullptr},
		{"65536", 65536, nullptr},
		{"0", 0, "out of range: want 1 to 65536"},
		{"65537", 0, "out of range: want 1 to 65536"},
		{"99999999999999999999", 0, "out of range: want 1 to 65536"},
		{"", 0, "not a number"},
		{"1K", 0, "not a number"},
		{"-1", 0, "not a number"},
		{"1.0", 0, "not a number"},
	};
	for (const Case &c : cases)
		check(kelopt::count, c, 1, 65536);
}

TEST(Opt, ValuesAreSpelledShortestAndExact)
{
	// The largest unit that divides the value exactly is used: 3072 is 3K, but 1536 would be 1.5K
	// and so stays in bytes. G is the last unit, hence 1024G.
	EXPECT_EQ(kelopt::sizetext(0), "0");
	EXPECT_EQ(kelopt::sizetext(25), "25");
	EXPECT_EQ(kelopt::sizetext(1536), "1536");
	EXPECT_EQ(kelopt::sizetext(3072), "3K");
	EXPECT_EQ(kelopt::sizetext(16 << 20), "16M");
	// The operand is 64 bits wide because 1024 << 30 does not fit an int.
	EXPECT_EQ(kelopt::sizetext(uint64_t{1024} << 30), "1024G");
	EXPECT_EQ(kelopt::durationtext(1500), "1500ms");
	// 90000 ms is 1.5 minutes, not a whole number of them, so seconds are the largest exact unit.
	EXPECT_EQ(kelopt::durationtext(90000), "90s");
	EXPECT_EQ(kelopt::durationtext(120000), "2m");
	EXPECT_EQ(kelopt::durationtext(7200000), "2h");
	EXPECT_STRNE(kelopt::version(), "");
}

} // namespace
