// tag.h: the tag pool. Private to the library.
#ifndef KEL_TAG_H
#define KEL_TAG_H

#include <cstdint>

#include "kel.h"
#include "outq.h"

namespace kel {

// With lk held. Gives r a tag no other outstanding request carries, growing
// the wait table as the tag window allows. With every tag in use it waits
// for one until deadline (0: for ever), unless told not to wait. The tag,
// or -1 with the error text set: "unexpected eof" (the connection died),
// "timed out", "out of memory", "no free tag" (not waiting).
int gettag(KelClient *mux, KelRpc *r, int64_t deadline, bool wait = true);

// gettag once the entry released last is taken or the table is full.
int gettagslow(KelClient *mux, KelRpc *r, int64_t deadline, bool wait);

// gettag's common case inline: the entry released last is free.
inline int
gettag(KelClient *mux, KelRpc *r, int64_t deadline, bool wait)
{
	uint32_t i = mux->freetag;
	if (mux->nwait == mux->mwait || i >= mux->mwait || mux->p9wait[i] != nullptr)
		return gettagslow(mux, r, deadline, wait);
	mux->nwait++;
	mux->p9wait[i] = r;
	r->tag = i + static_cast<uint32_t>(mux->mintag);
	return static_cast<int>(r->tag);
}

// Stops the program: r's entry in the wait table is not r.
[[noreturn]] void badtag();

// With lk held. Releases r's tag and wakes the callers waiting for one.
inline void
releasetag(KelClient *mux, KelRpc *r)
{
	uint32_t i = r->tag - static_cast<uint32_t>(mux->mintag);
	if (i >= mux->mwait || mux->p9wait[i] != r)
		badtag();
	mux->p9wait[i] = nullptr;
	mux->freetag = i;
	// Callers wait for a tag only while every one is in use and the table
	// cannot grow, so only the release that ends that wakes them, all of
	// them: each tries again, and sleeps until the table next frees up.
	// A caller reading for a tag (readfortag) waits in poll, not there.
	if (mux->nwait-- == mux->mwait && mux->mwait >= static_cast<uint32_t>(mux->maxtag - mux->mintag)) {
		kel_thread->wakeall(&mux->tagrend);
		kick(mux);
	}
}

// With lk held. The request holding tag, or null.
inline KelRpc *
tagged(KelClient *mux, uint16_t tag)
{
	uint32_t i = static_cast<uint32_t>(tag - mux->mintag);
	return i < mux->mwait ? mux->p9wait[i] : nullptr;
}

} // namespace kel

#endif
