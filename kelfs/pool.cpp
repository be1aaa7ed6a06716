// pool.cpp: a fixed set of threads taking jobs from one queue. The queue
// needs no bound of its own: each connection keeps at most a fixed number
// of requests outstanding.
#include "pool.h"

namespace kelfs {

Pool::Pool(unsigned nthreads)
{
	for (unsigned i = 0; i < nthreads; i++)
		threads.emplace_back([this] { work(); });
}

Pool::~Pool()
{
	{
		std::lock_guard<std::mutex> g(lk);
		stopping = true;
	}
	ready.notify_all();
	for (auto &t : threads)
		t.join();
}

void
Pool::submit(std::function<void()> job)
{
	{
		std::lock_guard<std::mutex> g(lk);
		jobs.push_back(std::move(job));
	}
	ready.notify_one();
}

void
Pool::work()
{
	for (;;) {
		std::function<void()> job;
		{
			std::unique_lock<std::mutex> g(lk);
			ready.wait(g, [this] { return stopping || !jobs.empty(); });
			if (jobs.empty())
				return;
			job = std::move(jobs.front());
			jobs.pop_front();
		}
		job();
	}
}

} // namespace kelfs
