// The codec on the hot path of a read: a Tread out, an 8 KiB Rread in, and
// the longest walk.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "kel.h"

namespace {

// Times the library's encoding and decoding of three 9P messages with Google Benchmark. Each
// registered function builds one Fcall and passes it to pack, which encodes it repeatedly into one
// buffer, or to unpack, which encodes it once untimed and then decodes those bytes in each
// iteration.
constexpr uint32_t kMsize = KEL_MSIZE + KEL_IOHDRSZ;
constexpr uint32_t kChunk = KEL_MSIZE;

KelMsg
buffer(std::vector<uint8_t> &b)
{
	KelMsg m = {};
	m.data = b.data();
	m.size = static_cast<uint32_t>(b.size());
	return m;
}

Fcall
tread()
{
	Fcall f = {};
	f.type = Tread;
	f.tag = 1;
	f.fid = 2;
	f.offset = 1 << 20;
	f.count = kChunk;
	return f;
}

// The Fcall borrows data, which must hold at least kChunk bytes and outlive it.
Fcall
rread(std::vector<char> &data)
{
	Fcall f = {};
	f.type = Rread;
	f.tag = 1;
	f.count = kChunk;
	f.data = data.data();
	return f;
}

Fcall
twalk()
{
	// Static because the returned Fcall points at it; all the elements share this one string.
	static char name[] = "component";
	Fcall f = {};
	f.type = Twalk;
	f.tag = 1;
	f.fid = 1;
	f.newfid = 2;
	f.nwname = KEL_MAXWELEM;
	for (auto &w : f.wname)
		w = name;
	return f;
}

void
pack(benchmark::State &state, Fcall f)
{
	std::vector<uint8_t> b(kMsize);
	KelMsg m = buffer(b);
	for (auto _ : state) {
		uint32_t n = kel_fcall2msg(&m, &f);
		benchmark::DoNotOptimize(n);
		// Makes the encoded bytes count as observed, so the compiler can't drop the stores.
		benchmark::ClobberMemory();
		if (n == 0)
			state.SkipWithError("did not fit");
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (m.end - m.data));
}

// Decodes what packing f produced; frees what the decode allocated.
void
unpack(benchmark::State &state, Fcall f)
{
	std::vector<uint8_t> b(kMsize);
	KelMsg m = buffer(b);
	uint32_t n = kel_fcall2msg(&m, &f);
	if (n == 0) {
		state.SkipWithError("did not fit");
		return;
	}
	for (auto _ : state) {
		Fcall r = {};
		// Copies the descriptor, not the bytes, so that each decode starts from the same state.
		KelMsg in = m;
		uint32_t got = kel_msg2fcall(&in, &r);
		benchmark::DoNotOptimize(got);
		// r starts zeroed, so a pointer the decode leaves unset is null and free ignores it.
		free(r.data);
		free(r.wname[0]);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void
BM_PackTread(benchmark::State &s)
{
	pack(s, tread());
}
void
BM_UnpackTread(benchmark::State &s)
{
	unpack(s, tread());
}

void
BM_PackRread(benchmark::State &s)
{
	std::vector<char> data(kChunk, 'r');
	pack(s, rread(data));
}

void
BM_UnpackRread(benchmark::State &s)
{
	std::vector<char> data(kChunk, 'r');
	unpack(s, rread(data));
}

void
BM_PackTwalk(benchmark::State &s)
{
	pack(s, twalk());
}
void
BM_UnpackTwalk(benchmark::State &s)
{
	unpack(s, twalk());
}

BENCHMARK(BM_PackTread);
BENCHMARK(BM_UnpackTread);
BENCHMARK(BM_PackRread);
BENCHMARK(BM_UnpackRread);
BENCHMARK(BM_PackTwalk);
BENCHMARK(BM_UnpackTwalk);

} // namespace

BENCHMARK_MAIN();
