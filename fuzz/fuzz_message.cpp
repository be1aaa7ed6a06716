// fuzz_message: any bytes through the message decoder.
//
// The input is one received message, size field first. Whatever decodes
// is released with kel_freedecoded, whatever its type, and must pack back
// to the bytes it came from: the size field then holds the count decoded
// (the decoder reads none of it), and bytes past the last field are not
// part of the message. The one exception is a string with a NUL byte
// inside: in memory it ends at the NUL, so it packs shorter; the shorter
// message must then decode to a record that packs to itself. A Tauth or
// Tattach is tried in both dialects: 9P2000.L's ends in n_uname.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kel.h"

namespace {

[[noreturn]] void
fail(const char *why, uint32_t n)
{
	fprintf(stderr, "fuzz_message: %s (message of %u bytes)\n", why, n);
	abort();
}

// Releases what a decode allocated, once the record goes out of scope.
struct Decoded {
	Fcall f{};
	~Decoded() { kel_freedecoded(&f); }
};

uint32_t
decode(std::vector<uint8_t> &bytes, Fcall *f)
{
	KelMsg m{};
	m.data = bytes.data();
	m.size = static_cast<uint32_t>(bytes.size());
	m.end = m.data + bytes.size();
	return kel_msg2fcall(&m, f);
}

std::vector<uint8_t>
pack(Fcall *f, uint32_t room)
{
	std::vector<uint8_t> out(room);
	KelMsg m{};
	m.data = out.data();
	m.size = room;
	uint32_t n = kel_fcall2msg(&m, f);
	out.resize(n);
	return out;
}

uint32_t
le32(const uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void
check(const uint8_t *data, size_t size, uint8_t dotl)
{
	// A copy of exactly the input's length, so that a read past it is caught.
	std::vector<uint8_t> in(data, data + size);
	Decoded d;
	d.f.dotl = dotl;
	uint32_t n = decode(in, &d.f);
	if (n == 0)
		return;
	if (n < 7 || n > size)
		fail("decoded count out of range", n);

	std::vector<uint8_t> out = pack(&d.f, n);
	if (out.empty())
		fail("a decoded message does not pack back into its own length", n);
	if (le32(out.data()) != out.size())
		fail("packed size field is not the packed length", n);
	if (out.size() == n) {
		if (memcmp(out.data() + 4, in.data() + 4, n - 4) != 0)
			fail("packed bytes differ from the decoded ones", n);
		return;
	}

	// Shorter: only a string cut at a NUL can explain it.
	if (memchr(in.data() + 7, 0, n - 7) == nullptr)
		fail("packed shorter without a NUL to cut a string at", n);
	Decoded again;
	again.f.dotl = dotl;
	uint32_t m = decode(out, &again.f);
	if (m != out.size())
		fail("the repacked message does not decode whole", n);
	std::vector<uint8_t> twice = pack(&again.f, m);
	if (twice != out)
		fail("the repacked message does not pack to itself", n);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	check(data, size, 0);
	if (size > 4 && (data[4] == Tauth || data[4] == Tattach))
		check(data, size, 1);
	return 0;
}
