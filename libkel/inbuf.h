// inbuf.h: the input buffer and its framing. Private to the library.
#ifndef KEL_INBUF_H
#define KEL_INBUF_H

#include <algorithm>
#include <cstdint>
#include <sys/types.h>

#include "kel.h"
#include "mux.h"

namespace kel {

enum class Recv {
	got,
	quiet, // nothing there yet
	lost,  // end of stream, or a failed read
	again  // interrupted: read again (within fill only)
};

// fill's rarer steps: moving a partial message to the front, and a read
// that brought nothing.
void compact(KelClient *mux);
Recv notread(ssize_t n);

// What a read takes just after an Rread was received in place (mux.cpp),
// so that the next large one, too, is read mostly into its own buffer:
// room for many small replies, and little of a large one.
constexpr uint32_t kPeek = 4096;

// As the role holder, without lk: reads whatever has arrived behind what
// is already buffered, without blocking.
inline Recv
fill(KelClient *mux)
{
	if (mux->rnext > 0)
		compact(mux);
	uint32_t cap = mux->rcap > mux->rmsg.size ? mux->rcap : mux->rmsg.size;
	if (mux->mx->peek) {
		mux->mx->peek = false;
		cap = std::min(cap, mux->rhave + kPeek);
	}
	for (;;) {
		if (mux->rhave >= cap)
			return Recv::lost;
		ssize_t n = kel_thread->read(mux->fd, mux->rmsg.data + mux->rhave, cap - mux->rhave);
		if (n > 0) {
			mux->rhave += static_cast<uint32_t>(n);
			return Recv::got;
		}
		Recv r = notread(n);
		if (r != Recv::again)
			return r;
	}
}

// As the role holder, without lk: reads up to want bytes of a message's
// rest into at, as many as have arrived, without blocking; *n: how many.
inline Recv
readinto(KelClient *mux, char *at, uint32_t want, uint32_t *n)
{
	*n = 0;
	while (*n < want) {
		ssize_t k = kel_thread->read(mux->fd, at + *n, want - *n);
		if (k > 0) {
			*n += static_cast<uint32_t>(k);
			continue;
		}
		Recv r = notread(k);
		if (r == Recv::again)
			continue;
		if (r == Recv::lost || *n == 0)
			return r;
		break;
	}
	return Recv::got;
}

enum class Frame {
	whole,
	partial, // wait for more
	bad      // a size that cannot be: the stream is off its boundary
};

// As the role holder: the next whole message buffered, at *m, size bytes.
inline Frame
frame(KelClient *mux, uint8_t **m, uint32_t *size)
{
	uint32_t have = mux->rhave - mux->rnext;
	if (have < 4) {
		if (have == 0)
			mux->rnext = mux->rhave = 0;
		return Frame::partial;
	}
	uint8_t *p = mux->rmsg.data + mux->rnext;
	uint32_t n = getle<uint32_t>(p);
	if (n < 7 || n > mux->rmsg.size)
		return Frame::bad;
	if (have < n)
		return Frame::partial;
	mux->rnext += n;
	*m = p;
	*size = n;
	return Frame::whole;
}

// As the role holder: true when part of a message has arrived and the rest
// has not, so the stream is between two boundaries.
inline bool
midmessage(const KelClient *mux)
{
	return mux->rhave > mux->rnext;
}

} // namespace kel

#endif
