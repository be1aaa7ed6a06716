// fuzz_stat: a buffer of directory entries through kel_pstat, and the same
// bytes as a directory's contents through kel_dirread.
//
// kel_pstat: entries are decoded one after another until the buffer is
// used up or one runs out. Each whole entry must pack back to its own
// bytes: the decoder ignores the entry's size field, so only the size
// field may differ (the packer writes the true one), unless a string held
// a NUL, which cuts it in memory; the shorter entry must then pack to
// itself.
//
// kel_dirread: a server on a socketpair, mounted once for the whole run,
// answers a directory read with the input as the Rread's data. The reader
// frames entries by their size fields, so it must succeed exactly when
// every framed entry decodes within its own bounds, with one Stat for each.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "kel.h"

namespace {

constexpr uint32_t kStringsAt = 41; // offset of the entry's name

[[noreturn]] void
fail(const char *why, size_t at)
{
	fprintf(stderr, "fuzz_stat: %s (entry at byte %zu)\n", why, at);
	abort();
}

struct Entry {
	Stat s{};
	~Entry() { kel_freestat(&s); }
};

std::vector<uint8_t>
pack(Stat *s, size_t room)
{
	std::vector<uint8_t> out(room);
	KelMsg m = kel_message(out.data(), static_cast<uint32_t>(room), KEL_PACK);
	kel_pstat(&m, s);
	if (m.pos > m.end)
		return {};
	out.resize(static_cast<size_t>(m.pos - m.data));
	return out;
}

// Decodes one entry at p, of at most n bytes; its length, or 0.
size_t
unpack(uint8_t *p, size_t n, Stat *s)
{
	KelMsg m = kel_message(p, static_cast<uint32_t>(n), KEL_UNPACK);
	kel_pstat(&m, s);
	return m.pos > m.end ? 0 : static_cast<size_t>(m.pos - m.data);
}

void
check(const uint8_t *entry, size_t len, Stat *s, size_t at)
{
	std::vector<uint8_t> out = pack(s, len);
	if (out.empty())
		fail("a decoded entry does not pack back into its own length", at);
	if (kel_sizeof_stat(s) != out.size())
		fail("kel_sizeof_stat differs from the packed length", at);
	if (static_cast<size_t>(out[0] | out[1] << 8) != out.size() - 2)
		fail("packed size field is not the length that follows it", at);
	if (out.size() == len) {
		if (memcmp(out.data() + 2, entry + 2, len - 2) != 0)
			fail("packed bytes differ from the decoded ones", at);
		return;
	}
	if (memchr(entry + kStringsAt, 0, len - kStringsAt) == nullptr)
		fail("packed shorter without a NUL to cut a string at", at);
	Entry again;
	size_t n = unpack(out.data(), out.size(), &again.s);
	if (n != out.size() || pack(&again.s, n) != out)
		fail("the repacked entry does not pack to itself", at);
}

// The directory's server: every walk reaches the root, every open opens
// it, and every read gets the current input.
class DirServer {
public:
	explicit DirServer(int fd) : fd(fd) {}
	void
	set(const uint8_t *data, size_t size)
	{
		std::lock_guard<std::mutex> g(lk);
		contents.assign(data, data + size);
	}
	void run();

private:
	void answer(Fcall &rx);

	int fd;
	std::mutex lk;
	std::vector<uint8_t> contents;
};

void
DirServer::answer(Fcall &rx)
{
	const Qid root{KEL_QTDIR, 0, 1, 0};
	Fcall tx{};
	tx.type = static_cast<uint8_t>(rx.type + 1);
	tx.tag = rx.tag;
	std::vector<uint8_t> data;
	switch (rx.type) {
	case Tversion:
		tx.msize = KEL_MSIZE;
		tx.version = const_cast<char *>(KEL_VERSION);
		break;
	case Tattach:
		tx.qid = root;
		break;
	case Twalk:
		tx.nwqid = rx.nwname;
		for (auto &q : tx.wqid)
			q = root;
		break;
	case Topen:
		tx.qid = root;
		break;
	case Tread: {
		std::lock_guard<std::mutex> g(lk);
		data.assign(contents.begin(), contents.begin() + std::min<size_t>(contents.size(), rx.count));
		tx.count = static_cast<uint32_t>(data.size());
		tx.data = reinterpret_cast<char *>(data.data());
		break;
	}
	default:
		break; // Tclunk
	}
	std::vector<uint8_t> out(KEL_MSIZE);
	KelMsg m{};
	m.data = out.data();
	m.size = KEL_MSIZE;
	if (kel_fcall2msg(&m, &tx) == 0 || kel_sendmsg(fd, &m) == 0)
		abort();
}

void
DirServer::run()
{
	std::vector<uint8_t> buf(KEL_MSIZE);
	for (;;) {
		KelMsg m{};
		m.data = buf.data();
		m.size = KEL_MSIZE;
		Fcall rx{};
		if (kel_recvmsg(fd, &m) == 0 || kel_msg2fcall(&m, &rx) == 0)
			abort(); // the client has no reason to hang up or to send a bad message
		answer(rx);
		kel_freedecoded(&rx);
	}
}

DirServer *dirserver;
KelClient *dirclient;

// Where an entry's name begins: size[2] type[2] dev[4] qid[13] mode[4]
// atime[4] mtime[4] length[8].
constexpr size_t kNameAt = 41;

// What kel_dirread must make of bytes: entries framed by their size
// fields, each decoding within its frame. Their count, or -1. Entries whose
// name holds a NUL byte are left out; a read of nothing else is read again,
// and this server sends the same bytes each time, until the listing is too
// large.
int32_t
expectentries(uint8_t *p, size_t n)
{
	int32_t count = 0, framed = 0;
	for (size_t at = 0; at < n; count++) {
		if (n - at < 2)
			return -1;
		size_t len = 2 + (p[at] | p[at + 1] << 8);
		if (len > n - at)
			return -1;
		Entry e;
		if (unpack(p + at, len, &e.s) == 0)
			return -1;
		// A name with a NUL byte in it is left out of a listing.
		framed++;
		if (std::strlen(e.s.name) != static_cast<size_t>(p[at + kNameAt] | p[at + kNameAt + 1] << 8))
			count--;
		at += len;
	}
	return framed > 0 && count == 0 ? -1 : count;
}

void
dirread(std::vector<uint8_t> &buf)
{
	size_t n = std::min<size_t>(buf.size(), KEL_MSIZE - KEL_IOHDRSZ);
	dirserver->set(buf.data(), n);
	KelCFid *d = kel_open(dirclient, "/", KEL_OREAD);
	if (d == nullptr)
		fail("the directory does not open", 0);
	Stat *stats = nullptr;
	int32_t got = kel_dirread(d, &stats);
	if (got != expectentries(buf.data(), n))
		fail("kel_dirread's count differs from the entries framed in the bytes", 0);
	if ((got > 0) != (stats != nullptr))
		fail("kel_dirread's entries and count disagree", 0);
	for (int32_t i = 0; i < got; i++)
		if (!stats[i].name || !stats[i].uid || !stats[i].gid || !stats[i].muid)
			fail("a string of an entry read is null", 0);
	free(stats);
	if (!kel_close(d))
		fail("the directory does not close", 0);
}

} // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
	int sv[2];
	if (kel_pthread_init() != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
		abort();
	dirserver = new DirServer(sv[1]);
	std::thread([] { dirserver->run(); }).detach();
	dirclient = kel_mountfd(sv[0]);
	if (dirclient == nullptr)
		abort();
	return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// A copy of exactly the input's length, so that a read past it is caught.
	std::vector<uint8_t> buf(data, data + size);
	size_t at = 0;
	while (at < size) {
		Entry e;
		size_t len = unpack(buf.data() + at, size - at, &e.s);
		if (len == 0)
			break; // an entry that runs out; strings decoded so far are released
		if (len < KEL_STATFIXLEN || len > size - at)
			fail("decoded length out of range", at);
		check(buf.data() + at, len, &e.s, at);
		at += len;
	}
	dirread(buf);
	return 0;
}
