// fuzz_kelfs: kelfs's handling of whatever a client sends.
//
// One writable connection (kelfs::Conn, as kelfs's accept loop makes it)
// runs over a socketpair on a fresh tree in a temporary directory; the
// input is what the client sends. Beside the tree lies a directory that
// kelfs must never touch, with a canary file in it, and links inside the
// tree lead there. After each input nothing outside the tree may have
// changed: not the canary, not its directory, not the names beside the
// tree.
//
// The client may speak either dialect: its Tversion chooses, as with any
// kelfs connection (the seeds hold 9P2000 and 9P2000.L sessions).
//
// Input: flags[1], then the client's bytes: records len[2] body[len], each
// sent as one message with its size field added (a short last record takes
// what is left).
//	flags 0: each message waits for one reply before the next goes, as a
//	         client that waits for each answer does; a reply that never
//	         comes is a hang, which libFuzzer's -timeout reports
//	flags 1: the bytes are no records: they go out as they are, at once
//	flags 2: the messages go out at once, without waiting for replies
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "conn.h"
#include "fs.h"
#include "kel.h"
#include "pool.h"

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kRaw = 1;
constexpr uint8_t kStream = 2;
constexpr uint32_t kMsize = KEL_MSIZE; // the largest message kelfs may agree to

fs::path base;         // the temporary directory
fs::path treedir;      // base/tree: exported, rebuilt for every input
std::string untouched; // what lies outside the tree, as first seen
kelfs::Pool *pool;
kelfs::Budget *budget; // the server-wide one, as kelfs's main makes it

[[noreturn]] void
fail(const std::string &why)
{
	fprintf(stderr, "fuzz_kelfs: %s\n", why.c_str());
	abort();
}

void
writefile(const fs::path &p, const std::string &text)
{
	std::ofstream(p, std::ios::binary) << text;
}

// Everything about base except the tree: each entry's name, type, mode,
// size, times and, for files, contents.
std::string
snapshot()
{
	std::ostringstream out;
	for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
	     ++it) {
		fs::path p = it->path();
		if (p == treedir) {
			it.disable_recursion_pending();
			continue;
		}
		struct stat st;
		if (lstat(p.c_str(), &st) != 0)
			fail("lstat " + p.string() + ": " + strerror(errno));
		out << p.string() << ' ' << st.st_mode << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
		    << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec << '\n';
		if (S_ISREG(st.st_mode)) {
			std::ifstream in(p, std::ios::binary);
			out << in.rdbuf() << '\n';
		}
	}
	return out.str();
}

// A tree to serve: files, a directory, and links that lead out of it.
void
maketree()
{
	std::error_code ec;
	if (fs::exists(treedir, ec)) {
		// An input may have taken the owner's rights away.
		chmod(treedir.c_str(), 0700);
		for (auto &e : fs::recursive_directory_iterator(treedir, ec))
			if (e.is_directory(ec) && !e.is_symlink(ec))
				chmod(e.path().c_str(), 0700);
		fs::remove_all(treedir, ec);
		if (ec)
			fail("cannot remove " + treedir.string() + ": " + ec.message());
	}
	fs::create_directories(treedir / "dir" / "sub");
	writefile(treedir / "file", "hello, world\n");
	writefile(treedir / "dir" / "other", std::string(300, 'x'));
	fs::create_directory_symlink("../outside", treedir / "out");
	fs::create_symlink("../outside/canary", treedir / "canary");
	fs::create_symlink(base / "outside" / "canary", treedir / "dir" / "abs");
	fs::create_directory_symlink("../../outside", treedir / "dir" / "up");
}

// Sends the client's bytes at once, reading replies meanwhile, and then
// reads until kelfs hangs up.
void
stream(int fd, const std::vector<uint8_t> &bytes)
{
	size_t off = 0;
	bool writing = true;
	std::vector<uint8_t> sink(64 * 1024);
	for (;;) {
		if (writing && off == bytes.size()) {
			shutdown(fd, SHUT_WR);
			writing = false;
		}
		pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
		if (poll(&p, 1, -1) < 0 && errno != EINTR)
			break;
		if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
			ssize_t n = read(fd, sink.data(), sink.size());
			if (n <= 0)
				break;
		}
		if (writing && (p.revents & POLLOUT)) {
			ssize_t n =
				send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
			if (n < 0 && errno != EAGAIN && errno != EINTR)
				writing = false; // kelfs has gone; read what is left
			else if (n > 0)
				off += static_cast<size_t>(n);
		}
	}
}

bool
readfull(int fd, uint8_t *p, size_t n)
{
	while (n > 0) {
		ssize_t r = read(fd, p, n);
		if (r <= 0)
			return false;
		p += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

// Sends one message at a time and reads one reply to each.
void
lockstep(int fd, const std::vector<std::vector<uint8_t>> &msgs)
{
	static std::vector<uint8_t> reply(kMsize); // one client at a time
	for (const auto &m : msgs) {
		if (send(fd, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size()))
			break;
		uint8_t size[4];
		if (!readfull(fd, size, 4))
			break;
		uint32_t n = size[0] | size[1] << 8 | size[2] << 16 | static_cast<uint32_t>(size[3]) << 24;
		if (n < 4 || n > reply.size() || !readfull(fd, reply.data(), n - 4))
			fail("a reply larger than msize or shorter than its size field: "
			     + std::to_string(n));
	}
	shutdown(fd, SHUT_WR);
	while (read(fd, reply.data(), reply.size()) > 0) {
	}
}

std::vector<std::vector<uint8_t>>
framed(const uint8_t *p, size_t n)
{
	std::vector<std::vector<uint8_t>> out;
	while (n >= 2) {
		size_t len = p[0] | p[1] << 8;
		p += 2;
		n -= 2;
		len = len < n ? len : n;
		uint32_t size = static_cast<uint32_t>(len + 4);
		std::vector<uint8_t> m;
		for (int i = 0; i < 4; i++)
			m.push_back(static_cast<uint8_t>(size >> (8 * i)));
		m.insert(m.end(), p, p + len);
		out.push_back(std::move(m));
		p += len;
		n -= len;
	}
	return out;
}

// The client: the input's bytes in the way its flags say.
void
client(int fd, const uint8_t *data, size_t size)
{
	if (data[0] & kRaw) {
		stream(fd, std::vector<uint8_t>(data + 1, data + size));
	} else if (data[0] & kStream) {
		std::vector<uint8_t> all;
		for (auto &m : framed(data + 1, size - 1))
			all.insert(all.end(), m.begin(), m.end());
		stream(fd, all);
	} else {
		lockstep(fd, framed(data + 1, size - 1));
	}
	close(fd);
}

} // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
	if (kel_pthread_init() != 0)
		abort();
	const char *tmp = getenv("TMPDIR");
	std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_kelfs.XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr)
		fail("mkdtemp: " + std::string(strerror(errno)));
	base = tmpl;
	treedir = base / "tree";
	fs::create_directory(base / "outside");
	fs::create_directory(base / "outside" / "d");
	writefile(base / "outside" / "canary", "canary: kelfs must never change this\n");
	writefile(base / "outside" / "d" / "deep", "deep\n");
	maketree();
	untouched = snapshot();
	pool = new kelfs::Pool(4);
	budget = new kelfs::Budget(kelfs::Config{}.budget);
	// The directory goes when the run ends, however it ends but a crash.
	atexit([] {
		std::error_code ec;
		fs::remove_all(base, ec);
	});
	return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	maketree();
	kelfs::Tree tree;
	if (!tree.open(treedir.c_str()))
		fail("cannot open the tree: " + std::string(strerror(errno)));
	kelfs::Config cfg;
	cfg.writable = true;
	cfg.msize = kMsize;
	cfg.root = treedir.string();

	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
		fail("socketpair: " + std::string(strerror(errno)));
	std::thread peer(client, sv[0], data, size);
	auto conn = std::make_shared<kelfs::Conn>(cfg, tree, *pool, *budget, sv[1], "fuzz", std::nullopt, 1);
	conn->run();
	peer.join();
	// A worker may hold the connection a moment longer; tree and cfg must outlive it.
	while (conn.use_count() > 1)
		std::this_thread::yield();

	std::string now = snapshot();
	if (now != untouched)
		fail("something outside the tree changed:\nbefore:\n" + untouched + "after:\n" + now);
	return 0;
}
