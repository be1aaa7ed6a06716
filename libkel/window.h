// window.h: file reads, writes and stats straight between the caller's
// buffer and the wire. Private to the library.
#ifndef KEL_WINDOW_H
#define KEL_WINDOW_H

#include "kel.h"

namespace kel {

// Reads count bytes of fid at offset into buf in Treads of at most iounit
// bytes, several in flight at once, each Rread's data going straight into
// buf. Stops at the first reply shorter than asked. The bytes read, or -1
// with the error text set (the server's text for an Rerror, "read reply too
// long", "received mismatched fcall", or the multiplexer's). No tag or
// reply is left behind either way.
int32_t readfid(KelClient *mux, uint32_t fid, uint32_t iounit, void *buf, int32_t count, uint64_t offset);

// readfid of count bytes, 0 < count <= iounit: one Tread.
int32_t readsmall(KelClient *mux, uint32_t fid, void *buf, uint32_t count, uint64_t offset);

// readfid with its common case, one Tread, called straight away.
inline int32_t
readfast(KelClient *mux, uint32_t fid, uint32_t iounit, void *buf, int32_t count, uint64_t offset)
{
	if (count > 0 && static_cast<uint32_t>(count) <= iounit)
		return readsmall(mux, fid, buf, static_cast<uint32_t>(count), offset);
	return readfid(mux, fid, iounit, buf, count, offset);
}

// Writes count bytes (at most msize less 24) from buf to fid at offset in
// one Twrite. The count the server acknowledged, or -1 with the error text
// set (the server's text for an Rerror, "write reply too long" when it
// acknowledges more than was sent, "received mismatched fcall", "request
// too large", or the multiplexer's).
int32_t writefid(KelClient *mux, uint32_t fid, const void *buf, uint32_t count, uint64_t offset);

// The directory entry of fid (Tstat): a new Stat, released with
// kel_freestat and then free; null with the error text set (the server's
// text for an Rerror, "malformed stat entry", "received mismatched fcall",
// or the multiplexer's). The Rstat's entry is taken straight into a buffer
// of the caller's and decoded once lk is let go.
Stat *statfid(KelClient *mux, uint32_t fid);

} // namespace kel

#endif
