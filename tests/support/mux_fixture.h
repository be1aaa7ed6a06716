// mux_fixture.h: a bare multiplexer over the scripted peer, for the tests of
// the multiplexer and of the modules it is made of (tags, the input buffer,
// the read window).
//
// MuxTest runs each case under the POSIX thread table and under the
// perturbing one; each test file instantiates it for itself.
#ifndef KEL_TEST_MUX_FIXTURE_H
#define KEL_TEST_MUX_FIXTURE_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel.h"
#include "peer.h"
#include "perturb.h"

namespace kelmux {

using namespace kelpeer;

// The table in force at start-up: the single-threaded default.
inline KelThread *const nothread = kel_thread;

constexpr uint32_t kBufSize = 8192;

// A bare multiplexer over a descriptor, as the mount sets one up: buffers
// of kBufSize bytes and the tag window 0..255.
struct Mux {
	KelClient c{};
	std::vector<uint8_t> rbuf, wbuf;

	explicit Mux(int fd, int mintag = 0, int maxtag = 255, uint32_t size = kBufSize)
	    : rbuf(size), wbuf(size)
	{
		c.fd = fd;
		c.rmsg.data = rbuf.data();
		c.rmsg.size = size;
		c.wmsg.data = wbuf.data();
		c.wmsg.size = size;
		c.mintag = mintag;
		c.maxtag = maxtag;
		ok = kel_muxinit(&c) == 0;
	}
	~Mux()
	{
		if (ok)
			kel_muxfree(&c);
	}
	bool ok = false;
};

// One call of kel_muxrpc and what came of it, read on the calling thread
// (error text is per thread).
struct Result {
	std::unique_ptr<Fcall, void (*)(Fcall *)> rx{nullptr, [](Fcall *f) {
							     kel_freefcall(f);
							     free(f);
						     }};
	std::string err;
	uint16_t tag = 0;
};

inline Result
call(KelClient *c, Fcall tx)
{
	Result res;
	res.rx.reset(kel_muxrpc(c, &tx));
	if (!res.rx)
		res.err = kel_errbuf();
	res.tag = tx.tag;
	return res;
}

inline Fcall
tread(uint32_t fid, uint64_t offset = 0, uint32_t count = 100)
{
	Fcall f{};
	f.type = Tread;
	f.fid = fid;
	f.offset = offset;
	f.count = count;
	return f;
}

inline Fcall
tclunk(uint32_t fid)
{
	Fcall f{};
	f.type = Tclunk;
	f.fid = fid;
	return f;
}

// The fid of a Tread or Tclunk on the wire (size[4] type[1] tag[2] fid[4]).
inline uint32_t
fid_of(const Bytes &m)
{
	if (m.size() < 11)
		return ~0u;
	return m[7] | m[8] << 8 | m[9] << 16 | static_cast<uint32_t>(m[10]) << 24;
}

inline std::string
payload(uint32_t fid)
{
	return "reply to fid " + std::to_string(fid);
}

inline std::string
data_of(const Result &r)
{
	if (!r.rx || r.rx->type != Rread)
		return "<no Rread>";
	return std::string(r.rx->data, r.rx->count);
}

class MuxTest : public testing::TestWithParam<Table> {
protected:
	void
	SetUp() override
	{
		use_table(GetParam());
	}
	void
	TearDown() override
	{
		kel_thread = nothread;
	}
};

// Starts n callers, each reading fid first+i, and returns their requests as
// the peer saw them.
struct Callers {
	std::vector<Result> results;
	std::vector<std::unique_ptr<Background>> threads;

	Callers(ScriptedPeer &peer, KelClient *c, size_t n, uint32_t first = 0) : results(n)
	{
		for (size_t i = 0; i < n; i++)
			threads.push_back(std::make_unique<Background>(
				[this, c, i, first] {
					results[i] = call(c, tread(first + static_cast<uint32_t>(i)));
				},
				[&peer] { peer.close(); }));
	}
	bool
	join()
	{
		bool ok = true;
		for (auto &t : threads)
			ok = t->join() && ok;
		return ok;
	}
};

} // namespace kelmux

#endif
