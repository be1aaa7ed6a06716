// convert.cpp: the buffer with a cursor and the field codecs.
//
// Each codec moves one field between memory and the buffer, in the
// direction given by msg->mode, and advances the cursor by the field's
// size whether or not it fitted. A cursor past the limit is the only error
// signal; callers test it once after a whole sequence of fields.
//
// The cursor may lie far past the limit (a length read from the wire can
// be anything), so it is moved and compared as an integer address: no
// pointer is ever formed from an untrusted length, and the fit test cannot
// overflow. Nothing before data or at or after end is read or written.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec.h"
#include "kel.h"

namespace {

using kel::addr;
using kel::overflow;
using kel::overflowed;
using kel::slen;

constexpr uint32_t kMaxArray = KEL_MAXWELEM; // names per walk, qids per Rwalk
constexpr size_t kMaxString = 0xFFFF;        // widest 16-bit length

static_assert(sizeof(uint16_t) == 2 && sizeof(uint32_t) == 4 && sizeof(uint64_t) == 8);

// Does a field of n bytes fit between the cursor and the limit?
bool
fits(const KelMsg *msg, size_t n)
{
	if (overflowed(msg))
		return false;
	return n <= addr(msg->end) - addr(msg->pos);
}

// Moves the cursor on by n; saturates rather than wrap the address space.
void
advance(KelMsg *msg, size_t n)
{
	uintptr_t p = addr(msg->pos);
	p = p > UINTPTR_MAX - n ? UINTPTR_MAX : p + n;
	msg->pos = reinterpret_cast<uint8_t *>(p);
}

// The element count of an array: false, with the cursor past the limit,
// when it does not fit or exceeds what the record's array holds.
bool
pcount(KelMsg *msg, uint16_t *num)
{
	kel_pu16(msg, num);
	if (overflowed(msg))
		return false;
	if (*num > kMaxArray) {
		overflow(msg);
		return false;
	}
	return true;
}

// v with its bytes in the other order.
template <typename T>
T
swapped(T v)
{
	T r = 0;
	for (size_t i = 0; i < sizeof v; i++, v >>= 8)
		r = static_cast<T>(r << 8 | (v & 0xFF));
	return r;
}

// One integer of its whole width: a single load or store, little-endian on
// the wire whatever the host.
template <typename T>
void
pint(KelMsg *msg, T *val)
{
	if (fits(msg, sizeof(T))) {
		if (msg->mode == KEL_PACK) {
			T v = *val;
			if constexpr (std::endian::native == std::endian::big)
				v = swapped(v);
			std::memcpy(msg->pos, &v, sizeof v);
		} else if (msg->mode == KEL_UNPACK) {
			T v;
			std::memcpy(&v, msg->pos, sizeof v);
			if constexpr (std::endian::native == std::endian::big)
				v = swapped(v);
			*val = v;
		}
	}
	advance(msg, sizeof(T));
}

} // namespace

extern "C" {

KelMsg
kel_message(uint8_t *data, uint32_t length, uint32_t mode)
{
	KelMsg m;

	m.data = data;
	m.pos = data;
	m.end = data + length;
	m.size = length;
	m.mode = mode;
	return m;
}

void
kel_puint(KelMsg *msg, uint32_t size, uint32_t *val)
{
	switch (size) {
	case 1: {
		uint8_t v = static_cast<uint8_t>(*val);
		pint(msg, &v);
		*val = v;
		return;
	}
	case 2: {
		uint16_t v = static_cast<uint16_t>(*val);
		pint(msg, &v);
		*val = v;
		return;
	}
	case 4:
		pint(msg, val);
		return;
	}
	// Any other width, byte by byte.
	if (fits(msg, size)) {
		uint8_t *p = msg->pos;
		if (msg->mode == KEL_PACK) {
			uint32_t v = *val;
			for (uint32_t i = 0; i < size; i++, v = i < 4 ? v >> 8 : 0)
				p[i] = static_cast<uint8_t>(v);
		} else if (msg->mode == KEL_UNPACK) {
			uint32_t v = 0;
			for (uint32_t i = 0; i < size && i < 4; i++)
				v |= static_cast<uint32_t>(p[i]) << (8 * i);
			*val = v;
		}
	}
	advance(msg, size);
}

void
kel_pu8(KelMsg *msg, uint8_t *val)
{
	pint(msg, val);
}

void
kel_pu16(KelMsg *msg, uint16_t *val)
{
	pint(msg, val);
}

void
kel_pu32(KelMsg *msg, uint32_t *val)
{
	pint(msg, val);
}

// Little-endian as a whole. The halves are tested separately, low first:
// when only the low half fits, only it is moved.
void
kel_pu64(KelMsg *msg, uint64_t *val)
{
	if (fits(msg, 8)) {
		pint(msg, val);
		return;
	}
	uint32_t lo = static_cast<uint32_t>(*val);
	uint32_t hi = static_cast<uint32_t>(*val >> 32);
	pint(msg, &lo);
	pint(msg, &hi);
	*val = static_cast<uint64_t>(hi) << 32 | lo;
}

// A string longer than a 16-bit length can say is refused outright: its
// length would be cut and the peer would read the rest as further fields.
void
kel_pstring(KelMsg *msg, char **s)
{
	if (msg->mode != KEL_UNPACK) {
		size_t n = slen(*s);
		if (n > kMaxString) {
			overflow(msg);
			return;
		}
		uint16_t len = static_cast<uint16_t>(n);
		kel_pu16(msg, &len);
		if (msg->mode == KEL_PACK && len > 0 && fits(msg, len))
			memcpy(msg->pos, *s, len);
		advance(msg, len);
		return;
	}

	if (!fits(msg, 2)) {
		advance(msg, 2);
		return;
	}
	uint16_t len = kel::getle<uint16_t>(msg->pos);
	msg->pos += 2;
	if (fits(msg, len)) {
		char *t = static_cast<char *>(kel_emalloc(len + 1u));
		memcpy(t, msg->pos, len);
		t[len] = '\0';
		*s = t;
	}
	advance(msg, len);
}

void
kel_pdata(KelMsg *msg, uint8_t **data, uint32_t len)
{
	if (fits(msg, len)) {
		if (msg->mode == KEL_UNPACK) {
			uint8_t *b = static_cast<uint8_t *>(kel_emalloc(len));
			if (len > 0)
				memcpy(b, msg->pos, len);
			*data = b;
		} else if (msg->mode == KEL_PACK && len > 0)
			memcpy(msg->pos, *data, len);
	}
	advance(msg, len);
}

// Unpacked strings share one block, held by the first element: the lengths
// are scanned first so that a truncated array allocates nothing.
void
kel_pstrings(KelMsg *msg, uint16_t *num, char **strings)
{
	if (!pcount(msg, num))
		return;

	if (msg->mode != KEL_UNPACK) {
		for (uint32_t i = 0; i < *num; i++)
			kel_pstring(msg, &strings[i]);
		return;
	}

	uint8_t *start = msg->pos;
	uint32_t total = 0;
	for (uint32_t i = 0; i < *num; i++) {
		uint16_t len = 0;
		kel_pu16(msg, &len);
		advance(msg, len);
		if (overflowed(msg))
			return;
		total += len;
	}
	if (*num == 0)
		return;
	msg->pos = start;

	char *fill = static_cast<char *>(kel_emalloc(total + *num));
	for (uint32_t i = 0; i < *num; i++) {
		uint16_t len = 0;
		kel_pu16(msg, &len);
		memcpy(fill, msg->pos, len);
		strings[i] = fill;
		msg->pos += len;
		fill[len] = '\0';
		fill += len + 1;
	}
}

// dir_type is local and never on the wire.
void
kel_pqid(KelMsg *msg, Qid *qid)
{
	kel_pu8(msg, &qid->type);
	kel_pu32(msg, &qid->version);
	kel_pu64(msg, &qid->path);
}

void
kel_pqids(KelMsg *msg, uint16_t *num, Qid *qid)
{
	if (!pcount(msg, num))
		return;
	for (uint32_t i = 0; i < *num; i++)
		kel_pqid(msg, &qid[i]);
}

} // extern "C"
