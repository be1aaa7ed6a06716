// The mount's connection and its redial (conn.h).
#include "conn.h"

#include "ops.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace kelfuse {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstPause = 1s;
constexpr auto kLongestPause = 30s;
// A redial's own deadline when the mount has none, so that a server that
// takes the connection and never answers does not stall the redial, nor
// the unmount that waits for it.
constexpr int32_t kDialMs = 5000;

Mount *mount;        // set by firstlink
std::string dialect; // the version agreed first: a redial must agree it again
std::mutex lk;
std::condition_variable changed; // lk: a new connection, or the end
LinkPtr now;                     // lk
bool redialing = false;          // lk
bool ending = false;             // lk
std::thread redialer;            // lk

thread_local Attempt *running; // the request this thread is trying

// A new connection as the first was made: the same address, options and
// version. Null with the error text set.
KelClient *
dial()
{
	KelMountOpts o = mount->opts;
	o.version = dialect.c_str();
	if (o.timeout == 0)
		o.timeout = kDialMs;
	KelClient *c = kel_mountopts(mount->address.c_str(), &o);
	if (c == nullptr)
		return nullptr;
	if (dialect != kel_version(c)) {
		kel_unmount(c);
		kel_werrstr("the server no longer speaks %s", dialect.c_str());
		return nullptr;
	}
	kel_settimeout(c, mount->opts.timeout);
	if (mount->debug)
		kel_settrace(c, tracemsg, nullptr);
	return c;
}

// Makes c the connection in use: the inode table takes its root, and what
// the old one held goes with it. False, c unmounted, when the server gives
// no root.
bool
adopt(KelClient *c)
{
	KelCFid *root = kel_root(c);
	if (root == nullptr) {
		kel_unmount(c);
		return false;
	}
	auto l = std::make_shared<Link>(c, true);
	LinkPtr old;
	{
		std::lock_guard<std::mutex> g(lk);
		std::vector<KelCFid *> fids;
		rebase(l, root, fids);
		now->bury(fids);
		old = std::move(now);
		now = l;
		redialing = false;
	}
	changed.notify_all();
	return true; // old goes here, or with its last user
}

// The redialing thread: dials until a connection is made or the mount ends.
void
redial(LinkPtr dead)
{
	logline(FUSE_LOG_WARNING, "the connection to " + mount->address + " is lost; redialing");
	dead.reset();
	auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstPause);
	std::string last;
	for (;;) {
		KelClient *c = dial();
		if (c != nullptr && adopt(c)) {
			logline(FUSE_LOG_NOTICE, "reconnected to " + mount->address);
			return;
		}
		if (std::string why = kel_errbuf(); why != last) {
			logline(FUSE_LOG_WARNING, "redial " + mount->address + ": " + why);
			last = why;
		}
		std::unique_lock<std::mutex> g(lk);
		if (changed.wait_for(g, pause, [] { return ending; }))
			return;
		pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
	}
}

} // namespace

Link::~Link()
{
	for (KelCFid *f : dead)
		kel_close(f);
	if (owned)
		kel_unmount(c);
}

void
Link::bury(KelCFid *f)
{
	std::lock_guard<std::mutex> g(lk);
	dead.push_back(f);
}

void
Link::bury(const std::vector<KelCFid *> &fids)
{
	std::lock_guard<std::mutex> g(lk);
	dead.insert(dead.end(), fids.begin(), fids.end());
}

LinkPtr
current()
{
	std::lock_guard<std::mutex> g(lk);
	return now;
}

void
firstlink(Mount &m)
{
	mount = &m;
	dialect = kel_version(m.c);
	std::lock_guard<std::mutex> g(lk);
	now = std::make_shared<Link>(m.c, false);
}

bool
dropped(const LinkPtr &l)
{
	if (!mount->reconnect)
		return false;
	{
		std::lock_guard<std::mutex> g(lk);
		if (ending)
			return false;
		if (l != now || redialing)
			return true;
	}
	// A call fails so also on a fid left from an older connection: this
	// one is given up only when it fails too.
	if (KelCFid *probe = kel_root(l->c); probe != nullptr) {
		kel_close(probe);
		return false;
	}
	std::lock_guard<std::mutex> g(lk);
	if (ending)
		return false;
	if (l != now || redialing)
		return true;
	// Every call still waiting on it fails now, rather than at its deadline.
	kel_hangup(l->c);
	redialing = true;
	if (redialer.joinable())
		redialer.join(); // ended when it adopted the last connection
	redialer = std::thread(redial, l);
	return true;
}

int
await(const LinkPtr &l)
{
	if (!mount->reconnect)
		return ENOTCONN;
	auto done = [&] { return now != l || ending; };
	std::unique_lock<std::mutex> g(lk);
	if (mount->opts.timeout > 0) {
		if (!changed.wait_for(g, std::chrono::milliseconds(mount->opts.timeout), done))
			return EIO;
	} else {
		changed.wait(g, done);
	}
	return now != l ? 0 : ENOTCONN;
}

void
hangup()
{
	std::lock_guard<std::mutex> g(lk);
	ending = true;
	if (now != nullptr)
		kel_hangup(now->c);
	changed.notify_all();
}

void
finish()
{
	std::thread t;
	{
		std::lock_guard<std::mutex> g(lk);
		ending = true;
		changed.notify_all();
		t = std::move(redialer);
	}
	if (t.joinable())
		t.join();
	LinkPtr last;
	{
		std::lock_guard<std::mutex> g(lk);
		last = std::move(now);
	}
}

void
logline(fuse_log_level level, const std::string &line)
{
	fuse_log(level, "kelfuse: %s\n", line.c_str());
}

Attempt::Attempt() : link(current()), outer(running)
{
	running = this;
}

Attempt::~Attempt()
{
	running = outer;
}

LinkPtr
trying()
{
	return running != nullptr ? running->link : current();
}

KelClient *
client()
{
	return running != nullptr ? running->link->c : mount->c;
}

bool
deferred(int rc)
{
	Attempt *a = running;
	if (rc != -ENOTCONN || a == nullptr || !mount->reconnect)
		return false;
	a->gone = true;
	return !a->last;
}

} // namespace kelfuse
