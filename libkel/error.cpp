// Per-thread error text. The buffer comes from the thread table; errno
// holding KEL_ERRMARK says the buffer's text is current, any other errno
// says the last failure was a system call's.
#include "error.h"
#include "kel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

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

// ---- The errno of a failure ---------------------------------------------

namespace {

// The last text set with an errno of its own (an Rlerror's), per thread.
struct Coded {
	char text[KEL_ERRMAX];
	int code;
};
thread_local Coded coded;

struct Errtext {
	const char *text;
	int code;
};

// Error texts and their errno: kelfs's own, as it sends them; those of
// Plan 9 and plan9port servers; and the library's own failures. Compared
// without regard to case. Any text strerror gives is known as well.
constexpr Errtext kErrtexts[] = {
	// kelfs
	{"file does not exist", ENOENT},
	{"permission denied", EACCES},
	{"file exists", EEXIST},
	{"is a directory", EISDIR},
	{"not a directory", ENOTDIR},
	{"directory not empty", ENOTEMPTY},
	{"illegal name", EINVAL},
	{"too many fids", EMFILE},
	{"read-only file system", EROFS},
	{"file has been moved or replaced", ESTALE},
	{"unknown fid", EBADF},
	{"fid in use", EBADF},
	{"fid already open", EBADF},
	{"fid not open", EBADF},
	{"cannot walk an open fid", EBADF},
	{"file not open for reading", EBADF},
	{"file not open for writing", EBADF},
	{"not a regular file or directory", EOPNOTSUPP},
	{"append-only and exclusive-use files are not supported", EOPNOTSUPP},
	{"can't change a file's directory bit", EPERM},
	{"offset too large", EFBIG},
	{"bad offset in directory read", EINVAL},
	{"count too small for a directory entry", EINVAL},
	{"stat entry too large", ENAMETOOLONG},
	{"authentication not required", EOPNOTSUPP},
	{"unknown message type", EOPNOTSUPP},
	// Plan 9 and plan9port
	{"file already exists", EEXIST},
	{"directory is not empty", ENOTEMPTY},
	{"file not found", ENOENT},
	{"file is a directory", EISDIR},
	{"walk in non-directory", ENOTDIR},
	{"not owner", EPERM},
	{"create prohibited", EACCES},
	{"remove prohibited", EACCES},
	{"wstat prohibited", EPERM},
	{"write prohibited", EACCES},
	{"read prohibited", EACCES},
	{"file in use", EBUSY},
	{"file system full", ENOSPC},
	{"device full", ENOSPC},
	{"file name too long", ENAMETOOLONG},
	{"bad character in file name", EINVAL},
	{"illegal mode", EINVAL},
	{"fid unknown or out of range", EBADF},
	{"fid already in use", EBADF},
	{"file not open", EBADF},
	{"bad use of fid", EBADF},
	{"i/o error", EIO},
	{"out of memory", ENOMEM},
	{"interrupted", EINTR},
	// the library's own
	{"timed out", ETIMEDOUT},
	{"unexpected eof", ECONNRESET},
	{"broken pipe", EPIPE},
	{"bad handle", EBADF},
	{"bad count", EINVAL},
	{"bad offset", EINVAL},
	{"bad path", EINVAL},
	{"msize out of range", EINVAL},
	{"negative timeout", EINVAL},
	{"invalid port number", EINVAL},
	{"no port provided", EINVAL},
	{"unsupported address type", EINVAL},
	{"no address type defined", EINVAL},
	{"unix socket path too long", ENAMETOOLONG},
	{"stat entry too long", ENAMETOOLONG},
	{"request too large", EMSGSIZE},
	{"text too long", EINVAL},
	{"can't initialise lock", ENOMEM},
	{"not in 9P2000", EOPNOTSUPP},
	{"rename across directories needs 9P2000.L", EXDEV},
	{"owners are numbers in 9P2000.L", EINVAL},
	{"renaming an open file needs its path in 9P2000.L", EOPNOTSUPP},
	{"unsupported 9P version", EINVAL},
};

constexpr int kErrnoMax = 256; // above every errno strerror knows

// The errno that text (len bytes of it) stands for, or 0.
int
lookup(const char *text, size_t len)
{
	for (const Errtext &e : kErrtexts)
		if (std::strlen(e.text) == len && strncasecmp(e.text, text, len) == 0)
			return e.code;
	for (int e = 1; e < kErrnoMax; e++) {
		const char *t = strerrordesc_np(e);
		if (t != nullptr && std::strlen(t) == len && strncasecmp(t, text, len) == 0)
			return e;
	}
	return 0;
}

// The errno of an error text: the whole text; else what comes before its
// first ": " ("file not found: x") or after its last ("connect: Connection
// refused"); else, as Plan 9 puts a file's name in front, what follows its
// last blank-separated quote ("'x' file does not exist"). EIO when none
// is known.
int
texterrno(const char *text)
{
	size_t len = std::strlen(text);
	if (int e = lookup(text, len))
		return e;
	if (const char *colon = std::strstr(text, ": ")) {
		if (int e = lookup(text, static_cast<size_t>(colon - text)))
			return e;
	}
	for (const char *p = text + len; p > text; p--) {
		if (p[-1] == ' ' && (p - text >= 2 && (p[-2] == ':' || p[-2] == '\''))) {
			if (int e = lookup(p, std::strlen(p)))
				return e;
			break;
		}
	}
	return EIO;
}

} // namespace

namespace kel {

constexpr uint32_t kMaxErrno = 4095; // the largest errno a system gives

void
werrno(uint32_t code)
{
	char tmp[KEL_ERRMAX];
	if (code == 0 || code > kMaxErrno) {
		std::snprintf(tmp, sizeof tmp, "server error %u", static_cast<unsigned>(code));
		fillcopy(coded.text, sizeof coded.text, tmp);
		coded.code = EIO;
	} else {
		fillcopy(coded.text, sizeof coded.text, syserrtext(static_cast<int>(code), tmp, sizeof tmp));
		coded.code = static_cast<int>(code);
	}
	seterrbuf(coded.text);
	errno = kErrMark;
}

bool
replyerror(const Fcall *rx)
{
	if (rx->type == Rerror)
		kel_werrstr("%s", rx->ename != nullptr && rx->ename[0] != '\0' ? rx->ename : "server error");
	else if (rx->type == Rlerror)
		werrno(rx->ecode);
	else
		return false;
	return true;
}

SavedErrno::SavedErrno() : e_(errno)
{
	if (e_ != kErrMark)
		return;
	fillcopy(text_, sizeof text_, kel_thread->errbuf());
	if (coded.code != 0 && std::strcmp(text_, coded.text) == 0)
		code_ = coded.code;
}

SavedErrno::~SavedErrno()
{
	if (e_ == kErrMark) {
		seterrbuf(text_);
		if (code_ != 0) {
			fillcopy(coded.text, sizeof coded.text, text_);
			coded.code = code_;
		}
	}
	errno = e_;
}

} // namespace kel

extern "C" int
kel_errno(void)
{
	int err = errno;
	if (err != kErrMark)
		return err;
	const char *text = kel_thread->errbuf();
	if (coded.code != 0 && std::strcmp(text, coded.text) == 0)
		return coded.code;
	return texterrno(text);
}
