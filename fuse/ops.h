// ops.h: kelfuse's file-system operations, libfuse's low-level interface
// over one shared KelClient.
#ifndef KELFUSE_OPS_H
#define KELFUSE_OPS_H

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "kel.h"

namespace kelfuse {

// Whom the server acts as: the mount's own user for every request, or
// each calling user as themselves, through an attach of their own.
enum class Access {
	single,
	user
};

// What every operation shares; the session's userdata. Set
// before FUSE's loop starts and only read after, so it needs no lock
// (raised is its own).
struct Mount {
	KelClient *c = nullptr;
	bool dotl = false;       // the mount speaks 9P2000.L
	bool debug = false;      // a line on standard error for every call to the server
	bool directio = false;   // -o direct_io: no page cache, no read-ahead
	uint32_t iounit = 0;     // data bytes in one Tread or Twrite
	std::string readahead{}; // the mount's read_ahead_kb in sysfs
	std::once_flag raised{};
	uid_t uid = 0; // the owner of files whose owner has no id here
	gid_t gid = 0;
	double attrtimeout = 1;  // -o attr_timeout: the kernel keeps attributes this long
	double entrytimeout = 1; // -o entry_timeout: names, and names that are not there
	size_t maxfids = 16384;  // -o max_fids: fids held by inodes
	uint32_t maxread = 0;    // -o max_read, which init must repeat; 0: none given
	bool reconnect = false;  // -o reconnect: a dead connection is dialed again
	std::string address{};   // what a redial dials, and with what options
	KelMountOpts opts{};

	Access access = Access::single; // -o access: one attach for all, or one per user
	std::string aname{};            // the tree every attach names
};

// The kernel's read-ahead requests the mount lets be outstanding at once
// (max_background; FUSE's default is 12), so that eight readers' windows
// are all in flight on the connection rather than queued in the kernel.
// Each is answered by a worker thread that waits for the server, so there
// are as many workers again, and some to spare for the requests that are
// not read-ahead (FUSE's default is 10 in all).
constexpr unsigned kBackground = 64;
constexpr unsigned kWorkers = kBackground + 16;

// Closes the handles the kernel has not released, once the mount has
// ended: their fids hold the client.
void closeall();

// kel_settrace's function under -d: a line on standard error for each
// 9P message, its direction, type, tag and size.
void tracemsg(void *arg, int out, const uint8_t *msg, uint32_t n);

// Takes the root's fid for the inode table: false with the error text
// set when the server gives none.
bool start(Mount &m);

// The operations table handed to fuse_session_new.
const fuse_lowlevel_ops *operations();

// The errno a failed library call reports to the kernel: the server's
// error as kel_errno maps it, a passed deadline as EIO, a lost connection
// as ENOTCONN. Negative, as FUSE wants it.
int failure();

} // namespace kelfuse

#endif
