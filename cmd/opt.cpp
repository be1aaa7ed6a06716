// The programs' sizes, durations and counts. Only digits are read by hand:
// strtoul and strtod take blanks, signs, hex, exponents and "inf", none of
// which a user means on a command line.
#include "opt.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace kelopt {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr size_t kMaxFraction = 12; // digits after the point that can still name a whole ms

bool
isdigit(char c)
{
	return c >= '0' && c <= '9';
}

// The digits at the start of text, taken off it, into *v; false when there
// are none or they overflow.
bool
digits(std::string_view &text, uint64_t *v)
{
	size_t i = 0;
	uint64_t n = 0;
	for (; i < text.size() && isdigit(text[i]); i++) {
		uint64_t d = static_cast<uint64_t>(text[i] - '0');
		if (n > (kMax - d) / 10)
			return false;
		n = n * 10 + d;
	}
	if (i == 0)
		return false;
	text.remove_prefix(i);
	*v = n;
	return true;
}

Parsed
refused(std::string why)
{
	Parsed p;
	p.why = std::move(why);
	return p;
}

Parsed
within(uint64_t v, uint64_t lo, uint64_t hi, std::string (*text)(uint64_t))
{
	if (v >= lo && v <= hi)
		return Parsed{v, ""};
	if (lo == 0)
		return refused("out of range: at most " + text(hi));
	return refused("out of range: want " + text(lo) + " to " + text(hi));
}

std::string
plain(uint64_t n)
{
	return std::to_string(n);
}

// The milliseconds of one unit, or 0 for a unit that is none of them.
uint64_t
unitms(std::string_view unit)
{
	if (unit.empty() || unit == "s")
		return 1000;
	if (unit == "ms")
		return 1;
	if (unit == "m")
		return 60 * 1000;
	if (unit == "h")
		return 60 * 60 * 1000;
	return 0;
}

} // namespace

Parsed
size(std::string_view text, uint64_t lo, uint64_t hi)
{
	const char *syntax = "not a size: want bytes, or a number and K, M or G";
	uint64_t n;
	if (text.empty() || !isdigit(text[0]))
		return refused(syntax);
	if (!digits(text, &n))
		return refused("out of range: at most " + sizetext(hi));
	int shift = 0;
	if (text == "K" || text == "k")
		shift = 10;
	else if (text == "M" || text == "m")
		shift = 20;
	else if (text == "G" || text == "g")
		shift = 30;
	else if (!text.empty())
		return refused(syntax);
	if (n > (kMax >> shift))
		return refused("out of range: at most " + sizetext(hi));
	return within(n << shift, lo, hi, sizetext);
}

Parsed
duration(std::string_view text, uint64_t lo, uint64_t hi)
{
	const char *syntax = "not a duration: want a number and ms, s, m or h (bare: seconds)";
	const std::string toolong = "out of range: at most " + durationtext(hi);
	uint64_t whole;
	if (text.empty() || !isdigit(text[0]))
		return refused(syntax);
	if (!digits(text, &whole))
		return refused(toolong);
	std::string_view fraction;
	if (!text.empty() && text[0] == '.') {
		text.remove_prefix(1);
		size_t n = 0;
		while (n < text.size() && isdigit(text[n]))
			n++;
		if (n == 0)
			return refused(syntax);
		fraction = text.substr(0, n);
		text.remove_prefix(n);
	}
	uint64_t unit = unitms(text);
	if (unit == 0)
		return refused(syntax);
	if (whole > kMax / unit)
		return refused(toolong);
	uint64_t ms = whole * unit;

	while (!fraction.empty() && fraction.back() == '0')
		fraction.remove_suffix(1);
	if (fraction.size() > kMaxFraction)
		return refused("finer than a millisecond");
	uint64_t part = 0, scale = 1;
	for (char c : fraction) {
		part = part * 10 + static_cast<uint64_t>(c - '0');
		scale *= 10;
	}
	// part < 10^12 and unit <= 3.6e6: the product fits.
	if (part * unit % scale != 0)
		return refused("finer than a millisecond");
	uint64_t extra = part * unit / scale;
	if (ms > kMax - extra)
		return refused(toolong);
	return within(ms + extra, lo, hi, durationtext);
}

Parsed
count(std::string_view text, uint64_t lo, uint64_t hi)
{
	uint64_t n;
	if (text.empty() || !isdigit(text[0]))
		return refused("not a number");
	if (!digits(text, &n))
		return refused("out of range: want " + plain(lo) + " to " + plain(hi));
	if (!text.empty())
		return refused("not a number");
	return within(n, lo, hi, plain);
}

std::string
sizetext(uint64_t bytes)
{
	if (bytes == 0)
		return "0";
	if (bytes % (1u << 30) == 0)
		return std::to_string(bytes >> 30) + "G";
	if (bytes % (1u << 20) == 0)
		return std::to_string(bytes >> 20) + "M";
	if (bytes % (1u << 10) == 0)
		return std::to_string(bytes >> 10) + "K";
	return std::to_string(bytes);
}

std::string
durationtext(uint64_t ms)
{
	if (ms == 0)
		return "0";
	if (ms % (60 * 60 * 1000) == 0)
		return std::to_string(ms / (60 * 60 * 1000)) + "h";
	if (ms % (60 * 1000) == 0)
		return std::to_string(ms / (60 * 1000)) + "m";
	if (ms % 1000 == 0)
		return std::to_string(ms / 1000) + "s";
	return std::to_string(ms) + "ms";
}

const char *
version()
{
	return KEL_PROJECT_VERSION;
}

} // namespace kelopt
