// inode.h: the inodes the kernel holds, each with a fid walked one name
// from its parent's, and the bound on the fids they hold.
//
// The kernel names an inode by the number lookup gave it (here the
// Inode's address; the root is FUSE_ROOT_ID) until it forgets it. An
// inode keeps its parent and its name, so that one whose fid was given up
// (the least recently used, past the bound) is walked again, from its
// nearest ancestor that holds one, when it is next used. A rename moves
// the inode under its new parent and name; a removed one is never walked
// to again.
//
// Fids belong to an attach: the mount's own, or under access=user one for
// each user the kernel calls as, so that the server acts as that user. An
// inode holds a fid for each attach that used it (its Slots); a user's fid
// is walked from that user's nearest held ancestor, or that user's root.
// The bound on fids counts every user's; the least recently used
// (inode, attach) pair gives its fid up first. Each slot in the table's
// lru names its attach, so the fids of one user are found there.
#ifndef KELFUSE_INODE_H
#define KELFUSE_INODE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kel.h"

namespace kelfuse {

struct Inode;

// One attach: the root a user's fids are walked from, for a user and
// group (what the server makes is theirs).
struct Attach {
	uint32_t uid = 0;
	uint32_t gid = 0;
	KelCFid *root = nullptr; // the table's lk; null once the connection was replaced
	// Guarded by the table's lk.
	int busy = 0; // requests acting through it now: it stays
	std::list<Attach *>::iterator lru{};
};

// An inode's fid of one attach.
struct Slot {
	KelCFid *fid = nullptr; // null once given up: walked again when next used
	int busy = 0;           // calls using fid now: the fid is kept
	bool stale = false;     // fid is given up once no call uses it
	bool listed = false;    // in the table's lru
	std::list<std::pair<Inode *, Attach *>>::iterator lru{};
};

// A directory's names, each with whether its listing said it is a
// directory.
using Names = std::unordered_map<std::string, bool>;

// An entry of a listed directory walked to ahead of its lookup, with its
// attributes (Inode::early).
struct Early {
	KelCFid *fid = nullptr;
	struct stat st {};
};

struct Inode {
	uint64_t path = 0; // qid.path, the file's st_ino
	bool dir = false;
	// Every field below is guarded by the table's lk.
	std::shared_ptr<Inode> parent{}; // null for the root and for one removed
	std::string name{};              // its name in parent
	bool gone = false;               // removed or replaced: never walked to again
	// Each attach's fid; a slot is there while it holds a fid or a call
	// uses it.
	std::unordered_map<Attach *, Slot> slots{};
	uint64_t lookups = 0; // the kernel's references
	int opens = 0;        // open files and directories: the fids are kept
	struct stat attr {};  // the attributes last had from the server
	bool hasattr = false;
	// attr is the server's answer of attrat, with only this mount's own
	// changes since: a directory's getattr is answered from it meanwhile.
	bool fresh = false;
	std::chrono::steady_clock::time_point attrat{};
	// An open file's fid, which serves its opener's getattr and setattr
	// while that user's slot holds no fid (a created file's inode walks
	// none until it needs one).
	KelCFid *lent = nullptr;
	Attach *lentby = nullptr; // the attach lent was opened through
	int lentbusy = 0;         // calls using lent now
	bool lentclosed = false;  // its file was released meanwhile: the last call clunks it
	bool lentmoved = false;   // renamed since: a server whose fids name paths would miss it
	// A directory's names, when this mount learned them all (a listing,
	// or its own mkdir) at namesat, with its own changes since: a lookup
	// of any other name is answered with no request until the entry
	// timeout has passed, as the kernel keeps a name that is not there.
	// Null while they are not known.
	std::unique_ptr<Names> names{};
	std::vector<std::string> order{}; // the listing's names, in its order
	std::chrono::steady_clock::time_point namesat{};
	std::list<Inode *>::iterator namer{}; // in the table's namers, while names is set
	// Names made, removed or left unsure in it by this mount: a listing
	// that began before one is not kept.
	uint64_t edits = 0;
	// Entries of a directory whose names are known, walked to with their
	// attributes in rounds (kel_walkstat) when a lookup found one of
	// them, for the lookups that follow, by name: taken by the first,
	// through the attach that fetched them, for the entry timeout from
	// earlyat. Their fids count against the bound.
	std::unordered_map<std::string, Early> early{};
	std::chrono::steady_clock::time_point earlyat{};
	Attach *earlyby = nullptr;
	bool fetching = false; // a round is out: another lookup walks alone
};

// Most names the table keeps of every directory together; past it the
// directories learned first are asked again.
constexpr size_t kMaxNames = size_t{1} << 18;

// Most users (uid and gid) with an attach at once; past it the least recently used idle
// one is clunked, with the fids walked from it.
constexpr size_t kMaxAttaches = 1024;

// Attaches on c as the user uid with the group gid: the new root, or null
// with the error text set.
using Attacher = std::function<KelCFid *(KelClient *c, uint32_t uid, uint32_t gid)>;

class Inodes {
public:
	// root is the mount's attach's fid, which it holds for good. attach
	// makes an attach for each user (access=user), or is null: every call
	// acts through root's. conn is the connection every fid held belongs
	// to, kept by each call that holds one (hold).
	void init(KelClient *c, KelCFid *root, uint64_t rootpath, size_t maxfids, Attacher attach = nullptr,
		  std::shared_ptr<void> conn = nullptr);
	// The connection was replaced by conn, whose root is root: every fid
	// held (each attach's root, every slot's, those in use too) goes to
	// old, to be dropped with the old connection once its last user lets
	// it go. Each inode is walked again by its name when next used, and
	// each user attaches again on conn at their next call.
	void reset(KelClient *c, KelCFid *root, std::shared_ptr<void> conn, std::vector<KelCFid *> &old);
	// Clunks every fid held and every attach; the kernel's references are
	// gone.
	void clear();

	// The calls of this thread act as uid and gid (ignored without an
	// attacher) until leave: their attach, made at their first call, or
	// null with the error text set when the server refused it.
	Attach *enter(uint32_t uid, uint32_t gid);
	// back: the attach this thread acted through before enter, if any.
	void leave(Attach *a, Attach *back = nullptr);
	Attach *acting();  // this thread's attach now, or null
	size_t attaches(); // users attached now, for tests and -d
	// Who this thread's calls act as: uid and gid, or all ones for the
	// mount's own attach. A key for what is learned of a user's files.
	uint64_t caller() const;

	// The inode the kernel numbers ino, or null when there is none.
	std::shared_ptr<Inode> get(uint64_t ino);
	// The number the kernel knows in by.
	uint64_t number(const Inode *in) const;

	// After a walk of name from parent to a file whose qid.path is path: the
	// inode the kernel is to know it by, its lookups counted one more. f,
	// the walked fid (or null), is kept by the inode or clunked.
	std::shared_ptr<Inode> found(const std::shared_ptr<Inode> &parent, const std::string &name,
				     KelCFid *f, uint64_t path, bool dir);
	// The inode known as name in parent, or null.
	std::shared_ptr<Inode> child(const std::shared_ptr<Inode> &parent, const std::string &name);
	// The kernel drops n references to ino; at none the inode goes and its
	// fid is clunked.
	void forget(uint64_t ino, uint64_t n);

	// in's fid for one call, walked again from its nearest held ancestor
	// when it was given up; null with the error text set when that walk
	// fails. Give it back with put. *conn, when given, is set to the
	// connection the fid belongs to, which the caller keeps while it uses it.
	KelCFid *hold(const std::shared_ptr<Inode> &in, std::shared_ptr<void> *conn = nullptr);
	void put(const std::shared_ptr<Inode> &in);

	// An open file or directory of in begins or ends: the inode keeps its
	// fid meanwhile.
	void opened(const std::shared_ptr<Inode> &in);
	void closed(const std::shared_ptr<Inode> &in);

	// name in parent was renamed to newname in newparent: the inode known
	// by that name, if any, moves; one that newname replaced is gone. The
	// fids of the moved inode and of those below it are given up, to be
	// walked again by the new name: servers whose fids name paths (diod)
	// would answer on the old one.
	void renamed(const std::shared_ptr<Inode> &parent, const std::string &name,
		     const std::shared_ptr<Inode> &newparent, const std::string &newname);
	// name in parent was removed.
	void removed(const std::shared_ptr<Inode> &parent, const std::string &name);

	// What a directory holds, kept for lookups (Inode::names). A listing
	// of dir begins: the mark its entries are learned with.
	uint64_t listing(const std::shared_ptr<Inode> &dir);
	// The n entries read are every name dir holds: kept, unless this mount
	// changed or left a name of it unsure since mark.
	void listed(const std::shared_ptr<Inode> &dir, uint64_t mark, const Stat *entries, int32_t n);
	// dir was just made by this mount: it holds no name.
	void emptied(const std::shared_ptr<Inode> &dir);
	// Whether dir is known, since less than ttl seconds, not to hold name.
	bool absent(const std::shared_ptr<Inode> &dir, const std::string &name, double ttl);
	// A lookup found no name in dir: not among its names now, if it was.
	void missing(const std::shared_ptr<Inode> &dir, const std::string &name);
	// A lookup of name in dir found nothing fetched for it (early): the
	// names to fetch for it and the lookups that follow, at most most of
	// dir's listed names from name's on (round the end), none fetched
	// already nor known to the kernel, name first. False, and nothing to
	// fetch, when dir's names are not known (within ttl seconds), name is
	// not among them or was listed as a directory (find walks into those
	// and asks nothing of the files), or another call fetches in dir now;
	// else end with fetched. *mark goes to fetched.
	bool ahead(const std::shared_ptr<Inode> &dir, const std::string &name, double ttl, size_t most,
		   std::vector<std::string> *fetch, uint64_t *mark);
	// What the round fetched: each name's fid (null where it failed) and
	// attributes, kept for the lookups that follow, unless this mount
	// changed dir since mark (then clunked).
	void fetched(const std::shared_ptr<Inode> &dir, const std::vector<std::string> &names,
		     const std::vector<KelCFid *> &fids, const std::vector<struct stat> &sts, uint64_t mark);
	// Takes name's entry fetched in dir, by this thread's attach, less
	// than ttl seconds ago: *f, its fid, goes to the inode that found
	// makes of it. False when there is none, or the kernel knows the file
	// already (what it did to it since may be missing from *st).
	bool early(const std::shared_ptr<Inode> &dir, const std::string &name, double ttl, KelCFid **f,
		   struct stat *st);
	size_t earlyfids(); // fetched and not yet taken, for tests and -d

	// This mount made name in dir.
	void added(const std::shared_ptr<Inode> &dir, const std::string &name);
	// What dir holds is not known for sure (a change failed, perhaps half
	// made; the server has a name it was not thought to): asked again.
	void unsure(const std::shared_ptr<Inode> &dir);

	// The path from the root of in ("/" for the root), or "" when in or an
	// ancestor is gone.
	std::string pathof(const std::shared_ptr<Inode> &in);

	// The server refused a fid: hold fewer from now on (three quarters of
	// those held), the least recently used giving theirs up. Whether any
	// did, so that the refused call may try again.
	bool refused();

	// The attributes last had of in: kept with every reply the server
	// gives (fresh), so that a setattr's answer need not ask again.
	void keep(const std::shared_ptr<Inode> &in, const struct stat &st, bool fresh = true);
	bool lastattr(const std::shared_ptr<Inode> &in, struct stat *st);
	// A name was made in dir or removed from it by this mount: its kept
	// times are now. Its link count is left alone (some file systems count
	// no subdirectories), so a change of subdirectories calls unfresh.
	void touched(const std::shared_ptr<Inode> &dir);
	void unfresh(const std::shared_ptr<Inode> &in);
	// in's kept attributes, when they are fresh and had from the server
	// less than ttl seconds ago; *left is the rest of those seconds.
	bool freshattr(const std::shared_ptr<Inode> &in, double ttl, struct stat *st, double *left);

	// f, a file of in opened by this mount, serves in's getattr and setattr
	// while in holds no fid of its own. unlend when it is released:
	// whether the caller clunks f now (else the last call using it does).
	void lend(const std::shared_ptr<Inode> &in, KelCFid *f);
	bool unlend(const std::shared_ptr<Inode> &in, KelCFid *f);
	// A fid on in's file for a getattr or setattr: in's own, else a lent
	// one, else walked as hold does. Give it back with putattr.
	KelCFid *holdattr(const std::shared_ptr<Inode> &in, std::shared_ptr<void> *conn = nullptr);
	void putattr(const std::shared_ptr<Inode> &in, KelCFid *f);

	size_t fids(); // held now, for tests and -d

private:
	void unname(Inode *in);
	void unknow(Inode *dir, std::vector<KelCFid *> &out);
	void unearly(Inode *dir, std::vector<KelCFid *> &out);
	void unearly(Inode *dir, const std::string &name, std::vector<KelCFid *> &out);
	void bound(std::vector<KelCFid *> &out);
	void lapse(double ttl, std::vector<KelCFid *> &out);
	void name(const std::shared_ptr<Inode> &in, const std::shared_ptr<Inode> &parent,
		  const std::string &n);
	void touch(Slot &s);
	void list(Inode *in, Attach *a, Slot &s, KelCFid *f);
	void unlist(Slot &s);
	void unslot(Inode *in, Attach *a);
	void drop(Inode *in, std::vector<KelCFid *> &out);
	void sweep();
	// Takes fids from the least recently used inodes past the bound; they
	// are clunked by the caller, without lk.
	void trim(std::vector<KelCFid *> &out);
	void unhold(Inode *in, Attach *a, std::vector<KelCFid *> &out);
	void moved(Inode *in, std::vector<KelCFid *> &out);
	void unbusy(Inode *in, Attach *a, std::vector<KelCFid *> &out);
	void evict(std::vector<KelCFid *> &out);
	// Clunks the fids taken, without waiting for the replies; waited, when
	// the server refused a fid: the call tried again must find them gone,
	// and a server may answer a walk sent after them before the clunks.
	void release(std::vector<KelCFid *> &out, bool waited = false);

	KelClient *c = nullptr;       // lk
	std::shared_ptr<void> conn{}; // lk: the connection c is
	size_t most = 0;
	std::shared_ptr<Inode> top{}; // the root, never forgotten
	Attacher attacher{};
	Attach own{}; // the mount's attach: every call's without an attacher
	std::mutex lk;
	std::unordered_map<uint64_t, std::unique_ptr<Attach>> users{}; // lk: by uid and gid
	std::list<Attach *> userlru{}; // lk: the users', the most recently entered first
	std::unordered_map<Inode *, std::shared_ptr<Inode>> known{}; // lk: lookups > 0
	// lk: what lookups find again. An inode the kernel forgot lives on
	// while a child names it as parent, and is found again by these.
	std::unordered_map<uint64_t, std::weak_ptr<Inode>> bypath{};
	std::map<std::pair<const Inode *, std::string>, std::weak_ptr<Inode>> bynames{};
	std::list<std::pair<Inode *, Attach *>> lru{}; // lk: slots holding fids, the most recently used first
	size_t held = 0;                               // lk: fids in lru
	std::unordered_set<Inode *> lenders{};         // lk: inodes whose lent is set
	std::list<Inode *> namers{};            // lk: directories whose names are kept, the oldest first
	size_t names = 0;                       // lk: names kept in all
	size_t aheadfids = 0;                   // lk: fids in the inodes' early
	std::unordered_set<Inode *> fetchers{}; // lk: directories whose early holds fids
};

} // namespace kelfuse

#endif
