// Per-thread error text. The buffer comes from the thread table; errno
// holding KEL_ERRMARK says the buffer's text is current, any other errno
// says the last failure was a system call's.
#include "kel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kErrMark = KEL_ERRMARK;

// strerror_r comes in a GNU flavour (returns the text) and an XSI one
// (fills buf); the overloads make either work.
[[maybe_unused]] const char *
strerrpick(char *text, char *)
{
	return text;
}
[[maybe_unused]] const char *
strerrpick(int rc, char *buf)
{
	return rc == 0 ? buf : "unknown error";
}

const char *
syserrtext(int err, char *buf, size_t n)
{
	return strerrpick(strerror_r(err, buf, n), buf);
}

// Copies src, cut to n-1 characters, into dst and zero-fills the rest of
// its n bytes, so no stale text survives behind the terminator.
void
fillcopy(char *dst, size_t n, const char *src)
{
	if (n == 0)
		return;
	size_t len = strnlen(src, n - 1);
	memmove(dst, src, len);
	memset(dst + len, 0, n - len);
}

void
seterrbuf(const char *text)
{
	fillcopy(kel_thread->errbuf(), KEL_ERRMAX, text);
}

} // namespace

int (*kel_vsnprint)(char *buf, int n, const char *fmt, va_list ap) = _vsnprint;
char *(*kel_vsmprint)(const char *fmt, va_list ap) = _vsmprint;

int
_vsnprint(char *buf, int n, const char *fmt, va_list ap)
{
	return vsnprintf(buf, n < 0 ? 0 : static_cast<size_t>(n), fmt, ap);
}

// Not kel_emalloc: a caller of the formatter can report exhaustion itself.
char *
_vsmprint(const char *fmt, va_list ap)
{
	va_list measure;
	va_copy(measure, ap);
	int len = vsnprintf(nullptr, 0, fmt, measure);
	va_end(measure);
	if (len < 0)
		return nullptr;

	size_t size = static_cast<size_t>(len) + 1;
	char *s = static_cast<char *>(malloc(size));
	if (s != nullptr)
		vsnprintf(s, size, fmt, ap);
	return s;
}

char *
kel_errbuf(void)
{
	int err = errno;
	char *buf = kel_thread->errbuf();

	if (err == EINTR) {
		fillcopy(buf, KEL_ERRMAX, "interrupted");
	} else if (err != kErrMark) {
		char tmp[KEL_ERRMAX];
		fillcopy(buf, KEL_ERRMAX, syserrtext(err, tmp, sizeof tmp));
	}
	errno = err;
	return buf;
}

void
kel_werrstr(const char *fmt, ...)
{
	char tmp[KEL_ERRMAX] = {};
	va_list ap;
	va_start(ap, fmt);
	kel_vsnprint(tmp, sizeof tmp, fmt, ap);
	va_end(ap);
	tmp[sizeof tmp - 1] = '\0'; // a replacement hook may not terminate

	seterrbuf(tmp);
	errno = kErrMark;
}

void
kel_rerrstr(char *buf, int n)
{
	if (n <= 0)
		return;
	fillcopy(buf, static_cast<size_t>(n), kel_errbuf());
}

void
kel_errstr(char *buf, int n)
{
	// Save the caller's text first: buf is about to receive the old error.
	// Never look past the n bytes the caller gave us.
	char mine[KEL_ERRMAX] = {};
	if (n > 0) {
		size_t limit =
			static_cast<size_t>(n) < sizeof mine - 1 ? static_cast<size_t>(n) : sizeof mine - 1;
		memcpy(mine, buf, strnlen(buf, limit));
	}

	kel_rerrstr(buf, n);
	seterrbuf(mine);
	errno = kErrMark;
}

namespace {

// The errno each known error text stands for: kelfs's own texts and the
// library's. A text not listed maps to EIO.
struct TextErrno {
	const char *text;
	int err;
};
constexpr TextErrno kTextErrno[] = {
	{"file does not exist", ENOENT},
	{"file not found", ENOENT},
	{"permission denied", EACCES},
	{"file exists", EEXIST},
	{"is a directory", EISDIR},
	{"not a directory", ENOTDIR},
	{"directory not empty", ENOTEMPTY},
	{"read-only file system", EROFS},
	{"illegal name", EINVAL},
	{"too many fids", EMFILE},
	{"file has been moved or replaced", ESTALE},
	{"timed out", ETIMEDOUT},
	{"unexpected eof", ECONNRESET},
	{"broken pipe", EPIPE},
	{"bad path", EINVAL},
	{"file name too long", ENAMETOOLONG},
	{"no space left on device", ENOSPC},
	{"invalid argument", EINVAL},
};

} // namespace

extern "C" int
kel_errno(void)
{
	if (errno != kErrMark)
		return errno != 0 ? errno : EIO;
	const char *text = kel_errbuf();
	for (const TextErrno &t : kTextErrno)
		if (strncmp(text, t.text, strlen(t.text)) == 0)
			return t.err;
	return EIO;
}
