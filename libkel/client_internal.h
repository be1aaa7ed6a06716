// client_internal.h: the client's fid pool and request path, shared with the
// client's own tests. Not part of the public interface.
#ifndef KEL_CLIENT_INTERNAL_H
#define KEL_CLIENT_INTERNAL_H

#include "kel.h"

namespace kel {

// A fid record from c's pool: the most recently given back one, else a new
// number. Null with "can't initialise lock" when the new record's lock
// cannot be prepared.
KelCFid *getfid(KelClient *c);
// Gives f back to its client's pool; the highest number is freed outright.
void putfid(KelCFid *f);
// Sends fcall and leaves the matching reply in it: 1, or 0 with the error text set.
int32_t dofcall(KelClient *c, Fcall *fcall);
// Sizes both message buffers of c to n bytes.
void allocmsg(KelClient *c, int32_t n);

} // namespace kel

#endif
