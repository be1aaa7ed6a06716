// The POSIX-threads table: per-thread error buffers, exclusion, and the
// rendezvous. kel_pthread_init switches the whole process, so this suite is
// an executable of its own.
#include "kel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <pthread.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ::testing::ExitedWithCode;
using ::testing::StrEq;

namespace {

constexpr auto kDeadline = 10s;

// A thread whose end can be waited for with a kDeadline. A thread that
// misses it is stuck for good: fail loudly and end the run rather than
// hang it.
class Worker {
public:
	explicit Worker(std::function<void()> fn)
	{
		auto done = std::make_shared<std::promise<void>>();
		finished_ = done->get_future();
		thread_ = std::thread([fn = std::move(fn), done] {
			fn();
			done->set_value();
		});
	}
	~Worker() { join(); }

	void
	join()
	{
		if (!thread_.joinable())
			return;
		// Longer than any wait inside a worker, which all end by kDeadline.
		if (finished_.wait_for(2 * kDeadline) != std::future_status::ready) {
			ADD_FAILURE() << "thread did not finish within the kDeadline";
			fflush(stdout);
			std::abort();
		}
		thread_.join();
	}

private:
	std::future<void> finished_;
	std::thread thread_;
};

bool
waitfor(std::future<void> &f)
{
	return f.wait_for(kDeadline) == std::future_status::ready;
}

class PthreadTableTest : public ::testing::Test {
protected:
	static void
	SetUpTestSuite()
	{
		ASSERT_EQ(kel_pthread_init(), 0);
	}
};

TEST_F(PthreadTableTest, InstalledOnceWithSharedWriteSlot)
{
	KelThread *t = kel_thread;
	EXPECT_EQ(kel_pthread_init(), 0);
	EXPECT_EQ(kel_thread, t) << "a second init must keep the table";
	EXPECT_EQ(t->write, &kel_syswrite);
}

TEST_F(PthreadTableTest, EachThreadHasItsOwnFreshBuffer)
{
	constexpr int nthreads = 4;
	std::vector<int> fresh(nthreads), stable(nthreads);
	{
		std::vector<std::unique_ptr<Worker>> workers;
		for (int i = 0; i < nthreads; i++) {
			workers.push_back(std::make_unique<Worker>([&, i] {
				char *b = kel_thread->errbuf();
				fresh[i] = std::string(b, KEL_ERRMAX) == std::string(KEL_ERRMAX, '\0');
				stable[i] = kel_thread->errbuf() == b;
				kel_werrstr("keep thread %d busy", i); // so the buffers overlap in time
			}));
		}
	}
	for (int i = 0; i < nthreads; i++) {
		EXPECT_TRUE(fresh[i]) << "thread " << i;
		EXPECT_TRUE(stable[i]) << "thread " << i;
	}
}

TEST_F(PthreadTableTest, ConcurrentThreadsReadBackTheirOwnText)
{
	constexpr int nthreads = 8;
	constexpr int passes = 2000;
	std::atomic<int> started{0};
	std::atomic<int> mismatches{0};
	std::vector<char *> bufs(nthreads);
	{
		std::vector<std::unique_ptr<Worker>> workers;
		for (int i = 0; i < nthreads; i++) {
			workers.push_back(std::make_unique<Worker>([&, i] {
				bufs[i] = kel_thread->errbuf();
				started++;
				// Start together where possible, but never wait unbounded.
				auto until = std::chrono::steady_clock::now() + 2s;
				while (started < nthreads && std::chrono::steady_clock::now() < until)
					std::this_thread::yield();
				char want[KEL_ERRMAX];
				for (int p = 0; p < passes; p++) {
					kel_werrstr("thread %d pass %d", i, p);
					snprintf(want, sizeof want, "thread %d pass %d", i, p);
					if (std::string(kel_errbuf()) != want)
						mismatches++;
				}
				// While every thread still runs its buffer is live, so
				// addresses compared now cannot be reused ones.
				started++;
				until = std::chrono::steady_clock::now() + 2s;
				while (started < 2 * nthreads && std::chrono::steady_clock::now() < until)
					std::this_thread::yield();
			}));
		}
	}
	EXPECT_EQ(mismatches, 0);
	if (started == 2 * nthreads) {
		std::set<char *> distinct(bufs.begin(), bufs.end());
		EXPECT_EQ(distinct.size(), static_cast<size_t>(nthreads)) << "two threads shared a buffer";
	}
}

TEST_F(PthreadTableTest, CanlockFailsWhileAnotherThreadHolds)
{
	KelMutex m = {};
	ASSERT_EQ(kel_thread->initmutex(&m), 0);
	ASSERT_NE(m.aux, nullptr);

	std::promise<void> held, release;
	auto heldf = held.get_future();
	auto releasef = release.get_future().share();
	Worker holder([&] {
		kel_thread->lock(&m);
		held.set_value();
		releasef.wait_for(kDeadline);
		kel_thread->unlock(&m);
	});
	ASSERT_TRUE(waitfor(heldf));
	EXPECT_EQ(kel_thread->canlock(&m), 0);
	release.set_value();
	holder.join();

	EXPECT_EQ(kel_thread->canlock(&m), 1);
	kel_thread->unlock(&m);
	kel_thread->mdestroy(&m);
}

TEST_F(PthreadTableTest, ReadersExcludeWriters)
{
	KelRWLock l = {};
	ASSERT_EQ(kel_thread->initrwlock(&l), 0);

	std::promise<void> held, release;
	auto heldf = held.get_future();
	auto releasef = release.get_future().share();
	Worker reader([&] {
		kel_thread->rlock(&l);
		held.set_value();
		releasef.wait_for(kDeadline);
		kel_thread->runlock(&l);
	});
	ASSERT_TRUE(waitfor(heldf));
	EXPECT_EQ(kel_thread->canwlock(&l), 0);
	EXPECT_EQ(kel_thread->canrlock(&l), 1) << "readers share";
	kel_thread->runlock(&l);

	// A writer queued behind the reader cannot get in until it leaves.
	std::atomic<bool> writing{false};
	Worker writer([&] {
		kel_thread->wlock(&l);
		writing = true;
		kel_thread->wunlock(&l);
	});
	EXPECT_FALSE(writing);
	release.set_value();
	reader.join();
	writer.join();
	EXPECT_TRUE(writing);

	EXPECT_EQ(kel_thread->canwlock(&l), 1);
	EXPECT_EQ(kel_thread->canrlock(&l), 0);
	kel_thread->wunlock(&l);
	kel_thread->rwdestroy(&l);
}

TEST_F(PthreadTableTest, SleepWakesUnderItsMutex)
{
	KelMutex m = {};
	KelRendez r = {&m, nullptr};
	ASSERT_EQ(kel_thread->initmutex(&m), 0);
	ASSERT_EQ(kel_thread->initrendez(&r), 0);
	EXPECT_EQ(r.mutex, &m);
	EXPECT_EQ(kel_thread->wake(&r), 0) << "nobody sleeping";
	EXPECT_EQ(kel_thread->wakeall(&r), 0);

	constexpr int nsleepers = 3;
	int ready = 0; // guarded by m
	int woken = 0;
	std::vector<std::unique_ptr<Worker>> sleepers;
	for (int i = 0; i < nsleepers; i++) {
		sleepers.push_back(std::make_unique<Worker>([&] {
			kel_thread->lock(&m);
			while (ready == 0)
				kel_thread->sleep(&r);
			woken++;
			kel_thread->unlock(&m);
		}));
	}
	kel_thread->lock(&m);
	ready = 1;
	EXPECT_EQ(kel_thread->wakeall(&r), 0);
	kel_thread->unlock(&m);
	sleepers.clear();

	EXPECT_EQ(woken, nsleepers);
	kel_thread->rdestroy(&r);
	kel_thread->mdestroy(&m);
}

// A timed sleep ends with a wake, or by itself once its time has passed;
// either way it holds the mutex again.
TEST_F(PthreadTableTest, TimedSleepEndsWithAWakeOrByItself)
{
	KelMutex m = {};
	KelRendez r = {&m, nullptr};
	ASSERT_EQ(kel_thread->initmutex(&m), 0);
	ASSERT_EQ(kel_thread->initrendez(&r), 0);

	kel_thread->lock(&m);
	kel_thread->tsleep(&r, 1); // nobody wakes it
	EXPECT_EQ(kel_thread->canlock(&m), 0) << "the mutex is held again";
	kel_thread->unlock(&m);

	bool ready = false; // guarded by m
	bool woken = false;
	{
		Worker sleeper([&] {
			kel_thread->lock(&m);
			while (!ready)
				kel_thread->tsleep(&r, 3600 * 1000);
			woken = true;
			kel_thread->unlock(&m);
		});
		kel_thread->lock(&m);
		ready = true;
		kel_thread->wake(&r);
		kel_thread->unlock(&m);
	}
	EXPECT_TRUE(woken);
	kel_thread->rdestroy(&r);
	kel_thread->mdestroy(&m);
}

// Without the fixture: the death test's child starts from the default
// table, uses up every thread-specific key, and reports what init did.
TEST(PthreadInitDeathTest, KeyExhaustionLeavesTheTable)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			pthread_key_t k;
			while (pthread_key_create(&k, nullptr) == 0) {
			}
			KelThread *before = kel_thread;
			int rc = kel_pthread_init();
			fprintf(stderr, "%d %s %s", rc, kel_thread == before ? "kept" : "changed",
				kel_errbuf());
			exit(0);
		},
		ExitedWithCode(0), StrEq("1 kept can't create TLS value: Resource temporarily unavailable"));
}

} // namespace
