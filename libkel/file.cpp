// file.cpp: the file operations, and the 9P2000 dialect's table of them.
// Each is a short, fixed sequence of requests on fids from the pool, every
// path walked from a handle's fid (the path calls: the root's); the
// library keeps no current directory and no cache. Each public call hands
// over to the agreed dialect's table with one line.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "error.h"
#include "fid.h"
#include "file.h"
#include "kel.h"
#include "mount.h"
#include "mux.h"
#include "thread.h"
#include "window.h"

namespace {

using kel::abandon;
using kel::Call;
using kel::clunk;
using kel::dofcall;
using kel::dropparent;
using kel::getfid;
using kel::Locked;
using kel::putfid;
using kel::request;
using kel::retire;
using kel::rootfid;
using kel::Use;
using kel::walk;
using kel::walkparent;

// The most a directory read of every entry gathers.
constexpr uint32_t kMaxDir = 16u << 20;
// The most names one kel_walkstat takes.
constexpr int32_t kMaxWalkStat = 1 << 16;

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

// At an explicit offset: several Treads in flight at once.
inline int32_t
_pread(KelCFid *f, void *buf, int32_t count, int64_t offset)
{
	if (offset < 0) {
		kel_werrstr("bad offset");
		return -1;
	}
	return kel::readfast(f->client, f->fid, f->iounit, buf, count, static_cast<uint64_t>(offset));
}

// At the handle's offset: one Tread at a time, each sent only after the
// one before came back full. A file whose server ignores the offset (a
// stream, a console, a pipe) answers every Tread with fresh data, so a
// Tread sent past a short reply would take bytes the call must drop.
int32_t
readseq(KelCFid *f, void *buf, int32_t count, int64_t offset)
{
	auto *out = static_cast<char *>(buf);
	int32_t len = 0;
	while (len < count) {
		int32_t n = min(count - len, static_cast<int32_t>(f->iounit));
		int32_t got = _pread(f, out + len, n, offset + len);
		if (got < 0)
			return -1;
		len += got;
		if (got < n)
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
	if (offset < 0) {
		kel_werrstr("bad offset");
		return -1;
	}
	const auto *in = static_cast<const uint8_t *>(buf);
	int32_t len = 0;
	uint64_t off = static_cast<uint64_t>(offset);
	uint32_t got;
	uint32_t n;
	do {
		n = static_cast<uint32_t>(min(count - len, static_cast<int32_t>(f->iounit)));
		int32_t w = kel::writefid(f->client, f->fid, in + len, n, off);
		if (w < 0)
			return -1;
		got = static_cast<uint32_t>(w);
		off += got;
		len += static_cast<int32_t>(got);
	} while (got >= n && len < count);
	return len;
}

// Sends a Twstat of st on fid: 1, or 0 with the error text set.
int
wstatfid(KelClient *c, uint32_t fid, const Stat *st)
{
	size_t len = KEL_STATFIXLEN;
	for (const char *str : {st->name, st->uid, st->gid, st->muid})
		len += str != nullptr ? std::strlen(str) : 0;
	if (len > UINT16_MAX) {
		kel_werrstr("stat entry too long");
		return 0;
	}
	auto *buf = static_cast<uint8_t *>(kel_emalloc(static_cast<uint32_t>(len)));
	KelMsg m = kel_message(buf, static_cast<uint32_t>(len), KEL_PACK);
	// Packing only reads the entry.
	kel_pstat(&m, const_cast<Stat *>(st));
	Fcall tx = request(Twstat, fid);
	tx.nstat = static_cast<uint16_t>(len);
	tx.stat = buf;
	int ok = dofcall(c, &tx);
	if (ok)
		kel_freefcall(&tx);
	std::free(buf);
	return ok;
}

size_t
strsize(const char *s)
{
	return std::strlen(s) + 1;
}

// Copies the decoded entries ents[0, n) into one block that free alone
// releases: the array, then every string after it. Null when the memory
// cannot be had.
Stat *
oneblock(const Stat *ents, uint32_t n, size_t strbytes)
{
	size_t total = n * sizeof(Stat) + strbytes;
	auto *out = static_cast<Stat *>(std::malloc(total));
	if (out == nullptr)
		return nullptr;
	char *p = reinterpret_cast<char *>(out + n);
	auto place = [&p](const char *s) {
		size_t len = strsize(s);
		char *at = static_cast<char *>(std::memcpy(p, s, len));
		p += len;
		return at;
	};
	for (uint32_t i = 0; i < n; i++) {
		out[i] = ents[i];
		out[i].name = place(ents[i].name);
		out[i].uid = place(ents[i].uid);
		out[i].gid = place(ents[i].gid);
		out[i].muid = place(ents[i].muid);
	}
	return out;
}

// Where a stat entry's name begins: size[2] type[2] dev[4] qid[13] mode[4]
// atime[4] mtime[4] length[8].
constexpr uint32_t kStatName = 41;

// Decodes the packed entries of a directory read, data[0, len), into one
// block at *stats (null when there are none). Each entry is bounded by its
// own size field, and a field that runs past it, or an entry cut short, is
// malformed. The count, or -1 with "malformed stat entry", or "out of
// memory": the server chose the sizes, so running short fails the call.
int32_t
unpackdir(uint8_t *data, uint32_t len, Stat **stats)
{
	*stats = nullptr;
	Stat *ents = nullptr;
	uint32_t n = 0;
	size_t strbytes = 0;
	bool ok = true;
	const char *why = "malformed stat entry";
	for (uint32_t at = 0; at < len && ok;) {
		uint32_t size = len - at < 2 ? 0 : 2 + (data[at] | data[at + 1] << 8);
		if (size == 0 || size > len - at) {
			ok = false;
			break;
		}
		KelMsg m = kel_message(data + at, size, KEL_UNPACK);
		Stat s{};
		kel_pstat(&m, &s);
		if (m.pos > m.end) {
			kel_freestat(&s);
			ok = false;
			break;
		}
		if (kel::cutname(s.name, data + at + kStatName)) {
			kel_freestat(&s);
			at += size;
			continue;
		}
		auto *more = static_cast<Stat *>(std::realloc(ents, (n + 1) * sizeof(Stat)));
		if (more == nullptr) {
			kel_freestat(&s);
			why = "out of memory";
			ok = false;
			break;
		}
		ents = more;
		ents[n++] = s;
		strbytes += strsize(s.name) + strsize(s.uid) + strsize(s.gid) + strsize(s.muid);
		at += size;
	}
	if (ok && n > 0 && (*stats = oneblock(ents, n, strbytes)) == nullptr) {
		why = "out of memory";
		ok = false;
	}
	for (uint32_t i = 0; i < n; i++)
		kel_freestat(&ents[i]);
	std::free(ents);
	if (!ok) {
		kel_werrstr("%s", why);
		return -1;
	}
	return static_cast<int32_t>(n);
}

// Reads the directory from the handle's offset into a growing buffer: one
// Tread of iounit bytes, or with all set every one up to the end, at most
// kMaxDir bytes ("directory too large": a server may never end one). The
// bytes read, or -1.
int32_t
slurpdir(KelCFid *f, uint8_t **buf, bool all)
{
	uint32_t have = 0, cap = 0;
	for (;;) {
		if (have > kMaxDir - std::min(f->iounit, kMaxDir)) {
			kel_werrstr("directory too large");
			return -1;
		}
		// Doubling keeps a long directory from being copied over and over.
		if (cap - have < f->iounit) {
			cap = std::min(std::max(2 * cap, have + f->iounit), kMaxDir);
			void *more = std::realloc(*buf, cap);
			if (more == nullptr) {
				kel_werrstr("out of memory");
				return -1;
			}
			*buf = static_cast<uint8_t *>(more);
		}
		int32_t r = _pread(f, *buf + have, static_cast<int32_t>(f->iounit),
				   static_cast<int64_t>(f->offset));
		if (r < 0)
			return -1;
		f->offset += static_cast<uint64_t>(r);
		have += static_cast<uint32_t>(r);
		if (r == 0 || !all)
			return static_cast<int32_t>(have);
	}
}

int32_t
dirread(KelCFid *f, Stat **stats, bool all)
{
	*stats = nullptr;
	// A file's bytes would decode as entries of whatever they happen to hold.
	if ((f->qid.type & KEL_QTDIR) == 0) {
		kel_werrstr("not a directory");
		return -1;
	}
	Locked hold(&f->iolock);
	uint8_t *buf = nullptr;
	int32_t got, n;
	// A read whose entries were all left out is not the end; a server that
	// sends nothing else is bounded as a listing that never ends is, each
	// such read counted as a full one, however little it held.
	uint64_t skipped = 0;
	do {
		got = slurpdir(f, &buf, all);
		n = got > 0 ? unpackdir(buf, static_cast<uint32_t>(got), stats) : got;
		skipped += got > 0 ? std::max<uint64_t>(static_cast<uint64_t>(got), f->iounit) : 0;
		if (got > 0 && n == 0 && skipped > kMaxDir) {
			kel_werrstr("directory too large");
			n = -1;
		}
	} while (got > 0 && n == 0);
	std::free(buf);
	return n;
}

// True when the paths a and b are in one directory: every name but their
// last ones the same. Runs of '/', and a leading one, count for nothing.
bool
samedir(const char *a, const char *b)
{
	char *ca = kel_estrdup(a), *cb = kel_estrdup(b);
	uint32_t na = static_cast<uint32_t>(std::strlen(ca) / 2 + 1);
	uint32_t nb = static_cast<uint32_t>(std::strlen(cb) / 2 + 1);
	auto **ta = static_cast<char **>(kel_emalloc(na * sizeof(char *)));
	auto **tb = static_cast<char **>(kel_emalloc(nb * sizeof(char *)));
	na = kel_tokenize(ta, na, ca, '/');
	nb = kel_tokenize(tb, nb, cb, '/');
	bool same = na == nb && na > 0;
	for (uint32_t i = 0; same && i + 1 < na; i++)
		same = std::strcmp(ta[i], tb[i]) == 0;
	std::free(tb);
	std::free(ta);
	std::free(cb);
	std::free(ca);
	return same;
}

} // namespace

namespace kel {

// Walks a new fid from from's along path, at most KEL_MAXWELEM names to a
// Twalk: the first clones from's fid, the later ones move the new fid on.
// A walk that stops short fails with the first name not walked, and a fid
// that got part of the way is clunked.
KelCFid *
walk(KelCFid *from, const char *path)
{
	if (path == nullptr) {
		kel_werrstr("bad path");
		return nullptr;
	}
	KelClient *c = from->client;
	char *copy = kel_estrdup(path);
	// Every name takes a byte and a '/' but the last.
	uint32_t most = static_cast<uint32_t>(std::strlen(copy) / 2 + 1);
	auto **names = static_cast<char **>(kel_emalloc(most * sizeof(char *)));
	uint32_t n = kel_tokenize(names, most, copy, '/');

	KelCFid *f = getfid(c);
	uint32_t done = 0;
	bool ok = f != nullptr;
	bool bogus = false;
	if (ok) {
		f->qid = from->qid; // a walk of no names is a clone
		fidof(f)->gid = groupof(from);
	}

	while (ok) {
		uint32_t k = std::min<uint32_t>(n - done, KEL_MAXWELEM);
		Fcall tx = request(Twalk, done == 0 ? from->fid : f->fid);
		tx.newfid = f->fid;
		tx.nwname = static_cast<uint16_t>(k);
		for (uint32_t i = 0; i < k; i++)
			tx.wname[i] = names[done + i];
		if (!dofcall(c, &tx)) {
			ok = false;
			break;
		}
		if (tx.nwqid > k) {
			// No answer to this Twalk: what became of the new fid is
			// unknown, so it is clunked below as a fid that may exist.
			bogus = true;
			ok = false;
		} else if (tx.nwqid < k) {
			// The server walked only part of the way and moved no fid.
			kel_werrstr("file not found: %s", names[done + tx.nwqid]);
			ok = false;
		} else if (k > 0) {
			copyqid(&f->qid, tx.wqid[k - 1]);
		}
		kel_freefcall(&tx);
		if (!ok)
			break;
		done += k;
		if (done == n)
			break;
	}
	if (bogus) {
		clunk(f);
		kel_werrstr("bad walk reply");
		f = nullptr;
	} else if (!ok && f != nullptr) {
		if (done == 0)
			putfid(f); // the first Twalk failed: no fid was made
		else
			abandon(f);
		f = nullptr;
	}
	std::free(names);
	std::free(copy);
	return f;
}

char *
copypath(const char *path)
{
	if (path == nullptr) {
		kel_werrstr("bad path");
		return nullptr;
	}
	return kel_estrdup(path);
}

char *
lastname(char *copy)
{
	size_t len = std::strlen(copy);
	while (len > 0 && copy[len - 1] == '/')
		copy[--len] = '\0';
	char *slash = std::strrchr(copy, '/');
	char *name = slash != nullptr ? slash + 1 : copy;
	return *name != '\0' ? name : nullptr;
}

uint32_t
groupof(KelCFid *f)
{
	return f == rootfid(f->client) ? f->client->lgid : fidof(f)->gid;
}

KelCFid *
walkparent(KelCFid *dir, char *copy, char **name, bool fresh)
{
	if (copy == nullptr)
		return nullptr;
	*name = lastname(copy);
	if (*name == nullptr) {
		kel_werrstr("bad path");
		return nullptr;
	}
	// Names in front of the last one, if any; a leading '/' is none.
	size_t front = static_cast<size_t>(*name - copy);
	if (std::strspn(copy, "/") == front)
		return fresh ? walk(dir, "") : dir;
	(*name)[-1] = '\0';
	return walk(dir, copy);
}

void
dropparent(KelCFid *parent, KelCFid *dir)
{
	if (parent != dir)
		abandon(parent);
}

// In 9P a clunked fid is gone whatever the reply, so the record always
// goes. Only when no reply came (the connection died, or the clunk was
// flushed) may the server still hold the fid: its number is then retired.
int
clunk(KelCFid *f)
{
	Fcall tx = request(Tclunk, f->fid);
	bool answered;
	int ok = dofcall(f->client, &tx, &answered);
	if (answered)
		putfid(f);
	else
		retire(f);
	return ok;
}

void
abandon(KelCFid *f)
{
	SavedErrno keep;
	clunk(f);
}

void
openedfid(KelCFid *f, const Fcall &rx, uint8_t mode)
{
	initfid(f, rx);
	f->mode = mode;
}

bool
cutname(const char *s, const uint8_t *wire)
{
	size_t len = wire[0] | wire[1] << 8;
	return s != nullptr && std::strlen(s) != len;
}

Stat *
statblock(const Stat *ents, uint32_t n)
{
	size_t strbytes = 0;
	for (uint32_t i = 0; i < n; i++)
		for (const char *str : {ents[i].name, ents[i].uid, ents[i].gid, ents[i].muid})
			strbytes += strsize(str);
	return oneblock(ents, n, strbytes);
}

void
notinninep()
{
	kel_werrstr("not in 9P2000");
}

} // namespace kel

// ---- The 9P2000 dialect -------------------------------------------------------------
//
// 9P2000 has no message for symbolic links, attributes or the file
// system's figures: those fail before anything is sent. A rename within one
// directory is a Twstat of the name, and fsync a Twstat that touches
// nothing, which the protocol defines as a request to commit the file to
// stable storage.
namespace {

bool
openfid(KelCFid *f, uint8_t mode)
{
	Fcall tx = request(Topen, f->fid);
	tx.mode = mode;
	if (!dofcall(f->client, &tx))
		return false;
	kel::openedfid(f, tx, mode);
	kel_freefcall(&tx);
	return true;
}

// Tcreate turns the fid it is sent on into the new file's: a fresh one.
KelCFid *
create(KelCFid *dir, const char *path, uint32_t perm, uint8_t mode)
{
	char *copy = kel::copypath(path);
	char *name = nullptr;
	KelCFid *d = walkparent(dir, copy, &name, true);
	if (d != nullptr) {
		Fcall tx = request(Tcreate, d->fid);
		tx.name = name;
		tx.perm = perm;
		tx.mode = mode;
		if (dofcall(d->client, &tx)) {
			kel::openedfid(d, tx, mode);
			kel_freefcall(&tx);
		} else {
			abandon(d);
			d = nullptr;
		}
	}
	std::free(copy);
	return d;
}

int
makedir(KelCFid *dir, const char *path, uint32_t perm)
{
	KelCFid *f = create(dir, path, perm | KEL_DMDIR, KEL_OREAD);
	if (f == nullptr)
		return 0;
	// The directory is made whatever becomes of the clunk.
	kel::SavedErrno keep;
	clunk(f);
	return 1;
}

int
nosymlink(const char *, KelCFid *, const char *)
{
	kel::notinninep();
	return 0;
}

int
nomknod(KelCFid *, const char *, uint32_t, uint32_t, uint32_t)
{
	kel::notinninep();
	return 0;
}

int
nolink(KelCFid *, const char *, KelCFid *, const char *)
{
	kel::notinninep();
	return 0;
}

// The kind of file flags ask for, from the walk's qid: "" when it is one.
const char *
wrongkind(const KelCFid *f, uint32_t flags)
{
	if (flags & KEL_AT_REMOVEANY)
		return "";
	bool isdir = (f->qid.type & KEL_QTDIR) != 0;
	if ((flags & KEL_AT_REMOVEDIR) && !isdir)
		return "not a directory";
	if (!(flags & KEL_AT_REMOVEDIR) && isdir)
		return "is a directory";
	return "";
}

int
removefile(KelCFid *dir, const char *path, uint32_t flags)
{
	KelCFid *f = walk(dir, path);
	if (f == nullptr)
		return 0;
	if (const char *why = wrongkind(f, flags); *why != '\0') {
		kel_werrstr("%s", why);
		abandon(f);
		return 0;
	}
	Fcall tx = request(Tremove, f->fid);
	bool answered;
	int ok = dofcall(f->client, &tx, &answered);
	// A Tremove ends the fid on the server whether or not the file went;
	// one that was flushed, or never answered, may have left it there.
	if (answered)
		putfid(f);
	else
		abandon(f);
	return ok;
}

int
wstatfile(KelCFid *dir, const char *path, const Stat *st)
{
	KelCFid *f = walk(dir, path);
	if (f == nullptr)
		return 0;
	int ok = wstatfid(f->client, f->fid, st);
	abandon(f);
	return ok;
}

// Within one directory (the two handles' files the same, and the two paths'
// names but the last), a Twstat of the new name.
int
renamefile(KelCFid *olddir, const char *oldpath, KelCFid *newdir, const char *newpath)
{
	if (oldpath == nullptr || newpath == nullptr) {
		kel_werrstr("bad path");
		return 0;
	}
	if (olddir->qid.path != newdir->qid.path || !samedir(oldpath, newpath)) {
		kel_werrstr("rename across directories needs 9P2000.L");
		return 0;
	}
	char *copy = kel_estrdup(newpath);
	char *name = kel::lastname(copy);
	int ok = 0;
	if (name == nullptr) {
		kel_werrstr("bad path");
	} else {
		Stat st;
		kel_nulldir(&st);
		st.name = name;
		ok = wstatfile(olddir, oldpath, &st);
	}
	std::free(copy);
	return ok;
}

Stat *
statfile(KelCFid *dir, const char *path)
{
	KelCFid *f = walk(dir, path);
	if (f == nullptr)
		return nullptr;
	Stat *s = kel::statfid(f->client, f->fid);
	abandon(f);
	return s;
}

Stat *
fstatfid(KelCFid *f)
{
	return kel::statfid(f->client, f->fid);
}

int
fwstatfid(KelCFid *f, const Stat *st)
{
	return wstatfid(f->client, f->fid, st);
}

int
noattr(KelCFid *, const char *, KelAttr *)
{
	kel::notinninep();
	return 0;
}

int
nofattr(KelCFid *, KelAttr *)
{
	kel::notinninep();
	return 0;
}

int
nosetattr(KelCFid *, const char *, const KelAttr *)
{
	kel::notinninep();
	return 0;
}

int
nofsetattr(KelCFid *, const KelAttr *)
{
	kel::notinninep();
	return 0;
}

char *
noreadlink(KelCFid *, const char *)
{
	kel::notinninep();
	return nullptr;
}

char *
nofreadlink(KelCFid *)
{
	kel::notinninep();
	return nullptr;
}

int
fsyncfid(KelCFid *f)
{
	Stat st;
	kel_nulldir(&st);
	return wstatfid(f->client, f->fid, &st);
}

int
nostatfs(KelClient *, KelStatfs *)
{
	kel::notinninep();
	return 0;
}

int32_t
listdir(KelCFid *f, Stat **stats, bool all, KelAttr **attrs)
{
	if (attrs != nullptr) {
		*stats = nullptr;
		*attrs = nullptr;
		kel::notinninep();
		return -1;
	}
	return dirread(f, stats, all);
}

// A 9P2000 listing's entries are whole stats already.
int32_t
listnames(KelCFid *f, Stat **stats)
{
	return dirread(f, stats, true);
}

// A reply muxrpcs gave, freed; null is none.
void
dropfcall(Fcall *p)
{
	if (p != nullptr) {
		kel_freefcall(p);
		std::free(p);
	}
}

// kel_walkstat's Tstats, all in flight at once.
bool
statfids(KelClient *c, KelCFid **fids, const char *const *, uint32_t n, Stat *out, KelAttr *)
{
	auto *tx = static_cast<Fcall *>(kel_emallocz((n + 1) * sizeof(Fcall)));
	auto **txp = static_cast<Fcall **>(kel_emalloc((n + 1) * sizeof(Fcall *)));
	auto **rx = static_cast<Fcall **>(kel_emalloc((n + 1) * sizeof(Fcall *)));
	uint32_t k = 0;
	for (uint32_t i = 0; i < n; i++) {
		if (fids[i] == nullptr)
			continue;
		tx[i] = request(Tstat, fids[i]->fid);
		txp[k++] = &tx[i];
	}
	kel::muxrpcs(c, txp, rx, k);
	bool ok = true;
	for (uint32_t i = 0, j = 0; i < n; i++) {
		if (fids[i] == nullptr)
			continue;
		Fcall *p = rx[j++];
		Stat s{};
		bool got = false;
		if (p == nullptr) {
			ok = false; // the caller lets the fid go
		} else if (p->type == Rstat) {
			KelMsg e = kel_message(p->stat, p->nstat, KEL_UNPACK);
			kel_pstat(&e, &s);
			got = e.pos <= e.end;
			if (!got)
				kel_freestat(&s);
		}
		if (got) {
			kel_freestat(&out[i]);
			out[i] = s;
		} else if (p != nullptr) {
			kel_clunk(fids[i]);
			fids[i] = nullptr;
		}
		dropfcall(p);
	}
	std::free(rx);
	std::free(txp);
	std::free(tx);
	return ok;
}

} // namespace

const KelDialect kel::kNineP = {
	openfid,    create,     makedir,  nosymlink, nomknod,   nolink,    removefile,  renamefile,
	clunk,      statfile,   fstatfid, wstatfile, fwstatfid, noattr,    nofattr,     nosetattr,
	nofsetattr, noreadlink, fsyncfid, nostatfs,  listdir,   listnames, nofreadlink, statfids,
};

namespace {

// The dialect of f's client.
inline const KelDialect *
dialect(KelCFid *f)
{
	return f->client->dialect;
}

// A new handle walked from dir along path and opened with mode; the walked
// fid is clunked when the open fails.
KelCFid *
openat(KelCFid *dir, const char *path, uint8_t mode)
{
	KelCFid *f = walk(dir, path);
	if (f != nullptr && !dialect(dir)->open(f, mode)) {
		abandon(f);
		f = nullptr;
	}
	return f;
}

// What kel_walkstat gives an entry it could not walk to: its name alone.
Stat
namedstat(const char *name)
{
	Stat s{};
	s.name = kel_estrdup(name != nullptr ? name : "");
	s.uid = kel_estrdup("");
	s.gid = kel_estrdup("");
	s.muid = kel_estrdup("");
	return s;
}

// A name one Twalk element may carry.
bool
onename(const char *name)
{
	return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr;
}

// kel_walkstat: a round of Twalks, one name each, then the dialect's round
// of attributes on the fids walked.
int32_t
walkstat(KelCFid *dir, const char *const *names, uint32_t n, KelCFid **fids, Stat **stats, KelAttr **attrs)
{
	KelClient *c = dir->client;
	bool dotl = dialect(dir) == &kel::kDotl;
	auto *out = static_cast<Stat *>(kel_emallocz((n + 1) * sizeof(Stat)));
	// Zeroed: an entry whose attributes could not be had has valid 0.
	auto *as = dotl && attrs != nullptr ? static_cast<KelAttr *>(kel_emallocz((n + 1) * sizeof(KelAttr)))
					    : nullptr;
	auto *tx = static_cast<Fcall *>(kel_emallocz((n + 1) * sizeof(Fcall)));
	auto **txp = static_cast<Fcall **>(kel_emalloc((n + 1) * sizeof(Fcall *)));
	auto **rx = static_cast<Fcall **>(kel_emalloc((n + 1) * sizeof(Fcall *)));
	uint32_t k = 0;
	for (uint32_t i = 0; i < n; i++) {
		out[i] = namedstat(names[i]);
		fids[i] = onename(names[i]) ? getfid(c) : nullptr;
		if (fids[i] == nullptr)
			continue;
		kel::fidof(fids[i])->gid = kel::groupof(dir);
		tx[i] = request(Twalk, dir->fid);
		tx[i].newfid = fids[i]->fid;
		tx[i].nwname = 1;
		tx[i].wname[0] = const_cast<char *>(names[i]);
		txp[k++] = &tx[i];
	}
	kel::muxrpcs(c, txp, rx, k);
	bool ok = true;
	for (uint32_t i = 0, j = 0; i < n; i++) {
		if (fids[i] == nullptr)
			continue;
		Fcall *p = rx[j++];
		if (p == nullptr) {
			// Never answered: the server may hold the fid, so its number
			// is not used again.
			ok = false;
			retire(fids[i]);
			fids[i] = nullptr;
		} else if (p->type == Rwalk && p->nwqid == 1) {
			copyqid(&fids[i]->qid, p->wqid[0]);
		} else {
			putfid(fids[i]); // refused: no fid was made
			fids[i] = nullptr;
		}
		dropfcall(p);
	}
	if (ok)
		ok = dialect(dir)->statfids(c, fids, names, n, out, as);
	int32_t made = 0;
	for (uint32_t i = 0; i < n; i++) {
		if (fids[i] != nullptr && !ok) {
			kel::SavedErrno keep; // why the connection failed
			kel_clunk(fids[i]);
			fids[i] = nullptr;
		}
		made += fids[i] != nullptr;
	}
	if (ok && stats != nullptr && n > 0)
		*stats = kel::statblock(out, n);
	if (ok && attrs != nullptr)
		*attrs = n > 0 ? as : nullptr;
	if (!ok || attrs == nullptr || n == 0)
		std::free(as);
	for (uint32_t i = 0; i < n; i++)
		kel_freestat(&out[i]);
	std::free(out);
	std::free(rx);
	std::free(txp);
	std::free(tx);
	return ok ? made : -1;
}

} // namespace

extern "C" {

KelCFid *
kel_open(KelClient *c, const char *name, uint8_t mode)
{
	Call in(c);
	if (!in)
		return nullptr;
	return openat(rootfid(c), name, mode);
}

KelCFid *
kel_create(KelClient *c, const char *name, uint32_t perm, uint8_t mode)
{
	Call in(c);
	if (!in)
		return nullptr;
	return c->dialect->create(rootfid(c), name, perm, mode);
}

int
kel_close(KelCFid *f)
{
	if (f == nullptr) {
		kel_werrstr("bad handle");
		return 0;
	}
	// The clunk may let go of the client's last hold on it: keep the client
	// until this call has left it.
	KelClient *c = f->client;
	kel::hold(c);
	int ok = 0;
	{
		Call in(c);
		if (kel::closing(f))
			ok = c->dialect->close(f);
	}
	kel::release(c);
	return ok;
}

void
kel_clunk(KelCFid *f)
{
	if (f == nullptr)
		return;
	KelClient *c = f->client;
	kel::hold(c);
	{
		Call in(c);
		if (kel::closing(f)) {
			// A close that removes the file on 9P2000.L is a Tremove whose
			// outcome matters: that one is waited for.
			if (c->dotl && f->p9open && (f->mode & KEL_ORCLOSE))
				c->dialect->close(f);
			else
				kel::clunklater(f);
		}
	}
	kel::release(c);
}

int
kel_remove(KelClient *c, const char *path)
{
	Call in(c);
	if (!in)
		return 0;
	return c->dialect->remove(rootfid(c), path, KEL_AT_REMOVEANY);
}

Stat *
kel_stat(KelClient *c, const char *path)
{
	Call in(c);
	if (!in)
		return nullptr;
	return c->dialect->stat(rootfid(c), path);
}

int32_t
kel_read(KelCFid *f, void *buf, int32_t count)
{
	Use in(f);
	if (!in)
		return -1;
	Locked hold(&f->iolock);
	int32_t r = readseq(f, buf, count, static_cast<int64_t>(f->offset));
	if (r > 0)
		f->offset += static_cast<uint64_t>(r);
	return r;
}

int32_t
kel_pread(KelCFid *f, void *buf, int32_t count, int64_t offset)
{
	Use in(f);
	if (!in)
		return -1;
	Locked hold(&f->iolock);
	return _pread(f, buf, count, offset);
}

int32_t
kel_write(KelCFid *f, const void *buf, int32_t count)
{
	Use in(f);
	if (!in)
		return -1;
	Locked hold(&f->iolock);
	int32_t r = _pwrite(f, buf, count, static_cast<int64_t>(f->offset));
	if (r > 0)
		f->offset += static_cast<uint64_t>(r);
	return r;
}

int32_t
kel_pwrite(KelCFid *f, const void *buf, int32_t count, int64_t offset)
{
	Use in(f);
	if (!in)
		return -1;
	Locked hold(&f->iolock);
	return _pwrite(f, buf, count, offset);
}

int32_t
kel_vprint(KelCFid *f, const char *fmt, va_list ap)
{
	Use in(f);
	if (!in)
		return -1;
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

Stat *
kel_fstat(KelCFid *f)
{
	Use in(f);
	if (!in)
		return nullptr;
	return dialect(f)->fstat(f);
}

int
kel_wstat(KelClient *c, const char *path, const Stat *st)
{
	Call in(c);
	if (!in)
		return 0;
	return c->dialect->wstat(rootfid(c), path, st);
}

int
kel_fwstat(KelCFid *f, const Stat *st)
{
	Use in(f);
	if (!in)
		return 0;
	return dialect(f)->fwstat(f, st);
}

void
kel_nulldir(Stat *st)
{
	std::memset(st, 0xFF, sizeof *st);
	static char empty[] = "";
	st->name = st->uid = st->gid = st->muid = empty;
}

int32_t
kel_dirread(KelCFid *f, Stat **stats)
{
	Use in(f);
	if (!in)
		return -1;
	return dialect(f)->dirread(f, stats, false, nullptr);
}

int32_t
kel_dirreadall(KelCFid *f, Stat **stats)
{
	Use in(f);
	if (!in)
		return -1;
	return dialect(f)->dirread(f, stats, true, nullptr);
}

int32_t
kel_dirreadallattr(KelCFid *f, Stat **stats, KelAttr **attrs)
{
	Use in(f);
	if (!in)
		return -1;
	return dialect(f)->dirread(f, stats, true, attrs);
}

int32_t
kel_dirreadallnames(KelCFid *f, Stat **stats)
{
	Use in(f);
	if (!in)
		return -1;
	return dialect(f)->dirnames(f, stats);
}

int
kel_setattr(KelClient *c, const char *path, const KelAttr *a)
{
	Call in(c);
	if (!in)
		return 0;
	return c->dialect->setattr(rootfid(c), path, a);
}

int
kel_fsetattr(KelCFid *f, const KelAttr *a)
{
	Use in(f);
	if (!in)
		return 0;
	return dialect(f)->fsetattr(f, a);
}

int
kel_getattr(KelClient *c, const char *path, KelAttr *a)
{
	Call in(c);
	if (!in)
		return 0;
	return c->dialect->getattr(rootfid(c), path, a);
}

int
kel_fgetattr(KelCFid *f, KelAttr *a)
{
	Use in(f);
	if (!in)
		return 0;
	return dialect(f)->fgetattr(f, a);
}

int
kel_symlink(KelClient *c, const char *target, const char *path)
{
	Call in(c);
	if (!in)
		return 0;
	return c->dialect->symlink(target, rootfid(c), path);
}

int
kel_mknod(KelClient *c, const char *path, uint32_t mode, uint32_t major, uint32_t minor)
{
	Call in(c);
	if (!in)
		return 0;
	return c->dialect->mknod(rootfid(c), path, mode, major, minor);
}

int
kel_link(KelClient *c, const char *oldpath, const char *newpath)
{
	Call in(c);
	if (!in)
		return 0;
	return c->dialect->link(rootfid(c), oldpath, rootfid(c), newpath);
}

char *
kel_readlink(KelClient *c, const char *path)
{
	Call in(c);
	if (!in)
		return nullptr;
	return c->dialect->readlink(rootfid(c), path);
}

char *
kel_freadlink(KelCFid *f)
{
	Use in(f);
	if (!in)
		return nullptr;
	return dialect(f)->freadlink(f);
}

int
kel_rename(KelClient *c, const char *from, const char *to)
{
	Call in(c);
	if (!in)
		return 0;
	return c->dialect->rename(rootfid(c), from, rootfid(c), to);
}

int
kel_fsync(KelCFid *f)
{
	Use in(f);
	if (!in)
		return 0;
	return dialect(f)->fsync(f);
}

int
kel_statfs(KelClient *c, KelStatfs *st)
{
	Call in(c);
	if (!in)
		return 0;
	return c->dialect->statfs(c, st);
}

// ---- Calls relative to a handle ------------------------------------------------------

KelCFid *
kel_root(KelClient *c)
{
	Call in(c);
	if (!in)
		return nullptr;
	return walk(rootfid(c), "");
}

KelCFid *
kel_walk(KelCFid *from, const char *names)
{
	Use in(from);
	if (!in)
		return nullptr;
	return walk(from, names);
}

int32_t
kel_walkstat(KelCFid *dir, const char *const *names, int32_t n, KelCFid **fids, Stat **stats, KelAttr **attrs)
{
	if (stats != nullptr)
		*stats = nullptr;
	if (attrs != nullptr)
		*attrs = nullptr;
	Use in(dir);
	if (!in)
		return -1;
	if (n < 0 || n > kMaxWalkStat || (n > 0 && (names == nullptr || fids == nullptr))) {
		kel_werrstr("bad count");
		return -1;
	}
	return walkstat(dir, names, static_cast<uint32_t>(n), fids, stats, attrs);
}

KelCFid *
kel_openat(KelCFid *dir, const char *name, uint8_t mode)
{
	Use in(dir);
	if (!in)
		return nullptr;
	return openat(dir, name, mode);
}

KelCFid *
kel_createat(KelCFid *dir, const char *name, uint32_t perm, uint8_t mode)
{
	Use in(dir);
	if (!in)
		return nullptr;
	return dialect(dir)->create(dir, name, perm, mode);
}

int
kel_mkdirat(KelCFid *dir, const char *name, uint32_t perm)
{
	Use in(dir);
	if (!in)
		return 0;
	return dialect(dir)->mkdir(dir, name, perm);
}

int
kel_symlinkat(const char *target, KelCFid *dir, const char *name)
{
	Use in(dir);
	if (!in)
		return 0;
	return dialect(dir)->symlink(target, dir, name);
}

int
kel_mknodat(KelCFid *dir, const char *name, uint32_t mode, uint32_t major, uint32_t minor)
{
	Use in(dir);
	if (!in)
		return 0;
	return dialect(dir)->mknod(dir, name, mode, major, minor);
}

int
kel_linkat(KelCFid *olddir, const char *oldname, KelCFid *newdir, const char *newname)
{
	Use in(olddir);
	if (!in)
		return 0;
	Use in2(newdir);
	if (!in2)
		return 0;
	return dialect(olddir)->link(olddir, oldname, newdir, newname);
}

int
kel_setgroup(KelCFid *f, uint32_t gid)
{
	Use in(f);
	if (!in)
		return -1;
	if (f == rootfid(f->client))
		f->client->lgid = gid;
	else
		kel::fidof(f)->gid = gid;
	return 0;
}

int
kel_removeat(KelCFid *dir, const char *name, uint32_t flags)
{
	Use in(dir);
	if (!in)
		return 0;
	return dialect(dir)->remove(dir, name, flags);
}

int
kel_renameat(KelCFid *olddir, const char *oldname, KelCFid *newdir, const char *newname)
{
	Use in(olddir);
	if (!in)
		return 0;
	Use in2(newdir);
	if (!in2)
		return 0;
	return dialect(olddir)->rename(olddir, oldname, newdir, newname);
}

} // extern "C"
