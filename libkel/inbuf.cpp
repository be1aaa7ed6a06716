// inbuf.cpp: the input buffer. rmsg.data[rnext, rhave) has arrived and is
// not yet handed out; the role holder reads as much as has arrived in one
// read, so one read may bring many replies, and a partial one waits at the
// front for the next. Only the role holder touches it.
#include "inbuf.h"

#include <cerrno>
#include <cstring>

#include "thread.h"

namespace kel {

void
compact(KelClient *mux)
{
	KelMsg *m = &mux->rmsg;
	std::memmove(m->data, m->data + mux->rnext, mux->rhave - mux->rnext);
	mux->rhave -= mux->rnext;
	mux->rnext = 0;
}

Recv
notread(ssize_t n)
{
	if (n < 0 && errno == EINTR)
		return Recv::again;
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
		return Recv::quiet;
	return Recv::lost;
}

} // namespace kel
