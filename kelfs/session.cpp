// session.cpp: the requests of one connection, those of 9P2000 and those
// 9P2000.L shares with it, carried out on the host tree. Paths are root-relative and every host file is reached
// through Tree::resolve, or through a directory it resolved plus a single
// validated name, so nothing outside the root is ever touched.
#include "session.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelfs {

namespace {

constexpr uint8_t kModeMask = 3;

bool
readable(uint8_t mode)
{
	return (mode & kModeMask) != KEL_OWRITE;
}

bool
writeable(uint8_t mode)
{
	return (mode & kModeMask) == KEL_OWRITE || (mode & kModeMask) == KEL_ORDWR;
}

int
hostflags(uint8_t mode)
{
	switch (mode & kModeMask) {
	case KEL_OWRITE:
		return O_WRONLY;
	case KEL_ORDWR:
		return O_RDWR;
	default: // OREAD, OEXEC
		return O_RDONLY;
	}
}

// Readable names of fresh files, as 9P2000 defines: the directory's bits limit the new file's.
mode_t
createperm(uint32_t perm, mode_t dirmode)
{
	if (perm & KEL_DMDIR)
		return perm & (~0777u | (dirmode & 0777));
	return perm & (~0666u | (dirmode & 0666)) & 0777;
}

// Nothing in a Twstat field: leave that attribute as it is.
template <typename T>
bool
keep(T v)
{
	return v == static_cast<T>(~static_cast<T>(0));
}

// A path naming the file behind an O_PATH descriptor, for the calls that take no descriptor.
std::string
procpath(int fd)
{
	return "/proc/self/fd/" + std::to_string(fd);
}

// Renames within one directory, never replacing an existing file.
int
renamenew(int dir, const std::string &from, const std::string &to)
{
	if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
		return 0;
	if (errno != EINVAL && errno != ENOSYS)
		return -1;
	// A file system without RENAME_NOREPLACE: check, then rename.
	struct stat st;
	if (fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
		errno = EEXIST;
		return -1;
	}
	return renameat(dir, from.c_str(), dir, to.c_str());
}

// 0 when dir has no entry called name, else an error number (EEXIST when it has).
int
namefree(int dir, const std::string &name)
{
	struct stat st;
	if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
		return EEXIST;
	return errno == ENOENT ? 0 : errno;
}

const uint8_t nodata = 0; // a non-null pointer for empty blocks

} // namespace

Fid::~Fid()
{
	if (dir != nullptr)
		closedir(dir);
	if (fd >= 0)
		close(fd);
	if (charged > 0)
		budget->refund(charged);
}

std::shared_ptr<Fid>
Session::lookup(uint32_t fid)
{
	std::lock_guard<std::mutex> g(lk);
	auto it = fids.find(fid);
	return it == fids.end() ? nullptr : it->second;
}

// The fid's state, or null with "unknown fid" set in the reply.
std::shared_ptr<Fid>
Session::fidof(uint32_t fid, Reply &r)
{
	auto f = lookup(fid);
	if (f == nullptr)
		r.error("unknown fid", EBADF);
	return f;
}

// Takes the fid out of the table; null when there is none.
std::shared_ptr<Fid>
Session::unbind(uint32_t fid)
{
	std::lock_guard<std::mutex> g(lk);
	auto it = fids.find(fid);
	if (it == fids.end())
		return nullptr;
	std::shared_ptr<Fid> f = std::move(it->second);
	fids.erase(it);
	return f;
}

// The refusals say which limit was reached: the connection's own, or the server's memory.
bool
Session::bind(uint32_t fid, std::shared_ptr<Fid> f, Reply &r)
{
	std::lock_guard<std::mutex> g(lk);
	if (fids.count(fid) != 0)
		r.error("fid in use", EBADF);
	else if (fids.size() >= maxfids)
		r.error("too many fids: at most " + std::to_string(maxfids) + " a connection (kelfs -F)",
			EMFILE);
	else if (!budget.charge(kFidCost))
		r.error("too many fids: kelfs's memory budget (-M) is spent", ENOMEM);
	else {
		f->budget = &budget;
		f->charged = kFidCost;
		fids.emplace(fid, std::move(f));
		return true;
	}
	return false;
}

// Gives an open directory fd its stream, whose buffer counts in the
// budget. false, with the reply set and fd closed, when it cannot.
bool
Session::opendir(Fid &f, int fd, Reply &r)
{
	if (!budget.charge(kDirCost)) {
		close(fd);
		r.error("too many fids: kelfs's memory budget (-M) is spent on open directories", ENOMEM);
		return false;
	}
	int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	f.dir = dup < 0 ? nullptr : fdopendir(dup);
	if (f.dir == nullptr) {
		int e = errno;
		if (dup >= 0)
			close(dup);
		close(fd);
		budget.refund(kDirCost);
		r.fail(e);
		return false;
	}
	f.charged += kDirCost;
	return true;
}

void
Session::clunkall()
{
	std::unordered_map<uint32_t, std::shared_ptr<Fid>> old;
	{
		std::lock_guard<std::mutex> g(lk);
		old.swap(fids);
	}
	for (auto &[n, f] : old)
		clunkfid(*f);
}

// What the fid's end means for the file: ORCLOSE removes it.
void
Session::clunkfid(Fid &f)
{
	std::lock_guard<std::mutex> g(f.lk);
	if (f.rclose && writable)
		removepath(f);
	f.rclose = false;
}

// Removes the file at f's path, provided it is still f's file. The name
// itself goes: a fid walked through a link inside the tree removes the
// link, not what it points at.
int
Session::removepath(const Fid &f)
{
	const std::string &path = f.path;
	if (path.empty()) {
		errno = EPERM; // the root stays
		return -1;
	}
	struct stat now;
	if ((dotl.load(std::memory_order_relaxed) ? tree.lstat(path, &now) : tree.stat(path, &now)) < 0)
		return -1;
	if (now.st_dev != f.dev || now.st_ino != f.ino) {
		errno = ESTALE; // renamed away; another file holds the name now
		return -1;
	}
	Fd dir(tree.resolve(parentpath(path), O_PATH | O_DIRECTORY));
	if (dir.fd < 0)
		return -1;
	std::string name = basename(path);
	struct stat st;
	if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
		return -1;
	return ::unlinkat(dir.fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

bool
isrequest(uint8_t type, bool dotl)
{
	switch (type) {
	case Tversion:
	case Tauth:
	case Tattach:
	case Tflush:
	case Twalk:
	case Tread:
	case Twrite:
	case Tclunk:
	case Tremove:
		return true;
	case Topen:
	case Tcreate:
	case Tstat:
	case Twstat:
		return !dotl;
	case Tstatfs:
	case Tlopen:
	case Tlcreate:
	case Tsymlink:
	case Tmknod:
	case Trename:
	case Treadlink:
	case Tgetattr:
	case Tsetattr:
	case Txattrwalk:
	case Txattrcreate:
	case Treaddir:
	case Tfsync:
	case Tlock:
	case Tgetlock:
	case Tlink:
	case Tmkdir:
	case Trenameat:
	case Tunlinkat:
		return dotl;
	default:
		return false;
	}
}

bool
Session::quick(const Fcall &t)
{
	switch (t.type) {
	case Tauth:
	case Tattach:
	case Twalk:
	case Tstat:
	case Tgetattr:
		return true;
	case Topen:
		return (t.mode & KEL_OTRUNC) == 0;
	case Tlopen:
	case Tlcreate:
		return (t.flags & 01000) == 0; // O_TRUNC
	case Tcreate:
		return (t.mode & KEL_OTRUNC) == 0;
	// A new name or a file's attributes: the local file system answers
	// these from memory, and a hand-off to a worker would cost more than
	// the work. A size change may free a file's blocks, so it waits there.
	case Tsetattr:
		return (t.attr.valid & KEL_SETATTR_SIZE) == 0;
	case Tmkdir:
	case Tsymlink:
	case Tmknod:
	case Tlink:
	case Treadlink:
		return true;
	case Tclunk:
	case Tread:
	case Twrite: {
		auto f = lookup(t.fid);
		if (f == nullptr)
			return true; // answered "unknown fid"
		std::lock_guard<std::mutex> g(f->lk);
		if (t.type == Tclunk)
			return !f->rclose;
		if (f->fd < 0 || f->isdir || t.count > kQuickRead)
			return false;
		// A small write lands in the page cache, unless the file was
		// opened to reach the disk at each write.
		return t.type == Tread || !f->synced;
	}
	default:
		return false;
	}
}

// Each request runs as the user its fid was attached as; Tattach finds its own.
void
Session::serve(const Fcall &t, uint32_t msize, Reply &r)
{
	r.f.type = static_cast<uint8_t>(t.type + 1);
	r.f.tag = t.tag;
	std::shared_ptr<const User> who;
	if (asusers && t.type != Tattach && t.type != Tauth) {
		auto f = lookup(t.fid);
		if (f != nullptr)
			who = f->user;
	}
	Become as(who.get());
	if (!as.ok())
		r.error("cannot act as the fid's user", EPERM);
	else if (dotl.load(std::memory_order_relaxed))
		dispatchl(t, msize, r);
	else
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
		case Topen:
			open(t, msize, r);
			break;
		case Tcreate:
			create(t, msize, r);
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
		case Tstat:
			stat(t, r);
			break;
		case Twstat:
			wstat(t, r);
			break;
		default:
			r.error("unknown message type", EOPNOTSUPP);
			break;
		}
	if (r.f.type == Rerror)
		r.f.ename = r.text.data();
}

void
Session::attach(const Fcall &t, Reply &r)
{
	if (t.afid != KEL_NOFID) {
		r.error("authentication not required", EOPNOTSUPP);
		return;
	}
	// 9P2000.L names the user by number, unless it gives none.
	std::shared_ptr<const User> who;
	if (asusers) {
		if (!peeruid) {
			r.error("cannot tell who the peer is: run kelfs with -U", EPERM);
			return;
		}
		bool bynumber = dotl.load(std::memory_order_relaxed) && t.n_uname != KEL_NOFID;
		who = bynumber ? finduser(static_cast<uid_t>(t.n_uname)) : finduser(t.uname);
		if (who == nullptr) {
			r.error("unknown user", EPERM);
			return;
		}
		if (*peeruid != 0 && *peeruid != who->uid) {
			r.error("permission denied: a peer other than root may attach only as itself", EPERM);
			return;
		}
	}
	Become as(who.get());
	struct stat st;
	if (!as.ok() || tree.stat("", &st) < 0) {
		r.fail(as.ok() ? errno : EPERM);
		return;
	}
	auto f = std::make_shared<Fid>();
	f->user = std::move(who);
	f->isdir = true;
	f->dev = st.st_dev;
	f->ino = st.st_ino;
	if (!bind(t.fid, std::move(f), r))
		return;
	r.f.qid = makeqid(st);
}

// Walks name by name. A failure at the first name is an Rerror; a later
// one ends the walk with the qids of the names walked, and newfid is not
// bound.
void
Session::walk(const Fcall &t, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	if (t.newfid != t.fid && lookup(t.newfid) != nullptr) {
		r.error("fid in use", EBADF);
		return;
	}
	std::string path;
	bool isdir;
	dev_t dev;
	ino_t ino;
	{
		// 9P2000.L walks from an open directory to its entries; the open fid itself stays.
		std::lock_guard<std::mutex> g(f->lk);
		if (f->fd >= 0 && (!dotl.load(std::memory_order_relaxed) || t.newfid == t.fid)) {
			r.error("cannot walk an open fid", EBUSY);
			return;
		}
		path = f->path;
		isdir = f->isdir;
		dev = f->dev;
		ino = f->ino;
	}

	std::string why;
	int code = 0;
	uint16_t n = 0;
	for (; n < t.nwname; n++) {
		std::string name = t.wname[n];
		if (!isdir) {
			why = "not a directory";
			code = ENOTDIR;
			break;
		}
		if (!validname(name)) {
			why = "illegal name";
			code = EINVAL;
			break;
		}
		std::string next = joinpath(path, name);
		struct stat st;
		if ((dotl ? tree.lstat(next, &st) : tree.stat(next, &st)) < 0) {
			code = errno;
			why = errtext(code);
			break;
		}
		r.f.wqid[n] = makeqid(st);
		path = next;
		isdir = S_ISDIR(st.st_mode);
		dev = st.st_dev;
		ino = st.st_ino;
	}
	if (n == 0 && t.nwname > 0) {
		r.error(why, code);
		return;
	}
	r.f.nwqid = n;
	if (n < t.nwname)
		return;

	if (t.newfid == t.fid) {
		std::lock_guard<std::mutex> g(f->lk);
		if (f->fd >= 0) {
			r.error("cannot walk an open fid", EBUSY);
			return;
		}
		f->path = path;
		f->isdir = isdir;
		f->dev = dev;
		f->ino = ino;
		return;
	}
	auto nf = std::make_shared<Fid>();
	nf->user = f->user;
	nf->path = path;
	nf->isdir = isdir;
	nf->dev = dev;
	nf->ino = ino;
	bind(t.newfid, std::move(nf), r);
}

void
Session::open(const Fcall &t, uint32_t msize, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	bool trunc = t.mode & KEL_OTRUNC, rclose = t.mode & KEL_ORCLOSE;
	if (!writable && (writeable(t.mode) || trunc || rclose)) {
		r.error("read-only file system", EROFS);
		return;
	}
	std::lock_guard<std::mutex> g(f->lk);
	if (f->fd >= 0) {
		r.error("fid already open", EBUSY);
		return;
	}
	struct stat st;
	if (tree.stat(f->path, &st) < 0) {
		r.fail(errno);
		return;
	}
	// A FIFO or a device is never opened: opening one may wait, or do something.
	if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
		r.error("not a regular file or directory", EOPNOTSUPP);
		return;
	}
	int flags;
	if (S_ISDIR(st.st_mode)) {
		if (writeable(t.mode) || trunc) {
			r.error("is a directory", EISDIR);
			return;
		}
		flags = O_RDONLY | O_DIRECTORY;
	} else {
		// Truncated below, once known to be f's file: that needs a descriptor that writes.
		flags = hostflags(t.mode);
		if (trunc && flags == O_RDONLY)
			flags = O_RDWR;
		flags |= O_NONBLOCK | O_NOCTTY;
	}

	int fd = tree.resolve(f->path, flags);
	if (fd < 0) {
		r.fail(errno);
		return;
	}
	if (fstat(fd, &st) < 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
		close(fd);
		r.error("not a regular file or directory", EOPNOTSUPP);
		return;
	}
	if (st.st_dev != f->dev || st.st_ino != f->ino) {
		close(fd);
		r.fail(ESTALE); // renamed away; another file holds the name now
		return;
	}
	if (trunc && ftruncate(fd, 0) < 0) {
		int e = errno;
		close(fd);
		r.fail(e);
		return;
	}
	if (S_ISDIR(st.st_mode) && !opendir(*f, fd, r))
		return;
	f->fd = fd;
	f->isdir = S_ISDIR(st.st_mode);
	f->dev = st.st_dev;
	f->ino = st.st_ino;
	f->omode = t.mode;
	f->rclose = rclose;
	r.f.qid = makeqid(st);
	r.f.iounit = msize - KEL_IOHDRSZ;
}

void
Session::create(const Fcall &t, uint32_t msize, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	if (!writable) {
		r.error("read-only file system", EROFS);
		return;
	}
	std::string name = t.name != nullptr ? t.name : "";
	if (!validname(name) || name == "..") {
		r.error("illegal name", EINVAL);
		return;
	}
	if (t.perm & (KEL_DMAPPEND | KEL_DMEXCL)) {
		r.error("append-only and exclusive-use files are not supported", EOPNOTSUPP);
		return;
	}
	bool mkdir = t.perm & KEL_DMDIR;
	if (mkdir && (writeable(t.mode) || (t.mode & KEL_OTRUNC))) {
		r.error("is a directory", EISDIR);
		return;
	}
	std::lock_guard<std::mutex> g(f->lk);
	if (f->fd >= 0) {
		r.error("fid already open", EBUSY);
		return;
	}
	if (!f->isdir) {
		r.error("not a directory", ENOTDIR);
		return;
	}
	Fd dir(tree.resolve(f->path, O_PATH | O_DIRECTORY));
	struct stat st;
	if (dir.fd < 0 || fstat(dir.fd, &st) < 0) {
		r.fail(errno);
		return;
	}
	mode_t perm = createperm(t.perm, st.st_mode) & 0777;
	int fd;
	if (mkdir) {
		if (mkdirat(dir.fd, name.c_str(), perm) < 0) {
			r.fail(errno);
			return;
		}
		fd = openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	} else
		fd = openat(dir.fd, name.c_str(),
			    hostflags(t.mode) | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY
				    | O_CLOEXEC,
			    perm);
	if (fd < 0 || fstat(fd, &st) < 0) {
		r.fail(errno);
		if (fd >= 0)
			close(fd);
		return;
	}
	if (mkdir && !opendir(*f, fd, r))
		return;
	f->path = joinpath(f->path, name);
	f->fd = fd;
	f->isdir = mkdir;
	f->dev = st.st_dev;
	f->ino = st.st_ino;
	f->omode = t.mode;
	f->rclose = t.mode & KEL_ORCLOSE;
	r.f.qid = makeqid(st);
	r.f.iounit = msize - KEL_IOHDRSZ;
}

void
Session::read(const Fcall &t, uint32_t msize, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	uint32_t count = std::min(t.count, msize - kRreadHdr);
	// The reply is built where it will be sent from: the data lands
	// after room for the header, in the block the connection took for a
	// large read or else in data.
	if (r.block && r.block.size() < kRreadHdr + count)
		r.block.release(); // cannot happen: the connection took one this large
	if (!r.block)
		r.data.resize(kRreadHdr + count);
	uint8_t *out = (r.block ? r.block.data() : r.data.data()) + kRreadHdr;
	int fd;
	{
		std::lock_guard<std::mutex> g(f->lk);
		if (f->fd < 0) {
			r.error("fid not open", EBADF);
			return;
		}
		if (!readable(f->omode)) {
			r.error("file not open for reading", EBADF);
			return;
		}
		if (f->isdir && dotl.load(std::memory_order_relaxed)) {
			r.fail(EISDIR); // 9P2000.L lists a directory with Treaddir
			return;
		}
		if (f->isdir) {
			readdir(*f, t.offset, count, out, r);
			return;
		}
		fd = f->fd; // stays open while f is held
	}
	ssize_t n = 0;
	if (t.offset <= static_cast<uint64_t>(LLONG_MAX))
		n = pread(fd, out, count, static_cast<off_t>(t.offset));
	if (n < 0) {
		r.fail(errno);
		return;
	}
	r.inplace = true;
	r.f.count = static_cast<uint32_t>(n);
	r.f.data = reinterpret_cast<char *>(out);
}

// Whole stat entries, as many as fit in count. A read continues where the
// last one ended or starts again at offset 0; any other offset is refused.
// Called with f.lk held, so one read of a directory runs at a time.
void
Session::readdir(Fid &f, uint64_t offset, uint32_t count, uint8_t *out, Reply &r)
{
	if (offset == 0) {
		rewinddir(f.dir);
		f.carry.clear();
		f.dirend = 0;
	} else if (offset != f.dirend) {
		r.error("bad offset in directory read", EINVAL);
		return;
	}
	size_t len = 0;
	if (!f.carry.empty()) {
		if (f.carry.size() > count) {
			r.error("count too small for a directory entry", EINVAL);
			return;
		}
		std::copy(f.carry.begin(), f.carry.end(), out);
		len = f.carry.size();
		f.carry.clear();
	}
	int dfd = dirfd(f.dir);
	while (f.carry.empty()) {
		errno = 0;
		dirent *de = ::readdir(f.dir);
		if (de == nullptr) {
			if (errno != 0 && len == 0) {
				r.fail(errno);
				return;
			}
			break;
		}
		std::string name = de->d_name;
		if (name == "." || name == "..")
			continue;
		struct stat st;
		if (fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0)
			continue; // removed since the directory was read
		Bytes entry;
		if (!packstat(st, name, entry))
			continue;
		if (len + entry.size() > count) {
			f.carry = std::move(entry);
			if (len == 0) {
				r.error("count too small for a directory entry", EINVAL);
				return;
			}
		} else {
			std::copy(entry.begin(), entry.end(), out + len);
			len += entry.size();
		}
	}
	f.dirend += len;
	r.inplace = true;
	r.f.count = static_cast<uint32_t>(len);
	r.f.data = reinterpret_cast<char *>(out);
}

void
Session::write(const Fcall &t, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	if (!writable) {
		r.error("read-only file system", EROFS);
		return;
	}
	int fd;
	{
		std::lock_guard<std::mutex> g(f->lk);
		if (f->fd < 0) {
			r.error("fid not open", EBADF);
			return;
		}
		if (f->isdir) {
			r.error("is a directory", EISDIR);
			return;
		}
		if (!writeable(f->omode)) {
			r.error("file not open for writing", EBADF);
			return;
		}
		fd = f->fd;
	}
	if (t.offset > static_cast<uint64_t>(LLONG_MAX) - t.count) {
		r.error("offset too large", EFBIG);
		return;
	}
	ssize_t n = pwrite(fd, t.count > 0 ? static_cast<const void *>(t.data) : &nodata, t.count,
			   static_cast<off_t>(t.offset));
	if (n < 0) {
		r.fail(errno);
		return;
	}
	r.f.count = static_cast<uint32_t>(n);
}

void
Session::clunk(const Fcall &t, Reply &r)
{
	std::shared_ptr<Fid> f = unbind(t.fid);
	if (f == nullptr) {
		r.error("unknown fid", EBADF);
		return;
	}
	clunkfid(*f);
}

// The fid is clunked whether or not the file could be removed.
void
Session::remove(const Fcall &t, Reply &r)
{
	std::shared_ptr<Fid> f = unbind(t.fid);
	if (f == nullptr) {
		r.error("unknown fid", EBADF);
		return;
	}
	std::lock_guard<std::mutex> g(f->lk);
	f->rclose = false;
	if (!writable) {
		r.error("read-only file system", EROFS);
		return;
	}
	if (removepath(*f) < 0)
		r.fail(errno);
}

void
Session::stat(const Fcall &t, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	std::lock_guard<std::mutex> g(f->lk);
	struct stat st;
	int rc = f->fd >= 0 ? fstat(f->fd, &st) : tree.stat(f->path, &st);
	if (rc < 0) {
		r.fail(errno);
		return;
	}
	if (!packstat(st, basename(f->path), r.data)) {
		r.error("stat entry too large", EOVERFLOW);
		return;
	}
	r.f.nstat = static_cast<uint16_t>(r.data.size());
	r.f.stat = r.data.data();
}

// Changes name (within the same directory), length, mode and times. Every
// requested change is checked before any is made. Fields holding ~0 or
// the empty string are left alone; owner and group cannot be changed.
void
Session::wstat(const Fcall &t, Reply &r)
{
	auto f = fidof(t.fid, r);
	if (f == nullptr)
		return;
	Stat d{};
	KelMsg m = kel_message(t.stat, t.nstat, KEL_UNPACK);
	kel_pstat(&m, &d);
	struct Freestat {
		Stat &s;
		~Freestat() { kel_freestat(&s); }
	} freed{d};
	if (m.pos > m.end || d.name == nullptr || d.uid == nullptr || d.gid == nullptr || d.muid == nullptr) {
		r.error("malformed stat entry", EINVAL);
		return;
	}
	// Decoding ends a string at a NUL byte: the entry then reads shorter than it came.
	if (kel_sizeof_stat(&d) != m.pos - t.stat) {
		r.error("illegal name", EINVAL);
		return;
	}
	// Nothing to change asks for the file to be committed to stable storage.
	if (d.name[0] == '\0' && d.uid[0] == '\0' && d.gid[0] == '\0' && d.muid[0] == '\0' && keep(d.length)
	    && keep(d.mode) && keep(d.mtime) && keep(d.atime)) {
		std::lock_guard<std::mutex> g(f->lk);
		commit(*f, false, r);
		return;
	}
	if (!writable) {
		r.error("read-only file system", EROFS);
		return;
	}

	std::lock_guard<std::mutex> g(f->lk);
	Fd file(tree.resolve(f->path, O_PATH));
	struct stat st;
	if (file.fd < 0 || fstat(file.fd, &st) < 0) {
		r.fail(errno);
		return;
	}
	if (st.st_dev != f->dev || st.st_ino != f->ino) {
		r.fail(ESTALE); // not the file this fid was walked to
		return;
	}
	bool isdir = S_ISDIR(st.st_mode);
	std::string oldname = basename(f->path), newname = d.name;
	bool rename = !newname.empty() && newname != oldname;
	bool change = rename || !keep(d.length) || !keep(d.mode) || !keep(d.mtime) || !keep(d.atime);
	if (change && f->path.empty()) {
		r.error("permission denied", EPERM); // the exported root stays as it is
		return;
	}
	if (rename && (!validname(newname) || newname == "..")) {
		r.error("illegal name", EINVAL);
		return;
	}
	if (!keep(d.length) && isdir && d.length != 0) {
		r.error("is a directory", EISDIR);
		return;
	}
	if (!keep(d.mode) && ((d.mode & KEL_DMDIR) != 0) != isdir) {
		r.error("can't change a file's directory bit", EINVAL);
		return;
	}
	auto differs = [](const char *want, const std::string &now) {
		return want[0] != '\0' && now != want;
	};
	bool owner = differs(d.uid, username(st.st_uid)) || differs(d.gid, groupname(st.st_gid));
	if (owner) {
		r.error("permission denied", EPERM);
		return;
	}
	// A taken name would fail the rename after the other changes were made.
	Fd dir(rename ? tree.resolve(parentpath(f->path), O_PATH | O_DIRECTORY) : -1);
	int busy = !rename ? 0 : dir.fd < 0 ? errno : namefree(dir.fd, newname);
	if (busy != 0) {
		r.fail(busy);
		return;
	}

	if (!keep(d.length) && !isdir) {
		Fd w(tree.resolve(f->path, O_WRONLY | O_NONBLOCK | O_NOCTTY));
		if (w.fd < 0
		    || ftruncate(w.fd, static_cast<off_t>(std::min<uint64_t>(d.length, LLONG_MAX))) < 0) {
			r.fail(errno);
			return;
		}
	}
	std::string proc = procpath(file.fd);
	if (!keep(d.mode) && chmod(proc.c_str(), d.mode & 0777) < 0) {
		r.fail(errno);
		return;
	}
	if (!keep(d.mtime) || !keep(d.atime)) {
		timespec ts[2];
		ts[0].tv_sec = keep(d.atime) ? 0 : d.atime;
		ts[0].tv_nsec = keep(d.atime) ? UTIME_OMIT : 0;
		ts[1].tv_sec = keep(d.mtime) ? 0 : d.mtime;
		ts[1].tv_nsec = keep(d.mtime) ? UTIME_OMIT : 0;
		if (utimensat(AT_FDCWD, proc.c_str(), ts, 0) < 0) {
			r.fail(errno);
			return;
		}
	}
	if (rename) {
		if (renamenew(dir.fd, oldname, newname) < 0) {
			r.fail(errno);
			return;
		}
		f->path = joinpath(parentpath(f->path), newname);
	}
}

// Commits the fid's file to the disk: through its own descriptor when it
// is open, else through one opened for the purpose. Called with f.lk held.
void
Session::commit(Fid &f, bool dataonly, Reply &r)
{
	int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (dotl.load() ? O_NOFOLLOW : 0);
	Fd own(f.fd >= 0 ? -1 : tree.resolve(f.path, flags));
	int fd = f.fd >= 0 ? f.fd : own.fd;
	if (fd < 0) {
		r.fail(errno);
		return;
	}
	if ((dataonly ? fdatasync(fd) : ::fsync(fd)) < 0) {
		r.fail(errno);
		return;
	}
	ncommit++;
}

} // namespace kelfs
