// Dialing and announcing textual addresses: "tcp!host!port" (IPv4 or IPv6)
// and "unix!path". Every socket made here is close-on-exec, so a program that
// forks and execs does not hand its connections to the child.
#include "socket.h"
#include "error.h"
#include "kel.h"
#include "thread.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using kel::nowms;
constexpr int kBacklog = 32;

// The library's limit on a unix socket path, terminator included. Linux
// has room for 108 bytes, but other systems have 104, and an address that
// works here should work there too.
constexpr std::size_t kUnixPathMax = 104;
static_assert(sizeof(sockaddr_un::sun_path) >= kUnixPathMax);

// The families a tcp announce tries, in order.
constexpr int kAnnounceOrder[] = {AF_INET, AF_INET6};

constexpr unsigned long kMaxPort = 65535;

// How long a dial may take: the monotonic millisecond at which it gives up,
// or 0 for no bound.
using Deadline = int64_t;

struct addrtab {
	const char *type;
	int (*fn)(char *rest, Deadline by);
};

// Closes fd without letting close(2) disturb the errno that explains why.
void
closekeep(int fd)
{
	kel::SavedErrno keep;
	close(fd);
}

// A port given in digits must fit in 16 bits: the resolver would take
// 99999 as 99999 mod 65536 and reach somebody else. A dial has nowhere to
// go on port 0, while an announce takes it as "any free port". A name is
// left to the resolver.
bool
portok(const char *port, int announce)
{
	if (std::strspn(port, "0123456789") != std::strlen(port))
		return true;
	errno = 0;
	unsigned long n = std::strtoul(port, nullptr, 10);
	return errno == 0 && n <= kMaxPort && (n != 0 || announce);
}

// Cuts a tcp rest in place at its last '!'; returns the port, or null. The
// port is never a name with a '!' in it, while the host may be anything the
// resolver takes.
char *
get_port(char *addr, int announce)
{
	char *bang = std::strrchr(addr, '!');
	if (bang == nullptr) {
		kel_werrstr("no port provided");
		return nullptr;
	}
	*bang++ = '\0';
	if (*bang == '\0' || !portok(bang, announce)) {
		kel_werrstr("invalid port number");
		return nullptr;
	}
	return bang;
}

addrinfo *
alookup(char *host, int announce)
{
	char *port = get_port(host, announce);
	if (port == nullptr)
		return nullptr;

	// Any family: "::1", "127.0.0.1" and names of either kind. "*" stays
	// IPv4's any address, as it always was.
	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	const char *node = host;
	if (announce) {
		hints.ai_flags = AI_PASSIVE;
		if (std::strcmp(host, "*") == 0) {
			node = nullptr;
			hints.ai_family = AF_INET;
		}
	}

	addrinfo *list = nullptr;
	int r = getaddrinfo(node, port, &hints, &list);
	if (r != 0) {
		kel_werrstr("getaddrinfo: %s", gai_strerror(r));
		return nullptr;
	}
	return list;
}

int
ai_socket(const addrinfo *ai)
{
	return socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
}

// 9P is small requests and small replies; Nagle's algorithm with delayed
// acknowledgements would hold a request back for tens of milliseconds.
// A failure here costs only speed, so it is not reported.
void
nodelay(int fd)
{
	int one = 1;
	kel::SavedErrno keep;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Waits for a non-blocking connect on s to finish by the deadline; 0, or
// -1 with errno set (ETIMEDOUT when the deadline passed).
int
connectwait(int s, Deadline by)
{
	for (;;) {
		int64_t ms = by - nowms();
		if (ms <= 0) {
			errno = ETIMEDOUT;
			return -1;
		}
		struct pollfd p = {s, POLLOUT, 0};
		int n = poll(&p, 1, ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			continue; // the clock decides
		int err = 0;
		socklen_t len = sizeof err;
		if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
			return -1;
		errno = err;
		return err == 0 ? 0 : -1;
	}
}

// connect(2), bounded by the deadline when there is one: the socket is made
// non-blocking for the connect and given back blocking.
int
connectby(int s, const addrinfo *ai, Deadline by)
{
	if (by == 0)
		return connect(s, ai->ai_addr, ai->ai_addrlen);
	int fl = fcntl(s, F_GETFL);
	if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) < 0)
		return -1;
	int r = connect(s, ai->ai_addr, ai->ai_addrlen);
	if (r < 0 && errno == EINPROGRESS)
		r = connectwait(s, by);
	if (r == 0 && fcntl(s, F_SETFL, fl) < 0)
		r = -1;
	return r;
}

int
dial_tcp(char *host, Deadline by)
{
	addrinfo *list = alookup(host, 0);
	if (list == nullptr)
		return -1;

	int fd = -1;
	for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
		int s = ai_socket(ai);
		if (s < 0) {
			kel_werrstr("socket: %s", std::strerror(errno));
			continue;
		}
		if (connectby(s, ai, by) == 0) {
			fd = s;
			break;
		}
		if (errno == ETIMEDOUT && by != 0)
			kel_werrstr("timed out");
		else
			kel_werrstr("connect: %s", std::strerror(errno));
		closekeep(s);
		if (by != 0 && nowms() >= by)
			break;
	}
	{
		kel::SavedErrno keep;
		freeaddrinfo(list);
	}
	if (fd >= 0)
		nodelay(fd);
	return fd;
}

// A listening socket bound to ai, or -1.
int
listen_on(const addrinfo *ai)
{
	int s = ai_socket(ai);
	if (s < 0)
		return -1;
	if (bind(s, ai->ai_addr, ai->ai_addrlen) < 0 || listen(s, kBacklog) < 0) {
		closekeep(s);
		return -1;
	}
	return s;
}

int
announce_tcp(char *host, Deadline)
{
	addrinfo *list = alookup(host, 1);
	if (list == nullptr)
		return -1;

	// A name with addresses of both families listens on its IPv4 one, where
	// it always has, so that clients which dial that address still reach it.
	int fd = -1;
	for (int family : kAnnounceOrder) {
		for (addrinfo *ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
			if (ai->ai_family == family)
				fd = listen_on(ai);
		}
	}
	{
		kel::SavedErrno keep;
		freeaddrinfo(list);
	}
	return fd;
}

// Fills sa for path and makes the socket. A path that does not fit with
// its terminator is refused rather than cut, which would name another file.
// An empty path names no file at all (Linux would bind it to an anonymous
// address nobody can dial), so it is refused as missing.
int
sock_unix(const char *path, sockaddr_un *sa, socklen_t *salen)
{
	std::size_t len = std::strlen(path);
	if (len >= kUnixPathMax) {
		kel_werrstr("unix socket path too long");
		return -1;
	}
	if (len == 0) {
		errno = ENOENT;
		return -1;
	}
	*sa = sockaddr_un{};
	sa->sun_family = AF_UNIX;
	std::memcpy(sa->sun_path, path, len);
	*salen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);

	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	return fd < 0 ? -1 : fd;
}

int
dial_unix(char *path, Deadline)
{
	sockaddr_un sa;
	socklen_t salen;
	int fd = sock_unix(path, &sa, &salen);
	if (fd < 0)
		return -1;
	if (connect(fd, reinterpret_cast<sockaddr *>(&sa), salen) < 0) {
		closekeep(fd);
		return -1;
	}
	return fd;
}

// True when a server still accepts connections on the socket sa names. A
// full backlog (EAGAIN) is a live server too; only a refused connect
// shows that nobody listens any more.
bool
listened(const sockaddr_un &sa, socklen_t salen)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return true; // cannot tell: leave it
	bool live = connect(fd, reinterpret_cast<const sockaddr *>(&sa), salen) == 0
		    || (errno != ECONNREFUSED && errno != ENOENT); // ENOENT: gone meanwhile
	close(fd);
	return live;
}

// Clears the way for bind: a socket left behind by a server that has gone
// is removed, but one a live server listens on, and any other file, are
// left alone; the announce then fails as if the address were taken.
int
clearsocket(const char *path, const sockaddr_un &sa, socklen_t salen)
{
	struct stat st;
	if (lstat(path, &st) < 0)
		return 0; // nothing there, or bind will say why
	if (!S_ISSOCK(st.st_mode) || listened(sa, salen)) {
		errno = EADDRINUSE;
		return -1;
	}
	unlink(path);
	return 0;
}

int
announce_unix(char *path, Deadline)
{
	// A server writing to clients that hang up wants EPIPE, not death.
	signal(SIGPIPE, SIG_IGN);

	sockaddr_un sa;
	socklen_t salen;
	int fd = sock_unix(path, &sa, &salen);
	if (fd < 0)
		return -1;

	int one = 1;
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 || clearsocket(path, sa, salen) < 0
	    || bind(fd, reinterpret_cast<sockaddr *>(&sa), salen) < 0) {
		closekeep(fd);
		return -1;
	}
	{
		kel::SavedErrno keep;
		chmod(path, 0700);
	}
	if (listen(fd, kBacklog) < 0) {
		closekeep(fd);
		return -1;
	}
	return fd;
}

constexpr addrtab kDialTab[] = {
	{"tcp", dial_tcp},
	{"unix", dial_unix},
	{nullptr, nullptr},
};

constexpr addrtab kAnnounceTab[] = {
	{"tcp", announce_tcp},
	{"unix", announce_unix},
	{nullptr, nullptr},
};

int
lookup(const char *address, const addrtab *tab, Deadline by = 0)
{
	if (address == nullptr) {
		kel_werrstr("no address type defined");
		return -1;
	}
	char *copy = kel_estrdup(address);
	int fd = -1;
	char *bang = std::strchr(copy, '!');
	if (bang == nullptr)
		kel_werrstr("no address type defined");
	else {
		*bang = '\0';
		const addrtab *t = tab;
		while (t->type != nullptr && std::strcmp(t->type, copy) != 0)
			t++;
		if (t->type == nullptr)
			kel_werrstr("unsupported address type");
		else
			fd = t->fn(bang + 1, by);
	}
	{
		kel::SavedErrno keep;
		std::free(copy);
	}
	return fd;
}

} // namespace

int
kel_dial(const char *address)
{
	return lookup(address, kDialTab);
}

int
kel_announce(const char *address)
{
	return lookup(address, kAnnounceTab);
}

namespace kel {

int
dialtimeout(const char *address, int32_t ms)
{
	return lookup(address, kDialTab, ms > 0 ? nowms() + ms : 0);
}

} // namespace kel
