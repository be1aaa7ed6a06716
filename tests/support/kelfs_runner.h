// kelfs_runner.h: runs the kelfs program on a temporary tree for
// end-to-end tests.
//
// 	keltest::Kelfs fs;			// makes <tmp>/root, empty
// 	fs.put("n/local/file", "text");		// before or after start
// 	ASSERT_TRUE(fs.start()) << fs.error();	// -w, unix socket in <tmp>
// 	KelClient *c = kel_mount(fs.address().c_str());
// 	...
// 	// ~Kelfs stops the server (SIGTERM, then SIGKILL), reaps it and
// 	// removes the temporary directory.
//
// kelfs always runs with -v, its standard output and error going to
// <tmp>/log (see log()). Every wait has a deadline.
#ifndef KELFS_RUNNER_H
#define KELFS_RUNNER_H

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace keltest {

// The contents of a host file, or nullopt when it cannot be read.
std::optional<std::string> slurp(const std::string &path);

struct KelfsOptions {
	bool writable = true; // -w
	// Without -U: run as root, kelfs serves each attach as the user it
	// names and refuses names it does not know. With it (the default
	// here), every attach is served as kelfs's own user, whatever it names.
	bool asusers = false;
	uint32_t msize = 0; // -m; 0 leaves kelfs's default
	// -a. Empty: a unix socket in the temporary directory. A tcp address
	// with port 0 (say "tcp!127.0.0.1!0") gets an ephemeral port, which
	// address() then reports.
	std::string address{};
	// Further options, placed before the root: {"-c", "2", "-t", "1"}.
	std::vector<std::string> extra{};
};

class Kelfs {
public:
	// Makes the temporary directory and the empty root inside it.
	Kelfs();
	Kelfs(const Kelfs &) = delete;
	Kelfs &operator=(const Kelfs &) = delete;
	~Kelfs();

	// Starts kelfs and waits (10 s at most) until it listens. false, with
	// error() saying why and the server reaped, when it exits or does not
	// listen in time.
	bool start(const KelfsOptions &opt = {});
	// SIGTERM, then waits (20 s at most, then SIGKILL). Returns the exit
	// status, or -1 when it was not running or ended by a signal.
	int stop();
	bool
	running() const
	{
		return child > 0;
	}
	pid_t
	pid() const
	{
		return child;
	}

	// The address to dial: "unix!<tmp>/sock" or "tcp!<host>!<port>".
	const std::string &
	address() const
	{
		return addr;
	}
	// The exported directory.
	const std::string &
	root() const
	{
		return rootdir;
	}
	// The temporary directory that holds root: outside the export.
	const std::string &
	dir() const
	{
		return tmpdir;
	}
	// root()/rel
	std::string path(const std::string &rel) const;
	// Writes a file under root, making its directories; false on failure.
	bool put(const std::string &rel, const std::string &contents) const;
	// What kelfs has written to standard output and error so far.
	std::string log() const;
	const std::string &
	error() const
	{
		return why;
	}

private:
	std::string tmpdir, rootdir, logfile, addr, why;
	pid_t child = -1;
};

} // namespace keltest

#endif
