// diod_runner.h: runs diod, Debian's 9P2000.L server, on a loopback port
// and a temporary export, for the tests of the 9P2000.L dialect.
//
// 	keltest::Diod d;
// 	if (!d.start())
// 		GTEST_SKIP() << d.error();	// diod is not installed, say
// 	KelMountOpts o{}; o.version = "9P2000.L"; o.aname = d.root().c_str();
// 	KelClient *c = kel_mountopts(d.address().c_str(), &o);
//
// ~Diod stops it (SIGTERM, then SIGKILL), reaps it and removes the
// temporary directory. Every wait has a deadline.
#ifndef DIOD_RUNNER_H
#define DIOD_RUNNER_H

#include <string>
#include <sys/types.h>

namespace keltest {

class Diod {
public:
	Diod();
	Diod(const Diod &) = delete;
	Diod &operator=(const Diod &) = delete;
	~Diod();

	// Starts diod without authentication on a free loopback port and
	// waits (10 s at most) until it answers. false, with error() saying
	// why, when diod is missing or does not start.
	bool start();
	const std::string &
	error() const
	{
		return why;
	}
	// "tcp!127.0.0.1!PORT"
	const std::string &
	address() const
	{
		return addr;
	}
	// The exported directory on the host, which is also the aname.
	const std::string &
	root() const
	{
		return dir;
	}
	// What diod has logged so far (-L stderr).
	std::string log() const;
	// Kills diod (SIGKILL) and reaps it: nothing answers on its port.
	void kill();
	// Starts it again on the same port and export, as start does.
	bool restart();

private:
	bool spawn(const std::string &bin, int port);
	bool failed();

	std::string base, dir, addr, why;
	pid_t child = -1;
	int port = -1;
};

} // namespace keltest

#endif
