// fid.h: a connection's pool of fid records, for the file operations.
// Private to the library.
#ifndef KEL_FID_H
#define KEL_FID_H

#include "kel.h"

namespace kel {

// A fid record from c's pool: the most recently given back one, else a new
// number. Null with "can't initialise lock" when the new record's lock
// cannot be prepared; the number is then not used up.
KelCFid *getfid(KelClient *c);

// Gives f back to its client's pool; the highest number is freed outright.
void putfid(KelCFid *f);

// Lets go of a record whose fid the server may still hold: its number is
// never handed out again, since only the record itself could lower lastfid
// past it.
void retire(KelCFid *f);

} // namespace kel

#endif
