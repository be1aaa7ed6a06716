// file.cpp: the file operations. Each is a short, fixed sequence of
// requests on fids from the pool, every path walked from the root fid; the
// library keeps no current directory and no cache.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fid.h"
#include "kel.h"
#include "mount.h"
#include "thread.h"

namespace {

using kel::dofcall;
using kel::getfid;
using kel::kRootFid;
using kel::Locked;
using kel::putfid;
using kel::request;
using kel::retire;

constexpr uint32_t kTwriteHdr = 4 + 1 + 2 + 4 + 8 + 4;
static_assert(kTwriteHdr + 1 == KEL_IOHDRSZ, "a Twrite of iounit bytes fits in msize");

int32_t
min(int32_t a, int32_t b)
{
	return a < b ? a : b;
}

void
copyqid(KelQid *to, const Qid &from)
{
	to->type = from.type;
	to->version = from.version;
	to->path = from.path;
	to->dir_type = from.dir_type;
}

KelCFid *
walk(KelClient *c, const char *path)
{
	char *copy = kel_estrdup(path);
	char *names[KEL_MAXWELEM];
	uint32_t n = kel_tokenize(names, KEL_MAXWELEM, copy, '/');

	KelCFid *f = getfid(c);
	if (f == nullptr) {
		std::free(copy);
		return nullptr;
	}
	Fcall tx = request(Twalk, kRootFid);
	tx.newfid = f->fid;
	tx.nwname = static_cast<uint16_t>(n);
	for (uint32_t i = 0; i < n; i++)
		tx.wname[i] = names[i];

	if (dofcall(c, &tx)) {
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
	putfid(f);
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
	if (!dofcall(f->client, &tx))
		return 0;
	putfid(f);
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
		if (!dofcall(f->client, &tx))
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
		if (!dofcall(f->client, &tx))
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

extern "C" {

KelCFid *
kel_open(KelClient *c, const char *name, uint8_t mode)
{
	KelCFid *f = walk(c, name);
	if (f == nullptr)
		return nullptr;
	Fcall tx = request(Topen, f->fid);
	tx.mode = mode;
	if (!dofcall(c, &tx)) {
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
	if (!dofcall(c, &tx)) {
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
	int ok = dofcall(c, &tx);
	// A Tremove ends the fid on the server whether or not the file went.
	putfid(f);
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
	if (dofcall(c, &tx)) {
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
