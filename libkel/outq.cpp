// outq.cpp: the ordered output queue.
//
// The descriptor is non-blocking, so no caller ever blocks in a write: a
// request is queued, and whoever comes first writes what is queued, with
// lk let go, until the socket takes no more; the rest waits for the
// holder of the reading role, which polls for writing as well as reading.
// Only the queue's head may be part-written, so a message's bytes are
// contiguous on the stream: a message whose first byte is out is finished
// before any other byte goes out, or the connection is given up.
//
// Small messages are gathered into wmsg and written together; a large one,
// or the rest of a part-written one, is written from its caller's bytes.
#include "outq.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "thread.h"

namespace {

using kel::Out;

constexpr int kBatch = 64; // messages gathered for one write

void
unlink(KelMuxState *s, Out *o)
{
	Out **pp = &s->head;
	Out *prev = nullptr;
	while (*pp != nullptr && *pp != o) {
		prev = *pp;
		pp = &(*pp)->next;
	}
	if (*pp == nullptr)
		return;
	*pp = o->next;
	if (s->tail == o)
		s->tail = prev;
	o->next = nullptr;
	o->queued = false;
}

// Marks the first n written bytes of the queue as out.
void
advance(KelClient *mux, size_t n)
{
	KelMuxState *s = mux->mx;
	while (n > 0 && s->head != nullptr) {
		Out *o = s->head;
		size_t rest = o->n - o->off;
		if (n < rest) {
			o->off += static_cast<uint32_t>(n);
			return;
		}
		n -= rest;
		o->off = o->n;
		unlink(s, o);
		o->rpc->sent = 1;
		// A reply that came while its request was being written waits
		// for this: its caller sleeps, or holds the role and polls.
		if (o->rpc->p != nullptr) {
			kel_thread->wake(&o->rpc->r);
			kel::kick(mux);
		}
	}
}

// The bytes of the next write: the rest of the head alone, or as many
// whole small messages as wmsg holds, copied there. Marks them busy.
size_t
gather(KelClient *mux, Out **batch, int *nb, const uint8_t **p)
{
	Out *o = mux->mx->head;
	uint32_t room = mux->wmsg.size;
	*nb = 0;
	if (o->off > 0 || o->next == nullptr || o->n > room / 2) {
		o->busy = true;
		batch[(*nb)++] = o;
		*p = o->p + o->off;
		return o->n - o->off;
	}
	size_t n = 0;
	for (; o != nullptr && *nb < kBatch && n + o->n <= room; o = o->next) {
		std::memcpy(mux->wmsg.data + n, o->p, o->n);
		n += o->n;
		o->busy = true;
		batch[(*nb)++] = o;
	}
	*p = mux->wmsg.data;
	return n;
}

} // namespace

namespace kel {

namespace {

// The common case alone: one message queued, of the one request
// outstanding, written whole under lk at the first try. False when it is
// not that case, or the write did not take it all.
bool
pushalone(KelClient *mux)
{
	KelMuxState *s = mux->mx;
	Out *o = s->head;
	if (o->next != nullptr || o->off != 0 || s->writing || mux->nwait > 1 || mux->dead)
		return false;
	ssize_t w = kel_thread->write(mux->fd, o->p, o->n);
	if (w < 0 || static_cast<size_t>(w) != o->n) {
		if (w > 0)
			advance(mux, static_cast<size_t>(w));
		else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
			hangup(mux);
		return false;
	}
	s->head = s->tail = nullptr;
	o->queued = false;
	o->off = o->n;
	o->rpc->sent = 1;
	return true;
}

} // namespace

void
push(KelClient *mux)
{
	KelMuxState *s = mux->mx;
	if (s->head != nullptr && pushalone(mux))
		return;
	while (s->head != nullptr && !s->writing && !mux->dead) {
		Out *batch[kBatch];
		int nb;
		const uint8_t *p;
		size_t n = gather(mux, batch, &nb, &p);
		// A lone request writes without letting lk go: nobody else is
		// there to wait for it, and a write never blocks.
		bool alone = mux->nwait <= 1;
		s->writing = true;
		if (!alone)
			kel_thread->unlock(&mux->lk);
		ssize_t w;
		while ((w = kel_thread->write(mux->fd, p, n)) < 0 && errno == EINTR)
			;
		int err = errno;
		if (!alone)
			kel::acquire(&mux->lk);
		s->writing = false;
		for (int i = 0; i < nb; i++)
			batch[i]->busy = false;
		if (s->waitwrite) {
			s->waitwrite = false;
			kel_thread->wakeall(&mux->tagrend);
		}
		if (mux->dead)
			return;
		if (w < 0 && err != EAGAIN && err != EWOULDBLOCK) {
			hangup(mux);
			return;
		}
		advance(mux, w < 0 ? 0 : static_cast<size_t>(w));
		if (w < 0 || static_cast<size_t>(w) < n) {
			kel::kick(mux);
			return;
		}
	}
}

void
unqueue(KelClient *mux, Out *o)
{
	unlink(mux->mx, o);
}

void
discard(KelClient *mux)
{
	KelMuxState *s = mux->mx;
	while (Out *o = s->head) {
		unlink(s, o);
		// Its reply may have come already: then it waits for this alone.
		// A detached request has nobody waiting.
		if (o->rpc->async == 0)
			kel_thread->wake(&o->rpc->r);
	}
}

void
waitout(KelClient *mux, Out *o)
{
	while (o->busy) {
		mux->mx->waitwrite = true;
		kel_thread->sleep(&mux->tagrend);
	}
}

void
kick(KelClient *mux)
{
	KelMuxState *s = mux->mx;
	if (!s->polling || s->kicked)
		return;
	uint64_t one = 1;
	if (write(s->kickfd, &one, sizeof one) == sizeof one)
		s->kicked = true;
}

} // namespace kel
