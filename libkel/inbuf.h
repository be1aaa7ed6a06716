// inbuf.h: the input buffer and its framing. Private to the library.
#ifndef KEL_INBUF_H
#define KEL_INBUF_H

#include <cstdint>

#include "kel.h"
#include "mux.h"

namespace kel {

enum class Recv {
	got,
	quiet, // nothing there yet
	lost   // end of stream, or a failed read
};

// As the role holder, without lk: reads whatever has arrived behind what
// is already buffered, without blocking.
Recv fill(KelClient *mux);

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
