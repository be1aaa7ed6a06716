// inbuf.cpp: the input buffer. rmsg.data[rnext, rhave) has arrived and is
// not yet handed out; the role holder reads as much as has arrived in one
// read, so one read may bring many replies, and a partial one waits at the
// front for the next. Only the role holder touches it.
#include "inbuf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "thread.h"

namespace kel {

Recv
fill(KelClient *mux)
{
	KelMsg *m = &mux->rmsg;
	uint32_t cap = std::max(mux->rcap, m->size);
	if (mux->rnext > 0) {
		std::memmove(m->data, m->data + mux->rnext, mux->rhave - mux->rnext);
		mux->rhave -= mux->rnext;
		mux->rnext = 0;
	}
	if (mux->rhave >= cap)
		return Recv::lost;
	for (;;) {
		ssize_t n = kel_thread->read(mux->fd, m->data + mux->rhave, cap - mux->rhave);
		if (n > 0) {
			mux->rhave += static_cast<uint32_t>(n);
			return Recv::got;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return Recv::quiet;
		return Recv::lost;
	}
}

} // namespace kel
