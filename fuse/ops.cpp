// The file-system operations, on libfuse's low-level interface: the
// kernel names inodes, and each inode it holds keeps a fid walked one name
// from its parent's (inode.cpp), so a lookup is one Twalk of one name and
// the attributes, and getattr, setattr and open go to the inode's own fid.
// An open file or directory has a fid of its own, a clone of its inode's.
// The read-ahead windows are in ahead.cpp, attribute conversion in
// attr.cpp.
#include "ops.h"

#include "ahead.h"
#include "attr.h"
#include "conn.h"
#include "inode.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace kelfuse {

namespace {

constexpr uint32_t kNameMax = 255;
// The figures statfs gives when the server has none (9P2000): a roomy,
// fixed file system, as other network mounts report it, so that programs
// that look for free space go ahead.
constexpr uint64_t kFakeBlocks = (uint64_t{1000} << 30) / kBlockSize;
constexpr uint64_t kFakeFiles = 1000000000;

Mount *mnt; // set by init, before any other operation
Inodes inodes;

using InodePtr = std::shared_ptr<Inode>;

// What fi->fh points at: an open file or directory.
struct Handle {
	KelCFid *f;
	InodePtr in;              // whose open file this is: it keeps its fid meanwhile
	bool read = false;        // a directory whose entries were read: reopen to read again
	Stat *stats = nullptr;    // a directory's entries (9P2000.L: names, qids and types alone)
	KelAttr *attrs = nullptr; // 9P2000.L: their attributes, when the listing asked (Plus)
	int32_t n = 0;
	std::unique_ptr<Ahead> ahead{}; // a file opened for reading, unless direct_io
	bool append = false;            // opened with O_APPEND: writes go to the server's end
	uint8_t mode = KEL_OREAD;       // what a reopen on a new connection asks
	uint32_t uid = 0, gid = 0;      // who opened it: a reopen is made as them
	std::mutex lk{};
	LinkPtr link{}; // lk: the connection f is used under (conn.h); f is lk's too
};

// Every handle the kernel has not released yet. One still open when the
// mount ends (its release was on its way) is closed then: its fid holds
// the client.
std::mutex handlelk;
std::unordered_set<Handle *> handles; // handlelk

Handle *
track(Handle *h)
{
	std::lock_guard<std::mutex> g(handlelk);
	handles.insert(h);
	return h;
}

// Closes h's fid, whatever the server says, and frees h.
void
drop(Handle *h)
{
	h->ahead.reset(); // its fetch uses the fid
	LinkPtr on;
	{
		std::lock_guard<std::mutex> g(h->lk);
		on = std::move(h->link); // goes once f is clunked
	}
	if (h->in == nullptr || inodes.unlend(h->in, h->f))
		kel_clunk(h->f);
	free(h->stats);
	free(h->attrs);
	delete h;
}

Handle *
handle(const fuse_file_info *fi)
{
	return fi != nullptr ? reinterpret_cast<Handle *>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

// 9P2000's create gives a file the asked permissions less those its
// directory lacks (and the server's umask may take more): a POSIX mkdir
// or open gives exactly the permissions asked (the kernel has applied the
// caller's umask), so they are set again. The file is made either way:
// a server that will not change them leaves what it made.
void
exactmode(KelCFid *f, uint32_t perm)
{
	if (mnt->dotl)
		return;
	Stat d;
	kel_nulldir(&d);
	d.mode = perm;
	kel_fwstat(f, &d);
}

// The server's error text, control characters shown as '?', for the
// debug lines a terminal may show.
std::string
errtext()
{
	char buf[KEL_ERRMAX];
	kel_rerrstr(buf, sizeof buf);
	std::string s = buf;
	for (char &ch : s)
		if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
			ch = '?';
	return s;
}

// What the debug line of an operation on in (and name in it) names.
std::string
what(const InodePtr &in, const char *name = nullptr)
{
	if (!mnt->debug)
		return "";
	std::string p = in != nullptr ? inodes.pathof(in) : "";
	if (p.empty())
		p = "-";
	if (name != nullptr)
		p += (p == "/" ? "" : "/") + std::string(name);
	return p;
}

// The debug line of an operation that ended with rc.
void
debugline(const char *op, const std::string &path, int rc)
{
	if (!mnt->debug)
		return;
	if (rc < 0)
		fprintf(stderr, "kelfuse: %s %s: %s (%s)\n", op, path.c_str(), strerror(-rc),
			errtext().c_str());
	else
		fprintf(stderr, "kelfuse: %s %s: ok\n", op, path.c_str());
}

// Ends a request with an error (rc < 0) or with none.
void
replyerr(fuse_req_t req, const char *op, const std::string &path, int rc)
{
	if (deferred(rc))
		return; // tried again once the mount has reconnected
	debugline(op, path, rc);
	fuse_reply_err(req, -rc);
}

// The mode a FUSE open's flags ask of 9P.
uint8_t
openmode(int flags)
{
	uint8_t mode;
	switch (flags & O_ACCMODE) {
	case O_WRONLY:
		mode = KEL_OWRITE;
		break;
	case O_RDWR:
		mode = KEL_ORDWR;
		break;
	default:
		mode = KEL_OREAD;
	}
	if (flags & O_TRUNC)
		mode |= KEL_OTRUNC;
	return mode;
}

struct StatFree {
	void
	operator()(Stat *s) const
	{
		kel_freestat(s);
		free(s);
	}
};
using StatPtr = std::unique_ptr<Stat, StatFree>;

// A name a local file system could give: a server's "a/b", "." or ".."
// would make the kernel refuse the whole listing, and a name longer than
// NAME_MAX overflows the buffers programs copy d_name into.
bool
goodname(const char *name)
{
	return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0
	       && strchr(name, '/') == nullptr && strlen(name) <= kNameMax;
}

// Page cache kept across opens while the file's qid.version stays put;
// 0 is what a server that keeps no versions sends, and keeps nothing.
class Versions {
public:
	bool
	same(const KelQid &q)
	{
		std::lock_guard<std::mutex> g(lk);
		auto [it, fresh] = seen.try_emplace(q.path, q.version);
		bool keep = !fresh && q.version != 0 && it->second == q.version;
		it->second = q.version;
		return keep;
	}

private:
	std::mutex lk;
	std::unordered_map<uint64_t, uint32_t> seen; // lk
};

Versions versions;

// An inode's fid for the length of one call: walked again first when it
// was given up. For attributes (forattr), an open file's fid does while
// the inode holds none.
class Held {
public:
	explicit Held(const InodePtr &in, bool forattr = false)
	    : in(in), attr(forattr), f(in == nullptr ? nullptr
				       : forattr     ? inodes.holdattr(in, &conn)
						     : inodes.hold(in, &conn))
	{
		// A name the kernel holds that is gone when walked again (the
		// server lost it while the mount reconnected) is a stale handle.
		if (in == nullptr || (f == nullptr && mnt->reconnect && kel_errno() == ENOENT))
			kel_werrstr("file has been moved or replaced");
	}
	~Held()
	{
		if (f != nullptr && attr)
			inodes.putattr(in, f);
		else if (f != nullptr)
			inodes.put(in);
	}
	Held(const Held &) = delete;
	Held &operator=(const Held &) = delete;
	KelCFid *
	fid() const
	{
		return f;
	}
	// The connection the fid is on, kept while the Held lives.
	LinkPtr
	link() const
	{
		return std::static_pointer_cast<Link>(conn);
	}

private:
	InodePtr in;
	std::shared_ptr<void> conn{}; // set by hold before f
	bool attr;
	KelCFid *f;
};

// The attributes of the file f is on: 0, or the negative errno.
int
attrsof(KelCFid *f, struct stat *st)
{
	if (mnt->dotl) {
		KelAttr a;
		if (!kel_fgetattr(f, &a))
			return failure();
		attr2stat(a, st);
		return 0;
	}
	StatPtr d(kel_fstat(f));
	if (d == nullptr)
		return failure();
	stat2attr(*mnt, *d, st);
	return 0;
}

// Whether a call that failed for want of a fid may try again: the server
// refused one, and inodes gave some up.
bool
fidsrefused()
{
	int err = kel_errno();
	return (err == EMFILE || err == ENFILE) && inodes.refused();
}

// A walk of name from dir's fid; null with the error text set.
KelCFid *
walkfrom(const InodePtr &dir, const char *name)
{
	for (int tries = 0;; tries++) {
		KelCFid *f;
		{
			Held d(dir);
			if (d.fid() == nullptr)
				return nullptr;
			f = kel_walk(d.fid(), name);
		}
		if (f != nullptr || tries > 0 || !fidsrefused())
			return f;
	}
}

// kel_openat(in's fid, "", mode): an open clone of it; *on, when given,
// is set to the connection it is used under.
KelCFid *
openclone(const InodePtr &in, uint8_t mode, LinkPtr *on = nullptr)
{
	for (int tries = 0;; tries++) {
		KelCFid *f;
		{
			Held h(in);
			if (h.fid() == nullptr)
				return nullptr;
			f = kel_openat(h.fid(), "", mode);
			if (on != nullptr)
				*on = h.link();
		}
		if (f != nullptr || tries > 0 || !fidsrefused())
			return f;
	}
}

fuse_entry_param
entryof(const InodePtr &in, const struct stat &st)
{
	fuse_entry_param e{};
	e.ino = inodes.number(in.get());
	e.attr = st;
	e.attr_timeout = mnt->attrtimeout;
	e.entry_timeout = mnt->entrytimeout;
	return e;
}

// The entry of name in dir, just walked to as f (kept by the inode, or
// clunked): its attributes fetched and its lookup counted. 0 with *e
// filled, or the negative errno.
int
enter(const InodePtr &dir, const char *name, KelCFid *f, fuse_entry_param *e, InodePtr *out = nullptr)
{
	struct stat st;
	int rc = attrsof(f, &st);
	if (rc != 0) {
		kel_clunk(f);
		return rc;
	}
	InodePtr in = inodes.found(dir, name, f, st.st_ino, S_ISDIR(st.st_mode));
	inodes.keep(in, st);
	*e = entryof(in, st);
	if (out != nullptr)
		*out = in;
	return 0;
}

// The path of name in dir, for the calls that take one ("" when dir is
// gone).
std::string
pathin(const InodePtr &dir, const char *name)
{
	std::string p = inodes.pathof(dir);
	if (p.empty())
		return p;
	return (p == "/" ? "" : p) + "/" + name;
}

// ---- The operations ----------------------------------------------------------

void
opinit(void *userdata, fuse_conn_info *conn)
{
	mnt = static_cast<Mount *>(userdata);
	// Whole pages: the kernel's reads are whole pages, as many as
	// max_write's, and a read just past the iounit (1 MiB, against msize
	// 1M's 1 MiB less 24 bytes) would cost a second Tread of a few bytes.
	uint32_t most = std::min<uint32_t>(mnt->iounit, 1 << 20);
	if (auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE)); most > page)
		most -= most % page;
	conn->max_write = most;
	if (mnt->maxread != 0)
		conn->max_read = mnt->maxread; // FUSE refuses an init that differs from the mount's
	conn->want |= FUSE_CAP_ASYNC_READ;
	if (conn->capable & FUSE_CAP_READDIRPLUS)
		conn->want |= FUSE_CAP_READDIRPLUS;
	conn->max_background = kBackground;
	// Past this the kernel calls the mount congested and skips read-ahead
	// that is not yet needed.
	conn->congestion_threshold = kBackground * 3 / 4;
}

// Lets the kernel read ahead kKernelAhead bytes, which it asks for as
// requests of up to 1 MiB sent together, served from the windows
// (ahead.h) by as many FUSE threads at once. The kernel sets the
// mount's figure when FUSE's start-up exchange ends, after init, so it is
// raised at the first open or create. Only root may; KELFUSE_READAHEAD=default
// leaves it alone.
void
raisereadahead(Mount &m)
{
	const char *env = getenv("KELFUSE_READAHEAD");
	if (m.readahead.empty() || (env != nullptr && strcmp(env, "default") == 0))
		return;
	std::ofstream ra(m.readahead);
	ra << kKernelAhead / 1024 << "\n";
}

// An open file's fid for one call, and the connection it is used under,
// kept meanwhile.
struct Using {
	KelCFid *f;
	LinkPtr link;
};

// h's fid, reopened first with its mode when the mount has reconnected
// since it was opened. The fid it replaces goes with its connection, as
// another call may be using it.
Using
useof(Handle *h)
{
	std::lock_guard<std::mutex> g(h->lk);
	if (h->link != current()) {
		LinkPtr on;
		KelCFid *f = nullptr;
		Attach *back = inodes.acting();
		if (Attach *as = inodes.enter(h->uid, h->gid); as != nullptr) {
			f = openclone(h->in, h->mode, &on);
			inodes.leave(as, back);
		}
		if (f == nullptr)
			return {nullptr, nullptr};
		h->link->bury(h->f);
		h->f = f;
		h->link = on;
	}
	return {h->f, h->link};
}

// What the windows read with: h's fid at an offset.
Fetch
pread(Handle *h)
{
	return [h](char *buf, int32_t count, off_t off) {
		Using u = useof(h);
		return u.f == nullptr ? -1 : kel_pread(u.f, buf, count, off);
	};
}

// h was opened by the user this call acts as (under access=user).
void
openedby(Handle *h)
{
	if (Attach *a = inodes.acting(); a != nullptr) {
		h->uid = a->uid;
		h->gid = a->gid;
	}
}

// on: the connection f is used under.
Handle *
newhandle(const InodePtr &in, KelCFid *f, int flags, LinkPtr on)
{
	std::call_once(mnt->raised, raisereadahead, std::ref(*mnt));
	if (flags & O_TRUNC)
		changes++;
	Handle *h = new Handle{f, in};
	h->mode = openmode(flags) & ~KEL_OTRUNC;
	h->link = std::move(on);
	openedby(h);
	if ((flags & O_ACCMODE) != O_WRONLY && !mnt->directio)
		h->ahead = std::make_unique<Ahead>(pread(h));
	h->append = (flags & O_APPEND) != 0;
	inodes.opened(in);
	inodes.lend(in, f);
	if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC))
		inodes.unfresh(in); // its writes change what the server would say
	return track(h);
}

// Whether a 9P2000.L listing asks for its entries' attributes, at a
// walk, a Tgetattr and a clunk each (in flight together), or gives the
// kernel names and types alone. find needs no more than those; ls -l and
// du look up each entry then, a walk and a Tgetattr one after the other,
// several times slower. So listings go bare until a program looks up a
// file (not a directory, which find walks into) that a bare listing just
// gave, and then the next kListings listings ask for attributes.
class Plus {
public:
	static constexpr int kListings = 16;

	// A listing of dir begins: whether it asks for attributes.
	bool
	listing(uint64_t dir)
	{
		int n = left.load(std::memory_order_relaxed);
		while (n > 0)
			if (left.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
				return true;
		bare.store(dir, std::memory_order_relaxed);
		return false;
	}
	// A lookup in dir found a file or other non-directory.
	void
	lookedup(uint64_t dir)
	{
		if (bare.load(std::memory_order_relaxed) == dir)
			left.store(kListings, std::memory_order_relaxed);
	}

private:
	std::atomic<int> left{0};      // listings still to ask
	std::atomic<uint64_t> bare{0}; // qid.path of the directory last listed bare
};

Plus listings;

// The most entries of a listed directory one lookup walks to at once,
// with their attributes, for itself and the lookups that follow.
constexpr size_t kFetchAhead = 128;

// One round of walks and attributes of names in dir (kel_walkstat), kept
// for the lookups that follow (Inodes::fetched).
void
fetchround(const InodePtr &dir, const std::vector<std::string> &names, uint64_t mark)
{
	std::vector<const char *> ns;
	for (const std::string &n : names)
		ns.push_back(n.c_str());
	std::vector<KelCFid *> fids(names.size(), nullptr);
	std::vector<struct stat> sts(names.size());
	Stat *stats = nullptr;
	KelAttr *attrs = nullptr;
	int32_t n;
	{
		Held d(dir);
		n = d.fid() == nullptr
			    ? -1
			    : kel_walkstat(d.fid(), ns.data(), static_cast<int32_t>(ns.size()), fids.data(),
					   mnt->dotl ? nullptr : &stats, mnt->dotl ? &attrs : nullptr);
	}
	for (size_t i = 0; n > 0 && i < names.size(); i++) {
		if (fids[i] == nullptr)
			continue;
		if (mnt->dotl)
			attr2stat(attrs[i], &sts[i]);
		else
			stat2attr(*mnt, stats[i], &sts[i]);
	}
	free(stats);
	free(attrs);
	if (mnt->debug)
		fprintf(stderr, "kelfuse: fetch %s: %zu names, %d walked\n", what(dir).c_str(), names.size(),
			n);
	inodes.fetched(dir, names, fids, sts, mark);
}

// name's entry in dir from what a round fetched; when there is none and
// dir's names are known, the round is made first, for name and the
// lookups that follow (rsync, git status, ls -l: an lstat of each entry).
// Whether *e was filled.
bool
fetchedentry(const InodePtr &dir, const char *name, fuse_entry_param *e)
{
	if (mnt->entrytimeout <= 0)
		return false;
	KelCFid *f;
	struct stat st;
	if (!inodes.early(dir, name, mnt->entrytimeout, &f, &st)) {
		std::vector<std::string> fetch;
		uint64_t mark;
		if (!inodes.ahead(dir, name, mnt->entrytimeout, kFetchAhead, &fetch, &mark))
			return false;
		fetchround(dir, fetch, mark);
		if (!inodes.early(dir, name, mnt->entrytimeout, &f, &st))
			return false;
	}
	InodePtr in = inodes.found(dir, name, f, st.st_ino, S_ISDIR(st.st_mode));
	inodes.keep(in, st);
	*e = entryof(in, st);
	return true;
}

void
oplookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	InodePtr dir = inodes.get(parent);
	if (strlen(name) > kNameMax)
		return replyerr(req, "lookup", what(dir, name), -ENAMETOOLONG);
	fuse_entry_param none{};
	none.entry_timeout = mnt->entrytimeout; // remembered by the kernel for as long
	if (inodes.absent(dir, name, mnt->entrytimeout)) {
		if (mnt->debug)
			fprintf(stderr, "kelfuse: lookup %s: %s (not among the names known)\n",
				what(dir, name).c_str(), strerror(ENOENT));
		fuse_reply_entry(req, &none);
		return;
	}
	fuse_entry_param e;
	if (!fetchedentry(dir, name, &e)) {
		KelCFid *f = walkfrom(dir, name);
		if (f == nullptr) {
			int rc = failure();
			if (rc != -ENOENT)
				return replyerr(req, "lookup", what(dir, name), rc);
			if (dir != nullptr)
				inodes.missing(dir, name);
			debugline("lookup", what(dir, name), rc);
			fuse_reply_entry(req, &none);
			return;
		}
		int rc = enter(dir, name, f, &e);
		if (rc != 0)
			return replyerr(req, "lookup", what(dir, name), rc);
	}
	if (mnt->dotl && dir != nullptr && !S_ISDIR(e.attr.st_mode))
		listings.lookedup(dir->path);
	debugline("lookup", what(dir, name), 0);
	fuse_reply_entry(req, &e);
}

void
opforget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
	inodes.forget(ino, nlookup);
	fuse_reply_none(req);
}

void
opforgetmulti(fuse_req_t req, size_t count, fuse_forget_data *forgets)
{
	for (size_t i = 0; i < count; i++)
		inodes.forget(forgets[i].ino, forgets[i].nlookup);
	fuse_reply_none(req);
}

void
opgetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
	InodePtr in = inodes.get(ino);
	struct stat st;
	double left;
	if (in != nullptr && in->dir && inodes.freshattr(in, mnt->attrtimeout, &st, &left)) {
		// The kernel drops a directory's attributes whenever a name in it
		// is made or removed; the server's last answer, with this mount's
		// own changes since, still holds.
		debugline("getattr", what(in), 0);
		fuse_reply_attr(req, &st, left);
		return;
	}
	int rc;
	if (Handle *h = handle(fi); h != nullptr) {
		Using u = useof(h);
		rc = u.f == nullptr ? failure() : attrsof(u.f, &st);
	} else {
		Held f(in, true);
		rc = f.fid() == nullptr ? failure() : attrsof(f.fid(), &st);
	}
	if (rc != 0)
		return replyerr(req, "getattr", what(in), rc);
	if (in != nullptr)
		inodes.keep(in, st);
	debugline("getattr", what(in), 0);
	fuse_reply_attr(req, &st, mnt->attrtimeout);
}

uint32_t
timeof(const timespec &ts, bool now)
{
	return static_cast<uint32_t>(now ? time(nullptr) : ts.tv_sec);
}

// 9P2000.L: everything the kernel asks in one Tsetattr. 0 or the negative
// errno.
int
setattrl(KelCFid *f, const struct stat *attr, int to_set)
{
	KelAttr a{};
	if (to_set & FUSE_SET_ATTR_MODE) {
		a.valid |= KEL_SETATTR_MODE;
		a.mode = attr->st_mode & kDotlBits;
	}
	if (to_set & FUSE_SET_ATTR_UID) {
		a.valid |= KEL_SETATTR_UID;
		a.uid = attr->st_uid;
	}
	if (to_set & FUSE_SET_ATTR_GID) {
		a.valid |= KEL_SETATTR_GID;
		a.gid = attr->st_gid;
	}
	if (to_set & FUSE_SET_ATTR_SIZE) {
		a.valid |= KEL_SETATTR_SIZE;
		a.size = static_cast<uint64_t>(attr->st_size);
	}
	// To the nanosecond, and "now" is the server's clock, as for a local
	// file system it is the file system's.
	if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
		a.valid |= KEL_SETATTR_ATIME;
		if (!(to_set & FUSE_SET_ATTR_ATIME_NOW)) {
			a.valid |= KEL_SETATTR_ATIME_SET;
			a.atime_sec = static_cast<uint64_t>(attr->st_atim.tv_sec);
			a.atime_nsec = static_cast<uint64_t>(attr->st_atim.tv_nsec);
		}
	}
	if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
		a.valid |= KEL_SETATTR_MTIME;
		if (!(to_set & FUSE_SET_ATTR_MTIME_NOW)) {
			a.valid |= KEL_SETATTR_MTIME_SET;
			a.mtime_sec = static_cast<uint64_t>(attr->st_mtim.tv_sec);
			a.mtime_nsec = static_cast<uint64_t>(attr->st_mtim.tv_nsec);
		}
	}
	if (a.valid == 0)
		return 0;
	if (kel_fsetattr(f, &a))
		return 0;
	int rc = failure();
	if (rc == -EACCES && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)))
		rc = -EPERM; // what chown(2) says for an owner it may not set
	return rc;
}

int
wstat(KelCFid *f, const Stat &d)
{
	return kel_fwstat(f, &d) ? 0 : failure();
}

// 9P2000: names owners, and only the group may change (where the server
// allows it); the server refuses what it must.
int
chown9p(KelCFid *f, const struct stat *attr, int to_set)
{
	StatPtr cur(kel_fstat(f));
	if (cur == nullptr)
		return failure();
	std::string user, grp;
	if (to_set & FUSE_SET_ATTR_UID) {
		user = username(attr->st_uid);
		if (user.empty())
			return -EPERM;
		if (user == cur->uid)
			user.clear();
	}
	if (to_set & FUSE_SET_ATTR_GID) {
		grp = groupname(attr->st_gid);
		if (grp.empty())
			return -EPERM;
		if (grp == cur->gid)
			grp.clear();
	}
	if (user.empty() && grp.empty())
		return 0;
	Stat d;
	kel_nulldir(&d);
	d.uid = const_cast<char *>(user.c_str());
	d.gid = const_cast<char *>(grp.c_str());
	int rc = wstat(f, d);
	return rc == -EACCES ? -EPERM : rc;
}

// 9P2000: one Twstat a change, as the kernel asks them one at a time.
int
setattr9p(KelCFid *f, bool dir, const struct stat *attr, int to_set)
{
	if (to_set & FUSE_SET_ATTR_SIZE) {
		Stat d;
		kel_nulldir(&d);
		d.length = static_cast<uint64_t>(attr->st_size);
		if (int rc = wstat(f, d); rc != 0)
			return rc;
	}
	if (to_set & FUSE_SET_ATTR_MODE) {
		// 9P2000 has no links whose mode the kernel would change.
		Stat d;
		kel_nulldir(&d);
		d.mode = (dir ? KEL_DMDIR : 0) | (attr->st_mode & kPermBits);
		if (int rc = wstat(f, d); rc != 0)
			return rc;
	}
	if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))
		if (int rc = chown9p(f, attr, to_set); rc != 0)
			return rc;
	bool seta = to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW);
	bool setm = to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW);
	if (!seta && !setm)
		return 0;
	Stat d;
	kel_nulldir(&d);
	if (seta)
		d.atime = timeof(attr->st_atim, to_set & FUSE_SET_ATTR_ATIME_NOW);
	if (setm)
		d.mtime = timeof(attr->st_mtim, to_set & FUSE_SET_ATTR_MTIME_NOW);
	int rc = wstat(f, d);
	// Not every 9P2000 server lets atime be set: mtime alone then.
	if (rc != 0 && rc != -ENOTCONN && seta && setm) {
		d.atime = ~0u;
		rc = wstat(f, d);
	}
	return rc;
}

// st with the changes of a setattr the server took.
void
applied(struct stat *st, const struct stat *attr, int to_set)
{
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	if (to_set & FUSE_SET_ATTR_MODE)
		st->st_mode = (st->st_mode & S_IFMT) | (attr->st_mode & modebits(*mnt));
	if (to_set & FUSE_SET_ATTR_UID)
		st->st_uid = attr->st_uid;
	if (to_set & FUSE_SET_ATTR_GID)
		st->st_gid = attr->st_gid;
	if (to_set & FUSE_SET_ATTR_SIZE) {
		st->st_size = attr->st_size;
		st->st_blocks = (attr->st_size + 511) / 512;
		st->st_mtim = now;
	}
	if (to_set & FUSE_SET_ATTR_ATIME_NOW)
		st->st_atim = now;
	else if (to_set & FUSE_SET_ATTR_ATIME)
		st->st_atim = attr->st_atim;
	if (to_set & FUSE_SET_ATTR_MTIME_NOW)
		st->st_mtim = now;
	else if (to_set & FUSE_SET_ATTR_MTIME)
		st->st_mtim = attr->st_mtim;
	st->st_ctim = now;
}

void
opsetattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, fuse_file_info *fi)
{
	InodePtr in = inodes.get(ino);
	Handle *h = handle(fi);
	std::unique_ptr<Held> held;
	Using u{};
	KelCFid *f;
	if (h != nullptr) {
		u = useof(h);
		f = u.f;
		if (f == nullptr)
			return replyerr(req, "setattr", what(in), failure());
	} else {
		held = std::make_unique<Held>(in, true);
		f = held->fid();
		if (f == nullptr)
			return replyerr(req, "setattr", what(in), failure());
	}
	std::unique_ptr<Change> c;
	if (to_set & FUSE_SET_ATTR_SIZE)
		c = std::make_unique<Change>();
	int rc = mnt->dotl ? setattrl(f, attr, to_set) : setattr9p(f, in->dir, attr, to_set);
	c.reset();
	if (rc != 0)
		return replyerr(req, "setattr", what(in), rc);
	struct stat st;
	bool chown = to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID);
	if ((!chown || mnt->dotl) && inodes.lastattr(in, &st)) {
		// What the server was told, on what it last said: the kernel
		// asks again before it next relies on it.
		applied(&st, attr, to_set);
		inodes.keep(in, st, false);
		debugline("setattr", what(in), 0);
		fuse_reply_attr(req, &st, 0);
		return;
	}
	rc = attrsof(f, &st);
	// A 9P2000 server that takes a chown without acting on it must not
	// look like it succeeded.
	if (rc == 0
	    && (((to_set & FUSE_SET_ATTR_UID) && st.st_uid != attr->st_uid)
		|| ((to_set & FUSE_SET_ATTR_GID) && st.st_gid != attr->st_gid)))
		rc = -EPERM;
	if (rc != 0)
		return replyerr(req, "setattr", what(in), rc);
	inodes.keep(in, st);
	debugline("setattr", what(in), 0);
	fuse_reply_attr(req, &st, mnt->attrtimeout);
}

void
opopen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
	InodePtr in = inodes.get(ino);
	LinkPtr on;
	KelCFid *f = openclone(in, openmode(fi->flags), &on);
	if (f == nullptr)
		return replyerr(req, "open", what(in), failure());
	fi->keep_cache = versions.same(f->qid);
	fi->direct_io = mnt->directio;
	fi->fh = reinterpret_cast<uintptr_t>(newhandle(in, f, fi->flags, on));
	debugline("open", what(in), 0);
	if (fuse_reply_open(req, fi) != 0) {
		Handle *h = handle(fi);
		{
			std::lock_guard<std::mutex> g(handlelk);
			handles.erase(h);
		}
		inodes.closed(h->in);
		drop(h);
	}
}

// Makes name in dir with perm and opens it with mode: the open handle, or
// null with the error text set. *on, when given, is set to the connection
// it is used under.
KelCFid *
createin(const InodePtr &dir, const char *name, uint32_t perm, uint8_t mode, LinkPtr *on = nullptr)
{
	for (int tries = 0;; tries++) {
		KelCFid *f;
		{
			Held d(dir);
			if (d.fid() == nullptr)
				return nullptr;
			f = kel_createat(d.fid(), name, perm, mode);
			if (on != nullptr)
				*on = d.link();
		}
		if (f != nullptr || tries > 0 || !fidsrefused())
			return f;
	}
}

// What the server makes of a create, learned from the files this mount
// creates for each user: their owner, their group for a directory of each group (the
// attach's, the directory's, or the server's own user's), and which
// permission bits come out as asked. While every file asked about came
// out so, a new file whose bits were all seen so is known without a
// Tgetattr (9P2000: Tstat): the qid from the create, the mode asked for,
// that owner and group, no data, and now. A server that takes bits away
// (a umask) shows it on the first file that asks for them, and is asked
// about every file from then on. Not where the directory's set-group-ID
// bit, special bits asked for, or (9P2000) bits the directory lacks leave
// the outcome to the server's rules.
class Made {
public:
	bool
	guess(KelCFid *f, const struct stat &dir, uint32_t perm, struct stat *st)
	{
		if (!plain(dir, perm))
			return false;
		{
			std::lock_guard<std::mutex> g(lk);
			auto it = seen.find({f->client, inodes.caller()});
			if (it == seen.end() || !it->second.same || (perm & ~it->second.bits) != 0)
				return false;
			auto grp = it->second.groups.find(dir.st_gid);
			if (grp == it->second.groups.end())
				return false;
			*st = {};
			st->st_uid = it->second.uid;
			st->st_gid = grp->second;
		}
		st->st_ino = f->qid.path;
		st->st_mode = S_IFREG | perm;
		st->st_nlink = 1;
		st->st_blksize = kBlockSize;
		timespec now;
		clock_gettime(CLOCK_REALTIME, &now);
		if (!mnt->dotl)
			now.tv_nsec = 0; // 9P2000 keeps seconds
		st->st_atim = st->st_mtim = st->st_ctim = now;
		return true;
	}
	// st is what the server said of a file it made with perm in dir.
	void
	learn(KelCFid *f, const struct stat &dir, uint32_t perm, const struct stat &st)
	{
		if (!plain(dir, perm))
			return;
		std::lock_guard<std::mutex> g(lk);
		auto [it, fresh] = seen.try_emplace({f->client, inodes.caller()}, Owner{st.st_uid});
		Owner &o = it->second;
		auto [grp, newgroup] = o.groups.try_emplace(dir.st_gid, st.st_gid);
		if (!S_ISREG(st.st_mode) || (st.st_mode & modebits(*mnt)) != perm || st.st_size != 0
		    || st.st_uid != o.uid || st.st_gid != grp->second)
			o.same = false;
		else
			o.bits |= perm;
	}

private:
	static bool
	plain(const struct stat &dir, uint32_t perm)
	{
		return (dir.st_mode & S_ISGID) == 0 && (perm & ~kPermBits) == 0
		       && (mnt->dotl || (perm & 0666 & ~dir.st_mode) == 0);
	}
	struct Owner {
		uid_t uid;
		std::unordered_map<gid_t, gid_t> groups{}; // a directory's group: its new files'
		uint32_t bits = 0;                         // permission bits seen as asked
		bool same = true;                          // every file asked about was as guessed
	};
	std::mutex lk;
	// lk: by connection and by the user acting (Inodes::caller), whose
	// files the server makes as theirs
	std::map<std::pair<KelClient *, uint64_t>, Owner> seen;
};

Made made;

// The entry of name in dir, just opened as f (a file made by this call,
// when fresh): its attributes from f or from what the create already told
// (Made), its mode set again where the server gave it less than perm
// (9P2000), and an inode that walks to it when first used without f.
int
created(const InodePtr &dir, const char *name, KelCFid *f, uint32_t perm, bool fresh, fuse_entry_param *e,
	InodePtr *out)
{
	struct stat st, d;
	bool learnable = fresh && inodes.lastattr(dir, &d);
	if (!learnable || !made.guess(f, d, perm, &st)) {
		if (int rc = attrsof(f, &st); rc != 0)
			return rc;
		if (learnable)
			made.learn(f, d, perm, st);
	}
	if (!mnt->dotl && (st.st_mode & kPermBits) != perm) {
		exactmode(f, (S_ISDIR(st.st_mode) ? KEL_DMDIR : 0) | perm);
		st.st_mode = (st.st_mode & ~kPermBits) | perm;
	}
	InodePtr in = inodes.found(dir, name, nullptr, st.st_ino, S_ISDIR(st.st_mode));
	inodes.keep(in, st, false); // open: what it writes changes them
	*e = entryof(in, st);
	if (out != nullptr)
		*out = in;
	return 0;
}

void
opcreate(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, fuse_file_info *fi)
{
	InodePtr dir = inodes.get(parent);
	if (strlen(name) > kNameMax)
		return replyerr(req, "create", what(dir, name), -ENAMETOOLONG);
	uint8_t omode = openmode(fi->flags) & ~KEL_OTRUNC;
	LinkPtr on;
	KelCFid *f = createin(dir, name, mode & modebits(*mnt), omode, &on);
	bool fresh = f != nullptr;
	if (f == nullptr) {
		int rc = failure();
		inodes.unsure(dir); // there, though the kernel found it not; or perhaps made
		// Another client made it between the kernel's lookup and ours.
		if (rc != -EEXIST || (fi->flags & O_EXCL))
			return replyerr(req, "create", what(dir, name), rc);
		{
			Held d(dir);
			f = d.fid() == nullptr ? nullptr : kel_openat(d.fid(), name, openmode(fi->flags));
			on = d.link();
		}
		if (f == nullptr)
			return replyerr(req, "create", what(dir, name), failure());
	}
	if (fresh) {
		inodes.touched(dir);
		inodes.added(dir, name);
	}
	fuse_entry_param e;
	InodePtr in;
	int rc = created(dir, name, f, mode & modebits(*mnt), fresh, &e, &in);
	if (rc != 0) {
		kel_clunk(f);
		return replyerr(req, "create", what(dir, name), rc);
	}
	versions.same(f->qid);
	fi->direct_io = mnt->directio;
	fi->fh = reinterpret_cast<uintptr_t>(newhandle(in, f, fi->flags, on));
	debugline("create", what(dir, name), 0);
	if (fuse_reply_create(req, &e, fi) != 0) {
		Handle *h = handle(fi);
		{
			std::lock_guard<std::mutex> g(handlelk);
			handles.erase(h);
		}
		inodes.closed(h->in);
		drop(h);
	}
}

void
opread(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi)
{
	Handle *h = handle(fi);
	int32_t count = static_cast<int32_t>(std::min<size_t>(size, INT32_MAX));
	// A read the windows hold whole is written to the kernel from them.
	Loan loan;
	int32_t lent = h->ahead != nullptr ? h->ahead->lend(count, off, loan) : 0;
	if (lent == count) {
		debugline("read", what(h->in), lent);
		fuse_reply_iov(req, loan.iov(), loan.count());
		return;
	}
	std::unique_ptr<char[]> buf(new (std::nothrow) char[std::max<int32_t>(count, 1)]);
	if (buf == nullptr)
		return replyerr(req, "read", what(h->in), -ENOMEM);
	char *at = buf.get();
	for (int i = 0; i < loan.count(); i++) {
		memcpy(at, loan.iov()[i].iov_base, loan.iov()[i].iov_len);
		at += loan.iov()[i].iov_len;
	}
	loan.end();
	int32_t n = readfull(pread(h), buf.get() + lent, count - lent, off + lent);
	if (n < 0)
		return replyerr(req, "read", what(h->in), failure());
	n += lent;
	debugline("read", what(h->in), n);
	fuse_reply_buf(req, buf.get(), static_cast<size_t>(n));
}

void
opwrite(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t off, fuse_file_info *fi)
{
	size = std::min<size_t>(size, INT32_MAX);
	Change c;
	Handle *h = handle(fi);
	if (h->append) {
		// The kernel appends at the end it last knew of, and another
		// client may have written past it since: the server's end is
		// asked for, so that nothing of theirs is written over.
		Using u = useof(h);
		StatPtr d(u.f != nullptr ? kel_fstat(u.f) : nullptr);
		if (d == nullptr)
			return replyerr(req, "write", what(h->in), failure());
		off = static_cast<off_t>(std::min<uint64_t>(d->length, INT64_MAX));
	}
	Using u = useof(h);
	int32_t n = u.f != nullptr ? kel_pwrite(u.f, buf, static_cast<int32_t>(size), off) : -1;
	if (n < 0)
		return replyerr(req, "write", what(h->in), failure());
	debugline("write", what(h->in), n);
	fuse_reply_write(req, static_cast<size_t>(n));
}

void
oprelease(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
	Handle *h = handle(fi);
	{
		std::lock_guard<std::mutex> g(handlelk);
		handles.erase(h);
	}
	std::string path = what(h->in);
	InodePtr in = h->in;
	drop(h);
	inodes.closed(in);
	debugline("release", path, 0);
	fuse_reply_err(req, 0);
}

// Writes go to the server as they are made: nothing is left to flush.
void
opflush(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
	fuse_reply_err(req, 0);
}

void
opfsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *fi)
{
	Handle *h = handle(fi);
	Using u = useof(h);
	int ok;
	if (u.f == nullptr) {
		ok = 0;
	} else if (mnt->dotl) {
		ok = kel_fsync(u.f);
	} else {
		// In 9P2000 a Twstat that changes nothing asks for exactly this.
		Stat d;
		kel_nulldir(&d);
		ok = kel_fwstat(u.f, &d);
	}
	replyerr(req, "fsync", what(h->in), ok ? 0 : failure());
}

void
opopendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
	InodePtr in = inodes.get(ino);
	LinkPtr on;
	KelCFid *f = openclone(in, KEL_OREAD, &on);
	if (f == nullptr)
		return replyerr(req, "opendir", what(in), failure());
	Handle *h = new Handle{f, in};
	h->link = std::move(on);
	openedby(h);
	inodes.opened(in);
	fi->fh = reinterpret_cast<uintptr_t>(track(h));
	debugline("opendir", what(in), 0);
	if (fuse_reply_open(req, fi) != 0) {
		{
			std::lock_guard<std::mutex> g(handlelk);
			handles.erase(h);
		}
		inodes.closed(in);
		drop(h);
	}
}

// The whole directory is read when the kernel asks from offset 0, and
// handed out from the handle in as many calls as it takes, each entry with
// its attributes (readdirplus: so ls -l and find cost no lookup per
// entry). Offsets 1 and 2 are "." and ".."; entry i is at i + 3.
void
listdir(fuse_req_t req, size_t size, off_t off, fuse_file_info *fi, bool plus)
{
	const char *op = plus ? "readdirplus" : "readdir";
	Handle *h = handle(fi);
	if (off == 0) {
		if (h->read) {
			// Read again from the start: a 9P directory is reread on a new fid.
			LinkPtr on;
			KelCFid *f = openclone(h->in, KEL_OREAD, &on);
			if (f == nullptr)
				return replyerr(req, op, what(h->in), failure());
			std::lock_guard<std::mutex> g(h->lk);
			kel_clunk(h->f);
			h->f = f;
			h->link = std::move(on);
		}
		h->read = true;
		free(h->stats);
		free(h->attrs);
		h->stats = nullptr;
		h->attrs = nullptr;
		// On 9P2000.L an entry's attributes cost a walk, a Tgetattr and
		// a clunk each, which find, say, does not need (Plus).
		uint64_t mark = inodes.listing(h->in);
		Using u = useof(h);
		h->n = u.f == nullptr                  ? -1
		       : !mnt->dotl                    ? kel_dirreadall(u.f, &h->stats)
		       : listings.listing(h->in->path) ? kel_dirreadallattr(u.f, &h->stats, &h->attrs)
						       : kel_dirreadallnames(u.f, &h->stats);
		if (h->n < 0) {
			h->n = 0;
			return replyerr(req, op, what(h->in), failure());
		}
		// Every name the directory holds: the lookups of others that
		// follow need no request.
		if (mnt->entrytimeout > 0)
			inodes.listed(h->in, mark, h->stats, h->n);
	}
	std::string buf(size, '\0');
	size_t used = 0;
	for (off_t i = off; i < h->n + 2; i++) {
		const char *name;
		struct stat st = {};
		const Stat *d = nullptr;
		if (i < 2) {
			name = i == 0 ? "." : "..";
			st.st_mode = S_IFDIR;
			st.st_ino = h->in->path;
		} else {
			d = &h->stats[i - 2];
			if (!goodname(d->name))
				continue;
			name = d->name;
			if (h->attrs != nullptr && h->attrs[i - 2].valid != 0)
				attr2stat(h->attrs[i - 2], &st);
			else
				stat2attr(*mnt, *d, &st);
		}
		size_t left = size - used;
		size_t n;
		if (!plus) {
			n = fuse_add_direntry(req, &buf[used], left, name, &st, i + 1);
		} else {
			fuse_entry_param e{};
			e.attr = st;
			n = fuse_add_direntry_plus(req, nullptr, 0, name, &e, i + 1);
			if (n > left)
				break;
			// On 9P2000.L an entry listed bare goes with no inode (0),
			// of which the kernel keeps the name and type: it looks up
			// the entries whose attributes a program asks for.
			if (d != nullptr
			    && (!mnt->dotl || (h->attrs != nullptr && h->attrs[i - 2].valid != 0))) {
				// The kernel counts a lookup of each entry it is given.
				InodePtr in =
					inodes.found(h->in, name, nullptr, st.st_ino, S_ISDIR(st.st_mode));
				inodes.keep(in, st);
				e = entryof(in, st);
			}
			n = fuse_add_direntry_plus(req, &buf[used], left, name, &e, i + 1);
		}
		if (n > left)
			break;
		used += n;
	}
	debugline(op, what(h->in), 0);
	fuse_reply_buf(req, buf.data(), used);
}

void
opreaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi)
{
	listdir(req, size, off, fi, false);
}

void
opreaddirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi)
{
	listdir(req, size, off, fi, true);
}

void
opreleasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
	oprelease(req, ino, fi);
}

// After a mkdir, symlink, mknod or link: the new name's entry. A
// directory just made (empty) holds no name yet.
void
replynew(fuse_req_t req, const char *op, const InodePtr &dir, const char *name, bool empty = false)
{
	KelCFid *w = walkfrom(dir, name);
	fuse_entry_param e;
	InodePtr in;
	int rc = w == nullptr ? failure() : enter(dir, name, w, &e, &in);
	if (rc != 0)
		return replyerr(req, op, what(dir, name), rc);
	if (empty && mnt->entrytimeout > 0)
		inodes.emptied(in);
	debugline(op, what(dir, name), 0);
	fuse_reply_entry(req, &e);
}

void
opmkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
	InodePtr dir = inodes.get(parent);
	if (strlen(name) > kNameMax)
		return replyerr(req, "mkdir", what(dir, name), -ENAMETOOLONG);
	if (mnt->dotl) {
		// One Tmkdir; the new inode is walked to as a lookup would.
		int ok;
		{
			Held d(dir);
			ok = d.fid() != nullptr && kel_mkdirat(d.fid(), name, mode & modebits(*mnt));
		}
		if (!ok) {
			inodes.unsure(dir);
			return replyerr(req, "mkdir", what(dir, name), failure());
		}
		inodes.unfresh(dir); // its link count may have changed
		inodes.added(dir, name);
		return replynew(req, "mkdir", dir, name, true);
	}
	KelCFid *f = createin(dir, name, KEL_DMDIR | (mode & modebits(*mnt)), KEL_OREAD);
	if (f == nullptr) {
		inodes.unsure(dir);
		return replyerr(req, "mkdir", what(dir, name), failure());
	}
	fuse_entry_param e;
	inodes.unfresh(dir);
	inodes.added(dir, name);
	InodePtr in;
	int rc = created(dir, name, f, mode & kPermBits, false, &e, &in);
	kel_clunk(f);
	if (rc != 0)
		return replyerr(req, "mkdir", what(dir, name), rc);
	if (mnt->entrytimeout > 0)
		inodes.emptied(in);
	debugline("mkdir", what(dir, name), 0);
	fuse_reply_entry(req, &e);
}

void
opsymlink(fuse_req_t req, const char *target, fuse_ino_t parent, const char *name)
{
	InodePtr dir = inodes.get(parent);
	if (!mnt->dotl)
		return replyerr(req, "symlink", what(dir, name), -ENOSYS);
	if (strlen(name) > kNameMax)
		return replyerr(req, "symlink", what(dir, name), -ENAMETOOLONG);
	int ok;
	{
		Held d(dir);
		ok = d.fid() != nullptr && kel_symlinkat(target, d.fid(), name);
	}
	if (!ok) {
		inodes.unsure(dir);
		return replyerr(req, "symlink", what(dir, name), failure());
	}
	inodes.touched(dir);
	inodes.added(dir, name);
	replynew(req, "symlink", dir, name);
}

// A FIFO, socket or device is one Tmknod; a regular file (mknod(2) of
// S_IFREG) is made as create makes one.
void
opmknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev)
{
	InodePtr dir = inodes.get(parent);
	if (!mnt->dotl)
		return replyerr(req, "mknod", what(dir, name), -ENOSYS);
	if (strlen(name) > kNameMax)
		return replyerr(req, "mknod", what(dir, name), -ENAMETOOLONG);
	int ok;
	if (S_ISREG(mode)) {
		KelCFid *f = createin(dir, name, mode & kDotlBits, KEL_OREAD);
		ok = f != nullptr;
		if (ok)
			kel_clunk(f);
	} else {
		Held d(dir);
		ok = d.fid() != nullptr
		     && kel_mknodat(d.fid(), name, mode & (S_IFMT | kDotlBits), major(rdev), minor(rdev));
	}
	if (!ok) {
		inodes.unsure(dir);
		return replyerr(req, "mknod", what(dir, name), failure());
	}
	inodes.touched(dir);
	inodes.added(dir, name);
	replynew(req, "mknod", dir, name);
}

// A hard link: one Tlink of a clone of the inode's fid into newparent.
void
oplink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname)
{
	InodePtr in = inodes.get(ino), dir = inodes.get(newparent);
	if (!mnt->dotl)
		return replyerr(req, "link", what(dir, newname), -EPERM);
	if (strlen(newname) > kNameMax)
		return replyerr(req, "link", what(dir, newname), -ENAMETOOLONG);
	int ok;
	{
		Held f(in), d(dir);
		ok = f.fid() != nullptr && d.fid() != nullptr && kel_linkat(f.fid(), "", d.fid(), newname);
	}
	if (!ok) {
		inodes.unsure(dir);
		return replyerr(req, "link", what(dir, newname), failure());
	}
	inodes.touched(dir);
	inodes.added(dir, newname);
	inodes.unfresh(in); // its link count and change time moved
	replynew(req, "link", dir, newname);
}

void
opremove(fuse_req_t req, fuse_ino_t parent, const char *name, const char *op, uint32_t flags)
{
	InodePtr dir = inodes.get(parent);
	if (strlen(name) > kNameMax)
		return replyerr(req, op, what(dir, name), -ENAMETOOLONG);
	Change c;
	int ok;
	{
		Held d(dir);
		ok = d.fid() != nullptr && kel_removeat(d.fid(), name, flags);
	}
	if (!ok) {
		inodes.unsure(dir);
		return replyerr(req, op, what(dir, name), failure());
	}
	if (flags & KEL_AT_REMOVEDIR)
		inodes.unfresh(dir); // its link count may have changed
	else
		inodes.touched(dir);
	inodes.removed(dir, name);
	replyerr(req, op, what(dir, name), 0);
}

void
opunlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	opremove(req, parent, name, "unlink", 0);
}

void
oprmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	opremove(req, parent, name, "rmdir", KEL_AT_REMOVEDIR);
}

// 9P2000: a Twstat of f's name.
int
rename9p(KelCFid *f, const char *name)
{
	Stat d;
	kel_nulldir(&d);
	d.name = const_cast<char *>(name);
	return kel_fwstat(f, &d) ? 0 : failure();
}

// Over a name that exists, on 9P2000, whose rename refuses a taken name:
// the old file (dst) is moved aside, the new one (src) takes its name, and
// only then is the old one removed; each step that fails puts back what
// was done, so a failed rename leaves both files as they were.
int
replace9p(const InodePtr &dir, KelCFid *src, const char *name, KelCFid *dst, const char *newname)
{
	StatPtr s(kel_fstat(src)), d(kel_fstat(dst));
	if (s == nullptr || d == nullptr)
		return failure();
	if (s->qid.path == d->qid.path)
		return 0;
	bool srcdir = s->mode & KEL_DMDIR, dstdir = d->mode & KEL_DMDIR;
	if (srcdir && !dstdir)
		return -ENOTDIR;
	if (!srcdir && dstdir)
		return -EISDIR;
	if (dstdir) {
		// Refused before anything moves: undoing the steps below would
		// put the names back, but not the directory's times.
		KelCFid *l = kel_openat(dst, "", KEL_OREAD);
		if (l == nullptr)
			return failure();
		Stat *entries = nullptr;
		int32_t n = kel_dirread(l, &entries);
		int rc = n < 0 ? failure() : n > 0 ? -ENOTEMPTY : 0;
		free(entries);
		kel_clunk(l);
		if (rc != 0)
			return rc;
	}
	static std::atomic<unsigned> seq;
	std::string aside = ".kelfuse-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
	int rc = rename9p(dst, aside.c_str());
	if (rc != 0)
		return rc;
	rc = rename9p(src, newname);
	if (rc != 0) {
		rename9p(dst, newname);
		return rc;
	}
	int ok;
	{
		Held h(dir);
		ok = h.fid() != nullptr
		     && kel_removeat(h.fid(), aside.c_str(), dstdir ? KEL_AT_REMOVEDIR : 0);
	}
	if (!ok) {
		rc = failure(); // a directory that is not empty
		rename9p(src, name);
		rename9p(dst, newname);
		return rc;
	}
	return 0;
}

// 9P2000.L: one Trenameat from dir's fid to newdir's; with
// RENAME_NOREPLACE, after a walk that finds newname not there.
int
renamel(const InodePtr &dir, const char *name, const InodePtr &newdir, const char *newname,
	unsigned int flags)
{
	if (flags & RENAME_NOREPLACE) {
		KelCFid *w = walkfrom(newdir, newname);
		if (w != nullptr) {
			kel_clunk(w);
			return -EEXIST;
		}
		if (failure() != -ENOENT)
			return failure();
	}
	Held d(dir), n(newdir);
	if (d.fid() == nullptr || n.fid() == nullptr)
		return failure();
	return kel_renameat(d.fid(), name, n.fid(), newname) ? 0 : failure();
}

// On 9P2000, and for RENAME_NOREPLACE: whether newname is taken is one
// walk from newdir's fid; 9P2000's rename is a Twstat on the fid of
// name's inode, within one directory.
int
rename(const InodePtr &dir, const char *name, const InodePtr &newdir, const char *newname, unsigned int flags)
{
	bool samedir = dir == newdir || (dir != nullptr && newdir != nullptr && dir->path == newdir->path);
	if (!samedir && !mnt->dotl)
		return -EXDEV; // mv copies instead
	KelCFid *dst = walkfrom(newdir, newname);
	if (dst == nullptr && failure() != -ENOENT)
		return failure();
	std::unique_ptr<KelCFid, void (*)(KelCFid *)> taken(dst, kel_clunk);
	if (dst != nullptr && (flags & RENAME_NOREPLACE))
		return -EEXIST;
	if (mnt->dotl)
		return renamel(dir, name, newdir, newname, 0);
	Held src(inodes.child(dir, name));
	if (src.fid() != nullptr)
		return dst == nullptr ? rename9p(src.fid(), newname)
				      : replace9p(dir, src.fid(), name, dst, newname);
	// An inode the table does not hold: walked to for this call alone.
	std::unique_ptr<KelCFid, void (*)(KelCFid *)> f(walkfrom(dir, name), kel_clunk);
	if (f == nullptr)
		return failure();
	return dst == nullptr ? rename9p(f.get(), newname) : replace9p(dir, f.get(), name, dst, newname);
}

void
oprename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent, const char *newname,
	 unsigned int flags)
{
	InodePtr dir = inodes.get(parent), newdir = inodes.get(newparent);
	if (flags & RENAME_EXCHANGE)
		return replyerr(req, "rename", what(dir, name), -EINVAL);
	if (strlen(name) > kNameMax || strlen(newname) > kNameMax)
		return replyerr(req, "rename", what(dir, name), -ENAMETOOLONG);
	if (pathin(dir, name).empty() || pathin(newdir, newname).empty())
		return replyerr(req, "rename", what(dir, name), -ESTALE);
	Change c;
	int rc = mnt->dotl ? renamel(dir, name, newdir, newname, flags)
			   : rename(dir, name, newdir, newname, flags);
	if (rc == 0) {
		inodes.renamed(dir, name, newdir, newname);
	} else {
		inodes.unsure(dir);
		inodes.unsure(newdir);
	}
	if (dir != nullptr)
		inodes.unfresh(dir);
	if (newdir != nullptr)
		inodes.unfresh(newdir);
	replyerr(req, "rename", what(dir, name), rc);
}

void
opstatfs(fuse_req_t req, fuse_ino_t)
{
	struct statvfs st = {};
	st.f_namemax = kNameMax;
	if (!mnt->dotl) {
		st.f_bsize = st.f_frsize = kBlockSize;
		st.f_blocks = st.f_bfree = st.f_bavail = kFakeBlocks;
		st.f_files = st.f_ffree = st.f_favail = kFakeFiles;
		debugline("statfs", "/", 0);
		fuse_reply_statfs(req, &st);
		return;
	}
	KelStatfs s{};
	if (!kel_statfs(client(), &s))
		return replyerr(req, "statfs", "/", failure());
	st.f_bsize = st.f_frsize = s.bsize;
	st.f_blocks = s.blocks;
	st.f_bfree = s.bfree;
	st.f_bavail = s.bavail;
	st.f_files = s.files;
	st.f_ffree = st.f_favail = s.ffree;
	st.f_fsid = s.fsid;
	if (s.namelen != 0)
		st.f_namemax = s.namelen;
	debugline("statfs", "/", 0);
	fuse_reply_statfs(req, &st);
}

void
opreadlink(fuse_req_t req, fuse_ino_t ino)
{
	InodePtr in = inodes.get(ino);
	if (!mnt->dotl)
		return replyerr(req, "readlink", what(in), -EINVAL); // 9P2000 has no links to read
	if (in == nullptr || inodes.pathof(in).empty())
		return replyerr(req, "readlink", what(in), -ESTALE);
	char *target;
	{
		Held h(in);
		target = h.fid() == nullptr ? nullptr : kel_freadlink(h.fid());
	}
	if (target == nullptr)
		return replyerr(req, "readlink", what(in), failure());
	debugline("readlink", what(in), 0);
	fuse_reply_readlink(req, target);
	free(target);
}

// An operation run as the user the kernel calls it for: under
// access=user its fids are walked from that user's attach (made at the
// user's first call), so that the server acts as them; otherwise from
// the mount's. The calls on an open file use the fid its open made, as
// whoever opened it.
template <auto Op> struct AsCaller;

template <typename... A, void (*Op)(fuse_req_t, A...)> struct AsCaller<Op> {
	static void
	call(fuse_req_t req, A... a)
	{
		const fuse_ctx *ctx = fuse_req_ctx(req);
		uid_t uid = ctx->uid;
		Attach *who = inodes.enter(uid, ctx->gid);
		if (who == nullptr)
			return replyerr(req, "attach as", std::to_string(uid), failure());
		Op(req, a...);
		inodes.leave(who);
	}
};

// Attaches as uid, by the name it has here (else the number), to the
// mount's tree; what it makes gets the group gid, the caller's, as a
// local file system gives it (the server decides whether it may).
KelCFid *
attachas(KelClient *c, uint32_t uid, uint32_t gid)
{
	std::string name = username(uid);
	if (name.empty())
		name = std::to_string(uid);
	KelCFid *f = kel_attach(c, name.c_str(), uid, mnt->aname.c_str());
	if (f != nullptr)
		kel_setgroup(f, gid);
	if (mnt->debug)
		fprintf(stderr, "kelfuse: attach as %s (%u): %s\n", name.c_str(), uid,
			f != nullptr ? "ok" : errtext().c_str());
	return f;
}

// Runs op for req; when it found the connection gone (and the mount
// reconnects), once more on the next connection, the request waiting for
// it meanwhile (conn.h).
template <auto op, typename... A>
void
retried(fuse_req_t req, A... a)
{
	LinkPtr was;
	{
		Attempt first;
		op(req, a...);
		if (!first.gone)
			return;
		was = std::move(first.link);
	}
	int err = dropped(was) ? await(was) : ENOTCONN;
	if (err != 0) {
		debugline("reconnect", "/", -err);
		fuse_reply_err(req, err);
		return;
	}
	Attempt again;
	again.last = true;
	op(req, a...);
	if (again.gone)
		dropped(again.link);
}

fuse_lowlevel_ops
makeops()
{
	fuse_lowlevel_ops o{};
	o.init = opinit;
	o.lookup = retried<AsCaller<oplookup>::call>;
	o.forget = opforget;
	o.forget_multi = opforgetmulti;
	o.getattr = retried<AsCaller<opgetattr>::call>;
	o.setattr = retried<AsCaller<opsetattr>::call>;
	o.open = retried<AsCaller<opopen>::call>;
	o.create = retried<AsCaller<opcreate>::call>;
	o.read = retried<opread>;
	o.write = retried<opwrite>;
	o.release = oprelease;
	o.flush = opflush;
	o.fsync = retried<opfsync>;
	o.opendir = retried<AsCaller<opopendir>::call>;
	o.readdir = retried<AsCaller<opreaddir>::call>;
	o.readdirplus = retried<AsCaller<opreaddirplus>::call>;
	o.releasedir = opreleasedir;
	o.mkdir = retried<AsCaller<opmkdir>::call>;
	o.unlink = retried<AsCaller<opunlink>::call>;
	o.rmdir = retried<AsCaller<oprmdir>::call>;
	o.rename = retried<AsCaller<oprename>::call>;
	o.statfs = retried<AsCaller<opstatfs>::call>;
	o.symlink = retried<AsCaller<opsymlink>::call>;
	o.readlink = retried<AsCaller<opreadlink>::call>;
	o.mknod = retried<AsCaller<opmknod>::call>;
	o.link = retried<AsCaller<oplink>::call>;
	return o;
}

// Said once (standard error, or syslog in the background): a mount whose
// every request now fails would otherwise fail without a word. Under
// -o reconnect the redial says each loss and its end instead (conn.cpp).
void
lost()
{
	if (mnt->reconnect)
		return;
	static std::once_flag said;
	std::call_once(said, [] {
		logline(FUSE_LOG_ERR,
			std::string("the connection to the server is lost (") + kel_errbuf()
				+ "): requests fail with ENOTCONN until the mount is unmounted");
	});
}

} // namespace

const fuse_lowlevel_ops *
operations()
{
	static const fuse_lowlevel_ops ops = makeops();
	return &ops;
}

bool
start(Mount &m)
{
	KelCFid *root = kel_root(m.c);
	if (root == nullptr)
		return false;
	struct stat st;
	mnt = &m;
	firstlink(m);
	if (int rc = attrsof(root, &st); rc != 0) {
		kel_close(root);
		return false;
	}
	inodes.init(m.c, root, st.st_ino, m.maxfids, m.access == Access::user ? Attacher(attachas) : nullptr,
		    current());
	return true;
}

void
rebase(const LinkPtr &l, KelCFid *root, std::vector<KelCFid *> &old)
{
	inodes.reset(l->c, root, l, old);
}

int
failure()
{
	int err = kel_errno();
	switch (err) {
	case 0:
		return -EIO;
	case ETIMEDOUT:
		return -EIO; // this request's deadline; the next may do better
	case ECONNRESET:
	case EPIPE:
	case ENOTCONN:
		lost();
		return -ENOTCONN;
	}
	return -err;
}

void
closeall()
{
	finish();
	std::unordered_set<Handle *> left;
	{
		std::lock_guard<std::mutex> g(handlelk);
		left.swap(handles);
	}
	for (Handle *h : left)
		drop(h);
	inodes.clear();
}

void
tracemsg(void *, int out, const uint8_t *msg, uint32_t n)
{
	const char *name = kel_msgname(msg[4]);
	unsigned tag = msg[5] | msg[6] << 8;
	if (name != nullptr)
		fprintf(stderr, "kelfuse: 9P %s %s tag %u, %u bytes\n", out ? "->" : "<-", name, tag, n);
	else
		fprintf(stderr, "kelfuse: 9P %s type %u tag %u, %u bytes\n", out ? "->" : "<-", msg[4], tag,
			n);
}

} // namespace kelfuse
