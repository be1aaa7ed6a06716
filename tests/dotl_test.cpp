// The 9P2000.L dialect: end to end against diod, and the requests each
// call sends against a scripted server.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "../libkel/mount.h"
#include "client_fixture.h"
#include "diod_runner.h"
#include "kel.h"

namespace {

using namespace kelclient;
namespace fs = std::filesystem;

// ---- Against diod -----------------------------------------------------------------------

class Diod : public testing::Test {
protected:
	void
	SetUp() override
	{
		if (!diod.start())
			GTEST_SKIP() << diod.error();
		KelMountOpts o{};
		o.version = KEL_VERSIONL;
		o.aname = diod.root().c_str();
		c = kel_mountopts(diod.address().c_str(), &o);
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
		return diod.root() + "/" + rel;
	}

	keltest::Diod diod;
	KelClient *c = nullptr;
};

std::string
pattern(size_t n)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = static_cast<char>(i * 7 + i / 251);
	return s;
}

TEST_F(Diod, FilesDirectoriesLinksAndErrors)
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

} // namespace
