/* Built against an installed libkel with pkg-config: prints a file. */
#include <stdio.h>

#include <kel.h>

/* Mounts the server at argv[1] and copies the file argv[2] to standard output. */
int
main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	if (kel_pthread_init() != 0)
		return 1;
	KelClient *c = kel_mount(argv[1]);
	if (c == NULL) {
		fprintf(stderr, "mount: %s\n", kel_errbuf());
		return 1;
	}
	KelCFid *f = kel_open(c, argv[2], KEL_OREAD);
	if (f == NULL) {
		fprintf(stderr, "open: %s\n", kel_errbuf());
		kel_unmount(c);
		return 1;
	}
	char buf[512];
	int32_t n;
	while ((n = kel_read(f, buf, sizeof buf)) > 0)
		fwrite(buf, 1, (size_t)n, stdout);
	kel_close(f);
	kel_unmount(c);
	/* The loop ends with n at 0 on end of file or negative on error, which becomes exit status 1. */
	return n < 0;
}
