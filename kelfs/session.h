// session.h: the fids of one connection and the 9P2000 and 9P2000.L
// requests that use them. Requests of one connection run on several
// workers at once, so the fid table has its own lock and every fid a lock
// of its own. Each request runs as the user its fid was attached as.
#ifndef KELFS_SESSION_H
#define KELFS_SESSION_H

#include <atomic>
#include <cstdint>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "budget.h"
#include "fs.h"
#include "kel.h"

namespace kelfs {

constexpr size_t kMaxFids = 65536;            // fids one connection may hold, without -F
constexpr uint32_t kQuickRead = 64 << 10;     // a file read this small is served at once
constexpr uint32_t kRreadHdr = 4 + 1 + 2 + 4; // size type tag count

// A reply being built; f's pointers refer to text and data.
struct Reply {
	Fcall f{};
	std::string text; // Rerror's ename, Rversion's version
	// Rstat's entry; an Rread's whole message, its data after kRreadHdr
	// bytes left for the header, unless it is built in block.
	Bytes data;
	// Where a large Rread is built, when the connection took one for it.
	Block block;
	bool inplace = false; // an Rread built in data or block
	int ecode = 0;        // the errno of an Rerror, sent in its place on 9P2000.L

	// Fails the request: the text for 9P2000, the errno for 9P2000.L.
	void
	error(std::string why, int err)
	{
		f.type = Rerror;
		text = std::move(why);
		ecode = err;
	}
	void
	fail(int err)
	{
		error(errtext(err), err);
	}
};

struct Fid {
	Fid() = default;
	Fid(const Fid &) = delete;
	Fid &operator=(const Fid &) = delete;
	~Fid();

	Budget *budget = nullptr; // what the fid is charged to
	size_t charged = 0;       // and how much
	// Whom its requests run as; null: the server itself. Set before the
	// fid is bound, never changed after.
	std::shared_ptr<const User> user;

	std::mutex lk;    // guards everything below
	std::string path; // root-relative
	bool isdir = false;
	// The file the fid stands for, as walked, opened or created: a name
	// that now holds another file (after a rename) is not this fid's to
	// remove.
	dev_t dev = 0;
	ino_t ino = 0;
	int fd = -1; // once opened; never changes afterwards
	uint8_t omode = 0;
	bool synced = false; // opened O_SYNC or O_DSYNC: each write reaches the disk
	bool rclose = false; // ORCLOSE: remove at clunk
	DIR *dir = nullptr;  // an open directory's stream
	Bytes carry;         // an entry that did not fit the last read
	uint64_t dirend = 0; // offset where the last directory read ended
};

// The requests a connection takes in the dialect it agreed: a 9P2000
// connection answers 9P2000.L's codes as unknown, and the other way round.
bool isrequest(uint8_t type, bool dotl);

class Session {
public:
	// asusers: each attach is served as the user it names, when the peer
	// may act as that user: a peer whose uid is 0 as anyone, another as
	// itself. peeruid is the peer's uid, nullopt when it cannot be known;
	// such a peer may not attach at all.
	Session(const Tree &tree, bool writable, bool asusers, std::optional<uid_t> peeruid, Budget &budget,
		size_t maxfids)
	    : tree(tree), writable(writable), asusers(asusers), peeruid(peeruid), budget(budget),
	      maxfids(maxfids)
	{
	}
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;
	~Session() { clunkall(); }

	// Answers one request other than Tversion and Tflush, which the connection handles.
	void serve(const Fcall &t, uint32_t msize, Reply &r);
	// True when serving t takes no more than a few system calls that do
	// not wait: the connection's own thread may then serve it at once.
	bool quick(const Fcall &t);
	// Clunks every fid (a new Tversion, the end of the connection).
	void clunkall();
	// The dialect, set by Tversion while no request is in flight.
	void
	setdotl(bool on)
	{
		dotl = on;
	}
	// Files committed to the disk (Tfsync, and 9P2000's Twstat that changes nothing).
	unsigned long
	commits() const
	{
		return ncommit.load();
	}

private:
	std::shared_ptr<Fid> lookup(uint32_t fid);
	std::shared_ptr<Fid> unbind(uint32_t fid);
	std::shared_ptr<Fid> fidof(uint32_t fid, Reply &r);
	// Binds fid to a new Fid; false with the reply's error set when it cannot.
	bool bind(uint32_t fid, std::shared_ptr<Fid> f, Reply &r);
	void clunkfid(Fid &f);
	int removepath(const Fid &f);

	void attach(const Fcall &t, Reply &r);
	void walk(const Fcall &t, Reply &r);
	void open(const Fcall &t, uint32_t msize, Reply &r);
	void create(const Fcall &t, uint32_t msize, Reply &r);
	void read(const Fcall &t, uint32_t msize, Reply &r);
	void readdir(Fid &f, uint64_t offset, uint32_t count, uint8_t *out, Reply &r);
	bool opendir(Fid &f, int fd, Reply &r);
	void write(const Fcall &t, Reply &r);
	void clunk(const Fcall &t, Reply &r);
	void remove(const Fcall &t, Reply &r);
	void stat(const Fcall &t, Reply &r);
	void wstat(const Fcall &t, Reply &r);
	void commit(Fid &f, bool dataonly, Reply &r);

	// 9P2000.L (dotl.cpp)
	void dispatchl(const Fcall &t, uint32_t msize, Reply &r);
	void lopen(const Fcall &t, uint32_t msize, Reply &r);
	void lcreate(const Fcall &t, uint32_t msize, Reply &r);
	void lreaddir(const Fcall &t, uint32_t msize, Reply &r);
	void getattr(const Fcall &t, Reply &r);
	void setattr(const Fcall &t, Reply &r);
	void statfs(const Fcall &t, Reply &r);
	void readlink(const Fcall &t, Reply &r);
	void fsync(const Fcall &t, Reply &r);
	void make(const Fcall &t, Reply &r);
	void rename(const Fcall &t, Reply &r);
	void renameat(const Fcall &t, Reply &r);
	void unlinkat(const Fcall &t, Reply &r);
	void link(const Fcall &t, Reply &r);
	void lock(const Fcall &t, Reply &r);
	void getlock(const Fcall &t, Reply &r);
	int dirof(uint32_t fid, Reply &r);
	void retarget(const std::string &from, const std::string &to);

	const Tree &tree;
	const bool writable;
	const bool asusers;
	const std::optional<uid_t> peeruid;
	Budget &budget;
	std::atomic<bool> dotl{false};
	std::atomic<unsigned long> ncommit{0};
	const size_t maxfids;
	std::mutex lk; // guards fids; never held while a Fid's lock is taken
	std::unordered_map<uint32_t, std::shared_ptr<Fid>> fids;
};

} // namespace kelfs

#endif
