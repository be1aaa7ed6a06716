// error.h: keeping the current error text across cleanup. Private to the
// library.
#ifndef KEL_ERROR_H
#define KEL_ERROR_H

#include <cerrno>

#include "kel.h"

namespace kel {

// Keeps errno, and with it the current error text (kel_errbuf reads the
// system's text for errno unless it holds the library's marker), across
// teardown calls such as close or shutdown that may change it.
class SavedErrno {
public:
	SavedErrno() : e_(errno) {}
	~SavedErrno() { errno = e_; }
	SavedErrno(const SavedErrno &) = delete;
	SavedErrno &operator=(const SavedErrno &) = delete;

private:
	int e_;
};

// Sets the error text to the system's text for code (an Rlerror's errno)
// and makes kel_errno return code for as long as that text stands.
void werrno(int code);

// When rx is an Rerror or an Rlerror, sets the error text from it (the
// server's text, or strerror's for the errno) and returns true.
bool replyerror(const Fcall *rx);

} // namespace kel

#endif
