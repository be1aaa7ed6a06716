// kelfs: serves one host directory over 9P2000 and 9P2000.L.
//
// 	kelfs [-w] [-v] [-U] [-m msize] [-c conns] [-t duration] [-M bytes] [-F fids] [-a address] root
//
// The export is read-only unless -w is given. Run as root, it serves each
// attach as the user it names, if the peer, on this host, is root or that
// user; -U serves every attach as kelfs's own user. -v reports the address it
// listens on (with the port a tcp port 0 was given) and one line for each
// connection as it ends. -c bounds the connections served at once
// (default 256; one more is closed at once). -t closes a connection that
// completes no request for that long (500ms, 2s, 1m; bare: seconds);
// without it, or with 0, idle connections stay open, and only a message
// begun and not finished within 60 seconds closes one. -M bounds the bytes
// that large messages in progress and fids hold, over all connections
// (default 512M); a connection waits for room rather than fail. Sizes and
// durations are read as kel and kelfuse read them (opt.h). -F bounds the fids of one
// connection (default 65536). SIGINT or SIGTERM stops it: it stops accepting, ends every
// connection, removes the unix socket it made and exits 0.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <list>
#include <malloc.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "budget.h"
#include "conn.h"
#include "fs.h"
#include "kel.h"
#include "opt.h"
#include "pool.h"

using namespace kelfs;

namespace {

constexpr unsigned kMaxConns = 1 << 16; // the largest -c
constexpr size_t kMinBudget = 1 << 20;  // the smallest -M
constexpr size_t kMaxBudget = size_t{1} << 40;
constexpr unsigned long kMaxFidsOpt = 1 << 24; // the largest -F
constexpr int kKeepFreed = 32 << 20;           // freed heap the allocator keeps while serving

const char kUsage[] =
	"usage: kelfs [-w] [-v] [-U] [-m msize] [-c conns] [-t duration] [-M bytes] [-F fids] [-a address] "
	"root\n";

// What -h prints: the synopsis, then one line an option.
const char kHelp[] =
	"usage: kelfs [options] root\n"
	"exports the directory root over 9P2000 and 9P2000.L, read-only unless -w\n"
	"options:\n"
	"  -a address  where to listen (default tcp!localhost!6663; unix!path for a socket)\n"
	"  -w          allow changes: write, create, remove, wstat\n"
	"  -v          log one line a connection on standard error\n"
	"  -U          serve every attach as kelfs's own user (as root, each as the user it names,\n"
	"              if the peer is root or that user; peers on other hosts are refused)\n"
	"  -m msize    the largest message size to agree to (256 to 16M; default 8192)\n"
	"  -c conns    the most connections at once (default 256)\n"
	"  -t duration close a connection idle, or stopped half way through a message, this long\n"
	"              (500ms, 2s, 1m, 1h; bare: seconds; 0, the default: idle ones stay,\n"
	"              and one stopped half way through a message is closed after 60s)\n"
	"  -M bytes    the server's memory budget for large messages and fids (1M to 1024G;\n"
	"              default 512M)\n"
	"  -F fids     the most fids one connection may hold (default 65536)\n"
	"  -h, --help  print this and exit\n"
	"  --version   print kelfs's version and exit\n"
	"sizes are bytes, or a number with K, M or G (powers of 1024)\n";

[[noreturn]] void
usage()
{
	fputs(kUsage, stderr);
	exit(2);
}

// An option's value in the programs' syntax (opt.h), or the reason, the
// usage and exit 2.
uint64_t
checked(int flag, const kelopt::Parsed &p)
{
	if (!p) {
		fprintf(stderr, "kelfs: -%c %s: %s\n", flag, optarg, p.why.c_str());
		usage();
	}
	return p.value;
}

Config
parseargs(int argc, char **argv)
{
	enum {
		kVersion = 256
	};
	static const option longopts[] = {{"help", no_argument, nullptr, 'h'},
					  {"version", no_argument, nullptr, kVersion},
					  {nullptr, 0, nullptr, 0}};
	Config cfg;
	cfg.asusers = canbecome();
	int c;
	while ((c = getopt_long(argc, argv, "+hwvUm:c:t:M:F:a:", longopts, nullptr)) != -1) {
		switch (c) {
		case 'h':
			fputs(kHelp, stdout);
			exit(0);
		case kVersion:
			printf("kelfs %s\n", kelopt::version());
			exit(0);
		case 'w':
			cfg.writable = true;
			break;
		case 'v':
			cfg.verbose = true;
			break;
		case 'U':
			cfg.asusers = false;
			break;
		case 'm':
			cfg.msize =
				static_cast<uint32_t>(checked(c, kelopt::size(optarg, kMinMsize, kMaxMsize)));
			break;
		case 'c':
			cfg.maxconns = static_cast<unsigned>(checked(c, kelopt::count(optarg, 1, kMaxConns)));
			break;
		case 't':
			cfg.timeout = std::chrono::milliseconds(
				checked(c, kelopt::duration(optarg, 0, kelopt::kMaxDuration)));
			break;
		case 'M':
			cfg.budget = checked(c, kelopt::size(optarg, kMinBudget, kMaxBudget));
			break;
		case 'F':
			cfg.maxfids = checked(c, kelopt::count(optarg, 1, kMaxFidsOpt));
			break;
		case 'a':
			cfg.address = optarg;
			break;
		default:
			usage();
		}
	}
	if (optind != argc - 1)
		usage();
	cfg.root = argv[optind];
	return cfg;
}

// The port of an IPv4 or IPv6 socket address, or -1.
int
portof(const sockaddr_storage &ss)
{
	if (ss.ss_family == AF_INET)
		return ntohs(reinterpret_cast<const sockaddr_in &>(ss).sin_port);
	if (ss.ss_family == AF_INET6)
		return ntohs(reinterpret_cast<const sockaddr_in6 &>(ss).sin6_port);
	return -1;
}

// The address as a client would dial it: a tcp port 0 becomes the port the system chose.
std::string
listening(const std::string &address, int fd)
{
	if (address.compare(0, 4, "tcp!") != 0)
		return address;
	sockaddr_storage ss{};
	socklen_t len = sizeof ss;
	if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0 || portof(ss) < 0)
		return address;
	return address.substr(0, address.rfind('!') + 1) + std::to_string(portof(ss));
}

std::string
peername(const sockaddr_storage &ss)
{
	char ip[INET6_ADDRSTRLEN] = "?";
	if (ss.ss_family == AF_INET)
		inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(ss).sin_addr, ip, sizeof ip);
	else if (ss.ss_family == AF_INET6)
		inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr, ip, sizeof ip);
	else
		return "unix";
	return std::string("tcp!") + ip + "!" + std::to_string(portof(ss));
}

// A tcp endpoint as /proc/net/tcp and tcp6 write it: the address's 32-bit
// words in hex as the host stores them, a colon and the port. An IPv4
// address mapped into IPv6 is written as IPv4 when v4 is set, as tcp
// writes the sockets of AF_INET.
std::string
procaddr(const sockaddr_storage &ss, bool v4)
{
	char buf[48];
	uint32_t w[4];
	auto port = static_cast<unsigned>(portof(ss));
	if (ss.ss_family == AF_INET) {
		w[0] = reinterpret_cast<const sockaddr_in &>(ss).sin_addr.s_addr;
		snprintf(buf, sizeof buf, "%08X:%04X", w[0], port);
		return buf;
	}
	memcpy(w, &reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr, sizeof w);
	if (v4)
		snprintf(buf, sizeof buf, "%08X:%04X", w[3], port);
	else
		snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], port);
	return buf;
}

// The uid column of the line of table (/proc/net/tcp or tcp6) with these
// local and remote endpoints.
std::optional<uid_t>
owner(const char *table, const std::string &local, const std::string &remote)
{
	FILE *f = fopen(table, "re");
	if (f == nullptr)
		return std::nullopt;
	std::optional<uid_t> uid;
	char line[512], loc[64], rem[64];
	unsigned long u;
	while (!uid && fgets(line, sizeof line, f) != nullptr) {
		// sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
		if (sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %lu", loc, rem, &u) == 3 && local == loc
		    && remote == rem)
			uid = static_cast<uid_t>(u);
	}
	fclose(f);
	return uid;
}

bool
loopback(const sockaddr_storage &ss)
{
	if (ss.ss_family == AF_INET)
		return (ntohl(reinterpret_cast<const sockaddr_in &>(ss).sin_addr.s_addr) >> 24) == 127;
	if (ss.ss_family != AF_INET6)
		return false;
	const in6_addr &a = reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr;
	return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

// Who is at the other end of fd: on a unix socket, the credentials the
// peer connected with; on tcp from this host, the owner of the peer's
// socket, the line of /proc/net/tcp (or tcp6) whose local end is our
// remote one and whose remote end is our local one. nullopt when that
// cannot be known: a peer on another host, or one whose socket is gone.
std::optional<uid_t>
peeruid(int fd, const sockaddr_storage &remote)
{
	if (remote.ss_family == AF_UNIX) {
		ucred cred{};
		socklen_t len = sizeof cred;
		if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
			return std::nullopt;
		return cred.uid;
	}
	sockaddr_storage local{};
	socklen_t len = sizeof local;
	if (!loopback(remote) || getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) < 0
	    || local.ss_family != remote.ss_family)
		return std::nullopt;
	// The peer's local end is our remote one. An IPv4 peer of an IPv6
	// socket is in tcp if its own socket is AF_INET, else in tcp6.
	if (remote.ss_family == AF_INET)
		return owner("/proc/net/tcp", procaddr(remote, true), procaddr(local, true));
	std::optional<uid_t> uid;
	if (IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6 &>(remote).sin6_addr))
		uid = owner("/proc/net/tcp", procaddr(remote, true), procaddr(local, true));
	if (!uid)
		uid = owner("/proc/net/tcp6", procaddr(remote, false), procaddr(local, false));
	return uid;
}

// Many fids may be open at once on many connections.
void
raisefdlimit()
{
	rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
		rl.rlim_cur = rl.rlim_max;
		setrlimit(RLIMIT_NOFILE, &rl);
	}
}

// SIGINT and SIGTERM arrive on a descriptor: blocked here, before any thread exists.
int
signalfd_stop()
{
	signal(SIGINT, SIG_DFL); // an ignored signal would never arrive
	signal(SIGTERM, SIG_DFL);
	signal(SIGPIPE, SIG_IGN);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	return signalfd(-1, &set, SFD_CLOEXEC);
}

void
tune(int fd, bool tcp)
{
	if (tcp) {
		int one = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
	}
}

struct Running {
	std::shared_ptr<Conn> conn;
	std::thread thread;
};

void
reap(std::list<Running> &conns)
{
	for (auto it = conns.begin(); it != conns.end();) {
		if (it->conn->finished()) {
			it->thread.join();
			it = conns.erase(it);
		} else
			++it;
	}
}

} // namespace

int
main(int argc, char **argv)
{
	Config cfg = parseargs(argc, argv);
	if (kel_pthread_init() != 0) {
		fprintf(stderr, "kelfs: %s\n", kel_errbuf());
		return 1;
	}
	Tree tree;
	if (!tree.open(cfg.root.c_str())) {
		fprintf(stderr, "kelfs: %s: %s\n", cfg.root.c_str(), strerror(errno));
		return 1;
	}
	int sfd = signalfd_stop();
	if (sfd < 0) {
		fprintf(stderr, "kelfs: signalfd: %s\n", strerror(errno));
		return 1;
	}
	raisefdlimit();
	// A new file's mode is the client's to say: 9P2000.L's carries the
	// client's own umask, and 9P2000's is bounded by its directory's.
	umask(0);
	// Given back at once (the default keeps 128 KiB), the replies of
	// one batch freed the top of the heap and the next batch faulted it in
	// again, at a tenth of the speed. Budget::trim gives it back once the
	// load is over.
	mallopt(M_TRIM_THRESHOLD, kKeepFreed);

	int lfd = kel_announce(cfg.address.c_str());
	if (lfd < 0) {
		fprintf(stderr, "kelfs: announce %s: %s\n", cfg.address.c_str(), kel_errbuf());
		return 1;
	}
	bool unix = cfg.address.compare(0, 5, "unix!") == 0;
	std::string sockpath = unix ? cfg.address.substr(5) : "";
	struct stat sockst {};
	if (unix)
		lstat(sockpath.c_str(), &sockst);
	if (cfg.verbose)
		fprintf(stderr, "kelfs: listening on %s\n", listening(cfg.address, lfd).c_str());

	unsigned nworkers = std::clamp(2 * std::thread::hardware_concurrency(), 4u, 32u);
	Budget budget(cfg.budget);
	Pool pool(nworkers);
	std::list<Running> conns;
	unsigned nconn = 0;
	for (;;) {
		pollfd p[2] = {{lfd, POLLIN, 0}, {sfd, POLLIN, 0}};
		int n = poll(p, 2, 1000);
		reap(conns);
		budget.trim(!conns.empty());
		if (n < 0 && errno != EINTR) {
			fprintf(stderr, "kelfs: poll: %s\n", strerror(errno));
			break;
		}
		if (n <= 0)
			continue;
		if (p[1].revents != 0)
			break;
		if (p[0].revents == 0)
			continue;
		sockaddr_storage ss{};
		socklen_t len = sizeof ss;
		int fd = accept4(lfd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EMFILE || errno == ENFILE) {
				fprintf(stderr, "kelfs: accept: %s\n", strerror(errno));
				usleep(100 * 1000); // until some connection ends
			}
			continue;
		}
		nconn++;
		std::string peer = peername(ss);
		if (conns.size() >= cfg.maxconns) {
			fprintf(stderr,
				"kelfs: connection %u from %s: refused: too many connections (-c %u)\n",
				nconn, peer.c_str(), cfg.maxconns);
			close(fd);
			continue;
		}
		tune(fd, !unix);
		// Only attaches as other users need to know who the peer is.
		std::optional<uid_t> uid = cfg.asusers ? peeruid(fd, ss) : std::nullopt;
		auto conn = std::make_shared<Conn>(cfg, tree, pool, budget, fd, peer, uid, nconn);
		try {
			conns.push_back(Running{conn, std::thread([conn] { conn->run(); })});
		} catch (const std::system_error &e) {
			// Out of threads: refuse this one (~Conn closes it) and go on serving the rest.
			if (cfg.verbose)
				fprintf(stderr, "kelfs: connection %u from %s: refused: %s\n", nconn,
					peer.c_str(), e.what());
		}
	}

	close(lfd);
	if (unix) {
		// Only the socket this process made: another may have replaced it since.
		struct stat st;
		if (lstat(sockpath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == sockst.st_ino
		    && st.st_dev == sockst.st_dev)
			unlink(sockpath.c_str());
	}
	// Replies in flight get a moment to go out; then the sockets are cut.
	for (auto &r : conns)
		r.conn->stop();
	for (int i = 0; i < 200 && !conns.empty(); i++) {
		reap(conns);
		if (!conns.empty())
			usleep(10 * 1000);
	}
	for (auto &r : conns)
		r.conn->abort();
	for (auto &r : conns)
		r.thread.join();
	conns.clear();
	close(sfd);
	return 0;
}
