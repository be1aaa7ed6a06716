// fid.cpp: a connection's pool of fid records. A fid given back is reused
// before a new number is made, so a long-lived mount keeps its numbers low;
// the highest number is freed outright, so the pool shrinks as it empties.
//
// A handle counts the calls inside it, so that kel_close, from whatever
// thread, lets them finish before it clunks the fid and gives the record
// back: a call that came in first is waited for, one that comes in after
// fails at once with "bad handle". The count has a lock of its own, held
// only for a moment: iolock is held through whole reads and writes. A call
// comes in and leaves with one atomic step on the count; the lock is taken
// only once closing has begun, for kel_close to wait on.
#include <atomic>
#include <cstdlib>
#include <type_traits>

#include "codec.h"
#include "fid.h"
#include "kel.h"
#include "mount.h"
#include "mux.h"
#include "thread.h"

namespace {

static_assert(std::is_standard_layout_v<kel::Fid>);

void
badhandle()
{
	kel_werrstr("bad handle");
}

// Prepares a new record's locks; false when the table cannot.
bool
initfid(kel::Fid *h)
{
	KelThread *t = kel_thread;
	if (t->initmutex(&h->f.iolock) != 0)
		return false;
	if (t->initmutex(&h->lk) == 0) {
		h->idle.mutex = &h->lk;
		if (t->initrendez(&h->idle) == 0)
			return true;
		t->mdestroy(&h->lk);
	}
	t->mdestroy(&h->f.iolock);
	return false;
}

// What becomes of a record whose Tclunk went detached, with lk held: its
// number goes back to the pool once the server has answered; unanswered
// at the client's end, the record just goes. Either way it no longer holds
// the client (clunklater let that go).
void
fidgone(KelClient *c, void *arg, bool answered)
{
	auto *f = static_cast<KelCFid *>(arg);
	if (answered && f->fid != c->lastfid) {
		f->next = c->freefid;
		c->freefid = f;
		return;
	}
	if (answered)
		c->lastfid--;
	kel::dropfid(f);
}

} // namespace

namespace kel {

void
clunklater(KelCFid *f)
{
	KelClient *c = f->client;
	// size[4] Tclunk tag[2] fid[4]
	uint8_t m[11] = {11, 0, 0, 0, Tclunk};
	putle<uint32_t>(m + 7, f->fid);
	if (detach(c, m, sizeof m, fidgone, f) < 0) {
		retire(f); // not sent: the server may hold it still
		return;
	}
	release(c);
}

KelCFid *
getfid(KelClient *c)
{
	KelCFid *f;
	{
		Locked hold(&c->lk);
		f = c->freefid;
		if (f != nullptr) {
			c->freefid = f->next;
		} else {
			auto *h = static_cast<Fid *>(kel_emallocz(sizeof(Fid)));
			if (!initfid(h)) {
				std::free(h);
				kel_werrstr("can't initialise lock");
				return nullptr;
			}
			f = &h->f;
			f->client = c;
			f->fid = ++c->lastfid;
		}
		f->next = nullptr;
		// An unopened handle reads and writes as an open one would, for
		// the server to refuse: no mode of an earlier use, an iounit that
		// moves on.
		f->p9open = 0;
		f->mode = 0;
		f->offset = 0;
		f->iounit = c->msize - KEL_IOHDRSZ;
		fidof(f)->gid = c->lgid;
		fidof(f)->closing = 0;
		fidof(f)->spare = nullptr;
		fidof(f)->creates = 0;
		std::atomic_ref<int>(fidof(f)->users).store(0, std::memory_order_relaxed);
	}
	hold(c);
	return f;
}

void
dropfid(KelCFid *f)
{
	Fid *h = fidof(f);
	kel_thread->rdestroy(&h->idle);
	kel_thread->mdestroy(&h->lk);
	kel_thread->mdestroy(&f->iolock);
	std::free(h);
}

void
putfid(KelCFid *f)
{
	KelClient *c = f->client;
	{
		Locked hold(&c->lk);
		if (f->fid == c->lastfid) {
			c->lastfid--;
			dropfid(f);
		} else {
			f->next = c->freefid;
			c->freefid = f;
		}
	}
	release(c);
}

void
retire(KelCFid *f)
{
	KelClient *c = f->client;
	dropfid(f);
	release(c);
}

bool
usechecked(KelCFid *f, bool *nested)
{
	if (f == nullptr) {
		badhandle();
		return false;
	}
	std::atomic_ref<int> users(fidof(f)->users);
	int u = users.load(std::memory_order_relaxed);
	do {
		if (u & kClosing) {
			badhandle();
			return false;
		}
	} while (
		!users.compare_exchange_weak(u, u + 1, std::memory_order_acquire, std::memory_order_relaxed));
	if (!enter(f->client, nested)) {
		unusechecked(f, true);
		return false;
	}
	return true;
}

void
unusechecked(KelCFid *f, bool nested)
{
	leave(f->client, nested);
	Fid *h = fidof(f);
	std::atomic_ref<int> users(h->users);
	int u = users.load(std::memory_order_relaxed);
	while ((u & kClosing) == 0)
		if (users.compare_exchange_weak(u, u - 1, std::memory_order_release,
						std::memory_order_relaxed))
			return;
	// kel_close waits under lk and may free the record once it sees no
	// call inside, which is only after this lock has been let go.
	Locked hold(&h->lk);
	if (users.fetch_sub(1, std::memory_order_acq_rel) - 1 == kClosing)
		kel_thread->wake(&h->idle);
}

bool
closing(KelCFid *f)
{
	if (f == nullptr) {
		badhandle();
		return false;
	}
	Fid *h = fidof(f);
	KelCFid *spare;
	{
		Locked hold(&h->lk);
		if (h->closing) {
			badhandle();
			return false;
		}
		h->closing = 1;
		std::atomic_ref<int> users(h->users);
		users.fetch_or(kClosing, std::memory_order_acq_rel);
		while (users.load(std::memory_order_acquire) != kClosing)
			kel_thread->sleep(&h->idle);
		spare = h->spare;
		h->spare = nullptr;
	}
	if (spare != nullptr)
		clunklater(spare);
	return true;
}

KelCFid *
takespare(KelCFid *dir)
{
	if (dir == &mountof(dir->client)->root)
		return nullptr;
	Fid *h = fidof(dir);
	Locked hold(&h->lk);
	KelCFid *s = h->spare;
	h->spare = nullptr;
	return s;
}

bool
wantspare(KelCFid *dir)
{
	if (dir == &mountof(dir->client)->root)
		return false;
	return std::atomic_ref<int>(fidof(dir)->creates).fetch_add(1, std::memory_order_relaxed) > 0;
}

void
keepspare(KelCFid *dir, KelCFid *s)
{
	Fid *h = fidof(dir);
	{
		Locked hold(&h->lk);
		if (h->spare == nullptr && !h->closing) {
			h->spare = s;
			return;
		}
	}
	clunklater(s);
}

} // namespace kel
