// The output queue: a message's bytes are contiguous on the stream however
// little the socket takes at a time, and what is queued goes out in order.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel.h"
#include "peer.h"
#include "perturb.h"

using namespace kelpeer;

namespace {

KelThread *const nothread = kel_thread;

// The POSIX table whose write slot takes at most 13 bytes at a time and
// refuses (EAGAIN) every third call, as a socket with almost no room does.
struct DribblingWrites {
	KelThread t;
	DribblingWrites()
	{
		t = *posix_table();
		t.write = [](int fd, const void *p, size_t n) -> ssize_t {
			thread_local std::minstd_rand rng(7);
			if (rng() % 3 == 0) {
				errno = EAGAIN;
				return -1;
			}
			return posix_table()->write(fd, p, std::min<size_t>(n, 1 + rng() % 13));
		};
	}
};

uint32_t
le32at(const Bytes &m, size_t at)
{
	return m[at] | m[at + 1] << 8 | m[at + 2] << 16 | static_cast<uint32_t>(m[at + 3]) << 24;
}

// Eight callers send Twrites of their own fill byte through a socket that
// takes a few bytes at a time: every message the peer reads is one
// caller's alone and whole, and every caller gets its reply.
TEST(OutQueue, ShortWritesNeverMixTwoMessages)
{
	DribblingWrites dw;
	kel_thread = &dw.t;
	{
		constexpr int nthreads = 8, rounds = 20;
		ScriptedPeer peer;
		KelClient c{};
		std::vector<uint8_t> rbuf(8192), wbuf(8192);
		c.fd = peer.client_fd();
		c.rmsg.data = rbuf.data();
		c.rmsg.size = 8192;
		c.wmsg.data = wbuf.data();
		c.wmsg.size = 8192;
		c.maxtag = 255;
		ASSERT_EQ(kel_muxinit(&c), 0);
		std::atomic<int> wrong{0};
		std::vector<std::unique_ptr<Background>> threads;
		for (int t = 0; t < nthreads; t++)
			threads.push_back(std::make_unique<Background>(
				[&, t] {
					for (int i = 0; i < rounds; i++) {
						std::string data(static_cast<size_t>(100 + 37 * t),
								 static_cast<char>('a' + t));
						Fcall tx{};
						tx.type = Twrite;
						tx.fid = static_cast<uint32_t>(t);
						tx.count = static_cast<uint32_t>(data.size());
						tx.data = data.data();
						Fcall *rx = kel_muxrpc(&c, &tx);
						if (rx == nullptr || rx->type != Rwrite
						    || rx->count != tx.count)
							wrong++;
						if (rx != nullptr) {
							kel_freefcall(rx);
							free(rx);
						}
					}
				},
				[&] { peer.close(); }));
		for (int i = 0; i < nthreads * rounds; i++) {
			auto m = peer.recv();
			ASSERT_TRUE(m) << "after " << i << " messages";
			ASSERT_EQ(type_of(*m), Twrite);
			uint32_t fid = le32at(*m, 7), count = le32at(*m, 19);
			ASSERT_LT(fid, static_cast<uint32_t>(nthreads));
			EXPECT_EQ(count, 100 + 37 * fid);
			EXPECT_EQ(m->size(), 23 + count);
			EXPECT_TRUE(std::all_of(m->begin() + 23, m->end(), [&](uint8_t b) {
				return b == 'a' + fid;
			})) << "a message of two callers' bytes";
			ASSERT_TRUE(peer.send(rwrite(tag_of(*m), count)));
		}
		for (auto &t : threads)
			ASSERT_TRUE(t->join());
		EXPECT_EQ(wrong.load(), 0);
		EXPECT_EQ(c.nwait, 0u);
		kel_muxfree(&c);
	}
	kel_thread = nothread;
}

} // namespace
