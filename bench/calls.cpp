// kelcalls: mounts a server and makes a number of calls of one kind from
// one thread, on the POSIX table: kel_pread or kel_pwrite of 16 bytes,
// kel_fstat, kel_stat of the path, or kel_open and kel_close of it.
// bench/callgrind.sh runs it under callgrind with n calls and with none,
// to count what one call costs.
//
// 	kelcalls address n [pread|pwrite|fstat|stat|openclose [path]]
//
// path defaults to /16, a 16-byte file of the canned responder.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel.h"

int
main(int argc, char **argv)
{
	if (argc < 3 || argc > 5) {
		fprintf(stderr, "usage: kelcalls address n [pread|pwrite|fstat|stat|openclose [path]]\n");
		return 2;
	}
	long n = std::strtol(argv[2], nullptr, 10);
	const char *op = argc >= 4 ? argv[3] : "pread";
	const char *path = argc == 5 ? argv[4] : "/16";
	bool pread = std::strcmp(op, "pread") == 0, pwrite = std::strcmp(op, "pwrite") == 0;
	bool stat = std::strcmp(op, "stat") == 0, openclose = std::strcmp(op, "openclose") == 0;
	if (!pread && !pwrite && !stat && !openclose && std::strcmp(op, "fstat") != 0) {
		fprintf(stderr, "kelcalls: unknown call %s\n", op);
		return 2;
	}
	if (kel_pthread_init() != 0) {
		fprintf(stderr, "kelcalls: %s\n", kel_errbuf());
		return 1;
	}
	KelClient *c = kel_mount(argv[1]);
	if (c == nullptr) {
		fprintf(stderr, "kelcalls: mount %s: %s\n", argv[1], kel_errbuf());
		return 1;
	}
	KelCFid *f = kel_open(c, path, pwrite ? KEL_OWRITE : KEL_OREAD);
	if (f == nullptr) {
		fprintf(stderr, "kelcalls: open %s: %s\n", path, kel_errbuf());
		return 1;
	}
	char buf[16] = "0123456789abcde";
	for (long i = 0; i < n; i++) {
		bool ok;
		if (pread) {
			ok = kel_pread(f, buf, sizeof buf, 0) == sizeof buf;
		} else if (pwrite) {
			ok = kel_pwrite(f, buf, sizeof buf, 0) == sizeof buf;
		} else if (openclose) {
			KelCFid *g = kel_open(c, path, KEL_OREAD);
			ok = g != nullptr && kel_close(g) == 1;
		} else {
			Stat *s = stat ? kel_stat(c, path) : kel_fstat(f);
			ok = s != nullptr;
			if (ok) {
				kel_freestat(s);
				free(s);
			}
		}
		if (!ok) {
			fprintf(stderr, "kelcalls: %s %s: %s\n", op, path, kel_errbuf());
			return 1;
		}
	}
	kel_close(f);
	kel_unmount(c);
	return 0;
}
