// fuzz_client: the client against a hostile server.
//
// The input is what the server says, on the far end of a socketpair that
// the client mounts over. After the mount, two threads work on the connection at
// once: one opens a file, reads it to the end and closes it; the other
// stats a file, then opens the root directory, reads its entries with
// kel_dirread, and closes it. Nothing may crash, leak or hang.
//
// Input: flags[1], then chunks, each ctl[1] len[2] body[len] (a short last
// chunk takes what is left).
//	flags 1: the server answers the first two requests itself with a valid
//	         Rversion and Rattach, so that the input starts after the mount
//	flags 2: the two threads run one after the other rather than at once
//	flags 4: the client proposes 9P2000.L (and the canned Rversion of
//	         flags 1 accepts it), so the calls speak that dialect
//	ctl 1:   body is a message without its size field, which the server adds
//	ctl 2:   the message takes the tag of the oldest request not yet answered
// The server answers one request with each chunk that takes a tag, and
// sends untagged chunks as they come. It follows the size fields of what it
// has sent, as the client's framing reads them: only a chunk that starts a
// message takes a tag, and the server waits for a request only when the
// client has every message whole, so the client is never left waiting for
// the rest of one. Once the chunks run out it stops sending, and reads what
// the client sends until the client hangs up; so every request either gets
// a reply or sees the end of the stream, and nothing may wait for ever.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../libkel/mount.h"
#include "kel.h"

namespace {

constexpr uint8_t kCanned = 1;
constexpr uint8_t kSequential = 2;
constexpr uint8_t kDotl = 4;
constexpr uint8_t kAddSize = 1;
constexpr uint8_t kTakeTag = 2;
constexpr uint32_t kMaxRequest = 2 * KEL_MSIZE; // the client never sends more than KEL_MSIZE
constexpr int kMaxReads = 64;                   // per file; each read is at least one request

struct Chunk {
	uint8_t ctl;
	std::vector<uint8_t> body;
};

std::vector<Chunk>
chunks(const uint8_t *p, size_t n)
{
	std::vector<Chunk> out;
	while (n > 0) {
		Chunk c{p[0], {}};
		size_t len = n >= 3 ? static_cast<size_t>(p[1] | p[2] << 8) : 0;
		size_t skip = n >= 3 ? 3 : n;
		p += skip;
		n -= skip;
		len = len < n ? len : n;
		c.body.assign(p, p + len);
		p += len;
		n -= len;
		out.push_back(std::move(c));
	}
	return out;
}

bool
sendall(int fd, const std::vector<uint8_t> &b)
{
	size_t off = 0;
	while (off < b.size()) {
		ssize_t w = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
		if (w <= 0)
			return false;
		off += static_cast<size_t>(w);
	}
	return true;
}

void
put16(std::vector<uint8_t> &b, size_t at, uint16_t v)
{
	b[at] = static_cast<uint8_t>(v);
	b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void
put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The far end: reads requests with the library's framing, which the
// client's own requests are sure to have.
class Server {
public:
	Server(int fd, uint8_t flags, std::vector<Chunk> script)
	    : fd(fd), flags(flags), script(std::move(script)), buf(kMaxRequest)
	{
	}
	void run();

private:
	bool request();
	bool answer(std::vector<uint8_t> msg, bool tagged);
	bool canned();
	void frame(const std::vector<uint8_t> &sent);
	bool
	boundary() const
	{
		return have == 0 && rest == 0;
	}

	int fd;
	uint8_t flags;
	std::vector<Chunk> script;
	std::vector<uint8_t> buf;
	std::deque<uint16_t> waiting; // tags of requests read, not yet answered
	uint8_t size[4];              // the size field being sent, as far as it has gone
	size_t have = 0;              // bytes of it sent
	uint64_t rest = 0;            // bytes of the current message still to send
};

void
Server::frame(const std::vector<uint8_t> &sent)
{
	for (size_t i = 0; i < sent.size();) {
		if (rest > 0) {
			uint64_t n = std::min<uint64_t>(rest, sent.size() - i);
			rest -= n;
			i += n;
			continue;
		}
		size[have++] = sent[i++];
		if (have == 4) {
			uint32_t n =
				size[0] | size[1] << 8 | size[2] << 16 | static_cast<uint32_t>(size[3]) << 24;
			rest = n >= 4 ? n - 4 : 0; // a size below 4 the client refuses
			have = 0;
		}
	}
}

bool
Server::request()
{
	KelMsg m{};
	m.data = buf.data();
	m.size = kMaxRequest;
	if (kel_recvmsg(fd, &m) < 7)
		return false;
	waiting.push_back(static_cast<uint16_t>(buf[5] | buf[6] << 8));
	return true;
}

bool
Server::answer(std::vector<uint8_t> msg, bool tagged)
{
	if (tagged && msg.size() >= 7 && boundary()) {
		while (waiting.empty())
			if (!request())
				return false;
		put16(msg, 5, waiting.front());
		waiting.pop_front();
	}
	frame(msg);
	return sendall(fd, msg);
}

// Rversion (msize 8192, "9P2000", or "9P2000.L" with kDotl) and Rattach,
// with the requests' tags.
bool
Server::canned()
{
	static const uint8_t rversion[] = {0x13, 0, 0, 0,   101, 0xFF, 0xFF, 0x00, 0x20, 0x00,
					   0x00, 6, 0, '9', 'P', '2',  '0',  '0',  '0'};
	static const uint8_t rversionl[] = {0x15, 0, 0,   0,   101, 0xFF, 0xFF, 0x00, 0x20, 0x00, 0x00,
					    8,    0, '9', 'P', '2', '0',  '0',  '0',  '.',  'L'};
	static const uint8_t rattach[] = {0x14, 0, 0, 0, 105, 0, 0, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
	std::vector<uint8_t> version(std::begin(rversion), std::end(rversion));
	if (flags & kDotl)
		version.assign(std::begin(rversionl), std::end(rversionl));
	return answer(std::move(version), true) && answer({std::begin(rattach), std::end(rattach)}, true);
}

void
Server::run()
{
	bool ok = (flags & kCanned) == 0 || canned();
	for (size_t i = 0; ok && i < script.size(); i++) {
		Chunk &c = script[i];
		std::vector<uint8_t> msg;
		if (c.ctl & kAddSize) {
			msg.resize(4);
			put32(msg, 0, static_cast<uint32_t>(c.body.size() + 4));
		}
		msg.insert(msg.end(), c.body.begin(), c.body.end());
		ok = answer(std::move(msg), c.ctl & kTakeTag);
	}
	// No more to say: the client sees the end of the stream once it has
	// read what was sent, and may go on writing until it hangs up.
	shutdown(fd, SHUT_WR);
	while (read(fd, buf.data(), buf.size()) > 0) {
	}
	close(fd);
}

void
readfile(KelClient *c)
{
	KelCFid *f = kel_open(c, "/dir/file", KEL_OREAD);
	if (f == nullptr)
		return;
	std::vector<uint8_t> buf(KEL_MSIZE);
	for (int i = 0; i < kMaxReads; i++)
		if (kel_read(f, buf.data(), static_cast<int32_t>(buf.size())) <= 0)
			break;
	kel_close(f);
}

void
listdir(KelClient *c)
{
	if (Stat *s = kel_stat(c, "/dir/other")) {
		kel_freestat(s);
		free(s);
	}
	KelCFid *d = kel_open(c, "/", KEL_OREAD);
	if (d == nullptr)
		return;
	for (int i = 0; i < kMaxReads; i++) {
		Stat *entries = nullptr;
		int32_t n = kel_dirread(d, &entries);
		free(entries);
		if (n <= 0)
			break;
	}
	kel_close(d);
}

} // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
	if (kel_pthread_init() != 0)
		abort();
	setenv("USER", "fuzz", 1);
	return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
		abort();
	Server server(sv[1], data[0], chunks(data + 1, size - 1));
	std::thread far([&server] { server.run(); });

	KelMountOpts opts{};
	opts.version = (data[0] & kDotl) ? KEL_VERSIONL : KEL_VERSION;
	if (KelClient *c = kel::mountopts(sv[0], &opts)) {
		if (data[0] & kSequential) {
			readfile(c);
			listdir(c);
		} else {
			std::thread other([c] { listdir(c); });
			readfile(c);
			other.join();
		}
		kel_unmount(c);
	}
	far.join();
	return 0;
}
