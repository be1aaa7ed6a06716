// dotl.cpp: the requests of 9P2000.L, each answered as Linux answers the
// system call it stands for, a failure by the errno Linux gave. Fids name
// files as paths below the root, as in 9P2000, but a walk stops at a
// symbolic link rather than following it: the client resolves links.
#include "session.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kelfs {

namespace {

constexpr uint8_t kQtSymlink = 0x02;
constexpr uint32_t kNoGid = 0xFFFFFFFF;

// Linux's open flags as the wire numbers them, whatever this machine's are.
constexpr uint32_t kLWronly = 01, kLRdwr = 02, kLAccmode = 03, kLExcl = 0200, kLTrunc = 01000,
		   kLAppend = 02000, kLDsync = 010000, kLDirectory = 0200000, kLNoatime = 01000000,
		   kLSync = 04010000;
constexpr uint32_t kAtRemovedir = 0x200;

Qid
lqid(const struct stat &st)
{
	Qid q = makeqid(st);
	if (S_ISLNK(st.st_mode))
		q.type = kQtSymlink;
	return q;
}

// The host's open flags for the wire's; O_CREAT, O_NOCTTY, O_NONBLOCK and
// the rest are the server's to choose.
int
hostflags(uint32_t l)
{
	int f = (l & kLAccmode) == kLWronly ? O_WRONLY : (l & kLAccmode) == kLRdwr ? O_RDWR : O_RDONLY;
	if (l & kLTrunc)
		f |= O_TRUNC;
	if (l & kLAppend)
		f |= O_APPEND;
	if ((l & kLSync) == kLSync)
		f |= O_SYNC;
	else if (l & kLDsync)
		f |= O_DSYNC;
	if (l & kLDirectory)
		f |= O_DIRECTORY;
	if (l & kLNoatime)
		f |= O_NOATIME;
	return f;
}

// The 9P2000 open mode the fid's reads and writes are checked against.
uint8_t
omode(uint32_t l)
{
	return (l & kLAccmode) == kLWronly ? KEL_OWRITE : (l & kLAccmode) == kLRdwr ? KEL_ORDWR : KEL_OREAD;
}

bool
newname(const char *name)
{
	return name != nullptr && validname(name) && std::strcmp(name, "..") != 0;
}

// Gives a new file the group the client asked for, as a client's setgid
// directory or group change wants; the kernel allows only the groups the
// user is in, and a refusal leaves the group the host chose.
void
setgroup(int dir, const char *name, uint32_t gid, struct stat &st)
{
	if (gid == kNoGid || st.st_gid == gid)
		return;
	if (fchownat(dir, name, static_cast<uid_t>(-1), gid, AT_SYMLINK_NOFOLLOW) == 0)
		st.st_gid = gid;
}

void
fillattr(const struct stat &st, KelAttr &a)
{
	a.valid = KEL_GETATTR_BASIC;
	a.qid = lqid(st);
	a.mode = st.st_mode;
	a.uid = st.st_uid;
	a.gid = st.st_gid;
	a.nlink = st.st_nlink;
	a.rdev = st.st_rdev;
	a.size = static_cast<uint64_t>(st.st_size);
	a.blksize = static_cast<uint64_t>(st.st_blksize);
	a.blocks = static_cast<uint64_t>(st.st_blocks);
	a.atime_sec = static_cast<uint64_t>(st.st_atim.tv_sec);
	a.atime_nsec = static_cast<uint64_t>(st.st_atim.tv_nsec);
	a.mtime_sec = static_cast<uint64_t>(st.st_mtim.tv_sec);
	a.mtime_nsec = static_cast<uint64_t>(st.st_mtim.tv_nsec);
	a.ctime_sec = static_cast<uint64_t>(st.st_ctim.tv_sec);
	a.ctime_nsec = static_cast<uint64_t>(st.st_ctim.tv_nsec);
}

// A time of Tsetattr: left alone, the server's now, or the one given.
timespec
settime(uint32_t valid, uint32_t bit, uint32_t setbit, uint64_t sec, uint64_t nsec)
{
	timespec ts{};
	if (!(valid & bit))
		ts.tv_nsec = UTIME_OMIT;
	else if (!(valid & setbit))
		ts.tv_nsec = UTIME_NOW;
	else {
		ts.tv_sec = static_cast<time_t>(std::min<uint64_t>(sec, LLONG_MAX));
		ts.tv_nsec = static_cast<long>(nsec);
	}
	return ts;
}

bool
locktype(uint8_t type, short &out)
{
	switch (type) {
	case KEL_LOCK_RDLCK:
		out = F_RDLCK;
		return true;
	case KEL_LOCK_WRLCK:
		out = F_WRLCK;
		return true;
	case KEL_LOCK_UNLCK:
		out = F_UNLCK;
		return true;
	default:
		return false;
	}
}

uint8_t
wiretype(short type)
{
	return type == F_RDLCK ? KEL_LOCK_RDLCK : type == F_WRLCK ? KEL_LOCK_WRLCK : KEL_LOCK_UNLCK;
}

// The lock a Tlock or Tgetlock describes; false for one no file can hold.
bool
hostlock(const KelFlock &l, struct flock &fl)
{
	fl = {};
	if (!locktype(l.type, fl.l_type) || l.start > static_cast<uint64_t>(LLONG_MAX))
		return false;
	fl.l_whence = SEEK_SET;
	fl.l_start = static_cast<off_t>(l.start);
	// A length past the largest offset reaches the end of the file, as 0 does.
	fl.l_len = l.length > static_cast<uint64_t>(LLONG_MAX) - l.start ? 0 : static_cast<off_t>(l.length);
	return true;
}

} // namespace

void
Session::dispatchl(const Fcall &t, uint32_t msize, Reply &r)
{
	switch (t.type) {
	case Tauth:
		r.error("authentication not required", EOPNOTSUPP);
		break;
	case Tattach:
		attach(t, r);
		break;
	case Twalk:
		walk(t, r);
		break;
	case Tread:
		read(t, msize, r);
		break;
	case Twrite:
		write(t, r);
		break;
	case Tclunk:
		clunk(t, r);
		break;
	case Tremove:
		remove(t, r);
		break;
	case Tlopen:
		lopen(t, msize, r);
		break;
	case Tlcreate:
		lcreate(t, msize, r);
		break;
	case Treaddir:
		lreaddir(t, msize, r);
		break;
	case Tgetattr:
		getattr(t, r);
		break;
	case Tsetattr:
		setattr(t, r);
		break;
	case Tstatfs:
		statfs(t, r);
		break;
	case Treadlink:
		readlink(t, r);
		break;
	case Tfsync:
		fsync(t, r);
		break;
	case Tsymlink:
	case Tmknod:
	case Tmkdir:
		make(t, r);
		break;
	case Trename:
		rename(t, r);
		break;
	case Trenameat:
		renameat(t, r);
		break;
	case Tunlinkat:
		unlinkat(t, r);
		break;
	case Tlink:
		link(t, r);
		break;
	case Tlock:
		lock(t, r);
		break;
	case Tgetlock:
		getlock(t, r);
		break;
	default: // extended attributes, and what 9P2000.L does not have
		r.error("operation not supported", EOPNOTSUPP);
		break;
	}
}

void
Session::lopen(const Fcall &t, uint32_t msize, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	int flags = hostflags(t.flags);
	bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
	if (!writable && writes) {
		r.fail(EROFS);
		return;
	}
	std::lock_guard<std::mutex> g(f->lk);
	if (f->fd >= 0) {
		r.error("fid already open", EBUSY);
		return;
	}
	// A FIFO or a device is never opened here: opening one may wait, or do
	// something. A Linux client opens such files on its own side. A link
	// is followed, as far as the root allows, for the clients that open
	// one; Linux's follow links themselves.
	int fd = tree.resolve(f->path, flags | O_NONBLOCK | O_NOCTTY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) < 0) {
		r.fail(errno);
		if (fd >= 0)
			close(fd);
		return;
	}
	if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
		close(fd);
		r.error("not a regular file or directory", EOPNOTSUPP);
		return;
	}
	struct stat named;
	bool same = st.st_dev == f->dev && st.st_ino == f->ino;
	if (!same && tree.lstat(f->path, &named) == 0 && S_ISLNK(named.st_mode))
		same = named.st_dev == f->dev && named.st_ino == f->ino;
	if (!same) {
		close(fd);
		r.fail(ESTALE);
		return;
	}
	if (S_ISDIR(st.st_mode) && !opendir(*f, fd, r))
		return;
	f->fd = fd;
	f->isdir = S_ISDIR(st.st_mode);
	f->dev = st.st_dev;
	f->ino = st.st_ino;
	f->omode = omode(t.flags);
	f->synced = (t.flags & kLDsync) != 0; // O_SYNC holds O_DSYNC's bit
	r.f.qid = lqid(st);
	r.f.iounit = msize - KEL_IOHDRSZ;
}

// fid is the directory; afterwards it is the new file, open.
void
Session::lcreate(const Fcall &t, uint32_t msize, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	if (!writable) {
		r.fail(EROFS);
		return;
	}
	if (!newname(t.name)) {
		r.fail(EINVAL);
		return;
	}
	std::lock_guard<std::mutex> g(f->lk);
	if (f->fd >= 0) {
		r.error("fid already open", EBUSY);
		return;
	}
	Fd dir(tree.resolve(f->path, O_PATH | O_DIRECTORY));
	if (dir.fd < 0) {
		r.fail(errno);
		return;
	}
	int flags = hostflags(t.flags) & ~O_DIRECTORY;
	if (t.flags & kLExcl)
		flags |= O_EXCL;
	int fd = openat(dir.fd, t.name, flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
			t.perm & 07777);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) < 0) {
		r.fail(errno);
		if (fd >= 0)
			close(fd);
		return;
	}
	if (!S_ISREG(st.st_mode)) { // an existing FIFO, say, that O_CREAT opened
		close(fd);
		r.error("not a regular file or directory", EOPNOTSUPP);
		return;
	}
	setgroup(dir.fd, t.name, t.gid, st);
	f->path = joinpath(f->path, t.name);
	f->fd = fd;
	f->isdir = false;
	f->dev = st.st_dev;
	f->ino = st.st_ino;
	f->omode = omode(t.flags);
	f->synced = (t.flags & kLDsync) != 0; // O_SYNC holds O_DSYNC's bit
	r.f.qid = lqid(st);
	r.f.iounit = msize - KEL_IOHDRSZ;
}

// Entries qid[13] offset[8] type[1] name[s], "." and ".." among them as
// the host lists them. Each entry's offset is where the listing goes on
// after it; a read at any offset an entry gave resumes there. An entry
// that did not fit is kept for a read that resumes where the last ended.
void
Session::lreaddir(const Fcall &t, uint32_t msize, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	uint32_t count = std::min(t.count, msize - kRreadHdr);
	if (r.block && r.block.size() < kRreadHdr + count)
		r.block.release();
	if (!r.block)
		r.data.resize(kRreadHdr + count);
	uint8_t *out = (r.block ? r.block.data() : r.data.data()) + kRreadHdr;

	std::lock_guard<std::mutex> g(f->lk);
	if (f->fd < 0 || f->dir == nullptr) {
		r.fail(f->fd < 0 ? EBADF : ENOTDIR);
		return;
	}
	if (t.offset > static_cast<uint64_t>(LONG_MAX)) {
		r.fail(EINVAL);
		return;
	}
	if (t.offset == 0 || t.offset != f->dirend) {
		f->carry.clear();
		if (t.offset == 0)
			rewinddir(f->dir);
		else
			seekdir(f->dir, static_cast<long>(t.offset));
	}
	size_t len = 0;
	if (!f->carry.empty()) {
		if (f->carry.size() > count) {
			r.fail(EINVAL);
			return;
		}
		std::copy(f->carry.begin(), f->carry.end(), out);
		len = f->carry.size();
		f->carry.clear();
	}
	uint64_t end = t.offset;
	for (;;) {
		errno = 0;
		dirent *de = ::readdir(f->dir);
		if (de == nullptr) {
			if (errno != 0 && len == 0) {
				r.fail(errno);
				return;
			}
			break;
		}
		size_t n = strlen(de->d_name);
		size_t size = 13 + 8 + 1 + 2 + n;
		Bytes entry(size);
		Qid q{};
		q.type = de->d_type == DT_DIR ? KEL_QTDIR : de->d_type == DT_LNK ? kQtSymlink : KEL_QTFILE;
		q.path = de->d_ino;
		uint64_t off = static_cast<uint64_t>(de->d_off);
		uint8_t type = de->d_type;
		char *name = de->d_name;
		uint16_t nlen = static_cast<uint16_t>(n);
		KelMsg m = kel_message(entry.data(), static_cast<uint32_t>(size), KEL_PACK);
		kel_pqid(&m, &q);
		kel_pu64(&m, &off);
		kel_pu8(&m, &type);
		kel_pu16(&m, &nlen);
		kel_pdata(&m, reinterpret_cast<uint8_t **>(&name), nlen);
		if (len + size > count) {
			if (len == 0) {
				r.fail(EINVAL); // not even one entry fits
				return;
			}
			f->carry = std::move(entry);
			break;
		}
		std::copy(entry.begin(), entry.end(), out + len);
		len += size;
		end = off;
	}
	f->dirend = end;
	r.inplace = true;
	r.f.count = static_cast<uint32_t>(len);
	r.f.data = reinterpret_cast<char *>(out);
}

void
Session::getattr(const Fcall &t, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	struct stat st;
	{
		std::lock_guard<std::mutex> g(f->lk);
		if ((f->fd >= 0 ? fstat(f->fd, &st) : tree.lstat(f->path, &st)) < 0) {
			r.fail(errno);
			return;
		}
	}
	fillattr(st, r.f.attr);
}

// Mode, owner, size, then times, in the order Linux changes them; a
// failure leaves what was changed before it.
void
Session::setattr(const Fcall &t, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	if (!writable) {
		r.fail(EROFS);
		return;
	}
	const KelAttr &a = t.attr;
	auto v = static_cast<uint32_t>(a.valid);
	std::lock_guard<std::mutex> g(f->lk);
	Fd file(tree.resolve(f->path, O_PATH | O_NOFOLLOW));
	struct stat st;
	if (file.fd < 0 || fstat(file.fd, &st) < 0) {
		r.fail(errno);
		return;
	}
	std::string proc = "/proc/self/fd/" + std::to_string(file.fd);
	if ((v & KEL_SETATTR_MODE) && S_ISLNK(st.st_mode)) {
		r.fail(EOPNOTSUPP);
		return;
	}
	if ((v & KEL_SETATTR_MODE) && chmod(proc.c_str(), a.mode & 07777) < 0) {
		r.fail(errno);
		return;
	}
	if (v & (KEL_SETATTR_UID | KEL_SETATTR_GID)) {
		uid_t uid = v & KEL_SETATTR_UID ? a.uid : static_cast<uid_t>(-1);
		gid_t gid = v & KEL_SETATTR_GID ? a.gid : static_cast<gid_t>(-1);
		if (fchownat(file.fd, "", uid, gid, AT_EMPTY_PATH) < 0) {
			r.fail(errno);
			return;
		}
	}
	if (v & KEL_SETATTR_SIZE) {
		if (a.size > static_cast<uint64_t>(LLONG_MAX)) {
			r.fail(EFBIG);
			return;
		}
		// An open file's own descriptor truncates as ftruncate does, whatever its mode says now.
		bool own = f->fd >= 0 && (f->omode == KEL_OWRITE || f->omode == KEL_ORDWR);
		Fd w(own ? -1 : tree.resolve(f->path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
		if ((own ? f->fd : w.fd) < 0
		    || ftruncate(own ? f->fd : w.fd, static_cast<off_t>(a.size)) < 0) {
			r.fail(errno);
			return;
		}
	}
	if (v & (KEL_SETATTR_ATIME | KEL_SETATTR_MTIME)) {
		timespec ts[2] = {
			settime(v, KEL_SETATTR_ATIME, KEL_SETATTR_ATIME_SET, a.atime_sec, a.atime_nsec),
			settime(v, KEL_SETATTR_MTIME, KEL_SETATTR_MTIME_SET, a.mtime_sec, a.mtime_nsec)};
		// A link's own times are set through its directory; the rest through the file.
		int rc;
		if (S_ISLNK(st.st_mode)) {
			Fd dir(tree.resolve(parentpath(f->path), O_PATH | O_DIRECTORY));
			rc = dir.fd < 0
				     ? -1
				     : utimensat(dir.fd, basename(f->path).c_str(), ts, AT_SYMLINK_NOFOLLOW);
		} else
			rc = utimensat(AT_FDCWD, proc.c_str(), ts, 0);
		if (rc < 0) {
			r.fail(errno);
			return;
		}
	}
}

void
Session::statfs(const Fcall &t, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	std::string path;
	{
		std::lock_guard<std::mutex> g(f->lk);
		path = f->path;
	}
	Fd file(tree.resolve(path, O_PATH));
	struct statfs sf;
	if (file.fd < 0 || fstatfs(file.fd, &sf) < 0) {
		r.fail(errno);
		return;
	}
	KelStatfs &s = r.f.statfs;
	s.type = static_cast<uint32_t>(sf.f_type);
	s.bsize = static_cast<uint32_t>(sf.f_bsize);
	s.blocks = sf.f_blocks;
	s.bfree = sf.f_bfree;
	s.bavail = sf.f_bavail;
	s.files = sf.f_files;
	s.ffree = sf.f_ffree;
	s.fsid = static_cast<uint32_t>(sf.f_fsid.__val[0])
		 | static_cast<uint64_t>(static_cast<uint32_t>(sf.f_fsid.__val[1])) << 32;
	s.namelen = static_cast<uint32_t>(sf.f_namelen);
}

void
Session::readlink(const Fcall &t, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	std::string path;
	{
		std::lock_guard<std::mutex> g(f->lk);
		path = f->path;
	}
	Fd link(tree.resolve(path, O_PATH | O_NOFOLLOW));
	char buf[PATH_MAX];
	ssize_t n = link.fd < 0 ? -1 : readlinkat(link.fd, "", buf, sizeof buf);
	if (n < 0) {
		r.fail(errno);
		return;
	}
	r.text.assign(buf, static_cast<size_t>(n));
	r.f.symtgt = r.text.data();
}

void
Session::fsync(const Fcall &t, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	std::lock_guard<std::mutex> g(f->lk);
	commit(*f, t.datasync != 0, r);
}

// The directory a fid stands for, opened as a path, or -1 with the reply set.
int
Session::dirof(uint32_t fid, Reply &r)
{
	auto d = fidof(fid, r);
	if (d == nullptr)
		return -1;
	std::string path;
	{
		std::lock_guard<std::mutex> g(d->lk);
		path = d->path;
	}
	int fd = tree.resolve(path, O_PATH | O_DIRECTORY);
	if (fd < 0)
		r.fail(errno);
	return fd;
}

// Tsymlink, Tmknod and Tmkdir: a new name in the directory fid, its qid in the reply.
void
Session::make(const Fcall &t, Reply &r)
{
	if (!writable) {
		r.fail(EROFS);
		return;
	}
	if (!newname(t.name)) {
		r.fail(EINVAL);
		return;
	}
	Fd dir(dirof(t.fid, r));
	if (dir.fd < 0)
		return;
	int rc;
	if (t.type == Tsymlink)
		rc = t.symtgt == nullptr || t.symtgt[0] == '\0' ? (errno = ENOENT, -1)
								: symlinkat(t.symtgt, dir.fd, t.name);
	else if (t.type == Tmkdir)
		rc = mkdirat(dir.fd, t.name, t.perm & 07777);
	else {
		mode_t type = t.perm & S_IFMT;
		bool node = type == S_IFIFO || type == S_IFCHR || type == S_IFBLK || type == S_IFSOCK
			    || type == S_IFREG || type == 0;
		rc = !node ? (errno = EINVAL, -1)
			   : mknodat(dir.fd, t.name, t.perm & (S_IFMT | 07777), makedev(t.major, t.minor));
	}
	struct stat st;
	if (rc < 0 || fstatat(dir.fd, t.name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
		r.fail(errno);
		return;
	}
	setgroup(dir.fd, t.name, t.gid, st);
	r.f.qid = lqid(st);
}

// Renames the fid's file into the directory dfid, replacing what held the name.
void
Session::rename(const Fcall &t, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	if (!writable) {
		r.fail(EROFS);
		return;
	}
	if (!newname(t.newname)) {
		r.fail(EINVAL);
		return;
	}
	std::string from;
	{
		std::lock_guard<std::mutex> g(f->lk);
		from = f->path;
	}
	if (from.empty()) {
		r.fail(EBUSY); // the exported root stays where it is
		return;
	}
	Fd to(dirof(t.dfid, r));
	if (to.fd < 0)
		return;
	Fd dir(tree.resolve(parentpath(from), O_PATH | O_DIRECTORY));
	if (dir.fd < 0 || ::renameat(dir.fd, basename(from).c_str(), to.fd, t.newname) < 0) {
		r.fail(errno);
		return;
	}
	auto d = lookup(t.dfid);
	std::string where;
	if (d != nullptr) {
		std::lock_guard<std::mutex> g(d->lk);
		where = d->path;
	}
	retarget(from, joinpath(where, t.newname));
}

void
Session::renameat(const Fcall &t, Reply &r)
{
	if (!writable) {
		r.fail(EROFS);
		return;
	}
	if (!newname(t.name) || !newname(t.newname)) {
		r.fail(EINVAL);
		return;
	}
	auto od = fidof(t.fid, r), nd = od == nullptr ? nullptr : fidof(t.dfid, r);
	if (nd == nullptr)
		return;
	std::string from, to;
	{
		std::lock_guard<std::mutex> g(od->lk);
		from = joinpath(od->path, t.name);
	}
	{
		std::lock_guard<std::mutex> g(nd->lk);
		to = joinpath(nd->path, t.newname);
	}
	Fd a(dirof(t.fid, r));
	if (a.fd < 0)
		return;
	Fd b(dirof(t.dfid, r));
	if (b.fd < 0)
		return;
	if (::renameat(a.fd, t.name, b.fd, t.newname) < 0) {
		r.fail(errno);
		return;
	}
	retarget(from, to);
}

// The fids below a renamed name follow it, as the client's own names do.
void
Session::retarget(const std::string &from, const std::string &to)
{
	std::vector<std::shared_ptr<Fid>> all;
	{
		std::lock_guard<std::mutex> g(lk);
		all.reserve(fids.size());
		for (auto &[n, f] : fids)
			all.push_back(f);
	}
	for (auto &f : all) {
		std::lock_guard<std::mutex> g(f->lk);
		std::string &p = f->path;
		if (p == from)
			p = to;
		else if (p.size() > from.size() && p.compare(0, from.size(), from) == 0
			 && p[from.size()] == '/')
			p = to + p.substr(from.size());
	}
}

void
Session::unlinkat(const Fcall &t, Reply &r)
{
	if (!writable) {
		r.fail(EROFS);
		return;
	}
	if (!newname(t.name) || (t.flags & ~kAtRemovedir) != 0) {
		r.fail(EINVAL);
		return;
	}
	Fd dir(dirof(t.fid, r));
	if (dir.fd < 0)
		return;
	if (::unlinkat(dir.fd, t.name, t.flags & kAtRemovedir ? AT_REMOVEDIR : 0) < 0)
		r.fail(errno);
}

// A new name, in the directory dfid, for the file of fid.
void
Session::link(const Fcall &t, Reply &r)
{
	if (!writable) {
		r.fail(EROFS);
		return;
	}
	if (!newname(t.name)) {
		r.fail(EINVAL);
		return;
	}
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	std::string path;
	{
		std::lock_guard<std::mutex> g(f->lk);
		path = f->path;
	}
	if (path.empty()) {
		r.fail(EPERM);
		return;
	}
	Fd to(dirof(t.dfid, r));
	if (to.fd < 0)
		return;
	Fd dir(tree.resolve(parentpath(path), O_PATH | O_DIRECTORY));
	if (dir.fd < 0 || linkat(dir.fd, basename(path).c_str(), to.fd, t.name, 0) < 0)
		r.fail(errno);
}

// A POSIX record lock on the fid's open file, held by that open file alone
// (an open file description lock), so that each client's opens hold their
// own. Never waits: a lock held elsewhere is answered BLOCKED, and the
// client asks again.
void
Session::lock(const Fcall &t, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	struct flock fl;
	if (!hostlock(t.lock, fl)) {
		r.fail(EINVAL);
		return;
	}
	std::lock_guard<std::mutex> g(f->lk);
	if (f->fd < 0) {
		r.fail(EBADF);
		return;
	}
	if (fcntl(f->fd, F_OFD_SETLK, &fl) == 0)
		r.f.status = KEL_LOCK_SUCCESS;
	else if (errno == EAGAIN || errno == EACCES)
		r.f.status = KEL_LOCK_BLOCKED;
	else
		r.fail(errno);
}

// The first lock that would stand in the way of the one described, or the
// same with type UNLCK when none would.
void
Session::getlock(const Fcall &t, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	struct flock fl;
	if (!hostlock(t.lock, fl) || fl.l_type == F_UNLCK) {
		r.fail(EINVAL);
		return;
	}
	{
		std::lock_guard<std::mutex> g(f->lk);
		if (f->fd < 0) {
			r.fail(EBADF);
			return;
		}
		if (fcntl(f->fd, F_OFD_GETLK, &fl) < 0) {
			r.fail(errno);
			return;
		}
	}
	KelFlock &l = r.f.lock;
	l.type = wiretype(fl.l_type);
	l.start = fl.l_type == F_UNLCK ? t.lock.start : static_cast<uint64_t>(fl.l_start);
	l.length = fl.l_type == F_UNLCK ? t.lock.length : static_cast<uint64_t>(fl.l_len);
	l.proc_id = fl.l_type == F_UNLCK ? t.lock.proc_id : static_cast<uint32_t>(fl.l_pid);
	r.text = t.lock.client_id != nullptr ? t.lock.client_id : "";
	l.client_id = r.text.data();
}

} // namespace kelfs
