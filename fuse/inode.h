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
#ifndef KELFUSE_INODE_H
#define KELFUSE_INODE_H

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kel.h"

namespace kelfuse {

struct Inode {
	uint64_t path = 0; // qid.path, the file's st_ino
	bool dir = false;
	// Every field below is guarded by the table's lk.
	std::shared_ptr<Inode> parent{}; // null for the root and for one removed
	std::string name{};              // its name in parent
	bool gone = false;               // removed or replaced: never walked to again
	KelCFid *fid = nullptr;          // null once given up: walked again when next used
	uint64_t lookups = 0;            // the kernel's references
	int opens = 0;                   // open files and directories: the fid is kept
	int busy = 0;                    // calls using fid now: the fid is kept
	bool stale = false;              // fid is given up once no call uses it
	struct stat attr {};             // the attributes last had from the server
	bool hasattr = false;
	std::list<Inode *>::iterator lru{};
	bool listed = false; // in the table's lru: holds a fid
};

class Inodes {
public:
	// root is the attach's fid, which the root inode holds for good.
	void init(KelClient *c, KelCFid *root, uint64_t rootpath, size_t maxfids);
	// Clunks every fid held; the kernel's references are gone.
	void clear();

	// The inode the kernel numbers ino, or null when there is none.
	std::shared_ptr<Inode> get(uint64_t ino);
	// The number the kernel knows in by.
	uint64_t number(const Inode *in) const;

	// After a walk of name from parent to a file whose qid.path is path: the
	// inode the kernel is to know it by, its lookups counted one more. f,
	// the walked fid (or null), is kept by the inode or clunked.
	std::shared_ptr<Inode> found(const std::shared_ptr<Inode> &parent, const std::string &name,
				     KelCFid *f, uint64_t path, bool dir);
	// The kernel drops n references to ino; at none the inode goes and its
	// fid is clunked.
	void forget(uint64_t ino, uint64_t n);

	// in's fid for one call, walked again from its nearest held ancestor
	// when it was given up; null with the error text set when that walk
	// fails. Give it back with put.
	KelCFid *hold(const std::shared_ptr<Inode> &in);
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

	// The path from the root of in ("/" for the root), or "" when in or an
	// ancestor is gone.
	std::string pathof(const std::shared_ptr<Inode> &in);

	// The server refused a fid: hold fewer from now on (three quarters of
	// those held), the least recently used giving theirs up. Whether any
	// did, so that the refused call may try again.
	bool refused();

	// The attributes last had of in: kept with every reply the server
	// gives, so that a setattr's answer need not ask again.
	void keep(const std::shared_ptr<Inode> &in, const struct stat &st);
	bool lastattr(const std::shared_ptr<Inode> &in, struct stat *st);

	size_t fids(); // held now, for tests and -d

private:
	void unname(Inode *in);
	void name(const std::shared_ptr<Inode> &in, const std::shared_ptr<Inode> &parent,
		  const std::string &n);
	void touch(Inode *in);
	void drop(Inode *in, std::vector<KelCFid *> &out);
	void sweep();
	// Takes fids from the least recently used inodes past the bound; they
	// are clunked by the caller, without lk.
	void trim(std::vector<KelCFid *> &out);
	void unhold(Inode *in, std::vector<KelCFid *> &out);
	// Clunks the fids taken, without waiting for the replies; waited, when
	// the server refused a fid: the call tried again must find them gone,
	// and a server may answer a walk sent after them before the clunks.
	void release(std::vector<KelCFid *> &out, bool waited = false);

	KelClient *c = nullptr;
	size_t most = 0;
	std::shared_ptr<Inode> top{}; // the root, never forgotten
	std::mutex lk;
	std::unordered_map<Inode *, std::shared_ptr<Inode>> known{}; // lk: lookups > 0
	// lk: what lookups find again. An inode the kernel forgot lives on
	// while a child names it as parent, and is found again by these.
	std::unordered_map<uint64_t, std::weak_ptr<Inode>> bypath{};
	std::map<std::pair<const Inode *, std::string>, std::weak_ptr<Inode>> bynames{};
	std::list<Inode *> lru{}; // lk: inodes holding fids, the most recently used first
	size_t held = 0;          // lk: fids in lru
};

} // namespace kelfuse

#endif
