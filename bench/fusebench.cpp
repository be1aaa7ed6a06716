// fusebench: the speed of the kelfuse mount, each figure as a ratio to a
// floor measured beside it in the same round.
//
// 	fusebench [-r rounds] [-s MiB]
// 	fusebench -R rows [-r rounds] [-S servers] [-k kelfuse] [-b kelfuse] [-i dir] [-d divisor] [-N]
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
// More pairs of rows show what bounds those two: the kernel's side of
// FUSE alone, a file system in this program that serves a file of the same
// size, and eight files as large as the eight readers', from memory with
// the mount's FUSE settings (read-ahead, requests outstanding, threads),
// read with the same dd and by the same eight readers; and kel_pread by eight
// threads at once of their own files on one connection, which is all the
// mount's eight readers share, each with the kernel's read-ahead of a file
// (8 MiB, so 8 or 9 Treads) in flight, as the mount's readers have.
//
// With -R, real programs run on the local disk and on mounts of kelfs and
// diod; -S fuse adds their floor, the kernel's side of FUSE alone over the
// same disk (a pass-through file system in this program).
//
// Nothing here is asserted. A watchdog ends the run, and unmounts, should
// a measurement hang.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// Seconds for `readers` threads each reading its own file r<i> in dir
// (the mount's, unless told).
double
readall(int readers, const std::string &dir = mnt)
{
	std::vector<std::thread> ts;
	auto t = Clock::now();
	for (int i = 0; i < readers; i++)
		ts.emplace_back([i, &dir] {
			int fd = open((dir + "/r" + std::to_string(i)).c_str(), O_RDONLY);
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

// In a child of fusebench: mounts ops at point, with FUSE's options when
// given, serves it with kelfuse's threads until SIGTERM, and exits.
[[noreturn]] void
servefuse(const fuse_operations &ops, const std::string &point, const char *options)
{
	fuse_args args = FUSE_ARGS_INIT(0, nullptr);
	fuse_opt_add_arg(&args, "fusebench");
	if (options != nullptr)
		fuse_opt_add_arg(&args, options);
	fuse *f = fuse_new(&args, &ops, sizeof ops, nullptr);
	fuse_opt_free_args(&args);
	if (f == nullptr || fuse_mount(f, point.c_str()) != 0)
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

// The memory file system: "big", and the eight readers' r0 to r7, whose
// bytes are a 1 MiB pattern over and over, copied into each read as a
// server's reply would be.
namespace mem {

int64_t size;
int64_t each; // the size of r0 to r7

// The size of the file at path, or -1 when there is none.
int64_t
length(const char *path)
{
	if (strcmp(path, "/big") == 0)
		return size;
	if (path[0] == '/' && path[1] == 'r' && path[2] >= '0' && path[2] < '0' + kReaders && path[3] == '\0')
		return each;
	return -1;
}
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
	int64_t n = length(path);
	if (n < 0)
		return -ENOENT;
	st->st_mode = S_IFREG | 0644;
	st->st_nlink = 1;
	st->st_ino = static_cast<ino_t>(path[1]) << 8 | static_cast<unsigned char>(path[2]);
	st->st_size = n;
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
	if (length(path) < 0)
		return -ENOENT;
	std::call_once(raised, raise);
	fi->keep_cache = 0; // every open reads anew, as after a new qid version
	return 0;
}

int
read(const char *path, char *buf, size_t count, off_t off, fuse_file_info *)
{
	int64_t len = length(path);
	if (off >= len)
		return 0;
	size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), len - off));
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
serve(const std::string &dir, int64_t bytes, int64_t eachbytes)
{
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	prctl(PR_SET_PDEATHSIG, SIGTERM);
	size = bytes;
	each = eachbytes;
	point = dir;
	pattern.resize(1 << 20);
	for (size_t i = 0; i < pattern.size(); i++)
		pattern[i] = static_cast<char>(i * 2654435761u >> 13);
	fuse_operations ops{};
	ops.init = init;
	ops.getattr = getattr;
	ops.open = open;
	ops.read = read;
	servefuse(ops, dir, nullptr);
}

} // namespace mem

// The floor of the real programs' rows: the kernel's side of FUSE alone
// over the same disk. A file system in this program passes each request
// to the exported directory with the system call it names, with kelfuse's
// FUSE settings (timeouts of 1 s, negative entries, default permissions,
// the same threads), so that a row's time on it is what the kernel's round
// trips cost without 9P.
namespace pass {

std::string root;

std::string
at(const char *path)
{
	return root + path;
}

int
err(int rc)
{
	return rc < 0 ? -errno : rc;
}

void *
init(fuse_conn_info *conn, fuse_config *cfg)
{
	cfg->use_ino = 1;
	cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 1.0;
	conn->max_write = 1 << 20;
	conn->max_background = kBackground;
	conn->congestion_threshold = kBackground * 3 / 4;
	return nullptr;
}

int
getattr(const char *path, struct stat *st, fuse_file_info *fi)
{
	return err(fi != nullptr ? fstat(static_cast<int>(fi->fh), st) : lstat(at(path).c_str(), st));
}

int
readlink(const char *path, char *buf, size_t size)
{
	ssize_t n = ::readlink(at(path).c_str(), buf, size - 1);
	if (n < 0)
		return -errno;
	buf[n] = '\0';
	return 0;
}

int
mknod(const char *path, mode_t mode, dev_t rdev)
{
	return err(::mknod(at(path).c_str(), mode, rdev));
}

int
mkdir(const char *path, mode_t mode)
{
	return err(::mkdir(at(path).c_str(), mode));
}

int
unlink(const char *path)
{
	return err(::unlink(at(path).c_str()));
}

int
rmdir(const char *path)
{
	return err(::rmdir(at(path).c_str()));
}

int
symlink(const char *target, const char *path)
{
	return err(::symlink(target, at(path).c_str()));
}

int
rename(const char *from, const char *to, unsigned int flags)
{
	return err(renameat2(AT_FDCWD, at(from).c_str(), AT_FDCWD, at(to).c_str(), flags));
}

int
link(const char *from, const char *to)
{
	return err(::link(at(from).c_str(), at(to).c_str()));
}

int
chmod(const char *path, mode_t mode, fuse_file_info *fi)
{
	return err(fi != nullptr ? fchmod(static_cast<int>(fi->fh), mode) : ::chmod(at(path).c_str(), mode));
}

int
chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *)
{
	return err(lchown(at(path).c_str(), uid, gid));
}

int
truncate(const char *path, off_t size, fuse_file_info *fi)
{
	return err(fi != nullptr ? ftruncate(static_cast<int>(fi->fh), size)
				 : ::truncate(at(path).c_str(), size));
}

int
utimens(const char *path, const struct timespec tv[2], fuse_file_info *)
{
	return err(utimensat(AT_FDCWD, at(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int
open(const char *path, fuse_file_info *fi)
{
	int fd = ::open(at(path).c_str(), fi->flags & ~O_NOFOLLOW);
	if (fd < 0)
		return -errno;
	fi->fh = static_cast<uint64_t>(fd);
	return 0;
}

int
create(const char *path, mode_t mode, fuse_file_info *fi)
{
	int fd = ::open(at(path).c_str(), fi->flags | O_CREAT, mode);
	if (fd < 0)
		return -errno;
	fi->fh = static_cast<uint64_t>(fd);
	return 0;
}

int
read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi)
{
	return err(static_cast<int>(pread(static_cast<int>(fi->fh), buf, size, off)));
}

int
write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi)
{
	return err(static_cast<int>(pwrite(static_cast<int>(fi->fh), buf, size, off)));
}

int
statfs(const char *path, struct statvfs *st)
{
	return err(statvfs(at(path).c_str(), st));
}

int
release(const char *, fuse_file_info *fi)
{
	close(static_cast<int>(fi->fh));
	return 0;
}

int
fsync(const char *, int datasync, fuse_file_info *fi)
{
	int fd = static_cast<int>(fi->fh);
	return err(datasync ? fdatasync(fd) : ::fsync(fd));
}

int
opendir(const char *path, fuse_file_info *fi)
{
	DIR *d = ::opendir(at(path).c_str());
	if (d == nullptr)
		return -errno;
	fi->fh = reinterpret_cast<uintptr_t>(d);
	return 0;
}

int
readdir(const char *, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *fi, fuse_readdir_flags)
{
	DIR *d = reinterpret_cast<DIR *>(fi->fh);
	rewinddir(d);
	while (dirent *e = ::readdir(d)) {
		struct stat st {};
		st.st_ino = e->d_ino;
		st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
		if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
			break;
	}
	return 0;
}

int
releasedir(const char *, fuse_file_info *fi)
{
	closedir(reinterpret_cast<DIR *>(fi->fh));
	return 0;
}

// Mounts dir at point in a child that serves it until SIGTERM.
pid_t
serve(const std::string &dir, const std::string &point)
{
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	prctl(PR_SET_PDEATHSIG, SIGTERM);
	umask(0);
	root = dir;
	fuse_operations ops{};
	ops.init = init;
	ops.getattr = getattr;
	ops.readlink = readlink;
	ops.mknod = mknod;
	ops.mkdir = mkdir;
	ops.unlink = unlink;
	ops.rmdir = rmdir;
	ops.symlink = symlink;
	ops.rename = rename;
	ops.link = link;
	ops.chmod = chmod;
	ops.chown = chown;
	ops.truncate = truncate;
	ops.utimens = utimens;
	ops.open = open;
	ops.create = create;
	ops.read = read;
	ops.write = write;
	ops.statfs = statfs;
	ops.release = release;
	ops.fsync = fsync;
	ops.opendir = opendir;
	ops.readdir = readdir;
	ops.releasedir = releasedir;
	servefuse(ops, point, "-odefault_permissions,allow_other");
}

} // namespace pass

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

// The rows of real programs (-R): cp -a, find, tar xf, git, rsync and a
// configure and build, each run on the local disk and then on every mount
// in the same round. A mount's figure is its time as a multiple of the
// local disk's; the median of the rounds' own multiples is printed. A
// count pass afterwards remounts each with -d and counts the 9P requests
// its trace shows during each row, per entry of the row's tree.
namespace programs {

constexpr unsigned kStuck = 900;                          // seconds for any one command
constexpr auto kExpire = std::chrono::milliseconds(1500); // past kelfuse's 1 s timeouts
constexpr int kMaxMounts = 8;

struct Options {
	int rounds = 3;
	int divisor = 1; // the generated trees this many times smaller, for a quick run
	bool count = true;
	std::string rows, servers = "kelfs,diod", now = KELFUSE_BIN, before, include = "/usr/include";
};

// A server, and one mount of it by one kelfuse binary.
struct Server {
	std::string name, root, addr, log;
	pid_t pid = -1;
};

struct Mount {
	std::string name, bin, dialect, point, log;
	Server *server;
	std::string tag; // its working directory in the export, so that mounts of one server do not meet
	pid_t pid = -1;
	std::vector<std::vector<double>> ratio{}; // by row, by round
	std::vector<double> requests{};           // by row: the count pass's 9P requests
	std::string
	side() const // the working directory as the server sees it
	{
		return server->root + "/" + tag;
	}
	std::string
	through() const // and as the mount shows it
	{
		return point + "/" + tag;
	}
};

volatile sig_atomic_t procs[2 * kMaxMounts] = {};
char points[kMaxMounts][512];

// The watchdog: a command that takes past kStuck seconds ends the run,
// and no mount is left behind.
void
onstuck(int)
{
	const char msg[] = "fusebench: a command is stuck; giving up\n";
	(void)!write(2, msg, sizeof msg - 1);
	for (auto pid : procs)
		if (pid > 0)
			kill(pid, SIGKILL);
	for (auto &p : points)
		if (p[0] != '\0')
			umount2(p, MNT_DETACH);
	_exit(2);
}

void
watch(pid_t pid, const std::string &point = "")
{
	for (auto &slot : procs)
		if (slot <= 0) {
			slot = pid;
			break;
		}
	for (auto &p : points)
		if (point.empty() || point == p)
			break;
		else if (p[0] == '\0') {
			snprintf(p, sizeof p, "%s", point.c_str());
			break;
		}
}

void
unwatch(pid_t pid)
{
	for (auto &slot : procs)
		if (slot == pid)
			slot = 0;
}

std::string
quote(const std::string &s)
{
	std::string q = "'";
	for (char c : s)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

// Runs a shell command under the watchdog; its time in seconds, or NaN.
double
run(const std::string &cmd)
{
	alarm(kStuck);
	double s = timed(cmd);
	alarm(0);
	return s;
}

long
entries(const std::string &dir)
{
	long n = 1;
	std::error_code ec;
	for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
	     it.increment(ec))
		n++;
	return n;
}

// dirs directories of `each` files of a few hundred bytes to 4 KiB.
void
maketree(const std::string &dir, int dirs, int each)
{
	for (int d = 0; d < dirs; d++) {
		std::string sub = dir + "/d" + std::to_string(d);
		fs::create_directories(sub);
		for (int i = 0; i < each; i++) {
			std::ofstream f(sub + "/f" + std::to_string(i) + ".txt");
			int size = (d * 131 + i * 97) % 4000 + 16;
			std::string line = "line of d" + std::to_string(d) + " f" + std::to_string(i) + "\n";
			for (int n = 0; n < size; n += static_cast<int>(line.size()))
				f << line;
		}
	}
}

// A C project for cmake: a library of `units` files and a program.
void
makeproject(const std::string &dir, int units)
{
	fs::create_directories(dir + "/src");
	std::ofstream cm(dir + "/CMakeLists.txt");
	cm << "cmake_minimum_required(VERSION 3.16)\nproject(gen C)\nfile(GLOB SRC src/u*.c)\n"
	      "add_library(gen STATIC ${SRC})\nadd_executable(prog src/main.c)\n"
	      "target_link_libraries(prog gen)\n";
	std::ofstream main(dir + "/src/main.c");
	main << "#include <stdio.h>\n";
	for (int u = 0; u < units; u++)
		main << "#include \"u" << u << ".h\"\n";
	main << "int main(void) {\n\tlong s = 0;\n";
	for (int u = 0; u < units; u++) {
		std::string n = std::to_string(u);
		std::ofstream(dir + "/src/u" + n + ".h") << "long u" << n << "_0(long);\n";
		std::ofstream c(dir + "/src/u" + n + ".c");
		c << "#include <string.h>\n#include <stdlib.h>\n#include \"u" << n << ".h\"\n";
		for (int f = 19; f >= 0; f--) {
			c << "long u" << n << "_" << f
			  << "(long x) {\n\tlong a[16]; memset(a, 0, sizeof a);\n"
			  << "\tfor (int i = 0; i < 16; i++) a[i] = x * i + " << f << ";\n";
			if (f < 19)
				c << "\treturn u" << n << "_" << f + 1 << "(a[x & 15]) + a[3];\n}\n";
			else
				c << "\treturn a[x & 15];\n}\n";
		}
		main << "\ts += u" << n << "_0(s);\n";
	}
	main << "\tprintf(\"%ld\\n\", s);\n\treturn 0;\n}\n";
}

// One row: the untimed preparation of its directory (seen from the
// server's side, or the local directory), then the timed command in it
// (seen through the mount). find's tree is made once, for every round.
struct Job {
	const char *key;
	std::string figure;
	std::function<std::string(const std::string &base, int round)> dir;
	std::function<bool(const std::string &side, const std::string &through)> prepare;
	std::function<std::string(const std::string &through)> command;
	bool expire;      // measured on a second run, once the mount's timeouts have passed
	long entries = 0; // in the tree the row works on
	std::vector<double> local{};
};

// A row that reads a tree the mount knows is run once first, then again
// once the mount's entries and attributes have expired: the second run is
// the one measured.
double
measure(const Job &job, const std::string &through, bool mount)
{
	if (!job.expire)
		return run(job.command(through));
	if (std::isnan(run(job.command(through))))
		return NAN;
	if (mount)
		std::this_thread::sleep_for(kExpire);
	return run(job.command(through));
}

// Waits until a mount's trace has been quiet for a moment; its size then.
long
quiet(const std::string &log)
{
	auto until = Clock::now() + std::chrono::seconds(20);
	std::error_code ec;
	auto last = fs::file_size(log, ec);
	auto since = Clock::now();
	while (Clock::now() < until) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		auto now = fs::file_size(log, ec);
		if (now != last) {
			last = now;
			since = Clock::now();
		} else if (Clock::now() - since > std::chrono::milliseconds(400))
			break;
	}
	return static_cast<long>(last);
}

// The 9P requests a trace shows from byte `from` on.
long
requests(const std::string &log, long from)
{
	std::ifstream in(log);
	in.seekg(from);
	std::string line;
	long n = 0;
	while (std::getline(in, line))
		if (line.find("9P -> T") != std::string::npos)
			n++;
	return n;
}

bool
startkelfs(Server &s)
{
	s.pid = spawn({KELFS_BIN, "-w", "-v", "-m", std::to_string(kMsize), "-a", "tcp!127.0.0.1!0", s.root},
		      s.log);
	watch(s.pid);
	const std::string mark = "listening on ";
	for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
		std::ifstream in(s.log);
		std::string line;
		while (std::getline(in, line))
			if (auto at = line.find(mark); at != std::string::npos) {
				s.addr = line.substr(at + mark.size());
				return true;
			}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return false;
}

int
freeport()
{
	int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t n = sizeof a;
	int port = -1;
	if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0
	    && getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) == 0)
		port = ntohs(a.sin_port);
	if (s >= 0)
		close(s);
	return port;
}

bool
answers(int port)
{
	int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(static_cast<uint16_t>(port));
	bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
	if (s >= 0)
		close(s);
	return ok;
}

bool
startdiod(Server &s)
{
	for (int attempt = 0; attempt < 5; attempt++) {
		int port = freeport();
		std::vector<std::string> argv = {"/usr/sbin/diod",
						 "-f",
						 "-n",
						 "-c",
						 "/dev/null",
						 "-L",
						 "stderr",
						 "-l",
						 "127.0.0.1:" + std::to_string(port),
						 "-e",
						 s.root};
		if (geteuid() != 0) {
			argv.push_back("-u");
			argv.push_back(std::to_string(geteuid()));
		}
		s.pid = spawn(argv, s.log);
		for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
			if (waitpid(s.pid, nullptr, WNOHANG) == s.pid)
				break;
			if (answers(port)) {
				watch(s.pid);
				s.addr = "tcp!127.0.0.1!" + std::to_string(port);
				return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		kill(s.pid, SIGKILL);
		waitpid(s.pid, nullptr, 0);
	}
	return false;
}

bool
mount(Mount &m, bool debug)
{
	bool floor = m.server->name == "fuse";
	if (floor) {
		m.pid = pass::serve(m.server->root, m.point);
	} else {
		std::vector<std::string> argv = {m.bin, "-f", "-a", m.server->addr, "-m", "1M"};
		if (debug)
			argv.push_back("-d");
		if (m.server->name == "diod") {
			argv.push_back("-A");
			argv.push_back(m.server->root);
		}
		if (!m.dialect.empty()) {
			argv.push_back("-P");
			argv.push_back(m.dialect);
		}
		argv.push_back(m.point);
		m.pid = spawn(argv, m.log);
	}
	watch(m.pid, m.point);
	for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
		if (mounted(m.point))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	if (floor)
		fprintf(stderr, "fusebench: the FUSE floor did not mount\n");
	else
		fprintf(stderr, "fusebench: %s did not mount; its log is %s\n", m.name.c_str(),
			m.log.c_str());
	return false;
}

void
unmount(Mount &m)
{
	if (m.pid > 0) {
		kill(m.pid, SIGTERM);
		auto until = Clock::now() + std::chrono::seconds(10);
		while (waitpid(m.pid, nullptr, WNOHANG) == 0 && Clock::now() < until)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		kill(m.pid, SIGKILL);
		waitpid(m.pid, nullptr, 0);
		unwatch(m.pid);
		m.pid = -1;
	}
	if (mounted(m.point))
		umount2(m.point.c_str(), MNT_DETACH);
}

std::vector<std::string>
split(const std::string &list)
{
	std::vector<std::string> out;
	std::stringstream in(list);
	std::string item;
	while (std::getline(in, item, ','))
		if (!item.empty())
			out.push_back(item);
	return out;
}

std::vector<Job>
jobs(const Options &o, const std::string &src)
{
	auto fresh = [](const char *key) {
		return [key](const std::string &base, int round) {
			return base + "/" + key + std::to_string(round);
		};
	};
	auto nothing = [](const std::string &, const std::string &) { return true; };
	auto copy = [](const std::string &from) {
		return [from](const std::string &side, const std::string &) {
			return std::system(("cp -a " + quote(from) + " " + quote(side)).c_str()) == 0;
		};
	};
	std::string git = "git -c core.fsync=none ";
	std::vector<Job> all = {
		{"cp-a", "cp -a " + o.include, fresh("cpa"), nothing,
		 [o](const std::string &d) { return "cp -a " + quote(o.include) + " " + quote(d); }, false,
		 false},
		{"find", "find, caches expired", [](const std::string &base, int) { return base + "/find"; },
		 [src](const std::string &side, const std::string &) {
			 return fs::exists(side)
				|| std::system(("cp -a " + quote(src + "/find") + " " + quote(side)).c_str())
					   == 0;
		 },
		 [](const std::string &d) { return "find " + quote(d) + " > /dev/null"; }, true},
		{"tar", "tar xf", fresh("tar"),
		 [](const std::string &side, const std::string &) { return fs::create_directory(side); },
		 [src](const std::string &d) {
			 return "tar xf " + quote(src + "/tree.tar") + " -C " + quote(d);
		 },
		 false},
		{"git", "git add -A + commit", fresh("git"),
		 [src](const std::string &side, const std::string &) {
			 return std::system(("cp -a " + quote(src + "/git") + " " + quote(side)
					     + " && git init -q " + quote(side))
						    .c_str())
				== 0;
		 },
		 [git](const std::string &d) {
			 return "cd " + quote(d) + " && " + git + "add -A && " + git + "commit -q -m bench";
		 },
		 false},
		// In the repository the git row made through the mount; without
		// that row, one made the same way, untimed.
		{"status", "git status, caches expired", fresh("git"),
		 [src, git](const std::string &side, const std::string &through) {
			 if (fs::exists(side + "/.git"))
				 return true;
			 return !std::isnan(run("cp -a " + quote(src + "/git") + " " + quote(side)
						+ " && git init -q " + quote(side) + " && cd "
						+ quote(through) + " && " + git + "add -A && " + git
						+ "commit -q -m bench"));
		 },
		 [git](const std::string &d) {
			 return "cd " + quote(d) + " && " + git + "status --porcelain > /dev/null";
		 },
		 true},
		{"rsync", "rsync -a, nothing changed", fresh("rsync"), copy(src + "/tree"),
		 [src](const std::string &d) {
			 return "n=$(rsync -a --itemize-changes " + quote(src + "/tree/") + " "
				+ quote(d + "/")
				+ " | wc -l) && [ $n = 0 ] || { echo \"fusebench: rsync changed $n entries "
				  "on "
				+ d + "\" >&2; }";
		 },
		 true},
		{"build", "cmake configure + build, -j 3", fresh("build"), copy(src + "/project"),
		 [](const std::string &d) {
			 return "cmake -S " + quote(d) + " -B " + quote(d + "/build")
				+ " -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null && cmake --build "
				+ quote(d + "/build") + " -j 3 > /dev/null";
		 },
		 false},
	};
	return all;
}

void
generate(const std::string &src, int divisor)
{
	maketree(src + "/find", 200 / divisor, 100);
	maketree(src + "/tree", 96 / divisor, 100);
	maketree(src + "/git", 20 / divisor, 100);
	makeproject(src + "/project", std::max(1, 48 / divisor));
	if (std::system(("tar cf " + quote(src + "/tree.tar") + " -C " + quote(src) + " tree").c_str()) != 0)
		fprintf(stderr, "fusebench: tar cf failed\n");
}

std::string
cell(double x, const char *unit)
{
	if (std::isnan(x))
		return "failed";
	char buf[32];
	snprintf(buf, sizeof buf, x < 10 ? "%.2f%s" : "%.3g%s", x, unit);
	return buf;
}

void
table(const std::vector<Job> &js, const std::vector<Mount> &ms, int rounds, const Options &o)
{
	printf("The same work on the local disk and on each mount, in one round; a mount's time as a\n"
	       "multiple of the local disk's, median of %d rounds; trees %d times smaller than the\n"
	       "full ones.\n\n| work | entries | local disk |",
	       rounds, o.divisor);
	for (const Mount &m : ms)
		printf(" %s |", m.name.c_str());
	printf("\n|---|---|---|");
	for (size_t i = 0; i < ms.size(); i++)
		printf("---|");
	printf("\n");
	for (size_t j = 0; j < js.size(); j++) {
		printf("| %s | %ld | %s |", js[j].figure.c_str(), js[j].entries,
		       cell(median(js[j].local), " s").c_str());
		for (const Mount &m : ms)
			printf(" %s |", cell(median(m.ratio[j]), "x").c_str());
		printf("\n");
	}
	if (o.count) {
		printf("\n9P requests per entry of the row's tree (a pass of its own, each mount with "
		       "-d):\n\n"
		       "| work |");
		for (const Mount &m : ms)
			printf(" %s |", m.name.c_str());
		printf("\n|---|");
		for (size_t i = 0; i < ms.size(); i++)
			printf("---|");
		printf("\n");
		for (size_t j = 0; j < js.size(); j++) {
			printf("| %s |", js[j].figure.c_str());
			for (const Mount &m : ms)
				printf(" %s |",
				       m.server->name == "fuse"
					       ? "-" // no 9P
					       : cell(m.requests[j] / static_cast<double>(js[j].entries), "")
							 .c_str());
			printf("\n");
		}
	}
	if (o.before.empty())
		return;
	printf("\nHow many times faster now than before: the median of the rounds' before/now.\n\n| work |");
	std::vector<size_t> pairs; // the index of each now whose before follows it
	for (size_t i = 0; i + 1 < ms.size(); i++)
		if (ms[i].server == ms[i + 1].server && ms[i].dialect == ms[i + 1].dialect)
			pairs.push_back(i++);
	for (size_t i : pairs)
		printf(" %s |", ms[i].server->name.c_str());
	printf("\n|---|");
	for (size_t k = 0; k < pairs.size(); k++)
		printf("---|");
	printf("\n");
	for (size_t j = 0; j < js.size(); j++) {
		printf("| %s |", js[j].figure.c_str());
		for (size_t i : pairs) {
			std::vector<double> faster;
			for (size_t r = 0; r < ms[i].ratio[j].size(); r++)
				faster.push_back(ms[i + 1].ratio[j][r] / ms[i].ratio[j][r]);
			printf(" %s |", cell(median(faster), "x").c_str());
		}
		printf("\n");
	}
}

// Each row once on every mount, remounted with -d, counting the requests
// its trace shows.
void
countpass(std::vector<Job> &js, std::vector<Mount> &ms, int round)
{
	for (Mount &m : ms) {
		if (m.server->name == "fuse" || !mount(m, true))
			continue;
		for (size_t j = 0; j < js.size(); j++) {
			std::string side = js[j].dir(m.side(), round),
				    through = js[j].dir(m.through(), round);
			if (!js[j].prepare(side, through))
				continue;
			if (js[j].expire && std::isnan(run(js[j].command(through))))
				continue;
			if (js[j].expire)
				std::this_thread::sleep_for(kExpire);
			long from = quiet(m.log);
			bool ok = !std::isnan(run(js[j].command(through)));
			quiet(m.log);
			m.requests[j] = ok ? static_cast<double>(requests(m.log, from)) : NAN;
			fprintf(stderr, "fusebench: %s, %s: %.0f requests\n", m.name.c_str(),
				js[j].figure.c_str(), m.requests[j]);
		}
		unmount(m);
	}
}

int
bench(const Options &o)
{
	char t[] = "/tmp/kelprogbench.XXXXXX";
	if (mkdtemp(t) == nullptr)
		return 1;
	std::string tmp = t, src = tmp + "/src", local = tmp + "/local";
	fs::create_directories(local);
	generate(src, o.divisor);
	// git with no configuration of this machine's, on trees whose owner
	// may differ from its user's.
	fs::create_directories(tmp + "/home");
	setenv("HOME", (tmp + "/home").c_str(), 1);
	setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
	setenv("GIT_CONFIG_COUNT", "1", 1);
	setenv("GIT_CONFIG_KEY_0", "safe.directory", 1);
	setenv("GIT_CONFIG_VALUE_0", "*", 1);
	for (const char *v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"})
		setenv(v, "bench", 1);
	for (const char *v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"})
		setenv(v, "bench@localhost", 1);

	std::vector<Job> js;
	std::vector<std::string> want = split(o.rows);
	for (Job &j : jobs(o, src))
		if (o.rows == "all" || std::find(want.begin(), want.end(), j.key) != want.end())
			js.push_back(j);
	if (js.empty()) {
		fprintf(stderr, "fusebench: -R: no such rows: %s\n", o.rows.c_str());
		return 2;
	}
	for (Job &j : js) {
		std::string k = j.key;
		j.entries = entries(k == "cp-a"                   ? o.include
				    : k == "find"                 ? src + "/find"
				    : k == "git" || k == "status" ? src + "/git"
				    : k == "build"                ? src + "/project"
								  : src + "/tree");
	}

	// Servers, and for each, a mount by each kelfuse.
	std::vector<std::unique_ptr<Server>> ss;
	std::vector<Mount> ms;
	signal(SIGALRM, onstuck);
	for (const std::string &name : split(o.servers)) {
		std::string kind = name == "kelfs-9P2000" ? "kelfs" : name;
		if (kind != "kelfs" && kind != "diod" && kind != "fuse") {
			fprintf(stderr, "fusebench: -S: no such server: %s\n", name.c_str());
			return 2;
		}
		Server *s = nullptr;
		for (auto &have : ss)
			if (have->name == kind)
				s = have.get();
		if (s == nullptr) {
			ss.push_back(std::make_unique<Server>());
			s = ss.back().get();
			s->name = kind;
			s->root = tmp + "/" + kind;
			s->log = tmp + "/" + kind + ".log";
			fs::create_directories(s->root);
			if (kind != "fuse" && !(kind == "diod" ? startdiod(*s) : startkelfs(*s))) {
				fprintf(stderr, "fusebench: %s did not start; its log is %s\n", kind.c_str(),
					s->log.c_str());
				return 1;
			}
		}
		std::string dialect = name == "kelfs-9P2000" ? "9P2000" : "";
		for (int which = 0; which < (o.before.empty() || kind == "fuse" ? 1 : 2); which++) {
			Mount m{};
			m.server = s;
			m.dialect = dialect;
			m.bin = which == 0 ? o.now : o.before;
			m.tag = (which == 0 ? "now" : "before") + (dialect.empty() ? "" : "-" + dialect);
			m.name = kind == "fuse" ? "FUSE alone" : name + " " + (which == 0 ? "now" : "before");
			m.point = tmp + "/mnt-" + kind + "-" + m.tag;
			m.log = m.point + ".log";
			m.ratio.resize(js.size());
			m.requests.assign(js.size(), NAN);
			fs::create_directories(m.point);
			fs::create_directories(m.side());
			ms.push_back(m);
		}
	}
	if (static_cast<int>(ms.size()) > kMaxMounts) {
		fprintf(stderr, "fusebench: at most %d mounts\n", kMaxMounts);
		return 2;
	}

	bool ok = true;
	for (Mount &m : ms)
		ok = ok && mount(m, false);
	// Every round works in directories of its own, and nothing is removed
	// under a mount until the end: a mount sees only its own changes.
	for (int round = 0; ok && round < o.rounds; round++) {
		for (size_t j = 0; j < js.size(); j++) {
			Job &job = js[j];
			std::string here = job.dir(local, round);
			double l = job.prepare(here, here) ? measure(job, here, false) : NAN;
			job.local.push_back(l);
			for (Mount &m : ms) {
				std::string side = job.dir(m.side(), round),
					    through = job.dir(m.through(), round);
				double s = NAN;
				if (job.prepare(side, through))
					s = measure(job, through, true);
				m.ratio[j].push_back(s / l);
			}
			fprintf(stderr, "fusebench: round %d, %s: local %.3g s", round + 1,
				job.figure.c_str(), l);
			for (const Mount &m : ms)
				fprintf(stderr, ", %s %.3gx", m.name.c_str(), m.ratio[j].back());
			fprintf(stderr, "\n");
		}
	}
	for (Mount &m : ms)
		unmount(m);
	if (ok && o.count)
		countpass(js, ms, o.rounds);
	if (ok)
		table(js, ms, o.rounds, o);
	for (auto &s : ss) {
		if (s->pid <= 0)
			continue; // the FUSE floor has no server
		kill(s->pid, SIGTERM);
		waitpid(s->pid, nullptr, 0);
		unwatch(s->pid);
	}
	std::error_code ec;
	fs::remove_all(tmp, ec);
	return ok ? 0 : 1;
}

} // namespace programs

} // namespace

int
main(int argc, char **argv)
{
	int rounds = 3;
	int64_t bigmib = 256;
	programs::Options prog;
	int opt;
	while ((opt = getopt(argc, argv, "r:s:R:S:k:b:i:d:N")) != -1) {
		if (opt == 'r')
			rounds = std::max(1, atoi(optarg));
		else if (opt == 's')
			bigmib = std::max(1, atoi(optarg));
		else if (opt == 'R')
			prog.rows = optarg;
		else if (opt == 'S')
			prog.servers = optarg;
		else if (opt == 'k')
			prog.now = optarg;
		else if (opt == 'b')
			prog.before = optarg;
		else if (opt == 'i')
			prog.include = optarg;
		else if (opt == 'd')
			prog.divisor = std::clamp(atoi(optarg), 1, 20);
		else if (opt == 'N')
			prog.count = false;
		else {
			fprintf(stderr, "usage: fusebench [-r rounds] [-s MiB]\n"
					"       fusebench -R rows [-r rounds] [-S servers] [-k kelfuse] [-b "
					"kelfuse]\n"
					"                 [-i dir] [-d divisor] [-N]\n");
			return 2;
		}
	}
	if (!prog.rows.empty()) {
		prog.rounds = rounds;
		return programs::bench(prog);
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
	pids[2] = mem::serve(memmnt, big, each);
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
		{"the kernel's FUSE alone, 8 readers", "MiB/s", "8 kel_preads", ""},
		{"8 readers, their own files", "MiB/s", "FUSE alone, 8", ""},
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
		double memeight = mibps(each * kReaders, readall(kReaders, memmnt));
		add(rows[6], memeight, kpeight);
		add(rows[7], eight, memeight);

		std::string w = "dd if=/dev/zero bs=1M count=" + std::to_string(bigmib)
				+ " conv=fsync status=none of=";
		double wm = timed(w + q + mnt + "/w'");
		double wl = timed(w + q + local + "/w'");
		add(rows[8], mibps(big, wm), mibps(big, wl));

		auto both = [&](Row &r, const std::string &pre, const std::string &post) {
			double m = timed(pre + q + mnt + post);
			double l = timed(pre + q + root + post);
			add(r, m, l);
		};
		both(rows[9], "ls -l ", "/many' > /dev/null");
		both(rows[10], "find ", "/tree' > /dev/null");
		both(rows[11], "du -s ", "/tree' > /dev/null");
		std::string n = std::to_string(round);
		double cpm = timed("mkdir '" + mnt + "/cp" + n + "' && cp -r" + srcs + " '" + mnt + "/cp" + n
				   + "'");
		double cpl = timed("mkdir '" + local + "/cp" + n + "' && cp -r" + srcs + " '" + local + "/cp"
				   + n + "'");
		add(rows[12], cpm, cpl);
		double dm = timed("for d in" + srcs + "; do diff -r \"$d\" '" + mnt + "/cp" + n
				  + "'/$(basename \"$d\") || exit 1; done");
		double dl = timed("for d in" + srcs + "; do diff -r \"$d\" '" + local + "/cp" + n
				  + "'/$(basename \"$d\") || exit 1; done");
		add(rows[13], dm, dl);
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
