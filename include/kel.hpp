// kel.hpp: libkel for C++20, header-only over kel.h.
//
//	auto c = kel::Client::mount("tcp!localhost!564");
//	if (!c)
//		return fail(c.error());
//	auto text = c->readfile("/etc/motd");
//	if (!text)
//		return fail(text.error());
//	std::cout << *text;
//
// Client (a mount) and File (a handle, open or not) own what they hold and
// are move-only: the destructor unmounts or clunks. A File opened through a
// Client holds a share of the mount, which ends only when the Client and
// every such File have gone, so a File may outlive its Client. A moved-from
// Client or File fails every call with "bad handle". Dir is a directory
// entry by value, its strings its own; StatPtr and StatBlock own the C
// records. Every call that talks to the server returns a Result: the value,
// or the Error: the text that the library set (the server's own text for a
// refusal) and its errno, as kel_errno gave it, for code that must not
// depend on one server's wording (kelfs says "file does not exist", diod
// "No such file or directory": both ENOENT).
// No I/O failure throws; asking a failed Result for its value throws
// kel::BadAccess, which carries the Error.
//
// Thread safety is kel.h's: call kel::use_pthreads() (and link kel_pthread)
// before the first mount when several threads share a Client.
#ifndef KEL_HPP
#define KEL_HPP

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kel.h"

namespace kel {

// Why a call failed: the calling thread's error text at the time, and the
// errno that kel_errno gave for it then.
struct Error {
	std::string text;
	int code = 0;
};

// The current error text and errno as an Error.
inline Error
last_error()
{
	int code = kel_errno();
	return Error{kel_errbuf(), code};
}

// What value() throws on a failed Result: a mistake in the calling code,
// which should have tested the Result first. what() is the error text.
class BadAccess : public std::runtime_error {
public:
	explicit BadAccess(Error e) : std::runtime_error(e.text), e_(std::move(e)) {}
	const Error &
	error() const
	{
		return e_;
	}

private:
	Error e_;
};

// A value of T or the Error that explains its absence.
template <class T> class [[nodiscard]] Result {
public:
	Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
	Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

	bool
	ok() const
	{
		return v_.index() == 0;
	}
	explicit operator bool() const { return ok(); }
	// The error text; empty when ok().
	const std::string &
	error() const
	{
		static const std::string none;
		return ok() ? none : std::get<1>(v_).text;
	}
	// The error's errno; 0 when ok().
	int
	error_code() const
	{
		return ok() ? 0 : std::get<1>(v_).code;
	}

	// The value; on a failure, throws BadAccess with the Error.
	T &
	value() &
	{
		check();
		return std::get<0>(v_);
	}
	const T &
	value() const &
	{
		check();
		return std::get<0>(v_);
	}
	T &&
	value() &&
	{
		check();
		return std::get<0>(std::move(v_));
	}
	// The value, or other on a failure.
	template <class U>
	T
	value_or(U &&other) const &
	{
		return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other));
	}
	template <class U>
	T
	value_or(U &&other) &&
	{
		return ok() ? std::get<0>(std::move(v_)) : static_cast<T>(std::forward<U>(other));
	}
	T &
	operator*() &
	{
		return value();
	}
	const T &
	operator*() const &
	{
		return value();
	}
	T &&
	operator*() &&
	{
		return std::move(*this).value();
	}
	T *
	operator->()
	{
		return &value();
	}
	const T *
	operator->() const
	{
		return &value();
	}

private:
	void
	check() const
	{
		if (!ok())
			throw BadAccess(std::get<1>(v_));
	}

	std::variant<T, Error> v_;
};

// Success, or the Error.
template <> class [[nodiscard]] Result<void> {
public:
	Result() = default;
	Result(Error e) : e_(std::move(e)) {}

	bool
	ok() const
	{
		return !e_.has_value();
	}
	explicit operator bool() const { return ok(); }
	const std::string &
	error() const
	{
		static const std::string none;
		return ok() ? none : e_->text;
	}
	int
	error_code() const
	{
		return ok() ? 0 : e_->code;
	}
	// Nothing; on a failure, throws BadAccess with the Error.
	void
	value() const
	{
		if (!ok())
			throw BadAccess(*e_);
	}

private:
	std::optional<Error> e_;
};

namespace detail {

// The Error of a failed Result, to hand on as another's.
template <class T>
Error
failure(const Result<T> &r)
{
	return Error{r.error(), r.error_code()};
}

} // namespace detail

// Installs the POSIX-threads table (kel_pthread_init); link kel_pthread.
inline Result<void>
use_pthreads()
{
	if (kel_pthread_init() != 0)
		return last_error();
	return {};
}

// One directory entry, its strings owned here.
struct Dir {
	uint16_t type = 0;
	uint32_t dev = 0;
	Qid qid{};
	uint32_t mode = 0;
	uint32_t atime = 0;
	uint32_t mtime = 0;
	uint64_t length = 0;
	std::string name, uid, gid, muid;

	// An entry whose every field means "don't touch" (kel_nulldir): set
	// what is to change and pass it to wstat.
	static Dir
	unchanged()
	{
		Stat s;
		kel_nulldir(&s);
		return Dir(s);
	}

	Dir() = default;
	explicit Dir(const Stat &s)
	    : type(s.type), dev(s.dev), qid(s.qid), mode(s.mode), atime(s.atime), mtime(s.mtime),
	      length(s.length), name(str(s.name)), uid(str(s.uid)), gid(str(s.gid)), muid(str(s.muid))
	{
	}

	bool
	is_dir() const
	{
		return (mode & KEL_DMDIR) != 0;
	}

	// A C view of this entry, valid while it lives unchanged.
	Stat
	view() const
	{
		Stat s{type,
		       dev,
		       qid,
		       mode,
		       atime,
		       mtime,
		       length,
		       const_cast<char *>(name.c_str()),
		       const_cast<char *>(uid.c_str()),
		       const_cast<char *>(gid.c_str()),
		       const_cast<char *>(muid.c_str())};
		return s;
	}

private:
	static std::string
	str(const char *s)
	{
		return s != nullptr ? s : "";
	}
};

// Owners of what the C calls return, for code that mixes the two layers:
// StatPtr holds a Stat from kel_stat or kel_fstat, StatBlock the block of
// kel_dirread or kel_dirreadall. Move-only; released when they go.
struct StatFree {
	void
	operator()(Stat *s) const
	{
		if (s != nullptr)
			kel_freestat(s);
		std::free(s);
	}
};
using StatPtr = std::unique_ptr<Stat, StatFree>;
struct BlockFree {
	void
	operator()(Stat *s) const
	{
		std::free(s);
	}
};
using StatBlock = std::unique_ptr<Stat[], BlockFree>;

// A directory entry with its attributes as 9P2000.L's Tgetattr gave them
// (kel_dirreadallattr): the change time, the nanoseconds and the link
// count, which a Dir cannot hold. attr.valid is 0 for an entry whose
// attributes could not be had.
struct DirAttr {
	Dir dir;
	KelAttr attr{};
};

namespace detail {

// What the C calls return to be freed with free.
struct Free {
	void
	operator()(void *p) const
	{
		std::free(p);
	}
};

// The entries of a kel_dirread block, copied out; the block is freed.
inline std::vector<Dir>
take(Stat *block, int32_t n)
{
	StatBlock owned(block);
	std::vector<Dir> out;
	out.reserve(static_cast<size_t>(n));
	for (int32_t i = 0; i < n; i++)
		out.emplace_back(owned[i]);
	return out;
}

// A Stat from kel_stat or kel_fstat, copied out and released.
inline Result<Dir>
take(Stat *s)
{
	if (s == nullptr)
		return last_error();
	StatPtr owned(s);
	return Dir(*owned);
}

// A byte count for the C calls, which take int32_t.
inline int32_t
clamp(size_t n)
{
	constexpr auto most = static_cast<size_t>(std::numeric_limits<int32_t>::max());
	return static_cast<int32_t>(n < most ? n : most);
}

inline Result<size_t>
count(int32_t n)
{
	if (n < 0)
		return last_error();
	return static_cast<size_t>(n);
}

} // namespace detail

// The share of a mount that a Client and its Files hold: the last to go
// unmounts, unless the Client was released.
using Mount = std::shared_ptr<KelClient>;

namespace detail {

struct Unmount {
	bool released = false;
	void
	operator()(KelClient *c) const
	{
		if (!released)
			kel_unmount(c);
	}
};

} // namespace detail

// What Client::mount is told; the defaults are kel_mount's.
struct MountOptions {
	uint32_t msize = 0;                   // 0: 8192
	std::chrono::milliseconds timeout{0}; // bounds the mount, then every call; 0: none
	std::optional<std::string> uname;     // none: $USER, else the login name
	std::optional<std::string> aname;     // none: ""
	std::optional<std::string> version;   // none: 9P2000.L, else 9P2000
};

// A handle on a file or directory, open (Client::open, create, openat,
// createat) or not (Client::root, attach, walk); clunked when destroyed.
// The Files made from a File share its mount.
class File {
public:
	File() = default;
	// Takes over f (from kel_open, kel_walk, kel_attach and the like);
	// mount, when given, is kept until the File goes.
	explicit File(KelCFid *f, Mount mount = nullptr) : f_(f), mount_(std::move(mount)) {}
	File(File &&o) noexcept : f_(std::exchange(o.f_, nullptr)), mount_(std::move(o.mount_)) {}
	File &
	operator=(File &&o) noexcept
	{
		if (this != &o) {
			reset();
			f_ = std::exchange(o.f_, nullptr);
			mount_ = std::move(o.mount_);
		}
		return *this;
	}
	File(const File &) = delete;
	File &operator=(const File &) = delete;
	~File() { reset(); }

	KelCFid *
	get() const
	{
		return f_;
	}
	// Gives up ownership: the caller then closes the handle, and keeps
	// its Client mounted meanwhile.
	KelCFid *
	release()
	{
		mount_.reset();
		return std::exchange(f_, nullptr);
	}
	explicit operator bool() const { return f_ != nullptr; }

	// Up to buf.size() bytes at the handle's offset, which advances; 0 at
	// the end of the file. A server may answer short before the end, so
	// fewer bytes than asked is not the end: readall reads on to it.
	Result<size_t>
	read(std::span<std::byte> buf)
	{
		return detail::count(kel_read(f_, buf.data(), detail::clamp(buf.size())));
	}
	Result<size_t>
	pread(std::span<std::byte> buf, uint64_t offset)
	{
		return detail::count(
			kel_pread(f_, buf.data(), detail::clamp(buf.size()), static_cast<int64_t>(offset)));
	}
	// Bytes the server accepted; the offset advances.
	Result<size_t>
	write(std::span<const std::byte> data)
	{
		return detail::count(kel_write(f_, data.data(), detail::clamp(data.size())));
	}
	Result<size_t>
	write(std::string_view text)
	{
		return write(std::as_bytes(std::span(text.data(), text.size())));
	}
	Result<size_t>
	pwrite(std::span<const std::byte> data, uint64_t offset)
	{
		return detail::count(kel_pwrite(f_, data.data(), detail::clamp(data.size()),
						static_cast<int64_t>(offset)));
	}
	Result<size_t>
	pwrite(std::string_view text, uint64_t offset)
	{
		return pwrite(std::as_bytes(std::span(text.data(), text.size())), offset);
	}

	// Everything from the offset to the end of the file.
	Result<std::string>
	readall()
	{
		if (f_ == nullptr) {
			kel_werrstr("bad handle");
			return last_error();
		}
		std::string out;
		size_t chunk = f_->iounit > 0 ? f_->iounit : KEL_MSIZE - KEL_IOHDRSZ;
		for (;;) {
			size_t have = out.size();
			out.resize(have + chunk);
			int32_t n = kel_read(f_, out.data() + have, static_cast<int32_t>(chunk));
			if (n < 0)
				return last_error();
			out.resize(have + static_cast<size_t>(n));
			if (n == 0)
				return out;
		}
	}

	// The entries left in an open directory.
	Result<std::vector<Dir>>
	list()
	{
		Stat *block = nullptr;
		int32_t n = kel_dirreadall(f_, &block);
		if (n < 0)
			return last_error();
		return detail::take(block, n);
	}
	// The next entries of an open directory, from one read (kel_dirread);
	// none at its end.
	Result<std::vector<Dir>>
	dirread()
	{
		Stat *block = nullptr;
		int32_t n = kel_dirread(f_, &block);
		if (n < 0)
			return last_error();
		return detail::take(block, n);
	}
	// kel.h's names for list and listattr.
	Result<std::vector<Dir>>
	dirreadall()
	{
		return list();
	}
	// The entries left, on 9P2000.L with only their names, qids and types
	// (kel_dirreadallnames): no request for each.
	Result<std::vector<Dir>>
	dirreadallnames()
	{
		Stat *block = nullptr;
		int32_t n = kel_dirreadallnames(f_, &block);
		if (n < 0)
			return last_error();
		return detail::take(block, n);
	}
	// The target of the symbolic link this handle is on (kel_freadlink;
	// 9P2000.L only).
	Result<std::string>
	readlink()
	{
		std::unique_ptr<char, detail::Free> t(kel_freadlink(f_));
		if (t == nullptr)
			return last_error();
		return std::string(t.get());
	}
	Result<std::vector<DirAttr>>
	dirreadallattr()
	{
		return listattr();
	}
	// The entries left, each with its attributes (kel_dirreadallattr;
	// 9P2000.L only).
	Result<std::vector<DirAttr>>
	listattr()
	{
		Stat *stats = nullptr;
		KelAttr *attrs = nullptr;
		int32_t n = kel_dirreadallattr(f_, &stats, &attrs);
		if (n < 0)
			return last_error();
		StatBlock ownstats(stats);
		std::unique_ptr<KelAttr[], detail::Free> ownattrs(attrs);
		std::vector<DirAttr> out;
		out.reserve(static_cast<size_t>(n));
		for (int32_t i = 0; i < n; i++)
			out.push_back(DirAttr{Dir(ownstats[i]), ownattrs[i]});
		return out;
	}

	Result<Dir>
	stat()
	{
		return detail::take(kel_fstat(f_));
	}
	Result<void>
	wstat(const Dir &d)
	{
		Stat s = d.view();
		if (!kel_fwstat(f_, &s))
			return last_error();
		return {};
	}
	// The file's attributes from one Tgetattr (kel_fgetattr; 9P2000.L only).
	Result<KelAttr>
	getattr()
	{
		KelAttr a{};
		if (!kel_fgetattr(f_, &a))
			return last_error();
		return a;
	}
	// Changes what a.valid says (KEL_SETATTR_*) with one Tsetattr
	// (kel_fsetattr; 9P2000.L only).
	Result<void>
	setattr(const KelAttr &a)
	{
		if (!kel_fsetattr(f_, &a))
			return last_error();
		return {};
	}
	// Commits the file to stable storage (kel_fsync).
	Result<void>
	fsync()
	{
		if (!kel_fsync(f_))
			return last_error();
		return {};
	}

	// The calls relative to this handle, as kel.h's of the same name:
	// names are '/'-separated and relative to it. A 9P2000 server refuses
	// to walk an open fid, so walk from Files that are not open.

	// A new, unopened handle walked from this one by names; "" clones it
	// (kel_walk). This File is not changed.
	Result<File>
	walk(std::string_view names)
	{
		return made(kel_walk(f_, std::string(names).c_str()));
	}
	// Walks to name and opens it with mode (kel_openat); "" opens a clone
	// of this handle, which is how a directory's handle is listed.
	Result<File>
	openat(std::string_view name, uint8_t mode = KEL_OREAD)
	{
		return made(kel_openat(f_, std::string(name).c_str(), mode));
	}
	// Creates name in this directory with permissions perm (KEL_DMDIR for
	// a directory), open with mode (kel_createat).
	Result<File>
	createat(std::string_view name, uint32_t perm, uint8_t mode = KEL_OWRITE)
	{
		return made(kel_createat(f_, std::string(name).c_str(), perm, mode));
	}
	// A new directory name in this one (kel_mkdirat).
	Result<void>
	mkdirat(std::string_view name, uint32_t perm = 0755)
	{
		return done(kel_mkdirat(f_, std::string(name).c_str(), perm));
	}
	// Makes name in this directory a symbolic link to target
	// (kel_symlinkat, whose C order is target, directory, name; 9P2000.L
	// only).
	Result<void>
	symlinkat(std::string_view target, std::string_view name)
	{
		return done(kel_symlinkat(std::string(target).c_str(), f_, std::string(name).c_str()));
	}
	// Makes the special file name in this directory (kel_mknodat;
	// 9P2000.L only), mode, major and minor as for Client::mknod.
	Result<void>
	mknodat(std::string_view name, uint32_t mode, uint32_t major = 0, uint32_t minor = 0)
	{
		return done(kel_mknodat(f_, std::string(name).c_str(), mode, major, minor));
	}
	// Makes newname in newdir a hard link to the file oldname names from
	// this File, "" for its own file (kel_linkat; 9P2000.L only).
	Result<void>
	linkat(std::string_view oldname, const File &newdir, std::string_view newname)
	{
		return done(kel_linkat(f_, std::string(oldname).c_str(), newdir.f_,
				       std::string(newname).c_str()));
	}
	// The group of files made in directories reached from this handle
	// (kel_setgroup; 9P2000.L).
	Result<void>
	setgroup(uint32_t gid)
	{
		return done(kel_setgroup(f_, gid) == 0);
	}
	// Removes name in this directory (kel_removeat): flags 0 removes
	// anything but a directory, KEL_AT_REMOVEDIR only an empty directory,
	// KEL_AT_REMOVEANY either.
	Result<void>
	removeat(std::string_view name, uint32_t flags = 0)
	{
		return done(kel_removeat(f_, std::string(name).c_str(), flags));
	}
	// Renames oldname in this directory to newname in newdir, which may be
	// this File (kel_renameat; across directories on 9P2000.L only).
	Result<void>
	renameat(std::string_view oldname, const File &newdir, std::string_view newname)
	{
		return done(kel_renameat(f_, std::string(oldname).c_str(), newdir.f_,
					 std::string(newname).c_str()));
	}

	// Clunks now, reporting the outcome; the handle is gone either way.
	Result<void>
	close()
	{
		KelCFid *f = std::exchange(f_, nullptr);
		Result<void> r;
		if (f != nullptr && !kel_close(f))
			r = last_error();
		mount_.reset();
		return r;
	}
	// Clunks without waiting for the server's reply (kel_clunk): the File
	// is empty at once, and the outcome is not known; close() reports it.
	void
	clunk()
	{
		kel_clunk(std::exchange(f_, nullptr));
		mount_.reset(); // after the clunk, which the mount must outlive
	}

private:
	// A handle made from this one, sharing its mount.
	Result<File>
	made(KelCFid *f) const
	{
		if (f == nullptr)
			return last_error();
		return File(f, mount_);
	}
	static Result<void>
	done(bool ok)
	{
		if (!ok)
			return last_error();
		return {};
	}
	void
	reset()
	{
		if (f_ != nullptr)
			kel_close(std::exchange(f_, nullptr));
		mount_.reset();
	}

	KelCFid *f_ = nullptr;
	Mount mount_;
};

// A mounted connection; unmounted when it and every File opened through it
// have gone.
class Client {
public:
	Client() = default;
	// Takes over c (from kel_mount, kel_mountopts or kel_mountfd).
	explicit Client(KelClient *c) : c_(c != nullptr ? Mount(c, detail::Unmount{}) : nullptr) {}
	Client(Client &&o) noexcept = default;
	Client &operator=(Client &&o) noexcept = default;
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;
	~Client() = default;

	// Dials address ("tcp!host!port", "unix!path") and mounts it in
	// 9P2000 (kel_mount); mount(address, {}) proposes 9P2000.L first.
	static Result<Client>
	mount(std::string_view address)
	{
		return made(kel_mount(std::string(address).c_str()));
	}
	// The same, as opts says (kel_mountopts).
	static Result<Client>
	mount(std::string_view address, const MountOptions &opts)
	{
		KelMountOpts o{};
		o.msize = opts.msize;
		auto ms = opts.timeout.count();
		o.timeout = static_cast<int32_t>(ms > INT32_MAX ? INT32_MAX : ms < 0 ? -1 : ms);
		o.uname = opts.uname ? opts.uname->c_str() : nullptr;
		o.aname = opts.aname ? opts.aname->c_str() : nullptr;
		o.version = opts.version ? opts.version->c_str() : nullptr;
		return made(kel_mountopts(std::string(address).c_str(), &o));
	}
	// Mounts over a connected descriptor, which is taken over either way.
	static Result<Client>
	mountfd(int fd)
	{
		return made(kel_mountfd(fd));
	}

	KelClient *
	get() const
	{
		return c_.get();
	}
	// Gives up ownership: the caller then unmounts the client, which Files
	// opened through this Client go on using until then.
	KelClient *
	release()
	{
		if (auto *d = std::get_deleter<detail::Unmount>(c_))
			d->released = true;
		return std::exchange(c_, nullptr).get();
	}
	explicit operator bool() const { return c_ != nullptr; }

	// Gives every later call a deadline (kel_settimeout); 0: none.
	Result<void>
	settimeout(std::chrono::milliseconds ms)
	{
		auto n = ms.count();
		return done(kel_settimeout(get(), static_cast<int32_t>(n > INT32_MAX ? INT32_MAX
								       : n < 0       ? -1
										     : n))
			    == 0);
	}
	// Hangs the connection up from any thread (kel_hangup): every call in
	// progress and every later one fails.
	void
	hangup()
	{
		kel_hangup(get());
	}
	// The dialect the mount speaks, "9P2000" or "9P2000.L" (kel_version);
	// empty for no mount.
	std::string_view
	version() const
	{
		const char *v = kel_version(get());
		return v != nullptr ? v : "";
	}
	// Has fn called with every message sent and received (kel_settrace,
	// whose rules hold: fn must not call the library on this mount); null
	// stops it.
	void
	settrace(void (*fn)(void *arg, int out, const uint8_t *msg, uint32_t n), void *arg = nullptr)
	{
		kel_settrace(get(), fn, arg);
	}

	Result<File>
	open(std::string_view path, uint8_t mode = KEL_OREAD)
	{
		return file(kel_open(get(), std::string(path).c_str(), mode));
	}
	// A new file (or, with KEL_DMDIR in perm, a directory), open with mode.
	Result<File>
	create(std::string_view path, uint32_t perm, uint8_t mode = KEL_OWRITE)
	{
		return file(kel_create(get(), std::string(path).c_str(), perm, mode));
	}
	Result<void>
	remove(std::string_view path)
	{
		return done(kel_remove(get(), std::string(path).c_str()));
	}
	Result<Dir>
	stat(std::string_view path)
	{
		return detail::take(kel_stat(get(), std::string(path).c_str()));
	}
	// Changes what d sets; start from Dir::unchanged().
	Result<void>
	wstat(std::string_view path, const Dir &d)
	{
		Stat s = d.view();
		return done(kel_wstat(get(), std::string(path).c_str(), &s));
	}
	// A new directory with permissions perm.
	Result<void>
	mkdir(std::string_view path, uint32_t perm = 0755)
	{
		auto d = create(path, KEL_DMDIR | (perm & 0777), KEL_OREAD);
		if (!d)
			return detail::failure(d);
		return d->close();
	}
	// Moves from to to (kel_rename).
	Result<void>
	rename(std::string_view from, std::string_view to)
	{
		return done(kel_rename(get(), std::string(from).c_str(), std::string(to).c_str()));
	}
	// Sets the permission bits of path to mode's, keeping its kind (a
	// directory stays one).
	Result<void>
	chmod(std::string_view path, uint32_t mode)
	{
		auto st = stat(path);
		if (!st)
			return detail::failure(st);
		Dir d = Dir::unchanged();
		d.mode = (st->mode & ~uint32_t{0777}) | (mode & 0777);
		return wstat(path, d);
	}
	// The entries of the directory at path, in the server's order.
	Result<std::vector<Dir>>
	list(std::string_view path)
	{
		auto d = open(path);
		if (!d)
			return detail::failure(d);
		return d->list();
	}
	// The same, each with its attributes (9P2000.L only).
	Result<std::vector<DirAttr>>
	listattr(std::string_view path)
	{
		auto d = open(path);
		if (!d)
			return detail::failure(d);
		return d->listattr();
	}
	// Makes path a symbolic link to target (kel_symlink; 9P2000.L only).
	Result<void>
	symlink(std::string_view target, std::string_view path)
	{
		return done(kel_symlink(get(), std::string(target).c_str(), std::string(path).c_str()));
	}
	// The target of the symbolic link at path (kel_readlink; 9P2000.L only).
	Result<std::string>
	readlink(std::string_view path)
	{
		std::unique_ptr<char, detail::Free> t(kel_readlink(get(), std::string(path).c_str()));
		if (t == nullptr)
			return last_error();
		return std::string(t.get());
	}
	// The file system's figures (kel_statfs; 9P2000.L only).
	Result<KelStatfs>
	statfs()
	{
		KelStatfs st{};
		if (!kel_statfs(get(), &st))
			return last_error();
		return st;
	}
	// The attributes of the file at path from one Tgetattr (kel_getattr;
	// 9P2000.L only).
	Result<KelAttr>
	getattr(std::string_view path)
	{
		KelAttr a{};
		if (!kel_getattr(get(), std::string(path).c_str(), &a))
			return last_error();
		return a;
	}
	// Changes the attributes of the file at path that a.valid says
	// (KEL_SETATTR_*) with one Tsetattr (kel_setattr; 9P2000.L only).
	Result<void>
	setattr(std::string_view path, const KelAttr &a)
	{
		return done(kel_setattr(get(), std::string(path).c_str(), &a));
	}
	// Makes the special file path (kel_mknod; 9P2000.L only): mode is a
	// Linux st_mode, the type (S_IFIFO, S_IFCHR, S_IFBLK, S_IFSOCK) with
	// the permission bits; major and minor are a device's numbers.
	Result<void>
	mknod(std::string_view path, uint32_t mode, uint32_t major = 0, uint32_t minor = 0)
	{
		return done(kel_mknod(get(), std::string(path).c_str(), mode, major, minor));
	}
	// Makes newpath a hard link to the file at oldpath (kel_link; 9P2000.L
	// only).
	Result<void>
	link(std::string_view oldpath, std::string_view newpath)
	{
		return done(kel_link(get(), std::string(oldpath).c_str(), std::string(newpath).c_str()));
	}
	// A new, unopened handle on the server's root (kel_root), to walk
	// from with File::walk and the other calls relative to a handle.
	Result<File>
	root()
	{
		return file(kel_root(get()));
	}
	// Another root on this connection (kel_attach): attached as uname and,
	// on 9P2000.L, the numeric user n_uname (~0: none, the server goes by
	// uname), to the tree aname. A server that serves each attach as the
	// user it names acts as that user on what is reached from it.
	Result<File>
	attach(std::string_view uname, uint32_t n_uname = ~uint32_t{0}, std::string_view aname = "")
	{
		return file(
			kel_attach(get(), std::string(uname).c_str(), n_uname, std::string(aname).c_str()));
	}
	// The whole file at path.
	Result<std::string>
	readfile(std::string_view path)
	{
		auto f = open(path);
		if (!f)
			return detail::failure(f);
		return f->readall();
	}
	// Makes the file at path hold data: truncated when it exists, made with
	// permissions perm when it does not.
	Result<void>
	writefile(std::string_view path, std::string_view data, uint32_t perm = 0644)
	{
		auto f = open(path, KEL_OWRITE | KEL_OTRUNC);
		if (!f) {
			// Only a file that is missing is made: a refusal stays one.
			auto made = create(path, perm & 0777, KEL_OWRITE);
			if (!made)
				return detail::failure(f);
			f = std::move(made);
		}
		auto n = f->write(data);
		if (!n)
			return detail::failure(n);
		if (*n != data.size())
			return Error{"short write", EIO};
		return f->close();
	}

private:
	static Result<Client>
	made(KelClient *c)
	{
		if (c == nullptr)
			return last_error();
		return Client(c);
	}
	static Result<void>
	done(bool ok)
	{
		if (!ok)
			return last_error();
		return {};
	}
	Result<File>
	file(KelCFid *f)
	{
		if (f == nullptr)
			return last_error();
		return File(f, c_);
	}

	Mount c_;
};

} // namespace kel

#endif
