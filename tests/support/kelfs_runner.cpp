// kelfs_runner.cpp: starting, watching and stopping the kelfs program.
#include "kelfs_runner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Runs a kelfs server as a child process on a temporary export and keeps its output in a log file.
// The constructor makes the directories, start builds the command line, spawns the program and
// polls the log until the listening line gives the address, and stop ends the child and returns
// its exit status. That log is the only channel from child to test, so start depends on the exact
// text of kListening. waitfor does the reaping for both start and stop.
extern char **environ;

namespace keltest {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kStartDeadline = std::chrono::seconds(10);
constexpr auto kStopDeadline = std::chrono::seconds(20);
constexpr size_t kSunPath = 104; // a unix socket path and its NUL must fit
const std::string kListening = "kelfs: listening on ";

// mkdtemp rewrites its argument in place, hence the writable, NUL-terminated copy. An empty result
// means failure, with errno left for the caller.
std::string
maketemp(const std::string &base)
{
	std::string t = base + "/kelfs.XXXXXX";
	std::vector<char> buf(t.begin(), t.end());
	buf.push_back('\0');
	return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

// Waits for the child until the deadline; its status, or -2 if it is still running.
int
waitfor(pid_t pid, Clock::time_point deadline)
{
	for (;;) {
		int status;
		pid_t r = waitpid(pid, &status, WNOHANG);
		// -1 stands for death by a signal, and below also for a failed wait. Neither it nor -2 can
		// be mistaken for an exit status, which lies between 0 and 255.
		if (r == pid)
			return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		if (r < 0 && errno != EINTR)
			return -1;
		if (Clock::now() >= deadline)
			return -2;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

} // namespace

Kelfs::Kelfs()
{
	// Short paths: the socket's must fit a sockaddr_un.
	const char *t = getenv("TMPDIR");
	// A base of at most 47 characters plus 13 for "/kelfs.XXXXXX" and 5 for "/sock" makes 65,
	// which stays below kSunPath.
	std::string base = t != nullptr && *t != '\0' && strlen(t) < 48 ? t : "/tmp";
	tmpdir = maketemp(base);
	if (tmpdir.empty()) {
		why = std::string("mkdtemp: ") + strerror(errno);
		return;
	}
	rootdir = tmpdir + "/root";
	logfile = tmpdir + "/log";
	if (mkdir(rootdir.c_str(), 0755) < 0)
		why = std::string("mkdir root: ") + strerror(errno);
}

Kelfs::~Kelfs()
{
	if (running())
		stop();
	if (!tmpdir.empty()) {
		std::error_code ec;
		fs::remove_all(tmpdir, ec); // removes links, never what they point at
	}
}

std::string
Kelfs::path(const std::string &rel) const
{
	return rootdir + "/" + rel;
}

bool
Kelfs::put(const std::string &rel, const std::string &contents) const
{
	fs::path p = path(rel);
	std::error_code ec;
	// The error is not looked at: if the directory is missing, opening the file fails and the
	// result is false.
	fs::create_directories(p.parent_path(), ec);
	std::ofstream f(p, std::ios::binary | std::ios::trunc);
	f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
	return static_cast<bool>(f.flush());
}

std::optional<std::string>
slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		return std::nullopt;
	// An empty file gives an empty string, while one that cannot be opened gives nullopt.
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

std::string
Kelfs::log() const
{
	return slurp(logfile).value_or("");
}

bool
Kelfs::start(const KelfsOptions &opt)
{
	if (tmpdir.empty() || running()) {
		if (why.empty())
			why = "already running";
		return false;
	}
	std::string want = opt.address;
	if (want.empty()) {
		std::string sock = tmpdir + "/sock";
		// 103 characters still fit, because the NUL takes the last byte.
		if (sock.size() >= kSunPath) {
			why = "socket path too long: " + sock;
			return false;
		}
		want = "unix!" + sock;
	}
	std::vector<std::string> args = {KELFS_BIN, "-v", "-a", want};
	if (!opt.asusers)
		args.push_back("-U");
	if (opt.writable)
		args.push_back("-w");
	if (opt.msize != 0) {
		args.push_back("-m");
		args.push_back(std::to_string(opt.msize));
	}
	args.insert(args.end(), opt.extra.begin(), opt.extra.end());
	args.push_back(rootdir);
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	// O_TRUNC matters on a second start: the listening line of an earlier run would otherwise be
	// taken for the new one. O_APPEND keeps writes at the end of the file.
	posix_spawn_file_actions_addopen(&fa, 1, logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND,
					 0644);
	posix_spawn_file_actions_adddup2(&fa, 1, 2);
	// The child starts with default signal handling and nothing blocked.
	posix_spawnattr_t sa;
	posix_spawnattr_init(&sa);
	sigset_t none, all;
	sigemptyset(&none);
	sigfillset(&all);
	// Ignored and blocked signals are inherited through exec. With SIGTERM blocked, stop would run
	// into its deadline and have to use SIGKILL.
	posix_spawnattr_setsigmask(&sa, &none);
	posix_spawnattr_setsigdefault(&sa, &all);
	// Without these flags posix_spawn disregards the mask and the default set given above.
	posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
	pid_t pid;
	int err = posix_spawn(&pid, KELFS_BIN, &fa, &sa, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	posix_spawnattr_destroy(&sa);
	if (err != 0) {
		why = std::string("posix_spawn " KELFS_BIN ": ") + strerror(err);
		return false;
	}
	child = pid;

	// It prints the listening line once the socket is listening.
	auto deadline = Clock::now() + kStartDeadline;
	for (;;) {
		std::string text = log();
		auto at = text.find(kListening);
		// The line counts only once its newline is there, since the log may be read while half of
		// it is written. From "kelfs: listening on unix!/tmp/x/sock" and a newline, addr becomes
		// "unix!/tmp/x/sock".
		auto nl = at == std::string::npos ? std::string::npos : text.find('\n', at);
		if (nl != std::string::npos) {
			addr = text.substr(at + kListening.size(), nl - at - kListening.size());
			return true;
		}
		// A deadline of now makes this a single check without waiting; -2 means that kelfs is
		// still running.
		int status = waitfor(child, Clock::now());
		if (status != -2) {
			child = -1;
			why = "kelfs exited (status " + std::to_string(status) + "): " + log();
			return false;
		}
		if (Clock::now() >= deadline) {
			// Stopped before the log is read, so that the message includes what kelfs wrote while
			// exiting.
			stop();
			why = "kelfs did not listen within 10 s: " + log();
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

int
Kelfs::stop()
{
	if (!running())
		return -1;
	kill(child, SIGTERM);
	int status = waitfor(child, Clock::now() + kStopDeadline);
	if (status == -2) {
		kill(child, SIGKILL);
		// This wait reaps the killed child; the status is then set to -1, so a forced end cannot
		// pass for a normal exit.
		status = waitfor(child, Clock::now() + kStopDeadline);
		status = -1;
	}
	child = -1;
	return status;
}

} // namespace keltest
