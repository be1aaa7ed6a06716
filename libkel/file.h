// file.h: what the file operations of the two dialects share: the table
// of a dialect's operations, which the public calls hand over to, and the
// steps both build theirs from. Private to the library.
#ifndef KEL_FILE_H
#define KEL_FILE_H

#include "kel.h"

// A dialect's file operations, chosen once when the version is agreed
// (KelClient's dialect): each public call takes its client or handle and
// makes one call through the table. A path is relative to dir ('/'-separated,
// runs of '/' counting as one); the path calls pass the root's record.
// Each returns as the public call does, the error text set on failure.
struct KelDialect {
	bool (*open)(KelCFid *f, uint8_t mode); // opens the walked fid f
	KelCFid *(*create)(KelCFid *dir, const char *path, uint32_t perm, uint8_t mode);
	int (*mkdir)(KelCFid *dir, const char *path, uint32_t perm);
	int (*symlink)(const char *target, KelCFid *dir, const char *path);
	int (*mknod)(KelCFid *dir, const char *path, uint32_t mode, uint32_t major, uint32_t minor);
	int (*link)(KelCFid *olddir, const char *oldpath, KelCFid *newdir, const char *newpath);
	int (*remove)(KelCFid *dir, const char *path, uint32_t flags);
	int (*rename)(KelCFid *olddir, const char *oldpath, KelCFid *newdir, const char *newpath);
	int (*close)(KelCFid *f); // clunks f, or what a close of it means
	Stat *(*stat)(KelCFid *dir, const char *path);
	Stat *(*fstat)(KelCFid *f);
	int (*wstat)(KelCFid *dir, const char *path, const Stat *st);
	int (*fwstat)(KelCFid *f, const Stat *st);
	int (*getattr)(KelCFid *dir, const char *path, KelAttr *a);
	int (*fgetattr)(KelCFid *f, KelAttr *a);
	int (*setattr)(KelCFid *dir, const char *path, const KelAttr *a);
	int (*fsetattr)(KelCFid *f, const KelAttr *a);
	char *(*readlink)(KelCFid *dir, const char *path);
	int (*fsync)(KelCFid *f);
	int (*statfs)(KelClient *c, KelStatfs *st);
	// kel_dirread (all false), kel_dirreadall (all true) and, with attrs,
	// kel_dirreadallattr.
	int32_t (*dirread)(KelCFid *f, Stat **stats, bool all, KelAttr **attrs);
	// kel_dirreadallnames.
	int32_t (*dirnames)(KelCFid *f, Stat **stats);
	char *(*freadlink)(KelCFid *f);
	// kel_walkstat's second round: the attributes of each of the n fids
	// not null, the requests in flight at once, into out[i] (named
	// names[i]) and, on 9P2000.L, attrs[i]. A fid whose attributes could
	// not be had is clunked and set to null. False when a reply was lost.
	bool (*statfids)(KelClient *c, KelCFid **fids, const char *const *names, uint32_t n, Stat *out,
			 KelAttr *attrs);
};

namespace kel {

// The two dialects' tables: 9P2000 here, 9P2000.L in dotl.cpp.
extern const KelDialect kNineP;
extern const KelDialect kDotl;

// A new fid walked from dir's fid along path, or null with the error text
// set ("bad path" for a null path); a fid that got part of the way is
// clunked. A path of no names clones dir's fid.
KelCFid *walk(KelCFid *dir, const char *path);
// A copy of path to cut, released with free; null with "bad path" for a
// null path.
char *copypath(const char *path);
// The last name of the path in copy, cut from the '/'s after it; null when
// it names none (empty, or only '/').
char *lastname(char *copy);
// The directory in front of path's last name, which is left in *name:
// copy is copypath's copy of path (null: fails at once), cut there. dir itself when path has
// one name, else a new fid walked from it; with fresh, always a new fid
// (a clone of dir's for one name), for a request that turns the fid into
// another file. Null with the error text set; "bad path" when path names
// no file (empty, or only '/').
KelCFid *walkparent(KelCFid *dir, char *copy, char **name, bool fresh = false);
// Lets go of what walkparent gave: clunks it unless it is dir.
void dropparent(KelCFid *parent, KelCFid *dir);
// The group files made in directories reached from f get (9P2000.L): the
// mount's for its root, else what f was walked from had, or kel_setgroup
// gave it.
uint32_t groupof(KelCFid *f);
// Clunks f and releases its record whatever the reply: 1, or 0 with the
// error text set.
int clunk(KelCFid *f);
// clunk, keeping the error already set whatever the clunk's outcome: it
// is the failure that ended the call, or none on a success.
void abandon(KelCFid *f);
// Makes f the handle of a file opened with mode, from the Ropen, Rcreate,
// Rlopen or Rlcreate in rx.
void openedfid(KelCFid *f, const Fcall &rx, uint8_t mode);
// The n entries copied into one block that free alone releases.
Stat *statblock(const Stat *ents, uint32_t n);
// Whether the string decoded into s from wire (its 2-byte length, then
// its bytes) held a NUL byte, which cut s short: a listing leaves such a
// name out, since no C string can name that file.
bool cutname(const char *s, const uint8_t *wire);
// Fails with "not in 9P2000": what 9P2000 has no message for.
void notinninep();

} // namespace kel

#endif
