// Fatal reporting, the allocation helpers that never return null, and two
// small string helpers. Nothing here keeps state or uses the thread table.
#include "kel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Writes all n bytes of s to fd with write(2); gives up quietly on error,
// since there is nobody left to tell.
void
rawwrite(int fd, const char *s, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, s, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		s += w;
		n -= static_cast<size_t>(w);
	}
}

void
rawputs(int fd, const char *s)
{
	rawwrite(fd, s, strlen(s));
}

// The out-of-memory report. Memory is gone, so it allocates nothing and
// bypasses stdio: five direct writes to descriptor 1.
[[noreturn]] void
mfatal(const char *name, uint32_t size)
{
	char digits[10]; // 4294967295 is the longest
	char *p = digits + sizeof digits;
	do {
		*--p = static_cast<char>('0' + size % 10);
		size /= 10;
	} while (size != 0);

	rawputs(1, "libkel: fatal: Could not ");
	rawputs(1, name);
	rawputs(1, "() ");
	rawwrite(1, p, static_cast<size_t>(digits + sizeof digits - p));
	rawputs(1, " bytes\n");
	exit(1);
}

// A zero-byte request is asked for as one byte: some allocators answer a
// size of 0 with null (glibc's realloc frees the block and returns null),
// which is not exhaustion and must not end the process.
size_t
nonzero(uint32_t size)
{
	return size == 0 ? 1 : size;
}

} // namespace

void
kel_eprint(const char *fmt, ...)
{
	int err = errno; // the writes below may change it

	fputs("libkel: fatal: ", stderr);
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);

	size_t len = strlen(fmt);
	if (len > 0 && fmt[len - 1] == ':')
		fprintf(stderr, " %s\n", strerror(err));
	else
		fputs("\n", stderr);
	exit(1);
}

void *
kel_emalloc(uint32_t size)
{
	void *p = malloc(nonzero(size));
	if (p == nullptr)
		mfatal("malloc", size);
	return p;
}

void *
kel_emallocz(uint32_t size)
{
	void *p = kel_emalloc(size);
	memset(p, 0, size);
	return p;
}

void *
kel_erealloc(void *ptr, uint32_t size)
{
	void *p = realloc(ptr, nonzero(size));
	if (p == nullptr)
		mfatal("realloc", size);
	return p;
}

char *
kel_estrdup(const char *str)
{
	char *p = strdup(str);
	if (p == nullptr)
		mfatal("strdup", static_cast<uint32_t>(strlen(str)));
	return p;
}

uint32_t
kel_tokenize(char **res, uint32_t reslen, char *str, char delim)
{
	uint32_t i = 0;
	char *s = str;

	while (i < reslen && *s != '\0') {
		while (*s == delim && *s != '\0')
			*s++ = '\0';
		if (*s != '\0')
			res[i++] = s;
		while (*s != '\0' && *s != delim)
			s++;
	}
	return i;
}

uint32_t
kel_strlcat(char *dst, const char *src, uint32_t size)
{
	size_t have = strnlen(dst, size);
	size_t srclen = strlen(src);

	if (have + 1 < size) {
		size_t room = size - have - 1;
		size_t n = srclen < room ? srclen : room;
		memcpy(dst + have, src, n);
		dst[have + n] = '\0';
	}
	return static_cast<uint32_t>(have + srclen);
}
