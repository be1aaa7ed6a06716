// The file-system operations; the read-ahead windows are in ahead.cpp,
// attribute conversion in attr.cpp. libfuse's path-based interface keeps the
// tree of names the kernel knows and rewrites it on rename, so a renamed
// directory's children are found under their new path at once, and an open
// file keeps its fid whatever happens to its name. A fid is held only while
// a file or directory is open; every other request walks from the root and
// clunks what it walked, so the fids in use never exceed the open files,
// however many inodes the kernel remembers.
#include "ops.h"

#include "ahead.h"
#include "attr.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/statvfs.h>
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

// What fi->fh points at: an open file or directory.
struct Handle {
	KelCFid *f;
	bool read = false;        // a directory whose entries were read: reopen to read again
	Stat *stats = nullptr;    // a directory's entries, as kel_dirreadall gives them
	KelAttr *attrs = nullptr; // and on 9P2000.L their attributes, which say more
	int32_t n = 0;
	std::unique_ptr<Ahead> ahead{}; // a file opened for reading, unless direct_io
	bool append = false;            // opened with O_APPEND: writes go to the server's end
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
	kel_close(h->f);
	free(h->stats);
	free(h->attrs);
	delete h;
}

Mount &
mount()
{
	return *static_cast<Mount *>(fuse_get_context()->private_data);
}

// 9P2000's create gives a file the asked permissions less those its
// directory lacks (and the server's umask may take more): a POSIX mkdir
// or open gives exactly the permissions asked (the kernel has applied the
// caller's umask), so they are set again. The file is made either way:
// a server that will not change them leaves what it made.
void
exactmode(const Mount &m, KelCFid *f, uint32_t perm)
{
	if (m.dotl)
		return;
	Stat d;
	kel_nulldir(&d);
	d.mode = perm;
	kel_fwstat(f, &d);
}

Handle *
handle(const fuse_file_info *fi)
{
	return reinterpret_cast<Handle *>(static_cast<uintptr_t>(fi->fh));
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

// The end of every operation: the debug line, then the result.
int
done(const char *op, const char *path, int rc)
{
	if (mount().debug) {
		if (rc < 0)
			fprintf(stderr, "kelfuse: %s %s: %s (%s)\n", op, path ? path : "-", strerror(-rc),
				errtext().c_str());
		else
			fprintf(stderr, "kelfuse: %s %s: ok\n", op, path ? path : "-");
	}
	return rc;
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

std::string
dirname(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string
basename(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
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

StatPtr
statof(const char *path, fuse_file_info *fi)
{
	return StatPtr(fi != nullptr && fi->fh != 0 ? kel_fstat(handle(fi)->f) : kel_stat(mount().c, path));
}

// One Twstat (or what the dialect makes of it), on the open handle when
// there is one. 0 or the negative errno.
int
wstat(const char *path, fuse_file_info *fi, const Stat &d)
{
	int ok =
		fi != nullptr && fi->fh != 0 ? kel_fwstat(handle(fi)->f, &d) : kel_wstat(mount().c, path, &d);
	return ok ? 0 : failure();
}

int
rename9p(const std::string &from, const std::string &name)
{
	Stat d;
	kel_nulldir(&d);
	d.name = const_cast<char *>(name.c_str());
	return kel_wstat(mount().c, from.c_str(), &d) ? 0 : failure();
}

// A name a local file system could give: a server's "a/b", "." or ".."
// would make the kernel refuse the whole listing, and a name longer than
// NAME_MAX overflows the buffers programs copy d_name into.
bool
goodname(const char *name)
{
	return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0
	       && strchr(name, '/') == nullptr && strlen(name) <= kNameMax;
}

// Whether a name in path is longer than the limit statfs reports. A
// server's walk cannot tell: 9P2000 answers a walk that stops short
// without an error, which reads as "no such file".
bool
toolong(const char *path)
{
	size_t run = 0;
	for (const char *p = path; *p != '\0'; p++) {
		run = *p == '/' ? 0 : run + 1;
		if (run > kNameMax)
			return true;
	}
	return false;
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

// ---- The operations ----------------------------------------------------------

void *
opinit(fuse_conn_info *conn, fuse_config *cfg)
{
	Mount &m = mount();
	cfg->use_ino = 1;            // st_ino is qid.path
	cfg->nullpath_ok = 1;        // calls on an open handle use its fid
	cfg->hard_remove = 1;        // an open fid outlives its name on the server
	cfg->direct_io = m.directio; // synthetic files: read only what is asked
	uint32_t most = std::min<uint32_t>(m.iounit, 1 << 20);
	conn->max_write = most;
	conn->want |= FUSE_CAP_ASYNC_READ;
	conn->max_background = kBackground;
	// Past this the kernel calls the mount congested and skips read-ahead
	// that is not yet needed.
	conn->congestion_threshold = kBackground * 3 / 4;
	return &m;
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

// What the windows read with: f at an offset.
Fetch
pread(KelCFid *f)
{
	return [f](char *buf, int32_t count, off_t off) { return kel_pread(f, buf, count, off); };
}

Handle *
newhandle(KelCFid *f, int flags)
{
	Mount &m = mount();
	std::call_once(m.raised, raisereadahead, std::ref(m));
	if (flags & O_TRUNC)
		changes++;
	Handle *h = new Handle{f};
	if ((flags & O_ACCMODE) != O_WRONLY && !m.directio)
		h->ahead = std::make_unique<Ahead>(pread(f));
	h->append = (flags & O_APPEND) != 0;
	return track(h);
}

int
opgetattr(const char *path, struct stat *st, fuse_file_info *fi)
{
	if ((fi == nullptr || fi->fh == 0) && toolong(path))
		return done("getattr", path, -ENAMETOOLONG);
	Mount &m = mount();
	if (m.dotl) {
		KelAttr a;
		int ok = fi != nullptr && fi->fh != 0 ? kel_fgetattr(handle(fi)->f, &a)
						      : kel_getattr(m.c, path, &a);
		if (!ok)
			return done("getattr", path, failure());
		attr2stat(a, st);
		return done("getattr", path, 0);
	}
	StatPtr d = statof(path, fi);
	if (d == nullptr)
		return done("getattr", path, failure());
	stat2attr(mount(), *d, st);
	return done("getattr", path, 0);
}

int
opopen(const char *path, fuse_file_info *fi)
{
	KelCFid *f = kel_open(mount().c, path, openmode(fi->flags));
	if (f == nullptr)
		return done("open", path, failure());
	fi->keep_cache = versions.same(f->qid);
	fi->fh = reinterpret_cast<uintptr_t>(newhandle(f, fi->flags));
	return done("open", path, 0);
}

int
opcreate(const char *path, mode_t mode, fuse_file_info *fi)
{
	Mount &m = mount();
	uint8_t omode = openmode(fi->flags) & ~KEL_OTRUNC;
	KelCFid *f = kel_create(m.c, path, mode & modebits(m), omode);
	if (f == nullptr) {
		int rc = failure();
		// Another client made it between the kernel's lookup and ours.
		if (rc != -EEXIST || (fi->flags & O_EXCL))
			return done("create", path, rc);
		f = kel_open(m.c, path, openmode(fi->flags));
		if (f == nullptr)
			return done("create", path, failure());
	} else
		exactmode(m, f, mode & kPermBits);
	versions.same(f->qid);
	fi->fh = reinterpret_cast<uintptr_t>(newhandle(f, fi->flags));
	return done("create", path, 0);
}

int
opread(const char *path, char *buf, size_t size, off_t off, fuse_file_info *fi)
{
	Handle *h = handle(fi);
	int32_t count = static_cast<int32_t>(std::min<size_t>(size, INT32_MAX));
	int32_t n = h->ahead != nullptr ? h->ahead->read(buf, count, off)
					: readfull(pread(h->f), buf, count, off);
	if (n < 0)
		return done("read", path, failure());
	return mount().debug ? done("read", path, n) : n;
}

int
opwrite(const char *path, const char *buf, size_t size, off_t off, fuse_file_info *fi)
{
	size = std::min<size_t>(size, INT32_MAX);
	Change c;
	Handle *h = handle(fi);
	if (h->append) {
		// The kernel appends at the end it last knew of, and another
		// client may have written past it since: the server's end is
		// asked for, so that nothing of theirs is written over.
		StatPtr d(kel_fstat(h->f));
		if (d == nullptr)
			return done("write", path, failure());
		off = static_cast<off_t>(std::min<uint64_t>(d->length, INT64_MAX));
	}
	int32_t n = kel_pwrite(h->f, buf, static_cast<int32_t>(size), off);
	if (n < 0)
		return done("write", path, failure());
	return mount().debug ? done("write", path, n) : n;
}

int
oprelease(const char *path, fuse_file_info *fi)
{
	Handle *h = handle(fi);
	{
		std::lock_guard<std::mutex> g(handlelk);
		handles.erase(h);
	}
	drop(h);
	return done("release", path, 0);
}

// Writes go to the server as they are made: nothing is left to flush.
int
opflush(const char *, fuse_file_info *)
{
	return 0;
}

int
opfsync(const char *path, int, fuse_file_info *fi)
{
	Mount &m = mount();
	KelCFid *f = handle(fi)->f;
	int ok;
	if (m.dotl)
		ok = kel_fsync(f);
	else {
		// In 9P2000 a Twstat that changes nothing asks for exactly this.
		Stat d;
		kel_nulldir(&d);
		ok = kel_fwstat(f, &d);
	}
	return done("fsync", path, ok ? 0 : failure());
}

int
opopendir(const char *path, fuse_file_info *fi)
{
	KelCFid *f = kel_open(mount().c, path, KEL_OREAD);
	if (f == nullptr)
		return done("opendir", path, failure());
	fi->fh = reinterpret_cast<uintptr_t>(track(new Handle{f}));
	return done("opendir", path, 0);
}

// The whole directory is read when the kernel asks from offset 0, and
// handed out from the handle in as many calls as it takes, each entry with
// its attributes, so that ls -l costs no round trip per entry. Offsets 1
// and 2 are "." and ".."; entry i is at i + 3.
int
opreaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off, fuse_file_info *fi,
	  fuse_readdir_flags flags)
{
	Mount &m = mount();
	Handle *h = handle(fi);
	if (off == 0) {
		if (h->read) {
			// Read again from the start: a 9P directory is reread on a new fid.
			if (path == nullptr)
				return done("readdir", path, -ENOENT);
			KelCFid *f = kel_open(m.c, path, KEL_OREAD);
			if (f == nullptr)
				return done("readdir", path, failure());
			kel_close(h->f);
			h->f = f;
		}
		h->read = true;
		free(h->stats);
		free(h->attrs);
		h->stats = nullptr;
		h->attrs = nullptr;
		h->n = m.dotl ? kel_dirreadallattr(h->f, &h->stats, &h->attrs)
			      : kel_dirreadall(h->f, &h->stats);
		if (h->n < 0) {
			h->n = 0;
			return done("readdir", path, failure());
		}
	}
	auto plus = (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags{};
	for (off_t i = off; i < h->n + 2; i++) {
		if (i < 2) {
			if (fill(buf, i == 0 ? "." : "..", nullptr, i + 1, fuse_fill_dir_flags{}) != 0)
				break;
			continue;
		}
		const Stat &d = h->stats[i - 2];
		if (!goodname(d.name))
			continue;
		struct stat st;
		if (h->attrs != nullptr && h->attrs[i - 2].valid != 0)
			attr2stat(h->attrs[i - 2], &st);
		else
			stat2attr(m, d, &st);
		if (fill(buf, d.name, &st, i + 1, plus) != 0)
			break;
	}
	return done("readdir", path, 0);
}

int
opreleasedir(const char *path, fuse_file_info *fi)
{
	return oprelease(path, fi);
}

int
opmkdir(const char *path, mode_t mode)
{
	Mount &m = mount();
	KelCFid *f = kel_create(m.c, path, KEL_DMDIR | (mode & modebits(m)), KEL_OREAD);
	if (f == nullptr)
		return done("mkdir", path, failure());
	exactmode(m, f, KEL_DMDIR | (mode & kPermBits));
	kel_close(f);
	return done("mkdir", path, 0);
}

int
opremove(const char *path)
{
	Change c;
	return done("remove", path, kel_remove(mount().c, path) ? 0 : failure());
}

// Over a name that exists, on 9P2000, whose rename refuses a taken name:
// the old file is moved aside, the new one takes its name, and only then
// is the old one removed; each step that fails puts back what was done,
// so a failed rename leaves both files as they were.
int
replace9p(const std::string &from, const std::string &to, const Stat &src, const Stat &dst)
{
	bool srcdir = src.mode & KEL_DMDIR, dstdir = dst.mode & KEL_DMDIR;
	if (srcdir && !dstdir)
		return -ENOTDIR;
	if (!srcdir && dstdir)
		return -EISDIR;
	if (dstdir) {
		// Refused before anything moves: undoing the steps below would
		// put the names back, but not the directory's times.
		KelCFid *d = kel_open(mount().c, to.c_str(), KEL_OREAD);
		if (d == nullptr)
			return failure();
		Stat *entries = nullptr;
		int32_t n = kel_dirread(d, &entries);
		int rc = n < 0 ? failure() : n > 0 ? -ENOTEMPTY : 0;
		free(entries);
		kel_close(d);
		if (rc != 0)
			return rc;
	}
	static std::atomic<unsigned> seq;
	std::string dir = dirname(to);
	std::string aside = ".kelfuse-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
	std::string asidepath = (dir == "/" ? "" : dir) + "/" + aside;
	int rc = rename9p(to, aside);
	if (rc != 0)
		return rc;
	rc = rename9p(from, basename(to));
	if (rc != 0) {
		rename9p(asidepath, basename(to));
		return rc;
	}
	if (!kel_remove(mount().c, asidepath.c_str())) {
		rc = failure(); // a directory that is not empty
		rename9p(to, basename(from));
		rename9p(asidepath, basename(to));
		return rc;
	}
	return 0;
}

int
oprename(const char *from, const char *to, unsigned int flags)
{
	Mount &m = mount();
	if (flags & RENAME_EXCHANGE)
		return done("rename", from, -EINVAL);
	Change c;
	std::string f = from, t = to;
	bool samedir = dirname(f) == dirname(t);
	if (!samedir && !m.dotl)
		return done("rename", from, -EXDEV); // mv copies instead
	StatPtr dst(kel_stat(m.c, to));
	if (dst == nullptr && failure() != -ENOENT)
		return done("rename", from, failure());
	if (dst != nullptr && (flags & RENAME_NOREPLACE))
		return done("rename", from, -EEXIST);
	if (m.dotl)
		return done("rename", from, kel_rename(m.c, from, to) ? 0 : failure());
	if (dst == nullptr)
		return done("rename", from, rename9p(f, basename(t)));
	StatPtr src(kel_stat(m.c, from));
	if (src == nullptr)
		return done("rename", from, failure());
	if (src->qid.path == dst->qid.path)
		return done("rename", from, 0);
	return done("rename", from, replace9p(f, t, *src, *dst));
}

int
optruncate(const char *path, off_t size, fuse_file_info *fi)
{
	Stat d;
	kel_nulldir(&d);
	d.length = static_cast<uint64_t>(size);
	Change c;
	return done("truncate", path, wstat(path, fi, d));
}

int
opchmod(const char *path, mode_t mode, fuse_file_info *fi)
{
	StatPtr cur = statof(path, fi);
	if (cur == nullptr)
		return done("chmod", path, failure());
	Stat d;
	kel_nulldir(&d);
	d.mode = (cur->mode & (KEL_DMDIR | KEL_DMSYMLINK)) | (mode & modebits(mount()));
	return done("chmod", path, wstat(path, fi, d));
}

// 9P2000 names owners, 9P2000.L numbers them. Only the group may change on
// 9P2000 (where the server allows it); the server refuses what it must.
int
opchown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi)
{
	Mount &m = mount();
	if (uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1))
		return done("chown", path, 0);
	StatPtr cur = statof(path, fi);
	if (cur == nullptr)
		return done("chown", path, failure());
	std::string user, grp;
	if (uid != static_cast<uid_t>(-1)) {
		user = m.dotl ? std::to_string(uid) : username(uid);
		if (user.empty())
			return done("chown", path, -EPERM);
		// 9P2000.L's chown of a file to its own owner is sent all the
		// same: it moves the change time, as chown(2) does.
		if (!m.dotl && user == cur->uid)
			user.clear();
	}
	if (gid != static_cast<gid_t>(-1)) {
		grp = m.dotl ? std::to_string(gid) : groupname(gid);
		if (grp.empty())
			return done("chown", path, -EPERM);
		if (!m.dotl && grp == cur->gid)
			grp.clear();
	}
	if (user.empty() && grp.empty())
		return done("chown", path, 0);
	Stat d;
	kel_nulldir(&d);
	d.uid = const_cast<char *>(user.c_str());
	d.gid = const_cast<char *>(grp.c_str());
	int rc = wstat(path, fi, d);
	if (rc == -EACCES)
		rc = -EPERM; // what chown(2) says for an owner it may not set
	if (rc == 0) {
		// A server that takes the request without acting on it must not
		// look like it succeeded.
		StatPtr now = statof(path, fi);
		if (now == nullptr)
			return done("chown", path, failure());
		if ((!user.empty() && user != now->uid) || (!grp.empty() && grp != now->gid))
			rc = -EPERM;
	}
	return done("chown", path, rc);
}

uint32_t
timeof(const timespec &ts, time_t now)
{
	return static_cast<uint32_t>(ts.tv_nsec == UTIME_NOW ? now : ts.tv_sec);
}

int
oputimens(const char *path, const timespec tv[2], fuse_file_info *fi)
{
	Mount &m = mount();
	if (m.dotl) {
		// To the nanosecond, and "now" is the server's clock, as for a
		// local file system it is the file system's.
		KelAttr a{};
		const struct {
			uint32_t bit, set;
			uint64_t *sec, *nsec;
		} t[2] = {{KEL_SETATTR_ATIME, KEL_SETATTR_ATIME_SET, &a.atime_sec, &a.atime_nsec},
			  {KEL_SETATTR_MTIME, KEL_SETATTR_MTIME_SET, &a.mtime_sec, &a.mtime_nsec}};
		for (int i = 0; i < 2; i++) {
			if (tv[i].tv_nsec == UTIME_OMIT)
				continue;
			a.valid |= t[i].bit;
			if (tv[i].tv_nsec == UTIME_NOW)
				continue;
			a.valid |= t[i].set;
			*t[i].sec = static_cast<uint64_t>(tv[i].tv_sec);
			*t[i].nsec = static_cast<uint64_t>(tv[i].tv_nsec);
		}
		if (a.valid == 0)
			return done("utimens", path, 0);
		int ok = fi != nullptr && fi->fh != 0 ? kel_fsetattr(handle(fi)->f, &a)
						      : kel_setattr(m.c, path, &a);
		return done("utimens", path, ok ? 0 : failure());
	}
	time_t now = time(nullptr);
	Stat d;
	kel_nulldir(&d);
	if (tv[0].tv_nsec != UTIME_OMIT)
		d.atime = timeof(tv[0], now);
	if (tv[1].tv_nsec != UTIME_OMIT)
		d.mtime = timeof(tv[1], now);
	int rc = wstat(path, fi, d);
	// Not every 9P2000 server lets atime be set: mtime alone then.
	if (rc != 0 && rc != -ENOTCONN && tv[0].tv_nsec != UTIME_OMIT && tv[1].tv_nsec != UTIME_OMIT) {
		d.atime = ~0u;
		rc = wstat(path, fi, d);
	}
	return done("utimens", path, rc);
}

int
opstatfs(const char *path, struct statvfs *st)
{
	Mount &m = mount();
	*st = {};
	st->f_namemax = kNameMax;
	if (!m.dotl) {
		st->f_bsize = st->f_frsize = kBlockSize;
		st->f_blocks = st->f_bfree = st->f_bavail = kFakeBlocks;
		st->f_files = st->f_ffree = st->f_favail = kFakeFiles;
		return done("statfs", path, 0);
	}
	KelStatfs s{};
	if (!kel_statfs(m.c, &s))
		return done("statfs", path, failure());
	st->f_bsize = st->f_frsize = s.bsize;
	st->f_blocks = s.blocks;
	st->f_bfree = s.bfree;
	st->f_bavail = s.bavail;
	st->f_files = s.files;
	st->f_ffree = st->f_favail = s.ffree;
	st->f_fsid = s.fsid;
	if (s.namelen != 0)
		st->f_namemax = s.namelen;
	return done("statfs", path, 0);
}

int
opsymlink(const char *target, const char *path)
{
	if (!mount().dotl)
		return done("symlink", path, -ENOSYS);
	return done("symlink", path, kel_symlink(mount().c, target, path) ? 0 : failure());
}

int
opreadlink(const char *path, char *buf, size_t size)
{
	if (!mount().dotl)
		return done("readlink", path, -EINVAL); // 9P2000 has no links to read
	char *target = kel_readlink(mount().c, path);
	if (target == nullptr)
		return done("readlink", path, failure());
	if (size > 0) {
		size_t n = std::min(strlen(target), size - 1);
		memcpy(buf, target, n);
		buf[n] = '\0';
	}
	free(target);
	return done("readlink", path, 0);
}

fuse_operations
makeops()
{
	fuse_operations o{};
	o.init = opinit;
	o.getattr = opgetattr;
	o.open = opopen;
	o.create = opcreate;
	o.read = opread;
	o.write = opwrite;
	o.release = oprelease;
	o.flush = opflush;
	o.fsync = opfsync;
	o.opendir = opopendir;
	o.readdir = opreaddir;
	o.releasedir = opreleasedir;
	o.mkdir = opmkdir;
	o.unlink = opremove;
	o.rmdir = opremove;
	o.rename = oprename;
	o.truncate = optruncate;
	o.chmod = opchmod;
	o.chown = opchown;
	o.utimens = oputimens;
	o.statfs = opstatfs;
	o.symlink = opsymlink;
	o.readlink = opreadlink;
	return o;
}

} // namespace

const fuse_operations *
operations()
{
	static const fuse_operations ops = makeops();
	return &ops;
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
		return -ENOTCONN;
	}
	return -err;
}

void
closeall()
{
	std::unordered_set<Handle *> left;
	{
		std::lock_guard<std::mutex> g(handlelk);
		left.swap(handles);
	}
	for (Handle *h : left)
		drop(h);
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
