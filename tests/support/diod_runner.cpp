// diod_runner.cpp: starting and stopping diod.
#include "diod_runner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace keltest {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Tried in order by finddiod, so a copy in /usr/sbin wins over one in /usr/local/sbin.
const char *const kDiodPaths[] = {"/usr/sbin/diod", "/usr/bin/diod", "/usr/local/sbin/diod"};

std::string
finddiod()
{
	for (const char *p : kDiodPaths)
		if (access(p, X_OK) == 0)
			return p;
	return "";
}

// A loopback port nobody listens on just now.
int
freeport()
{
	int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		return -1;
	// The zeroed address leaves sin_port at 0, which makes bind pick an unused port; getsockname
	// then reads back which one.
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t n = sizeof a;
	int port = -1;
	if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0
	    && getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) == 0)
		port = ntohs(a.sin_port);
	close(s);
	return port;
}

// Tells whether a TCP connection to the port succeeds. No 9P message is exchanged, so this shows a
// listener, not a working mount.
bool
answers(int port)
{
	int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		return false;
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(static_cast<uint16_t>(port));
	bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
	close(s);
	return ok;
}

} // namespace

// If mkdtemp fails, base stays empty, and start reports that instead of the constructor.
Diod::Diod()
{
	std::string t = (fs::temp_directory_path() / "diod.XXXXXX").string();
	// mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
	std::vector<char> buf(t.begin(), t.end());
	buf.push_back('\0');
	if (mkdtemp(buf.data()) != nullptr) {
		base = buf.data();
		dir = base + "/export";
		fs::create_directory(dir);
	}
}

Diod::~Diod()
{
	if (child > 0) {
		::kill(child, SIGTERM);
		// SIGTERM gets ten seconds to work, polled every 5 ms; after that SIGKILL and a blocking
		// waitpid make sure no zombie is left.
		auto until = Clock::now() + std::chrono::seconds(10);
		int status;
		while (waitpid(child, &status, WNOHANG) == 0) {
			if (Clock::now() > until) {
				::kill(child, SIGKILL);
				waitpid(child, &status, 0);
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
	}
	if (!base.empty()) {
		// The error_code overload reports a failed removal without throwing out of the destructor.
		std::error_code ec;
		fs::remove_all(base, ec);
	}
}

bool
Diod::start()
{
	std::string bin = finddiod();
	if (bin.empty()) {
		why = "diod is not installed (Debian package diod)";
		return false;
	}
	if (base.empty()) {
		why = "cannot make a temporary directory";
		return false;
	}
	// The port can be taken between freeport and diod's bind: try a few.
	for (int attempt = 0; attempt < 5; attempt++) {
		int port = freeport();
		// spawn sets why when posix_spawn itself fails, which another port would not cure, so the
		// loop stops. An early exit or a timeout leaves why alone and the next port is tried.
		if (port >= 0 && spawn(bin, port))
			return true;
		if (!why.empty())
			return false;
	}
	return failed();
}

// Runs diod listening on port: true once it answers there.
bool
Diod::spawn(const std::string &bin, int port)
{
	std::string log = base + "/log";
	std::string listen = "127.0.0.1:" + std::to_string(port);
	std::vector<std::string> args = {bin,      "-f", "-n",   "-c", "/dev/null", "-L",
					 "stderr", "-l", listen, "-e", dir};
	// Unprivileged, diod serves only the user it runs as.
	if (geteuid() != 0) {
		args.push_back("-u");
		args.push_back(std::to_string(geteuid()));
	}
	// argv points into the strings of args, so args must not change from here until posix_spawn
	// returns.
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
	// Must follow the open of descriptor 1, so that stderr lands in the log too.
	posix_spawn_file_actions_adddup2(&fa, 1, 2);
	// Should diod dump core, the file goes with the temporary directory.
	posix_spawn_file_actions_addchdir_np(&fa, base.c_str());
	pid_t pid;
	int err = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	if (err != 0) {
		why = "posix_spawn " + bin + ": " + strerror(err);
		return false;
	}
	auto until = Clock::now() + std::chrono::seconds(10);
	int status;
	while (Clock::now() < until) {
		// Checked before connecting: if diod lost the port to another process and exited, a
		// connection could succeed against that stranger.
		if (waitpid(pid, &status, WNOHANG) == pid)
			return false;
		if (answers(port)) {
			// Recorded once diod answers; a child that fails earlier is reaped in this function,
			// so child never names it.
			child = pid;
			addr = "tcp!127.0.0.1!" + std::to_string(port);
			this->port = port;
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	::kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
	return false;
}

// Why diod did not start, with the start of its log.
bool
Diod::failed()
{
	// Returns false in every case so callers can return its result directly. The log is opened for
	// appending, so after several attempts these first 511 bytes come from the earliest output.
	std::string log = base + "/log";
	why = "diod did not start";
	int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		char buf[512];
		ssize_t n = read(fd, buf, sizeof buf - 1);
		if (n > 0)
			why += ": " + std::string(buf, static_cast<size_t>(n));
		close(fd);
	}
	return false;
}

void
Diod::kill()
{
	// A pid of 0 or -1 would signal a whole group of processes rather than one.
	if (child <= 0)
		return;
	::kill(child, SIGKILL);
	int status;
	waitpid(child, &status, 0);
	child = -1;
}

bool
Diod::restart()
{
	std::string bin = finddiod();
	if (child > 0 || port < 0 || bin.empty()) {
		why = "diod was not started, or still runs";
		return false;
	}
	// Reusing the port keeps addr valid for clients that reconnect, so there is one attempt and no
	// search for another port.
	return spawn(bin, port) || failed();
}

std::string
Diod::log() const
{
	std::string out;
	int fd = open((base + "/log").c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return out;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		out.append(buf, static_cast<size_t>(n));
	close(fd);
	return out;
}

} // namespace keltest
