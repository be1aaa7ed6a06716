// fusebench: the speed of the kelfuse mount, each figure as a ratio to a
// floor measured beside it in the same round.
//
// 	fusebench [-r rounds] [-s MiB]
//
// kelfs exports a temporary tree over loopback tcp and kelfuse mounts it
// (msize 1 MiB). The floors: kel_pread of the same file at the same msize,
// for the mount's sequential read; one reader, for eight at once; the
// local disk (the file system holding /tmp), for writing; and the exported
// directory itself, for ls -l, find, du, cp -r and diff -r. A ratio is the
// median of the rounds' own ratios. Before each read the file's time is
// touched on the server's side, so that its qid version changes and the
// mount reads it from the server, not from the page cache.
//
// Nothing here is asserted. A watchdog ends the run, and unmounts, should
// a measurement hang.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kel.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMsize = (1 << 20) + KEL_IOHDRSZ;
constexpr int32_t kPreadChunk = 16 << 20; // one kel_pread: 16 requests in flight
constexpr int kReaders = 8;
constexpr unsigned kStuckSeconds = 300;

std::string tmpdir, mnt;
volatile sig_atomic_t pids[2] = {-1, -1};

void
onalarm(int)
{
	const char msg[] = "fusebench: a measurement is stuck; giving up\n";
	(void)!write(2, msg, sizeof msg - 1);
	for (auto pid : pids)
		if (pid > 0)
			kill(pid, SIGKILL);
	_exit(2);
}

double
seconds(Clock::time_point since)
{
	return std::chrono::duration<double>(Clock::now() - since).count();
}

double
mibps(int64_t bytes, double secs)
{
	return static_cast<double>(bytes) / (1 << 20) / secs;
}

// Runs a shell command; its time in seconds, or NaN when it failed.
double
timed(const std::string &cmd)
{
	auto t = Clock::now();
	int rc = std::system(cmd.c_str());
	double s = seconds(t);
	if (rc != 0) {
		fprintf(stderr, "fusebench: failed: %s\n", cmd.c_str());
		return NAN;
	}
	return s;
}

// A program run for the whole bench in the background.
pid_t
spawn(const std::vector<std::string> &argv, const std::string &log)
{
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent)
			_exit(1);
		if (freopen(log.c_str(), "w", stderr) == nullptr)
			_exit(1);
		std::vector<char *> args;
		for (const auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	return pid;
}

// The address kelfs announced in its log ("kelfs: listening on ..."), or empty.
std::string
listening(const std::string &log)
{
	const std::string mark = ": listening on ";
	auto deadline = Clock::now() + std::chrono::seconds(10);
	while (Clock::now() < deadline) {
		std::ifstream in(log);
		std::string line;
		while (std::getline(in, line))
			if (auto at = line.find(mark); at != std::string::npos)
				return line.substr(at + mark.size());
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return "";
}

bool
mounted(const std::string &path)
{
	std::ifstream m("/proc/mounts");
	std::string dev, dir, rest;
	while (m >> dev >> dir && std::getline(m, rest))
		if (dir == path)
			return true;
	return false;
}

void
makefile(const std::string &path, int64_t bytes)
{
	std::vector<char> buf(1 << 20);
	for (size_t i = 0; i < buf.size(); i++)
		buf[i] = static_cast<char>(i * 2654435761u >> 13);
	std::ofstream f(path, std::ios::binary);
	for (int64_t done = 0; done < bytes; done += static_cast<int64_t>(buf.size()))
		f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

// A new mtime on the server's side: a new qid version, so the next open
// drops the mount's page cache of the file.
void
freshen(const std::string &path)
{
	static long tick = 0;
	timespec ts[2] = {{0, UTIME_OMIT}, {1000000000 + ++tick, 0}};
	utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

double
preadrate(const std::string &addr, int64_t bytes)
{
	KelClient *c = kel_mountmsize(addr.c_str(), kMsize);
	if (c == nullptr)
		return NAN;
	KelCFid *f = kel_open(c, "big", KEL_OREAD);
	std::vector<char> buf(kPreadChunk);
	double rate = NAN;
	if (f != nullptr) {
		auto t = Clock::now();
		int64_t off = 0;
		int32_t n;
		while ((n = kel_pread(f, buf.data(), kPreadChunk, off)) > 0)
			off += n;
		if (off == bytes)
			rate = mibps(bytes, seconds(t));
		kel_close(f);
	}
	kel_unmount(c);
	return rate;
}

// Seconds for `readers` threads each reading its own file through the mount.
double
readall(int readers)
{
	std::vector<std::thread> ts;
	auto t = Clock::now();
	for (int i = 0; i < readers; i++)
		ts.emplace_back([i] {
			int fd = open((mnt + "/r" + std::to_string(i)).c_str(), O_RDONLY);
			std::vector<char> buf(1 << 20);
			while (fd >= 0 && read(fd, buf.data(), buf.size()) > 0) {
			}
			if (fd >= 0)
				close(fd);
		});
	for (auto &th : ts)
		th.join();
	return seconds(t);
}

double
median(std::vector<double> v)
{
	std::erase_if(v, [](double x) { return std::isnan(x); });
	if (v.empty())
		return NAN;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

struct Row {
	const char *figure, *unit, *floorname, *goal;
	std::vector<double> mine{}, floor{}, ratio{};
};

} // namespace

int
main(int argc, char **argv)
{
	int rounds = 3;
	int64_t bigmib = 256;
	int opt;
	while ((opt = getopt(argc, argv, "r:s:")) != -1) {
		if (opt == 'r')
			rounds = std::max(1, atoi(optarg));
		else if (opt == 's')
			bigmib = std::max(1, atoi(optarg));
		else {
			fprintf(stderr, "usage: fusebench [-r rounds] [-s MiB]\n");
			return 2;
		}
	}
	if (kel_pthread_init() != 0)
		return 1;
	char t[] = "/tmp/kelfusebench.XXXXXX";
	if (mkdtemp(t) == nullptr)
		return 1;
	tmpdir = t;
	mnt = tmpdir + "/mnt";
	std::string root = tmpdir + "/root", local = tmpdir + "/local";
	for (const auto &d : {mnt, root, local, root + "/many"})
		fs::create_directories(d);
	signal(SIGALRM, onalarm);
	alarm(kStuckSeconds);

	int64_t big = bigmib << 20, each = 64 << 20;
	makefile(root + "/big", big);
	for (int i = 0; i < kReaders; i++)
		makefile(root + "/r" + std::to_string(i), each);
	for (int i = 0; i < 5000; i++)
		std::ofstream(root + "/many/f" + std::to_string(i)) << i;
	for (int d = 0; d < 100; d++) {
		std::string dir = root + "/tree/d" + std::to_string(d);
		fs::create_directories(dir);
		for (int i = 0; i < 100; i++)
			std::ofstream(dir + "/f" + std::to_string(i)) << d << i;
	}
	std::string src = KEL_SOURCE_DIR;
	std::string srcs;
	for (const char *d : {"include", "libkel", "kelfs", "cmd", "fuse", "tests", "bench"})
		srcs += " '" + src + "/" + d + "'";

	pids[0] = spawn({KELFS_BIN, "-w", "-v", "-m", std::to_string(kMsize), "-a", "tcp!127.0.0.1!0", root},
			tmpdir + "/kelfs.log");
	std::string addr = listening(tmpdir + "/kelfs.log");
	if (addr.empty()) {
		fprintf(stderr, "fusebench: kelfs did not start\n");
		return 1;
	}
	pids[1] = spawn({KELFUSE_BIN, "-f", "-a", addr, "-m", "1M", mnt}, tmpdir + "/kelfuse.log");
	auto until = Clock::now() + std::chrono::seconds(10);
	while (!mounted(mnt) && Clock::now() < until)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	if (!mounted(mnt)) {
		fprintf(stderr, "fusebench: kelfuse did not mount\n");
		return 1;
	}

	Row rows[] = {
		{"sequential read, dd bs=1M", "MiB/s", "kel_pread", ">= 0.7"},
		{"8 readers, their own files", "MiB/s", "1 reader", ">= 3"},
		{"sequential write, conv=fsync", "MiB/s", "local disk", ">= 0.5"},
		{"ls -l, 5,000 entries", "s", "exported dir", "<= 5"},
		{"find, 10,000 files", "s", "exported dir", ""},
		{"du -s, 10,000 files", "s", "exported dir", ""},
		{"cp -r of the sources", "s", "exported dir", ""},
		{"diff -r of the sources", "s", "exported dir", ""},
	};
	// Rates and times alike: the mount's figure over the floor's.
	auto add = [](Row &r, double mine, double floor) {
		r.mine.push_back(mine);
		r.floor.push_back(floor);
		r.ratio.push_back(mine / floor);
	};
	std::string q = "'";
	for (int round = 0; round < rounds; round++) {
		double kp = preadrate(addr, big);
		freshen(root + "/big");
		double dd = timed("dd if=" + q + mnt + "/big' of=/dev/null bs=1M status=none");
		add(rows[0], mibps(big, dd), kp);

		freshen(root + "/r0");
		double one = mibps(each, readall(1));
		for (int i = 0; i < kReaders; i++)
			freshen(root + "/r" + std::to_string(i));
		double eight = mibps(each * kReaders, readall(kReaders));
		add(rows[1], eight, one);

		std::string w = "dd if=/dev/zero bs=1M count=" + std::to_string(bigmib)
				+ " conv=fsync status=none of=";
		double wm = timed(w + q + mnt + "/w'");
		double wl = timed(w + q + local + "/w'");
		add(rows[2], mibps(big, wm), mibps(big, wl));

		auto both = [&](Row &r, const std::string &pre, const std::string &post) {
			double m = timed(pre + q + mnt + post);
			double l = timed(pre + q + root + post);
			add(r, m, l);
		};
		both(rows[3], "ls -l ", "/many' > /dev/null");
		both(rows[4], "find ", "/tree' > /dev/null");
		both(rows[5], "du -s ", "/tree' > /dev/null");
		std::string n = std::to_string(round);
		double cpm = timed("mkdir '" + mnt + "/cp" + n + "' && cp -r" + srcs + " '" + mnt + "/cp" + n
				   + "'");
		double cpl = timed("mkdir '" + local + "/cp" + n + "' && cp -r" + srcs + " '" + local + "/cp"
				   + n + "'");
		add(rows[6], cpm, cpl);
		double dm = timed("for d in" + srcs + "; do diff -r \"$d\" '" + mnt + "/cp" + n
				  + "'/$(basename \"$d\") || exit 1; done");
		double dl = timed("for d in" + srcs + "; do diff -r \"$d\" '" + local + "/cp" + n
				  + "'/$(basename \"$d\") || exit 1; done");
		add(rows[7], dm, dl);
	}

	printf("kelfuse against kelfs over loopback tcp, msize 1 MiB, %lld MiB file, median of %d rounds\n\n",
	       static_cast<long long>(bigmib), rounds);
	printf("| figure | mount | floor | floor is | ratio | goal |\n|---|---|---|---|---|---|\n");
	for (const Row &r : rows)
		printf("| %s | %.3g %s | %.3g %s | %s | %.2f | %s |\n", r.figure, median(r.mine), r.unit,
		       median(r.floor), r.unit, r.floorname, median(r.ratio), r.goal);

	kill(pids[1], SIGTERM);
	waitpid(pids[1], nullptr, 0);
	if (mounted(mnt))
		umount2(mnt.c_str(), MNT_DETACH);
	kill(pids[0], SIGTERM);
	waitpid(pids[0], nullptr, 0);
	std::error_code ec;
	fs::remove_all(tmpdir, ec);
	return 0;
}
