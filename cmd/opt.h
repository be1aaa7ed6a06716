// opt.h: the one syntax of sizes, durations and counts on the command lines
// of kel, kelfs and kelfuse, and the version they print.
//
//	size      digits, then K, M or G (either case) for 1024, 1024^2, 1024^3:
//	          8192, 64K, 1M, 2g
//	duration  a number, then ms, s, m or h; a bare number is seconds; a
//	          fraction is allowed down to the millisecond: 500ms, 2s, 1.5s,
//	          1m, 1h, 30
//	count     digits
//
// Each parse checks its range too, and says why it refuses in one line
// ("not a size: ...", "out of range: want 25 to 16M"). A flag that allows
// "none" takes 0 as the low end of its range.
//
// Not in libkel: the library's exports are its C interface, and this is
// the programs' own matter.
#ifndef KEL_OPT_H
#define KEL_OPT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace kelopt {

// A parsed value, or why the text was refused.
struct Parsed {
	uint64_t value = 0;
	std::string why; // empty when the text was accepted

	explicit operator bool() const { return why.empty(); }
};

// Bytes, within lo..hi.
Parsed size(std::string_view text, uint64_t lo, uint64_t hi);
// Milliseconds, within lo..hi.
Parsed duration(std::string_view text, uint64_t lo, uint64_t hi);
// A plain number, within lo..hi.
Parsed count(std::string_view text, uint64_t lo, uint64_t hi);

// The shortest exact spelling of a size (16M) and a duration (596h, 1500ms).
std::string sizetext(uint64_t bytes);
std::string durationtext(uint64_t ms);

// The project's version, as CMake knows it ("0.1").
const char *version();

} // namespace kelopt

#endif
