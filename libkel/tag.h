// tag.h: the tag pool. Private to the library.
#ifndef KEL_TAG_H
#define KEL_TAG_H

#include <cstdint>

#include "kel.h"

namespace kel {

// With lk held. Gives r a tag no other outstanding request carries, growing
// the wait table as the tag window allows. With every tag in use it waits
// for one until deadline (0: for ever), unless told not to wait. The tag,
// or -1 with the error text set: "unexpected eof" (the connection died),
// "timed out", "out of memory", "no free tag" (not waiting).
int gettag(KelClient *mux, KelRpc *r, int64_t deadline, bool wait = true);

// With lk held. Releases r's tag and wakes the callers waiting for one.
void releasetag(KelClient *mux, KelRpc *r);

// With lk held. The request holding tag, or null.
inline KelRpc *
tagged(KelClient *mux, uint16_t tag)
{
	uint32_t i = static_cast<uint32_t>(tag - mux->mintag);
	return i < mux->mwait ? mux->p9wait[i] : nullptr;
}

} // namespace kel

#endif
