// kel: a command-line client for 9P2000 file servers.
//
// 	kel [-a address] ls [path]
// 	kel [-a address] read path
// 	kel [-a address] write path
// 	kel [-a address] stat path
// 	kel [-a address] create path
// 	kel [-a address] mkdir path
// 	kel [-a address] rm path
//
// The address is -a's, else $KELADDR, else tcp!localhost!6663. Paths are
// taken from the server's root. write replaces the contents of an existing
// file with standard input; create makes a new, empty file and never
// truncates one that exists.
//
// Failures print "kel: what: why" on standard error and exit 1; bad
// arguments print the usage and exit 2.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "kel.h"

namespace {

constexpr const char *kDefaultAddress = "tcp!localhost!6663";
constexpr uint32_t kFilePerm = 0644;
constexpr uint32_t kDirPerm = 0755;

[[noreturn]] void
usage()
{
	fprintf(stderr, "usage: kel [-a address] ls [path] | read path | write path | stat path"
			" | create path | mkdir path | rm path\n");
	exit(2);
}

// Reports a failed request; the library's error text says why.
int
fail(const char *what, const std::string &path)
{
	// Read the text first: formatting may disturb errno, which refreshes it.
	std::string why = kel_errbuf();
	fprintf(stderr, "kel: %s %s: %s\n", what, path.c_str(), why.c_str());
	return 1;
}

// Reports a failure of our own, not the library's.
int
failwith(const char *what, const std::string &path, const char *why)
{
	fprintf(stderr, "kel: %s %s: %s\n", what, path.c_str(), why);
	return 1;
}

// Closes a handle once its work is done; kel_close releases it whatever
// the outcome.
int
closefile(KelCFid *f, const std::string &path)
{
	return kel_close(f) ? 0 : fail("close", path);
}

// Names from a server are not trusted on a terminal: no control bytes.
std::string
printable(const char *s)
{
	static const bool tty = isatty(STDOUT_FILENO);
	std::string t = s;
	if (tty)
		for (char &c : t)
			if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
				c = '?';
	return t;
}

// d-rwxr-xr-x: directory, append-only or exclusive; then the nine bits.
std::string
modestring(uint32_t mode)
{
	std::string s(11, '-');
	if (mode & KEL_DMDIR)
		s[0] = 'd';
	else if (mode & KEL_DMAPPEND)
		s[0] = 'a';
	if (mode & KEL_DMEXCL)
		s[1] = 'l';
	for (int i = 0; i < 9; i++)
		if (mode & (1u << (8 - i)))
			s[2 + i] = "rwx"[i % 3];
	return s;
}

struct Entry {
	std::string name;
	uint32_t mode;
	uint64_t length;
};

void
printentries(std::vector<Entry> &entries)
{
	std::sort(entries.begin(), entries.end(),
		  [](const Entry &a, const Entry &b) { return a.name < b.name; });
	int width = 1;
	for (const Entry &e : entries)
		width = std::max(width, static_cast<int>(std::to_string(e.length).size()));
	for (const Entry &e : entries)
		printf("%s %*" PRIu64 " %s%s\n", modestring(e.mode).c_str(), width, e.length, e.name.c_str(),
		       (e.mode & KEL_DMDIR) ? "/" : "");
}

bool
overran(const KelMsg &m)
{
	return reinterpret_cast<uintptr_t>(m.pos) > reinterpret_cast<uintptr_t>(m.end);
}

// A directory read returns whole packed entries, each led by its 2-byte
// size. Appends those in buf[0, n) to out; false at the first one that is
// cut short or whose fields run past its size.
bool
unpackdir(uint8_t *buf, int32_t n, std::vector<Entry> &out)
{
	for (int32_t at = 0; at < n;) {
		if (n - at < 2)
			return false;
		int32_t len = 2 + (buf[at] | buf[at + 1] << 8);
		if (len > n - at)
			return false;
		KelMsg m = kel_message(buf + at, static_cast<uint32_t>(len), KEL_UNPACK);
		Stat st{};
		kel_pstat(&m, &st);
		bool ok = !overran(m);
		if (ok)
			out.push_back({printable(st.name), st.mode, st.length});
		kel_freestat(&st);
		if (!ok)
			return false;
		at += len;
	}
	return true;
}

// Reads f to its end an iounit at a time, handing each chunk to use, which
// returns 0 to go on or the exit status to stop with.
int
readall(KelCFid *f, const std::string &path, const std::function<int(uint8_t *, int32_t)> &use)
{
	std::vector<uint8_t> buf(f->iounit);
	for (;;) {
		int32_t n = kel_read(f, buf.data(), static_cast<int32_t>(buf.size()));
		if (n < 0)
			return fail("read", path);
		if (n == 0)
			return 0;
		if (int rc = use(buf.data(), n); rc != 0)
			return rc;
	}
}

int
listdir(KelClient *c, const std::string &path)
{
	KelCFid *f = kel_open(c, path.c_str(), KEL_OREAD);
	if (f == nullptr)
		return fail("open", path);

	std::vector<Entry> entries;
	int rc = readall(f, path, [&](uint8_t *p, int32_t n) {
		if (unpackdir(p, n, entries))
			return 0;
		return failwith("read", path, "malformed directory entry");
	});
	printentries(entries);
	return std::max(rc, closefile(f, path));
}

int
list(KelClient *c, const std::string &path)
{
	Stat *st = kel_stat(c, path.c_str());
	if (st == nullptr)
		return fail("stat", path);
	bool isdir = st->mode & KEL_DMDIR;
	if (!isdir) {
		std::vector<Entry> one{{printable(path.c_str()), st->mode, st->length}};
		printentries(one);
	}
	kel_freestat(st);
	free(st);
	return isdir ? listdir(c, path) : 0;
}

int
cat(KelClient *c, const std::string &path)
{
	KelCFid *f = kel_open(c, path.c_str(), KEL_OREAD);
	if (f == nullptr)
		return fail("open", path);

	int rc = readall(f, path, [](uint8_t *p, int32_t n) {
		if (fwrite(p, 1, static_cast<size_t>(n), stdout) == static_cast<size_t>(n))
			return 0;
		return failwith("write", "standard output", strerror(errno));
	});
	return std::max(rc, closefile(f, path));
}

// Truncates the file, then copies standard input into it.
int
replace(KelClient *c, const std::string &path)
{
	KelCFid *f = kel_open(c, path.c_str(), KEL_OWRITE | KEL_OTRUNC);
	if (f == nullptr)
		return fail("open", path);

	std::vector<uint8_t> buf(f->iounit);
	int rc = 0;
	for (;;) {
		size_t n = fread(buf.data(), 1, buf.size(), stdin);
		if (n > 0) {
			int32_t w = kel_write(f, buf.data(), static_cast<int32_t>(n));
			if (w < 0) {
				rc = fail("write", path);
				break;
			}
			if (static_cast<size_t>(w) != n) {
				rc = failwith("write", path, "short write");
				break;
			}
		}
		if (n < buf.size()) {
			if (ferror(stdin))
				rc = failwith("read", "standard input", strerror(errno));
			break;
		}
	}
	return std::max(rc, closefile(f, path));
}

int
printstat(KelClient *c, const std::string &path)
{
	Stat *st = kel_stat(c, path.c_str());
	if (st == nullptr)
		return fail("stat", path);
	printf("name %s\n", printable(st->name).c_str());
	printf("length %" PRIu64 "\n", st->length);
	printf("mode %#" PRIo32 "\n", st->mode);
	printf("qid 0x%02x %" PRIu32 " %" PRIu64 "\n", st->qid.type, st->qid.version, st->qid.path);
	printf("atime %" PRIu32 "\n", st->atime);
	printf("mtime %" PRIu32 "\n", st->mtime);
	printf("uid %s\n", printable(st->uid).c_str());
	printf("gid %s\n", printable(st->gid).c_str());
	printf("muid %s\n", printable(st->muid).c_str());
	kel_freestat(st);
	free(st);
	return 0;
}

int
makefile(KelClient *c, const std::string &path, uint32_t perm)
{
	KelCFid *f = kel_create(c, path.c_str(), perm, KEL_OREAD);
	if (f == nullptr)
		return fail("create", path);
	return closefile(f, path);
}

int
create(KelClient *c, const std::string &path)
{
	return makefile(c, path, kFilePerm);
}

int
makedir(KelClient *c, const std::string &path)
{
	return makefile(c, path, KEL_DMDIR | kDirPerm);
}

int
rmfile(KelClient *c, const std::string &path)
{
	return kel_remove(c, path.c_str()) ? 0 : fail("remove", path);
}

struct Command {
	std::string_view name;
	int (*run)(KelClient *, const std::string &);
	bool pathoptional;
};

constexpr Command commands[] = {
	{"ls", list, true},         {"read", cat, false},      {"write", replace, false},
	{"stat", printstat, false}, {"create", create, false}, {"mkdir", makedir, false},
	{"rm", rmfile, false},
};

// Every path is from the root; a leading '/' also gives create a directory part.
std::string
rooted(const char *path)
{
	return path[0] == '/' ? path : std::string("/") + path;
}

const char *
address(const char *flag)
{
	if (flag != nullptr)
		return flag;
	const char *env = getenv("KELADDR");
	return env != nullptr && env[0] != '\0' ? env : kDefaultAddress;
}

// stdio holds output back: a full disk or closed pipe shows at the flush.
int
flushout()
{
	if (fflush(stdout) != 0 || ferror(stdout))
		return failwith("write", "standard output", strerror(errno));
	return 0;
}

} // namespace

int
main(int argc, char **argv)
{
	const char *flag = nullptr;
	int opt;
	opterr = 0; // the usage line says it all
	while ((opt = getopt(argc, argv, "+a:")) != -1) {
		if (opt != 'a')
			usage();
		flag = optarg;
	}
	argv += optind;
	argc -= optind;
	if (argc < 1)
		usage();

	const Command *cmd = nullptr;
	for (const Command &k : commands)
		if (k.name == argv[0])
			cmd = &k;
	if (cmd == nullptr || argc > 2 || (argc < 2 && !cmd->pathoptional))
		usage();
	std::string path = rooted(argc == 2 ? argv[1] : "/");

	const char *addr = address(flag);
	KelClient *c = kel_mount(addr);
	if (c == nullptr)
		return fail("mount", addr);
	int rc = cmd->run(c, path);
	kel_unmount(c);
	return rc != 0 ? rc : flushout();
}
