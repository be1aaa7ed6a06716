// budget.h: the server-wide budget of -M bytes, and the buffers of large
// messages that it pays for.
//
// A message or reply too large for a connection's own receive buffer is
// held in a Block: a mapping of its own, charged to the budget from the
// moment the connection decides to take the message until the write is
// done or the reply has left. A connection that cannot get a block stops
// reading and waits (back-pressure through the socket); the block is
// granted once enough is released, in the order the connections asked.
// When no block is out at all, one is granted whatever its size, so a
// message larger than the whole budget is still served, alone.
//
// Fids and the directory streams they open are charged too. They are not
// released by finishing work, so they are never waited for: a fid that
// would take the budget past its limit is refused instead.
//
// Freed blocks are kept a moment for the next message of their size, so a
// steady load maps nothing new; kept blocks count against the budget like
// those in use, and trim unmaps the ones not used for a while, so that
// memory goes back to the system once the load is gone.
#ifndef KELFS_BUDGET_H
#define KELFS_BUDGET_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace kelfs {

constexpr size_t kOwnBuffer = 16 * 1024; // a message longer than this gets a Block
constexpr size_t kFidCost = 256;         // what a fid holds: its record, path and table entry
constexpr size_t kDirCost = 36 * 1024;   // what an open directory's stream holds besides

class Budget;

// A message buffer charged to the budget; gives both back when destroyed.
class Block {
public:
	Block() = default;
	Block(Block &&b) noexcept { *this = std::move(b); }
	Block &operator=(Block &&b) noexcept;
	Block(const Block &) = delete;
	Block &operator=(const Block &) = delete;
	~Block() { release(); }

	uint8_t *
	data() const
	{
		return p;
	}
	// At least the size asked for.
	size_t
	size() const
	{
		return cap;
	}
	explicit operator bool() const { return p != nullptr; }
	void release();

private:
	friend class Budget;
	Budget *owner = nullptr;
	uint8_t *p = nullptr;
	size_t cap = 0;
};

class Budget {
public:
	explicit Budget(size_t limit) : limit(limit) {}
	Budget(const Budget &) = delete;
	Budget &operator=(const Budget &) = delete;
	~Budget();

	// A block of at least n bytes, or an empty one when the budget has no
	// room for it now, or others asked first. Then wakefd (an eventfd) is
	// written once room may have come back, and the caller asks again;
	// cancel withdraws a caller that no longer waits.
	Block take(size_t n, int wakefd);
	void cancel(int wakefd);

	// Charges n bytes a fid holds; false when they would pass the limit.
	bool charge(size_t n);
	void refund(size_t n);

	// Unmaps the kept blocks not used for a while and, once a load is
	// over (its blocks all unmapped, or its connections all gone), has the
	// allocator give back what it keeps. Called now and then, saying
	// whether any connection is open.
	void trim(bool connected);

private:
	using Clock = std::chrono::steady_clock;
	struct Kept {
		uint8_t *p;
		Clock::time_point since;
	};

	friend class Block;
	void give(uint8_t *p, size_t cap);
	bool fits(size_t cap) const;
	void evict(size_t cap);
	void wakefront();

	const size_t limit;
	std::mutex lk;       // guards what follows
	size_t held = 0;     // bytes of blocks out
	size_t fids = 0;     // bytes charged for fids
	size_t kept = 0;     // bytes of blocks kept for reuse
	bool blocks = false; // a block was out since the allocator was last trimmed
	bool conns = false;  // a connection was open since then
	std::deque<int> waiters;
	std::vector<std::vector<Kept>> free; // by size class, the latest last
};

} // namespace kelfs

#endif
