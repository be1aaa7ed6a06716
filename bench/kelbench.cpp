// kelbench: the speed table of make bench. Each figure is printed beside a
// floor measured in the same run, and the ratio of the two is what to
// compare across runs and machines, since this machine is shared and its
// raw rates swing with the load.
//
// 	kelbench [-r rounds] [-t seconds] [-f filter]
//
// -f keeps the rows whose figure's name holds filter, with their floors.
//
// The floors are raw sockets against kelcanned (bench/canned.cpp), a
// responder that answers with pre-encoded replies: a ping-pong, one request
// at a time, and a stream that keeps 25 requests in flight. The figures are
// the library against the same responder, so that only the client is
// measured, and against kelfs, the whole stack; raw sockets against kelfs
// measure kelfs alone. Every measurement runs once a round, in the same
// order; a rate is the median over the rounds, and a ratio the median of
// the rounds' own ratios, so a figure and its floor meet the same load.
// Everything runs over loopback tcp.
//
// Nothing here is asserted: a measurement that fails prints why and shows
// no figure. A watchdog ends the run (and the servers) should one hang.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../libkel/codec.h"
#include "kel.h"

namespace {

using kel::getle;
using kel::putle;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBigFile = 64 << 20;   // the sequential reads
constexpr int64_t kStressFile = 4 << 20; // each handle of the 5 x 5 pattern
constexpr int32_t kSmall = 16;           // bytes of a small read
constexpr int32_t kChunk = 1 << 20;      // bytes of one sequential kel_pread
constexpr uint32_t kIounit8K = KEL_MSIZE - KEL_IOHDRSZ;
constexpr uint32_t kBigMsize = 1 << 20;
constexpr uint32_t kIounit1M = kBigMsize - KEL_IOHDRSZ;
constexpr int kWindow = 25;     // requests a raw stream keeps in flight
constexpr int kReadWindow = 32; // Treads one large kel_pread keeps in flight
constexpr int kBigReaders = 8;  // 1 MiB Treads a raw stream keeps in flight
constexpr int kPairs = 25;      // raw connections of the many-threads floor
constexpr unsigned kStuckSeconds = 60;

// ---- Servers and the watchdog ----------------------------------------------

volatile sig_atomic_t childpids[2] = {-1, -1};

void
onalarm(int)
{
	const char msg[] = "kelbench: a measurement is stuck; giving up\n";
	(void)!write(2, msg, sizeof msg - 1);
	for (auto pid : childpids)
		if (pid > 0)
			kill(pid, SIGKILL);
	_exit(2);
}

// A server program run for the whole bench, its output in a log file. It
// says "NAME: listening on ADDRESS" when it accepts.
class Server {
public:
	Server(int slot, std::string log) : slot_(slot), log_(std::move(log)) {}
	~Server() { stop(); }
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	std::string start(const std::vector<std::string> &argv);
	void stop();
	std::string address;

private:
	int slot_;
	std::string log_;
	pid_t pid_ = -1;
};

std::string
Server::start(const std::vector<std::string> &argv)
{
	stop();
	pid_t parent = getpid();
	pid_ = fork();
	if (pid_ < 0)
		return std::string("fork: ") + strerror(errno);
	if (pid_ == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent)
			_exit(1);
		FILE *f = freopen(log_.c_str(), "w", stderr);
		if (f == nullptr)
			_exit(1);
		std::vector<char *> args;
		for (const auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	childpids[slot_] = pid_;
	const std::string mark = ": listening on ";
	auto deadline = Clock::now() + std::chrono::seconds(10);
	while (Clock::now() < deadline) {
		std::ifstream in(log_);
		std::string line;
		while (std::getline(in, line)) {
			auto at = line.find(mark);
			if (at != std::string::npos) {
				address = line.substr(at + mark.size());
				return "";
			}
		}
		if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
			pid_ = -1;
			childpids[slot_] = -1;
			std::ifstream again(log_);
			std::getline(again, line);
			return argv[0] + " exited: " + line;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	stop();
	return argv[0] + " did not listen within 10 s";
}

void
Server::stop()
{
	if (pid_ <= 0)
		return;
	kill(pid_, SIGTERM);
	auto deadline = Clock::now() + std::chrono::seconds(5);
	while (waitpid(pid_, nullptr, WNOHANG) == 0) {
		if (Clock::now() > deadline) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	pid_ = -1;
	childpids[slot_] = -1;
}

// ---- A measurement's outcome ------------------------------------------------

// A rate, or NaN with why set.
struct Rate {
	double value = NAN;
	std::string why;
};

Rate
failed(std::string why)
{
	return {NAN, std::move(why)};
}

double
seconds(Clock::time_point since)
{
	return std::chrono::duration<double>(Clock::now() - since).count();
}

double
mib(int64_t bytes, double secs)
{
	return static_cast<double>(bytes) / (1 << 20) / secs;
}

// ---- Raw sockets -----------------------------------------------------------

// A connection that speaks 9P with pre-encoded requests and counts the
// replies, with nothing of the library on the timed path.
class RawConn {
public:
	~RawConn()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	std::string open(const std::string &address, const std::string &path, uint32_t msize = KEL_MSIZE);
	Rate pingpong(uint32_t count, double secs);
	Rate stream(uint32_t count, int window, double secs);

private:
	std::string rpc(Fcall &t, Fcall *r);
	bool sendall(const uint8_t *p, size_t n);
	std::vector<uint8_t> tread(uint32_t count, int tags);
	int take(uint32_t count, std::vector<uint16_t> *tags, std::string *why);

	int fd_ = -1;
	std::vector<uint8_t> in_ = std::vector<uint8_t>(2 << 20); // a 1 MiB reply and the next one's start
	size_t have_ = 0;
};

bool
RawConn::sendall(const uint8_t *p, size_t n)
{
	while (n > 0) {
		ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		p += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

// Setup only: through the library's codec and framing.
std::string
RawConn::rpc(Fcall &t, Fcall *r)
{
	uint8_t out[KEL_MSIZE], in[KEL_MSIZE];
	KelMsg m = kel_message(out, sizeof out, KEL_PACK);
	uint32_t n = kel_fcall2msg(&m, &t);
	if (n == 0 || !sendall(out, n))
		return "can't send setup request";
	KelMsg rm = kel_message(in, sizeof in, KEL_UNPACK);
	if (kel_recvmsg(fd_, &rm) == 0 || kel_msg2fcall(&rm, r) == 0)
		return "no reply to setup request";
	if (r->type == Rerror) {
		std::string why = r->ename ? r->ename : "";
		kel_freefcall(r);
		return "setup refused: " + why;
	}
	return r->type == t.type + 1 ? "" : "setup reply of the wrong type";
}

// Version, attach, walk to path and open it as fid 2.
std::string
RawConn::open(const std::string &address, const std::string &path, uint32_t msize)
{
	fd_ = kel_dial(address.c_str());
	if (fd_ < 0)
		return std::string("dial: ") + kel_errbuf();
	Fcall t{}, r{};
	t.type = Tversion;
	t.tag = KEL_NOTAG;
	t.msize = msize;
	t.version = const_cast<char *>(KEL_VERSION);
	std::string why = rpc(t, &r);
	kel_freefcall(&r);
	if (!why.empty())
		return why;
	t = Fcall{};
	t.type = Tattach;
	t.fid = 1;
	t.afid = KEL_NOFID;
	t.uname = const_cast<char *>("bench");
	t.aname = const_cast<char *>("");
	if (!(why = rpc(t, &r)).empty())
		return why;
	t = Fcall{};
	t.type = Twalk;
	t.fid = 1;
	t.newfid = 2;
	std::string name = path.substr(path.find_first_not_of('/'));
	t.nwname = 1;
	t.wname[0] = name.data();
	if (!(why = rpc(t, &r)).empty())
		return why;
	t = Fcall{};
	t.type = Topen;
	t.fid = 2;
	t.mode = KEL_OREAD;
	return rpc(t, &r);
}

// tags Treads of count bytes at offset 0 on fid 2, tagged 0 to tags-1.
std::vector<uint8_t>
RawConn::tread(uint32_t count, int tags)
{
	std::vector<uint8_t> all;
	for (int i = 0; i < tags; i++) {
		uint8_t m[23] = {23, 0, 0, 0, Tread, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
		putle<uint16_t>(m + 5, static_cast<uint16_t>(i));
		putle<uint32_t>(m + 19, count);
		all.insert(all.end(), m, m + sizeof m);
	}
	return all;
}

// Reads what has arrived and takes every whole Rread of count bytes,
// noting its tag. Returns how many, or -1 with why set.
int
RawConn::take(uint32_t count, std::vector<uint16_t> *tags, std::string *why)
{
	for (;;) {
		ssize_t n = recv(fd_, in_.data() + have_, in_.size() - have_, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			*why = n == 0 ? "connection closed" : strerror(errno);
			return -1;
		}
		have_ += static_cast<size_t>(n);
		break;
	}
	size_t at = 0;
	int got = 0;
	while (have_ - at >= 11) {
		const uint8_t *m = &in_[at];
		uint32_t size = getle<uint32_t>(m);
		if (m[4] != Rread || size != 11 + count || getle<uint32_t>(m + 7) != count) {
			*why = "unexpected reply";
			return -1;
		}
		if (have_ - at < size)
			break;
		tags->push_back(getle<uint16_t>(m + 5));
		at += size;
		got++;
	}
	std::memmove(in_.data(), in_.data() + at, have_ - at);
	have_ -= at;
	return got;
}

// One Tread of count bytes at a time, for secs; replies a second.
Rate
RawConn::pingpong(uint32_t count, double secs)
{
	std::vector<uint8_t> req = tread(count, 1);
	std::vector<uint16_t> tags;
	std::string why;
	int64_t done = 0;
	auto start = Clock::now();
	while (seconds(start) < secs) {
		if (!sendall(req.data(), req.size()))
			return failed("send failed");
		int got = 0;
		while (got == 0)
			if ((got = take(count, &tags, &why)) < 0)
				return failed(why);
		done += got;
		tags.clear();
	}
	return {done / seconds(start), ""};
}

// window Treads of count bytes in flight: each reply's tag goes out again
// at once, all that one receive brought in one send.
Rate
RawConn::stream(uint32_t count, int window, double secs)
{
	std::vector<uint8_t> reqs = tread(count, window);
	std::vector<uint16_t> tags;
	std::vector<uint8_t> out;
	std::string why;
	if (!sendall(reqs.data(), reqs.size()))
		return failed("send failed");
	int64_t done = 0;
	int inflight = window;
	auto start = Clock::now();
	double took;
	while ((took = seconds(start)) < secs || inflight > 0) {
		int got = take(count, &tags, &why);
		if (got < 0)
			return failed(why);
		done += got;
		inflight -= got;
		out.clear();
		if (took < secs)
			for (uint16_t tag : tags)
				out.insert(out.end(), &reqs[tag * 23], &reqs[tag * 23 + 23]);
		tags.clear();
		inflight += static_cast<int>(out.size() / 23);
		if (!out.empty() && !sendall(out.data(), out.size()))
			return failed("send failed");
	}
	return {done / seconds(start), ""};
}

Rate
rawpingpong(const std::string &address, const std::string &path, uint32_t count, double secs,
	    uint32_t msize = KEL_MSIZE)
{
	RawConn c;
	std::string why = c.open(address, path, msize);
	if (!why.empty())
		return failed(why);
	return c.pingpong(count, secs);
}

Rate
rawstream(const std::string &address, const std::string &path, uint32_t count, double secs,
	  int window = kWindow, uint32_t msize = KEL_MSIZE)
{
	RawConn c;
	std::string why = c.open(address, path, msize);
	if (!why.empty())
		return failed(why);
	return c.stream(count, window, secs);
}

// One loopback tcp connection with no protocol on it: a thread sends 1 MiB
// blocks as fast as the socket takes them, the caller receives into a
// 1 MiB buffer. The most any number of readers sharing one connection can
// get, in MiB/s.
Rate
rawtcp(double secs)
{
	int l = kel_announce("tcp!127.0.0.1!0");
	if (l < 0)
		return failed(std::string("announce: ") + kel_errbuf());
	struct sockaddr_storage a;
	socklen_t al = sizeof a;
	getsockname(l, reinterpret_cast<sockaddr *>(&a), &al);
	int c = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&a), al) != 0) {
		close(l);
		if (c >= 0)
			close(c);
		return failed("connect failed");
	}
	int s = accept(l, nullptr, nullptr);
	close(l);
	std::thread sender([s] {
		std::vector<char> b(1 << 20, 'x');
		while (send(s, b.data(), b.size(), MSG_NOSIGNAL) > 0)
			;
		close(s);
	});
	std::vector<char> b(1 << 20);
	int64_t n = 0;
	auto start = Clock::now();
	while (seconds(start) < secs) {
		ssize_t r = recv(c, b.data(), b.size(), 0);
		if (r <= 0)
			break;
		n += r;
	}
	double took = seconds(start);
	shutdown(c, SHUT_RDWR);
	close(c);
	sender.join();
	return {mib(n, took), ""};
}

// pairs threads, each with its own connection, each a ping-pong of Treads
// of count bytes: the floor of as many threads sharing one connection.
Rate
rawpairs(const std::string &address, const std::string &path, uint32_t count, double secs, int pairs)
{
	std::vector<RawConn> conns(static_cast<size_t>(pairs));
	for (RawConn &c : conns)
		if (std::string why = c.open(address, path); !why.empty())
			return failed(why);
	std::vector<Rate> rates(conns.size());
	std::vector<std::thread> ts;
	for (size_t i = 0; i < conns.size(); i++)
		ts.emplace_back([&, i] { rates[i] = conns[i].pingpong(count, secs); });
	for (auto &t : ts)
		t.join();
	double sum = 0;
	for (const Rate &r : rates) {
		if (std::isnan(r.value))
			return r;
		sum += r.value;
	}
	return {sum, ""};
}

Rate
inmib(Rate r, uint32_t count)
{
	r.value = r.value * count / (1 << 20);
	return r;
}

// ---- The library --------------------------------------------------------------

// A mount for one measurement.
class Mount {
public:
	Mount(const std::string &address, uint32_t msize);
	~Mount()
	{
		if (c != nullptr)
			kel_unmount(c);
	}
	Mount(const Mount &) = delete;
	Mount &operator=(const Mount &) = delete;

	KelClient *c = nullptr;
	std::string why;
};

Mount::Mount(const std::string &address, uint32_t msize)
{
	c = msize == KEL_MSIZE ? kel_mount(address.c_str()) : kel_mountmsize(address.c_str(), msize);
	if (c == nullptr)
		why = std::string("mount: ") + kel_errbuf();
}

// Opens path n times with mode into fids: "" or why not, with nothing
// left open.
std::string
openall(KelClient *c, const std::string &path, int n, std::vector<KelCFid *> &fids, uint8_t mode = KEL_OREAD)
{
	for (int i = 0; i < n; i++) {
		KelCFid *f = kel_open(c, path.c_str(), mode);
		if (f == nullptr) {
			std::string why = std::string("open: ") + kel_errbuf();
			for (KelCFid *g : fids)
				kel_close(g);
			fids.clear();
			return why;
		}
		fids.push_back(f);
	}
	return "";
}

// The small calls measured one at a time.
enum class Call {
	pread,
	pwrite,
	fstat
};

bool
call(Call op, KelCFid *f, char *buf)
{
	switch (op) {
	case Call::pread:
		return kel_pread(f, buf, kSmall, 0) == kSmall;
	case Call::pwrite:
		return kel_pwrite(f, buf, kSmall, 0) == kSmall;
	case Call::fstat:
		break;
	}
	Stat *s = kel_fstat(f);
	if (s == nullptr)
		return false;
	kel_freestat(s);
	free(s);
	return true;
}

// threads threads, each with its own handle, each making the call op (16
// bytes at offset 0, for a read or write) for secs; calls a second.
Rate
kelsmall(const std::string &address, const std::string &path, int threads, double secs, Call op = Call::pread)
{
	Mount m(address, KEL_MSIZE);
	if (m.c == nullptr)
		return failed(m.why);
	std::vector<KelCFid *> fids;
	if (std::string why = openall(m.c, path, threads, fids, op == Call::pwrite ? KEL_OWRITE : KEL_OREAD);
	    !why.empty())
		return failed(why);
	std::atomic<bool> go{false}, stop{false}, bad{false};
	std::atomic<int64_t> calls{0};
	std::vector<std::thread> ts;
	for (KelCFid *f : fids)
		ts.emplace_back([&, f] {
			char buf[kSmall] = {};
			int64_t n = 0;
			while (!go.load(std::memory_order_acquire))
				std::this_thread::yield();
			while (!stop.load(std::memory_order_relaxed)) {
				if (!call(op, f, buf)) {
					bad = true;
					break;
				}
				n++;
			}
			calls += n;
		});
	auto start = Clock::now();
	go.store(true, std::memory_order_release);
	std::this_thread::sleep_for(std::chrono::duration<double>(secs));
	stop = true;
	for (auto &t : ts)
		t.join();
	double took = seconds(start);
	for (KelCFid *f : fids)
		kel_close(f);
	if (bad)
		return failed("a call failed");
	return {calls / took, ""};
}

// One thread reads the whole file with one kel_pread of 1 MiB at a time;
// MiB a second.
Rate
kelsequential(const std::string &address, const std::string &path, uint32_t msize, int64_t size)
{
	Mount m(address, msize);
	if (m.c == nullptr)
		return failed(m.why);
	KelCFid *f = kel_open(m.c, path.c_str(), KEL_OREAD);
	if (f == nullptr)
		return failed(std::string("open: ") + kel_errbuf());
	std::vector<char> buf(kChunk);
	int64_t off = 0;
	int32_t n;
	auto start = Clock::now();
	while ((n = kel_pread(f, buf.data(), kChunk, off)) > 0)
		off += n;
	double took = seconds(start);
	std::string why = n < 0 ? std::string("read: ") + kel_errbuf() : "";
	kel_close(f);
	if (!why.empty())
		return failed(why);
	if (off != size)
		return failed("read " + std::to_string(off) + " bytes of " + std::to_string(size));
	return {mib(off, took), ""};
}

// The pattern of kelstress: 5 handles on the file, 5 readers sharing each
// handle's offset with kel_read of an iounit; MiB a second, all together.
Rate
kelstress(const std::string &address, const std::string &path, int64_t size)
{
	constexpr int kOpeners = 5, kReaders = 5;
	Mount m(address, KEL_MSIZE);
	if (m.c == nullptr)
		return failed(m.why);
	std::vector<KelCFid *> fids;
	if (std::string why = openall(m.c, path, kOpeners, fids); !why.empty())
		return failed(why);
	std::vector<std::atomic<int64_t>> bytes(kOpeners);
	std::atomic<bool> bad{false};
	std::vector<std::thread> ts;
	auto start = Clock::now();
	for (int j = 0; j < kOpeners; j++)
		for (int k = 0; k < kReaders; k++)
			ts.emplace_back([&, j] {
				KelCFid *f = fids[j];
				std::vector<char> buf(f->iounit);
				int32_t n;
				while ((n = kel_read(f, buf.data(), static_cast<int32_t>(f->iounit))) > 0)
					bytes[j] += n;
				if (n < 0)
					bad = true;
			});
	for (auto &t : ts)
		t.join();
	double took = seconds(start);
	for (KelCFid *f : fids)
		kel_close(f);
	if (bad)
		return failed("a kel_read failed");
	int64_t total = 0;
	for (auto &b : bytes) {
		if (b != size)
			return failed("a handle read " + std::to_string(b) + " bytes of "
				      + std::to_string(size));
		total += b;
	}
	return {mib(total, took), ""};
}

// ---- The table ------------------------------------------------------------------

struct Measure {
	std::string name;
	const char *unit; // "ops/s" or "MiB/s"
	std::function<Rate()> run;
	std::vector<double> rates;
	std::string why;
};

// A line of the table. A floor row has no floor; a heading row's figure
// begins with "-- ".
struct Row {
	Row(std::string x, std::string f, std::string n)
	    : figure(std::move(x)), floor(std::move(f)), note(std::move(n))
	{
	}
	std::string figure;
	std::string floor;
	std::string note;
	std::vector<double> ratios; // one a round
};

struct Bench {
	std::vector<Measure> measures;
	std::vector<Row> rows;

	Measure *
	find(const std::string &name)
	{
		for (auto &m : measures)
			if (m.name == name)
				return &m;
		return nullptr;
	}
	void
	add(std::string name, const char *unit, std::function<Rate()> run)
	{
		measures.push_back({std::move(name), unit, std::move(run), {}, ""});
	}
};

Rate
sample(Measure *m)
{
	alarm(kStuckSeconds);
	Rate r = m->run();
	if (std::isnan(r.value) && m->why.empty())
		m->why = r.why;
	m->rates.push_back(r.value);
	return r;
}

// Measures the row's floor and then its figure, so that the two meet the
// same load, and keeps their ratio.
void
measurerow(Bench &b, Row &r)
{
	Measure *x = b.find(r.figure);
	if (x == nullptr)
		return;
	Measure *f = r.floor.empty() ? nullptr : b.find(r.floor);
	double floor = f != nullptr ? sample(f).value : NAN;
	double figure = sample(x).value;
	r.ratios.push_back(figure / floor);
}

double
median(std::vector<double> v)
{
	v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
	if (v.empty())
		return NAN;
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string
shown(double v, const char *unit)
{
	if (std::isnan(v))
		return "-";
	char b[64];
	if (std::strcmp(unit, "ops/s") == 0)
		snprintf(b, sizeof b, "%.1f k/s", v / 1000);
	else
		snprintf(b, sizeof b, "%.0f MiB/s", v);
	return b;
}

void
print(Bench &b)
{
	printf("%-40s %12s  %-36s %12s  %5s\n", "figure", "rate", "floor", "floor rate", "ratio");
	for (const Row &r : b.rows) {
		if (r.floor.empty() && r.figure.compare(0, 3, "-- ") == 0) {
			printf("%s\n", r.figure.c_str());
			continue;
		}
		Measure *x = b.find(r.figure);
		Measure *f = r.floor.empty() ? nullptr : b.find(r.floor);
		if (x == nullptr)
			continue;
		std::string ratio = "";
		if (f != nullptr) {
			double q = median(r.ratios);
			char buf[32];
			snprintf(buf, sizeof buf, "%.2f", q);
			ratio = std::isnan(q) ? "-" : buf;
		}
		printf("%-40s %12s  %-36s %12s  %5s%s%s\n", x->name.c_str(),
		       shown(median(x->rates), x->unit).c_str(), f ? f->name.c_str() : "",
		       f ? shown(median(f->rates), f->unit).c_str() : "", ratio.c_str(),
		       r.note.empty() ? "" : "  ", r.note.c_str());
		if (!x->why.empty())
			printf("    %s failed: %s\n", x->name.c_str(), x->why.c_str());
	}
}

// A temporary tree for kelfs: a 64 MiB file and a 4 MiB one.
std::string
maketree(const std::string &dir)
{
	std::error_code ec;
	fs::create_directory(dir + "/root", ec);
	if (ec)
		return "mkdir: " + ec.message();
	std::string block(1 << 16, 'k');
	for (auto [name, size] : {std::pair{"big", kBigFile}, std::pair{"stress", kStressFile}}) {
		std::ofstream out(dir + "/root/" + name, std::ios::binary);
		for (int64_t n = 0; n < size; n += static_cast<int64_t>(block.size()))
			out.write(block.data(), static_cast<std::streamsize>(block.size()));
		out.close();
		if (!out)
			return std::string("can't write ") + name;
	}
	return "";
}

std::string
here(const char *argv0)
{
	std::string p = argv0;
	auto slash = p.rfind('/');
	return slash == std::string::npos ? "." : p.substr(0, slash);
}

[[noreturn]] void
usage()
{
	fprintf(stderr, "usage: kelbench [-r rounds] [-t seconds] [-f filter]\n");
	exit(2);
}

} // namespace

int
main(int argc, char **argv)
{
	int rounds = 5;
	double secs = 0.25;
	std::string filter;
	int c;
	while ((c = getopt(argc, argv, "r:t:f:")) != -1) {
		switch (c) {
		case 'r':
			rounds = std::max(1, atoi(optarg));
			break;
		case 't':
			secs = std::max(0.01, atof(optarg));
			break;
		case 'f':
			filter = optarg;
			break;
		default:
			usage();
		}
	}
	if (kel_pthread_init() != 0) {
		fprintf(stderr, "kelbench: %s\n", kel_errbuf());
		return 1;
	}
	signal(SIGALRM, onalarm);
	signal(SIGPIPE, SIG_IGN);

	std::error_code ec;
	std::string dir = (fs::temp_directory_path(ec) / "kelbench.XXXXXX").string();
	if (mkdtemp(dir.data()) == nullptr) {
		fprintf(stderr, "kelbench: mkdtemp: %s\n", strerror(errno));
		return 1;
	}
	struct Cleanup {
		std::string dir;
		~Cleanup()
		{
			std::error_code e;
			fs::remove_all(dir, e);
		}
	} cleanup{dir};
	std::string bin = here(argv[0]);
	Server canned(0, dir + "/canned.log"), kelfs(1, dir + "/kelfs.log");
	std::string why = canned.start({bin + "/kelcanned", "-a", "tcp!127.0.0.1!0"});
	if (!why.empty()) {
		fprintf(stderr, "kelbench: %s\n", why.c_str());
		return 1;
	}
	std::string kelfsbin = KELFS_BIN;
	std::string kelfswhy = maketree(dir);
	// kelfs takes -m 1048576 once it accepts the larger message size;
	// until then the largest it takes. -U: the raw clients attach as
	// "bench", whom the host need not know.
	uint32_t kelfsmsize = kBigMsize;
	if (kelfswhy.empty()) {
		for (uint32_t m : {kBigMsize, 65536u}) {
			kelfswhy = kelfs.start({kelfsbin, "-v", "-U", "-m", std::to_string(m), "-a",
						"tcp!127.0.0.1!0", dir + "/root"});
			kelfsmsize = m;
			if (kelfswhy.empty())
				break;
		}
	}

	const std::string ca = canned.address, ka = kelfs.address;
	const std::string cbig = "/" + std::to_string(kBigFile), cstress = "/" + std::to_string(kStressFile);
	const std::string kmsize =
		kelfsmsize >= kBigMsize ? "msize 1M" : "msize " + std::to_string(kelfsmsize / 1024) + "K";
	Bench b;
	// The floors.
	b.add("raw ping-pong 16 B", "ops/s", [&] { return rawpingpong(ca, "/16", kSmall, secs); });
	b.add("raw stream 16 B x25", "ops/s", [&] { return rawstream(ca, "/16", kSmall, secs); });
	b.add("raw ping-pong 8 KiB", "MiB/s",
	      [&] { return inmib(rawpingpong(ca, cbig, kIounit8K, secs), kIounit8K); });
	b.add("raw stream 8 KiB x25", "MiB/s",
	      [&] { return inmib(rawstream(ca, cbig, kIounit8K, secs), kIounit8K); });
	constexpr uint32_t kIounit1M = kBigMsize - KEL_IOHDRSZ;
	b.add("raw ping-pong 16 B x25 pairs", "ops/s",
	      [&] { return rawpairs(ca, "/16", kSmall, secs, kPairs); });
	b.add("raw stream 8 KiB x32", "MiB/s",
	      [&] { return inmib(rawstream(ca, cbig, kIounit8K, secs, kReadWindow), kIounit8K); });
	b.add("raw tcp, one connection", "MiB/s", [&] { return rawtcp(secs); });
	b.add("raw ping-pong 1 MiB", "MiB/s",
	      [&] { return inmib(rawpingpong(ca, cbig, kIounit1M, secs, kBigMsize), kIounit1M); });
	// The most one connection carries in large reads: what eight readers
	// sharing one (the mount's) can reach at best.
	b.add("raw stream 1 MiB x8", "MiB/s",
	      [&] { return inmib(rawstream(ca, cbig, kIounit1M, secs, kBigReaders, kBigMsize), kIounit1M); });
	// The client alone.
	for (int n : {1, 5, 25, 100})
		b.add("kel pread 16 B, " + std::to_string(n) + " thr", "ops/s",
		      [&, n] { return kelsmall(ca, "/16", n, secs); });
	for (int n : {1, 25}) {
		b.add("kel pwrite 16 B, " + std::to_string(n) + " thr", "ops/s",
		      [&, n] { return kelsmall(ca, "/16", n, secs, Call::pwrite); });
		b.add("kel fstat, " + std::to_string(n) + " thr", "ops/s",
		      [&, n] { return kelsmall(ca, "/16", n, secs, Call::fstat); });
	}
	b.add("kel read 64M by 1M, msize 8K", "MiB/s",
	      [&] { return kelsequential(ca, cbig, KEL_MSIZE, kBigFile); });
	b.add("kel read 64M by 1M, msize 1M", "MiB/s",
	      [&] { return kelsequential(ca, cbig, kBigMsize, kBigFile); });
	b.add("kel 5x5 kelstress, 4M file", "MiB/s", [&] { return kelstress(ca, cstress, kStressFile); });
	// kelfs alone, and the whole stack.
	if (kelfswhy.empty()) {
		b.add("raw>kelfs ping-pong 16 B", "ops/s",
		      [&] { return rawpingpong(ka, "/big", kSmall, secs); });
		b.add("raw>kelfs stream 16 B x25", "ops/s",
		      [&] { return rawstream(ka, "/big", kSmall, secs); });
		b.add("raw>kelfs ping-pong 8 KiB", "MiB/s",
		      [&] { return inmib(rawpingpong(ka, "/big", kIounit8K, secs), kIounit8K); });
		b.add("raw>kelfs stream 8 KiB x25", "MiB/s",
		      [&] { return inmib(rawstream(ka, "/big", kIounit8K, secs), kIounit8K); });
		if (kelfsmsize >= kBigMsize) {
			b.add("raw>kelfs ping-pong 1 MiB", "MiB/s", [&] {
				return inmib(rawpingpong(ka, "/big", kIounit1M, secs, kBigMsize), kIounit1M);
			});
			b.add("raw>kelfs stream 1 MiB x8", "MiB/s", [&] {
				return inmib(rawstream(ka, "/big", kIounit1M, secs, kBigReaders, kBigMsize),
					     kIounit1M);
			});
		}
		for (int n : {1, 25})
			b.add("kel>kelfs pread 16 B, " + std::to_string(n) + " thr", "ops/s",
			      [&, n] { return kelsmall(ka, "/big", n, secs); });
		b.add("kel>kelfs read 64M by 1M, msize 8K", "MiB/s",
		      [&] { return kelsequential(ka, "/big", KEL_MSIZE, kBigFile); });
		b.add("kel>kelfs read 64M by 1M, " + kmsize, "MiB/s",
		      [&] { return kelsequential(ka, "/big", kelfsmsize, kBigFile); });
		b.add("kel>kelfs 5x5 kelstress, 4M file", "MiB/s",
		      [&] { return kelstress(ka, "/stress", kStressFile); });
	}

	const std::string pp = "raw ping-pong 16 B", st = "raw stream 16 B x25", pp8 = "raw ping-pong 8 KiB",
			  st8 = "raw stream 8 KiB x25", one = "kel pread 16 B, 1 thr";
	b.rows = {
		{"-- floors: raw sockets against the canned responder", "", ""},
		{pp, "", ""},
		{st, "", ""},
		{pp8, "", ""},
		{st8, "", ""},
		{"raw ping-pong 16 B x25 pairs", pp, ""},
		{"raw stream 8 KiB x32", "", ""},
		{"raw ping-pong 1 MiB", "", ""},
		{"raw stream 1 MiB x8", "", ""},
		{"raw tcp, one connection", "", ""},
		{"-- the client against the canned responder", "", ""},
		{one, pp, "want >= 0.95"},
		{"kel pread 16 B, 5 thr", one, ""},
		{"kel pread 16 B, 25 thr", one, "want >= 3.5"},
		{"kel pread 16 B, 100 thr", one, ""},
		{"kel pread 16 B, 25 thr", st, ""},
		{"kel pread 16 B, 25 thr", "raw ping-pong 16 B x25 pairs", ""},
		{"kel pwrite 16 B, 1 thr", pp, ""},
		{"kel pwrite 16 B, 25 thr", "kel pwrite 16 B, 1 thr", "want >= 3"},
		{"kel pwrite 16 B, 25 thr", "raw ping-pong 16 B x25 pairs", ""},
		{"kel fstat, 1 thr", pp, ""},
		{"kel fstat, 25 thr", "kel fstat, 1 thr", "want >= 3"},
		{"kel fstat, 25 thr", "raw ping-pong 16 B x25 pairs", ""},
		{"kel read 64M by 1M, msize 8K", "raw stream 8 KiB x32", "want >= 0.8"},
		{"kel read 64M by 1M, msize 8K", st8, ""},
		{"kel read 64M by 1M, msize 8K", pp8, ""},
		{"kel read 64M by 1M, msize 1M", st8, ""},
		{"kel read 64M by 1M, msize 1M", "kel read 64M by 1M, msize 8K", ""},
		{"kel 5x5 kelstress, 4M file", st8, ""},
		{"-- kelfs: raw sockets (kelfs alone), then the library (the whole stack)", "", ""},
		{"raw>kelfs ping-pong 16 B", pp, "want >= 0.7"},
		{"raw>kelfs stream 16 B x25", st, ""},
		{"raw>kelfs ping-pong 8 KiB", pp8, "want >= 0.6"},
		{"raw>kelfs stream 8 KiB x25", st8, ""},
		{"raw>kelfs ping-pong 1 MiB", "raw ping-pong 1 MiB", ""},
		{"raw>kelfs stream 1 MiB x8", "raw stream 1 MiB x8", ""},
		{"kel>kelfs pread 16 B, 1 thr", pp, ""},
		{"kel>kelfs pread 16 B, 25 thr", "kel>kelfs pread 16 B, 1 thr", ""},
		{"kel>kelfs read 64M by 1M, msize 8K", st8, ""},
		{"kel>kelfs read 64M by 1M, " + kmsize, "kel>kelfs read 64M by 1M, msize 8K",
		 kelfsmsize < kBigMsize ? "kelfs takes -m up to 64K only" : ""},
		{"kel>kelfs 5x5 kelstress, 4M file", st8, ""},
	};
	if (!filter.empty())
		std::erase_if(b.rows,
			      [&](const Row &r) { return r.figure.find(filter) == std::string::npos; });

	double load[3] = {0, 0, 0};
	getloadavg(load, 3);
	printf("kelbench: loopback tcp, %u cores, load %.1f; %d rounds of %.2f s a figure; rate: median; "
	       "ratio: "
	       "median of each round's figure/floor\n",
	       std::thread::hardware_concurrency(), load[0], rounds, secs);
	if (!kelfswhy.empty())
		printf("kelbench: no kelfs rows: %s\n", kelfswhy.c_str());
	fflush(stdout);

	// One short round to warm caches, connections and the servers, not counted.
	double keep = secs;
	secs = 0.02;
	for (Row &r : b.rows)
		for (Measure *m : {b.find(r.floor), b.find(r.figure)})
			if (m != nullptr) {
				alarm(kStuckSeconds);
				m->run();
			}
	secs = keep;
	for (int round = 0; round < rounds; round++)
		for (Row &r : b.rows)
			measurerow(b, r);
	alarm(kStuckSeconds);
	print(b);
	return 0;
}
