// mount.cpp: mounting a 9P2000 server (the version exchange and the
// attach of the root fid), unmounting, and the request path every file
// operation goes through: dofcall hands a request to the multiplexer and
// checks that the reply answers it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "error.h"
#include "kel.h"
#include "mount.h"
#include "mux.h"

namespace {

using kel::allocmsg;
using kel::dofcall;
using kel::kRootFid;
using kel::muxcall;
using kel::request;
using kel::SavedErrno;

constexpr int32_t kVersionBuf = 256;            // buffers for the version exchange
constexpr uint32_t kMinMsize = KEL_IOHDRSZ + 1; // leaves at least one data byte
constexpr uint32_t kMaxMsize = 16u << 20;       // the most kel_mountmsize proposes

// The attach's user name: $USER, else the login name of the effective uid.
// Writes into buf (n bytes) when it has to look the name up.
const char *
username(char *buf, size_t n)
{
	if (const char *u = std::getenv("USER"))
		return u;
	SavedErrno keep;
	struct passwd pw, *res = nullptr;
	if (getpwuid_r(geteuid(), &pw, buf, n, &res) == 0 && res != nullptr && pw.pw_name != nullptr
	    && std::strlen(pw.pw_name) < n) {
		std::memmove(buf, pw.pw_name, std::strlen(pw.pw_name) + 1);
		return buf;
	}
	return "none";
}

// Closes the stream of a client whose multiplexer was never prepared.
void
dropfd(KelClient *c)
{
	SavedErrno keep;
	shutdown(c->fd, SHUT_RDWR);
	close(c->fd);
	std::free(c);
}

// Mounts over fd, proposing msize; the agreed size is the server's answer.
// A null uname is chosen as username does; a null aname is "".
KelClient *
mountfd(int fd, uint32_t msize, const char *uname = nullptr, const char *aname = nullptr)
{
	auto *c = static_cast<KelClient *>(kel_emallocz(sizeof(KelClient)));
	c->fd = fd;
	if (kel_muxinit(c) != 0) {
		dropfd(c);
		return nullptr;
	}
	allocmsg(c, kVersionBuf);
	c->lastfid = kRootFid;

	// The version exchange is the one request tagged NOTAG.
	c->mintag = KEL_NOTAG;
	c->maxtag = KEL_NOTAG + 1;
	Fcall tx = request(Tversion, 0);
	tx.msize = msize;
	tx.version = const_cast<char *>(KEL_VERSION);
	if (!dofcall(c, &tx))
		goto fail;
	if (tx.version == nullptr || std::strcmp(tx.version, KEL_VERSION) != 0 || tx.msize > msize
	    || tx.msize < kMinMsize) {
		kel_werrstr("bad 9P version response");
		kel_freefcall(&tx);
		goto fail;
	}
	c->mintag = 0;
	c->maxtag = KEL_MAXTAGS - 1;
	c->msize = tx.msize;
	allocmsg(c, static_cast<int32_t>(c->msize));
	kel_freefcall(&tx);

	{
		char namebuf[1024];
		Fcall at = request(Tattach, kRootFid);
		at.afid = KEL_NOFID;
		at.uname = const_cast<char *>(uname != nullptr ? uname : username(namebuf, sizeof namebuf));
		at.aname = const_cast<char *>(aname != nullptr ? aname : "");
		if (!dofcall(c, &at))
			goto fail;
		kel_freefcall(&at);
	}
	return c;

fail:
	kel_unmount(c);
	return nullptr;
}

} // namespace

namespace kel {

int32_t
dofcall(KelClient *c, Fcall *fcall, bool *answered)
{
	// The reply is decoded straight into a record here, nothing allocated;
	// the request's record is left alone unless it succeeds.
	Fcall rx{};
	bool got = muxcall(c, fcall, &rx) != nullptr;
	if (answered != nullptr)
		*answered = got;
	if (!got)
		return 0;
	if (rx.type == Rerror) {
		kel_werrstr("%s", rx.ename != nullptr ? rx.ename : "");
	} else if (rx.type != (fcall->type ^ 1)) {
		kel_werrstr("received mismatched fcall");
	} else {
		*fcall = rx;
		return 1;
	}
	kel_freefcall(&rx);
	return 0;
}

void
allocmsg(KelClient *c, int32_t n)
{
	uint32_t size = static_cast<uint32_t>(n);
	c->rmsg.size = size;
	c->wmsg.size = size;
	// The read buffer takes many replies at a time, and keeps bytes that
	// arrived unasked for until the muxer has looked at them.
	c->rcap = std::max({size, kel::kReadAhead, c->rhave});
	c->rmsg.data = static_cast<uint8_t *>(kel_erealloc(c->rmsg.data, c->rcap));
	c->wmsg.data = static_cast<uint8_t *>(kel_erealloc(c->wmsg.data, size));
}

} // namespace kel

extern "C" {

KelClient *
kel_mount(const char *address)
{
	int fd = kel_dial(address);
	if (fd < 0)
		return nullptr;
	return kel_mountfd(fd);
}

KelClient *
kel_mountmsize(const char *address, uint32_t msize)
{
	if (msize < kMinMsize || msize > kMaxMsize) {
		kel_werrstr("msize out of range");
		return nullptr;
	}
	int fd = kel_dial(address);
	if (fd < 0)
		return nullptr;
	return mountfd(fd, msize);
}

KelClient *
kel_mountopts(const char *address, const KelMountOpts *opts)
{
	KelMountOpts none{};
	if (opts == nullptr)
		opts = &none;
	uint32_t msize = opts->msize != 0 ? opts->msize : uint32_t{KEL_MSIZE};
	if (msize < kMinMsize || msize > kMaxMsize) {
		kel_werrstr("msize out of range");
		return nullptr;
	}
	int fd = kel_dial(address);
	if (fd < 0)
		return nullptr;
	KelClient *c = mountfd(fd, msize, opts->uname, opts->aname);
	if (c != nullptr && opts->timeout != 0 && kel_settimeout(c, opts->timeout) != 0) {
		SavedErrno keep;
		kel_unmount(c);
		return nullptr;
	}
	return c;
}

const char *
kel_version(KelClient *)
{
	return KEL_VERSION;
}

KelClient *
kel_mountfd(int fd)
{
	return mountfd(fd, KEL_MSIZE);
}

void
kel_unmount(KelClient *c)
{
	if (c == nullptr)
		return;
	SavedErrno keep;
	shutdown(c->fd, SHUT_RDWR);
	close(c->fd);
	kel_muxfree(c);
	while (KelCFid *f = c->freefid) {
		c->freefid = f->next;
		kel_thread->mdestroy(&f->iolock);
		std::free(f);
	}
	std::free(c->rmsg.data);
	std::free(c->wmsg.data);
	std::free(c);
}

} // extern "C"
