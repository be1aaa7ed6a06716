// kelfuse's POSIX answers, case by case, against the machine's own file
// system as the oracle. Each case builds the same small tree in a local
// directory and in the server's export, makes one system call in a forked
// child (as root or under another user's ids) on the local tree and through
// the mount, and compares the two: the call's result, and the state left
// behind (names, types, modes, owners, sizes, contents, and whether each
// time was kept, set to now or set to a given value). What a 9P dialect or
// the server cannot give is listed, with the reason, among the expected
// departures; any other difference fails.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <iostream>
#include <map>
#include <pwd.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "diod_runner.h"
#include "fuse_runner.h"
#include "kelfs_runner.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The users a case runs as: nobody, daemon (a third user), and an id with
// no name on this machine.
enum class Who {
	// Root runs with the ids the test already has; runas drops to other ids for the rest.
	Root,
	Other,
	Third,
	Nameless
};
// Must have a passwd and a group entry here, or unusable skips the tests.
constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;
constexpr uid_t kThird = 1;
// Must have no passwd or group entry here; unusable checks that too.
constexpr uid_t kNameless = 4242;

// Maps a case's user to the uid that runas takes on and that build gives to the nodes it owns, so
// a node with the same Who as the case belongs to the caller.
uid_t
uidof(Who w)
{
	return w == Who::Root ? 0 : w == Who::Other ? kOtherUid : w == Who::Third ? kThird : kNameless;
}

// The third and the nameless user have a gid equal to their uid, so one constant serves for both.
gid_t
gidof(Who w)
{
	return w == Who::Root ? 0 : w == Who::Other ? kOtherGid : w == Who::Third ? kThird : kNameless;
}

// Every file and directory of a fixture has these times (2001-09-09), so
// that a time the call sets shows however coarse the clock.
constexpr time_t kOld = 1000000000;
// The two set times differ from each other and from kOld, so a call that swaps atime and mtime, or
// drops one, shows in the state text.
constexpr time_t kSetA = 1100000000;
constexpr time_t kSetM = 1200000000;

// The order matters: sysname uses the value as an index into its table, so a new call needs its
// name at the same position there, and a branch in perform.
enum class Sys {
	Chmod,
	Ftruncate,
	Mkdir,
	Open,
	Rename,
	Rmdir,
	Truncate,
	Unlink,
	Utimensat,
	Chown,
	Mknod,
	Link,
	Bind,
	Made
};

const char *
sysname(Sys s)
{
	// Indexed by the enumerator's value: Sys::Rename is 4 and finds "rename". The name is also the
	// key that compare's tally groups by, so two calls with the same name would be counted
	// together.
	static const char *names[] = {
		"chmod",  "ftruncate", "mkdir", "open",  "rename", "rmdir", "truncate",
		"unlink", "utimensat", "chown", "mknod", "link",   "bind",  "create, touch and chmod"};
	return names[static_cast<int>(s)];
}

// One file or directory of a case's tree, made as root; "." is the
// case's own directory.
struct Node {
	// Relative to the case's directory. build makes nodes in list order, so a directory has to
	// come before what it holds, as "s" before "s/f".
	const char *path;
	// The type picks mkdir or open in build; the low twelve bits are then applied by chmod, so the
	// umask of the test process does not alter them.
	mode_t mode; // S_IFDIR or S_IFREG, and the permission bits
	Who owner = Who::Root;
	// A C string whose length is taken with strlen, so contents with a zero byte cannot be given
	// here.
	const char *data = "abc";
};

// Builds a regular file node; with no further arguments it is root's and holds the three bytes
// "abc", the length that the truncating cases count from.
Node
F(const char *path, mode_t perm, Who owner = Who::Root, const char *data = "abc")
{
	return {path, S_IFREG | perm, owner, data};
}

// Builds a directory node. Its data is empty because build writes data to regular files alone.
Node
D(const char *path, mode_t perm, Who owner = Who::Root)
{
	return {path, S_IFDIR | perm, owner, ""};
}

// utimensat looks at tv_nsec for these two marks and then ignores tv_sec, hence the 0.
constexpr timespec kNow = {0, UTIME_NOW};
constexpr timespec kOmit = {0, UTIME_OMIT};

// One system call with its starting tree and the answer expected from Linux. The strings are plain
// pointers, so what they point at has to outlive the case: literals, or kLong.
struct Case {
	const char *name;
	Sys sys;
	Who as;
	// What build makes before the call; an empty list leaves just the case's own directory.
	std::vector<Node> tree;
	const char *a; // the path the call names, relative to the case's directory
	// The cases fill this with designated initializers, which C++ accepts in declaration order
	// only: .n before .flags before .err. Moving a field here breaks the cases that name it
	// together with a neighbour.
	struct Args {
		const char *b = nullptr;    // rename's new name
		long long n = 0;            // chmod's, mkdir's and open's mode; the truncating length
		int flags = 0;              // open's flags; ftruncate's descriptor's
		// compare checks this against the local run before it tries the mount, so a wrong
		// expectation, or a kernel that answers otherwise, is not mistaken for a fault of the
		// mount.
		int err = 0;                // what Linux answers: the local run must give it too
		const char *data = nullptr; // open: written once the file is open
		std::array<timespec, 2> times = {kNow, kNow};
		// Passes a null pointer instead of times. That is a different request from two UTIME_NOW
		// entries, though both ask for the current time.
		bool nulltimes = false; // utimensat with no times
		// Set in the child just before the call. The default turns a requested 0666 into 0644.
		mode_t umask = 022;
		// -1 becomes the largest id when cast, which chown takes as "leave this one alone"; a case
		// that sets gid alone therefore keeps the owner.
		long long uid = -1, gid = -1; // chown's
		dev_t rdev = 0;               // mknod's
	} x{};
};

// 256 characters is one more than the 255 that Linux file systems usually allow in a name, so the
// call must answer ENAMETOOLONG. It has static storage because cases keep a pointer into it.
const std::string kLong(256, 'n');

// The cases, as each call's usual conformance tests have them. The case's
// directory is root's, mode 0755, unless a "." node says otherwise.
std::vector<Case>
cases()
{
	// Stays valid after the return, since it points into kLong and not into a local string.
	const char *lng = kLong.c_str();
	// utimensat takes the access time first, then the modification time.
	std::array<timespec, 2> set = {timespec{kSetA, 0}, timespec{kSetM, 0}};
	// Keeps atime and sets mtime, so the state should read atime old and mtime @1200000000.
	std::array<timespec, 2> omitset = {kOmit, timespec{kSetM, 0}};
	// To trace one entry: "mkdir's mode under umask 027" asks for 0777, the child sets umask 027,
	// and the directory should end up 0750 on both sides. Names must stay unique, since
	// kDepartures finds a case by its name.
	return {
		// clang-format off
		{"chmod by the owner", Sys::Chmod, Who::Root, {F("f", 0644)}, "f", {.n = 0640}},
		{"chmod of a directory by the owner", Sys::Chmod, Who::Root, {D("d", 0755)},
		 "d", {.n = 0700}},
		{"chmod by its owner, not root", Sys::Chmod, Who::Other, {F("f", 0644, Who::Other)},
		 "f", {.n = 0600}},
		{"chmod by another user", Sys::Chmod, Who::Other, {F("f", 0666)},
		 "f", {.n = 0600, .err = EPERM}},
		{"chmod of a missing file", Sys::Chmod, Who::Root, {}, "missing", {.n = 0600, .err = ENOENT}},
		{"chmod through a file", Sys::Chmod, Who::Root, {F("f", 0644)},
		 "f/x", {.n = 0600, .err = ENOTDIR}},
		{"chmod of a name too long", Sys::Chmod, Who::Root, {},
		 lng, {.n = 0600, .err = ENAMETOOLONG}},
		{"chmod without search permission", Sys::Chmod, Who::Other, {D("s", 0700), F("s/f", 0644, Who::Other)},
		 "s/f", {.n = 0600, .err = EACCES}},
		{"chmod setting the sticky bit", Sys::Chmod, Who::Root, {D("d", 0755)}, "d", {.n = 01777}},
		{"chmod by an owner with no name here", Sys::Chmod, Who::Nameless, {F("f", 0644, Who::Nameless)},
		 "f", {.n = 0600}},

		{"ftruncate of a read-only descriptor", Sys::Ftruncate, Who::Root, {F("f", 0644)},
		 "f", {.n = 1, .flags = O_RDONLY, .err = EINVAL}},
		{"ftruncate to a negative length", Sys::Ftruncate, Who::Root, {F("f", 0644)},
		 "f", {.n = -1, .flags = O_RDWR, .err = EINVAL}},
		{"ftruncate extends with zeros", Sys::Ftruncate, Who::Root, {F("f", 0644)},
		 "f", {.n = 6, .flags = O_WRONLY}},
		{"ftruncate shortens", Sys::Ftruncate, Who::Root, {F("f", 0644, Who::Root, "abcdef")},
		 "f", {.n = 2, .flags = O_RDWR}},
		{"ftruncate to the same length", Sys::Ftruncate, Who::Root, {F("f", 0644)},
		 "f", {.n = 3, .flags = O_WRONLY}},
		{"ftruncate by another user who may write", Sys::Ftruncate, Who::Other, {F("f", 0666)},
		 "f", {.n = 8, .flags = O_WRONLY}},

		{"mkdir", Sys::Mkdir, Who::Root, {}, "d", {.n = 0755}},
		{"mkdir over a file", Sys::Mkdir, Who::Root, {F("f", 0644)}, "f", {.n = 0755, .err = EEXIST}},
		{"mkdir over a directory", Sys::Mkdir, Who::Root, {D("d", 0700)},
		 "d", {.n = 0755, .err = EEXIST}},
		{"mkdir in a missing directory", Sys::Mkdir, Who::Root, {},
		 "m/d", {.n = 0755, .err = ENOENT}},
		{"mkdir through a file", Sys::Mkdir, Who::Root, {F("f", 0644)},
		 "f/d", {.n = 0755, .err = ENOTDIR}},
		{"mkdir of a name too long", Sys::Mkdir, Who::Root, {},
		 lng, {.n = 0755, .err = ENAMETOOLONG}},
		{"mkdir by another user in root's directory", Sys::Mkdir, Who::Other, {},
		 "d", {.n = 0755, .err = EACCES}},
		{"mkdir's mode under umask 027", Sys::Mkdir, Who::Root, {}, "d", {.n = 0777, .umask = 027}},
		{"mkdir's mode under umask 0", Sys::Mkdir, Who::Root, {}, "d", {.n = 0777, .umask = 0}},
		{"mkdir with the sticky bit", Sys::Mkdir, Who::Root, {}, "d", {.n = 01777, .umask = 0}},
		{"mkdir by another user in a shared directory", Sys::Mkdir, Who::Other, {D(".", 0777)},
		 "d", {.n = 0755}},

		{"open O_CREAT|O_EXCL of a new file", Sys::Open, Who::Root, {},
		 "f", {.n = 0666, .flags = O_CREAT | O_EXCL | O_WRONLY}},
		{"open O_CREAT|O_EXCL of an existing file", Sys::Open, Who::Root, {F("f", 0644)},
		 "f", {.n = 0666, .flags = O_CREAT | O_EXCL | O_WRONLY, .err = EEXIST}},
		{"open O_CREAT of an existing file", Sys::Open, Who::Root, {F("f", 0600)},
		 "f", {.n = 0666, .flags = O_CREAT | O_WRONLY}},
		{"open O_CREAT under umask 0", Sys::Open, Who::Root, {},
		 "f", {.n = 0666, .flags = O_CREAT | O_WRONLY, .umask = 0}},
		{"open O_TRUNC", Sys::Open, Who::Root, {F("f", 0644)}, "f", {.flags = O_TRUNC | O_WRONLY}},
		{"open O_TRUNC of an empty file", Sys::Open, Who::Root, {F("f", 0644, Who::Root, "")},
		 "f", {.flags = O_TRUNC | O_WRONLY}},
		{"open O_TRUNC|O_RDONLY", Sys::Open, Who::Root, {F("f", 0644)},
		 "f", {.flags = O_TRUNC | O_RDONLY}},
		{"open O_APPEND writes at the end", Sys::Open, Who::Root, {F("f", 0644)},
		 "f", {.flags = O_APPEND | O_WRONLY, .data = "xyz"}},
		{"open O_WRONLY writes at the start", Sys::Open, Who::Root, {F("f", 0644)},
		 "f", {.flags = O_WRONLY, .data = "xy"}},
		{"open for reading by another user, mode 0600", Sys::Open, Who::Other, {F("f", 0600)},
		 "f", {.flags = O_RDONLY, .err = EACCES}},
		{"open for writing by another user, mode 0644", Sys::Open, Who::Other, {F("f", 0644)},
		 "f", {.flags = O_WRONLY, .err = EACCES}},
		{"open for reading by another user, mode 0644", Sys::Open, Who::Other, {F("f", 0644)},
		 "f", {.flags = O_RDONLY}},
		{"open O_TRUNC by another user, mode 0644", Sys::Open, Who::Other, {F("f", 0644)},
		 "f", {.flags = O_TRUNC | O_RDONLY, .err = EACCES}},
		{"open of a directory for writing", Sys::Open, Who::Root, {D("d", 0755)},
		 "d", {.flags = O_WRONLY, .err = EISDIR}},
		{"open through a file", Sys::Open, Who::Root, {F("f", 0644)},
		 "f/x", {.flags = O_RDONLY, .err = ENOTDIR}},
		{"open of a missing file", Sys::Open, Who::Root, {},
		 "missing", {.flags = O_RDONLY, .err = ENOENT}},
		{"open O_CREAT of a name too long", Sys::Open, Who::Root, {},
		 lng, {.n = 0644, .flags = O_CREAT | O_WRONLY, .err = ENAMETOOLONG}},
		{"open O_CREAT by another user in root's directory", Sys::Open, Who::Other, {},
		 "f", {.n = 0644, .flags = O_CREAT | O_WRONLY, .err = EACCES}},
		{"open O_CREAT by another user in a shared directory", Sys::Open, Who::Other, {D(".", 0777)},
		 "f", {.n = 0644, .flags = O_CREAT | O_WRONLY, .data = "x"}},
		{"open O_DIRECTORY of a file", Sys::Open, Who::Root, {F("f", 0644)},
		 "f", {.flags = O_DIRECTORY | O_RDONLY, .err = ENOTDIR}},

		{"open of a name too long", Sys::Open, Who::Root, {},
		 lng, {.flags = O_RDONLY, .err = ENAMETOOLONG}},

		{"rename to a new name", Sys::Rename, Who::Root, {F("a", 0644)}, "a", {.b = "b"}},
		{"rename a file over a file", Sys::Rename, Who::Root,
		 {F("a", 0640, Who::Root, "new"), F("b", 0644, Who::Root, "old")},
		 "a", {.b = "b"}},
		{"rename a directory over an empty one", Sys::Rename, Who::Root, {D("a", 0700), F("a/f", 0644), D("b", 0755)},
		 "a", {.b = "b"}},
		{"rename a directory over a full one", Sys::Rename, Who::Root, {D("a", 0755), D("b", 0755), F("b/f", 0644)},
		 "a", {.b = "b", .err = ENOTEMPTY}},
		{"rename a file over a directory", Sys::Rename, Who::Root, {F("a", 0644), D("b", 0755)},
		 "a", {.b = "b", .err = EISDIR}},
		{"rename a directory over a file", Sys::Rename, Who::Root, {D("a", 0755), F("b", 0644)},
		 "a", {.b = "b", .err = ENOTDIR}},
		{"rename by another user in root's directory", Sys::Rename, Who::Other, {F("a", 0666, Who::Other)},
		 "a", {.b = "b", .err = EACCES}},
		{"rename to itself", Sys::Rename, Who::Root, {F("a", 0644)}, "a", {.b = "a"}},
		{"rename of a missing file", Sys::Rename, Who::Root, {},
		 "missing", {.b = "b", .err = ENOENT}},
		{"rename through a file", Sys::Rename, Who::Root, {F("a", 0644)},
		 "a/x", {.b = "b", .err = ENOTDIR}},
		{"rename to a name too long", Sys::Rename, Who::Root, {F("a", 0644)},
		 "a", {.b = lng, .err = ENAMETOOLONG}},
		{"rename into another directory", Sys::Rename, Who::Root, {F("a", 0644), D("d", 0755)},
		 "a", {.b = "d/a"}},
		{"rename of a directory into itself", Sys::Rename, Who::Root, {D("d", 0755), D("d/s", 0755)},
		 "d", {.b = "d/s/d", .err = EINVAL}},
		{"rename by another user in a sticky directory", Sys::Rename, Who::Other, {D(".", 01777), F("a", 0644)},
		 "a", {.b = "b", .err = EPERM}},

		{"rmdir", Sys::Rmdir, Who::Root, {D("d", 0755)}, "d"},
		{"rmdir of a full directory", Sys::Rmdir, Who::Root, {D("d", 0755), F("d/f", 0644)},
		 "d", {.err = ENOTEMPTY}},
		{"rmdir of a file", Sys::Rmdir, Who::Root, {F("f", 0644)}, "f", {.err = ENOTDIR}},
		{"rmdir of a missing directory", Sys::Rmdir, Who::Root, {}, "missing", {.err = ENOENT}},
		{"rmdir by another user in root's directory", Sys::Rmdir, Who::Other, {D("d", 0777, Who::Other)},
		 "d", {.err = EACCES}},
		{"rmdir by another user in a sticky directory", Sys::Rmdir, Who::Other, {D(".", 01777), D("d", 0755)},
		 "d", {.err = EPERM}},
		{"rmdir of .", Sys::Rmdir, Who::Root, {D("d", 0755)}, "d/.", {.err = EINVAL}},

		{"rmdir of a name too long", Sys::Rmdir, Who::Root, {}, lng, {.err = ENAMETOOLONG}},

		{"truncate extends with zeros", Sys::Truncate, Who::Root, {F("f", 0644)}, "f", {.n = 6}},
		{"truncate shortens", Sys::Truncate, Who::Root, {F("f", 0644, Who::Root, "abcdef")},
		 "f", {.n = 2}},
		{"truncate by another user without write permission", Sys::Truncate, Who::Other, {F("f", 0644)},
		 "f", {.n = 1, .err = EACCES}},
		{"truncate by another user with write permission", Sys::Truncate, Who::Other, {F("f", 0666)},
		 "f", {.n = 1}},
		{"truncate of a directory", Sys::Truncate, Who::Root, {D("d", 0755)},
		 "d", {.n = 0, .err = EISDIR}},
		{"truncate of a missing file", Sys::Truncate, Who::Root, {},
		 "missing", {.n = 0, .err = ENOENT}},
		{"truncate through a file", Sys::Truncate, Who::Root, {F("f", 0644)},
		 "f/x", {.n = 0, .err = ENOTDIR}},
		{"truncate to a negative length", Sys::Truncate, Who::Root, {F("f", 0644)},
		 "f", {.n = -1, .err = EINVAL}},
		{"truncate without search permission", Sys::Truncate, Who::Other, {D("s", 0700), F("s/f", 0666)},
		 "s/f", {.n = 0, .err = EACCES}},

		{"truncate of a name too long", Sys::Truncate, Who::Root, {}, lng, {.err = ENAMETOOLONG}},

		{"unlink", Sys::Unlink, Who::Root, {F("f", 0644)}, "f"},
		{"unlink of a directory", Sys::Unlink, Who::Root, {D("d", 0755)}, "d", {.err = EISDIR}},
		{"unlink of a missing file", Sys::Unlink, Who::Root, {}, "missing", {.err = ENOENT}},
		{"unlink through a file", Sys::Unlink, Who::Root, {F("f", 0644)}, "f/x", {.err = ENOTDIR}},
		{"unlink by another user in root's directory", Sys::Unlink, Who::Other, {F("f", 0666, Who::Other)},
		 "f", {.err = EACCES}},
		{"unlink by another user in a sticky directory", Sys::Unlink, Who::Other, {D(".", 01777), F("f", 0666)},
		 "f", {.err = EPERM}},
		{"unlink of one's own file in a sticky directory", Sys::Unlink, Who::Other,
		 {D(".", 01777), F("f", 0644, Who::Other)},
		 "f"},
		{"unlink of root's file in a shared directory", Sys::Unlink, Who::Other, {D(".", 0777), F("f", 0600)},
		 "f"},

		{"unlink of a name too long", Sys::Unlink, Who::Root, {}, lng, {.err = ENAMETOOLONG}},

		{"utimensat with no times, by the owner", Sys::Utimensat, Who::Root, {F("f", 0644)},
		 "f", {.nulltimes = true}},
		{"utimensat UTIME_NOW by another user who may write", Sys::Utimensat, Who::Other, {F("f", 0666)},
		 "f"},
		{"utimensat UTIME_NOW by another user who may not write", Sys::Utimensat, Who::Other, {F("f", 0644)},
		 "f", {.err = EACCES}},
		{"utimensat of given times by another user who may write", Sys::Utimensat, Who::Other, {F("f", 0666)},
		 "f", {.err = EPERM, .times = set}},
		{"utimensat of given times by the owner", Sys::Utimensat, Who::Root, {F("f", 0644)},
		 "f", {.times = set}},
		{"utimensat of given times by its owner, not root", Sys::Utimensat, Who::Other, {F("f", 0644, Who::Other)},
		 "f", {.times = set}},
		{"utimensat UTIME_OMIT of atime", Sys::Utimensat, Who::Root, {F("f", 0644)},
		 "f", {.times = omitset}},
		{"utimensat UTIME_NOW of mtime alone", Sys::Utimensat, Who::Root, {F("f", 0644)},
		 "f", {.times = {kOmit, kNow}}},
		{"utimensat UTIME_OMIT of both", Sys::Utimensat, Who::Root, {F("f", 0644)},
		 "f", {.times = {kOmit, kOmit}}},
		{"utimensat of a missing file", Sys::Utimensat, Who::Root, {}, "missing", {.err = ENOENT}},
		{"utimensat of a directory's times", Sys::Utimensat, Who::Root, {D("d", 0755)},
		 "d", {.times = set}},
		{"utimensat of a name too long", Sys::Utimensat, Who::Root, {}, lng, {.err = ENAMETOOLONG}},

		// Not among the calls checked, but where kelfs departs most.
		{"chown by root to another user", Sys::Chown, Who::Root, {F("f", 0644)},
		 "f", {.uid = kOtherUid, .gid = kOtherGid}},
		{"chown by root of the group alone", Sys::Chown, Who::Root, {F("f", 0644)}, "f", {.gid = kOtherGid}},
		{"chown by another user", Sys::Chown, Who::Other, {F("f", 0666)}, "f", {.err = EPERM, .uid = kOtherUid}},
		{"chown by the owner to no change", Sys::Chown, Who::Other, {F("f", 0644, Who::Other)},
		 "f", {.uid = kOtherUid, .gid = kOtherGid}},

		{"mkfifo", Sys::Mknod, Who::Root, {}, "p", {.n = S_IFIFO | 0644}},
		{"mkfifo under umask 027", Sys::Mknod, Who::Root, {}, "p", {.n = S_IFIFO | 0666, .umask = 027}},
		{"mkfifo over a file", Sys::Mknod, Who::Root, {F("f", 0644)},
		 "f", {.n = S_IFIFO | 0644, .err = EEXIST}},
		{"mkfifo by another user in root's directory", Sys::Mknod, Who::Other, {},
		 "p", {.n = S_IFIFO | 0644, .err = EACCES}},
		{"mkfifo by another user in a shared directory", Sys::Mknod, Who::Other, {D(".", 01777)},
		 "p", {.n = S_IFIFO | 0640}},
		{"mknod of a socket", Sys::Mknod, Who::Root, {}, "s", {.n = S_IFSOCK | 0755}},
		{"mknod of a character device", Sys::Mknod, Who::Root, {},
		 "c", {.n = S_IFCHR | 0600, .rdev = makedev(1, 3)}},
		{"mknod of a block device", Sys::Mknod, Who::Root, {},
		 "b", {.n = S_IFBLK | 0600, .rdev = makedev(7, 200)}},
		{"mknod of a device by another user", Sys::Mknod, Who::Other, {D(".", 0777)},
		 "c", {.n = S_IFCHR | 0600, .err = EPERM, .rdev = makedev(1, 3)}},
		{"mknod of a regular file", Sys::Mknod, Who::Root, {}, "f", {.n = S_IFREG | 0640}},

		{"bind of a unix socket", Sys::Bind, Who::Root, {}, "s"},
		{"bind by another user in a shared directory", Sys::Bind, Who::Other, {D(".", 0777)}, "s"},
		{"bind over a file", Sys::Bind, Who::Root, {F("f", 0644)}, "f", {.err = EADDRINUSE}},

		{"link to a new name", Sys::Link, Who::Root, {F("a", 0644)}, "a", {.b = "b"}},
		{"link into another directory", Sys::Link, Who::Root, {F("a", 0644), D("d", 0755)},
		 "a", {.b = "d/b"}},
		{"link over a name", Sys::Link, Who::Root, {F("a", 0644), F("b", 0644)}, "a", {.b = "b", .err = EEXIST}},
		{"link of a directory", Sys::Link, Who::Root, {D("d", 0755)}, "d", {.b = "e", .err = EPERM}},
		{"link of a missing file", Sys::Link, Who::Root, {}, "missing", {.b = "b", .err = ENOENT}},
		{"link by another user of a file they may not write", Sys::Link, Who::Other,
		 {D(".", 0777), F("a", 0644)}, "a", {.b = "b", .err = EPERM}},
		{"link by another user of their own file", Sys::Link, Who::Other,
		 {D(".", 0777), F("a", 0644, Who::Other)}, "a", {.b = "b"}},
		{"link by another user in root's directory", Sys::Link, Who::Other, {F("a", 0666, Who::Other)},
		 "a", {.b = "b", .err = EACCES}},

		{"create, touch and chmod by another user in a sticky directory", Sys::Made, Who::Other,
		 {D(".", 01777)}, "f"},
		{"chmod by a third user of a file another made", Sys::Chmod, Who::Third,
		 {D(".", 01777), F("f", 0644, Who::Other)}, "f", {.n = 0666, .err = EPERM}},
		{"utimensat by a third user of a file another made", Sys::Utimensat, Who::Third,
		 {D(".", 01777), F("f", 0644, Who::Other)}, "f", {.err = EACCES}},
		// clang-format on
	};
}

// What 9P2000 or a server cannot give, case by case ("*": any case) and
// by what differs: "result", "state" (without ctime), "ctime", or
// "owners" (as the server's own disk has them).
struct Departure {
	// Compared for equality with the label the test passes to compare, so "kelfs" does not cover
	// "kelfs 9P2000".
	const char *server;
	const char *name;
	const char *part;
	const char *why;
};

// Stands under "*" because it can touch any case; the other reasons are tied to single cases.
constexpr const char *kNoCtime =
	"9P2000's stat has no change time: kelfuse reports the modification time as ctime, so a "
	"change that leaves mtime alone (chmod, rename, atime alone) does not move it";
// The local tree keeps the bit while the mount shows the mode without it. A sticky-directory case
// can therefore differ in state even when both calls give the same result.
constexpr const char *kNoSticky =
	"9P2000's mode has no sticky bit: the kernel, seeing none, lets any user who may write the "
	"directory remove or rename others' files in it";
// Used for the state, where the mount shows the new file's owner, and for "owners", where the
// server's disk does.
constexpr const char *kOneUser =
	"kelfuse attaches once, as the mounting user (root here), and the server makes every file as "
	"the user of the attach: a file another user makes through the mount is root's";
// Sys::Made creates the file and touches it before the chmod, so the refusal comes at its last
// step and the file is left with its first mode.
constexpr const char *kOneUserTouch =
	"the file the user made is root's on 9P2000, so the kernel refuses its maker's chmod (EPERM)";
// Applies to result, state and ctime alike: the local chmod goes through and changes the file,
// while the one through the mount changes nothing.
constexpr const char *kNoNameNoAttach =
	"the server attaches only users its machine's passwd file names, so every request of a uid with "
	"no name is refused (EPERM): kelfuse does not act for it as another user";
// Covers the bind cases as well, because binding a unix socket makes a node in the file system.
constexpr const char *kNoNodes =
	"9P2000 has no message for FIFOs, sockets or device nodes: mknod fails ENOSYS";
constexpr const char *kNoLinks = "9P2000 has no message for hard links: link fails EPERM";
// Needed for "owners" as well as "state", since neither the mount nor the server's disk shows the
// new ids.
constexpr const char *kNoChown =
	"kelfs changes no file's owner or group (EPERM): it serves every client as the one user it runs "
	"as, and 9P2000 lets a server refuse";

// The list is held to in both directions. A difference without an entry fails, an entry for a case
// whose part now agrees fails, and an entry that no case used fails at the end of compare. Result
// and state need separate entries, since a refused call usually changes both.
const Departure kDepartures[] = {
	{"kelfs 9P2000", "*", "ctime", kNoCtime},
	{"kelfs 9P2000", "chmod setting the sticky bit", "state", kNoSticky},
	{"kelfs 9P2000", "mkdir with the sticky bit", "state", kNoSticky},
	{"kelfs 9P2000", "rename by another user in a sticky directory", "result", kNoSticky},
	{"kelfs 9P2000", "rename by another user in a sticky directory", "state", kNoSticky},
	{"kelfs 9P2000", "rmdir by another user in a sticky directory", "result", kNoSticky},
	{"kelfs 9P2000", "rmdir by another user in a sticky directory", "state", kNoSticky},
	{"kelfs 9P2000", "unlink by another user in a sticky directory", "result", kNoSticky},
	{"kelfs 9P2000", "unlink by another user in a sticky directory", "state", kNoSticky},
	{"kelfs 9P2000", "unlink of one's own file in a sticky directory", "state", kNoSticky},
	{"kelfs 9P2000", "chmod by an owner with no name here", "result",
	 "9P2000 names owners: kelfs sends the number of an id with no name, which kelfuse, finding no "
	 "such name here, shows as the mounting user's"},
	{"kelfs 9P2000", "chmod by an owner with no name here", "state",
	 "the owner with no name is shown as the mounting user (root), so the chmod was refused"},
	{"kelfs 9P2000", "mkdir by another user in a shared directory", "state", kOneUser},
	{"kelfs 9P2000", "open O_CREAT by another user in a shared directory", "state", kOneUser},
	{"kelfs 9P2000", "rename into another directory", "result",
	 "9P2000 renames only within a directory: EXDEV, so that mv copies"},
	{"kelfs 9P2000", "rename into another directory", "state", "the rename was refused with EXDEV"},
	{"kelfs 9P2000", "chown by root to another user", "result", kNoChown},
	{"kelfs 9P2000", "chown by root to another user", "state", kNoChown},
	{"kelfs 9P2000", "chown by root of the group alone", "result", kNoChown},
	{"kelfs 9P2000", "chown by root of the group alone", "state", kNoChown},

	{"kelfs 9P2000", "mkdir by another user in a shared directory", "owners", kOneUser},
	{"kelfs 9P2000", "open O_CREAT by another user in a shared directory", "owners", kOneUser},
	{"kelfs 9P2000", "create, touch and chmod by another user in a sticky directory", "result",
	 kOneUserTouch},
	{"kelfs 9P2000", "create, touch and chmod by another user in a sticky directory", "state",
	 kOneUserTouch},
	{"kelfs 9P2000", "create, touch and chmod by another user in a sticky directory", "owners", kOneUser},
	{"kelfs 9P2000", "mkfifo", "result", kNoNodes},
	{"kelfs 9P2000", "mkfifo", "state", kNoNodes},
	{"kelfs 9P2000", "mkfifo under umask 027", "result", kNoNodes},
	{"kelfs 9P2000", "mkfifo under umask 027", "state", kNoNodes},
	{"kelfs 9P2000", "mkfifo by another user in a shared directory", "result", kNoNodes},
	{"kelfs 9P2000", "mkfifo by another user in a shared directory", "state", kNoNodes},
	{"kelfs 9P2000", "mknod of a socket", "result", kNoNodes},
	{"kelfs 9P2000", "mknod of a socket", "state", kNoNodes},
	{"kelfs 9P2000", "mknod of a character device", "result", kNoNodes},
	{"kelfs 9P2000", "mknod of a character device", "state", kNoNodes},
	{"kelfs 9P2000", "mknod of a block device", "result", kNoNodes},
	{"kelfs 9P2000", "mknod of a block device", "state", kNoNodes},
	{"kelfs 9P2000", "mknod of a regular file", "result", kNoNodes},
	{"kelfs 9P2000", "mknod of a regular file", "state", kNoNodes},
	{"kelfs 9P2000", "bind of a unix socket", "result", kNoNodes},
	{"kelfs 9P2000", "bind of a unix socket", "state", kNoNodes},
	{"kelfs 9P2000", "bind by another user in a shared directory", "result", kNoNodes},
	{"kelfs 9P2000", "bind by another user in a shared directory", "state", kNoNodes},
	{"kelfs 9P2000", "link to a new name", "result", kNoLinks},
	{"kelfs 9P2000", "link to a new name", "state", kNoLinks},
	{"kelfs 9P2000", "link into another directory", "result", kNoLinks},
	{"kelfs 9P2000", "link into another directory", "state", kNoLinks},
	{"kelfs 9P2000", "link by another user of their own file", "result", kNoLinks},
	{"kelfs 9P2000", "link by another user of their own file", "state", kNoLinks},
	{"kelfs 9P2000", "chmod by a third user of a file another made", "state", kNoSticky},
	{"kelfs 9P2000", "utimensat by a third user of a file another made", "state", kNoSticky},
	{"kelfs 9P2000", "chown by root to another user", "owners", kNoChown},
	{"kelfs 9P2000", "chown by root of the group alone", "owners", kNoChown},

	{"kelfs", "chmod by an owner with no name here", "result", kNoNameNoAttach},
	{"kelfs", "chmod by an owner with no name here", "state", kNoNameNoAttach},
	{"kelfs", "chmod by an owner with no name here", "ctime", kNoNameNoAttach},

	{"diod", "chmod by an owner with no name here", "result", kNoNameNoAttach},
	{"diod", "chmod by an owner with no name here", "state", kNoNameNoAttach},
	{"diod", "chmod by an owner with no name here", "ctime", kNoNameNoAttach},
};

// ---- Running a case ------------------------------------------------------------

std::string
errname(int err)
{
	// Turns an errno into its symbolic name, so that outcomes compare and print as "ok" or
	// "EACCES" rather than as numbers.
	if (err == 0)
		return "ok";
	// Returns null for a number glibc does not know; the number itself is then shown.
	const char *n = strerrorname_np(err);
	return n != nullptr ? n : "errno " + std::to_string(err);
}

// The call itself, in the child: 0 or the errno. Only system calls here:
// the parent has threads, so the child may not take their locks.
int
perform(const Case &c, const char *a, const char *b)
{
	// An error is saved in err before close, which may overwrite errno.
	int fd, err = 0;
	switch (c.sys) {
	case Sys::Chmod:
		return chmod(a, static_cast<mode_t>(c.x.n)) == 0 ? 0 : errno;
	// The open is part of the case: if it fails, its errno is the answer and ftruncate is not
	// tried.
	case Sys::Ftruncate:
		if ((fd = open(a, c.x.flags)) < 0)
			return errno;
		if (ftruncate(fd, c.x.n) != 0)
			err = errno;
		// Closed without a check, so the answer is that of ftruncate alone.
		close(fd);
		return err;
	case Sys::Mkdir:
		return mkdir(a, static_cast<mode_t>(c.x.n)) == 0 ? 0 : errno;
	case Sys::Open:
		// The mode is passed in every case, but open ignores it unless the flags may create a
		// file.
		if ((fd = open(a, c.x.flags, static_cast<mode_t>(c.x.n))) < 0)
			return errno;
		if (c.x.data != nullptr) {
			ssize_t len = static_cast<ssize_t>(strlen(c.x.data));
			// A write that stores fewer bytes than asked need not set errno, so EIO is reported
			// when it is 0; otherwise the short write would pass for success.
			if (write(fd, c.x.data, static_cast<size_t>(len)) != len)
				err = errno != 0 ? errno : EIO;
		}
		// On a FUSE mount close sends a flush, which can report a failure the write did not. An
		// earlier error is kept in preference to it.
		if (close(fd) != 0 && err == 0)
			err = errno;
		return err;
	case Sys::Rename:
		return rename(a, b) == 0 ? 0 : errno;
	case Sys::Rmdir:
		return rmdir(a) == 0 ? 0 : errno;
	case Sys::Truncate:
		return truncate(a, c.x.n) == 0 ? 0 : errno;
	case Sys::Unlink:
		return unlink(a) == 0 ? 0 : errno;
	case Sys::Utimensat:
		// Flags of 0 let the call follow a symbolic link. A null times pointer asks for the
		// current time in both fields.
		return utimensat(AT_FDCWD, a, c.x.nulltimes ? nullptr : c.x.times.data(), 0) == 0 ? 0 : errno;
	case Sys::Chown:
		return chown(a, static_cast<uid_t>(c.x.uid), static_cast<gid_t>(c.x.gid)) == 0 ? 0 : errno;
	case Sys::Mknod:
		return mknod(a, static_cast<mode_t>(c.x.n), c.x.rdev) == 0 ? 0 : errno;
	case Sys::Link:
		return link(a, b) == 0 ? 0 : errno;
	// Binding creates the socket's name in the file system; that name, not a connection, is what
	// the case looks at.
	case Sys::Bind: {
		sockaddr_un sa{};
		sa.sun_family = AF_UNIX;
		// The array must also hold the closing zero byte, so a path of exactly its size is refused
		// before the strcpy.
		if (strlen(a) >= sizeof sa.sun_path)
			return ENAMETOOLONG;
		strcpy(sa.sun_path, a);
		if ((fd = socket(AF_UNIX, SOCK_STREAM, 0)) < 0)
			return errno;
		if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
			err = errno;
		// Closing the descriptor does not remove the name that bind made, so observe still finds
		// the socket.
		close(fd);
		return err;
	}
	// Three calls under one result: whichever fails first gives the errno, and the ones after it
	// are skipped. A file already created stays behind and shows in the state.
	case Sys::Made:
		// A file the user makes, then touches and chmods as its owner.
		if ((fd = open(a, O_CREAT | O_EXCL | O_WRONLY, 0644)) < 0)
			return errno;
		close(fd);
		// The || stops at the first failure, so errno still belongs to the call that failed.
		if (utimensat(AT_FDCWD, a, nullptr, 0) != 0 || chmod(a, 0600) != 0)
			return errno;
		return 0;
	}
	// Reached only by a value outside the enumeration, as each enumerator has a branch that
	// returns.
	return EINVAL;
}

// The call in a child under the case's ids and umask: "ok", the errno's
// name, or why the child did not report.
std::string
runas(const Case &c, const std::string &a, const std::string &b)
{
	// The call needs a process of its own because ids and umask belong to the process: changing
	// them in the parent would affect the later cases and the fixtures, which are made as root.
	pid_t pid = fork();
	if (pid < 0)
		return std::string("fork: ") + strerror(errno);
	if (pid == 0) {
		// A root case keeps the test's own ids and groups.
		if (c.as != Who::Root) {
			gid_t g = gidof(c.as);
			uid_t u = uidof(c.as);
			// The order is essential: supplementary groups first, then the gid, then the uid,
			// because once root's uid is gone the process may no longer change its groups. Setting
			// real, effective and saved ids together leaves no way back to root.
			if (setgroups(0, nullptr) != 0 || setresgid(g, g, g) != 0 || setresuid(u, u, u) != 0)
				_exit(255);
		}
		umask(c.x.umask);
		// _exit skips the exit handlers and stdio buffers copied from the parent, which would
		// otherwise run or print twice. The errno travels as the exit status, which has eight
		// bits; Linux's errnos fit below 255, the value kept for failing to take the ids.
		_exit(perform(c, a.c_str(), b.c_str()));
	}
	// A server or mount that stops answering would block the child for good, so the parent polls
	// with a limit instead of waiting.
	auto deadline = Clock::now() + 30s;
	int status;
	for (;;) {
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			break;
		// An interrupted wait is tried again; any other error ends the case with its text as the
		// result.
		if (r < 0 && errno != EINTR)
			return std::string("waitpid: ") + strerror(errno);
		if (Clock::now() >= deadline) {
			// Killed and then reaped, so that it does not stay behind as a zombie. The text
			// returned equals no errno name, so it cannot pass for an expected answer.
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return "no answer within 30 s";
		}
		std::this_thread::sleep_for(1ms);
	}
	// waitpid was not asked about stopped children, so a child that did not exit was ended by a
	// signal.
	if (!WIFEXITED(status))
		return "killed by signal " + std::to_string(WTERMSIG(status));
	if (WEXITSTATUS(status) == 255)
		return "could not take the case's ids";
	return errname(WEXITSTATUS(status));
}

// Makes the case's tree under dir, as root, on the host; "" or why not.
std::string
build(const std::string &dir, const std::vector<Node> &tree)
{
	// Fails if the directory exists, so a case cannot start on another's remains; compare gives
	// each case a fresh name.
	if (mkdir(dir.c_str(), 0755) != 0)
		return dir + ": " + strerror(errno);
	// Kept in the order of creation, the case's directory first, for the pass over the times at
	// the end.
	std::vector<std::string> made = {dir};
	for (const Node &n : tree) {
		// A "." node creates nothing; it just gives the case's directory another owner and mode,
		// as D(".", 01777) makes it shared and sticky.
		std::string p = strcmp(n.path, ".") == 0 ? dir : dir + "/" + n.path;
		if (p != dir) {
			if (S_ISDIR(n.mode)) {
				// Made with a narrow mode first; the wanted one follows from chmod below, which
				// the umask does not touch.
				if (mkdir(p.c_str(), 0700) != 0)
					return p + ": " + strerror(errno);
			} else {
				int fd = open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
				if (fd < 0)
					return p + ": " + strerror(errno);
				// An empty string is valid: 0 bytes are written and the comparison with 0 holds.
				ssize_t len = static_cast<ssize_t>(strlen(n.data));
				bool ok = write(fd, n.data, static_cast<size_t>(len)) == len;
				close(fd);
				if (!ok)
					return p + ": short write";
			}
			made.push_back(p);
		}
		// chown goes before chmod, because a change of owner may clear the set-user-ID and
		// set-group-ID bits that chmod has just set.
		if (chown(p.c_str(), uidof(n.owner), gidof(n.owner)) != 0
		    || chmod(p.c_str(), n.mode & 07777) != 0)
			return p + ": " + strerror(errno);
	}
	// Children first: making them changed their directories' times.
	timespec old[2] = {{kOld, 0}, {kOld, 0}};
	// Going backwards also makes the case's directory the last one stamped, so its ctime is the
	// newest of the tree; tick relies on that. utimensat sets atime and mtime, while ctime cannot
	// be set and takes the current time.
	for (auto it = made.rbegin(); it != made.rend(); ++it)
		if (utimensat(AT_FDCWD, it->c_str(), old, 0) != 0)
			return *it + ": " + strerror(errno);
	return "";
}

// Every name under dir ("." for dir itself), with its attributes.
void
walk(const std::string &dir, const std::string &rel, std::map<std::string, struct stat> &out)
{
	// Depth-first: records the name, then lists it if it is a directory and calls itself for what
	// it finds. The caller must be able to search the whole tree, which root can on the local
	// side.
	struct stat st;
	std::string p = rel == "." ? dir : dir + "/" + rel;
	// lstat, so a symbolic link is recorded as itself and is not followed. A name that cannot be
	// looked up is left out, and then shows as missing in the comparison.
	if (lstat(p.c_str(), &st) != 0)
		return;
	// Keyed by the relative path, so that trees under different roots can be compared name by
	// name.
	out[rel] = st;
	if (!S_ISDIR(st.st_mode))
		return;
	DIR *d = opendir(p.c_str());
	if (d == nullptr)
		return;
	// The names are gathered and the directory closed before going deeper, so one directory is
	// open at a time however deep the tree is.
	std::vector<std::string> names;
	while (dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			names.push_back(e->d_name);
	closedir(d);
	// From "." the child "d" stays "d"; from "d" the child "f" becomes "d/f".
	for (const std::string &n : names)
		walk(dir, rel == "." ? n : rel + "/" + n, out);
}

// The map is sorted by name, so the texts made from it list names in the same order on both sides,
// whatever order each file system returns them in.
std::map<std::string, struct stat>
snapshot(const std::string &dir)
{
	std::map<std::string, struct stat> m;
	walk(dir, ".", m);
	return m;
}

// A time as the comparison sees it: the fixtures', one the call set
// (kSetA, kSetM), or the time of the call.
std::string
when(const timespec &t, time_t from, time_t to)
{
	// Whole seconds are enough here: the fixtures' times lie far from the present, and which
	// instant within the call was stamped would differ between the two runs anyway.
	if (t.tv_sec == kOld)
		return "old";
	// Reporting "now" rather than the number lets two runs made at different moments compare
	// equal.
	if (t.tv_sec >= from && t.tv_sec <= to)
		return "now";
	// A time the call set exactly reads the same on both sides, such as @1100000000; any other
	// time shows its value in the failure text.
	return "@" + std::to_string(t.tv_sec);
}

// Makes contents readable in a failure message: a file "abc" extended to six bytes prints as
// abc\0\0\0.
std::string
printable(const std::string &s)
{
	std::string out;
	// Unsigned, so that a byte of 0x80 or more is not widened to a negative number and printed as
	// a long octal value.
	for (unsigned char ch : s) {
		if (ch >= 0x20 && ch < 0x7f)
			out += static_cast<char>(ch);
		else {
			// Large enough for a backslash, three octal digits and the closing zero.
			char buf[8];
			snprintf(buf, sizeof buf, "\\%o", ch);
			out += buf;
		}
	}
	return out;
}

// What one run left, as text, so that sides are compared with == and shown as they are. The parts
// are kept apart because a dialect may fall short in one of them alone.
struct Outcome {
	// ctime is separate from state because 9P2000 departs in it while the rest may agree.
	std::string result, state, ctime;
	// Read from the host's directory and not through the mount, which may present other owners
	// than the disk has.
	std::map<std::string, std::string> owners; // name: "uid:gid", on the host's disk
};

// A file's type, and a device's numbers.
std::string
kind(const struct stat &st)
{
	// Compares the type field as a whole, since its values share bits and cannot be tested one at
	// a time.
	switch (st.st_mode & S_IFMT) {
	case S_IFDIR:
		return "dir";
	case S_IFREG:
		return "file";
	case S_IFIFO:
		return "fifo";
	case S_IFSOCK:
		return "socket";
	case S_IFLNK:
		return "symlink";
	}
	// What remains is a device: makedev(1, 3) with S_IFCHR reads "char 1:3", so a wrong major or
	// minor number shows in the state.
	return std::string(S_ISCHR(st.st_mode) ? "char " : "block ") + std::to_string(major(st.st_rdev)) + ":"
	       + std::to_string(minor(st.st_rdev));
}

// Who owns each name under dir, as the host's own file system says.
std::map<std::string, std::string>
owners(const std::string &dir)
{
	// Takes a host directory; runon calls it once the system call is done.
	std::map<std::string, std::string> m;
	for (auto &[rel, st] : snapshot(dir))
		m[rel] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
	return m;
}

// The owners of the names both have, a line each: which names there are
// is the state's to compare.
std::pair<std::string, std::string>
sameowners(const std::map<std::string, std::string> &a, const std::map<std::string, std::string> &b)
{
	// A mkfifo that failed through the mount leaves no "p" on that side, so the name is dropped
	// from both texts and does not count as an owner difference too.
	std::string x, y;
	for (auto &[rel, o] : a)
		if (auto it = b.find(rel); it != b.end()) {
			// Both texts gain a line for the same name, so they differ only where the ids do.
			x += rel + ": " + o + "\n";
			y += rel + ": " + it->second + "\n";
		}
	return {x, y};
}

// The state of dir after the call: a line for each name, then each file's
// contents (read last, as reading may move atime). A directory's atime
// and size are left out: listing it moves one, and file systems size
// directories as they please.
Outcome
observe(const std::string &dir, const std::map<std::string, struct stat> &before, time_t from, time_t to)
{
	// Fills state and ctime; result and owners stay empty for runon to set.
	Outcome o;
	// All attributes are taken before the contents are read, so the atimes are those the call
	// left.
	auto after = snapshot(dir);
	std::ostringstream s, ct;
	for (auto &[rel, st] : after) {
		bool isdir = S_ISDIR(st.st_mode);
		// Four octal digits with the sticky and set-id bits included, such as 1777 or 0644.
		char mode[16];
		snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
		s << rel << ": " << kind(st) << " " << mode << " " << st.st_uid << ":" << st.st_gid;
		if (!isdir)
			s << " links " << st.st_nlink << " size " << st.st_size << " atime "
			  << when(st.st_atim, from, to);
		// Kept for directories as well: it tells whether the call added or removed a name in them.
		s << " mtime " << when(st.st_mtim, from, to) << "\n";
		// Looks the name up in the snapshot from before the call. After a rename to a free name,
		// "b" was not there and reads "new"; a removed name has no line.
		auto was = before.find(rel);
		// Seconds and nanoseconds are both compared, since a call usually follows its fixture
		// within the same second. The value itself is not printed, as it differs from run to run.
		ct << rel << ": ctime "
		   << (was == before.end() ? "new"
		       : was->second.st_ctim.tv_sec == st.st_ctim.tv_sec
				       && was->second.st_ctim.tv_nsec == st.st_ctim.tv_nsec
			       ? "kept"
			       : "changed")
		   << "\n";
	}
	// Regular files only: opening a FIFO to read it would wait for a writer, and devices and
	// sockets have no contents to compare.
	for (auto &[rel, st] : after)
		if (S_ISREG(st.st_mode))
			s << rel << " = \""
			  << printable(keltest::slurp(dir + "/" + rel).value_or("<unreadable>")) << "\"\n";
	// Handed back as finished text, so a comparison needs no knowledge of the fields.
	o.state = s.str();
	o.ctime = ct.str();
	return o;
}

// Until the file system's clock has moved past the time the fixtures
// were made, so that a change the call makes shows in ctime: the
// kernel stamps files with a coarse clock.
void
tick(const std::string &scratch, const std::string &dir)
{
	// Touches the scratch file again and again and reads back the stamp the kernel gave it. A
	// stamp strictly later than the directory's means the next change gets a later one too.
	struct stat made, now;
	if (lstat(dir.c_str(), &made) != 0)
		return;
	// A limit, in case the clock does not advance; the case then runs all the same, and a ctime
	// change might not show.
	auto deadline = Clock::now() + 5s;
	do {
		if (utimensat(AT_FDCWD, scratch.c_str(), nullptr, 0) != 0
		    || lstat(scratch.c_str(), &now) != 0)
			return;
	} while ((now.st_ctim.tv_sec < made.st_ctim.tv_sec
		  || (now.st_ctim.tv_sec == made.st_ctim.tv_sec
		      && now.st_ctim.tv_nsec <= made.st_ctim.tv_nsec))
		 && Clock::now() < deadline);
}

// For the local run both paths are the same directory. For a mount, host is the exported directory
// and seen is the mount point above it.
struct Side {
	std::string host; // where the case's tree is made
	std::string seen; // where the call is made and its result looked at
};

Outcome
runon(const Case &c, const Side &side, const std::string &name, const std::string &scratch)
{
	Outcome o;
	// Built directly on the host, so ids and modes are exact even where the dialect could not have
	// set them through the mount.
	std::string why = build(side.host + "/" + name, c.tree);
	if (!why.empty()) {
		// The reason takes the place of the call's result. It matches no errno name, so compare
		// reports it instead of passing over the case.
		o.result = "fixture: " + why;
		return o;
	}
	std::string dir = side.seen + "/" + name;
	// Has to come after build and before the call, or the fixture and the change could carry the
	// same ctime and read "kept".
	tick(scratch, side.host + "/" + name);
	// Taken through the same path as the later look, so ctimes are compared within one view and
	// not between the mount and the disk.
	auto before = snapshot(dir);
	// A second of slack on each side, because a file's stamp comes from a coarser clock than the
	// test's and may fall in the neighbouring second.
	time_t from = time(nullptr) - 1;
	// Both names become absolute, as the child does not change its directory. Without a second
	// name b is empty, which only rename and link would use.
	o.result = runas(c, dir + "/" + c.a, c.x.b != nullptr ? dir + "/" + c.x.b : "");
	time_t to = time(nullptr) + 1;
	Outcome after = observe(dir, before, from, to);
	o.state = after.state;
	o.ctime = after.ctime;
	// Read after the call, so files the call made are included.
	o.owners = owners(side.host + "/" + name);
	return o;
}

// Runs every case on the local directory and through the mount; fails on
// a difference that is not an expected departure of server, and prints
// the count of cases that agree, by call.
void
compare(const std::string &server, const std::string &local, const Side &mount)
{
	// Lies beside the cases' directories and not inside one, so it appears in no snapshot.
	std::string scratch = local + "/.tick";
	ASSERT_TRUE(keltest::slurp(scratch).has_value() || [&] {
		int fd = open(scratch.c_str(), O_CREAT | O_WRONLY, 0600);
		return fd >= 0 && close(fd) == 0;
	}());
	// agree counts cases equal in every part, butctime those that differ in ctime at most, all the
	// cases run. An expected departure still counts as a disagreement.
	struct Tally {
		int agree = 0, butctime = 0, all = 0;
	};
	std::map<std::string, Tally> tally;
	// The departures met so far, as name and part; compared with the table at the end.
	std::set<std::pair<std::string, std::string>> used;
	std::vector<std::string> departed;
	// The number gives each case its directory name, c0, c1 and so on, the same on both sides.
	int i = 0;
	for (const Case &c : cases()) {
		SCOPED_TRACE(c.name);
		std::string name = "c" + std::to_string(i++);
		// The local side runs first, because its outcome is what the mount is measured against.
		Outcome want = runon(c, {local, local}, name, scratch);
		// A fatal check: if the oracle itself answers unexpectedly, compare returns here and the
		// later cases are not run.
		ASSERT_EQ(want.result, errname(c.x.err)) << "the local file system's answer";
		Outcome got = runon(c, mount, name, scratch);
		auto [ownwant, owngot] = sameowners(want.owners, got.owners);
		std::vector<std::pair<const char *, bool>> parts = {{"result", want.result == got.result},
								    {"state", want.state == got.state},
								    {"ctime", want.ctime == got.ctime},
								    {"owners", ownwant == owngot}};
		// Both start true and are cleared by differences, so a case with no difference counts
		// under both.
		bool agree = true, butctime = true;
		for (auto &[part, same] : parts) {
			// The loop keeps the last matching entry, so a specific one listed after the "*" entry
			// takes its place.
			const Departure *known = nullptr;
			for (const Departure &d : kDepartures)
				if (server == d.server && strcmp(part, d.part) == 0
				    && (strcmp(d.name, "*") == 0 || strcmp(d.name, c.name) == 0))
					known = &d;
			// A "*" entry counts as met even where the part agrees, since it does not claim that
			// every case differs. A specific one has to show a real difference.
			if (known != nullptr && (!same || strcmp(known->name, "*") == 0))
				used.insert({known->name, part});
			if (same && known != nullptr && strcmp(known->name, "*") != 0)
				ADD_FAILURE() << part << " now agrees: drop the expected departure";
			if (same)
				continue;
			agree = false;
			// Stays true as long as each differing part is ctime; one difference in result, state
			// or owners clears it for the case.
			butctime = butctime && strcmp(part, "ctime") == 0;
			// Picks the text of the differing part. The owner texts are not in Outcome, so the
			// address of the argument tells which side is meant: want's is ownwant, otherwise
			// owngot.
			auto text = [&, &ownwant = ownwant, &owngot = owngot](const Outcome &o) {
				std::string p = part;
				return p == "result"  ? o.result
				       : p == "state" ? o.state
				       : p == "ctime" ? o.ctime
				       : &o == &want  ? ownwant
						      : owngot;
			};
			// An expected difference is just noted for the summary; one without an entry fails
			// with both texts.
			if (known != nullptr)
				departed.push_back(std::string(c.name) + " (" + part + ")");
			else
				ADD_FAILURE()
					<< part << " differs\nlocal:\n"
					<< text(want) << "\nthrough the mount"
					<< (part == std::string("owners") ? ", on the server" : "") << ":\n"
					<< text(got);
		}
		// What the server holds is what the mount shows: nothing of a
		// failed call is left behind where the kernel's caches hide it.
		auto held = snapshot(mount.host + "/" + name), shown = snapshot(mount.seen + "/" + name);
		// Names alone are compared, in the maps' sorted order, since attributes may rightly differ
		// between the disk and a 9P2000 view.
		std::vector<std::string> a, b;
		for (auto &e : held)
			a.push_back(e.first);
		for (auto &e : shown)
			b.push_back(e.first);
		// Applies to departures too: a refused call may give another answer than Linux, but the
		// mount and the server must still hold the same names.
		EXPECT_EQ(a, b) << "names on the server and through the mount";
		Tally &t = tally[sysname(c.sys)];
		// The bools add as 0 or 1.
		t.agree += agree;
		t.butctime += butctime;
		t.all++;
	}
	// Guards the table against entries that match nothing, such as a misspelt case name or a case
	// since removed.
	for (const Departure &d : kDepartures)
		if (server == d.server && used.count({d.name, d.part}) == 0)
			ADD_FAILURE() << "expected departure never seen: " << d.name << " (" << d.part << ")";
	// Totals over the calls, filled while the lines are printed.
	Tally sum;
	std::cout << "[ posix    ] " << server
		  << ": cases agreeing with the local file system (and but for ctime)\n";
	for (auto &[call, t] : tally) {
		std::cout << "[ posix    ]   " << call << " " << t.agree << "/" << t.all << " (" << t.butctime
			  << ")\n";
		sum.agree += t.agree;
		sum.butctime += t.butctime;
		sum.all += t.all;
	}
	std::cout << "[ posix    ]   all " << sum.agree << "/" << sum.all << " (" << sum.butctime
		  << "); expected departures:\n";
	// Printed even when the test passes, so the accepted differences stay in view.
	for (const std::string &d : departed)
		std::cout << "[ posix    ]     " << d << "\n";
}

// A temporary directory others may search, on the machine's own file
// system: the oracle.
class Local {
public:
	// mkdtemp replaces the X's in t itself and makes the directory with mode 0700; the chmod is
	// what lets the children under other ids reach the cases. If either step fails dir stays
	// empty, and the tests check for that.
	Local()
	{
		std::string t = "/tmp/kelposix.XXXXXX";
		if (mkdtemp(t.data()) != nullptr && chmod(t.c_str(), 0755) == 0)
			dir = t;
	}
	// Not copyable, since two objects with one path would both remove it.
	Local(const Local &) = delete;
	Local &operator=(const Local &) = delete;
	~Local()
	{
		// The error code version does not throw on a file system error, as a throw out of a
		// destructor would end the program.
		std::error_code ec;
		if (!dir.empty())
			std::filesystem::remove_all(dir, ec);
	}
	// Empty if the constructor failed.
	std::string dir;
};

// Returns the reason to skip, or what fuseunusable returns once the users fit. The checks concern
// the machine, so a miss here skips the test and does not fail it.
std::string
unusable()
{
	// Needed to take other ids in the child and to give fixtures away with chown.
	if (geteuid() != 0)
		return "the cases run as other users, which takes root";
	// kelfs names owners, so the other user needs a name, and the
	// nameless one none.
	if (getpwuid(kOtherUid) == nullptr || getgrgid(kOtherGid) == nullptr)
		return "uid or gid 65534 has no name here";
	if (getpwuid(kThird) == nullptr || getgrgid(kThird) == nullptr)
		return "uid or gid 1 has no name here";
	// If the id had a name, a server could attach it and the cases for a nameless owner would test
	// nothing special.
	if (getpwuid(kNameless) != nullptr || getgrgid(kNameless) != nullptr)
		return "uid or gid 4242 has a name here";
	return keltest::fuseunusable();
}

// Other users reach the mount and the export through directories made 0700.
bool
opento(const std::vector<std::string> &dirs)
{
	// Stops at the first failure with errno still set, which the callers print.
	for (const std::string &d : dirs)
		if (chmod(d.c_str(), 0755) != 0)
			return false;
	return true;
}

// kelfs run as root, serving each attach as its user, mounted in the
// dialect kelfuse proposes first (9P2000.L) and in 9P2000.
void
kelfsagrees(const std::string &server, const std::vector<std::string> &mountargs)
{
	// GTEST_SKIP returns from this function, and nothing follows the call in the tests that use
	// it.
	if (auto why = unusable(); !why.empty())
		GTEST_SKIP() << why;
	// Declared before the mount, and so destroyed after it: the server outlives its client even
	// when an ASSERT leaves early.
	keltest::Kelfs fs;
	keltest::KelfsOptions o;
	o.asusers = true;
	ASSERT_TRUE(fs.start(o)) << fs.error();
	keltest::Kelfuse mnt;
	ASSERT_TRUE(mnt.start(fs.address(), mountargs)) << mnt.error();
	// The mount point's parent is opened up on the host; the mount's own root takes its mode from
	// the exported directory.
	std::string mntparent = std::filesystem::path(mnt.mountpoint()).parent_path();
	// Done before compare, or the cases under other ids would fail with EACCES on the way to their
	// files.
	ASSERT_TRUE(opento({fs.dir(), fs.root(), mntparent})) << strerror(errno);
	Local local;
	ASSERT_FALSE(local.dir.empty()) << strerror(errno);
	// The tree is built in the exported directory and looked at through the mount. A fatal failure
	// in compare returns to this point, so the mount is still stopped below.
	compare(server, local.dir, {fs.root(), mnt.mountpoint()});
	// The mount has to end cleanly too; if it does not, its log is shown.
	EXPECT_TRUE(mnt.stop()) << mnt.log();
}

TEST(KelfusePosix, KelfsAgreesWithTheLocalFileSystem)
{
	// The label selects the entries of kDepartures, and the empty list leaves the dialect to
	// kelfuse.
	kelfsagrees("kelfs", {});
}

TEST(KelfusePosix, KelfsOnNineP2000AgreesWithTheLocalFileSystem)
{
	// Here the label must read exactly as in the table, or its expected departures would all count
	// as failures.
	kelfsagrees("kelfs 9P2000", {"-P", "9P2000"});
}

TEST(KelfusePosix, DiodAgreesWithTheLocalFileSystem)
{
	if (auto why = unusable(); !why.empty())
		GTEST_SKIP() << why;
	keltest::Diod d;
	// Skips where the kelfs tests would fail: diod is another server, and not being able to start
	// it here says nothing about kelfuse.
	if (!d.start())
		GTEST_SKIP() << d.error();
	keltest::Kelfuse mnt;
	// Asks for 9P2000.L by name, so the run does not depend on what the two would agree on.
	ASSERT_TRUE(mnt.start(d.address(), {"-P", "9P2000.L", "-A", d.root()})) << mnt.error();
	std::string mntparent = std::filesystem::path(mnt.mountpoint()).parent_path();
	// The directory above the export needs search permission as well as the export itself.
	std::string exportparent = std::filesystem::path(d.root()).parent_path();
	ASSERT_TRUE(opento({exportparent, d.root(), mntparent})) << strerror(errno);
	Local local;
	ASSERT_FALSE(local.dir.empty()) << strerror(errno);
	// The same cases as for kelfs, but with the "diod" entries of the table, which cover just the
	// owner with no name.
	compare("diod", local.dir, {d.root(), mnt.mountpoint()});
	EXPECT_TRUE(mnt.stop()) << mnt.log();
}

} // namespace
