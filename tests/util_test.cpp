// Allocation helpers, the fatal reports and the string helpers.
#include "kel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;
using ::testing::ExitedWithCode;
using ::testing::StrEq;

namespace {

// In the dying child: make descriptor 1 the stream the death test checks
// and send descriptor 2 to /dev/null, so the expected text only matches
// when it was written to standard output.
void
stdouttochecked()
{
	// Text still buffered has to leave through the old descriptor 1. After the dup2 it would land
	// in the checked stream and break the exact match.
	fflush(stdout);
	// Descriptor 1 must take its copy of 2 before 2 is pointed at /dev/null, or both would end up
	// there.
	dup2(2, 1);
	int null = open("/dev/null", O_WRONLY);
	dup2(null, 2);
}

// In the dying child: cap the address space just above what is mapped now
// and use up the rest, down to the last small chunk, so that the next
// allocation of any size fails.
void
exhaustmemory()
{
	long pages = 0;
	if (FILE *f = fopen("/proc/self/statm", "r")) {
		if (fscanf(f, "%ld", &pages) != 1)
			pages = 0;
		fclose(f);
	}
	// The first field of statm is the total mapped size in pages, so 5000 pages of 4096 bytes give
	// a cap of 20480000 + 33554432 = 54034432 bytes. If the file can't be read, pages stays 0 and
	// the cap is 32 MiB flat.
	rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (32u << 20);
	struct rlimit rl = {cap, cap};
	setrlimit(RLIMIT_AS, &rl);
	// Through a volatile, or the compiler drops the unused allocations.
	static void *volatile hold;
	// A size is repeated until it fails and only then halved, so smaller requests fill the gaps
	// that larger ones leave. A failure at 1 byte makes size 0 and ends the loop. Nothing is
	// freed.
	for (size_t size = 1u << 20; size > 0;) {
		hold = malloc(size);
		if (hold == nullptr)
			size /= 2;
	}
}

struct AllocCase {
	const char *what;
	std::function<void()> call;
	const char *report;
};

TEST(UtilDeathTest, ExhaustionReportsOnStdoutAndExits)
{
#ifdef KEL_SANITIZED
	GTEST_SKIP() << "address-space limits do not work under sanitizers";
#endif
	// This style runs each death statement in a freshly executed copy of the test program, so the
	// limit and the used-up memory stay in that child.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Each report gives the size asked for: 4294967295 must print as unsigned, and the strdup case
	// counts 10 characters without the terminator.
	const std::vector<AllocCase> cases = {
		{"malloc 64", [] { kel_emalloc(64); }, "libkel: fatal: Could not malloc() 64 bytes\n"},
		{"mallocz 0", [] { kel_emallocz(0); }, "libkel: fatal: Could not malloc() 0 bytes\n"},
		{"malloc max", [] { kel_emalloc(4294967295u); },
		 "libkel: fatal: Could not malloc() 4294967295 bytes\n"},
		{"realloc", [] { kel_erealloc(nullptr, 100000); },
		 "libkel: fatal: Could not realloc() 100000 bytes\n"},
		{"strdup", [] { kel_estrdup("0123456789"); }, "libkel: fatal: Could not strdup() 10 bytes\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EXIT(
			{
				stdouttochecked();
				exhaustmemory();
				c.call();
			},
			ExitedWithCode(1), StrEq(c.report));
	}
}

TEST(UtilTest, AllocationHelpersSucceed)
{
	auto *z = static_cast<unsigned char *>(kel_emallocz(300));
	EXPECT_EQ(std::vector<unsigned char>(z, z + 300), std::vector<unsigned char>(300, 0));

	// Marks the block so that the check after growing it shows the contents were carried over.
	memcpy(z, "keep", 4);
	z = static_cast<unsigned char *>(kel_erealloc(z, 100000));
	EXPECT_EQ(memcmp(z, "keep", 4), 0);

	// A zero size is not exhaustion, even where realloc(p, 0) frees p.
	z = static_cast<unsigned char *>(kel_erealloc(z, 0));
	EXPECT_NE(z, nullptr);
	free(z);
	void *m = kel_emalloc(0);
	EXPECT_NE(m, nullptr);
	free(m);

	char *s = kel_estrdup("walk/me");
	EXPECT_STREQ(s, "walk/me");
	free(s);
}

struct EprintCase {
	const char *what;
	std::function<void()> call;
	const char *text;
};

TEST(UtilDeathTest, EprintWritesStderrAndExits)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Only a colon that ends the format adds the errno text; "a: b" doesn't, even with errno set.
	// A newline is added regardless, so "stuck\n" ends in two.
	const std::vector<EprintCase> cases = {
		{"errno text",
		 [] {
			 // Set inside the lambda so that it happens in the child, right before the call that
			 // reads it.
			 errno = ENOENT;
			 kel_eprint("can't open %s:", "/n/x");
		 },
		 "libkel: fatal: can't open /n/x: No such file or directory\n"},
		{"no colon",
		 [] {
			 errno = ENOENT;
			 kel_eprint("bad count %d", 3);
		 },
		 "libkel: fatal: bad count 3\n"},
		{"own newline", [] { kel_eprint("stuck\n"); }, "libkel: fatal: stuck\n\n"},
		{"colon inside",
		 [] {
			 errno = EBADF;
			 kel_eprint("a: b");
		 },
		 "libkel: fatal: a: b\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EXIT(c.call(), ExitedWithCode(1), StrEq(c.text));
	}
}

struct TokenizeCase {
	std::string in;
	uint32_t reslen;
	std::vector<std::string> tokens;
	std::string after; // the whole string afterwards, NULs included
};

TEST(UtilTest, Tokenize)
{
	// Runs of separators yield no empty tokens. When reslen is reached, the last token keeps the
	// rest unsplit: "a/b/c" with 2 gives "a" and "b/c", and only the first slash becomes NUL.
	const std::vector<TokenizeCase> cases = {
		{"/a//b/", 16, {"a", "b"}, "\0a\0\0b\0"s},
		{"a/b/c", 2, {"a", "b/c"}, "a\0b/c"s},
		{"//a/b//", 1, {"a/b//"}, "\0\0a/b//"s},
		{"abc", 16, {"abc"}, "abc"},
		{"", 16, {}, ""},
		{"///", 16, {}, "\0\0\0"s},
		{"a/b", 0, {}, "a/b"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("\"" + c.in + "\" reslen " + std::to_string(c.reslen));
		std::vector<char> str(c.in.begin(), c.in.end());
		str.push_back('\0');
		char *untouched = reinterpret_cast<char *>(0x1);
		// A marker that is compared but never dereferenced. With 17 entries and reslen at most 16,
		// a write past the limit shows up.
		std::array<char *, 17> res;
		res.fill(untouched);

		uint32_t n = kel_tokenize(res.data(), c.reslen, str.data(), '/');

		// Has to stop the test on a mismatch, since the loop below indexes c.tokens up to n.
		ASSERT_EQ(n, c.tokens.size());
		for (uint32_t i = 0; i < n; i++)
			EXPECT_STREQ(res[i], c.tokens[i].c_str());
		for (size_t i = n; i < res.size(); i++)
			EXPECT_EQ(res[i], untouched) << "entry " << i;
		EXPECT_EQ(std::string(str.data(), c.in.size()), c.after);
	}
}

struct StrlcatCase {
	// The # filler makes any write beyond the expected bytes visible.
	std::string before; // 12 bytes of buffer
	const char *src;
	uint32_t size;
	uint32_t result;
	std::string after;
};

TEST(UtilTest, Strlcat)
{
	// The result is the length before, counted no further than size, plus the length of src. "abc"
	// and "defgh" at size 8 give 8, and a result of at least size means truncation. "abcdefgh" has
	// no NUL within size 4, so the result is 4 + 3 = 7 and the buffer stays as it was.
	const std::vector<StrlcatCase> cases = {
		{"abc\0########"s, "defgh", 8, 8, "abcdefg\0####"s},
		{"abc\0########"s, "defg", 8, 7, "abcdefg\0####"s},
		{"abc\0########"s, "de", 8, 5, "abcde\0######"s},
		{"abc\0########"s, "de", 4, 5, "abc\0########"s},
		{"abc\0########"s, "", 8, 3, "abc\0########"s},
		{"\0###########"s, "abcdef", 4, 6, "abc\0########"s},
		{"xyz\0########"s, "hello", 0, 5, "xyz\0########"s},
		{"abcdefgh####"s, "xyz", 4, 7, "abcdefgh####"s},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("src \"" + std::string(c.src) + "\" size " + std::to_string(c.size));
		ASSERT_EQ(c.before.size(), 12u);
		std::array<char, 12> buf;
		memcpy(buf.data(), c.before.data(), buf.size());

		EXPECT_EQ(kel_strlcat(buf.data(), c.src, c.size), c.result);
		EXPECT_EQ(std::string(buf.data(), buf.size()), c.after);
	}
}

} // namespace
