// thread.h: the lock guard the library's modules hold their mutexes with,
// and the clock their deadlines are counted in.
// Private to the library.
#ifndef KEL_THREAD_H
#define KEL_THREAD_H

#include <ctime>

#include "kel.h"

namespace kel {

// Milliseconds on the monotonic clock, which the deadlines of the mount,
// the dial and the multiplexer are counted in.
inline int64_t
nowms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The single-threaded default table.
extern KelThread nothread;

// True while the single-threaded default table is in force.
inline bool
singlethreaded()
{
	return kel_thread == &nothread;
}

// Holds a mutex through the thread table for one scope.
class Locked {
public:
	explicit Locked(KelMutex *m) : m_(m) { kel_thread->lock(m_); }
	~Locked() { kel_thread->unlock(m_); }
	Locked(const Locked &) = delete;
	Locked &operator=(const Locked &) = delete;

private:
	KelMutex *m_;
};

} // namespace kel

#endif
