// Dialing and announcing: address parsing, tcp on loopback, unix sockets in
// a temporary directory, and the files that announcing must never delete.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kel.h"

namespace {

namespace fs = std::filesystem;

// A descriptor closed on scope exit.
struct Fd {
	// Negative means that nothing is held, so the result of a failed call can be wrapped without a
	// check.
	int fd;
	explicit Fd(int f = -1) : fd(f) {}
	~Fd()
	{
		if (fd >= 0)
			close(fd);
	}
	// A copy would close the same number twice, and by the second time it could belong to another
	// descriptor.
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it on scope exit.
struct TempDir {
	// Stays empty when mkdtemp fails; the destructor then removes nothing.
	std::string path;
	TempDir()
	{
		// mkdtemp writes the final name over the X's, so it needs a buffer of its own that can be
		// modified.
		std::string tmpl = (fs::temp_directory_path() / "kelsockXXXXXX").string();
		if (mkdtemp(tmpl.data()) != nullptr)
			path = tmpl;
	}
	~TempDir()
	{
		// With an error code remove_all reports a failed removal here instead of throwing out of a
		// destructor.
		std::error_code ec;
		if (!path.empty())
			fs::remove_all(path, ec);
	}
	std::string
	operator/(const std::string &name) const
	{
		return path + "/" + name;
	}
};

// The result of one dial or announce with the error text read at once,
// before anything else can change errno.
struct Outcome {
	// Not closed by this struct: the tests hand it to an Fd right after the call.
	int fd;
	std::string err;
};

// The text is fetched after a success too, but says something about this call only when fd is -1.
Outcome
dial(const std::string &addr)
{
	int fd = kel_dial(addr.c_str());
	return {fd, kel_errbuf()};
}

Outcome
announce(const std::string &addr)
{
	int fd = kel_announce(addr.c_str());
	return {fd, kel_errbuf()};
}

// Waits at most ms for a connection, so that one that never comes fails the test instead of
// hanging it. Returns -1 on a timeout or an error, otherwise a descriptor that the caller must
// close.
int
accept_within(int listener, int ms = 10000)
{
	pollfd p{listener, POLLIN, 0};
	if (poll(&p, 1, ms) != 1)
		return -1;
	return accept(listener, nullptr, nullptr);
}

// Sends one byte each way between the ends of a connection.
void
exchange(int a, int b)
{
	// The one variable is sent, overwritten by each read and sent back, so the final comparison
	// covers both directions. A failed ASSERT leaves only this function; the calling test goes on.
	char c = 'k';
	ASSERT_EQ(write(a, &c, 1), 1);
	// Polling first bounds the wait, as the read alone would block for good if the byte got lost.
	pollfd p{b, POLLIN, 0};
	ASSERT_EQ(poll(&p, 1, 10000), 1);
	ASSERT_EQ(read(b, &c, 1), 1);
	ASSERT_EQ(write(b, &c, 1), 1);
	p = {a, POLLIN, 0};
	ASSERT_EQ(poll(&p, 1, 10000), 1);
	ASSERT_EQ(read(a, &c, 1), 1);
	EXPECT_EQ(c, 'k');
}

// The descriptor must be open: for a bad one fcntl returns -1, which has the FD_CLOEXEC bit set as
// well. The tests therefore check it first.
bool
cloexec(int fd)
{
	return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// The structure starts zeroed, so if getsockname fails the family and port read as 0.
sockaddr_in
local_address(int fd)
{
	sockaddr_in sa{};
	socklen_t len = sizeof sa;
	getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
	return sa;
}

// Tells the tests which port the kernel chose after an announce on port 0. sin_port is in network
// order, hence ntohs.
std::string
port_of(int fd)
{
	return std::to_string(ntohs(local_address(fd).sin_port));
}

// The resolver's own text for a tcp host and port that it refuses.
std::string
resolver_error(const char *host, const char *port)
{
	addrinfo hints{}, *list = nullptr;
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	// The expected text is asked of the resolver at run time, since its wording and error code
	// differ between systems. The list may be freed only when the call succeeded.
	int r = getaddrinfo(host, port, &hints, &list);
	if (r == 0) {
		freeaddrinfo(list);
		// A marker instead of an error, so that a mismatch in the test shows that the resolver
		// took the pair.
		return "(resolver accepted it)";
	}
	return std::string("getaddrinfo: ") + gai_strerror(r);
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string
slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

// ---- Addresses --------------------------------------------------------------

TEST(Address, MalformedAddressesAreRefusedByBoth)
{
	struct Case {
		const char *address;
		std::string error;
	};
	// The type ends at the first '!' and the port needs a second one: "tcp!" has no port, while
	// "tcp!!" has an empty one, which is invalid. Taken modulo 65536, 65536 would turn into port 0
	// and 99999 into 34463.
	const std::vector<Case> cases = {
		{"", "no address type defined"},
		{"tcp", "no address type defined"},
		{"localhost:6663", "no address type defined"},
		{"TCP!127.0.0.1!6663", "unsupported address type"},
		{"Unix!/tmp/x", "unsupported address type"},
		{"udp!127.0.0.1!6663", "unsupported address type"},
		{"!127.0.0.1!6663", "unsupported address type"},
		{"tcp!127.0.0.1", "no port provided"},
		{"tcp!", "no port provided"},
		{"tcp!127.0.0.1!", "invalid port number"},
		{"tcp!!", "invalid port number"},
		{"tcp!127.0.0.1!no-such-service-kel", resolver_error("127.0.0.1", "no-such-service-kel")},
		// The port begins after the last '!'; all in front of it is the host.
		{"tcp!127.0.0.1!6663!x", resolver_error("127.0.0.1!6663", "x")},
		// A port in digits is never taken modulo 65536.
		{"tcp!127.0.0.1!65536", "invalid port number"},
		{"tcp!127.0.0.1!99999", "invalid port number"},
		{"tcp!127.0.0.1!99999999999999999999999", "invalid port number"},
	};
	for (const Case &c : cases) {
		for (bool ann : {false, true}) {
			SCOPED_TRACE(std::string(ann ? "announce " : "dial ") + c.address);
			// A writable copy with its terminator, so that the comparison after the call can tell
			// whether the parser cut or changed the caller's string.
			std::vector<char> addr(c.address, c.address + std::strlen(c.address) + 1);
			int fd = ann ? kel_announce(addr.data()) : kel_dial(addr.data());
			std::string err = kel_errbuf();
			// Closes the descriptor should a malformed address be accepted after all.
			Fd guard(fd);
			EXPECT_EQ(fd, -1);
			EXPECT_EQ(err, c.error);
			EXPECT_STREQ(addr.data(), c.address);
		}
	}
}

// ---- tcp --------------------------------------------------------------------

TEST(Tcp, DialReachesAnnouncedPort)
{
	struct Case {
		const char *announce;
		in_addr_t bound;
	};
	// Port 0 lets the kernel pick a free port, which keeps the test clear of ports in use; port_of
	// then supplies the real number to dial.
	for (const Case c :
	     {Case{"tcp!127.0.0.1!0", htonl(INADDR_LOOPBACK)}, Case{"tcp!*!0", htonl(INADDR_ANY)}}) {
		SCOPED_TRACE(c.announce);
		Outcome a = announce(c.announce);
		Fd listener(a.fd);
		ASSERT_GE(a.fd, 0) << a.err;
		EXPECT_TRUE(cloexec(a.fd));
		EXPECT_EQ(local_address(a.fd).sin_family, AF_INET);
		EXPECT_EQ(local_address(a.fd).sin_addr.s_addr, c.bound);

		// The listener is IPv4 only. Where localhost also resolves to ::1, dial has to get past
		// that address to 127.0.0.1.
		for (const char *host : {"127.0.0.1", "localhost"}) {
			SCOPED_TRACE(host);
			Outcome d = dial(std::string("tcp!") + host + "!" + port_of(a.fd));
			Fd conn(d.fd);
			ASSERT_GE(d.fd, 0) << d.err;
			Fd server(accept_within(a.fd));
			ASSERT_GE(server.fd, 0);
			exchange(conn.fd, server.fd);
			EXPECT_TRUE(cloexec(d.fd));
			// Starts at 0 so that only the socket's own setting can make it nonzero.
			int nodelay = 0;
			socklen_t len = sizeof nodelay;
			ASSERT_EQ(getsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
			EXPECT_NE(nodelay, 0);
		}
	}
}

// Nobody can be dialed on port 0, while announcing there takes any free port.
TEST(Tcp, PortZeroIsRefusedByDialOnly)
{
	Outcome d = dial("tcp!127.0.0.1!0");
	Fd conn(d.fd);
	EXPECT_EQ(d.fd, -1);
	EXPECT_EQ(d.err, "invalid port number");
	Outcome a = announce("tcp!127.0.0.1!0");
	Fd listener(a.fd);
	ASSERT_GE(a.fd, 0) << a.err;
	EXPECT_NE(port_of(a.fd), "0");
}

TEST(Tcp, DialClosedPortIsRefused)
{
	std::string port;
	{
		// The port was free a moment ago and the listener is closed at the end of this block, so
		// most likely nothing listens on it when it is dialed.
		Fd listener(kel_announce("tcp!127.0.0.1!0"));
		ASSERT_GE(listener.fd, 0);
		port = port_of(listener.fd);
	}
	Outcome d = dial("tcp!127.0.0.1!" + port);
	Fd guard(d.fd);
	EXPECT_EQ(d.fd, -1);
	// A tcp failure carries the name of the failing call in front; the unix cases below expect the
	// bare system text.
	EXPECT_EQ(d.err, std::string("connect: ") + std::strerror(ECONNREFUSED));
}

// ---- tcp over IPv6 -----------------------------------------------------------

// True when this machine can bind ::1; the IPv6 cases skip otherwise.
bool
have_ipv6_loopback()
{
	// Creating the socket is not enough, as a system may support IPv6 without having ::1
	// configured. The port stays 0, so the bind can't collide with one in use.
	Fd s(socket(AF_INET6, SOCK_STREAM, 0));
	sockaddr_in6 sa{};
	sa.sin6_family = AF_INET6;
	sa.sin6_addr = in6addr_loopback;
	return s.fd >= 0 && bind(s.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
}

// A host name that resolves to ::1 here, or empty.
std::string
ipv6_loopback_name()
{
	// The names differ between systems, so the first that gives ::1 wins.
	for (const char *name : {"ip6-localhost", "ip6-loopback", "localhost6", "localhost"}) {
		addrinfo hints{}, *list = nullptr;
		// Asking for IPv6 alone is what makes the cast to sockaddr_in6 below valid for every
		// entry.
		hints.ai_family = AF_INET6;
		hints.ai_socktype = SOCK_STREAM;
		if (getaddrinfo(name, nullptr, &hints, &list) != 0)
			continue;
		bool loop = false;
		for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
			auto *sa = reinterpret_cast<sockaddr_in6 *>(ai->ai_addr);
			loop = loop || IN6_IS_ADDR_LOOPBACK(&sa->sin6_addr);
		}
		// Freed ahead of the return, so that neither way out of the loop body leaks the list.
		freeaddrinfo(list);
		if (loop)
			return name;
	}
	return "";
}

std::string
port6_of(int fd)
{
	sockaddr_in6 sa{};
	socklen_t len = sizeof sa;
	getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
	// An EXPECT because gtest's ASSERT macros return without a value and can't be used in a
	// function that returns a string.
	EXPECT_EQ(sa.sin6_family, AF_INET6);
	return std::to_string(ntohs(sa.sin6_port));
}

TEST(Tcp6, LiteralAndNameReachAnnouncedPort)
{
	if (!have_ipv6_loopback())
		GTEST_SKIP() << "no IPv6 loopback on this machine";
	// Since '!' separates the parts, the colons of an IPv6 literal need no brackets: the host here
	// is "::1" and the port "0".
	Outcome a = announce("tcp!::1!0");
	Fd listener(a.fd);
	ASSERT_GE(a.fd, 0) << a.err;
	EXPECT_TRUE(cloexec(a.fd));
	std::string port = port6_of(a.fd);

	// The short and the long spelling of the same address must both reach the listener; a name is
	// added only where one resolves to ::1.
	std::vector<std::string> hosts = {"::1", "0:0:0:0:0:0:0:1"};
	if (std::string name = ipv6_loopback_name(); !name.empty())
		hosts.push_back(name);
	for (const std::string &host : hosts) {
		SCOPED_TRACE(host);
		Outcome d = dial("tcp!" + host + "!" + port);
		Fd conn(d.fd);
		ASSERT_GE(d.fd, 0) << d.err;
		Fd server(accept_within(a.fd));
		ASSERT_GE(server.fd, 0);
		exchange(conn.fd, server.fd);
		int nodelay = 0;
		socklen_t len = sizeof nodelay;
		ASSERT_EQ(getsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
		EXPECT_NE(nodelay, 0);
	}
	// The IPv4 loopback is another address: nothing listens there.
	Outcome v4 = dial("tcp!127.0.0.1!" + port);
	Fd guard(v4.fd);
	EXPECT_EQ(v4.fd, -1);
	EXPECT_EQ(v4.err, std::string("connect: ") + std::strerror(ECONNREFUSED));
}

TEST(Tcp6, HostNameOfIpv6LoopbackIsAnnouncedAndDialed)
{
	if (!have_ipv6_loopback())
		GTEST_SKIP() << "no IPv6 loopback on this machine";
	std::string name = ipv6_loopback_name();
	if (name.empty())
		GTEST_SKIP() << "no host name resolves to ::1 here";
	Outcome a = announce("tcp!" + name + "!0");
	Fd listener(a.fd);
	ASSERT_GE(a.fd, 0) << a.err;
	// port_of reads an IPv4 structure, yet works here because sin_port and sin6_port lie at the
	// same offset.
	Outcome d = dial("tcp!" + name + "!" + port_of(a.fd));
	Fd conn(d.fd);
	ASSERT_GE(d.fd, 0) << d.err;
	Fd server(accept_within(a.fd));
	ASSERT_GE(server.fd, 0);
	exchange(conn.fd, server.fd);
}

// ---- unix -------------------------------------------------------------------

TEST(Unix, AnnounceAndDialRoundTrip)
{
	TempDir dir;
	ASSERT_FALSE(dir.path.empty());
	std::string path = dir / "kelfs.sock";

	Outcome a = announce("unix!" + path);
	Fd listener(a.fd);
	ASSERT_GE(a.fd, 0) << a.err;
	EXPECT_TRUE(cloexec(a.fd));

	// lstat looks at the path itself, where stat would follow a link. The 07777 mask takes in the
	// setuid, setgid and sticky bits, so the mode must be exactly 0700.
	struct stat st;
	ASSERT_EQ(lstat(path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0700u);

	// Serving unix clients, a write to one that hung up must not kill us.
	struct sigaction sa {};
	// A null new action only queries the disposition. It belongs to the whole process, and is
	// looked at after the announce that is expected to set it.
	ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
	EXPECT_EQ(sa.sa_handler, SIG_IGN);

	Outcome d = dial("unix!" + path);
	Fd conn(d.fd);
	ASSERT_GE(d.fd, 0) << d.err;
	EXPECT_TRUE(cloexec(d.fd));
	Fd server(accept_within(a.fd));
	ASSERT_GE(server.fd, 0);
	exchange(conn.fd, server.fd);
}

TEST(Unix, AnnounceReplacesStaleSocket)
{
	TempDir dir;
	std::string addr = "unix!" + (dir / "s");
	{
		// Closing a bound unix socket does not remove its file, so the end of this block leaves a
		// stale socket for the second announce to find.
		Fd first(kel_announce(addr.c_str()));
		ASSERT_GE(first.fd, 0);
	}
	Outcome a = announce(addr);
	Fd listener(a.fd);
	ASSERT_GE(a.fd, 0) << a.err;
	// Getting through by path shows that the file now leads to the new listener and not to the
	// dead one.
	Fd conn(kel_dial(addr.c_str()));
	ASSERT_GE(conn.fd, 0);
	Fd server(accept_within(a.fd));
	ASSERT_GE(server.fd, 0);
}

// Whatever else sits at the path is the user's: the announce fails as if
// the address were taken and the file stays exactly as it was.
TEST(Unix, AnnounceNeverDeletesOtherFiles)
{
	TempDir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string target = dir / "target";
	{
		// The temporary stream is closed at the end of the statement, so the contents are on file
		// before any case runs.
		std::ofstream(target) << "precious data\n";
	}

	struct Case {
		const char *name;
		// Creates the obstacle at path; only the symlink case uses target. The lambdas capture
		// nothing, which lets them convert to a plain function pointer.
		void (*make)(const std::string &path, const std::string &target);
		mode_t type;
	};
	const Case cases[] = {
		{"regular",
		 [](const std::string &p, const std::string &) { std::ofstream(p) << "precious data\n"; },
		 S_IFREG},
		{"empty", [](const std::string &p, const std::string &) { std::ofstream{p}; }, S_IFREG},
		{"directory", [](const std::string &p, const std::string &) { mkdir(p.c_str(), 0755); },
		 S_IFDIR},
		{"fifo", [](const std::string &p, const std::string &) { mkfifo(p.c_str(), 0600); }, S_IFIFO},
		{"symlink",
		 [](const std::string &p, const std::string &t) { (void)symlink(t.c_str(), p.c_str()); },
		 S_IFLNK},
		{"dangling",
		 [](const std::string &p, const std::string &) { (void)symlink("nowhere", p.c_str()); },
		 S_IFLNK},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string path = dir / c.name;
		c.make(path, target);
		// Only regular files are read back: opening a fifo for reading would block for want of a
		// writer.
		std::string before = c.type == S_IFREG ? slurp(path) : "";

		Outcome a = announce("unix!" + path);
		Fd guard(a.fd);
		EXPECT_EQ(a.fd, -1);
		EXPECT_EQ(a.err, std::strerror(EADDRINUSE));

		struct stat st;
		// The link itself must survive, and stat would fail on the dangling one, so this has to be
		// lstat.
		ASSERT_EQ(lstat(path.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & S_IFMT, c.type);
		if (c.type == S_IFREG) {
			EXPECT_EQ(slurp(path), before);
		}
	}
	// The symlink case points here, so this also catches an announce that wrote or deleted through
	// the link.
	EXPECT_EQ(slurp(target), "precious data\n");
}

// The library's limit is 104 bytes with the terminator: 103 characters
// work, 104 are refused and never cut to a shorter path.
TEST(Unix, PathLimit)
{
	TempDir dir;
	ASSERT_FALSE(dir.path.empty());
	// Leaves room for the slash and at least one letter. Without it the unsigned subtraction below
	// could wrap to a huge length.
	ASSERT_LT(dir.path.size() + 1, 103u);
	// For a directory path of 18 characters this adds a slash and 84 letters: 18 + 1 + 84 = 103.
	std::string longest = dir.path + "/" + std::string(103 - dir.path.size() - 1, 'a');
	ASSERT_EQ(longest.size(), 103u);

	Outcome a = announce("unix!" + longest);
	Fd listener(a.fd);
	ASSERT_GE(a.fd, 0) << a.err;
	// Succeeds without an accept, since the connection just waits in the listener's queue.
	Outcome d = dial("unix!" + longest);
	Fd conn(d.fd);
	EXPECT_GE(d.fd, 0) << d.err;

	// Also 103 characters, but with another letter, as the path above already exists. The refused
	// paths are 104 and 303 long and both begin with this one, so cutting either to the limit
	// would create exactly this file.
	std::string cut = dir.path + "/" + std::string(103 - dir.path.size() - 1, 'b');
	for (const std::string &tooLong : {cut + "b", cut + std::string(200, 'b')}) {
		SCOPED_TRACE(tooLong.size());
		for (bool ann : {false, true}) {
			Outcome o = ann ? announce("unix!" + tooLong) : dial("unix!" + tooLong);
			Fd guard(o.fd);
			EXPECT_EQ(o.fd, -1);
			EXPECT_EQ(o.err, "unix socket path too long");
		}
		struct stat st;
		EXPECT_NE(lstat(cut.c_str(), &st), 0) << "a cut path was bound";
	}
}

TEST(Unix, DialWhereNothingListens)
{
	TempDir dir;
	ASSERT_FALSE(dir.path.empty());
	std::string stale = dir / "stale";
	{
		// Announced and closed at once, which leaves a socket file that nobody serves.
		Fd s(kel_announce(("unix!" + stale).c_str()));
		ASSERT_GE(s.fd, 0);
	}
	std::string plain = dir / "plain";
	std::ofstream(plain) << "x";

	struct Case {
		std::string path;
		int err;
	};
	// A file that is there but has no listener refuses the connection, whether it is a stale
	// socket or a plain file; only a missing or empty path gives ENOENT.
	const Case cases[] = {
		{dir / "absent", ENOENT},
		{stale, ECONNREFUSED},
		{plain, ECONNREFUSED},
		{"", ENOENT},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		Outcome d = dial("unix!" + c.path);
		Fd guard(d.fd);
		EXPECT_EQ(d.fd, -1);
		EXPECT_EQ(d.err, std::strerror(c.err));
	}
	// An empty path names no file to announce on either.
	Outcome a = announce("unix!");
	Fd guard(a.fd);
	EXPECT_EQ(a.fd, -1);
	EXPECT_EQ(a.err, std::strerror(ENOENT));
}

} // namespace
