// The request multiplexer: many threads, one connection.
//
// Every request gets a tag that no other outstanding request carries and
// joins a ring of unanswered requests. There is no reader thread: one of
// the waiting callers, the muxer, reads replies and hands each to the
// request with its tag; when its own reply has come it passes the role to
// another waiting caller. A lone caller sends, reads its own reply and
// returns without ever sleeping.
//
// Locks: lk guards the tag table, the ring, the muxer and every request's
// reply pointer; wlock serialises packing and writing wmsg; rlock
// serialises receiving and decoding rmsg. wlock may be held while lk is
// taken (the send-failure path); lk is never held while wlock or rlock is
// taken.

#include "kel.h"
#include "thread.h"

#include <cstdio>
#include <cstdlib>

#include <sys/socket.h>

namespace {

void
qlock(KelMutex *m)
{
	kel_thread->lock(m);
}

void
qunlock(KelMutex *m)
{
	kel_thread->unlock(m);
}

using kel::Locked;

[[noreturn]] void
muxassert(const char *what)
{
	fprintf(stderr, "libkel: assertion failed: %s\n", what);
	abort();
}

void
freereply(Fcall *f)
{
	kel_freefcall(f);
	free(f);
}

// Binds r to mux and prepares its rendezvous; -1 if the table cannot, in
// which case r has nothing to destroy.
int
initrpc(KelClient *mux, KelRpc *r)
{
	r->mux = mux;
	r->next = nullptr;
	r->prev = nullptr;
	r->tag = 0;
	r->waiting = 1;
	r->async = 0;
	r->p = nullptr;
	r->r.mutex = &mux->lk;
	r->r.aux = nullptr;
	return kel_thread->initrendez(&r->r) == 0 ? 0 : -1;
}

void
freemuxrpc(KelRpc *r)
{
	kel_thread->rdestroy(&r->r);
}

// The ring runs from the newest request (p9sleep.next) to the oldest.
void
enqueue(KelClient *mux, KelRpc *r)
{
	KelRpc *head = &mux->p9sleep;
	r->next = head->next;
	r->prev = head;
	head->next->prev = r;
	head->next = r;
}

void
dequeue(KelClient *, KelRpc *r)
{
	r->next->prev = r->prev;
	r->prev->next = r->next;
	r->next = nullptr;
	r->prev = nullptr;
}

// With lk held. Grows the wait table while the tag window allows, else
// sleeps until a tag is released. Returns the tag, or -1 when the table
// cannot grow.
int
gettag(KelClient *mux, KelRpc *r)
{
	while (mux->nwait == mux->mwait) {
		if (mux->mwait < static_cast<uint32_t>(mux->maxtag - mux->mintag)) {
			uint32_t mw = mux->mwait == 0 ? 1 : 2 * mux->mwait;
			void *w = realloc(mux->p9wait, mw * sizeof mux->p9wait[0]);
			if (w == nullptr) {
				kel_werrstr("out of memory");
				return -1;
			}
			mux->p9wait = static_cast<KelRpc **>(w);
			for (uint32_t i = mux->mwait; i < mw; i++)
				mux->p9wait[i] = nullptr;
			mux->freetag = mux->mwait;
			mux->mwait = mw;
			break;
		}
		kel_thread->sleep(&mux->tagrend);
	}

	// Search from the entry released last, then wrap around.
	uint32_t i = mux->freetag;
	if (mux->p9wait[i] != nullptr) {
		for (i = mux->freetag; i < mux->mwait; i++)
			if (mux->p9wait[i] == nullptr)
				break;
		if (i == mux->mwait) {
			for (i = 0; i < mux->freetag; i++)
				if (mux->p9wait[i] == nullptr)
					break;
			if (i == mux->freetag)
				muxassert("free tag entry");
		}
	}
	mux->nwait++;
	mux->p9wait[i] = r;
	r->tag = i + mux->mintag;
	return static_cast<int>(r->tag);
}

// With lk held. Releases r's tag, lets one caller waiting for a tag go
// on, and destroys r's rendezvous.
void
puttag(KelClient *mux, KelRpc *r)
{
	uint32_t i = r->tag - mux->mintag;
	if (i >= mux->mwait || mux->p9wait[i] != r)
		muxassert("mux->wait[i] == r");
	mux->p9wait[i] = nullptr;
	mux->nwait--;
	mux->freetag = i;
	kel_thread->wake(&mux->tagrend);
	freemuxrpc(r);
}

// With lk held. The newest waiting request that will read takes the
// reading role and is woken to take it up; with none, nobody reads.
void
electmuxer(KelClient *mux)
{
	for (KelRpc *rpc = mux->p9sleep.next; rpc != &mux->p9sleep; rpc = rpc->next) {
		if (rpc->async == 0) {
			mux->muxer = rpc;
			kel_thread->wake(&rpc->r);
			return;
		}
	}
	mux->muxer = nullptr;
}

// Tags and queues r, then writes f. On failure r is released (tag and
// rendezvous) and -1 returned.
int
sendrpc(KelRpc *r, Fcall *f)
{
	KelClient *mux = r->mux;

	qlock(&mux->lk);
	if (gettag(mux, r) < 0) {
		qunlock(&mux->lk);
		freemuxrpc(r);
		return -1;
	}
	f->tag = static_cast<uint16_t>(r->tag);
	enqueue(mux, r);
	qunlock(&mux->lk);

	qlock(&mux->wlock);
	bool sent = false;
	if (kel_fcall2msg(&mux->wmsg, f) == 0)
		kel_werrstr("request too large");
	else
		sent = kel_sendmsg(mux->fd, &mux->wmsg) != 0;
	if (sent) {
		qunlock(&mux->wlock);
		return 0;
	}

	// Nothing went out whole: take r back out. Meanwhile it may have been
	// elected muxer, in which case the role must pass on.
	qlock(&mux->lk);
	if (r->prev != nullptr)
		dequeue(mux, r);
	if (r->p != nullptr) {
		freereply(r->p);
		r->p = nullptr;
	}
	if (mux->muxer == r)
		electmuxer(mux);
	puttag(mux, r);
	qunlock(&mux->lk);
	qunlock(&mux->wlock);
	return -1;
}

// Receives and decodes one message. Once a receive fails or a message
// cannot be decoded the stream is no longer at a message boundary, so it
// is shut down: every waiting and every later request then fails rather
// than decoding garbage or waiting for a reply that was dropped.
Fcall *
muxrecv(KelClient *mux)
{
	Locked g(&mux->rlock);
	Fcall *f = nullptr;
	if (kel_recvmsg(mux->fd, &mux->rmsg) != 0) {
		f = static_cast<Fcall *>(kel_emallocz(sizeof *f));
		uint32_t n = kel_msg2fcall(&mux->rmsg, f);
		// A server sends replies only: a message of a request's type is
		// passed on as a mismatch, with nothing left for its taker to free.
		if (f->type % 2 == 0)
			kel_freedecoded(f);
		if (n == 0) {
			free(f);
			f = nullptr;
		}
	}
	if (f == nullptr)
		shutdown(mux->fd, SHUT_RDWR);
	return f;
}

// Hands f to the request that bears its tag, or drops it with a line on
// standard error. Returns holding lk on every path.
void
dispatchandqlock(KelClient *mux, Fcall *f)
{
	qlock(&mux->lk);
	int i = static_cast<int>(f->tag) - mux->mintag;
	if (i < 0 || static_cast<uint32_t>(i) >= mux->mwait) {
		fprintf(stderr, "libkel: recieved unfeasible tag: %d (min: %d, max: %d)\n", f->tag,
			mux->mintag, mux->mintag + static_cast<int>(mux->mwait));
		freereply(f);
		return;
	}
	KelRpc *w = mux->p9wait[i];
	if (w == nullptr || w->prev == nullptr) {
		fprintf(stderr, "libkel: recieved message with bad tag\n");
		freereply(f);
		return;
	}
	w->p = f;
	dequeue(mux, w);
	kel_thread->wake(&w->r);
}

} // namespace

extern "C" int
kel_muxinit(KelClient *mux)
{
	mux->tagrend.mutex = &mux->lk;
	mux->p9sleep.next = &mux->p9sleep;
	mux->p9sleep.prev = &mux->p9sleep;

	// Prepare the handles in order; on a failure undo the ones prepared,
	// so that no handle without an object behind it is ever used.
	KelThread *t = kel_thread;
	KelMutex *locks[] = {&mux->lk, &mux->rlock, &mux->wlock};
	int ready = 0;
	for (KelMutex *m : locks) {
		if (t->initmutex(m) != 0)
			break;
		ready++;
	}
	if (ready == 3 && t->initrendez(&mux->tagrend) == 0)
		return 0;
	while (ready > 0)
		t->mdestroy(locks[--ready]);
	for (KelMutex *m : locks)
		m->aux = nullptr;
	mux->tagrend.aux = nullptr;
	kel_werrstr("can't initialise lock");
	return -1;
}

extern "C" void
kel_muxfree(KelClient *mux)
{
	kel_thread->mdestroy(&mux->lk);
	kel_thread->mdestroy(&mux->rlock);
	kel_thread->mdestroy(&mux->wlock);
	kel_thread->rdestroy(&mux->tagrend);
	free(mux->p9wait);
	mux->p9wait = nullptr;
	mux->mwait = 0;
	mux->nwait = 0;
	mux->freetag = 0;
}

extern "C" Fcall *
kel_muxrpc(KelClient *mux, Fcall *tx)
{
	KelRpc r;
	if (initrpc(mux, &r) < 0) {
		kel_werrstr("can't initialise lock");
		return nullptr;
	}
	if (sendrpc(&r, tx) < 0)
		return nullptr;

	qlock(&mux->lk);
	// Sleep until the reply is handed over or the reading role comes here.
	while (mux->muxer != nullptr && mux->muxer != &r && r.p == nullptr)
		kel_thread->sleep(&r.r);

	if (r.p == nullptr) {
		if (mux->muxer != nullptr && mux->muxer != &r)
			muxassert("mux->muxer == nil || mux->muxer == &r");
		mux->muxer = &r;
		while (r.p == nullptr) {
			qunlock(&mux->lk);
			Fcall *f = muxrecv(mux);
			if (f == nullptr) {
				qlock(&mux->lk);
				if (r.prev != nullptr)
					dequeue(mux, &r);
				break;
			}
			dispatchandqlock(mux, f);
		}
		electmuxer(mux);
	}

	Fcall *p = r.p;
	puttag(mux, &r);
	qunlock(&mux->lk);
	if (p == nullptr)
		kel_werrstr("unexpected eof");
	return p;
}
