// fs.cpp: confined lookups in the exported tree, qids and directory
// entries built from the host's file attributes.
#include "fs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <mutex>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

namespace kelfs {

// Lets ".." through: joinpath folds it to the parent, and newname in dotl.cpp refuses it where a
// name is to be made. A NUL is refused because the system calls take c_str() and would see only
// the part before it.
bool
validname(const std::string &name)
{
	return !name.empty() && name != "." && name.find('/') == std::string::npos
	       && name.find('\0') == std::string::npos;
}

// "a/b/c" gives "a/b"; "a" and the root's own "" both give "".
std::string
parentpath(const std::string &path)
{
	auto slash = path.rfind('/');
	return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string
basename(const std::string &path)
{
	if (path.empty())
		return "/";
	auto slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Paths are relative to the root, with no leading slash, and the root is "". The parent is found
// in the text alone: "a/b" and ".." give "a" even where b is a link, and ".." at the root stays
// there.
std::string
joinpath(const std::string &dir, const std::string &name)
{
	if (name == "..")
		return parentpath(dir);
	return dir.empty() ? name : dir + "/" + name;
}

std::string
errtext(int err)
{
	switch (err) {
	case ENOENT:
		return "file does not exist";
	case EACCES:
	case EPERM:
	case EXDEV: // resolution would leave the tree
	case ELOOP: // a link, refused by the per-component walk
		return "permission denied";
	case EEXIST:
		return "file exists";
	case EISDIR:
		return "is a directory";
	case ENOTDIR:
		return "not a directory";
	case EROFS:
		return "read-only file system";
	case ENOTEMPTY:
		return "directory not empty";
	case ESTALE:
		return "file has been moved or replaced";
	}
	// Null for a number it does not know. The first letter is lowered to match the texts above, so
	// ENOSPC reads "no space left on device".
	const char *s = strerrordesc_np(err);
	std::string t = s ? s : "unknown error";
	if (!t.empty())
		t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
	return t;
}

Tree::~Tree()
{
	if (root >= 0)
		close(root);
}

bool
Tree::open(const char *dir)
{
	root = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (root < 0)
		return false;
	// The root must be listable, not just reachable.
	int probe = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	// root stays set on this path, and the destructor closes it.
	if (probe < 0)
		return false;
	close(probe);
	return true;
}

// Returns a descriptor the caller must close, or -1 with errno set. The kernel follows links that
// stay below the root and fails with EXDEV on a path that would leave it; fallback refuses links
// instead, so a path through a link may open on one kernel and not on another.
int
Tree::resolve(const std::string &rel, int flags) const
{
	if (openat2ok.load(std::memory_order_relaxed)) {
		open_how how{};
		how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
		how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
		// openat2 answers an empty path with ENOENT, so the root is asked for as ".".
		const char *p = rel.empty() ? "." : rel.c_str();
		for (;;) {
			long fd = syscall(SYS_openat2, root, p, &how, sizeof how);
			if (fd >= 0)
				return static_cast<int>(fd);
			if (errno == EAGAIN || errno == EINTR)
				continue; // a concurrent rename raced the lookup
			if (errno != ENOSYS)
				return -1;
			break;
		}
		// Later calls go straight to fallback. Relaxed order is enough, as the flag guards no
		// other data: a thread that still reads true makes one more call that fails and ends up
		// here too.
		openat2ok.store(false, std::memory_order_relaxed); // an older kernel
	}
	return fallback(rel, flags);
}

// One component at a time, each opened with O_NOFOLLOW relative to the
// last: with names free of '/', "." and ".." (joinpath has already folded
// "..") no step can leave the tree. Symbolic links are refused outright,
// but for a last one asked for as itself (O_PATH | O_NOFOLLOW).
int
Tree::fallback(const std::string &rel, int flags) const
{
	// A descriptor apart from root, since the loop closes dir after each step and root must stay
	// open. For "a/b/c", a and b are opened as bare directories and only c gets the caller's
	// flags.
	int dir = openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		return -1;
	if (rel.empty()) {
		int fd = openat(dir, ".", flags | O_CLOEXEC);
		int e = errno;
		close(dir);
		errno = e;
		return fd;
	}
	size_t start = 0;
	for (;;) {
		size_t slash = rel.find('/', start);
		std::string name =
			rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
		bool last = slash == std::string::npos;
		int fd = last ? openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
			      : openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		// Saved because close may overwrite errno.
		int e = errno;
		close(dir);
		if (fd < 0) {
			errno = e == ENOTDIR && !last ? ENOTDIR : e;
			return -1;
		}
		// O_PATH|O_NOFOLLOW yields the link itself: what a caller that
		// asked for O_NOFOLLOW wants of the last name, refused elsewhere.
		bool wantlink = last && (flags & (O_PATH | O_NOFOLLOW)) == (O_PATH | O_NOFOLLOW);
		// O_PATH with O_NOFOLLOW succeeds on a link, so a caller that passed O_PATH alone would be
		// handed the link unless the type is checked here.
		struct stat st;
		if (fstat(fd, &st) < 0 || (S_ISLNK(st.st_mode) && !wantlink)) {
			close(fd);
			errno = ELOOP;
			return -1;
		}
		if (last)
			return fd;
		dir = fd;
		start = slash + 1;
	}
}

// O_PATH needs no read permission on the file itself and does not wait on a FIFO or start a
// device.
int
Tree::lstat(const std::string &rel, struct stat *st) const
{
	int fd = resolve(rel, O_PATH | O_NOFOLLOW);
	if (fd < 0)
		return -1;
	int r = fstat(fd, st);
	int e = errno;
	close(fd);
	errno = e;
	return r;
}

int
Tree::stat(const std::string &rel, struct stat *st) const
{
	int fd = resolve(rel, O_PATH);
	if (fd < 0)
		return -1;
	int r = fstat(fd, st);
	int e = errno;
	close(fd);
	errno = e;
	return r;
}

// Whatever is not a directory counts as a plain file here; lqid in dotl.cpp marks links
// afterwards. A time of 1 s and 5 ns gives version 1000003 ^ 5 = 1000006.
Qid
makeqid(const struct stat &st)
{
	Qid q{};
	q.type = S_ISDIR(st.st_mode) ? KEL_QTDIR : KEL_QTFILE;
	q.path = st.st_ino;
	// Changes whenever the modification time does, to the nanosecond.
	q.version = static_cast<uint32_t>(st.st_mtim.tv_sec) * 1000003u
		    ^ static_cast<uint32_t>(st.st_mtim.tv_nsec);
	return q;
}

namespace {

// Guards both maps, and is held through the host's lookup, so a slow one holds up other callers.
std::mutex nameslk;
std::unordered_map<uid_t, std::string> users;
std::unordered_map<gid_t, std::string> groups;

} // namespace

std::string
username(uid_t uid)
{
	std::lock_guard<std::mutex> g(nameslk);
	auto it = users.find(uid);
	if (it != users.end())
		return it->second;
	// The number stands in when the host has no name or the lookup fails, and is cached like a
	// name.
	std::string name = std::to_string(uid);
	passwd pw, *res = nullptr;
	std::vector<char> buf(16384);
	if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr)
		name = pw.pw_name;
	users.emplace(uid, name);
	return name;
}

std::string
groupname(gid_t gid)
{
	std::lock_guard<std::mutex> g(nameslk);
	auto it = groups.find(gid);
	if (it != groups.end())
		return it->second;
	std::string name = std::to_string(gid);
	group gr, *res = nullptr;
	std::vector<char> buf(16384);
	if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res != nullptr)
		name = gr.gr_name;
	groups.emplace(gid, name);
	return name;
}

namespace {

// The user the server runs as, taken once before any request changes it.
struct Self {
	uid_t uid = geteuid();
	gid_t gid = getegid();
	std::vector<gid_t> groups;
	Self()
	{
		int n = getgroups(0, nullptr);
		groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
		// A list that changed between the two calls is dropped rather than kept in part.
		if (n > 0 && getgroups(n, groups.data()) != n)
			groups.clear();
	}
};

const Self &
self()
{
	static const Self s;
	return s;
}

// On a short buffer getgrouplist fails and puts the number needed in want, so the next try has at
// least that and at least double: 32, 64, up to 4096 or more on the eighth. After that the user
// gets the primary group alone.
std::shared_ptr<const User>
fromentry(const passwd &pw)
{
	auto u = std::make_shared<User>();
	u->uid = pw.pw_uid;
	u->gid = pw.pw_gid;
	int n = 32;
	for (int i = 0; i < 8; i++) {
		u->groups.resize(static_cast<size_t>(n));
		int want = n;
		if (getgrouplist(pw.pw_name, pw.pw_gid, u->groups.data(), &want) >= 0) {
			u->groups.resize(static_cast<size_t>(want));
			return u;
		}
		n = std::max(want, 2 * n);
	}
	u->groups = {pw.pw_gid};
	return u;
}

// The raw call changes the calling thread only, whereas the C library's setgroups changes every
// thread of the process. Workers can thus act for different users at once.
int
setgroupsraw(const std::vector<gid_t> &g)
{
	return static_cast<int>(syscall(SYS_setgroups, g.size(), g.data()));
}

} // namespace

std::shared_ptr<const User>
finduser(const char *name)
{
	passwd pw, *res = nullptr;
	std::vector<char> buf(16384);
	if (name == nullptr || getpwnam_r(name, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr)
		return nullptr;
	return fromentry(pw);
}

std::shared_ptr<const User>
finduser(uid_t uid)
{
	passwd pw, *res = nullptr;
	std::vector<char> buf(16384);
	if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr)
		return nullptr;
	return fromentry(pw);
}

bool
canbecome()
{
	return self().uid == 0;
}

// Acts on the calling thread, so the object must be destroyed on the thread that made it. The
// groups compare in order; the same set listed differently only costs a switch that was not
// needed.
Become::Become(const User *u)
{
	const Self &s = self();
	if (u == nullptr || (u->uid == s.uid && u->gid == s.gid && u->groups == s.groups))
		return;
	changed = true;
	// The groups first: should they fail, nothing else has changed.
	if (setgroupsraw(u->groups) < 0) {
		good = false;
		return;
	}
	setfsgid(u->gid);
	setfsuid(u->uid);
}

// Also runs after a failed setgroups, where it puts back what is already there.
Become::~Become()
{
	if (!changed)
		return;
	const Self &s = self();
	setfsuid(s.uid);
	setfsgid(s.gid);
	setgroupsraw(s.groups);
}

// Appends one 9P2000 stat entry to out; on false, out is as it was. The entry's size travels in 16
// bits, hence the limit. The host does not record who last changed a file, so the owner stands as
// muid.
bool
packstat(const struct stat &st, const std::string &name, Bytes &out)
{
	std::string n = name, uid = username(st.st_uid), gid = groupname(st.st_gid), muid = uid;
	size_t len = KEL_STATFIXLEN + n.size() + uid.size() + gid.size() + muid.size();
	if (len > 0xFFFF)
		return false;

	Stat s{};
	s.qid = makeqid(st);
	s.mode = static_cast<uint32_t>(st.st_mode & 0777);
	if (S_ISDIR(st.st_mode))
		s.mode |= KEL_DMDIR;
	s.atime = static_cast<uint32_t>(st.st_atime);
	s.mtime = static_cast<uint32_t>(st.st_mtime);
	s.length = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
	s.name = n.data();
	s.uid = uid.data();
	s.gid = gid.data();
	s.muid = muid.data();

	size_t at = out.size();
	out.resize(at + len);
	KelMsg m = kel_message(out.data() + at, static_cast<uint32_t>(len), KEL_PACK);
	kel_pstat(&m, &s);
	// The packer must fill exactly the length worked out above; otherwise the entry is taken off
	// again.
	if (m.pos != m.end) {
		out.resize(at);
		return false;
	}
	return true;
}

} // namespace kelfs
