// kel.hpp against kelfs on a temporary tree: owners that close once, bytes
// through spans, and failures returned as values with the library's text.
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <utility>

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

} // namespace
