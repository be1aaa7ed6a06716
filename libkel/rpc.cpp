// The request multiplexer: many threads, one connection.
//
// Every request gets a tag that no other outstanding request carries and
// joins a ring of unanswered requests. There is no reader thread: one of
// the waiting callers, the muxer, reads replies and hands each to the
// request with its tag; when its own reply has come it passes the role to
// another waiting caller. A lone caller sends, reads its own reply and
// returns without ever sleeping.
//
// Only a request that has been written whole may read: one that still
// waits to write can wait for ever when the server, whose replies nobody
// reads, has stopped reading. A request that finishes writing while nobody
// reads takes the role itself.
//
// With a deadline (kel_settimeout) a late request is flushed: the caller
// sends a Tflush and waits a further timeout for the reply or the Rflush;
// the flush shares the caller's rendezvous, so either wakes it. Once the
// connection is given up on (end of stream, a message that cannot be
// decoded, a failed write, a server taken as dead, kel_hangup) it is shut
// down and marked dead, and every waiting and later request fails at once.
//
// Locks: lk guards the tag table, the ring, the muxer, the deadline, the
// dead mark and every request's reply pointer; wlock serialises packing
// and writing wmsg; rlock serialises receiving and decoding rmsg. wlock may
// be held while lk is taken (the send-failure path); lk is never held while
// wlock or rlock is taken.

#include "kel.h"
#include "thread.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

namespace {

constexpr int32_t kForever = -1;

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

int64_t
nowms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left until deadline, 0 once it has passed.
int32_t
left(int64_t deadline)
{
	int64_t ms = deadline - nowms();
	if (ms <= 0)
		return 0;
	return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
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
	r->sent = 0;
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
// sleeps until a tag is released (unless told not to wait). Returns the
// tag, or -1: the table cannot grow, the connection is dead, or no tag is
// free and waiting was not wanted.
int
gettag(KelClient *mux, KelRpc *r, bool wait = true)
{
	while (mux->nwait == mux->mwait) {
		if (mux->dead) {
			kel_werrstr("unexpected eof");
			return -1;
		}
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
		if (!wait)
			return -1;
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

// With lk held. Releases r's tag and lets one caller waiting for a tag go
// on.
void
releasetag(KelClient *mux, KelRpc *r)
{
	uint32_t i = r->tag - mux->mintag;
	if (i >= mux->mwait || mux->p9wait[i] != r)
		muxassert("mux->wait[i] == r");
	mux->p9wait[i] = nullptr;
	mux->nwait--;
	mux->freetag = i;
	kel_thread->wake(&mux->tagrend);
}

// With lk held. Releases r's tag and destroys its rendezvous.
void
puttag(KelClient *mux, KelRpc *r)
{
	releasetag(mux, r);
	freemuxrpc(r);
}

// With lk held. The newest waiting request that has been written and will
// read (other than except) takes the reading role and is woken to take it
// up; with none, nobody reads until a request finishes writing.
void
electmuxer(KelClient *mux, const KelRpc *except = nullptr)
{
	for (KelRpc *rpc = mux->p9sleep.next; rpc != &mux->p9sleep; rpc = rpc->next) {
		if (rpc != except && rpc->async == 0 && rpc->sent) {
			mux->muxer = rpc;
			kel_thread->wake(&rpc->r);
			return;
		}
	}
	mux->muxer = nullptr;
}

// With lk held. Gives the connection up: shuts it down, so that a reader
// or writer blocked on it returns, and wakes every waiting request and
// every caller waiting for a tag, all of which then fail.
void
hangup(KelClient *mux)
{
	if (mux->dead)
		return;
	mux->dead = 1;
	shutdown(mux->fd, SHUT_RDWR);
	for (KelRpc *rpc = mux->p9sleep.next; rpc != &mux->p9sleep; rpc = rpc->next)
		kel_thread->wake(&rpc->r);
	kel_thread->wakeall(&mux->tagrend);
}

enum class Sent {
	whole,
	toolarge, // nothing went out
	failed    // part of it may have gone out
};

// Packs f into wmsg and writes it, under wlock.
Sent
writemsg(KelClient *mux, Fcall *f)
{
	Locked g(&mux->wlock);
	if (kel_fcall2msg(&mux->wmsg, f) == 0) {
		kel_werrstr("request too large");
		return Sent::toolarge;
	}
	return kel_sendmsg(mux->fd, &mux->wmsg) != 0 ? Sent::whole : Sent::failed;
}

// Tags and queues r, then writes f. On failure r is released (tag and
// rendezvous) and -1 returned. A failed write may have left part of the
// request on the stream, so the connection is given up on.
int
sendrpc(KelRpc *r, Fcall *f)
{
	KelClient *mux = r->mux;

	qlock(&mux->lk);
	if (mux->dead || gettag(mux, r) < 0) {
		if (mux->dead)
			kel_werrstr("unexpected eof");
		qunlock(&mux->lk);
		freemuxrpc(r);
		return -1;
	}
	f->tag = static_cast<uint16_t>(r->tag);
	enqueue(mux, r);
	qunlock(&mux->lk);

	Sent sent = writemsg(mux, f);
	if (sent == Sent::whole)
		return 0;
	// A send timeout says so; anything else is a lost connection.
	if (sent == Sent::failed && strcmp(kel_errbuf(), "timed out") != 0)
		kel_werrstr("unexpected eof");

	// r was never elected (it had not been written), but a server may
	// answer before it has read the whole request.
	qlock(&mux->lk);
	if (r->prev != nullptr)
		dequeue(mux, r);
	if (r->p != nullptr) {
		freereply(r->p);
		r->p = nullptr;
	}
	if (sent == Sent::failed)
		hangup(mux);
	puttag(mux, r);
	qunlock(&mux->lk);
	return -1;
}

enum class Recv {
	got,
	quiet, // nothing came in time
	lost   // end of stream, a failed read or an undecodable message
};

// True when fd has something to read (or has ended) within ms.
bool
readable(int fd, int32_t ms)
{
	struct pollfd p = {fd, POLLIN, 0};
	int n;
	while ((n = poll(&p, 1, ms)) < 0 && errno == EINTR)
		;
	return n != 0;
}

// Receives and decodes one message, waiting at most ms for its first byte
// (for ever when ms is kForever). After a lost message the stream is no
// longer at a message boundary: the caller gives the connection up.
Recv
muxrecv(KelClient *mux, int32_t ms, Fcall **fp)
{
	Locked g(&mux->rlock);
	if (ms != kForever && !readable(mux->fd, ms))
		return Recv::quiet;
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
	*fp = f;
	return f != nullptr ? Recv::got : Recv::lost;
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

// With lk held, as muxer: reads one message, waiting at most ms (or for
// ever), and hands it over. lk is let go meanwhile.
void
readone(KelClient *mux, int32_t ms)
{
	qunlock(&mux->lk);
	Fcall *f = nullptr;
	Recv got = muxrecv(mux, ms, &f);
	if (got == Recv::got) {
		dispatchandqlock(mux, f);
		return;
	}
	qlock(&mux->lk);
	if (got == Recv::lost)
		hangup(mux);
}

// With lk held: waits until *done is set or the connection dies, reading
// replies itself whenever the role is free or comes to `as` or `also` (two
// requests of the same caller). False when the deadline (0: none) passed
// first.
bool
await(KelClient *mux, Fcall *const *done, KelRpc *as, KelRpc *also, int64_t deadline)
{
	while (*done == nullptr && !mux->dead) {
		if (mux->muxer == nullptr)
			mux->muxer = as;
		int32_t ms = kForever;
		if (deadline != 0 && (ms = left(deadline)) == 0)
			return false;
		if (mux->muxer == as || (also != nullptr && mux->muxer == also))
			readone(mux, ms);
		else if (ms == kForever)
			kel_thread->sleep(&as->r);
		else
			kel_thread->tsleep(&as->r, ms);
	}
	return true;
}

// With lk held, for r whose reply is late: sends a Tflush for its tag and
// waits a further ms for the Rflush, taking r's reply should it come
// first. When neither comes, or no tag is free for the flush and the reply
// does not come either, the server is taken as dead.
void
flush(KelClient *mux, KelRpc *r, int32_t ms)
{
	// The flush shares r's rendezvous: whichever reply comes wakes us.
	KelRpc fr = *r;
	fr.next = nullptr;
	fr.prev = nullptr;
	fr.p = nullptr;
	fr.sent = 0;
	if (gettag(mux, &fr, false) < 0) {
		if (!await(mux, &r->p, r, nullptr, nowms() + ms))
			hangup(mux);
		return;
	}
	enqueue(mux, &fr);
	// While we write we do not read: pass the role on, and let nobody hand
	// it to r meanwhile, for the writer ahead of us may be waiting for a
	// server that waits for its replies to be read.
	r->sent = 0;
	if (mux->muxer == r)
		electmuxer(mux);
	qunlock(&mux->lk);

	Fcall tf{};
	tf.type = Tflush;
	tf.tag = static_cast<uint16_t>(fr.tag);
	tf.oldtag = static_cast<uint16_t>(r->tag);
	Sent sent = writemsg(mux, &tf);

	qlock(&mux->lk);
	r->sent = 1;
	fr.sent = 1;
	if (sent != Sent::whole || !await(mux, &fr.p, &fr, r, nowms() + ms))
		hangup(mux);
	if (fr.prev != nullptr)
		dequeue(mux, &fr);
	if (mux->muxer == &fr)
		electmuxer(mux, r);
	if (fr.p != nullptr)
		freereply(fr.p);
	releasetag(mux, &fr);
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
	r.sent = 1;
	int32_t timeout = mux->timeout;
	bool late = !await(mux, &r.p, &r, nullptr, timeout > 0 ? nowms() + timeout : 0);
	if (late)
		flush(mux, &r, timeout);
	if (r.prev != nullptr)
		dequeue(mux, &r);
	if (mux->muxer == &r)
		electmuxer(mux);

	Fcall *p = r.p;
	puttag(mux, &r);
	qunlock(&mux->lk);
	if (p == nullptr)
		kel_werrstr(late ? "timed out" : "unexpected eof");
	return p;
}

extern "C" int
kel_settimeout(KelClient *c, int32_t ms)
{
	if (ms < 0) {
		kel_werrstr("negative timeout");
		return -1;
	}
	if (ms > 0 && kel_thread->tsleep == nullptr) {
		kel_werrstr("no timed sleep in thread table");
		return -1;
	}
	{
		Locked g(&c->lk);
		c->timeout = ms;
	}
	// A write that cannot go on for twice the deadline ends with EAGAIN: the
	// server has stopped reading. Not a socket: writes are not bounded.
	int64_t snd = 2 * static_cast<int64_t>(ms);
	struct timeval tv = {static_cast<time_t>(snd / 1000), static_cast<suseconds_t>(snd % 1000 * 1000)};
	setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
	return 0;
}

extern "C" void
kel_hangup(KelClient *c)
{
	if (c == nullptr)
		return;
	Locked g(&c->lk);
	hangup(c);
}
