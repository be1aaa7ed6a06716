// kelfs end to end: the server on a temporary tree, reached through the
// library (kel_mount and the file operations) and through raw bytes on a
// socket (protocol details the client never sends, and hostile input).
//
// Raw requests and the replies they expect are written out from the wire
// layout: size[4] type[1] tag[2] fields, little-endian.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "kel.h"
#include "kelfs_runner.h"
#include "peer.h"
#include "run.h"

namespace {

using namespace kelpeer;
using keltest::Kelfs;
using keltest::KelfsOptions;
using keltest::slurp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Many threads share one connection in some cases: the POSIX table before any mount.
class PthreadTable : public testing::Environment {
	void
	SetUp() override
	{
		ASSERT_EQ(kel_pthread_init(), 0);
	}
};
[[maybe_unused]] testing::Environment *const pthread_env =
	testing::AddGlobalTestEnvironment(new PthreadTable);

// ---- Host files ------------------------------------------------------------------

// Bytes that tell their offset: a misplaced chunk cannot go unnoticed.
std::string
pattern(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
	return s;
}

std::set<std::string>
names_in(const std::string &dir)
{
	std::set<std::string> names;
	std::error_code ec;
	for (auto &e : fs::directory_iterator(dir, ec))
		names.insert(e.path().filename().string());
	return names;
}

// ---- Through the library ------------------------------------------------------------

struct Mount {
	KelClient *c;
	explicit Mount(const std::string &address) : c(kel_mount(address.c_str())) {}
	~Mount()
	{
		if (c != nullptr)
			kel_unmount(c);
	}
	Mount(const Mount &) = delete;
	Mount &operator=(const Mount &) = delete;
};

std::string
err()
{
	return kel_errbuf();
}

// Client threads that share one mount, counted as they finish so that the
// test waits for them with a deadline. When they are late the connection is
// hung up, so every waiting call returns; threads still stuck after that use
// the test's frame and can be neither joined nor left behind, so the process
// ends, server and tree first.
struct Crowd {
	std::mutex lk;
	std::condition_variable cv;
	int finished = 0;
	std::vector<std::thread> threads;

	void
	done()
	{
		std::lock_guard<std::mutex> g(lk);
		finished++;
		cv.notify_all();
	}

	void
	join(std::chrono::seconds limit, KelClient *c, keltest::Kelfs &server)
	{
		int n = static_cast<int>(threads.size());
		std::unique_lock<std::mutex> g(lk);
		if (!cv.wait_for(g, limit, [&] { return finished == n; })) {
			ADD_FAILURE() << "only " << finished << " of " << n << " threads finished in "
				      << limit.count() << " s";
			kel_hangup(c);
			if (!cv.wait_for(g, 10s, [&] { return finished == n; })) {
				server.stop();
				std::error_code ec;
				fs::remove_all(server.dir(), ec);
				fprintf(stderr, "kelfs_test: client threads stuck after the hang-up\n");
				abort();
			}
		}
		g.unlock();
		for (auto &th : threads)
			th.join();
	}
};

// The whole file through kel_read, or nullopt with the error text in *why.
std::optional<std::string>
readfile(KelClient *c, const char *path, std::string *why = nullptr)
{
	KelCFid *f = kel_open(c, path, KEL_OREAD);
	if (f == nullptr) {
		if (why)
			*why = err();
		return std::nullopt;
	}
	std::string out;
	std::vector<char> buf(20000);
	for (;;) {
		int32_t n = kel_read(f, buf.data(), static_cast<int32_t>(buf.size()));
		if (n < 0) {
			if (why)
				*why = err();
			kel_close(f);
			return std::nullopt;
		}
		if (n == 0)
			break;
		out.append(buf.data(), static_cast<size_t>(n));
	}
	kel_close(f);
	return out;
}

bool
writefile(KelClient *c, const char *path, const std::string &data)
{
	KelCFid *f = kel_create(c, path, 0644, KEL_OWRITE);
	if (f == nullptr)
		return false;
	bool ok = kel_write(f, data.data(), static_cast<int32_t>(data.size()))
		  == static_cast<int32_t>(data.size());
	return kel_close(f) == 1 && ok;
}

struct Entry {
	std::string name, uid;
	uint32_t mode;
	uint64_t length;
	uint8_t qtype;
};

// The entries of a directory, read whole and decoded with kel_pstat.
std::optional<std::map<std::string, Entry>>
listdir(KelClient *c, const char *path)
{
	auto raw = readfile(c, path);
	if (!raw)
		return std::nullopt;
	std::map<std::string, Entry> out;
	KelMsg m = kel_message(reinterpret_cast<uint8_t *>(raw->data()), static_cast<uint32_t>(raw->size()),
			       KEL_UNPACK);
	while (m.pos < m.end) {
		Stat s{};
		kel_pstat(&m, &s);
		if (m.pos > m.end) {
			kel_freestat(&s);
			return std::nullopt;
		}
		out[s.name] = Entry{s.name, s.uid, s.mode, s.length, s.qid.type};
		kel_freestat(&s);
	}
	return out;
}

// ---- Raw bytes on a socket ------------------------------------------------------------

// One connection to the server outside the library: whatever bytes a test likes.
class Raw {
public:
	explicit Raw(const std::string &address)
	{
		if (address.rfind("unix!", 0) == 0) {
			sockaddr_un sa{};
			sa.sun_family = AF_UNIX;
			std::string p = address.substr(5);
			memcpy(sa.sun_path, p.c_str(), std::min(p.size(), sizeof sa.sun_path - 1));
			fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
			if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
				reset();
		} else {
			// tcp!host!port: a numeric IPv4 host, else the loopback address.
			size_t bang = address.rfind('!');
			auto port = address.substr(bang + 1);
			auto host = address.substr(4, bang - std::min(bang, size_t{4}));
			sockaddr_in sa{};
			sa.sin_family = AF_INET;
			sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
			if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
				sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
			if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
				reset();
		}
	}
	~Raw() { reset(); }
	Raw(const Raw &) = delete;
	Raw &operator=(const Raw &) = delete;

	bool
	ok() const
	{
		return fd_ >= 0;
	}

	bool
	send(const Bytes &b)
	{
		return send(b.data(), b.size());
	}
	bool
	send(const void *p, size_t len)
	{
		size_t off = 0;
		while (off < len) {
			ssize_t n = ::send(fd_, static_cast<const char *>(p) + off, len - off, MSG_NOSIGNAL);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				return false;
			off += static_cast<size_t>(n);
		}
		return true;
	}

	// One whole message, or nullopt when the server closed the connection
	// or nothing came before the deadline (then timedout() is true).
	std::optional<Bytes>
	recv(Millis deadline = 10s)
	{
		auto until = Clock::now() + deadline;
		Bytes size(4);
		if (!readn(size.data(), 4, until))
			return std::nullopt;
		uint32_t n = size[0] | size[1] << 8 | size[2] << 16 | static_cast<uint32_t>(size[3]) << 24;
		if (n < 7 || n > (16u << 20))
			return std::nullopt;
		Bytes msg(n);
		std::copy(size.begin(), size.end(), msg.begin());
		if (!readn(msg.data() + 4, n - 4, until))
			return std::nullopt;
		return msg;
	}

	// True when the server closes the connection before the deadline; replies
	// sent before that are skipped.
	bool
	closed(Millis deadline = 10s)
	{
		auto until = Clock::now() + deadline;
		uint8_t buf[512];
		for (;;) {
			if (!wait(until))
				return false;
			ssize_t n = ::read(fd_, buf, sizeof buf);
			if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
				return true;
		}
	}

	bool
	timedout() const
	{
		return timedout_;
	}

	// Ends the connection both ways; a send blocked on it returns.
	void
	hangup()
	{
		shutdown(fd_, SHUT_RDWR);
	}

	// Tversion ("9P2000", or "9P2000.L" with dotl; an msize the server
	// takes) and Tattach of fid 0 as user "u" (on 9P2000.L with n_uname
	// ~0: by that name).
	testing::AssertionResult
	handshake(uint32_t msize = 8192, bool dotl = false)
	{
		Bytes v = dotl ? hex("08 00 \"9P2000.L\"") : hex("06 00 \"9P2000\"");
		Bytes tv = le32(static_cast<uint32_t>(11 + v.size())) + hex("64 FF FF") + le32(msize) + v;
		if (!send(tv))
			return testing::AssertionFailure() << "send Tversion";
		auto r = recv();
		if (!r)
			return testing::AssertionFailure() << "no Rversion";
		tv[4] = Rversion;
		auto same = same_bytes(*r, tv);
		if (!same)
			return same;
		Bytes ta =
			dotl ? hex(
				"18 00 00 00 68 01 00 00 00 00 00 FF FF FF FF 01 00 \"u\" 00 00 FF FF FF FF")
			     : hex("14 00 00 00 68 01 00 00 00 00 00 FF FF FF FF 01 00 \"u\" 00 00");
		if (!send(ta))
			return testing::AssertionFailure() << "send Tattach";
		r = recv();
		if (!r || r->size() != 20 || (*r)[4] != Rattach)
			return testing::AssertionFailure() << "no Rattach: " << (r ? to_hex(*r) : "nothing");
		rootqid = Bytes(r->begin() + 7, r->end());
		return testing::AssertionSuccess();
	}

	// Sends one request and returns its reply (an empty vector if none came).
	Bytes
	rpc(const Bytes &req)
	{
		if (!send(req))
			return {};
		auto r = recv();
		return r ? *r : Bytes{};
	}

	Bytes rootqid;

private:
	void
	reset()
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
	}
	// The shared deadline reads, noting when it was the deadline that ended them.
	bool
	wait(Clock::time_point until)
	{
		if (fd_ >= 0 && wait_readable(fd_, until))
			return true;
		timedout_ = Clock::now() >= until;
		return false;
	}
	bool
	readn(uint8_t *p, size_t n, Clock::time_point until)
	{
		if (fd_ >= 0 && read_full(fd_, p, n, until))
			return true;
		timedout_ = Clock::now() >= until;
		return false;
	}

	int fd_ = -1;
	bool timedout_ = false;
};

// Fields read straight off the wire layout of a reply.
uint8_t
rtype(const Bytes &m)
{
	return m.size() >= 7 ? m[4] : 0;
}
uint16_t
rtag(const Bytes &m)
{
	return m.size() >= 7 ? static_cast<uint16_t>(m[5] | m[6] << 8) : 0;
}

// The text of an Rerror: ename[s] after the header; of an Rlerror, its
// errno's name. Anything else: a description.
std::string
ename(const Bytes &m)
{
	if (m.empty())
		return "(no reply)";
	if (rtype(m) == Rlerror && m.size() == 11) {
		const char *n = strerrorname_np(static_cast<int>(m[7] | m[8] << 8 | m[9] << 16));
		return n != nullptr ? n : "(an unknown errno)";
	}
	if (rtype(m) != Rerror || m.size() < 9)
		return "(not an Rerror: " + to_hex(m) + ")";
	size_t n = m[7] | m[8] << 8;
	if (9 + n > m.size())
		return "(short Rerror)";
	return std::string(m.begin() + 9, m.begin() + 9 + static_cast<long>(n));
}

// Requests built from the layout: frame() adds size[4] type[1] tag[2].
Bytes
twalk(uint16_t tag, uint32_t fid, uint32_t newfid, std::vector<std::string> names)
{
	Bytes b = le32(fid) + le32(newfid) + le16(static_cast<uint16_t>(names.size()));
	for (auto &n : names)
		b = b + str(n);
	return frame(Twalk, tag, b);
}
Bytes
topen(uint16_t tag, uint32_t fid, uint8_t mode)
{
	return frame(Topen, tag, le32(fid) + Bytes{mode});
}
Bytes
tcreate(uint16_t tag, uint32_t fid, const std::string &name, uint32_t perm, uint8_t mode)
{
	return frame(Tcreate, tag, le32(fid) + str(name) + le32(perm) + Bytes{mode});
}
Bytes
tread(uint16_t tag, uint32_t fid, uint64_t offset, uint32_t count)
{
	return frame(Tread, tag, le32(fid) + le64(offset) + le32(count));
}
Bytes
twrite(uint16_t tag, uint32_t fid, uint64_t offset, const std::string &data)
{
	return frame(Twrite, tag,
		     le32(fid) + le64(offset) + le32(static_cast<uint32_t>(data.size())) + bytes(data));
}
// A Twrite's fields without its data, which the caller sends after them.
Bytes
twritehead(uint16_t tag, uint32_t fid, uint64_t offset, uint32_t count)
{
	return le32(23 + count) + Bytes{Twrite} + le16(tag) + le32(fid) + le64(offset) + le32(count);
}
Bytes
tclunk(uint16_t tag, uint32_t fid)
{
	return frame(Tclunk, tag, le32(fid));
}
Bytes
tstat(uint16_t tag, uint32_t fid)
{
	return frame(Tstat, tag, le32(fid));
}

// A Twstat changing only what the caller sets; the rest "don't touch" (~0, empty).
struct WstatFields {
	uint32_t mode = ~0u;
	uint32_t mtime = ~0u;
	uint64_t length = ~0ull;
	std::string name{}, uid{}, gid{};
};
Bytes
twstat(uint16_t tag, uint32_t fid, const WstatFields &w)
{
	Bytes entry = le16(0xFFFF) + le32(~0u) + qid(0xFF, ~0u, ~0ull) + le32(w.mode) + le32(~0u)
		      + le32(w.mtime) + le64(w.length) + str(w.name) + str(w.uid) + str(w.gid) + str("");
	Bytes stat = le16(static_cast<uint16_t>(entry.size())) + entry;
	return frame(Twstat, tag, le32(fid) + le16(static_cast<uint16_t>(stat.size())) + stat);
}

// The name field of the entry in an Rstat: nstat[2] then the entry, name at byte 41 of it.
std::string
statname(const Bytes &m)
{
	size_t at = 7 + 2 + 41;
	if (rtype(m) != Rstat || m.size() < at + 2)
		return "(no Rstat: " + to_hex(m) + ")";
	size_t n = m[at] | m[at + 1] << 8;
	return std::string(m.begin() + static_cast<long>(at + 2), m.begin() + static_cast<long>(at + 2 + n));
}

// ---- Fixtures ----------------------------------------------------------------------

class KelfsTest : public testing::Test {
protected:
	void
	SetUp() override
	{
		ASSERT_TRUE(kelfs.root().size() > 0) << kelfs.error();
	}
	void
	start(KelfsOptions opt = {})
	{
		ASSERT_TRUE(kelfs.start(opt)) << kelfs.error();
	}
	// A clean exit: under the sanitizers a data race or a leak in the server shows here.
	void
	TearDown() override
	{
		if (kelfs.running()) {
			EXPECT_EQ(kelfs.stop(), 0) << kelfs.log();
		}
	}

	Kelfs kelfs;
};

// ---- Round trips through the library -------------------------------------------------

TEST_F(KelfsTest, CreateWriteReadStatRemove)
{
	start();
	Mount m(kelfs.address());
	ASSERT_NE(m.c, nullptr) << err();

	std::string data = pattern(30000, 1); // several Twrites and Treads at msize 8192
	ASSERT_TRUE(writefile(m.c, "/f", data)) << err();
	EXPECT_EQ(slurp(kelfs.path("f")), data);

	std::string why;
	EXPECT_EQ(readfile(m.c, "/f", &why), data) << why;

	Stat *s = kel_stat(m.c, "/f");
	ASSERT_NE(s, nullptr) << err();
	EXPECT_STREQ(s->name, "f");
	EXPECT_EQ(s->length, data.size());
	EXPECT_EQ(s->mode & KEL_DMDIR, 0u);
	EXPECT_EQ(s->qid.type, KEL_QTFILE);
	struct stat st;
	ASSERT_EQ(stat(kelfs.path("f").c_str(), &st), 0);
	EXPECT_EQ(s->qid.path, st.st_ino);
	EXPECT_EQ(s->mode & 0777, st.st_mode & 0777);
	EXPECT_EQ(s->mtime, static_cast<uint32_t>(st.st_mtime));
	EXPECT_STRNE(s->uid, "");
	kel_freestat(s);
	free(s);

	// pwrite in the middle, read back at an offset.
	KelCFid *f = kel_open(m.c, "/f", KEL_ORDWR);
	ASSERT_NE(f, nullptr) << err();
	EXPECT_EQ(kel_pwrite(f, "XYZ", 3, 10000), 3);
	char buf[5] = {};
	EXPECT_EQ(kel_pread(f, buf, 5, 9999), 5);
	EXPECT_EQ(std::string(buf, 5), data.substr(9999, 1) + "XYZ" + data.substr(10003, 1));
	EXPECT_EQ(kel_pread(f, buf, 5, 30000), 0) << "end of file";
	EXPECT_EQ(kel_close(f), 1);

	EXPECT_EQ(kel_remove(m.c, "/f"), 1) << err();
	EXPECT_FALSE(fs::exists(kelfs.path("f")));
	EXPECT_EQ(kel_stat(m.c, "/f"), nullptr);
	EXPECT_EQ(err(), "file does not exist");
}

// The calls relative to a handle, in each dialect kelfs agrees: a walk from a held
// directory, an open and a listing of it, and what an unopened handle takes.
TEST_F(KelfsTest, CallsRelativeToAHandle)
{
	start();
	fs::create_directory(kelfs.path("d"));
	std::ofstream(kelfs.path("d/f")) << "hello";
	for (const char *version : {KEL_VERSION, KEL_VERSIONL}) {
		SCOPED_TRACE(version);
		KelMountOpts o{};
		o.version = version;
		KelClient *c = kel_mountopts(kelfs.address().c_str(), &o);
		ASSERT_NE(c, nullptr) << err();
		KelCFid *root = kel_root(c);
		ASSERT_NE(root, nullptr) << err();
		KelCFid *d = kel_walk(root, "d");
		ASSERT_NE(d, nullptr) << err();
		EXPECT_EQ(d->qid.type, KEL_QTDIR);
		EXPECT_EQ(kel_walk(d, "none"), nullptr);

		KelCFid *f = kel_openat(d, "f", KEL_OREAD);
		ASSERT_NE(f, nullptr) << err();
		char buf[16] = {};
		EXPECT_EQ(kel_pread(f, buf, sizeof buf, 0), 5);
		EXPECT_STREQ(buf, "hello");
		EXPECT_EQ(kel_close(f), 1);

		KelCFid *l = kel_openat(d, "", KEL_OREAD);
		ASSERT_NE(l, nullptr) << err();
		Stat *st = nullptr;
		int32_t n = kel_dirreadall(l, &st);
		ASSERT_EQ(n, 1) << err();
		EXPECT_STREQ(st[0].name, "f");
		free(st);
		EXPECT_EQ(kel_close(l), 1);

		KelCFid *up = kel_walk(d, "../d/f");
		ASSERT_NE(up, nullptr) << err();
		Stat *s = kel_fstat(up);
		ASSERT_NE(s, nullptr) << err();
		EXPECT_EQ(s->length, 5u);
		kel_freestat(s);
		free(s);
		EXPECT_EQ(kel_close(up), 1);

		// Making, renaming and removing by name in the held directory.
		KelCFid *made = kel_createat(d, "n", 0640, KEL_OWRITE);
		ASSERT_NE(made, nullptr) << err();
		EXPECT_EQ(kel_pwrite(made, "new", 3, 0), 3);
		EXPECT_EQ(kel_close(made), 1);
		EXPECT_EQ(slurp(kelfs.path("d/n")), "new");
		EXPECT_EQ(kel_mkdirat(d, "e", 0750), 1) << err();
		EXPECT_TRUE(fs::is_directory(kelfs.path("d/e")));
		EXPECT_EQ(kel_removeat(d, "e", 0), 0);
		EXPECT_EQ(kel_errno(), EISDIR);
		EXPECT_EQ(kel_removeat(d, "n", KEL_AT_REMOVEDIR), 0);
		EXPECT_EQ(kel_errno(), ENOTDIR);
		EXPECT_EQ(kel_renameat(d, "n", d, "m"), 1) << err();
		EXPECT_TRUE(fs::exists(kelfs.path("d/m")));
		EXPECT_EQ(kel_removeat(d, "m", 0), 1) << err();
		EXPECT_EQ(kel_removeat(d, "e", KEL_AT_REMOVEDIR), 1) << err();
		EXPECT_EQ(names_in(kelfs.path("d")), std::set<std::string>{"f"});
		if (std::string(kel_version(c)) == KEL_VERSIONL) { // kelfs may speak 9P2000 alone
			EXPECT_EQ(kel_symlinkat("f", d, "s"), 1) << err();
			EXPECT_EQ(fs::read_symlink(kelfs.path("d/s")), "f");
			EXPECT_EQ(kel_renameat(d, "s", root, "s2"), 1) << err();
			EXPECT_TRUE(fs::is_symlink(kelfs.path("s2")));
			EXPECT_EQ(kel_removeat(root, "s2", 0), 1) << err();
		} else {
			EXPECT_EQ(kel_symlinkat("f", d, "s"), 0);
			EXPECT_EQ(kel_errno(), EOPNOTSUPP);
			EXPECT_EQ(kel_renameat(d, "f", root, "g"), 0);
			EXPECT_EQ(kel_errno(), EXDEV);
		}
		EXPECT_EQ(kel_close(d), 1);
		EXPECT_EQ(kel_close(root), 1);
		kel_unmount(c);
	}
}

TEST_F(KelfsTest, DirectoriesAreCreatedAndListed)
{
	start();
	Mount m(kelfs.address());
	ASSERT_NE(m.c, nullptr) << err();

	KelCFid *d = kel_create(m.c, "/d", KEL_DMDIR | 0755, KEL_OREAD);
	ASSERT_NE(d, nullptr) << err();
	EXPECT_EQ(d->qid.type, KEL_QTDIR);
	EXPECT_EQ(kel_close(d), 1);
	EXPECT_TRUE(fs::is_directory(kelfs.path("d")));

	std::vector<std::string> names;
	for (int i = 0; i < 200; i++) // more entries than one Rread holds
		names.push_back("file-with-a-longish-name-" + std::to_string(i));
	for (auto &n : names)
		ASSERT_TRUE(writefile(m.c, ("/d/" + n).c_str(), n)) << n << ": " << err();
	KelCFid *sub = kel_create(m.c, "/d/sub", KEL_DMDIR | 0700, KEL_OREAD);
	ASSERT_NE(sub, nullptr) << err();
	kel_close(sub);

	auto list = listdir(m.c, "/d");
	ASSERT_TRUE(list) << err();
	EXPECT_EQ(list->size(), names.size() + 1);
	for (auto &n : names) {
		auto it = list->find(n);
		ASSERT_NE(it, list->end()) << n;
		EXPECT_EQ(it->second.length, n.size());
		EXPECT_EQ(it->second.qtype, KEL_QTFILE);
	}
	ASSERT_EQ(list->count("sub"), 1u);
	EXPECT_EQ(list->at("sub").mode, KEL_DMDIR | 0700);
	EXPECT_EQ(list->at("sub").qtype, KEL_QTDIR);

	Stat *s = kel_stat(m.c, "/d");
	ASSERT_NE(s, nullptr) << err();
	EXPECT_EQ(s->mode & KEL_DMDIR, KEL_DMDIR);
	EXPECT_EQ(s->qid.type, KEL_QTDIR);
	kel_freestat(s);
	free(s);

	EXPECT_EQ(kel_remove(m.c, "/d"), 0) << "not empty";
	EXPECT_EQ(err(), "directory not empty");
	EXPECT_EQ(kel_remove(m.c, "/d/sub"), 1) << err();
	EXPECT_FALSE(fs::exists(kelfs.path("d/sub")));
}

TEST_F(KelfsTest, TruncateOnOpenAndRemoveOnClose)
{
	kelfs.put("t", "some old contents");
	kelfs.put("gone", "x");
	start();
	Mount m(kelfs.address());
	ASSERT_NE(m.c, nullptr) << err();

	KelCFid *f = kel_open(m.c, "/t", KEL_OWRITE | KEL_OTRUNC);
	ASSERT_NE(f, nullptr) << err();
	EXPECT_EQ(kel_write(f, "new", 3), 3);
	EXPECT_EQ(kel_close(f), 1);
	EXPECT_EQ(slurp(kelfs.path("t")), "new");

	f = kel_open(m.c, "/gone", KEL_OREAD | KEL_ORCLOSE);
	ASSERT_NE(f, nullptr) << err();
	EXPECT_TRUE(fs::exists(kelfs.path("gone")));
	EXPECT_EQ(kel_close(f), 1);
	EXPECT_FALSE(fs::exists(kelfs.path("gone")));
}

TEST_F(KelfsTest, ServesAnEphemeralTcpPort)
{
	kelfs.put("hello", "hello, world\n");
	start({.writable = false, .msize = 0, .address = "tcp!127.0.0.1!0"});
	ASSERT_EQ(kelfs.address().rfind("tcp!127.0.0.1!", 0), 0u) << kelfs.address();
	EXPECT_NE(kelfs.address(), "tcp!127.0.0.1!0");
	{
		Mount m(kelfs.address());
		ASSERT_NE(m.c, nullptr) << err();
		EXPECT_EQ(readfile(m.c, "hello"), "hello, world\n");
		Raw idle(kelfs.address());
		ASSERT_TRUE(idle.handshake());

		// Stopped with connections open, it leaves the port free for a restart at once.
		std::string address = kelfs.address();
		ASSERT_EQ(kelfs.stop(), 0) << kelfs.log();
		ASSERT_TRUE(kelfs.start({.writable = false, .msize = 0, .address = address}))
			<< kelfs.error();
	}
	Mount again(kelfs.address());
	ASSERT_NE(again.c, nullptr) << err();
	EXPECT_EQ(readfile(again.c, "hello"), "hello, world\n");
}

TEST_F(KelfsTest, ServesAnEphemeralIpv6Port)
{
	kelfs.put("hello", "hello, world\n");
	if (!kelfs.start({.writable = false, .msize = 0, .address = "tcp!::1!0"}))
		GTEST_SKIP() << "no IPv6 loopback here: " << kelfs.error();
	ASSERT_EQ(kelfs.address().rfind("tcp!::1!", 0), 0u) << kelfs.address();
	EXPECT_NE(kelfs.address(), "tcp!::1!0");
	{
		Mount m(kelfs.address());
		ASSERT_NE(m.c, nullptr) << err();
		EXPECT_EQ(readfile(m.c, "hello"), "hello, world\n");
	}
	EXPECT_TRUE(eventually([&] { return kelfs.log().find(" from tcp!::1!") != std::string::npos; }, 10s))
		<< kelfs.log();
}

TEST_F(KelfsTest, MsizeIsTheSmallerOfTheTwo)
{
	kelfs.put("big", pattern(10000, 3));
	start({.writable = true, .msize = 1024, .address = ""});
	Mount m(kelfs.address());
	ASSERT_NE(m.c, nullptr) << err();
	EXPECT_EQ(m.c->msize, 1024u);
	KelCFid *f = kel_open(m.c, "/big", KEL_OREAD);
	ASSERT_NE(f, nullptr) << err();
	EXPECT_EQ(f->iounit, 1024u - KEL_IOHDRSZ);
	kel_close(f);
	EXPECT_EQ(readfile(m.c, "/big"), pattern(10000, 3));
}

// ---- Read-only export ---------------------------------------------------------------

TEST_F(KelfsTest, ReadOnlyExportRefusesEveryChange)
{
	kelfs.put("f", "keep me");
	kelfs.put("d/x", "x");
	start({.writable = false, .msize = 0, .address = ""});
	Mount m(kelfs.address());
	ASSERT_NE(m.c, nullptr) << err();

	EXPECT_EQ(readfile(m.c, "/f"), "keep me") << "reading is fine";

	struct Refusal {
		const char *what;
		std::function<bool()> op; // true if the server allowed it
	} cases[] = {
		{"create a file", [&] { return kel_create(m.c, "/new", 0644, KEL_OWRITE) != nullptr; }},
		{"create a directory",
		 [&] { return kel_create(m.c, "/newdir", KEL_DMDIR | 0755, KEL_OREAD) != nullptr; }},
		{"open for writing", [&] { return kel_open(m.c, "/f", KEL_OWRITE) != nullptr; }},
		{"open for reading and writing", [&] { return kel_open(m.c, "/f", KEL_ORDWR) != nullptr; }},
		{"open with truncation",
		 [&] { return kel_open(m.c, "/f", KEL_OREAD | KEL_OTRUNC) != nullptr; }},
		{"open with remove on close",
		 [&] { return kel_open(m.c, "/f", KEL_OREAD | KEL_ORCLOSE) != nullptr; }},
		{"remove a file", [&] { return kel_remove(m.c, "/f") == 1; }},
		{"remove a directory's file", [&] { return kel_remove(m.c, "/d/x") == 1; }},
	};
	for (auto &c : cases) {
		EXPECT_FALSE(c.op()) << c.what;
		EXPECT_EQ(err(), "read-only file system") << c.what;
	}

	// wstat and a write on a fid opened for reading, which the client library never sends.
	Raw raw(kelfs.address());
	ASSERT_TRUE(raw.handshake());
	ASSERT_EQ(rtype(raw.rpc(twalk(2, 0, 1, {"f"}))), Rwalk);
	EXPECT_EQ(ename(raw.rpc(twstat(3, 1, {.mode = 0600}))), "read-only file system");
	EXPECT_EQ(ename(raw.rpc(twstat(3, 1, {.name = "renamed"}))), "read-only file system");
	ASSERT_EQ(rtype(raw.rpc(topen(4, 1, KEL_OREAD))), Ropen);
	EXPECT_EQ(ename(raw.rpc(twrite(5, 1, 0, "scribble"))), "read-only file system");

	EXPECT_EQ(slurp(kelfs.path("f")), "keep me");
	EXPECT_EQ(slurp(kelfs.path("d/x")), "x");
	EXPECT_EQ(names_in(kelfs.root()), (std::set<std::string>{"d", "f"}));
}

// ---- Confinement ----------------------------------------------------------------------

class KelfsConfinement : public KelfsTest {
protected:
	void
	SetUp() override
	{
		KelfsTest::SetUp();
		sentinel = kelfs.dir() + "/sentinel";
		std::ofstream(sentinel) << "outside";
		outdir = kelfs.dir() + "/outdir";
		fs::create_directory(outdir);
		std::ofstream(outdir + "/secret") << "secret";
		kelfs.put("inside", "inside");
		kelfs.put("d/deep", "deep");
		fs::create_symlink("../sentinel", kelfs.path("up"));   // relative, out of the tree
		fs::create_symlink(sentinel, kelfs.path("abs"));       // absolute, out of the tree
		fs::create_symlink("..", kelfs.path("parent"));        // a directory out of the tree
		fs::create_symlink(outdir, kelfs.path("outlink"));     // another one
		fs::create_symlink("inside", kelfs.path("alias"));     // stays inside
		fs::create_symlink("../inside", kelfs.path("d/back")); // stays inside
		start();
	}
	void
	TearDown() override
	{
		KelfsTest::TearDown();
		EXPECT_EQ(slurp(sentinel), "outside");
		EXPECT_EQ(slurp(outdir + "/secret"), "secret");
		EXPECT_EQ(names_in(outdir), std::set<std::string>{"secret"});
		// Nothing appeared beside the root but what the runner and SetUp made
		// (the stopped server has removed its socket).
		EXPECT_EQ(names_in(kelfs.dir()),
			  (std::set<std::string>{"root", "log", "sentinel", "outdir"}));
	}

	std::string sentinel, outdir;
};

TEST_F(KelfsConfinement, DotDotAtTheRootStaysAtTheRoot)
{
	Mount m(kelfs.address());
	ASSERT_NE(m.c, nullptr) << err();
	// The root's parent holds the sentinel; walking up must not reach it.
	for (const char *p : {"../sentinel", "../../sentinel", "d/../../sentinel", "../outdir/secret"}) {
		EXPECT_EQ(kel_stat(m.c, p), nullptr) << p;
		EXPECT_EQ(kel_open(m.c, p, KEL_OREAD), nullptr) << p;
		EXPECT_EQ(kel_remove(m.c, p), 0) << p;
	}
	auto list = listdir(m.c, "../..");
	ASSERT_TRUE(list) << err();
	EXPECT_EQ(list->count("inside"), 1u) << "\"..\" of the root is the root";
	EXPECT_EQ(list->count("sentinel"), 0u);
	EXPECT_EQ(readfile(m.c, "d/../inside"), "inside");
	KelCFid *f = kel_create(m.c, "../escaped", 0644, KEL_OWRITE);
	EXPECT_NE(f, nullptr) << "created in the root: " << err();
	if (f != nullptr)
		kel_close(f);
	EXPECT_TRUE(fs::exists(kelfs.path("escaped")));
}

TEST_F(KelfsConfinement, LinksOutOfTheTreeAreRefused)
{
	Mount m(kelfs.address());
	ASSERT_NE(m.c, nullptr) << err();
	for (const char *p : {"up", "abs", "parent/sentinel", "outlink/secret", "outlink"}) {
		EXPECT_EQ(kel_open(m.c, p, KEL_OREAD), nullptr) << p;
		EXPECT_EQ(kel_open(m.c, p, KEL_OWRITE | KEL_OTRUNC), nullptr) << p;
		EXPECT_EQ(kel_stat(m.c, p), nullptr) << p;
		EXPECT_EQ(kel_remove(m.c, p), 0) << p;
	}
	EXPECT_EQ(kel_create(m.c, "parent/planted", 0644, KEL_OWRITE), nullptr);
	EXPECT_EQ(kel_create(m.c, "outlink/planted", 0644, KEL_OWRITE), nullptr);
	EXPECT_EQ(kel_open(m.c, "abs", KEL_OREAD), nullptr);
	EXPECT_EQ(err(), "permission denied");

	// Links that stay inside work.
	EXPECT_EQ(readfile(m.c, "alias"), "inside");
	EXPECT_EQ(readfile(m.c, "d/back"), "inside");
}

// On 9P2000.L a link is itself: a walk stops at it, it reads back as
// made, and nothing through one leads out of the tree.
TEST_F(KelfsConfinement, LinksOutOfTheTreeAreRefusedOn9P2000L)
{
	KelMountOpts o{};
	o.version = KEL_VERSIONL;
	KelClient *c = kel_mountopts(kelfs.address().c_str(), &o);
	ASSERT_NE(c, nullptr) << err();
	for (const char *p : {"up", "abs", "parent/sentinel", "outlink/secret", "outlink"}) {
		EXPECT_EQ(kel_open(c, p, KEL_OREAD), nullptr) << p;
		EXPECT_EQ(kel_open(c, p, KEL_OWRITE | KEL_OTRUNC), nullptr) << p;
	}
	EXPECT_EQ(kel_create(c, "parent/planted", 0644, KEL_OWRITE), nullptr);
	EXPECT_EQ(kel_create(c, "outlink/planted", 0644, KEL_OWRITE), nullptr);
	EXPECT_EQ(kel_symlink(c, "x", "outlink/planted"), 0);
	KelAttr a{};
	a.valid = KEL_SETATTR_SIZE;
	EXPECT_EQ(kel_setattr(c, "abs", &a), 0) << "truncated through the link";
	a.valid = KEL_SETATTR_MTIME | KEL_SETATTR_MTIME_SET;
	a.mtime_sec = 1;
	EXPECT_EQ(kel_setattr(c, "abs", &a), 1) << "the link's own time: " << err();
	// A link is stored as given, whatever it names, and read back so.
	EXPECT_EQ(kel_symlink(c, "/etc/passwd", "planted"), 1) << err();
	EXPECT_EQ(fs::read_symlink(kelfs.path("planted")).string(), "/etc/passwd");
	char *t = kel_readlink(c, "up");
	ASSERT_NE(t, nullptr) << err();
	EXPECT_STREQ(t, "../sentinel");
	free(t);
	EXPECT_EQ(kel_getattr(c, "abs", &a), 1) << err();
	EXPECT_EQ(a.mode & S_IFMT, static_cast<uint32_t>(S_IFLNK));
	EXPECT_EQ(kel_remove(c, "abs"), 1) << "the link goes, not what it names: " << err();
	// Links that stay inside open what they name.
	KelCFid *f = kel_open(c, "alias", KEL_OREAD);
	ASSERT_NE(f, nullptr) << err();
	char buf[16] = {};
	EXPECT_EQ(kel_read(f, buf, sizeof buf), 6);
	EXPECT_STREQ(buf, "inside");
	kel_close(f);
	kel_unmount(c);
}

TEST_F(KelfsConfinement, NamesWithSlashOrDotAreRefused)
{
	Raw raw(kelfs.address());
	ASSERT_TRUE(raw.handshake());
	struct {
		std::vector<std::string> names;
	} walks[] = {{{"d/deep"}}, {{"."}}, {{""}}, {{"../sentinel"}}, {{"/etc"}}};
	for (auto &w : walks)
		EXPECT_EQ(ename(raw.rpc(twalk(2, 0, 1, w.names))), "illegal name") << w.names[0];
	// The walk stops at the bad name and reports what it walked.
	Bytes r = raw.rpc(twalk(2, 0, 1, {"d", "./deep"}));
	EXPECT_EQ(rtype(r), Rwalk);
	EXPECT_EQ(r.size(), 7u + 2 + 13) << "one qid";

	for (const char *name : {".", "..", "", "a/b", "../planted"})
		EXPECT_EQ(ename(raw.rpc(tcreate(3, 0, name, 0644, KEL_OWRITE))), "illegal name") << name;
	ASSERT_EQ(rtype(raw.rpc(twalk(4, 0, 1, {"inside"}))), Rwalk);
	EXPECT_EQ(ename(raw.rpc(twstat(5, 1, {.name = "../planted"}))), "illegal name");
	EXPECT_EQ(ename(raw.rpc(twstat(5, 1, {.name = "d/planted"}))), "illegal name");
	EXPECT_EQ(slurp(kelfs.path("inside")), "inside");
}

// ---- Protocol details, on a raw connection ------------------------------------------

class KelfsProtocol : public KelfsTest {
protected:
	void
	SetUp() override
	{
		KelfsTest::SetUp();
		kelfs.put("d/f", "0123456789");
		kelfs.put("d/g", "g");
		start();
		raw = std::make_unique<Raw>(kelfs.address());
		ASSERT_TRUE(raw->ok());
		ASSERT_TRUE(raw->handshake());
	}
	std::unique_ptr<Raw> raw;
};

TEST_F(KelfsProtocol, VersionNegotiation)
{
	struct {
		const char *what;
		Bytes tversion, want;
	} cases[] = {
		{"a larger msize gets ours", hex("13 00 00 00 64 FF FF 00 00 01 00 06 00 \"9P2000\""),
		 hex("13 00 00 00 65 FF FF 00 20 00 00 06 00 \"9P2000\"")},
		{"a smaller msize is kept", hex("13 00 00 00 64 FF FF 00 10 00 00 06 00 \"9P2000\""),
		 hex("13 00 00 00 65 FF FF 00 10 00 00 06 00 \"9P2000\"")},
		{"another dialect of 9P2000 gets 9P2000",
		 hex("15 00 00 00 64 FF FF 00 20 00 00 08 00 \"9P2000.u\""),
		 hex("13 00 00 00 65 FF FF 00 20 00 00 06 00 \"9P2000\"")},
		{"9P2000.L gets 9P2000.L", hex("15 00 00 00 64 FF FF 00 20 00 00 08 00 \"9P2000.L\""),
		 hex("15 00 00 00 65 FF FF 00 20 00 00 08 00 \"9P2000.L\"")},
		{"another version is unknown", hex("13 00 00 00 64 FF FF 00 20 00 00 06 00 \"9P1999\""),
		 hex("14 00 00 00 65 FF FF 00 20 00 00 07 00 \"unknown\"")},
		{"a tiny msize is refused", hex("13 00 00 00 64 FF FF 10 00 00 00 06 00 \"9P2000\""),
		 hex("18 00 00 00 6B FF FF 0F 00 \"msize too small\"")},
		{"a NUL inside the version is unknown",
		 hex("18 00 00 00 64 FF FF 00 20 00 00 0B 00 \"9P2000\" 00 \"junk\""),
		 hex("14 00 00 00 65 FF FF 00 20 00 00 07 00 \"unknown\"")},
	};
	for (auto &c : cases) {
		Raw r(kelfs.address());
		ASSERT_TRUE(r.send(c.tversion)) << c.what;
		auto got = r.recv();
		ASSERT_TRUE(got) << c.what;
		EXPECT_TRUE(same_bytes(*got, c.want)) << c.what;
	}

	// A new Tversion ends the session: fid 0 is gone.
	EXPECT_EQ(rtype(raw->rpc(hex("13 00 00 00 64 FF FF 00 20 00 00 06 00 \"9P2000\""))), Rversion);
	EXPECT_EQ(ename(raw->rpc(tstat(1, 0))), "unknown fid");
	// Before any Tversion nothing else is served.
	Raw fresh(kelfs.address());
	EXPECT_EQ(ename(fresh.rpc(hex("14 00 00 00 68 01 00 00 00 00 00 FF FF FF FF 01 00 \"u\" 00 00"))),
		  "version not negotiated");
}

TEST_F(KelfsProtocol, WalkReturnsTheQidsItWalked)
{
	// All names walked: newfid 1 is d/f.
	Bytes r = raw->rpc(twalk(1, 0, 1, {"d", "f"}));
	ASSERT_EQ(rtype(r), Rwalk) << ename(r);
	ASSERT_EQ(r.size(), 7u + 2 + 2 * 13);
	EXPECT_EQ(r[7], 2);
	EXPECT_EQ(r[9], KEL_QTDIR);
	EXPECT_EQ(r[9 + 13], KEL_QTFILE);
	EXPECT_EQ(statname(raw->rpc(tstat(2, 1))), "f");

	// A failure after the first name: the qids walked, and newfid stays unbound.
	r = raw->rpc(twalk(3, 0, 2, {"d", "nosuch", "x"}));
	ASSERT_EQ(rtype(r), Rwalk) << ename(r);
	EXPECT_EQ(r[7], 1);
	EXPECT_EQ(ename(raw->rpc(tstat(4, 2))), "unknown fid");
	// A file is no directory to walk in.
	r = raw->rpc(twalk(3, 0, 2, {"d", "f", "x"}));
	ASSERT_EQ(rtype(r), Rwalk) << ename(r);
	EXPECT_EQ(r[7], 2);
	// A failure at the first name is an error.
	EXPECT_EQ(ename(raw->rpc(twalk(5, 0, 2, {"nosuch"}))), "file does not exist");
	EXPECT_EQ(ename(raw->rpc(twalk(5, 1, 2, {"x"}))), "not a directory");

	// newfid == fid moves the fid; ".." from the root is the root.
	ASSERT_EQ(rtype(raw->rpc(twalk(6, 0, 3, {}))), Rwalk) << "clone";
	ASSERT_EQ(rtype(raw->rpc(twalk(7, 3, 3, {"d"}))), Rwalk);
	EXPECT_EQ(statname(raw->rpc(tstat(8, 3))), "d");
	r = raw->rpc(twalk(9, 3, 3, {"..", ".."}));
	ASSERT_EQ(rtype(r), Rwalk);
	EXPECT_EQ(Bytes(r.begin() + 9 + 13, r.end()), raw->rootqid);
	EXPECT_EQ(statname(raw->rpc(tstat(10, 3))), "/");

	EXPECT_EQ(ename(raw->rpc(twalk(11, 0, 1, {"d"}))), "fid in use");
	EXPECT_EQ(ename(raw->rpc(twalk(11, 9, 20, {}))), "unknown fid");
	ASSERT_EQ(rtype(raw->rpc(topen(12, 1, KEL_OREAD))), Ropen);
	EXPECT_EQ(ename(raw->rpc(twalk(13, 1, 21, {}))), "cannot walk an open fid");
}

TEST_F(KelfsProtocol, OpenAndCreateRefusals)
{
	ASSERT_EQ(rtype(raw->rpc(twalk(1, 0, 1, {"d"}))), Rwalk);
	EXPECT_EQ(ename(raw->rpc(topen(2, 1, KEL_OWRITE))), "is a directory");
	EXPECT_EQ(ename(raw->rpc(topen(2, 1, KEL_ORDWR))), "is a directory");
	EXPECT_EQ(ename(raw->rpc(topen(2, 1, KEL_OREAD | KEL_OTRUNC))), "is a directory");
	EXPECT_EQ(ename(raw->rpc(tcreate(3, 1, "f", 0644, KEL_OWRITE))), "file exists");
	EXPECT_EQ(ename(raw->rpc(tcreate(3, 1, "nd", KEL_DMDIR | 0755, KEL_OWRITE))), "is a directory");
	EXPECT_FALSE(fs::exists(kelfs.path("d/nd")));
	// Bits the host cannot keep are refused, not dropped.
	for (uint32_t bit : {KEL_DMAPPEND, KEL_DMEXCL, KEL_DMDIR | KEL_DMAPPEND}) {
		EXPECT_EQ(ename(raw->rpc(tcreate(3, 1, "a", bit | 0755, KEL_OREAD))),
			  "append-only and exclusive-use files are not supported")
			<< std::hex << bit;
		EXPECT_FALSE(fs::exists(kelfs.path("d/a")));
	}
	// A FIFO would block whoever opened it: it is refused without being opened.
	ASSERT_EQ(mkfifo(kelfs.path("d/fifo").c_str(), 0644), 0);
	ASSERT_EQ(rtype(raw->rpc(twalk(13, 0, 3, {"d", "fifo"}))), Rwalk);
	for (uint8_t mode : {KEL_OREAD, KEL_OWRITE, KEL_ORDWR})
		EXPECT_EQ(ename(raw->rpc(topen(14, 3, mode))), "not a regular file or directory");

	ASSERT_EQ(rtype(raw->rpc(twalk(4, 0, 2, {"d", "f"}))), Rwalk);
	EXPECT_EQ(ename(raw->rpc(tcreate(5, 2, "x", 0644, KEL_OWRITE))), "not a directory");
	EXPECT_EQ(ename(raw->rpc(tread(6, 2, 0, 10))), "fid not open");
	ASSERT_EQ(rtype(raw->rpc(topen(7, 2, KEL_OREAD))), Ropen);
	EXPECT_EQ(ename(raw->rpc(topen(7, 2, KEL_OREAD))), "fid already open");
	EXPECT_EQ(ename(raw->rpc(twrite(8, 2, 0, "x"))), "file not open for writing");
	EXPECT_EQ(slurp(kelfs.path("d/f")), "0123456789");

	// Tcreate turns the directory fid into the new, open file.
	Bytes r = raw->rpc(tcreate(9, 1, "new", 0640, KEL_ORDWR));
	ASSERT_EQ(rtype(r), Rcreate) << ename(r);
	EXPECT_EQ(rtype(raw->rpc(twrite(10, 1, 0, "abc"))), Rwrite);
	EXPECT_TRUE(
		same_bytes(raw->rpc(tread(11, 1, 1, 100)), hex("0D 00 00 00 75 0B 00 02 00 00 00 \"bc\"")));
	EXPECT_EQ(statname(raw->rpc(tstat(12, 1))), "new");
	EXPECT_EQ(slurp(kelfs.path("d/new")), "abc");
	struct stat st;
	ASSERT_EQ(stat(kelfs.path("d/new").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u) << "no bits beyond those asked";
}

TEST_F(KelfsProtocol, DirectoryReadsFollowTheOffsetRules)
{
	ASSERT_EQ(rtype(raw->rpc(twalk(1, 0, 1, {"d"}))), Rwalk);
	ASSERT_EQ(rtype(raw->rpc(topen(2, 1, KEL_OREAD))), Ropen);
	Bytes all = raw->rpc(tread(3, 1, 0, 8000));
	ASSERT_EQ(rtype(all), Rread) << ename(all);
	uint32_t n = all[7] | all[8] << 8 | all[9] << 16 | all[10] << 24;
	ASSERT_GT(n, 0u);
	// Whole entries only: each begins with its size, and they add up.
	size_t at = 11, entries = 0;
	while (at < all.size()) {
		at += 2 + (all[at] | all[at + 1] << 8);
		entries++;
	}
	EXPECT_EQ(at, all.size());
	EXPECT_EQ(entries, 2u);

	EXPECT_EQ(ename(raw->rpc(tread(4, 1, 5, 8000))), "bad offset in directory read");
	EXPECT_TRUE(same_bytes(raw->rpc(tread(5, 1, n, 8000)), hex("0B 00 00 00 75 05 00 00 00 00 00")))
		<< "the end";
	Bytes again = raw->rpc(tread(6, 1, 0, 8000));
	EXPECT_EQ(again.size(), all.size()) << "offset 0 starts over";

	// A count that holds one entry returns one; the next read continues.
	size_t first = 2 + (all[11] | all[12] << 8);
	Bytes one = raw->rpc(tread(7, 1, 0, static_cast<uint32_t>(first + 1)));
	ASSERT_EQ(rtype(one), Rread) << ename(one);
	EXPECT_EQ(one.size(), 11 + first);
	Bytes two = raw->rpc(tread(8, 1, first, 8000));
	ASSERT_EQ(rtype(two), Rread) << ename(two);
	EXPECT_EQ(one.size() + two.size() - 22, n);
	EXPECT_EQ(ename(raw->rpc(tread(9, 1, 0, 10))), "count too small for a directory entry");
}

TEST_F(KelfsProtocol, WstatChangesWhatItIsAskedTo)
{
	ASSERT_EQ(rtype(raw->rpc(twalk(1, 0, 1, {"d", "f"}))), Rwalk);
	struct stat before;
	ASSERT_EQ(stat(kelfs.path("d/f").c_str(), &before), 0);

	// Nothing set: nothing changes.
	EXPECT_EQ(rtype(raw->rpc(twstat(2, 1, {}))), Rwstat);
	struct stat st;
	ASSERT_EQ(stat(kelfs.path("d/f").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode, before.st_mode);
	EXPECT_EQ(st.st_size, before.st_size);

	EXPECT_EQ(rtype(raw->rpc(twstat(3, 1, {.length = 4}))), Rwstat);
	EXPECT_EQ(rtype(raw->rpc(twstat(4, 1, {.mode = 0600}))), Rwstat);
	EXPECT_EQ(rtype(raw->rpc(twstat(5, 1, {.mtime = 1000000000}))), Rwstat);
	ASSERT_EQ(stat(kelfs.path("d/f").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(st.st_mtime, 1000000000);
	EXPECT_EQ(st.st_size, 4);

	EXPECT_EQ(rtype(raw->rpc(twstat(6, 1, {.name = "h"}))), Rwstat);
	EXPECT_EQ(slurp(kelfs.path("d/h")), "0123");
	EXPECT_FALSE(fs::exists(kelfs.path("d/f")));
	EXPECT_EQ(statname(raw->rpc(tstat(7, 1))), "h") << "the fid follows its file";

	EXPECT_EQ(ename(raw->rpc(twstat(8, 1, {.name = "g"}))), "file exists");
	EXPECT_EQ(slurp(kelfs.path("d/g")), "g");
	// All or nothing: the taken name refuses the changes that came with it too.
	EXPECT_EQ(ename(raw->rpc(twstat(8, 1, {.mode = 0644, .mtime = 5, .length = 0, .name = "g"}))),
		  "file exists");
	ASSERT_EQ(stat(kelfs.path("d/h").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 4);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(st.st_mtime, 1000000000);
	EXPECT_EQ(ename(raw->rpc(twstat(9, 1, {.mode = KEL_DMDIR | 0755}))),
		  "can't change a file's directory bit");
	EXPECT_EQ(ename(raw->rpc(twstat(10, 1, {.uid = "somebody-else"}))), "permission denied");
	EXPECT_EQ(ename(raw->rpc(twstat(10, 1, {.name = std::string("h\0x", 3)}))), "illegal name");
	EXPECT_TRUE(fs::exists(kelfs.path("d/h")));
	// The exported root keeps its name, mode and times; asking for nothing is fine.
	struct stat root;
	ASSERT_EQ(stat(kelfs.root().c_str(), &root), 0);
	for (WstatFields w :
	     {WstatFields{.name = "newroot"}, WstatFields{.mode = KEL_DMDIR}, WstatFields{.mtime = 5}})
		EXPECT_EQ(ename(raw->rpc(twstat(11, 0, w))), "permission denied");
	EXPECT_EQ(rtype(raw->rpc(twstat(11, 0, {}))), Rwstat);
	ASSERT_EQ(stat(kelfs.root().c_str(), &st), 0);
	EXPECT_EQ(st.st_mode, root.st_mode);
	EXPECT_EQ(st.st_mtim.tv_sec, root.st_mtim.tv_sec);

	ASSERT_EQ(rtype(raw->rpc(twalk(12, 0, 2, {"d"}))), Rwalk);
	EXPECT_EQ(ename(raw->rpc(twstat(13, 2, {.length = 10}))), "is a directory");
	EXPECT_EQ(rtype(raw->rpc(twstat(14, 2, {.name = "e"}))), Rwstat);
	EXPECT_TRUE(fs::is_directory(kelfs.path("e")));
}

TEST_F(KelfsProtocol, FlushIsAnsweredAfterTheFlushedReply)
{
	ASSERT_EQ(rtype(raw->rpc(twalk(1, 0, 1, {"d", "f"}))), Rwalk);
	ASSERT_EQ(rtype(raw->rpc(topen(2, 1, KEL_OREAD))), Ropen);
	// A Tread and its Tflush in one write: whichever way the race goes, the
	// Rread (or nothing of it) precedes the Rflush, never follows it.
	for (uint16_t tag = 10; tag < 60; tag += 2) {
		ASSERT_TRUE(raw->send(tread(tag, 1, 0, 100)
				      + frame(Tflush, static_cast<uint16_t>(tag + 1), le16(tag))));
		auto a = raw->recv(), b = raw->recv();
		ASSERT_TRUE(a && b);
		EXPECT_EQ(rtype(*a), Rread);
		EXPECT_EQ(rtag(*a), tag);
		EXPECT_TRUE(same_bytes(*b, frame(Rflush, static_cast<uint16_t>(tag + 1))));
	}
	// A tag that is not in flight: Rflush at once.
	EXPECT_TRUE(same_bytes(raw->rpc(hex("09 00 00 00 6C 07 00 63 00")), hex("07 00 00 00 6D 07 00")));
}

TEST_F(KelfsProtocol, ClosingTheConnectionClunksItsFids)
{
	ASSERT_EQ(rtype(raw->rpc(twalk(1, 0, 1, {"d", "g"}))), Rwalk);
	ASSERT_EQ(rtype(raw->rpc(topen(2, 1, KEL_OREAD | KEL_ORCLOSE))), Ropen);
	raw.reset();
	EXPECT_TRUE(eventually([&] { return !fs::exists(kelfs.path("d/g")); }, 10s)) << "ORCLOSE at the end";
}

// A fid stands for the file it was walked to or opened, not for whatever
// holds its name later: once the file is renamed away and another takes
// the name, neither Topen, Twstat, ORCLOSE nor Tremove touches the newcomer.
TEST_F(KelfsProtocol, AFidSparesAFileThatTookItsName)
{
	ASSERT_EQ(rtype(raw->rpc(twalk(1, 0, 1, {"d", "f"}))), Rwalk);
	ASSERT_EQ(rtype(raw->rpc(topen(2, 1, KEL_OREAD | KEL_ORCLOSE))), Ropen);
	ASSERT_EQ(rtype(raw->rpc(twalk(3, 0, 2, {"d", "g"}))), Rwalk);
	// Renamed through other fids, which follow their files.
	ASSERT_EQ(rtype(raw->rpc(twalk(4, 0, 3, {"d", "f"}))), Rwalk);
	ASSERT_EQ(rtype(raw->rpc(twstat(5, 3, {.name = "f2"}))), Rwstat);
	ASSERT_EQ(rtype(raw->rpc(twalk(6, 0, 4, {"d", "g"}))), Rwalk);
	ASSERT_EQ(rtype(raw->rpc(twstat(7, 4, {.name = "g2"}))), Rwstat);
	ASSERT_TRUE(kelfs.put("d/f", "newcomer f"));
	ASSERT_TRUE(kelfs.put("d/g", "newcomer g"));

	EXPECT_EQ(rtype(raw->rpc(tclunk(8, 1))), Rclunk);
	EXPECT_EQ(slurp(kelfs.path("d/f")), "newcomer f") << "ORCLOSE on an open fid";
	EXPECT_EQ(ename(raw->rpc(topen(9, 2, KEL_ORDWR | KEL_OTRUNC))), "file has been moved or replaced");
	EXPECT_EQ(ename(raw->rpc(twstat(9, 2, {.length = 0}))), "file has been moved or replaced");
	EXPECT_EQ(ename(raw->rpc(frame(Tremove, 9, le32(2)))), "file has been moved or replaced");
	EXPECT_EQ(slurp(kelfs.path("d/g")), "newcomer g") << "Tremove on a walked fid";

	// The fids that followed the renames remove their own files.
	EXPECT_EQ(rtype(raw->rpc(frame(Tremove, 10, le32(3)))), Rremove);
	EXPECT_EQ(rtype(raw->rpc(frame(Tremove, 11, le32(4)))), Rremove);
	EXPECT_EQ(names_in(kelfs.path("d")), (std::set<std::string>{"f", "g"}));
}

// ---- 9P2000.L, users and commits ---------------------------------------------------------

class KelfsDialects : public KelfsTest, public testing::WithParamInterface<bool> {
protected:
	KelClient *
	mountas(const char *uname = nullptr)
	{
		KelMountOpts o{};
		o.version = GetParam() ? KEL_VERSIONL : KEL_VERSION;
		o.uname = uname;
		return kel_mountopts(kelfs.address().c_str(), &o);
	}
};

INSTANTIATE_TEST_SUITE_P(Dialects, KelfsDialects, testing::Values(false, true),
			 [](const testing::TestParamInfo<bool> &i) { return i.param ? "dotl" : "plain"; });

// kel_fsync asks the server to commit (Tfsync, or 9P2000's Twstat of
// nothing); kelfs counts each fsync or fdatasync it makes under -v.
TEST_P(KelfsDialects, FsyncReachesTheDisk)
{
	start();
	KelClient *c = mountas();
	ASSERT_NE(c, nullptr) << err();
	KelCFid *f = kel_create(c, "/synced", 0644, KEL_ORDWR);
	ASSERT_NE(f, nullptr) << err();
	EXPECT_EQ(kel_write(f, "kept", 4), 4);
	EXPECT_EQ(kel_fsync(f), 1) << err();
	EXPECT_EQ(kel_fsync(f), 1) << err();
	EXPECT_EQ(kel_close(f), 1);
	kel_unmount(c);
	EXPECT_TRUE(eventually(
		[&] { return kelfs.log().find(": 2 files committed to disk\n") != std::string::npos; }, 10s))
		<< kelfs.log();
}

// Run as root without -U, each attach is served as the user it names:
// what it makes is that user's, and the kernel checks that user's rights.
TEST_P(KelfsDialects, AsRootEachAttachIsItsUser)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "serving other users takes root";
	struct passwd *pw = getpwnam("nobody");
	if (pw == nullptr || pw->pw_uid == 0 || getpwuid(4242) != nullptr)
		GTEST_SKIP() << "wants a user nobody, and no uid 4242";
	uid_t uid = pw->pw_uid;
	kelfs.put("shared/roots", "root's");
	ASSERT_EQ(::chmod(kelfs.path("shared").c_str(), 01777), 0);
	ASSERT_EQ(::chmod(kelfs.path("shared/roots").c_str(), 0666), 0);
	ASSERT_EQ(::chmod(kelfs.root().c_str(), 0755), 0);
	start({.asusers = true});

	KelClient *c = mountas("nobody");
	ASSERT_NE(c, nullptr) << err();
	KelCFid *f = kel_create(c, "/shared/mine", 0600, KEL_ORDWR);
	ASSERT_NE(f, nullptr) << err();
	kel_close(f);
	struct stat st;
	ASSERT_EQ(::stat(kelfs.path("shared/mine").c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, uid);
	EXPECT_EQ(kel_remove(c, "/shared/roots"), 0) << "root's file, in a sticky directory";
	EXPECT_TRUE(fs::exists(kelfs.path("shared/roots")));
	EXPECT_EQ(kel_create(c, "/rootsdir", 0644, KEL_OWRITE), nullptr) << "a directory root's alone";
	EXPECT_FALSE(fs::exists(kelfs.path("rootsdir")));
	EXPECT_EQ(kel_remove(c, "/shared/mine"), 1) << err();
	kel_unmount(c);

	// Root itself keeps its rights.
	c = mountas("root");
	ASSERT_NE(c, nullptr) << err();
	EXPECT_EQ(kel_remove(c, "/shared/roots"), 1) << err();
	kel_unmount(c);

	// A user the host does not know is refused at attach.
	Raw raw(kelfs.address());
	if (GetParam()) {
		ASSERT_EQ(rtype(raw.rpc(hex("15 00 00 00 64 FF FF 00 20 00 00 08 00 \"9P2000.L\""))),
			  Rversion);
		EXPECT_EQ(ename(raw.rpc(hex(
				  "18 00 00 00 68 01 00 00 00 00 00 FF FF FF FF 01 00 \"u\" 00 00 92 10 00 "
				  "00"))),
			  "EPERM");
	} else {
		ASSERT_EQ(rtype(raw.rpc(hex("13 00 00 00 64 FF FF 00 20 00 00 06 00 \"9P2000\""))), Rversion);
		EXPECT_EQ(ename(raw.rpc(hex(
				  "1F 00 00 00 68 01 00 00 00 00 00 FF FF FF FF 0C 00 \"no-such-user\" 00 "
				  "00"))),
			  "unknown user");
	}

	// With -U every attach is kelfs's own user, whatever it names.
	keltest::Kelfs own;
	ASSERT_TRUE(own.start()) << own.error();
	KelMountOpts o{};
	o.version = GetParam() ? KEL_VERSIONL : KEL_VERSION;
	o.uname = "nobody";
	c = kel_mountopts(own.address().c_str(), &o);
	ASSERT_NE(c, nullptr) << err();
	f = kel_create(c, "/made", 0600, KEL_ORDWR);
	ASSERT_NE(f, nullptr) << err();
	kel_close(f);
	kel_unmount(c);
	ASSERT_EQ(::stat(own.path("made").c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, 0u);
}

// Tversion, then Tattach of fid 0 as uname (on 9P2000.L, as uid by number),
// from a child that runs as uid and gid unless uid is 0: "ok", the
// refusal's text (its errno's name on 9P2000.L), or why the child did not
// say.
std::string
attachfrom(const std::string &address, uid_t uid, gid_t gid, bool dotl, const std::string &uname, uid_t as)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0)
		return std::string("pipe: ") + strerror(errno);
	pid_t pid = fork();
	if (pid < 0) {
		close(p[0]);
		close(p[1]);
		return std::string("fork: ") + strerror(errno);
	}
	if (pid == 0) {
		close(p[0]);
		if (uid != 0
		    && (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0
			|| setresuid(uid, uid, uid) != 0))
			_exit(2);
		Raw raw(address);
		Bytes v = dotl ? str("9P2000.L") : str("9P2000");
		Bytes ta = le32(0) + le32(KEL_NOFID) + str(uname) + str("") + (dotl ? le32(as) : Bytes{});
		std::string said = "no connection";
		if (raw.ok() && rtype(raw.rpc(frame(Tversion, KEL_NOTAG, le32(8192) + v))) != Rversion)
			said = "no Rversion";
		else if (raw.ok()) {
			Bytes r = raw.rpc(frame(Tattach, 1, ta));
			said = rtype(r) == Rattach ? "ok" : ename(r);
		}
		_exit(write(p[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 3);
	}
	close(p[1]);
	std::string said;
	int status = 0;
	auto deadline = Clock::now() + 30s;
	for (;;) {
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			break;
		if (r < 0 && errno != EINTR) {
			close(p[0]);
			return std::string("waitpid: ") + strerror(errno);
		}
		if (Clock::now() >= deadline) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			close(p[0]);
			return "no answer within 30 s";
		}
		std::this_thread::sleep_for(1ms);
	}
	// The child has exited: what it wrote is all in the pipe.
	char buf[512];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof buf)) > 0)
		said.append(buf, static_cast<size_t>(n));
	close(p[0]);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return "the child failed (" + std::to_string(status) + "): " + said;
	return said;
}

// Run as root without -U, a peer attaches as another user only if it is
// root, and as itself; one kelfs cannot tell apart, a tcp peer from
// another host, may not attach at all.
TEST_P(KelfsDialects, AsRootAPeerAttachesAsItselfUnlessRoot)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "serving other users takes root";
	const uid_t nobody = 65534;
	struct passwd *pw = getpwuid(nobody);
	if (pw == nullptr)
		GTEST_SKIP() << "wants a user of uid 65534";
	std::string nobodyname = pw->pw_name;
	gid_t nogroup = pw->pw_gid;
	start({.asusers = true});
	// The other user may connect to the socket (kelfs makes it 0700).
	fs::path sock = kelfs.address().substr(5);
	ASSERT_EQ(::chmod(sock.parent_path().c_str(), 0711), 0);
	ASSERT_EQ(::chmod(sock.c_str(), 0777), 0);
	Kelfs tcp;
	ASSERT_TRUE(tcp.start({.asusers = true, .address = "tcp!127.0.0.1!0"})) << tcp.error();
	bool dotl = GetParam();
	std::string denied =
		dotl ? "EPERM" : "permission denied: a peer other than root may attach only as itself";
	struct Case {
		const char *name;
		std::string address;
		uid_t peer;
		uid_t as;
		std::string want;
	};
	std::vector<Case> cases = {
		{"unix: nobody as itself", kelfs.address(), nobody, nobody, "ok"},
		{"unix: nobody as root", kelfs.address(), nobody, 0, denied},
		{"unix: root as nobody", kelfs.address(), 0, nobody, "ok"},
		{"tcp: nobody as itself", tcp.address(), nobody, nobody, "ok"},
		{"tcp: nobody as root", tcp.address(), nobody, 0, denied},
		{"tcp: root as nobody", tcp.address(), 0, nobody, "ok"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(attachfrom(c.address, c.peer, nogroup, dotl, c.as == 0 ? "root" : nobodyname, c.as),
			  c.want)
			<< c.name;
}

// A 9P2000.L directory entry: qid[13] offset[8] type[1] name[s].
struct Lentry {
	std::string name;
	uint64_t offset;
	uint8_t type;
};

std::vector<Lentry>
lentries(const Bytes &m)
{
	std::vector<Lentry> out;
	if (rtype(m) != Rreaddir)
		return out;
	size_t at = 11;
	while (at + 24 <= m.size()) {
		uint64_t off = 0;
		for (int i = 7; i >= 0; i--)
			off = off << 8 | m[at + 13 + static_cast<size_t>(i)];
		size_t n = m[at + 22] | m[at + 23] << 8;
		out.push_back({std::string(m.begin() + static_cast<long>(at + 24),
					   m.begin() + static_cast<long>(at + 24 + n)),
			       off, m[at + 21]});
		at += 24 + n;
	}
	return out;
}

Bytes
treaddir(uint16_t tag, uint32_t fid, uint64_t offset, uint32_t count)
{
	return frame(Treaddir, tag, le32(fid) + le64(offset) + le32(count));
}

// Entries as Linux lists them, "." and ".." among them; a read resumes at
// any offset an entry gave, and a directory has its length.
TEST_F(KelfsTest, DirectoryListingsResumeExactlyOn9P2000L)
{
	for (const char *n : {"d/a", "d/b", "d/c", "d/e"})
		kelfs.put(n, "x");
	start();
	Raw raw(kelfs.address());
	ASSERT_TRUE(raw.handshake(8192, true));
	ASSERT_EQ(rtype(raw.rpc(twalk(1, 0, 1, {"d"}))), Rwalk);
	ASSERT_EQ(rtype(raw.rpc(frame(Tlopen, 2, le32(1) + le32(0)))), Rlopen);
	auto all = lentries(raw.rpc(treaddir(3, 1, 0, 4096)));
	std::set<std::string> names;
	for (auto &e : all)
		names.insert(e.name);
	EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b", "c", "e"}));
	ASSERT_EQ(all.size(), 6u);
	EXPECT_TRUE(lentries(raw.rpc(treaddir(4, 1, all.back().offset, 4096))).empty()) << "the end";

	// Two entries of one-letter names fit in 50 bytes; each read goes on from the last.
	std::vector<std::string> bytwo;
	uint64_t off = 0;
	for (int i = 0; i < 10; i++) {
		auto part = lentries(raw.rpc(treaddir(5, 1, off, 50)));
		if (part.empty())
			break;
		EXPECT_LE(part.size(), 2u);
		for (auto &e : part)
			bytwo.push_back(e.name);
		off = part.back().offset;
	}
	std::vector<std::string> want;
	for (auto &e : all)
		want.push_back(e.name);
	EXPECT_EQ(bytwo, want);
	// From an earlier entry's offset, again.
	auto again = lentries(raw.rpc(treaddir(6, 1, all[2].offset, 4096)));
	ASSERT_EQ(again.size(), 3u);
	EXPECT_EQ(again[0].name, all[3].name);
	EXPECT_EQ(ename(raw.rpc(treaddir(7, 1, 0, 10))), "EINVAL") << "no entry fits";

	Bytes ga = raw.rpc(frame(Tgetattr, 8, le32(1) + le64(KEL_GETATTR_BASIC)));
	ASSERT_EQ(rtype(ga), Rgetattr) << to_hex(ga);
	struct stat st;
	ASSERT_EQ(::stat(kelfs.path("d").c_str(), &st), 0);
	uint64_t size = 0;
	for (int i = 7; i >= 0; i--)
		size = size << 8 | ga[7 + 8 + 13 + 4 + 4 + 4 + 8 + 8 + static_cast<size_t>(i)];
	EXPECT_EQ(size, static_cast<uint64_t>(st.st_size));
}

Bytes
tlock(uint16_t tag, uint32_t fid, uint8_t type, uint64_t start, uint64_t length)
{
	return frame(Tlock, tag,
		     le32(fid) + Bytes{type} + le32(0) + le64(start) + le64(length) + le32(1) + str("h"));
}

// Record locks belong to each open: another connection's lock is
// answered BLOCKED, at once, and Tgetlock names it.
TEST_F(KelfsTest, LocksAreHeldByEachOpenWithoutWaiting)
{
	kelfs.put("f", "0123456789");
	start();
	Raw a(kelfs.address()), b(kelfs.address());
	for (Raw *r : {&a, &b}) {
		ASSERT_TRUE(r->handshake(8192, true));
		ASSERT_EQ(rtype(r->rpc(twalk(1, 0, 1, {"f"}))), Rwalk);
		ASSERT_EQ(rtype(r->rpc(frame(Tlopen, 2, le32(1) + le32(2)))), Rlopen);
	}
	const Bytes success = frame(Rlock, 3, Bytes{KEL_LOCK_SUCCESS});
	EXPECT_TRUE(same_bytes(a.rpc(tlock(3, 1, KEL_LOCK_WRLCK, 0, 5)), success));
	EXPECT_TRUE(same_bytes(b.rpc(tlock(3, 1, KEL_LOCK_WRLCK, 2, 0)),
			       frame(Rlock, 3, Bytes{KEL_LOCK_BLOCKED})));
	EXPECT_TRUE(same_bytes(b.rpc(tlock(3, 1, KEL_LOCK_RDLCK, 5, 5)), success)) << "beyond a's range";
	Bytes gl = b.rpc(
		frame(Tgetlock, 4, le32(1) + Bytes{KEL_LOCK_WRLCK} + le64(0) + le64(0) + le32(7) + str("h")));
	ASSERT_EQ(rtype(gl), Rgetlock) << to_hex(gl);
	EXPECT_EQ(gl[7], KEL_LOCK_WRLCK);
	EXPECT_TRUE(same_bytes(Bytes(gl.begin() + 8, gl.begin() + 24), le64(0) + le64(5))) << "a's range";
	EXPECT_TRUE(same_bytes(a.rpc(tlock(3, 1, KEL_LOCK_UNLCK, 0, 5)), success));
	EXPECT_TRUE(same_bytes(b.rpc(tlock(3, 1, KEL_LOCK_WRLCK, 0, 5)), success)) << "free once a let go";
	// A clunk lets go of what the open held.
	EXPECT_EQ(rtype(b.rpc(tclunk(5, 1))), Rclunk);
	EXPECT_TRUE(same_bytes(a.rpc(tlock(3, 1, KEL_LOCK_WRLCK, 0, 0)), success));
}

// ---- Hostile input ----------------------------------------------------------------------

// Each case in both dialects: the same bytes where the dialects share a
// layout, the 9P2000.L ones where they differ, and the answer as 9P2000's
// text or 9P2000.L's errno.
class KelfsHostile : public KelfsTest, public testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Dialects, KelfsHostile, testing::Values(false, true),
			 [](const testing::TestParamInfo<bool> &i) { return i.param ? "dotl" : "plain"; });

TEST_P(KelfsHostile, InputNeverStopsTheServer)
{
	const bool dotl = GetParam();
	kelfs.put("f", "still here");
	start();
	Raw bystander(kelfs.address());
	ASSERT_TRUE(bystander.handshake());

	enum Outcome {
		Closed,
		Error
	};
	struct Case {
		const char *what;
		bool handshake;
		Bytes bytes;
		Outcome want;
		const char *text;
		const char *errname = "";
		Bytes lbytes = {}; // on 9P2000.L, when not the same bytes
	} cases[] = {
		{"size 0", true, hex("00 00 00 00"), Closed, ""},
		{"size 3", true, hex("03 00 00 00"), Closed, ""},
		{"size 6: the header cut short", true, hex("06 00 00 00 64 FF"), Closed, ""},
		{"size above msize", true, hex("01 20 00 00 64 FF FF") + Bytes(8186, 0), Closed, ""},
		{"size 4 GiB", true, hex("FF FF FF FF 64 FF FF"), Closed, ""},
		{"size above msize before Tversion", false, hex("01 20 00 00 64 FF FF"), Closed, ""},
		{"a string past the end", true,
		 hex("14 00 00 00 68 02 00 01 00 00 00 FF FF FF FF 00 01 75 00 00"), Closed, ""},
		{"Twrite data past the end", true,
		 hex("18 00 00 00 76 02 00 00 00 00 00 00 00 00 00 00 00 00 00 64 00 00 00 41"), Closed, ""},
		{"bytes after the last field", true, hex("0C 00 00 00 78 02 00 09 00 00 00 FF"), Closed, ""},
		{"Twalk with 17 names", true,
		 hex("44 00 00 00 6E 02 00 00 00 00 00 01 00 00 00 11 00"
		     " 01 00 61 01 00 61 01 00 61 01 00 61 01 00 61 01 00 61 01 00 61 01 00 61"
		     " 01 00 61 01 00 61 01 00 61 01 00 61 01 00 61 01 00 61 01 00 61 01 00 61 01 00 61"),
		 Closed, ""},
		{"unknown type 99", true, hex("07 00 00 00 63 02 00"), Error, "unknown message type",
		 "EOPNOTSUPP"},
		{"type 106", true, hex("07 00 00 00 6A 02 00"), Error, "unknown message type", "EOPNOTSUPP"},
		{"type 255 with a body", true, hex("0A 00 00 00 FF 02 00 01 02 03"), Error,
		 "unknown message type", "EOPNOTSUPP"},
		{"a reply sent to the server", true, hex("07 00 00 00 79 02 00"), Error,
		 "unknown message type", "EOPNOTSUPP"},
		{"the other dialect's request", true,
		 hex("13 00 00 00 18 02 00 00 00 00 00 FF 07 00 00 00 00 00 00"), Error,
		 "unknown message type", "EOPNOTSUPP", hex("0B 00 00 00 7C 02 00 00 00 00 00")},
		{"a fid reused", true, hex("14 00 00 00 68 02 00 00 00 00 00 FF FF FF FF 01 00 75 00 00"),
		 Error, "fid in use", "EBADF",
		 hex("18 00 00 00 68 02 00 00 00 00 00 FF FF FF FF 01 00 75 00 00 FF FF FF FF")},
		{"an unknown fid", true, hex("0B 00 00 00 7C 02 00 07 00 00 00"), Error, "unknown fid",
		 "EBADF", hex("13 00 00 00 18 02 00 07 00 00 00 FF 07 00 00 00 00 00 00")},
		{"a walk name with a NUL", true,
		 hex("1B 00 00 00 6E 02 00 00 00 00 00 05 00 00 00 01 00 08 00 \"nul\" 00 \"tail\""), Error,
		 "illegal name", "EINVAL"},
		{"a create name with a NUL", true,
		 hex("1A 00 00 00 72 02 00 00 00 00 00 08 00 \"nul\" 00 \"tail\" A4 01 00 00 01"), Error,
		 "illegal name", "EINVAL",
		 hex("21 00 00 00 0E 02 00 00 00 00 00 08 00 \"nul\" 00 \"tail\" 42 00 00 00 A4 01 00 00 00 "
		     "00 00 "
		     "00")},
		{"a symlink target with a NUL",
		 true,
		 {},
		 Error,
		 "",
		 "EINVAL",
		 hex("1C 00 00 00 10 02 00 00 00 00 00 03 00 \"nul\" 06 00 \"/et\" 00 \"cc\" 00 00 00 00")},
		{"an attach name with a NUL", true,
		 hex("16 00 00 00 68 02 00 05 00 00 00 FF FF FF FF 03 00 \"u\" 00 \"v\" 00 00"), Error,
		 "illegal name", "EINVAL",
		 hex("1A 00 00 00 68 02 00 05 00 00 00 FF FF FF FF 03 00 \"u\" 00 \"v\" 00 00 FF FF FF FF")},
		{"Tauth", true, hex("10 00 00 00 66 02 00 05 00 00 00 01 00 75 00 00"), Error,
		 "authentication not required", "EOPNOTSUPP",
		 hex("14 00 00 00 66 02 00 05 00 00 00 01 00 75 00 00 FF FF FF FF")},
		{"an attach with an afid", true,
		 hex("14 00 00 00 68 02 00 05 00 00 00 06 00 00 00 01 00 75 00 00"), Error,
		 "authentication not required", "EOPNOTSUPP",
		 hex("18 00 00 00 68 02 00 05 00 00 00 06 00 00 00 01 00 75 00 00 FF FF FF FF")},
		{"a lock of an unknown type",
		 true,
		 {},
		 Error,
		 "",
		 "EINVAL",
		 hex("26 00 00 00 34 02 00 00 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
		     "00 00 "
		     "00 00 00 00 00 00 00")},
		{"an extended attribute",
		 true,
		 {},
		 Error,
		 "",
		 "EOPNOTSUPP",
		 hex("16 00 00 00 1E 02 00 00 00 00 00 05 00 00 00 05 00 \"user.\"")},
		{"a directory read cut short",
		 true,
		 {},
		 Closed,
		 "",
		 "",
		 hex("12 00 00 00 28 02 00 00 00 00 00 00 00 00 00 00 00 00")},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		const Bytes &bytes = dotl && !c.lbytes.empty() ? c.lbytes : c.bytes;
		if (bytes.empty())
			continue; // a case of the other dialect alone
		Raw raw(kelfs.address());
		ASSERT_TRUE(raw.ok());
		if (c.handshake) {
			ASSERT_TRUE(raw.handshake(8192, dotl));
		}
		ASSERT_TRUE(raw.send(bytes) || c.want == Closed);
		if (c.want == Closed) {
			EXPECT_TRUE(raw.closed());
		} else {
			auto r = raw.recv();
			ASSERT_TRUE(r);
			EXPECT_EQ(rtag(*r), 2);
			EXPECT_EQ(ename(*r), dotl ? c.errname : c.text);
			// The connection goes on.
			if (dotl)
				EXPECT_EQ(
					rtype(raw.rpc(hex(
						"13 00 00 00 18 03 00 00 00 00 00 FF 07 00 00 00 00 00 00"))),
					Rgetattr);
			else
				EXPECT_EQ(rtype(raw.rpc(tstat(3, 0))), Rstat);
		}
		ASSERT_EQ(kill(kelfs.pid(), 0), 0) << "the server is gone";
	}

	EXPECT_FALSE(fs::exists(kelfs.path("nul")));
	// Others were served throughout, and new connections still are.
	EXPECT_EQ(statname(bystander.rpc(tstat(9, 0))), "/");
	Mount m(kelfs.address());
	ASSERT_NE(m.c, nullptr) << err();
	EXPECT_EQ(readfile(m.c, "/f"), "still here");
}

// Fids are bounded per connection (-F) and, with what they hold, by the
// server's memory budget (-M); the refusal says which. Each fid is charged
// 256 bytes, so a budget of 1M holds 4096 of them, on all connections.
TEST_F(KelfsTest, FidsAreLimitedAndTheRefusalSaysWhy)
{
	struct {
		std::vector<std::string> opts;
		uint32_t limit; // fids one connection gets
		const char *refusal;
		bool shared; // the limit is the server's: another connection gets none
	} cases[] = {
		{{}, 65536, "", false}, // the default holds a large tree's worth
		{{"-F", "4096"}, 4096, "too many fids: at most 4096 a connection (kelfs -F)", false},
		{{"-M", "1M"}, 4096, "too many fids: kelfs's memory budget (-M) is spent", true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.opts.empty() ? "defaults" : c.opts[0]);
		Kelfs server;
		ASSERT_TRUE(server.start({.extra = c.opts})) << server.error();
		Raw raw(server.address());
		ASSERT_TRUE(raw.handshake());
		// fid 0 and limit-1 clones. Batches keep both sides reading.
		for (uint32_t fid = 1; fid < c.limit; fid += 256) {
			Bytes batch;
			uint32_t end = std::min(fid + 256, c.limit);
			for (uint32_t f = fid; f < end; f++)
				batch = batch + twalk(static_cast<uint16_t>(f % 1000), 0, f, {});
			ASSERT_TRUE(raw.send(batch));
			for (uint32_t f = fid; f < end; f++) {
				auto r = raw.recv();
				ASSERT_TRUE(r) << f;
				ASSERT_EQ(rtype(*r), Rwalk) << f << ": " << ename(*r);
			}
		}
		if (*c.refusal == '\0')
			continue;
		EXPECT_EQ(ename(raw.rpc(twalk(1, 0, c.limit, {}))), c.refusal);
		// A clunk makes room again.
		EXPECT_EQ(rtype(raw.rpc(tclunk(2, 7))), Rclunk);
		EXPECT_EQ(rtype(raw.rpc(twalk(3, 0, c.limit, {}))), Rwalk);
		Raw other(server.address());
		if (c.shared)
			EXPECT_FALSE(other.handshake()) << "no fid left for the attach";
		else
			EXPECT_TRUE(other.handshake()) << "another connection has its own allowance";
		// The budget's fids come back when their connection ends.
		raw.hangup();
		EXPECT_TRUE(eventually([&] { return Raw(server.address()).handshake(); }, 10s));
		EXPECT_EQ(server.stop(), 0) << server.log();
	}
}

// An open directory holds a stream of some 32 KiB: it counts in the
// budget too, so a budget of 1M holds a few dozen, and a clunk gives room
// back.
TEST_F(KelfsTest, OpenDirectoriesCountInTheBudget)
{
	start({.extra = {"-M", "1M"}});
	Raw raw(kelfs.address());
	ASSERT_TRUE(raw.handshake());
	std::string why;
	uint32_t fid = 1;
	for (; fid < 100 && why.empty(); fid++) {
		ASSERT_EQ(rtype(raw.rpc(twalk(1, 0, fid, {}))), Rwalk) << fid;
		Bytes r = raw.rpc(topen(2, fid, KEL_OREAD));
		if (rtype(r) != Ropen)
			why = ename(r);
	}
	EXPECT_EQ(why, "too many fids: kelfs's memory budget (-M) is spent on open directories");
	EXPECT_GT(fid, 10u) << "a few dozen fit";
	EXPECT_EQ(rtype(raw.rpc(tclunk(3, 1))), Rclunk);
	EXPECT_EQ(rtype(raw.rpc(topen(4, fid - 1, KEL_OREAD))), Ropen) << "the clunk gave its room back";
}

// The server's resident memory in KiB, now ("VmRSS:") or at its peak
// ("VmHWM:"), from /proc/<pid>/status; -1 if unknown.
long
rss_kib(pid_t pid, const std::string &which = "VmRSS:")
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/status");
	std::string key;
	long v;
	while (f >> key) {
		if (key == which && f >> v)
			return v;
		f.ignore(1 << 16, '\n');
	}
	return -1;
}

// The sanitizers' allocators hold freed memory back, so resident size says
// nothing there; LeakSanitizer checks what is kept for good instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssMeans = false;
#else
constexpr bool kRssMeans = true;
#endif

// "connection N from ...: M messages, closed: ..." lines in the log: the message counts.
std::vector<unsigned long>
closedcounts(const std::string &log)
{
	std::vector<unsigned long> counts;
	size_t at = 0;
	while ((at = log.find(" messages, closed: ", at)) != std::string::npos) {
		size_t start = log.rfind(": ", at - 1);
		counts.push_back(std::stoul(log.substr(start + 2, at - start - 2)));
		at++;
	}
	return counts;
}

// What a hostile client sends is not kept: replies sent as requests are
// dropped undecoded, and clients that queue a large backlog and hang up
// take their work with them. The largest msize does not make each
// connection cost that much.
TEST_P(KelfsHostile, ClientsDoNotGrowTheServer)
{
	const bool dotl = GetParam();
	kelfs.put("f", pattern(1 << 20, 3));
	start({.msize = 16 << 20});
	Raw bystander(kelfs.address());
	ASSERT_TRUE(bystander.handshake());
	long before = rss_kib(kelfs.pid());
	ASSERT_GT(before, 0);

	// 5000 Rerrors of 8000 bytes each, before any Tversion.
	{
		Raw raw(kelfs.address());
		Bytes rerror = frame(Rerror, 1, str(std::string(8000, 'e')));
		Bytes burst;
		for (int i = 0; i < 50; i++)
			burst = burst + rerror;
		Background reader([&] {
			for (int i = 0; i < 5000; i++) {
				auto r = raw.recv();
				ASSERT_TRUE(r) << i;
				ASSERT_EQ(ename(*r), "unknown message type");
			}
		});
		for (int i = 0; i < 100; i++)
			ASSERT_TRUE(raw.send(burst)) << i;
		ASSERT_TRUE(reader.join(60s));
		EXPECT_TRUE(raw.handshake(8192, dotl)) << "the connection goes on";
	}
	long afterreplies = rss_kib(kelfs.pid());

	// Eight clients queue 20,000 reads each, of 8 KiB (answered at once)
	// and of 1 MiB (at the workers), and hang up unread.
	long peak = rss_kib(kelfs.pid(), "VmHWM:");
	Bytes backlog;
	for (int i = 0; i < 20000; i++) {
		Bytes t = tread(static_cast<uint16_t>(i), 1, 0, i % 2 ? 8192 : 1 << 20);
		backlog.insert(backlog.end(), t.begin(), t.end());
	}
	for (int c = 0; c < 8; c++) {
		Raw raw(kelfs.address());
		ASSERT_TRUE(raw.handshake(1 << 21, dotl));
		ASSERT_EQ(rtype(raw.rpc(twalk(1, 0, 1, {"f"}))), Rwalk);
		if (dotl)
			ASSERT_EQ(rtype(raw.rpc(frame(Tlopen, 2, le32(1) + le32(0)))), Rlopen);
		else
			ASSERT_EQ(rtype(raw.rpc(topen(2, 1, KEL_OREAD))), Ropen);
		// The server stops reading long before the end, so the send blocks.
		// Given a moment to fill up, the client hangs up; the peak is
		// checked below (a slow machine only makes it lower).
		Background sender([&] { raw.send(backlog); }, [&] { raw.hangup(); });
		eventually([&] { return sender.done(); }, 300ms);
		raw.hangup();
		ASSERT_TRUE(sender.join(10s));
	}
	ASSERT_TRUE(eventually([&] { return closedcounts(kelfs.log()).size() == 9; }, 30s)) << kelfs.log();
	for (unsigned long n : closedcounts(kelfs.log()))
		EXPECT_LT(n, 20000u) << "a broken connection stops reading";
	EXPECT_EQ(statname(bystander.rpc(tstat(9, 0))), "/");
	long after = rss_kib(kelfs.pid()), afterpeak = rss_kib(kelfs.pid(), "VmHWM:");
	if (kRssMeans) {
		EXPECT_LT(afterreplies - before, 16 * 1024) << "KiB kept after the Rerrors";
		EXPECT_LT(after - before, 64 * 1024) << "KiB kept after the backlogs";
		EXPECT_LT(afterpeak - peak, 96 * 1024) << "KiB more at the peak, during the backlogs";
	}
}

// -c bounds the connections at once and -t closes those that idle or stall
// mid-message, so that neither kind can lock others out for ever.
TEST_P(KelfsHostile, IdleAndHalfSentConnectionsMakeWay)
{
	start({.extra = {"-c", "2", "-t", "4"}});
	Raw idle(kelfs.address()), halfsent(kelfs.address());
	ASSERT_TRUE(idle.handshake(8192, GetParam()));
	ASSERT_TRUE(halfsent.send(hex("13 00 00 00 64 FF FF 00 20")));
	Raw third(kelfs.address());
	EXPECT_TRUE(third.closed()) << "one too many";
	EXPECT_NE(kelfs.log().find("refused: too many connections"), std::string::npos) << kelfs.log();

	EXPECT_TRUE(idle.closed(15s));
	EXPECT_TRUE(halfsent.closed(15s));
	EXPECT_TRUE(eventually([&] { return Raw(kelfs.address()).handshake(); }, 10s)) << kelfs.log();
	// A connection's line is written after its socket is closed, and one
	// freed slot is enough for the handshake above: wait for both lines.
	for (const char *why : {"closed: idle", "closed: message not finished in time"})
		EXPECT_TRUE(eventually([&] { return kelfs.log().find(why) != std::string::npos; }, 10s))
			<< why << "\n"
			<< kelfs.log();
}

// Sizes and durations in the syntax kel and kelfuse read too: -t below a
// second, -m and -M with their units.
TEST_F(KelfsTest, SizesAndDurationsTakeTheirUnits)
{
	start({.extra = {"-m", "64K", "-M", "1G", "-t", "300ms"}});
	KelClient *c = kel_mountmsize(kelfs.address().c_str(), 1 << 20);
	ASSERT_NE(c, nullptr) << err();
	EXPECT_EQ(c->msize, 65536u);
	kel_unmount(c);
	Raw idle(kelfs.address());
	ASSERT_TRUE(idle.handshake());
	EXPECT_TRUE(idle.closed(15s));
	EXPECT_TRUE(eventually([&] { return kelfs.log().find("closed: idle") != std::string::npos; }, 10s))
		<< kelfs.log();
}

// ---- Memory under large messages ---------------------------------------------------

constexpr uint32_t kBigMsize = 16 << 20;
constexpr uint32_t kBigCount = kBigMsize - KEL_IOHDRSZ; // a Twrite or Rread that fills msize
constexpr long kAllowanceKiB = 48 * 1024;               // what kelfs holds besides its large messages

// True when r is an Rread of exactly these bytes.
testing::AssertionResult
isrread(const std::optional<Bytes> &r, std::string_view want)
{
	if (!r)
		return testing::AssertionFailure() << "no reply";
	if (rtype(*r) != Rread || r->size() < 11)
		return testing::AssertionFailure() << "not an Rread: " << ename(*r);
	if (r->size() - 11 != want.size() || memcmp(r->data() + 11, want.data(), want.size()) != 0)
		return testing::AssertionFailure()
		       << r->size() - 11 << " bytes, not the " << want.size() << " written";
	return testing::AssertionSuccess();
}

// True when the host file holds exactly these bytes; compared a chunk at a time.
bool
holds(const std::string &path, std::string_view want)
{
	std::ifstream f(path, std::ios::binary);
	std::vector<char> buf(1 << 20);
	size_t at = 0;
	while (f) {
		f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
		auto n = static_cast<size_t>(f.gcount());
		if (at + n > want.size() || memcmp(buf.data(), want.data() + at, n) != 0)
			return false;
		at += n;
	}
	return at == want.size();
}

// Connections each write two messages of 16 MiB to a file of their own
// (and, in one case, read them back with two of 16 MiB). The budget is
// all that bounds kelfs's memory then: a smaller one makes connections
// wait their turn, one smaller than a message has them served one at a
// time, and the memory goes back once they are done.
TEST_F(KelfsTest, LargeMessagesStayWithinTheBudget)
{
	struct {
		const char *budget;
		long budgetkib; // what it may hold: the budget, or one message larger than it
		int conns;
		bool readback;
	} cases[] = {
		{"256M", 256 * 1024, 16, false},
		{"48M", 48 * 1024, 6, false}, // two blocks at once: most connections wait
		{"1M", 16 * 1024, 3, true},   // each message, and each reply, alone
	};
	const std::string data = pattern(2 * size_t{kBigCount}, 11);
	for (auto &c : cases) {
		SCOPED_TRACE(std::string("-M ") + c.budget);
		Kelfs server;
		ASSERT_TRUE(server.start({.msize = kBigMsize, .extra = {"-M", c.budget}})) << server.error();
		Raw bystander(server.address());
		ASSERT_TRUE(bystander.handshake());
		long before = rss_kib(server.pid());
		ASSERT_GT(before, 0);

		std::vector<std::unique_ptr<Raw>> raws;
		std::vector<std::unique_ptr<Background>> clients;
		for (int i = 0; i < c.conns; i++) {
			raws.push_back(std::make_unique<Raw>(server.address()));
			Raw &raw = *raws.back();
			std::string name = "w" + std::to_string(i);
			clients.push_back(std::make_unique<Background>(
				[&raw, &data, name, readback = c.readback] {
					ASSERT_TRUE(raw.handshake(kBigMsize));
					// fid 1 is made the new file, fid 2 reads it.
					ASSERT_EQ(rtype(raw.rpc(twalk(1, 0, 1, {}))), Rwalk);
					ASSERT_EQ(rtype(raw.rpc(tcreate(2, 1, name, 0644, KEL_OWRITE))),
						  Rcreate);
					for (uint32_t k = 0; k < 2; k++)
						ASSERT_TRUE(raw.send(twritehead(static_cast<uint16_t>(3 + k),
										1, uint64_t{k} * kBigCount,
										kBigCount))
							    && raw.send(data.data() + size_t{k} * kBigCount,
									kBigCount));
					for (int k = 0; k < 2; k++) {
						auto r = raw.recv(60s);
						ASSERT_TRUE(r) << name;
						ASSERT_EQ(*r, frame(Rwrite, rtag(*r), le32(kBigCount)))
							<< ename(*r);
					}
					if (!readback)
						return;
					ASSERT_EQ(rtype(raw.rpc(twalk(5, 0, 2, {name}))), Rwalk);
					ASSERT_EQ(rtype(raw.rpc(topen(6, 2, KEL_OREAD))), Ropen);
					for (uint32_t k = 0; k < 2; k++) {
						ASSERT_TRUE(raw.send(
							tread(7, 2, uint64_t{k} * kBigCount, kBigCount)));
						EXPECT_TRUE(
							isrread(raw.recv(60s),
								std::string_view(data).substr(
									k * size_t{kBigCount}, kBigCount)))
							<< name << " read back " << k;
					}
				},
				[&raw] { raw.hangup(); }));
		}
		for (auto &b : clients)
			EXPECT_TRUE(b->join(120s));
		for (int i = 0; i < c.conns; i++)
			EXPECT_TRUE(holds(server.path("w" + std::to_string(i)), data)) << "w" << i;
		long peak = rss_kib(server.pid(), "VmHWM:");
		raws.clear();
		// For the record, as the bounds below are loose.
		std::cout << "[ budget   ] -M " << c.budget << ", " << c.conns << " connections: peak "
			  << peak << " KiB, before the load " << before << " KiB\n";
		if (kRssMeans) {
			EXPECT_LT(peak, c.budgetkib + kAllowanceKiB) << "KiB at the peak";
			long now = -1;
			EXPECT_TRUE(eventually(
				[&] {
					now = rss_kib(server.pid());
					return now - before < 64 * 1024;
				},
				20s))
				<< "KiB resident " << now << ", before the load " << before;
		}
		EXPECT_EQ(statname(bystander.rpc(tstat(9, 0))), "/");
		EXPECT_EQ(server.stop(), 0) << server.log();
	}
}

// A client that stops half way through a large message holds its block
// until -t closes the connection; a writer waiting for the room then goes on.
TEST_F(KelfsTest, AHalfSentMessageHoldsTheBudgetOnlyUntilTheTimeout)
{
	start({.msize = kBigMsize, .extra = {"-M", "16M", "-t", "3"}});
	const std::string data = pattern(kBigCount, 12);
	Raw stalled(kelfs.address()), writer(kelfs.address());
	ASSERT_TRUE(stalled.handshake(kBigMsize));
	ASSERT_TRUE(writer.handshake(kBigMsize));
	ASSERT_EQ(rtype(writer.rpc(tcreate(1, 0, "f", 0644, KEL_OWRITE))), Rcreate);
	ASSERT_EQ(rtype(stalled.rpc(tcreate(1, 0, "g", 0644, KEL_OWRITE))), Rcreate);
	// kelfs starts the clock of the half-sent message once its first bytes
	// arrive, so after this point. Half of the message is more than the
	// socket buffers hold, so once it is sent kelfs has taken the block.
	auto stallbegun = Clock::now();
	ASSERT_TRUE(stalled.send(twritehead(2, 0, 0, kBigCount)) && stalled.send(data.data(), kBigCount / 2));

	Background send(
		[&] { writer.send(twritehead(2, 0, 0, kBigCount)) && writer.send(data.data(), kBigCount); },
		[&] { writer.hangup(); });
	auto r = writer.recv(30s);
	ASSERT_TRUE(r) << kelfs.log();
	EXPECT_EQ(*r, frame(Rwrite, 2, le32(kBigCount))) << ename(*r);
	auto served = Clock::now();
	EXPECT_TRUE(send.join(10s));
	// The block was the stalled client's until -t ended its connection: the
	// writer cannot have been served before then. (The end of the stalled
	// connection may reach this side after the writer's reply does.)
	EXPECT_GE(served - stallbegun, 3s)
		<< "the writer was served while the half-sent message held the budget";
	EXPECT_TRUE(stalled.closed(10s));
	EXPECT_TRUE(eventually(
		[&] { return kelfs.log().find("closed: message not finished in time") != std::string::npos; },
		10s))
		<< kelfs.log();
	EXPECT_TRUE(holds(kelfs.path("f"), data));
}

TEST_F(KelfsTest, ManyRequestsInFlightAreAllAnswered)
{
	kelfs.put("f", pattern(100, 9));
	start();
	Raw raw(kelfs.address());
	ASSERT_TRUE(raw.handshake());
	ASSERT_EQ(rtype(raw.rpc(twalk(1, 0, 1, {"f"}))), Rwalk);
	ASSERT_EQ(rtype(raw.rpc(topen(2, 1, KEL_OREAD))), Ropen);
	// Far more than the server takes at once: it stops reading, then catches up.
	Bytes burst;
	const int n = 1000;
	for (int i = 0; i < n; i++)
		burst = burst + tread(static_cast<uint16_t>(i), 1, static_cast<uint64_t>(i % 100), 1);
	Background sender([&] { EXPECT_TRUE(raw.send(burst)); });
	std::set<uint16_t> tags;
	for (int i = 0; i < n; i++) {
		auto r = raw.recv();
		ASSERT_TRUE(r) << i;
		ASSERT_TRUE(same_bytes(
			*r, frame(Rread, rtag(*r),
				  le32(1) + Bytes{static_cast<uint8_t>(pattern(100, 9)[rtag(*r) % 100])})));
		tags.insert(rtag(*r));
	}
	EXPECT_EQ(tags.size(), static_cast<size_t>(n));
	EXPECT_TRUE(sender.join());
}

// Each connection needs threads; when the system has none to give, that
// connection is refused and the server goes on.
TEST_F(KelfsTest, NoThreadForAConnectionRefusesOnlyThatOne)
{
#ifdef KEL_SANITIZED
	GTEST_SKIP() << "the sanitizers' own mappings do not fit under an address-space limit";
#endif
	start();
	Raw first(kelfs.address());
	ASSERT_TRUE(first.handshake());
	// Little address space to spare: a few more threads' stacks and no more.
	auto status = slurp("/proc/" + std::to_string(kelfs.pid()) + "/status");
	ASSERT_TRUE(status && status->find("VmSize:") != std::string::npos);
	rlim_t vm = std::stoull(status->substr(status->find("VmSize:") + 7)) * 1024;
	rlimit lim{vm + (64u << 20), vm + (64u << 20)};
	ASSERT_EQ(prlimit(kelfs.pid(), RLIMIT_AS, &lim, nullptr), 0) << strerror(errno);

	std::vector<std::unique_ptr<Raw>> more;
	bool refused = false;
	while (!refused && more.size() < 300) {
		more.push_back(std::make_unique<Raw>(kelfs.address()));
		refused = !more.back()->handshake();
	}
	EXPECT_TRUE(refused);
	ASSERT_EQ(kill(kelfs.pid(), 0), 0) << kelfs.log();
	EXPECT_EQ(statname(first.rpc(tstat(2, 0))), "/");
	more.clear();
	EXPECT_TRUE(eventually([&] { return Raw(kelfs.address()).handshake(); }, 10s))
		<< "served again once they end";
}

// ---- Many threads, one connection ----------------------------------------------------

TEST_F(KelfsTest, TwentyFiveThreadsShareOneConnection)
{
	const int nfiles = 5, nthreads = 25, rounds = 8;
	std::vector<std::string> contents;
	for (int i = 0; i < nfiles; i++) {
		contents.push_back(pattern(20000 + 3000 * static_cast<size_t>(i), static_cast<unsigned>(i)));
		// Built with append: g++ 12 at -O3 takes "f" + to_string(i) for an overlapping copy.
		kelfs.put(std::string("f").append(std::to_string(i)), contents.back());
	}
	start();
	Mount m(kelfs.address());
	ASSERT_NE(m.c, nullptr) << err();

	std::atomic<int> failures{0};
	Crowd crowd;
	for (int t = 0; t < nthreads; t++) {
		crowd.threads.emplace_back([&, t] {
			int i = t % nfiles;
			std::string path = "/f" + std::to_string(i);
			for (int r = 0; r < rounds; r++) {
				std::string why;
				auto got = readfile(m.c, path.c_str(), &why);
				if (got != contents[static_cast<size_t>(i)]) {
					ADD_FAILURE() << "thread " << t << " read " << path << ": "
						      << (got ? "wrong bytes" : why);
					failures++;
				}
				Stat *s = kel_stat(m.c, path.c_str());
				if (s == nullptr || s->length != contents[static_cast<size_t>(i)].size()
				    || std::string(s->name) != path.substr(1)) {
					ADD_FAILURE() << "thread " << t << " stat " << path << ": "
						      << (s ? "wrong entry" : err());
					failures++;
				}
				if (s != nullptr) {
					kel_freestat(s);
					free(s);
				}
			}
			crowd.done();
		});
	}
	crowd.join(60s, m.c, kelfs);
	EXPECT_EQ(failures.load(), 0);
}

// kelfs stops reading a connection while its replies wait to be read: a
// client that lets a request still waiting to write hold the reading role
// stalls. Half the threads write and half read a full iounit each.
TEST_F(KelfsTest, TwoHundredThreadsWriteAndReadOneConnection)
{
	const int nthreads = 200, rounds = 3;
	const size_t chunk = 8168;
	const std::string readable = pattern(chunk * nthreads / 2, 9);
	kelfs.put("r", readable);
	kelfs.put("w", "");
	start();
	Mount m(kelfs.address());
	ASSERT_NE(m.c, nullptr) << err();

	std::atomic<int> failures{0};
	Crowd crowd;
	for (int t = 0; t < nthreads; t++) {
		crowd.threads.emplace_back([&, t] {
			bool writer = t % 2 == 0;
			size_t slot = static_cast<size_t>(t / 2);
			int64_t off = static_cast<int64_t>(slot * chunk);
			KelCFid *f = kel_open(m.c, writer ? "w" : "r", writer ? KEL_OWRITE : KEL_OREAD);
			std::string mine = pattern(chunk, static_cast<unsigned>(t));
			std::string buf(chunk, '\0');
			for (int r = 0; f != nullptr && r < rounds; r++) {
				int32_t n = writer ? kel_pwrite(f, mine.data(), chunk, off)
						   : kel_pread(f, buf.data(), chunk, off);
				if (n != static_cast<int32_t>(chunk)
				    || (!writer && buf != readable.substr(slot * chunk, chunk))) {
					ADD_FAILURE() << "thread " << t << ": " << n << " " << err();
					failures++;
					break;
				}
			}
			if (f == nullptr || !kel_close(f)) {
				ADD_FAILURE() << "thread " << t << ": " << err();
				failures++;
			}
			crowd.done();
		});
	}
	crowd.join(90s, m.c, kelfs);
	EXPECT_EQ(failures.load(), 0);
	auto written = slurp(kelfs.path("w"));
	ASSERT_TRUE(written);
	ASSERT_EQ(written->size(), chunk * nthreads / 2);
	for (int t = 0; t < nthreads; t += 2)
		EXPECT_EQ(written->substr(static_cast<size_t>(t / 2) * chunk, chunk),
			  pattern(chunk, static_cast<unsigned>(t)))
			<< "slot of thread " << t;
}

// ---- The program ------------------------------------------------------------------------

TEST_F(KelfsTest, StopsCleanlyOnSigterm)
{
	start();
	std::string sock = kelfs.address().substr(5);
	ASSERT_TRUE(fs::exists(sock));
	Mount m(kelfs.address());
	ASSERT_NE(m.c, nullptr) << err();
	Raw idle(kelfs.address());
	ASSERT_TRUE(idle.handshake());

	EXPECT_EQ(kelfs.stop(), 0) << kelfs.log();
	EXPECT_FALSE(fs::exists(sock)) << "the socket file is removed";
	EXPECT_TRUE(idle.closed());
	EXPECT_EQ(kel_stat(m.c, "/"), nullptr);
	EXPECT_NE(kelfs.log().find("kelfs: connection"), std::string::npos) << "-v: one line per connection";
}

TEST_F(KelfsTest, RefusesBadArguments)
{
	kelfs.put("plainfile", "x");
	start(); // holds its socket: announcing there again fails
	std::string sockdir = kelfs.dir() + "/nosuchdir/sock";
	struct {
		std::vector<std::string> args;
		const char *text; // in what it prints
	} cases[] = {
		{{},
		 "usage: kelfs [-w] [-v] [-U] [-m msize] [-c conns] [-t duration] [-M bytes] [-F fids] [-a "
		 "address] "
		 "root"},
		{{"-x", kelfs.root()}, "usage:"},
		{{kelfs.root(), "extra"}, "usage:"},
		{{"-m", "10", kelfs.root()}, "kelfs: -m 10: out of range: want 256 to 16M\nusage:"},
		{{"-m", "16777217", kelfs.root()}, "kelfs: -m 16777217: out of range: want 256 to 16M"},
		{{"-c", "0", kelfs.root()}, "kelfs: -c 0: out of range: want 1 to 65536"},
		{{"-t", "soon", kelfs.root()}, "kelfs: -t soon: not a duration"},
		{{"-t", "0.5ms", kelfs.root()}, "kelfs: -t 0.5ms: finer than a millisecond"},
		{{"-m", "lots", kelfs.root()}, "kelfs: -m lots: not a size"},
		{{"-M", "lots", kelfs.root()}, "kelfs: -M lots: not a size"},
		{{"-M", "1000", kelfs.root()}, "kelfs: -M 1000: out of range: want 1M to 1024G"},
		{{"-M", "2048G", kelfs.root()}, "kelfs: -M 2048G: out of range: want 1M to 1024G"},
		{{"-M", "64MB", kelfs.root()}, "kelfs: -M 64MB: not a size"},
		{{"-F", "0", kelfs.root()}, "kelfs: -F 0: out of range: want 1 to 16777216"},
		{{"-F", "1K", kelfs.root()}, "kelfs: -F 1K: not a number"},
		{{"-a", "unix!" + sockdir, kelfs.dir() + "/nosuch"}, "nosuch"},
		{{"-a", "unix!" + sockdir, kelfs.path("plainfile")}, "plainfile: Not a directory"},
		{{"-a", "bogus!where", kelfs.root()}, "unsupported address type"},
		{{"-a", "unix!" + sockdir, kelfs.root()}, "announce unix!"},
		// A live server's socket is not taken over.
		{{"-a", kelfs.address(), kelfs.root()}, "announce unix!"},
	};
	for (auto &c : cases) {
		keltest::Ran r = keltest::run(KELFS_BIN, c.args);
		std::string all, printed = r.out + r.err;
		for (auto &a : c.args)
			all += a + " ";
		EXPECT_GT(r.status, 0) << all << r;
		EXPECT_NE(printed.find(c.text), std::string::npos) << all << "printed: " << printed;
	}
	EXPECT_FALSE(fs::exists(kelfs.dir() + "/nosuchdir"));
	for (const char *help : {"-h", "--help"}) {
		keltest::Ran r = keltest::run(KELFS_BIN, {help});
		EXPECT_EQ(r.status, 0) << help << r;
		EXPECT_EQ(r.out.rfind("usage: kelfs", 0), 0u) << help << r;
		// One line an option.
		for (const char *opt :
		     {"\n  -a address", "\n  -w ", "\n  -v ", "\n  -U ", "\n  -m msize", "\n  -c conns",
		      "\n  -t duration", "\n  -M bytes", "\n  -F fids", "\n  -h, --help", "\n  --version"})
			EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
	}
	keltest::Ran v = keltest::run(KELFS_BIN, {"--version"});
	EXPECT_EQ(v.status, 0) << v;
	EXPECT_EQ(v.out, "kelfs " + std::string(KEL_PROJECT_VERSION) + "\n");
	// The one that is running is untouched.
	Mount m(kelfs.address());
	EXPECT_NE(m.c, nullptr) << err();
}

} // namespace
