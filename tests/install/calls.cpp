// Built against an installed libkel with find_package: the kel.hpp calls
// that wrap kel.h's 9P2000.L calls, its errors' codes and value()'s
// exception, against the server and tree given. On a 9P2000 server the
// calls that dialect lacks must fail with EOPNOTSUPP. Prints the dialect
// and "ok", or what went wrong and exits 1.
#include <cerrno>
#include <iostream>
#include <string>
#include <sys/stat.h>

#include <kel.hpp>

namespace {

int failures = 0;

void
expect(bool ok, const std::string &what)
{
	if (!ok) {
		std::cerr << "calls: " << what << "\n";
		failures++;
	}
}

// On 9P2000.L the call works; on 9P2000 it fails with EOPNOTSUPP.
template <class T>
void
dialect(bool dotl, const kel::Result<T> &r, const std::string &what)
{
	if (dotl)
		expect(r.ok(), what + ": " + r.error());
	else
		expect(r.error_code() == EOPNOTSUPP, what + " on 9P2000: " + r.error());
}

} // namespace

int
main(int argc, char **argv)
{
	if (argc != 3 || !kel::use_pthreads())
		return 2;
	kel::MountOptions o;
	o.version = "9P2000.L";
	if (argv[2][0] != '\0')
		o.aname = argv[2];
	auto c = kel::Client::mount(argv[1], o);
	if (!c) {
		std::cerr << "mount: " << c.error() << "\n";
		return 1;
	}
	bool dotl = c->version() == "9P2000.L";

	auto missing = c->readfile("/missing");
	expect(missing.error_code() == ENOENT, "a missing file's code: " + missing.error());
	expect(missing.value_or("none") == "none", "value_or");
	try {
		(void)missing.value();
		expect(false, "value() of a failure returned");
	} catch (const kel::BadAccess &e) {
		expect(e.error().code == ENOENT && e.error().text == missing.error(), "BadAccess's Error");
	}

	expect(c->writefile("/f", "twelve bytes").ok(), "writefile");
	dialect(dotl, c->symlink("f", "/link"), "symlink");
	auto target = c->readlink("/link");
	dialect(dotl, target, "readlink");
	expect(!dotl || target.value_or("") == "f", "readlink's target");
	dialect(dotl, c->statfs(), "statfs");
	auto a = c->getattr("/f");
	dialect(dotl, a, "getattr");
	expect(!dotl || (a && a->size == 12), "getattr's size");
	KelAttr mode{};
	mode.valid = KEL_SETATTR_MODE;
	mode.mode = 0600;
	dialect(dotl, c->setattr("/f", mode), "setattr");
	auto l = c->listattr("/");
	dialect(dotl, l, "listattr");
	expect(!dotl || (l && !l->empty() && l->front().attr.valid != 0), "listattr's attributes");

	auto f = c->open("/f", KEL_ORDWR);
	if (!f) {
		std::cerr << "open: " << f.error() << "\n";
		return 1;
	}
	auto fa = f->getattr();
	dialect(dotl, fa, "File::getattr");
	expect(!dotl || (fa && (fa->mode & 0777) == 0600), "File::getattr after setattr");
	KelAttr size{};
	size.valid = KEL_SETATTR_SIZE;
	size.size = 6;
	dialect(dotl, f->setattr(size), "File::setattr");
	expect(f->fsync().ok(), "fsync");
	auto d = c->open("/");
	expect(d && d->dirread().ok(), "dirread");

	if (failures > 0)
		return 1;
	std::cout << c->version() << " ok\n";
	return 0;
}
