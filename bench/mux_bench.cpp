// Round trips through the multiplexer alone, against an echo peer on a
// socketpair, and reads through the whole stack, against kelfs over a unix
// socket. Both share one connection among 1 to 25 threads.
//
// Nothing here may hang: every benchmark call arms an alarm. The alarm kills
// kelfs and shuts the echo peer's socket, so that a caller stuck waiting
// meets end of stream and its benchmark fails; should that not free it,
// the next alarm ends the process.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "kel.h"

namespace {

using benchmark::State;
namespace fs = std::filesystem;

//  A benchmark call lasts about --benchmark_min_time; one that takes this
// long is stuck.
constexpr unsigned kStuckSeconds = 60;
constexpr uint32_t kBufSize = 8192;
constexpr int64_t kFileSize = 4 << 20;

// ---- Watchdog ----------------------------------------------------------

volatile sig_atomic_t kelfspid = -1;
volatile sig_atomic_t echofd = -1;
volatile sig_atomic_t stuck = 0;

void
say(const char *msg)
{
	(void)!write(2, msg, strlen(msg));
}

void
onalarm(int)
{
	if (stuck) {
		say("mux_bench: still stuck; giving up\n");
		_exit(2);
	}
	stuck = 1;
	say("mux_bench: stuck; ending the connections\n");
	if (kelfspid > 0)
		kill(kelfspid, SIGKILL);
	if (echofd >= 0)
		shutdown(echofd, SHUT_RDWR);
	alarm(10);
}

void
watch(const State &s)
{
	if (s.thread_index() == 0)
		alarm(kStuckSeconds);
}

// ---- The echo peer ---------------------------------------------------------

bool
writeall(int fd, const uint8_t *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		p += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

// Answers every request with an Rclunk of the same tag until end of stream.
// It reads whatever has arrived and answers all of it in one write, so that
// it keeps up with 25 callers and the time measured is the client's.
void
echo(int fd)
{
	std::vector<uint8_t> in(1 << 16), out;
	size_t have = 0;
	for (;;) {
		ssize_t n = read(fd, in.data() + have, in.size() - have);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		have += static_cast<size_t>(n);
		size_t at = 0;
		out.clear();
		while (have - at >= 7) {
			const uint8_t *m = &in[at];
			uint32_t size = m[0] | m[1] << 8 | m[2] << 16 | static_cast<uint32_t>(m[3]) << 24;
			if (size < 7 || size > in.size())
				return;
			if (have - at < size)
				break;
			out.insert(out.end(), {7, 0, 0, 0, Rclunk, m[5], m[6]});
			at += size;
		}
		std::memmove(in.data(), in.data() + at, have - at);
		have -= at;
		if (!writeall(fd, out.data(), out.size()))
			return;
	}
}

// A bare multiplexer on one end of a socketpair, the echo peer on the other.
struct EchoMux {
	KelClient c{};
	std::vector<uint8_t> rbuf = std::vector<uint8_t>(kBufSize);
	std::vector<uint8_t> wbuf = std::vector<uint8_t>(kBufSize);
	int fds[2] = {-1, -1};
	std::thread peer;
	bool ok = false;

	EchoMux()
	{
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
			return;
		c.fd = fds[0];
		c.rmsg.data = rbuf.data();
		c.rmsg.size = kBufSize;
		c.wmsg.data = wbuf.data();
		c.wmsg.size = kBufSize;
		c.mintag = 0;
		c.maxtag = 255;
		if (kel_muxinit(&c) != 0)
			return;
		peer = std::thread(echo, fds[1]);
		echofd = fds[0];
		ok = true;
	}
	~EchoMux()
	{
		// End of stream is what stops the peer.
		echofd = -1;
		if (fds[0] >= 0)
			shutdown(fds[0], SHUT_RDWR);
		if (peer.joinable())
			peer.join();
		if (ok)
			kel_muxfree(&c);
		for (int fd : fds)
			if (fd >= 0)
				close(fd);
	}
	EchoMux(const EchoMux &) = delete;
	EchoMux &operator=(const EchoMux &) = delete;
};

EchoMux *echomux;

void
BM_MuxRoundTrip(State &s)
{
	watch(s);
	if (!echomux->ok)
		s.SkipWithError("no socketpair or no locks");
	for (auto _ : s) {
		Fcall tx = {};
		tx.type = Tclunk;
		tx.fid = 1;
		Fcall *rx = kel_muxrpc(&echomux->c, &tx);
		if (rx == nullptr) {
			s.SkipWithError(kel_errbuf());
			break;
		}
		kel_freefcall(rx);
		free(rx);
	}
	s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_MuxRoundTrip)->Threads(1)->Threads(5)->Threads(25)->UseRealTime();

// ---- kelfs -------------------------------------------------------------------

// kelfs serving a temporary root that holds one 4 MiB file, mounted once,
// with one handle open for the threads that share it. The destructor stops
// and reaps kelfs and removes the directory, whatever the benchmarks did.
class Kelfs {
public:
	Kelfs() { why = start(); }
	~Kelfs();
	Kelfs(const Kelfs &) = delete;
	Kelfs &operator=(const Kelfs &) = delete;

	KelClient *client = nullptr;
	KelCFid *shared = nullptr;
	std::string why; // empty when all is ready

private:
	std::string start();
	bool spawn(std::string address, std::string root);
	std::string mount(const std::string &address);

	std::string dir;
	pid_t pid = -1;
};

std::string
Kelfs::start()
{
	std::error_code ec;
	fs::path tmp = fs::temp_directory_path(ec);
	if (ec)
		return "no temporary directory: " + ec.message();
	std::string tmpl = (tmp / "kelbench.XXXXXX").string();
	if (mkdtemp(tmpl.data()) == nullptr)
		return std::string("mkdtemp: ") + strerror(errno);
	dir = tmpl;
	if (!fs::create_directory(dir + "/root", ec))
		return "mkdir: " + ec.message();
	std::ofstream out(dir + "/root/file", std::ios::binary);
	std::string block(1 << 16, 'k');
	for (int64_t n = 0; n < kFileSize; n += static_cast<int64_t>(block.size()))
		out.write(block.data(), static_cast<std::streamsize>(block.size()));
	out.close();
	if (!out)
		return "cannot write the file";

	std::string address = "unix!" + dir + "/sock";
	if (!spawn(address, dir + "/root"))
		return std::string("fork: ") + strerror(errno);
	std::string err = mount(address);
	if (!err.empty())
		return err;
	shared = kel_open(client, "/file", KEL_OREAD);
	return shared ? "" : std::string("open: ") + kel_errbuf();
}

bool
Kelfs::spawn(std::string address, std::string root)
{
	pid_t parent = getpid();
	pid = fork();
	if (pid < 0)
		return false;
	if (pid == 0) {
		// Should the bench die without cleaning up, kelfs goes too.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent)
			_exit(1);
		execl(KELFS_BIN, "kelfs", "-a", address.c_str(), root.c_str(), (char *)nullptr);
		_exit(127);
	}
	kelfspid = pid;
	return true;
}

// kelfs listens a moment after it starts: retry the mount for 10 s.
std::string
Kelfs::mount(const std::string &address)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	for (;;) {
		client = kel_mount(address.c_str());
		if (client != nullptr)
			return "";
		std::string err = std::string("mount: ") + kel_errbuf();
		if (waitpid(pid, nullptr, WNOHANG) == pid) {
			pid = -1;
			kelfspid = -1;
			return "kelfs exited; " + err;
		}
		if (std::chrono::steady_clock::now() > deadline)
			return err;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

Kelfs::~Kelfs()
{
	if (shared != nullptr)
		kel_close(shared);
	if (client != nullptr)
		kel_unmount(client);
	if (pid > 0) {
		// SIGTERM lets kelfs remove its socket; give it 5 s.
		kill(pid, SIGTERM);
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		while (waitpid(pid, nullptr, WNOHANG) == 0) {
			if (std::chrono::steady_clock::now() > deadline) {
				kill(pid, SIGKILL);
				waitpid(pid, nullptr, 0);
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		kelfspid = -1;
	}
	if (!dir.empty()) {
		std::error_code ec;
		fs::remove_all(dir, ec);
	}
}

Kelfs *kelfs;

//  Each thread reads the whole file over and over with its own handle,
// one iounit a request.
void
BM_PreadOwnHandle(State &s)
{
	watch(s);
	KelCFid *f = nullptr;
	if (!kelfs->why.empty())
		s.SkipWithError(kelfs->why.c_str());
	else if ((f = kel_open(kelfs->client, "/file", KEL_OREAD)) == nullptr)
		s.SkipWithError(kel_errbuf());
	std::vector<char> buf(f ? f->iounit : 0);
	int64_t off = 0, bytes = 0;
	for (auto _ : s) {
		int32_t n = kel_pread(f, buf.data(), static_cast<int32_t>(buf.size()), off);
		if (n < 0) {
			s.SkipWithError(kel_errbuf());
			break;
		}
		bytes += n;
		off += n;
		if (n == 0 || off >= kFileSize)
			off = 0;
	}
	if (f != nullptr)
		kel_close(f);
	s.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PreadOwnHandle)->Threads(1)->Threads(5)->Threads(25)->UseRealTime();

// The threads share one handle and its offset, so each byte goes to one of
// them. Whoever meets the end rewinds, under the handle's own lock so that
// no read is in between.
void
BM_ReadSharedHandle(State &s)
{
	watch(s);
	KelCFid *f = kelfs->shared;
	if (f == nullptr)
		s.SkipWithError(kelfs->why.c_str());
	std::vector<char> buf(f ? f->iounit : 0);
	int64_t bytes = 0;
	for (auto _ : s) {
		int32_t n = kel_read(f, buf.data(), static_cast<int32_t>(buf.size()));
		if (n < 0) {
			s.SkipWithError(kel_errbuf());
			break;
		}
		bytes += n;
		if (n == 0) {
			kel_thread->lock(&f->iolock);
			if (f->offset >= static_cast<uint64_t>(kFileSize))
				f->offset = 0;
			kel_thread->unlock(&f->iolock);
		}
	}
	s.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadSharedHandle)->Threads(5)->UseRealTime();

} // namespace

int
main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	if (kel_pthread_init() != 0) {
		fprintf(stderr, "mux_bench: kel_pthread_init: %s\n", kel_errbuf());
		return 1;
	}
	signal(SIGALRM, onalarm);
	// kelfs first: it is forked before the echo peer's thread exists.
	Kelfs server;
	EchoMux mux;
	kelfs = &server;
	echomux = &mux;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	alarm(kStuckSeconds); // the teardown, too, has a deadline
	return stuck ? 2 : 0;
}
