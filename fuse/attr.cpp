// Attribute conversion (attr.h).
#include "attr.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <unordered_map>

namespace kelfuse {

namespace {

// Owners: a name resolved once and remembered, since a listing asks for
// the same few names again and again.
class Owners {
public:
	uid_t
	uid(const char *name, uid_t fallback)
	{
		return lookup(users, name, fallback, [](const char *n, id_t *id) {
			passwd pw, *p = nullptr;
			char buf[1024];
			// No match comes back as 0 with p null, so both are tested; an entry too big for buf
			// is an error and counts as not found.
			if (getpwnam_r(n, &pw, buf, sizeof buf, &p) != 0 || p == nullptr)
				return false;
			*id = p->pw_uid;
			return true;
		});
	}
	gid_t
	gid(const char *name, gid_t fallback)
	{
		return lookup(groups, name, fallback, [](const char *n, id_t *id) {
			group gr, *g = nullptr;
			char buf[1024];
			if (getgrnam_r(n, &gr, buf, sizeof buf, &g) != 0 || g == nullptr)
				return false;
			*id = g->gr_gid;
			return true;
		});
	}

private:
	// A missing or empty name gets the fallback and is not remembered. Others are resolved under
	// lk, so threads asking for the same new name resolve it once and the rest wait.
	template <typename Find>
	id_t
	lookup(std::unordered_map<std::string, id_t> &known, const char *name, id_t fallback, Find find)
	{
		if (name == nullptr || name[0] == '\0')
			return fallback;
		std::lock_guard<std::mutex> g(lk);
		auto it = known.find(name);
		if (it != known.end())
			return it->second;
		id_t id = fallback;
		if (!find(name, &id))
			id = fallback;
		// Failures are remembered too, with the fallback of the first call: a name added to the
		// machine later keeps that id while this table lives.
		known.emplace(name, id);
		return id;
	}
	std::mutex lk;
	std::unordered_map<std::string, id_t> users, groups; // lk
};

Owners owners;

// 9P2000.L reports owners as decimal ids.
bool
numeric(const char *s, id_t *id)
{
	// strtoul would skip leading spaces and take a sign, turning "-1" into a huge value, so the
	// first character must be a digit.
	if (s == nullptr || *s < '0' || *s > '9')
		return false;
	char *end;
	errno = 0;
	unsigned long v = strtoul(s, &end, 10);
	// "12ab" fails on *end, "4294967296" on the range; id is left untouched.
	if (*end != '\0' || errno != 0 || v > UINT32_MAX)
		return false;
	*id = static_cast<id_t>(v);
	return true;
}

} // namespace

uint32_t
modebits(const Mount &m)
{
	return m.dotl ? kDotlBits : kPermBits;
}

std::string
username(uid_t uid)
{
	passwd pw, *p = nullptr;
	char buf[1024];
	if (getpwuid_r(uid, &pw, buf, sizeof buf, &p) != 0 || p == nullptr)
		return "";
	return p->pw_name;
}

std::string
groupname(gid_t gid)
{
	group gr, *g = nullptr;
	char buf[1024];
	if (getgrgid_r(gid, &gr, buf, sizeof buf, &g) != 0 || g == nullptr)
		return "";
	return g->gr_name;
}

void
stat2attr(const Mount &m, const Stat &d, struct stat *st)
{
	*st = {};
	st->st_ino = d.qid.path;
	mode_t type = S_IFREG;
	if (d.mode & KEL_DMDIR)
		type = S_IFDIR;
	else if (d.mode & KEL_DMSYMLINK)
		type = S_IFLNK;
	// A directory with permissions 0755 becomes S_IFDIR | 0755; the 9P type flags lie outside the
	// mask and drop out.
	st->st_mode = type | (d.mode & modebits(m));
	st->st_nlink = type == S_IFDIR ? 2 : 1;
	id_t id;
	// Without 9P2000.L even an all-digit owner is looked up as a name. id is read only once
	// numeric has set it.
	st->st_uid = m.dotl && numeric(d.uid, &id) ? id : owners.uid(d.uid, m.uid);
	st->st_gid = m.dotl && numeric(d.gid, &id) ? id : owners.gid(d.gid, m.gid);
	// off_t is signed: a larger length would turn negative.
	st->st_size = static_cast<off_t>(std::min<uint64_t>(d.length, INT64_MAX));
	st->st_blksize = kBlockSize;
	// Counted in 512-byte units, rounded up: 1000 bytes give 2.
	st->st_blocks = static_cast<blkcnt_t>((d.length + 511) / 512);
	st->st_atim.tv_sec = d.atime;
	st->st_mtim.tv_sec = d.mtime;
	st->st_ctim.tv_sec = d.mtime; // 9P2000 keeps no change time
}

void
attr2stat(const KelAttr &a, struct stat *st)
{
	*st = {};
	st->st_ino = a.qid.path;
	// A type that is none of the known ones, zero included, becomes a regular file.
	mode_t type = a.mode & S_IFMT;
	if (!S_ISDIR(type) && !S_ISLNK(type) && !S_ISFIFO(type) && !S_ISSOCK(type) && !S_ISCHR(type)
	    && !S_ISBLK(type))
		type = S_IFREG;
	st->st_mode = type | (a.mode & kDotlBits);
	if (S_ISCHR(type) || S_ISBLK(type))
		st->st_rdev = static_cast<dev_t>(a.rdev);
	st->st_nlink = a.nlink > 0 ? static_cast<nlink_t>(a.nlink) : type == S_IFDIR ? 2 : 1;
	st->st_uid = a.uid;
	st->st_gid = a.gid;
	st->st_size = static_cast<off_t>(std::min<uint64_t>(a.size, INT64_MAX));
	st->st_blksize = kBlockSize;
	// The server's own count is used only when it marks it valid; otherwise it is derived from the
	// size.
	st->st_blocks = static_cast<blkcnt_t>((a.valid & KEL_GETATTR_BLOCKS) != 0
						      ? std::min<uint64_t>(a.blocks, INT64_MAX)
						      : (a.size + 511) / 512);
	// tv_nsec must stay below one second: 1500000000 becomes 500000000, with no carry into the
	// seconds.
	st->st_atim = {static_cast<time_t>(a.atime_sec), static_cast<long>(a.atime_nsec % 1000000000)};
	st->st_mtim = {static_cast<time_t>(a.mtime_sec), static_cast<long>(a.mtime_nsec % 1000000000)};
	st->st_ctim = {static_cast<time_t>(a.ctime_sec), static_cast<long>(a.ctime_nsec % 1000000000)};
}

} // namespace kelfuse
