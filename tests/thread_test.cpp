// The single-threaded default table and the shared write slot. Its lock,
// wake and destroy slots do nothing; the multiplexer's lone-caller test
// (rpc_test, MuxNoThread) runs a request through them.
#include "kel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

using ::testing::ExitedWithCode;
using ::testing::StrEq;

namespace {

TEST(DefaultTableTest, ErrbufIsOneSharedBuffer)
{
	char *a = kel_thread->errbuf();
	char *b = kel_thread->errbuf();
	ASSERT_EQ(a, b);
	strcpy(a, "left for the next caller");
	EXPECT_STREQ(kel_thread->errbuf(), "left for the next caller");
}

TEST(DefaultTableDeathTest, SleepIsFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	KelMutex m = {};
	KelRendez r = {&m, nullptr};
	EXPECT_EXIT(
		{
			kel_thread->lock(&m);
			kel_thread->sleep(&r);
		},
		ExitedWithCode(1), StrEq("libkel: fatal: rsleep called when not implemented\n\n"));
	EXPECT_EXIT(
		{
			kel_thread->lock(&m);
			kel_thread->tsleep(&r, 10);
		},
		ExitedWithCode(1), StrEq("libkel: fatal: rsleep called when not implemented\n\n"));
}

// A socket whose peer has gone: EPIPE, and the process is still here
// (SIGPIPE is left at its default, which would kill it).
TEST(SyswriteTest, ClosedPeerGivesEpipeNotSignal)
{
	ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL) << "someone changed SIGPIPE's disposition";
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	close(sv[1]);

	errno = 0;
	EXPECT_EQ(kel_thread->write(sv[0], "x", 1), -1);
	EXPECT_EQ(errno, EPIPE);
	close(sv[0]);
}

TEST(SyswriteTest, SocketAndPipeBothDeliver)
{
	int sv[2], pv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	ASSERT_EQ(pipe(pv), 0);
	char buf[8] = {};

	EXPECT_EQ(kel_syswrite(sv[0], "sock", 4), 4);
	EXPECT_EQ(kel_thread->read(sv[1], buf, sizeof buf), 4);
	EXPECT_EQ(std::string(buf, 4), "sock");

	EXPECT_EQ(kel_syswrite(pv[1], "pipe", 4), 4);
	EXPECT_EQ(read(pv[0], buf, sizeof buf), 4);
	EXPECT_EQ(std::string(buf, 4), "pipe");

	for (int fd : {sv[0], sv[1], pv[0], pv[1]})
		close(fd);
}

TEST(SyswriteTest, BadDescriptorFailsWithEbadf)
{
	errno = 0;
	EXPECT_EQ(kel_syswrite(-1, "x", 1), -1);
	EXPECT_EQ(errno, EBADF);
}

} // namespace
