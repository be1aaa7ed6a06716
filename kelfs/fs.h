// fs.h: the exported tree. Every host file that kelfs touches is reached
// through Tree::resolve, which never leaves the root: paths are relative
// to the root, made of validated names, and resolved with openat2's
// RESOLVE_BENEATH (or one O_NOFOLLOW component at a time where the kernel
// lacks openat2).
#ifndef KELFS_FS_H
#define KELFS_FS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "kel.h"

namespace kelfs {

// Leaves the bytes a resize adds as they are: replies and received
// messages are filled by the system or the codec right after, and zeroing
// a large read first would cost as much as the read.
template <typename T> struct Uninit : std::allocator<T> {
	template <typename U, typename... A>
	void
	construct(U *p, A &&...a)
	{
		if constexpr (sizeof...(A) == 0)
			::new (static_cast<void *>(p)) U;
		else
			::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
	}
};
using Bytes = std::vector<uint8_t, Uninit<uint8_t>>;

// Root-relative paths: "" is the root, "a/b" a file two levels down. They
// are built only by joinpath from names that validname accepted, so they
// never hold ".", "..", empty elements or a leading '/'.
bool validname(const std::string &name);
// dir/name, where ".." goes up one level and stays at the root.
std::string joinpath(const std::string &dir, const std::string &name);
std::string parentpath(const std::string &path);
// The last element; "/" for the root, as a directory entry names it.
std::string basename(const std::string &path);

// The conventional 9P text for a system error number.
std::string errtext(int err);

class Tree {
public:
	Tree() = default;
	Tree(const Tree &) = delete;
	Tree &operator=(const Tree &) = delete;
	~Tree();

	// Opens the directory to export; false with errno set.
	bool open(const char *dir);

	// Opens rel (root-relative) with the given open(2) flags, never
	// leaving the tree; O_CLOEXEC is always added. A symbolic link that
	// leads out of the tree fails with EXDEV (openat2) or ELOOP (the
	// per-component fallback, which refuses every link). Returns the
	// descriptor, or -1 with errno set.
	int resolve(const std::string &rel, int flags) const;

	// fstat of the file rel, resolved as resolve resolves it.
	int stat(const std::string &rel, struct stat *st) const;
	// The same, of a symbolic link itself where rel names one.
	int lstat(const std::string &rel, struct stat *st) const;

private:
	int fallback(const std::string &rel, int flags) const;

	int root = -1;
	mutable std::atomic<bool> openat2ok{true};
};

// A descriptor closed on every path out of a scope.
struct Fd {
	int fd;
	explicit Fd(int fd) : fd(fd) {}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd()
	{
		if (fd >= 0)
			::close(fd);
	}
};

// A user whose requests the server carries out as that user: the ids and
// the groups the kernel checks a file access against.
struct User {
	uid_t uid = 0;
	gid_t gid = 0;
	std::vector<gid_t> groups;
};

// The user the system knows by that name or uid; null when it knows none.
std::shared_ptr<const User> finduser(const char *name);
std::shared_ptr<const User> finduser(uid_t uid);

// Whether the server can act as other users: it runs as root.
bool canbecome();

// Carries out the calling thread's file accesses as u (file-system uid and
// gid, and groups) until destroyed, then as the server again. Only this
// thread changes: the groups are set with the system call itself, since
// the C library's setgroups changes every thread of the process. Null, or
// the server's own user, changes nothing.
class Become {
public:
	explicit Become(const User *u);
	Become(const Become &) = delete;
	Become &operator=(const Become &) = delete;
	~Become();
	// false when the groups could not be taken on: the request is refused.
	bool
	ok() const
	{
		return good;
	}

private:
	bool changed = false;
	bool good = true;
};

// Owner and group names, or their numbers when the system has no name.
std::string username(uid_t uid);
std::string groupname(gid_t gid);

// Qid from the host file: path the inode, version from mtime, type from the file type.
Qid makeqid(const struct stat &st);

// Appends the packed directory entry of a file to out. false (nothing
// appended) when the entry cannot be represented (over 65535 bytes).
bool packstat(const struct stat &st, const std::string &name, Bytes &out);

} // namespace kelfs

#endif
