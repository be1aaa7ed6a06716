// mount.h: a mounted connection's request path, for the fid pool and the
// file operations. Private to the library.
#ifndef KEL_MOUNT_H
#define KEL_MOUNT_H

#include <atomic>
#include <type_traits>

#include "kel.h"
#include "thread.h"

namespace kel {

// The fid the attach binds to the server's root; every path is walked from it.
constexpr uint32_t kRootFid = 1;

// A client with what the library keeps beside its public fields. The
// record is reached from a KelClient pointer, so the client comes first.
struct Mount {
	KelClient c;
	std::atomic<int> refs{1};           // the mount itself, and each fid record out
	std::atomic<const void *> inside{}; // the thread in a call, under the single-threaded table
	// The attach's fid, which the path calls walk from: not a handle (it is
	// in no pool, its locks are not prepared and it is never closed), only
	// what a walk and the calls relative to a directory read of one: its
	// fid number, qid and client. Its client is set once the attach is
	// answered, and only then is the fid the server's to clunk at unmount.
	KelCFid root{};
};
static_assert(std::is_standard_layout_v<Mount>);

inline Mount *
mountof(KelClient *c)
{
	return reinterpret_cast<Mount *>(c);
}

inline KelCFid *
rootfid(KelClient *c)
{
	return &mountof(c)->root;
}

// A request record of the given type for fid, every other field zero.
inline Fcall
request(uint8_t type, uint32_t fid)
{
	Fcall f{};
	f.type = type;
	f.fid = fid;
	return f;
}

// Sends fcall through c's multiplexer and leaves the matching reply in it:
// 1, or 0 with the error text set (the server's text for an Rerror,
// "received mismatched fcall" for a reply of the wrong type). answered,
// when given, says whether the server replied at all.
int32_t dofcall(KelClient *c, Fcall *fcall, bool *answered = nullptr);

// Mounts over the connected descriptor fd as kel_mountopts mounts an
// address (opts already checked, never null); fd is taken over, and closed
// on failure too.
KelClient *mountopts(int fd, const KelMountOpts *opts);

// The least room for replies read in one go.
constexpr uint32_t kReadAhead = 128 << 10;

// Sizes both message buffers of c for messages of n bytes: false with
// "out of memory" when they cannot be had (the buffers are then as before).
bool allocmsg(KelClient *c, int32_t n);

// ---- A client's lifetime ------------------------------------------------------

// Each fid record handed out holds its client, so that a handle left open
// past kel_unmount still finds it: the client is freed when kel_unmount
// has been called and the last record has gone.
void hold(KelClient *c);
void release(KelClient *c);

// Marks a thread as inside c for one public call, and refuses a null c
// with "bad handle" (false). Under the single-threaded table a second
// thread inside c at once stops the program, with a line that says what
// was missed; a call made from inside another on the same thread is fine.
bool enterchecked(KelClient *c, bool *nested);
void leavechecked(KelClient *c);

inline bool
enter(KelClient *c, bool *nested)
{
	// Only the single-threaded table is checked; for the others a call
	// leaves nothing to undo.
	*nested = true;
	if (c != nullptr && !singlethreaded())
		return true;
	return enterchecked(c, nested);
}

inline void
leave(KelClient *c, bool nested)
{
	if (!nested)
		leavechecked(c);
}

// enter and leave for one scope: if (Call in(c); !in) return failure;
class Call {
public:
	explicit Call(KelClient *c) : c_(c), ok_(enter(c, &nested_)) {}
	~Call()
	{
		if (ok_)
			leave(c_, nested_);
	}
	Call(const Call &) = delete;
	Call &operator=(const Call &) = delete;
	explicit operator bool() const { return ok_; }

private:
	KelClient *c_;
	bool nested_ = false;
	bool ok_;
};

} // namespace kel

#endif
