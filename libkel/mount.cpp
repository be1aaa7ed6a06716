// mount.cpp: mounting a 9P2000 or 9P2000.L server (the version exchange,
// with its fallback to 9P2000, and the attach of the root fid),
// unmounting, and the request path every file operation goes through:
// dofcall hands a request to the multiplexer and checks that the reply
// answers it.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <pwd.h>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>

#include "error.h"
#include "fid.h"
#include "file.h"
#include "kel.h"
#include "mount.h"
#include "mux.h"
#include "socket.h"
#include "thread.h"

namespace {

using kel::allocmsg;
using kel::dofcall;
using kel::kRootFid;
using kel::Mount;
using kel::mountof;
using kel::muxcall;
using kel::nowms;
using kel::request;
using kel::SavedErrno;

// Its address names the calling thread.
thread_local const char self = 0;

constexpr int32_t kVersionBuf = 256;            // buffers for the version exchange
constexpr uint32_t kMinMsize = KEL_IOHDRSZ + 1; // leaves at least one data byte
constexpr uint32_t kMaxMsize = 16u << 20;       // the most kel_mountmsize proposes
constexpr int32_t kUnmountWait = 1000;          // ms unmount waits for its clunk, without a timeout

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
	mountof(c)->~Mount();
	std::free(c);
}

// Frees what the client holds, once nothing refers to it any more.
void
destroy(KelClient *c)
{
	close(c->fd);
	kel::dropdetached(c);
	kel_muxfree(c);
	while (KelCFid *f = c->freefid) {
		c->freefid = f->next;
		kel::dropfid(f);
	}
	std::free(c->rmsg.data);
	std::free(c->wmsg.data);
	mountof(c)->~Mount();
	std::free(c);
}

// Bounds c's next request by what is left until deadline (0: none). A
// request past its deadline is flushed and waited for as long again, so
// the mount as a whole ends within about twice its timeout.
bool
bound(KelClient *c, int64_t deadline)
{
	if (deadline == 0)
		return true;
	int64_t ms = deadline - nowms();
	if (ms <= 0) {
		kel_werrstr("timed out");
		return false;
	}
	return kel_settimeout(c, static_cast<int32_t>(ms)) == 0;
}

// The Tattach's numeric user on 9P2000.L, and the group new files are
// made with: the uid and group of the user that uname names, when it is
// given and names one, else the effective uid and gid.
void
numericuser(const char *uname, uint32_t *uid, uint32_t *gid)
{
	if (uname != nullptr) {
		SavedErrno keep;
		char buf[1024];
		struct passwd pw, *res = nullptr;
		if (getpwnam_r(uname, &pw, buf, sizeof buf, &res) == 0 && res != nullptr) {
			*uid = pw.pw_uid;
			*gid = pw.pw_gid;
			return;
		}
	}
	*uid = geteuid();
	*gid = getegid();
}

// The primary group of the user uid, else dflt.
uint32_t
groupfor(uint32_t uid, uint32_t dflt)
{
	if (uid == ~0u)
		return dflt;
	SavedErrno keep;
	char buf[1024];
	struct passwd pw, *res = nullptr;
	if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res != nullptr)
		return pw.pw_gid;
	return dflt;
}

// One Tversion proposing msize and version, bounded by deadline; the
// server's answer is left in *rx. False with the error text set when it
// did not answer, or refused (*refused then set, and the text the
// server's).
bool
askversion(KelClient *c, uint32_t msize, const char *version, int64_t deadline, Fcall *rx, bool *refused)
{
	*rx = request(Tversion, 0);
	rx->msize = msize;
	rx->version = const_cast<char *>(version);
	bool answered = false;
	if (!bound(c, deadline))
		return false;
	if (dofcall(c, rx, &answered))
		return true;
	*refused = answered;
	return false;
}

// The version exchange: proposes version (9P2000 or 9P2000.L) with msize.
// A server that answers 9P2000 to 9P2000.L is spoken to in 9P2000; one
// that answers "unknown", or refuses it with an error, is asked again for
// 9P2000, which starts the session afresh on the same connection. Sets
// c's dialect and msize.
bool
negotiate(KelClient *c, uint32_t msize, const char *version, int64_t deadline)
{
	bool dotl = std::strcmp(version, KEL_VERSIONL) == 0;
	Fcall rx;
	bool refused = false;
	bool asked = askversion(c, msize, version, deadline, &rx, &refused);
	if (dotl && (asked ? rx.version != nullptr && std::strcmp(rx.version, "unknown") == 0 : refused)) {
		if (asked)
			kel_freefcall(&rx);
		refused = false;
		asked = askversion(c, msize, KEL_VERSION, deadline, &rx, &refused);
	}
	if (!asked) {
		// A server that refuses a version says why; the caller should
		// know it was the version.
		if (refused) {
			char why[KEL_ERRMAX];
			kel_rerrstr(why, sizeof why);
			kel_werrstr("bad 9P version response: %s", why);
		}
		return false;
	}
	bool ok = rx.version != nullptr && rx.msize <= msize && rx.msize >= kMinMsize;
	if (ok && std::strcmp(rx.version, KEL_VERSION) == 0)
		c->dotl = 0;
	else if (ok && dotl && std::strcmp(rx.version, KEL_VERSIONL) == 0)
		c->dotl = 1;
	else
		ok = false;
	if (!ok) {
		kel_werrstr("bad 9P version response");
	} else {
		c->msize = rx.msize;
		c->dialect = c->dotl ? &kel::kDotl : &kel::kNineP;
	}
	kel_freefcall(&rx);
	return ok;
}

// Mounts over fd as o says (msize and version already checked), each
// exchange bounded by deadline (0: none); the agreed msize is the server's
// answer, the dialect the one it accepts.
KelClient *
mountfd(int fd, const KelMountOpts &o, int64_t deadline)
{
	uint32_t msize = o.msize != 0 ? o.msize : uint32_t{KEL_MSIZE};
	KelClient *c = &(new (kel_emallocz(sizeof(Mount))) Mount())->c;
	c->fd = fd;
	if (kel_muxinit(c) != 0) {
		dropfd(c);
		return nullptr;
	}
	if (!allocmsg(c, kVersionBuf))
		goto fail;
	c->lastfid = kRootFid;

	// The version exchange is the one request tagged NOTAG.
	c->mintag = KEL_NOTAG;
	c->maxtag = KEL_NOTAG + 1;
	if (!negotiate(c, msize, o.version != nullptr ? o.version : KEL_VERSIONL, deadline))
		goto fail;
	c->mintag = 0;
	c->maxtag = KEL_MAXTAGS - 1;
	if (!allocmsg(c, static_cast<int32_t>(c->msize)))
		goto fail;

	{
		char namebuf[1024];
		Fcall at = request(Tattach, kRootFid);
		at.afid = KEL_NOFID;
		at.uname =
			const_cast<char *>(o.uname != nullptr ? o.uname : username(namebuf, sizeof namebuf));
		at.aname = const_cast<char *>(o.aname != nullptr ? o.aname : "");
		at.dotl = static_cast<uint8_t>(c->dotl);
		numericuser(o.uname, &at.n_uname, &c->lgid);
		if (!bound(c, deadline) || !dofcall(c, &at))
			goto fail;
		KelCFid *root = &mountof(c)->root;
		root->fid = kRootFid;
		root->qid = KelQid{at.qid.type, at.qid.version, at.qid.path, at.qid.dir_type};
		root->client = c;
		kel_freefcall(&at);
	}
	if (kel_settimeout(c, o.timeout) != 0)
		goto fail;
	return c;

fail:
	kel_unmount(c); // keeps the error text
	return nullptr;
}

// Clunks the root fid, so that the server does not keep it past the
// connection; the reply is waited for at most the mount's timeout, or
// kUnmountWait when it has none. Its outcome changes nothing.
void
clunkroot(KelClient *c)
{
	if (mountof(c)->root.client == nullptr || c->dead) // never attached
		return;
	if (kel_settimeout(c, c->timeout > 0 ? c->timeout : kUnmountWait) != 0 && c->timeout == 0)
		return; // a table that cannot bound the wait: better no clunk than a hang
	Fcall tx = request(Tclunk, kRootFid);
	if (dofcall(c, &tx))
		kel_freefcall(&tx);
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
	if (kel::replyerror(&rx)) {
		// the server refused: its text, or its errno's
	} else if (rx.type != (fcall->type ^ 1)) {
		kel_werrstr("received mismatched fcall");
	} else {
		*fcall = rx;
		return 1;
	}
	kel_freefcall(&rx);
	return 0;
}

KelClient *
mountopts(int fd, const KelMountOpts *opts)
{
	return mountfd(fd, *opts, opts->timeout > 0 ? nowms() + opts->timeout : 0);
}

bool
allocmsg(KelClient *c, int32_t n)
{
	// The size is the server's choice: running short of memory for it
	// fails the mount, not the program.
	uint32_t size = static_cast<uint32_t>(n);
	uint32_t rcap = std::max({size, kel::kReadAhead, c->rhave});
	void *r = std::realloc(c->rmsg.data, rcap);
	if (r != nullptr)
		c->rmsg.data = static_cast<uint8_t *>(r);
	void *w = r != nullptr ? std::realloc(c->wmsg.data, size) : nullptr;
	if (w == nullptr) {
		kel_werrstr("out of memory");
		return false;
	}
	c->wmsg.data = static_cast<uint8_t *>(w);
	// The read buffer takes many replies at a time, and keeps bytes that
	// arrived unasked for until the muxer has looked at them.
	c->rcap = rcap;
	c->rmsg.size = size;
	c->wmsg.size = size;
	return true;
}

void
hold(KelClient *c)
{
	mountof(c)->refs.fetch_add(1, std::memory_order_relaxed);
}

void
release(KelClient *c)
{
	if (mountof(c)->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
		destroy(c);
}

bool
enterchecked(KelClient *c, bool *nested)
{
	if (c == nullptr) {
		kel_werrstr("bad handle");
		return false;
	}
	*nested = false;
	const void *none = nullptr;
	if (!mountof(c)->inside.compare_exchange_strong(none, &self, std::memory_order_acquire)) {
		if (none != &self) {
			std::fputs("libkel: two threads at once; call kel_pthread_init() first\n", stderr);
			std::abort();
		}
		*nested = true;
	}
	return true;
}

void
leavechecked(KelClient *c)
{
	mountof(c)->inside.store(nullptr, std::memory_order_release);
}

} // namespace kel

extern "C" {

KelClient *
kel_mount(const char *address)
{
	KelMountOpts o{};
	o.version = KEL_VERSION;
	return kel_mountopts(address, &o);
}

KelClient *
kel_mountmsize(const char *address, uint32_t msize)
{
	// 0 would be the default to kel_mountopts; here it is out of range.
	if (msize == 0) {
		kel_werrstr("msize out of range");
		return nullptr;
	}
	KelMountOpts o{};
	o.msize = msize;
	o.version = KEL_VERSION;
	return kel_mountopts(address, &o);
}

KelClient *
kel_mountopts(const char *address, const KelMountOpts *opts)
{
	KelMountOpts none{};
	const KelMountOpts &o = opts != nullptr ? *opts : none;
	if (o.msize != 0 && (o.msize < kMinMsize || o.msize > kMaxMsize)) {
		kel_werrstr("msize out of range");
		return nullptr;
	}
	if (o.timeout < 0) {
		kel_werrstr("negative timeout");
		return nullptr;
	}
	if (o.version != nullptr && std::strcmp(o.version, KEL_VERSION) != 0
	    && std::strcmp(o.version, KEL_VERSIONL) != 0) {
		kel_werrstr("unsupported 9P version: %s", o.version);
		return nullptr;
	}
	int64_t deadline = o.timeout > 0 ? nowms() + o.timeout : 0;
	int fd = kel::dialtimeout(address, o.timeout);
	if (fd < 0)
		return nullptr;
	return mountfd(fd, o, deadline);
}

KelCFid *
kel_attach(KelClient *c, const char *uname, uint32_t n_uname, const char *aname)
{
	kel::Call in(c);
	if (!in)
		return nullptr;
	KelCFid *f = kel::getfid(c);
	if (f == nullptr)
		return nullptr;
	Fcall tx = request(Tattach, f->fid);
	tx.afid = KEL_NOFID;
	tx.uname = const_cast<char *>(uname != nullptr ? uname : "");
	tx.aname = const_cast<char *>(aname != nullptr ? aname : "");
	tx.n_uname = n_uname;
	tx.dotl = static_cast<uint8_t>(c->dotl);
	bool answered = false;
	if (!dofcall(c, &tx, &answered)) {
		// A refused attach made no fid; one never answered may have.
		if (answered)
			kel::putfid(f);
		else
			kel::retire(f);
		return nullptr;
	}
	f->qid.type = tx.qid.type;
	f->qid.version = tx.qid.version;
	f->qid.path = tx.qid.path;
	f->qid.dir_type = tx.qid.dir_type;
	kel_freefcall(&tx);
	kel::fidof(f)->gid = groupfor(n_uname, c->lgid);
	return f;
}

const char *
kel_version(KelClient *c)
{
	if (c == nullptr) {
		kel_werrstr("bad handle");
		return nullptr;
	}
	return c->dotl ? KEL_VERSIONL : KEL_VERSION;
}

KelClient *
kel_mountfd(int fd)
{
	KelMountOpts o{};
	o.version = KEL_VERSION;
	return mountfd(fd, o, 0);
}

void
kel_unmount(KelClient *c)
{
	if (c == nullptr)
		return;
	SavedErrno keep;
	clunkroot(c);
	// Handles still open fail from now on, and free c when the last goes.
	kel_hangup(c);
	kel::release(c);
}

} // extern "C"
