// kelfuse: mounts a 9P server as a directory through FUSE.
//
// 	kelfuse [-f] [-d] [-s] [-a address] [-A aname] [-u uname] [-m msize]
// 		[-t duration] [-P version] [-o fuse-options] mountpoint
// 	kelfuse -h | --help | --version
//
// Sizes and durations are read as kel and kelfs read them (opt.h).
//
// The server is mounted (and every failure to do so reported) before the
// directory is: a missing server, a refused version or a bad mount point
// print one line and exit 1 with nothing mounted. FUSE's worker threads
// then share the one connection. SIGINT, SIGTERM and SIGHUP unmount: a
// thread of its own takes them, detaches the mount and hangs the
// connection up, so that a request stuck on a silent server cannot keep
// the program from ending.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <limits.h>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ops.h"
#include "opt.h"

namespace {

constexpr const char *kDefaultAddress = "tcp!localhost!6663";
constexpr const char *kDialects = "9P2000.L"; // proposed; 9P2000 is the fallback
constexpr uint32_t kDefaultMsize = 1 << 20;

constexpr const char *kUsage =
	"usage: kelfuse [-f] [-d] [-s] [-a address] [-A aname] [-u uname] [-m msize]\n"
	"               [-t duration] [-P version] [-o fuse-options] mountpoint\n"
	"  -f            stay in the foreground\n"
	"  -d            debug: FUSE's trace, a line per operation and per 9P message (implies -f)\n"
	"  -s            one thread\n"
	"  -a address    the server (default $KELADDR, else tcp!localhost!6663)\n"
	"  -A aname      the tree to attach\n"
	"  -u uname      the user to attach as\n"
	"  -m msize      the largest message: bytes, or with K, M or G (default 1M; the server\n"
	"                may answer less)\n"
	"  -t duration   a deadline for the mount and every request: 500ms, 2s, 1m, 1h; a bare\n"
	"                number is seconds; 0: none (the default)\n"
	"  -P version    9P2000 or 9P2000.L only (default: 9P2000.L, else 9P2000)\n"
	"  -o options    FUSE's mount options (ro, attr_timeout=, direct_io, allow_other, ...)\n"
	"  -h, --help    print this and exit\n"
	"  --version     print kelfuse's version and exit\n";

[[noreturn]] void
usage(int status)
{
	fputs(kUsage, status == 0 ? stdout : stderr);
	exit(status);
}

[[noreturn]] void
fail(const std::string &what, const std::string &why)
{
	std::string clean = why;
	for (char &ch : clean)
		if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
			ch = '?'; // a server's text must not steer the terminal
	fprintf(stderr, "kelfuse: %s: %s\n", what.c_str(), clean.c_str());
	exit(1);
}

// An option's value in the programs' syntax (opt.h), or the reason and exit 1.
uint64_t
checked(int flag, const kelopt::Parsed &p)
{
	if (!p)
		fail(std::string("-") + static_cast<char>(flag) + " " + optarg, p.why);
	return p.value;
}

struct Options {
	bool foreground = false, debug = false, single = false;
	const char *address = nullptr;
	KelMountOpts mount{};
	const char *version = nullptr; // -P
	std::string fuseopts;          // every -o, joined
	// The -o options kelfuse takes itself rather than pass to FUSE.
	bool directio = false; // direct_io
	double attrtimeout = 1, entrytimeout = 1;
	size_t maxfids = 16384;
	std::string access; // access=: "user", "single", or "" for the default
	bool allowother = false;
	std::string mountpoint;
};

Options
parse(int argc, char **argv)
{
	Options o;
	o.mount.msize = kDefaultMsize;
	enum {
		kVersion = 256
	};
	static const option longopts[] = {{"help", no_argument, nullptr, 'h'},
					  {"version", no_argument, nullptr, kVersion},
					  {nullptr, 0, nullptr, 0}};
	int opt;
	while ((opt = getopt_long(argc, argv, "fdsa:A:u:m:t:P:o:h", longopts, nullptr)) != -1) {
		switch (opt) {
		case 'f':
			o.foreground = true;
			break;
		case 'd':
			o.debug = o.foreground = true;
			break;
		case 's':
			o.single = true;
			break;
		case 'a':
			o.address = optarg;
			break;
		case 'A':
			o.mount.aname = optarg;
			break;
		case 'u':
			o.mount.uname = optarg;
			break;
		case 'm':
			o.mount.msize = static_cast<uint32_t>(
				checked(opt, kelopt::size(optarg, kelopt::kMinMsize, kelopt::kMaxMsize)));
			break;
		case 't':
			o.mount.timeout = static_cast<int32_t>(
				checked(opt, kelopt::duration(optarg, 0, kelopt::kMaxDuration)));
			break;
		case 'P':
			if (strcmp(optarg, "9P2000") != 0 && strcmp(optarg, "9P2000.L") != 0)
				fail("-P " + std::string(optarg), "not 9P2000 or 9P2000.L");
			o.version = optarg;
			break;
		case 'o':
			if (!o.fuseopts.empty())
				o.fuseopts += ',';
			o.fuseopts += optarg;
			break;
		case 'h':
			usage(0);
		case kVersion:
			printf("kelfuse %s\n", kelopt::version());
			exit(0);
		default:
			usage(2);
		}
	}
	if (optind != argc - 1)
		usage(2);
	o.mountpoint = argv[optind];
	if (o.address == nullptr) {
		const char *env = getenv("KELADDR");
		o.address = env != nullptr && env[0] != '\0' ? env : kDefaultAddress;
	}
	o.mount.version = o.version != nullptr ? o.version : kDialects;
	return o;
}

// The value of an -o item "name=seconds".
double
seconds(const std::string &item)
{
	std::string v = item.substr(item.find('=') + 1);
	char *end;
	errno = 0;
	double d = strtod(v.c_str(), &end);
	if (errno != 0 || end == v.c_str() || *end != '\0' || d < 0)
		fail("-o " + item, "not a number of seconds");
	return d;
}

// The value of an -o item "name=count", at least 2.
size_t
count(const std::string &item)
{
	std::string v = item.substr(item.find('=') + 1);
	char *end;
	errno = 0;
	unsigned long long n = strtoull(v.c_str(), &end, 10);
	if (errno != 0 || end == v.c_str() || *end != '\0' || v[0] == '-' || n < 2)
		fail("-o " + item, "not a count of 2 or more");
	return static_cast<size_t>(n);
}

// The value of an -o item "access=user" or "access=single".
std::string
access(const std::string &item)
{
	std::string v = item.substr(item.find('=') + 1);
	if (v != "user" && v != "single")
		fail("-o " + item, "not user or single");
	return v;
}

// The -o list handed to FUSE. Root mounts for every user, with the kernel
// checking permissions from the mode and owners the mount reports;
// "noallow_other" and "nodefault_permissions" turn those defaults off.
std::string
fuseoptions(Options &o)
{
	bool allowother = geteuid() == 0, defperms = true, dev = false;
	std::string rest, item;
	std::string all = o.fuseopts + ",";
	for (char ch : all) {
		if (ch != ',') {
			item += ch;
			continue;
		}
		if (item == "noallow_other")
			allowother = false;
		else if (item == "nodefault_permissions")
			defperms = false;
		else if (item == "direct_io")
			o.directio = true;
		else if (item.rfind("attr_timeout=", 0) == 0)
			o.attrtimeout = seconds(item);
		else if (item.rfind("entry_timeout=", 0) == 0)
			o.entrytimeout = seconds(item);
		else if (item.rfind("max_fids=", 0) == 0)
			o.maxfids = count(item);
		else if (item.rfind("access=", 0) == 0)
			o.access = access(item);
		else if (item == "dev")
			dev = true;
		else if (!item.empty())
			rest += "," + item;
		item.clear();
	}
	char *opts = nullptr;
	std::string fsname = std::string("fsname=") + o.address;
	fuse_opt_add_opt_escaped(&opts, fsname.c_str());
	fuse_opt_add_opt(&opts, "subtype=kel");
	if (allowother)
		fuse_opt_add_opt(&opts, "allow_other");
	if (defperms)
		fuse_opt_add_opt(&opts, "default_permissions");
	// A server's device node is not this machine's device: "dev" lets it be.
	fuse_opt_add_opt(&opts, dev ? "dev" : "nodev");
	o.allowother = allowother;
	std::string s = opts;
	free(opts);
	return s + rest;
}

// The mount point's own checks, so that the common mistakes read plainly.
std::string
checkmountpoint(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) < 0)
		fail(path, strerror(errno));
	if (!S_ISDIR(st.st_mode))
		fail(path, "not a directory");
	char real[PATH_MAX];
	if (realpath(path.c_str(), real) == nullptr)
		fail(path, strerror(errno));
	return real;
}

// What the signal thread and main share: the first to get here ends it.
struct Stop {
	std::mutex lk;
	bool finished = false; // main is past the loop: the client is going
	fuse_session *se = nullptr;
	KelClient *c = nullptr;
	std::string mountpoint;
};

// Detaches the mount as an outside umount would, so that FUSE's loop sees
// the end on its device and winds down the usual way.
void
detach(const std::string &mountpoint)
{
	if (geteuid() == 0) {
		umount2(mountpoint.c_str(), MNT_DETACH);
		return;
	}
	pid_t pid = fork();
	if (pid == 0) {
		execlp("fusermount3", "fusermount3", "-u", "-z", "--", mountpoint.c_str(), (char *)nullptr);
		_exit(127);
	}
	if (pid > 0)
		waitpid(pid, nullptr, 0);
}

void
waitsignal(Stop *stop, sigset_t set)
{
	int sig;
	while (sigwait(&set, &sig) != 0) {
	}
	std::lock_guard<std::mutex> g(stop->lk);
	if (stop->finished)
		return;
	fuse_session_exit(stop->se);
	detach(stop->mountpoint);
	kel_hangup(stop->c); // a request stuck on the server returns now
}

// The mount's read-ahead setting in sysfs, found through mountinfo: a
// stat of the mount point would ask the mount itself, which serves nothing
// yet. Empty when the mount is not listed.
std::string
readaheadfile(const std::string &mountpoint)
{
	std::ifstream info("/proc/self/mountinfo");
	std::string line, dev;
	while (std::getline(info, line)) {
		std::istringstream in(line);
		std::string id, parent, majmin, root, point;
		if (in >> id >> parent >> majmin >> root >> point && point == mountpoint)
			dev = majmin;
	}
	return dev.empty() ? "" : "/sys/class/bdi/" + dev + "/read_ahead_kb";
}

} // namespace

int
main(int argc, char **argv)
{
	Options o = parse(argc, argv);
	std::string mountpoint = checkmountpoint(o.mountpoint);
	if (kel_pthread_init() != 0)
		fail("threads", kel_errbuf());

	KelClient *c = kel_mountopts(o.address, &o.mount);
	if (c == nullptr)
		fail(o.address, kel_errbuf());
	if (o.version != nullptr && strcmp(kel_version(c), o.version) != 0)
		fail(o.address, std::string("the server does not speak ") + o.version);

	kelfuse::Mount m;
	m.c = c;
	m.dotl = strcmp(kel_version(c), "9P2000.L") == 0;
	m.debug = o.debug;
	if (o.debug)
		kel_settrace(c, kelfuse::tracemsg, nullptr);
	m.iounit = c->msize - KEL_IOHDRSZ;
	m.uid = getuid();
	m.gid = getgid();

	// Every thread from here on, FUSE's workers too, leaves these signals to
	// the one that waits for them, which starts once the mount is made: one
	// that comes sooner waits for it rather than end the program and leave
	// a mount that nobody serves.
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGHUP);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	signal(SIGPIPE, SIG_IGN);

	std::string opts = fuseoptions(o);
	m.directio = o.directio;
	m.attrtimeout = o.attrtimeout;
	m.entrytimeout = o.entrytimeout;
	m.maxfids = o.maxfids;
	// Root serving every user acts as each of them on the server, where
	// the dialect can say who.
	if (o.access == "user" && !m.dotl)
		fail("-o access=user", "needs 9P2000.L; the server speaks 9P2000");
	m.access = o.access == "user" || (o.access.empty() && m.dotl && geteuid() == 0 && o.allowother)
			   ? kelfuse::Access::user
			   : kelfuse::Access::single;
	m.aname = o.mount.aname != nullptr ? o.mount.aname : "";
	if (!kelfuse::start(m))
		fail(o.address, kel_errbuf());
	fuse_args args = FUSE_ARGS_INIT(0, nullptr);
	fuse_opt_add_arg(&args, argv[0]);
	fuse_opt_add_arg(&args, "-o");
	fuse_opt_add_arg(&args, opts.c_str());
	if (o.debug)
		fuse_opt_add_arg(&args, "-d");
	fuse_session *se = fuse_session_new(&args, kelfuse::operations(), sizeof(fuse_lowlevel_ops), &m);
	fuse_opt_free_args(&args);
	if (se == nullptr)
		fail("fuse", "bad options (see above)");
	if (fuse_session_mount(se, mountpoint.c_str()) != 0)
		fail(mountpoint, "cannot mount (see above)");
	m.readahead = readaheadfile(mountpoint);
	if (fuse_daemonize(o.foreground) != 0) {
		fuse_session_unmount(se);
		fail("daemon", strerror(errno));
	}

	Stop stop;
	stop.se = se;
	stop.c = c;
	stop.mountpoint = mountpoint;
	std::thread(waitsignal, &stop, set).detach();

	int rc;
	if (o.single)
		rc = fuse_session_loop(se);
	else {
		fuse_loop_config *cfg = fuse_loop_cfg_create();
		fuse_loop_cfg_set_max_threads(cfg, kelfuse::kWorkers);
		rc = fuse_session_loop_mt(se, cfg);
		fuse_loop_cfg_destroy(cfg);
	}
	{
		std::lock_guard<std::mutex> g(stop.lk);
		stop.finished = true;
	}
	fuse_session_unmount(se);
	fuse_session_destroy(se);
	kelfuse::closeall();
	kel_unmount(c);
	return rc == 0 ? 0 : 1;
}
