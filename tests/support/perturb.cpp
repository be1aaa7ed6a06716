/*
 * Builds three locking tables once and switches the library between them through the global
 * kel_thread. The plain one is a copy of what kel_pthread_init installs; the second adds random
 * delays around the calls it wraps, and the third delays only before a lock, which varies how
 * threads interleave. The wrappers forward to the plain copy, so make_tables must have run before
 * one of them is called.
 */
#include "perturb.h"

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include <sched.h>

namespace kelpeer {

namespace {

KelThread posix;
KelThread perturbed;
KelThread preempting;
std::once_flag made;
// Written inside call_once and read after it, so each caller sees the final value. A failed
// kel_pthread_init is not tried again.
bool made_ok;

// One generator per thread: no shared state, so the noise adds no
// synchronisation of its own that could hide a race.
void
jitter()
{
	thread_local std::minstd_rand rng(
		static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
	switch (rng() % 4) {
	case 0:
		break;
	case 1:
	case 2:
		sched_yield();
		break;
	case 3:
		// rng() % 20 is 0 to 19, so the sleep asks for 1 to 20 microseconds.
		std::this_thread::sleep_for(std::chrono::microseconds(1 + rng() % 20));
		break;
	}
}

void
plock(KelMutex *m)
{
	jitter();
	posix.lock(m);
	jitter();
}

// Gives the processor up before the lock, as a preemption there would.
void
prelock(KelMutex *m)
{
	thread_local std::minstd_rand rng(
		static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
	if (rng() % 2 == 0)
		sched_yield();
	else
		std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50));
	// Unlike plock, adds no delay once the lock is held.
	posix.lock(m);
}

void
punlock(KelMutex *m)
{
	jitter();
	posix.unlock(m);
	jitter();
}

void
psleep(KelRendez *r)
{
	jitter();
	posix.sleep(r);
	jitter();
}

void
ptsleep(KelRendez *r, int32_t ms)
{
	jitter();
	posix.tsleep(r, ms);
	jitter();
}

int
pwake(KelRendez *r)
{
	jitter();
	int n = posix.wake(r);
	jitter();
	return n;
}

int
pwakeall(KelRendez *r)
{
	jitter();
	int n = posix.wakeall(r);
	jitter();
	return n;
}

void
make_tables()
{
	KelThread *before = kel_thread;
	if (kel_pthread_init() != 0)
		return;
	posix = *kel_thread;
	// kel_pthread_init changes kel_thread itself; putting the old pointer back leaves the choice
	// of table to use_table.
	kel_thread = before;
	perturbed = posix;
	perturbed.lock = plock;
	perturbed.unlock = punlock;
	perturbed.sleep = psleep;
	perturbed.tsleep = ptsleep;
	perturbed.wake = pwake;
	perturbed.wakeall = pwakeall;
	preempting = posix;
	preempting.lock = prelock;
	made_ok = true;
}

} // namespace

KelThread *
posix_table()
{
	std::call_once(made, make_tables);
	return made_ok ? &posix : nullptr;
}

KelThread *
perturb_table()
{
	std::call_once(made, make_tables);
	return made_ok ? &perturbed : nullptr;
}

KelThread *
preempt_table()
{
	std::call_once(made, make_tables);
	return made_ok ? &preempting : nullptr;
}

void
use_table(Table t)
{
	KelThread *table = t == Table::posix     ? posix_table()
			   : t == Table::perturb ? perturb_table()
						 : preempt_table();
	if (table == nullptr) {
		ADD_FAILURE() << "kel_pthread_init failed: " << kel_errbuf();
		return;
	}
	kel_thread = table;
}

const char *
table_label(Table t)
{
	switch (t) {
	case Table::posix:
		return "posix";
	case Table::perturb:
		return "perturb";
	case Table::preempt:
		break;
	}
	return "preempt";
}

std::string
table_name(const testing::TestParamInfo<Table> &info)
{
	return table_label(info.param);
}

} // namespace kelpeer
