// kelfuse's read-ahead windows over a file in memory that a test shapes:
// answers cut short, failures, changes between reads, readers at once.
// No mount: the windows read through a function, as they read with
// kel_pread in kelfuse.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../fuse/ahead.h"
#include "peer.h"

namespace {

using namespace std::chrono_literals;

using kelfuse::Ahead;
using kelfuse::kWindow;

std::string
randombytes(size_t n, uint32_t seed)
{
	std::mt19937 rng(seed);
	std::string s(n, '\0');
	for (auto &ch : s)
		ch = static_cast<char>(rng());
	return s;
}

// A file as a server gives it: at most `most` bytes an answer, and -1 for
// a read that reaches `failat`.
struct File {
	std::mutex lk;
	std::string data; // lk
	int32_t most = INT32_MAX;
	off_t failat = -1;
	std::atomic<int> calls{0};

	kelfuse::Fetch
	fetch()
	{
		return [this](char *buf, int32_t count, off_t off) -> int32_t {
			calls++;
			std::lock_guard<std::mutex> g(lk);
			if (failat >= 0 && off + count > failat)
				return -1;
			if (off >= static_cast<off_t>(data.size()))
				return 0;
			size_t n = std::min({static_cast<size_t>(count), static_cast<size_t>(most),
					     data.size() - static_cast<size_t>(off)});
			memcpy(buf, data.data() + off, n);
			return static_cast<int32_t>(n);
		};
	}
};

// Reads the whole file in order, chunk bytes a call; what came back, or
// "<error>".
std::string
readthrough(Ahead &a, int32_t chunk)
{
	std::string got, buf(chunk, '\0');
	for (off_t off = 0;;) {
		int32_t n = a.read(buf.data(), chunk, off);
		if (n < 0)
			return "<error>";
		if (n == 0)
			return got;
		got.append(buf, 0, static_cast<size_t>(n));
		off += n;
	}
}

// Sequential reads come back whole through windows and past them, even
// when every answer is short: only an empty one ends the file.
TEST(Ahead, SequentialReadsAreWholeWhateverTheAnswersSize)
{
	struct Case {
		int32_t most, chunk;
		size_t size;
	} cases[] = {
		{INT32_MAX, 1 << 20, 20u << 20},  {1000, 128 << 10, 20u << 20},
		{4096, 1 << 20, (3u << 20) + 17}, {INT32_MAX, 4096, 5000},
		{INT32_MAX, 1 << 20, 0},          {999, 1 << 20, 2u * kWindow},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.most << " " << c.chunk << " " << c.size);
		File f;
		f.data = randombytes(c.size, static_cast<uint32_t>(c.size));
		f.most = c.most;
		Ahead a(f.fetch());
		EXPECT_TRUE(readthrough(a, c.chunk) == f.data);
	}
}

// A read at any offset, from a fresh file or in the middle of a sequence,
// is the file's bytes there.
TEST(Ahead, ReadsAtAnyOffsetAreTheFilesBytes)
{
	File f;
	f.data = randombytes(3 * kWindow + 12345, 3);
	f.most = 7000;
	Ahead a(f.fetch());
	std::mt19937 rng(5);
	std::string buf(1 << 20, '\0');
	for (int i = 0; i < 200; i++) {
		off_t off = static_cast<off_t>(rng() % (f.data.size() + 1000));
		int32_t len = static_cast<int32_t>(rng() % buf.size());
		if (i % 3 == 0 && i > 0)
			off = static_cast<off_t>(rng() % 2 * kWindow); // some follow on
		int32_t n = a.read(buf.data(), len, off);
		size_t want = off >= static_cast<off_t>(f.data.size())
				      ? 0
				      : std::min<size_t>(len, f.data.size() - static_cast<size_t>(off));
		ASSERT_EQ(n, static_cast<int32_t>(want)) << off << " " << len;
		ASSERT_EQ(buf.compare(0, want, f.data, std::min<size_t>(off, f.data.size()), want), 0);
	}
}

// What a loan's pieces hold, one after the other.
std::string
lent(const kelfuse::Loan &l)
{
	std::string s;
	for (int i = 0; i < l.count(); i++)
		s.append(static_cast<const char *>(l.iov()[i].iov_base), l.iov()[i].iov_len);
	return s;
}

// A lent read is the file's bytes, across a window's edge too; its windows
// stay put while it is held, however far the reads after it go; a read
// wider than the pieces a loan holds is lent in part, from its start.
TEST(Ahead, ALoanHoldsItsBytesUntilItEnds)
{
	File f;
	f.data = randombytes(6 * kWindow + 4321, 17);
	f.most = 500000;
	std::string buf(1 << 20, '\0');
	{
		// The mount lends one file windows at a time: this one gives them back at its end.
		Ahead a(f.fetch());
		ASSERT_EQ(a.read(buf.data(), 1 << 20, 0), 1 << 20); // reads that follow each other from here
		kelfuse::Loan held;
		off_t across = kWindow - 1000;
		ASSERT_EQ(a.lend(1 << 20, across, held), 1 << 20);
		EXPECT_EQ(held.count(), 2);
		for (off_t off = across + (1 << 20); off < static_cast<off_t>(f.data.size());
		     off += 1 << 20) {
			kelfuse::Loan l;
			int32_t n = a.lend(1 << 20, off, l);
			size_t want = std::min<size_t>(1 << 20, f.data.size() - off);
			ASSERT_EQ(n, static_cast<int32_t>(want)) << off;
			ASSERT_TRUE(lent(l) == f.data.substr(off, n)) << off;
		}
		EXPECT_TRUE(lent(held) == f.data.substr(across, 1 << 20));
		held.end();
		EXPECT_EQ(held.count(), 0);
	}
	Ahead b(f.fetch());
	ASSERT_EQ(b.read(buf.data(), 1 << 20, 0), 1 << 20);
	kelfuse::Loan wide;
	int32_t n = b.lend(2 * kWindow + 10, kWindow - 10, wide);
	EXPECT_EQ(n, kWindow + 10);
	EXPECT_TRUE(lent(wide) == f.data.substr(kWindow - 10, n));
}

// The kernel may release a file as soon as a read's reply reaches it, before
// the thread that replied has ended its loan: the windows wait for it.
TEST(Ahead, ClosingWaitsForTheLoansOut)
{
	File f;
	f.data = randombytes(2 * kWindow, 19);
	auto a = std::make_unique<Ahead>(f.fetch());
	std::string buf(1 << 20, '\0');
	ASSERT_EQ(a->read(buf.data(), 1 << 20, 0), 1 << 20);
	kelfuse::Loan l;
	ASSERT_EQ(a->lend(1 << 20, 1 << 20, l), 1 << 20);
	kelpeer::Background closing([&] { a.reset(); });
	std::this_thread::sleep_for(200ms); // time to go wrong; none is needed to pass
	EXPECT_FALSE(closing.done()) << "closed with a loan out";
	EXPECT_TRUE(lent(l) == f.data.substr(1 << 20, 1 << 20));
	l.end();
	EXPECT_TRUE(closing.join(60s));
}

// A change through the mount (kelfuse::Change) drops what the windows
// hold: the next read sees the new bytes.
TEST(Ahead, AChangeIsSeenByTheNextRead)
{
	File f;
	f.data = randombytes(kWindow + 100, 9);
	Ahead a(f.fetch());
	std::string buf(1 << 20, '\0');
	ASSERT_EQ(a.read(buf.data(), 1 << 20, 0), 1 << 20);
	ASSERT_EQ(a.read(buf.data(), 1 << 20, 1 << 20), 1 << 20);
	{
		kelfuse::Change c;
		std::lock_guard<std::mutex> g(f.lk);
		f.data.replace(2 << 20, 4, "WXYZ");
	}
	ASSERT_EQ(a.read(buf.data(), 1 << 20, 2 << 20), 1 << 20);
	EXPECT_EQ(buf.substr(0, 4), "WXYZ");
	ASSERT_EQ(a.read(buf.data(), 4, 1 << 20), 4);
	EXPECT_EQ(buf.substr(0, 4), f.data.substr(1 << 20, 4));
}

// A failed answer fails the read that needs it, never a short count that
// the kernel would take as the end.
TEST(Ahead, AFailureIsAnErrorNotAnEnd)
{
	File f;
	f.data = randombytes(3 * kWindow, 11);
	f.most = 100000;
	f.failat = kWindow + 5;
	Ahead a(f.fetch());
	std::string buf(1 << 20, '\0');
	int32_t n = 0;
	off_t off = 0;
	while ((n = a.read(buf.data(), 1 << 20, off)) > 0) {
		ASSERT_EQ(buf.compare(0, n, f.data, off, n), 0);
		ASSERT_EQ(n, 1 << 20) << off;
		off += n;
	}
	EXPECT_EQ(n, -1) << off;
	EXPECT_EQ(off, kWindow);
}

// The kernel's read-ahead comes from many threads at once, a little out
// of order: each gets its own bytes. A handle closed while fills are under
// way waits for them.
TEST(Ahead, ReadersAtOnceEachGetTheirBytes)
{
	File f;
	f.data = randombytes(4 * kWindow + 999, 13);
	f.most = 300000;
	{
		Ahead a(f.fetch());
		constexpr int threads = 4;
		constexpr int32_t chunk = 1 << 20;
		std::atomic<bool> bad{false};
		std::vector<std::unique_ptr<kelpeer::Background>> ts;
		for (int t = 0; t < threads; t++)
			ts.push_back(std::make_unique<kelpeer::Background>([&, t] {
				std::string buf(chunk, '\0');
				for (off_t off = off_t{t} * chunk; off < static_cast<off_t>(f.data.size());
				     off += threads * chunk) {
					int32_t n = a.read(buf.data(), chunk, off);
					size_t want = std::min<size_t>(chunk, f.data.size() - off);
					if (n != static_cast<int32_t>(want)
					    || buf.compare(0, want, f.data, off, want) != 0)
						bad = true;
				}
			}));
		for (auto &t : ts)
			EXPECT_TRUE(t->join(60s)) << "a reader did not finish";
		EXPECT_FALSE(bad);
	}
	Ahead b(f.fetch());
	std::string buf(1 << 20, '\0');
	EXPECT_EQ(b.read(buf.data(), 1 << 20, 0), 1 << 20);
	EXPECT_EQ(b.read(buf.data(), 1 << 20, 1 << 20), 1 << 20); // fills start; b ends under them
}

} // namespace
