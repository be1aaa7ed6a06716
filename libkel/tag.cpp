// tag.cpp: the tag pool. Entry i of the wait table holds the request
// tagged mintag + i; the table grows by doubling up to the tag window, so
// a connection with few callers keeps a small one.
#include "tag.h"

#include <cstdio>
#include <cstdlib>

#include "mux.h"
#include "thread.h"

namespace {

[[noreturn]] void
tagassert(const char *what)
{
	fprintf(stderr, "libkel: assertion failed: %s\n", what);
	abort();
}

bool
grow(KelClient *mux)
{
	uint32_t mw = mux->mwait == 0 ? 1 : 2 * mux->mwait;
	void *w = realloc(mux->p9wait, mw * sizeof mux->p9wait[0]);
	if (w == nullptr)
		return false;
	mux->p9wait = static_cast<KelRpc **>(w);
	for (uint32_t i = mux->mwait; i < mw; i++)
		mux->p9wait[i] = nullptr;
	mux->freetag = mux->mwait;
	mux->mwait = mw;
	return true;
}

bool
cangrow(const KelClient *mux)
{
	return mux->mwait < static_cast<uint32_t>(mux->maxtag - mux->mintag);
}

// The free entry nearest after the one released last.
uint32_t
freeentry(const KelClient *mux)
{
	for (uint32_t k = 0; k < mux->mwait; k++) {
		uint32_t i = (mux->freetag + k) % mux->mwait;
		if (mux->p9wait[i] == nullptr)
			return i;
	}
	tagassert("free tag entry");
}

} // namespace

namespace kel {

int
gettagslow(KelClient *mux, KelRpc *r, int64_t deadline, bool wait)
{
	while (mux->nwait == mux->mwait) {
		if (mux->dead) {
			kel_werrstr("unexpected eof");
			return -1;
		}
		if (cangrow(mux)) {
			if (!grow(mux)) {
				kel_werrstr("out of memory");
				return -1;
			}
			break;
		}
		if (!wait) {
			kel_werrstr("no free tag");
			return -1;
		}
		int32_t ms = deadline == 0 ? kForever : left(deadline);
		if (ms == 0) {
			kel_werrstr("timed out");
			return -1;
		}
		if (mux->muxer == nullptr)
			readfortag(mux, ms);
		else if (ms == kForever)
			kel_thread->sleep(&mux->tagrend);
		else
			kel_thread->tsleep(&mux->tagrend, ms);
	}
	// The entry released last is most often free still.
	uint32_t i = mux->freetag;
	if (i >= mux->mwait || mux->p9wait[i] != nullptr)
		i = freeentry(mux);
	mux->nwait++;
	mux->p9wait[i] = r;
	r->tag = i + static_cast<uint32_t>(mux->mintag);
	return static_cast<int>(r->tag);
}

void
badtag()
{
	tagassert("mux->wait[i] == r");
}

} // namespace kel
