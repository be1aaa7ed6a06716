// mux.cpp: the request multiplexer: many threads, one connection.
//
// There is no reader thread. A caller tags its request, queues its bytes
// and writes what the socket takes at once (outq.cpp); then, if nobody
// holds the reading role, it takes it, else it sleeps until its reply comes
// or the role is handed to it. The role holder is the only thread that
// waits on the socket: it polls for reading, and for writing while bytes
// are queued, with its deadline as the timeout; it writes queued bytes as
// the socket drains, reads replies in batches (inbuf.cpp), the data of a
// large Rread straight into its caller's buffer, and wakes only their
// owners. When its own reply has come it hands the role to another
// waiting request and returns. So no thread ever blocks in a write, and a
// server that writes each reply before it reads the next request is always
// read while the client has bytes for it. A request that finds no other tag
// out (the one caller of most programs) skips the queue: it writes its
// message, takes the role and reads its reply in one pass (alone).
//
// With a deadline (kel_settimeout) a late request is withdrawn if none of
// its bytes is out, flushed (a Tflush for its tag, with a further deadline
// for the Rflush) if all are, and the connection is given up if only part
// of it is, or if part of a reply has come and the rest has not: in both
// the stream is off its message boundary. Once given up (end of stream, a
// message that cannot be decoded, a failed write, a server taken as dead,
// kel_hangup) the connection is shut down and marked dead, and every
// waiting and later request fails at once.
//
// Locks: lk guards the tag table, the ring of unanswered requests, the
// role, the output queue, the deadline, the dead mark and every request's
// reply. Only the role holder touches rmsg, rnext and rhave, and only the
// writing caller touches wmsg's bytes, so neither needs a lock of its own.
// Every request of one thread sleeps on the thread's own condition object,
// made once per thread table.
#include "mux.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "inbuf.h"
#include "outq.h"
#include "tag.h"
#include "thread.h"

namespace {

using kel::nowms;
using kel::Out;

constexpr int kFanout = 2; // callers each woken caller wakes
using kel::Request;

void
qlock(KelMutex *m)
{
	kel::acquire(m);
}

void
qunlock(KelMutex *m)
{
	kel_thread->unlock(m);
}

// ---- Sleeping places ---------------------------------------------------------

// Role holders wake the owners of replies after letting lk go; meanwhile a
// woken caller may already have returned. A thread's rendezvous is
// destroyed only once no such wake is under way.
std::atomic<int> waking{0};

// The calling thread's condition object, made with the table in force and
// destroyed by that table when the thread ends; tests swap tables, so one
// made by another table is replaced. kel::sleeptable and kel::sleepaux
// mirror it for initrequest, which looks at them on every request.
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
		kel::sleeptable = nullptr;
		kel::sleepaux = nullptr;
	}
};
thread_local Sleeper sleeper;

// Two requests of the same caller share its rendezvous.
bool
samecaller(const KelRpc *a, const KelRpc *b)
{
	return a != nullptr && a->r.aux == b->r.aux;
}

// The owners of the replies of one read, woken once lk is let go.
struct Wakes {
	int n = 0;
	KelRendez r[64] = {};
};
constinit thread_local Wakes wakes;

void
towake(KelRpc *w)
{
	if (wakes.n < static_cast<int>(std::size(wakes.r)))
		wakes.r[wakes.n++] = w->r;
	else
		kel_thread->wake(&w->r);
}

// Moves up to n answered callers from the pending list to the wake list.
inline void
takepending(KelClient *mux, int n)
{
	KelMuxState *s = mux->mx;
	while (n-- > 0 && s->npend > 0)
		towake(s->pend[--s->npend]);
}

// A caller about to return takes its request off the pending list, where a
// caller woken otherwise (a timed sleep, a spurious wake) may have left it.
void
unpend(KelClient *mux, KelRpc *r)
{
	KelMuxState *s = mux->mx;
	for (int i = 0; i < s->npend; i++)
		if (s->pend[i] == r) {
			s->pend[i] = s->pend[--s->npend];
			return;
		}
}

// Wakes the owners of the replies just handed out with lk let go, so that
// they do not wake only to wait for it.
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

// ---- The ring of unanswered requests --------------------------------------------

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
dequeue(KelRpc *r)
{
	r->next->prev = r->prev;
	r->prev->next = r->next;
	r->next = nullptr;
	r->prev = nullptr;
}

// Hands the role to the newest unanswered request of another caller and
// wakes it to take it up; with none, the next caller to wait takes it.
void
electmuxer(KelClient *mux, const KelRpc *except)
{
	for (KelRpc *rpc = mux->p9sleep.next; rpc != &mux->p9sleep; rpc = rpc->next) {
		if (rpc->async == 0 && !samecaller(except, rpc)) {
			mux->muxer = rpc;
			kel_thread->wake(&rpc->r);
			return;
		}
	}
	mux->muxer = nullptr;
}
// ---- Handing replies out -----------------------------------------------------

void
freereply(Fcall *f)
{
	kel_freefcall(f);
	free(f);
}

Request *
requestof(KelRpc *r)
{
	return reinterpret_cast<Request *>(r);
}

// The role holder does not wake itself: it is running.
inline void
handover(KelClient *mux, KelRpc *w, Fcall *f)
{
	w->p = f;
	dequeue(w);
	if (samecaller(mux->muxer, w))
		return;
	KelMuxState *s = mux->mx;
	if (s->npend < static_cast<int>(std::size(s->pend)))
		s->pend[s->npend++] = w;
	else
		towake(w);
}

// The request waiting for tag, or null with a line on standard error.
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

// Frees the spent detached requests whose bytes no write holds.
void
sweep(KelMuxState *s)
{
	kel::Detached **pp = &s->spent;
	while (kel::Detached *d = *pp) {
		if (d->q.out.queued || d->q.out.busy) {
			pp = &d->next;
			continue;
		}
		*pp = d->next;
		free(d);
	}
}

// The reply to a detached request: nobody waits for it, so it is dropped
// here, and the request's tag goes back. A writer may still be finishing
// with its bytes (a reply can come before the write that sent the request
// has marked it out): its memory waits on the spent list until then.
void
settle(KelClient *mux, KelRpc *w, Fcall *f)
{
	freereply(f);
	dequeue(w);
	kel::releasetag(mux, w);
	auto *d = reinterpret_cast<kel::Detached *>(w);
	d->gone(mux, d->arg, true);
	d->next = mux->mx->spent;
	mux->mx->spent = d;
	sweep(mux->mx);
}

// Takes an Rread, Rwrite or Rstat for a file read, write or stat that
// waits for it without decoding it: the count, and an Rread's data or an
// Rstat's entry copied straight into the caller's buffer. False when the
// message is not such a reply; an Rstat whose entry does not fit the
// buffer is left to be decoded whole.
inline bool
deliver(KelClient *mux, const uint8_t *m, uint32_t size)
{
	constexpr uint32_t hdr = 4 + 1 + 2 + 4;
	constexpr uint32_t stathdr = 4 + 1 + 2 + 2;
	uint8_t type = m[4];
	if (type != Rread && type != Rwrite && type != Rstat)
		return false;
	if (size < (type == Rstat ? stathdr : hdr))
		return false;
	KelRpc *w = kel::tagged(mux, static_cast<uint16_t>(m[5] | m[6] << 8));
	if (w == nullptr || w->prev == nullptr || requestof(w)->counted != type)
		return false;
	if (type == Rstat) {
		uint32_t n = kel::getle<uint16_t>(m + 7);
		if (n != size - stathdr || n > w->dstlen)
			return false;
		w->count = n;
		std::memcpy(w->dst, m + stathdr, n);
		handover(mux, w, &kel::delivered);
		return true;
	}
	uint32_t count = kel::getle<uint32_t>(m + 7);
	if (type == Rwrite ? size != hdr : count != size - hdr)
		return false;
	w->count = count;
	// One longer than asked fails the read; nothing of it is copied.
	if (type == Rread && count <= w->dstlen)
		std::memcpy(w->dst, m + hdr, count);
	handover(mux, w, &kel::delivered);
	return true;
}

// Hands one whole message to the request with its tag, or drops it with a
// line on standard error. False when it cannot be decoded.
bool
dispatch(KelClient *mux, uint8_t *m, uint32_t size)
{
	// Some 9P2000.L servers send every error as an Rerror with an
	// Rlerror's body, a 4-byte errno: read it as the Rlerror it is.
	if (mux->dotl && m[4] == Rerror && size == 7 + 4)
		m[4] = Rlerror;
	KelRpc *w = kel::tagged(mux, static_cast<uint16_t>(m[5] | m[6] << 8));
	Fcall *into = w != nullptr && w->prev != nullptr ? requestof(w)->into : nullptr;
	Fcall *f = into != nullptr ? into : static_cast<Fcall *>(kel_emallocz(sizeof(Fcall)));
	KelMsg msg = kel_message(m, size, KEL_UNPACK);
	uint32_t n = kel_msg2fcall(&msg, f);
	// A server sends replies only: a message of a request's type is passed
	// on as a mismatch, with nothing left for its taker to free.
	if (f->type % 2 == 0)
		kel_freedecoded(f);
	if (n == 0) {
		if (f != into)
			free(f);
		return false;
	}
	w = owner(mux, f->tag);
	if (w != nullptr && w->async) [[unlikely]]
		settle(mux, w, f);
	else if (w != nullptr)
		handover(mux, w, f);
	else if (f == into)
		kel_freefcall(f);
	else
		freereply(f);
	return true;
}

// ---- Rreads received in place -------------------------------------------------

constexpr uint32_t kRreadHdr = 4 + 1 + 2 + 4; // size type tag count

// The request whose Rread has begun to arrive at the front of the buffer,
// when its data is better read from the socket straight into the
// request's buffer than through rmsg: much of it is still to come, and it
// fits. Null otherwise, and while traced (a trace is shown whole
// messages).
KelRpc *
receiver(KelClient *mux)
{
	uint32_t have = mux->rhave - mux->rnext;
	if (have < kRreadHdr || mux->mx->into != nullptr || mux->mx->trace != nullptr)
		return nullptr;
	const uint8_t *m = mux->rmsg.data + mux->rnext;
	uint32_t size = kel::getle<uint32_t>(m);
	uint32_t count = kel::getle<uint32_t>(m + 7);
	if (m[4] != Rread || size > mux->rmsg.size || count != size - kRreadHdr || size - have < kel::kPeek)
		return nullptr;
	KelRpc *w = kel::tagged(mux, static_cast<uint16_t>(m[5] | m[6] << 8));
	if (w == nullptr || w->prev == nullptr || w->async || requestof(w)->counted != Rread
	    || count > w->dstlen)
		return nullptr;
	return w;
}

// With lk held, once the Rread received in place is whole: hands it over.
void
received(KelClient *mux)
{
	KelMuxState *s = mux->mx;
	KelRpc *w = s->into;
	mux->rnext += kRreadHdr;
	s->into = nullptr;
	s->peek = true;
	w->count = s->count;
	handover(mux, w, &kel::delivered);
}

// Begins receiving w's Rread in place: the data buffered behind its header
// (all that is buffered: the message is not whole) goes to w's buffer,
// and the header alone stays, so that the stream shows as mid-message.
// The role holder's next reads go to w's buffer until it is whole.
void
receiveinto(KelClient *mux, KelRpc *w)
{
	KelMuxState *s = mux->mx;
	uint32_t have = mux->rhave - mux->rnext - kRreadHdr;
	std::memcpy(w->dst, mux->rmsg.data + mux->rnext + kRreadHdr, have);
	mux->rhave = mux->rnext + kRreadHdr;
	s->into = w;
	s->got = have;
	s->count = kel::getle<uint32_t>(mux->rmsg.data + mux->rnext + 7);
}

// For a request leaving while its Rread is received in place: the rest
// of it cannot be told from the next message, so the connection is given
// up, and the request waits until no read into its buffer is under way.
void
abandoninto(KelClient *mux)
{
	KelMuxState *s = mux->mx;
	kel::hangup(mux);
	while (s->receiving) {
		s->waitrecv = true;
		kel_thread->sleep(&mux->tagrend);
	}
	s->into = nullptr;
}

// Hands out every whole message that has arrived. A size that cannot be,
// or a message that cannot be decoded, leaves the stream off a message
// boundary: the connection is given up.
[[gnu::always_inline]] inline void
handout(KelClient *mux)
{
	uint8_t *m;
	uint32_t size;
	for (;;) {
		kel::Frame f = kel::frame(mux, &m, &size);
		if (f == kel::Frame::partial) {
			if (KelRpc *w = receiver(mux); w != nullptr)
				receiveinto(mux, w);
			return;
		}
		if (f == kel::Frame::whole)
			kel::traced(mux, 0, m, size);
		if (f == kel::Frame::whole && deliver(mux, m, size))
			continue;
		if (f == kel::Frame::bad || !dispatch(mux, m, size)) {
			kel::hangup(mux);
			return;
		}
	}
}

// ---- The reading role ----------------------------------------------------------

void
drainkick(KelMuxState *s)
{
	uint64_t n;
	if (s->kicked && read(s->kickfd, &n, sizeof n) < 0 && errno != EAGAIN)
		return;
	s->kicked = false;
}

// As the role holder: writes what is queued and the socket takes, then
// waits at most ms (or for ever) for the socket to have something to read
// or room to write, and hands out whatever arrived. lk is let go meanwhile.
[[gnu::always_inline]] inline void
readone(KelClient *mux, int32_t ms)
{
	KelMuxState *s = mux->mx;
	if (s->head != nullptr)
		kel::push(mux);
	if (mux->dead)
		return;
	short events = POLLIN;
	if (kel::wantout(mux))
		events |= POLLOUT;
	s->polling = (events & POLLOUT) == 0;
	// While an Rread is received in place, reads go to its buffer.
	char *at = nullptr;
	uint32_t want = 0, n = 0;
	if (s->into != nullptr) {
		at = s->into->dst + s->got;
		want = s->count - s->got;
		s->receiving = true;
	}
	qunlock(&mux->lk);
	struct pollfd p[2] = {{mux->fd, events, 0}, {s->kickfd, POLLIN, 0}};
	kel::Recv got = kel::Recv::quiet;
	if (poll(p, 2, ms) > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
		got = at != nullptr ? kel::readinto(mux, at, want, &n) : kel::fill(mux);
	qlock(&mux->lk);
	s->polling = false;
	drainkick(s);
	if (at != nullptr) {
		s->receiving = false;
		if (s->waitrecv) {
			s->waitrecv = false;
			kel_thread->wakeall(&mux->tagrend);
		}
		if (s->into != nullptr && !mux->dead && (s->got += n) == s->count)
			received(mux);
	}
	if (got == kel::Recv::lost)
		kel::hangup(mux);
	else if (got == kel::Recv::got)
		handout(mux);
	takepending(mux, kFanout);
	if (wakes.n > 0)
		wakeowners(mux);
}

// True once q is answered and its bytes are all out, or the connection died.
bool
done(KelClient *mux, const Request *q)
{
	return mux->dead || (q->rpc.p != nullptr && !q->out.queued);
}

// Waits until q is done, reading and writing for everyone whenever the
// role is free or comes to one of the caller's requests. False when the
// deadline (0: none) passed first.
bool
await(KelClient *mux, Request *q, int64_t deadline)
{
	KelRpc *r = &q->rpc;
	while (!done(mux, q)) {
		int32_t ms = kel::kForever;
		if (deadline != 0 && (ms = kel::left(deadline)) == 0)
			return false;
		if (mux->muxer == nullptr)
			mux->muxer = r;
		if (samecaller(mux->muxer, r))
			readone(mux, ms);
		else {
			if (ms == kel::kForever)
				kel_thread->sleep(&r->r);
			else
				kel_thread->tsleep(&r->r, ms);
			// Woken: pass the wake-ups on.
			takepending(mux, kFanout);
			if (wakes.n > 0)
				wakeowners(mux);
		}
	}
	return true;
}

// Takes q out of the ring, the queue and the tag table. A message part
// written cannot be finished once its caller leaves: the connection is
// given up first.
void
retireall(KelClient *mux, Request *q, KelRpc *heir)
{
	KelRpc *r = &q->rpc;
	kel::waitout(mux, &q->out);
	if (q->out.queued) {
		if (q->out.off > 0)
			kel::hangup(mux);
		else
			kel::unqueue(mux, &q->out);
	}
	// Its reply is part read into its buffer, which goes with it: the
	// rest cannot be told from the next message.
	if (mux->mx->into == r)
		abandoninto(mux);
	if (r->prev != nullptr)
		dequeue(r);
	if (mux->mx->npend > 0)
		unpend(mux, r);
	if (mux->muxer == r) {
		if (heir != nullptr && heir->prev != nullptr)
			mux->muxer = heir;
		else
			electmuxer(mux, r);
	}
	kel::releasetag(mux, r);
}

// retireall, with its common case inline: answered and all out, so off the
// ring and the queue already, and no wake-up of it pending.
inline void
retire(KelClient *mux, Request *q, KelRpc *heir)
{
	KelRpc *r = &q->rpc;
	if (r->prev != nullptr || q->out.queued || q->out.busy || mux->mx->npend > 0) {
		retireall(mux, q, heir);
		return;
	}
	if (mux->muxer == r) {
		if (heir != nullptr && heir->prev != nullptr)
			mux->muxer = heir;
		else
			electmuxer(mux, r);
	}
	kel::releasetag(mux, r);
}

// The request alone on the connection: no tag is out, so nobody holds the
// reading role and nothing is queued or being written. Its caller writes
// the message at once and takes the role; others who come meanwhile queue
// their requests and sleep, and it serves them as any role holder does
// until its own reply is in. Only without a deadline.
Fcall *
alone(KelClient *mux, Request *q, uint8_t *msg, uint32_t n)
{
	KelRpc *r = &q->rpc;
	uint32_t i = mux->freetag;
	mux->p9wait[i] = r;
	mux->nwait = 1;
	r->tag = i + static_cast<uint32_t>(mux->mintag);
	kel::putle<uint16_t>(msg + 5, static_cast<uint16_t>(r->tag));
	kel::traced(mux, 1, msg, n);
	enqueue(mux, r);
	mux->muxer = r;
	q->out.p = msg;
	q->out.n = n;
	ssize_t w = kel_thread->write(mux->fd, msg, n);
	if (w == static_cast<ssize_t>(n)) {
		r->sent = 1;
	} else {
		// What the socket did not take is queued, and goes out as the
		// role holder's poll finds room.
		int err = errno;
		kel::post(mux, &q->out);
		if (w > 0)
			q->out.off = static_cast<uint32_t>(w);
		else if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK)
			kel::hangup(mux);
	}
	// Nobody else can have read the reply: this caller holds the role.
	do
		readone(mux, kel::kForever);
	while (!done(mux, q));
	retire(mux, q, nullptr);
	if (r->p == nullptr)
		kel_werrstr("unexpected eof");
	return r->p;
}

// For q whose reply is late: sends a Tflush for its tag and waits a
// further ms for the Rflush, taking q's reply should it come first. When
// neither comes, or no tag is free for the flush and the reply does not
// come either, the server is taken as dead.
void
flush(KelClient *mux, Request *q, int32_t ms)
{
	Request fr;
	fr.rpc = q->rpc; // the mux and the rendezvous: whichever reply comes wakes us
	fr.rpc.next = fr.rpc.prev = nullptr;
	fr.rpc.p = nullptr;
	fr.rpc.sent = 0;
	fr.rpc.dst = nullptr;
	fr.out.rpc = &fr.rpc;
	if (kel::gettag(mux, &fr.rpc, 0, false) < 0) {
		if (!await(mux, q, kel::nowms() + ms))
			kel::hangup(mux);
		return;
	}
	// size[4] Tflush tag[2] oldtag[2]
	uint8_t m[9] = {9, 0, 0, 0, Tflush};
	m[5] = static_cast<uint8_t>(fr.rpc.tag);
	m[6] = static_cast<uint8_t>(fr.rpc.tag >> 8);
	m[7] = static_cast<uint8_t>(q->rpc.tag);
	m[8] = static_cast<uint8_t>(q->rpc.tag >> 8);
	kel::traced(mux, 1, m, sizeof m);
	fr.out.p = m;
	fr.out.n = sizeof m;
	enqueue(mux, &fr.rpc);
	kel::post(mux, &fr.out);
	kel::push(mux);
	if (!await(mux, &fr, kel::nowms() + ms))
		kel::hangup(mux);
	retire(mux, &fr, &q->rpc);
	if (fr.rpc.p != &kel::delivered && fr.rpc.p != nullptr)
		freereply(fr.rpc.p);
}

} // namespace

namespace kel {

Fcall delivered{};

// acquire once lk was found taken: a few more tries before sleeping for it.
void
acquirebusy(KelMutex *lk)
{
	if (kel_thread->canlock != nullptr)
		for (int i = 0; i < 63; i++) {
#if defined(__x86_64__) || defined(__i386__)
			__builtin_ia32_pause();
#endif
			if (kel_thread->canlock(lk))
				return;
		}
	kel_thread->lock(lk);
}

int32_t
left(int64_t deadline)
{
	int64_t ms = deadline - nowms();
	if (ms <= 0)
		return 0;
	return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

int64_t
deadlineof(KelClient *mux)
{
	return mux->timeout > 0 ? nowms() + mux->timeout : 0;
}

constinit thread_local KelThread *sleeptable = nullptr;
constinit thread_local void *sleepaux = nullptr;

int
makesleeper()
{
	sleeper.drop();
	if (kel_thread->initrendez(&sleeper.r) != 0) {
		sleeper.r = KelRendez{};
		kel_werrstr("can't initialise lock");
		return -1;
	}
	sleeper.table = kel_thread;
	sleeptable = kel_thread;
	sleepaux = sleeper.r.aux;
	return 0;
}

int
start(KelClient *mux, Request *q, uint8_t *msg, uint32_t n, int64_t deadline, bool wait)
{
	if (mux->dead) {
		kel_werrstr("unexpected eof");
		return -1;
	}
	if (gettag(mux, &q->rpc, deadline, wait) < 0)
		return -1;
	putle<uint16_t>(msg + 5, static_cast<uint16_t>(q->rpc.tag));
	traced(mux, 1, msg, n);
	q->out.p = msg;
	q->out.n = n;
	enqueue(mux, &q->rpc);
	post(mux, &q->out);
	return 0;
}

Fcall *
finish(KelClient *mux, Request *q, int64_t deadline, KelRpc *heir)
{
	KelRpc *r = &q->rpc;
	bool late = !await(mux, q, deadline);
	if (late) {
		waitout(mux, &q->out);
		// The role holder that has part of a reply cannot hand the role
		// on: nobody could tell where the next message starts.
		if (r->sent && samecaller(mux->muxer, r) && midmessage(mux))
			hangup(mux);
		else if (r->sent)
			flush(mux, q, mux->timeout);
		// Else retire withdraws it, or gives up a connection it is part
		// way out on.
	}
	retire(mux, q, heir);
	Fcall *p = r->p;
	if (p == nullptr)
		kel_werrstr(late ? "timed out" : "unexpected eof");
	return p;
}

Fcall *
call(KelClient *mux, Request *q, uint8_t *msg, uint32_t n)
{
	Held g(&mux->lk);
	if (mux->nwait == 0 && mux->timeout == 0 && !mux->dead && mux->freetag < mux->mwait)
		return alone(mux, q, msg, n);
	int64_t deadline = deadlineof(mux);
	if (start(mux, q, msg, n, deadline) < 0)
		return nullptr;
	push(mux);
	return finish(mux, q, deadline);
}

void
dropdecoded(Request *q, Fcall *f)
{
	kel_freefcall(f);
	if (f != q->into)
		free(f);
}

int
detach(KelClient *mux, const uint8_t *msg, uint32_t n, void (*gone)(KelClient *mux, void *arg, bool answered),
       void *arg)
{
	auto *d = new (kel_emallocz(sizeof(Detached))) Detached();
	std::memcpy(d->msg, msg, std::min<uint32_t>(n, sizeof d->msg));
	d->gone = gone;
	d->arg = arg;
	KelRpc *r = &d->q.rpc;
	r->mux = mux;
	r->async = 1; // never woken, never given the reading role
	d->q.out.rpc = r;
	Held g(&mux->lk);
	sweep(mux->mx);
	if (start(mux, &d->q, d->msg, n, deadlineof(mux)) < 0) {
		free(d);
		return -1;
	}
	push(mux);
	return 0;
}

void
readfortag(KelClient *mux, int32_t ms)
{
	// The role is held as a request of a caller of its own, whose
	// rendezvous no request shares and nobody sleeps on.
	static constinit thread_local KelRpc me{};
	me.mux = mux;
	me.r.aux = &me;
	mux->muxer = &me;
	int64_t deadline = ms == kForever ? 0 : nowms() + ms;
	while (!mux->dead && mux->nwait == mux->mwait) {
		int32_t wait = deadline == 0 ? kForever : left(deadline);
		if (wait == 0)
			break;
		readone(mux, wait);
	}
	if (mux->muxer == &me)
		electmuxer(mux, &me);
	// Others waiting for a tag slept while this caller read; with the role
	// free again, one of them takes it should the table still be full.
	if (mux->muxer == nullptr)
		kel_thread->wakeall(&mux->tagrend);
}

void
dropdetached(KelClient *mux)
{
	if (mux->mx == nullptr)
		return;
	Held g(&mux->lk);
	for (KelRpc *r = mux->p9sleep.next; r != &mux->p9sleep;) {
		KelRpc *next = r->next;
		if (r->async) {
			dequeue(r);
			auto *d = reinterpret_cast<Detached *>(r);
			d->gone(mux, d->arg, false);
			free(d);
		}
		r = next;
	}
	while (Detached *d = mux->mx->spent) {
		mux->mx->spent = d->next;
		free(d);
	}
}

void
hangup(KelClient *mux)
{
	if (mux->dead)
		return;
	mux->dead = 1;
	discard(mux);
	shutdown(mux->fd, SHUT_RDWR);
	kick(mux);
	for (KelRpc *rpc = mux->p9sleep.next; rpc != &mux->p9sleep; rpc = rpc->next)
		if (rpc->async == 0)
			kel_thread->wake(&rpc->r);
	kel_thread->wakeall(&mux->tagrend);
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
	if (ready == 3 && t->initrendez(&mux->tagrend) == 0) {
		// Writes must never block (see outq.cpp), and the role holder's
		// poll needs a way to be woken when bytes are queued.
		int kfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		int fl = fcntl(mux->fd, F_GETFL);
		if (kfd >= 0 && fl >= 0 && fcntl(mux->fd, F_SETFL, fl | O_NONBLOCK) == 0) {
			mux->mx = new KelMuxState;
			mux->mx->kickfd = kfd;
			return 0;
		}
		int e = errno;
		if (kfd >= 0)
			close(kfd);
		t->rdestroy(&mux->tagrend);
		while (ready > 0)
			t->mdestroy(locks[--ready]);
		mux->tagrend.aux = nullptr;
		kel_werrstr("can't prepare connection: %s", strerror(e));
		return -1;
	}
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
	if (mux->mx != nullptr) {
		close(mux->mx->kickfd);
		delete mux->mx;
		mux->mx = nullptr;
	}
	free(mux->p9wait);
	mux->p9wait = nullptr;
	mux->mwait = 0;
	mux->nwait = 0;
	mux->freetag = 0;
}

namespace {

// The packing buffer of the calling thread's request, which stays put
// until the request is out or withdrawn; it grows to the largest request
// and is freed when the thread ends.
struct PackBuf {
	uint8_t *p = nullptr;
	uint32_t cap = 0;
	~PackBuf() { free(p); }
	uint8_t *
	room(uint32_t n)
	{
		if (cap < n) {
			p = static_cast<uint8_t *>(kel_erealloc(p, n));
			cap = n;
		}
		return p;
	}
};
thread_local PackBuf packbuf;

} // namespace

namespace kel {

// kel_muxrpc, decoding the reply into rx when given (else allocating it).
Fcall *
muxcall(KelClient *mux, Fcall *tx, Fcall *rx)
{
	Request q;
	if (initrequest(mux, &q) < 0)
		return nullptr;
	q.into = rx;
	uint32_t most = mux->wmsg.size;
	KelMsg m = kel_message(packbuf.room(most), most, KEL_PACK);
	uint32_t n = kel_fcall2msg(&m, tx);
	if (n == 0) {
		kel_werrstr("request too large");
		return nullptr;
	}
	// The tag goes into tx once the request has one; when rx is tx, a
	// reply decoded there carries the same.
	q.rpc.tag = KEL_NOTAG;
	Fcall *p = call(mux, &q, m.data, n);
	if (q.rpc.tag != KEL_NOTAG)
		tx->tag = static_cast<uint16_t>(q.rpc.tag);
	return p;
}

void
muxrpcs(KelClient *mux, Fcall *const *tx, Fcall **rx, uint32_t n)
{
	constexpr uint32_t kMany = 32; // requests in flight at once
	struct Slot {
		Request q;
		uint8_t *m = nullptr; // its own bytes, as several are queued at once
		int64_t deadline = 0;
		bool out = false;
	} slot[kMany];
	for (uint32_t i = 0; i < n; i++)
		rx[i] = nullptr;
	char err[KEL_ERRMAX] = "";
	auto failed = [&err] {
		if (err[0] == '\0')
			kel_rerrstr(err, sizeof err);
	};
	uint32_t asked = 0, finished = 0;
	Held g(&mux->lk);
	while (finished < n) {
		// Wait for a tag only with nothing of ours in flight; else take
		// replies first.
		for (; asked < n && asked - finished < kMany; asked++) {
			Slot &s = slot[asked % kMany];
			bool idle = asked == finished;
			s.out = false;
			if (initrequest(mux, &s.q) < 0) {
				failed();
				continue;
			}
			uint32_t most = mux->wmsg.size;
			KelMsg m = kel_message(packbuf.room(most), most, KEL_PACK);
			uint32_t len = kel_fcall2msg(&m, tx[asked]);
			if (len == 0) {
				kel_werrstr("request too large");
				failed();
				continue;
			}
			s.m = static_cast<uint8_t *>(kel_emalloc(len));
			std::memcpy(s.m, m.data, len);
			s.deadline = deadlineof(mux);
			if (start(mux, &s.q, s.m, len, s.deadline, idle) < 0) {
				free(s.m);
				s.m = nullptr;
				if (!idle && !mux->dead)
					break;
				failed();
				continue;
			}
			tx[asked]->tag = static_cast<uint16_t>(s.q.rpc.tag);
			s.out = true;
		}
		push(mux);
		Slot &s = slot[finished % kMany];
		uint32_t i = finished++;
		if (!s.out)
			continue;
		Slot &next = slot[finished % kMany];
		KelRpc *heir = finished < asked && next.out ? &next.q.rpc : nullptr;
		rx[i] = finish(mux, &s.q, s.deadline, heir);
		if (rx[i] == nullptr)
			failed();
		free(s.m);
		s.m = nullptr;
	}
	if (err[0] != '\0')
		kel_werrstr("%s", err);
}

} // namespace kel

extern "C" Fcall *
kel_muxrpc(KelClient *mux, Fcall *tx)
{
	if (mux == nullptr || tx == nullptr) {
		kel_werrstr("bad handle");
		return nullptr;
	}
	return kel::muxcall(mux, tx, nullptr);
}

extern "C" int
kel_settimeout(KelClient *c, int32_t ms)
{
	if (c == nullptr) {
		kel_werrstr("bad handle");
		return -1;
	}
	if (ms < 0) {
		kel_werrstr("negative timeout");
		return -1;
	}
	if (ms > 0 && kel_thread->tsleep == nullptr) {
		kel_werrstr("no timed sleep in thread table");
		return -1;
	}
	kel::Locked g(&c->lk);
	c->timeout = ms;
	return 0;
}

extern "C" void
kel_settrace(KelClient *c, void (*fn)(void *arg, int out, const uint8_t *msg, uint32_t n), void *arg)
{
	if (c == nullptr)
		return;
	kel::Locked g(&c->lk);
	c->mx->trace = fn;
	c->mx->tracearg = arg;
}

extern "C" void
kel_hangup(KelClient *c)
{
	if (c == nullptr)
		return;
	kel::Locked g(&c->lk);
	kel::hangup(c);
}
