// client.cpp: mounting a 9P2000 server, the fid pool, and the file
// operations built on them. Every request goes through dofcall, which hands
// it to the multiplexer and checks that the reply answers it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client_internal.h"
#include "kel.h"

namespace {

constexpr uint32_t kRootFid = 1;
constexpr int32_t kVersionBuf = 256;            // buffers for the version exchange
constexpr uint32_t kMinMsize = KEL_IOHDRSZ + 1; // leaves at least one data byte
constexpr uint32_t kTwriteHdr = 4 + 1 + 2 + 4 + 8 + 4;
static_assert(kTwriteHdr + 1 == KEL_IOHDRSZ, "a Twrite of iounit bytes fits in msize");

// Holds a connection's or a handle's mutex for one scope.
class Locked {
public:
	explicit Locked(KelMutex *m) : m_(m) { kel_thread->lock(m_); }
	~Locked() { kel_thread->unlock(m_); }
	Locked(const Locked &) = delete;
	Locked &operator=(const Locked &) = delete;

private:
	KelMutex *m_;
};

// Keeps errno, and with it the current error text, across teardown calls.
class SavedErrno {
public:
	SavedErrno() : e_(errno) {}
	~SavedErrno() { errno = e_; }
	SavedErrno(const SavedErrno &) = delete;
	SavedErrno &operator=(const SavedErrno &) = delete;

private:
	int e_;
};

int32_t
min(int32_t a, int32_t b)
{
	return a < b ? a : b;
}

Fcall
request(uint8_t type, uint32_t fid)
{
	Fcall f{};
	f.type = type;
	f.fid = fid;
	return f;
}

void
copyqid(KelQid *to, const Qid &from)
{
	to->type = from.type;
	to->version = from.version;
	to->path = from.path;
	to->dir_type = from.dir_type;
}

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

// Lets go of a record whose fid the server may still hold: its number is
// never handed out again, since only the record itself could lower lastfid
// past it.
void
retire(KelCFid *f)
{
	kel_thread->mdestroy(&f->iolock);
	std::free(f);
}

KelCFid *
walk(KelClient *c, const char *path)
{
	char *copy = kel_estrdup(path);
	char *names[KEL_MAXWELEM];
	uint32_t n = kel_tokenize(names, KEL_MAXWELEM, copy, '/');

	KelCFid *f = kel::getfid(c);
	if (f == nullptr) {
		std::free(copy);
		return nullptr;
	}
	Fcall tx = request(Twalk, kRootFid);
	tx.newfid = f->fid;
	tx.nwname = static_cast<uint16_t>(n);
	for (uint32_t i = 0; i < n; i++)
		tx.wname[i] = names[i];

	if (kel::dofcall(c, &tx)) {
		if (static_cast<int32_t>(tx.nwqid) >= static_cast<int32_t>(n)) {
			if (n > 0)
				copyqid(&f->qid, tx.wqid[n - 1]);
			kel_freefcall(&tx);
			std::free(copy);
			return f;
		}
		// The server walked only part of the way and made no new fid.
		kel_werrstr("file not found: %s", names[tx.nwqid]);
		kel_freefcall(&tx);
	}
	kel::putfid(f);
	std::free(copy);
	return nullptr;
}

// path is a writable copy: cut at its last '/', walk to the part in front
// and leave the last name in *rest.
KelCFid *
walkdir(KelClient *c, char *path, char **rest)
{
	size_t len = std::strlen(path);
	while (len > 0 && path[len - 1] == '/')
		path[--len] = '\0';
	char *slash = len > 0 ? std::strrchr(path, '/') : nullptr;
	if (slash == nullptr) {
		kel_werrstr("bad path");
		return nullptr;
	}
	*slash = '\0';
	*rest = slash + 1;
	return walk(c, path);
}

int
clunk(KelCFid *f)
{
	Fcall tx = request(Tclunk, f->fid);
	if (!kel::dofcall(f->client, &tx))
		return 0;
	kel::putfid(f);
	return 1;
}

// Clunks a fid that the operation no longer needs. The error text already
// set stays unless the Tclunk fails too; the record is then freed and its
// number retired, since no caller holds it.
void
abandon(KelCFid *f)
{
	int e = errno;
	if (clunk(f))
		errno = e;
	else
		retire(f);
}

void
initfid(KelCFid *f, const Fcall &rx)
{
	uint32_t most = f->client->msize - KEL_IOHDRSZ;
	f->p9open = 1;
	f->offset = 0;
	f->iounit = rx.iounit;
	if (f->iounit == 0 || f->iounit > most)
		f->iounit = most;
	copyqid(&f->qid, rx.qid);
}

int32_t
_pread(KelCFid *f, void *buf, int32_t count, int64_t offset)
{
	auto *out = static_cast<uint8_t *>(buf);
	int32_t len = 0;
	uint64_t off = static_cast<uint64_t>(offset);
	while (len < count) {
		int32_t n = min(count - len, static_cast<int32_t>(f->iounit));
		Fcall tx = request(Tread, f->fid);
		tx.offset = off;
		tx.count = static_cast<uint32_t>(n);
		if (!kel::dofcall(f->client, &tx))
			return -1;
		if (tx.count > static_cast<uint32_t>(n)) {
			kel_freefcall(&tx);
			kel_werrstr("read reply too long");
			return -1;
		}
		if (tx.count > 0)
			std::memcpy(out + len, tx.data, tx.count);
		off += tx.count;
		len += static_cast<int32_t>(tx.count);
		kel_freefcall(&tx);
		if (tx.count < static_cast<uint32_t>(n))
			break;
	}
	return len;
}

int32_t
_pwrite(KelCFid *f, const void *buf, int32_t count, int64_t offset)
{
	if (count < 0) {
		kel_werrstr("bad count");
		return -1;
	}
	const auto *in = static_cast<const uint8_t *>(buf);
	int32_t len = 0;
	uint64_t off = static_cast<uint64_t>(offset);
	uint32_t got;
	uint32_t n;
	do {
		n = static_cast<uint32_t>(min(count - len, static_cast<int32_t>(f->iounit)));
		Fcall tx = request(Twrite, f->fid);
		tx.offset = off;
		tx.count = n;
		// Packing only reads the data.
		tx.data = const_cast<char *>(reinterpret_cast<const char *>(in + len));
		if (!kel::dofcall(f->client, &tx))
			return -1;
		got = tx.count;
		kel_freefcall(&tx);
		if (got > n) {
			kel_werrstr("write reply too long");
			return -1;
		}
		off += got;
		len += static_cast<int32_t>(got);
	} while (got >= n && len < count);
	return len;
}

} // namespace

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

int32_t
dofcall(KelClient *c, Fcall *fcall)
{
	Fcall *rx = kel_muxrpc(c, fcall);
	if (rx == nullptr)
		return 0;
	if (rx->type == Rerror) {
		kel_werrstr("%s", rx->ename != nullptr ? rx->ename : "");
	} else if (rx->type != (fcall->type ^ 1)) {
		kel_werrstr("received mismatched fcall");
	} else {
		*fcall = *rx;
		std::free(rx);
		return 1;
	}
	kel_freefcall(rx);
	std::free(rx);
	return 0;
}

void
allocmsg(KelClient *c, int32_t n)
{
	uint32_t size = static_cast<uint32_t>(n);
	c->rmsg.size = size;
	c->wmsg.size = size;
	c->rmsg.data = static_cast<uint8_t *>(kel_erealloc(c->rmsg.data, size));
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
kel_mountfd(int fd)
{
	auto *c = static_cast<KelClient *>(kel_emallocz(sizeof(KelClient)));
	c->fd = fd;
	if (kel_muxinit(c) != 0) {
		dropfd(c);
		return nullptr;
	}
	kel::allocmsg(c, kVersionBuf);
	c->lastfid = kRootFid;

	// The version exchange is the one request tagged NOTAG.
	c->mintag = KEL_NOTAG;
	c->maxtag = KEL_NOTAG + 1;
	Fcall tx = request(Tversion, 0);
	tx.msize = KEL_MSIZE;
	tx.version = const_cast<char *>(KEL_VERSION);
	if (!kel::dofcall(c, &tx))
		goto fail;
	if (tx.version == nullptr || std::strcmp(tx.version, KEL_VERSION) != 0 || tx.msize > KEL_MSIZE
	    || tx.msize < kMinMsize) {
		kel_werrstr("bad 9P version response");
		kel_freefcall(&tx);
		goto fail;
	}
	c->mintag = 0;
	c->maxtag = KEL_MAXTAGS - 1;
	c->msize = tx.msize;
	kel::allocmsg(c, static_cast<int32_t>(c->msize));
	kel_freefcall(&tx);

	{
		char namebuf[1024];
		Fcall at = request(Tattach, kRootFid);
		at.afid = KEL_NOFID;
		at.uname = const_cast<char *>(username(namebuf, sizeof namebuf));
		at.aname = const_cast<char *>("");
		if (!kel::dofcall(c, &at))
			goto fail;
		kel_freefcall(&at);
	}
	return c;

fail:
	kel_unmount(c);
	return nullptr;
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

KelCFid *
kel_open(KelClient *c, const char *name, uint8_t mode)
{
	KelCFid *f = walk(c, name);
	if (f == nullptr)
		return nullptr;
	Fcall tx = request(Topen, f->fid);
	tx.mode = mode;
	if (!kel::dofcall(c, &tx)) {
		abandon(f);
		return nullptr;
	}
	initfid(f, tx);
	f->mode = mode;
	kel_freefcall(&tx);
	return f;
}

KelCFid *
kel_create(KelClient *c, const char *name, uint32_t perm, uint8_t mode)
{
	char *copy = kel_estrdup(name);
	char *elem = nullptr;
	KelCFid *d = walkdir(c, copy, &elem);
	if (d == nullptr) {
		std::free(copy);
		return nullptr;
	}
	Fcall tx = request(Tcreate, d->fid);
	tx.name = elem;
	tx.perm = perm;
	tx.mode = mode;
	KelCFid *result = nullptr;
	if (!kel::dofcall(c, &tx)) {
		abandon(d);
	} else {
		// The fid now stands for the new file, opened with mode.
		initfid(d, tx);
		d->mode = mode;
		kel_freefcall(&tx);
		result = d;
	}
	std::free(copy);
	return result;
}

int
kel_close(KelCFid *f)
{
	return clunk(f);
}

int
kel_remove(KelClient *c, const char *path)
{
	KelCFid *f = walk(c, path);
	if (f == nullptr)
		return 0;
	Fcall tx = request(Tremove, f->fid);
	int ok = kel::dofcall(c, &tx);
	// A Tremove ends the fid on the server whether or not the file went.
	kel::putfid(f);
	return ok;
}

Stat *
kel_stat(KelClient *c, const char *path)
{
	KelCFid *f = walk(c, path);
	if (f == nullptr)
		return nullptr;
	Stat *s = nullptr;
	Fcall tx = request(Tstat, f->fid);
	if (kel::dofcall(c, &tx)) {
		KelMsg m = kel_message(tx.stat, tx.nstat, KEL_UNPACK);
		s = static_cast<Stat *>(kel_emallocz(sizeof *s));
		kel_pstat(&m, s);
		kel_freefcall(&tx);
		if (m.pos > m.end) {
			kel_freestat(s);
			std::free(s);
			s = nullptr;
			kel_werrstr("malformed stat entry");
		}
	}
	abandon(f);
	return s;
}

int32_t
kel_read(KelCFid *f, void *buf, int32_t count)
{
	Locked hold(&f->iolock);
	int32_t r = _pread(f, buf, count, static_cast<int64_t>(f->offset));
	if (r > 0)
		f->offset += static_cast<uint64_t>(r);
	return r;
}

int32_t
kel_pread(KelCFid *f, void *buf, int32_t count, int64_t offset)
{
	Locked hold(&f->iolock);
	return _pread(f, buf, count, offset);
}

int32_t
kel_write(KelCFid *f, const void *buf, int32_t count)
{
	Locked hold(&f->iolock);
	int32_t r = _pwrite(f, buf, count, static_cast<int64_t>(f->offset));
	if (r > 0)
		f->offset += static_cast<uint64_t>(r);
	return r;
}

int32_t
kel_pwrite(KelCFid *f, const void *buf, int32_t count, int64_t offset)
{
	Locked hold(&f->iolock);
	return _pwrite(f, buf, count, offset);
}

int32_t
kel_vprint(KelCFid *f, const char *fmt, va_list ap)
{
	char *s = kel_vsmprint(fmt, ap);
	if (s == nullptr) {
		kel_werrstr("can't format text");
		return -1;
	}
	size_t n = std::strlen(s);
	int32_t r;
	if (n > static_cast<size_t>(INT32_MAX)) {
		kel_werrstr("text too long");
		r = -1;
	} else {
		r = kel_write(f, s, static_cast<int32_t>(n));
	}
	std::free(s);
	return r;
}

int32_t
kel_print(KelCFid *f, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int32_t r = kel_vprint(f, fmt, ap);
	va_end(ap);
	return r;
}

} // extern "C"
