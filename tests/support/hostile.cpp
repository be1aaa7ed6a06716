/*
 * Serves a small fixed 9P tree over a unix socket and bends its replies as the settings ask.
 * accept_loop gives each connection a thread running serve, which reads one length-prefixed
 * message, counts it, has Conn::answer build the reply and writes that before reading the next. A
 * Conn belongs to one thread and holds that connection's dialect, msize and fids, so it needs no
 * lock; what the connection threads share is atomic or stays unchanged while they run. The waits
 * in readn, writeall and accept_loop look at stop_ about every 50 ms, which lets the destructor
 * join the threads.
 */
#include "hostile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "peer.h"

namespace kelpeer {

namespace {

constexpr int kPollMs = 50;               // how often a waiting thread looks at the stop flag
constexpr uint32_t kMostMsize = 1u << 20; // the largest msize agreed
constexpr uint32_t kEopnotsupp = 95;
constexpr uint32_t kEremoteio = 121;

// Qid paths, which also identify a node in the code below. Generated entries take kEndless + i, so
// they cannot collide with the fixed nodes.
enum : uint64_t {
	kRoot = 1,
	kFile = 2,
	kDir = 3,
	kLong = 4,
	kNul = 5,
	kEndless = 100
};

struct Node {
	uint64_t path;
	bool dir;
	std::string name;
};

// 9P integers are little-endian: the bytes 34 12 give 0x1234. get32 and get64 widen the upper half
// before shifting it, since the shift would otherwise lose bits or overflow an int.
uint16_t
get16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t
get32(const uint8_t *p)
{
	return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16;
}
uint64_t
get64(const uint8_t *p)
{
	return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32;
}

// Reads exactly n bytes, polling the stop flag: false at the end of the
// stream, on an error or when stopped.
bool
readn(int fd, uint8_t *p, size_t n, const std::atomic<bool> &stop)
{
	while (n > 0) {
		pollfd pf{fd, POLLIN, 0};
		int r = poll(&pf, 1, kPollMs);
		if (stop)
			return false;
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return false;
		// A timeout only means that the stop flag was due for a look; a silent client is kept for
		// as long as the server runs.
		if (r == 0)
			continue;
		ssize_t got = read(fd, p, n);
		if (got < 0 && errno == EINTR)
			continue;
		// Zero is the end of the stream, even when part of the n bytes has already arrived.
		if (got <= 0)
			return false;
		p += got;
		n -= static_cast<size_t>(got);
	}
	return true;
}

bool
writeall(int fd, const Bytes &b, const std::atomic<bool> &stop)
{
	size_t at = 0;
	while (at < b.size()) {
		pollfd pf{fd, POLLOUT, 0};
		int r = poll(&pf, 1, kPollMs);
		if (stop)
			return false;
		if (r <= 0) {
			if (r < 0 && errno != EINTR)
				return false;
			continue;
		}
		// MSG_NOSIGNAL turns a client that has hung up into an EPIPE error; a SIGPIPE would by
		// default kill the whole test process. A short send is normal, and the loop goes on from
		// at.
		ssize_t put = send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
		if (put < 0 && errno == EINTR)
			continue;
		if (put <= 0)
			return false;
		at += static_cast<size_t>(put);
	}
	return true;
}

Qid
qidof(const Node &n)
{
	Qid x{};
	x.type = n.dir ? KEL_QTDIR : KEL_QTFILE;
	x.path = n.path;
	return x;
}

// One connection's state: the dialect and the fids the client holds.
class Conn {
public:
	Conn(const Hostile &set) : set_(set) {}
	// The reply to req (size[4] type[1] tag[2] ...), or nothing to send.
	std::optional<Bytes> answer(const Bytes &req);
	size_t
	fids() const
	{
		return fids_.size();
	}

private:
	Bytes fail(uint16_t tag, uint32_t ecode, const char *ename) const;
	Bytes walk(uint16_t tag, const uint8_t *p, const uint8_t *end);
	Bytes read(uint16_t tag, const Node &n, uint64_t off, uint32_t count) const;
	Bytes readdir(uint16_t tag, const Node &n, uint64_t off, uint32_t count) const;
	Bytes getattr(uint16_t tag, const Node &n) const;
	Bytes stat(const Node &n) const;
	std::vector<Node> listing() const;
	std::optional<Node> child(const Node &dir, const std::string &name) const;
	uint64_t size(const Node &n) const;

	// A reference to the server's settings, which outlive this object because ~HostileServer joins
	// the serving threads first.
	const Hostile &set_;
	// Chosen by Tversion. It decides the form of errors and of directory data, and which read
	// requests are accepted.
	bool dotl_ = false;
	uint32_t msize_ = 8192;
	// Once set it stays set: answer then returns nothing for any request, a new Tversion included.
	bool stalled_ = false;
	// Holds copies of nodes, so a fid stays valid although listing builds its vector anew on each
	// call.
	std::map<uint32_t, Node> fids_;
};

// Encodes one failure for either dialect: 9P2000 gets the text ename and ecode is ignored,
// 9P2000.L gets the number and ename is ignored. Callers therefore pass both.
Bytes
Conn::fail(uint16_t tag, uint32_t ecode, const char *ename) const
{
	if (!dotl_)
		return rerror(tag, ename);
	return frame(set_.lerror_as_rerror ? 107 : 7, tag, le32(ecode));
}

std::vector<Node>
Conn::listing() const
{
	std::vector<Node> l = {{kFile, false, "file"}, {kDir, true, "dir"}};
	if (set_.odd_names) {
		l.push_back({kLong, false, HostileServer::long_name()});
		l.push_back({kNul, false, HostileServer::nul_name()});
	}
	return l;
}

std::optional<Node>
Conn::child(const Node &dir, const std::string &name) const
{
	if (!dir.dir)
		return std::nullopt;
	// The tree is one level deep, so the parent of either directory is the root, and the root is
	// its own parent.
	if (name == "..")
		return Node{kRoot, true, "/"};
	if (dir.path != kRoot)
		return std::nullopt;
	// The name with a NUL byte is listed but cannot be walked to, even when the client sends all 8
	// bytes.
	for (const Node &n : listing())
		if (n.name == name && n.path != kNul)
			return n;
	return std::nullopt;
}

uint64_t
Conn::size(const Node &n) const
{
	return n.path == kFile ? set_.file_size : 0;
}

// Twalk fid[4] newfid[4] nwname[2] nwname*(wname[s])
Bytes
Conn::walk(uint16_t tag, const uint8_t *p, const uint8_t *end)
{
	// The fixed part is 4 + 4 + 2 bytes; get16 and get32 check no bounds themselves, so this has
	// to come first.
	if (end - p < 10)
		return fail(tag, kEopnotsupp, "bad message");
	auto from = fids_.find(get32(p));
	uint32_t newfid = get32(p + 4);
	uint16_t n = get16(p + 8);
	p += 10;
	if (from == fids_.end())
		return fail(tag, 9, "unknown fid");
	Node at = from->second;
	std::vector<Qid> qids;
	for (uint16_t i = 0; i < n; i++) {
		// The first test makes the two length bytes readable, the second makes sure that the name
		// itself lies inside the message.
		if (end - p < 2 || end - p < 2 + get16(p))
			return fail(tag, kEopnotsupp, "bad message");
		std::string name(reinterpret_cast<const char *>(p + 2), get16(p));
		p += 2 + name.size();
		std::optional<Node> next = child(at, name);
		if (!next)
			break;
		at = *next;
		qids.push_back(qidof(at));
	}
	// Only a failure on the first name is an error. Walking "dir", "x" from the root finds one of
	// two names, so it answers with one qid and leaves newfid unset.
	if (n > 0 && qids.empty())
		return fail(tag, set_.ecode, "file does not exist");
	// Binds newfid only when every name was found. With n = 0 both sides are 0, and newfid becomes
	// a copy of fid.
	if (qids.size() == n)
		fids_[newfid] = at;
	return rwalk(tag, qids);
}

// The bytes of /file, at most read_most of them.
Bytes
Conn::read(uint16_t tag, const Node &n, uint64_t off, uint32_t count) const
{
	uint64_t len = size(n);
	// The test for off >= len keeps len - off from wrapping and yields an empty read, which is the
	// end of the file. For a file of 3145728 bytes, off 3145000 and count 8168 give 728 bytes; a
	// read_most of 500 would cut that to 500.
	uint64_t k = off >= len ? 0 : std::min<uint64_t>(count, len - off);
	if (set_.read_most != 0)
		k = std::min<uint64_t>(k, set_.read_most);
	Bytes data(k);
	for (uint64_t i = 0; i < k; i++)
		data[i] = HostileServer::byte_at(off + i);
	return rread(tag, data);
}

Bytes
Conn::stat(const Node &n) const
{
	StatFields s;
	s.qid = qidof(n);
	s.mode = n.dir ? KEL_DMDIR | 0755 : 0644;
	s.length = size(n);
	s.name = n.name;
	s.uid = s.gid = s.muid = "hostile";
	return statentry(s);
}

// A directory's entries from off: on 9P2000 whole packed stat entries
// from byte off, on 9P2000.L Treaddir's entries from cookie off.
Bytes
Conn::readdir(uint16_t tag, const Node &n, uint64_t off, uint32_t count) const
{
	Bytes data;
	// Appends an entry only if it fits whole, and its result ends the loops below. With an endless
	// listing, count is the only thing that stops them.
	auto fits = [&](const Bytes &e) {
		if (data.size() + e.size() > count)
			return false;
		data.insert(data.end(), e.begin(), e.end());
		return true;
	};
	auto dirent = [](const Node &e, uint64_t next) {
		return qid(qidof(e)) + le64(next) + Bytes{static_cast<uint8_t>(e.dir ? 4 : 8)} + str(e.name);
	};
	// The name has a fixed width of 9 characters, and the modulo keeps it so for large i. The
	// 9P2000 branch relies on this to turn byte offsets into indexes.
	auto endless = [](uint64_t i) {
		char name[32];
		std::snprintf(name, sizeof name, "e%08llu", static_cast<unsigned long long>(i % 100000000));
		return Node{kEndless + i, false, name};
	};
	bool root = n.path == kRoot;
	Hostile::Listing how = root ? set_.listing : Hostile::Listing::plain;
	if (!dotl_ && how == Hostile::Listing::cycling)
		how = Hostile::Listing::endless;
	if (!root) {
		// /dir is empty
	} else if (how == Hostile::Listing::cycling) {
		// 0 -> 5 -> 3 -> 5 -> ...
		fits(dirent(Node{kEndless + off, false, "c" + std::to_string(off)}, off == 5 ? 3 : 5));
	} else if (how == Hostile::Listing::endless && dotl_) {
		// The cookie of entry i is i + 1, the index to resume at, so the next request carries on
		// without a gap or a repeat.
		for (uint64_t i = off; fits(dirent(endless(i), i + 1)); i++) {
		}
	} else if (how == Hostile::Listing::endless) {
		// The entries are equally long, so a byte offset divided by that length is the index. If
		// an entry took 80 bytes, a count of 200 would return entries 0 and 1, and the next read,
		// at offset 160, would start at entry 2.
		uint64_t each = stat(endless(0)).size();
		for (uint64_t i = off / each; fits(stat(endless(i))); i++) {
		}
	} else if (dotl_) {
		// Here the cookie is an index into listing(). With the two plain names, off 1 returns
		// "dir" with cookie 2, and off 2 returns no data, which ends the listing.
		std::vector<Node> l = listing();
		for (uint64_t i = off; i < l.size() && fits(dirent(l[i], i + 1)); i++) {
		}
	} else {
		Bytes all;
		for (const Node &e : listing())
			all = all + stat(e);
		// Whole entries from off, as many as fit.
		for (uint64_t at = off; at + 2 <= all.size();) {
			// A packed stat entry starts with a 2-byte size that does not count itself, hence the
			// 2 added.
			uint64_t len = 2 + get16(all.data() + at);
			if (!fits(Bytes(all.begin() + static_cast<long>(at),
					all.begin() + static_cast<long>(at + len))))
				break;
			at += len;
		}
	}
	return dotl_ ? frame(41, tag, le32(static_cast<uint32_t>(data.size())) + data) : rread(tag, data);
}

// Rgetattr valid[8] qid[13] mode[4] uid[4] gid[4] nlink[8] rdev[8] size[8]
// blksize[8] blocks[8] atime mtime ctime btime (sec[8] nsec[8] each) gen[8]
// data_version[8]
Bytes
Conn::getattr(uint16_t tag, const Node &n) const
{
	uint32_t mode = n.dir ? 0040755 : 0100644;
	uint64_t len = size(n);
	// The block count is in units of 512 bytes, rounded up: 1 byte gives 1 block and 3145728 bytes
	// give 6144.
	Bytes b = le64(0x7ff) + qid(qidof(n)) + le32(mode) + le32(getuid()) + le32(getgid())
		  + le64(n.dir ? 2 : 1) + le64(0) + le64(len) + le64(4096) + le64((len + 511) / 512);
	// Four timestamps as pairs: even i is the seconds, odd i the nanoseconds.
	for (int i = 0; i < 8; i++)
		b = b + le64(i % 2 == 0 ? 1700000000 : 0);
	return frame(25, tag, b + le64(0) + le64(0));
}

std::optional<Bytes>
Conn::answer(const Bytes &req)
{
	// Fixed offsets are fine here because serve passes on no message shorter than the 7-byte
	// header.
	uint8_t type = req[4];
	uint16_t tag = get16(req.data() + 5);
	const uint8_t *p = req.data() + 7, *end = req.data() + req.size();
	if (stalled_)
		return std::nullopt;
	// Looks up the fid that starts the body; a body too short for one counts as an unknown fid.
	// The pointer leads into fids_, so it must not be used after that entry is erased.
	auto fid = [&]() -> const Node * {
		if (end - p < 4)
			return nullptr;
		auto f = fids_.find(get32(p));
		return f == fids_.end() ? nullptr : &f->second;
	};
	switch (type) {
	case 100: { // Tversion msize[4] version[s]
		if (end - p < 6)
			return std::nullopt;
		// The claimed length is cut to what the message holds, so a short message gives a shorter
		// version string, not a read past the end.
		std::string v(reinterpret_cast<const char *>(p + 6),
			      std::min<size_t>(get16(p + 4), end - p - 6));
		msize_ = std::min(get32(p), kMostMsize);
		// A new version starts the session afresh, so fids held before it do not count as
		// unclunked later.
		fids_.clear();
		if (v == "9P2000" && set_.refuse_9p2000)
			return frame(7, tag, le32(kEremoteio));
		if (v != "9P2000" && v != "9P2000.L")
			return rversion(tag, msize_, "unknown");
		dotl_ = v == "9P2000.L";
		return rversion(tag, msize_, v);
	}
	case 104: // Tattach fid[4] afid[4] uname[s] aname[s] (n_uname[4])
		if (end - p < 4)
			return std::nullopt;
		fids_[get32(p)] = Node{kRoot, true, "/"};
		return rattach(tag, qidof(fids_[get32(p)]));
	case 108:
		return rflush(tag);
	case 110: {
		Bytes r = walk(tag, p, end);
		// The reply to this walk is still sent, whether it found the name or not; silence starts
		// with the next request. A walk of no names, which only copies a fid, does not trigger it.
		if (set_.stall_after_walk && end - p >= 10 && get16(p + 8) > 0)
			stalled_ = true;
		return r;
	}
	case 120: // Tclunk fid[4]
		if (fid() == nullptr)
			return fail(tag, 9, "unknown fid");
		fids_.erase(get32(p));
		return rclunk(tag);
	case 112: // Topen fid[4] mode[1]
	case 12:  // Tlopen fid[4] flags[4]
		// Opening records nothing: the reads below ask only for a known fid, not for an opened
		// one.
		if (const Node *n = fid())
			return type == 112 ? ropen(tag, qidof(*n), 0)
					   : frame(13, tag, qid(qidof(*n)) + le32(0));
		return fail(tag, 9, "unknown fid");
	case 116: // Tread fid[4] offset[8] count[4]
	case 40:  // Treaddir fid[4] offset[8] count[4]
		if (const Node *n = fid(); n != nullptr && end - p >= 16) {
			uint32_t count = std::min(get32(p + 12), msize_ - 24);
			// True on a mismatch: on 9P2000.L a Tread of a directory fails with 21 and a Treaddir
			// of a file with 20. 9P2000 reads directories with Tread, so there only Treaddir is
			// refused.
			if (dotl_ && n->dir != (type == 40))
				return fail(tag, n->dir ? 21 : 20,
					    n->dir ? "is a directory" : "not a directory");
			if (!dotl_ && type == 40)
				return fail(tag, kEopnotsupp, "not supported");
			return n->dir ? readdir(tag, *n, get64(p + 4), count)
				      : read(tag, *n, get64(p + 4), count);
		}
		return fail(tag, 9, "unknown fid");
	case 124: // Tstat fid[4]
		// The stat entry carries its own size, and Rstat puts a second count in front of it.
		if (const Node *n = fid())
			return frame(125, tag, le16(static_cast<uint16_t>(stat(*n).size())) + stat(*n));
		return fail(tag, 9, "unknown fid");
	case 24: // Tgetattr fid[4] mask[8]
		if (const Node *n = fid())
			return getattr(tag, *n);
		return fail(tag, 9, "unknown fid");
	case 8: // Tstatfs fid[4]
		return frame(9, tag,
			     le32(0x01021997) + le32(4096) + le64(1000) + le64(500) + le64(500) + le64(100)
				     + le64(50) + le64(7) + le32(255));
	default:
		return fail(tag, kEopnotsupp, "not supported");
	}
}

} // namespace

HostileServer::HostileServer(Hostile settings) : set_(settings) {}

HostileServer::~HostileServer()
{
	// The acceptor is joined first, so that conns_ no longer grows when its threads are joined.
	// serve does not take lk_, so holding it across the joins cannot deadlock.
	stop_ = true;
	if (acceptor_.joinable())
		acceptor_.join();
	{
		std::lock_guard<std::mutex> g(lk_);
		for (std::thread &t : conns_)
			t.join();
	}
	if (lfd_ >= 0)
		close(lfd_);
	// The socket has to go first, since rmdir removes only an empty directory.
	if (!path_.empty())
		unlink(path_.c_str());
	if (!dir_.empty())
		rmdir(dir_.c_str());
}

bool
HostileServer::start()
{
	char tmpl[] = "/tmp/kelhostile-XXXXXX";
	if (mkdtemp(tmpl) == nullptr) {
		why_ = std::string("mkdtemp: ") + std::strerror(errno);
		return false;
	}
	dir_ = tmpl;
	path_ = dir_ + "/9p";
	addr_ = "unix!" + path_;
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	// The path is 25 characters long, well within sun_path.
	std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
	lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0
	    || listen(lfd_, 64) != 0) {
		why_ = std::string("listen: ") + std::strerror(errno);
		return false;
	}
	acceptor_ = std::thread([this] { accept_loop(); });
	return true;
}

void
HostileServer::accept_loop()
{
	while (!stop_) {
		pollfd pf{lfd_, POLLIN, 0};
		if (poll(&pf, 1, kPollMs) <= 0)
			continue;
		int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		// Counted before the thread exists, so idle cannot see zero between accepting a connection
		// and serving it.
		serving_++;
		std::lock_guard<std::mutex> g(lk_);
		conns_.emplace_back([this, fd] { serve(fd); });
	}
}

void
HostileServer::serve(int fd)
{
	Conn conn(set_);
	uint8_t head[4];
	while (readn(fd, head, 4, stop_)) {
		uint32_t size = get32(head);
		// A size below 7 cannot hold a header, and the upper limit bounds the allocation that
		// follows. Either ends the connection without a reply.
		if (size < 7 || size > kMostMsize + 4096)
			break;
		Bytes req(size);
		std::memcpy(req.data(), head, 4);
		if (!readn(fd, req.data() + 4, size - 4, stop_))
			break;
		// Counted before answering, so requests that a stalled connection drops show up in
		// requests() too.
		counts_[req[4]]++;
		std::optional<Bytes> reply = conn.answer(req);
		if (reply && !writeall(fd, *reply, stop_))
			break;
	}
	// Added before serving_ drops, so once idle() has returned true, unclunked() includes the
	// connections that ended.
	unclunked_ += conn.fids();
	close(fd);
	serving_--;
}

// o * 7 alone would repeat every 256 bytes; the o / 4093 term shifts the pattern from block to
// block. byte_at(0) is 0 and byte_at(4096) is 28673 mod 256 = 1, so data from the wrong block can
// be told apart.
uint8_t
HostileServer::byte_at(uint64_t o)
{
	return static_cast<uint8_t>(o * 7 + o / 4093);
}

std::string
HostileServer::long_name()
{
	return std::string(300, 'n');
}

std::string
HostileServer::nul_name()
{
	// The explicit length is needed: built from the literal alone, the string would end at the
	// NUL, as "nul".
	return std::string("nul\0name", 8);
}

uint64_t
HostileServer::requests(uint8_t type) const
{
	return counts_[type];
}

uint64_t
HostileServer::unclunked() const
{
	return unclunked_;
}

bool
HostileServer::idle() const
{
	return eventually([this] { return serving_ == 0; });
}

} // namespace kelpeer
