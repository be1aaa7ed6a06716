// codec.h: what the field codecs and the message codec both need to know
// about a buffer. Private to the library.
#ifndef KEL_CODEC_H
#define KEL_CODEC_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kel.h"

namespace kel {

// The cursor may lie far past the limit after a length read from the wire,
// so it is compared as an integer address, never as a pointer.
inline uintptr_t
addr(const uint8_t *p)
{
	return reinterpret_cast<uintptr_t>(p);
}

// The overflow state: the cursor past the limit.
inline bool
overflowed(const KelMsg *msg)
{
	return addr(msg->pos) > addr(msg->end);
}

// Puts the cursor just past the limit: the overflow state.
inline void
overflow(KelMsg *msg)
{
	msg->pos = reinterpret_cast<uint8_t *>(addr(msg->end) + 1);
}

// The byte length of a string to be sent; a null string is empty.
inline size_t
slen(const char *s)
{
	return s != nullptr ? std::strlen(s) : 0;
}

// Little-endian fields of the wire, each by its whole width.
template <typename T>
inline T
getle(const uint8_t *p)
{
	T v;
	std::memcpy(&v, p, sizeof v);
	if constexpr (std::endian::native == std::endian::big) {
		T r = 0;
		for (size_t i = 0; i < sizeof v; i++, v >>= 8)
			r = static_cast<T>(r << 8 | (v & 0xFF));
		v = r;
	}
	return v;
}

template <typename T>
inline void
putle(uint8_t *p, T v)
{
	v = getle<T>(reinterpret_cast<const uint8_t *>(&v));
	std::memcpy(p, &v, sizeof v);
}

} // namespace kel

#endif
