// Error text under the default table: marker, errno refresh, cutting and
// zero-fill, exchange, copy-out and the formatting hooks.
#include "../libkel/error.h"
#include "kel.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The whole 128-byte buffer as it stands, terminator and tail included.
std::string
wholebuf()
{
	// The explicit length keeps the zeros that a plain C-string copy would stop at. The buffer is
	// read directly because kel_errbuf may first rewrite it from errno, and the check would then
	// see the refreshed text.
	return std::string(kel_thread->errbuf(), KEL_ERRMAX);
}

// text followed by zeros up to n bytes.
std::string
padded(const std::string &text, size_t n = KEL_ERRMAX)
{
	std::string s = text;
	// n counts the terminator too: padded("short") is 5 letters and 123 zeros when KEL_ERRMAX is
	// 128.
	s.resize(n, '\0');
	return s;
}

TEST(ErrorTest, WerrstrSetsTextAndMarker)
{
	kel_werrstr("no port %s", "provided");
	EXPECT_EQ(errno, KEL_ERRMARK);
	EXPECT_STREQ(kel_errbuf(), "no port provided");
	EXPECT_STREQ(kel_errbuf(), "no port provided") << "reading must not lose the text";
	// The marker must outlive the reads: with any other errno the next kel_errbuf would replace
	// the text.
	EXPECT_EQ(errno, KEL_ERRMARK);
}

TEST(ErrorTest, ErrnoReplacesTheText)
{
	struct Case {
		int err;
		std::string text;
	};
	// EINTR has its own wording instead of strerror's. 0 is a case as well, since any errno other
	// than the marker counts as newer than the text.
	const std::vector<Case> cases = {
		{EINTR, "interrupted"},
		{EBADF, strerror(EBADF)},
		{ECONNREFUSED, strerror(ECONNREFUSED)},
		{0, strerror(0)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		kel_werrstr("a longer text that must not survive behind the new one");
		errno = c.err;
		char *b = kel_errbuf();
		// All 128 bytes are compared; a C-string comparison would stop at the first zero and miss
		// leftovers of the longer text.
		EXPECT_EQ(std::string(b, KEL_ERRMAX), padded(c.text));
		EXPECT_EQ(errno, c.err);
	}
}

TEST(ErrorTest, FailingSystemCallMakesItsErrorCurrent)
{
	kel_werrstr("no port provided");
	// Closing descriptor -1 fails with EBADF and touches no open file, so it is a harmless way to
	// have the system overwrite the marker.
	ASSERT_EQ(close(-1), -1);
	EXPECT_STREQ(kel_errbuf(), strerror(EBADF));
}

TEST(ErrorTest, LongTextIsCutTo127AndShortTextZeroFills)
{
	std::string longtext(200, 'x');
	kel_werrstr("%s", longtext.c_str());
	EXPECT_EQ(wholebuf(), padded(std::string(127, 'x')));

	// Written over 127 x's, "short" and its terminator take bytes 0 to 5; without the zero-fill,
	// 121 x's would remain behind them.
	kel_werrstr("short");
	EXPECT_EQ(wholebuf(), padded("short"));
}

TEST(ErrorTest, ErrstrExchanges)
{
	kel_werrstr("text B");
	char buf[KEL_ERRMAX] = "text A";

	kel_errstr(buf, sizeof buf);

	EXPECT_EQ(std::string(buf, sizeof buf), padded("text B"));
	EXPECT_EQ(errno, KEL_ERRMARK);
	EXPECT_EQ(wholebuf(), padded("text A"));
}

TEST(ErrorTest, ErrstrTakesSystemErrorAndCutsLongCallerText)
{
	// Only errno is set here, so the exchange has to turn it into text before handing the old
	// error out.
	errno = ENOENT;
	std::string mine(150, 'm');
	std::vector<char> buf(mine.begin(), mine.end());
	buf.push_back('\0');

	kel_errstr(buf.data(), static_cast<int>(buf.size()));

	EXPECT_STREQ(buf.data(), strerror(ENOENT));
	EXPECT_EQ(errno, KEL_ERRMARK);
	EXPECT_EQ(wholebuf(), padded(std::string(127, 'm')));
}

TEST(ErrorTest, RerrstrCopiesWithinN)
{
	struct Case {
		int n;
		std::string expect; // the whole 24-byte buffer afterwards
	};
	// The lengths are given because the literals hold a zero that would otherwise end them. n
	// includes the terminator: 5 leaves room for "no p", 17 fits the 16 letters exactly, and 24
	// zeroes the 8 bytes left over. The '#' bytes past n must stay untouched.
	const std::vector<Case> cases = {
		{1, std::string(1, '\0') + std::string(23, '#')},
		{5, std::string("no p\0", 5) + std::string(19, '#')},
		{17, std::string("no port provided\0", 17) + std::string(7, '#')},
		{24, padded("no port provided", 24)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.n);
		kel_werrstr("no port provided");
		std::array<char, 24> buf;
		buf.fill('#');
		kel_rerrstr(buf.data(), c.n);
		EXPECT_EQ(std::string(buf.data(), buf.size()), c.expect);
		EXPECT_STREQ(kel_errbuf(), "no port provided");
	}
}

// The hook is a function pointer taking a va_list, so a variadic wrapper has to build one. The
// string returned is the caller's to free.
char *
callvsmprint(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *s = kel_vsmprint(fmt, ap);
	va_end(ap);
	return s;
}

int
callvsnprint(char *buf, int n, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = kel_vsnprint(buf, n, fmt, ap);
	va_end(ap);
	return r;
}

TEST(ErrorTest, DefaultFormatters)
{
	char *s = callvsmprint("%s walked %d of %u", "fid", 3, 16u);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "fid walked 3 of 16");
	free(s);

	char buf[8];
	// The result is the full length, 11 for "12345 bytes", although only 7 characters and the
	// terminator fit in buf.
	EXPECT_EQ(callvsnprint(buf, sizeof buf, "%d bytes", 12345), 11);
	EXPECT_STREQ(buf, "12345 b");
}

// A replacement that writes every byte it is given and no terminator.
int
fillhook(char *buf, int n, const char *, va_list)
{
	memset(buf, 'h', static_cast<size_t>(n));
	return n;
}

TEST(ErrorTest, WerrstrFormatsThroughTheHook)
{
	auto saved = kel_vsnprint;
	kel_vsnprint = fillhook;
	kel_werrstr("ignored %d", 1);
	// The hook is global, so it is put back before the checks; left in place it would format the
	// errors of later tests too.
	kel_vsnprint = saved;

	// The hook leaves no terminator, so the zero in the last byte has to come from kel_werrstr.
	EXPECT_EQ(wholebuf(), padded(std::string(127, 'h')));
}

// What kel_errno makes of the texts servers and the library send.
TEST(ErrnoTest, TextsMapToErrno)
{
	// Some rows carry a name before or after the known phrase, as in "'notes' file does not exist"
	// and "file not found: notes", so comparing whole texts for equality would not be enough.
	// Unknown and empty texts give EIO.
	struct {
		const char *text;
		int code;
	} rows[] = {
		// kelfs, exactly as it sends them
		{"file does not exist", ENOENT},
		{"permission denied", EACCES},
		{"file exists", EEXIST},
		{"is a directory", EISDIR},
		{"not a directory", ENOTDIR},
		{"directory not empty", ENOTEMPTY},
		{"illegal name", EINVAL},
		{"too many fids", EMFILE},
		{"read-only file system", EROFS},
		{"no space left on device", ENOSPC}, // kelfs's strerror fallback
		// Plan 9 and plan9port
		{"file already exists", EEXIST},
		{"directory is not empty", ENOTEMPTY},
		{"'notes' file does not exist", ENOENT},
		{"file not found", ENOENT},
		// the library's own
		{"timed out", ETIMEDOUT},
		{"unexpected eof", ECONNRESET},
		{"broken pipe", EPIPE},
		{"bad handle", EBADF},
		{"bad count", EINVAL},
		{"file not found: notes", ENOENT},
		{"connect: Connection refused", ECONNREFUSED},
		{"rename across directories needs 9P2000.L", EXDEV},
		{"not in 9P2000", EOPNOTSUPP},
		{"unsupported 9P version: 9P2000.u", EINVAL},
		// unknown
		{"the cat sat on the keyboard", EIO},
		{"", EIO},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.text);
		kel_werrstr("%s", r.text);
		EXPECT_EQ(kel_errno(), r.code);
		EXPECT_EQ(errno, KEL_ERRMARK) << "kel_errno must leave errno alone";
	}
}

// A system call's failure is its own errno; EINTR stays EINTR.
TEST(ErrnoTest, SystemFailuresKeepTheirErrno)
{
	EXPECT_EQ(close(-1), -1);
	// kel_errno is asked before anything has fetched the text, so the code must come from errno
	// and not from an older message.
	EXPECT_EQ(kel_errno(), EBADF);
	errno = EINTR;
	EXPECT_EQ(kel_errno(), EINTR);
	EXPECT_STREQ(kel_errbuf(), "interrupted");
}

// A server's refusal always has a text, and an errno in range.
TEST(ErrnoTest, ServerRefusalsHaveATextAndAnErrno)
{
	// Codes 1 to 4095 count as errnos. The rows at 0 and 4096 sit just outside that range and give
	// EIO with the number in the text; 0x80000000 must print as unsigned, 2147483648.
	struct {
		uint8_t type;
		const char *ename;
		uint32_t ecode;
		const char *text;
		int code;
	} rows[] = {
		{Rlerror, nullptr, ENOENT, "No such file or directory", ENOENT},
		{Rlerror, nullptr, 4095, "Unknown error 4095", 4095},
		{Rlerror, nullptr, 0, "server error 0", EIO},
		{Rlerror, nullptr, 4096, "server error 4096", EIO},
		{Rlerror, nullptr, 100000, "server error 100000", EIO},
		{Rlerror, nullptr, 0x80000000u, "server error 2147483648", EIO},
		{Rerror, "file does not exist", 0, "file does not exist", ENOENT},
		{Rerror, "", 0, "server error", EIO},
		{Rerror, nullptr, 0, "server error", EIO},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.text);
		Fcall rx{};
		rx.type = r.type;
		rx.ename = const_cast<char *>(r.ename);
		rx.ecode = r.ecode;
		// A known earlier error makes it show if replyerror leaves the old text standing, as it
		// might for an empty or null ename.
		kel_werrstr("before");
		EXPECT_TRUE(kel::replyerror(&rx));
		EXPECT_STREQ(kel_errbuf(), r.text);
		EXPECT_EQ(kel_errno(), r.code);
	}
}

// Clean-up inside SavedErrno's scope leaves the error as it was: text,
// errno and the code kel_errno gives.
TEST(ErrnoTest, SavedErrnoKeepsTheWholeError)
{
	Fcall rx{};
	rx.type = Rlerror;
	rx.ecode = EACCES;
	kel::replyerror(&rx);
	{
		kel::SavedErrno keep;
		kel_werrstr("unexpected eof");
		// The scope now has both a new text and a new errno, and its end must undo the two
		// together.
		EXPECT_EQ(close(-1), -1);
	}
	EXPECT_STREQ(kel_errbuf(), strerror(EACCES));
	EXPECT_EQ(kel_errno(), EACCES);
	// This time the error exists only in errno, while the buffer still holds the EACCES text.
	// Restoring errno is what lets kel_errbuf produce the EBADF text afterwards; the marker left
	// by kel_werrstr would hide it.
	EXPECT_EQ(close(-1), -1);
	{
		kel::SavedErrno keep;
		kel_werrstr("unexpected eof");
	}
	EXPECT_EQ(kel_errno(), EBADF);
	EXPECT_STREQ(kel_errbuf(), strerror(EBADF));
}

} // namespace
