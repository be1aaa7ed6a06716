// outq.h: the ordered output queue. Private to the library.
#ifndef KEL_OUTQ_H
#define KEL_OUTQ_H

#include "kel.h"
#include "mux.h"

namespace kel {

// With lk held. Appends o to the queue.
inline void
post(KelClient *mux, Out *o)
{
	KelMuxState *s = mux->mx;
	o->next = nullptr;
	o->off = 0;
	o->queued = true;
	if (s->tail != nullptr)
		s->tail->next = o;
	else
		s->head = o;
	s->tail = o;
}

// With lk held. Writes queued bytes, in order, as long as the socket takes
// them without blocking and nobody else is writing; lk is let go while a
// write is under way. A write that fails gives the connection up.
void push(KelClient *mux);

// With lk held. Takes o, which no write has started, out of the queue.
void unqueue(KelClient *mux, Out *o);

// With lk held, for a connection given up: empties the queue and wakes the
// owners of what was in it.
void discard(KelClient *mux);

// With lk held. Waits until no write is under way on o's bytes.
void waitout(KelClient *mux, Out *o);

// With lk held. True when the role holder should wait for the socket to
// take bytes: some are queued and nobody is writing them.
inline bool
wantout(const KelClient *mux)
{
	return mux->mx->head != nullptr && !mux->mx->writing;
}

// With lk held. Breaks the role holder's poll if it waits without POLLOUT,
// so that it looks at the queue again.
void kick(KelClient *mux);

} // namespace kel

#endif
