// kelcanned: a 9P2000 responder that does as little as a server can, so
// that what a benchmark measures is its client.
//
// 	kelcanned [-a address]
//
// It prints "kelcanned: listening on ADDRESS" on standard error once it
// accepts (a tcp port 0 becomes the port the system chose), and serves each
// connection with one thread: it reads whatever has arrived, answers every
// whole request in it, and sends all the answers with one writev. An Rread
// is a pre-encoded header in front of a block of 'k' bytes, with only the
// tag filled in; a Twrite is answered with an Rwrite of its count and
// its data dropped. Every name that is a decimal number walks to a file of
// that many bytes, so "/16" and "/67108864" need no disk.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "../libkel/codec.h"
#include "kel.h"

namespace {

using kel::getle;
using kel::putle;

constexpr uint32_t kMaxMsize = 16u << 20;
constexpr uint32_t kReadHdr = 4 + 1 + 2 + 4; // size type tag count
constexpr uint32_t kTreadSize = kReadHdr + 4 + 8;
constexpr uint32_t kTwriteHdr = 4 + 1 + 2 + 4 + 8 + 4; // size type tag fid offset count
constexpr size_t kCopyUnder = 512;                     // shorter data is copied beside its header
constexpr uint64_t kDir = UINT64_MAX;

// The bytes of every file, shared by all connections.
std::vector<uint8_t> filedata(kMaxMsize, 'k');

// The replies to one batch of requests: headers and short data in one
// arena, long data as references to filedata, in order.
class Batch {
public:
	void
	bytes(const uint8_t *p, size_t n)
	{
		pieces.push_back({true, arena.size(), n});
		arena.insert(arena.end(), p, p + n);
	}
	void
	data(uint64_t n)
	{
		pieces.push_back({false, 0, n});
	}
	bool send(int fd);
	void
	clear()
	{
		arena.clear();
		pieces.clear();
	}

private:
	struct Piece {
		bool inarena;
		size_t off, len;
	};
	std::vector<uint8_t> arena;
	std::vector<Piece> pieces;
	std::vector<iovec> iov;
};

bool
Batch::send(int fd)
{
	iov.clear();
	for (const Piece &p : pieces) {
		uint8_t *base = p.inarena ? arena.data() + p.off : filedata.data();
		if (p.inarena && !iov.empty()
		    && static_cast<uint8_t *>(iov.back().iov_base) + iov.back().iov_len == base)
			iov.back().iov_len += p.len;
		else
			iov.push_back({base, p.len});
	}
	size_t at = 0;
	while (at < iov.size()) {
		int n = static_cast<int>(std::min<size_t>(iov.size() - at, IOV_MAX));
		ssize_t w = writev(fd, &iov[at], n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		size_t left = static_cast<size_t>(w);
		while (at < iov.size() && left >= iov[at].iov_len)
			left -= iov[at++].iov_len;
		if (left > 0) {
			iov[at].iov_base = static_cast<uint8_t *>(iov[at].iov_base) + left;
			iov[at].iov_len -= left;
		}
	}
	return true;
}

class Conn {
public:
	explicit Conn(int fd) : fd_(fd) {}
	void serve();

private:
	bool answer(const uint8_t *m, uint32_t size);
	void read(const uint8_t *m);
	void write(const uint8_t *m);
	void reply(Fcall &f);
	void error(uint16_t tag, const char *text);
	void codec(const uint8_t *m, uint32_t size);

	int fd_;
	uint32_t msize_ = KEL_MSIZE;
	std::unordered_map<uint32_t, uint64_t> fids_; // fid: file length, or kDir
	Batch out_;
};

void
Conn::serve()
{
	std::vector<uint8_t> in(1 << 16);
	size_t have = 0;
	for (;;) {
		ssize_t n = ::read(fd_, in.data() + have, in.size() - have);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		have += static_cast<size_t>(n);
		size_t at = 0;
		out_.clear();
		while (have - at >= 4) {
			uint32_t size = getle<uint32_t>(&in[at]);
			if (size < 7 || size > kMaxMsize + KEL_IOHDRSZ)
				goto done;
			if (size > in.size())
				in.resize(size);
			if (have - at < size)
				break;
			if (!answer(&in[at], size))
				goto done;
			at += size;
		}
		std::memmove(in.data(), in.data() + at, have - at);
		have -= at;
		if (!out_.send(fd_))
			break;
	}
done:
	close(fd_);
}

bool
Conn::answer(const uint8_t *m, uint32_t size)
{
	if (m[4] == Tread && size == kTreadSize)
		read(m);
	else if (m[4] == Twrite && size >= kTwriteHdr && getle<uint32_t>(m + 19) == size - kTwriteHdr)
		write(m);
	else
		codec(m, size);
	return true;
}

// The hot path: no decoding beyond the fields a read needs.
void
Conn::read(const uint8_t *m)
{
	uint16_t tag = getle<uint16_t>(m + 5);
	auto f = fids_.find(getle<uint32_t>(m + 7));
	if (f == fids_.end() || f->second == kDir) {
		error(tag, "not a file");
		return;
	}
	uint64_t off = getle<uint64_t>(m + 11);
	uint64_t n = std::min<uint64_t>(getle<uint32_t>(m + 19), msize_ - KEL_IOHDRSZ);
	n = off >= f->second ? 0 : std::min(n, f->second - off);
	uint8_t hdr[kReadHdr + kCopyUnder];
	putle<uint32_t>(hdr, static_cast<uint32_t>(kReadHdr + n));
	hdr[4] = Rread;
	hdr[5] = m[5];
	hdr[6] = m[6];
	putle<uint32_t>(hdr + 7, static_cast<uint32_t>(n));
	if (n < kCopyUnder) {
		std::memset(hdr + kReadHdr, 'k', n);
		out_.bytes(hdr, kReadHdr + n);
	} else {
		out_.bytes(hdr, kReadHdr);
		out_.data(n);
	}
}

// Writes are taken whole and dropped: an Rwrite of the count asked.
void
Conn::write(const uint8_t *m)
{
	uint16_t tag = getle<uint16_t>(m + 5);
	if (fids_.find(getle<uint32_t>(m + 7)) == fids_.end()) {
		error(tag, "unknown fid");
		return;
	}
	uint8_t r[kReadHdr];
	putle<uint32_t>(r, kReadHdr);
	r[4] = Rwrite;
	r[5] = m[5];
	r[6] = m[6];
	std::memcpy(r + 7, m + 19, 4);
	out_.bytes(r, sizeof r);
}

void
Conn::reply(Fcall &f)
{
	// Only short setup replies come here.
	uint8_t b[KEL_MSIZE];
	KelMsg m = kel_message(b, sizeof b, KEL_PACK);
	uint32_t n = kel_fcall2msg(&m, &f);
	if (n == 0) {
		error(f.tag, "reply too large");
		return;
	}
	out_.bytes(b, n);
}

void
Conn::error(uint16_t tag, const char *text)
{
	Fcall f{};
	f.type = Rerror;
	f.tag = tag;
	f.ename = const_cast<char *>(text);
	reply(f);
}

Qid
qidof(uint64_t length)
{
	Qid q{};
	q.type = length == kDir ? KEL_QTDIR : KEL_QTFILE;
	q.path = length;
	return q;
}

// A file length from a name made of decimal digits alone.
bool
lengthof(const char *name, uint64_t *len)
{
	if (*name == '\0' || std::strlen(name) > 18)
		return false;
	for (const char *p = name; *p; p++)
		if (*p < '0' || *p > '9')
			return false;
	*len = std::strtoull(name, nullptr, 10);
	return true;
}

// Everything but a plain Tread: decoded and encoded by the library, since
// none of it is timed.
void
Conn::codec(const uint8_t *m, uint32_t size)
{
	Fcall t{};
	KelMsg msg = kel_message(const_cast<uint8_t *>(m), size, KEL_UNPACK);
	if (kel_msg2fcall(&msg, &t) == 0) {
		error(getle<uint16_t>(m + 5), "malformed message");
		return;
	}
	Fcall r{};
	r.type = static_cast<uint8_t>(t.type + 1);
	r.tag = t.tag;
	switch (t.type) {
	case Tversion:
		msize_ = std::min(std::max<uint32_t>(t.msize, KEL_IOHDRSZ + 1), kMaxMsize);
		r.msize = msize_;
		r.version = const_cast<char *>(std::strcmp(t.version, KEL_VERSION) == 0 ? KEL_VERSION
											: "unknown");
		fids_.clear();
		reply(r);
		break;
	case Tattach:
		fids_[t.fid] = kDir;
		r.qid = qidof(kDir);
		reply(r);
		break;
	case Twalk: {
		auto from = fids_.find(t.fid);
		uint64_t len = from == fids_.end() ? kDir : from->second;
		if (from == fids_.end()) {
			error(t.tag, "unknown fid");
			break;
		}
		for (r.nwqid = 0; r.nwqid < t.nwname; r.nwqid++) {
			if (len != kDir || !lengthof(t.wname[r.nwqid], &len))
				break;
			r.wqid[r.nwqid] = qidof(len);
		}
		if (r.nwqid == 0 && t.nwname > 0) {
			error(t.tag, "file not found");
			break;
		}
		if (r.nwqid == t.nwname)
			fids_[t.newfid] = len;
		reply(r);
		break;
	}
	case Topen:
	case Tclunk:
	case Tstat: {
		auto f = fids_.find(t.fid);
		if (f == fids_.end()) {
			error(t.tag, "unknown fid");
			break;
		}
		uint8_t statbuf[KEL_STATFIXLEN + 8];
		if (t.type == Topen) {
			r.qid = qidof(f->second);
		} else if (t.type == Tclunk) {
			fids_.erase(f);
		} else {
			Stat s{};
			s.qid = qidof(f->second);
			s.length = f->second == kDir ? 0 : f->second;
			s.mode = f->second == kDir ? KEL_DMDIR | 0555 : 0444;
			KelMsg sm = kel_message(statbuf, sizeof statbuf, KEL_PACK);
			kel_pstat(&sm, &s);
			r.nstat = static_cast<uint16_t>(sm.pos - statbuf);
			r.stat = statbuf;
		}
		reply(r);
		break;
	}
	case Tflush:
		reply(r);
		break;
	default:
		error(t.tag, "not served here");
	}
	kel_freedecoded(&t);
}

[[noreturn]] void
usage()
{
	fprintf(stderr, "usage: kelcanned [-a address]\n");
	exit(2);
}

std::string
listening(const std::string &address, int fd)
{
	sockaddr_in sa{};
	socklen_t len = sizeof sa;
	if (address.compare(0, 4, "tcp!") != 0
	    || getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) < 0)
		return address;
	std::string host = address.substr(4);
	return "tcp!" + host.substr(0, host.find('!')) + "!" + std::to_string(ntohs(sa.sin_port));
}

} // namespace

int
main(int argc, char **argv)
{
	std::string address = "tcp!127.0.0.1!0";
	int c;
	while ((c = getopt(argc, argv, "a:")) != -1) {
		if (c != 'a')
			usage();
		address = optarg;
	}
	if (optind != argc)
		usage();
	int lfd = kel_announce(address.c_str());
	if (lfd < 0) {
		fprintf(stderr, "kelcanned: can't announce %s: %s\n", address.c_str(), kel_errbuf());
		return 1;
	}
	fprintf(stderr, "kelcanned: listening on %s\n", listening(address, lfd).c_str());
	fflush(stderr);
	for (;;) {
		int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
				continue;
			fprintf(stderr, "kelcanned: accept: %s\n", strerror(errno));
			return 1;
		}
		int one = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
		std::thread([fd] { Conn(fd).serve(); }).detach();
	}
}
