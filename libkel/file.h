// file.h: the steps of the file operations that the 9P2000.L operations
// share. Private to the library.
#ifndef KEL_FILE_H
#define KEL_FILE_H

#include "kel.h"

namespace kel {

// A new fid walked from the root along path, or null with the error text
// set; a fid that got part of the way is clunked.
KelCFid *walkpath(KelClient *c, const char *path);
// path is a writable copy: cut at its last '/', walks to the part in front
// and leaves the last name in *rest. "bad path" when path has no '/'.
KelCFid *walkparent(KelClient *c, char *path, char **rest);
// Clunks f and releases its record whatever the reply: 1, or 0 with the
// error text set.
int clunkfid(KelCFid *f);
// clunkfid, keeping the error already set whatever the clunk's outcome.
void abandonfid(KelCFid *f);
// Makes f the handle of a file opened with mode, from the Ropen, Rcreate,
// Rlopen or Rlcreate in rx.
void openedfid(KelCFid *f, const Fcall &rx, uint8_t mode);
// The n entries copied into one block that free alone releases.
Stat *statblock(const Stat *ents, uint32_t n);
// Whether the string decoded into s from wire (its 2-byte length, then
// its bytes) held a NUL byte, which cut s short: a listing leaves such a
// name out, since no C string can name that file.
bool cutname(const char *s, const uint8_t *wire);

} // namespace kel

#endif
