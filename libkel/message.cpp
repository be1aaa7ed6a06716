// message.cpp: stat entries and whole 9P2000 and 9P2000.L messages.
//
// kel_pfcall is each message's layout written once as a sequence of field
// codecs; the buffer's mode decides whether the same walk packs a record or
// unpacks one. Overflow is the cursor past the limit, tested at the end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "codec.h"
#include "kel.h"

namespace {

using kel::addr;
using kel::getle;
using kel::overflow;
using kel::overflowed;
using kel::slen;

constexpr uint32_t kHdrSize = 4 + 1 + 2;      // size[4] type[1] tag[2]
constexpr size_t kMaxStat = 0xFFFF;           // an entry's whole length, as nstat says it
constexpr size_t kStatFixed = KEL_STATFIXLEN; // an entry with four empty strings

static_assert(kStatFixed == 2 + 2 + 4 + 13 + 4 + 4 + 4 + 8 + 4 * 2);

// The entry's whole length, uncut.
size_t
statlen(const Stat *s)
{
	return kStatFixed + slen(s->name) + slen(s->uid) + slen(s->gid) + slen(s->muid);
}

void
release(char **p)
{
	free(*p);
	*p = nullptr;
}

// Rread's data is text-typed in the record; the codec moves bytes.
void
pbytes(KelMsg *msg, char **data, uint32_t len)
{
	uint8_t *b = reinterpret_cast<uint8_t *>(*data);

	kel_pdata(msg, &b, len);
	*data = reinterpret_cast<char *>(b);
}

void
pversion(KelMsg *msg, Fcall *f)
{
	kel_pu32(msg, &f->msize);
	kel_pstring(msg, &f->version);
}

void
pauth(KelMsg *msg, Fcall *f)
{
	kel_pu32(msg, &f->afid);
	kel_pstring(msg, &f->uname);
	kel_pstring(msg, &f->aname);
}

void
pwalk(KelMsg *msg, Fcall *f)
{
	kel_pu32(msg, &f->fid);
	kel_pu32(msg, &f->newfid);
	kel_pstrings(msg, &f->nwname, f->wname);
}

void
popen(KelMsg *msg, Fcall *f)
{
	kel_pqid(msg, &f->qid);
	kel_pu32(msg, &f->iounit);
}

void
pcreate(KelMsg *msg, Fcall *f)
{
	kel_pu32(msg, &f->fid);
	kel_pstring(msg, &f->name);
	kel_pu32(msg, &f->perm);
	kel_pu8(msg, &f->mode);
}

// count[4] data[count]: Rread, and the tail of Twrite.
void
pread(KelMsg *msg, Fcall *f)
{
	kel_pu32(msg, &f->count);
	pbytes(msg, &f->data, f->count);
}

// nstat[2] stat[nstat]: Rstat, and the tail of Twstat.
void
pstat(KelMsg *msg, Fcall *f)
{
	kel_pu16(msg, &f->nstat);
	kel_pdata(msg, &f->stat, f->nstat);
}

void
pstatfs(KelMsg *msg, KelStatfs *s)
{
	kel_pu32(msg, &s->type);
	kel_pu32(msg, &s->bsize);
	for (uint64_t *v : {&s->blocks, &s->bfree, &s->bavail, &s->files, &s->ffree, &s->fsid})
		kel_pu64(msg, v);
	kel_pu32(msg, &s->namelen);
}

// Rgetattr: every field of the record, in order.
void
pgetattr(KelMsg *msg, KelAttr *a)
{
	kel_pu64(msg, &a->valid);
	kel_pqid(msg, &a->qid);
	kel_pu32(msg, &a->mode);
	kel_pu32(msg, &a->uid);
	kel_pu32(msg, &a->gid);
	for (uint64_t *v : {&a->nlink, &a->rdev, &a->size, &a->blksize, &a->blocks, &a->atime_sec,
			    &a->atime_nsec, &a->mtime_sec, &a->mtime_nsec, &a->ctime_sec, &a->ctime_nsec,
			    &a->btime_sec, &a->btime_nsec, &a->gen, &a->data_version})
		kel_pu64(msg, v);
}

// Tsetattr: valid is 32 bits on the wire; more cannot be said.
void
psetattr(KelMsg *msg, KelAttr *a)
{
	uint32_t valid = static_cast<uint32_t>(a->valid);
	if (msg->mode == KEL_PACK && a->valid > UINT32_MAX) {
		overflow(msg);
		return;
	}
	kel_pu32(msg, &valid);
	a->valid = valid;
	kel_pu32(msg, &a->mode);
	kel_pu32(msg, &a->uid);
	kel_pu32(msg, &a->gid);
	for (uint64_t *v : {&a->size, &a->atime_sec, &a->atime_nsec, &a->mtime_sec, &a->mtime_nsec})
		kel_pu64(msg, v);
}

// Tlock's and Tgetlock's lock, and Rgetlock's answer: flags only in Tlock.
void
plock(KelMsg *msg, Fcall *f)
{
	KelFlock *l = &f->lock;

	kel_pu8(msg, &l->type);
	if (f->type == Tlock)
		kel_pu32(msg, &l->flags);
	kel_pu64(msg, &l->start);
	kel_pu64(msg, &l->length);
	kel_pu32(msg, &l->proc_id);
	kel_pstring(msg, &l->client_id);
}

// The 9P2000.L requests and replies that neither libkel's calls nor most
// servers' answers need: device nodes, hard links, locks, extended attributes.
void
pdotlmore(KelMsg *msg, Fcall *f)
{
	switch (f->type) {
	case Tmknod:
		kel_pu32(msg, &f->fid);
		kel_pstring(msg, &f->name);
		kel_pu32(msg, &f->perm);
		kel_pu32(msg, &f->major);
		kel_pu32(msg, &f->minor);
		kel_pu32(msg, &f->gid);
		break;
	case Rmknod:
		kel_pqid(msg, &f->qid);
		break;
	case Tlink:
		kel_pu32(msg, &f->dfid);
		kel_pu32(msg, &f->fid);
		kel_pstring(msg, &f->name);
		break;
	case Tlock:
	case Tgetlock:
		kel_pu32(msg, &f->fid);
		[[fallthrough]];
	case Rgetlock:
		plock(msg, f);
		break;
	case Rlock:
		kel_pu8(msg, &f->status);
		break;
	case Txattrwalk:
		kel_pu32(msg, &f->fid);
		kel_pu32(msg, &f->newfid);
		kel_pstring(msg, &f->name);
		break;
	case Rxattrwalk:
		kel_pu64(msg, &f->attr_size);
		break;
	case Txattrcreate:
		kel_pu32(msg, &f->fid);
		kel_pstring(msg, &f->name);
		kel_pu64(msg, &f->attr_size);
		kel_pu32(msg, &f->flags);
		break;
	case Rlink:
	case Rxattrcreate:
	default:
		break;
	}
}

// The 9P2000.L requests and replies; any other code is the header alone.
void
pdotl(KelMsg *msg, Fcall *f)
{
	switch (f->type) {
	case Rlerror:
		kel_pu32(msg, &f->ecode);
		break;
	case Tstatfs:
	case Treadlink:
		kel_pu32(msg, &f->fid);
		break;
	case Rstatfs:
		pstatfs(msg, &f->statfs);
		break;
	case Tlopen:
		kel_pu32(msg, &f->fid);
		kel_pu32(msg, &f->flags);
		break;
	case Rlopen:
	case Rlcreate:
		popen(msg, f);
		break;
	case Tlcreate:
		kel_pu32(msg, &f->fid);
		kel_pstring(msg, &f->name);
		kel_pu32(msg, &f->flags);
		kel_pu32(msg, &f->perm);
		kel_pu32(msg, &f->gid);
		break;
	case Tsymlink:
		kel_pu32(msg, &f->fid);
		kel_pstring(msg, &f->name);
		kel_pstring(msg, &f->symtgt);
		kel_pu32(msg, &f->gid);
		break;
	case Rsymlink:
	case Rmkdir:
		kel_pqid(msg, &f->qid);
		break;
	case Trename:
		kel_pu32(msg, &f->fid);
		kel_pu32(msg, &f->dfid);
		kel_pstring(msg, &f->newname);
		break;
	case Rreadlink:
		kel_pstring(msg, &f->symtgt);
		break;
	case Tgetattr:
		kel_pu32(msg, &f->fid);
		kel_pu64(msg, &f->mask);
		break;
	case Rgetattr:
		pgetattr(msg, &f->attr);
		break;
	case Tsetattr:
		kel_pu32(msg, &f->fid);
		psetattr(msg, &f->attr);
		break;
	case Treaddir:
		kel_pu32(msg, &f->fid);
		kel_pu64(msg, &f->offset);
		kel_pu32(msg, &f->count);
		break;
	case Rreaddir:
		pread(msg, f);
		break;
	case Tfsync:
		kel_pu32(msg, &f->fid);
		kel_pu32(msg, &f->datasync);
		break;
	case Tmkdir:
		kel_pu32(msg, &f->fid);
		kel_pstring(msg, &f->name);
		kel_pu32(msg, &f->perm);
		kel_pu32(msg, &f->gid);
		break;
	case Trenameat:
		kel_pu32(msg, &f->fid);
		kel_pstring(msg, &f->name);
		kel_pu32(msg, &f->dfid);
		kel_pstring(msg, &f->newname);
		break;
	case Tunlinkat:
		kel_pu32(msg, &f->fid);
		kel_pstring(msg, &f->name);
		kel_pu32(msg, &f->flags);
		break;
	case Rrename:
	case Rsetattr:
	case Rfsync:
	case Rrenameat:
	case Runlinkat:
		break;
	default:
		pdotlmore(msg, f);
		break;
	}
}

} // namespace

extern "C" {

uint16_t
kel_sizeof_stat(const Stat *stat)
{
	return static_cast<uint16_t>(statlen(stat));
}

// An entry longer than a 16-bit size can say is refused, as an overlong
// string is: its cut size would misframe everything after it.
void
kel_pstat(KelMsg *msg, Stat *stat)
{
	uint16_t size = 0;

	if (msg->mode != KEL_UNPACK) {
		size_t n = statlen(stat);
		if (n > kMaxStat) {
			overflow(msg);
			return;
		}
		size = static_cast<uint16_t>(n - 2);
	}
	// The size read back is not trusted: the fields alone give the extent.
	// Unpacking, the fixed part is read in one go when it is all there.
	constexpr size_t fixed = 2 + 2 + 4 + 13 + 4 + 4 + 4 + 8;
	if (msg->mode == KEL_UNPACK && !overflowed(msg) && addr(msg->end) - addr(msg->pos) >= fixed) {
		const uint8_t *p = msg->pos;
		stat->type = getle<uint16_t>(p + 2);
		stat->dev = getle<uint32_t>(p + 4);
		stat->qid.type = p[8];
		stat->qid.version = getle<uint32_t>(p + 9);
		stat->qid.path = getle<uint64_t>(p + 13);
		stat->mode = getle<uint32_t>(p + 21);
		stat->atime = getle<uint32_t>(p + 25);
		stat->mtime = getle<uint32_t>(p + 29);
		stat->length = getle<uint64_t>(p + 33);
		msg->pos += fixed;
		kel_pstring(msg, &stat->name);
		kel_pstring(msg, &stat->uid);
		kel_pstring(msg, &stat->gid);
		kel_pstring(msg, &stat->muid);
		return;
	}
	kel_pu16(msg, &size);
	kel_pu16(msg, &stat->type);
	kel_pu32(msg, &stat->dev);
	kel_pqid(msg, &stat->qid);
	kel_pu32(msg, &stat->mode);
	kel_pu32(msg, &stat->atime);
	kel_pu32(msg, &stat->mtime);
	kel_pu64(msg, &stat->length);
	kel_pstring(msg, &stat->name);
	kel_pstring(msg, &stat->uid);
	kel_pstring(msg, &stat->gid);
	kel_pstring(msg, &stat->muid);
}

void
kel_freestat(Stat *s)
{
	release(&s->name);
	release(&s->uid);
	release(&s->gid);
	release(&s->muid);
}

void
kel_pfcall(KelMsg *msg, Fcall *f)
{
	kel_pu8(msg, &f->type);
	kel_pu16(msg, &f->tag);

	switch (f->type) {
	case Tversion:
	case Rversion:
		pversion(msg, f);
		break;
	case Tattach:
		kel_pu32(msg, &f->fid);
		[[fallthrough]];
	case Tauth:
		pauth(msg, f);
		if (f->dotl)
			kel_pu32(msg, &f->n_uname);
		break;
	case Rauth:
		kel_pqid(msg, &f->aqid);
		break;
	case Rattach:
		kel_pqid(msg, &f->qid);
		break;
	case Rerror:
		kel_pstring(msg, &f->ename);
		break;
	case Tflush:
		kel_pu16(msg, &f->oldtag);
		break;
	case Twalk:
		pwalk(msg, f);
		break;
	case Rwalk:
		kel_pqids(msg, &f->nwqid, f->wqid);
		break;
	case Topen:
		kel_pu32(msg, &f->fid);
		kel_pu8(msg, &f->mode);
		break;
	case Ropen:
	case Rcreate:
		popen(msg, f);
		break;
	case Tcreate:
		pcreate(msg, f);
		break;
	case Tread:
		kel_pu32(msg, &f->fid);
		kel_pu64(msg, &f->offset);
		kel_pu32(msg, &f->count);
		break;
	case Twrite:
		kel_pu32(msg, &f->fid);
		kel_pu64(msg, &f->offset);
		[[fallthrough]];
	case Rread:
		pread(msg, f);
		break;
	case Rwrite:
		kel_pu32(msg, &f->count);
		break;
	case Tclunk:
	case Tremove:
	case Tstat:
		kel_pu32(msg, &f->fid);
		break;
	case Twstat:
		kel_pu32(msg, &f->fid);
		[[fallthrough]];
	case Rstat:
		pstat(msg, f);
		break;
	default:
		// 106, the bodiless replies and unknown codes: header alone.
		pdotl(msg, f);
		break;
	}
}

uint32_t
kel_fcall2msg(KelMsg *msg, Fcall *f)
{
	msg->end = msg->data + msg->size;
	msg->mode = KEL_PACK;
	if (msg->size < kHdrSize) {
		// No message fits; leave the cursor past the limit all the same.
		overflow(msg);
		return 0;
	}
	msg->pos = msg->data + 4;
	kel_pfcall(msg, f);
	if (overflowed(msg))
		return 0;

	msg->end = msg->pos;
	uint32_t n = static_cast<uint32_t>(msg->end - msg->data);
	msg->pos = msg->data;
	kel_pu32(msg, &n);
	msg->pos = msg->data;
	return n;
}

uint32_t
kel_msg2fcall(KelMsg *msg, Fcall *f)
{
	msg->mode = KEL_UNPACK;
	if (msg->end - msg->data < static_cast<ptrdiff_t>(kHdrSize)) {
		overflow(msg);
		return 0;
	}
	msg->pos = msg->data + 4;
	kel_pfcall(msg, f);
	if (overflowed(msg))
		return 0;
	return static_cast<uint32_t>(msg->pos - msg->data);
}

void
kel_freefcall(Fcall *f)
{
	switch (f->type) {
	case Rversion:
		release(&f->version);
		break;
	case Rerror:
		release(&f->ename);
		break;
	case Rread:
		release(&f->data);
		break;
	case Rstat:
		free(f->stat);
		f->stat = nullptr;
		break;
	case Rreaddir:
		release(&f->data);
		break;
	case Rreadlink:
		release(&f->symtgt);
		break;
	case Rgetlock:
		release(&f->lock.client_id);
		break;
	default:
		// A request's strings and blocks belong to its caller.
		break;
	}
}

void
kel_freedecoded(Fcall *f)
{
	switch (f->type) {
	case Tversion:
		release(&f->version);
		break;
	case Tauth:
	case Tattach:
		release(&f->uname);
		release(&f->aname);
		break;
	case Twalk:
		release(&f->wname[0]); // one block holds every name
		for (char *&w : f->wname)
			w = nullptr;
		break;
	case Tcreate:
	case Tlcreate:
	case Tmkdir:
	case Tunlinkat:
	case Tmknod:
	case Tlink:
	case Txattrwalk:
	case Txattrcreate:
		release(&f->name);
		break;
	case Tlock:
	case Tgetlock:
		release(&f->lock.client_id);
		break;
	case Tsymlink:
		release(&f->name);
		release(&f->symtgt);
		break;
	case Trename:
		release(&f->newname);
		break;
	case Trenameat:
		release(&f->name);
		release(&f->newname);
		break;
	case Twrite:
		release(&f->data);
		break;
	case Twstat:
		free(f->stat);
		f->stat = nullptr;
		break;
	default:
		kel_freefcall(f);
		break;
	}
}

const char *
kel_msgname(uint8_t type)
{
	static const struct {
		uint8_t type;
		const char *name;
	} names[] = {
		{Tversion, "Tversion"},
		{Rversion, "Rversion"},
		{Tauth, "Tauth"},
		{Rauth, "Rauth"},
		{Tattach, "Tattach"},
		{Rattach, "Rattach"},
		{Rerror, "Rerror"},
		{Tflush, "Tflush"},
		{Rflush, "Rflush"},
		{Twalk, "Twalk"},
		{Rwalk, "Rwalk"},
		{Topen, "Topen"},
		{Ropen, "Ropen"},
		{Tcreate, "Tcreate"},
		{Rcreate, "Rcreate"},
		{Tread, "Tread"},
		{Rread, "Rread"},
		{Twrite, "Twrite"},
		{Rwrite, "Rwrite"},
		{Tclunk, "Tclunk"},
		{Rclunk, "Rclunk"},
		{Tremove, "Tremove"},
		{Rremove, "Rremove"},
		{Tstat, "Tstat"},
		{Rstat, "Rstat"},
		{Twstat, "Twstat"},
		{Rwstat, "Rwstat"},
		{Rlerror, "Rlerror"},
		{Tstatfs, "Tstatfs"},
		{Rstatfs, "Rstatfs"},
		{Tlopen, "Tlopen"},
		{Rlopen, "Rlopen"},
		{Tlcreate, "Tlcreate"},
		{Rlcreate, "Rlcreate"},
		{Tsymlink, "Tsymlink"},
		{Rsymlink, "Rsymlink"},
		{Trename, "Trename"},
		{Rrename, "Rrename"},
		{Treadlink, "Treadlink"},
		{Rreadlink, "Rreadlink"},
		{Tgetattr, "Tgetattr"},
		{Rgetattr, "Rgetattr"},
		{Tsetattr, "Tsetattr"},
		{Rsetattr, "Rsetattr"},
		{Treaddir, "Treaddir"},
		{Rreaddir, "Rreaddir"},
		{Tfsync, "Tfsync"},
		{Rfsync, "Rfsync"},
		{Tmkdir, "Tmkdir"},
		{Rmkdir, "Rmkdir"},
		{Trenameat, "Trenameat"},
		{Rrenameat, "Rrenameat"},
		{Tunlinkat, "Tunlinkat"},
		{Runlinkat, "Runlinkat"},
		{Tmknod, "Tmknod"},
		{Rmknod, "Rmknod"},
		{Txattrwalk, "Txattrwalk"},
		{Rxattrwalk, "Rxattrwalk"},
		{Txattrcreate, "Txattrcreate"},
		{Rxattrcreate, "Rxattrcreate"},
		{Tlock, "Tlock"},
		{Rlock, "Rlock"},
		{Tgetlock, "Tgetlock"},
		{Rgetlock, "Rgetlock"},
		{Tlink, "Tlink"},
		{Rlink, "Rlink"},
	};
	for (const auto &n : names)
		if (n.type == type)
			return n.name;
	return nullptr;
}

} // extern "C"
