// kel.hpp against kelfs on a temporary tree: owners that close once, bytes
// through spans, and failures returned as values with the library's text.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diod_runner.h"
#include "hostile.h"
#include "kel.hpp"
#include "kelfs_runner.h"

namespace {

using keltest::Kelfs;

// A fresh kelfs and a client mounted on it for every test that uses this fixture. Tests lean on
// the ten bytes of dir/file: lengths of 10, "89" at offset 8, "456789" after a read of four.
// Changes one test makes to the tree are not seen by the next, as gtest builds a new fixture
// object per test.
class KelHpp : public testing::Test {
protected:
	// Each step needs the one before it, so all are fatal assertions: when one fails, gtest skips
	// the test body instead of running it with an empty client.
	void
	SetUp() override
	{
		ASSERT_EQ(kel_pthread_init(), 0);
		ASSERT_TRUE(fs.put("dir/file", "0123456789")) << "cannot make the tree";
		ASSERT_TRUE(fs.start()) << fs.error();
		auto c = kel::Client::mount(fs.address());
		ASSERT_TRUE(c) << c.error();
		// The move leaves the Result with an empty Client, so its destructor at the end of SetUp
		// has no mount to give up.
		client = std::move(*c);
	}

	// Declared before client, so it is destroyed after it: the mount is let go while the server
	// object still exists.
	Kelfs fs;
	kel::Client client;
};

// Copies bytes into a string for comparison. The size is passed along, so a zero byte does not end
// the text early, and arrays of bytes convert to the span on their own.
std::string
text(std::span<const std::byte> b)
{
	return {reinterpret_cast<const char *>(b.data()), b.size()};
}

// No fixture here, since neither mount gets as far as a server: the first fails at a socket path
// that does not exist, the second at the address type, before any connection.
TEST(KelHppMount, FailureCarriesTheErrorText)
{
	auto c = kel::Client::mount("unix!/nonexistent/kel/sock");
	ASSERT_FALSE(c);
	// Compared with strerror rather than a literal, so the wording of the C library in use does
	// not matter.
	EXPECT_EQ(c.error(), std::strerror(ENOENT));
	auto bad = kel::Client::mount("udp!x!1");
	ASSERT_FALSE(bad);
	EXPECT_EQ(bad.error(), "unsupported address type");
}

// Follows the file offset through a ten-byte file: read takes bytes 0 to 3 and moves it to 4,
// pread takes 8 and 9 without moving it, readall takes 4 to 9, and the last read finds nothing.
TEST_F(KelHpp, ReadsThroughSpansAndOffsets)
{
	auto f = client.open("/dir/file");
	ASSERT_TRUE(f) << f.error();
	std::array<std::byte, 4> buf{};
	// The array becomes a span of its whole length, so its size, 4, is the count asked for.
	auto n = f->read(buf);
	ASSERT_TRUE(n) << n.error();
	EXPECT_EQ(*n, 4u);
	EXPECT_EQ(text(buf), "0123");
	n = f->pread(std::span(buf).first(2), 8);
	ASSERT_TRUE(n) << n.error();
	// Only the first *n bytes are compared: buf[2] and buf[3] still hold "23" from the read
	// before.
	EXPECT_EQ(text(std::span(buf).first(*n)), "89");
	// pread left the offset where read put it.
	auto rest = f->readall();
	ASSERT_TRUE(rest) << rest.error();
	EXPECT_EQ(*rest, "456789");
	// The end of the file is a success with a count of 0, not a failure; a caller has to test the
	// Result and the count separately.
	n = f->read(buf);
	ASSERT_TRUE(n);
	EXPECT_EQ(*n, 0u);

	// A path without the leading slash names the same file, as names are taken from the root of
	// the mount.
	auto whole = client.readfile("dir/file");
	ASSERT_TRUE(whole) << whole.error();
	EXPECT_EQ(*whole, "0123456789");
}

// Writes 7 bytes at the offset and 5 more at a given position, 7, right behind them: 12 in all,
// which stat has to report afterwards.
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
	// Read from the host's file system, not through the client, so this shows what the server
	// really stored.
	EXPECT_EQ(keltest::slurp(fs.path("dir/new")), "hello, world");

	auto st = client.stat("/dir/new");
	ASSERT_TRUE(st) << st.error();
	// The name in a Dir is the last element alone, not the path that was asked for.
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
	// The walk stops at the first name it cannot find, so the text gives "nothing" and not "here"
	// or the whole path.
	EXPECT_EQ(missing.error(), "file not found: nothing");

	auto exists = client.create("/dir/file", 0644);
	ASSERT_FALSE(exists);
	// The wording is left open here; what counts is that a failure comes with some text.
	EXPECT_FALSE(exists.error().empty());

	// Opening for reading succeeds, and the refusal comes only with the write.
	auto ro = client.open("/dir/file", KEL_OREAD);
	ASSERT_TRUE(ro) << ro.error();
	auto w = ro->write(std::string_view("x"));
	ASSERT_FALSE(w);
	EXPECT_FALSE(w.error().empty());

	auto rm = client.remove("/dir/nothing");
	ASSERT_FALSE(rm);
	EXPECT_EQ(rm.error(), "file not found: nothing");
	// Neither the refused create nor the refused write may have touched the file; a create that
	// truncated before failing would show here as an empty file.
	EXPECT_EQ(keltest::slurp(fs.path("dir/file")), "0123456789");
}

// A moved owner is empty and a moved-into one works: each handle and the
// mount are released exactly once (AddressSanitizer checks the rest).
TEST_F(KelHpp, MovesHandOwnershipOver)
{
	// Passes one open handle from the Result to a, then by assignment to b, and checks after each
	// move that the source tests false. Reading "012" through b shows that the handle itself came
	// along.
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
	// Assigning an empty File over an open one has to release the handle b held, or it would leak.
	b = kel::File();
	EXPECT_FALSE(b);

	// The fixture's client is left empty, so its own destructor later has nothing to unmount;
	// moved does that at the end of this body, while fs is still there.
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
	// Drops the Client's share only. The readall that follows works because f holds another.
	client = kel::Client();
	auto all = f->readall();
	ASSERT_TRUE(all) << all.error();
	EXPECT_EQ(*all, "0123456789");

	kel::File a = std::move(*f);
	std::array<std::byte, 3> buf{};
	// From here error() is taken straight from the temporary Result: f and client are both empty,
	// so each of these calls has to fail.
	EXPECT_EQ(f->read(buf).error(), "bad handle");
	EXPECT_EQ(f->readall().error(), "bad handle");
	EXPECT_EQ(f->list().error(), "bad handle");
	EXPECT_EQ(f->stat().error(), "bad handle");
	EXPECT_EQ(f->write("x").error(), "bad handle");
	// Closing an empty File succeeds, so code may close without first asking whether the File was
	// moved from.
	EXPECT_TRUE(f->close()); // nothing to close
	EXPECT_EQ(client.open("/dir/file").error(), "bad handle");
	EXPECT_EQ(client.readfile("/dir/file").error(), "bad handle");
	EXPECT_EQ(client.settimeout(std::chrono::milliseconds(10)).error(), "bad handle");
	// a took over the open handle and with it the last share of the mount, so this close has real
	// work to do.
	EXPECT_TRUE(a.close());
}

TEST_F(KelHpp, MountsWithOptionsAndHangsUp)
{
	kel::MountOptions o;
	// Small enough that the server has no reason to lower it, so the agreed size checked below is
	// exactly this one.
	o.msize = 4096;
	o.timeout = std::chrono::seconds(5);
	o.uname = "glenda";
	auto c = kel::Client::mount(fs.address(), o);
	ASSERT_TRUE(c) << c.error();
	EXPECT_EQ(c->get()->msize, 4096u);
	EXPECT_TRUE(c->settimeout(std::chrono::milliseconds(0)));
	auto f = c->open("/dir/file");
	ASSERT_TRUE(f) << f.error();
	// Cuts the connection while c and f still hold their handles. Unlike moved-from owners these
	// are not empty, so their calls fail with the text of a lost connection and not with "bad
	// handle".
	c->hangup();
	EXPECT_EQ(f->readall().error(), "unexpected eof");
	EXPECT_EQ(c->readfile("/dir/file").error(), "unexpected eof");

	// Starts again from defaults, so that the msize is the only unusual option and the error can
	// come from nothing else.
	o = kel::MountOptions();
	o.msize = 1;
	EXPECT_EQ(kel::Client::mount(fs.address(), o).error(), "msize out of range");
}

TEST_F(KelHpp, WritesFilesMakesDirectoriesAndChmods)
{
	ASSERT_TRUE(client.writefile("/dir/new", "first version")) << "made when missing";
	// Shorter than the first text on purpose: without truncation the file would read
	// "secondversion".
	ASSERT_TRUE(client.writefile("/dir/new", "second")) << "truncated when there";
	auto text = client.readfile("/dir/new");
	ASSERT_TRUE(text) << text.error();
	EXPECT_EQ(*text, "second");
	EXPECT_FALSE(client.writefile("/nodir/new", "x"));

	ASSERT_TRUE(client.mkdir("/dir/made", 0750));
	auto d = client.stat("/dir/made");
	ASSERT_TRUE(d) << d.error();
	EXPECT_TRUE(d->is_dir());
	// Mode also carries the bit that marks a directory, so the permission bits are masked out
	// before comparing.
	EXPECT_EQ(d->mode & 0777, 0750u);
	EXPECT_FALSE(client.mkdir("/dir/made"));

	ASSERT_TRUE(client.chmod("/dir/made", 0700));
	ASSERT_TRUE(client.chmod("/dir/new", 0600));
	d = client.stat("/dir/made");
	ASSERT_TRUE(d) << d.error();
	// A chmod is given permission bits alone, 0700, and has to keep the directory bit itself when
	// it sends the new mode.
	EXPECT_TRUE(d->is_dir()) << "chmod changed what the file is";
	EXPECT_EQ(d->mode & 0777, 0700u);
	auto f = client.stat("/dir/new");
	ASSERT_TRUE(f) << f.error();
	EXPECT_EQ(f->mode & 0777, 0600u);
	// Both calls meet the same missing name, so the two texts are compared with each other instead
	// of with a fixed one.
	EXPECT_EQ(client.chmod("/dir/none", 0600).error(), client.stat("/dir/none").error());
}

// Turns a listing into strings that can be compared whole. Servers give entries in no promised
// order, hence the sort, and the "/" behind directories makes the comparison check the kind of
// each entry as well as its name.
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
	// Added after the server has started and the client has mounted: listings have to reflect the
	// tree as it is now.
	ASSERT_TRUE(fs.put("dir/sub/inner", "x"));
	auto l = client.list("/dir");
	ASSERT_TRUE(l) << l.error();
	EXPECT_EQ(sorted_names(*l), (std::vector<std::string>{"file", "sub/"}));
	auto file = std::find_if(l->begin(), l->end(), [](const kel::Dir &d) { return d.name == "file"; });
	// Fatal, because the next line dereferences the iterator, and end() has no entry behind it.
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
	// Names are 41 to 43 characters long, so the 300 of them take 12790 bytes before the fixed
	// fields of their stat entries are counted. That bulk is what forces the listing into several
	// reads.
	for (int i = 0; i < count; i++)
		ASSERT_TRUE(fs.put("big/" + std::string(40, 'n') + std::to_string(i), ""));
	auto all = client.list("big");
	ASSERT_TRUE(all) << all.error();
	EXPECT_EQ(all->size(), static_cast<size_t>(count));

	auto d = client.open("big");
	ASSERT_TRUE(d) << d.error();
	int pieces = 0, total = 0;
	// An empty piece marks the end of the directory. A failure ends the test through the
	// assertion, so the loop cannot spin on an error.
	for (;;) {
		auto some = d->dirread();
		ASSERT_TRUE(some) << some.error();
		if (some->empty())
			break;
		pieces++;
		total += static_cast<int>(some->size());
		for (const kel::Dir &e : *some)
			EXPECT_EQ(e.name.substr(0, 4), "nnnn");
	}
	EXPECT_EQ(total, count);
	// Without this the test could pass with one big read and say nothing about continuing a
	// listing.
	EXPECT_GT(pieces, 1);
}

TEST_F(KelHpp, WstatRenamesTruncatesChmodsAndTouches)
{
	// unchanged() gives a Dir whose fields all mean "leave as it is"; a test then sets just the
	// field it wants altered. A zeroed Dir would instead ask for length 0, mode 0 and so on.
	kel::Dir rename = kel::Dir::unchanged();
	rename.name = "renamed";
	ASSERT_TRUE(client.wstat("/dir/file", rename));
	EXPECT_EQ(keltest::slurp(fs.path("dir/renamed")), "0123456789");
	EXPECT_FALSE(keltest::slurp(fs.path("dir/file")));

	// The length and mode are changed through this handle and the time by path; the stat on the
	// handle further down must see all of them.
	auto f = client.open("/dir/renamed", KEL_ORDWR);
	ASSERT_TRUE(f) << f.error();
	kel::Dir truncate = kel::Dir::unchanged();
	truncate.length = 3;
	ASSERT_TRUE(f->wstat(truncate));
	kel::Dir chmod = kel::Dir::unchanged();
	chmod.mode = 0600;
	ASSERT_TRUE(f->wstat(chmod));
	// The touch comes last because truncating a file updates its modification time; done earlier,
	// the value set here would be lost.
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
	// The contents are the three bytes left by the truncation, still under the old name.
	EXPECT_EQ(keltest::slurp(fs.path("dir/renamed")), "012");
}

// Deeper than one Twalk reaches: 20 directories, then the file.
TEST_F(KelHpp, LongPathsAreWalkedInSteps)
{
	std::string path;
	// Builds "d1/d2/" and so on up to "d20/". With the leaf that is 21 names, while one Twalk
	// carries at most 16, so the walk has to be continued from where the first one ended.
	for (int i = 1; i <= 20; i++)
		path += "d" + std::to_string(i) + "/";
	ASSERT_TRUE(fs.put(path + "leaf", "deep"));
	auto text = client.readfile("/" + path + "leaf");
	ASSERT_TRUE(text) << text.error();
	EXPECT_EQ(*text, "deep");

	// The prefix ends before d18, so the path has 17 directories, then d18, and the missing name
	// is the 19th. The failure therefore falls in the second step, after the first has already
	// succeeded.
	auto missing = client.open(path.substr(0, path.find("d18/")) + "d18/nope/leaf");
	ASSERT_FALSE(missing);
	EXPECT_EQ(missing.error(), "file not found: nope");
	// Every fid of the failed walks was clunked: the connection still works.
	auto again = client.readfile("/" + path + "leaf");
	ASSERT_TRUE(again) << again.error();
}

// An Error carries kel_errno's code beside the text; asking a failed
// Result for its value throws it, value_or stands in.
TEST_F(KelHpp, ErrorsCarryTheirCodeAndValueThrowsThem)
{
	auto missing = client.open("/dir/nothing");
	ASSERT_FALSE(missing);
	EXPECT_EQ(missing.error(), "file not found: nothing");
	EXPECT_EQ(missing.error_code(), ENOENT);
	// ADD_FAILURE is reached only if value() returns, which would otherwise let the test pass
	// without having checked the exception.
	try {
		(void)missing.value();
		ADD_FAILURE() << "value() of a failure returned";
	} catch (const kel::BadAccess &e) {
		EXPECT_STREQ(e.what(), "file not found: nothing");
		EXPECT_EQ(e.error().text, "file not found: nothing");
		EXPECT_EQ(e.error().code, ENOENT);
	}
	// Dereferencing a failed Result throws as value() does, where std::expected would leave the
	// behaviour undefined.
	EXPECT_THROW((void)*client.readfile("/dir/nothing"), kel::BadAccess);
	EXPECT_EQ(client.readfile("/dir/nothing").value_or("none"), "none");
	EXPECT_EQ(client.readfile("/dir/file").value_or("none"), "0123456789");

	// Handed on through the calls made of others, code and all.
	EXPECT_EQ(client.list("/dir/nothing").error_code(), ENOENT);
	EXPECT_EQ(client.chmod("/dir/nothing", 0600).error_code(), ENOENT);
	auto exists = client.mkdir("/dir");
	ASSERT_FALSE(exists);
	EXPECT_EQ(exists.error_code(), EEXIST) << exists.error();
	try {
		// Result<void> has no value to hand back, yet asking for it still reports the failure.
		exists.value();
		ADD_FAILURE() << "value() of a failed Result<void> returned";
	} catch (const kel::BadAccess &e) {
		EXPECT_EQ(e.error().code, EEXIST);
	}
	auto ok = client.stat("/dir/file");
	ASSERT_TRUE(ok);
	EXPECT_EQ(ok.error_code(), 0);
	EXPECT_EQ(ok.value().length, 10u);
	EXPECT_NO_THROW(client.remove("/dir/file").value());

	// A Client that was never mounted answers like a moved-from one: EBADF from calls, and an
	// empty version.
	kel::Client none;
	EXPECT_EQ(none.stat("/").error_code(), EBADF);
	EXPECT_EQ(none.version(), "");
}

// On 9P2000 the calls only 9P2000.L has fail, sending nothing, with a code
// a program can test; fsync is a Twstat of nothing there.
TEST_F(KelHpp, CallsOf9P2000LFailOn9P2000)
{
	EXPECT_EQ(client.version(), "9P2000");
	// Results are collected with the name of their call, so one loop checks text and code for both
	// and a failure says which call it was.
	std::vector<std::pair<const char *, kel::Result<void>>> voids;
	voids.emplace_back("symlink", client.symlink("dir/file", "/dir/link"));
	KelAttr a{};
	// valid selects the fields that are to be set; the rest of the zeroed struct is ignored.
	a.valid = KEL_SETATTR_MODE;
	a.mode = 0600;
	voids.emplace_back("setattr", client.setattr("/dir/file", a));
	for (auto &[what, r] : voids) {
		EXPECT_EQ(r.error(), "not in 9P2000") << what;
		EXPECT_EQ(r.error_code(), EOPNOTSUPP) << what;
	}
	EXPECT_EQ(client.readlink("/dir/file").error_code(), EOPNOTSUPP);
	EXPECT_EQ(client.statfs().error_code(), EOPNOTSUPP);
	EXPECT_EQ(client.getattr("/dir/file").error_code(), EOPNOTSUPP);
	EXPECT_EQ(client.listattr("/dir").error_code(), EOPNOTSUPP);
	auto f = client.open("/dir/file", KEL_ORDWR);
	ASSERT_TRUE(f) << f.error();
	EXPECT_EQ(f->getattr().error_code(), EOPNOTSUPP);
	EXPECT_EQ(f->setattr(a).error_code(), EOPNOTSUPP);
	// The second fsync runs only if the first failed, to get its text: gtest evaluates the
	// streamed part on failure alone.
	EXPECT_TRUE(f->fsync()) << f->fsync().error();
	struct stat host;
	ASSERT_EQ(::stat(fs.path("dir/file").c_str(), &host), 0);
	// Both setattr calls asked for 0600, so a mode of 0600 on the host would mean that one of them
	// had been sent after all.
	EXPECT_NE(host.st_mode & 0777, 0600u);
}

// The calls of 9P2000.L against diod, a server of that dialect.
TEST(KelHppDotl, LinksAttributesFiguresAndListings)
{
	ASSERT_EQ(kel_pthread_init(), 0);
	keltest::Diod diod;
	if (!diod.start())
		GTEST_SKIP() << diod.error();
	kel::MountOptions o;
	o.version = "9P2000.L";
	// The attach names the directory that diod exports, so "/d" and the other paths below are
	// relative to it.
	o.aname = diod.root();
	auto c = kel::Client::mount(diod.address(), o);
	ASSERT_TRUE(c) << c.error();
	EXPECT_EQ(c->version(), "9P2000.L");
	ASSERT_TRUE(c->mkdir("/d"));
	ASSERT_TRUE(c->writefile("/d/f", "twelve bytes"));

	auto ln = c->symlink("d/f", "/link");
	ASSERT_TRUE(ln) << ln.error();
	// The target comes back as it was given, relative and unresolved.
	EXPECT_EQ(c->readlink("/link").value_or("?"), "d/f");
	auto notlink = c->readlink("/d/f");
	EXPECT_EQ(notlink.error_code(), EINVAL) << notlink.error();

	auto st = c->statfs();
	ASSERT_TRUE(st) << st.error();
	EXPECT_GT(st->bsize, 0u);
	EXPECT_GT(st->namelen, 0u);

	auto a = c->getattr("/d/f");
	ASSERT_TRUE(a) << a.error();
	EXPECT_EQ(a->size, 12u);
	EXPECT_EQ(a->nlink, 1u);
	EXPECT_TRUE(S_ISREG(a->mode));
	// Every basic bit has to be set in valid, or the size, link count and mode checked above would
	// not be known to come from the server.
	EXPECT_EQ(a->valid & KEL_GETATTR_BASIC, KEL_GETATTR_BASIC);

	KelAttr set{};
	// MTIME says that the time changes, MTIME_SET that it becomes the value given here rather than
	// the server's current time.
	set.valid = KEL_SETATTR_MODE | KEL_SETATTR_MTIME | KEL_SETATTR_MTIME_SET;
	set.mode = 0600;
	set.mtime_sec = 1000000000;
	set.mtime_nsec = 123456789;
	ASSERT_TRUE(c->setattr("/d/f", set));
	struct stat host;
	ASSERT_EQ(::stat((diod.root() + "/d/f").c_str(), &host), 0);
	EXPECT_EQ(host.st_mode & 0777, 0600u);
	EXPECT_EQ(host.st_mtim.tv_sec, 1000000000);
	EXPECT_EQ(host.st_mtim.tv_nsec, 123456789);

	auto f = c->open("/d/f", KEL_ORDWR);
	ASSERT_TRUE(f) << f.error();
	// Cuts "twelve bytes" to "twelve"; writing "SIX" over its first three bytes then gives
	// "SIXlve".
	KelAttr trunc{};
	trunc.valid = KEL_SETATTR_SIZE;
	trunc.size = 6;
	ASSERT_TRUE(f->setattr(trunc));
	auto fa = f->getattr();
	ASSERT_TRUE(fa) << fa.error();
	EXPECT_EQ(fa->size, 6u);
	ASSERT_TRUE(f->pwrite(std::string_view("SIX"), 0));
	EXPECT_TRUE(f->fsync());
	EXPECT_EQ(c->readfile("/d/f").value_or("?"), "SIXlve");

	auto l = c->listattr("/");
	ASSERT_TRUE(l) << l.error();
	std::vector<std::string> names;
	for (const kel::DirAttr &e : *l) {
		names.push_back(e.dir.name);
		EXPECT_NE(e.attr.valid, 0u) << e.dir.name;
		if (e.dir.name == "d") {
			EXPECT_TRUE(e.dir.is_dir());
			EXPECT_EQ(e.attr.nlink, 2u);
		}
	}
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"d", "link"}));
	// kel.h's names on an open directory.
	auto root = c->open("/");
	ASSERT_TRUE(root) << root.error();
	auto withattr = root->dirreadallattr();
	ASSERT_TRUE(withattr) << withattr.error();
	EXPECT_EQ(withattr->size(), 2u);
	EXPECT_EQ(c->open("/").value().dirreadall().value().size(), 2u);

	auto gone = c->getattr("/nothing");
	ASSERT_FALSE(gone);
	// This dialect reports errors as numbers, so the text is strerror's and does not name the file
	// as the 9P2000 text does.
	EXPECT_EQ(gone.error(), std::strerror(ENOENT));
	EXPECT_EQ(gone.error_code(), ENOENT);
}

// The calls relative to a handle and the link, mknod and attach calls,
// against kelfs in each dialect and diod.
struct Peer {
	// Names the server in the test's name and, through PrintTo, in gtest's messages.
	const char *name;
	bool diod;
	// The dialect asked for, and the one the server must agree to.
	const char *version;
};

// gtest finds this by its argument's namespace and uses it to print the parameter; without it a
// Peer would be shown as raw bytes.
void
PrintTo(const Peer &p, std::ostream *os)
{
	*os << p.name;
}

// One set of tests run against several servers. SetUp hides the differences: tests use client,
// host() for the same tree seen from outside, and dotl to choose what to expect.
class KelHppAt : public testing::TestWithParam<Peer> {
protected:
	void
	SetUp() override
	{
		ASSERT_EQ(kel_pthread_init(), 0);
		kel::MountOptions o;
		o.version = GetParam().version;
		if (GetParam().diod) {
			if (!diod.start())
				GTEST_SKIP() << diod.error();
			address = diod.address();
			root = diod.root();
			o.aname = aname = root;
		} else {
			ASSERT_TRUE(kelfs.start()) << kelfs.error();
			address = kelfs.address();
			root = kelfs.root();
		}
		ASSERT_EQ(::mkdir(host("dir").c_str(), 0755), 0);
		// The temporary stream is closed at the end of this statement, so the bytes are on disk
		// before slurp checks them.
		std::ofstream(host("dir/file")) << "0123456789";
		ASSERT_EQ(keltest::slurp(host("dir/file")), "0123456789");
		auto c = kel::Client::mount(address, o);
		ASSERT_TRUE(c) << c.error();
		// A server may answer with a lesser dialect; without this check the 9P2000.L cases could
		// quietly run as 9P2000.
		ASSERT_EQ(c->version(), GetParam().version);
		client = std::move(*c);
		dotl = client.version() == KEL_VERSIONL;
	}
	std::string
	host(const std::string &rel) const
	{
		return root + "/" + rel;
	}

	// Both servers are members but only the one the parameter picks is started. client stands
	// behind them so that it is destroyed first.
	keltest::Diod diod;
	Kelfs kelfs;
	std::string address, root, aname;
	kel::Client client;
	bool dotl = false;
};

INSTANTIATE_TEST_SUITE_P(Servers, KelHppAt,
			 testing::Values(Peer{"kelfs", false, KEL_VERSION},
					 Peer{"kelfsL", false, KEL_VERSIONL},
					 Peer{"diod", true, KEL_VERSIONL}),
			 [](const testing::TestParamInfo<Peer> &p) { return std::string(p.param.name); });

// Names in the tree made, opened, listed, renamed and removed from the
// handles of their directories; what 9P2000 lacks fails with its code.
TEST_P(KelHppAt, MakesListsRenamesAndRemovesFromHandles)
{
	auto top = client.root();
	ASSERT_TRUE(top) << top.error();
	ASSERT_TRUE(top->mkdirat("d", 0750));
	auto d = top->walk("d");
	ASSERT_TRUE(d) << d.error();
	{
		auto f = d->createat("f", 0640, KEL_ORDWR);
		ASSERT_TRUE(f) << f.error();
		ASSERT_TRUE(f->write("text"));
		EXPECT_TRUE(f->close());
	}
	ASSERT_TRUE(d->mkdirat("e", 0700));
	auto ln = d->symlinkat("f", "s");
	if (dotl) {
		ASSERT_TRUE(ln) << ln.error();
		std::array<char, 16> target{};
		// readlink returns the length and adds no terminator, so 1 is the whole target "f".
		EXPECT_EQ(::readlink(host("d/s").c_str(), target.data(), target.size()), 1);
		EXPECT_EQ(target[0], 'f');
		EXPECT_EQ(d->walk("s").value().readlink().value_or("?"), "f");
	} else {
		EXPECT_EQ(ln.error_code(), EOPNOTSUPP) << ln.error();
		EXPECT_EQ(d->walk("f").value().readlink().error_code(), EOPNOTSUPP);
	}
	// An empty name opens the handle's own directory as a new File. d itself stays unopened, which
	// matters because 9P does not allow a walk from a fid that is open.
	auto names = d->openat("").value().dirreadallnames();
	ASSERT_TRUE(names) << names.error();
	std::set<std::string> got;
	for (const auto &e : *names)
		got.insert(e.name + (e.is_dir() ? "/" : ""));
	std::set<std::string> listed = {"e/", "f"};
	if (dotl)
		listed.insert("s");
	EXPECT_EQ(got, listed);

	auto f = top->openat("d/f");
	ASSERT_TRUE(f) << f.error();
	EXPECT_EQ(f->readall().value_or("?"), "text");
	auto listing = d->openat("");
	ASSERT_TRUE(listing) << listing.error();
	auto l = listing->list();
	ASSERT_TRUE(l) << l.error();
	std::vector<std::string> want{"e/", "f"};
	if (dotl)
		want.emplace_back("s");
	// Compares a vector, where the set above would have hidden an entry listed twice.
	EXPECT_EQ(sorted_names(*l), want);
	struct stat hs;
	ASSERT_EQ(::stat(host("d/e").c_str(), &hs), 0);
	EXPECT_EQ(hs.st_mode & 0777, 0700u);

	ASSERT_TRUE(d->renameat("f", *d, "g"));
	EXPECT_EQ(keltest::slurp(host("d/g")), "text");
	// 9P2000 renames by changing the name in a stat entry, which cannot move a file to another
	// directory; hence EXDEV there and success only in 9P2000.L.
	auto across = d->renameat("g", *top, "moved");
	if (dotl) {
		ASSERT_TRUE(across) << across.error();
		EXPECT_EQ(keltest::slurp(host("moved")), "text");
		EXPECT_TRUE(top->removeat("moved"));
		EXPECT_TRUE(d->removeat("s"));
	} else {
		EXPECT_EQ(across.error_code(), EXDEV) << across.error();
		EXPECT_TRUE(d->removeat("g"));
	}

	// By now d holds only the directory e. Without a flag a directory is refused, KEL_AT_REMOVEDIR
	// refuses a file and a directory that is not empty, and KEL_AT_REMOVEANY takes d once e has
	// gone.
	EXPECT_EQ(d->removeat("e").error_code(), EISDIR);
	auto notdir = top->removeat("dir/file", KEL_AT_REMOVEDIR);
	EXPECT_EQ(notdir.error_code(), ENOTDIR) << notdir.error();
	EXPECT_EQ(top->removeat("d", KEL_AT_REMOVEDIR).error_code(), ENOTEMPTY);
	EXPECT_TRUE(d->removeat("e", KEL_AT_REMOVEDIR));
	EXPECT_TRUE(top->removeat("d", KEL_AT_REMOVEANY));
	EXPECT_EQ(::stat(host("d").c_str(), &hs), -1);
	auto exists = top->createat("dir/file", 0644);
	EXPECT_EQ(exists.error_code(), EEXIST) << exists.error();
	EXPECT_EQ(keltest::slurp(host("dir/file")), "0123456789");
}

// A walk that stops short says where and leaves its File as it was; clunk
// empties a File at once and the connection goes on; Files made from a
// File share its mount, so they outlive the Client.
TEST_P(KelHppAt, FailedWalksClunksAndTheSharedMount)
{
	auto top = client.root();
	ASSERT_TRUE(top) << top.error();
	// "dir" is found and "none" is not, so the walk gets part of the way; the error names the
	// element where it stopped.
	auto shortwalk = top->walk("dir/none/x");
	ASSERT_FALSE(shortwalk);
	EXPECT_EQ(shortwalk.error(), "file not found: none");
	EXPECT_EQ(shortwalk.error_code(), ENOENT);
	// At the first name the server's own refusal stands, with the same code.
	EXPECT_EQ(top->walk("none").error_code(), ENOENT);
	EXPECT_EQ(top->openat("dir/none").error_code(), ENOENT);
	auto d = top->walk("dir");
	ASSERT_TRUE(d) << d.error();

	for (int i = 0; i < 50; i++) {
		auto f = d->openat("file");
		ASSERT_TRUE(f) << f.error();
		f->clunk();
		EXPECT_FALSE(*f);
		EXPECT_EQ(f->walk("").error(), "bad handle");
		EXPECT_EQ(f->readall().error(), "bad handle");
		EXPECT_TRUE(f->close()) << "nothing left to close";
	}
	auto clone = top->walk("");
	ASSERT_TRUE(clone) << clone.error();
	clone->clunk();
	EXPECT_FALSE(*clone);

	// Client and root handle both go, leaving d as the only holder of the mount, and d can still
	// open a file.
	client = kel::Client();
	top->clunk();
	auto f = d->openat("file");
	ASSERT_TRUE(f) << f.error();
	EXPECT_EQ(f->readall().value_or("?"), "0123456789");
	f->clunk();
	d->clunk(); // the last share of the mount: the clunk goes out before the unmount
	EXPECT_FALSE(*d);
}

// mknod and link where the dialect has them; another attach on the same
// connection, as the mount's own user, reaches the same tree.
TEST_P(KelHppAt, MknodLinkAndAttach)
{
	auto fifo = client.mknod("/fifo", S_IFIFO | 0640);
	auto hard = client.link("/dir/file", "/hard");
	auto missing = client.link("/dir/none", "/other");
	if (dotl) {
		ASSERT_TRUE(fifo) << fifo.error();
		struct stat hs;
		ASSERT_EQ(::stat(host("fifo").c_str(), &hs), 0);
		EXPECT_TRUE(S_ISFIFO(hs.st_mode));
		EXPECT_EQ(hs.st_mode & 0777, 0640u);
		ASSERT_TRUE(hard) << hard.error();
		ASSERT_EQ(::stat(host("hard").c_str(), &hs), 0);
		EXPECT_EQ(hs.st_nlink, 2u);
		EXPECT_EQ(missing.error_code(), ENOENT) << missing.error();
		EXPECT_EQ(client.mknod("/fifo", S_IFIFO | 0640).error_code(), EEXIST);
	} else {
		// Pointers, so that the loop looks at the three Results themselves and copies none.
		for (const auto *r : {&fifo, &hard, &missing}) {
			EXPECT_EQ(r->error(), "not in 9P2000");
			EXPECT_EQ(r->error_code(), EOPNOTSUPP);
		}
	}

	const passwd *me = ::getpwuid(::geteuid());
	// A user without a passwd entry gives null, and me is dereferenced just below.
	ASSERT_NE(me, nullptr);
	auto other = client.attach(me->pw_name, ::geteuid(), aname);
	ASSERT_TRUE(other) << other.error();
	EXPECT_TRUE(other->get()->qid.type & KEL_QTDIR);
	auto f = other->openat("dir/file");
	ASSERT_TRUE(f) << f.error();
	EXPECT_EQ(f->readall().value_or("?"), "0123456789");
	// The calls relative to the other root, in its user's primary group.
	EXPECT_TRUE(other->setgroup(me->pw_gid));
	auto pipe = other->mknodat("pipe", S_IFIFO | 0600);
	auto w = other->walk("dir/file");
	ASSERT_TRUE(w) << w.error();
	// An empty name links the file that w itself stands for, not something beneath it.
	auto again = w->linkat("", *other, "again");
	if (dotl) {
		EXPECT_TRUE(pipe) << pipe.error();
		EXPECT_TRUE(again) << again.error();
		struct stat hs;
		ASSERT_EQ(::stat(host("again").c_str(), &hs), 0);
		EXPECT_EQ(hs.st_nlink, 3u) << "dir/file, hard and again";
	} else {
		EXPECT_EQ(pipe.error_code(), EOPNOTSUPP);
		EXPECT_EQ(again.error_code(), EOPNOTSUPP);
	}
	EXPECT_TRUE(other->close());
	EXPECT_EQ(kel::Client().attach("nobody").error(), "bad handle");
}

// A server may answer a read with fewer bytes than asked; only 0 is the
// end. Whole-file reads go on to the end, in both dialects.
TEST(KelHppShortReads, WholeFileReadsGoOnToTheEnd)
{
	ASSERT_EQ(kel_pthread_init(), 0);
	kelpeer::Hostile h;
	// 262161 bytes at no more than 1000 a read: 262 full reads and a last one of 161, so neither
	// the file size nor a buffer's size is a multiple of what arrives.
	h.file_size = (256 << 10) + 17;
	h.read_most = 1000;
	kelpeer::HostileServer s(h);
	ASSERT_TRUE(s.start()) << s.error();
	std::string want(h.file_size, '\0');
	for (size_t i = 0; i < want.size(); i++)
		want[i] = static_cast<char>(kelpeer::HostileServer::byte_at(i));
	for (const char *version : {KEL_VERSION, KEL_VERSIONL}) {
		SCOPED_TRACE(version);
		kel::MountOptions o;
		o.version = version;
		auto c = kel::Client::mount(s.address(), o);
		ASSERT_TRUE(c) << c.error();
		ASSERT_EQ(c->version(), version);
		auto all = c->readfile("/file");
		ASSERT_TRUE(all) << all.error();
		EXPECT_EQ(all->size(), want.size());
		// Compared inside EXPECT_TRUE so that a mismatch does not print a quarter of a megabyte.
		EXPECT_TRUE(*all == want) << "the bytes differ";

		auto f = c->open("/file");
		ASSERT_TRUE(f) << f.error();
		std::array<std::byte, 4096> buf{};
		auto n = f->read(buf);
		ASSERT_TRUE(n) << n.error();
		EXPECT_EQ(*n, 1000u) << "a read may stay short";
		// Carries on from offset 1000, where the short read stopped, and not from the 4096 that
		// was asked for.
		auto rest = f->readall();
		ASSERT_TRUE(rest) << rest.error();
		EXPECT_TRUE(*rest == want.substr(1000)) << rest->size() << " bytes";
	}
}

} // namespace
