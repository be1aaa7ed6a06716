// rpc.h: the multiplexer's fast path for the file operations. Private to
// the library.
#ifndef KEL_RPC_H
#define KEL_RPC_H

#include "kel.h"

namespace kel {

// Reads count bytes of fid at offset into buf in Treads of at most iounit
// bytes, several in flight at once, each Rread's data going straight into
// buf. Stops at the first reply shorter than asked. The bytes read, or -1
// with the error text set (the server's text for an Rerror, "read reply too
// long", "received mismatched fcall", or the multiplexer's). No tag or
// reply is left behind either way.
int32_t readfid(KelClient *mux, uint32_t fid, uint32_t iounit, void *buf, int32_t count, uint64_t offset);

// Sends the n requests tx[0, n) with many in flight at once, as one
// caller, and waits for every reply: rx[i] is tx[i]'s reply (release with
// kel_freefcall and free), or null when it could not be sent or no reply
// came; the error text is then the first such failure's. Each tx[i] gets
// its tag set. No tag or reply is left behind.
void muxrpcs(KelClient *mux, Fcall *const *tx, Fcall **rx, uint32_t n);

} // namespace kel

#endif
