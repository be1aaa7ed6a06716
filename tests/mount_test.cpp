// The mount against a scripted server: the version exchange and the attach,
// the handshakes it refuses, the proposed msize, and dofcall's check that a
// reply answers its request.
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../libkel/mount.h"
#include "client_fixture.h"
#include "kel.h"
#include "kelfs_runner.h"

namespace {

using namespace kelclient;

// ---- Mount ------------------------------------------------------------------------------

TEST_F(ClientTest, MountAgreesOnMsizeAndUnmountSendsNothing)
{
	EXPECT_EQ(c->msize, 8192u);
	EXPECT_EQ(c->rmsg.size, 8192u);
	EXPECT_EQ(c->wmsg.size, 8192u);
	EXPECT_EQ(c->lastfid, 1u);
	EXPECT_EQ(c->mintag, 0);
	EXPECT_EQ(c->maxtag, 255);
	kel_unmount(c);
	c = nullptr;
	EXPECT_FALSE(peer.recv()) << "unmount sent a message";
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
	kel_unmount(c);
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
		{"Rerror to Tversion", {{kTversion, failed("unknown version")}}, "unknown version"},
		{"Rerror to Tattach",
		 {{kTversion, [](uint16_t t) { return rversion(t, 8192, "9P2000"); }},
		  {kTattach, failed("no such user")}},
		 "no such user"},
		{"Rattach to Tversion", {{kTversion, attached}}, "received mismatched fcall"},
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
	kel_unmount(c);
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

} // namespace
