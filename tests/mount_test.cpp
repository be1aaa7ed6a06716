// The mount against a scripted server: the version exchange and the attach,
// the handshakes it refuses, the proposed msize, and dofcall's check that a
// reply answers its request.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "../libkel/mount.h"
#include "client_fixture.h"
#include "kel.h"
#include "kelfs_runner.h"

namespace {

using namespace kelclient;

// The single-threaded default, taken before the test environment puts the
// POSIX table in its place.
KelThread *const kDefaultTable = kel_thread;

// ---- Mount ------------------------------------------------------------------------------

// Unmount clunks the root fid, and then hangs up.
TEST_F(ClientTest, MountAgreesOnMsizeAndUnmountClunksTheRoot)
{
	EXPECT_EQ(c->msize, 8192u);
	EXPECT_EQ(c->rmsg.size, 8192u);
	EXPECT_EQ(c->wmsg.size, 8192u);
	EXPECT_EQ(c->lastfid, 1u);
	EXPECT_EQ(c->mintag, 0);
	EXPECT_EQ(c->maxtag, 255);
	serve(peer, [&] { kel_unmount(c); }, {{kTclunkRoot, clunked()}});
	c = nullptr;
	EXPECT_TRUE(peer.expect_eof());
}

// Another root on the same connection: a Tattach of a new fid, which
// kel_close clunks; a refusal leaves no fid behind.
TEST_F(ClientTest, AttachIsAnotherRoot)
{
	serve(peer, [&] { f = kel_attach(c, "bob", 1001, "/srv"); },
	      {{hex("1A 00 00 00 68 00 00 02 00 00 00 FF FF FF FF 03 00 \"bob\" 04 00 \"/srv\""),
		[](uint16_t t) { return rattach(t, q(9, KEL_QTDIR)); }}});
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->fid, 2u);
	EXPECT_EQ(f->qid.path, 9u);
	EXPECT_EQ(f->qid.type, KEL_QTDIR);
	KelCFid *g = reinterpret_cast<KelCFid *>(1);
	std::string text;
	serve(peer,
	      [&] {
		      g = kel_attach(c, nullptr, 0, nullptr);
		      text = errtext();
	      },
	      {{hex("13 00 00 00 68 00 00 03 00 00 00 FF FF FF FF 00 00 00 00"), failed("no such user")}});
	EXPECT_EQ(g, nullptr);
	EXPECT_EQ(text, "no such user");
	EXPECT_EQ(c->lastfid, 2u) << "the refused attach left its fid number behind";
	EXPECT_EQ(kel_attach(nullptr, "bob", 0, ""), nullptr);
	EXPECT_STREQ(kel_errbuf(), "bad handle");
}

// A server that does not answer the clunk holds unmount up for the mount's
// timeout at most; one that has gone, not at all. The error text the
// caller had stays.
TEST(Mount, UnmountWaitsForTheClunkAtMostTheTimeout)
{
	setenv("USER", "glenda", 1);
	for (bool gone : {false, true}) {
		SCOPED_TRACE(gone ? "server gone" : "server silent");
		ScriptedPeer peer;
		KelClient *c = mount(peer);
		ASSERT_NE(c, nullptr);
		ASSERT_EQ(kel_settimeout(c, 50), 0);
		if (gone)
			peer.close();
		std::string text;
		Background bye(
			[&] {
				kel_werrstr("the caller's");
				kel_unmount(c);
				text = errtext();
			},
			[&] { peer.close(); });
		if (!gone) {
			auto req = peer.recv();
			ASSERT_TRUE(req);
			EXPECT_TRUE(same_bytes(*req, retag(kTclunkRoot, tag_of(*req))));
		}
		EXPECT_TRUE(bye.join());
		EXPECT_EQ(text, "the caller's");
	}
}

TEST(Mount, SmallerMsizeSizesTheBuffers)
{
	setenv("USER", "glenda", 1);
	ScriptedPeer peer;
	KelClient *c = mount(peer, 4096);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->msize, 4096u);
	EXPECT_EQ(c->rmsg.size, 4096u);
	EXPECT_EQ(c->wmsg.size, 4096u);
	unmount(peer, c);
}

// Every refused handshake closes the descriptor and leaves the reason.
TEST(Mount, RefusedHandshakes)
{
	setenv("USER", "glenda", 1);
	const Reply attached = [](uint16_t t) { return rattach(t, q(1, KEL_QTDIR)); };
	struct Case {
		const char *name;
		std::vector<Step> steps;
		const char *text;
	} cases[] = {
		{"msize 8193",
		 {{kTversion, [](uint16_t t) { return rversion(t, 8193, "9P2000"); }}},
		 "bad 9P version response"},
		{"msize 24",
		 {{kTversion, [](uint16_t t) { return rversion(t, 24, "9P2000"); }}},
		 "bad 9P version response"},
		{"9P2000.u",
		 {{kTversion, [](uint16_t t) { return rversion(t, 8192, "9P2000.u"); }}},
		 "bad 9P version response"},
		{"9P200",
		 {{kTversion, [](uint16_t t) { return rversion(t, 8192, "9P200"); }}},
		 "bad 9P version response"},
		{"9P2000.L to a 9P2000 proposal",
		 {{kTversion, [](uint16_t t) { return rversion(t, 8192, "9P2000.L"); }}},
		 "bad 9P version response"},
		{"Rerror to Tversion",
		 {{kTversion, failed("unknown version")}},
		 "bad 9P version response: unknown version"},
		{"Rlerror to Tversion",
		 {{kTversion, [](uint16_t t) { return frame(Rlerror, t, le32(EREMOTEIO)); }}},
		 "bad 9P version response: Remote I/O error"},
		{"Rerror to Tattach",
		 {{kTversion, [](uint16_t t) { return rversion(t, 8192, "9P2000"); }},
		  {kTattach, failed("no such user")}},
		 "no such user"},
		{"Rattach to Tversion",
		 {{kTversion, attached}},
		 "bad 9P version response: received mismatched fcall"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		ScriptedPeer peer;
		int fd = peer.take();
		KelClient *c = reinterpret_cast<KelClient *>(1);
		std::string text;
		serve(
			peer,
			[&] {
				c = kel_mountfd(fd);
				text = errtext();
			},
			k.steps);
		EXPECT_EQ(c, nullptr);
		EXPECT_EQ(text, k.text);
		EXPECT_TRUE(closed(fd));
		EXPECT_TRUE(peer.expect_eof());
	}
}

TEST(Mount, MsizeOutOfRangeIsRefusedBeforeDialing)
{
	for (uint32_t msize : {0u, 24u, (16u << 20) + 1}) {
		SCOPED_TRACE(msize);
		EXPECT_EQ(kel_mountmsize("unix!/nonexistent/kel.sock", msize), nullptr);
		EXPECT_STREQ(kel_errbuf(), "msize out of range");
	}
}

// The proposal goes out as asked, and the server's smaller answer is what
// the client then uses for its buffers and its reads.
TEST(Mount, ProposedMsizeMeetsTheServersAnswer)
{
	keltest::Kelfs fs;
	std::string content(200000, 'x');
	for (size_t i = 0; i < content.size(); i++)
		content[i] = static_cast<char>('a' + i % 26);
	ASSERT_TRUE(fs.put("big", content));
	keltest::KelfsOptions opt;
	opt.writable = false;
	opt.msize = 65536;
	ASSERT_TRUE(fs.start(opt)) << fs.error();
	struct {
		uint32_t propose, agreed;
	} cases[] = {{1u << 20, 65536}, {65536, 65536}, {4096, 4096}};
	for (auto k : cases) {
		SCOPED_TRACE(k.propose);
		KelClient *c = kel_mountmsize(fs.address().c_str(), k.propose);
		ASSERT_NE(c, nullptr) << kel_errbuf();
		EXPECT_EQ(c->msize, k.agreed);
		KelCFid *f = kel_open(c, "big", KEL_OREAD);
		ASSERT_NE(f, nullptr) << kel_errbuf();
		EXPECT_EQ(f->iounit, k.agreed - KEL_IOHDRSZ);
		std::string got(content.size(), '\0');
		EXPECT_EQ(kel_pread(f, got.data(), static_cast<int32_t>(got.size()), 0),
			  static_cast<int32_t>(content.size()));
		EXPECT_TRUE(got == content);
		EXPECT_EQ(kel_close(f), 1);
		kel_unmount(c);
	}
}

TEST(Mount, AttachesAsTheLoginNameWithoutUser)
{
	const char *saved = std::getenv("USER");
	std::string keep = saved ? saved : "";
	unsetenv("USER");
	struct passwd *pw = getpwuid(geteuid());
	std::string name = pw != nullptr ? pw->pw_name : "none";
	Bytes tattach = le32(static_cast<uint32_t>(4 + 1 + 2 + 4 + 4 + 2 + name.size() + 2))
			+ hex("68 00 00 01 00 00 00 FF FF FF FF") + str(name) + hex("00 00");

	ScriptedPeer peer;
	int fd = peer.take();
	KelClient *c = nullptr;
	serve(peer, [&] { c = kel_mountfd(fd); },
	      {{kTversion, [](uint16_t t) { return rversion(t, 8192, "9P2000"); }},
	       {tattach, [](uint16_t t) { return rattach(t, q(1, KEL_QTDIR)); }}});
	EXPECT_NE(c, nullptr);
	unmount(peer, c);
	if (saved != nullptr)
		setenv("USER", keep.c_str(), 1);
}

TEST(Mount, LockThatCannotBePreparedFailsTheMount)
{
	ScriptedPeer peer;
	int fd = peer.take();
	FailingInit fail(0);
	KelClient *c = kel_mountfd(fd);
	EXPECT_EQ(c, nullptr);
	EXPECT_STREQ(kel_errbuf(), "can't initialise lock");
	EXPECT_TRUE(closed(fd));
	EXPECT_FALSE(peer.recv()) << "a failed mount sent a message";
}

// ---- Mount options and the mount's deadline ---------------------------------------

using Clock = std::chrono::steady_clock;

// A tcp socket listening on a free loopback port, with a backlog of
// backlog; what connects is accepted only when the test says so.
struct Listener {
	int fd = -1;
	std::string address;
	explicit Listener(int backlog = 8)
	{
		fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof sa;
		if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), len) < 0 || listen(fd, backlog) < 0
		    || getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) < 0) {
			ADD_FAILURE() << "cannot listen on loopback";
			return;
		}
		address = "tcp!127.0.0.1!" + std::to_string(ntohs(sa.sin_port));
	}
	~Listener()
	{
		if (fd >= 0)
			close(fd);
	}
	// A connection accepted within 5 s, or -1.
	int
	take()
	{
		pollfd p{fd, POLLIN, 0};
		return poll(&p, 1, 5000) == 1 ? accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
	}
};

// One whole framed message from fd within 5 s.
std::optional<Bytes>
recvframe(int fd)
{
	auto until = Clock::now() + 5s;
	Bytes m(4);
	if (!read_full(fd, m.data(), 4, until))
		return std::nullopt;
	uint32_t size = m[0] | m[1] << 8 | m[2] << 16 | static_cast<uint32_t>(m[3]) << 24;
	if (size < 7 || size > 65536)
		return std::nullopt;
	m.resize(size);
	if (!read_full(fd, m.data() + 4, size - 4, until))
		return std::nullopt;
	return m;
}

bool
sendall(int fd, const Bytes &b)
{
	return write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
}

// Waits up to 5 s for the client to close its end, discarding what it sends.
bool
awaiteof(int fd)
{
	auto until = Clock::now() + 5s;
	uint8_t buf[256];
	while (wait_readable(fd, until)) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			return n == 0 || errno == ECONNRESET;
	}
	return false;
}

// msize, uname and aname go out in the Tversion and the Tattach as given.
TEST(Mountopts, OptionsReachTheServer)
{
	Listener l;
	ASSERT_GE(l.fd, 0);
	Background server([&] {
		int fd = l.take();
		ASSERT_GE(fd, 0);
		auto tv = recvframe(fd);
		ASSERT_TRUE(tv);
		EXPECT_TRUE(same_bytes(*tv, hex("13 00 00 00 64 FF FF 00 00 01 00 06 00 \"9P2000\"")));
		ASSERT_TRUE(sendall(fd, rversion(KEL_NOTAG, 32768, "9P2000")));
		auto ta = recvframe(fd);
		ASSERT_TRUE(ta);
		EXPECT_TRUE(same_bytes(
			*ta, retag(hex("1C 00 00 00 68 00 00 01 00 00 00 FF FF FF FF 05 00 \"alice\" "
				       "04 00 \"/srv\""),
				   tag_of(*ta))));
		ASSERT_TRUE(sendall(fd, rattach(tag_of(*ta), q(1, KEL_QTDIR))));
		auto tc = recvframe(fd);
		ASSERT_TRUE(tc);
		EXPECT_TRUE(same_bytes(*tc, retag(kTclunkRoot, tag_of(*tc))));
		ASSERT_TRUE(sendall(fd, rclunk(tag_of(*tc))));
		EXPECT_TRUE(awaiteof(fd));
		close(fd);
	});
	KelMountOpts o{};
	o.msize = 65536;
	o.uname = "alice";
	o.aname = "/srv";
	o.version = KEL_VERSION;
	o.timeout = 5000;
	KelClient *c = kel_mountopts(l.address.c_str(), &o);
	ASSERT_NE(c, nullptr) << kel_errbuf();
	EXPECT_EQ(c->msize, 32768u);
	kel_unmount(c);
	EXPECT_TRUE(server.join());
}

TEST(Mountopts, RefusesWhatCannotBeProposed)
{
	KelMountOpts o{};
	o.msize = 24;
	EXPECT_EQ(kel_mountopts("unix!/nonexistent/kel.sock", &o), nullptr);
	EXPECT_STREQ(kel_errbuf(), "msize out of range");
	o = KelMountOpts{};
	o.timeout = -1;
	EXPECT_EQ(kel_mountopts("unix!/nonexistent/kel.sock", &o), nullptr);
	EXPECT_STREQ(kel_errbuf(), "negative timeout");
	// No options is every default: the dial is tried, and fails here.
	EXPECT_EQ(kel_mountopts("unix!/nonexistent/kel.sock", nullptr), nullptr);
	EXPECT_STREQ(kel_errbuf(), "No such file or directory");
}

// A server that stops answering at any step of the mount fails it with
// "timed out" well within twice the timeout, instead of hanging.
TEST(Mountopts, SilentServersTimeOut)
{
	struct Case {
		const char *name;
		bool version; // answers the Tversion
	} cases[] = {{"never answers Tversion", false}, {"never answers Tattach", true}};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		Listener l;
		ASSERT_GE(l.fd, 0);
		Background server([&] {
			int fd = l.take();
			ASSERT_GE(fd, 0);
			auto tv = recvframe(fd);
			ASSERT_TRUE(tv);
			if (k.version) {
				EXPECT_TRUE(sendall(fd, rversion(KEL_NOTAG, 8192, "9P2000")));
			}
			EXPECT_TRUE(awaiteof(fd));
			close(fd);
		});
		KelMountOpts o{};
		o.timeout = 300;
		auto start = Clock::now();
		KelClient *c = kel_mountopts(l.address.c_str(), &o);
		auto took = Clock::now() - start;
		EXPECT_EQ(c, nullptr);
		EXPECT_STREQ(kel_errbuf(), "timed out");
		EXPECT_LT(took, 1500ms);
		EXPECT_TRUE(server.join());
	}
}

// A listener whose queue is full leaves a connect pending: the connect
// itself is bounded. (Should the system complete it anyway, the Tversion
// is what times out; either way the mount ends in time.)
TEST(Mountopts, ConnectToAFullListenerTimesOut)
{
	Listener l(0);
	ASSERT_GE(l.fd, 0);
	std::vector<int> fill;
	sockaddr_in sa{};
	socklen_t len = sizeof sa;
	ASSERT_EQ(getsockname(l.fd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
	for (int i = 0; i < 4; i++) {
		int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		ASSERT_GE(s, 0);
		connect(s, reinterpret_cast<sockaddr *>(&sa), len);
		fill.push_back(s);
	}
	KelMountOpts o{};
	o.timeout = 300;
	auto start = Clock::now();
	KelClient *c = kel_mountopts(l.address.c_str(), &o);
	auto took = Clock::now() - start;
	EXPECT_EQ(c, nullptr);
	EXPECT_STREQ(kel_errbuf(), "timed out");
	EXPECT_LT(took, 1500ms);
	for (int s : fill)
		close(s);
}

// ---- The single-threaded table's check -----------------------------------------------------

// A second thread inside the library on one client under the default table
// stops the program with a line that says what was missed, instead of
// racing silently.
void
twothreads()
{
	kel_thread = kDefaultTable;
	setenv("USER", "glenda", 1);
	ScriptedPeer peer;
	KelClient *c = mount(peer);
	if (c == nullptr)
		std::_Exit(3);
	Background first([&] { kel_stat(c, "a"); }, [&] { peer.close(); });
	if (!peer.recv()) // the first call is inside, waiting for its reply
		std::_Exit(4);
	kel_stat(c, "b");
	std::_Exit(5);
}

TEST(DefaultTable, TwoThreadsOnOneClientStopTheProgram)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(twothreads(), testing::KilledBySignal(SIGABRT),
		    "libkel: two threads at once; call kel_pthread_init\\(\\) first");
}

// One thread at a time, and a call made from inside another (kel_print
// writes with kel_write), pass the check.
TEST(DefaultTable, OneThreadAtATimePasses)
{
	KelThread *saved = kel_thread;
	kel_thread = kDefaultTable;
	setenv("USER", "glenda", 1);
	{
		ScriptedPeer peer;
		KelClient *c = mount(peer);
		ASSERT_NE(c, nullptr);
		KelCFid *f = nullptr;
		serve(peer, [&] { f = kel_open(c, "a", KEL_OWRITE); },
		      {{kTwalkA, walked({q(0x61)})}, {kTopenW, opened(0)}});
		ASSERT_NE(f, nullptr);
		int32_t n = 0;
		serve(peer, [&] { n = kel_print(f, "%d", 42); },
		      {{hex("19 00 00 00 76 00 00 02 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 34 32"),
			wrote(2)}});
		EXPECT_EQ(n, 2);
		int ok = 0;
		serve(peer, [&] { ok = kel_close(f); }, {{kTclunk, clunked()}});
		EXPECT_EQ(ok, 1);
		unmount(peer, c);
	}
	kel_thread = saved;
}

TEST_F(ClientTest, DofcallRefusesAReplyOfTheWrongType)
{
	Fcall tx{};
	tx.type = Tclunk;
	tx.fid = 2;
	int ok = 1;
	std::string text;
	serve(peer,
	      [&] {
		      ok = kel::dofcall(c, &tx);
		      text = errtext();
	      },
	      {{kTclunk, read_back(bytes("x"))}});
	EXPECT_EQ(ok, 0);
	EXPECT_EQ(text, "received mismatched fcall");
	EXPECT_EQ(tx.type, Tclunk) << "the request record was changed";
	EXPECT_EQ(tx.fid, 2u);
}

// ---- Dialects ---------------------------------------------------------------------------

const Bytes kTversionL = hex("15 00 00 00 64 FF FF 00 20 00 00 08 00 \"9P2000.L\"");

Reply
answers(const char *version)
{
	return [=](uint16_t t) { return rversion(t, 8192, version); };
}

// Tattach in 9P2000.L: fid 1, no afid, "glenda", "", then n_uname.
Bytes
tattachl(uint32_t uid)
{
	return hex("1D 00 00 00 68 00 00 01 00 00 00 FF FF FF FF 06 00 \"glenda\" 00 00") + le32(uid);
}

// Proposing 9P2000.L: the dialect is what the server accepts, and a server
// that does not know 9P2000.L is asked again, on the same connection, for
// 9P2000; the Tattach then takes that dialect's form.
TEST(Mount, DialectIsWhatTheServerAccepts)
{
	setenv("USER", "glenda", 1);
	const Reply attached = [](uint16_t t) { return rattach(t, q(1, KEL_QTDIR)); };
	struct Case {
		const char *name;
		const char *propose;
		std::vector<Step> steps;
		const char *dialect; // null: the mount fails with text
		const char *text;
	} cases[] = {
		{"9P2000.L accepted",
		 KEL_VERSIONL,
		 {{kTversionL, answers("9P2000.L")}, {tattachl(geteuid()), attached}},
		 "9P2000.L",
		 nullptr},
		{"answered 9P2000",
		 KEL_VERSIONL,
		 {{kTversionL, answers("9P2000")}, {kTattach, attached}},
		 "9P2000",
		 nullptr},
		{"unknown, then 9P2000",
		 KEL_VERSIONL,
		 {{kTversionL, answers("unknown")}, {kTversion, answers("9P2000")}, {kTattach, attached}},
		 "9P2000",
		 nullptr},
		{"unknown twice",
		 KEL_VERSIONL,
		 {{kTversionL, answers("unknown")}, {kTversion, answers("unknown")}},
		 nullptr,
		 "bad 9P version response"},
		{"9P2000 answered 9P2000.L",
		 KEL_VERSION,
		 {{kTversion, answers("9P2000.L")}},
		 nullptr,
		 "bad 9P version response"},
		{"9P2000 answered unknown",
		 KEL_VERSION,
		 {{kTversion, answers("unknown")}},
		 nullptr,
		 "bad 9P version response"},
		{"the default is 9P2000.L",
		 nullptr,
		 {{kTversionL, answers("9P2000.L")}, {tattachl(geteuid()), attached}},
		 "9P2000.L",
		 nullptr},
		{"9P2000.L refused, then 9P2000",
		 KEL_VERSIONL,
		 {{kTversionL, failed("unknown version")},
		  {kTversion, answers("9P2000")},
		  {kTattach, attached}},
		 "9P2000",
		 nullptr},
		{"both refused",
		 KEL_VERSIONL,
		 {{kTversionL, failed("unknown version")}, {kTversion, failed("go away")}},
		 nullptr,
		 "bad 9P version response: go away"},
		{"9P2000.L answered 9P2000.u",
		 KEL_VERSIONL,
		 {{kTversionL, answers("9P2000.u")}},
		 nullptr,
		 "bad 9P version response"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		ScriptedPeer peer;
		int fd = peer.take();
		KelMountOpts opts{};
		opts.version = k.propose;
		KelClient *c = nullptr;
		std::string text;
		serve(
			peer,
			[&] {
				c = kel::mountopts(fd, &opts);
				text = errtext();
			},
			k.steps);
		if (k.dialect != nullptr) {
			ASSERT_NE(c, nullptr) << text;
			EXPECT_STREQ(kel_version(c), k.dialect);
			unmount(peer, c);
		} else {
			EXPECT_EQ(c, nullptr);
			EXPECT_EQ(text, k.text);
			EXPECT_TRUE(closed(fd));
		}
	}
}

// n_uname is the uid that uname names, else the effective uid.
TEST(Mount, NumericUserFollowsUname)
{
	struct passwd *pw = getpwnam("daemon");
	if (pw == nullptr)
		GTEST_SKIP() << "no user daemon here";
	uint32_t daemon = pw->pw_uid;
	struct {
		const char *uname;
		uint32_t uid;
	} cases[] = {{"daemon", daemon}, {"no-such-user-kel", static_cast<uint32_t>(geteuid())}};
	for (auto k : cases) {
		SCOPED_TRACE(k.uname);
		ScriptedPeer peer;
		int fd = peer.take();
		KelMountOpts opts{};
		opts.version = KEL_VERSIONL;
		opts.uname = k.uname;
		Bytes tattach = le32(static_cast<uint32_t>(4 + 1 + 2 + 4 + 4 + 2 + strlen(k.uname) + 2 + 4))
				+ hex("68 00 00 01 00 00 00 FF FF FF FF") + str(k.uname) + hex("00 00")
				+ le32(k.uid);
		KelClient *c = nullptr;
		serve(peer, [&] { c = kel::mountopts(fd, &opts); },
		      {{kTversionL, answers("9P2000.L")},
		       {tattach, [](uint16_t t) { return rattach(t, q(1, KEL_QTDIR)); }}});
		ASSERT_NE(c, nullptr);
		unmount(peer, c);
	}
}

TEST(Mount, UnsupportedVersionIsRefusedBeforeDialing)
{
	KelMountOpts opts{};
	opts.version = "9P2000.u";
	EXPECT_EQ(kel_mountopts("unix!/nonexistent/kel.sock", &opts), nullptr);
	EXPECT_STREQ(kel_errbuf(), "unsupported 9P version: 9P2000.u");
}

// kelfs speaks only 9P2000: a mount proposing 9P2000.L falls back to it
// and works as any other.
// kelfs speaks the dialect it is asked for.
TEST(Mount, KelfsAgreesEitherDialect)
{
	keltest::Kelfs fs;
	ASSERT_TRUE(fs.put("hello", "hello, world\n"));
	ASSERT_TRUE(fs.start()) << fs.error();
	for (const char *version : {KEL_VERSIONL, KEL_VERSION}) {
		SCOPED_TRACE(version);
		KelMountOpts opts{};
		opts.version = version;
		KelClient *c = kel_mountopts(fs.address().c_str(), &opts);
		ASSERT_NE(c, nullptr) << kel_errbuf();
		EXPECT_STREQ(kel_version(c), version);
		KelCFid *f = kel_open(c, "hello", KEL_OREAD);
		ASSERT_NE(f, nullptr) << kel_errbuf();
		char buf[64] = {};
		EXPECT_EQ(kel_read(f, buf, sizeof buf), 13);
		EXPECT_STREQ(buf, "hello, world\n");
		EXPECT_EQ(kel_close(f), 1);
		EXPECT_EQ(kel_open(c, "missing", KEL_OREAD), nullptr);
		EXPECT_EQ(kel_errno(), ENOENT) << kel_errbuf();
		kel_unmount(c);
	}
}

} // namespace
