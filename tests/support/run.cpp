// run.cpp: runs a program for an end-to-end test, with a deadline.
#include "run.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Spawns a child with pipes on its standard descriptors, moves its input and output through one
// poll loop, then reaps it. A single deadline, fixed just after the spawn, covers both the pumping
// and the wait, so endless output and a child that never exits both end in SIGKILL. A second
// helper forks instead, takes other ids and runs a function in the child under the same kind of
// bounded wait.
extern char **environ;

namespace keltest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The pointers alias the strings, so v must outlive the result and stay unchanged; the closing
// null ends the list as exec expects.
std::vector<char *>
pointers(std::vector<std::string> &v)
{
	std::vector<char *> p;
	for (auto &s : v)
		p.push_back(s.data());
	p.push_back(nullptr);
	return p;
}

// Feeds in to fd 0 and drains fds 1 and 2 until both close or time runs out.
bool
pump(int infd, int outfd, int errfd, const std::string &in, Ran &r, Clock::time_point deadline)
{
	size_t sent = 0;
	if (in.empty()) {
		close(infd);
		infd = -1;
	}
	while (outfd >= 0 || errfd >= 0 || infd >= 0) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
		if (left <= 0ms)
			break;
		// poll skips negative descriptors and leaves their revents zero, so an end already closed
		// needs no special case.
		pollfd p[3] = {{infd, POLLOUT, 0}, {outfd, POLLIN, 0}, {errfd, POLLIN, 0}};
		if (poll(p, 3, static_cast<int>(left.count())) < 0 && errno != EINTR)
			break;
		if (p[0].revents != 0) {
			ssize_t n = write(infd, in.data() + sent, in.size() - sent);
			if (n > 0)
				sent += static_cast<size_t>(n);
			if ((n < 0 && errno != EAGAIN) || sent == in.size()) {
				close(infd); // done, or the program stopped reading
				infd = -1;
			}
		}
		int *fds[2] = {&outfd, &errfd};
		std::string *bufs[2] = {&r.out, &r.err};
		for (int i = 0; i < 2; i++) {
			if (p[i + 1].revents == 0)
				continue;
			char buf[8192];
			ssize_t n = read(*fds[i], buf, sizeof buf);
			if (n > 0)
				bufs[i]->append(buf, static_cast<size_t>(n));
			else if (n == 0 || errno != EINTR) {
				close(*fds[i]);
				*fds[i] = -1;
			}
		}
	}
	for (int fd : {infd, outfd, errfd})
		if (fd >= 0)
			close(fd);
	return outfd < 0 && errfd < 0;
}

} // namespace

Ran
run(const std::string &prog, std::vector<std::string> args, const RunOptions &opt)
{
	Ran r;
	int in[2], out[2], err[2];
	if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) {
		r.why = std::string("pipe: ") + strerror(errno);
		return r;
	}
	// A blocking write could stall on a full pipe while the child waits for us to drain its
	// output.
	fcntl(in[1], F_SETFL, O_NONBLOCK);
	// A program that exits before reading all its input must not kill us.
	signal(SIGPIPE, SIG_IGN);

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, in[0], 0);
	// The output file must already exist, since it is opened without O_CREAT. The out pipe then
	// has no writer in the child and reads as end of file at once.
	if (opt.outfile.empty())
		posix_spawn_file_actions_adddup2(&fa, out[1], 1);
	else
		posix_spawn_file_actions_addopen(&fa, 1, opt.outfile.c_str(), O_WRONLY, 0);
	posix_spawn_file_actions_adddup2(&fa, err[1], 2);
	// ...but the program itself runs with SIGPIPE's default action, as from a shell.
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t def;
	sigemptyset(&def);
	sigaddset(&def, SIGPIPE);
	posix_spawnattr_setsigdefault(&attr, &def);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

	args.insert(args.begin(), prog);
	auto argv = pointers(args);
	std::vector<std::string> envs = opt.env;
	if (envs.empty())
		for (char **e = environ; *e != nullptr; e++)
			envs.emplace_back(*e);
	auto envp = pointers(envs);
	pid_t pid;
	int e = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&fa);
	posix_spawnattr_destroy(&attr);
	// Our copies of the child's ends must go: while we held out[1] or err[1], pump would never see
	// end of file.
	close(in[0]);
	close(out[1]);
	close(err[1]);
	if (e != 0) {
		close(in[1]);
		close(out[0]);
		close(err[0]);
		r.why = std::string("posix_spawn: ") + strerror(e);
		return r;
	}

	auto deadline = Clock::now() + opt.deadline;
	bool drained = pump(in[1], out[0], err[0], opt.in, r, deadline);
	int st = 0;
	for (;;) {
		if (waitpid(pid, &st, WNOHANG) == pid)
			break;
		// Undrained output means pump gave up, so the child is killed at once; one that closed its
		// output but runs on gets the rest of the deadline.
		if (!drained || Clock::now() > deadline) {
			kill(pid, SIGKILL);
			waitpid(pid, &st, 0);
			r.why = "still running after the deadline";
			return r;
		}
		std::this_thread::sleep_for(2ms);
	}
	if (WIFEXITED(st))
		r.status = WEXITSTATUS(st);
	else
		r.why = std::string("killed by signal ") + strsignal(WTERMSIG(st));
	return r;
}

std::ostream &
operator<<(std::ostream &o, const Ran &r)
{
	return o << "status " << r.status << " " << r.why << "\nstdout: " << r.out.substr(0, 500)
		 << "\nstderr: " << r.err;
}

int
runas(uid_t uid, gid_t gid, const std::function<int()> &body, std::chrono::milliseconds deadline)
{
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		// The user id goes last, because giving up root first would take away the right to change
		// the groups.
		if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0
		    || setresuid(uid, uid, uid) != 0)
			_exit(255);
		// _exit skips the exit handlers and unflushed stdio buffers copied from the parent, which
		// would otherwise take effect twice.
		_exit(body());
	}
	auto until = Clock::now() + deadline;
	int st;
	while (waitpid(pid, &st, WNOHANG) != pid) {
		if (Clock::now() >= until) {
			kill(pid, SIGKILL);
			waitpid(pid, &st, 0);
			return -1;
		}
		std::this_thread::sleep_for(1ms);
	}
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace keltest
