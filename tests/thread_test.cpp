// The single-threaded default table and the shared write slot.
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

TEST(DefaultTableTest, LocksAlwaysSucceedAndNeverExclude)
{
	KelThread *t = kel_thread;
	KelMutex m = {};
	KelRWLock l = {};
	KelRendez r = {&m, nullptr};

	ASSERT_EQ(t->initmutex(&m), 0);
	ASSERT_EQ(t->initrwlock(&l), 0);
	ASSERT_EQ(t->initrendez(&r), 0);
	EXPECT_EQ(r.mutex, &m);

	t->lock(&m);
	EXPECT_EQ(t->canlock(&m), 1);
	EXPECT_EQ(t->canlock(&m), 1);
	t->unlock(&m);
	t->unlock(&m); // unbalanced: still nothing happens
	EXPECT_EQ(t->canlock(&m), 1);

	t->wlock(&l);
	EXPECT_EQ(t->canwlock(&l), 1);
	EXPECT_EQ(t->canrlock(&l), 1);
	t->rlock(&l);
	EXPECT_EQ(t->canwlock(&l), 1);
	t->runlock(&l);
	t->wunlock(&l);
	t->wunlock(&l);

	EXPECT_EQ(t->wake(&r), 0);
	EXPECT_EQ(t->wakeall(&r), 0);

	t->rdestroy(&r);
	t->rwdestroy(&l);
	t->mdestroy(&m);
	EXPECT_EQ(m.aux, nullptr);
	EXPECT_EQ(l.aux, nullptr);
	EXPECT_EQ(r.aux, nullptr);
}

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
}

TEST(SyswriteTest, IsTheWriteSlot)
{
	EXPECT_EQ(kel_thread->write, &kel_syswrite);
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
