// client_fixture.h: a client mounted over the scripted peer, for the tests
// of the mount, the fid pool and the file operations.
//
// Requests are checked byte for byte (tag aside, which the multiplexer
// chooses); the server side answers with replies built from literal layouts.
// ClientTest mounts in SetUp (as "glenda", msize 8192) and clunks f and
// unmounts in TearDown.
#ifndef KEL_TEST_CLIENT_FIXTURE_H
#define KEL_TEST_CLIENT_FIXTURE_H

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "kel.h"
#include "peer.h"
#include "perturb.h"

namespace kelclient {

using namespace kelpeer;

class PthreadTable : public testing::Environment {
	void
	SetUp() override
	{
		ASSERT_EQ(kel_pthread_init(), 0);
	}
};
inline testing::Environment *const pthread_env = testing::AddGlobalTestEnvironment(new PthreadTable);

// ---- Requests, written out from the wire layout ---------------------------------

// Tversion tag FFFF msize 8192 "9P2000".
inline const Bytes kTversion = hex("13 00 00 00 64 FF FF 00 20 00 00 06 00 \"9P2000\"");
// Tattach fid 1 afid NOFID uname "glenda" aname "".
inline const Bytes kTattach = hex("19 00 00 00 68 00 00 01 00 00 00 FF FF FF FF 06 00 \"glenda\" 00 00");
// Twalk fid 1 newfid 2, with no names, with "a", with "d", with "a" "b".
inline const Bytes kTwalk = hex("11 00 00 00 6E 00 00 01 00 00 00 02 00 00 00 00 00");
inline const Bytes kTwalkA = hex("14 00 00 00 6E 00 00 01 00 00 00 02 00 00 00 01 00 01 00 61");
inline const Bytes kTwalkD = hex("14 00 00 00 6E 00 00 01 00 00 00 02 00 00 00 01 00 01 00 64");
inline const Bytes kTwalkAB = hex("17 00 00 00 6E 00 00 01 00 00 00 02 00 00 00 02 00 01 00 61 01 00 62");
// Topen fid 2 with OREAD, OWRITE, ORDWR.
inline const Bytes kTopenR = hex("0C 00 00 00 70 00 00 02 00 00 00 00");
inline const Bytes kTopenW = hex("0C 00 00 00 70 00 00 02 00 00 00 01");
inline const Bytes kTopenRW = hex("0C 00 00 00 70 00 00 02 00 00 00 02");
// Tcreate fid 2 "a" perm 0644 mode OWRITE.
inline const Bytes kTcreateA = hex("13 00 00 00 72 00 00 02 00 00 00 01 00 61 A4 01 00 00 01");
inline const Bytes kTclunk = hex("0B 00 00 00 78 00 00 02 00 00 00");
// Tclunk of the root fid, 1, which unmount sends.
inline const Bytes kTclunkRoot = hex("0B 00 00 00 78 00 00 01 00 00 00");
inline const Bytes kTremove = hex("0B 00 00 00 7A 00 00 02 00 00 00");
inline const Bytes kTstat = hex("0B 00 00 00 7C 00 00 02 00 00 00");

inline Qid
q(uint64_t path, uint8_t type = KEL_QTFILE)
{
	Qid x{};
	x.type = type;
	x.version = 7;
	x.path = path;
	return x;
}

// ---- Playing the server -------------------------------------------------------------

using Reply = std::function<Bytes(uint16_t)>;

struct Step {
	Bytes want;  // the request, with any tag
	Reply reply; // the answer, given the request's tag
};

inline Reply
walked(std::vector<Qid> qids)
{
	return [=](uint16_t t) { return rwalk(t, qids); };
}
inline Reply
opened(uint32_t iounit)
{
	return [=](uint16_t t) { return ropen(t, q(0x61), iounit); };
}
inline Reply
created(uint32_t iounit)
{
	return [=](uint16_t t) { return rcreate(t, q(0x62), iounit); };
}
inline Reply
failed(std::string ename)
{
	return [=](uint16_t t) { return rerror(t, ename); };
}
inline Reply
clunked()
{
	return [](uint16_t t) { return rclunk(t); };
}
inline Reply
removed()
{
	return [](uint16_t t) { return rremove(t); };
}
inline Reply
read_back(Bytes data)
{
	return [=](uint16_t t) { return rread(t, data); };
}
inline Reply
wrote(uint32_t n)
{
	return [=](uint16_t t) { return rwrite(t, n); };
}

// Runs call on a client thread while the test answers its requests, one
// step each; afterwards nothing more may have been sent. Should a request
// not come or not be answerable, the peer hangs up so the call returns.
inline void
serve(ScriptedPeer &peer, std::function<void()> call, const std::vector<Step> &steps)
{
	Background client(std::move(call));
	for (size_t i = 0; i < steps.size(); i++) {
		auto req = peer.recv();
		if (!req) {
			ADD_FAILURE() << "request " << i << " never came";
			peer.close();
			break;
		}
		EXPECT_TRUE(same_bytes(*req, retag(steps[i].want, tag_of(*req)))) << "request " << i;
		if (!peer.send(steps[i].reply(tag_of(*req)))) {
			ADD_FAILURE() << "could not answer request " << i;
			peer.close();
			break;
		}
	}
	ASSERT_TRUE(client.join());
	EXPECT_TRUE(peer.quiet(0ms)) << "the client sent more than expected";
}

inline std::string
errtext()
{
	return kel_errbuf();
}

// Mounts over the peer, answering the Tversion with (msize, version).
inline KelClient *
mount(ScriptedPeer &peer, uint32_t msize = 8192)
{
	KelClient *c = nullptr;
	int fd = peer.take();
	serve(peer, [&] { c = kel_mountfd(fd); },
	      {{kTversion, [=](uint16_t t) { return rversion(t, msize, "9P2000"); }},
	       {kTattach, [](uint16_t t) { return rattach(t, q(1, KEL_QTDIR)); }}});
	return c;
}

// Unmounts c over the peer, answering the Tclunk of the root fid that
// kel_unmount sends while the connection stands; a connection already gone
// sends none. Anything else the client sends fails the test.
inline void
unmount(ScriptedPeer &peer, KelClient *c)
{
	Background bye([&] { kel_unmount(c); }, [&] { peer.close(); });
	bool clunked = false;
	while (!bye.done()) {
		auto req = peer.recv(20ms);
		if (!req)
			continue;
		EXPECT_FALSE(clunked) << "a second request at unmount";
		EXPECT_TRUE(same_bytes(*req, retag(kTclunkRoot, tag_of(*req))));
		peer.send(rclunk(tag_of(*req)));
		clunked = true;
	}
	EXPECT_TRUE(bye.join());
}

// True when fd no longer names an open descriptor.
inline bool
closed(int fd)
{
	return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

class ClientTest : public testing::Test {
protected:
	void
	SetUp() override
	{
		setenv("USER", "glenda", 1);
		c = mount(peer);
		ASSERT_NE(c, nullptr);
	}
	void
	TearDown() override
	{
		if (f != nullptr) {
			int ok = 0;
			serve(peer, [&] { ok = kel_close(f); }, {{kTclunk, clunked()}});
			EXPECT_EQ(ok, 1);
		}
		if (c != nullptr)
			unmount(peer, c);
	}

	// Opens "a" as fid 2 with the given mode and Ropen iounit.
	KelCFid *
	open_a(uint8_t mode, uint32_t iounit)
	{
		const Bytes &topen = mode == KEL_OREAD ? kTopenR : mode == KEL_OWRITE ? kTopenW : kTopenRW;
		KelCFid *h = nullptr;
		serve(peer, [&] { h = kel_open(c, "a", mode); },
		      {{kTwalkA, walked({q(0x61)})}, {topen, opened(iounit)}});
		return h;
	}

	ScriptedPeer peer;
	KelClient *c = nullptr;
	KelCFid *f = nullptr; // closed by TearDown
};

// ClientTest run once under each thread table of its parameter (kAllTables),
// so that a race between callers shows in a few runs.
class TabledClientTest : public ClientTest, public testing::WithParamInterface<Table> {
protected:
	void
	SetUp() override
	{
		use_table(GetParam());
		ClientTest::SetUp();
	}
	void
	TearDown() override
	{
		ClientTest::TearDown();
		use_table(Table::posix);
	}
};

// ---- A table whose n-th initmutex fails ----------------------------------------------

inline std::atomic<int> mutexes_left{0};
inline KelThread failing_table;

inline int
failing_initmutex(KelMutex *m)
{
	if (mutexes_left.fetch_sub(1) <= 0)
		return 1;
	return posix_table()->initmutex(m);
}

// Installs the POSIX table with an initmutex that succeeds n more times.
class FailingInit {
public:
	explicit FailingInit(int n) : saved_(kel_thread)
	{
		failing_table = *posix_table();
		failing_table.initmutex = failing_initmutex;
		mutexes_left = n;
		kel_thread = &failing_table;
	}
	~FailingInit() { kel_thread = saved_; }

private:
	KelThread *saved_;
};

} // namespace kelclient

#endif
