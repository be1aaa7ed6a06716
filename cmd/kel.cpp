// kel: a command-line client for 9P file servers.
//
// 	kel [options] ls [-l] [path ...]
// 	kel [options] read path ...
// 	kel [options] write [-c] path
// 	kel [options] stat|create|mkdir|rm path ...
// 	kel [options] mv from to
// 	kel [options] chmod mode path ...
// 	kel [options] ln -s target path
// 	kel [options] readlink path
// 	kel [options] df
// 	kel -h | --help | --version
//
// Options: -a address, -A aname, -u uname, -m msize, -t duration (the
// mount's and every call's deadline), -P version. The address is -a's, else
// $KELADDR, else tcp!localhost!6663. Paths are taken from the server's root.
// A verb given several paths does each in turn and goes on past a failure.
// The verbs are one table (kVerbs), which both the usage and the dispatch
// read.
//
// Failures print "kel: what: why" on standard error and exit 1; bad
// arguments print the reason and "see kel --help", and exit 2. Text that
// comes from the server has its control characters escaped before it
// reaches a terminal or standard error.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <CLI/CLI.hpp>

#include "kel.hpp"
#include "opt.h"

namespace {

using kel::Client;
using kel::Dir;

constexpr const char *kDefaultAddress = "tcp!localhost!6663";
constexpr uint32_t kFilePerm = 0644;
constexpr uint32_t kDirPerm = 0755;
constexpr uint32_t kPermBits = 0777;

constexpr uint32_t kMinMsize = 25;                        // the library's bounds
constexpr uint32_t kMaxMsize = 16 << 20;                  //
constexpr uint64_t kMaxTimeout = 596ull * 60 * 60 * 1000; // the most whole hours in an int32_t of ms

constexpr const char *kSynopsis =
	"usage: kel [-a address] [-A aname] [-u uname] [-m msize] [-t duration] [-P version] command "
	"[arguments]\n";

constexpr const char *kOptions =
	"options:\n"
	"  -a address   the server, else $KELADDR, else tcp!localhost!6663\n"
	"  -A aname     the tree to attach (default \"\")\n"
	"  -u uname     the user to attach as (default $USER)\n"
	"  -m msize     the message size to propose: bytes, or with K, M or G (default 8192)\n"
	"  -t duration  the mount's and every call's deadline: 500ms, 2s, 1m, 1h; a bare number is\n"
	"               seconds; 0: none (the default)\n"
	"  -P version   the 9P dialect: 9P2000 or 9P2000.L, which the server must then speak\n"
	"               (default: 9P2000.L, else 9P2000)\n"
	"  -h, --help   print this and exit\n"
	"  --version    print kel's version and exit\n";

// C-style escapes for what a terminal would act on: C0 controls, DEL, C1
// controls and bytes that are not UTF-8 (a lone 0x9B is CSI to some).
std::string
escaped(std::string_view t)
{
	std::string out;
	auto hex = [&out](unsigned char c) {
		char b[5];
		snprintf(b, sizeof b, "\\x%02x", c);
		out += b;
	};
	for (size_t i = 0; i < t.size();) {
		auto c = static_cast<unsigned char>(t[i]);
		if (c < 0x80) {
			if (c < 0x20 || c == 0x7F)
				hex(c);
			else
				out += static_cast<char>(c);
			i++;
			continue;
		}
		size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
		bool ok = n > 0 && i + n <= t.size();
		uint32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
		for (size_t k = 1; ok && k < n; k++) {
			auto d = static_cast<unsigned char>(t[i + k]);
			ok = (d & 0xC0) == 0x80;
			cp = cp << 6 | (d & 0x3F);
		}
		// Overlong forms, surrogates, past U+10FFFF and the C1 controls.
		ok = ok && !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF))
		     && !(cp >= 0xD800 && cp <= 0xDFFF) && !(cp >= 0x80 && cp <= 0x9F);
		if (!ok) {
			hex(c);
			i++;
			continue;
		}
		out.append(t.substr(i, n));
		i += n;
	}
	return out;
}

// Reports a failure; why is the library's or the server's text.
int
fail(const std::string &what, const std::string &path, const std::string &why)
{
	fprintf(stderr, "kel: %s %s: %s\n", what.c_str(), escaped(path).c_str(), escaped(why).c_str());
	return 1;
}

// Names from a server go to standard output as they are, unless that is a
// terminal.
std::string
printable(const std::string &t)
{
	static const bool tty = isatty(STDOUT_FILENO);
	return tty ? escaped(t) : t;
}

// d-rwxr-xr-x: directory, append-only or exclusive; then the nine bits.
std::string
modestring(uint32_t mode)
{
	std::string s(11, '-');
	if (mode & KEL_DMDIR)
		s[0] = 'd';
	else if (mode & KEL_DMSYMLINK)
		s[0] = 'L';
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
	// A directory's bytes are packed entries, not text.
	if (f->get()->qid.type & KEL_QTDIR)
		return fail("read", path, "is a directory");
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

// Truncates the file (or with make, creates it when it is missing), then
// copies standard input into it.
int
replace(Client &c, const std::string &path, bool make)
{
	auto f = c.open(path, KEL_OWRITE | KEL_OTRUNC);
	if (!f && make) {
		// Only a missing file is made: another refusal stays the open's.
		auto made = c.create(path, kFilePerm, KEL_OWRITE);
		if (made)
			f = std::move(made);
	}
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

// Every path is from the root; a leading '/' also gives create a directory part.
std::string
rooted(const std::string &path)
{
	return path.empty() || path[0] != '/' ? "/" + path : path;
}

std::string
dirname(const std::string &path)
{
	size_t slash = path.find_last_of('/');
	return slash == std::string::npos ? "/" : path.substr(0, slash + 1);
}

// A 'to' without '/' names the file anew in its own directory. 9P2000
// renames only within a directory; 9P2000.L anywhere.
int
renamefile(Client &c, const std::string &from, const std::string &to)
{
	bool name = to.find('/') == std::string::npos;
	if (name && (to.empty() || to == "." || to == ".."))
		return fail("mv", from, "bad name: " + to);
	std::string dest = name ? dirname(from) + to : rooted(to);
	auto r = c.rename(from, dest);
	return r ? 0 : fail("mv", from, r.error());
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

int
symlink(Client &c, const std::string &target, const std::string &path)
{
	auto r = c.symlink(target, path);
	return r ? 0 : fail("ln", path, r.error());
}

int
readlink(Client &c, const std::string &path)
{
	auto t = c.readlink(path);
	if (!t)
		return fail("readlink", path, t.error());
	printf("%s\n", printable(*t).c_str());
	return 0;
}

int
df(Client &c)
{
	auto st = c.statfs();
	if (!st)
		return fail("df", "/", st.error());
	printf("bsize %" PRIu32 "\n", st->bsize);
	printf("blocks %" PRIu64 "\n", st->blocks);
	printf("bfree %" PRIu64 "\n", st->bfree);
	printf("bavail %" PRIu64 "\n", st->bavail);
	printf("files %" PRIu64 "\n", st->files);
	printf("ffree %" PRIu64 "\n", st->ffree);
	printf("namelen %" PRIu32 "\n", st->namelen);
	return 0;
}

// Octal permission bits, at most 0777; anything else is a bad argument.
bool
parsemode(const std::string &s, uint32_t *mode)
{
	char *end;
	errno = 0;
	unsigned long v = strtoul(s.c_str(), &end, 8);
	if (errno != 0 || end == s.c_str() || *end != '\0' || s[0] == '-' || s[0] == '+' || v > kPermBits)
		return false;
	*mode = static_cast<uint32_t>(v);
	return true;
}

// stdio holds output back: a full disk or closed pipe shows at the flush.
int
flushout()
{
	if (fflush(stdout) != 0 || ferror(stdout))
		return fail("write", "standard output", strerror(errno));
	return 0;
}

// What the command line asks for, checked before anything is dialed.
struct Verb;
struct Call {
	std::string address;
	kel::MountOptions opts;
	bool strict = false; // -P: the server must speak opts.version
	const Verb *verb = nullptr;
	std::vector<std::string> paths;
	std::string mode, target, from, to; // to: also write's and readlink's path
	uint32_t perm = 0;
	bool full = false; // ls -l
	bool make = false; // write -c
	bool soft = false; // ln -s
};

// Does the verb on every path; 1 when any failed.
int
each(const Call &call, Client &c, int (*op)(Client &, const std::string &))
{
	int rc = 0;
	for (const std::string &p : call.paths)
		rc |= op(c, rooted(p));
	return rc;
}

int
lsverb(Client &c, const Call &call)
{
	if (call.paths.size() <= 1)
		return list(c, rooted(call.paths.empty() ? "/" : call.paths[0]), call.full);
	int rc = 0;
	for (size_t i = 0; i < call.paths.size(); i++) {
		printf("%s%s:\n", i > 0 ? "\n" : "", printable(rooted(call.paths[i])).c_str());
		rc |= list(c, rooted(call.paths[i]), call.full);
	}
	return rc;
}

int
statverb(Client &c, const Call &call)
{
	int rc = 0;
	for (size_t i = 0; i < call.paths.size(); i++) {
		if (i > 0)
			printf("\n");
		rc |= printstat(c, rooted(call.paths[i]));
	}
	return rc;
}

int
chmodverb(Client &c, const Call &call)
{
	int rc = 0;
	for (const std::string &p : call.paths)
		rc |= chmodfile(c, rooted(p), call.perm);
	return rc;
}

void
paths(CLI::App *v, Call &call)
{
	v->add_option("path", call.paths)->required();
}

// One verb: how the usage shows it, its arguments, and what it does.
struct Verb {
	const char *name;
	const char *args; // after the name, in the usage
	const char *what;
	void (*define)(CLI::App *, Call &);
	int (*run)(Client &, const Call &);
};

constexpr Verb kVerbs[] = {
	{"ls", "[-l] [path ...]", "list directories (-l: owner, group, time)",
	 [](CLI::App *v, Call &call) {
		 v->add_flag("-l", call.full);
		 v->add_option("path", call.paths);
	 },
	 lsverb},
	{"read", "path ...", "copy files to standard output", paths,
	 [](Client &c, const Call &call) { return each(call, c, cat); }},
	{"write", "[-c] path", "replace a file's contents with standard input (-c: make it if missing)",
	 [](CLI::App *v, Call &call) {
		 v->add_flag("-c", call.make);
		 v->add_option("path", call.to)->required();
	 },
	 [](Client &c, const Call &call) { return replace(c, rooted(call.to), call.make); }},
	{"stat", "path ...", "print each file's entry, one field a line", paths, statverb},
	{"create", "path ...", "make new empty files", paths,
	 [](Client &c, const Call &call) {
		 return each(call, c,
			     [](Client &k, const std::string &p) { return makefile(k, p, kFilePerm); });
	 }},
	{"mkdir", "path ...", "make new directories", paths,
	 [](Client &c, const Call &call) {
		 return each(call, c, [](Client &k, const std::string &p) {
			 return makefile(k, p, KEL_DMDIR | kDirPerm);
		 });
	 }},
	{"rm", "path ...", "remove files or empty directories", paths,
	 [](Client &c, const Call &call) { return each(call, c, rmfile); }},
	{"mv", "from to", "rename a file; a 'to' without '/' names it in the same directory",
	 [](CLI::App *v, Call &call) {
		 v->add_option("from", call.from)->required();
		 v->add_option("to", call.to)->required();
	 },
	 [](Client &c, const Call &call) { return renamefile(c, rooted(call.from), call.to); }},
	{"chmod", "mode path ...", "set the permission bits (octal)",
	 [](CLI::App *v, Call &call) {
		 v->add_option("mode", call.mode)->required();
		 v->add_option("path", call.paths)->required();
	 },
	 chmodverb},
	{"ln", "-s target path", "make a symbolic link (9P2000.L)",
	 [](CLI::App *v, Call &call) {
		 v->add_flag("-s", call.soft)->required();
		 v->add_option("target", call.target)->required();
		 v->add_option("path", call.to)->required();
	 },
	 [](Client &c, const Call &call) { return symlink(c, call.target, rooted(call.to)); }},
	{"readlink", "path", "print a symbolic link's target (9P2000.L)",
	 [](CLI::App *v, Call &call) { v->add_option("path", call.to)->required(); },
	 [](Client &c, const Call &call) { return readlink(c, rooted(call.to)); }},
	{"df", "", "print the file system's figures (9P2000.L)", [](CLI::App *, Call &) {},
	 [](Client &c, const Call &) { return df(c); }},
};

// The usage, its commands from kVerbs.
std::string
usage()
{
	std::string u = std::string(kSynopsis) + "commands:\n";
	for (const Verb &v : kVerbs) {
		std::string left = std::string(v.name) + (v.args[0] != '\0' ? " " : "") + v.args;
		char line[256];
		snprintf(line, sizeof line, "  %-22s %s\n", left.c_str(), v.what);
		u += line;
	}
	return u + kOptions;
}

// A bad argument: the reason, then where to read more.
[[noreturn]] void
bad(const std::string &why)
{
	fprintf(stderr, "kel: %s\nsee kel --help\n", why.c_str());
	exit(2);
}

// The value of a flag in the programs' syntax (opt.h), or bad().
uint64_t
checked(const char *flag, const std::string &text, const kelopt::Parsed &p)
{
	if (!p)
		bad(std::string(flag) + " " + text + ": " + p.why);
	return p.value;
}

// Parses argv into call; on a bad argument says why and exits 2.
void
parse(int argc, char **argv, Call &call)
{
	CLI::App app{"kel", "kel"};
	app.set_help_flag("-h,--help");
	app.set_version_flag("--version", std::string("kel ") + kelopt::version());
	app.require_subcommand(0, 1);
	// As with getopt, an option given twice takes its last value.
	app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
	std::string msize, timeout, uname, aname, version;
	app.add_option("-a", call.address);
	app.add_option("-A", aname);
	app.add_option("-u", uname);
	app.add_option("-m", msize);
	app.add_option("-t", timeout);
	app.add_option("-P", version);
	for (const Verb &v : kVerbs) {
		CLI::App *sub = app.add_subcommand(v.name);
		sub->callback([&call, &v] { call.verb = &v; });
		v.define(sub, call);
	}
	// Set after the verbs, which would inherit it: what kel does not know
	// is then named below rather than in CLI11's words.
	app.allow_extras();

	try {
		app.parse(argc, argv);
	} catch (const CLI::CallForHelp &) {
		fputs(usage().c_str(), stdout);
		exit(0);
	} catch (const CLI::CallForVersion &e) {
		printf("%s\n", e.what());
		exit(0);
	} catch (const CLI::ParseError &e) {
		bad(e.what());
	}
	if (std::vector<std::string> rest = app.remaining(); !rest.empty())
		bad(rest[0][0] == '-' ? "unknown option " + rest[0] : "unknown command " + rest[0]);
	if (call.verb == nullptr)
		bad("no command");
	if (std::string_view(call.verb->name) == "chmod" && !parsemode(call.mode, &call.perm))
		bad("bad mode: " + call.mode);
	if (app.count("-m") > 0)
		call.opts.msize = static_cast<uint32_t>(
			checked("-m", msize, kelopt::size(msize, kMinMsize, kMaxMsize)));
	if (app.count("-t") > 0)
		call.opts.timeout = std::chrono::milliseconds(
			checked("-t", timeout, kelopt::duration(timeout, 0, kMaxTimeout)));
	if (app.count("-u") > 0)
		call.opts.uname = uname;
	if (app.count("-A") > 0)
		call.opts.aname = aname;
	// 9P2000.L where the server speaks it: symbolic links, df, renames
	// across directories. A 9P2000 server answers so, and is spoken to in
	// 9P2000, unless -P asked for 9P2000.L alone.
	call.strict = app.count("-P") > 0;
	if (call.strict && version != KEL_VERSION && version != KEL_VERSIONL)
		bad("-P " + version + ": not 9P2000 or 9P2000.L");
	call.opts.version = call.strict ? version : std::string(KEL_VERSIONL);
	if (app.count("-a") == 0) {
		const char *env = getenv("KELADDR");
		call.address = env != nullptr && env[0] != '\0' ? env : kDefaultAddress;
	}
}

} // namespace

int
main(int argc, char **argv)
{
	Call call;
	parse(argc, argv, call);
	auto c = Client::mount(call.address, call.opts);
	if (!c)
		return fail("mount", call.address, c.error());
	// A 9P2000.L mount that fell back to 9P2000 is not what -P asked for.
	if (call.strict && *call.opts.version != kel_version(c->get()))
		return fail("mount", call.address, "the server does not speak " + *call.opts.version);
	int rc = call.verb->run(*c, call);
	int out = flushout();
	return rc != 0 ? rc : out;
}
