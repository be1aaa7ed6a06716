// kelfuse end to end: kelfs on a temporary tree, kelfuse mounting it, and
// ordinary programs and system calls on the mount, checked against the
// exported tree itself. Every case skips with the reason where no FUSE
// mount can be made, and every mount is undone in teardown.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kel.h"

#include "diod_runner.h"
#include "fuse_runner.h"
#include "hostile.h"
#include "kelfs_runner.h"
#include "peer.h"
#include "run.h"

namespace {

using keltest::Kelfs;
using keltest::Kelfuse;
using keltest::Ran;
using keltest::slurp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kMsize = (1 << 20) + 24;

std::string
randombytes(size_t n, uint32_t seed)
{
	std::mt19937 rng(seed);
	std::string s(n, '\0');
	for (auto &ch : s)
		ch = static_cast<char>(rng());
	return s;
}

Ran
sh(const std::string &script, std::chrono::milliseconds deadline = 60s)
{
	keltest::RunOptions o;
	o.deadline = deadline;
	return keltest::run("/bin/sh", {"-c", script}, o);
}

// kelfs exporting a temporary tree, mounted with kelfuse.
class Mount : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		if (auto why = keltest::fuseunusable(); !why.empty())
			GTEST_SKIP() << why;
		keltest::KelfsOptions o;
		o.msize = kMsize;
		o.extra = kelfsextra();
		ASSERT_TRUE(fs.start(o)) << fs.error();
		std::vector<std::string> args = {"-m", "1M"};
		if (ninep2000())
			args.insert(args.end(), {"-P", "9P2000"});
		ASSERT_TRUE(mnt.start(fs.address(), args)) << mnt.error();
	}

	virtual std::vector<std::string>
	kelfsextra() const
	{
		return {};
	}
	// Mounted in 9P2000 rather than the 9P2000.L kelfuse proposes first.
	virtual bool
	ninep2000() const
	{
		return false;
	}
	void errorsarelocal();

	// Runs a shell script in the mount point.
	Ran
	inmount(const std::string &script, std::chrono::milliseconds deadline = 60s)
	{
		return sh("cd '" + mnt.mountpoint() + "' && " + script, deadline);
	}

	Kelfs fs;
	Kelfuse mnt;
};

TEST_F(Mount, CopyOfTheSourcesDiffsClean)
{
	std::string src = KEL_SOURCE_DIR;
	Ran r = inmount(
		"mkdir src && for d in include libkel kelfs cmd fuse tests; do cp -r '" + src
		+ "'/$d src/ || exit 1; done && for d in include libkel kelfs cmd fuse tests; do diff -r '"
		+ src + "'/$d src/$d || exit 1; done");
	EXPECT_EQ(r.status, 0) << r;
	// What the server holds is what was copied, not what the kernel cached.
	Ran host = sh("diff -r '" + src + "/libkel' '" + fs.path("src/libkel") + "'");
	EXPECT_EQ(host.status, 0) << host;
}

// A server that allows a connection only 64 fids, mounted in 9P2000: on
// 9P2000.L a listing walks to a whole batch of its entries at once for
// their attributes, and needs as many fids.
class FewFids : public Mount {
protected:
	std::vector<std::string>
	kelfsextra() const override
	{
		return {"-F", "64"};
	}
	bool
	ninep2000() const override
	{
		return true;
	}
};

// 5,000 names through a server that allows 64 fids: the kernel remembers
// every inode, and the mount holds a fid only while a file is open.
TEST_F(FewFids, ListsAndReadsFiveThousandEntries)
{
#ifdef KEL_SANITIZED
	constexpr int n = 1000; // the sanitizers look for faults, not for scale
#else
	constexpr int n = 5000;
#endif
	std::error_code ec;
	fs::create_directories(fs.path("many"), ec);
	for (int i = 0; i < n; i++)
		ASSERT_TRUE(fs.put("many/f" + std::to_string(i), std::to_string(i)));
	Ran find = inmount("find many | wc -l");
	EXPECT_EQ(find.status, 0) << find;
	EXPECT_EQ(std::stoi(find.out), n + 1);
	Ran ls = inmount("ls -l many | grep -c '^-rw'");
	EXPECT_EQ(ls.status, 0) << ls;
	EXPECT_EQ(std::stoi(ls.out), n);
	for (int i = 0; i < n; i++) {
		auto got = slurp(mnt.path("many/f" + std::to_string(i)));
		ASSERT_TRUE(got.has_value()) << i << ": " << strerror(errno);
		ASSERT_EQ(*got, std::to_string(i));
	}
	EXPECT_EQ(fs.log().find("too many fids"), std::string::npos);
}

// Ordinary commands on the mount, each checked on the exported tree.
TEST_F(Mount, CommandsChangeTheServersTree)
{
	struct Case {
		const char *what;
		const char *script;
		std::function<void(const Kelfs &)> check;
	};
	auto content = [](const Kelfs &f, const char *rel) {
		return slurp(f.path(rel)).value_or("<missing>");
	};
	auto gone = [](const Kelfs &f, const char *rel) { return !fs::exists(f.path(rel)); };
	Case cases[] = {
		{"mv within a directory", "echo one > a1 && mv a1 b1",
		 [&](const Kelfs &f) {
			 EXPECT_EQ(content(f, "b1"), "one\n");
			 EXPECT_TRUE(gone(f, "a1"));
		 }},
		{"mv over an existing file", "echo new > a2 && echo old > b2 && mv a2 b2",
		 [&](const Kelfs &f) {
			 EXPECT_EQ(content(f, "b2"), "new\n");
			 EXPECT_TRUE(gone(f, "a2"));
		 }},
		{"mv across directories", "mkdir d3 && echo x > a3 && mv a3 d3/",
		 [&](const Kelfs &f) {
			 EXPECT_EQ(content(f, "d3/a3"), "x\n");
			 EXPECT_TRUE(gone(f, "a3"));
		 }},
		{"mv of a directory within its parent", "mkdir -p d4/sub && echo y > d4/sub/f && mv d4 e4",
		 [&](const Kelfs &f) {
			 EXPECT_EQ(content(f, "e4/sub/f"), "y\n");
			 EXPECT_TRUE(gone(f, "d4"));
		 }},
		{"rm -r", "mkdir -p d5/a/b && touch d5/a/b/f d5/g && rm -r d5",
		 [&](const Kelfs &f) { EXPECT_TRUE(gone(f, "d5")); }},
		{"truncate extends with zeros", "printf abc > t6 && truncate -s 6 t6",
		 [&](const Kelfs &f) { EXPECT_EQ(content(f, "t6"), std::string("abc\0\0\0", 6)); }},
		{"truncate shortens", "printf abcdef > t7 && truncate -s 2 t7",
		 [&](const Kelfs &f) { EXPECT_EQ(content(f, "t7"), "ab"); }},
		{"chmod", "touch c8 && chmod 640 c8",
		 [&](const Kelfs &f) {
			 struct stat st;
			 ASSERT_EQ(stat(f.path("c8").c_str(), &st), 0);
			 EXPECT_EQ(st.st_mode & 0777, 0640u);
		 }},
		{"touch -d", "touch c9 && touch -d '2001-02-03 04:05:06 UTC' c9",
		 [&](const Kelfs &f) {
			 struct stat st;
			 ASSERT_EQ(stat(f.path("c9").c_str(), &st), 0);
			 EXPECT_EQ(st.st_mtime, 981173106);
		 }},
		{"append", "echo a > a10 && echo b >> a10",
		 [&](const Kelfs &f) { EXPECT_EQ(content(f, "a10"), "a\nb\n"); }},
		{"overwrite truncates", "echo longer > o11 && echo s > o11",
		 [&](const Kelfs &f) { EXPECT_EQ(content(f, "o11"), "s\n"); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Ran r = inmount(c.script);
		EXPECT_EQ(r.status, 0) << r;
		c.check(fs);
	}
}

// The same mount in 9P2000.
class Mount9P2000 : public Mount {
protected:
	bool
	ninep2000() const override
	{
		return true;
	}
};

// The errno a local file system gives, and nothing left behind by a
// failure, in both dialects.
TEST_F(Mount, ErrorsAreTheLocalFileSystemsErrors)
{
	errorsarelocal();
}

TEST_F(Mount9P2000, ErrorsAreTheLocalFileSystemsErrors)
{
	errorsarelocal();
}

void
Mount::errorsarelocal()
{
	ASSERT_TRUE(fs.put("file", "x"));
	ASSERT_TRUE(fs.put("full/f", "x"));
	std::error_code ec;
	fs::create_directories(fs.path("empty"), ec);
	fs::create_directories(fs.path("other"), ec);
	auto p = [&](const char *rel) { return mnt.path(rel); };
	std::string longname(256, 'n');
	struct Case {
		const char *what;
		std::function<int()> call;
		int err;
		bool ninep2000only = false; // 9P2000.L does what 9P2000 cannot
	};
	Case cases[] = {
		{"open a missing file", [&] { return open(p("missing").c_str(), O_RDONLY); }, ENOENT},
		{"O_EXCL on an existing file",
		 [&] { return open(p("file").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644); }, EEXIST},
		{"mkdir over a file", [&] { return mkdir(p("file").c_str(), 0755); }, EEXIST},
		{"rmdir of a full directory", [&] { return rmdir(p("full").c_str()); }, ENOTEMPTY},
		{"rmdir of a file", [&] { return rmdir(p("file").c_str()); }, ENOTDIR},
		{"unlink of a directory", [&] { return unlink(p("empty").c_str()); }, EISDIR},
		{"a file as a directory", [&] { return open(p("file/x").c_str(), O_RDONLY); }, ENOTDIR},
		{"write to a directory", [&] { return open(p("empty").c_str(), O_WRONLY); }, EISDIR},
		{"a name too long",
		 [&] { return open((p("") + longname).c_str(), O_CREAT | O_WRONLY, 0644); }, ENAMETOOLONG},
		{"rename a directory across directories",
		 [&] { return rename(p("empty").c_str(), p("other/e").c_str()); }, EXDEV, true},
		{"rename a directory over a full one",
		 [&] { return rename(p("empty").c_str(), p("full").c_str()); }, ENOTEMPTY},
		{"rename a file over a directory",
		 [&] { return rename(p("file").c_str(), p("empty").c_str()); }, EISDIR},
		{"symlink, which 9P2000 cannot make", [&] { return symlink("file", p("link").c_str()); },
		 ENOSYS, true},
		{"chown to another user, which 9P2000 kelfs refuses",
		 [&] { return chown(p("file").c_str(), 1, 1); }, EPERM, true},
		{"mknod of a FIFO, which 9P2000 cannot make", [&] { return mkfifo(p("fifo").c_str(), 0644); },
		 ENOSYS, true},
		{"a hard link of a directory", [&] { return link(p("empty").c_str(), p("hard").c_str()); },
		 EPERM},
		{"a hard link over a file", [&] { return link(p("full/f").c_str(), p("file").c_str()); },
		 EEXIST},
	};
	for (const Case &c : cases) {
		if (c.ninep2000only && !ninep2000())
			continue;
		SCOPED_TRACE(c.what);
		errno = 0;
		int rc = c.call();
		if (rc >= 0 && rc != 0)
			close(rc);
		EXPECT_EQ(rc, -1);
		EXPECT_EQ(errno, c.err) << strerror(errno);
	}
	// Nothing of the failed calls is left on the server.
	EXPECT_FALSE(fs::exists(fs.path("link")));
	EXPECT_FALSE(fs::exists(fs.path("fifo")));
	EXPECT_FALSE(fs::exists(fs.path("hard")));
	EXPECT_FALSE(fs::exists(fs.path(longname.substr(0, 10))));
	EXPECT_EQ(slurp(fs.path("file")).value_or(""), "x");
	EXPECT_EQ(slurp(fs.path("full/f")).value_or(""), "x");
	EXPECT_TRUE(fs::is_directory(fs.path("empty")));
	std::vector<std::string> names;
	for (auto &e : fs::directory_iterator(fs.root()))
		names.push_back(e.path().filename());
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"empty", "file", "full", "other"}));

	struct statvfs sv;
	ASSERT_EQ(statvfs(mnt.mountpoint().c_str(), &sv), 0) << strerror(errno);
	EXPECT_EQ(sv.f_namemax, 255u);
}

TEST_F(Mount, DdOf64MiBBothWaysIsByteExact)
{
	std::string data = randombytes(64 << 20, 64);
	ASSERT_TRUE(fs.put("in", data));
	std::string out = fs.dir() + "/out";
	Ran r = inmount("dd if=in of='" + out + "' bs=1M status=none && dd if='" + out
			+ "' of=back bs=1M conv=fsync status=none");
	ASSERT_EQ(r.status, 0) << r;
	EXPECT_TRUE(slurp(out) == data);
	EXPECT_TRUE(slurp(fs.path("back")) == data);
}

TEST_F(Mount, EightReadersAtOnceEachGetTheirOwnFile)
{
	constexpr int readers = 8;
	std::vector<std::string> data;
	for (int i = 0; i < readers; i++) {
		data.push_back(randombytes(8 << 20, static_cast<uint32_t>(i)));
		ASSERT_TRUE(fs.put("r" + std::to_string(i), data.back()));
	}
	std::vector<std::optional<std::string>> got(readers);
	std::vector<std::thread> threads;
	for (int i = 0; i < readers; i++)
		threads.emplace_back([&, i] { got[i] = slurp(mnt.path("r" + std::to_string(i))); });
	for (auto &t : threads)
		t.join();
	for (int i = 0; i < readers; i++)
		EXPECT_TRUE(got[i] == data[i]) << "reader " << i;
}

// The same seeded sequence of pwrite, pread and ftruncate on the mount and
// on a local file: every read and the final bytes agree.
TEST_F(Mount, RandomReadsWritesAndTruncatesMatchALocalFile)
{
	int m = open(mnt.path("mirror").c_str(), O_RDWR | O_CREAT, 0644);
	ASSERT_GE(m, 0) << strerror(errno);
	std::string localpath = fs.dir() + "/local";
	int l = open(localpath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(l, 0) << strerror(errno);
	std::mt19937 rng(20);
	constexpr off_t span = 3 << 20;
	std::string buf, mine, theirs;
	for (int step = 0; step < 1500; step++) {
		SCOPED_TRACE(step);
		off_t off = static_cast<off_t>(rng() % span);
		size_t len = rng() % (256 << 10);
		switch (rng() % 3) {
		case 0:
			buf = randombytes(len, static_cast<uint32_t>(step));
			ASSERT_EQ(pwrite(m, buf.data(), len, off), static_cast<ssize_t>(len))
				<< strerror(errno);
			ASSERT_EQ(pwrite(l, buf.data(), len, off), static_cast<ssize_t>(len));
			break;
		case 1: {
			mine.assign(len, '\0');
			theirs.assign(len, '\0');
			ssize_t a = pread(m, mine.data(), len, off), b = pread(l, theirs.data(), len, off);
			ASSERT_EQ(a, b) << strerror(errno);
			ASSERT_TRUE(
				mine.compare(0, std::max<ssize_t>(a, 0), theirs, 0, std::max<ssize_t>(b, 0))
				== 0);
			break;
		}
		default:
			ASSERT_EQ(ftruncate(m, off), 0) << strerror(errno);
			ASSERT_EQ(ftruncate(l, off), 0);
		}
	}
	EXPECT_EQ(fsync(m), 0) << strerror(errno);
	close(m);
	close(l);
	EXPECT_TRUE(slurp(fs.path("mirror")) == slurp(localpath));
}

// A reader that went through a file sequentially reads on past its old
// end once the file grows on the server, as tail -f does; and what another
// handle writes is read back, not a window read before the write.
// Under both of the kernel's read-aheads: raised by kelfuse (1 MiB
// requests, many at once) and its default (128 KiB); kelfuse's windows
// serve both (20 MiB: more than two windows, so later ones are fetched
// while one is read).
class KelfuseReads : public ::testing::TestWithParam<const char *> {};

TEST_P(KelfuseReads, ASequentialReaderSeesTheFileGrowAndChange)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
	if (GetParam() != nullptr)
		setenv("KELFUSE_READAHEAD", GetParam(), 1);
	else
		unsetenv("KELFUSE_READAHEAD");
	Kelfs fs;
	ASSERT_TRUE(fs.start()) << fs.error();
	std::string data = randombytes(20 << 20, 7);
	ASSERT_TRUE(fs.put("grow", data));
	Kelfuse mnt;
	// No attribute cache: the kernel asks the size again before reading past it.
	ASSERT_TRUE(mnt.start(fs.address(), {"-o", "attr_timeout=0,entry_timeout=0"})) << mnt.error();
	int fd = open(mnt.path("grow").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0) << strerror(errno);
	std::string got(data.size() + 100, '\0');
	size_t have = 0;
	ssize_t n;
	while ((n = read(fd, got.data() + have, 64 << 10)) > 0)
		have += static_cast<size_t>(n);
	ASSERT_EQ(have, data.size());
	EXPECT_TRUE(got.compare(0, have, data) == 0);

	{
		std::ofstream more(fs.path("grow"), std::ios::binary | std::ios::app);
		more << "more";
	}
	n = read(fd, got.data(), 100);
	EXPECT_EQ(n, 4) << strerror(errno);
	EXPECT_EQ(got.substr(0, 4), "more");

	int w = open(mnt.path("grow").c_str(), O_WRONLY);
	ASSERT_GE(w, 0) << strerror(errno);
	std::string patch(1 << 20, 'p');
	ASSERT_EQ(pwrite(w, patch.data(), patch.size(), 1 << 20), static_cast<ssize_t>(patch.size()));
	close(w);
	std::string back(patch.size(), '\0');
	ASSERT_EQ(pread(fd, back.data(), back.size(), 1 << 20), static_cast<ssize_t>(back.size()));
	EXPECT_TRUE(back == patch);
	close(fd);
	unsetenv("KELFUSE_READAHEAD");
}

INSTANTIATE_TEST_SUITE_P(Readahead, KelfuseReads, ::testing::Values(nullptr, "default"),
			 [](const auto &info) { return info.param == nullptr ? "Kernels" : "Windows"; });

// The server dies under a writing dd: dd fails, the mount stays and fails
// every request rather than show the directory beneath, and unmounts.
TEST_F(Mount, ServerDeathFailsEveryRequestAndTheMountStays)
{
	ASSERT_TRUE(fs.put("seen", "x"));
	Ran dd;
	std::thread writer(
		[&] { dd = inmount("dd if=/dev/zero of=big bs=1M count=100000 status=none", 60s); });
	auto deadline = Clock::now() + 20s;
	std::error_code ec;
	while (fs::file_size(fs.path("big"), ec) < (8u << 20) && Clock::now() < deadline)
		std::this_thread::sleep_for(10ms);
	kill(fs.pid(), SIGKILL);
	auto killed = Clock::now();
	writer.join();
	auto took = Clock::now() - killed;
	EXPECT_NE(dd.status, 0) << dd;
	EXPECT_TRUE(dd.why.empty()) << dd;
	EXPECT_LT(took, 5s);

	Ran ls = inmount("ls", 20s);
	EXPECT_NE(ls.status, 0) << ls;
	Ran lsin = sh("ls '" + mnt.mountpoint() + "'", 20s);
	EXPECT_NE(lsin.status, 0) << lsin;
	EXPECT_NE(lsin.err.find("not connected"), std::string::npos) << lsin;
	EXPECT_TRUE(keltest::mountedat(mnt.mountpoint()));
	EXPECT_TRUE(mnt.stop()) << mnt.log();
	EXPECT_FALSE(keltest::mountedat(mnt.mountpoint()));
}

// -o reconnect: the server is killed and started again on the same
// address and tree, and the mount dials it again and carries on; against
// kelfs in both dialects, and diod.
class Reconnect : public ::testing::TestWithParam<const char *> {
protected:
	void
	SetUp() override
	{
		if (auto why = keltest::fuseunusable(); !why.empty())
			GTEST_SKIP() << why;
		if (!diod())
			ASSERT_TRUE(fs.start(opts)) << fs.error();
		else if (!d.start())
			GTEST_SKIP() << d.error();
	}
	bool
	diod() const
	{
		return std::string(GetParam()) == "diod";
	}
	// Mounts with -o reconnect and extra.
	void
	mount(const std::vector<std::string> &extra = {})
	{
		std::vector<std::string> args = {"-o", "reconnect"};
		if (diod())
			args.insert(args.end(), {"-P", "9P2000.L", "-A", d.root()});
		else
			args.insert(args.end(), {"-P", GetParam()});
		args.insert(args.end(), extra.begin(), extra.end());
		ASSERT_TRUE(mnt.start(diod() ? d.address() : fs.address(), args)) << mnt.error();
	}
	// The exported tree's rel on the host.
	std::string
	host(const std::string &rel) const
	{
		return diod() ? d.root() + "/" + rel : fs.path(rel);
	}
	bool
	put(const std::string &rel, const std::string &contents)
	{
		if (!diod())
			return fs.put(rel, contents);
		std::error_code ec;
		fs::create_directories(fs::path(host(rel)).parent_path(), ec);
		std::ofstream f(host(rel), std::ios::binary | std::ios::trunc);
		f << contents;
		return static_cast<bool>(f.flush());
	}
	// Nothing answers on the address until restart.
	void
	killserver()
	{
		if (diod()) {
			d.kill();
			return;
		}
		kill(fs.pid(), SIGKILL);
		fs.stop(); // reaps it
	}
	void
	restart()
	{
		if (diod())
			ASSERT_TRUE(d.restart()) << d.error();
		else
			ASSERT_TRUE(fs.start(opts)) << fs.error();
	}

	keltest::KelfsOptions opts; // kelfs's, at every start
	Kelfs fs;
	keltest::Diod d;
	Kelfuse mnt;
};

// Two readers of one file are two handles, each with its read-ahead in
// flight when the server dies; what they read after waits for the redial,
// and both read on byte-exact. Files the kernel holds, two names down, are
// opened and read by threads at once during the outage, and a file made
// after it is read too.
TEST_P(Reconnect, OpenFilesReadOnByteExactAndNewOpensWork)
{
	mount({"-o", "attr_timeout=0,entry_timeout=0"});
	constexpr size_t half = 16 << 20, chunk = 1 << 20;
	std::string data = randombytes(2 * half, 28);
	ASSERT_TRUE(put("big", data));
	constexpr int walkers = 8;
	auto small = [](int i) { return "d/e/f" + std::to_string(i); };
	for (int i = 0; i < walkers; i++) {
		ASSERT_TRUE(put(small(i), small(i)));
		struct stat st;
		ASSERT_EQ(stat(mnt.path(small(i)).c_str(), &st), 0) << strerror(errno);
	}
	std::string got(data.size(), '\0');
	std::atomic<int> started{0}, err{0};
	std::atomic<bool> killed{false};
	auto reader = [&](size_t from) {
		// Not inherited by the restarted server, whose open file would
		// keep the mount alive after its unmount.
		int fd = open(mnt.path("big").c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0) {
			err = errno;
			started++;
			return;
		}
		for (size_t off = from; off < from + half; off += chunk) {
			if (off == from + 2 * chunk) {
				started++;
				while (!killed)
					std::this_thread::sleep_for(1ms);
			}
			ssize_t n = pread(fd, &got[off], chunk, static_cast<off_t>(off));
			if (n != static_cast<ssize_t>(chunk)) {
				err = n < 0 ? errno : EIO;
				break;
			}
		}
		close(fd);
	};
	auto unblock = [&] {
		killed = true;
		mnt.stop();
	};
	kelpeer::Background first([&] { reader(0); }, unblock), second([&] { reader(half); }, unblock);
	std::atomic<int> wrong{0};
	std::vector<std::unique_ptr<kelpeer::Background>> others;
	for (int i = 0; i < walkers; i++)
		others.push_back(std::make_unique<kelpeer::Background>(
			[&, i] {
				while (!killed)
					std::this_thread::sleep_for(1ms);
				if (slurp(mnt.path(small(i))) != small(i))
					wrong++;
			},
			unblock));
	auto until = Clock::now() + 60s;
	while (started < 2 && Clock::now() < until)
		std::this_thread::sleep_for(1ms);
	ASSERT_EQ(started, 2);
	killserver();
	killed = true;
	restart();
	EXPECT_TRUE(first.join(120s));
	EXPECT_TRUE(second.join(120s));
	for (auto &o : others)
		EXPECT_TRUE(o->join(120s));
	EXPECT_EQ(wrong, 0);
	EXPECT_EQ(err, 0) << strerror(err);
	EXPECT_TRUE(got == data) << "the bytes read differ from the file's";

	ASSERT_TRUE(put("dir/new", "made while the mount was away"));
	EXPECT_EQ(slurp(mnt.path("dir/new")).value_or("(none)"), "made while the mount was away");
	EXPECT_NE(mnt.log().find("kelfuse: reconnected to "), std::string::npos) << mnt.log();
	EXPECT_TRUE(mnt.stop()) << mnt.log();
}

// A file removed while the server was down: its open file and its inode
// are stale; the name is not there; the files beside it read on.
TEST_P(Reconnect, ANameGoneMeanwhileIsStale)
{
	mount({"-o", "attr_timeout=0,entry_timeout=0"});
	ASSERT_TRUE(put("gone", "g"));
	ASSERT_TRUE(put("kept", "k"));
	int fd = open(mnt.path("gone").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0) << strerror(errno);
	EXPECT_EQ(slurp(mnt.path("kept")).value_or(""), "k");
	killserver();
	ASSERT_EQ(unlink(host("gone").c_str()), 0);
	restart();
	struct stat st;
	EXPECT_EQ(fstat(fd, &st), -1);
	EXPECT_EQ(errno, ESTALE) << strerror(errno);
	close(fd);
	EXPECT_EQ(stat(mnt.path("gone").c_str(), &st), -1);
	EXPECT_EQ(errno, ENOENT) << strerror(errno);
	EXPECT_EQ(slurp(mnt.path("kept")).value_or(""), "k");
	EXPECT_TRUE(mnt.stop()) << mnt.log();
}

bool waitstopped(pid_t pid);

// Asks for f through the mount until it reads (the redial waits longer
// after each failure), for 90 s at most.
std::string
whenback(const Kelfuse &mnt)
{
	auto until = Clock::now() + 90s;
	std::optional<std::string> back;
	while (!(back = slurp(mnt.path("f"))) && Clock::now() < until)
		std::this_thread::sleep_for(100ms);
	return back.value_or("(never back)");
}

// With -t the requests of the outage wait that long and fail EIO; once the
// server is back they are answered again. The same when kelfs stops
// answering rather than dies: the request past its deadline fails EIO and
// the connection is given up.
TEST_P(Reconnect, UnderADeadlineTheOutageFailsEioThenTheMountComesBack)
{
	mount({"-t", "2s"});
	ASSERT_TRUE(put("f", "x"));
	struct stat st;
	ASSERT_EQ(stat(mnt.path("f").c_str(), &st), 0) << strerror(errno);
	killserver();
	EXPECT_EQ(stat(mnt.path("other").c_str(), &st), -1);
	EXPECT_EQ(errno, EIO) << strerror(errno);
	restart();
	EXPECT_EQ(whenback(mnt), "x") << mnt.log();
	if (!diod()) {
		kill(fs.pid(), SIGSTOP);
		ASSERT_TRUE(waitstopped(fs.pid())) << "kelfs did not stop";
		EXPECT_EQ(stat(mnt.path("third").c_str(), &st), -1);
		EXPECT_EQ(errno, EIO) << strerror(errno);
		kill(fs.pid(), SIGCONT);
		EXPECT_EQ(whenback(mnt), "x") << mnt.log();
	}
	EXPECT_TRUE(mnt.stop()) << mnt.log();
}

// Makes path with data in a child run as uid and gid: 0 or the errno, -1
// when the child did not report within 30 s.
int
createas(uid_t uid, gid_t gid, const std::string &path, const std::string &data)
{
	return keltest::runas(uid, gid, [&] {
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		if (fd < 0)
			return errno;
		bool whole = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
		return whole && close(fd) == 0 ? 0 : errno != 0 ? errno : EIO;
	});
}

// Under access=user a user attached before the outage attaches again on
// the new connection, and what they make after it is theirs on the
// server, not the mount's own user's.
TEST_P(Reconnect, AUserAttachesAgainAndWhatTheyMakeIsTheirs)
{
	if (std::string(GetParam()) == "9P2000")
		GTEST_SKIP() << "access=user needs 9P2000.L";
	if (geteuid() != 0)
		GTEST_SKIP() << "the requests come from another user, which takes root";
	const uid_t nobody = 65534;
	struct passwd *pw = getpwuid(nobody);
	if (pw == nullptr)
		GTEST_SKIP() << "wants a user of uid 65534, which the servers attach by name";
	const gid_t group = pw->pw_gid;
	if (!diod()) {
		// Served as each attach's user, so that owners show on its disk.
		fs.stop();
		opts.asusers = true;
		ASSERT_TRUE(fs.start(opts)) << fs.error();
		ASSERT_EQ(chmod(fs.dir().c_str(), 0755), 0) << strerror(errno);
	}
	ASSERT_TRUE(put("pub/before", "b"));
	ASSERT_EQ(chmod(host("pub").c_str(), 01777), 0) << strerror(errno);
	ASSERT_EQ(chmod(fs::path(host("pub")).parent_path().c_str(), 0755), 0) << strerror(errno);
	mount({"-o", "access=user,attr_timeout=0,entry_timeout=0"});
	ASSERT_EQ(chmod(fs::path(mnt.mountpoint()).parent_path().c_str(), 0755), 0) << strerror(errno);

	ASSERT_EQ(createas(nobody, group, mnt.path("pub/first"), "1"), 0) << mnt.log();
	killserver();
	restart();
	int rc = -1;
	auto until = Clock::now() + 90s; // the redial waits longer after each failure
	while ((rc = createas(nobody, group, mnt.path("pub/mine"), "mine")) != 0 && Clock::now() < until)
		std::this_thread::sleep_for(100ms);
	ASSERT_EQ(rc, 0) << strerror(rc) << "\n" << mnt.log();
	struct stat st;
	ASSERT_EQ(stat(host("pub/mine").c_str(), &st), 0) << strerror(errno);
	EXPECT_EQ(st.st_uid, nobody);
	EXPECT_EQ(st.st_gid, group);
	EXPECT_EQ(slurp(host("pub/mine")).value_or(""), "mine");
	EXPECT_NE(mnt.log().find("kelfuse: reconnected to "), std::string::npos) << mnt.log();
	EXPECT_TRUE(mnt.stop()) << mnt.log();
}

INSTANTIATE_TEST_SUITE_P(Servers, Reconnect, ::testing::Values("9P2000.L", "9P2000", "diod"),
			 [](const auto &info) {
				 std::string p = info.param;
				 return p == "9P2000" ? "KelfsNineP2000" : p == "diod" ? "Diod" : "KelfsDotl";
			 });

// What the kernel says a thread of ours waits in, and its state letter.
std::string
waitchannel(pid_t tid)
{
	return slurp("/proc/self/task/" + std::to_string(tid) + "/wchan").value_or("");
}

// The state letter in a /proc stat file.
char
procstate(const std::string &stat)
{
	std::string s = slurp(stat).value_or("");
	size_t paren = s.rfind(')');
	return paren == std::string::npos || paren + 2 >= s.size() ? '?' : s[paren + 2];
}

char
threadstate(pid_t tid)
{
	return procstate("/proc/self/task/" + std::to_string(tid) + "/stat");
}

// SIGSTOP takes effect after kill returns: until every thread of pid has
// stopped, a request might still be answered. False after 10 s.
bool
waitstopped(pid_t pid)
{
	auto until = Clock::now() + 10s;
	std::string task = "/proc/" + std::to_string(pid) + "/task";
	while (Clock::now() < until) {
		bool all = true;
		std::error_code ec;
		for (const auto &t : fs::directory_iterator(task, ec)) {
			char st = procstate(t.path().string() + "/stat");
			all = all && (st == 'T' || st == 't');
		}
		if (all && !ec)
			return true;
		std::this_thread::sleep_for(5ms);
	}
	return false;
}

// A server that stops answering (SIGSTOP): with a deadline the request
// fails with EIO, and later ones with ENOTCONN once the server is taken as
// dead; without one, the caller waits in FUSE's interruptible sleep (not
// state D) and SIGTERM unmounts and frees it.
// The deadline is long enough for a mount under the sanitizers, which it
// bounds too.
TEST(KelfuseSilentServer, ADeadlineFailsTheRequestAndSigtermFreesAStuckOne)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
	for (bool deadline : {true, false}) {
		SCOPED_TRACE(deadline ? "-t 2s" : "no deadline");
		Kelfs fs;
		ASSERT_TRUE(fs.start()) << fs.error();
		Kelfuse mnt;
		std::vector<std::string> extra;
		if (deadline)
			extra = {"-t", "2s", "-d"};
		ASSERT_TRUE(mnt.start(fs.address(), extra)) << mnt.error();
		kill(fs.pid(), SIGSTOP);
		ASSERT_TRUE(waitstopped(fs.pid())) << "kelfs did not stop";
		std::atomic<pid_t> tid{0};
		int err = 0;
		std::thread caller([&] {
			tid = gettid();
			struct stat st;
			err = stat(mnt.path("x").c_str(), &st) == 0 ? 0 : errno;
		});
		if (deadline) {
			caller.join();
			// EIO from the request that met the deadline. Another
			// process's request on the mount (one that looks at every
			// mount point) may meet it first, and the connection is
			// then given up under the stat: ENOTCONN. The log shows
			// that one request, whichever it was, failed with EIO.
			EXPECT_TRUE(err == EIO || err == ENOTCONN) << strerror(err);
			struct stat st;
			EXPECT_EQ(stat(mnt.path("y").c_str(), &st), -1);
			EXPECT_EQ(errno, ENOTCONN) << strerror(errno);
			EXPECT_TRUE(mnt.stop()) << mnt.log();
			EXPECT_NE(mnt.log().find(": Input/output error (timed out)"), std::string::npos)
				<< mnt.log();
		} else {
			auto until = Clock::now() + 10s;
			while ((tid == 0 || waitchannel(tid) != "request_wait_answer")
			       && Clock::now() < until)
				std::this_thread::sleep_for(5ms);
			bool seen = waitchannel(tid) == "request_wait_answer";
			EXPECT_TRUE(seen) << "the caller never waited on the mount: " << waitchannel(tid);
			if (seen) {
				EXPECT_EQ(threadstate(tid), 'S');
			}
			EXPECT_TRUE(mnt.stop()) << mnt.log();
			caller.join();
			// kelfuse's own answer after its hang-up, or the kernel's when
			// the unmount aborts the connection first: freed either way.
			EXPECT_TRUE(err == ENOTCONN || err == ECONNABORTED) << strerror(err);
		}
		EXPECT_FALSE(keltest::mountedat(mnt.mountpoint()));
		kill(fs.pid(), SIGCONT);
	}
}

TEST_F(Mount, SigtermUnmountsCleanly)
{
	EXPECT_TRUE(mnt.stop()) << mnt.log();
	EXPECT_FALSE(keltest::mountedat(mnt.mountpoint()));
}

// An O_APPEND write lands at the server's end, past what another client
// appended since the kernel last looked, not over it.
TEST_F(Mount, AppendsGoToTheServersEnd)
{
	ASSERT_TRUE(fs.put("log", "A"));
	int fd = open(mnt.path("log").c_str(), O_WRONLY | O_APPEND);
	ASSERT_GE(fd, 0) << strerror(errno);
	EXPECT_EQ(write(fd, "1", 1), 1) << strerror(errno);
	{
		std::ofstream other(fs.path("log"), std::ios::binary | std::ios::app);
		other << "B";
	}
	EXPECT_EQ(write(fd, "C", 1), 1) << strerror(errno);
	EXPECT_EQ(close(fd), 0);
	EXPECT_EQ(slurp(fs.path("log")).value_or(""), "A1BC");
}

// A directory the server renamed behind the mount keeps its number: found
// again under its new name, it is walked by that name, not through the fid
// the mount held for the old one (kelfs and diod name paths by fid). A
// number the server reuses for a new file after a removal reaches the same
// code.
bool
putfile(const std::string &path, const std::string &data)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << data;
	out.close();
	return out.good();
}

void
renamedbehind(const Kelfs &fs, const Kelfuse &mnt)
{
	ASSERT_EQ(mkdir(mnt.path("d").c_str(), 0755), 0) << strerror(errno);
	ASSERT_TRUE(putfile(mnt.path("d/f"), "one"));
	struct stat st;
	ASSERT_EQ(stat(mnt.path("d/f").c_str(), &st), 0) << strerror(errno);
	ASSERT_EQ(rename(fs.path("d").c_str(), fs.path("d2").c_str()), 0) << strerror(errno);
	EXPECT_TRUE(putfile(mnt.path("d2/new"), "two")) << strerror(errno);
	EXPECT_EQ(slurp(fs.path("d2/new")).value_or("<missing>"), "two");
	EXPECT_EQ(slurp(mnt.path("d2/f")).value_or("<missing>"), "one");
}

TEST_F(Mount, ADirectoryRenamedOnTheServerIsWalkedByItsNewName)
{
	renamedbehind(fs, mnt);
}

TEST_F(Mount9P2000, ADirectoryRenamedOnTheServerIsWalkedByItsNewName)
{
	renamedbehind(fs, mnt);
}

// -d: a line for each call the mount makes, and for each 9P message.
TEST(KelfuseDebug, ALineForEachCallAndEachMessage)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
	Kelfs fs;
	ASSERT_TRUE(fs.start()) << fs.error();
	ASSERT_TRUE(fs.put("f", "hello"));
	Kelfuse mnt;
	ASSERT_TRUE(mnt.start(fs.address(), {"-d"})) << mnt.error();
	EXPECT_EQ(slurp(mnt.path("f")).value_or(""), "hello");
	EXPECT_TRUE(mnt.stop()) << mnt.log();
	std::string log = mnt.log();
	for (const char *line :
	     {"kelfuse: 9P -> Twalk tag ", "kelfuse: 9P <- Rwalk tag ", "kelfuse: 9P -> Tread tag ",
	      "kelfuse: 9P <- Rread tag ", "kelfuse: open /f: ok"})
		EXPECT_NE(log.find(line), std::string::npos) << line << " missing from:\n" << log;
}

// diod speaks only 9P2000.L: what that dialect adds reaches programs
// through the mount (renames between directories, symbolic links, atime,
// numeric owners, statfs).
TEST(KelfuseDiod, TheDialectsOwnOperationsWork)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
	keltest::Diod d;
	if (!d.start())
		GTEST_SKIP() << d.error();
	Kelfuse mnt;
	ASSERT_TRUE(mnt.start(d.address(), {"-P", "9P2000.L", "-A", d.root()})) << mnt.error();
	Ran r = sh("cd '" + mnt.mountpoint()
		   + "' && echo hi > a && mkdir d && mv a d/ && ln -s d/a l && readlink l && cat l"
		     " && chmod 600 d/a && touch -d '2001-02-03 04:05:06 UTC' d/a && echo x > y && mv y d/a"
		     " && truncate -s 4 d/a && dd if=/dev/zero of=z bs=64k count=4 conv=fsync status=none");
	ASSERT_EQ(r.status, 0) << r;
	EXPECT_EQ(r.out, "d/a\nhi\n");
	std::string host = d.root();
	EXPECT_EQ(slurp(host + "/d/a").value_or(""), std::string("x\n\0\0", 4));
	EXPECT_FALSE(fs::exists(host + "/a"));
	EXPECT_FALSE(fs::exists(host + "/y"));
	std::error_code ec;
	EXPECT_EQ(fs::read_symlink(host + "/l", ec), "d/a") << ec.message();
	struct stat st;
	ASSERT_EQ(stat((host + "/d/a").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0644u); // y's, which replaced a

	ASSERT_EQ(lstat(mnt.path("l").c_str(), &st), 0) << strerror(errno);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	ASSERT_EQ(stat(mnt.path("d").c_str(), &st), 0) << strerror(errno);
	EXPECT_EQ(st.st_uid, geteuid());
	Ran t = sh("cd '" + mnt.mountpoint() + "' && touch -a -d '2002-01-01 00:00:00 UTC' d/a");
	ASSERT_EQ(t.status, 0) << t;
	ASSERT_EQ(stat((host + "/d/a").c_str(), &st), 0);
	EXPECT_EQ(st.st_atime, 1009843200);

	// Times to the nanosecond, and the change time, as the server keeps
	// them: in a listing, by name and by an open handle. The file is made
	// on the server's side, so the mount has nothing of it cached.
	std::ofstream(host + "/d/t") << "t";
	struct timespec ts[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
	ASSERT_EQ(utimensat(AT_FDCWD, (host + "/d/t").c_str(), ts, 0), 0);
	struct stat hs;
	ASSERT_EQ(stat((host + "/d/t").c_str(), &hs), 0);
	Ran ls = sh("ls -l --time-style=+%s.%N '" + mnt.path("d") + "'");
	ASSERT_EQ(ls.status, 0) << ls;
	EXPECT_NE(ls.out.find("1100000000.987654321 t"), std::string::npos) << ls.out;
	int fd = open(mnt.path("d/t").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0) << strerror(errno);
	struct stat byname, byfd;
	ASSERT_EQ(fstat(fd, &byfd), 0);
	close(fd);
	ASSERT_EQ(stat(mnt.path("d/t").c_str(), &byname), 0);
	for (const struct stat *s : {&byname, &byfd}) {
		EXPECT_EQ(s->st_atim.tv_nsec, 123456789);
		EXPECT_EQ(s->st_mtim.tv_sec, 1100000000);
		EXPECT_EQ(s->st_mtim.tv_nsec, 987654321);
		EXPECT_EQ(s->st_ctim.tv_sec, hs.st_ctim.tv_sec);
		EXPECT_EQ(s->st_ctim.tv_nsec, hs.st_ctim.tv_nsec);
	}
	Ran touch = sh("touch -m -d '2001-02-03 04:05:06.25 UTC' '" + mnt.path("d/t") + "'");
	ASSERT_EQ(touch.status, 0) << touch;
	ASSERT_EQ(stat((host + "/d/t").c_str(), &hs), 0);
	EXPECT_EQ(hs.st_mtim.tv_sec, 981173106);
	EXPECT_EQ(hs.st_mtim.tv_nsec, 250000000) << "set through the mount to the nanosecond";
	EXPECT_EQ(hs.st_atim.tv_nsec, 123456789) << "atime, not asked for, moved";

	struct statvfs sv;
	ASSERT_EQ(statvfs(mnt.mountpoint().c_str(), &sv), 0) << strerror(errno);
	EXPECT_EQ(sv.f_namemax, 255u);
	EXPECT_GT(sv.f_blocks, 0u);

	errno = 0;
	EXPECT_EQ(open(mnt.path("missing").c_str(), O_RDONLY), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(symlink("x", mnt.path("l").c_str()), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_TRUE(mnt.stop()) << mnt.log();
}

// Between the mount and a server: every Tread asks for at most kMost
// bytes, so the server answers every read short, as 9P allows anywhere in
// a file (only an empty reply is its end). The rest passes unchanged.
class ShortReads {
public:
	static constexpr uint32_t kMost = 1000;

	ShortReads() = default;
	ShortReads(const ShortReads &) = delete;
	ShortReads &operator=(const ShortReads &) = delete;
	~ShortReads()
	{
		stopping = true;
		if (acceptor.joinable())
			acceptor.join();
		{
			std::lock_guard<std::mutex> g(lk);
			for (int fd : fds)
				shutdown(fd, SHUT_RDWR); // ends the pumps' reads
		}
		for (auto &t : pumps)
			t.join();
		for (int fd : fds)
			close(fd);
		if (listener >= 0)
			close(listener);
	}

	// Listens on a unix socket in dir for connections to pass to upstream.
	bool
	start(const std::string &dir, const std::string &upstreamaddr)
	{
		upstream = upstreamaddr;
		addr = "unix!" + dir + "/shortreads";
		listener = kel_announce(addr.c_str());
		if (listener < 0)
			return false;
		acceptor = std::thread([this] { accepting(); });
		return true;
	}
	const std::string &
	address() const
	{
		return addr;
	}

private:
	void
	accepting()
	{
		while (!stopping) {
			pollfd p{listener, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			int down = accept(listener, nullptr, nullptr);
			if (down < 0)
				continue;
			int up = kel_dial(upstream.c_str());
			std::lock_guard<std::mutex> g(lk);
			fds.push_back(down);
			if (up < 0) {
				shutdown(down, SHUT_RDWR);
				continue;
			}
			fds.push_back(up);
			pumps.emplace_back([down, up] { requests(down, up); });
			pumps.emplace_back([down, up] { copy(up, down); });
		}
	}

	static bool
	full(int fd, uint8_t *buf, size_t n)
	{
		for (size_t got = 0; got < n;) {
			ssize_t r = read(fd, buf + got, n - got);
			if (r <= 0)
				return false;
			got += static_cast<size_t>(r);
		}
		return true;
	}

	static bool
	put(int fd, const uint8_t *buf, size_t n)
	{
		for (size_t sent = 0; sent < n;) {
			ssize_t r = send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
			if (r <= 0)
				return false;
			sent += static_cast<size_t>(r);
		}
		return true;
	}

	// Whole messages from the mount, each Tread's count cut to kMost.
	static void
	requests(int from, int to)
	{
		std::vector<uint8_t> m;
		uint8_t size[4];
		while (full(from, size, 4)) {
			uint32_t n = size[0] | size[1] << 8 | size[2] << 16 | uint32_t{size[3]} << 24;
			if (n < 7)
				break;
			m.resize(n);
			std::memcpy(m.data(), size, 4);
			if (!full(from, m.data() + 4, n - 4))
				break;
			constexpr uint8_t tread = 116;
			if (m[4] == tread && n == 23) {
				uint8_t *count = m.data() + 19; // size type tag fid offset count
				uint32_t c =
					count[0] | count[1] << 8 | count[2] << 16 | uint32_t{count[3]} << 24;
				c = std::min(c, kMost);
				for (int i = 0; i < 4; i++)
					count[i] = static_cast<uint8_t>(c >> (8 * i));
			}
			if (!put(to, m.data(), n))
				break;
		}
		shutdown(to, SHUT_WR);
	}

	static void
	copy(int from, int to)
	{
		uint8_t buf[64 << 10];
		ssize_t n;
		while ((n = read(from, buf, sizeof buf)) > 0)
			if (!put(to, buf, static_cast<size_t>(n)))
				break;
		shutdown(to, SHUT_WR);
	}

	std::string upstream, addr;
	int listener = -1;
	std::atomic<bool> stopping{false};
	std::thread acceptor;
	std::mutex lk;
	std::vector<int> fds;
	std::vector<std::thread> pumps;
};

// A server that answers every Tread short: the whole file reaches
// programs all the same, through the page cache's reads (the windows and
// the kernel's own) and through direct_io, on both dialects, and the
// kernel's idea of the file's size stays.
TEST(KelfuseShortReads, AShortReadIsNotTheEndOfTheFile)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
	constexpr size_t size = 3 << 20;
	std::string data = randombytes(size, 25);
	struct Server {
		const char *name;
		std::vector<std::string> extra;
	};
	Kelfs kfs;
	ASSERT_TRUE(kfs.start()) << kfs.error();
	ASSERT_TRUE(kfs.put("big", data));
	keltest::Diod d;
	bool diod = d.start();
	if (diod) {
		std::ofstream(d.root() + "/big", std::ios::binary) << data;
	}
	for (bool dotl : {false, true}) {
		if (dotl && !diod) {
			ADD_FAILURE() << "no 9P2000.L server: " << d.error();
			continue;
		}
		for (const char *opts : {"", "direct_io"}) {
			SCOPED_TRACE(std::string(dotl ? "diod" : "kelfs") + " " + opts);
			ShortReads proxy;
			ASSERT_TRUE(proxy.start(kfs.dir(), dotl ? d.address() : kfs.address()))
				<< kel_errbuf();
			std::vector<std::string> extra = {"-m", "1M"};
			if (dotl)
				extra.insert(extra.end(), {"-A", d.root()});
			if (opts[0] != '\0')
				extra.insert(extra.end(), {"-o", opts});
			Kelfuse mnt;
			ASSERT_TRUE(mnt.start(proxy.address(), extra)) << mnt.error();
			Ran cat = sh("cat '" + mnt.path("big") + "' | cksum");
			Ran want = sh("cat '" + (dotl ? d.root() + "/big" : kfs.path("big")) + "' | cksum");
			EXPECT_EQ(cat.status, 0) << cat;
			EXPECT_EQ(cat.out, want.out);
			// A read at an offset no window holds goes to the server as it is.
			int fd = open(mnt.path("big").c_str(), O_RDONLY);
			ASSERT_GE(fd, 0) << strerror(errno);
			std::string part(100000, '\0');
			EXPECT_EQ(pread(fd, part.data(), part.size(), 1234567),
				  static_cast<ssize_t>(part.size()))
				<< strerror(errno);
			EXPECT_TRUE(part == data.substr(1234567, part.size()));
			close(fd);
			struct stat st;
			ASSERT_EQ(stat(mnt.path("big").c_str(), &st), 0) << strerror(errno);
			EXPECT_EQ(st.st_size, static_cast<off_t>(size));
			EXPECT_TRUE(mnt.stop()) << mnt.log();
		}
	}
}

// A server that lists names no local file system gives (300 bytes, and
// one with a NUL byte) and answers every read with 1000 bytes: ls shows
// neither name, a lookup of each fails as a local one would, and cat reads
// the whole file. Both dialects.
TEST(KelfuseHostile, OddNamesStayOutAndShortReadsReadOn)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
	for (const char *version : {"9P2000", "9P2000.L"}) {
		SCOPED_TRACE(version);
		kelpeer::Hostile h;
		h.odd_names = true;
		h.read_most = 1000;
		kelpeer::HostileServer server(h);
		ASSERT_TRUE(server.start()) << server.error();
		Kelfuse mnt;
		ASSERT_TRUE(mnt.start(server.address(), {"-P", version})) << mnt.error();
		Ran ls = sh("ls -a '" + mnt.mountpoint() + "'");
		EXPECT_EQ(ls.status, 0) << ls;
		EXPECT_EQ(ls.out, ".\n..\ndir\nfile\n");
		struct Case {
			std::string name;
			int err;
		} cases[] = {
			{kelpeer::HostileServer::long_name(), ENAMETOOLONG},
			{"nul", ENOENT},
		};
		for (const Case &c : cases) {
			struct stat st;
			errno = 0;
			EXPECT_EQ(stat(mnt.path(c.name).c_str(), &st), -1);
			EXPECT_EQ(errno, c.err) << strerror(errno);
		}
		std::string want(h.file_size, '\0');
		for (size_t i = 0; i < want.size(); i++)
			want[i] = static_cast<char>(kelpeer::HostileServer::byte_at(i));
		EXPECT_TRUE(slurp(mnt.path("file")) == want);
		EXPECT_TRUE(mnt.stop()) << mnt.log();
	}
}

// stat of path in a child run as uid (and gid uid): 0 or the errno, -1
// when the child did not report within 30 s.
int
statas(uid_t uid, const std::string &path)
{
	return keltest::runas(uid, uid, [&] {
		struct stat st;
		return stat(path.c_str(), &st) == 0 ? 0 : errno;
	});
}

// Under access=user each user attaches at their first request. Past 1,024
// users the least recently seen are clunked with the fids walked from
// them, and attach again when they come back; once unmounted, no fid is
// left on the server.
TEST(KelfuseUsers, AttachesAreBoundedAndTheIdleOnesClunked)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
	if (geteuid() != 0)
		GTEST_SKIP() << "the requests come from other users, which takes root";
	kelpeer::HostileServer server;
	ASSERT_TRUE(server.start()) << server.error();
	Kelfuse mnt;
	// No caching, so that every user's stat reaches the mount.
	ASSERT_TRUE(mnt.start(server.address(),
			      {"-P", "9P2000.L", "-o", "access=user,attr_timeout=0,entry_timeout=0"}))
		<< mnt.error();
	std::string parent = std::filesystem::path(mnt.mountpoint()).parent_path();
	ASSERT_EQ(chmod(parent.c_str(), 0755), 0) << strerror(errno);
	constexpr uid_t kFirst = 20000;
	constexpr int kUsers = 1100;
	int failed = 0;
	for (int i = 0; i < kUsers; i++)
		failed += statas(kFirst + static_cast<uid_t>(i), mnt.path("file")) != 0;
	EXPECT_EQ(failed, 0);
	uint64_t attaches = server.requests(Tattach);
	EXPECT_GE(attaches, uint64_t{kUsers} + 1) << "one for the mount, one for each user";
	EXPECT_EQ(statas(kFirst, mnt.path("file")), 0) << "the first user, clunked since, comes back";
	EXPECT_EQ(server.requests(Tattach), attaches + 1);
	// Unmounted from outside, the mount ends the usual way and clunks
	// what it holds before it hangs up (a signal hangs up at once).
	ASSERT_EQ(umount2(mnt.mountpoint().c_str(), 0), 0) << strerror(errno);
	EXPECT_TRUE(server.idle());
	EXPECT_EQ(server.unclunked(), 0u) << "fids left on the server";
	EXPECT_TRUE(mnt.stop()) << mnt.log();
}

// A server's tree and a mount of it: kelfs (9P2000) or diod (9P2000.L).
struct Served {
	Kelfs kfs;
	keltest::Diod diod;
	bool dotl = false;
	std::string why;

	bool
	start(bool l, const std::vector<std::string> &kelfsextra = {})
	{
		dotl = l;
		if (dotl) {
			if (!diod.start())
				why = diod.error();
			return why.empty();
		}
		keltest::KelfsOptions o;
		o.extra = kelfsextra;
		if (!kfs.start(o))
			why = kfs.error();
		return why.empty();
	}
	std::string
	host(const std::string &rel) const
	{
		return dotl ? diod.root() + "/" + rel : kfs.path(rel);
	}
	bool
	put(const std::string &rel, const std::string &data) const
	{
		if (!dotl)
			return kfs.put(rel, data);
		std::error_code ec;
		fs::create_directories(fs::path(host(rel)).parent_path(), ec);
		std::ofstream out(host(rel), std::ios::binary);
		out << data;
		return bool(out);
	}
	bool
	mount(Kelfuse &mnt, std::vector<std::string> extra) const
	{
		if (dotl)
			extra.insert(extra.end(), {"-P", "9P2000.L", "-A", diod.root()});
		return mnt.start(dotl ? diod.address() : kfs.address(), extra);
	}
};

// The servers the request counts are taken against, and the kelfuse
// options that choose each one's dialect.
struct Dialected {
	const char *name;
	bool diod;
	std::vector<std::string> dialect;
};
const Dialected kEveryServer[] = {
	{"kelfs 9P2000", false, {"-P", "9P2000"}}, {"kelfs 9P2000.L", false, {}}, {"diod", true, {}}};

Ran
inmountof(const Kelfuse &mnt, const std::string &script)
{
	return sh("cd '" + mnt.mountpoint() + "' && " + script);
}

// Reads every file of names through the mount and compares it with the
// server's copy; the first that differs, or "".
std::string
readall(const Served &s, const Kelfuse &mnt, const std::vector<std::string> &names)
{
	for (const std::string &n : names) {
		auto got = slurp(mnt.path(n));
		if (!got.has_value())
			return n + ": " + strerror(errno);
		if (*got != slurp(s.host(n)).value_or("<missing>"))
			return n + ": differs";
	}
	return "";
}

// A tree deeper and wider than the fids the mount may hold (-o
// max_fids=16): inodes give theirs up and walk again from the nearest
// ancestor that holds one; a directory whose children are held is moved,
// and they are found, read and written by their new names; an open file
// renamed, and one below a renamed directory, keep reading and writing.
TEST(KelfuseFids, ATreePastTheBoundWalksAgainAndRenamesKeepWorking)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
	for (bool dotl : {false, true}) {
		SCOPED_TRACE(dotl ? "diod" : "kelfs");
		Served s;
		if (!s.start(dotl)) {
			ADD_FAILURE() << s.why;
			continue;
		}
		std::vector<std::string> names;
		std::string deep = "top";
		for (int i = 0; i < 24; i++) {
			deep += "/d" + std::to_string(i);
			names.push_back(deep + "/f");
		}
		for (int i = 0; i < 60; i++)
			names.push_back("top/wide/w" + std::to_string(i));
		for (const std::string &n : names)
			ASSERT_TRUE(s.put(n, n));
		ASSERT_TRUE(s.put("top/open", "o"));
		Kelfuse mnt;
		ASSERT_TRUE(s.mount(mnt, {"-o", "max_fids=16,entry_timeout=0,attr_timeout=0"}))
			<< mnt.error();
		EXPECT_EQ(readall(s, mnt, names), "");
		EXPECT_EQ(readall(s, mnt, names), ""); // again: walked from what is still held
		int below = open(mnt.path(names[10]).c_str(), O_RDWR);
		ASSERT_GE(below, 0) << strerror(errno);
		int renamed = open(mnt.path("top/open").c_str(), O_RDWR);
		ASSERT_GE(renamed, 0) << strerror(errno);
		ASSERT_EQ(rename(mnt.path("top/open").c_str(), mnt.path("top/moved").c_str()), 0)
			<< strerror(errno);
		ASSERT_EQ(rename(mnt.path("top").c_str(), mnt.path("newtop").c_str()), 0) << strerror(errno);
		struct stat st;
		errno = 0;
		EXPECT_EQ(stat(mnt.path(names[3]).c_str(), &st), -1);
		EXPECT_EQ(errno, ENOENT);
		std::vector<std::string> moved;
		for (const std::string &n : names)
			moved.push_back("new" + n);
		EXPECT_EQ(readall(s, mnt, moved), "");
		EXPECT_EQ(pwrite(below, "X", 1, 0), 1) << strerror(errno);
		EXPECT_EQ(pwrite(renamed, "Y", 1, 1), 1) << strerror(errno);
		EXPECT_EQ(fstat(renamed, &st), 0) << strerror(errno);
		EXPECT_EQ(st.st_size, 2);
		close(below);
		close(renamed);
		EXPECT_EQ(slurp(s.host("new" + names[10])).value_or(""), "X" + names[10].substr(1));
		EXPECT_EQ(slurp(s.host("newtop/moved")).value_or(""), "oY");
		Ran w = sh("cd '" + mnt.path("newtop/wide") + "' && echo new > w7 && cat w7");
		EXPECT_EQ(w.out, "new\n") << w;
		EXPECT_EQ(slurp(s.host("newtop/wide/w7")).value_or(""), "new\n");
		EXPECT_TRUE(mnt.stop()) << mnt.log();
	}
}

// kelfs allows a connection 4,096 fids: the mount, which would hold
// 16,384, holds fewer once refused, and every file of a directory wider
// than that is opened and read.
TEST(KelfuseFids, AServerThatRefusesFidsPast4096)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
#ifdef KEL_SANITIZED
	constexpr int n = 4500; // past the server's bound all the same
#else
	constexpr int n = 6000;
#endif
	Served s;
	ASSERT_TRUE(s.start(false, {"-F", "4096"})) << s.why;
	for (int i = 0; i < n; i++)
		ASSERT_TRUE(s.put("many/f" + std::to_string(i), std::to_string(i)));
	Kelfuse mnt;
	ASSERT_TRUE(s.mount(mnt, {})) << mnt.error();
	Ran ls = inmountof(mnt, "ls -l many | grep -c '^-rw'");
	EXPECT_EQ(ls.out, std::to_string(n) + "\n") << ls;
	for (int i = 0; i < n; i++) {
		auto got = slurp(mnt.path("many/f" + std::to_string(i)));
		ASSERT_TRUE(got.has_value()) << i << ": " << strerror(errno);
		ASSERT_EQ(*got, std::to_string(i));
	}
	EXPECT_TRUE(mnt.stop()) << mnt.log();
}

// The most requests an entry cp -a creates may cost, and the most an
// entry find lists may cost once the kernel's caches have expired.
constexpr double kPerCreated = 8, kPerFound = 1.5;

// The 9P requests in a kelfuse -d trace.
size_t
requestsin(const std::string &log)
{
	size_t requests = 0;
	for (size_t at = 0; (at = log.find("kelfuse: 9P -> ", at)) != std::string::npos; at++)
		requests++;
	return requests;
}

// The requests a created file costs, counted from kelfuse -d's trace while
// cp -a copies a tree in: each entry a few requests, not the thirty a walk
// from the root for every call cost. Then those of each entry find lists
// through a mount whose caches expire at once: no request for an entry
// whose type the listing told.
TEST(KelfuseCounts, RequestsPerCreatedFile)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
	std::string tree = fs::temp_directory_path() / ("kelfuse-counts-" + std::to_string(getpid()));
	std::error_code ec;
	fs::create_directories(tree + "/src/sub", ec);
	constexpr int files = 30;
	for (int i = 0; i < files; i++)
		std::ofstream(tree + (i % 3 == 0 ? "/src/sub/f" : "/src/f") + std::to_string(i)) << i;
	constexpr int entries = files + 2; // and src and sub
	for (const Dialected &srv : kEveryServer) {
		SCOPED_TRACE(srv.name);
		Served s;
		if (!s.start(srv.diod)) {
			ADD_FAILURE() << s.why;
			continue;
		}
		std::vector<std::string> opts = srv.dialect;
		opts.push_back("-d");
		Kelfuse mnt;
		ASSERT_TRUE(s.mount(mnt, opts)) << mnt.error();
		ASSERT_EQ(sh("ls -la '" + mnt.mountpoint() + "' > /dev/null").status, 0);
		size_t before = mnt.log().size();
		Ran cp = sh("cp -a '" + tree + "/src' '" + mnt.path("dst") + "'");
		ASSERT_EQ(cp.status, 0) << cp;
		EXPECT_TRUE(mnt.stop()) << mnt.log();
		size_t requests = requestsin(mnt.log().substr(before));
		double each = static_cast<double>(requests) / entries;
		printf("[ counts   ] %s: cp -a, %zu requests for %d entries, %.2f each\n", srv.name, requests,
		       entries, each);
		EXPECT_LE(each, kPerCreated) << requests << " requests for " << entries << " entries";
		EXPECT_EQ(sh("diff -r '" + tree + "/src' '" + s.host("dst") + "'").status, 0);

		// A directory of files besides, so that the few requests each
		// directory costs do not hide what each entry costs.
		constexpr int more = 200, found = entries + 1 + more;
		for (int i = 0; i < more; i++)
			ASSERT_TRUE(s.put("dst/more/m" + std::to_string(i), "m"));
		opts.insert(opts.end(), {"-o", "attr_timeout=0,entry_timeout=0"});
		Kelfuse again;
		ASSERT_TRUE(s.mount(again, opts)) << again.error();
		Ran first = sh("find '" + again.path("dst") + "' | wc -l");
		EXPECT_EQ(first.out, std::to_string(found) + "\n") << first;
		before = again.log().size();
		Ran find = sh("find '" + again.path("dst") + "' | wc -l");
		EXPECT_EQ(find.out, std::to_string(found) + "\n") << find;
		EXPECT_TRUE(again.stop()) << again.log();
		requests = requestsin(again.log().substr(before));
		each = static_cast<double>(requests) / found;
		printf("[ counts   ] %s: find, %zu requests for %d entries, %.2f each\n", srv.name, requests,
		       found, each);
		EXPECT_LE(each, kPerFound) << requests << " requests for " << found << " entries";

		// ls -l: a listing that went bare and whose files were then
		// looked up one by one has the listings after it carry the
		// attributes, so that ls -l of another directory looks up none
		// of its entries.
		std::vector<std::string> lsopts = srv.dialect;
		lsopts.push_back("-d");
		Kelfuse third;
		ASSERT_TRUE(s.mount(third, lsopts)) << third.error();
		ASSERT_EQ(sh("ls -l '" + third.path("dst") + "' > /dev/null").status, 0);
		before = third.log().size();
		Ran ls = sh("ls -l '" + third.path("dst/more") + "' | grep -c ' m[0-9]'");
		EXPECT_EQ(ls.out, std::to_string(more) + "\n") << ls;
		EXPECT_TRUE(third.stop()) << third.log();
		std::string after = third.log().substr(before);
		size_t lookups = 0;
		for (size_t at = 0; (at = after.find("kelfuse: lookup ", at)) != std::string::npos; at++)
			lookups++;
		printf("[ counts   ] %s: ls -l, %zu lookups for %d entries\n", srv.name, lookups, more);
		EXPECT_LT(lookups, 10u) << after;
	}
	fs::remove_all(tree, ec);
}

// Each read the kernel sends is one Tread at the default msize (1 MiB, so
// at most 1 MiB less 24 bytes of data a Tread): the kernel's requests are
// whole pages, and the mount keeps them to the pages a Tread holds, not 1
// MiB and a second Tread of 24 bytes. A 4 MiB read through direct_io, from
// a page-aligned buffer, is 4 requests of 1020 KiB and one of 16 KiB.
TEST(KelfuseCounts, EachKernelReadIsOneTread)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
	Served s;
	ASSERT_TRUE(s.start(false, {"-m", "2M"})) << s.why;
	constexpr size_t size = 4 << 20;
	std::string data(size, '\0');
	for (size_t i = 0; i < size; i++)
		data[i] = static_cast<char>(i * 7 + i / 4093);
	ASSERT_TRUE(s.put("big", data));
	Kelfuse mnt;
	ASSERT_TRUE(s.mount(mnt, {"-d", "-o", "direct_io"})) << mnt.error();
	std::unique_ptr<char, decltype(&free)> buf(static_cast<char *>(aligned_alloc(4096, size)), free);
	ASSERT_NE(buf, nullptr);
	int fd = open(mnt.path("big").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0) << strerror(errno);
	size_t before = mnt.log().size();
	ssize_t n = read(fd, buf.get(), size);
	close(fd);
	ASSERT_EQ(n, static_cast<ssize_t>(size));
	EXPECT_TRUE(std::memcmp(buf.get(), data.data(), size) == 0);
	EXPECT_TRUE(mnt.stop()) << mnt.log();
	std::string trace = mnt.log().substr(before);
	size_t treads = 0;
	for (size_t at = 0; (at = trace.find("kelfuse: 9P -> Tread tag ", at)) != std::string::npos; at++)
		treads++;
	EXPECT_EQ(treads, 5u) << trace;
}

// The lines of a kelfuse -d trace that start with what.
size_t
linesin(const std::string &log, const std::string &what)
{
	size_t n = 0;
	for (size_t at = 0; (at = log.find("kelfuse: " + what, at)) != std::string::npos; at++)
		n++;
	return n;
}

// Whether stat(2) of path finds it now.
bool
there(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

// The names a directory holds, as the mount learned them from its own
// mkdir or a listing, answer the lookups of other names with no request
// (counted from the trace); the mount's own creates, links, removes and
// renames are seen at once, by the lookups that follow.
TEST(KelfuseNames, ALookupOfANameKnownNotThereSendsNothing)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
	for (const Dialected &srv : kEveryServer) {
		SCOPED_TRACE(srv.name);
		Served s;
		if (!s.start(srv.diod)) {
			ADD_FAILURE() << s.why;
			continue;
		}
		for (int i = 0; i < 20; i++)
			ASSERT_TRUE(s.put("listed/f" + std::to_string(i), "x"));
		std::vector<std::string> opts = srv.dialect;
		opts.insert(opts.end(), {"-d", "-o", "entry_timeout=600"});
		Kelfuse mnt;
		ASSERT_TRUE(s.mount(mnt, opts)) << mnt.error();
		ASSERT_EQ(mkdir(mnt.path("made").c_str(), 0755), 0) << strerror(errno);
		ASSERT_EQ(sh("ls '" + mnt.path("listed") + "' > /dev/null").status, 0);
		size_t before = mnt.log().size();
		for (const char *dir : {"made", "listed"})
			for (const char *name : {"a", "b.c", ".git", "f20"})
				EXPECT_FALSE(there(mnt.path(std::string(dir) + "/" + name)))
					<< dir << "/" << name;
		// The listing's clunk may come late: the kernel releases it after ls ends.
		std::string trace = mnt.log().substr(before);
		EXPECT_EQ(requestsin(trace) - linesin(trace, "9P -> Tclunk"), 0u) << trace;

		// What the mount itself changes is seen at once.
		for (const char *dir : {"made", "listed"}) {
			std::string d = mnt.path(dir);
			SCOPED_TRACE(dir);
			int fd = open((d + "/a").c_str(), O_CREAT | O_WRONLY, 0644);
			ASSERT_GE(fd, 0) << strerror(errno);
			close(fd);
			EXPECT_TRUE(there(d + "/a"));
			ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0) << strerror(errno);
			EXPECT_TRUE(there(d + "/sub"));
			EXPECT_FALSE(there(d + "/sub/a")); // the new directory is known empty
			ASSERT_EQ(rename((d + "/a").c_str(), (d + "/b.c").c_str()), 0) << strerror(errno);
			EXPECT_FALSE(there(d + "/a"));
			EXPECT_TRUE(there(d + "/b.c"));
			if (!srv.dialect.empty())
				continue; // 9P2000 renames within a directory, and makes no links
			ASSERT_EQ(rename((d + "/b.c").c_str(), (d + "/sub/moved").c_str()), 0)
				<< strerror(errno);
			EXPECT_FALSE(there(d + "/b.c"));
			EXPECT_TRUE(there(d + "/sub/moved"));
			ASSERT_EQ(symlink("sub/moved", (d + "/.git").c_str()), 0) << strerror(errno);
			EXPECT_TRUE(there(d + "/.git"));
			ASSERT_EQ(link((d + "/sub/moved").c_str(), (d + "/f20").c_str()), 0)
				<< strerror(errno);
			EXPECT_TRUE(there(d + "/f20"));
			ASSERT_EQ(unlink((d + "/f20").c_str()), 0) << strerror(errno);
			EXPECT_FALSE(there(d + "/f20"));
			ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0) << strerror(errno);
			EXPECT_TRUE(there(d + "/fifo"));
		}
		if (srv.dialect.empty()) {
			EXPECT_TRUE(there(s.host("made/sub/moved")));
		}
		EXPECT_TRUE(mnt.stop()) << mnt.log();
	}
}

// The lookups of a kelfuse -d trace that sent no request: no 9P line
// since the line before.
size_t
quietlookups(const std::string &log)
{
	size_t n = 0;
	bool sent = false;
	std::istringstream in(log);
	for (std::string line; std::getline(in, line);) {
		if (line.rfind("kelfuse: 9P -> ", 0) == 0)
			sent = true;
		else if (line.rfind("kelfuse: lookup ", 0) == 0)
			n += !std::exchange(sent, false);
		else if (line.rfind("kelfuse: ", 0) == 0)
			sent = false;
	}
	return n;
}

// After a listing that gave names alone, an lstat of every entry (ls -l)
// walks to them and fetches their attributes in rounds of many, each
// lookup after the first of a round answered with no request, while find,
// which looks up only the directories it walks into, fetches nothing; what a
// round fetched and no lookup took is clunked once the entry timeout has
// passed, and a file changed on the server meanwhile is seen after it.
TEST(KelfuseNames, LstatsAfterAListingAreFetchedInRounds)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
	constexpr int files = 300;
	for (bool dotl : {false, true}) {
		SCOPED_TRACE(dotl ? "diod" : "kelfs");
		Served s;
		if (!s.start(dotl)) {
			ADD_FAILURE() << s.why;
			continue;
		}
		for (int i = 0; i < files; i++)
			ASSERT_TRUE(s.put("d/f" + std::to_string(i), std::string(i % 7, 'x')));
		for (int i = 0; i < 5; i++)
			ASSERT_TRUE(s.put("t/s" + std::to_string(i) + "/f", "x"));
		for (int i = 0; i < 50; i++)
			ASSERT_TRUE(s.put("t/g" + std::to_string(i), "x"));
		Kelfuse mnt;
		ASSERT_TRUE(s.mount(mnt, {"-d", "-o", "entry_timeout=2,attr_timeout=2"})) << mnt.error();
		size_t before = mnt.log().size();
		Ran find = inmountof(mnt, "find t | wc -l");
		EXPECT_EQ(find.out, "61\n") << find;
		EXPECT_EQ(linesin(mnt.log().substr(before), "fetch "), 0u) << mnt.log().substr(before);
		before = mnt.log().size();
		Ran ls = inmountof(mnt, "ls -l d | awk '$5 == 6' | wc -l");
		int sixes = 0; // files of 6 bytes
		for (int i = 0; i < files; i++)
			sixes += i % 7 == 6;
		EXPECT_EQ(ls.out, std::to_string(sixes) + "\n") << ls;
		std::string trace = mnt.log().substr(before);
		size_t rounds = linesin(trace, "fetch "), lookups = linesin(trace, "lookup ");
		size_t walks = linesin(trace, "9P -> Twalk");
		printf("[ counts   ] ls -l of %d files: %zu lookups, %zu rounds, %zu Twalks, %zu requests\n",
		       files, lookups, rounds, walks, requestsin(trace));
		EXPECT_LE(rounds, 4u) << trace;
		EXPECT_GE(quietlookups(trace), static_cast<size_t>(files) * 3 / 4) << trace;
		EXPECT_GE(lookups, static_cast<size_t>(files))
			<< "the listing went with attributes: nothing looked up";
		EXPECT_LE(walks, static_cast<size_t>(files) + 10)
			<< "a walk of each entry besides the rounds'";
		// What the server changes is seen once the timeouts have passed.
		ASSERT_TRUE(s.put("d/f1", "changed!"));
		auto deadline = Clock::now() + 20s;
		struct stat st {};
		while ((stat(mnt.path("d/f1").c_str(), &st) != 0 || st.st_size != 8)
		       && Clock::now() < deadline)
			std::this_thread::sleep_for(100ms);
		EXPECT_EQ(st.st_size, 8);
		EXPECT_TRUE(mnt.stop()) << mnt.log();
	}
}

// A name made on the server behind the mount is found once the entry
// timeout has passed since the directory's names were learned.
TEST(KelfuseNames, ANameMadeBehindTheMountIsSeenAfterTheEntryTimeout)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
	for (bool dotl : {false, true}) {
		SCOPED_TRACE(dotl ? "diod" : "kelfs");
		Served s;
		if (!s.start(dotl)) {
			ADD_FAILURE() << s.why;
			continue;
		}
		ASSERT_TRUE(s.put("d/old", "x"));
		Kelfuse mnt;
		ASSERT_TRUE(s.mount(mnt, {"-o", "entry_timeout=0.5,attr_timeout=0.5"})) << mnt.error();
		ASSERT_EQ(sh("ls '" + mnt.path("d") + "' > /dev/null").status, 0);
		EXPECT_FALSE(there(mnt.path("d/new")));
		ASSERT_TRUE(s.put("d/new", "y"));
		auto deadline = Clock::now() + 20s;
		while (!there(mnt.path("d/new")) && Clock::now() < deadline)
			std::this_thread::sleep_for(50ms);
		EXPECT_TRUE(there(mnt.path("d/new")));
		EXPECT_EQ(slurp(mnt.path("d/new")).value_or(""), "y");
		EXPECT_TRUE(mnt.stop()) << mnt.log();
	}
}

// --help and the version exit 0 on standard output, wherever they stand.
TEST(KelfuseStart, PrintsItsVersionAndUsage)
{
#ifdef KELFUSE_BIN
	const std::string version = "kelfuse " + std::string(KEL_PROJECT_VERSION) + "\n";
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"--version"}, {"-V"}, {"tcp!h!1", "/mnt", "-V"}}) {
		Ran r = keltest::run(KELFUSE_BIN, args);
		EXPECT_EQ(r.status, 0) << r;
		EXPECT_EQ(r.out, version) << r;
	}
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"--help"}, {"-h"}, {"tcp!h!1", "/mnt", "--help"}}) {
		Ran r = keltest::run(KELFUSE_BIN, args);
		EXPECT_EQ(r.status, 0) << r;
		EXPECT_EQ(r.out.rfind("usage: kelfuse ", 0), 0u) << r;
		EXPECT_NE(r.out.find(" fuse.kelfuse "), std::string::npos) << r;
		EXPECT_EQ(r.err, "") << r;
	}
#else
	GTEST_SKIP() << "kelfuse is not built (no libfuse3)";
#endif
}

// Failing at start: one line, exit 1, nothing mounted.
TEST(KelfuseStart, FailuresPrintOneLineAndMountNothing)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
#ifdef KELFUSE_BIN
	Kelfs fs;
	ASSERT_TRUE(fs.start()) << fs.error();
	std::string dir = fs.dir() + "/mnt";
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	struct Case {
		const char *what;
		std::vector<std::string> args;
		const char *says;
	};
	std::vector<Case> cases = {
		{"no server", {"-a", "unix!" + fs.dir() + "/nobody", dir}, "kelfuse: unix!"},
		{"no mount point", {"-a", fs.address(), fs.dir() + "/missing"}, "No such file or directory"},
		{"a file as mount point", {"-a", fs.address(), fs.path("")}, ""},
		{"a bad duration", {"-t", "soon", dir}, "kelfuse: -t soon: not a duration"},
		{"a duration finer than a millisecond", {"-t", "0.5ms", dir}, "finer than a millisecond"},
		{"a bad size", {"-m", "64MB", dir}, "kelfuse: -m 64MB: not a size"},
		{"a size too large", {"-m", "17M", dir}, "kelfuse: -m 17M: out of range: want 25 to 16M"},
		{"a bad size as -o",
		 {"-o", "msize=64MB", fs.address(), dir},
		 "kelfuse: -o msize=64MB: not a size"},
		{"a bad duration as -o",
		 {fs.address(), dir, "-o", "timeout=soon"},
		 "-o timeout=soon: not a duration"},
		{"a dialect that is none",
		 {"-o", "version=9P3", fs.address(), dir},
		 "not 9P2000 or 9P2000.L"},
		{"too few fids",
		 {"-o", "max_fids=1", fs.address(), dir},
		 "-o max_fids=1: out of range: want 2 to"},
		{"a setting without its value",
		 {"-o", "aname", fs.address(), dir},
		 "-o aname: wants a value"},
		{"a value where none is taken", {"-o", "direct_io=1", fs.address(), dir}, "takes no value"},
		{"an option FUSE does not know",
		 {"-o", "ro,frobnicate", fs.address(), dir},
		 "kelfuse: fuse: unknown option(s): `-o frobnicate'"},
		{"a bad max_read",
		 {"-o", "max_read=lots", fs.address(), dir},
		 "kelfuse: -o max_read=lots: not a"},
		{"an option the kernel refuses", {"-o", "blksize=4096", fs.address(), dir}, "mount failed"},
		{"the address twice",
		 {"-a", fs.address(), fs.address(), dir},
		 "the address is given by -a too"},
		{"an unknown flag", {"-x", fs.address(), dir}, "kelfuse: -x: unknown option"},
		{"an unknown long flag",
		 {"--frobnicate", fs.address(), dir},
		 "kelfuse: --frobnicate: unknown option"},
		{"a flag without its value", {dir, "-a"}, "kelfuse: -a: wants a value"},
		{"no mount point", {}, "kelfuse: no mount point"},
		{"three operands", {fs.address(), dir, dir}, "one address and one mount point at most"},
		{"an access that is neither",
		 {"-a", fs.address(), "-o", "access=all", dir},
		 "kelfuse: -o access=all: not user or single"},
		{"access=user on 9P2000",
		 {"-a", fs.address(), "-P", "9P2000", "-o", "access=user", dir},
		 "kelfuse: -o access=user: needs 9P2000.L"},
	};
	ASSERT_TRUE(fs.put("afile", "x"));
	cases[2].args[2] = fs.path("afile");
	cases[2].says = "not a directory";
	// kelfs speaks both dialects; diod only 9P2000.L.
	keltest::Diod d;
	if (d.start()) {
		cases.push_back({"a dialect the server does not speak",
				 {"-a", d.address(), "-A", d.root(), "-P", "9P2000", dir},
				 d.address().c_str()});
		cases.push_back({"a tree the server does not have",
				 {d.address(), dir, "-o", "aname=" + d.root() + "/nowhere"},
				 d.address().c_str()});
	}
	// In the foreground and as a daemon alike (as fstab starts it): the
	// refusal comes before the program leaves its terminal.
	for (const char *mode : {"-f", ""}) {
		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(c.what) + " " + mode);
			std::vector<std::string> args;
			if (mode[0] != '\0')
				args.push_back(mode);
			args.insert(args.end(), c.args.begin(), c.args.end());
			keltest::RunOptions o;
			o.deadline = 20s;
			Ran r = keltest::run(KELFUSE_BIN, args, o);
			EXPECT_EQ(r.status, 1) << r;
			EXPECT_NE(r.err.find(c.says), std::string::npos) << r;
			EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
			EXPECT_FALSE(keltest::mountedat(dir));
			if (keltest::mountedat(dir))
				umount2(dir.c_str(), MNT_DETACH);
		}
	}
#endif
}

// The type and source of the topmost mount at point in a mountinfo text.
std::pair<std::string, std::string>
mountedas(const std::string &info, const std::string &point)
{
	std::pair<std::string, std::string> found;
	std::istringstream in(info);
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string id, parent, majmin, root, at;
		size_t dash = line.find(" - ");
		if (!(f >> id >> parent >> majmin >> root >> at) || at != point || dash == std::string::npos)
			continue;
		std::istringstream rest(line.substr(dash + 3));
		rest >> found.first >> found.second;
	}
	return found;
}

// A kelfuse that went to the background on mountpoint, as fstab starts it.
// Found by its command line when the test outlives its deadline and
// killed, which fails every request on the mount rather than hang the
// test; at the end its mount is detached and it is gone, whatever
// happened.
class Daemon {
public:
	explicit Daemon(std::string mountpoint, std::chrono::seconds limit = 120s)
	    : point(std::move(mountpoint))
	{
		dog = std::thread([this, limit] {
			std::unique_lock<std::mutex> g(lk);
			if (!cv.wait_for(g, limit, [this] { return over; }))
				killall();
		});
	}
	Daemon(const Daemon &) = delete;
	Daemon &operator=(const Daemon &) = delete;
	~Daemon()
	{
		{
			std::lock_guard<std::mutex> g(lk);
			over = true;
		}
		cv.notify_all();
		dog.join();
		if (keltest::mountedat(point))
			umount2(point.c_str(), MNT_DETACH);
		// One whose mount was in a namespace the test left holds it still.
		killall();
	}

private:
	// SIGKILL to every kelfuse whose arguments hold the mount point.
	void
	killall() const
	{
		for (const auto &e : fs::directory_iterator("/proc")) {
			std::string args = slurp(e.path().string() + "/cmdline").value_or("");
			std::vector<std::string> argv;
			for (size_t at = 0, end; at < args.size(); at = end + 1) {
				end = args.find('\0', at);
				if (end == std::string::npos)
					end = args.size();
				argv.push_back(args.substr(at, end - at));
			}
			if (argv.empty() || fs::path(argv[0]).filename() != "kelfuse"
			    || std::find(argv.begin(), argv.end(), point) == argv.end())
				continue;
			kill(static_cast<pid_t>(std::stol(e.path().filename().string())), SIGKILL);
		}
	}

	std::string point;
	std::mutex lk;
	std::condition_variable cv;
	bool over = false;
	std::thread dog;
};

// A path for a shell script (the tests' paths hold no quote).
std::string
q(const std::string &path)
{
	return "'" + path + "'";
}

// Why the tests that mount through mount(8) in a mount namespace of their
// own cannot run here, or empty.
std::string
nonamespace()
{
	if (geteuid() != 0)
		return "mounting through mount(8) and mount.fuse3 needs root here";
	if (access("/usr/bin/unshare", X_OK) != 0)
		return "unshare(1) is missing (util-linux)";
	if (Ran r = keltest::run("/usr/bin/unshare", {"-m", "true"}); r.status != 0)
		return "no mount namespace: " + r.err;
	return "";
}

// As mount.fuse3 starts it: the address and mount point first, the options
// after, in the background; the options kelfuse's own, FUSE's and
// mount(8)'s at once.
TEST(KelfuseStart, TheAddressBeforeTheMountPointAndOptionsAfter)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
#ifdef KELFUSE_BIN
	Kelfs fs;
	ASSERT_TRUE(fs.start()) << fs.error();
	ASSERT_TRUE(fs.put("f", "aaaa"));
	std::string dir = fs.dir() + "/mnt";
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	Daemon guard(dir);
	Ran r = keltest::run(KELFUSE_BIN, {fs.address(), dir, "-o",
					   "version=9P2000,max_read=65536,direct_io,_netdev,nofail,noauto,"
					   "x-systemd.automount,comment=kel"});
	ASSERT_EQ(r.status, 0) << r;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(mountedas(slurp("/proc/self/mountinfo").value_or(""), dir),
		  std::make_pair(std::string("fuse.kelfuse"), fs.address()));

	// direct_io: the file is opened without the page cache, which the kernel
	// shows by refusing a shared mapping of it (ENODEV; kelfuse does not ask
	// for the mappings the kernel could allow).
	int fd = open((dir + "/f").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0) << strerror(errno);
	char buf[8];
	EXPECT_EQ(read(fd, buf, sizeof buf), 4);
	EXPECT_EQ(std::string(buf, 4), "aaaa");
	void *map = mmap(nullptr, 4, PROT_READ, MAP_SHARED, fd, 0);
	EXPECT_EQ(map, MAP_FAILED);
	EXPECT_EQ(errno, ENODEV) << strerror(errno);
	if (map != MAP_FAILED)
		munmap(map, 4);
	close(fd);
	// version=9P2000, which has no symbolic links.
	EXPECT_EQ(symlink("f", (dir + "/l").c_str()), -1);
	EXPECT_EQ(errno, ENOSYS);
#endif
}

// The fstab line of kelfuse(1), through mount.fuse3 as mount(8) runs it and
// through mount(8) itself.
TEST(KelfuseStart, AnFstabLineMountsThroughMountFuse3)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
	if (geteuid() != 0)
		GTEST_SKIP() << "mount.fuse3's allow_other needs root here";
	std::string helper =
		access("/sbin/mount.fuse3", X_OK) == 0 ? "/sbin/mount.fuse3" : "/usr/sbin/mount.fuse3";
	if (access(helper.c_str(), X_OK) != 0)
		GTEST_SKIP() << "mount.fuse3 is missing (Debian's fuse3)";
#ifdef KELFUSE_BIN
	Kelfs fs;
	ASSERT_TRUE(fs.start()) << fs.error();
	ASSERT_TRUE(fs.put("f", "hello\n"));
	std::string dir = fs.dir() + "/mnt", bin = fs.dir() + "/bin";
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
	ASSERT_EQ(symlink(KELFUSE_BIN, (bin + "/kelfuse").c_str()), 0) << strerror(errno);
	const auto want = std::make_pair(std::string("fuse.kelfuse"), fs.address());
	Daemon guard(dir);

	// mount -t fuse.kelfuse ADDRESS DIR -o ...: what mount(8) hands the
	// helper, which runs kelfuse through a shell and the PATH.
	keltest::RunOptions o;
	o.env = {"PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin"};
	Ran r = keltest::run(
		helper,
		{fs.address(), dir, "-o", "rw,aname=/,allow_other,_netdev,nofail", "-t", "fuse.kelfuse"}, o);
	ASSERT_EQ(r.status, 0) << r;
	EXPECT_EQ(mountedas(slurp("/proc/self/mountinfo").value_or(""), dir), want);
	EXPECT_EQ(slurp(dir + "/f"), "hello\n");
	ASSERT_EQ(umount2(dir.c_str(), 0), 0) << strerror(errno);

	// mount(8) clears the PATH for its helpers, whose shell then looks in the
	// standard places only: in a mount namespace of its own, the directory
	// holding kelfuse is one of them.
	if (auto why = nonamespace(); !why.empty())
		GTEST_SKIP() << why;
	std::string fstab = fs.dir() + "/fstab", info = fs.dir() + "/mountinfo";
	std::ofstream(fstab) << fs.address() << " " << dir
			     << " fuse.kelfuse aname=/,allow_other,_netdev 0 0\n";
	std::string script = "set -e; mount --bind " + q(bin) + " /usr/local/sbin; mount -T " + q(fstab) + " "
			     + q(dir) + "; ";
	script += "cat /proc/self/mountinfo > " + q(info) + "; cat " + q(dir + "/f") + "; umount " + q(dir);
	Ran n = keltest::run("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c", script});
	EXPECT_EQ(n.status, 0) << n;
	EXPECT_EQ(n.out, "hello\n") << n;
	EXPECT_EQ(mountedas(slurp(info).value_or(""), dir), want);
#endif
}

// Once in the background, a lost server is said to syslog (LOG_DAEMON,
// "kelfuse"): the program's /dev/log is a socket of the test's, in a mount
// namespace whose /dev holds it, /dev/null and /dev/fuse.
TEST(KelfuseStart, InTheBackgroundALostServerGoesToSyslog)
{
	if (auto why = keltest::fuseunusable(); !why.empty())
		GTEST_SKIP() << why;
	if (auto why = nonamespace(); !why.empty())
		GTEST_SKIP() << why;
#ifdef KELFUSE_BIN
	Kelfs fs;
	ASSERT_TRUE(fs.start()) << fs.error();
	ASSERT_TRUE(fs.put("f", "hello\n"));
	std::string dir = fs.dir() + "/mnt", dev = fs.dir() + "/dev", logpath = fs.dir() + "/devlog";
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
	int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(s, 0);
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	ASSERT_LT(logpath.size(), sizeof sa.sun_path);
	memcpy(sa.sun_path, logpath.c_str(), logpath.size() + 1);
	ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << strerror(errno);
	Daemon guard(dir);

	std::string script = "set -e; mount --bind /dev " + q(dev) + "; mount -t tmpfs none /dev; ";
	script += "for n in null fuse; do touch /dev/$n; mount --bind " + q(dev) + "/$n /dev/$n; done; ";
	script += "touch /dev/log; mount --bind " + q(logpath) + " /dev/log; ";
	script += q(KELFUSE_BIN) + " " + q(fs.address()) + " " + q(dir) + "; cat " + q(dir + "/f") + "; ";
	// Until the server is gone, then once more for the error.
	script += "kill " + std::to_string(fs.pid()) + "; while ls " + q(dir)
		  + " >/dev/null 2>&1; do sleep 0.1; done; ";
	script += "ls " + q(dir) + " || true; umount " + q(dir);
	Ran r = keltest::run("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c", script});
	EXPECT_EQ(r.status, 0) << r;
	EXPECT_EQ(r.out, "hello\n") << r;
	EXPECT_NE(r.err.find("Transport endpoint is not connected"), std::string::npos) << r;

	std::vector<std::string> got;
	auto deadline = Clock::now() + 20s;
	for (;;) {
		pollfd p{s, POLLIN, 0};
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
		if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
			break;
		char buf[2048];
		ssize_t n = recv(s, buf, sizeof buf, 0);
		if (n <= 0)
			break;
		got.emplace_back(buf, static_cast<size_t>(n));
		if (got.back().find("connection to the server is lost") != std::string::npos)
			break;
	}
	close(s);
	ASSERT_FALSE(got.empty()) << "nothing sent to /dev/log";
	const std::string &line = got.back();
	EXPECT_NE(line.find("connection to the server is lost"), std::string::npos) << line;
	// <27>: LOG_DAEMON (3 << 3) and LOG_ERR (3); the ident and pid.
	EXPECT_EQ(line.rfind("<27>", 0), 0u) << line;
	EXPECT_NE(line.find(" kelfuse["), std::string::npos) << line;
#endif
}

} // namespace
