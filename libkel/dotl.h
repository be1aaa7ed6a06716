// dotl.h: the file operations on a mount that speaks 9P2000.L, to which
// the public calls of file.cpp hand over. Private to the library.
#ifndef KEL_DOTL_H
#define KEL_DOTL_H

#include "kel.h"

namespace kel {

// Opens the walked fid f with Tlopen: true, or false with the error text set.
bool lopenfid(KelCFid *f, uint8_t mode);
// As kel_create, kel_remove, kel_stat, kel_fstat, kel_wstat,
// kel_fwstat, kel_symlink, kel_readlink, kel_rename, kel_fsync and
// kel_statfs, in 9P2000.L's messages.
KelCFid *lcreate(KelClient *c, const char *name, uint32_t perm, uint8_t mode);
int lremove(KelClient *c, const char *path);
Stat *lstat(KelClient *c, const char *path);
Stat *lfstat(KelCFid *f);
int lwstat(KelClient *c, const char *path, const Stat *st);
int lfwstat(KelCFid *f, const Stat *st);
int lsymlink(KelClient *c, const char *target, const char *path);
char *lreadlink(KelClient *c, const char *path);
int lrename(KelClient *c, const char *from, const char *to);
int lfsync(KelCFid *f);
int lstatfs(KelClient *c, KelStatfs *st);
// kel_getattr and kel_fgetattr.
int lgetattr(KelClient *c, const char *path, KelAttr *a);
int lfgetattr(KelCFid *f, KelAttr *a);
// kel_setattr and kel_fsetattr.
int lsetattr(KelClient *c, const char *path, const KelAttr *a);
int lfsetattr(KelCFid *f, const KelAttr *a);
// kel_close of a handle opened with KEL_ORCLOSE: the server does not
// remove the file at clunk in 9P2000.L, so the client removes it, with a
// Tremove of the handle's fid, which also lets the fid go.
int lcloseremove(KelCFid *f);
// kel_dirread (all false) and kel_dirreadall (all true): Treaddir, and the
// entries' attributes with many Tgetattrs in flight.
// With attrs, also each entry's attributes as Rgetattr gave them (valid 0
// where they could not be had), in a block of its own.
int32_t ldirread(KelCFid *f, Stat **stats, bool all, KelAttr **attrs = nullptr);

} // namespace kel

#endif
