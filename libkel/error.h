// error.h: keeping the current error text across cleanup. Private to the
// library.
#ifndef KEL_ERROR_H
#define KEL_ERROR_H

#include <cerrno>

#include "kel.h"

namespace kel {

// Keeps the current error across clean-up that may fail in its turn (a
// clunk after a failed request, a close or shutdown): errno, and when the
// library set the error, its text and the errno kel_errno gives for it. The
// failure that ended a call is the one its caller reads.
class SavedErrno {
public:
	SavedErrno();
	~SavedErrno();
	SavedErrno(const SavedErrno &) = delete;
	SavedErrno &operator=(const SavedErrno &) = delete;

private:
	int e_;
	int code_ = 0; // the errno of an Rlerror's text; 0: the text's own
	char text_[KEL_ERRMAX];
};

// Sets the error text to the system's text for code (an Rlerror's errno)
// and makes kel_errno return code for as long as that text stands. A code
// outside 1 to 4095, which no system gives, is the server's failure all
// the same: "server error " and the code, and EIO.
void werrno(uint32_t code);

// When rx is an Rerror or an Rlerror, sets the error text from it (the
// server's text, or strerror's for the errno; "server error" for an empty
// one) and returns true.
bool replyerror(const Fcall *rx);

} // namespace kel

#endif
