// session.h: the fids of one connection and the 9P2000 requests that use
// them. Requests of one connection run on several workers at once, so the
// fid table has its own lock and every fid a lock of its own.
#ifndef KELFS_SESSION_H
#define KELFS_SESSION_H

#include <cstdint>
#include <dirent.h>
#include <memory>
#include <mutex>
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

	void
	error(std::string why)
	{
		f.type = Rerror;
		text = std::move(why);
	}
};

struct Fid {
	Fid() = default;
	Fid(const Fid &) = delete;
	Fid &operator=(const Fid &) = delete;
	~Fid();

	Budget *budget = nullptr; // what the fid is charged to
	size_t charged = 0;       // and how much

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
	bool rclose = false; // ORCLOSE: remove at clunk
	DIR *dir = nullptr;  // an open directory's stream
	Bytes carry;         // an entry that did not fit the last read
	uint64_t dirend = 0; // offset where the last directory read ended
};

class Session {
public:
	Session(const Tree &tree, bool writable, Budget &budget, size_t maxfids)
	    : tree(tree), writable(writable), budget(budget), maxfids(maxfids)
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

private:
	std::shared_ptr<Fid> lookup(uint32_t fid);
	std::shared_ptr<Fid> unbind(uint32_t fid);
	std::shared_ptr<Fid> fidof(uint32_t fid, Reply &r);
	// Binds fid to a new Fid; an error text, or empty on success.
	std::string bind(uint32_t fid, std::shared_ptr<Fid> f);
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

	const Tree &tree;
	const bool writable;
	Budget &budget;
	const size_t maxfids;
	std::mutex lk; // guards fids; never held while a Fid's lock is taken
	std::unordered_map<uint32_t, std::shared_ptr<Fid>> fids;
};

} // namespace kelfs

#endif
