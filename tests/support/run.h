// run.h: runs a program for an end-to-end test, with a deadline.
//
// 	keltest::Ran r = keltest::run(KEL_BIN, {"read", "/f"});
// 	EXPECT_EQ(r.status, 0) << r;
//
// Standard input is fed from a string, standard output and error are
// gathered, and the child is killed and reaped when the deadline passes:
// a run never waits longer than that.
#ifndef KEL_TEST_RUN_H
#define KEL_TEST_RUN_H

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace keltest {

struct Ran {
	int status = -1; // exit status; -1 when it died by a signal or was killed
	std::string out, err;
	std::string why; // what went wrong with the run itself
};

struct RunOptions {
	std::string in;                            // standard input
	std::string outfile;                       // standard output to this file, not a pipe
	std::vector<std::string> env;              // the environment; empty: the caller's
	std::chrono::milliseconds deadline{20000}; // however slow the sanitizers make it
};

// Runs prog with args (argv[0] is prog). The child starts with SIGPIPE at
// its default action, as from a shell; the caller ignores SIGPIPE, so a
// child that stops reading its input cannot kill the test.
Ran run(const std::string &prog, std::vector<std::string> args, const RunOptions &opt = {});

std::ostream &operator<<(std::ostream &o, const Ran &r);

// Runs body in a forked child as uid and gid, with no supplementary
// groups: body's result (0 to 254) as the child's exit status, 255 when the
// ids could not be taken, -1 when the child died by a signal or had not
// ended by the deadline (then it is killed and reaped).
int runas(uid_t uid, gid_t gid, const std::function<int()> &body,
	  std::chrono::milliseconds deadline = std::chrono::seconds(30));

} // namespace keltest

#endif
