// The request multiplexer: many threads, one connection.
//
// Every request gets a tag that no other outstanding request carries and
// joins a ring of unanswered requests. There is no reader thread: one of
// the waiting callers, the muxer, reads replies and hands each to the
// request with its tag; when its own reply has come it passes the role to
// another waiting caller. A lone caller sends, reads its own reply and
// returns without ever sleeping.
//
// Only a request that has been written whole may be elected to read: one
// that still waits to write can wait for ever when the server, whose
// replies nobody reads, has stopped reading. A request that finishes
// writing while nobody reads takes the role itself; a lone request (none
// other outstanding, no deadline) takes it before it writes, since the
// server cannot answer it, nor push back, before reading it whole.
//
// With a deadline (kel_settimeout) a late request is flushed: the caller
// sends a Tflush and waits a further timeout for the reply or the Rflush;
// the flush shares the caller's rendezvous, so either wakes it. Once the
// connection is given up on (end of stream, a message that cannot be
// decoded, a failed write, a server taken as dead, kel_hangup) it is shut
// down and marked dead, and every waiting and later request fails at once.
//
// The muxer reads whatever has arrived with one read into rmsg and hands
// out every whole reply in it; a partial one waits at the front for the
// next read. It wakes the owners after letting lk go. An Rread for a file
// read goes straight into the caller's buffer. A file read keeps several
// Treads in flight, written together; while a one-Tread read writes, the
// others queue their Treads for it (wpend) and it writes them too. Every
// request of one thread sleeps on the thread's own condition object, made
// once per thread table.
//
// Locks: lk guards the tag table, the ring, the muxer, the deadline, the
// dead mark, the write queue and every request's reply pointer; wlock
// serialises packing and writing wmsg. Only the muxer touches rmsg, rnext
// and rhave, and the role passes under lk, so reading needs no lock of its
// own (rlock is prepared but no longer taken). wlock may be held while lk
// is taken (the send-failure path, and a writer taking the queue); lk is
// never held while wlock is taken.

#include "rpc.h"

#include "error.h"
#include "kel.h"
#include "thread.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sched.h>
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

// The calling thread's condition object, made with the table in force
// and destroyed by that table when the thread ends; tests swap tables, so
// one made by another table is replaced.
// Muxers wake the owners of replies after letting lk go; meanwhile a
// woken caller may already have returned. A thread's rendezvous is
// destroyed only once no such wake is under way.
std::atomic<int> waking{0};

struct Sleeper {
	KelThread *table = nullptr;
	KelRendez r{};
	~Sleeper() { drop(); }
	void
	drop()
	{
		while (waking.load(std::memory_order_acquire) > 0)
			sched_yield();
		if (table != nullptr)
			table->rdestroy(&r);
		table = nullptr;
		r = KelRendez{};
	}
};
thread_local Sleeper sleeper;

// Binds r to mux and to the thread's rendezvous; -1 if the table cannot
// make one, in which case r has nothing to destroy.
int
initrpc(KelClient *mux, KelRpc *r)
{
	if (sleeper.table != kel_thread) {
		sleeper.drop();
		if (kel_thread->initrendez(&sleeper.r) != 0) {
			sleeper.r = KelRendez{};
			return -1;
		}
		sleeper.table = kel_thread;
	}
	// tag is set by gettag, count by the Rread that brings it.
	r->mux = mux;
	r->next = nullptr;
	r->prev = nullptr;
	r->waiting = 1;
	r->async = 0;
	r->sent = 0;
	r->p = nullptr;
	r->dst = nullptr;
	r->dstlen = 0;
	r->r.mutex = &mux->lk;
	r->r.aux = sleeper.r.aux;
	return 0;
}

// Two requests of the same caller share its rendezvous.
bool
samecaller(const KelRpc *a, const KelRpc *b)
{
	return a != nullptr && a->r.aux == b->r.aux;
}

// The reply of an Rread that went straight into its caller's buffer.
Fcall delivered{};

void
dropreply(Fcall *f)
{
	if (f != nullptr && f != &delivered)
		freereply(f);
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

// With lk held. Releases r's tag. Callers wait for a tag only while every
// one is in use and the table cannot grow, so only the release that ends
// that wakes them, all of them: each tries again, and sleeps until the
// table next frees up.
void
releasetag(KelClient *mux, KelRpc *r)
{
	uint32_t i = r->tag - mux->mintag;
	if (i >= mux->mwait || mux->p9wait[i] != r)
		muxassert("mux->wait[i] == r");
	bool full =
		mux->nwait == mux->mwait && mux->mwait >= static_cast<uint32_t>(mux->maxtag - mux->mintag);
	mux->p9wait[i] = nullptr;
	mux->nwait--;
	mux->freetag = i;
	if (full)
		kel_thread->wakeall(&mux->tagrend);
}

// With lk held. The newest waiting request that has been written and will
// read (other than those of except's caller) takes the reading role and is
// woken to take it up; with none, nobody reads until a request finishes
// writing.
void
electmuxer(KelClient *mux, const KelRpc *except = nullptr)
{
	for (KelRpc *rpc = mux->p9sleep.next; rpc != &mux->p9sleep; rpc = rpc->next) {
		if (rpc->async == 0 && rpc->sent && !samecaller(except, rpc)) {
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
	mux->npend = 0;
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

// With lk held, for r just queued: when nothing else is outstanding and
// there is no deadline, r takes the reading role before it is written, and
// reads as soon as it has been. That is safe: the server cannot answer r
// before it has read r whole, and has nothing else to push back with.
bool
claimalone(KelClient *mux, KelRpc *r)
{
	if (mux->muxer != nullptr || mux->nwait != 1 || mux->timeout != 0)
		return false;
	mux->muxer = r;
	return true;
}

// As muxer, without lk: reads what has arrived (for ever when ms is
// kForever) and hands it out. Returns holding lk.
void readunlocked(KelClient *mux, int32_t ms);

// Tags and queues r, then writes its request with write(); returns 0
// holding lk. On failure r is released and -1 returned, without lk. A
// failed write may have left part of the request on the stream, so the
// connection is given up on.
//
// queued(reading), called with lk held once r is tagged, may hand the
// request to a writer at work instead: it then returns true, and r counts
// as written.
template <typename Write, typename Queue>
int
sendrpc(KelRpc *r, Write write, Queue queued)
{
	KelClient *mux = r->mux;

	qlock(&mux->lk);
	if (mux->dead || gettag(mux, r) < 0) {
		if (mux->dead)
			kel_werrstr("unexpected eof");
		qunlock(&mux->lk);
		return -1;
	}
	enqueue(mux, r);
	bool reading = claimalone(mux, r);
	if (queued(reading)) {
		r->sent = 1;
		return 0;
	}
	qunlock(&mux->lk);

	Sent sent = write();
	if (sent == Sent::whole) {
		if (reading)
			readunlocked(mux, kForever);
		else
			qlock(&mux->lk);
		return 0;
	}
	// A send timeout says so; anything else is a lost connection.
	if (sent == Sent::failed && strcmp(kel_errbuf(), "timed out") != 0)
		kel_werrstr("unexpected eof");

	// A server may answer before it has read the whole request.
	qlock(&mux->lk);
	if (r->prev != nullptr)
		dequeue(mux, r);
	dropreply(r->p);
	r->p = nullptr;
	if (sent == Sent::failed)
		hangup(mux);
	if (mux->muxer == r)
		electmuxer(mux, r);
	releasetag(mux, r);
	qunlock(&mux->lk);
	return -1;
}

enum class Recv {
	got,
	quiet, // nothing came in time
	lost   // end of stream, or a failed read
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

uint32_t
get32(const uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void
put32(uint8_t *p, uint32_t v)
{
	if constexpr (std::endian::native == std::endian::little) {
		std::memcpy(p, &v, 4);
	} else {
		p[0] = static_cast<uint8_t>(v);
		p[1] = static_cast<uint8_t>(v >> 8);
		p[2] = static_cast<uint8_t>(v >> 16);
		p[3] = static_cast<uint8_t>(v >> 24);
	}
}

// As muxer, without lk: moves a partial reply to the front of rmsg and
// reads whatever has arrived behind it, waiting at most ms for it (for
// ever when ms is kForever).
Recv
fill(KelClient *mux, int32_t ms)
{
	KelMsg *m = &mux->rmsg;
	uint32_t cap = std::max(mux->rcap, m->size);
	if (mux->rnext > 0) {
		std::memmove(m->data, m->data + mux->rnext, mux->rhave - mux->rnext);
		mux->rhave -= mux->rnext;
		mux->rnext = 0;
	}
	if (mux->rhave >= cap)
		return Recv::lost;
	if (ms != kForever && !readable(mux->fd, ms))
		return Recv::quiet;
	for (;;) {
		ssize_t n = kel_thread->read(mux->fd, m->data + mux->rhave, cap - mux->rhave);
		if (n > 0) {
			mux->rhave += static_cast<uint32_t>(n);
			return Recv::got;
		}
		if (n < 0 && errno == EINTR)
			continue;
		return Recv::lost;
	}
}

// With lk held: the request waiting for tag, or null with a line on
// standard error.
KelRpc *
owner(KelClient *mux, uint16_t tag)
{
	int i = static_cast<int>(tag) - mux->mintag;
	if (i < 0 || static_cast<uint32_t>(i) >= mux->mwait) {
		fprintf(stderr, "libkel: recieved unfeasible tag: %d (min: %d, max: %d)\n", tag, mux->mintag,
			mux->mintag + static_cast<int>(mux->mwait));
		return nullptr;
	}
	KelRpc *w = mux->p9wait[i];
	if (w == nullptr || w->prev == nullptr) {
		fprintf(stderr, "libkel: recieved message with bad tag\n");
		return nullptr;
	}
	return w;
}

// The owners of the replies of one read, woken once lk is let go.
struct Wakes {
	int n = 0;
	KelRendez r[64];
};
thread_local Wakes wakes;

// Notes w's owner to be woken, or wakes it now when the list is full.
[[gnu::noinline]] void
towake(KelRpc *w)
{
	if (wakes.n < static_cast<int>(std::size(wakes.r)))
		wakes.r[wakes.n++] = w->r;
	else
		kel_thread->wake(&w->r);
}

// The muxer does not wake itself: it is running.
void
handover(KelClient *mux, KelRpc *w, Fcall *f)
{
	w->p = f;
	dequeue(mux, w);
	if (!samecaller(mux->muxer, w))
		towake(w);
}

// With lk held: wakes the owners of the replies just handed out, with lk
// let go meanwhile, so that they do not wake only to wait for it.
void
wakeowners(KelClient *mux)
{
	waking.fetch_add(1, std::memory_order_acq_rel);
	qunlock(&mux->lk);
	for (int i = 0; i < wakes.n; i++)
		kel_thread->wake(&wakes.r[i]);
	wakes.n = 0;
	waking.fetch_sub(1, std::memory_order_acq_rel);
	qlock(&mux->lk);
}

// With lk held: copies an Rread's data into the buffer of the file read
// that waits for it. False when the message is not such an Rread.
bool
deliver(KelClient *mux, const uint8_t *m, uint32_t size)
{
	constexpr uint32_t hdr = 4 + 1 + 2 + 4;
	if (size < hdr || m[4] != Rread || get32(m + 7) != size - hdr)
		return false;
	int i = static_cast<int>(m[5] | m[6] << 8) - mux->mintag;
	if (i < 0 || static_cast<uint32_t>(i) >= mux->mwait)
		return false;
	KelRpc *w = mux->p9wait[i];
	if (w == nullptr || w->prev == nullptr || w->dst == nullptr)
		return false;
	w->count = size - hdr;
	// One longer than asked fails the read; nothing of it is copied.
	if (w->count <= w->dstlen)
		std::memcpy(w->dst, m + hdr, w->count);
	handover(mux, w, &delivered);
	return true;
}

// With lk held: hands one whole message to the request with its tag, or
// drops it with a line on standard error. False when it cannot be decoded.
bool
dispatch(KelClient *mux, uint8_t *m, uint32_t size)
{
	if (deliver(mux, m, size))
		return true;
	auto *f = static_cast<Fcall *>(kel_emallocz(sizeof(Fcall)));
	KelMsg msg = kel_message(m, size, KEL_UNPACK);
	uint32_t n = kel_msg2fcall(&msg, f);
	// A server sends replies only: a message of a request's type is passed
	// on as a mismatch, with nothing left for its taker to free.
	if (f->type % 2 == 0)
		kel_freedecoded(f);
	if (n == 0) {
		free(f);
		return false;
	}
	KelRpc *w = owner(mux, f->tag);
	if (w == nullptr)
		freereply(f);
	else
		handover(mux, w, f);
	return true;
}

// With lk held, as muxer: hands out every whole message that has arrived.
// A size that cannot be, or a message that cannot be decoded, leaves the
// stream off a message boundary: the connection is given up.
void
handout(KelClient *mux)
{
	uint8_t *data = mux->rmsg.data;
	while (mux->rhave - mux->rnext >= 4) {
		uint8_t *m = data + mux->rnext;
		uint32_t size = get32(m);
		if (size < 4 || size > mux->rmsg.size) {
			hangup(mux);
			return;
		}
		if (mux->rhave - mux->rnext < size)
			return;
		mux->rnext += size;
		if (!dispatch(mux, m, size)) {
			hangup(mux);
			return;
		}
	}
	if (mux->rnext == mux->rhave)
		mux->rnext = mux->rhave = 0;
}

// As muxer, without lk: reads what has arrived, waiting at most ms (or for
// ever), and hands it out. Returns holding lk.
void
readunlocked(KelClient *mux, int32_t ms)
{
	Recv got = fill(mux, ms);
	qlock(&mux->lk);
	if (got == Recv::lost)
		hangup(mux);
	else if (got == Recv::got)
		handout(mux);
	if (wakes.n > 0)
		wakeowners(mux);
}

// With lk held, as muxer: reads what has arrived, waiting at most ms (or
// for ever), and hands it out. lk is let go meanwhile.
void
readone(KelClient *mux, int32_t ms)
{
	qunlock(&mux->lk);
	readunlocked(mux, ms);
}

// With lk held: waits until r has its reply or the connection dies,
// reading replies itself whenever the role is free or comes to one of the
// caller's own requests. False when the deadline (0: none) passed first.
bool
await(KelClient *mux, KelRpc *r, KelRpc *as, int64_t deadline)
{
	while (r->p == nullptr && !mux->dead) {
		if (mux->muxer == nullptr)
			mux->muxer = as;
		int32_t ms = kForever;
		if (deadline != 0 && (ms = left(deadline)) == 0)
			return false;
		if (samecaller(mux->muxer, as))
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
	fr.dst = nullptr;
	if (gettag(mux, &fr, false) < 0) {
		if (!await(mux, r, r, nowms() + ms))
			hangup(mux);
		return;
	}
	enqueue(mux, &fr);
	// While we write we do not read: pass the role on, and let nobody hand
	// it to r meanwhile, for the writer ahead of us may be waiting for a
	// server that waits for its replies to be read.
	r->sent = 0;
	if (samecaller(mux->muxer, r))
		electmuxer(mux, r);
	qunlock(&mux->lk);

	Fcall tf{};
	tf.type = Tflush;
	tf.tag = static_cast<uint16_t>(fr.tag);
	tf.oldtag = static_cast<uint16_t>(r->tag);
	Sent sent = writemsg(mux, &tf);

	qlock(&mux->lk);
	r->sent = 1;
	fr.sent = 1;
	if (sent != Sent::whole || !await(mux, &fr, &fr, nowms() + ms))
		hangup(mux);
	if (fr.prev != nullptr)
		dequeue(mux, &fr);
	if (mux->muxer == &fr)
		electmuxer(mux, r);
	dropreply(fr.p);
	releasetag(mux, &fr);
}

// With lk held, for r that has been written: waits for its reply, flushing
// it when late, and releases its tag. The reply, or null with the error
// text set.
Fcall *
finish(KelClient *mux, KelRpc *r)
{
	r->sent = 1;
	int32_t timeout = mux->timeout;
	bool late = !await(mux, r, r, timeout > 0 ? nowms() + timeout : 0);
	if (late)
		flush(mux, r, timeout);
	if (r->prev != nullptr)
		dequeue(mux, r);
	if (mux->muxer == r)
		electmuxer(mux);
	Fcall *p = r->p;
	releasetag(mux, r);
	if (p == nullptr)
		kel_werrstr(late ? "timed out" : "unexpected eof");
	return p;
}

// ---- A file read with several Treads in flight ------------------------------

constexpr int kWindow = 32; // Treads one read keeps in flight
constexpr uint32_t kTreadSize = 4 + 1 + 2 + 4 + 8 + 4;

// One kel_pread: chunk i asks for up to iounit bytes at offset + i * iounit
// into buf + i * iounit. Chunk i lives in slot i % kWindow.
struct Reads {
	KelClient *mux;
	uint32_t fid;
	uint32_t iounit;
	char *buf;
	uint32_t count;
	uint64_t offset;
	uint32_t chunks;
	uint32_t asked = 0;    // chunks tagged and queued
	uint32_t finished = 0; // chunks whose reply has been taken, in order
	KelRpc slot[kWindow];

	KelRpc *
	rpc(uint32_t i)
	{
		return &slot[i % kWindow];
	}
};

// size[4] Tread tag[2] fid[4] offset[8] count[4]
void
packtread(uint8_t *m, Reads &rd, uint32_t i)
{
	uint64_t off = rd.offset + static_cast<uint64_t>(i) * rd.iounit;
	put32(m, kTreadSize);
	m[4] = Tread;
	m[5] = static_cast<uint8_t>(rd.rpc(i)->tag);
	m[6] = static_cast<uint8_t>(rd.rpc(i)->tag >> 8);
	put32(m + 7, rd.fid);
	put32(m + 11, static_cast<uint32_t>(off));
	put32(m + 15, static_cast<uint32_t>(off >> 32));
	put32(m + 19, rd.rpc(i)->dstlen);
}

// Writes the Treads of chunks [from, to) with one write.
Sent
writetreads(Reads &rd, uint32_t from, uint32_t to)
{
	KelClient *mux = rd.mux;
	Locked g(&mux->wlock);
	uint8_t *at = mux->wmsg.data;
	for (uint32_t i = from; i < to; i++, at += kTreadSize)
		packtread(at, rd, i);
	mux->wmsg.end = at;
	return kel_sendmsg(mux->fd, &mux->wmsg) != 0 ? Sent::whole : Sent::failed;
}

// With lk held: tags and queues the next chunks, as many as the window,
// wmsg and the free tags allow (waiting for a tag only when none of this
// read's is in flight), and writes them together. With some in flight, it
// writes only when the socket takes the Treads at once, so that it never
// blocks writing while its own replies wait to be read. False, with the
// error text set, when nothing is in flight and nothing could be sent.
bool
ask(Reads &rd)
{
	KelClient *mux = rd.mux;
	uint32_t most = std::min<uint32_t>(kWindow, mux->wmsg.size / kTreadSize);
	uint32_t from = rd.asked, to = from;
	bool idle = from == rd.finished;
	// Topping up a half-empty window writes many Treads at a time.
	if (!idle && from - rd.finished > most / 2)
		return true;
	if (!idle) {
		struct pollfd p = {mux->fd, POLLOUT, 0};
		if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0)
			return true;
	}
	while (to < rd.chunks && to - rd.finished < most && !mux->dead) {
		KelRpc *r = rd.rpc(to);
		if (to != 0) {
			*r = *rd.rpc(0); // the mux and rendezvous
			r->next = r->prev = nullptr;
			r->p = nullptr;
			r->sent = 0;
		}
		uint32_t at = to * rd.iounit;
		r->dst = rd.buf + at;
		r->dstlen = std::min(rd.count - at, rd.iounit);
		r->count = 0;
		if (gettag(mux, r, to == rd.finished) < 0)
			break;
		enqueue(mux, r);
		to++;
	}
	if (to == from) {
		if (idle && mux->dead)
			kel_werrstr("unexpected eof");
		return !idle;
	}
	rd.asked = to;
	bool reading = to - from == 1 && idle && claimalone(mux, rd.rpc(from));
	qunlock(&mux->lk);
	Sent sent = writetreads(rd, from, to);
	if (sent == Sent::whole) {
		if (reading)
			readunlocked(mux, kForever);
		else
			qlock(&mux->lk);
		for (uint32_t i = from; i < to; i++)
			rd.rpc(i)->sent = 1;
		return true;
	}
	qlock(&mux->lk);
	if (strcmp(kel_errbuf(), "timed out") != 0)
		kel_werrstr("unexpected eof");
	hangup(mux);
	return !idle;
}

// What the reply p to chunk r gave: its bytes, or -1 with the error text
// set. Releases p.
int32_t
took(KelRpc *r, Fcall *p)
{
	int32_t n = -1;
	if (p == &delivered && r->count > r->dstlen)
		kel_werrstr("read reply too long");
	else if (p == &delivered)
		n = static_cast<int32_t>(r->count);
	else if (p != nullptr && !kel::replyerror(p))
		kel_werrstr("received mismatched fcall");
	dropreply(p);
	return n;
}

// With lk held: queues the Tread m for the file read that is writing,
// which writes it with its own. False when the queue is full.
bool
queuetread(KelClient *mux, const uint8_t *m)
{
	uint32_t room = mux->wmsg.size;
	if (mux->npend + kTreadSize > room)
		return false;
	if (mux->wpend == nullptr)
		mux->wpend = static_cast<uint8_t *>(kel_emalloc(room));
	std::memcpy(mux->wpend + mux->npend, m, kTreadSize);
	mux->npend += kTreadSize;
	return true;
}

// With lk and wlock held, as the writing file read: writes what others
// queued meanwhile, a batch at a time, until nothing is left. lk is let go
// while writing. False when a write failed: the connection is given up.
bool
writequeued(KelClient *mux)
{
	while (mux->npend > 0) {
		std::memcpy(mux->wmsg.data, mux->wpend, mux->npend);
		mux->wmsg.end = mux->wmsg.data + mux->npend;
		mux->npend = 0;
		qunlock(&mux->lk);
		uint32_t n = kel_sendmsg(mux->fd, &mux->wmsg);
		qlock(&mux->lk);
		if (n == 0) {
			hangup(mux);
			return false;
		}
	}
	return true;
}

// A read of one Tread, the common small one, without the window. While
// one such read writes, the others queue their Treads for it and go
// straight to wait, so that many callers share one write. A lone request
// that reads its own reply writes alone.
int32_t
readsmall(Reads &rd)
{
	KelClient *mux = rd.mux;
	KelRpc *r = rd.rpc(0);
	r->dst = rd.buf;
	r->dstlen = rd.count;
	uint8_t m[kTreadSize];
	bool writer = false;
	auto write = [&]() {
		Locked g(&mux->wlock);
		KelMsg msg = {m, m, m + kTreadSize, kTreadSize, KEL_PACK};
		Sent sent = kel_sendmsg(mux->fd, &msg) != 0 ? Sent::whole : Sent::failed;
		if (!writer)
			return sent;
		qlock(&mux->lk);
		if (sent == Sent::whole && !writequeued(mux))
			sent = Sent::failed;
		mux->writing = 0;
		mux->npend = 0; // after a failure: the connection is given up
		qunlock(&mux->lk);
		return sent;
	};
	auto queue = [&](bool reading) {
		packtread(m, rd, 0);
		if (reading)
			return false;
		if (mux->writing)
			return queuetread(mux, m);
		mux->writing = 1;
		writer = true;
		return false;
	};
	if (sendrpc(r, write, queue) < 0)
		return -1;
	Fcall *p = finish(mux, r);
	qunlock(&mux->lk);
	return took(r, p);
}

// ---- Several requests of one caller in flight -----------------------------

enum class Asked {
	sent,
	busy,  // no tag free, and the caller has replies to take first
	failed // not sent; the error text says why
};

// With lk held: tags and queues r and writes its request tx, letting lk go
// while writing. Waits for a tag only when told to. A failed write may
// have left part of tx on the stream: the connection is then given up.
Asked
askone(KelRpc *r, Fcall *tx, bool wait)
{
	KelClient *mux = r->mux;
	if (mux->dead) {
		kel_werrstr("unexpected eof");
		return Asked::failed;
	}
	if (gettag(mux, r, wait) < 0)
		return mux->dead || wait ? Asked::failed : Asked::busy;
	enqueue(mux, r);
	qunlock(&mux->lk);
	tx->tag = static_cast<uint16_t>(r->tag);
	Sent sent = writemsg(mux, tx);
	qlock(&mux->lk);
	if (sent == Sent::whole) {
		r->sent = 1;
		return Asked::sent;
	}
	if (sent == Sent::failed && strcmp(kel_errbuf(), "timed out") != 0)
		kel_werrstr("unexpected eof");
	if (r->prev != nullptr)
		dequeue(mux, r);
	dropreply(r->p);
	r->p = nullptr;
	if (sent == Sent::failed)
		hangup(mux);
	if (mux->muxer == r)
		electmuxer(mux, r);
	releasetag(mux, r);
	return Asked::failed;
}

// True when fd takes more bytes at once.
bool
writable(int fd)
{
	struct pollfd p = {fd, POLLOUT, 0};
	return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

} // namespace

namespace kel {

int32_t
readfid(KelClient *mux, uint32_t fid, uint32_t iounit, void *buf, int32_t count, uint64_t offset)
{
	if (count <= 0)
		return 0;
	Reads rd;
	rd.mux = mux;
	rd.fid = fid;
	rd.iounit = iounit;
	rd.buf = static_cast<char *>(buf);
	rd.count = static_cast<uint32_t>(count);
	rd.offset = offset;
	rd.chunks = (rd.count + iounit - 1) / iounit;
	if (initrpc(mux, rd.rpc(0)) < 0) {
		kel_werrstr("can't initialise lock");
		return -1;
	}
	if (rd.chunks == 1)
		return readsmall(rd);

	// Replies are taken in order; the first short one ends the read, and
	// the first failure fails it. The rest are taken all the same, so that
	// no tag or reply is left behind.
	char err[KEL_ERRMAX];
	err[0] = '\0';
	int32_t len = 0;
	bool ended = false;
	Locked g(&mux->lk);
	for (;;) {
		if (!ended && rd.asked < rd.chunks && !ask(rd)) {
			kel_rerrstr(err, sizeof err);
			len = -1;
			ended = true;
		}
		if (rd.finished == rd.asked)
			break;
		KelRpc *r = rd.rpc(rd.finished++);
		Fcall *p = finish(mux, r);
		if (ended) {
			dropreply(p);
			continue;
		}
		int32_t n = took(r, p);
		ended = n < static_cast<int32_t>(r->dstlen);
		if (n >= 0) {
			len += n;
		} else {
			kel_rerrstr(err, sizeof err);
			len = -1;
		}
	}
	if (len < 0)
		kel_werrstr("%s", err);
	return len;
}

// Up to kWindow requests are out at once. With some of them out, the next
// is written only when the socket takes it at once, so that the caller
// never blocks writing while its own replies wait to be read.
void
muxrpcs(KelClient *mux, Fcall *const *tx, Fcall **rx, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		rx[i] = nullptr;
	KelRpc slot[kWindow];
	if (initrpc(mux, &slot[0]) < 0) {
		kel_werrstr("can't initialise lock");
		return;
	}
	for (KelRpc &r : slot)
		r = slot[0];
	bool out[kWindow] = {};
	char err[KEL_ERRMAX] = "";
	uint32_t asked = 0, finished = 0;
	Locked g(&mux->lk);
	while (finished < n) {
		while (asked < n && asked - finished < kWindow) {
			bool idle = asked == finished;
			if (!idle && !writable(mux->fd))
				break;
			KelRpc *r = &slot[asked % kWindow];
			r->next = r->prev = nullptr;
			r->p = nullptr;
			r->sent = 0;
			Asked a = askone(r, tx[asked], idle);
			if (a == Asked::busy)
				break;
			out[asked % kWindow] = a == Asked::sent;
			if (a == Asked::failed && err[0] == '\0')
				kel_rerrstr(err, sizeof err);
			asked++;
		}
		uint32_t i = finished++;
		if (!out[i % kWindow])
			continue;
		rx[i] = finish(mux, &slot[i % kWindow]);
		if (rx[i] == nullptr && err[0] == '\0')
			kel_rerrstr(err, sizeof err);
	}
	if (err[0] != '\0')
		kel_werrstr("%s", err);
}

} // namespace kel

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
	free(mux->wpend);
	mux->wpend = nullptr;
	mux->npend = 0;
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
	auto write = [&] {
		tx->tag = static_cast<uint16_t>(r.tag);
		return writemsg(mux, tx);
	};
	if (sendrpc(&r, write, [](bool) { return false; }) < 0)
		return nullptr;
	Fcall *p = finish(mux, &r);
	qunlock(&mux->lk);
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
