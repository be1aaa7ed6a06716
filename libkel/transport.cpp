// Whole messages over a byte stream. A frame is size[4] (little-endian,
// counting itself) followed by size-4 bytes of body, back to back with the
// next. All I/O goes through kel_thread's read and write slots, so the
// installed thread table decides how a blocking call behaves.
#include "kel.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace {

constexpr uint32_t kSizeField = 4;

// One read of at most count bytes at pos, never past end.
ssize_t
mread(int fd, KelMsg *msg, uint32_t count)
{
	if (msg->pos >= msg->end) {
		kel_werrstr("buffer full");
		return -1;
	}
	std::size_t room = static_cast<std::size_t>(msg->end - msg->pos);
	ssize_t n = kel_thread->read(fd, msg->pos, std::min<std::size_t>(count, room));
	if (n > 0)
		msg->pos += n;
	return n;
}

// Reads until count bytes are stored, the stream ends ("broken pipe") or a
// read fails (its error stays current). Interrupted reads are repeated.
// Returns the number of bytes stored.
uint32_t
readn(int fd, KelMsg *msg, uint32_t count)
{
	uint32_t left = count;
	while (left > 0) {
		ssize_t n = mread(fd, msg, left);
		if (n > 0) {
			left -= static_cast<uint32_t>(n);
			continue;
		}
		if (n == 0) {
			kel_werrstr("broken pipe");
			break;
		}
		if (errno != EINTR)
			break;
	}
	return count - left;
}

} // namespace

uint32_t
kel_sendmsg(int fd, KelMsg *msg)
{
	msg->pos = msg->data;
	while (msg->pos < msg->end) {
		std::size_t left = static_cast<std::size_t>(msg->end - msg->pos);
		ssize_t n = kel_thread->write(fd, msg->pos, left);
		if (n > 0) {
			msg->pos += n;
			continue;
		}
		if (n == -1 && errno == EINTR)
			continue;
		// A socket's send timeout (see kel_settimeout) ends a write that
		// could not go on with EAGAIN.
		if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
			kel_werrstr("timed out");
		else
			kel_werrstr("broken pipe");
		return 0;
	}
	return static_cast<uint32_t>(msg->pos - msg->data);
}

uint32_t
kel_recvmsg(int fd, KelMsg *msg)
{
	msg->mode = KEL_UNPACK;
	msg->pos = msg->data;
	msg->end = msg->data + msg->size;

	if (readn(fd, msg, kSizeField) < kSizeField)
		return 0;
	msg->pos = msg->data;
	uint32_t size;
	kel_pu32(msg, &size);

	// A size below 4 wraps to nearly 2^32 and is refused here too.
	uint32_t rest = size - kSizeField;
	if (rest > static_cast<std::size_t>(msg->end - msg->pos)) {
		kel_werrstr("message too large");
		return 0;
	}
	if (readn(fd, msg, rest) < rest) {
		kel_werrstr("message incomplete");
		return 0;
	}
	msg->end = msg->pos;
	return size;
}
