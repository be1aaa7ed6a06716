/* The public header must compile as C99 and link against the library. */
#include <stdio.h>
#include <string.h>

#include "kel.h"

/* Failures are counted instead of ending the run, so one run reports each mismatch; a nonzero
   count becomes exit status 1. */
static int failures;

static void
check(int ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "c_header_test: %s\n", what);
		failures++;
	}
}

int
main(void)
{
	uint8_t buf[64];
	KelMsg m;
	Fcall f;
	uint32_t n;
	/* Size 11, type 0x78, tag 3 and fid 5, little-endian: 4 + 1 + 2 + 4 = 11, so the size counts
	   its own four bytes. */
	static const uint8_t tclunk[] = {0x0B, 0, 0, 0, 0x78, 0x03, 0, 0x05, 0, 0, 0};

	check(kel_pthread_init() == 0, "kel_pthread_init");
	check(kel_thread != NULL, "kel_thread");

	memset(&f, 0, sizeof f);
	f.type = Tclunk;
	f.tag = 3;
	f.fid = 5;
	memset(&m, 0, sizeof m);
	m.data = buf;
	m.size = sizeof buf;
	n = kel_fcall2msg(&m, &f);
	check(n == sizeof tclunk && memcmp(buf, tclunk, n) == 0, "Tclunk bytes");

	kel_werrstr("no port %s", "provided");
	check(strcmp(kel_errbuf(), "no port provided") == 0, "error text");

	/* Reads back the packed size field; with a limit of 4 the cursor must stop exactly on it. */
	m = kel_message(buf, 4, KEL_UNPACK);
	kel_pu32(&m, &n);
	check(n == 11 && m.pos == m.end, "kel_pu32 unpack");

	if (failures == 0)
		printf("c_header_test: ok\n");
	return failures != 0;
}
