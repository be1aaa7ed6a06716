// fuse_runner.cpp: starting, watching and stopping the kelfuse program.
#include "fuse_runner.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kelfs_runner.h"

// Drives one kelfuse child through its life: the constructor makes a temporary directory with a
// mount point in it, start spawns the program and polls /proc/mounts until the mount shows, and
// stop asks it to exit and reports whether it did so cleanly. A watchdog thread runs beside the
// test and shares child with start, stop and force, which is why they change it under lk. force is
// the fallback that stop ends with and that start uses when the mount does not appear in time.
extern char **environ;

namespace keltest {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartDeadline = 10s;
constexpr auto kStopDeadline = 10s;

// Waits for the child until the deadline: true when it was reaped.
bool
reap(pid_t pid, Clock::time_point deadline, int *status)
{
	for (;;) {
		pid_t r = waitpid(pid, status, WNOHANG);
		if (r == pid || (r < 0 && errno != EINTR))
			return true;
		// Tested after waitpid, so a deadline that has already passed still gets one look at the
		// child.
		if (Clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(5ms);
	}
}

} // namespace

std::string
fuseunusable()
{
#ifndef KELFUSE_BIN
	return "kelfuse is not built: libfuse3 was not found";
#else
	// Opening the device, rather than looking for its name, also catches missing permission and a
	// missing driver.
	int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return std::string("/dev/fuse: ") + strerror(errno);
	close(fd);
	// Without root, libfuse mounts through the setuid helper fusermount3.
	if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0
	    && access("/bin/fusermount3", X_OK) != 0)
		return "fusermount3 is missing (Debian's fuse3), and we are not root";
	return "";
#endif
}

bool
mountedat(const std::string &path)
{
	std::ifstream m("/proc/mounts");
	std::string dev, dir, rest;
	// getline drops the rest of each line, so that the next round starts at a device field again.
	// The kernel writes a space in a path as \040 here, so a path with spaces would not match.
	while (m >> dev >> dir && std::getline(m, rest))
		if (dir == path)
			return true;
	return false;
}

Kelfuse::Kelfuse(std::chrono::seconds watchdog)
{
	std::string t = "/tmp/kelfuse.XXXXXX";
	if (mkdtemp(t.data()) == nullptr) {
		why = std::string("mkdtemp: ") + strerror(errno);
		return;
	}
	tmpdir = t;
	mnt = tmpdir + "/mnt";
	logfile = tmpdir + "/log";
	if (mkdir(mnt.c_str(), 0755) < 0)
		why = std::string("mkdir mnt: ") + strerror(errno);
	dog = std::thread([this, watchdog] { watch(watchdog); });
}

Kelfuse::~Kelfuse()
{
	{
		// Set under lk, so the watchdog cannot miss the wakeup between testing over and going to
		// sleep.
		std::lock_guard<std::mutex> g(lk);
		over = true;
	}
	cv.notify_all();
	dog.join();
	stop();
	// While something is still mounted, remove_all would descend into it and delete the served
	// files.
	if (!tmpdir.empty() && !mountedat(mnt)) {
		std::error_code ec;
		fs::remove_all(tmpdir, ec);
	}
}

void
Kelfuse::watch(std::chrono::seconds limit)
{
	// wait_for releases lk while it sleeps, so start and stop can take it. After the kill child
	// stays set, leaving the reaping to stop.
	std::unique_lock<std::mutex> g(lk);
	if (cv.wait_for(g, limit, [this] { return over; }))
		return;
	// Killing the server of the mount ends every request on it with
	// ENOTCONN: whatever the test waits for returns.
	if (child > 0)
		kill(child, SIGKILL);
}

std::string
Kelfuse::path(const std::string &rel) const
{
	return mnt + "/" + rel;
}

std::string
Kelfuse::log() const
{
	return slurp(logfile).value_or("");
}

bool
Kelfuse::start(const std::string &address, const std::vector<std::string> &extra)
{
#ifndef KELFUSE_BIN
	(void)address;
	(void)extra;
	why = "kelfuse is not built";
	return false;
#else
	// why is not cleared anywhere, so after one failure this object refuses further starts.
	if (!why.empty())
		return false;
	std::vector<std::string> args = {KELFUSE_BIN, "-f", "-a", address};
	args.insert(args.end(), extra.begin(), extra.end());
	args.push_back(mnt);
	// argv points into the strings of args, which must not change until the spawn.
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
	posix_spawn_file_actions_adddup2(&fa, 1, 2);
	pid_t pid;
	int e = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	if (e != 0) {
		why = std::string("posix_spawn: ") + strerror(e);
		return false;
	}
	{
		std::lock_guard<std::mutex> g(lk);
		child = pid;
	}
	auto deadline = Clock::now() + kStartDeadline;
	while (!mountedat(mnt)) {
		int status;
		// An early exit is noticed here at once instead of after the full deadline.
		if (waitpid(pid, &status, WNOHANG) == pid) {
			std::lock_guard<std::mutex> g(lk);
			child = -1;
			why = "kelfuse exited before mounting: " + log();
			return false;
		}
		if (Clock::now() >= deadline) {
			why = "not mounted within 10 s: " + log();
			force();
			return false;
		}
		std::this_thread::sleep_for(5ms);
	}
	return true;
#endif
}

// Nothing may stay mounted: detach the mount and kill the program.
void
Kelfuse::force()
{
	// A killed FUSE server does not unmount itself. MNT_DETACH works even while files on the mount
	// are in use.
	if (mountedat(mnt))
		umount2(mnt.c_str(), MNT_DETACH);
	std::lock_guard<std::mutex> g(lk);
	if (child > 0) {
		kill(child, SIGKILL);
		int status;
		waitpid(child, &status, 0);
		child = -1;
	}
}

bool
Kelfuse::stop()
{
	pid_t pid;
	{
		std::lock_guard<std::mutex> g(lk);
		pid = child;
	}
	if (pid <= 0) {
		force();
		return false;
	}
	kill(pid, SIGTERM);
	int status = 0;
	bool exited = reap(pid, Clock::now() + kStopDeadline, &status);
	if (exited) {
		std::lock_guard<std::mutex> g(lk);
		child = -1;
	}
	// A sanitizer's report at exit shows as a status other than 0.
	bool clean = exited && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !mountedat(mnt);
	// Runs after clean is computed, since it would hide a mount that kelfuse left behind.
	force();
	return clean;
}

} // namespace keltest
