// error.h: keeping the current error text across cleanup. Private to the
// library.
#ifndef KEL_ERROR_H
#define KEL_ERROR_H

#include <cerrno>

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

} // namespace kel

#endif
