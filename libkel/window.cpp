// window.cpp: file reads, writes and stats straight between the caller's
// buffer and the wire. A write is one Twrite whose Rwrite is taken
// undecoded, a stat one Tstat whose Rstat's entry is copied out undecoded. A
// read keeps several Treads in flight. Chunk i asks for
// up to iounit bytes at offset + i * iounit into buf + i * iounit; up to
// kWindow chunks are in flight, their Treads queued together so that one
// write carries many. Replies are taken in order; the first short one ends
// the read and the first failure fails it, and the rest are taken all the
// same, so that no tag or reply is left behind.
#include "window.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "mux.h"
#include "outq.h"
#include "thread.h"

namespace {

using kel::Request;

constexpr uint32_t kWindow = 32; // Treads one read keeps in flight
constexpr uint32_t kTreadSize = 4 + 1 + 2 + 4 + 8 + 4;
constexpr uint32_t kStatRoom = 512; // an Rstat's entry taken undecoded

struct Chunk {
	Request q;
	int64_t deadline;
	uint8_t m[kTreadSize];
};

struct Reads {
	KelClient *mux;
	uint32_t fid;
	uint32_t iounit;
	char *buf;
	uint32_t count;
	uint64_t offset;
	uint32_t chunks;
	Chunk *slot;
	uint32_t window;
	uint32_t asked = 0;    // chunks tagged and queued
	uint32_t finished = 0; // chunks whose reply has been taken, in order

	Chunk *
	at(uint32_t i)
	{
		return &slot[i % window];
	}
};

// size[4] Tread tag[2] fid[4] offset[8] count[4]; start sets the tag.
void
packtread(uint8_t *m, uint32_t fid, uint64_t off, uint32_t count)
{
	kel::putle<uint32_t>(m, kTreadSize);
	m[4] = Tread;
	kel::putle<uint32_t>(m + 7, fid);
	kel::putle<uint64_t>(m + 11, off);
	kel::putle<uint32_t>(m + 19, count);
}

// With lk held: tags and queues the next chunks, as many as the window and
// the free tags allow, waiting for a tag only when none of this read's is
// in flight. Tops a window up only once half of it is free, so that each
// write carries many Treads. False, with the error text set, when nothing
// is in flight and nothing could be asked.
bool
ask(Reads &rd)
{
	if (rd.asked - rd.finished > rd.window / 2)
		return true;
	while (rd.asked < rd.chunks && rd.asked - rd.finished < rd.window) {
		Chunk *c = rd.at(rd.asked);
		bool idle = rd.asked == rd.finished;
		if (kel::initrequest(rd.mux, &c->q) < 0)
			return !idle;
		uint32_t off = rd.asked * rd.iounit;
		c->q.counted = Rread;
		c->q.rpc.dst = rd.buf + off;
		c->q.rpc.dstlen = std::min(rd.count - off, rd.iounit);
		c->deadline = kel::deadlineof(rd.mux);
		packtread(c->m, rd.fid, rd.offset + off, c->q.rpc.dstlen);
		if (kel::start(rd.mux, &c->q, c->m, kTreadSize, c->deadline, idle) < 0)
			return !idle;
		rd.asked++;
	}
	return true;
}

// What q's reply p to a Tread gave: its bytes, or -1 with the error text
// set. Releases p.
inline int32_t
took(Request *q, Fcall *p)
{
	KelRpc *r = &q->rpc;
	if (p == &kel::delivered) {
		if (r->count <= r->dstlen)
			return static_cast<int32_t>(r->count);
		kel_werrstr("read reply too long");
		return -1;
	}
	if (p != nullptr && !kel::replyerror(p))
		kel_werrstr("received mismatched fcall");
	kel::dropreply(q, p);
	return -1;
}

int32_t
readall(Reads &rd)
{
	KelClient *mux = rd.mux;
	char err[KEL_ERRMAX];
	err[0] = '\0';
	int32_t len = 0;
	bool ended = false;
	kel::Held g(&mux->lk);
	for (;;) {
		if (!ended && rd.asked < rd.chunks && !ask(rd)) {
			kel_rerrstr(err, sizeof err);
			len = -1;
			ended = true;
		}
		kel::push(mux);
		if (rd.finished == rd.asked)
			break;
		Chunk *c = rd.at(rd.finished++);
		KelRpc *heir = rd.finished < rd.asked ? &rd.at(rd.finished)->q.rpc : nullptr;
		Fcall *p = kel::finish(mux, &c->q, c->deadline, heir);
		if (ended) {
			kel::dropreply(&c->q, p);
			continue;
		}
		int32_t n = took(&c->q, p);
		ended = n < static_cast<int32_t>(c->q.rpc.dstlen);
		if (n >= 0) {
			len += n;
		} else {
			kel_rerrstr(err, sizeof err);
			len = -1;
		}
	}
	if (len < 0)
		kel_werrstr("%s", err);
	return len;
}

// The calling thread's buffer for a Twrite, which stays put until the
// request is out or withdrawn; it grows to the largest and is freed when
// the thread ends.
struct WriteBuf {
	uint8_t *p = nullptr;
	uint32_t cap = 0;
	~WriteBuf() { free(p); }
};
thread_local WriteBuf writebuf;

} // namespace

namespace kel {

int32_t
readsmall(KelClient *mux, uint32_t fid, void *buf, uint32_t count, uint64_t offset)
{
	Request q;
	uint8_t m[kTreadSize];
	if (kel::initrequest(mux, &q) < 0)
		return -1;
	q.counted = Rread;
	q.rpc.dst = static_cast<char *>(buf);
	q.rpc.dstlen = count;
	packtread(m, fid, offset, count);
	return took(&q, kel::call(mux, &q, m, kTreadSize));
}

int32_t
writefid(KelClient *mux, uint32_t fid, const void *buf, uint32_t count, uint64_t offset)
{
	constexpr uint32_t hdr = 4 + 1 + 2 + 4 + 8 + 4; // size type tag fid offset count
	Request q;
	if (initrequest(mux, &q) < 0)
		return -1;
	uint32_t n = hdr + count;
	if (count > mux->wmsg.size || n > mux->wmsg.size) {
		kel_werrstr("request too large");
		return -1;
	}
	if (writebuf.cap < n) {
		writebuf.p = static_cast<uint8_t *>(kel_erealloc(writebuf.p, n));
		writebuf.cap = n;
	}
	uint8_t *m = writebuf.p;
	putle<uint32_t>(m, n);
	m[4] = Twrite;
	putle<uint32_t>(m + 7, fid);
	putle<uint64_t>(m + 11, offset);
	putle<uint32_t>(m + 19, count);
	if (count > 0)
		std::memcpy(m + hdr, buf, count);
	q.counted = Rwrite;

	Fcall *p = call(mux, &q, m, n);
	int32_t got = -1;
	if (p == &delivered && q.rpc.count > count)
		kel_werrstr("write reply too long");
	else if (p == &delivered)
		got = static_cast<int32_t>(q.rpc.count);
	else if (p != nullptr && !replyerror(p))
		kel_werrstr("received mismatched fcall");
	dropreply(&q, p);
	return got;
}

int32_t
readfid(KelClient *mux, uint32_t fid, uint32_t iounit, void *buf, int32_t count, uint64_t offset)
{
	if (count <= 0)
		return 0;
	if (static_cast<uint32_t>(count) <= iounit)
		return readsmall(mux, fid, buf, static_cast<uint32_t>(count), offset);
	Reads rd;
	rd.mux = mux;
	rd.fid = fid;
	rd.iounit = iounit;
	rd.buf = static_cast<char *>(buf);
	rd.count = static_cast<uint32_t>(count);
	rd.offset = offset;
	rd.chunks = (rd.count + iounit - 1) / iounit;
	Chunk many[kWindow];
	rd.slot = many;
	rd.window = kWindow;
	return readall(rd);
}

Stat *
statfid(KelClient *mux, uint32_t fid)
{
	constexpr uint32_t n = 4 + 1 + 2 + 4; // size type tag fid
	uint8_t m[n];
	uint8_t entry[kStatRoom];
	Request q;
	if (initrequest(mux, &q) < 0)
		return nullptr;
	putle<uint32_t>(m, n);
	m[4] = Tstat;
	putle<uint32_t>(m + 7, fid);
	q.counted = Rstat;
	q.rpc.dst = reinterpret_cast<char *>(entry);
	q.rpc.dstlen = sizeof entry;
	Fcall *p = call(mux, &q, m, n);
	if (p == nullptr)
		return nullptr;
	// An entry too long for the buffer came decoded as a whole Rstat.
	KelMsg e;
	if (p == &delivered)
		e = kel_message(entry, q.rpc.count, KEL_UNPACK);
	else if (p->type == Rstat)
		e = kel_message(p->stat, p->nstat, KEL_UNPACK);
	else {
		if (!replyerror(p))
			kel_werrstr("received mismatched fcall");
		dropreply(&q, p);
		return nullptr;
	}
	auto *s = static_cast<Stat *>(kel_emallocz(sizeof(Stat)));
	kel_pstat(&e, s);
	dropreply(&q, p);
	if (e.pos > e.end) {
		kel_freestat(s);
		std::free(s);
		kel_werrstr("malformed stat entry");
		return nullptr;
	}
	return s;
}

} // namespace kel
