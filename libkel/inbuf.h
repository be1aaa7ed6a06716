// inbuf.h: the input buffer and its framing. Private to the library.
#ifndef KEL_INBUF_H
#define KEL_INBUF_H

#include <cstdint>

#include "kel.h"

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
Frame frame(KelClient *mux, uint8_t **m, uint32_t *size);

// As the role holder: true when part of a message has arrived and the rest
// has not, so the stream is between two boundaries.
bool midmessage(const KelClient *mux);

// Little-endian fields by their whole width.
inline uint32_t
get32(const uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace kel

#endif
