// kel.hpp against kelfs on a temporary tree: owners that close once, bytes
// through spans, and failures returned as values with the library's text.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kel.hpp"
#include "kelfs_runner.h"

namespace {

using keltest::Kelfs;

class KelHpp : public testing::Test {
protected:
	void
	SetUp() override
	{
		ASSERT_EQ(kel_pthread_init(), 0);
		ASSERT_TRUE(fs.put("dir/file", "0123456789")) << "cannot make the tree";
		ASSERT_TRUE(fs.start()) << fs.error();
		auto c = kel::Client::mount(fs.address());
		ASSERT_TRUE(c) << c.error();
		client = std::move(*c);
	}

	Kelfs fs;
	kel::Client client;
};

std::string
text(std::span<const std::byte> b)
{
	return {reinterpret_cast<const char *>(b.data()), b.size()};
}

TEST(KelHppMount, FailureCarriesTheErrorText)
{
	auto c = kel::Client::mount("unix!/nonexistent/kel/sock");
	ASSERT_FALSE(c);
	EXPECT_EQ(c.error(), std::strerror(ENOENT));
	auto bad = kel::Client::mount("udp!x!1");
	ASSERT_FALSE(bad);
	EXPECT_EQ(bad.error(), "unsupported address type");
}

TEST_F(KelHpp, ReadsThroughSpansAndOffsets)
{
	auto f = client.open("/dir/file");
	ASSERT_TRUE(f) << f.error();
	std::array<std::byte, 4> buf{};
	auto n = f->read(buf);
	ASSERT_TRUE(n) << n.error();
	EXPECT_EQ(*n, 4u);
	EXPECT_EQ(text(buf), "0123");
	n = f->pread(std::span(buf).first(2), 8);
	ASSERT_TRUE(n) << n.error();
	EXPECT_EQ(text(std::span(buf).first(*n)), "89");
	// pread left the offset where read put it.
	auto rest = f->readall();
	ASSERT_TRUE(rest) << rest.error();
	EXPECT_EQ(*rest, "456789");
	n = f->read(buf);
	ASSERT_TRUE(n);
	EXPECT_EQ(*n, 0u);

	auto whole = client.readfile("dir/file");
	ASSERT_TRUE(whole) << whole.error();
	EXPECT_EQ(*whole, "0123456789");
}

TEST_F(KelHpp, CreatesWritesStatsAndRemoves)
{
	{
		auto f = client.create("/dir/new", 0644, KEL_ORDWR);
		ASSERT_TRUE(f) << f.error();
		auto n = f->write(std::string_view("hello, "));
		ASSERT_TRUE(n) << n.error();
		EXPECT_EQ(*n, 7u);
		n = f->pwrite(std::string_view("world"), 7);
		ASSERT_TRUE(n) << n.error();
		EXPECT_EQ(*n, 5u);
		EXPECT_TRUE(f->close());
		EXPECT_FALSE(*f); // closed once, and the destructor has nothing left
	}
	EXPECT_EQ(keltest::slurp(fs.path("dir/new")), "hello, world");

	auto st = client.stat("/dir/new");
	ASSERT_TRUE(st) << st.error();
	EXPECT_EQ(st->name, "new");
	EXPECT_EQ(st->length, 12u);
	EXPECT_FALSE(st->is_dir());
	auto d = client.stat("/dir");
	ASSERT_TRUE(d) << d.error();
	EXPECT_TRUE(d->is_dir());

	EXPECT_TRUE(client.remove("/dir/new"));
	auto gone = client.stat("/dir/new");
	ASSERT_FALSE(gone);
	EXPECT_EQ(gone.error(), "file not found: new");
}

TEST_F(KelHpp, FailuresAreValues)
{
	auto missing = client.open("/dir/nothing/here");
	ASSERT_FALSE(missing);
	EXPECT_EQ(missing.error(), "file not found: nothing");

	auto exists = client.create("/dir/file", 0644);
	ASSERT_FALSE(exists);
	EXPECT_FALSE(exists.error().empty());

	auto ro = client.open("/dir/file", KEL_OREAD);
	ASSERT_TRUE(ro) << ro.error();
	auto w = ro->write(std::string_view("x"));
	ASSERT_FALSE(w);
	EXPECT_FALSE(w.error().empty());

	auto rm = client.remove("/dir/nothing");
	ASSERT_FALSE(rm);
	EXPECT_EQ(rm.error(), "file not found: nothing");
	EXPECT_EQ(keltest::slurp(fs.path("dir/file")), "0123456789");
}

// A moved owner is empty and a moved-into one works: each handle and the
// mount are released exactly once (AddressSanitizer checks the rest).
TEST_F(KelHpp, MovesHandOwnershipOver)
{
	auto f = client.open("/dir/file");
	ASSERT_TRUE(f) << f.error();
	kel::File a = std::move(*f);
	EXPECT_FALSE(*f);
	kel::File b;
	b = std::move(a);
	EXPECT_FALSE(a);
	ASSERT_TRUE(b);
	std::array<std::byte, 3> buf{};
	auto n = b.read(buf);
	ASSERT_TRUE(n) << n.error();
	EXPECT_EQ(text(buf), "012");
	b = kel::File();
	EXPECT_FALSE(b);

	kel::Client moved = std::move(client);
	EXPECT_FALSE(client);
	auto again = moved.readfile("/dir/file");
	ASSERT_TRUE(again) << again.error();
	EXPECT_EQ(*again, "0123456789");
}

// A File holds a share of the mount: it goes on working after its Client
// has gone, and the last of them unmounts. A moved-from File or Client
// fails every call with "bad handle", never a crash.
TEST_F(KelHpp, FilesOutliveTheirClientAndMovedFromOnesFail)
{
	auto f = client.open("/dir/file");
	ASSERT_TRUE(f) << f.error();
	client = kel::Client();
	auto all = f->readall();
	ASSERT_TRUE(all) << all.error();
	EXPECT_EQ(*all, "0123456789");

	kel::File a = std::move(*f);
	std::array<std::byte, 3> buf{};
	EXPECT_EQ(f->read(buf).error(), "bad handle");
	EXPECT_EQ(f->readall().error(), "bad handle");
	EXPECT_EQ(f->list().error(), "bad handle");
	EXPECT_EQ(f->stat().error(), "bad handle");
	EXPECT_EQ(f->write("x").error(), "bad handle");
	EXPECT_TRUE(f->close()); // nothing to close
	EXPECT_EQ(client.open("/dir/file").error(), "bad handle");
	EXPECT_EQ(client.readfile("/dir/file").error(), "bad handle");
	EXPECT_EQ(client.settimeout(std::chrono::milliseconds(10)).error(), "bad handle");
	EXPECT_TRUE(a.close());
}

TEST_F(KelHpp, MountsWithOptionsAndHangsUp)
{
	kel::MountOptions o;
	o.msize = 4096;
	o.timeout = std::chrono::seconds(5);
	o.uname = "glenda";
	auto c = kel::Client::mount(fs.address(), o);
	ASSERT_TRUE(c) << c.error();
	EXPECT_EQ(c->get()->msize, 4096u);
	EXPECT_TRUE(c->settimeout(std::chrono::milliseconds(0)));
	auto f = c->open("/dir/file");
	ASSERT_TRUE(f) << f.error();
	c->hangup();
	EXPECT_EQ(f->readall().error(), "unexpected eof");
	EXPECT_EQ(c->readfile("/dir/file").error(), "unexpected eof");

	o = kel::MountOptions();
	o.msize = 1;
	EXPECT_EQ(kel::Client::mount(fs.address(), o).error(), "msize out of range");
}

TEST_F(KelHpp, WritesFilesMakesDirectoriesAndChmods)
{
	ASSERT_TRUE(client.writefile("/dir/new", "first version")) << "made when missing";
	ASSERT_TRUE(client.writefile("/dir/new", "second")) << "truncated when there";
	auto text = client.readfile("/dir/new");
	ASSERT_TRUE(text) << text.error();
	EXPECT_EQ(*text, "second");
	EXPECT_FALSE(client.writefile("/nodir/new", "x"));

	ASSERT_TRUE(client.mkdir("/dir/made", 0750));
	auto d = client.stat("/dir/made");
	ASSERT_TRUE(d) << d.error();
	EXPECT_TRUE(d->is_dir());
	EXPECT_EQ(d->mode & 0777, 0750u);
	EXPECT_FALSE(client.mkdir("/dir/made"));

	ASSERT_TRUE(client.chmod("/dir/made", 0700));
	ASSERT_TRUE(client.chmod("/dir/new", 0600));
	d = client.stat("/dir/made");
	ASSERT_TRUE(d) << d.error();
	EXPECT_TRUE(d->is_dir()) << "chmod changed what the file is";
	EXPECT_EQ(d->mode & 0777, 0700u);
	auto f = client.stat("/dir/new");
	ASSERT_TRUE(f) << f.error();
	EXPECT_EQ(f->mode & 0777, 0600u);
	EXPECT_EQ(client.chmod("/dir/none", 0600).error(), client.stat("/dir/none").error());
}

std::vector<std::string>
sorted_names(const std::vector<kel::Dir> &dirs)
{
	std::vector<std::string> v;
	for (const kel::Dir &d : dirs)
		v.push_back(d.name + (d.is_dir() ? "/" : ""));
	std::sort(v.begin(), v.end());
	return v;
}

TEST_F(KelHpp, ListsDirectories)
{
	ASSERT_TRUE(fs.put("dir/sub/inner", "x"));
	auto l = client.list("/dir");
	ASSERT_TRUE(l) << l.error();
	EXPECT_EQ(sorted_names(*l), (std::vector<std::string>{"file", "sub/"}));
	auto file = std::find_if(l->begin(), l->end(), [](const kel::Dir &d) { return d.name == "file"; });
	ASSERT_NE(file, l->end());
	EXPECT_EQ(file->length, 10u);

	auto notdir = client.list("/dir/sub/inner");
	ASSERT_FALSE(notdir);
	EXPECT_EQ(notdir.error(), "not a directory");
}

// A directory larger than one read: kel_dirread hands it out in several
// pieces, kel_dirreadall in one, and both see every entry once.
TEST_F(KelHpp, LargeDirectoriesComeWhole)
{
	const int count = 300;
	for (int i = 0; i < count; i++)
		ASSERT_TRUE(fs.put("big/" + std::string(40, 'n') + std::to_string(i), ""));
	auto all = client.list("big");
	ASSERT_TRUE(all) << all.error();
	EXPECT_EQ(all->size(), static_cast<size_t>(count));

	auto d = client.open("big");
	ASSERT_TRUE(d) << d.error();
	int pieces = 0, total = 0;
	for (;;) {
		Stat *st = nullptr;
		int32_t n = kel_dirread(d->get(), &st);
		ASSERT_GE(n, 0) << kel_errbuf();
		if (n == 0)
			break;
		pieces++;
		total += n;
		for (int32_t i = 0; i < n; i++)
			EXPECT_EQ(std::strncmp(st[i].name, "nnnn", 4), 0);
		std::free(st);
	}
	EXPECT_EQ(total, count);
	EXPECT_GT(pieces, 1);
}

TEST_F(KelHpp, WstatRenamesTruncatesChmodsAndTouches)
{
	kel::Dir rename = kel::Dir::unchanged();
	rename.name = "renamed";
	ASSERT_TRUE(client.wstat("/dir/file", rename));
	EXPECT_EQ(keltest::slurp(fs.path("dir/renamed")), "0123456789");
	EXPECT_FALSE(keltest::slurp(fs.path("dir/file")));

	auto f = client.open("/dir/renamed", KEL_ORDWR);
	ASSERT_TRUE(f) << f.error();
	kel::Dir truncate = kel::Dir::unchanged();
	truncate.length = 3;
	ASSERT_TRUE(f->wstat(truncate));
	kel::Dir chmod = kel::Dir::unchanged();
	chmod.mode = 0600;
	ASSERT_TRUE(f->wstat(chmod));
	kel::Dir touch = kel::Dir::unchanged();
	touch.mtime = 1000000000;
	ASSERT_TRUE(client.wstat("dir/renamed", touch));

	auto st = f->stat();
	ASSERT_TRUE(st) << st.error();
	EXPECT_EQ(st->name, "renamed");
	EXPECT_EQ(st->length, 3u);
	EXPECT_EQ(st->mode & 0777, 0600u);
	EXPECT_EQ(st->mtime, 1000000000u);
	struct stat host;
	ASSERT_EQ(::stat(fs.path("dir/renamed").c_str(), &host), 0);
	EXPECT_EQ(host.st_size, 3);
	EXPECT_EQ(host.st_mode & 0777, 0600u);
	EXPECT_EQ(host.st_mtime, 1000000000);

	// A rename onto a name that is taken changes nothing.
	ASSERT_TRUE(fs.put("dir/other", "other"));
	kel::Dir clash = kel::Dir::unchanged();
	clash.name = "other";
	auto r = client.wstat("/dir/renamed", clash);
	ASSERT_FALSE(r);
	EXPECT_FALSE(r.error().empty());
	EXPECT_EQ(keltest::slurp(fs.path("dir/other")), "other");
	EXPECT_EQ(keltest::slurp(fs.path("dir/renamed")), "012");
}

// Deeper than one Twalk reaches: 20 directories, then the file.
TEST_F(KelHpp, LongPathsAreWalkedInSteps)
{
	std::string path;
	for (int i = 1; i <= 20; i++)
		path += "d" + std::to_string(i) + "/";
	ASSERT_TRUE(fs.put(path + "leaf", "deep"));
	auto text = client.readfile("/" + path + "leaf");
	ASSERT_TRUE(text) << text.error();
	EXPECT_EQ(*text, "deep");

	auto missing = client.open(path.substr(0, path.find("d18/")) + "d18/nope/leaf");
	ASSERT_FALSE(missing);
	EXPECT_EQ(missing.error(), "file not found: nope");
	// Every fid of the failed walks was clunked: the connection still works.
	auto again = client.readfile("/" + path + "leaf");
	ASSERT_TRUE(again) << again.error();
}

} // namespace
