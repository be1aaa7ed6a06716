// ahead.h: a sequential reader's read-ahead windows, over a function
// that reads the file at an offset (one kel_pread on the mount), so that
// they are tested without a mount.
#ifndef KELFUSE_AHEAD_H
#define KELFUSE_AHEAD_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <sys/uio.h>
#include <thread>

namespace kelfuse {

// Reads up to count bytes of the file at off into buf, as kel_pread does:
// the count, which the server may make short anywhere, 0 at the end, or
// -1 with the error text set.
using Fetch = std::function<int32_t(char *buf, int32_t count, off_t off)>;

// count bytes at off, or fewer only where the file ends: a server may
// answer a Tread with less than was asked anywhere in a file, and only an
// empty reply is its end. The kernel takes a short read as the end of the
// file (and shrinks its size to it), so fetch is asked again for the
// rest. An error after some bytes fails the whole read (-1): what came
// before it is not the file's end either.
int32_t readfull(const Fetch &fetch, char *buf, int32_t count, off_t off);

// Every change made through the mount counts here, once as it begins and
// once as it ends, so that a read-ahead window filled before it, or while
// it was under way, is not served after it.
extern std::atomic<uint64_t> changes;

struct Change {
	Change() { changes++; }
	~Change() { changes++; }
	Change(const Change &) = delete;
	Change &operator=(const Change &) = delete;
};

// A sequential reader's windows. The kernel sends the reads of its
// read-ahead together, from as many threads; each answered with a
// kel_pread of its own would be a Tread per thread, and the connection's
// replies would be handed from thread to thread. Instead, once reads
// follow each other, the file is fetched in windows of kWindow bytes at
// multiples of kWindow, each by one fetch in a thread of its own with
// all its Treads in flight, up to kAhead windows beyond the one being
// read; the reads copy out of them. The windows ahead grow one at a time
// as whole ones come back, so a short file costs one window. A read that
// no window can serve goes to the server as it is.
constexpr int32_t kWindow = 8 << 20;
constexpr int kAhead = 2;
constexpr int kSlots = kAhead + 2; // and the one being read, and one behind it
// The kernel's read-ahead the mount asks for, which the windows serve.
constexpr int32_t kKernelAhead = 8 << 20;

// One window. Every field is guarded by its Ahead's lk.
struct Window {
	char *buf = nullptr; // kWindow bytes from the pool, taken with the others at the first fill
	int64_t block = -1;  // buf holds the file from block * kWindow
	uint64_t seen = 0;   // changes when the fill began
	size_t len = 0;
	size_t taken = 0; // bytes copied out: a sequential reader takes each once
	bool filling = false;
	bool ok = false;  // filled without error
	bool end = false; // the file ended inside the window
	int users = 0;    // reads copying out of it, or waiting for it, without the lock
	std::thread fetch{};
};

class Ahead;

// The pieces of the windows that one read is served from, lent out so that
// the reply is written to the kernel from the windows themselves: until the
// loan ends, its windows are neither filled again nor given back.
class Loan {
public:
	static constexpr int kPieces = 2; // a read of up to kWindow bytes spans two windows at most

	Loan() = default;
	Loan(const Loan &) = delete;
	Loan &operator=(const Loan &) = delete;
	~Loan() { end(); }

	// Gives the pieces back; the loan is empty after.
	void end();
	const iovec *
	iov() const
	{
		return piece;
	}
	int
	count() const
	{
		return n;
	}
	// Adds len bytes at p of win, whose use the caller took for the loan;
	// false when the loan has no room.
	bool add(Window *win, char *p, size_t len, bool ends);

private:
	friend class Ahead;
	Ahead *a = nullptr;
	iovec piece[kPieces]{};
	Window *w[kPieces]{};
	bool last[kPieces]{}; // the piece ends the file's last window
	int n = 0;
};

// An open file's windows.
class Ahead {
public:
	explicit Ahead(Fetch fetch) : fetch(std::move(fetch)) {}
	Ahead(const Ahead &) = delete;
	Ahead &operator=(const Ahead &) = delete;
	// Waits for the fills under way and the loans out, and gives the
	// buffers back.
	~Ahead();

	// size bytes at off, through the windows where reads follow each
	// other, the rest straight from fetch; short only at the file's end.
	// -1 on an error, with the error text set.
	int32_t read(char *buf, int32_t size, off_t off);

	// As read, but with no copy: the bytes the windows hold of size at off,
	// from off on, lent in loan, which must be empty. The count lent, short
	// of size where the windows could not serve the rest, or the file ended
	// when they were filled (it may have grown since: the caller asks the
	// server for the rest, as read does), or the read spans more than
	// Loan::kPieces windows.
	int32_t lend(int32_t size, off_t off, Loan &loan);

	const Fetch fetch; // called by the fills' threads and by read, unlocked

	std::mutex lk;
	std::condition_variable filled; // a fill ended (lk)
	Window w[kSlots];               // lk
	off_t follows = -1;             // lk: where the last read ended
	int64_t reading = -1;           // lk: the furthest block of this sequence of reads
	int depth = 1;                  // lk: windows filled ahead of the one read
	bool closing = false;           // lk: no fill starts another
	// lk: loans not yet ended. A loan ends after its reply has reached the
	// kernel, which may then release the file at once: the windows are
	// not freed under it.
	int loans = 0;
};

} // namespace kelfuse

#endif
