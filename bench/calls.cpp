// kelcalls: mounts a server and makes a number of kel_pread calls of 16
// bytes from one thread, on the POSIX table. bench/callgrind.sh runs it
// under callgrind with n calls and with none, to count what one call costs.
//
// 	kelcalls address n [path]
//
// path defaults to /16, a 16-byte file of the canned responder.
#include <cstdio>
#include <cstdlib>

#include "kel.h"

int
main(int argc, char **argv)
{
	if (argc < 3 || argc > 4) {
		fprintf(stderr, "usage: kelcalls address n [path]\n");
		return 2;
	}
	long n = std::strtol(argv[2], nullptr, 10);
	const char *path = argc == 4 ? argv[3] : "/16";
	if (kel_pthread_init() != 0) {
		fprintf(stderr, "kelcalls: %s\n", kel_errbuf());
		return 1;
	}
	KelClient *c = kel_mount(argv[1]);
	if (c == nullptr) {
		fprintf(stderr, "kelcalls: mount %s: %s\n", argv[1], kel_errbuf());
		return 1;
	}
	KelCFid *f = kel_open(c, path, KEL_OREAD);
	if (f == nullptr) {
		fprintf(stderr, "kelcalls: open %s: %s\n", path, kel_errbuf());
		return 1;
	}
	char buf[16];
	for (long i = 0; i < n; i++) {
		if (kel_pread(f, buf, sizeof buf, 0) != sizeof buf) {
			fprintf(stderr, "kelcalls: read %s: %s\n", path, kel_errbuf());
			return 1;
		}
	}
	kel_close(f);
	kel_unmount(c);
	return 0;
}
