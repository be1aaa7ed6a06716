// conn.h: the mount's connection, and under -o reconnect its replacement
// when it dies.
//
// Each connection is a Link. Every call takes the Link it works on (a
// shared pointer) for as long as it uses the client or a fid of it, so a
// replaced connection is freed only once nobody is inside it. A request
// that finds its connection gone waits for the next one (redialed in a
// thread of its own: 1 s, doubling to 30 s) and is tried once again on
// it; the inodes walk again by their names and open files are reopened
// with their modes when next used.
#ifndef KELFUSE_CONN_H
#define KELFUSE_CONN_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fuse_log.h>

#include "kel.h"

namespace kelfuse {

struct Mount;

// One connection. Fids of it given up when it was replaced are kept here,
// not closed: a call may still be using one. They go when the last user of
// the Link lets it go, without a message (their connection is gone).
struct Link {
	Link(KelClient *c, bool owned) : c(c), owned(owned) {}
	Link(const Link &) = delete;
	Link &operator=(const Link &) = delete;
	~Link();
	// f, a fid of this connection that nobody is to use once the Link goes.
	void bury(KelCFid *f);
	void bury(const std::vector<KelCFid *> &fids);

	KelClient *const c;
	const bool owned; // unmounted with the Link; the first is main's to unmount
	std::mutex lk;
	std::vector<KelCFid *> dead{}; // lk
};
using LinkPtr = std::shared_ptr<Link>;

// The connection in use now.
LinkPtr current();
// Makes m's client the first connection.
void firstlink(Mount &m);
// A call on l found its connection gone: under -o reconnect the redial
// begins (once, whoever sees it first). Whether the call is to wait for it
// (await) and be tried again: false when the mount does not reconnect or
// is ending, and when l still answers.
bool dropped(const LinkPtr &l);
// Waits for the connection that replaces l: 0 once there is one, EIO when
// the mount's deadline (-t) passes first, ENOTCONN when the mount is
// ending or does not reconnect.
int await(const LinkPtr &l);
// The mount is ending: hangs up the connection in use, stops redialing and
// frees the requests waiting for it.
void hangup();
// Once FUSE's loop has ended: stops the redialing thread, waits for it,
// and lets the connection in use go.
void finish();

// Defined with the inode table (ops.cpp): its fids are l's from now on,
// root its root's; those it held go to old.
void rebase(const LinkPtr &l, KelCFid *root, std::vector<KelCFid *> &old);

// One line of the mount's log, "kelfuse: " and line, at level (FUSE's,
// syslog's numbers): through fuse_log, whose sink (main.cpp) is standard
// error in the foreground and syslog in the background.
void logline(fuse_log_level level, const std::string &line);

// The calls of one request: the connection they use, and whether one found
// it gone. Requests are run through retried (ops.cpp), which makes one per
// try; calls that take the client rather than a fid take it from here.
struct Attempt {
	Attempt();
	~Attempt();
	Attempt(const Attempt &) = delete;
	Attempt &operator=(const Attempt &) = delete;
	LinkPtr link;
	bool last = false; // the second try: a lost connection is its answer
	bool gone = false; // a call found the connection gone
	Attempt *outer;
};

// The connection of the running request's try (or the one in use now,
// outside a request), and its client.
LinkPtr trying();
KelClient *client();
// A request is ending with rc (negative errno): true when it is not to be
// answered now but tried again once the mount has reconnected.
bool deferred(int rc);

} // namespace kelfuse

#endif
