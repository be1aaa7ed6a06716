// The 9P2000.L dialect: end to end against diod and against kelfs, and
// the requests each call sends against a scripted server.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "../libkel/mount.h"
#include "client_fixture.h"
#include "diod_runner.h"
#include "hostile.h"
#include "kel.h"
#include "kelfs_runner.h"
#include "perturb.h"

namespace {

using namespace kelclient;
namespace fs = std::filesystem;

// ---- Against diod and kelfs -------------------------------------------------------------

enum class Server {
	diod,
	kelfs
};

std::string
servername(const testing::TestParamInfo<Server> &info)
{
	return info.param == Server::diod ? "diod" : "kelfs";
}

// A mount of one of the servers: diod exports its root as the aname,
// kelfs its one tree whatever the aname.
class Served : public testing::Test {
protected:
	void
	mountwith(Server s)
	{
		std::string aname;
		if (s == Server::diod) {
			if (!diod.start())
				GTEST_SKIP() << diod.error();
			address = diod.address();
			root = aname = diod.root();
		} else {
			ASSERT_TRUE(kelfs.start()) << kelfs.error();
			address = kelfs.address();
			root = kelfs.root();
		}
		KelMountOpts o{};
		o.version = KEL_VERSIONL;
		o.aname = aname.c_str();
		c = kel_mountopts(address.c_str(), &o);
		ASSERT_NE(c, nullptr) << kel_errbuf();
	}
	void
	TearDown() override
	{
		kel_unmount(c);
	}
	std::string
	host(const std::string &rel) const
	{
		return root + "/" + rel;
	}

	keltest::Diod diod;
	keltest::Kelfs kelfs;
	std::string address, root;
	KelClient *c = nullptr;
};

// Each case runs against both servers.
class Dotl : public Served, public testing::WithParamInterface<Server> {
protected:
	void
	SetUp() override
	{
		mountwith(GetParam());
	}
};

INSTANTIATE_TEST_SUITE_P(Servers, Dotl, testing::Values(Server::diod, Server::kelfs), servername);

std::string
pattern(size_t n)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = static_cast<char>(i * 7 + i / 251);
	return s;
}

TEST_P(Dotl, FilesDirectoriesLinksAndErrors)
{
	EXPECT_STREQ(kel_version(c), "9P2000.L");

	KelCFid *f = kel_create(c, "/data", 0640, KEL_ORDWR);
	ASSERT_NE(f, nullptr) << kel_errbuf();
	std::string want = pattern(300000);
	EXPECT_EQ(kel_write(f, want.data(), static_cast<int32_t>(want.size())), 300000) << kel_errbuf();
	std::string got(want.size(), '\0');
	EXPECT_EQ(kel_pread(f, got.data(), static_cast<int32_t>(got.size()), 0), 300000) << kel_errbuf();
	EXPECT_TRUE(got == want) << "read back differs";
	Stat *st = kel_fstat(f);
	ASSERT_NE(st, nullptr) << kel_errbuf();
	EXPECT_EQ(st->length, 300000u);
	EXPECT_EQ(st->mode, 0640u);
	EXPECT_EQ(std::string(st->uid), std::to_string(geteuid()));
	kel_freestat(st);
	free(st);
	EXPECT_EQ(kel_fsync(f), 1) << kel_errbuf();
	EXPECT_EQ(kel_close(f), 1) << kel_errbuf();

	f = kel_create(c, "/dir", KEL_DMDIR | 0750, KEL_OREAD);
	ASSERT_NE(f, nullptr) << kel_errbuf();
	EXPECT_TRUE(f->qid.type & KEL_QTDIR);
	EXPECT_EQ(kel_close(f), 1);
	struct stat hs;
	ASSERT_EQ(::stat(host("dir").c_str(), &hs), 0);
	EXPECT_TRUE(S_ISDIR(hs.st_mode));
	EXPECT_EQ(hs.st_mode & 0777, 0750u);

	// Across directories, which 9P2000 cannot do.
	EXPECT_EQ(kel_rename(c, "data", "dir/moved"), 1) << kel_errbuf();
	EXPECT_EQ(kel_symlink(c, "moved", "dir/link"), 1) << kel_errbuf();
	char *target = kel_readlink(c, "dir/link");
	ASSERT_NE(target, nullptr) << kel_errbuf();
	EXPECT_STREQ(target, "moved");
	free(target);
	EXPECT_EQ(fs::read_symlink(host("dir/link")).string(), "moved");

	f = kel_open(c, "dir", KEL_OREAD);
	ASSERT_NE(f, nullptr) << kel_errbuf();
	Stat *ents = nullptr;
	int32_t n = kel_dirreadall(f, &ents);
	ASSERT_EQ(n, 2) << kel_errbuf();
	std::set<std::string> names;
	for (int32_t i = 0; i < n; i++) {
		names.insert(ents[i].name);
		if (std::string(ents[i].name) == "moved") {
			EXPECT_EQ(ents[i].length, 300000u);
			EXPECT_EQ(ents[i].mode, 0640u);
		} else {
			EXPECT_EQ(ents[i].mode & KEL_DMSYMLINK, KEL_DMSYMLINK);
		}
	}
	EXPECT_EQ(names, (std::set<std::string>{"link", "moved"}));
	free(ents);
	EXPECT_EQ(kel_dirread(f, &ents), 0) << "the listing did not end";
	EXPECT_EQ(kel_close(f), 1);

	// The names and types alone, and a link read through a handle on it.
	f = kel_open(c, "dir", KEL_OREAD);
	ASSERT_NE(f, nullptr) << kel_errbuf();
	n = kel_dirreadallnames(f, &ents);
	ASSERT_EQ(n, 2) << kel_errbuf();
	std::map<std::string, uint32_t> types;
	for (int32_t i = 0; i < n; i++)
		types[ents[i].name] = ents[i].mode;
	EXPECT_EQ(types, (std::map<std::string, uint32_t>{{"link", KEL_DMSYMLINK}, {"moved", 0}}));
	free(ents);
	EXPECT_EQ(kel_close(f), 1);
	KelCFid *root = kel_root(c);
	ASSERT_NE(root, nullptr) << kel_errbuf();
	f = kel_walk(root, "dir/link");
	EXPECT_EQ(kel_close(root), 1);
	ASSERT_NE(f, nullptr) << kel_errbuf();
	target = kel_freadlink(f);
	EXPECT_STREQ(target != nullptr ? target : kel_errbuf(), "moved");
	free(target);
	EXPECT_EQ(kel_close(f), 1);

	EXPECT_EQ(kel_stat(c, "dir/missing"), nullptr);
	EXPECT_EQ(kel_errno(), ENOENT) << kel_errbuf();
	EXPECT_EQ(kel_open(c, "missing", KEL_OREAD), nullptr);
	EXPECT_EQ(kel_errno(), ENOENT) << kel_errbuf();
	EXPECT_STREQ(kel_errbuf(), strerror(ENOENT));
	EXPECT_EQ(kel_remove(c, "dir"), 0);
	EXPECT_EQ(kel_errno(), ENOTEMPTY) << kel_errbuf();

	EXPECT_EQ(kel_remove(c, "dir/link"), 1) << kel_errbuf();
	EXPECT_EQ(kel_remove(c, "dir/moved"), 1) << kel_errbuf();
	EXPECT_EQ(kel_remove(c, "dir"), 1) << kel_errbuf();
	EXPECT_FALSE(fs::exists(host("dir")));

	KelStatfs sf{};
	EXPECT_EQ(kel_statfs(c, &sf), 1) << kel_errbuf();
	EXPECT_GT(sf.bsize, 0u);
	EXPECT_GT(sf.blocks, 0u);
}

// The calls relative to a handle: a walk from a held
// directory, a listing of it, and making, renaming and removing by name.
TEST_P(Dotl, CallsRelativeToAHandle)
{
	fs::create_directory(host("d"));
	KelCFid *root = kel_root(c);
	ASSERT_NE(root, nullptr) << kel_errbuf();
	KelCFid *d = kel_walk(root, "d");
	ASSERT_NE(d, nullptr) << kel_errbuf();
	EXPECT_EQ(kel_walk(d, "none/x"), nullptr);

	KelCFid *f = kel_createat(d, "f", 0640, KEL_ORDWR);
	ASSERT_NE(f, nullptr) << kel_errbuf();
	EXPECT_EQ(kel_pwrite(f, "data", 4, 0), 4);
	EXPECT_EQ(kel_close(f), 1);
	KelCFid *e = kel_createat(d, "e", KEL_DMDIR | 0750, KEL_OREAD);
	ASSERT_NE(e, nullptr) << kel_errbuf();
	EXPECT_EQ(e->qid.type & KEL_QTDIR, KEL_QTDIR);
	EXPECT_EQ(kel_close(e), 1);
	EXPECT_EQ(kel_mkdirat(d, "e2", 0750), 1) << kel_errbuf();
	EXPECT_EQ(kel_symlinkat("f", d, "s"), 1) << kel_errbuf();

	KelCFid *l = kel_openat(d, "", KEL_OREAD);
	ASSERT_NE(l, nullptr) << kel_errbuf();
	Stat *st = nullptr;
	int32_t n = kel_dirreadall(l, &st);
	std::set<std::string> got;
	for (int32_t i = 0; i < n; i++)
		got.insert(st[i].name);
	free(st);
	EXPECT_EQ(got, (std::set<std::string>{"e", "e2", "f", "s"}));
	EXPECT_EQ(kel_close(l), 1);

	KelCFid *w = kel_walk(d, "f");
	ASSERT_NE(w, nullptr) << kel_errbuf();
	KelAttr a{};
	EXPECT_EQ(kel_fgetattr(w, &a), 1) << kel_errbuf();
	EXPECT_EQ(a.size, 4u);
	EXPECT_EQ(kel_close(w), 1);

	EXPECT_EQ(kel_removeat(d, "e", 0), 0);
	EXPECT_EQ(kel_errno(), EISDIR);
	EXPECT_EQ(kel_removeat(d, "f", KEL_AT_REMOVEDIR), 0);
	EXPECT_EQ(kel_errno(), ENOTDIR);
	EXPECT_EQ(kel_renameat(d, "f", root, "g"), 1) << kel_errbuf();
	EXPECT_TRUE(fs::exists(host("g")));
	EXPECT_EQ(kel_removeat(root, "g", 0), 1) << kel_errbuf();
	EXPECT_EQ(kel_removeat(d, "e", KEL_AT_REMOVEDIR), 1) << kel_errbuf();
	EXPECT_EQ(kel_removeat(d, "e2", KEL_AT_REMOVEANY), 1) << kel_errbuf();
	EXPECT_EQ(kel_removeat(d, "s", 0), 1) << kel_errbuf();
	EXPECT_TRUE(fs::is_empty(host("d")));
	EXPECT_EQ(kel_close(d), 1);
	EXPECT_EQ(kel_close(root), 1);
}

// kel_getattr and kel_fgetattr agree with the exported file's own stat:
// the change time and the nanoseconds that a Stat drops.
TEST_P(Dotl, GetattrAgreesWithTheFilesOwnStat)
{
	KelCFid *f = kel_create(c, "/timed", 0644, KEL_ORDWR);
	ASSERT_NE(f, nullptr) << kel_errbuf();
	ASSERT_EQ(kel_write(f, "abc", 3), 3) << kel_errbuf();
	struct timespec ts[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
	ASSERT_EQ(utimensat(AT_FDCWD, host("timed").c_str(), ts, 0), 0);
	ASSERT_EQ(::link(host("timed").c_str(), host("again").c_str()), 0);
	struct stat hs;
	ASSERT_EQ(::stat(host("timed").c_str(), &hs), 0);
	KelAttr byname{}, byfid{};
	ASSERT_EQ(kel_getattr(c, "timed", &byname), 1) << kel_errbuf();
	ASSERT_EQ(kel_fgetattr(f, &byfid), 1) << kel_errbuf();
	for (const KelAttr *a : {&byname, &byfid}) {
		EXPECT_EQ(a->mode, hs.st_mode);
		EXPECT_EQ(a->size, 3u);
		EXPECT_EQ(a->nlink, 2u);
		EXPECT_EQ(a->uid, hs.st_uid);
		EXPECT_EQ(a->atime_sec, 1000000000u);
		EXPECT_EQ(a->atime_nsec, 123456789u);
		EXPECT_EQ(a->mtime_sec, 1100000000u);
		EXPECT_EQ(a->mtime_nsec, 987654321u);
		EXPECT_EQ(a->ctime_sec, static_cast<uint64_t>(hs.st_ctim.tv_sec));
		EXPECT_EQ(a->ctime_nsec, static_cast<uint64_t>(hs.st_ctim.tv_nsec));
	}

	// Set to the nanosecond, by handle and by name.
	KelAttr set{};
	set.valid = KEL_SETATTR_MTIME | KEL_SETATTR_MTIME_SET;
	set.mtime_sec = 1200000000;
	set.mtime_nsec = 555;
	ASSERT_EQ(kel_fsetattr(f, &set), 1) << kel_errbuf();
	ASSERT_EQ(::stat(host("timed").c_str(), &hs), 0);
	EXPECT_EQ(hs.st_mtim.tv_sec, 1200000000);
	EXPECT_EQ(hs.st_mtim.tv_nsec, 555);
	set.valid = KEL_SETATTR_ATIME | KEL_SETATTR_ATIME_SET;
	set.atime_sec = 1300000000;
	set.atime_nsec = 777;
	ASSERT_EQ(kel_setattr(c, "again", &set), 1) << kel_errbuf();
	ASSERT_EQ(::stat(host("timed").c_str(), &hs), 0);
	EXPECT_EQ(hs.st_atim.tv_sec, 1300000000);
	EXPECT_EQ(hs.st_atim.tv_nsec, 777);
	EXPECT_EQ(hs.st_mtim.tv_nsec, 555) << "mtime, not marked, moved";

	// A listing gives each entry's attributes beside its Stat.
	KelCFid *d = kel_open(c, "/", KEL_OREAD);
	ASSERT_NE(d, nullptr) << kel_errbuf();
	Stat *ents = nullptr;
	KelAttr *attrs = nullptr;
	int32_t n = kel_dirreadallattr(d, &ents, &attrs);
	ASSERT_EQ(n, 2) << kel_errbuf();
	for (int32_t i = 0; i < n; i++) {
		EXPECT_NE(attrs[i].valid, 0u) << ents[i].name;
		EXPECT_EQ(attrs[i].atime_nsec, 777u) << ents[i].name;
		EXPECT_EQ(attrs[i].mtime_nsec, 555u) << ents[i].name;
		EXPECT_EQ(attrs[i].nlink, 2u) << ents[i].name;
	}
	free(ents);
	free(attrs);
	EXPECT_EQ(kel_close(d), 1);

	EXPECT_EQ(kel_close(f), 1);
	EXPECT_EQ(kel_getattr(c, "missing", &byname), 0);
	EXPECT_EQ(kel_errno(), ENOENT) << kel_errbuf();
}

// The set-id and sticky bits, which 9P2000 has not, go both ways.
TEST_P(Dotl, SetidAndStickyBitsGoBothWays)
{
	KelCFid *d = kel_create(c, "/shared", KEL_DMDIR | 01755, KEL_OREAD);
	ASSERT_NE(d, nullptr) << kel_errbuf();
	kel_close(d);
	struct stat hs;
	ASSERT_EQ(::stat(host("shared").c_str(), &hs), 0);
	EXPECT_EQ(hs.st_mode & 07777, 01755u);

	Stat st;
	kel_nulldir(&st);
	st.mode = KEL_DMDIR | 02750;
	EXPECT_EQ(kel_wstat(c, "shared", &st), 1) << kel_errbuf();
	ASSERT_EQ(::stat(host("shared").c_str(), &hs), 0);
	EXPECT_EQ(hs.st_mode & 07777, 02750u);
	Stat *got = kel_stat(c, "shared");
	ASSERT_NE(got, nullptr) << kel_errbuf();
	EXPECT_EQ(got->mode, KEL_DMDIR | 02750u);
	kel_freestat(got);
	free(got);
}

TEST_P(Dotl, WstatChangesWhatItSaysAndNothingElse)
{
	KelCFid *f = kel_create(c, "/f", 0600, KEL_OWRITE);
	ASSERT_NE(f, nullptr) << kel_errbuf();
	EXPECT_EQ(kel_write(f, "hello, world", 12), 12);

	Stat st;
	kel_nulldir(&st);
	st.mode = 0644;
	st.length = 5;
	st.mtime = 1000000000;
	EXPECT_EQ(kel_wstat(c, "f", &st), 1) << kel_errbuf();
	struct stat hs;
	ASSERT_EQ(::stat(host("f").c_str(), &hs), 0);
	EXPECT_EQ(hs.st_mode & 0777, 0644u);
	EXPECT_EQ(hs.st_size, 5);
	EXPECT_EQ(hs.st_mtime, 1000000000);

	// A rename by wstat stays in the directory. A handle does not know its
	// directory, and is not renamed.
	kel_nulldir(&st);
	st.name = const_cast<char *>("g");
	EXPECT_EQ(kel_wstat(c, "f", &st), 1) << kel_errbuf();
	EXPECT_TRUE(fs::exists(host("g")));
	EXPECT_FALSE(fs::exists(host("f")));
	EXPECT_EQ(kel_fwstat(f, &st), 0);
	EXPECT_STREQ(kel_errbuf(), "renaming an open file needs its path in 9P2000.L");
	EXPECT_EQ(kel_errno(), EOPNOTSUPP);

	kel_nulldir(&st);
	st.uid = const_cast<char *>("glenda");
	EXPECT_EQ(kel_fwstat(f, &st), 0);
	EXPECT_STREQ(kel_errbuf(), "owners are numbers in 9P2000.L");
	EXPECT_EQ(kel_errno(), EINVAL);
	EXPECT_EQ(kel_close(f), 1);
}

// 9P2000.L servers do not remove at clunk: the client does, at close.
TEST_P(Dotl, OrcloseRemovesAtClose)
{
	KelCFid *f = kel_create(c, "/tmp", 0600, KEL_ORDWR | KEL_ORCLOSE);
	ASSERT_NE(f, nullptr) << kel_errbuf();
	EXPECT_TRUE(fs::exists(host("tmp")));
	EXPECT_EQ(kel_close(f), 1) << kel_errbuf();
	EXPECT_FALSE(fs::exists(host("tmp")));

	std::ofstream(host("kept")) << "x";
	f = kel_open(c, "kept", KEL_OREAD);
	ASSERT_NE(f, nullptr) << kel_errbuf();
	EXPECT_EQ(kel_close(f), 1);
	EXPECT_TRUE(fs::exists(host("kept")));
}

// A listing longer than one Treaddir and one batch of attribute requests.
TEST_P(Dotl, LongListingHasEveryEntryOnce)
{
	fs::create_directory(host("many"));
	std::set<std::string> want;
	for (int i = 0; i < 300; i++) {
		std::string name = "file-with-a-longish-name-" + std::to_string(i);
		std::ofstream(host("many/" + name)) << std::string(static_cast<size_t>(i), 'x');
		want.insert(name);
	}
	KelCFid *f = kel_open(c, "many", KEL_OREAD);
	ASSERT_NE(f, nullptr) << kel_errbuf();
	std::set<std::string> got;
	Stat *ents = nullptr;
	int32_t n;
	while ((n = kel_dirread(f, &ents)) > 0) {
		for (int32_t i = 0; i < n; i++) {
			EXPECT_TRUE(got.insert(ents[i].name).second) << "twice: " << ents[i].name;
			std::string name = ents[i].name;
			EXPECT_EQ(ents[i].length, std::stoul(name.substr(name.rfind('-') + 1))) << name;
		}
		free(ents);
	}
	EXPECT_EQ(n, 0) << kel_errbuf();
	EXPECT_EQ(got, want);
	EXPECT_EQ(kel_close(f), 1);
}

// Threads share the mount: listings, with their batches of requests in
// flight, beside reads of one file, on one connection; under the POSIX
// table and the perturbing one.
class DotlTables : public Served, public testing::WithParamInterface<std::tuple<Server, kelpeer::Table>> {
protected:
	void
	SetUp() override
	{
		kelpeer::use_table(std::get<1>(GetParam()));
		mountwith(std::get<0>(GetParam()));
	}
	void
	TearDown() override
	{
		Served::TearDown();
		c = nullptr;
		kelpeer::use_table(kelpeer::Table::posix);
	}
};

std::string
tablesname(const testing::TestParamInfo<std::tuple<Server, kelpeer::Table>> &info)
{
	return servername({std::get<0>(info.param), info.index}) + "_"
	       + kelpeer::table_name({std::get<1>(info.param), info.index});
}

TEST_P(DotlTables, ListingsAndReadsShareTheConnection)
{
	fs::create_directory(host("d"));
	for (int i = 0; i < 40; i++)
		std::ofstream(host("d/f" + std::to_string(i))) << "x";
	std::string want = pattern(50000);
	std::ofstream(host("big")) << want;

	std::atomic<int> bad{0};
	auto lister = [&] {
		for (int round = 0; round < 10; round++) {
			KelCFid *d = kel_open(c, "d", KEL_OREAD);
			Stat *ents = nullptr;
			if (d == nullptr || kel_dirreadall(d, &ents) != 40)
				bad++;
			free(ents);
			if (d != nullptr)
				kel_close(d);
		}
	};
	auto reader = [&] {
		std::string got(want.size(), '\0');
		for (int round = 0; round < 10; round++) {
			KelCFid *f = kel_open(c, "big", KEL_OREAD);
			if (f == nullptr
			    || kel_pread(f, got.data(), static_cast<int32_t>(got.size()), 0) != 50000
			    || got != want)
				bad++;
			if (f != nullptr)
				kel_close(f);
		}
	};
	{
		Background a(lister), b(lister), r(reader);
		EXPECT_TRUE(a.join(60s));
		EXPECT_TRUE(b.join(60s));
		EXPECT_TRUE(r.join(60s));
	}
	EXPECT_EQ(bad.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Tables, DotlTables,
			 testing::Combine(testing::Values(Server::diod, Server::kelfs), kelpeer::kAllTables),
			 tablesname);

// FIFOs, sockets, devices and hard links are made on the server; a second
// attach as another user acts as that user there.
TEST_P(Dotl, MknodLinkAndAnotherUsersAttach)
{
	EXPECT_EQ(kel_mknod(c, "/fifo", 010640, 0, 0), 1) << kel_errbuf();
	EXPECT_EQ(kel_mknod(c, "/sock", 0140600, 0, 0), 1) << kel_errbuf();
	struct stat hs;
	ASSERT_EQ(::stat(host("fifo").c_str(), &hs), 0);
	EXPECT_TRUE(S_ISFIFO(hs.st_mode));
	EXPECT_EQ(hs.st_mode & 0777, 0640u);
	ASSERT_EQ(::stat(host("sock").c_str(), &hs), 0);
	EXPECT_TRUE(S_ISSOCK(hs.st_mode));
	if (geteuid() == 0) {
		EXPECT_EQ(kel_mknod(c, "/null", 020666, 1, 3), 1) << kel_errbuf();
		ASSERT_EQ(::stat(host("null").c_str(), &hs), 0);
		EXPECT_TRUE(S_ISCHR(hs.st_mode));
		EXPECT_EQ(hs.st_rdev, makedev(1, 3));
	}
	EXPECT_EQ(kel_mknod(c, "/fifo", 010640, 0, 0), 0);
	EXPECT_EQ(kel_errno(), EEXIST);

	KelCFid *f = kel_create(c, "/data", 0644, KEL_OWRITE);
	ASSERT_NE(f, nullptr) << kel_errbuf();
	kel_close(f);
	EXPECT_EQ(kel_link(c, "/data", "/again"), 1) << kel_errbuf();
	ASSERT_EQ(::stat(host("again").c_str(), &hs), 0);
	EXPECT_EQ(hs.st_nlink, 2u);
	EXPECT_EQ(kel_link(c, "/missing", "/other"), 0);
	EXPECT_EQ(kel_errno(), ENOENT);

	if (geteuid() != 0)
		return; // other users are served only to root
	ASSERT_EQ(::chmod(this->root.c_str(), 01777), 0);
	KelCFid *other = kel_attach(c, "nobody", 65534, this->root.c_str());
	ASSERT_NE(other, nullptr) << kel_errbuf();
	EXPECT_TRUE(other->qid.type & KEL_QTDIR);
	KelAttr a{};
	EXPECT_EQ(kel_fgetattr(other, &a), 1) << kel_errbuf();
	EXPECT_EQ(kel_close(other), 1) << kel_errbuf();
}

// Every default reaches diod, which speaks 9P2000.L alone; a proposal of
// 9P2000 says it was the version diod refused; and unmount leaves diod no
// fid, where a connection hung up before its unmount leaves it the root's.
TEST(DiodMount, DefaultsAgreeOnNinePTwoThousandLAndUnmountClunksTheRoot)
{
	keltest::Diod diod;
	if (!diod.start())
		GTEST_SKIP() << diod.error();
	KelMountOpts o{};
	o.aname = diod.root().c_str();
	KelClient *c = kel_mountopts(diod.address().c_str(), &o);
	ASSERT_NE(c, nullptr) << kel_errbuf();
	EXPECT_STREQ(kel_version(c), KEL_VERSIONL);
	Stat *st = kel_stat(c, "/");
	EXPECT_NE(st, nullptr) << kel_errbuf();
	if (st != nullptr)
		kel_freestat(st);
	free(st);
	kel_unmount(c);

	KelClient *marker = kel_mountopts(diod.address().c_str(), &o);
	ASSERT_NE(marker, nullptr) << kel_errbuf();
	kel_hangup(marker);
	kel_unmount(marker);
	auto unclunked = [&] {
		std::string log = diod.log();
		size_t n = 0;
		for (size_t at = 0; (at = log.find("unclunked", at)) != std::string::npos; at++)
			n++;
		return n;
	};
	EXPECT_TRUE(kelpeer::eventually([&] { return unclunked() > 0; })) << diod.log();
	EXPECT_EQ(unclunked(), 1u) << diod.log();

	o.version = KEL_VERSION;
	EXPECT_EQ(kel_mountopts(diod.address().c_str(), &o), nullptr);
	EXPECT_STREQ(kel_errbuf(), (std::string("bad 9P version response: ") + strerror(EIO)).c_str());
}

// ---- Against a scripted server ----------------------------------------------------------

const Bytes kTversionL = hex("15 00 00 00 64 FF FF 00 20 00 00 08 00 \"9P2000.L\"");

Bytes
rlerror(uint16_t tag, uint32_t ecode)
{
	return frame(Rlerror, tag, le32(ecode));
}

Reply
lerror(uint32_t ecode)
{
	return [=](uint16_t t) { return rlerror(t, ecode); };
}

Reply
lopened(const Qid &qd)
{
	return [=](uint16_t t) { return frame(Rlopen, t, qid(qd) + le32(0)); };
}

Reply
bare(uint8_t type)
{
	return [=](uint16_t t) { return frame(type, t); };
}

// Rgetattr: valid BASIC, the qid, mode, uid 1000, gid 100, nlink 1, rdev
// 0, size, blksize 4096, blocks 0, atime 11.0, mtime 22.0, the rest 0.
Bytes
rgetattr(uint16_t tag, const Qid &qd, uint32_t mode, uint64_t size)
{
	return frame(Rgetattr, tag,
		     le64(0x7FF) + qid(qd) + le32(mode) + le32(1000) + le32(100) + le64(1) + le64(0)
			     + le64(size) + le64(4096) + le64(0) + le64(11) + le64(0) + le64(22) + le64(0)
			     + le64(0) + le64(0) + le64(0) + le64(0) + le64(0) + le64(0));
}

// A client mounted over the scripted peer in 9P2000.L, as "glenda".
class DotlTest : public testing::Test {
protected:
	void
	SetUp() override
	{
		setenv("USER", "glenda", 1);
		int fd = peer.take();
		KelMountOpts o{};
		o.version = KEL_VERSIONL;
		Bytes tattach = hex("1D 00 00 00 68 00 00 01 00 00 00 FF FF FF FF 06 00 \"glenda\" 00 00")
				+ le32(static_cast<uint32_t>(geteuid()));
		serve(peer, [&] { c = kel::mountopts(fd, &o); },
		      {{kTversionL, [](uint16_t t) { return rversion(t, 8192, "9P2000.L"); }},
		       {tattach, [](uint16_t t) { return rattach(t, q(1, KEL_QTDIR)); }}});
		ASSERT_NE(c, nullptr);
	}
	void
	TearDown() override
	{
		if (c != nullptr)
			unmount(peer, c);
	}

	ScriptedPeer peer;
	KelClient *c = nullptr;
};

// Plan 9 open modes become Linux open flags; ORCLOSE is the client's, so
// it is not sent, and such a handle is closed with a Tremove.
TEST_F(DotlTest, OpenSendsLinuxFlags)
{
	struct {
		uint8_t mode;
		const char *tlopen;
	} cases[] = {
		{KEL_OREAD, "0F 00 00 00 0C 00 00 02 00 00 00 00 00 00 00"},
		{KEL_OWRITE, "0F 00 00 00 0C 00 00 02 00 00 00 01 00 00 00"},
		{KEL_ORDWR, "0F 00 00 00 0C 00 00 02 00 00 00 02 00 00 00"},
		{KEL_OEXEC, "0F 00 00 00 0C 00 00 02 00 00 00 00 00 00 00"},
		{KEL_ORDWR | KEL_OTRUNC, "0F 00 00 00 0C 00 00 02 00 00 00 02 02 00 00"},
		{KEL_OREAD | KEL_ORCLOSE, "0F 00 00 00 0C 00 00 02 00 00 00 00 00 00 00"},
	};
	for (auto k : cases) {
		SCOPED_TRACE(int(k.mode));
		KelCFid *f = nullptr;
		serve(peer, [&] { f = kel_open(c, "a", k.mode); },
		      {{kTwalkA, walked({q(0x61)})}, {hex(k.tlopen), lopened(q(0x61))}});
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(f->iounit, 8192u - KEL_IOHDRSZ) << "Rlopen's iounit 0 is the most msize allows";
		int ok = 0;
		if (k.mode & KEL_ORCLOSE)
			serve(peer, [&] { ok = kel_close(f); }, {{kTremove, removed()}});
		else
			serve(peer, [&] { ok = kel_close(f); }, {{kTclunk, clunked()}});
		EXPECT_EQ(ok, 1);
	}
}

// kel_openat is a Twalk from the directory's fid and a Tlopen; a handle
// from kel_walk closes with a Tclunk.
TEST_F(DotlTest, OpenatWalksFromTheHandleAndLopens)
{
	KelCFid *root = nullptr;
	serve(peer, [&] { root = kel_root(c); }, {{kTwalk, walked({})}});
	ASSERT_NE(root, nullptr);
	KelCFid *f = nullptr;
	serve(peer, [&] { f = kel_openat(root, "a", KEL_ORDWR); },
	      {{hex("14 00 00 00 6E 00 00 02 00 00 00 03 00 00 00 01 00 01 00 61"), walked({q(0x61)})},
	       {hex("0F 00 00 00 0C 00 00 03 00 00 00 02 00 00 00"), lopened(q(0x61))}});
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->qid.path, 0x61u);
	int ok = 0;
	serve(peer, [&] { ok = kel_close(f); }, {{hex("0B 00 00 00 78 00 00 03 00 00 00"), clunked()}});
	EXPECT_EQ(ok, 1);
	serve(peer, [&] { ok = kel_close(root); }, {{kTclunk, clunked()}});
	EXPECT_EQ(ok, 1);
}

// The calls by name in a held directory, each one request on the
// directory's fid (Tlcreate on a clone); an older server's Tremove
// fallback checks the kind removeat asks for from the walk's qid.
TEST_F(DotlTest, CallsByNameInAHeldDirectory)
{
	KelCFid *root = nullptr, *d = nullptr;
	serve(peer, [&] { root = kel_root(c); }, {{kTwalk, walked({})}});
	ASSERT_NE(root, nullptr);
	serve(peer, [&] { d = kel_walk(root, "d"); },
	      {{hex("14 00 00 00 6E 00 00 02 00 00 00 03 00 00 00 01 00 01 00 64"),
		walked({q(0x64, KEL_QTDIR)})}});
	ASSERT_NE(d, nullptr);

	Bytes gid = le32(getegid());
	Bytes tclunk4 = hex("0B 00 00 00 78 00 00 04 00 00 00");
	Bytes tunlinkf = hex("12 00 00 00 4C 00 00 03 00 00 00 01 00 66 00 00 00 00");
	Bytes tunlinke = hex("12 00 00 00 4C 00 00 03 00 00 00 01 00 65 00 00 00 00");
	Bytes tmkdire = hex("16 00 00 00 48 00 00 03 00 00 00 01 00 65 ED 01 00 00") + gid;
	auto describe = [](KelCFid *h) {
		std::string r = h ? "fid " + std::to_string(h->fid) : "null: " + errtext();
		if (h)
			r += " closed " + std::to_string(kel_close(h));
		return r;
	};
	auto flag = [](int r) { return r ? std::string("1") : "0: " + errtext(); };
	struct Case {
		const char *name;
		std::function<std::string()> op;
		std::vector<Step> steps;
		std::string want;
	} cases[] = {
		{"createat",
		 [&] { return describe(kel_createat(d, "n", 0644, KEL_OWRITE)); },
		 {{hex("11 00 00 00 6E 00 00 03 00 00 00 04 00 00 00 00 00"), walked({})},
		  {hex("1A 00 00 00 0E 00 00 04 00 00 00 01 00 6E C1 00 00 00 A4 01 00 00") + gid,
		   [](uint16_t t) { return frame(Rlcreate, t, qid(q(0x6E)) + le32(0)); }},
		  {tclunk4, clunked()}},
		 "fid 4 closed 1"},
		{"createat of a directory",
		 [&] { return describe(kel_createat(d, "e", KEL_DMDIR | 0755, KEL_OREAD)); },
		 {{tmkdire, [](uint16_t t) { return frame(Rmkdir, t, qid(q(0x65, KEL_QTDIR))); }},
		  {hex("14 00 00 00 6E 00 00 03 00 00 00 04 00 00 00 01 00 01 00 65"),
		   walked({q(0x65, KEL_QTDIR)})},
		  {hex("0F 00 00 00 0C 00 00 04 00 00 00 00 00 00 00"), lopened(q(0x65, KEL_QTDIR))},
		  {tclunk4, clunked()}},
		 "fid 4 closed 1"},
		{"mkdirat",
		 [&] { return flag(kel_mkdirat(d, "e", 0755)); },
		 {{tmkdire, [](uint16_t t) { return frame(Rmkdir, t, qid(q(0x65, KEL_QTDIR))); }}},
		 "1"},
		{"symlinkat",
		 [&] { return flag(kel_symlinkat("t", d, "s")); },
		 {{hex("15 00 00 00 10 00 00 03 00 00 00 01 00 73 01 00 74") + gid,
		   [](uint16_t t) { return frame(Rsymlink, t, qid(q(0x73))); }}},
		 "1"},
		{"mknodat",
		 [&] { return flag(kel_mknodat(d, "p", 010644, 0, 0)); },
		 {{hex("1E 00 00 00 12 00 00 03 00 00 00 01 00 70 A4 11 00 00 00 00 00 00 00 00 00 00") + gid,
		   [](uint16_t t) { return frame(Rmknod, t, qid(q(0x70))); }}},
		 "1"},
		{"linkat of the handle's own file",
		 [&] { return flag(kel_linkat(d, "", root, "l")); },
		 {{hex("11 00 00 00 6E 00 00 03 00 00 00 04 00 00 00 00 00"), walked({})},
		  {hex("12 00 00 00 46 00 00 02 00 00 00 04 00 00 00 01 00 6C"), bare(Rlink)},
		  {tclunk4, clunked()}},
		 "1"},
		{"linkat refused",
		 [&] { return flag(kel_linkat(d, "", root, "l")); },
		 {{hex("11 00 00 00 6E 00 00 03 00 00 00 04 00 00 00 00 00"), walked({})},
		  {hex("12 00 00 00 46 00 00 02 00 00 00 04 00 00 00 01 00 6C"), lerror(EEXIST)},
		  {tclunk4, clunked()}},
		 std::string("0: ") + strerror(EEXIST)},
		{"removeat of a file",
		 [&] { return flag(kel_removeat(d, "f", 0)); },
		 {{tunlinkf, bare(Runlinkat)}},
		 "1"},
		{"removeat of a directory, flags 0",
		 [&] { return flag(kel_removeat(d, "e", 0)); },
		 {{tunlinke, lerror(EISDIR)}},
		 std::string("0: ") + strerror(EISDIR)},
		{"removeat, AT_REMOVEDIR",
		 [&] { return flag(kel_removeat(d, "e", KEL_AT_REMOVEDIR)); },
		 {{hex("12 00 00 00 4C 00 00 03 00 00 00 01 00 65 00 02 00 00"), bare(Runlinkat)}},
		 "1"},
		{"removeat of a directory, flags 0, on an older server",
		 [&] { return flag(kel_removeat(d, "e", 0)); },
		 {{tunlinke, lerror(EOPNOTSUPP)},
		  {hex("14 00 00 00 6E 00 00 03 00 00 00 04 00 00 00 01 00 01 00 65"),
		   walked({q(0x65, KEL_QTDIR)})},
		  {tclunk4, clunked()}},
		 "0: is a directory"},
		{"renameat",
		 [&] { return flag(kel_renameat(d, "x", root, "y")); },
		 {{hex("15 00 00 00 4A 00 00 03 00 00 00 01 00 78 02 00 00 00 01 00 79"), bare(Rrenameat)}},
		 "1"},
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
	int ok = 0;
	serve(peer, [&] { ok = kel_close(d); }, {{hex("0B 00 00 00 78 00 00 03 00 00 00"), clunked()}});
	EXPECT_EQ(ok, 1);
	serve(peer, [&] { ok = kel_close(root); }, {{kTclunk, clunked()}});
	EXPECT_EQ(ok, 1);
}

// Files made one after another in a directory handle: from the second
// on, a clone of the directory is walked beside each create for the next
// one, so that a create is then one round trip (a Tlcreate on the spare,
// the next spare's Twalk in flight beside it). A refused spare is walked
// again by the create that needs it; the spare left is clunked with the
// directory's handle.
TEST_F(DotlTest, CreatesInOneDirectoryWalkTheNextOnesCloneBeside)
{
	KelCFid *root = nullptr, *d = nullptr;
	serve(peer, [&] { root = kel_root(c); }, {{kTwalk, walked({})}});
	ASSERT_NE(root, nullptr);
	serve(peer, [&] { d = kel_walk(root, "d"); },
	      {{hex("14 00 00 00 6E 00 00 02 00 00 00 03 00 00 00 01 00 01 00 64"),
		walked({q(0x64, KEL_QTDIR)})}});
	ASSERT_NE(d, nullptr);
	Bytes gid = le32(getegid());
	auto made = [](uint64_t path) {
		return [=](uint16_t t) { return frame(Rlcreate, t, qid(q(path)) + le32(0)); };
	};
	std::vector<KelCFid *> files;
	auto create = [&](const char *name) {
		KelCFid *f = kel_createat(d, name, 0644, KEL_OWRITE);
		if (f != nullptr)
			files.push_back(f);
		return f;
	};

	// The first: a clone and a Tlcreate, as ever.
	serve(peer, [&] { create("a"); },
	      {{hex("11 00 00 00 6E 00 00 03 00 00 00 04 00 00 00 00 00"), walked({})},
	       {hex("1A 00 00 00 0E 00 00 04 00 00 00 01 00 61 C1 00 00 00 A4 01 00 00") + gid, made(0x61)}});
	// The second: its clone (fid 6) and the next one's (fid 5) at once.
	serve(peer, [&] { create("b"); },
	      {{hex("11 00 00 00 6E 00 00 03 00 00 00 06 00 00 00 00 00"), walked({})},
	       {hex("11 00 00 00 6E 00 00 03 00 00 00 05 00 00 00 00 00"), walked({})},
	       {hex("1A 00 00 00 0E 00 00 06 00 00 00 01 00 62 C1 00 00 00 A4 01 00 00") + gid, made(0x62)}});
	// The third: the Tlcreate on the spare, and the next spare's walk.
	serve(peer, [&] { create("c"); },
	      {{hex("1A 00 00 00 0E 00 00 05 00 00 00 01 00 63 C1 00 00 00 A4 01 00 00") + gid, made(0x63)},
	       {hex("11 00 00 00 6E 00 00 03 00 00 00 07 00 00 00 00 00"), walked({})}});
	ASSERT_EQ(files.size(), 3u);
	EXPECT_EQ(files[0]->fid, 4u);
	EXPECT_EQ(files[1]->fid, 6u);
	EXPECT_EQ(files[2]->fid, 5u);
	EXPECT_EQ(files[2]->qid.path, 0x63u);

	// A name taken, and the next spare refused: the spare used is clunked,
	// the create fails with the server's error, and no spare is left.
	KelCFid *e = reinterpret_cast<KelCFid *>(1);
	std::string text;
	serve(peer,
	      [&] {
		      e = create("e");
		      text = errtext();
	      },
	      {{hex("1A 00 00 00 0E 00 00 07 00 00 00 01 00 65 C1 00 00 00 A4 01 00 00") + gid,
		lerror(EEXIST)},
	       {hex("11 00 00 00 6E 00 00 03 00 00 00 08 00 00 00 00 00"), lerror(EMFILE)},
	       {hex("0B 00 00 00 78 00 00 07 00 00 00"), clunked()}});
	EXPECT_EQ(e, nullptr);
	EXPECT_EQ(text, strerror(EEXIST));
	// So the next walks its own clone again, and a spare beside it.
	serve(peer, [&] { create("g"); },
	      {{hex("11 00 00 00 6E 00 00 03 00 00 00 08 00 00 00 00 00"), walked({})},
	       {hex("11 00 00 00 6E 00 00 03 00 00 00 07 00 00 00 00 00"), walked({})},
	       {hex("1A 00 00 00 0E 00 00 08 00 00 00 01 00 67 C1 00 00 00 A4 01 00 00") + gid, made(0x67)}});

	// Closing the directory clunks its spare (not waited for), then itself.
	int ok = 0;
	serve(peer, [&] { ok = kel_close(d); },
	      {{hex("0B 00 00 00 78 00 00 07 00 00 00"), clunked()},
	       {hex("0B 00 00 00 78 00 00 03 00 00 00"), clunked()}});
	EXPECT_EQ(ok, 1);
	ASSERT_EQ(files.size(), 4u);
	const char *tclunks[] = {"0B 00 00 00 78 00 00 04 00 00 00", "0B 00 00 00 78 00 00 06 00 00 00",
				 "0B 00 00 00 78 00 00 05 00 00 00", "0B 00 00 00 78 00 00 08 00 00 00"};
	for (size_t i = 0; i < files.size(); i++)
		serve(peer, [&] { ok = kel_close(files[i]); }, {{hex(tclunks[i]), clunked()}});
	serve(peer, [&] { ok = kel_close(root); }, {{kTclunk, clunked()}});
}

// kel_dirreadallnames asks nothing of the entries Treaddir tells of, and
// kel_freadlink is one Treadlink on the handle's own fid.
TEST_F(DotlTest, NamesAloneAndALinkOfAHandleAskNothingMore)
{
	KelCFid *d = nullptr;
	serve(peer, [&] { d = kel_open(c, "a", KEL_OREAD); },
	      {{kTwalkA, walked({q(0x61, KEL_QTDIR)})},
	       {hex("0F 00 00 00 0C 00 00 02 00 00 00 00 00 00 00"), lopened(q(0x61, KEL_QTDIR))}});
	ASSERT_NE(d, nullptr);
	// ".", "..", then x (DT_REG 8), y (DT_DIR 4), z (DT_LNK 10)
	Bytes ents = qid(q(0x70, KEL_QTDIR)) + le64(1) + Bytes{4} + str(".") + qid(q(0x71, KEL_QTDIR))
		     + le64(2) + Bytes{4} + str("..") + qid(q(0x72)) + le64(3) + Bytes{8} + str("x")
		     + qid(q(0x73, KEL_QTDIR)) + le64(4) + Bytes{4} + str("y") + qid(q(0x74, 0x02)) + le64(5)
		     + Bytes{10} + str("z");
	Stat *st = nullptr;
	int32_t n = -2;
	serve(peer, [&] { n = kel_dirreadallnames(d, &st); },
	      {{hex("17 00 00 00 28 00 00 02 00 00 00 00 00 00 00 00 00 00 00 E8 1F 00 00"),
		[&](uint16_t t) {
			return frame(Rreaddir, t, le32(static_cast<uint32_t>(ents.size())) + ents);
		}},
	       {hex("17 00 00 00 28 00 00 02 00 00 00 05 00 00 00 00 00 00 00 E8 1F 00 00"),
		[](uint16_t t) { return frame(Rreaddir, t, le32(0)); }}});
	ASSERT_EQ(n, 3) << errtext();
	const struct {
		const char *name;
		uint32_t mode;
	} want[] = {{"x", 0}, {"y", KEL_DMDIR}, {"z", KEL_DMSYMLINK}};
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(want[i].name);
		EXPECT_STREQ(st[i].name, want[i].name);
		EXPECT_EQ(st[i].mode, want[i].mode);
		EXPECT_EQ(st[i].qid.path, 0x72u + i);
		EXPECT_EQ(st[i].length, 0u);
		EXPECT_STREQ(st[i].uid, "");
	}
	free(st);
	EXPECT_TRUE(peer.quiet(0ms));
	int ok = 0;
	serve(peer, [&] { ok = kel_close(d); }, {{kTclunk, clunked()}});
	EXPECT_EQ(ok, 1);

	KelCFid *root = nullptr, *l = nullptr;
	serve(peer, [&] { root = kel_root(c); }, {{kTwalk, walked({})}});
	ASSERT_NE(root, nullptr);
	serve(peer, [&] { l = kel_walk(root, "l"); },
	      {{hex("14 00 00 00 6E 00 00 02 00 00 00 03 00 00 00 01 00 01 00 6C"),
		walked({q(0x6C, 0x02)})}});
	ASSERT_NE(l, nullptr);
	char *target = nullptr;
	serve(peer, [&] { target = kel_freadlink(l); },
	      {{hex("0B 00 00 00 16 00 00 03 00 00 00"),
		[](uint16_t t) { return frame(Rreadlink, t, str("../t")); }}});
	ASSERT_NE(target, nullptr) << errtext();
	EXPECT_STREQ(target, "../t");
	free(target);
	serve(peer, [&] { ok = kel_close(l); }, {{hex("0B 00 00 00 78 00 00 03 00 00 00"), clunked()}});
	EXPECT_EQ(ok, 1);
	serve(peer, [&] { ok = kel_close(root); }, {{kTclunk, clunked()}});
	EXPECT_EQ(ok, 1);
}

// kel_clunk of a handle opened with ORCLOSE removes the file as kel_close
// does, and waits for that; of another, it sends the Tclunk and goes on.
TEST_F(DotlTest, ClunkOfAnOrcloseHandleRemovesTheFile)
{
	KelCFid *h = nullptr;
	serve(peer, [&] { h = kel_open(c, "a", KEL_OREAD | KEL_ORCLOSE); },
	      {{kTwalkA, walked({q(0x61)})},
	       {hex("0F 00 00 00 0C 00 00 02 00 00 00 00 00 00 00"), lopened(q(0x61))}});
	ASSERT_NE(h, nullptr);
	serve(peer, [&] { kel_clunk(h); }, {{kTremove, removed()}});
	EXPECT_EQ(c->lastfid, 1u) << "the Tremove's reply was waited for";
}

// An Rlerror's errno is the error: strerror's text, and kel_errno.
TEST_F(DotlTest, RlerrorBecomesStrerrorText)
{
	KelCFid *f = reinterpret_cast<KelCFid *>(1);
	std::string text;
	int code = 0;
	serve(peer,
	      [&] {
		      f = kel_create(c, "/a", 0644, KEL_OWRITE);
		      text = errtext();
		      code = kel_errno();
	      },
	      {{kTwalk, walked({})},
	       {hex("1A 00 00 00 0E 00 00 02 00 00 00 01 00 61 C1 00 00 00 A4 01 00 00") + le32(getegid()),
		lerror(ENOSPC)},
	       {kTclunk, clunked()}});
	EXPECT_EQ(f, nullptr);
	EXPECT_EQ(text, strerror(ENOSPC));
	EXPECT_EQ(code, ENOSPC);
}

// Tunlinkat by name in the directory, a name in the root on the root's
// own fid; a directory, refused with EISDIR, is removed with AT_REMOVEDIR.
TEST_F(DotlTest, RemoveUnlinksByNameAndRetriesAsDirectory)
{
	int ok = 0;
	serve(peer, [&] { ok = kel_remove(c, "d"); },
	      {{hex("12 00 00 00 4C 00 00 01 00 00 00 01 00 64 00 00 00 00"), lerror(EISDIR)},
	       {hex("12 00 00 00 4C 00 00 01 00 00 00 01 00 64 00 02 00 00"), bare(Runlinkat)}});
	EXPECT_EQ(ok, 1);
}

// kel_rename is one Trenameat between the two directories.
TEST_F(DotlTest, RenameIsOneRenameat)
{
	int ok = 0;
	serve(peer, [&] { ok = kel_rename(c, "a/x", "d/y"); },
	      {{hex("14 00 00 00 6E 00 00 01 00 00 00 02 00 00 00 01 00 01 00 61"),
		walked({q(0x61, KEL_QTDIR)})},
	       {hex("14 00 00 00 6E 00 00 01 00 00 00 03 00 00 00 01 00 01 00 64"),
		walked({q(0x64, KEL_QTDIR)})},
	       {hex("15 00 00 00 4A 00 00 02 00 00 00 01 00 78 03 00 00 00 01 00 79"), bare(Rrenameat)},
	       {hex("0B 00 00 00 78 00 00 03 00 00 00"), clunked()},
	       {kTclunk, clunked()}});
	EXPECT_EQ(ok, 1);
}

// The group a handle was given goes with the handles walked from it into
// what is made in them; the mount's handles keep the mount's.
TEST_F(DotlTest, AHandlesGroupIsGivenToWhatIsMadeFromIt)
{
	KelCFid *root = nullptr, *d = nullptr;
	serve(peer, [&] { root = kel_root(c); }, {{kTwalk, walked({})}});
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(kel_setgroup(root, 12345), 0);
	EXPECT_EQ(kel_setgroup(nullptr, 1), -1);
	serve(peer, [&] { d = kel_walk(root, "d"); },
	      {{hex("14 00 00 00 6E 00 00 02 00 00 00 03 00 00 00 01 00 01 00 64"),
		walked({q(0x64, KEL_QTDIR)})}});
	ASSERT_NE(d, nullptr);
	int ok = 0;
	serve(peer, [&] { ok = kel_mkdirat(d, "e", 0755); },
	      {{hex("16 00 00 00 48 00 00 03 00 00 00 01 00 65 ED 01 00 00 39 30 00 00"),
		[](uint16_t t) { return frame(Rmkdir, t, qid(q(0x65, KEL_QTDIR))); }}});
	EXPECT_EQ(ok, 1);
	serve(peer, [&] { ok = kel_mknodat(d, "p", 010644, 0, 0); },
	      {{hex("1E 00 00 00 12 00 00 03 00 00 00 01 00 70 A4 11 00 00 00 00 00 00 00 00 00 00 39 30 00 "
		    "00"),
		[](uint16_t t) { return frame(Rmknod, t, qid(q(0x70))); }}});
	EXPECT_EQ(ok, 1);
	serve(peer, [&] { ok = kel_symlink(c, "t", "s"); },
	      {{hex("15 00 00 00 10 00 00 01 00 00 00 01 00 73 01 00 74") + le32(getegid()),
		[](uint16_t t) { return frame(Rsymlink, t, qid(q(0x73))); }}});
	EXPECT_EQ(ok, 1) << "the mount's own root keeps the mount's group";
	serve(peer, [&] { ok = kel_close(d); }, {{hex("0B 00 00 00 78 00 00 03 00 00 00"), clunked()}});
	serve(peer, [&] { ok = kel_close(root); }, {{hex("0B 00 00 00 78 00 00 02 00 00 00"), clunked()}});
}

// A device node is one Tmknod in its directory, with the mount's group; a
// hard link one Tlink of the file's fid into the new name's directory.
TEST_F(DotlTest, MknodAndLinkAreOneRequestInTheDirectory)
{
	int ok = 0;
	serve(peer, [&] { ok = kel_mknod(c, "d/null", 020666, 1, 3); },
	      {{kTwalkD, walked({q(0x64, KEL_QTDIR)})},
	       {hex("21 00 00 00 12 00 00 02 00 00 00 04 00 \"null\" B6 21 00 00 01 00 00 00 03 00 00 00")
			+ le32(static_cast<uint32_t>(getegid())),
		[](uint16_t t) { return frame(Rmknod, t, qid(q(0x6E))); }},
	       {kTclunk, clunked()}});
	EXPECT_EQ(ok, 1);
	serve(peer, [&] { ok = kel_link(c, "a", "d/b"); },
	      {{kTwalkA, walked({q(0x61)})},
	       {hex("14 00 00 00 6E 00 00 01 00 00 00 03 00 00 00 01 00 01 00 64"),
		walked({q(0x64, KEL_QTDIR)})},
	       {hex("12 00 00 00 46 00 00 03 00 00 00 02 00 00 00 01 00 62"), bare(Rlink)},
	       {hex("0B 00 00 00 78 00 00 03 00 00 00"), clunked()},
	       {kTclunk, clunked()}});
	EXPECT_EQ(ok, 1);
	int code = 0;
	serve(peer,
	      [&] {
		      ok = kel_link(c, "a", "d/b");
		      code = kel_errno();
	      },
	      {{kTwalkA, walked({q(0x61)})},
	       {hex("14 00 00 00 6E 00 00 01 00 00 00 03 00 00 00 01 00 01 00 64"),
		walked({q(0x64, KEL_QTDIR)})},
	       {hex("12 00 00 00 46 00 00 03 00 00 00 02 00 00 00 01 00 62"), lerror(EEXIST)},
	       {hex("0B 00 00 00 78 00 00 03 00 00 00"), clunked()},
	       {kTclunk, failed("no fid")}});
	EXPECT_EQ(ok, 0);
	EXPECT_EQ(code, EEXIST) << "the refusal, not the clunk's";
}

// A server without Trenameat or Tunlinkat (EOPNOTSUPP) gets the older
// Trename of a walked fid, or a Tremove.
TEST_F(DotlTest, OlderServersGetTrenameAndTremove)
{
	int ok = 0;
	serve(peer, [&] { ok = kel_rename(c, "a/x", "d/y"); },
	      {{hex("14 00 00 00 6E 00 00 01 00 00 00 02 00 00 00 01 00 01 00 61"),
		walked({q(0x61, KEL_QTDIR)})},
	       {hex("14 00 00 00 6E 00 00 01 00 00 00 03 00 00 00 01 00 01 00 64"),
		walked({q(0x64, KEL_QTDIR)})},
	       {hex("15 00 00 00 4A 00 00 02 00 00 00 01 00 78 03 00 00 00 01 00 79"), lerror(EOPNOTSUPP)},
	       {hex("17 00 00 00 6E 00 00 01 00 00 00 04 00 00 00 02 00 01 00 61 01 00 78"),
		walked({q(0x61, KEL_QTDIR), q(0x78)})},
	       {hex("12 00 00 00 14 00 00 04 00 00 00 03 00 00 00 01 00 79"), bare(Rrename)},
	       {hex("0B 00 00 00 78 00 00 04 00 00 00"), clunked()},
	       {hex("0B 00 00 00 78 00 00 03 00 00 00"), clunked()},
	       {kTclunk, clunked()}});
	EXPECT_EQ(ok, 1);

	serve(peer, [&] { ok = kel_remove(c, "d"); },
	      {{hex("12 00 00 00 4C 00 00 01 00 00 00 01 00 64 00 00 00 00"), lerror(EOPNOTSUPP)},
	       {kTwalkD, walked({q(0x64)})},
	       {kTremove, removed()}});
	EXPECT_EQ(ok, 1);
}

// kel_wstat is one Tsetattr of the fields st changes, each with its bit.
TEST_F(DotlTest, WstatIsOneSetattr)
{
	Stat st;
	kel_nulldir(&st);
	st.mode = KEL_DMDIR | 0600; // the type bit is not the server's to change
	st.length = 10;
	st.mtime = 5;
	st.gid = const_cast<char *>("100");
	int ok = 0;
	serve(peer, [&] { ok = kel_wstat(c, "a", &st); },
	      {{kTwalkA, walked({q(0x61)})},
	       {hex("43 00 00 00 1A 00 00 02 00 00 00 2D 01 00 00 80 01 00 00 00 00 00 00 64 00 00 00 "
		    "0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
		    "05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
		bare(Rsetattr)},
	       {kTclunk, clunked()}});
	EXPECT_EQ(ok, 1);
}

// kel_getattr is a walk, one Tgetattr of the basic attributes and a
// clunk, and gives what a Stat cannot hold: the change time, nanoseconds,
// the link count, numeric owners.
TEST_F(DotlTest, GetattrGivesWhatAStatCannotHold)
{
	// Rgetattr: valid, qid, mode 0100644, uid 1000, gid 100, nlink 3, rdev
	// 0, size 5, blksize 4096, blocks 8, atime 11.1, mtime 22.2, ctime
	// 33.3, btime 0, gen 0, data_version 0.
	Bytes rattr = hex("FF 07 00 00 00 00 00 00 00 00 00 00 00 61 00 00 00 00 00 00 00 A4 81 00 00 "
			  "E8 03 00 00 64 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
			  "05 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 08 00 00 00 00 00 00 00 "
			  "0B 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
			  "16 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 "
			  "21 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 "
			  "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
			  "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
	KelAttr a{};
	int ok = 0;
	serve(peer, [&] { ok = kel_getattr(c, "a", &a); },
	      {{kTwalkA, walked({q(0x61)})},
	       {hex("13 00 00 00 18 00 00 02 00 00 00 FF 07 00 00 00 00 00 00"),
		[&](uint16_t t) { return frame(Rgetattr, t, rattr); }},
	       {kTclunk, clunked()}});
	ASSERT_EQ(ok, 1) << kel_errbuf();
	EXPECT_EQ(a.mode, 0100644u);
	EXPECT_EQ(a.uid, 1000u);
	EXPECT_EQ(a.gid, 100u);
	EXPECT_EQ(a.nlink, 3u);
	EXPECT_EQ(a.size, 5u);
	EXPECT_EQ(a.blocks, 8u);
	EXPECT_EQ(a.atime_sec, 11u);
	EXPECT_EQ(a.atime_nsec, 1u);
	EXPECT_EQ(a.mtime_sec, 22u);
	EXPECT_EQ(a.mtime_nsec, 2u);
	EXPECT_EQ(a.ctime_sec, 33u);
	EXPECT_EQ(a.ctime_nsec, 3u);
}

// kel_setattr sends what valid marks, times to the nanosecond; a time
// without its _SET bit is the server's now.
TEST_F(DotlTest, SetattrSendsNanoseconds)
{
	KelAttr a{};
	a.valid = KEL_SETATTR_ATIME | KEL_SETATTR_MTIME | KEL_SETATTR_MTIME_SET;
	a.atime_sec = 7; // not sent as a time: ATIME_SET is not marked, but the field goes as it is
	a.mtime_sec = 22;
	a.mtime_nsec = 5;
	int ok = 0;
	serve(peer, [&] { ok = kel_setattr(c, "a", &a); },
	      {{kTwalkA, walked({q(0x61)})},
	       {hex("43 00 00 00 1A 00 00 02 00 00 00 30 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
		    "00 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
		    "16 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00"),
		bare(Rsetattr)},
	       {kTclunk, clunked()}});
	EXPECT_EQ(ok, 1) << kel_errbuf();
}

// The attributes of a listing's entries are asked for all at once: the
// server sees every Twalk before it answers any, then every Tgetattr, then
// every Tclunk. "." and ".." are left out; an entry that cannot be walked
// to (gone meanwhile) is told as Treaddir told it.
TEST_F(DotlTest, DirreadAsksForAllAttributesAtOnce)
{
	KelCFid *d = nullptr;
	serve(peer, [&] { d = kel_open(c, "a", KEL_OREAD); },
	      {{kTwalkA, walked({q(0x61, KEL_QTDIR)})},
	       {hex("0F 00 00 00 0C 00 00 02 00 00 00 00 00 00 00"), lopened(q(0x61, KEL_QTDIR))}});
	ASSERT_NE(d, nullptr);

	// name, Treaddir's type (DT_REG 8, DT_DIR 4, DT_LNK 10)
	const struct {
		const char *name;
		uint8_t type;
	} dir[] = {{".", 4}, {"..", 4}, {"w", 4}, {"x", 8}, {"y", 4}, {"z", 10}};
	Bytes ents;
	for (uint64_t i = 0; i < 6; i++)
		ents = ents + qid(q(0x70 + i)) + le64(i + 1) + Bytes{dir[i].type} + str(dir[i].name);
	Stat *st = nullptr;
	int32_t n = -2;
	Background caller([&] { n = kel_dirread(d, &st); }, [&] { peer.close(); });

	auto req = peer.recv();
	ASSERT_TRUE(req);
	EXPECT_TRUE(same_bytes(
		*req, retag(hex("17 00 00 00 28 00 00 02 00 00 00 00 00 00 00 00 00 00 00 E8 1F 00 00"),
			    tag_of(*req))));
	ASSERT_TRUE(
		peer.send(frame(Rreaddir, tag_of(*req), le32(static_cast<uint32_t>(ents.size())) + ents)));

	// Every request of a round comes before any answer.
	auto walks = peer.recv_n(4);
	ASSERT_TRUE(walks) << "the Twalks were not all in flight at once";
	std::set<uint32_t> fids;
	for (size_t i = 0; i < 4; i++) {
		const Bytes &w = (*walks)[i];
		ASSERT_EQ(type_of(w), Twalk);
		EXPECT_TRUE(same_bytes(Bytes(w.begin() + 7, w.begin() + 11), le32(2)))
			<< "walked from the directory";
		fids.insert(w[11] | w[12] << 8 | w[13] << 16 | static_cast<uint32_t>(w[14]) << 24);
		EXPECT_TRUE(same_bytes(Bytes(w.begin() + 15, w.end()),
				       hex("01 00 01 00") + bytes(dir[2 + i].name)));
	}
	EXPECT_EQ(fids.size(), 4u);
	for (size_t i = 0; i < 4; i++) {
		uint16_t t = tag_of((*walks)[i]);
		ASSERT_TRUE(peer.send(i == 0 ? rlerror(t, ENOENT) : rwalk(t, {q(0x72 + i)})));
	}

	auto attrs = peer.recv_n(3);
	ASSERT_TRUE(attrs) << "the Tgetattrs were not all in flight at once";
	for (size_t i = 0; i < 3; i++) {
		ASSERT_EQ(type_of((*attrs)[i]), Tgetattr);
		EXPECT_TRUE(same_bytes(Bytes((*attrs)[i].begin() + 11, (*attrs)[i].end()), le64(0x7FF)));
	}
	// Answered in reverse: replies are matched by tag.
	for (size_t i = 3; i-- > 0;) {
		uint32_t mode = i == 1 ? 0040755 : i == 2 ? 0120777 : 0100640;
		ASSERT_TRUE(peer.send(rgetattr(tag_of((*attrs)[i]), q(0x73 + i), mode, 100 + i)));
	}

	auto clunks = peer.recv_n(3);
	ASSERT_TRUE(clunks) << "the Tclunks were not all in flight at once";
	for (const Bytes &k : *clunks) {
		ASSERT_EQ(type_of(k), Tclunk);
		ASSERT_TRUE(peer.send(rclunk(tag_of(k))));
	}
	ASSERT_TRUE(caller.join());
	ASSERT_EQ(n, 4) << errtext();
	const struct {
		const char *name;
		uint32_t mode;
		uint64_t length;
		const char *uid;
		uint32_t mtime;
	} want[] = {{"w", KEL_DMDIR, 0, "", 0},
		    {"x", 0640, 100, "1000", 22},
		    {"y", KEL_DMDIR | 0755, 101, "1000", 22},
		    {"z", KEL_DMSYMLINK | 0777, 102, "1000", 22}};
	for (int i = 0; i < 4; i++) {
		SCOPED_TRACE(want[i].name);
		EXPECT_STREQ(st[i].name, want[i].name);
		EXPECT_EQ(st[i].mode, want[i].mode);
		EXPECT_EQ(st[i].length, want[i].length);
		EXPECT_EQ(st[i].mtime, want[i].mtime);
		EXPECT_STREQ(st[i].uid, want[i].uid);
		EXPECT_EQ(st[i].qid.path, 0x72u + i);
	}
	EXPECT_EQ(st[1].atime, 11u);
	EXPECT_STREQ(st[1].gid, "100");
	free(st);
	EXPECT_TRUE(peer.quiet(0ms));
	int ok = 0;
	serve(peer, [&] { ok = kel_close(d); }, {{kTclunk, clunked()}});
	EXPECT_EQ(ok, 1);
}

// The little-endian fid at byte at of a request.
uint32_t
fidat(const Bytes &m, size_t at)
{
	return m[at] | m[at + 1] << 8 | m[at + 2] << 16 | static_cast<uint32_t>(m[at + 3]) << 24;
}

// kel_walkstat: every Twalk of one name in flight before any answer, then
// every Tgetattr; answered late and in reverse order, a walk refused and a
// Tgetattr refused (that fid clunked, unwaited): the handles and
// attributes of the two others.
TEST_F(DotlTest, WalkstatWalksAndAsksForEveryNameAtOnce)
{
	KelCFid *d = nullptr;
	serve(peer, [&] { d = kel_open(c, "a", KEL_OREAD); },
	      {{kTwalkA, walked({q(0x61, KEL_QTDIR)})},
	       {hex("0F 00 00 00 0C 00 00 02 00 00 00 00 00 00 00"), lopened(q(0x61, KEL_QTDIR))}});
	ASSERT_NE(d, nullptr);
	const char *names[] = {"w", "x", "gone", "y"};
	KelCFid *fids[4] = {};
	Stat *st = nullptr;
	KelAttr *attrs = nullptr;
	int32_t n = -2;
	Background caller([&] { n = kel_walkstat(d, names, 4, fids, &st, &attrs); }, [&] { peer.close(); });

	auto walks = peer.recv_n(4);
	ASSERT_TRUE(walks) << "the Twalks were not all in flight at once";
	std::map<std::string, uint32_t> fidof;
	for (size_t i = 0; i < 4; i++) {
		const Bytes &w = (*walks)[i];
		ASSERT_EQ(type_of(w), Twalk);
		EXPECT_EQ(fidat(w, 7), 2u) << "walked from the directory";
		std::string name(w.begin() + 19, w.end());
		EXPECT_TRUE(same_bytes(Bytes(w.begin() + 15, w.end()), hex("01 00") + str(names[i])));
		fidof[name] = fidat(w, 11);
	}
	EXPECT_EQ(fidof.size(), 4u);
	for (size_t i = 4; i-- > 0;) {
		uint16_t t = tag_of((*walks)[i]);
		ASSERT_TRUE(peer.send(i == 2 ? rlerror(t, ENOENT) : rwalk(t, {q(0x70 + i)})));
	}

	auto gets = peer.recv_n(3);
	ASSERT_TRUE(gets) << "the Tgetattrs were not all in flight at once";
	uint32_t refused = fidof["y"];
	for (size_t i = 3; i-- > 0;) {
		const Bytes &g = (*gets)[i];
		ASSERT_EQ(type_of(g), Tgetattr);
		EXPECT_TRUE(same_bytes(Bytes(g.begin() + 11, g.end()), le64(0x7FF)));
		uint32_t fid = fidat(g, 7);
		EXPECT_NE(fid, fidof["gone"]) << "no Tgetattr on a fid never made";
		ASSERT_TRUE(peer.send(fid == refused      ? rlerror(tag_of(g), EACCES)
				      : fid == fidof["w"] ? rgetattr(tag_of(g), q(0x70), 0040755, 7)
							  : rgetattr(tag_of(g), q(0x71), 0100640, 9)));
	}
	// The refused one's clunk goes out unwaited.
	auto clunk = peer.recv();
	ASSERT_TRUE(clunk);
	EXPECT_EQ(type_of(*clunk), Tclunk);
	EXPECT_EQ(fidat(*clunk, 7), refused);
	ASSERT_TRUE(peer.send(rclunk(tag_of(*clunk))));
	ASSERT_TRUE(caller.join());
	ASSERT_EQ(n, 2) << errtext();
	ASSERT_NE(fids[0], nullptr);
	ASSERT_NE(fids[1], nullptr);
	EXPECT_EQ(fids[2], nullptr);
	EXPECT_EQ(fids[3], nullptr);
	EXPECT_EQ(fids[0]->qid.path, 0x70u);
	EXPECT_EQ(fids[1]->qid.path, 0x71u);
	EXPECT_STREQ(st[0].name, "w");
	EXPECT_EQ(st[0].mode, KEL_DMDIR | 0755);
	EXPECT_EQ(st[1].length, 9u);
	EXPECT_STREQ(st[1].uid, "1000");
	EXPECT_STREQ(st[2].name, "gone");
	EXPECT_EQ(st[2].qid.path, 0u);
	EXPECT_EQ(st[3].mode, 0u);
	EXPECT_EQ(attrs[1].mode, 0100640u);
	EXPECT_EQ(attrs[1].mtime_sec, 22u);
	EXPECT_EQ(attrs[2].valid, 0u);
	EXPECT_EQ(attrs[3].valid, 0u);
	free(st);
	free(attrs);
	int ok = 0;
	Background closer([&] { ok = kel_close(fids[0]) + kel_close(fids[1]) + kel_close(d); },
			  [&] { peer.close(); });
	for (int i = 0; i < 3; i++) {
		auto k = peer.recv();
		ASSERT_TRUE(k);
		EXPECT_EQ(type_of(*k), Tclunk);
		ASSERT_TRUE(peer.send(rclunk(tag_of(*k))));
	}
	ASSERT_TRUE(closer.join());
	EXPECT_EQ(ok, 3);
	EXPECT_TRUE(peer.quiet(0ms));
}

// A connection lost half way through kel_walkstat's round fails the call:
// no handle is left, nothing is allocated, and the text says why.
TEST_F(DotlTest, WalkstatFailsWhenTheConnectionIsLostMidRound)
{
	KelCFid *root = nullptr;
	serve(peer, [&] { root = kel_root(c); },
	      {{hex("11 00 00 00 6E 00 00 01 00 00 00 02 00 00 00 00 00"), walked({})}});
	ASSERT_NE(root, nullptr);
	const char *names[] = {"a", "b", "c"};
	KelCFid *fids[3] = {};
	Stat *st = reinterpret_cast<Stat *>(1);
	int32_t n = -2;
	Background caller([&] { n = kel_walkstat(root, names, 3, fids, &st, nullptr); },
			  [&] { peer.close(); });
	auto walks = peer.recv_n(3);
	ASSERT_TRUE(walks);
	ASSERT_TRUE(peer.send(rwalk(tag_of((*walks)[1]), {q(0x80)})));
	Bytes cut = rwalk(tag_of((*walks)[0]), {q(0x81)});
	cut.resize(9); // stops half way through the message
	ASSERT_TRUE(peer.send(cut));
	peer.close();
	ASSERT_TRUE(caller.join());
	EXPECT_EQ(n, -1);
	EXPECT_NE(errtext(), "");
	EXPECT_EQ(st, nullptr);
	for (KelCFid *f : fids)
		EXPECT_EQ(f, nullptr);
	kel_close(root);
}

// ---- The new calls on 9P2000 --------------------------------------------------------------

// Within one directory, a rename is a Twstat of the name alone.
TEST_F(ClientTest, RenameWithinADirectoryIsAWstat)
{
	int ok = 0;
	Bytes twstat = hex("3F 00 00 00 7E 00 00 02 00 00 00 32 00 30 00 FF FF FF FF FF "
			   "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF "
			   "FF FF FF FF FF FF FF FF 01 00 79 00 00 00 00 00 00");
	serve(peer, [&] { ok = kel_rename(c, "a/x", "/a//y"); },
	      {{hex("17 00 00 00 6E 00 00 01 00 00 00 02 00 00 00 02 00 01 00 61 01 00 78"),
		walked({q(0x61), q(0x78)})},
	       {twstat, [](uint16_t t) { return rwstat(t); }},
	       {kTclunk, clunked()}});
	EXPECT_EQ(ok, 1);
}

// What 9P2000 cannot say fails at once, with nothing sent.
TEST_F(ClientTest, CallsNineP2000CannotMakeSendNothing)
{
	EXPECT_STREQ(kel_version(c), "9P2000");
	EXPECT_EQ(kel_rename(c, "a/x", "b/x"), 0);
	EXPECT_STREQ(kel_errbuf(), "rename across directories needs 9P2000.L");
	EXPECT_EQ(kel_errno(), EXDEV);
	EXPECT_EQ(kel_symlink(c, "t", "a/l"), 0);
	EXPECT_STREQ(kel_errbuf(), "not in 9P2000");
	EXPECT_EQ(kel_errno(), EOPNOTSUPP);
	EXPECT_EQ(kel_readlink(c, "a/l"), nullptr);
	EXPECT_STREQ(kel_errbuf(), "not in 9P2000");
	KelStatfs sf;
	EXPECT_EQ(kel_statfs(c, &sf), 0);
	EXPECT_STREQ(kel_errbuf(), "not in 9P2000");
	KelAttr a{};
	EXPECT_EQ(kel_getattr(c, "a", &a), 0);
	EXPECT_STREQ(kel_errbuf(), "not in 9P2000");
	a.valid = KEL_SETATTR_MTIME;
	EXPECT_EQ(kel_setattr(c, "a", &a), 0);
	EXPECT_STREQ(kel_errbuf(), "not in 9P2000");
	EXPECT_EQ(kel_mknod(c, "a/p", 010644, 0, 0), 0);
	EXPECT_STREQ(kel_errbuf(), "not in 9P2000");
	EXPECT_EQ(kel_errno(), EOPNOTSUPP);
	EXPECT_EQ(kel_link(c, "a", "b"), 0);
	EXPECT_STREQ(kel_errbuf(), "not in 9P2000");
	EXPECT_EQ(kel_errno(), EOPNOTSUPP);
	EXPECT_TRUE(peer.quiet());
}

// 9P2000 has no links to read: a handle's fails without a request.
TEST_F(ClientTest, FreadlinkSendsNothing)
{
	f = open_a(KEL_OREAD, 0);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(kel_freadlink(f), nullptr);
	EXPECT_STREQ(kel_errbuf(), "not in 9P2000");
	EXPECT_TRUE(peer.quiet());
}

// 9P2000 defines a Twstat that touches nothing as a request to commit the
// file to stable storage.
TEST_F(ClientTest, FsyncIsAWstatOfNothing)
{
	f = open_a(KEL_OWRITE, 0);
	ASSERT_NE(f, nullptr);
	Bytes twstat = hex("3E 00 00 00 7E 00 00 02 00 00 00 31 00 2F 00 FF FF FF FF FF "
			   "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF "
			   "FF FF FF FF FF FF FF FF 00 00 00 00 00 00 00 00");
	int ok = 0;
	serve(peer, [&] { ok = kel_fsync(f); }, {{twstat, [](uint16_t t) { return rwstat(t); }}});
	EXPECT_EQ(ok, 1);
}

TEST(NewCalls, NullHandlesAreRefused)
{
	EXPECT_EQ(kel_version(nullptr), nullptr);
	EXPECT_EQ(kel_fsync(nullptr), 0);
	EXPECT_STREQ(kel_errbuf(), "bad handle");
	EXPECT_EQ(kel_rename(nullptr, "a", "b"), 0);
	EXPECT_EQ(kel_statfs(nullptr, nullptr), 0);
	EXPECT_EQ(kel_errno(), EBADF);
	EXPECT_EQ(kel_freadlink(nullptr), nullptr);
	EXPECT_STREQ(kel_errbuf(), "bad handle");
	Stat *st = nullptr;
	EXPECT_EQ(kel_dirreadallnames(nullptr, &st), -1);
	EXPECT_STREQ(kel_errbuf(), "bad handle");
}

// ---- Against a hostile server ----------------------------------------------------------

KelClient *
mountl(const HostileServer &s)
{
	KelMountOpts o{};
	o.version = KEL_VERSIONL;
	KelClient *c = kel_mountopts(s.address().c_str(), &o);
	EXPECT_NE(c, nullptr) << kel_errbuf();
	return c;
}

// An errno no system has is the server's failure all the same: EIO, with
// the code in the text; 0 is no success.
TEST(DotlHostile, ErrnoOutOfRangeIsEio)
{
	for (uint32_t code : {100000u, 0u, 4096u, 0xFFFFFFFFu}) {
		SCOPED_TRACE(code);
		Hostile h;
		h.ecode = code;
		HostileServer s(h);
		ASSERT_TRUE(s.start()) << s.error();
		KelClient *c = mountl(s);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(kel_stat(c, "/nothing"), nullptr);
		EXPECT_EQ(std::string(kel_errbuf()), "server error " + std::to_string(code));
		EXPECT_EQ(kel_errno(), EIO);
		kel_unmount(c);
	}
}

// Errors sent as type 107 with an Rlerror's body, as nfs-ganesha sends
// them, are Rlerrors: the errno stands and the connection stays.
TEST(DotlHostile, RerrorWithAnErrnoIsAnRlerror)
{
	Hostile h;
	h.lerror_as_rerror = true;
	HostileServer s(h);
	ASSERT_TRUE(s.start()) << s.error();
	KelClient *c = mountl(s);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(kel_stat(c, "/nothing"), nullptr);
	EXPECT_STREQ(kel_errbuf(), strerror(ENOENT));
	EXPECT_EQ(kel_errno(), ENOENT);
	// The server knows no Tmkdir: EOPNOTSUPP, 95, which is no 9P string.
	EXPECT_EQ(kel_create(c, "/dir/new", KEL_DMDIR | 0755, KEL_OREAD), nullptr);
	EXPECT_STREQ(kel_errbuf(), strerror(EOPNOTSUPP));
	EXPECT_EQ(kel_errno(), EOPNOTSUPP);
	Stat *st = kel_stat(c, "/file");
	EXPECT_NE(st, nullptr) << kel_errbuf();
	if (st != nullptr)
		kel_freestat(st);
	free(st);
	kel_unmount(c);
}

// Offsets that come back round (5, 3, 5, ...) would list for ever.
TEST(DotlHostile, ListingWhoseOffsetsCycleFails)
{
	Hostile h;
	h.listing = Hostile::Listing::cycling;
	HostileServer s(h);
	ASSERT_TRUE(s.start()) << s.error();
	KelClient *c = mountl(s);
	ASSERT_NE(c, nullptr);
	KelCFid *d = kel_open(c, "/", KEL_OREAD);
	ASSERT_NE(d, nullptr) << kel_errbuf();
	Stat *ents = reinterpret_cast<Stat *>(1);
	EXPECT_EQ(kel_dirreadall(d, &ents), -1);
	EXPECT_STREQ(kel_errbuf(), "bad directory offset");
	EXPECT_EQ(ents, nullptr);
	EXPECT_LE(s.requests(Treaddir), 3u);
	kel_close(d);
	kel_unmount(c);
}

} // namespace
