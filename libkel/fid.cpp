// fid.cpp: a connection's pool of fid records. A fid given back is reused
// before a new number is made, so a long-lived mount keeps its numbers low;
// the highest number is freed outright, so the pool shrinks as it empties.
#include <cstdlib>

#include "fid.h"
#include "kel.h"
#include "thread.h"

namespace kel {

KelCFid *
getfid(KelClient *c)
{
	Locked hold(&c->lk);
	KelCFid *f = c->freefid;
	if (f != nullptr) {
		c->freefid = f->next;
	} else {
		f = static_cast<KelCFid *>(kel_emallocz(sizeof *f));
		f->client = c;
		if (kel_thread->initmutex(&f->iolock) != 0) {
			std::free(f);
			kel_werrstr("can't initialise lock");
			return nullptr;
		}
		f->fid = ++c->lastfid;
	}
	f->next = nullptr;
	f->p9open = 0;
	return f;
}

void
putfid(KelCFid *f)
{
	KelClient *c = f->client;
	Locked hold(&c->lk);
	if (f->fid == c->lastfid) {
		c->lastfid--;
		kel_thread->mdestroy(&f->iolock);
		std::free(f);
	} else {
		f->next = c->freefid;
		c->freefid = f;
	}
}

void
retire(KelCFid *f)
{
	kel_thread->mdestroy(&f->iolock);
	std::free(f);
}

} // namespace kel
