// kel: a command-line client for 9P2000 file servers.
//
// 	kel [-a address] ls [-l] [path]
// 	kel [-a address] read path
// 	kel [-a address] write path
// 	kel [-a address] stat path
// 	kel [-a address] create path
// 	kel [-a address] mkdir path
// 	kel [-a address] rm path
// 	kel [-a address] mv path newname
// 	kel [-a address] chmod mode path
// 	kel -h | --help
//
// The address is -a's, else $KELADDR, else tcp!localhost!6663. Paths are
// taken from the server's root. write replaces the contents of an existing
// file with standard input; create makes a new, empty file and never
// truncates one that exists. mv renames within the directory, as 9P does.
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
#include <ctime>
#include <getopt.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "kel.hpp"

namespace {

using kel::Client;
using kel::Dir;

constexpr const char *kDefaultAddress = "tcp!localhost!6663";
constexpr uint32_t kFilePerm = 0644;
constexpr uint32_t kDirPerm = 0755;
constexpr uint32_t kPermBits = 0777;

constexpr const char *kUsage = "usage: kel [-a address] command [arguments]\n"
			       "commands:\n"
			       "  ls [-l] [path]    list a directory (-l: owner, group, time)\n"
			       "  read path         copy a file to standard output\n"
			       "  write path        replace a file's contents with standard input\n"
			       "  stat path         print a file's entry, one field a line\n"
			       "  create path       make a new empty file\n"
			       "  mkdir path        make a new directory\n"
			       "  rm path           remove a file or an empty directory\n"
			       "  mv path newname   rename a file within its directory\n"
			       "  chmod mode path   set the permission bits (octal)\n"
			       "the address is -a's, else $KELADDR, else tcp!localhost!6663\n";

[[noreturn]] void
usage(FILE *to, int status)
{
	fputs(kUsage, to);
	exit(status);
}

[[noreturn]] void
badargs()
{
	usage(stderr, 2);
}

// Reports a failure; why is the library's or the server's text.
int
fail(const char *what, const std::string &path, const std::string &why)
{
	fprintf(stderr, "kel: %s %s: %s\n", what, path.c_str(), why.c_str());
	return 1;
}

// Names from a server are not trusted on a terminal: no control bytes.
std::string
printable(std::string t)
{
	static const bool tty = isatty(STDOUT_FILENO);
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

std::string
date(uint32_t t)
{
	time_t when = t;
	tm utc;
	char buf[32];
	if (gmtime_r(&when, &utc) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &utc) == 0)
		return std::to_string(t);
	return buf;
}

int
width(const std::vector<Dir> &entries, std::string (*field)(const Dir &))
{
	int w = 1;
	for (const Dir &d : entries)
		w = std::max(w, static_cast<int>(field(d).size()));
	return w;
}

void
printentries(std::vector<Dir> &entries, bool full)
{
	std::sort(entries.begin(), entries.end(), [](const Dir &a, const Dir &b) { return a.name < b.name; });
	auto length = [](const Dir &d) { return std::to_string(d.length); };
	auto uid = [](const Dir &d) { return printable(d.uid); };
	auto gid = [](const Dir &d) { return printable(d.gid); };
	int lw = width(entries, length), uw = width(entries, uid), gw = width(entries, gid);
	for (const Dir &d : entries) {
		printf("%s ", modestring(d.mode).c_str());
		if (full)
			printf("%-*s %-*s ", uw, uid(d).c_str(), gw, gid(d).c_str());
		printf("%*" PRIu64 " ", lw, d.length);
		if (full)
			printf("%s ", date(d.mtime).c_str());
		printf("%s%s\n", printable(d.name).c_str(), d.is_dir() ? "/" : "");
	}
}

int
list(Client &c, const std::string &path, bool full)
{
	auto st = c.stat(path);
	if (!st)
		return fail("stat", path, st.error());
	std::vector<Dir> entries;
	if (!st->is_dir()) {
		st->name = path; // a file is listed by the name it was asked for
		entries.push_back(std::move(*st));
	} else {
		auto l = c.list(path);
		if (!l)
			return fail("read", path, l.error());
		entries = std::move(*l);
	}
	printentries(entries, full);
	return 0;
}

int
cat(Client &c, const std::string &path)
{
	auto f = c.open(path);
	if (!f)
		return fail("open", path, f.error());
	std::vector<std::byte> buf(f->get()->iounit);
	for (;;) {
		auto n = f->read(buf);
		if (!n)
			return fail("read", path, n.error());
		if (*n == 0)
			break;
		if (fwrite(buf.data(), 1, *n, stdout) != *n)
			return fail("write", "standard output", strerror(errno));
	}
	auto closed = f->close();
	return closed ? 0 : fail("close", path, closed.error());
}

// Truncates the file, then copies standard input into it.
int
replace(Client &c, const std::string &path)
{
	auto f = c.open(path, KEL_OWRITE | KEL_OTRUNC);
	if (!f)
		return fail("open", path, f.error());
	std::vector<std::byte> buf(f->get()->iounit);
	for (;;) {
		size_t n = fread(buf.data(), 1, buf.size(), stdin);
		if (n > 0) {
			auto w = f->write(std::span(buf).first(n));
			if (!w)
				return fail("write", path, w.error());
			if (*w != n)
				return fail("write", path, "short write");
		}
		if (n < buf.size()) {
			if (ferror(stdin))
				return fail("read", "standard input", strerror(errno));
			break;
		}
	}
	auto closed = f->close();
	return closed ? 0 : fail("close", path, closed.error());
}

int
printstat(Client &c, const std::string &path)
{
	auto st = c.stat(path);
	if (!st)
		return fail("stat", path, st.error());
	printf("name %s\n", printable(st->name).c_str());
	printf("length %" PRIu64 "\n", st->length);
	printf("mode %#" PRIo32 "\n", st->mode);
	printf("qid 0x%02x %" PRIu32 " %" PRIu64 "\n", st->qid.type, st->qid.version, st->qid.path);
	printf("atime %" PRIu32 "\n", st->atime);
	printf("mtime %" PRIu32 "\n", st->mtime);
	printf("uid %s\n", printable(st->uid).c_str());
	printf("gid %s\n", printable(st->gid).c_str());
	printf("muid %s\n", printable(st->muid).c_str());
	return 0;
}

int
makefile(Client &c, const std::string &path, uint32_t perm)
{
	auto f = c.create(path, perm, KEL_OREAD);
	if (!f)
		return fail("create", path, f.error());
	auto closed = f->close();
	return closed ? 0 : fail("close", path, closed.error());
}

int
rmfile(Client &c, const std::string &path)
{
	auto r = c.remove(path);
	return r ? 0 : fail("remove", path, r.error());
}

// 9P renames a file within its directory: the new name is a name only.
int
renamefile(Client &c, const std::string &path, const std::string &newname)
{
	if (newname.empty() || newname.find('/') != std::string::npos || newname == "." || newname == "..")
		return fail("mv", path, "the new name must be a name, not a path: " + newname);
	Dir d = Dir::unchanged();
	d.name = newname;
	auto r = c.wstat(path, d);
	return r ? 0 : fail("mv", path, r.error());
}

// The file's other mode bits (directory, append-only, exclusive) stay.
int
chmodfile(Client &c, const std::string &path, uint32_t perm)
{
	auto st = c.stat(path);
	if (!st)
		return fail("stat", path, st.error());
	Dir d = Dir::unchanged();
	d.mode = (st->mode & ~kPermBits) | perm;
	auto r = c.wstat(path, d);
	return r ? 0 : fail("chmod", path, r.error());
}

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

// Octal permission bits, at most 0777; anything else is a bad argument.
uint32_t
parsemode(const char *s)
{
	char *end;
	errno = 0;
	unsigned long v = strtoul(s, &end, 8);
	if (errno != 0 || end == s || *end != '\0' || s[0] == '-' || s[0] == '+' || v > kPermBits)
		badargs();
	return static_cast<uint32_t>(v);
}

// stdio holds output back: a full disk or closed pipe shows at the flush.
int
flushout()
{
	if (fflush(stdout) != 0 || ferror(stdout))
		return fail("write", "standard output", strerror(errno));
	return 0;
}

// The command and its arguments, checked before anything is dialed.
struct Call {
	std::string_view name;
	std::vector<std::string> args;
	bool full = false; // ls -l
};

Call
parsecall(int argc, char **argv)
{
	if (argc < 1)
		badargs();
	Call call{argv[0], {}};
	argv++;
	argc--;
	if (call.name == "ls" && argc > 0 && std::strcmp(argv[0], "-l") == 0) {
		call.full = true;
		argv++;
		argc--;
	}
	struct Shape {
		std::string_view name;
		int least, most;
	};
	constexpr Shape shapes[] = {
		{"ls", 0, 1},    {"read", 1, 1}, {"write", 1, 1}, {"stat", 1, 1},  {"create", 1, 1},
		{"mkdir", 1, 1}, {"rm", 1, 1},   {"mv", 2, 2},    {"chmod", 2, 2},
	};
	const Shape *s = std::find_if(std::begin(shapes), std::end(shapes),
				      [&](const Shape &k) { return k.name == call.name; });
	if (s == std::end(shapes) || argc < s->least || argc > s->most)
		badargs();
	for (int i = 0; i < argc; i++)
		call.args.emplace_back(argv[i]);
	return call;
}

int
run(Client &c, const Call &call)
{
	const std::vector<std::string> &a = call.args;
	if (call.name == "ls")
		return list(c, rooted(a.empty() ? "/" : a[0].c_str()), call.full);
	if (call.name == "mv")
		return renamefile(c, rooted(a[0].c_str()), a[1]);
	if (call.name == "chmod")
		return chmodfile(c, rooted(a[1].c_str()), parsemode(a[0].c_str()));
	std::string path = rooted(a[0].c_str());
	if (call.name == "read")
		return cat(c, path);
	if (call.name == "write")
		return replace(c, path);
	if (call.name == "stat")
		return printstat(c, path);
	if (call.name == "create")
		return makefile(c, path, kFilePerm);
	if (call.name == "mkdir")
		return makefile(c, path, KEL_DMDIR | kDirPerm);
	return rmfile(c, path);
}

} // namespace

int
main(int argc, char **argv)
{
	static const option longopts[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
	const char *flag = nullptr;
	int opt;
	opterr = 0; // the usage says it all
	while ((opt = getopt_long(argc, argv, "+a:h", longopts, nullptr)) != -1) {
		if (opt == 'h')
			usage(stdout, 0);
		if (opt != 'a')
			badargs();
		flag = optarg;
	}
	Call call = parsecall(argc - optind, argv + optind);
	if (call.name == "chmod")
		parsemode(call.args[0].c_str());

	const char *addr = address(flag);
	auto c = Client::mount(addr);
	if (!c)
		return fail("mount", addr, c.error());
	int rc = run(*c, call);
	return rc != 0 ? rc : flushout();
}
