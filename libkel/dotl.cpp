// dotl.cpp: the file operations on a mount that speaks 9P2000.L. The
// public calls are the same as on 9P2000; here each becomes the dialect's
// messages: Tlopen with Linux open flags, Tlcreate and Tmkdir, Tgetattr
// and Tsetattr for a Stat, Tunlinkat and Trenameat by name in a directory,
// Treaddir for listings. Failures come back as Rlerror, whose errno
// dofcall turns into the error text.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "dotl.h"
#include "error.h"
#include "fid.h"
#include "file.h"
#include "kel.h"
#include "mount.h"
#include "mux.h"
#include "thread.h"

namespace {

using kel::abandonfid;
using kel::dofcall;
using kel::getfid;
using kel::kRootFid;
using kel::Locked;
using kel::putfid;
using kel::request;
using kel::retire;
using kel::walkpath;

// Linux's open flags, mode bits and unlinkat flag, as the dialect carries
// them whatever the client's system.
constexpr uint32_t kOrdonly = 0;
constexpr uint32_t kOwronly = 01;
constexpr uint32_t kOrdwr = 02;
constexpr uint32_t kOcreat = 0100;
constexpr uint32_t kOexcl = 0200;
constexpr uint32_t kOtrunc = 01000;
constexpr uint32_t kSifmt = 0170000;
constexpr uint32_t kSifdir = 0040000;
constexpr uint32_t kSiflnk = 0120000;
// The permissions with the set-id and sticky bits: a Stat's low bits,
// which 9P2000 leaves unused, carry them on this dialect.
constexpr uint32_t kPermBits = 07777;
constexpr uint32_t kAtRemovedir = 0x200;
constexpr uint8_t kDtDir = 4; // a Treaddir entry's type, as dirent's d_type
constexpr uint8_t kDtLnk = 10;

constexpr uint32_t kStatBatch = 128;    // entries whose attributes are asked at once
constexpr uint32_t kMaxDir = 16u << 20; // most bytes of entries one listing takes

constexpr uint32_t kNone32 = ~0u; // a Stat field that says "don't touch"
constexpr uint64_t kNone64 = ~0ull;

uint32_t
openflags(uint8_t mode)
{
	uint32_t flags;
	switch (mode & 3) {
	case KEL_OWRITE:
		flags = kOwronly;
		break;
	case KEL_ORDWR:
		flags = kOrdwr;
		break;
	default: // OREAD, OEXEC
		flags = kOrdonly;
		break;
	}
	if (mode & KEL_OTRUNC)
		flags |= kOtrunc;
	return flags;
}

// The last failure was the server's errno e.
bool
failedwith(int e)
{
	return kel_errno() == e;
}

char *
decimal(uint32_t v)
{
	char buf[16];
	std::snprintf(buf, sizeof buf, "%" PRIu32, v);
	return kel_estrdup(buf);
}

// A Stat from a file's attributes: the type as DMDIR or DMSYMLINK, the
// permissions, the times and length, and the owners as decimal numbers
// (the dialect has no names for them, nor a last modifier: muid is the
// owner). The strings are new.
Stat
attrstat(const KelAttr &a, const char *name)
{
	Stat s{};
	s.qid = a.qid;
	s.mode = a.mode & kPermBits;
	if ((a.mode & kSifmt) == kSifdir)
		s.mode |= KEL_DMDIR;
	else if ((a.mode & kSifmt) == kSiflnk)
		s.mode |= KEL_DMSYMLINK;
	s.atime = static_cast<uint32_t>(a.atime_sec);
	s.mtime = static_cast<uint32_t>(a.mtime_sec);
	s.length = a.size;
	s.name = kel_estrdup(name);
	s.uid = decimal(a.uid);
	s.gid = decimal(a.gid);
	s.muid = decimal(a.uid);
	return s;
}

Stat *
newstat(const Stat &s)
{
	auto *p = static_cast<Stat *>(kel_emalloc(sizeof(Stat)));
	*p = s;
	return p;
}

bool
getattr(KelClient *c, uint32_t fid, KelAttr *a)
{
	Fcall tx = request(Tgetattr, fid);
	tx.mask = KEL_GETATTR_BASIC;
	if (!dofcall(c, &tx))
		return false;
	*a = tx.attr;
	kel_freefcall(&tx);
	return true;
}

// copy is a writable copy of a path: walks to its directory part, the root
// when it has none, and leaves its last name in *name. Null with the error
// text set; "bad path" when the path names the root itself.
KelCFid *
walkup(KelClient *c, char *copy, char **name)
{
	size_t len = std::strlen(copy);
	while (len > 0 && copy[len - 1] == '/')
		copy[--len] = '\0';
	char *slash = std::strrchr(copy, '/');
	*name = slash != nullptr ? slash + 1 : copy;
	if (**name == '\0') {
		kel_werrstr("bad path");
		return nullptr;
	}
	if (slash == nullptr)
		return walkpath(c, "");
	*slash = '\0';
	return walkpath(c, copy);
}

// A path's last name, for a Stat: "/" for the root.
const char *
lastname(const char *path, char *buf, size_t n)
{
	size_t len = std::strlen(path);
	while (len > 0 && path[len - 1] == '/')
		len--;
	size_t start = len;
	while (start > 0 && path[start - 1] != '/')
		start--;
	if (len == start)
		return "/";
	std::snprintf(buf, n, "%.*s", static_cast<int>(len - start), path + start);
	return buf;
}

// Moves the fid of f one name on, from its directory to name in it.
bool
walkto(KelClient *c, KelCFid *f, char *name)
{
	Fcall tx = request(Twalk, f->fid);
	tx.newfid = f->fid;
	tx.nwname = 1;
	tx.wname[0] = name;
	if (!dofcall(c, &tx))
		return false;
	bool ok = tx.nwqid == 1;
	if (!ok)
		kel_werrstr("file not found: %s", name);
	kel_freefcall(&tx);
	return ok;
}

// A number from a Stat's uid or gid: the dialect knows owners only by
// number. False when text is not one.
bool
number(const char *text, uint32_t *v)
{
	char *end = nullptr;
	errno = 0;
	unsigned long n = std::strtoul(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || n > UINT32_MAX || text[0] == '-')
		return false;
	*v = static_cast<uint32_t>(n);
	return true;
}

// The Tsetattr that makes the changes st asks for (every field not left at
// "don't touch": mode, length, atime, mtime, a numeric uid or gid). False
// with the error text set when st names an owner by name.
bool
setattrof(const Stat *st, KelAttr *a)
{
	*a = KelAttr{};
	if (st->mode != kNone32) {
		a->valid |= KEL_SETATTR_MODE;
		a->mode = st->mode & kPermBits;
	}
	if (st->length != kNone64) {
		a->valid |= KEL_SETATTR_SIZE;
		a->size = st->length;
	}
	if (st->atime != kNone32) {
		a->valid |= KEL_SETATTR_ATIME | KEL_SETATTR_ATIME_SET;
		a->atime_sec = st->atime;
	}
	if (st->mtime != kNone32) {
		a->valid |= KEL_SETATTR_MTIME | KEL_SETATTR_MTIME_SET;
		a->mtime_sec = st->mtime;
	}
	const struct {
		const char *text;
		uint32_t *to;
		uint32_t bit;
	} owners[] = {{st->uid, &a->uid, KEL_SETATTR_UID}, {st->gid, &a->gid, KEL_SETATTR_GID}};
	for (auto o : owners) {
		if (o.text == nullptr || o.text[0] == '\0')
			continue;
		if (!number(o.text, o.to)) {
			kel_werrstr("owners are numbers in 9P2000.L");
			return false;
		}
		a->valid |= o.bit;
	}
	return true;
}

bool
setattr(KelClient *c, uint32_t fid, const KelAttr &a)
{
	Fcall tx = request(Tsetattr, fid);
	tx.attr = a;
	if (!dofcall(c, &tx))
		return false;
	kel_freefcall(&tx);
	return true;
}

bool
renameat(KelClient *c, KelCFid *fromdir, char *from, KelCFid *todir, char *to)
{
	Fcall tx = request(Trenameat, fromdir->fid);
	tx.name = from;
	tx.dfid = todir->fid;
	tx.newname = to;
	if (!dofcall(c, &tx))
		return false;
	kel_freefcall(&tx);
	return true;
}

// The older Trename, for a server without Trenameat: moves f's file into
// todir as to.
bool
renamefid(KelClient *c, uint32_t fid, KelCFid *todir, char *to)
{
	Fcall tx = request(Trename, fid);
	tx.dfid = todir->fid;
	tx.newname = to;
	if (!dofcall(c, &tx))
		return false;
	kel_freefcall(&tx);
	return true;
}

// A new fid walked from fid to name, or null with the error text set.
KelCFid *
walkname(KelClient *c, uint32_t fid, const char *name)
{
	KelCFid *f = getfid(c);
	if (f == nullptr)
		return nullptr;
	Fcall tx = request(Twalk, fid);
	tx.newfid = f->fid;
	tx.nwname = 1;
	tx.wname[0] = const_cast<char *>(name);
	bool answered;
	if (!dofcall(c, &tx, &answered)) {
		if (answered)
			putfid(f);
		else
			retire(f);
		return nullptr;
	}
	bool walked = tx.nwqid == 1;
	kel_freefcall(&tx);
	if (!walked) {
		putfid(f);
		kel_werrstr("file not found: %s", name);
		return nullptr;
	}
	return f;
}

// Renames the file name in dir to newname in the same directory.
bool
renamein(KelClient *c, KelCFid *dir, char *name, char *newname)
{
	if (renameat(c, dir, name, dir, newname))
		return true;
	if (!failedwith(EOPNOTSUPP))
		return false;
	KelCFid *f = walkname(c, dir->fid, name);
	if (f == nullptr)
		return false;
	bool ok = renamefid(c, f->fid, dir, newname);
	abandonfid(f);
	return ok;
}

// ---- Directory reads ----------------------------------------------------------

// One entry of a Treaddir reply, its name owned.
struct Dirent {
	Qid qid;
	uint64_t offset;
	uint8_t type;
	char *name;
};

// The entries of data[0, len) appended to *ents (*n of them), "." and ".."
// and names with a NUL byte left out; *last is the last entry's offset. False with "malformed
// directory entry" when one runs past the end.
bool
unpackents(uint8_t *data, uint32_t len, Dirent **ents, uint32_t *n, uint64_t *last)
{
	KelMsg m = kel_message(data, len, KEL_UNPACK);
	while (m.pos < m.end) {
		Dirent d{};
		kel_pqid(&m, &d.qid);
		kel_pu64(&m, &d.offset);
		kel_pu8(&m, &d.type);
		uint8_t *name = m.pos;
		kel_pstring(&m, &d.name);
		if (m.pos > m.end) {
			std::free(d.name);
			kel_werrstr("malformed directory entry");
			return false;
		}
		*last = d.offset;
		if (std::strcmp(d.name, ".") == 0 || std::strcmp(d.name, "..") == 0
		    || kel::cutname(d.name, name)) {
			std::free(d.name);
			continue;
		}
		*ents = static_cast<Dirent *>(kel_erealloc(*ents, (*n + 1) * sizeof(Dirent)));
		(*ents)[(*n)++] = d;
	}
	return true;
}

// One Treaddir at the handle's offset, which moves past what it returned.
// The entries are appended; returns the bytes the server sent (0 at the
// end), or -1.
int32_t
readents(KelCFid *f, Dirent **ents, uint32_t *n)
{
	Fcall tx = request(Treaddir, f->fid);
	tx.offset = f->offset;
	tx.count = f->iounit;
	if (!dofcall(f->client, &tx))
		return -1;
	int32_t got = -1;
	if (tx.count > f->iounit) {
		kel_werrstr("read reply too long");
	} else {
		uint64_t last = f->offset;
		if (unpackents(reinterpret_cast<uint8_t *>(tx.data), tx.count, ents, n, &last)) {
			f->offset = last;
			got = static_cast<int32_t>(tx.count);
		}
	}
	kel_freefcall(&tx);
	return got;
}

void
release(Fcall *p)
{
	if (p != nullptr) {
		kel_freefcall(p);
		std::free(p);
	}
}

// What a listing says of an entry whose attributes could not be had (one
// removed meanwhile, say): what Treaddir told of it.
Stat
direntstat(const Dirent &d)
{
	Stat s{};
	s.qid = d.qid;
	s.mode = d.type == kDtDir ? KEL_DMDIR : d.type == kDtLnk ? KEL_DMSYMLINK : 0;
	s.name = kel_estrdup(d.name);
	s.uid = kel_estrdup("");
	s.gid = kel_estrdup("");
	s.muid = kel_estrdup("");
	return s;
}

// The requests of one round of statents: one for each entry i that still
// has a fid, built by make(i, fid). Their replies land in rx, in order.
template <typename Make>
uint32_t
round(KelClient *c, KelCFid **fids, uint32_t n, Fcall *tx, Fcall **txp, Fcall **rx, Make make)
{
	uint32_t k = 0;
	for (uint32_t i = 0; i < n; i++) {
		if (fids[i] == nullptr)
			continue;
		tx[i] = make(i, fids[i]->fid);
		txp[k++] = &tx[i];
	}
	kel::muxrpcs(c, txp, rx, k);
	return k;
}

// The Stats of the n entries of dir, the requests for all of them in
// flight at once, in three rounds: a Twalk from the directory to each
// name, a Tgetattr on each fid walked, a Tclunk of each. False when the
// connection failed.
bool
statents(KelCFid *dir, const Dirent *ents, uint32_t n, Stat *out, KelAttr *attrs)
{
	KelClient *c = dir->client;
	// The first request that failed says why the listing did, should the
	// connection be lost: what failed after it only followed.
	std::optional<kel::SavedErrno> first;
	auto *fids = static_cast<KelCFid **>(kel_emallocz(n * sizeof(KelCFid *)));
	auto *tx = static_cast<Fcall *>(kel_emallocz(n * sizeof(Fcall)));
	auto **txp = static_cast<Fcall **>(kel_emalloc(n * sizeof(Fcall *)));
	auto **rx = static_cast<Fcall **>(kel_emalloc(n * sizeof(Fcall *)));
	for (uint32_t i = 0; i < n; i++) {
		out[i] = Stat{};
		fids[i] = getfid(c);
	}

	round(c, fids, n, tx, txp, rx, [&](uint32_t i, uint32_t fid) {
		Fcall f = request(Twalk, dir->fid);
		f.newfid = fid;
		f.nwname = 1;
		f.wname[0] = ents[i].name;
		return f;
	});
	for (uint32_t i = 0, k = 0; i < n; i++) {
		if (fids[i] == nullptr)
			continue;
		Fcall *p = rx[k++];
		// A walk that failed made no fid; one never answered may have.
		if (p == nullptr) {
			if (!first)
				first.emplace();
			retire(fids[i]);
			fids[i] = nullptr;
		} else if (p->type != Rwalk || p->nwqid != 1) {
			putfid(fids[i]);
			fids[i] = nullptr;
		}
		release(p);
	}

	round(c, fids, n, tx, txp, rx, [](uint32_t, uint32_t fid) {
		Fcall f = request(Tgetattr, fid);
		f.mask = KEL_GETATTR_BASIC;
		return f;
	});
	for (uint32_t i = 0, k = 0; i < n; i++) {
		if (fids[i] == nullptr)
			continue;
		Fcall *p = rx[k++];
		if (p == nullptr && !first)
			first.emplace();
		if (p != nullptr && p->type == Rgetattr) {
			out[i] = attrstat(p->attr, ents[i].name);
			if (attrs != nullptr)
				attrs[i] = p->attr;
		}
		release(p);
	}

	// A clunked fid is gone whatever the reply; without one the server may
	// still hold it, so its number is not used again.
	round(c, fids, n, tx, txp, rx, [](uint32_t, uint32_t fid) { return request(Tclunk, fid); });
	for (uint32_t i = 0, k = 0; i < n; i++) {
		if (fids[i] == nullptr)
			continue;
		Fcall *p = rx[k++];
		if (p != nullptr)
			putfid(fids[i]);
		else
			retire(fids[i]);
		release(p);
	}

	for (uint32_t i = 0; i < n; i++)
		if (out[i].name == nullptr)
			out[i] = direntstat(ents[i]);
	bool ok = !c->dead;
	if (!ok && !first)
		kel_werrstr("unexpected eof");
	std::free(rx);
	std::free(txp);
	std::free(tx);
	std::free(fids);
	return ok;
}

} // namespace

namespace kel {

bool
lopenfid(KelCFid *f, uint8_t mode)
{
	Fcall tx = request(Tlopen, f->fid);
	tx.flags = openflags(mode);
	if (!dofcall(f->client, &tx))
		return false;
	kel::openedfid(f, tx, mode);
	kel_freefcall(&tx);
	return true;
}

KelCFid *
lcreate(KelClient *c, const char *name, uint32_t perm, uint8_t mode)
{
	char *copy = kel_estrdup(name);
	char *elem = nullptr;
	KelCFid *d = walkparent(c, copy, &elem);
	if (d == nullptr) {
		std::free(copy);
		return nullptr;
	}
	bool ok;
	if (perm & KEL_DMDIR) {
		// Tmkdir makes the directory; the fid then walks into it and opens it.
		Fcall tx = request(Tmkdir, d->fid);
		tx.name = elem;
		tx.perm = perm & kPermBits;
		tx.gid = c->lgid;
		ok = dofcall(c, &tx) && walkto(c, d, elem) && lopenfid(d, mode);
	} else {
		// Tlcreate leaves the directory's fid standing for the new file.
		Fcall tx = request(Tlcreate, d->fid);
		tx.name = elem;
		tx.flags = openflags(mode) | kOcreat | kOexcl;
		tx.perm = perm & kPermBits;
		tx.gid = c->lgid;
		ok = dofcall(c, &tx);
		if (ok) {
			openedfid(d, tx, mode);
			kel_freefcall(&tx);
		}
	}
	std::free(copy);
	if (!ok) {
		abandonfid(d);
		return nullptr;
	}
	return d;
}

int
lcloseremove(KelCFid *f)
{
	Fcall tx = request(Tremove, f->fid);
	bool answered;
	int ok = dofcall(f->client, &tx, &answered);
	if (answered)
		putfid(f);
	else
		retire(f);
	return ok;
}

int
lremove(KelClient *c, const char *path)
{
	char *copy = kel_estrdup(path);
	char *name = nullptr;
	KelCFid *d = walkup(c, copy, &name);
	if (d == nullptr) {
		std::free(copy);
		return 0;
	}
	// A directory is told apart by the server's refusal to unlink it.
	uint32_t tries[] = {0, kAtRemovedir};
	int ok = 0;
	for (uint32_t flags : tries) {
		Fcall tx = request(Tunlinkat, d->fid);
		tx.name = name;
		tx.flags = flags;
		if ((ok = dofcall(c, &tx)) != 0 || !failedwith(EISDIR))
			break;
	}
	abandonfid(d);
	std::free(copy);
	if (ok || !failedwith(EOPNOTSUPP))
		return ok;
	// A server without Tunlinkat: Tremove, which ends the fid either way.
	KelCFid *f = walkpath(c, path);
	return f != nullptr ? lcloseremove(f) : 0;
}

Stat *
lstat(KelClient *c, const char *path)
{
	KelAttr a;
	if (!lgetattr(c, path, &a))
		return nullptr;
	char buf[256];
	return newstat(attrstat(a, lastname(path, buf, sizeof buf)));
}

int
lgetattr(KelClient *c, const char *path, KelAttr *a)
{
	KelCFid *f = walkpath(c, path);
	if (f == nullptr)
		return 0;
	bool ok = getattr(c, f->fid, a);
	abandonfid(f);
	return ok;
}

int
lfgetattr(KelCFid *f, KelAttr *a)
{
	return getattr(f->client, f->fid, a);
}

int
lsetattr(KelClient *c, const char *path, const KelAttr *a)
{
	KelCFid *f = walkpath(c, path);
	if (f == nullptr)
		return 0;
	bool ok = setattr(c, f->fid, *a);
	abandonfid(f);
	return ok;
}

int
lfsetattr(KelCFid *f, const KelAttr *a)
{
	return setattr(f->client, f->fid, *a);
}

Stat *
lfstat(KelCFid *f)
{
	KelAttr a;
	if (!getattr(f->client, f->fid, &a))
		return nullptr;
	// An open fid has no name in this dialect.
	return newstat(attrstat(a, ""));
}

int
lwstat(KelClient *c, const char *path, const Stat *st)
{
	KelAttr a;
	if (!setattrof(st, &a))
		return 0;
	if (a.valid != 0 && !lsetattr(c, path, &a))
		return 0;
	if (st->name == nullptr || st->name[0] == '\0')
		return 1;
	char *copy = kel_estrdup(path);
	char *name = nullptr;
	KelCFid *d = walkup(c, copy, &name);
	bool ok = d != nullptr && renamein(c, d, name, st->name);
	if (d != nullptr)
		abandonfid(d);
	std::free(copy);
	return ok;
}

int
lfwstat(KelCFid *f, const Stat *st)
{
	KelClient *c = f->client;
	KelAttr a;
	if (!setattrof(st, &a))
		return 0;
	if (a.valid != 0 && !setattr(c, f->fid, a))
		return 0;
	if (st->name == nullptr || st->name[0] == '\0')
		return 1;
	// Trename needs the directory the file is in, which a handle does not
	// know; and servers keep a file's state by its path, so a Trename of an
	// open fid is not safe to send (diod aborts on it).
	kel_werrstr("renaming an open file needs its path in 9P2000.L");
	return 0;
}

int
lsymlink(KelClient *c, const char *target, const char *path)
{
	char *copy = kel_estrdup(path);
	char *name = nullptr;
	KelCFid *d = walkup(c, copy, &name);
	int ok = 0;
	if (d != nullptr) {
		Fcall tx = request(Tsymlink, d->fid);
		tx.name = name;
		tx.symtgt = const_cast<char *>(target);
		tx.gid = c->lgid;
		ok = dofcall(c, &tx);
		abandonfid(d);
	}
	std::free(copy);
	return ok;
}

char *
lreadlink(KelClient *c, const char *path)
{
	KelCFid *f = walkpath(c, path);
	if (f == nullptr)
		return nullptr;
	char *target = nullptr;
	Fcall tx = request(Treadlink, f->fid);
	if (dofcall(c, &tx)) {
		target = tx.symtgt;
		tx.symtgt = nullptr; // the caller's now
	}
	abandonfid(f);
	return target;
}

int
lrename(KelClient *c, const char *from, const char *to)
{
	char *fcopy = kel_estrdup(from);
	char *tcopy = kel_estrdup(to);
	char *fname = nullptr, *tname = nullptr;
	KelCFid *fd = walkup(c, fcopy, &fname);
	KelCFid *td = fd != nullptr ? walkup(c, tcopy, &tname) : nullptr;
	bool ok = td != nullptr && renameat(c, fd, fname, td, tname);
	if (td != nullptr && !ok && failedwith(EOPNOTSUPP)) {
		KelCFid *f = walkpath(c, from);
		ok = f != nullptr && renamefid(c, f->fid, td, tname);
		if (f != nullptr)
			abandonfid(f);
	}
	if (td != nullptr)
		abandonfid(td);
	if (fd != nullptr)
		abandonfid(fd);
	std::free(tcopy);
	std::free(fcopy);
	return ok;
}

int
lfsync(KelCFid *f)
{
	Fcall tx = request(Tfsync, f->fid);
	if (!dofcall(f->client, &tx))
		return 0;
	kel_freefcall(&tx);
	return 1;
}

int
lstatfs(KelClient *c, KelStatfs *st)
{
	Fcall tx = request(Tstatfs, kRootFid);
	if (!dofcall(c, &tx))
		return 0;
	*st = tx.statfs;
	kel_freefcall(&tx);
	return 1;
}

int32_t
ldirread(KelCFid *f, Stat **stats, bool all, KelAttr **attrs)
{
	*stats = nullptr;
	if (attrs != nullptr)
		*attrs = nullptr;
	if ((f->qid.type & KEL_QTDIR) == 0) {
		kel_werrstr("not a directory");
		return -1;
	}
	Locked hold(&f->iolock);
	Dirent *ents = nullptr;
	uint32_t n = 0;
	int32_t got;
	// A read of "." and ".." alone is not the end: read on until an entry
	// or the end comes. A server whose offsets do not move on, or come
	// back round, or that never ends, is not followed for ever.
	std::unordered_set<uint64_t> seen;
	uint64_t have = 0;
	for (;;) {
		if (!seen.insert(f->offset).second) {
			kel_werrstr("bad directory offset");
			got = -1;
			break;
		}
		got = readents(f, &ents, &n);
		have += got > 0 ? static_cast<uint64_t>(got) : 0;
		if (have > kMaxDir) {
			kel_werrstr("directory too large");
			got = -1;
		}
		if (got <= 0 || (!all && n > 0))
			break;
	}
	int32_t r = got < 0 ? -1 : static_cast<int32_t>(n);
	if (r > 0) {
		auto *out = static_cast<Stat *>(kel_emallocz(n * sizeof(Stat)));
		// Zeroed: an entry whose attributes could not be had has valid 0.
		KelAttr *as = attrs != nullptr ? static_cast<KelAttr *>(kel_emallocz(n * sizeof(KelAttr)))
					       : nullptr;
		// A batch at a time, so that a large directory does not hold a
		// fid for every entry at once.
		for (uint32_t i = 0; i < n && r > 0; i += kStatBatch)
			if (!statents(f, ents + i, std::min(n - i, kStatBatch), out + i,
				      as != nullptr ? as + i : nullptr))
				r = -1;
		if (r > 0) {
			*stats = statblock(out, n);
			if (attrs != nullptr)
				*attrs = as;
		} else {
			std::free(as);
		}
		for (uint32_t i = 0; i < n; i++)
			kel_freestat(&out[i]);
		std::free(out);
	}
	for (uint32_t i = 0; i < n; i++)
		std::free(ents[i].name);
	std::free(ents);
	return r;
}

} // namespace kel
