// dotl.cpp: the file operations on a mount that speaks 9P2000.L. The
// public calls are the same as on 9P2000; here each becomes the dialect's
// messages: Tlopen with Linux open flags, Tlcreate and Tmkdir, Tgetattr
// and Tsetattr for a Stat, Tunlinkat and Trenameat by name in a directory,
// Treaddir for listings. Failures come back as Rlerror, whose errno
// dofcall turns into the error text.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "error.h"
#include "fid.h"
#include "file.h"
#include "kel.h"
#include "mount.h"
#include "mux.h"
#include "thread.h"

namespace {

using kel::abandon;
using kel::copypath;
using kel::dofcall;
using kel::dropparent;
using kel::getfid;
using kel::kRootFid;
using kel::Locked;
using kel::putfid;
using kel::request;
using kel::retire;
using kel::walk;
using kel::walkparent;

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

// A path's last name, for a Stat: "/" for the root.
const char *
entryname(const char *path, char *buf, size_t n)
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

// Renames the file name in dir to newname in the same directory.
bool
renamein(KelClient *c, KelCFid *dir, char *name, char *newname)
{
	if (renameat(c, dir, name, dir, newname))
		return true;
	if (!failedwith(EOPNOTSUPP))
		return false;
	KelCFid *f = walk(dir, name);
	if (f == nullptr)
		return false;
	bool ok = renamefid(c, f->fid, dir, newname);
	abandon(f);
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
		// The array's room is the next power of two, at least 16: it
		// doubles, so that a long listing is not copied once an entry.
		uint32_t k = *n;
		if (k == 0 || (k >= 16 && std::has_single_bit(k)))
			*ents = static_cast<Dirent *>(
				kel_erealloc(*ents, std::max(16u, 2 * k) * sizeof(Dirent)));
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
	bool lost = false; // a clunk's reply never came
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
		lost = lost || p == nullptr;
		release(p);
	}

	for (uint32_t i = 0; i < n; i++)
		if (out[i].name == nullptr)
			out[i] = direntstat(ents[i]);
	// A reply that never came says the connection failed; c->dead is the
	// multiplexer's, read under its lock alone.
	bool ok = !first && !lost;
	if (!ok && !first)
		kel_werrstr("unexpected eof");
	std::free(rx);
	std::free(txp);
	std::free(tx);
	std::free(fids);
	return ok;
}

// kel_walkstat's Tgetattrs, all in flight at once.
bool
lstatfids(KelClient *c, KelCFid **fids, const char *const *names, uint32_t n, Stat *out, KelAttr *attrs)
{
	auto *tx = static_cast<Fcall *>(kel_emallocz((n + 1) * sizeof(Fcall)));
	auto **txp = static_cast<Fcall **>(kel_emalloc((n + 1) * sizeof(Fcall *)));
	auto **rx = static_cast<Fcall **>(kel_emalloc((n + 1) * sizeof(Fcall *)));
	round(c, fids, n, tx, txp, rx, [](uint32_t, uint32_t fid) {
		Fcall f = request(Tgetattr, fid);
		f.mask = KEL_GETATTR_BASIC;
		return f;
	});
	bool ok = true;
	for (uint32_t i = 0, k = 0; i < n; i++) {
		if (fids[i] == nullptr)
			continue;
		Fcall *p = rx[k++];
		if (p == nullptr) {
			ok = false; // the caller lets the fid go
		} else if (p->type == Rgetattr) {
			kel_freestat(&out[i]);
			out[i] = attrstat(p->attr, names[i]);
			if (attrs != nullptr)
				attrs[i] = p->attr;
		} else {
			kel_clunk(fids[i]);
			fids[i] = nullptr;
		}
		release(p);
	}
	std::free(rx);
	std::free(txp);
	std::free(tx);
	return ok;
}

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

bool
mkdirin(KelCFid *d, const char *name, uint32_t perm)
{
	Fcall tx = request(Tmkdir, d->fid);
	tx.name = const_cast<char *>(name);
	tx.perm = perm & kPermBits;
	tx.gid = kel::groupof(d);
	if (!dofcall(d->client, &tx))
		return false;
	kel_freefcall(&tx);
	return true;
}

// A fresh record for a clone of dir, and the Twalk that makes it.
KelCFid *
newclone(KelCFid *dir, Fcall *tx)
{
	KelCFid *f = getfid(dir->client);
	if (f == nullptr)
		return nullptr;
	f->qid = dir->qid;
	kel::fidof(f)->gid = kel::groupof(dir);
	*tx = request(Twalk, dir->fid);
	tx->newfid = f->fid;
	tx->nwname = 0;
	return f;
}

// What becomes of a spare clone once its Twalk's reply p is in: kept by
// dir, given back, or retired when no reply came.
void
keptclone(KelCFid *dir, KelCFid *s, Fcall *p)
{
	kel::SavedErrno keep;
	if (p == nullptr)
		retire(s);
	else if (p->type == Rwalk && p->nwqid == 0)
		kel::keepspare(dir, s);
	else
		putfid(s);
	release(p);
}

// Tlcreate of a plain name in a directory handle. Every create but the
// first leaves a clone of the directory walked for the next one, its
// Twalk in flight beside this one's requests, so that a program making
// many files in one directory waits for one round trip a file, not two.
KelCFid *
lcreatein(KelCFid *dir, const char *name, uint32_t perm, uint8_t mode)
{
	KelClient *c = dir->client;
	KelCFid *d = kel::takespare(dir);
	Fcall next{};
	KelCFid *s = kel::wantspare(dir) ? newclone(dir, &next) : nullptr;
	Fcall txs[2], *txp[2], *rx[2] = {};
	uint32_t n = 0;
	if (d == nullptr) {
		d = newclone(dir, &txs[0]);
		if (d == nullptr) {
			if (s != nullptr)
				putfid(s);
			return nullptr;
		}
		txp[n++] = &txs[0];
		if (s != nullptr)
			txp[n++] = &next;
		kel::muxrpcs(c, txp, rx, n);
		if (s != nullptr)
			keptclone(dir, s, rx[1]);
		s = nullptr;
		Fcall *p = rx[0];
		bool walked = p != nullptr && p->type == Rwalk && p->nwqid == 0;
		if (!walked && p != nullptr && !kel::replyerror(p))
			kel_werrstr("received mismatched fcall");
		release(p);
		if (!walked) {
			if (p == nullptr)
				retire(d);
			else
				putfid(d);
			return nullptr;
		}
		n = 0;
	}
	Fcall tx = request(Tlcreate, d->fid);
	tx.name = const_cast<char *>(name);
	tx.flags = openflags(mode) | kOcreat | kOexcl;
	tx.perm = perm & kPermBits;
	tx.gid = kel::groupof(dir);
	txp[n++] = &tx;
	if (s != nullptr)
		txp[n++] = &next;
	kel::muxrpcs(c, txp, rx, n);
	if (s != nullptr)
		keptclone(dir, s, rx[1]);
	Fcall *p = rx[0];
	bool made = p != nullptr && p->type == Rlcreate;
	if (made)
		kel::openedfid(d, *p, mode);
	else if (p != nullptr && !kel::replyerror(p))
		kel_werrstr("received mismatched fcall");
	release(p);
	if (!made) {
		abandon(d);
		return nullptr;
	}
	return d;
}

// A directory: Tmkdir, then a walk into it and an open. A file: Tlcreate,
// which turns the fid it is sent on into the new file's, so on a fresh one.
KelCFid *
lcreate(KelCFid *dir, const char *path, uint32_t perm, uint8_t mode)
{
	bool isdir = (perm & KEL_DMDIR) != 0;
	if (!isdir && path != nullptr && *path != '\0' && std::strchr(path, '/') == nullptr)
		return lcreatein(dir, path, perm, mode);
	char *copy = copypath(path);
	char *name = nullptr;
	KelCFid *d = walkparent(dir, copy, &name, !isdir);
	KelCFid *f = nullptr;
	if (d != nullptr && isdir) {
		if (mkdirin(d, name, perm)) {
			// A fid walked for the directory part moves on into the new one.
			if (d == dir) {
				f = walk(dir, name);
			} else if (walkto(d->client, d, name)) {
				f = d;
				d = dir; // f's now
			}
			if (f != nullptr && !lopenfid(f, mode)) {
				abandon(f);
				f = nullptr;
			}
		}
		dropparent(d, dir);
	} else if (d != nullptr) {
		Fcall tx = request(Tlcreate, d->fid);
		tx.name = name;
		tx.flags = openflags(mode) | kOcreat | kOexcl;
		tx.perm = perm & kPermBits;
		tx.gid = kel::groupof(d);
		if (dofcall(d->client, &tx)) {
			kel::openedfid(d, tx, mode);
			kel_freefcall(&tx);
			f = d;
		} else {
			abandon(d);
		}
	}
	std::free(copy);
	return f;
}

int
lmkdir(KelCFid *dir, const char *path, uint32_t perm)
{
	char *copy = copypath(path);
	char *name = nullptr;
	KelCFid *d = walkparent(dir, copy, &name);
	bool ok = d != nullptr && mkdirin(d, name, perm);
	if (d != nullptr)
		dropparent(d, dir);
	std::free(copy);
	return ok;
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

// A handle opened with KEL_ORCLOSE: the server does not remove the file at
// clunk in this dialect, so the client removes it, with a Tremove of the
// handle's fid, which also lets the fid go.
int
lclose(KelCFid *f)
{
	if (f->p9open && (f->mode & KEL_ORCLOSE))
		return lcloseremove(f);
	return kel::clunk(f);
}

// Tunlinkat of name in d with flags; for either kind, a directory is told
// apart by the server's refusal to unlink it.
bool
unlinkin(KelCFid *d, char *name, uint32_t flags)
{
	bool any = (flags & KEL_AT_REMOVEANY) != 0;
	Fcall tx = request(Tunlinkat, d->fid);
	tx.name = name;
	tx.flags = any ? 0 : flags & kAtRemovedir;
	if (dofcall(d->client, &tx))
		return true;
	if (!any || !failedwith(EISDIR))
		return false;
	tx = request(Tunlinkat, d->fid);
	tx.name = name;
	tx.flags = kAtRemovedir;
	return dofcall(d->client, &tx) != 0;
}

int
lremove(KelCFid *dir, const char *path, uint32_t flags)
{
	char *copy = copypath(path);
	char *name = nullptr;
	KelCFid *d = walkparent(dir, copy, &name);
	bool ok = d != nullptr && unlinkin(d, name, flags);
	bool older = d != nullptr && !ok && failedwith(EOPNOTSUPP);
	if (d != nullptr)
		dropparent(d, dir);
	std::free(copy);
	if (!older)
		return ok;
	// A server without Tunlinkat: Tremove, which ends the fid either way;
	// the kind flags ask for is checked from the walk's qid.
	KelCFid *f = walk(dir, path);
	if (f == nullptr)
		return 0;
	bool isdir = (f->qid.type & KEL_QTDIR) != 0;
	if (!(flags & KEL_AT_REMOVEANY) && isdir != ((flags & kAtRemovedir) != 0)) {
		kel_werrstr(isdir ? "is a directory" : "not a directory");
		abandon(f);
		return 0;
	}
	return lcloseremove(f);
}

int lgetattr(KelCFid *dir, const char *path, KelAttr *a);

Stat *
lstatfile(KelCFid *dir, const char *path)
{
	KelAttr a;
	if (!lgetattr(dir, path, &a))
		return nullptr;
	char buf[256];
	return newstat(attrstat(a, entryname(path, buf, sizeof buf)));
}

int
lgetattr(KelCFid *dir, const char *path, KelAttr *a)
{
	KelCFid *f = walk(dir, path);
	if (f == nullptr)
		return 0;
	bool ok = getattr(f->client, f->fid, a);
	abandon(f);
	return ok;
}

int
lfgetattr(KelCFid *f, KelAttr *a)
{
	return getattr(f->client, f->fid, a);
}

int
lsetattr(KelCFid *dir, const char *path, const KelAttr *a)
{
	KelCFid *f = walk(dir, path);
	if (f == nullptr)
		return 0;
	bool ok = setattr(f->client, f->fid, *a);
	abandon(f);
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
	// A fid has no name in this dialect.
	return newstat(attrstat(a, ""));
}

int
lwstat(KelCFid *dir, const char *path, const Stat *st)
{
	KelAttr a;
	if (!setattrof(st, &a))
		return 0;
	if (a.valid != 0 && !lsetattr(dir, path, &a))
		return 0;
	if (st->name == nullptr || st->name[0] == '\0')
		return 1;
	char *copy = copypath(path);
	char *name = nullptr;
	KelCFid *d = walkparent(dir, copy, &name);
	bool ok = d != nullptr && renamein(dir->client, d, name, st->name);
	if (d != nullptr)
		dropparent(d, dir);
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

// Makes path's last name in the directory in front of it with tx (a
// Tsymlink or Tmknod whose own fields are set): its fid, name and the
// group new files get are filled in here. 1, or 0 with the error text set.
int
makein(KelCFid *dir, const char *path, Fcall tx)
{
	char *copy = copypath(path);
	char *name = nullptr;
	KelCFid *d = walkparent(dir, copy, &name);
	int ok = 0;
	if (d != nullptr) {
		tx.fid = d->fid;
		tx.name = name;
		tx.gid = kel::groupof(d);
		ok = dofcall(d->client, &tx);
		if (ok)
			kel_freefcall(&tx);
		dropparent(d, dir);
	}
	std::free(copy);
	return ok;
}

int
lsymlink(const char *target, KelCFid *dir, const char *path)
{
	Fcall tx = request(Tsymlink, 0);
	tx.symtgt = const_cast<char *>(target);
	return makein(dir, path, tx);
}

int
lmknod(KelCFid *dir, const char *path, uint32_t mode, uint32_t major, uint32_t minor)
{
	Fcall tx = request(Tmknod, 0);
	tx.perm = mode;
	tx.major = major;
	tx.minor = minor;
	return makein(dir, path, tx);
}

// Tlink names the file by a fid of its own and the new name by its
// directory's.
int
llink(KelCFid *olddir, const char *oldpath, KelCFid *newdir, const char *newpath)
{
	KelCFid *f = walk(olddir, oldpath);
	if (f == nullptr)
		return 0;
	char *copy = copypath(newpath);
	char *name = nullptr;
	KelCFid *d = walkparent(newdir, copy, &name);
	int ok = 0;
	if (d != nullptr) {
		Fcall tx = request(Tlink, f->fid);
		tx.dfid = d->fid;
		tx.name = name;
		ok = dofcall(d->client, &tx);
		if (ok)
			kel_freefcall(&tx);
		dropparent(d, newdir);
	}
	abandon(f);
	std::free(copy);
	return ok;
}

char *
lfreadlink(KelCFid *f)
{
	char *target = nullptr;
	Fcall tx = request(Treadlink, f->fid);
	if (dofcall(f->client, &tx)) {
		target = tx.symtgt;
		tx.symtgt = nullptr; // the caller's now
	}
	return target;
}

char *
lreadlink(KelCFid *dir, const char *path)
{
	KelCFid *f = walk(dir, path);
	if (f == nullptr)
		return nullptr;
	char *target = lfreadlink(f);
	abandon(f);
	return target;
}

int
lrename(KelCFid *olddir, const char *oldpath, KelCFid *newdir, const char *newpath)
{
	KelClient *c = olddir->client;
	char *fcopy = copypath(oldpath);
	char *tcopy = copypath(newpath);
	char *fname = nullptr, *tname = nullptr;
	KelCFid *fd = walkparent(olddir, fcopy, &fname);
	KelCFid *td = fd != nullptr ? walkparent(newdir, tcopy, &tname) : nullptr;
	bool ok = td != nullptr && renameat(c, fd, fname, td, tname);
	if (td != nullptr && !ok && failedwith(EOPNOTSUPP)) {
		KelCFid *f = walk(olddir, oldpath);
		ok = f != nullptr && renamefid(c, f->fid, td, tname);
		if (f != nullptr)
			abandon(f);
	}
	if (td != nullptr)
		dropparent(td, newdir);
	if (fd != nullptr)
		dropparent(fd, olddir);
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

// The entries of the directory f: with bare, only what Treaddir tells of
// each, else each filled by its Tgetattr.
int32_t
listents(KelCFid *f, Stat **stats, bool all, KelAttr **attrs, bool bare)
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
		for (uint32_t i = 0; bare && i < n; i++)
			out[i] = direntstat(ents[i]);
		// A batch at a time, so that a large directory does not hold a
		// fid for every entry at once.
		for (uint32_t i = 0; !bare && i < n && r > 0; i += kStatBatch)
			if (!statents(f, ents + i, std::min(n - i, kStatBatch), out + i,
				      as != nullptr ? as + i : nullptr))
				r = -1;
		if (r > 0) {
			*stats = kel::statblock(out, n);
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

int32_t
ldirread(KelCFid *f, Stat **stats, bool all, KelAttr **attrs)
{
	return listents(f, stats, all, attrs, false);
}

int32_t
ldirnames(KelCFid *f, Stat **stats)
{
	return listents(f, stats, true, nullptr, true);
}

} // namespace

const KelDialect kel::kDotl = {
	lopenfid,  lcreate,   lmkdir, lsymlink, lmknod,   llink,     lremove,    lrename,
	lclose,    lstatfile, lfstat, lwstat,   lfwstat,  lgetattr,  lfgetattr,  lsetattr,
	lfsetattr, lreadlink, lfsync, lstatfs,  ldirread, ldirnames, lfreadlink, lstatfids,
};
