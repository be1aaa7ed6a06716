// kel end to end: the command-line client run as a program against kelfs on
// a temporary tree, with its standard input, output and error on pipes.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <map>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "diod_runner.h"
#include "hostile.h"
#include "kel.h"
#include "kelfs_runner.h"
#include "peer.h"
#include "run.h"

// Runs the kel binary as a child process and judges it by exit status, exact output and what the
// served tree holds afterwards. Every run goes through runkel(), which sets the child's
// environment and deadline; the KelTest fixture starts a Kelfs for the test and its kel() puts
// that server's address in front of the arguments. Where a test must see the raw requests or send
// bad replies, HandServer answers in the test's own thread while kel runs from a Background one,
// so the result may be read only after the join. Diod and HostileServer stand in where 9P2000.L or
// short reads are needed.
extern char **environ;

namespace {

using keltest::Kelfs;
using keltest::Ran;
using keltest::slurp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDeadline = 20s; // for one run of kel, however slow the sanitizers make it

// ---- Running the program -----------------------------------------------------------

struct Options {
	std::string in;                     // standard input
	std::optional<std::string> keladdr; // $KELADDR; unset when empty
	std::string outfile;                // standard output to this file, not a pipe
};

Options
input(std::string in)
{
	Options o;
	o.in = std::move(in);
	return o;
}

Options
keladdr(std::string addr)
{
	Options o;
	o.keladdr = std::move(addr);
	return o;
}

Options
outputto(std::string path)
{
	Options o;
	o.outfile = std::move(path);
	return o;
}

// The caller's environment less KELADDR, plus the one asked for.
std::vector<std::string>
environment(const Options &opt)
{
	std::vector<std::string> env;
	// The caller's own KELADDR is dropped so that a test which sets none cannot reach some other
	// server. The eight characters compared include the '=', so a variable whose name merely
	// starts with KELADDR is kept.
	for (char **e = environ; *e != nullptr; e++)
		if (strncmp(*e, "KELADDR=", 8) != 0)
			env.emplace_back(*e);
	// Only a disengaged optional leaves the variable out; an engaged empty string would still be
	// passed on, as "KELADDR=".
	if (opt.keladdr)
		env.push_back("KELADDR=" + *opt.keladdr);
	return env;
}

// Runs kel with args; never waits past the deadline (it is killed then).
Ran
runkel(std::vector<std::string> args, const Options &opt = {})
{
	keltest::RunOptions ro;
	ro.in = opt.in;
	ro.outfile = opt.outfile;
	ro.env = environment(opt);
	ro.deadline = kDeadline;
	return keltest::run(KEL_BIN, std::move(args), ro);
}

// ---- Host files ------------------------------------------------------------------------

// Every byte value, NUL included, in an order that shows a misplaced chunk.
std::string
pattern(size_t n)
{
	std::string s(n, '\0');
	// As 131 is odd, i * 131 steps through all 256 byte values before it repeats. Adding i / 251
	// breaks that period of 256: byte 0 is 0, but byte 256 is 1, so data moved by a multiple of
	// 256 bytes still differs.
	for (size_t i = 0; i < n; i++)
		s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
	return s;
}

// Gives each test a fresh server and tree. Tests arrange and check files on the host side through
// fs and act on them through kel().
class KelTest : public testing::Test {
protected:
	void
	SetUp() override
	{
		ASSERT_TRUE(fs.start()) << fs.error();
	}

	// kel -a <the server> args...
	Ran
	kel(std::vector<std::string> args, const Options &opt = {})
	{
		// The address goes in front because kel's own options come before the verb: {"ls", "/d"}
		// becomes -a, the address, ls, /d.
		args.insert(args.begin(), {"-a", fs.address()});
		return runkel(std::move(args), opt);
	}

	void
	chmod(const std::string &rel, mode_t mode)
	{
		// The :: is needed, since plain chmod inside the class names this method. A failed ASSERT
		// returns from this helper only; the test that called it goes on and is reported as
		// failed.
		ASSERT_EQ(::chmod(fs.path(rel).c_str(), mode), 0);
	}

	// This member shares its name with the namespace alias. A name before :: is looked up as a
	// namespace or type only, so fs::exists finds std::filesystem while fs.path finds this server.
	Kelfs fs;
};

// ---- Files -------------------------------------------------------------------------------

TEST_F(KelTest, WriteReplacesContentsAndReadGivesEveryByteBack)
{
	ASSERT_TRUE(fs.put("f", std::string(40000, 'x'))); // longer than what replaces it
	// This makes 25504 bytes against the 40000 already in the file, so a write that failed to
	// truncate would leave 14496 x's at the end.
	std::string data = pattern(3 * 8168 + 1000);       // several iounits

	Ran w = kel({"write", "/f"}, input(data));
	ASSERT_EQ(w.status, 0) << w;
	EXPECT_EQ(w.out + w.err, "");
	EXPECT_EQ(slurp(fs.path("f")), data) << "truncated, then written in order";

	Ran r = kel({"read", "f"});
	ASSERT_EQ(r.status, 0) << r;
	EXPECT_EQ(r.err, "");
	// Compared inside EXPECT_TRUE so that a mismatch reports the two sizes rather than printing 25
	// KB of binary data.
	EXPECT_TRUE(r.out == data) << "read back " << r.out.size() << " bytes of " << data.size();

	Ran empty = kel({"write", "/f"});
	ASSERT_EQ(empty.status, 0) << empty;
	EXPECT_EQ(slurp(fs.path("f")), "") << "empty input leaves an empty file";
}

TEST_F(KelTest, LsListsEntriesSortedWithModeLengthAndName)
{
	ASSERT_TRUE(fs.put("d/beta", "hello, world"));
	ASSERT_TRUE(fs.put("d/alpha", ""));
	ASSERT_TRUE(fs.put("d/sub/x", "x"));
	chmod("d", 0755);
	chmod("d/beta", 0640);
	chmod("d/alpha", 0755);
	chmod("d/sub", 0750);

	// Lengths are padded to the widest in the listing: beta's 12 turns the other lengths into "
	// 0", while a listing of one-digit lengths has no padding. Directories gain a trailing slash,
	// and a file named as the argument is shown by the path as given, not by its last element.
	struct {
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
		{{"ls", "/d"},
		 "--rwxr-xr-x  0 alpha\n"
		 "--rw-r----- 12 beta\n"
		 "d-rwxr-x---  0 sub/\n"},
		{{"ls", "d/"}, "--rwxr-xr-x  0 alpha\n--rw-r----- 12 beta\nd-rwxr-x---  0 sub/\n"},
		{{"ls"}, "d-rwxr-xr-x 0 d/\n"},
		{{"ls", "/d/beta"}, "--rw-r----- 12 /d/beta\n"},
		{{"ls", "/d/sub"}, "--rw-r--r-- 1 x\n"},
	};
	// Sets the mode the last case expects. It has to come before the loop, which is where kel
	// first looks at the tree.
	chmod("d/sub/x", 0644);
	for (const auto &c : cases) {
		Ran r = kel(c.args);
		EXPECT_EQ(r.status, 0) << c.args.back() << "\n" << r;
		EXPECT_EQ(r.out, c.out) << c.args.back();
		EXPECT_EQ(r.err, "");
	}
}

// A directory too big for one read comes in several, each of whole entries.
TEST_F(KelTest, LsReadsALargeDirectoryInFull)
{
	std::vector<std::string> names;
	for (int i = 0; i < 300; i++) {
		// The three-digit zero padding makes byte order the same as number order, so names is
		// already in the order ls must sort into. A name is 47 characters, so 300 of them take
		// 14100 bytes, more than the 8192 checked below.
		char name[64];
		snprintf(name, sizeof name, "entry-%03d-with-a-name-long-enough-to-fill-reads", i);
		names.emplace_back(name);
		ASSERT_TRUE(fs.put(std::string("big/") + name, ""));
	}
	Ran r = kel({"ls", "/big"});
	ASSERT_EQ(r.status, 0) << r;
	ASSERT_GT(r.out.size(), 8192u) << "the listing should need more than one read";
	std::istringstream lines(r.out);
	std::string line;
	std::vector<std::string> listed;
	// Takes what follows the last space as the name, which works because these names contain no
	// spaces.
	while (std::getline(lines, line))
		listed.push_back(line.substr(line.rfind(' ') + 1));
	EXPECT_EQ(listed, names);
}

// Splits at the first space only, so a value may hold spaces itself: "qid 0x00 5 7" gives qid the
// value "0x00 5 7". A line without a space becomes a key with an empty value, and a repeated key
// keeps its last value.
std::map<std::string, std::string>
fields(const std::string &text)
{
	std::map<std::string, std::string> m;
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line)) {
		auto sp = line.find(' ');
		m[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
	}
	return m;
}

// Gives the number in decimal when the user has no passwd entry, as can happen in a container, so
// the tests expect the same fallback from kel.
std::string
owner(uid_t uid)
{
	passwd *pw = getpwuid(uid);
	return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string
group(gid_t gid)
{
	// The word struct is required: inside this function, plain group names the function itself.
	struct group *gr = getgrgid(gid);
	return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

TEST_F(KelTest, StatPrintsEveryFieldOnItsOwnLine)
{
	ASSERT_TRUE(fs.put("d/s", "12345"));
	chmod("d/s", 0640);
	chmod("d", 0755);
	struct stat host;
	ASSERT_EQ(::stat(fs.path("d/s").c_str(), &host), 0);

	Ran r = kel({"stat", "/d/s"});
	ASSERT_EQ(r.status, 0) << r;
	auto f = fields(r.out);
	// The count catches a line added or dropped, which the lookups by name below would miss.
	// Indexing a map adds absent keys, so it is taken before them.
	EXPECT_EQ(f.size(), 9u) << r.out;
	EXPECT_EQ(f["name"], "s");
	EXPECT_EQ(f["length"], "5");
	EXPECT_EQ(f["mode"], "0640");
	EXPECT_EQ(f["mtime"], std::to_string(host.st_mtime));
	EXPECT_EQ(f["uid"], owner(host.st_uid));
	EXPECT_EQ(f["gid"], group(host.st_gid));
	EXPECT_EQ(f["muid"], owner(host.st_uid));
	// rfind with position 0 can match only at the start, so this is a prefix test; the same form
	// is used for other prefixes below.
	EXPECT_EQ(f["qid"].rfind("0x00 ", 0), 0u) << f["qid"];
	EXPECT_EQ(std::count(f["qid"].begin(), f["qid"].end(), ' '), 2) << "type version path";

	Ran d = kel({"stat", "d"});
	ASSERT_EQ(d.status, 0) << d;
	auto g = fields(d.out);
	EXPECT_EQ(g["name"], "d");
	EXPECT_EQ(g["length"], "0");
	// DMDIR is the top bit of a 32-bit mode, 0x80000000, which is 020000000000 in octal; with 0755
	// added it reads 020000000755.
	EXPECT_EQ(g["mode"], "020000000755") << "DMDIR and the permissions, in octal";
	EXPECT_EQ(g["qid"].rfind("0x80 ", 0), 0u) << g["qid"];
}

// Each step runs after the one before, on the same tree.
TEST_F(KelTest, CreateMkdirAndRmRoundTrip)
{
	auto isdir = [&](const std::string &rel) { return fs::is_directory(fs.path(rel)); };
	auto isfile = [&](const std::string &rel) { return fs::is_regular_file(fs.path(rel)); };
	auto gone = [&](const std::string &rel) { return !fs::exists(fs.path(rel)); };
	// The after check looks at the host tree, and for a step that fails it shows that nothing
	// changed. Order matters: rm /n is refused while n/f is inside it, then works once f has been
	// removed.
	struct {
		std::vector<std::string> args;
		int status;
		std::function<bool()> after;
		const char *err; // in its error line, for status 1
	} steps[] = {
		{{"mkdir", "/n"}, 0, [&] { return isdir("n"); }, ""},
		{{"create", "n/f"},
		 0,
		 [&] { return isfile("n/f") && fs::file_size(fs.path("n/f")) == 0; },
		 ""},
		{{"create", "/n/f"}, 1, [&] { return isfile("n/f"); }, "file exists"},
		{{"mkdir", "/n"}, 1, [&] { return isdir("n"); }, "file exists"},
		{{"rm", "/n"}, 1, [&] { return isdir("n"); }, "kel: remove /n: "},
		{{"rm", "/n/f"}, 0, [&] { return gone("n/f"); }, ""},
		{{"rm", "n"}, 0, [&] { return gone("n"); }, ""},
	};
	ASSERT_TRUE(fs.put("keep", "contents"));
	for (const auto &s : steps) {
		std::string what = s.args[0] + " " + s.args[1];
		Ran r = kel(s.args);
		EXPECT_EQ(r.status, s.status) << what << "\n" << r;
		EXPECT_TRUE(s.after()) << what;
		EXPECT_EQ(r.out, "") << what;
		if (s.status == 0)
			EXPECT_EQ(r.err, "") << what;
		else
			EXPECT_NE(r.err.find(s.err), std::string::npos) << what << "\n" << r;
	}

	Ran r = kel({"create", "keep"});
	EXPECT_EQ(r.status, 1) << r;
	EXPECT_EQ(slurp(fs.path("keep")), "contents") << "create never truncates";
}

// Verbs that take a path take several, and go on past one that fails.
TEST_F(KelTest, VerbsTakeSeveralPaths)
{
	ASSERT_TRUE(fs.put("a/x", "1"));
	ASSERT_TRUE(fs.put("b/y", "22"));
	Ran ls = kel({"ls", "/a", "b"});
	EXPECT_EQ(ls.status, 0) << ls;
	// With several paths, each listing is headed by its path and a colon, with a blank line
	// between them. The argument b is headed /b because kel reads paths from the root.
	EXPECT_EQ(ls.out, "/a:\n--rw-r--r-- 1 x\n\n/b:\n--rw-r--r-- 2 y\n");
	Ran cat = kel({"read", "/a/x", "/b/y"});
	EXPECT_EQ(cat.out, "122");
	Ran st = kel({"stat", "/a/x", "/missing", "/b/y"});
	// The exit status remembers the one failure even though the paths before and after it were
	// printed.
	EXPECT_EQ(st.status, 1) << st;
	EXPECT_NE(st.out.find("name x\n"), std::string::npos) << st.out;
	EXPECT_NE(st.out.find("name y\n"), std::string::npos) << st.out;
	EXPECT_EQ(st.err, "kel: stat /missing: file does not exist\n");
	Ran mk = kel({"mkdir", "/c", "/d"});
	EXPECT_EQ(mk.status, 0) << mk;
	Ran rm = kel({"rm", "/a/x", "/c", "/d"});
	EXPECT_EQ(rm.status, 0) << rm;
	EXPECT_FALSE(fs::exists(fs.path("a/x")));
	EXPECT_FALSE(fs::exists(fs.path("c")));
}

// write -c makes the file when it is missing; without -c that fails.
TEST_F(KelTest, WriteDashCCreates)
{
	Ran no = kel({"write", "/notes"}, input("notes\n"));
	EXPECT_EQ(no.status, 1) << no;
	Ran yes = kel({"write", "-c", "/notes"}, input("notes\n"));
	EXPECT_EQ(yes.status, 0) << yes;
	EXPECT_EQ(slurp(fs.path("notes")), "notes\n");
	Ran again = kel({"write", "-c", "/notes"}, input("short"));
	EXPECT_EQ(again.status, 0) << again;
	EXPECT_EQ(slurp(fs.path("notes")), "short") << "an existing file is truncated, not made anew";
}

// ---- Failures ----------------------------------------------------------------------------

TEST_F(KelTest, FailuresSayWhatAndWhyAndExitOne)
{
	ASSERT_TRUE(fs.put("d/a", "a"));
	std::string nosock = "unix!" + fs.dir() + "/nosock";
	// The wording depends on where the walk stops. In 9P a walk that fails at its first name gets
	// an error reply, as for /missing; one that fails later gets a reply with fewer qids and no
	// text, so /d/missing is reported with the name that was not found.
	struct {
		std::vector<std::string> args;
		std::string line; // the whole of standard error
	} cases[] = {
		{{"read", "/missing"}, "kel: open /missing: file does not exist\n"},
		{{"write", "/missing"}, "kel: open /missing: file does not exist\n"},
		{{"stat", "/missing"}, "kel: stat /missing: file does not exist\n"},
		{{"ls", "missing"}, "kel: stat /missing: file does not exist\n"},
		{{"rm", "/missing"}, "kel: remove /missing: file does not exist\n"},
		{{"create", "/missing/f"}, "kel: create /missing/f: file does not exist\n"},
		{{"read", "/d/missing"}, "kel: open /d/missing: file not found: missing\n"},
		{{"create", "/"}, "kel: create /: bad path\n"},
		{{"read", "/d"}, "kel: read /d: is a directory\n"},
		{{"-a", nosock, "ls"}, "kel: mount " + nosock + ": "},
	};
	for (const auto &c : cases) {
		Ran r = kel(c.args);
		EXPECT_EQ(r.status, 1) << r;
		EXPECT_EQ(r.out, "");
		// Compared as a prefix because the mount case leaves out the reason that follows the
		// address. The newline count then holds kel to a single line.
		EXPECT_EQ(r.err.substr(0, c.line.size()), c.line);
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
	}
}

// A mistake is named first, then where to read more; nothing is dialed.
TEST_F(KelTest, BadArgumentsSayWhyAndExitTwo)
{
	struct {
		std::vector<std::string> args;
		std::string why;
	} cases[] = {
		{{}, "no command"},
		{{"frob", "/x"}, "unknown command frob"},
		{{"-x", "ls"}, "unknown option -x"},
		{{"read"}, "path is required"},
		{{"rm"}, "path is required"},
		{{"ls", "-x", "/"}, "The following argument was not expected: -x"},
		{{"write", "/a", "/b"}, "The following argument was not expected: /b"},
		{{"ln", "/t", "/p"}, "-s is required"},
		{{"readlink"}, "path is required"},
		{{"df", "/x"}, "The following argument was not expected: /x"},
		{{"-t", "soon", "ls"},
		 "-t soon: not a duration: want a number and ms, s, m or h (bare: seconds)"},
		{{"-t", "0.5ms", "ls"}, "-t 0.5ms: finer than a millisecond"},
		{{"-t", "597h", "ls"}, "-t 597h: out of range: at most 596h"},
		{{"-m", "big", "ls"}, "-m big: not a size: want bytes, or a number and K, M or G"},
		{{"-m", "64MB", "ls"}, "-m 64MB: not a size"},
		{{"-m", "24", "ls"}, "-m 24: out of range: want 25 to 16M"},
		{{"-m", "17M", "ls"}, "-m 17M: out of range: want 25 to 16M"},
		{{"-P", "9P2001", "ls"}, "-P 9P2001: not 9P2000 or 9P2000.L"},
		{{"-a"}, "-a: 1 required TEXT missing"},
		{{"mv", "/a"}, "to is required"},
		{{"chmod", "/a"}, "path is required"},
		{{"chmod", "999", "/a"}, "bad mode: 999"},
		{{"chmod", "1777", "/a"}, "bad mode: 1777"},
		{{"chmod", "rwx", "/a"}, "bad mode: rwx"},
	};
	for (const auto &c : cases) {
		// Uses runkel() and not kel(), so that the first case really has no arguments. The address
		// of a live server comes through KELADDR instead, so a kel that dialed before checking its
		// arguments would connect and show up in the log checked after the loop.
		Ran r = runkel(c.args, keladdr(fs.address()));
		EXPECT_EQ(r.status, 2) << r;
		EXPECT_EQ(r.out, "");
		std::string line = "kel: " + c.why;
		EXPECT_EQ(r.err.substr(0, line.size()), line) << r.err;
		// Everything after the first newline must be this one hint. With no newline at all, npos +
		// 1 wraps to 0 and the whole text is compared, which fails as it should.
		EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "see kel --help\n") << r.err;
	}
	EXPECT_EQ(fs.log().find("kelfs: connection"), std::string::npos) << "nothing was dialed";
}

// Sizes and durations in the one syntax of kel, kelfs and kelfuse.
TEST_F(KelTest, SizesAndDurationsTakeTheirUnits)
{
	ASSERT_TRUE(fs.put("f", "text"));
	// Only the first entry spells out its type, as the element type cannot be deduced from bare
	// braces. Suffixes are taken in either case, as 64K and 1m show, and a bare number is seconds,
	// so 1.5 and 1500ms are the same time.
	for (std::vector<std::string> args : {std::vector<std::string>{"-m", "64K", "-t", "2s"},
					      {"-m", "1m", "-t", "1.5"},
					      {"-t", "0"},
					      {"-m", "4096", "-t", "1h"},
					      {"-m", "16M", "-t", "1500ms"}}) {
		args.insert(args.end(), {"read", "/f"});
		Ran r = kel(args);
		EXPECT_EQ(r.status, 0) << r;
		EXPECT_EQ(r.out, "text") << args[1];
	}
}

TEST(KelVersion, PrintsTheProjectsVersion)
{
	Ran r = runkel({"--version"});
	EXPECT_EQ(r.status, 0) << r;
	EXPECT_EQ(r.out, "kel " + std::string(KEL_PROJECT_VERSION) + "\n");
	EXPECT_EQ(r.err, "");
}

// -P asks for one dialect: a server that answers with the other refuses.
TEST_F(KelTest, DialectAskedForIsTheOneSpoken)
{
	ASSERT_TRUE(fs.put("f", "text"));
	Ran r = kel({"-P", "9P2000.L", "read", "/f"});
	EXPECT_EQ(r.status, 1) << r;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "kel: mount " + fs.address() + ": the server does not speak 9P2000.L\n");
	Ran plain = kel({"-P", "9P2000", "read", "/f"});
	EXPECT_EQ(plain.status, 0) << plain;
	EXPECT_EQ(plain.out, "text");
	// Without -P, kel proposes 9P2000.L but accepts a server that answers 9P2000; the first run
	// fails because -P rules that out.
	Ran fallback = kel({"read", "/f"});
	EXPECT_EQ(fallback.status, 0) << fallback;
	EXPECT_EQ(fallback.out, "text");
}

TEST(KelHelp, PrintsUsageOnStandardOutputAndExitsZero)
{
	for (const char *flag : {"-h", "--help"}) {
		Ran r = runkel({flag});
		EXPECT_EQ(r.status, 0) << flag << "\n" << r;
		EXPECT_EQ(r.err, "") << flag;
		EXPECT_EQ(r.out.rfind("usage: kel [-a address] ", 0), 0u) << r.out;
		for (const char *cmd :
		     {"ls [-l] [path ...]", "write [-c] path", "mv from to", "chmod mode path ...",
		      "ln -s target path", "readlink path", "df", "-t duration", "-P version", "--version"})
			EXPECT_NE(r.out.find(cmd), std::string::npos) << cmd;
	}
}

TEST_F(KelTest, LsLongAddsOwnerGroupAndTime)
{
	ASSERT_TRUE(fs.put("d/f", "12345"));
	ASSERT_TRUE(fs.put("d/sub/x", ""));
	chmod("d/f", 0640);
	chmod("d/sub", 0750);
	// The first element is the access time, left alone by UTIME_OMIT; the second is the
	// modification time ls -l prints. The directory's time is set after d/sub/x is made, because
	// adding an entry would move it again. The child inherits the caller's time zone, yet the
	// expected text is the UTC time.
	timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}}; // 2023-11-14 22:13:20 UTC
	ASSERT_EQ(utimensat(AT_FDCWD, fs.path("d/f").c_str(), times, 0), 0);
	ASSERT_EQ(utimensat(AT_FDCWD, fs.path("d/sub").c_str(), times, 0), 0);
	struct stat host;
	ASSERT_EQ(::stat(fs.path("d/f").c_str(), &host), 0);
	std::string u = owner(host.st_uid), g = group(host.st_gid);

	Ran r = kel({"ls", "-l", "/d"});
	ASSERT_EQ(r.status, 0) << r;
	EXPECT_EQ(r.out, "--rw-r----- " + u + " " + g + " 5 2023-11-14 22:13 f\n" + "d-rwxr-x--- " + u + " "
				 + g + " 0 2023-11-14 22:13 sub/\n");
	EXPECT_EQ(r.err, "");
}

TEST_F(KelTest, MvRenamesAndChmodSetsPermissions)
{
	ASSERT_TRUE(fs.put("d/old", "contents"));
	ASSERT_TRUE(fs.put("d/taken", "other"));
	ASSERT_TRUE(fs.put("d/sub/x", ""));
	// A second name without a slash renames within the same directory, so /d/old with new gives
	// /d/new. The steps share one tree: the file goes from old to new, to taken2 and back to new,
	// and the refused moves in between must leave it there for the next step and for the checks
	// after the loop. chmod on a missing path reports stat, the step that failed.
	struct {
		std::vector<std::string> args;
		int status;
		std::string err; // the start of standard error
	} steps[] = {
		{{"mv", "/d/old", "new"}, 0, ""},
		{{"mv", "d/new", "taken"}, 1, "kel: mv /d/new: "},
		{{"mv", "/d/new", "/d/taken2"}, 0, ""},
		{{"mv", "/d/taken2", "new"}, 0, ""},
		{{"mv", "/d/new", ".."}, 1, "kel: mv /d/new: bad name: .."},
		{{"mv", "/d/new", "/d/sub/new"},
		 1,
		 "kel: mv /d/new: rename across directories needs 9P2000.L"},
		{{"mv", "/d/missing", "x"}, 1, "kel: mv /d/missing: file not found: missing"},
		{{"chmod", "600", "/d/new"}, 0, ""},
		{{"chmod", "0705", "d/sub"}, 0, ""},
		{{"chmod", "644", "/d/missing"}, 1, "kel: stat /d/missing: file not found: missing"},
	};
	for (const auto &s : steps) {
		Ran r = kel(s.args);
		EXPECT_EQ(r.status, s.status) << s.args[0] << " " << s.args[1] << "\n" << r;
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err.rfind(s.err, 0), 0u) << r.err;
	}
	EXPECT_EQ(slurp(fs.path("d/new")), "contents");
	// slurp gives an optional, so this checks that the file is gone and not merely empty.
	EXPECT_FALSE(slurp(fs.path("d/old")));
	EXPECT_EQ(slurp(fs.path("d/taken")), "other");
	struct stat st;
	ASSERT_EQ(::stat(fs.path("d/new").c_str(), &st), 0);
	// The 07777 mask keeps the setuid, setgid and sticky bits in the comparison, so chmod must
	// leave them clear.
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	ASSERT_EQ(::stat(fs.path("d/sub").c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode)) << "chmod keeps the directory a directory";
	EXPECT_EQ(st.st_mode & 07777, 0705u);
}

TEST_F(KelTest, AddressComesFromFlagThenEnvironment)
{
	std::string nosock = "unix!" + fs.dir() + "/nosock";
	ASSERT_TRUE(fs.put("f", "from the server"));
	Ran env = runkel({"read", "/f"}, keladdr(fs.address()));
	EXPECT_EQ(env.status, 0) << env;
	EXPECT_EQ(env.out, "from the server");

	// The environment names a socket nobody listens on, so success shows that the flag wins. The
	// run after it, without the flag, shows that this address does fail when it is used.
	Ran flag = runkel({"-a", fs.address(), "read", "/f"}, keladdr(nosock));
	EXPECT_EQ(flag.status, 0) << flag;
	EXPECT_EQ(flag.out, "from the server");

	Ran bad = runkel({"read", "/f"}, keladdr(nosock));
	EXPECT_EQ(bad.status, 1) << bad;
	EXPECT_EQ(bad.err.rfind("kel: mount " + nosock + ": ", 0), 0u) << bad.err;
}

TEST_F(KelTest, FailedWritesToStandardOutputExitOne)
{
	// Writes to this device fail with "no space left". The 20000 bytes of read are a long output;
	// ls and stat print so little that the error may not appear until buffered output is flushed,
	// and it must still set the exit status.
	if (access("/dev/full", W_OK) != 0)
		GTEST_SKIP() << "no /dev/full";
	ASSERT_TRUE(fs.put("f", pattern(20000)));
	for (const char *cmd : {"read", "ls", "stat"}) {
		Ran r = kel({cmd, "/f"}, outputto("/dev/full"));
		EXPECT_EQ(r.status, 1) << cmd << "\n" << r;
		EXPECT_EQ(r.err.rfind("kel: write standard output: ", 0), 0u) << cmd << "\n" << r.err;
	}
}

// ---- A server that misbehaves ----------------------------------------------------------

using namespace kelpeer;

// Plays the server for one kel on a unix socket, answering by request type;
// the directory read returns dirdata once, then nothing.
class HandServer {
public:
	// Listens from the constructor on, so a kel started afterwards can connect even before serve()
	// is called. If announcing fails, lfd is negative and serve() returns false.
	explicit HandServer(const std::string &sock) : addr("unix!" + sock)
	{
		lfd = kel_announce(addr.c_str());
	}
	~HandServer()
	{
		if (lfd >= 0)
			close(lfd);
	}

	// Serves one connection until kel hangs up; false if none came. A
	// Tstat is refused with staterror when one is given. Every request is
	// kept in seen.
	bool
	serve(const Bytes &dirdata, const std::string &staterror = "")
	{
		pollfd p = {lfd, POLLIN, 0};
		if (lfd < 0 || poll(&p, 1, 20000) != 1)
			return false;
		int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			return false;
		// The peer's framing and deadlines, over the accepted connection.
		dup2(fd, peer.peer_fd());
		// After the dup2 the connection is open under two descriptors. Closing this one leaves it
		// to the peer alone, so that closing the peer's end really ends the connection.
		close(fd);
		bool sentdir = false;
		while (auto req = peer.recv(20s)) {
			seen.push_back(*req);
			uint16_t tag = tag_of(*req);
			switch (type_of(*req)) {
			case Tversion:
				// Answers 9P2000 whatever was proposed, so kel goes on with that dialect's Tstat,
				// Topen and Tread, which are the requests handled here.
				peer.send(rversion(tag, 8192, "9P2000"));
				break;
			case Tattach:
				peer.send(rattach(tag, dirqid));
				break;
			case Twalk:
				// An empty qid list is the right answer only to a walk of no names, so clients of
				// this server must stay at the root, as ls / does.
				peer.send(rwalk(tag, std::vector<Qid>{}));
				break;
			case Tstat:
				if (!staterror.empty())
					peer.send(rerror(tag, staterror));
				else
					peer.send(rstat(tag, statentry(dirstat())));
				break;
			case Topen:
				peer.send(ropen(tag, dirqid, 0));
				break;
			case Tread:
				// kel reads a directory until it gets an empty reply. The request's offset is
				// ignored, so without sentdir the same data would be sent for ever.
				peer.send(rread(tag, sentdir ? Bytes{} : dirdata));
				sentdir = true;
				break;
			case Tclunk:
				peer.send(rclunk(tag));
				break;
			default:
				peer.send(rerror(tag, "unexpected request"));
				break;
			}
		}
		return true; // kel hung up (or went quiet past the deadline: join tells)
	}

	static StatFields
	dirstat()
	{
		StatFields d;
		d.qid = dirqid;
		d.mode = KEL_DMDIR | 0755;
		d.name = "/";
		d.uid = d.gid = d.muid = "glenda";
		return d;
	}

	const std::string addr;
	static constexpr Qid dirqid = {KEL_QTDIR, 0, 1, 0};
	// Raw requests in order of arrival: the Tversion is at 0 and the Tattach at 1. It is filled by
	// the thread that calls serve().
	std::vector<Bytes> seen;

private:
	int lfd = -1;
	ScriptedPeer peer;
};

Bytes
fileentry(const std::string &name)
{
	StatFields f;
	f.qid = {KEL_QTFILE, 0, 2, 0};
	f.mode = 0644;
	f.length = 3;
	f.name = name;
	f.uid = f.gid = f.muid = "glenda";
	return statentry(f);
}

// A read holding an entry that is cut short or whose fields run past its
// size is refused whole, and never read beyond.
TEST(KelMalformedDirectory, StopsAtTheBadEntry)
{
	Bytes good = fileentry("good"), next = fileentry("next");
	Bytes undersized = next;
	undersized[0] = 20; // its size says 20 bytes; its fields need more
	undersized[1] = 0;
	// A whole, valid entry comes first in these reads, yet standard output must stay empty: kel
	// has to check the complete read before it prints any of it. The 30-byte cut falls inside the
	// 41 bytes of fixed fields, before the first string, and the lone byte is half of a two-byte
	// size.
	struct {
		const char *what;
		Bytes dirdata;
	} cases[] = {
		{"entry cut short", good + Bytes(next.begin(), next.begin() + 30)},
		{"lone size byte", good + Bytes{0x40}},
		{"size smaller than its fields", good + undersized},
	};
	for (const auto &c : cases) {
		Kelfs tmp; // only for its temporary directory
		HandServer server(tmp.dir() + "/sock");
		Ran r;
		Background client([&] { r = runkel({"-a", server.addr, "ls", "/"}); });
		EXPECT_TRUE(server.serve(c.dirdata)) << c.what;
		// The join waits longer than kDeadline, so a stuck kel is killed and runkel() returns
		// before this gives up.
		ASSERT_TRUE(client.join(30s)) << c.what;
		EXPECT_EQ(r.status, 1) << c.what << "\n" << r;
		EXPECT_EQ(r.out, "") << c.what;
		EXPECT_EQ(r.err, "kel: read /: malformed stat entry\n") << c.what;
	}
}

// A hostile server's error text cannot reach the terminal as escape
// sequences (a window title, a cleared screen): control characters are
// written out escaped.
TEST(KelHostileServer, ErrorTextIsEscaped)
{
	Kelfs tmp;
	HandServer server(tmp.dir() + "/sock");
	Ran r;
	Background client([&] { r = runkel({"-a", server.addr, "ls", "/"}); });
	// The literal is split after \x9b because a hex escape takes every hex digit that follows, and
	// the 3 of "31m" and the d of "done" would be swallowed.
	EXPECT_TRUE(server.serve({}, "\x1b]0;owned\x07\x1b[2J\x9b"
				     "31m\xc2\x9b"
				     "done\xe2\x9c\x93"));
	ASSERT_TRUE(client.join(30s));
	EXPECT_EQ(r.status, 1) << r;
	// The lone 0x9b is escaped, and so is c2 9b, the UTF-8 form of that same control character.
	// The check mark e2 9c 93 is printable UTF-8 and passes through unchanged.
	EXPECT_EQ(r.err, "kel: stat /: \\x1b]0;owned\\x07\\x1b[2J\\x9b31m\\xc2\\x9bdone\xe2\x9c\x93\n");
}

// -m, -u and -A reach the server in the Tversion and the Tattach.
TEST(KelOptions, MsizeUnameAndAnameReachTheServer)
{
	Kelfs tmp;
	HandServer server(tmp.dir() + "/sock");
	Ran r;
	Background client([&] {
		r = runkel({"-a", server.addr, "-m", "65536", "-u", "alice", "-A", "/srv", "ls", "/"});
	});
	EXPECT_TRUE(server.serve(statentry(HandServer::dirstat())));
	ASSERT_TRUE(client.join(30s));
	ASSERT_GE(server.seen.size(), 2u);
	// The size 0x15 is 21 bytes: 4 of size, 1 of type, 2 of tag, 4 of msize, 2 of string length
	// and 8 of text. The msize 65536 is 00 00 01 00 in little-endian order.
	EXPECT_TRUE(same_bytes(server.seen[0], hex("15 00 00 00 64 FF FF 00 00 01 00 08 00 \"9P2000.L\"")));
	// The tag is kel's to choose, so the one it used is copied into the expected bytes before
	// comparing. FF FF FF FF is the afid that means no authentication.
	EXPECT_TRUE(same_bytes(server.seen[1],
			       retag(hex("1C 00 00 00 68 00 00 01 00 00 00 FF FF FF FF 05 00 \"alice\" "
					 "04 00 \"/srv\""),
				     tag_of(server.seen[1]))));
}

// -t bounds the mount: a server that never answers fails it in time.
TEST(KelOptions, DeadlineEndsAMountThatGetsNoAnswer)
{
	Kelfs tmp;
	std::string addr = "unix!" + tmp.dir() + "/silent";
	int lfd = kel_announce(addr.c_str()); // listens, never accepts, never answers
	ASSERT_GE(lfd, 0) << kel_errbuf();
	// The kernel completes a connection to a listening socket without an accept, so kel gets
	// through and then waits for a reply; that wait is what -t must end. The 10s bound lies below
	// kDeadline, so a kel that had to be killed fails here too.
	auto start = Clock::now();
	Ran r = runkel({"-a", addr, "-t", "300ms", "ls", "/"});
	EXPECT_LT(Clock::now() - start, 10s);
	close(lfd);
	EXPECT_EQ(r.status, 1) << r;
	EXPECT_EQ(r.err, "kel: mount " + addr + ": timed out\n");
}

// Against a 9P2000.L server (diod), which kel proposes by default: the
// verbs only that dialect can do.
TEST(KelDotl, LinksFiguresAndMovesAcrossDirectories)
{
	keltest::Diod diod;
	if (!diod.start())
		GTEST_SKIP() << diod.error();
	// Takes the place of the fixture's kel(): -A attaches at diod's root directory, so paths such
	// as /f are relative to it.
	auto kel = [&](std::vector<std::string> args, const Options &opt = {}) {
		args.insert(args.begin(), {"-a", diod.address(), "-A", diod.root()});
		return runkel(std::move(args), opt);
	};
	Ran w = kel({"write", "-c", "/f"}, input("moved\n"));
	ASSERT_EQ(w.status, 0) << w;
	ASSERT_EQ(kel({"mkdir", "/d"}).status, 0);
	// The target is stored as given and d/f does not exist yet, so the link dangles until the mv
	// below puts the file there. Reading /link afterwards then checks both the move and the
	// following of the link.
	Ran ln = kel({"ln", "-s", "d/f", "/link"});
	EXPECT_EQ(ln.status, 0) << ln;
	Ran rl = kel({"readlink", "/link"});
	EXPECT_EQ(rl.status, 0) << rl;
	EXPECT_EQ(rl.out, "d/f\n");
	Ran mv = kel({"mv", "/f", "/d/f"});
	EXPECT_EQ(mv.status, 0) << mv;
	Ran cat = kel({"read", "/link"});
	EXPECT_EQ(cat.out, "moved\n") << cat;
	Ran df = kel({"df"});
	EXPECT_EQ(df.status, 0) << df;
	EXPECT_EQ(df.out.rfind("bsize ", 0), 0u) << df.out;
	EXPECT_NE(df.out.find("\nnamelen "), std::string::npos) << df.out;
}

// A server that answers reads short (only 0 is the end): kel read copies
// the whole file, in both dialects.
TEST(KelShortReads, ReadCopiesTheWholeFile)
{
	kelpeer::Hostile h;
	// The file is 262161 bytes, so at 1000 a reply it takes at least 263 reads with data. A kel
	// that took a short read for the end would stop after the first 1000 bytes.
	h.file_size = (256 << 10) + 17;
	h.read_most = 1000;
	kelpeer::HostileServer s(h);
	ASSERT_TRUE(s.start()) << s.error();
	std::string want(h.file_size, '\0');
	for (size_t i = 0; i < want.size(); i++)
		want[i] = static_cast<char>(kelpeer::HostileServer::byte_at(i));
	for (const char *version : {KEL_VERSION, KEL_VERSIONL}) {
		Ran r = runkel({"-a", s.address(), "-P", version, "read", "/file"});
		EXPECT_EQ(r.status, 0) << version << "\n" << r;
		EXPECT_EQ(r.out.size(), want.size()) << version;
		EXPECT_TRUE(r.out == want) << version << ": the bytes differ";
	}
}

} // namespace
