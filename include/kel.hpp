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
// Client (a mount) and File (an open handle) own what they hold and are
// move-only: the destructor unmounts or clunks. Dir is a directory entry by
// value, its strings its own; StatPtr and StatBlock own the C records. Every call that talks to the server returns a Result: the value, or
// the error text that the library set (the server's own text for a refusal).
// No I/O failure throws; asking a failed Result for its value throws
// std::bad_variant_access, a mistake in the calling code.
//
// Thread safety is kel.h's: call kel::use_pthreads() (and link kel_pthread)
// before the first mount when several threads share a Client.
#ifndef KEL_HPP
#define KEL_HPP

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kel.h"

namespace kel {

// Why a call failed: the calling thread's error text at the time.
struct Error {
	std::string text;
};

// The current error text as an Error.
inline Error
last_error()
{
	return Error{kel_errbuf()};
}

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

	T &
	value() &
	{
		return std::get<0>(v_);
	}
	const T &
	value() const &
	{
		return std::get<0>(v_);
	}
	T &&
	value() &&
	{
		return std::get<0>(std::move(v_));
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

private:
	std::optional<Error> e_;
};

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

namespace detail {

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

// An open file or directory; clunked when destroyed.
class File {
public:
	File() = default;
	// Takes over f (from kel_open or kel_create).
	explicit File(KelCFid *f) : f_(f) {}
	File(File &&o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
	File &
	operator=(File &&o) noexcept
	{
		if (this != &o) {
			reset();
			f_ = std::exchange(o.f_, nullptr);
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
	// Gives up ownership: the caller then closes the handle.
	KelCFid *
	release()
	{
		return std::exchange(f_, nullptr);
	}
	explicit operator bool() const { return f_ != nullptr; }

	// Up to buf.size() bytes at the handle's offset, which advances; 0 at
	// the end of the file.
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

	// Clunks now, reporting the outcome; the handle is gone either way.
	Result<void>
	close()
	{
		KelCFid *f = std::exchange(f_, nullptr);
		if (f != nullptr && !kel_close(f))
			return last_error();
		return {};
	}

private:
	void
	reset()
	{
		if (f_ != nullptr)
			kel_close(std::exchange(f_, nullptr));
	}

	KelCFid *f_ = nullptr;
};

// A mounted connection; unmounted when destroyed. Close every File of a
// Client before the Client goes.
class Client {
public:
	Client() = default;
	// Takes over c (from kel_mount or kel_mountfd).
	explicit Client(KelClient *c) : c_(c) {}
	Client(Client &&o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
	Client &
	operator=(Client &&o) noexcept
	{
		if (this != &o) {
			reset();
			c_ = std::exchange(o.c_, nullptr);
		}
		return *this;
	}
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;
	~Client() { reset(); }

	// Dials address ("tcp!host!port", "unix!path") and mounts it.
	static Result<Client>
	mount(std::string_view address)
	{
		KelClient *c = kel_mount(std::string(address).c_str());
		if (c == nullptr)
			return last_error();
		return Client(c);
	}
	// Mounts over a connected descriptor, which is taken over either way.
	static Result<Client>
	mountfd(int fd)
	{
		KelClient *c = kel_mountfd(fd);
		if (c == nullptr)
			return last_error();
		return Client(c);
	}

	KelClient *
	get() const
	{
		return c_;
	}
	KelClient *
	release()
	{
		return std::exchange(c_, nullptr);
	}
	explicit operator bool() const { return c_ != nullptr; }

	Result<File>
	open(std::string_view path, uint8_t mode = KEL_OREAD)
	{
		return file(kel_open(c_, std::string(path).c_str(), mode));
	}
	// A new file (or, with KEL_DMDIR in perm, a directory), open with mode.
	Result<File>
	create(std::string_view path, uint32_t perm, uint8_t mode = KEL_OWRITE)
	{
		return file(kel_create(c_, std::string(path).c_str(), perm, mode));
	}
	Result<void>
	remove(std::string_view path)
	{
		if (!kel_remove(c_, std::string(path).c_str()))
			return last_error();
		return {};
	}
	Result<Dir>
	stat(std::string_view path)
	{
		return detail::take(kel_stat(c_, std::string(path).c_str()));
	}
	// Changes what d sets; start from Dir::unchanged().
	Result<void>
	wstat(std::string_view path, const Dir &d)
	{
		Stat s = d.view();
		if (!kel_wstat(c_, std::string(path).c_str(), &s))
			return last_error();
		return {};
	}
	// The entries of the directory at path, in the server's order.
	Result<std::vector<Dir>>
	list(std::string_view path)
	{
		auto d = open(path);
		if (!d)
			return Error{d.error()};
		return d->list();
	}
	// The whole file at path.
	Result<std::string>
	readfile(std::string_view path)
	{
		auto f = open(path);
		if (!f)
			return Error{f.error()};
		return f->readall();
	}

private:
	static Result<File>
	file(KelCFid *f)
	{
		if (f == nullptr)
			return last_error();
		return File(f);
	}
	void
	reset()
	{
		if (c_ != nullptr)
			kel_unmount(std::exchange(c_, nullptr));
	}

	KelClient *c_ = nullptr;
};

} // namespace kel

#endif
