// fuse_runner.h: runs kelfuse on a temporary mount point for end-to-end
// tests.
//
// 	if (auto why = keltest::fuseunusable(); !why.empty())
// 		GTEST_SKIP() << why;
// 	keltest::Kelfuse mnt;
// 	ASSERT_TRUE(mnt.start(fs.address())) << mnt.error();
// 	... mnt.path("dir/file") ...
// 	// ~Kelfuse unmounts, whatever happened: SIGTERM, then a detaching
// 	// umount and SIGKILL, and removes the mount point.
//
// kelfuse runs in the foreground (-f), its output going to <tmp>/log. A
// watchdog kills it when the test outlives its deadline, which ends every
// request waiting on the mount with ENOTCONN, so a broken mount fails the
// test instead of hanging it.
#ifndef FUSE_RUNNER_H
#define FUSE_RUNNER_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace keltest {

// Why no FUSE mount can be made here ("/dev/fuse: ..."), or empty.
std::string fuseunusable();

// Whether path is a mount point now, from /proc/mounts.
bool mountedat(const std::string &path);

class Kelfuse {
public:
	explicit Kelfuse(std::chrono::seconds watchdog = std::chrono::seconds(300));
	Kelfuse(const Kelfuse &) = delete;
	Kelfuse &operator=(const Kelfuse &) = delete;
	~Kelfuse();

	// Runs kelfuse -f -a address [extra] on the mount point and waits (10 s
	// at most) until it is mounted. false, with error() saying why, when
	// kelfuse exits or does not mount in time.
	bool start(const std::string &address, const std::vector<std::string> &extra = {});
	// SIGTERM, and waits 10 s at most for kelfuse to unmount and exit;
	// true when it did both. Whatever happens, nothing is left mounted.
	bool stop();
	pid_t
	pid() const
	{
		return child;
	}

	const std::string &
	mountpoint() const
	{
		return mnt;
	}
	std::string path(const std::string &rel) const;
	std::string log() const;
	const std::string &
	error() const
	{
		return why;
	}

private:
	void force();
	void watch(std::chrono::seconds limit);

	std::string tmpdir, mnt, logfile, why;
	pid_t child = -1;
	std::mutex lk;
	std::condition_variable cv;
	bool over = false;
	std::thread dog;
};

} // namespace keltest

#endif
