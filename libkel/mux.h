// mux.h: what the multiplexer's files share: a request and its message,
// the connection's private state, and the steps of a request's life.
// Private to the library.
//
// A request is tagged (tag.cpp), its bytes queued in order and written as
// the socket takes them (outq.cpp), its reply read into the input buffer
// and framed (inbuf.cpp) by whichever caller holds the reading role and
// handed to it (mux.cpp); a file read keeps several in flight (window.cpp).
// Everything here is called with the connection's lk held unless it says
// otherwise.
#ifndef KEL_MUX_H
#define KEL_MUX_H

#include <cstdint>
#include <cstring>

#include "codec.h"
#include "kel.h"

namespace kel {

// One message in the output queue: n bytes at p, of which off are written.
// The bytes belong to the caller, who waits until they are out or
// withdrawn.
struct Out {
	Out *next = nullptr;
	const uint8_t *p = nullptr;
	uint32_t n = 0;
	uint32_t off = 0;
	KelRpc *rpc = nullptr; // marked sent once all n bytes are out
	bool queued = false;
	bool busy = false; // being written with lk let go: neither moved nor freed
};

// A request on its caller's stack: the record the tag and the ring know,
// its message, and, when set, where a reply other than a delivered Rread
// is decoded (else it is allocated).
struct Request {
	KelRpc rpc;
	Out out;
	Fcall *into = nullptr;
	// Rread, Rwrite or Rstat: a reply of this type is taken without
	// decoding, its count into rpc.count and an Rread's data or an Rstat's
	// entry straight into rpc.dst.
	uint8_t counted = 0;
};

// A request nobody waits for (rpc.async set): its caller went on once it
// was queued. It lives on the heap with its bytes; whichever role holder
// reads its reply drops the reply, releases the tag and calls gone(mux,
// arg, true), with lk held. Its memory goes once no write holds its bytes
// any more (on the spent list until then).
struct Detached {
	Request q;
	uint8_t msg[16];
	void (*gone)(KelClient *mux, void *arg, bool answered);
	void *arg;
	Detached *next; // on the spent list
};

} // namespace kel

// The state behind KelClient.mx, under lk.
struct KelMuxState {
	kel::Out *head = nullptr; // the output queue, oldest first; only head may be part-written
	kel::Out *tail = nullptr;
	bool writing = false;   // a caller writes queued bytes with lk let go
	bool polling = false;   // the role holder waits in poll without POLLOUT
	bool kicked = false;    // kickfd has been written since it last looked
	bool waitwrite = false; // a caller waits on tagrend for a write to end
	int kickfd = -1;        // an eventfd that breaks the role holder's poll
	// Answered requests whose callers are yet to be woken: the role holder
	// wakes a few, and each caller woken wakes a few more, so that no one
	// thread makes every wake-up of a batch of replies.
	KelRpc *pend[64] = {};
	int npend = 0;
	// kel_settrace's: called with every message as it goes out or comes in.
	void (*trace)(void *arg, int out, const uint8_t *msg, uint32_t n) = nullptr;
	void *tracearg = nullptr;
	kel::Detached *spent = nullptr; // answered detached requests, freed once no write holds them
	// An Rread whose data is read from the socket straight into its
	// request's buffer (mux.cpp), got of its count bytes so far; its header
	// waits in rmsg meanwhile. Its owner leaves only once no read into its
	// buffer is under way (receiving; waitrecv: it waits on tagrend).
	KelRpc *into = nullptr;
	uint32_t got = 0;
	uint32_t count = 0;
	bool receiving = false;
	bool waitrecv = false;
	bool peek = false; // the next read takes a little: another such Rread may follow
};

namespace kel {

constexpr int32_t kForever = -1;

// Shows a message to kel_settrace's function, if one is set.
inline void
traced(KelClient *mux, int out, const uint8_t *m, uint32_t n)
{
	KelMuxState *s = mux->mx;
	if (s->trace != nullptr) [[unlikely]]
		s->trace(s->tracearg, out, m, n);
}

// Takes lk, trying a few times before sleeping for it: it is held only
// briefly, and a thread put to sleep for it costs two context switches.
void acquirebusy(KelMutex *lk);

inline void
acquire(KelMutex *lk)
{
	KelThread *t = kel_thread;
	if (t->canlock == nullptr || !t->canlock(lk))
		acquirebusy(lk);
}

// Holds lk for one scope, taken with acquire.
class Held {
public:
	explicit Held(KelMutex *m) : m_(m) { acquire(m_); }
	~Held() { kel_thread->unlock(m_); }
	Held(const Held &) = delete;
	Held &operator=(const Held &) = delete;

private:
	KelMutex *m_;
};

// What is left until a deadline (on nowms's clock; 0 once it has passed).
int32_t left(int64_t deadline);

// A deadline kel_settimeout's timeout from now, or 0 (none).
int64_t deadlineof(KelClient *mux);

// The table that made the calling thread's rendezvous, and the
// rendezvous's object: null until makesleeper makes them.
extern constinit thread_local KelThread *sleeptable;
extern constinit thread_local void *sleepaux;

// Makes the calling thread's rendezvous with the table in force; -1 with
// "can't initialise lock" when the table cannot make one.
int makesleeper();

// Binds q to mux and to the calling thread's rendezvous; -1 with "can't
// initialise lock" when the table cannot make one. Without lk.
inline int
initrequest(KelClient *mux, Request *q)
{
	if (sleeptable != kel_thread && makesleeper() < 0)
		return -1;
	KelRpc *r = &q->rpc;
	r->mux = mux;
	r->next = r->prev = nullptr;
	r->r.mutex = &mux->lk;
	r->r.aux = sleepaux;
	r->p = nullptr;
	r->waiting = 1;
	r->async = 0;
	r->sent = 0;
	r->dst = nullptr;
	r->dstlen = 0;
	r->count = 0;
	// tag is set by gettag; the rest of out by start.
	q->out.queued = false;
	q->out.busy = false;
	q->out.rpc = r;
	return 0;
}

// Tags q (waiting for a tag until deadline, 0: for ever, unless told not
// to wait), sets the tag into its n bytes at msg, joins it to the ring of
// unanswered requests and queues the bytes; push (outq.h) then writes what
// the socket takes. 0, or -1 with the error text set and nothing left
// behind.
int start(KelClient *mux, Request *q, uint8_t *msg, uint32_t n, int64_t deadline, bool wait = true);

// Waits for q's reply until deadline (0: for ever), flushing it when late,
// and retires q, handing the reading role to heir (another request of the
// same caller) if q held it. The reply, or null with the error text set
// ("timed out", "unexpected eof").
Fcall *finish(KelClient *mux, Request *q, int64_t deadline, KelRpc *heir = nullptr);

// A request of one message, its whole life: takes lk, starts q with the n
// bytes at msg, writes them and waits for the reply until the connection's
// deadline, and lets lk go. finish's result. Without lk.
Fcall *call(KelClient *mux, Request *q, uint8_t *msg, uint32_t n);

// kel_muxrpc, decoding the reply into rx when rx is given (else into a
// new record); rx may be tx, which is packed before it is sent. The reply,
// or null with the error text set. Without lk.
Fcall *muxcall(KelClient *mux, Fcall *tx, Fcall *rx);

// Sends the n requests tx[0, n) with many in flight at once, as one
// caller, and waits for every reply: rx[i] is tx[i]'s reply (release with
// kel_freefcall and free), or null when it could not be sent or no reply
// came; the error text is then the first such failure's. Each tx[i] gets
// its tag set. No tag or reply is left behind. Without lk.
void muxrpcs(KelClient *mux, Fcall *const *tx, Fcall **rx, uint32_t n);

// The reply of an Rread whose data went straight to its caller's buffer.
extern Fcall delivered;

// Releases a decoded reply that finish returned.
void dropdecoded(Request *q, Fcall *f);

// Releases a reply that finish returned.
inline void
dropreply(Request *q, Fcall *f)
{
	if (f != nullptr && f != &delivered)
		dropdecoded(q, f);
}

// Sends the n bytes at msg (at most 16, a whole message) as a detached
// request: tags it (waiting for a tag as any request does), queues it and
// writes what the socket takes, and returns without waiting for the reply;
// gone(mux, arg, true) is called when it comes. Bytes the socket did not
// take go out with the next request's. 0, or -1 with the error text set
// and nothing sent (gone is then never called). Without lk.
int detach(KelClient *mux, const uint8_t *msg, uint32_t n,
	   void (*gone)(KelClient *mux, void *arg, bool answered), void *arg);

// For a caller waiting for a tag while every one is out and nobody holds
// the reading role: the requests out are all detached, and their replies
// come back only to a role holder. Holds the role, reading and writing for
// everyone, until a tag is free, the connection dies or ms (kForever: no
// bound) have passed, and then hands it on.
void readfortag(KelClient *mux, int32_t ms);

// Frees the detached requests still unanswered, calling gone(mux, arg,
// false) for each, and the spent ones: for a client being freed, which no
// call is inside. Without lk.
void dropdetached(KelClient *mux);

// Gives the connection up: shuts it down and releases every waiting
// caller; every later request fails with "unexpected eof".
void hangup(KelClient *mux);

} // namespace kel

#endif
