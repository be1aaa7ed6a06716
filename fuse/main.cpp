// kelfuse: mounts a 9P server as a directory through FUSE.
//
// 	kelfuse [-f] [-d] [-s] [-a address] [-A aname] [-u uname] [-m msize]
// 		[-t duration] [-P version] [-o options] [address] mountpoint
// 	kelfuse -h | --help | -V | --version
//
// Sizes and durations are read as kel and kelfs read them (opt.h), as
// flags and as -o name=value alike, so that mount.fuse3 can start it from
// fstab (type fuse.kelfuse, the address as the source).
//
// The server is mounted (and every failure to do so reported) before the
// directory is, and the kernel's start-up exchange is answered before the
// program goes to the background: a missing server, a refused version, a
// bad mount point or an option kelfuse or FUSE refuses print one line and
// exit 1 with nothing mounted. Past that point, messages go to standard
// error in the foreground and to syslog in the background. FUSE's worker
// threads then share the one connection. SIGINT, SIGTERM and SIGHUP
// unmount: a thread of its own takes them, detaches the mount and hangs
// the connection up, so that a request stuck on a silent server cannot
// keep the program from ending.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <limits.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "conn.h"
#include "ops.h"
#include "opt.h"

namespace {

constexpr const char *kDefaultAddress = "tcp!localhost!6663";
constexpr const char *kDialects = "9P2000.L"; // proposed; 9P2000 is the fallback
constexpr uint32_t kDefaultMsize = 1 << 20;
constexpr uint64_t kMaxFids = 1 << 24;

constexpr const char *kUsage =
	"usage: kelfuse [-f] [-d] [-s] [-a address] [-A aname] [-u uname] [-m msize]\n"
	"               [-t duration] [-P version] [-o options] [address] mountpoint\n"
	"  address       the server: tcp!host!port or unix!path (default: -a's, else\n"
	"                $KELADDR, else tcp!localhost!6663)\n"
	"  -f            stay in the foreground\n"
	"  -d            debug: FUSE's trace, a line per operation and per 9P message (implies -f)\n"
	"  -s            one thread\n"
	"  -a address    the server, in place of the address before the mount point\n"
	"  -A aname      the tree to attach (-o aname=)\n"
	"  -u uname      the user to attach as (-o uname=)\n"
	"  -m msize      the largest message: bytes, or with K, M or G (default 1M; the server\n"
	"                may answer less) (-o msize=)\n"
	"  -t duration   a deadline for the mount and every request: 500ms, 2s, 1m, 1h; a bare\n"
	"                number is seconds; 0: none (the default) (-o timeout=)\n"
	"  -P version    9P2000 or 9P2000.L only (default: 9P2000.L, else 9P2000) (-o version=)\n"
	"  -o options    kelfuse's (aname=, uname=, msize=, timeout=, version=, max_fids=,\n"
	"                attr_timeout=, entry_timeout=, direct_io, max_read=, access=, dev,\n"
	"                reconnect) and FUSE's mount options (ro, allow_other, ...); mount(8)'s\n"
	"                (_netdev, nofail, ...) are ignored\n"
	"  -o access=user|single  user: each user attaches as themselves (9P2000.L; the\n"
	"                default for root with allow_other); single: one attach for all\n"
	"  -o dev        the server's device nodes open this machine's devices (default nodev)\n"
	"  -o reconnect  a lost connection is dialed again and requests wait for it (bounded\n"
	"                by -t); a request retried may be done twice\n"
	"  -h, --help    print this and exit\n"
	"  -V, --version print kelfuse's version and exit\n"
	"in /etc/fstab:\n"
	"  tcp!server!564  /mnt  fuse.kelfuse  aname=/srv,allow_other,_netdev  0 0\n";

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

// Where FUSE's messages go, and kelfuse's own once the mount is made
// (fuse_log): held until the mount is in place, so that a refusal is the
// one line fail prints, then standard error in the foreground and syslog
// in the background.
enum class Sink {
	held,
	terminal,
	syslog
};

struct Log {
	std::mutex lk;
	Sink sink = Sink::held;
	bool tracing = false;            // -d: FUSE's trace goes to standard error from the start
	std::string partial;             // a line not yet ended (FUSE writes some in pieces)
	std::vector<std::string> held{}; // its warnings and errors until the mount is in place
};

Log logs;

void
fuselog(fuse_log_level level, const char *fmt, va_list ap)
{
	char buf[1024];
	vsnprintf(buf, sizeof buf, fmt, ap);
	std::lock_guard<std::mutex> g(logs.lk);
	logs.partial += buf;
	if (logs.partial.empty() || logs.partial.back() != '\n')
		return;
	logs.partial.pop_back();
	std::string line;
	line.swap(logs.partial);
	switch (logs.sink) {
	case Sink::held:
		if (level <= FUSE_LOG_WARNING)
			logs.held.push_back(line);
		else if (logs.tracing)
			fprintf(stderr, "%s\n", line.c_str());
		break;
	case Sink::terminal:
		fprintf(stderr, "%s\n", line.c_str());
		break;
	case Sink::syslog:
		if (line.rfind("kelfuse: ", 0) == 0)
			line.erase(0, 9); // syslog names the program itself
		syslog(static_cast<int>(level), "%s", line.c_str());
		break;
	}
}

// FUSE's last word on why it failed, without its "fuse: ", or otherwise.
std::string
fusesaid(const std::string &otherwise)
{
	std::lock_guard<std::mutex> g(logs.lk);
	if (logs.held.empty())
		return otherwise;
	std::string why = logs.held.back();
	return why.rfind("fuse: ", 0) == 0 ? why.substr(6) : why;
}

// From here on messages are not held: the warnings that were are shown.
void
release(Sink to)
{
	std::lock_guard<std::mutex> g(logs.lk);
	for (const std::string &line : logs.held)
		fprintf(stderr, "%s\n", line.c_str());
	logs.held.clear();
	logs.sink = to;
}

struct Options {
	bool foreground = false, debug = false, single = false;
	std::string address; // given before the mount point or by -a
	bool addressflag = false;
	std::optional<std::string> aname, uname;
	std::string version;  // -P: the one dialect to speak; empty: either
	KelMountOpts mount{}; // msize and timeout; its strings are set from the above in main
	std::string fuseopts; // the -o items FUSE takes, joined
	bool allowother = geteuid() == 0, defperms = true;
	bool directio = false; // direct_io
	double attrtimeout = 1, entrytimeout = 1;
	size_t maxfids = 16384;
	uint32_t maxread = 0; // max_read, FUSE's too; 0: the kernel's
	std::vector<std::string> operands;
	std::string access;     // access=: "user", "single", or "" for the default
	bool dev = false;       // dev: the server's device nodes open this machine's devices
	bool reconnect = false; // reconnect: a lost connection is dialed again
	std::string mountpoint;
};

// An option's value in the programs' syntax (opt.h), or the reason and exit 1.
uint64_t
checked(const std::string &what, const kelopt::Parsed &p)
{
	if (!p)
		fail(what, p.why);
	return p.value;
}

// The value of an -o item "name=seconds".
double
seconds(const std::string &v, const std::string &what)
{
	char *end;
	errno = 0;
	double d = strtod(v.c_str(), &end);
	if (errno != 0 || end == v.c_str() || *end != '\0' || d < 0)
		fail(what, "not a number of seconds");
	return d;
}

void
addfuseopt(Options &o, const std::string &item)
{
	if (!o.fuseopts.empty())
		o.fuseopts += ',';
	o.fuseopts += item;
}

// kelfuse's own settings, each one row: a flag (or none) and an -o name,
// which take the same values. "what" names the option as it was written,
// for the line that refuses it.
struct Setting {
	char flag;        // its flag; 0: -o only
	const char *name; // -o name
	bool value;       // -o name=value; else a bare -o name
	void (*set)(Options &o, const std::string &v, const std::string &what);
};

constexpr Setting kSettings[] = {
	{'A', "aname", true, [](Options &o, const std::string &v, const std::string &) { o.aname = v; }},
	{'u', "uname", true, [](Options &o, const std::string &v, const std::string &) { o.uname = v; }},
	{'m', "msize", true,
	 [](Options &o, const std::string &v, const std::string &what) {
		 o.mount.msize = static_cast<uint32_t>(
			 checked(what, kelopt::size(v, kelopt::kMinMsize, kelopt::kMaxMsize)));
	 }},
	{'t', "timeout", true,
	 [](Options &o, const std::string &v, const std::string &what) {
		 o.mount.timeout =
			 static_cast<int32_t>(checked(what, kelopt::duration(v, 0, kelopt::kMaxDuration)));
	 }},
	{'P', "version", true,
	 [](Options &o, const std::string &v, const std::string &what) {
		 if (v != "9P2000" && v != "9P2000.L")
			 fail(what, "not 9P2000 or 9P2000.L");
		 o.version = v;
	 }},
	{0, "max_fids", true,
	 [](Options &o, const std::string &v, const std::string &what) {
		 o.maxfids = static_cast<size_t>(checked(what, kelopt::count(v, 2, kMaxFids)));
	 }},
	{0, "attr_timeout", true,
	 [](Options &o, const std::string &v, const std::string &what) { o.attrtimeout = seconds(v, what); }},
	{0, "entry_timeout", true,
	 [](Options &o, const std::string &v, const std::string &what) {
		 o.entrytimeout = seconds(v, what);
	 }},
	{0, "direct_io", false,
	 [](Options &o, const std::string &, const std::string &) { o.directio = true; }},
	{0, "noallow_other", false,
	 [](Options &o, const std::string &, const std::string &) { o.allowother = false; }},
	{0, "nodefault_permissions", false,
	 [](Options &o, const std::string &, const std::string &) { o.defperms = false; }},
	{0, "access", true,
	 [](Options &o, const std::string &v, const std::string &what) {
		 if (v != "user" && v != "single")
			 fail(what, "not user or single");
		 o.access = v;
	 }},
	{0, "dev", false, [](Options &o, const std::string &, const std::string &) { o.dev = true; }},
	{0, "reconnect", false,
	 [](Options &o, const std::string &, const std::string &) { o.reconnect = true; }},
	// FUSE's as well: the kernel is told it at the mount and again in init.
	{0, "max_read", true,
	 [](Options &o, const std::string &v, const std::string &what) {
		 o.maxread = static_cast<uint32_t>(checked(what, kelopt::count(v, 1, UINT32_MAX)));
		 addfuseopt(o, "max_read=" + std::to_string(o.maxread));
	 }},
};

const Setting *
byflag(int flag)
{
	for (const Setting &s : kSettings)
		if (s.flag == flag)
			return &s;
	return nullptr;
}

// mount(8)'s own options, which reach the program when it is started from
// fstab and mean nothing to it.
bool
mountsown(const std::string &item)
{
	static const char *const words[] = {"_netdev", "nofail", "noauto",   "auto", "user",
					    "nouser",  "users",  "defaults", nullptr};
	for (const char *const *w = words; *w != nullptr; w++)
		if (item == *w)
			return true;
	return item.rfind("x-", 0) == 0 || item.rfind("comment=", 0) == 0;
}

// One item of an -o list: kelfuse's own, mount(8)'s, or FUSE's.
void
takeoption(Options &o, const std::string &item)
{
	if (item.empty() || mountsown(item))
		return;
	size_t eq = item.find('=');
	std::string name = item.substr(0, eq);
	for (const Setting &s : kSettings) {
		if (name != s.name)
			continue;
		if (s.value && eq == std::string::npos)
			fail("-o " + item, "wants a value: " + name + "=...");
		if (!s.value && eq != std::string::npos)
			fail("-o " + item, "takes no value");
		s.set(o, s.value ? item.substr(eq + 1) : "", "-o " + item);
		return;
	}
	addfuseopt(o, item);
}

void
takeoptions(Options &o, const std::string &list)
{
	std::string item;
	for (char ch : list + ",") {
		if (ch != ',') {
			item += ch;
			continue;
		}
		takeoption(o, item);
		item.clear();
	}
}

// The flag getopt stopped at, as the user wrote it.
std::string
flagtext(char **argv)
{
	if (optopt != 0)
		return std::string("-") + static_cast<char>(optopt);
	return argv[optind - 1];
}

// The command line, whose every refusal is one line and exit 1. The
// address and mount point may come before or after the options (mount.fuse3
// puts -o last).
Options
parse(int argc, char **argv)
{
	Options o;
	o.mount.msize = kDefaultMsize;
	static const option longopts[] = {{"help", no_argument, nullptr, 'h'},
					  {"version", no_argument, nullptr, 'V'},
					  {nullptr, 0, nullptr, 0}};
	opterr = 0;
	int opt;
	while ((opt = getopt_long(argc, argv, "-:fdsa:A:u:m:t:P:o:hV", longopts, nullptr)) != -1) {
		const Setting *s = byflag(opt);
		if (s != nullptr) {
			s->set(o, optarg, std::string("-") + static_cast<char>(opt) + " " + optarg);
			continue;
		}
		switch (opt) {
		case 1:
			o.operands.push_back(optarg);
			break;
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
			o.addressflag = true;
			break;
		case 'o':
			takeoptions(o, optarg);
			break;
		case 'h':
			fputs(kUsage, stdout);
			exit(0);
		case 'V':
			printf("kelfuse %s\n", kelopt::version());
			exit(0);
		case ':':
			fail(flagtext(argv), "wants a value (kelfuse --help)");
		default:
			fail(flagtext(argv), "unknown option (kelfuse --help)");
		}
	}
	for (int i = optind; i < argc; i++)
		o.operands.push_back(argv[i]);
	switch (o.operands.size()) {
	case 0:
		fail("no mount point", "kelfuse [options] [address] mountpoint (kelfuse --help)");
	case 1:
		break;
	case 2:
		if (o.addressflag)
			fail(o.operands[0], "the address is given by -a too (" + o.address + ")");
		o.address = o.operands[0];
		break;
	default:
		fail(o.operands[2], "one address and one mount point at most (kelfuse --help)");
	}
	o.mountpoint = o.operands.back();
	if (o.address.empty()) {
		const char *env = getenv("KELADDR");
		o.address = env != nullptr && env[0] != '\0' ? env : kDefaultAddress;
	}
	return o;
}

// The -o list handed to FUSE: the mount's source and type, and, run by root,
// mounted for every user with the kernel checking permissions from the mode
// and owners the mount reports.
std::string
fuseoptions(const Options &o)
{
	char *opts = nullptr;
	std::string fsname = "fsname=" + o.address;
	fuse_opt_add_opt_escaped(&opts, fsname.c_str());
	fuse_opt_add_opt(&opts, "subtype=kelfuse");
	if (o.allowother)
		fuse_opt_add_opt(&opts, "allow_other");
	if (o.defperms)
		fuse_opt_add_opt(&opts, "default_permissions");
	// A server's device node is not this machine's device: "dev" lets it be.
	fuse_opt_add_opt(&opts, o.dev ? "dev" : "nodev");
	std::string s = opts;
	free(opts);
	return o.fuseopts.empty() ? s : s + "," + o.fuseopts;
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
	kelfuse::hangup();   // and one waiting for a redial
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

// Answers the kernel's first request, its start-up exchange, here rather
// than in FUSE's loop, so that an exchange FUSE refuses (its max_read
// check, for one) is told while the program still has its terminal.
bool
answerinit(fuse_session *se)
{
	fuse_buf buf{};
	int n = fuse_session_receive_buf(se, &buf);
	if (n > 0)
		fuse_session_process_buf(se, &buf);
	free(buf.mem);
	return n > 0 && !fuse_session_exited(se);
}

// What a start that fails once the server is mounted lets go of before it
// says why: the session, the inodes' fids and the connection.
void
letgo(fuse_session *se, KelClient *c)
{
	fuse_session_destroy(se);
	kelfuse::closeall();
	kel_unmount(c);
}

} // namespace

int
main(int argc, char **argv)
{
	fuse_set_log_func(fuselog);
	Options o = parse(argc, argv);
	logs.tracing = o.debug;
	std::string mountpoint = checkmountpoint(o.mountpoint);

	// FUSE's options are checked before the server is dialed.
	kelfuse::Mount m;
	std::string opts = fuseoptions(o);
	fuse_args args = FUSE_ARGS_INIT(0, nullptr);
	fuse_opt_add_arg(&args, argv[0]);
	fuse_opt_add_arg(&args, "-o");
	fuse_opt_add_arg(&args, opts.c_str());
	if (o.debug)
		fuse_opt_add_arg(&args, "-d");
	fuse_session *se = fuse_session_new(&args, kelfuse::operations(), sizeof(fuse_lowlevel_ops), &m);
	fuse_opt_free_args(&args);
	if (se == nullptr)
		fail("fuse", fusesaid("refused the options"));

	if (kel_pthread_init() != 0)
		fail("threads", kel_errbuf());
	o.mount.aname = o.aname ? o.aname->c_str() : nullptr;
	o.mount.uname = o.uname ? o.uname->c_str() : nullptr;
	o.mount.version = o.version.empty() ? kDialects : o.version.c_str();
	KelClient *c = kel_mountopts(o.address.c_str(), &o.mount);
	if (c == nullptr)
		fail(o.address, kel_errbuf());
	if (!o.version.empty() && o.version != kel_version(c)) {
		letgo(se, c);
		fail(o.address, "the server does not speak " + o.version);
	}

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

	m.directio = o.directio;
	m.attrtimeout = o.attrtimeout;
	m.entrytimeout = o.entrytimeout;
	m.maxfids = o.maxfids;
	m.maxread = o.maxread;
	// Root serving every user acts as each of them on the server, where
	// the dialect can say who.
	if (o.access == "user" && !m.dotl) {
		letgo(se, c);
		fail("-o access=user", "needs 9P2000.L; the server speaks 9P2000");
	}
	m.access = o.access == "user" || (o.access.empty() && m.dotl && geteuid() == 0 && o.allowother)
			   ? kelfuse::Access::user
			   : kelfuse::Access::single;
	m.aname = o.aname.value_or("");
	m.reconnect = o.reconnect;
	m.address = o.address;
	m.opts = o.mount;
	if (!kelfuse::start(m)) {
		std::string why = kel_errbuf();
		letgo(se, c);
		fail(o.address, why);
	}
	if (fuse_session_mount(se, mountpoint.c_str()) != 0) {
		letgo(se, c);
		fail(mountpoint, fusesaid("cannot mount"));
	}
	m.readahead = readaheadfile(mountpoint);
	if (!answerinit(se)) {
		fuse_session_unmount(se);
		letgo(se, c);
		fail("fuse", fusesaid("the kernel's start-up exchange failed"));
	}
	if (!o.foreground)
		openlog("kelfuse", LOG_PID, LOG_DAEMON);
	release(o.foreground ? Sink::terminal : Sink::syslog);
	if (fuse_daemonize(o.foreground) != 0) {
		std::string why = strerror(errno);
		fuse_session_unmount(se);
		letgo(se, c);
		fail("daemon", why);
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
	if (rc != 0)
		fuse_log(FUSE_LOG_ERR, "kelfuse: %s: the mount ended on an error (%d)\n", mountpoint.c_str(),
			 rc);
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
