// fid.h: a connection's pool of fid records, and the guard that keeps a
// handle alive while calls are inside it. Private to the library.
#ifndef KEL_FID_H
#define KEL_FID_H

#include <atomic>

#include "kel.h"
#include "mount.h"
#include "thread.h"

namespace kel {

// A fid record with what the library keeps beside its public fields; a
// KelCFid pointer reaches it, so the public part comes first.
struct Fid {
	KelCFid f;
	KelMutex lk;    // guards closing, and users once closing has begun
	KelRendez idle; // bound to lk: kel_close waits there for the calls to leave
	int users;      // calls inside the handle, atomically; kel_close sets a flag in it
	int closing;    // kel_close has begun: no call may come in
	uint32_t gid;   // 9P2000.L: the group of files made in what is walked from here
	// A directory's clone kept for the next create in it, walked beside the
	// last one's Tlcreate (guarded by lk), and the creates made from here
	// (atomically): a spare is walked from the second on.
	KelCFid *spare;
	int creates;
};

inline Fid *
fidof(KelCFid *f)
{
	return reinterpret_cast<Fid *>(f);
}

// A fid record from c's pool: the most recently given back one, else a new
// number. Null with "can't initialise lock" when the new record's lock
// cannot be prepared; the number is then not used up. The record holds c
// until it is given back.
KelCFid *getfid(KelClient *c);

// Gives f back to its client's pool; the highest number is freed outright.
void putfid(KelCFid *f);

// Lets go of a record whose fid the server may still hold: its number is
// never handed out again, since only the record itself could lower lastfid
// past it.
void retire(KelCFid *f);

// Clunks f without waiting for the reply (a detached Tclunk) and lets go
// of the record: its number goes back to the pool when the reply comes.
// Not sent (the connection is dead, say): the record is retired.
void clunklater(KelCFid *f);

// Frees a record of the pool, with its locks.
void dropfid(KelCFid *f);

// The spare clone of dir a create may use (taken from it), or null; and
// whether a create in dir should walk the next one: from the second create
// in a handle on, never in the attach's own fid, which is no handle.
KelCFid *takespare(KelCFid *dir);
bool wantspare(KelCFid *dir);
// Keeps s as dir's spare, or clunks it should dir have one or be closing.
void keepspare(KelCFid *dir, KelCFid *s);

// Set in a handle's count of calls once closing has begun.
constexpr int kClosing = 1 << 30;

// use and unuse once the quick step did not do: a null handle, one being
// closed, a race on the count, the single-threaded table's check.
bool usechecked(KelCFid *f, bool *nested);
void unusechecked(KelCFid *f, bool nested);

// A call's hold on handle f: false with "bad handle" when f is null or
// being closed. While held, kel_close waits and f stays.
inline bool
use(KelCFid *f, bool *nested)
{
	if (f != nullptr && !singlethreaded()) {
		std::atomic_ref<int> users(fidof(f)->users);
		int u = users.load(std::memory_order_relaxed);
		if ((u & kClosing) == 0
		    && users.compare_exchange_weak(u, u + 1, std::memory_order_acquire,
						   std::memory_order_relaxed)) {
			*nested = true;
			return true;
		}
	}
	return usechecked(f, nested);
}

inline void
unuse(KelCFid *f, bool nested)
{
	if (nested && !singlethreaded()) {
		std::atomic_ref<int> users(fidof(f)->users);
		int u = users.load(std::memory_order_relaxed);
		if ((u & kClosing) == 0
		    && users.compare_exchange_weak(u, u - 1, std::memory_order_release,
						   std::memory_order_relaxed))
			return;
	}
	unusechecked(f, nested);
}

// Begins closing f: false with "bad handle" when f is null or another
// thread closes it already; else returns once every other call has left f.
bool closing(KelCFid *f);

// use and unuse for one scope: if (Use in(f); !in) return failure;
class Use {
public:
	explicit Use(KelCFid *f) : f_(f), ok_(use(f, &nested_)) {}
	~Use()
	{
		if (ok_)
			unuse(f_, nested_);
	}
	Use(const Use &) = delete;
	Use &operator=(const Use &) = delete;
	explicit operator bool() const { return ok_; }

private:
	KelCFid *f_;
	bool nested_ = false;
	bool ok_;
};

} // namespace kel

#endif
