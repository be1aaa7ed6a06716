// attr.h: 9P attributes as the kernel wants them: modes, owners named on
// this machine, times.
#ifndef KELFUSE_ATTR_H
#define KELFUSE_ATTR_H

#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "kel.h"
#include "ops.h"

namespace kelfuse {

constexpr uint32_t kPermBits = 0777;
// 9P2000.L carries the set-id and sticky bits too; 9P2000's mode has none.
constexpr uint32_t kDotlBits = 07777;
constexpr uint32_t kBlockSize = 4096;

// The mode bits the mount's dialect can carry.
uint32_t modebits(const Mount &m);

// Fills st from a 9P directory entry, owners resolved on this machine.
void stat2attr(const Mount &m, const Stat &d, struct stat *st);

// Fills st from a 9P2000.L Rgetattr: as stat2attr, and the change time,
// the nanoseconds and the link count that a Stat cannot hold. A FIFO, a
// socket and a device keep their type (and a device its numbers), so that
// mkfifo and bind work on the mount; the mount is nodev unless asked
// otherwise, so a server's device node opens nothing of this machine's.
void attr2stat(const KelAttr &a, struct stat *st);

// The names of uid and gid on this machine, for 9P2000's chown; empty
// when they have none.
std::string username(uid_t uid);
std::string groupname(gid_t gid);

} // namespace kelfuse

#endif
