// budget.cpp: charging blocks and fids to the budget, mapping blocks and
// keeping them for reuse.
#include "budget.h"

#include <algorithm>
#include <bit>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kelfs {

namespace {

constexpr int kMinClass = 15;                   // 32 KiB, the smallest block
constexpr int kMaxClass = 24;                   // 16 MiB, the largest message
constexpr auto kKeep = std::chrono::seconds(1); // a kept block unused this long is unmapped

// Blocks come in powers of two, so that a block freed by one message of an
// msize fits the next; a larger one is mapped to measure and never kept.
size_t
roundup(size_t n)
{
	if (n <= (size_t{1} << kMaxClass))
		return std::max(std::bit_ceil(n), size_t{1} << kMinClass);
	size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	return (n + page - 1) / page * page;
}

int
classof(size_t cap)
{
	if (cap > (size_t{1} << kMaxClass) || !std::has_single_bit(cap))
		return -1;
	return std::bit_width(cap) - 1 - kMinClass;
}

} // namespace

Block &
Block::operator=(Block &&b) noexcept
{
	if (this != &b) {
		release();
		owner = b.owner;
		p = b.p;
		cap = b.cap;
		b.owner = nullptr;
		b.p = nullptr;
		b.cap = 0;
	}
	return *this;
}

void
Block::release()
{
	if (p != nullptr)
		owner->give(p, cap);
	owner = nullptr;
	p = nullptr;
	cap = 0;
}

Budget::~Budget()
{
	for (size_t c = 0; c < free.size(); c++)
		for (Kept &k : free[c])
			munmap(k.p, size_t{1} << (c + kMinClass));
}

// Room for cap more bytes: within the limit, or nothing else out.
bool
Budget::fits(size_t cap) const
{
	return held == 0 || held + fids + cap <= limit;
}

// Unmaps kept blocks, the largest first, until cap more bytes keep the total within the limit.
void
Budget::evict(size_t cap)
{
	for (int c = static_cast<int>(free.size()) - 1; c >= 0 && kept > 0; c--) {
		auto &list = free[static_cast<size_t>(c)];
		size_t size = size_t{1} << (c + kMinClass);
		while (!list.empty() && held + fids + kept + cap > limit) {
			munmap(list.front().p, size);
			list.erase(list.begin());
			kept -= size;
		}
	}
}

void
Budget::wakefront()
{
	if (waiters.empty())
		return;
	uint64_t one = 1;
	[[maybe_unused]] ssize_t n = write(waiters.front(), &one, sizeof one);
}

Block
Budget::take(size_t n, int wakefd)
{
	size_t cap = roundup(n);
	int c = classof(cap);
	Block b;
	std::lock_guard<std::mutex> g(lk);
	bool first = waiters.empty() || waiters.front() == wakefd;
	if (!first || !fits(cap)) {
		if (std::find(waiters.begin(), waiters.end(), wakefd) == waiters.end())
			waiters.push_back(wakefd);
		return b;
	}
	if (!waiters.empty()) {
		waiters.pop_front();
		wakefront(); // the next may fit too
	}
	if (c >= 0 && static_cast<size_t>(c) < free.size() && !free[static_cast<size_t>(c)].empty()) {
		b.p = free[static_cast<size_t>(c)].back().p;
		free[static_cast<size_t>(c)].pop_back();
		kept -= cap;
	} else {
		evict(cap);
		void *p = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED) {
			// Out of memory: as a full budget. Whoever releases
			// next, or trim, wakes this caller to try again.
			waiters.push_front(wakefd);
			return b;
		}
		b.p = static_cast<uint8_t *>(p);
	}
	b.owner = this;
	b.cap = cap;
	held += cap;
	blocks = true;
	return b;
}

void
Budget::cancel(int wakefd)
{
	std::lock_guard<std::mutex> g(lk);
	auto it = std::find(waiters.begin(), waiters.end(), wakefd);
	if (it == waiters.end())
		return;
	bool front = it == waiters.begin();
	waiters.erase(it);
	if (front)
		wakefront();
}

void
Budget::give(uint8_t *p, size_t cap)
{
	std::lock_guard<std::mutex> g(lk);
	held -= cap;
	int c = classof(cap);
	if (c >= 0 && held + fids + kept + cap <= limit) {
		if (free.size() <= static_cast<size_t>(c))
			free.resize(static_cast<size_t>(c) + 1);
		free[static_cast<size_t>(c)].push_back({p, Clock::now()});
		kept += cap;
	} else
		munmap(p, cap);
	wakefront();
}

bool
Budget::charge(size_t n)
{
	std::lock_guard<std::mutex> g(lk);
	if (fids + n > limit)
		return false;
	fids += n;
	return true;
}

void
Budget::refund(size_t n)
{
	std::lock_guard<std::mutex> g(lk);
	fids -= n;
	wakefront();
}

void
Budget::trim(bool connected)
{
	std::lock_guard<std::mutex> g(lk);
	auto old = Clock::now() - kKeep;
	for (size_t c = 0; c < free.size(); c++) {
		auto &list = free[c];
		size_t size = size_t{1} << (c + kMinClass);
		auto fresh =
			std::find_if(list.begin(), list.end(), [&](const Kept &k) { return k.since > old; });
		for (auto it = list.begin(); it != fresh; ++it)
			munmap(it->p, size);
		kept -= size * static_cast<size_t>(fresh - list.begin());
		list.erase(list.begin(), fresh);
	}
	// The small allocations of a load (decoded requests, replies, fid
	// records) are freed by now, but the allocator keeps their pages.
	conns = conns || connected;
	if (held == 0 && kept == 0 && (blocks || (conns && !connected))) {
		malloc_trim(0);
		blocks = conns = false;
	}
	wakefront(); // one who could not map a block tries again
}

} // namespace kelfs
