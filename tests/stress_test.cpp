// kelstress end to end: the program against kelfs on its fixed address,
// tcp!localhost!6663, serving generated files.
//
// The default build (chatty 8) prints one "+readfile" line per chunk on
// standard error and nothing on standard output; the chatty build prints
// everything: the tagged file contents, the hand-off traces and the reader
// entry and exit lines. The cases run one at a time (port 6663).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kelfs_runner.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPort = 6663;
constexpr const char *kAddress = "tcp!localhost!6663";
constexpr const char *kFilePath = "/n/local/var/log/messages";
constexpr int kIounit = 8192 - 24;
constexpr auto kRunDeadline = 60s;

// ---- Files -------------------------------------------------------------------

// size bytes of lines that each begin with their own byte offset,
// "@0000012345 ", then letters: from any piece of the file that holds a
// whole line start, the offset of the piece follows.
std::string
numberedlines(size_t size)
{
	std::string s;
	s.reserve(size + 128);
	for (size_t n = 0; s.size() < size; n++) {
		char head[32];
		snprintf(head, sizeof head, "@%010zu ", s.size());
		s += head;
		s.append(5 + n * 7 % 61, (char)('a' + n % 26));
		s += '\n';
	}
	s.resize(size);
	return s;
}

std::vector<std::string>
lines(const std::string &text)
{
	std::vector<std::string> v;
	size_t start = 0;
	while (start < text.size()) {
		size_t nl = text.find('\n', start);
		if (nl == std::string::npos) {
			v.push_back(text.substr(start));
			break;
		}
		v.push_back(text.substr(start, nl - start));
		start = nl + 1;
	}
	return v;
}

// ---- Processes -----------------------------------------------------------------

bool
accepting()
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(kPort);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bool ok = connect(fd, (sockaddr *)&sa, sizeof sa) == 0;
	close(fd);
	return ok;
}

// A child process with its standard error on a pipe, and its standard
// output on a pipe too or on /dev/null. Killed and reaped when it goes
// out of scope.
class Child {
public:
	Child(std::vector<std::string> argv, bool keepout)
	{
		int out[2] = {-1, -1}, err[2] = {-1, -1};
		if ((keepout && pipe2(out, O_CLOEXEC) < 0) || pipe2(err, O_CLOEXEC) < 0)
			throw std::runtime_error("pipe2 failed");
		std::vector<char *> av;
		for (auto &a : argv)
			av.push_back(a.data());
		av.push_back(nullptr);

		pid = fork();
		if (pid < 0)
			throw std::runtime_error("fork failed");
		if (pid == 0) {
			int null = open("/dev/null", O_RDWR);
			dup2(null, 0);
			dup2(keepout ? out[1] : null, 1);
			dup2(err[1], 2);
			execv(av[0], av.data());
			_exit(127);
		}
		if (keepout)
			close(out[1]);
		close(err[1]);
		outfd = out[0];
		errfd = err[0];
	}
	~Child()
	{
		kill9();
		if (outfd >= 0)
			close(outfd);
		if (errfd >= 0)
			close(errfd);
	}
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;

	void
	kill9()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			int st;
			waitpid(pid, &st, 0);
			pid = -1;
		}
	}

	// Gives the child's stderr pipe its smallest buffer: a child that
	// writes much more than that stops until the test reads.
	void
	narrowstderr()
	{
		fcntl(errfd, F_SETPIPE_SZ, 4096);
	}

	// Reads standard error, at most until the deadline, until it holds s.
	bool
	awaiterr(const std::string &s, Clock::time_point deadline)
	{
		while (err.find(s) == std::string::npos) {
			if (errfd < 0 || Clock::now() >= deadline)
				return false;
			pollfd p{errfd, POLLIN, 0};
			if (poll(&p, 1, 10) > 0 && !drain(errfd, err))
				closefd(errfd);
		}
		return true;
	}

	// Drains both pipes until they end and reaps the child; nullopt if that
	// takes past the deadline (the child is then killed).
	std::optional<int>
	finish(Clock::time_point deadline)
	{
		while (outfd >= 0 || errfd >= 0) {
			if (Clock::now() >= deadline)
				return std::nullopt;
			pollfd p[2] = {{outfd, POLLIN, 0}, {errfd, POLLIN, 0}};
			if (poll(p, 2, 10) <= 0)
				continue;
			if (p[0].revents && !drain(outfd, out))
				closefd(outfd);
			if (p[1].revents && !drain(errfd, err))
				closefd(errfd);
		}
		while (Clock::now() < deadline) {
			int st;
			pid_t r = waitpid(pid, &st, WNOHANG);
			if (r == pid) {
				pid = -1;
				return st;
			}
			std::this_thread::sleep_for(5ms);
		}
		return std::nullopt;
	}

	std::string out, err;

private:
	static bool
	drain(int fd, std::string &to)
	{
		char buf[65536];
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			return n < 0 && errno == EINTR;
		to.append(buf, n);
		return true;
	}
	static void
	closefd(int &fd)
	{
		close(fd);
		fd = -1;
	}

	pid_t pid = -1;
	int outfd = -1;
	int errfd = -1;
};

// Starts kelfs, read-only, on the root of fs at kelstress's address.
testing::AssertionResult
serve(keltest::Kelfs &fs)
{
	if (accepting())
		return testing::AssertionFailure() << "port 6663 is already in use";
	keltest::KelfsOptions opt;
	opt.writable = false;
	opt.address = kAddress;
	if (!fs.start(opt))
		return testing::AssertionFailure() << fs.error();
	return testing::AssertionSuccess();
}

// Serves content as the file kelstress reads.
testing::AssertionResult
serve(keltest::Kelfs &fs, const std::string &content)
{
	if (!fs.put(std::string(kFilePath).substr(1), content))
		return testing::AssertionFailure() << "can't write the file under " << fs.root();
	return serve(fs);
}

struct Result {
	int status = -1; // wait status
	std::string out, err;
};

// Runs a kelstress build to its end; fails the test if it outlives the deadline.
Result
runstress(const char *bin)
{
	Child c({bin}, true);
	Result r;
	auto st = c.finish(Clock::now() + kRunDeadline);
	r.out = c.out;
	r.err = c.err;
	if (!st) {
		ADD_FAILURE() << bin << " did not finish within the deadline; stderr so far:\n"
			      << r.err.substr(0, 2000);
		return r;
	}
	r.status = *st;
	return r;
}

bool
exitedwith(int st, int code)
{
	return WIFEXITED(st) && WEXITSTATUS(st) == code;
}

// ---- Trace lines --------------------------------------------------------------------

// "+readfile(%p, %d, %d) n=%d", "readfile(%p, %d, %d) iounit: %d" and
// "-readfile(%p, %d, %d) iounit: %d".
struct Trace {
	char kind; // '+', ' ' (entry) or '-'
	std::string handle;
	int j, k, n;
};

std::optional<Trace>
parsetrace(const std::string &line)
{
	Trace t{};
	char handle[64];
	int used = -1;
	const char *s = line.c_str();
	t.kind = *s == '+' || *s == '-' ? *s++ : ' ';
	int got = t.kind == '+'
			  ? sscanf(s, "readfile(%63[^,], %d, %d) n=%d%n", handle, &t.j, &t.k, &t.n, &used)
			  : sscanf(s, "readfile(%63[^,], %d, %d) iounit: %d%n", handle, &t.j, &t.k, &t.n,
				   &used);
	if (got != 4 || used != (int)strlen(s) || t.j < 0 || t.j > 4 || t.k < 0 || t.k > 4)
		return std::nullopt;
	t.handle = handle;
	return t;
}

// Checks the chunk lines of a run: every stderr line is one (besides
// those the chatty build adds), the five readers of an opener share one
// handle, each opener has its own, and each opener's chunks add up to size.
// Returns the chunk sizes of each reader in the order it read them.
std::map<std::pair<int, int>, std::vector<int>>
checkchunks(const std::string &err, size_t size, bool chatty)
{
	std::map<std::pair<int, int>, std::vector<int>> chunks;
	std::map<int, std::string> handle;
	size_t total[5] = {};
	for (const std::string &l : lines(err)) {
		auto t = parsetrace(l);
		if (!t) {
			bool known = chatty && (l == "qlock()" || l == "wokeup" || l == "unlocked");
			EXPECT_TRUE(known) << "unexpected stderr line: " << l;
			continue;
		}
		if (!chatty) {
			EXPECT_EQ(t->kind, '+') << l;
		}
		if (t->kind != '+') {
			EXPECT_EQ(t->n, kIounit) << l;
		} else {
			EXPECT_GT(t->n, 0) << l;
			EXPECT_LE(t->n, kIounit) << l;
			chunks[{t->j, t->k}].push_back(t->n);
			total[t->j] += t->n;
		}
		auto [it, fresh] = handle.emplace(t->j, t->handle);
		EXPECT_EQ(it->second, t->handle) << "opener " << t->j << " used two handles";
	}
	for (int j = 0; j < 5; j++)
		EXPECT_EQ(total[j], size) << "bytes read by opener " << j;
	std::vector<std::string> hs;
	for (auto &[j, h] : handle)
		hs.push_back(h);
	std::sort(hs.begin(), hs.end());
	EXPECT_EQ(std::unique(hs.begin(), hs.end()), hs.end()) << "two openers shared a handle";
	return chunks;
}

// ---- Default build: the file is read once by each opener ---------------------------

class StressSizes : public testing::TestWithParam<size_t> {};

TEST_P(StressSizes, EachOpenerReadsTheWholeFileAndStdoutStaysEmpty)
{
	size_t size = GetParam();
	keltest::Kelfs fs;
	ASSERT_TRUE(serve(fs, numberedlines(size)));

	Result r = runstress(KELSTRESS_BIN);
	EXPECT_TRUE(exitedwith(r.status, 0)) << "status " << r.status << "\n" << r.err.substr(0, 2000);
	EXPECT_EQ(r.out, "");
	checkchunks(r.err, size, false);
}

// Empty, one byte, exactly one chunk, one chunk and a byte, a few MiB.
INSTANTIATE_TEST_SUITE_P(Sizes, StressSizes, testing::Values(0, 1, kIounit, kIounit + 1, (size_t)3 << 20));

// ---- Chatty build: tagged contents and traces -----------------------------------------

// The offset in the file of a piece of numberedlines output, read from
// the first whole line start in it; nullopt if it holds none.
std::optional<size_t>
pieceoffset(const std::string &piece)
{
	size_t nl = piece.find('\n');
	if (nl == std::string::npos || nl + 12 > piece.size() || piece[nl + 1] != '@')
		return std::nullopt;
	size_t at = std::stoull(piece.substr(nl + 2, 10));
	if (at < nl + 1)
		return std::nullopt;
	return at - (nl + 1);
}

class StressChatty : public testing::TestWithParam<size_t> {};

TEST_P(StressChatty, TaggedOutputOfEachOpenerGivesBackTheFile)
{
	size_t size = GetParam();
	std::string content = numberedlines(size);
	keltest::Kelfs fs;
	ASSERT_TRUE(serve(fs, content));

	Result r = runstress(KELSTRESS_CHATTY_BIN);
	ASSERT_TRUE(exitedwith(r.status, 0)) << "status " << r.status << "\n" << r.err.substr(0, 2000);
	auto chunks = checkchunks(r.err, size, true);

	// Each reader's stream: its tagged lines, prefixes removed, in order.
	// A reader flushes whole lines only, so no line mixes two readers.
	std::map<std::pair<int, int>, std::string> stream;
	for (const std::string &l : lines(r.out)) {
		int j, k, used = -1;
		// The blank after the colon is matched by hand: a blank in the
		// format would also swallow blanks that begin the file's bytes.
		if (sscanf(l.c_str(), ":: %d %d:%n", &j, &k, &used) == 2 && used > 0
		    && l.compare(static_cast<size_t>(used), 1, " ") == 0 && j >= 0 && j < 5 && k >= 0
		    && k < 5) {
			stream[{j, k}] += l.substr(static_cast<size_t>(used) + 1) + "\n";
			continue;
		}
		int i;
		char what[16];
		EXPECT_TRUE(sscanf(l.c_str(), "%15[A-Za-z] _%*[a-z]: %d", what, &i) == 2 && i >= 0 && i < 5)
			<< "unexpected stdout line: " << l;
	}
	ASSERT_EQ(stream.size(), 25u) << "every reader prints at least its prefix and a newline";

	for (int j = 0; j < 5; j++) {
		// Cut each reader's stream (less its final newline) into the
		// chunks it read, and place every chunk by the offsets it carries.
		// Only the file's last chunk may be too short to carry one.
		std::vector<std::pair<size_t, std::string>> placed;
		for (int k = 0; k < 5; k++) {
			std::string s = stream[{j, k}];
			ASSERT_FALSE(s.empty());
			ASSERT_EQ(s.back(), '\n');
			s.pop_back();
			size_t at = 0;
			for (int n : chunks[{j, k}]) {
				ASSERT_LE(at + n, s.size())
					<< "reader " << j << " " << k << " printed less than it read";
				std::string piece = s.substr(at, n);
				at += n;
				placed.emplace_back(pieceoffset(piece).value_or(size - n), piece);
			}
			ASSERT_EQ(at, s.size()) << "reader " << j << " " << k << " printed more than it read";
		}
		std::sort(placed.begin(), placed.end());
		std::string whole;
		for (auto &[off, piece] : placed) {
			ASSERT_EQ(off, whole.size()) << "opener " << j << ": chunks overlap or leave a gap";
			whole += piece;
		}
		EXPECT_TRUE(whole == content) << "opener " << j << " did not give back the file";
	}
}

INSTANTIATE_TEST_SUITE_P(Sizes, StressChatty, testing::Values(0, 1, kIounit + 1, 300000));

TEST(StressTrace, HandOffsAreBarriers)
{
	keltest::Kelfs fs;
	ASSERT_TRUE(serve(fs, numberedlines(kIounit + 1)));

	Result r = runstress(KELSTRESS_CHATTY_BIN);
	ASSERT_TRUE(exitedwith(r.status, 0)) << "status " << r.status << "\n" << r.err.substr(0, 2000);

	// The main thread wakes the openers only once all five are asleep, and
	// an opener wakes its readers only once all five of them are.
	std::vector<std::string> out = lines(r.out);
	auto positions = [&](const std::string &text) {
		std::vector<size_t> at;
		for (size_t i = 0; i < out.size(); i++)
			if (out[i] == text)
				at.push_back(i);
		return at;
	};
	size_t firstwake = out.size(), laststart = 0;
	for (int j = 0; j < 5; j++) {
		auto start = positions("Start _open: " + std::to_string(j));
		auto wake = positions("Wake _open: " + std::to_string(j));
		ASSERT_EQ(start.size(), 1u);
		ASSERT_EQ(wake.size(), 1u);
		laststart = std::max(laststart, start[0]);
		firstwake = std::min(firstwake, wake[0]);

		auto rstart = positions("Start _read: " + std::to_string(j));
		auto rwake = positions("Wake _read: " + std::to_string(j));
		ASSERT_EQ(rstart.size(), 5u);
		ASSERT_EQ(rwake.size(), 5u);
		EXPECT_LT(wake[0], rstart.front()) << "opener " << j;
		EXPECT_LT(rstart.back(), rwake.front()) << "a reader of opener " << j << " woke early";
	}
	EXPECT_LT(laststart, firstwake) << "an opener woke before all five had started";

	std::vector<std::string> group;
	for (const std::string &l : lines(r.err))
		if (l == "qlock()" || l == "wokeup" || l == "unlocked")
			group.push_back(l);
	EXPECT_EQ(group, (std::vector<std::string>{"qlock()", "wokeup", "unlocked"}));

	// Every reader traces its entry and its exit once.
	std::map<std::pair<int, int>, std::string> seen;
	for (const std::string &l : lines(r.err))
		if (auto t = parsetrace(l); t && t->kind != '+')
			seen[{t->j, t->k}] += t->kind;
	EXPECT_EQ(seen.size(), 25u);
	for (auto &[jk, kinds] : seen)
		EXPECT_EQ(kinds, " -") << "reader " << jk.first << " " << jk.second;
}

// ---- Failures ---------------------------------------------------------------------------

TEST(StressFailure, NoServerEndsBeforeAnyThreadStarts)
{
	ASSERT_FALSE(accepting()) << "something listens on port 6663";
	// The chatty build traces every thread it starts: none may show.
	Result r = runstress(KELSTRESS_CHATTY_BIN);
	EXPECT_TRUE(exitedwith(r.status, 1)) << "status " << r.status;
	EXPECT_EQ(r.err, std::string("kelstress: can't mount: connect: ") + strerror(ECONNREFUSED) + "\n");
	EXPECT_EQ(r.out, "");
}

// -h is answered without dialing (nothing listens here: a dial would fail
// "can't mount"); any other argument is a usage error.
TEST(StressHelp, HelpPrintsTheUsageWithoutDialing)
{
	ASSERT_FALSE(accepting()) << "something listens on port 6663";
	for (const char *flag : {"-h", "--help"}) {
		keltest::Ran r = keltest::run(KELSTRESS_BIN, {flag});
		EXPECT_EQ(r.status, 0) << flag << r;
		EXPECT_EQ(r.out.rfind("usage: kelstress\n", 0), 0u) << r.out;
		EXPECT_EQ(r.err, "");
	}
	keltest::Ran bad = keltest::run(KELSTRESS_BIN, {"-x"});
	EXPECT_EQ(bad.status, 2) << bad;
	EXPECT_EQ(bad.out, "");
	EXPECT_EQ(bad.err.rfind("usage: kelstress\n", 0), 0u) << bad.err;
}

// The server refuses the first name, or the walk stops short of the last:
// either way the first opener that fails reports once and ends the run.
struct Missing {
	const char *name;
	const char *tree; // directories made under the root
	const char *why;  // the error text after the path
};

void
PrintTo(const Missing &m, std::ostream *os)
{
	*os << m.name;
}

class StressMissing : public testing::TestWithParam<Missing> {};

TEST_P(StressMissing, FileMissingIsReportedOnce)
{
	keltest::Kelfs fs;
	fs::create_directories(fs.path(GetParam().tree));
	ASSERT_TRUE(serve(fs));

	Result r = runstress(KELSTRESS_BIN);
	EXPECT_TRUE(exitedwith(r.status, 1)) << "status " << r.status;
	EXPECT_EQ(r.err, std::string("kelstress: can't open ") + kFilePath + ": " + GetParam().why + "\n");
	EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Walks, StressMissing,
			 testing::Values(Missing{"EmptyRoot", ".", "file does not exist"},
					 Missing{"NoFileInLog", "n/local/var/log",
						 "file not found: messages"}),
			 [](const auto &info) { return std::string(info.param.name); });

// Takes one connection at kelstress's address and relays it to kelfs on
// a unix socket. When kelfs is gone the relay resets the connection: a
// killed kelfs listening on 6663 itself would end its side first and
// leave the port in TIME_WAIT, and kelfs (which sets no SO_REUSEADDR)
// could not listen there again for a minute.
class Relay {
public:
	explicit Relay(const std::string &unixaddress)
	{
		lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		int one = 1;
		setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_port = htons(kPort);
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (bind(lfd, (sockaddr *)&sa, sizeof sa) < 0 || listen(lfd, 1) < 0)
			throw std::runtime_error(std::string("relay: listen on port 6663: ")
						 + strerror(errno));
		std::string path = unixaddress.substr(unixaddress.find('!') + 1);
		relay = std::thread([this, path] { run(path); });
	}
	~Relay()
	{
		stop = true;
		relay.join();
		for (int fd : {lfd, cfd, sfd})
			if (fd >= 0)
				close(fd);
	}

private:
	void
	run(const std::string &path)
	{
		while (!stop && cfd < 0) {
			pollfd p{lfd, POLLIN, 0};
			if (poll(&p, 1, 10) > 0)
				cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
		}
		if (cfd < 0)
			return;
		sfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un su{};
		su.sun_family = AF_UNIX;
		snprintf(su.sun_path, sizeof su.sun_path, "%s", path.c_str());
		if (connect(sfd, (sockaddr *)&su, sizeof su) < 0)
			return reset();
		while (!stop) {
			pollfd p[2] = {{cfd, POLLIN, 0}, {sfd, POLLIN, 0}};
			if (poll(p, 2, 10) <= 0)
				continue;
			if ((p[0].revents && !copy(cfd, sfd)) || (p[1].revents && !copy(sfd, cfd)))
				return;
		}
	}
	// Moves what from has to to. When either end is gone, kelstress's
	// connection is closed with a reset, which leaves no TIME_WAIT.
	bool
	copy(int from, int to)
	{
		char buf[65536];
		ssize_t n = read(from, buf, sizeof buf);
		for (ssize_t off = 0; n > 0 && off < n;) {
			ssize_t w = send(to, buf + off, n - off, MSG_NOSIGNAL);
			if (w <= 0)
				n = -1;
			else
				off += w;
		}
		if (n <= 0)
			reset();
		return n > 0;
	}
	void
	reset()
	{
		linger l{1, 0};
		setsockopt(cfd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
		close(cfd);
		cfd = -1;
	}

	int lfd = -1, cfd = -1, sfd = -1;
	std::atomic<bool> stop{false};
	std::thread relay;
};

TEST(StressFailure, ServerKilledMidRunEndsTheProgram)
{
	size_t size = (size_t)3 << 20;
	keltest::Kelfs fs;
	ASSERT_TRUE(fs.put(std::string(kFilePath).substr(1), numberedlines(size)));
	keltest::KelfsOptions opt;
	opt.writable = false;
	ASSERT_TRUE(fs.start(opt)) << fs.error();
	ASSERT_FALSE(accepting()) << "port 6663 is already in use";
	Relay relay(fs.address());

	// With its stderr pipe narrow and unread, kelstress stops after a few
	// chunk lines, long before the 5 x 385 chunks of the whole run: the
	// server surely dies while the readers still have work.
	Child stress({KELSTRESS_BIN}, false);
	stress.narrowstderr();
	ASSERT_TRUE(stress.awaiterr("+readfile(", Clock::now() + kRunDeadline)) << stress.err;
	kill(fs.pid(), SIGKILL);

	auto st = stress.finish(Clock::now() + 20s);
	ASSERT_TRUE(st) << "kelstress still runs 20 s after the server died";
	EXPECT_FALSE(exitedwith(*st, 0)) << "a failed run must not end in success";
	EXPECT_TRUE(WIFEXITED(*st)) << "kelstress died of signal " << WTERMSIG(*st);

	size_t total = 0;
	for (const std::string &l : lines(stress.err))
		if (auto t = parsetrace(l); t && t->kind == '+')
			total += t->n;
	EXPECT_LT(total, 5 * size);
	bool reported = stress.err.find("kelstress: can't read ") != std::string::npos
			|| stress.err.find("kelstress: can't open ") != std::string::npos;
	EXPECT_TRUE(reported) << stress.err.substr(stress.err.size() > 2000 ? stress.err.size() - 2000 : 0);
}

} // namespace
