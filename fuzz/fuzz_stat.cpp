// fuzz_stat: a buffer of directory entries through kel_pstat, as a
// directory read or an Rstat hands them over.
//
// Entries are decoded one after another until the buffer is used up or
// one runs out. Each whole entry must pack back to its own bytes: the
// decoder ignores the entry's size field, so only the size field may
// differ (the packer writes the true one), unless a string held a NUL,
// which cuts it in memory; the shorter entry must then pack to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kel.h"

namespace {

constexpr uint32_t kStringsAt = 41; // offset of the entry's name

[[noreturn]] void
fail(const char *why, size_t at)
{
	fprintf(stderr, "fuzz_stat: %s (entry at byte %zu)\n", why, at);
	abort();
}

struct Entry {
	Stat s{};
	~Entry() { kel_freestat(&s); }
};

std::vector<uint8_t>
pack(Stat *s, size_t room)
{
	std::vector<uint8_t> out(room);
	KelMsg m = kel_message(out.data(), static_cast<uint32_t>(room), KEL_PACK);
	kel_pstat(&m, s);
	if (m.pos > m.end)
		return {};
	out.resize(static_cast<size_t>(m.pos - m.data));
	return out;
}

// Decodes one entry at p, of at most n bytes; its length, or 0.
size_t
unpack(uint8_t *p, size_t n, Stat *s)
{
	KelMsg m = kel_message(p, static_cast<uint32_t>(n), KEL_UNPACK);
	kel_pstat(&m, s);
	return m.pos > m.end ? 0 : static_cast<size_t>(m.pos - m.data);
}

void
check(const uint8_t *entry, size_t len, Stat *s, size_t at)
{
	std::vector<uint8_t> out = pack(s, len);
	if (out.empty())
		fail("a decoded entry does not pack back into its own length", at);
	if (kel_sizeof_stat(s) != out.size())
		fail("kel_sizeof_stat differs from the packed length", at);
	if (static_cast<size_t>(out[0] | out[1] << 8) != out.size() - 2)
		fail("packed size field is not the length that follows it", at);
	if (out.size() == len) {
		if (memcmp(out.data() + 2, entry + 2, len - 2) != 0)
			fail("packed bytes differ from the decoded ones", at);
		return;
	}
	if (memchr(entry + kStringsAt, 0, len - kStringsAt) == nullptr)
		fail("packed shorter without a NUL to cut a string at", at);
	Entry again;
	size_t n = unpack(out.data(), out.size(), &again.s);
	if (n != out.size() || pack(&again.s, n) != out)
		fail("the repacked entry does not pack to itself", at);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// A copy of exactly the input's length, so that a read past it is caught.
	std::vector<uint8_t> buf(data, data + size);
	size_t at = 0;
	while (at < size) {
		Entry e;
		size_t len = unpack(buf.data() + at, size - at, &e.s);
		if (len == 0)
			break; // an entry that runs out; strings decoded so far are released
		if (len < KEL_STATFIXLEN || len > size - at)
			fail("decoded length out of range", at);
		check(buf.data() + at, len, &e.s, at);
		at += len;
	}
	return 0;
}
