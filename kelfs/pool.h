// pool.h: the worker threads that run requests. Connections hand each
// decoded request over as a job; replies therefore leave in the order the
// work finishes, not the order requests came in.
#ifndef KELFS_POOL_H
#define KELFS_POOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelfs {

class Pool {
public:
	explicit Pool(unsigned nthreads);
	Pool(const Pool &) = delete;
	Pool &operator=(const Pool &) = delete;
	// Runs the jobs already queued, then joins the threads.
	~Pool();

	void submit(std::function<void()> job);

private:
	void work();

	std::mutex lk;
	std::condition_variable ready;
	std::deque<std::function<void()>> jobs;
	bool stopping = false;
	std::vector<std::thread> threads;
};

} // namespace kelfs

#endif
