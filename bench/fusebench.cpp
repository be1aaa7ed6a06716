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
// Two more pairs of rows show what bounds those two: the kernel's side of
// FUSE alone, a file system in this program that serves a file of the same
// size from memory with the mount's FUSE settings (read-ahead, requests
// outstanding, threads), read with the same dd; and kel_pread by eight
// threads at once of their own files on one connection, which is all the
// mount's eight readers share, each with the kernel's read-ahead of a file
// (8 MiB, so 8 or 9 Treads) in flight, as the mount's readers have.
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
#include <mutex>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#define FUSE_USE_VERSION 312
#include <fuse.h>

#include "kel.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMsize = (1 << 20) + KEL_IOHDRSZ;
// The mount's msize (-m 1M), and so the kel_pread floors': a Tread of
// 1 MiB less 24 bytes at most.
constexpr uint32_t kMountMsize = 1 << 20;
constexpr int32_t kPreadChunk = 16 << 20; // one kel_pread: 16 requests in flight
constexpr int kReaders = 8;
// What kelfuse sets, so that the memory file system differs from it only
// in where the bytes come from.
constexpr unsigned kBackground = 64;
constexpr int kWorkers = kBackground + 16;
constexpr int kKernelAheadKiB = 8192;
constexpr int32_t kReaderChunk = kKernelAheadKiB << 10; // one reader's kel_pread
constexpr unsigned kStuckSeconds = 300;

std::string tmpdir, mnt;
volatile sig_atomic_t pids[3] = {-1, -1, -1};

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
	KelClient *c = kel_mountmsize(addr.c_str(), kMountMsize);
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

// kel_pread by `readers` threads on one connection, each of its own file
// r<i>, in MiB/s.
double
preadall(const std::string &addr, int readers, int64_t each)
{
	KelClient *c = kel_mountmsize(addr.c_str(), kMountMsize);
	if (c == nullptr)
		return NAN;
	std::vector<std::thread> ts;
	std::vector<int64_t> got(readers);
	auto t = Clock::now();
	for (int i = 0; i < readers; i++)
		ts.emplace_back([c, i, &got] {
			KelCFid *f = kel_open(c, ("r" + std::to_string(i)).c_str(), KEL_OREAD);
			if (f == nullptr)
				return;
			std::vector<char> buf(kReaderChunk);
			int32_t n;
			while ((n = kel_pread(f, buf.data(), kReaderChunk, got[i])) > 0)
				got[i] += n;
			kel_close(f);
		});
	for (auto &th : ts)
		th.join();
	double secs = seconds(t);
	kel_unmount(c);
	for (int64_t g : got)
		if (g != each)
			return NAN;
	return mibps(each * readers, secs);
}

// The memory file system: one file, "big", whose bytes are a 1 MiB
// pattern over and over, copied into each read as a server's reply would be.
namespace mem {

int64_t size;
std::vector<char> pattern;
std::string point;
std::once_flag raised;

void *
init(fuse_conn_info *conn, fuse_config *cfg)
{
	cfg->use_ino = 1;
	conn->max_write = 1 << 20;
	conn->want |= FUSE_CAP_ASYNC_READ;
	conn->max_background = kBackground;
	conn->congestion_threshold = kBackground * 3 / 4;
	return nullptr;
}

int
getattr(const char *path, struct stat *st, fuse_file_info *)
{
	*st = {};
	if (strcmp(path, "/") == 0) {
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
		return 0;
	}
	if (strcmp(path, "/big") != 0)
		return -ENOENT;
	st->st_mode = S_IFREG | 0644;
	st->st_nlink = 1;
	st->st_ino = 2;
	st->st_size = size;
	return 0;
}

// The read-ahead as kelfuse raises it, once the mount is made.
void
raise()
{
	std::ifstream info("/proc/self/mountinfo");
	std::string line, dev;
	while (std::getline(info, line)) {
		std::istringstream in(line);
		std::string id, parent, majmin, root, at;
		if (in >> id >> parent >> majmin >> root >> at && at == point)
			dev = majmin;
	}
	if (!dev.empty())
		std::ofstream("/sys/class/bdi/" + dev + "/read_ahead_kb") << kKernelAheadKiB << "\n";
}

int
open(const char *path, fuse_file_info *fi)
{
	if (strcmp(path, "/big") != 0)
		return -ENOENT;
	std::call_once(raised, raise);
	fi->keep_cache = 0; // every open reads anew, as after a new qid version
	return 0;
}

int
read(const char *, char *buf, size_t count, off_t off, fuse_file_info *)
{
	if (off >= size)
		return 0;
	size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), size - off));
	for (size_t done = 0; done < n;) {
		size_t at = static_cast<size_t>(off + static_cast<off_t>(done)) % pattern.size();
		size_t k = std::min(n - done, pattern.size() - at);
		memcpy(buf + done, pattern.data() + at, k);
		done += k;
	}
	return static_cast<int>(n);
}

// Mounts it at dir in a child that serves it until SIGTERM.
pid_t
serve(const std::string &dir, int64_t bytes)
{
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	prctl(PR_SET_PDEATHSIG, SIGTERM);
	size = bytes;
	point = dir;
	pattern.resize(1 << 20);
	for (size_t i = 0; i < pattern.size(); i++)
		pattern[i] = static_cast<char>(i * 2654435761u >> 13);
	fuse_operations ops{};
	ops.init = init;
	ops.getattr = getattr;
	ops.open = open;
	ops.read = read;
	fuse_args args = FUSE_ARGS_INIT(0, nullptr);
	fuse_opt_add_arg(&args, "fusebench");
	fuse *f = fuse_new(&args, &ops, sizeof ops, nullptr);
	fuse_opt_free_args(&args);
	if (f == nullptr || fuse_mount(f, dir.c_str()) != 0)
		_exit(1);
	fuse_set_signal_handlers(fuse_get_session(f));
	fuse_loop_config *cfg = fuse_loop_cfg_create();
	fuse_loop_cfg_set_max_threads(cfg, kWorkers);
	int rc = fuse_loop_mt(f, cfg);
	fuse_loop_cfg_destroy(cfg);
	fuse_unmount(f);
	fuse_destroy(f);
	_exit(rc == 0 ? 0 : 1);
}

} // namespace mem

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
	std::string root = tmpdir + "/root", local = tmpdir + "/local", memmnt = tmpdir + "/mem";
	for (const auto &d : {mnt, root, local, memmnt, root + "/many"})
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
	pids[1] = spawn({KELFUSE_BIN, "-f", "-a", addr, "-m", std::to_string(kMountMsize), mnt},
			tmpdir + "/kelfuse.log");
	auto until = Clock::now() + std::chrono::seconds(10);
	while (!mounted(mnt) && Clock::now() < until)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	if (!mounted(mnt)) {
		fprintf(stderr, "fusebench: kelfuse did not mount\n");
		return 1;
	}
	pids[2] = mem::serve(memmnt, big);
	until = Clock::now() + std::chrono::seconds(10);
	while (!mounted(memmnt) && Clock::now() < until)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	if (!mounted(memmnt)) {
		fprintf(stderr, "fusebench: the memory file system did not mount\n");
		return 1;
	}

	Row rows[] = {
		{"sequential read, dd bs=1M", "MiB/s", "kel_pread", ">= 0.7"},
		{"8 readers, their own files", "MiB/s", "1 reader", ">= 3"},
		{"the kernel's FUSE alone, dd bs=1M", "MiB/s", "kel_pread", ""},
		{"sequential read, dd bs=1M", "MiB/s", "FUSE alone", ""},
		{"8 kel_pread readers, one connection", "MiB/s", "1 kel_pread", ""},
		{"8 readers, their own files", "MiB/s", "8 kel_preads", ""},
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
		double dd = mibps(big, timed("dd if=" + q + mnt + "/big' of=/dev/null bs=1M status=none"));
		add(rows[0], dd, kp);
		double memdd =
			mibps(big, timed("dd if=" + q + memmnt + "/big' of=/dev/null bs=1M status=none"));
		add(rows[2], memdd, kp);
		add(rows[3], dd, memdd);

		freshen(root + "/r0");
		double one = mibps(each, readall(1));
		for (int i = 0; i < kReaders; i++)
			freshen(root + "/r" + std::to_string(i));
		double eight = mibps(each * kReaders, readall(kReaders));
		add(rows[1], eight, one);
		double kpone = preadall(addr, 1, each), kpeight = preadall(addr, kReaders, each);
		add(rows[4], kpeight, kpone);
		add(rows[5], eight, kpeight);

		std::string w = "dd if=/dev/zero bs=1M count=" + std::to_string(bigmib)
				+ " conv=fsync status=none of=";
		double wm = timed(w + q + mnt + "/w'");
		double wl = timed(w + q + local + "/w'");
		add(rows[6], mibps(big, wm), mibps(big, wl));

		auto both = [&](Row &r, const std::string &pre, const std::string &post) {
			double m = timed(pre + q + mnt + post);
			double l = timed(pre + q + root + post);
			add(r, m, l);
		};
		both(rows[7], "ls -l ", "/many' > /dev/null");
		both(rows[8], "find ", "/tree' > /dev/null");
		both(rows[9], "du -s ", "/tree' > /dev/null");
		std::string n = std::to_string(round);
		double cpm = timed("mkdir '" + mnt + "/cp" + n + "' && cp -r" + srcs + " '" + mnt + "/cp" + n
				   + "'");
		double cpl = timed("mkdir '" + local + "/cp" + n + "' && cp -r" + srcs + " '" + local + "/cp"
				   + n + "'");
		add(rows[10], cpm, cpl);
		double dm = timed("for d in" + srcs + "; do diff -r \"$d\" '" + mnt + "/cp" + n
				  + "'/$(basename \"$d\") || exit 1; done");
		double dl = timed("for d in" + srcs + "; do diff -r \"$d\" '" + local + "/cp" + n
				  + "'/$(basename \"$d\") || exit 1; done");
		add(rows[11], dm, dl);
	}

	printf("kelfuse against kelfs over loopback tcp, msize 1 MiB, %lld MiB file, median of %d rounds\n\n",
	       static_cast<long long>(bigmib), rounds);
	printf("| figure | mount | floor | floor is | ratio | goal |\n|---|---|---|---|---|---|\n");
	for (const Row &r : rows)
		printf("| %s | %.3g %s | %.3g %s | %s | %.2f | %s |\n", r.figure, median(r.mine), r.unit,
		       median(r.floor), r.unit, r.floorname, median(r.ratio), r.goal);

	kill(pids[2], SIGTERM);
	waitpid(pids[2], nullptr, 0);
	if (mounted(memmnt))
		umount2(memmnt.c_str(), MNT_DETACH);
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
