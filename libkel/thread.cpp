// The single-threaded default thread table, the global that selects the
// table in force, and the descriptor write that both tables share.
#include "thread.h"
#include "kel.h"

#include <cerrno>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Locks do nothing: with one thread there is nobody to exclude.
int
rwfalse(KelRWLock *)
{
	return 0;
}
void
rwvoid(KelRWLock *)
{
}
int
rwtrue(KelRWLock *)
{
	return 1;
}

int
mfalse(KelMutex *)
{
	return 0;
}
void
mvoid(KelMutex *)
{
}
int
mtrue(KelMutex *)
{
	return 1;
}

int
rfalse(KelRendez *)
{
	return 0;
}
void
rvoid(KelRendez *)
{
}

// Sleeping with one thread can only mean waiting forever: nobody could
// ever wake the sleeper. A program that gets here needs a real table.
[[noreturn]] void
rsleep(KelRendez *)
{
	kel_eprint("rsleep called when not implemented\n");
}

// The same holds for a sleep with a deadline: no other thread can wake it,
// and the library never needs one with a single caller.
[[noreturn]] void
rtsleep(KelRendez *, int32_t)
{
	kel_eprint("rsleep called when not implemented\n");
}

char *
errbuf()
{
	static char buf[KEL_ERRMAX];
	return buf;
}

} // namespace

KelThread kel::nothread = {
	rwfalse, // initrwlock
	rwvoid,  // rlock
	rwtrue,  // canrlock
	rwvoid,  // runlock
	rwvoid,  // wlock
	rwtrue,  // canwlock
	rwvoid,  // wunlock
	rwvoid,  // rwdestroy

	mfalse, // initmutex
	mvoid,  // lock
	mtrue,  // canlock
	mvoid,  // unlock
	mvoid,  // mdestroy

	rfalse, // initrendez
	rsleep, // sleep
	rfalse, // wake
	rfalse, // wakeall
	rvoid,  // rdestroy

	errbuf,

	read,    kel_syswrite, select,

	rtsleep, // tsleep
};

KelThread *kel_thread = &kel::nothread;

namespace {

// kel_syswrite's failed send: a descriptor that is not a socket is written.
[[gnu::noinline]] ssize_t
notsock(int fd, const void *buf, size_t n)
{
	if (errno != ENOTSOCK)
		return -1;
	return write(fd, buf, n);
}

} // namespace

// A peer that has closed its end must cost us EPIPE, not the process: send
// with MSG_NOSIGNAL where the descriptor is a socket, plain write elsewhere.
ssize_t
kel_syswrite(int fd, const void *buf, size_t n)
{
	ssize_t w = send(fd, buf, n, MSG_NOSIGNAL);
	if (w < 0) [[unlikely]]
		return notsock(fd, buf, n);
	return w;
}
