// mount.h: a mounted connection's request path, for the fid pool and the
// file operations. Private to the library.
#ifndef KEL_MOUNT_H
#define KEL_MOUNT_H

#include "kel.h"

namespace kel {

// The fid the attach binds to the server's root; every path is walked from it.
constexpr uint32_t kRootFid = 1;

// A request record of the given type for fid, every other field zero.
inline Fcall
request(uint8_t type, uint32_t fid)
{
	Fcall f{};
	f.type = type;
	f.fid = fid;
	return f;
}

// Sends fcall through c's multiplexer and leaves the matching reply in it:
// 1, or 0 with the error text set (the server's text for an Rerror,
// "received mismatched fcall" for a reply of the wrong type). answered,
// when given, says whether the server replied at all.
int32_t dofcall(KelClient *c, Fcall *fcall, bool *answered = nullptr);

// Mounts over the connected descriptor fd as kel_mountopts mounts an
// address (opts already checked, never null); fd is taken over, and closed
// on failure too.
KelClient *mountopts(int fd, const KelMountOpts *opts);

// The least room for replies read in one go.
constexpr uint32_t kReadAhead = 128 << 10;

// Sizes both message buffers of c for messages of n bytes.
void allocmsg(KelClient *c, int32_t n);

} // namespace kel

#endif
