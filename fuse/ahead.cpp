// The read-ahead windows (ahead.h).
#include "ahead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <system_error>
#include <vector>

namespace kelfuse {

std::atomic<uint64_t> changes;

int32_t
readfull(const Fetch &fetch, char *buf, int32_t count, off_t off)
{
	int32_t got = 0;
	while (got < count) {
		int32_t n = fetch(buf + got, count - got, off + got);
		if (n < 0)
			return n;
		if (n == 0)
			break;
		got += n;
	}
	return got;
}

namespace {

// Window buffers, kept for the next file once one is closed: a fresh one
// costs a page fault per page as it is first filled. Huge pages where the
// kernel gives them, for the same reason. A file takes all its windows'
// buffers at once or none, and the mount has buffers for kWindowed files:
// a few fills keep the connection busy, and the readers of many files at
// once are better served by their own Treads than by more threads passing
// the connection's replies around.
class Buffers {
public:
	static constexpr size_t kWindowed = 1;

	Buffers() = default;
	Buffers(const Buffers &) = delete;
	Buffers &operator=(const Buffers &) = delete;
	~Buffers()
	{
		for (char *b : free)
			::free(b);
	}

	// Fills b with kSlots buffers; false, with none taken, when the bound
	// is reached or there is no memory: the reads go to the server.
	bool
	take(char *(&b)[kSlots])
	{
		std::lock_guard<std::mutex> g(lk);
		if (free.size() + (kMost - total) < kSlots)
			return false;
		for (char *&x : b) {
			if (!free.empty()) {
				x = free.back();
				free.pop_back();
				continue;
			}
			void *m = aligned_alloc(kHuge, kWindow);
			if (m == nullptr) {
				for (char *&y : b) {
					if (y != nullptr)
						free.push_back(y);
					y = nullptr;
				}
				return false;
			}
			madvise(m, kWindow, MADV_HUGEPAGE);
			total++;
			x = static_cast<char *>(m);
		}
		return true;
	}
	void
	put(char *b)
	{
		std::lock_guard<std::mutex> g(lk);
		if (free.size() < kKept) {
			free.push_back(b);
			return;
		}
		total--;
		::free(b);
	}

private:
	static constexpr size_t kHuge = 2 << 20;
	static constexpr size_t kKept = kSlots; // one file's worth
	static constexpr size_t kMost = kWindowed * kSlots;
	std::mutex lk;
	std::vector<char *> free; // lk
	size_t total = 0;         // lk: buffers in use and kept
};

Buffers buffers;

void schedule(Ahead &a, int64_t block, uint64_t now);

// A window's fill, in a thread of its own.
void
fill(Ahead *a, Window *w, int64_t block)
{
	int32_t n = readfull(a->fetch, w->buf, kWindow, block * kWindow);
	std::lock_guard<std::mutex> g(a->lk);
	w->filling = false;
	w->ok = n >= 0;
	w->len = n > 0 ? static_cast<size_t>(n) : 0;
	w->end = n < kWindow;
	if (w->ok && !w->end && a->depth < kAhead)
		a->depth++;
	a->filled.notify_all();
	// The next windows start as this one ends, not when the next read
	// comes, so the connection is never idle between them.
	if (w->ok && !w->end && a->reading >= 0)
		schedule(*a, a->reading, w->seen);
}

// With a.lk held: the window of block filled (or being filled) since the
// last change, or null.
Window *
windowof(Ahead &a, int64_t block, uint64_t now)
{
	for (Window &w : a.w)
		if (w.block == block && w.seen == now && (w.filling || w.ok))
			return &w;
	return nullptr;
}

// With a.lk held: whether w may be filled again for reads from block on.
// The kernel's reads come out of order, so one window behind block is kept
// until it has been read through.
bool
spent(const Window &w, int64_t block, uint64_t now)
{
	if (w.filling || w.users > 0)
		return false;
	return w.block < 0 || w.seen != now || !w.ok || w.taken >= w.len || w.block < block - 1
	       || w.block > block + kAhead;
}

// With a.lk held: starts the fills of block and the windows after it, as
// far as the depth and the free slots allow, stopping at the file's end.
void
schedule(Ahead &a, int64_t block, uint64_t now)
{
	if (a.closing)
		return;
	for (int64_t b = block; b <= block + a.depth; b++) {
		if (Window *w = windowof(a, b, now); w != nullptr) {
			if (!w->filling && w->end)
				return;
			continue;
		}
		Window *slot = nullptr;
		for (Window &w : a.w)
			if (spent(w, block, now) && w.fetch.get_id() != std::this_thread::get_id())
				slot = &w;
		if (slot == nullptr || slot->buf == nullptr)
			return;
		if (slot->fetch.joinable())
			slot->fetch.join(); // its fill is done: it ends once it lets go of the lock
		slot->block = b;
		slot->taken = 0;
		slot->seen = now;
		slot->filling = true;
		slot->ok = false;
		try {
			slot->fetch = std::thread(fill, &a, slot, b);
		} catch (const std::system_error &) {
			slot->filling = false; // no thread to spare: the reads go to the server
			return;
		}
	}
}

// With a.lk held, once a read reaches the file's end: the buffers go back
// for another file to read through, unless a fill or a read still uses one.
// A later read that follows on takes them again.
void
giveback(Ahead &a)
{
	for (const Window &w : a.w)
		if (w.filling || w.users > 0 || w.buf == nullptr)
			return;
	for (Window &w : a.w) {
		buffers.put(w.buf);
		w.buf = nullptr;
		w.block = -1;
		w.ok = false;
	}
}

// Copies what the windows hold of size bytes at off into buf, filling
// them as needed, or lends it in loan when there is one: the count copied
// or lent, short of size where a window could not serve the rest or the
// file ended when it was filled (it may have grown since: the server is
// asked for the rest).
int32_t
fromwindows(Ahead &a, char *buf, int32_t size, off_t off, Loan *loan)
{
	std::unique_lock<std::mutex> g(a.lk);
	uint64_t now = changes.load();
	int64_t first = off / kWindow;
	bool near = a.follows >= 0 && off >= a.follows - kWindow && off <= a.follows + 2 * off_t{kWindow};
	a.follows = off + size;
	if (windowof(a, first, now) == nullptr && !near)
		return 0;
	if (a.w[0].buf == nullptr) {
		char *b[kSlots] = {};
		if (!buffers.take(b))
			return 0;
		for (int i = 0; i < kSlots; i++)
			a.w[i].buf = b[i];
	}
	a.reading = near ? std::max(a.reading, first) : first;
	int32_t got = 0;
	while (got < size) {
		off_t at = off + got;
		int64_t block = at / kWindow;
		schedule(a, block, now);
		Window *w = windowof(a, block, now);
		if (w == nullptr)
			break;
		w->users++; // keeps the slot from being filled again under us
		a.filled.wait(g, [w] { return !w->filling; });
		size_t in = static_cast<size_t>(at - block * kWindow);
		if (!w->ok || in >= w->len) {
			w->users--;
			break;
		}
		size_t n = std::min<size_t>(static_cast<size_t>(size - got), w->len - in);
		bool last = w->end && in + n == w->len;
		if (loan != nullptr) {
			// The loan keeps w's use until it ends.
			if (!loan->add(w, w->buf + in, n, last)) {
				w->users--;
				break;
			}
		} else {
			g.unlock();
			memcpy(buf + got, w->buf + in, n);
			g.lock();
			w->users--;
		}
		w->taken += n;
		got += static_cast<int32_t>(n);
		if (w->end) {
			if (last)
				giveback(a);
			break;
		}
	}
	return got;
}

} // namespace

Ahead::~Ahead()
{
	{
		// No fill starts another from here on.
		std::unique_lock<std::mutex> g(lk);
		closing = true;
		filled.wait(g, [this] { return loans == 0; });
	}
	for (Window &x : w) {
		if (x.fetch.joinable())
			x.fetch.join();
		if (x.buf != nullptr)
			buffers.put(x.buf);
	}
}

void
Loan::end()
{
	if (n == 0)
		return;
	std::lock_guard<std::mutex> g(a->lk);
	bool ends = false;
	for (int i = 0; i < n; i++) {
		w[i]->users--;
		ends = ends || last[i];
	}
	n = 0;
	// The read that reached the file's end could not give the buffers
	// back while it held them.
	if (ends)
		giveback(*a);
	if (--a->loans == 0)
		a->filled.notify_all(); // under lk: the Ahead may go once it is let go
}

bool
Loan::add(Window *win, char *p, size_t len, bool ends)
{
	if (n == kPieces)
		return false;
	if (n == 0)
		a->loans++;
	piece[n] = {p, len};
	w[n] = win;
	last[n] = ends;
	n++;
	return true;
}

int32_t
Ahead::lend(int32_t size, off_t off, Loan &loan)
{
	loan.a = this;
	return fromwindows(*this, nullptr, size, off, &loan);
}

int32_t
Ahead::read(char *buf, int32_t size, off_t off)
{
	int32_t got = fromwindows(*this, buf, size, off, nullptr);
	if (got == size)
		return got;
	int32_t n = readfull(fetch, buf + got, size - got, off + got);
	return n < 0 ? n : got + n;
}

} // namespace kelfuse
