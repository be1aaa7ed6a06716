/*
 * kel.h: libkel, a 9P2000 client library.
 *
 * One connection, any number of threads: every request gets a tag, and the
 * reply that carries the same tag goes back to the thread that asked.
 * Locking, waiting, per-thread error text and descriptor I/O go through the
 * replaceable table kel_thread; the default table is single-threaded, and
 * kel_pthread_init (libkel_pthread) installs one on POSIX threads.
 *
 * Failure is reported by the return value (null, 0 or -1, as each function
 * says) together with the calling thread's error text, read with kel_errbuf.
 * Every call given a null client or handle fails so, with "bad handle".
 * Running out of memory is never returned: the process ends with status 1;
 * but memory whose size a server chooses (a directory, the agreed msize)
 * that cannot be had fails the call with "out of memory".
 *
 * Usable from C99 and from C++.
 */
#ifndef KEL_H
#define KEL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define KEL_NORETURN     __attribute__((noreturn))
#define KEL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define KEL_NORETURN
#define KEL_PRINTF(f, a)
#endif

/* ---- Protocol constants ---------------------------------------------- */

enum {
	KEL_PACK = 0,   /* KelMsg.mode: copy values into the buffer */
	KEL_UNPACK = 1, /* KelMsg.mode: copy values out of it */

	KEL_MAXWELEM = 16,   /* names per Twalk, qids per Rwalk */
	KEL_ERRMAX = 128,    /* bytes of error text, NUL included */
	KEL_MSIZE = 8192,    /* the message size the client proposes */
	KEL_IOHDRSZ = 24,    /* msize less iounit */
	KEL_STATFIXLEN = 49, /* a stat entry with four empty strings */
	KEL_NOTAG = 0xFFFF,
	KEL_MAXTAGS = 256 /* requests outstanding at once */
};

#define KEL_NOFID   0xFFFFFFFFu
#define KEL_ERRMARK 0x19283745 /* errno: the error buffer holds the current text */
#define KEL_VERSION "9P2000"

/* Open modes (Topen, Tcreate). */
enum {
	KEL_OREAD = 0,
	KEL_OWRITE = 1,
	KEL_ORDWR = 2,
	KEL_OEXEC = 3,
	KEL_OTRUNC = 0x10,
	KEL_ORCLOSE = 0x40
};

/* Qid types and permission bits. */
#define KEL_QTDIR     0x80
#define KEL_QTAPPEND  0x40
#define KEL_QTEXCL    0x20
#define KEL_QTFILE    0x00
#define KEL_DMDIR     0x80000000u
#define KEL_DMAPPEND  0x40000000u
#define KEL_DMEXCL    0x20000000u
#define KEL_DMSYMLINK 0x02000000u /* a symbolic link, as 9P2000.L reports it */

/* Message type codes, a request and its reply a line. 106 is no message. */
/* clang-format off */
enum {
	Tversion = 100, Rversion,
	Tauth = 102, Rauth,
	Tattach = 104, Rattach,
	Rerror = 107,
	Tflush = 108, Rflush,
	Twalk = 110, Rwalk,
	Topen = 112, Ropen,
	Tcreate = 114, Rcreate,
	Tread = 116, Rread,
	Twrite = 118, Rwrite,
	Tclunk = 120, Rclunk,
	Tremove = 122, Rremove,
	Tstat = 124, Rstat,
	Twstat = 126, Rwstat
};

/*
 * The messages of 9P2000.L that the library speaks. Tversion, Tflush,
 * Twalk, Tread, Twrite, Tclunk and Tremove are shared with 9P2000; there
 * every failure is an Rlerror.
 */
enum {
	Rlerror = 7,
	Tstatfs = 8, Rstatfs,
	Tlopen = 12, Rlopen,
	Tlcreate = 14, Rlcreate,
	Tsymlink = 16, Rsymlink,
	Tmknod = 18, Rmknod,
	Trename = 20, Rrename,
	Treadlink = 22, Rreadlink,
	Tgetattr = 24, Rgetattr,
	Tsetattr = 26, Rsetattr,
	Txattrwalk = 30, Rxattrwalk,
	Txattrcreate = 32, Rxattrcreate,
	Treaddir = 40, Rreaddir,
	Tfsync = 50, Rfsync,
	Tlock = 52, Rlock,
	Tgetlock = 54, Rgetlock,
	Tlink = 70, Rlink,
	Tmkdir = 72, Rmkdir,
	Trenameat = 74, Rrenameat,
	Tunlinkat = 76, Runlinkat
};
/* clang-format on */

#define KEL_VERSIONL "9P2000.L"

/* Tgetattr's request mask and Rgetattr's valid bits. */
#define KEL_GETATTR_MODE   0x001ull
#define KEL_GETATTR_NLINK  0x002ull
#define KEL_GETATTR_UID    0x004ull
#define KEL_GETATTR_GID    0x008ull
#define KEL_GETATTR_RDEV   0x010ull
#define KEL_GETATTR_ATIME  0x020ull
#define KEL_GETATTR_MTIME  0x040ull
#define KEL_GETATTR_CTIME  0x080ull
#define KEL_GETATTR_INO    0x100ull
#define KEL_GETATTR_SIZE   0x200ull
#define KEL_GETATTR_BLOCKS 0x400ull
#define KEL_GETATTR_BASIC  0x7FFull

/* Tsetattr's valid bits. A time without its _SET bit is the server's now. */
#define KEL_SETATTR_MODE      0x001u
#define KEL_SETATTR_UID       0x002u
#define KEL_SETATTR_GID       0x004u
#define KEL_SETATTR_SIZE      0x008u
#define KEL_SETATTR_ATIME     0x010u
#define KEL_SETATTR_MTIME     0x020u
#define KEL_SETATTR_CTIME     0x040u
#define KEL_SETATTR_ATIME_SET 0x080u
#define KEL_SETATTR_MTIME_SET 0x100u

/* Tlock's and Tgetlock's lock types, Tlock's flags and Rlock's status. */
#define KEL_LOCK_RDLCK   0
#define KEL_LOCK_WRLCK   1
#define KEL_LOCK_UNLCK   2
#define KEL_LOCK_BLOCK   1u
#define KEL_LOCK_RECLAIM 2u
#define KEL_LOCK_SUCCESS 0
#define KEL_LOCK_BLOCKED 1
#define KEL_LOCK_ERROR   2
#define KEL_LOCK_GRACE   3

/* ---- Records ------------------------------------------------------------ */

/*
 * A byte buffer with a cursor. The codecs advance pos by each field's size
 * whether or not the field fitted; pos past end is the one overflow signal,
 * tested once after a whole sequence of fields.
 */
typedef struct KelMsg {
	uint8_t *data; /* first byte; not owned */
	uint8_t *pos;  /* cursor */
	uint8_t *end;  /* limit: first byte that may not be touched */
	uint32_t size; /* capacity */
	uint32_t mode; /* KEL_PACK or KEL_UNPACK */
} KelMsg;

/* 13 bytes on the wire: type[1] version[4] path[8]. dir_type is local. */
typedef struct Qid {
	uint8_t type;
	uint32_t version;
	uint64_t path;
	uint8_t dir_type;
} Qid;

typedef struct KelQid {
	uint8_t type;
	uint32_t version;
	uint64_t path;
	uint8_t dir_type;
} KelQid;

/* A directory entry. Decoded strings are owned; release with kel_freestat. */
typedef struct Stat {
	uint16_t type;
	uint32_t dev;
	Qid qid;
	uint32_t mode;
	uint32_t atime;
	uint32_t mtime;
	uint64_t length;
	char *name;
	char *uid;
	char *gid;
	char *muid;
} Stat;

/* What kel_statfs fills in, and what an Rstatfs carries. */
typedef struct KelStatfs {
	uint32_t type, bsize;
	uint64_t blocks, bfree, bavail, files, ffree, fsid;
	uint32_t namelen;
} KelStatfs;

/*
 * A file's attributes as 9P2000.L's Rgetattr reports them, all fields in
 * wire order; Tsetattr carries valid (as 32 bits), mode, uid, gid, size and
 * the atime and mtime.
 */
typedef struct KelAttr {
	uint64_t valid; /* Rgetattr: KEL_GETATTR_*; Tsetattr: KEL_SETATTR_* */
	Qid qid;
	uint32_t mode; /* a Linux st_mode: the file's type and permissions */
	uint32_t uid, gid;
	uint64_t nlink, rdev, size, blksize, blocks;
	uint64_t atime_sec, atime_nsec, mtime_sec, mtime_nsec;
	uint64_t ctime_sec, ctime_nsec, btime_sec, btime_nsec;
	uint64_t gen, data_version;
} KelAttr;

/*
 * A POSIX record lock as Tlock and Tgetlock carry it and Rgetlock answers
 * it. length 0 reaches to the end of the file; client_id names the client's
 * host, proc_id its process. Tgetlock and Rgetlock carry no flags.
 */
typedef struct KelFlock {
	uint8_t type;   /* KEL_LOCK_RDLCK, _WRLCK, _UNLCK */
	uint32_t flags; /* Tlock: KEL_LOCK_BLOCK, KEL_LOCK_RECLAIM */
	uint64_t start;
	uint64_t length;
	uint32_t proc_id;
	char *client_id;
} KelFlock;

/*
 * Every 9P2000 and 9P2000.L message, request or reply. A message uses only
 * its own fields; the codec neither reads nor writes the others.
 */
typedef struct Fcall {
	uint8_t type;
	uint16_t tag;
	uint32_t fid;
	uint32_t msize;            /* Tversion, Rversion */
	char *version;             /* Tversion, Rversion */
	uint16_t oldtag;           /* Tflush */
	char *ename;               /* Rerror */
	Qid qid;                   /* Rattach, Ropen, Rcreate */
	uint32_t iounit;           /* Ropen, Rcreate */
	Qid aqid;                  /* Rauth */
	uint32_t afid;             /* Tauth, Tattach */
	char *uname;               /* Tauth, Tattach */
	char *aname;               /* Tauth, Tattach */
	uint32_t perm;             /* Tcreate */
	char *name;                /* Tcreate */
	uint8_t mode;              /* Topen, Tcreate */
	uint32_t newfid;           /* Twalk */
	uint16_t nwname;           /* Twalk */
	char *wname[KEL_MAXWELEM]; /* Twalk */
	uint16_t nwqid;            /* Rwalk */
	Qid wqid[KEL_MAXWELEM];    /* Rwalk */
	uint64_t offset;           /* Tread, Twrite */
	uint32_t count;            /* Tread, Rread, Twrite, Rwrite */
	char *data;                /* Rread, Twrite: count bytes */
	uint16_t nstat;            /* Rstat, Twstat */
	uint8_t *stat;             /* Rstat, Twstat: nstat bytes */

	/* 9P2000.L. perm is also the new file's Linux mode (Tlcreate, Tmkdir),
	 * name the name in a directory (Tlcreate, Tsymlink, Tmkdir, Trenameat's
	 * old one, Tunlinkat), fid the directory where one is
	 * meant (Tsymlink, Tmkdir, Trenameat's old one, Tunlinkat), offset,
	 * count and data the same as for Tread and Rread (Treaddir, Rreaddir:
	 * data holds count bytes of entries), qid the new file's (Rlopen,
	 * Rlcreate, Rsymlink, Rmkdir), iounit as in Ropen (Rlopen, Rlcreate). */
	uint8_t dotl;      /* Tauth, Tattach: the 9P2000.L form, with n_uname (local) */
	uint32_t n_uname;  /* Tauth, Tattach with dotl: the numeric user; ~0 none */
	uint32_t ecode;    /* Rlerror: a Linux errno */
	uint32_t flags;    /* Tlopen, Tlcreate: Linux open flags; Tunlinkat: AT_ flags; Txattrcreate */
	uint32_t gid;      /* Tlcreate, Tsymlink, Tmkdir: the new file's group */
	uint32_t dfid;     /* Trename, Trenameat: the directory of the new name */
	char *symtgt;      /* Tsymlink, Rreadlink: the link's target */
	char *newname;     /* Trename, Trenameat: the new name */
	uint32_t datasync; /* Tfsync: data only when not 0 */
	uint64_t mask;     /* Tgetattr: KEL_GETATTR_* wanted */
	KelAttr attr;      /* Rgetattr, Tsetattr */
	KelStatfs statfs;  /* Rstatfs */

	/* Tmknod: fid the directory, name, perm the Linux mode with the file's
	 * type, gid as for Tmkdir; Rmknod: qid. Tlink: dfid the directory, fid
	 * the file, name the new name. Txattrwalk: fid, newfid, name;
	 * Txattrcreate: fid, name, flags. */
	uint32_t major, minor; /* Tmknod: the device's numbers */
	KelFlock lock;         /* Tlock, Tgetlock, Rgetlock */
	uint8_t status;        /* Rlock: KEL_LOCK_SUCCESS, ... */
	uint64_t attr_size;    /* Txattrcreate, Rxattrwalk: the attribute's length */
} Fcall;

/* ---- Thread operations ----------------------------------------------- */

typedef struct KelMutex {
	void *aux; /* the table's lock object */
} KelMutex;

typedef struct KelRWLock {
	void *aux;
} KelRWLock;

typedef struct KelRendez {
	KelMutex *mutex; /* guards the condition; set by the owner before initrendez */
	void *aux;
} KelRendez;

/*
 * The table every lock, rendezvous, error buffer and descriptor read or
 * write of the library goes through. Init slots return 0 on success; can*
 * slots return 1 when they took the lock; sleep is called with the
 * rendezvous's mutex held and holds it again on return.
 *
 * tsleep is sleep that also returns once ms milliseconds (ms > 0) have
 * passed without a wake; like sleep it may return early, and callers test
 * their condition and the clock again. Only a connection with a deadline
 * (kel_settimeout) calls it. A table made before the slot existed leaves it
 * null; kel_settimeout then refuses deadlines.
 */
typedef struct KelThread {
	int (*initrwlock)(KelRWLock *);
	void (*rlock)(KelRWLock *);
	int (*canrlock)(KelRWLock *);
	void (*runlock)(KelRWLock *);
	void (*wlock)(KelRWLock *);
	int (*canwlock)(KelRWLock *);
	void (*wunlock)(KelRWLock *);
	void (*rwdestroy)(KelRWLock *);

	int (*initmutex)(KelMutex *);
	void (*lock)(KelMutex *);
	int (*canlock)(KelMutex *);
	void (*unlock)(KelMutex *);
	void (*mdestroy)(KelMutex *);

	int (*initrendez)(KelRendez *);
	void (*sleep)(KelRendez *);
	int (*wake)(KelRendez *);
	int (*wakeall)(KelRendez *);
	void (*rdestroy)(KelRendez *);

	char *(*errbuf)(void);

	ssize_t (*read)(int, void *, size_t);
	ssize_t (*write)(int, const void *, size_t);
	int (*select)(int, fd_set *, fd_set *, fd_set *, struct timeval *);

	void (*tsleep)(KelRendez *, int32_t ms);
} KelThread;

/*
 * The table in force; initially the single-threaded default, whose locks do
 * nothing and whose sleep is fatal. Under it, a second thread inside a call
 * on one client while another is stops the program (abort) with
 * "libkel: two threads at once; call kel_pthread_init() first". Replace it only before the library has
 * prepared any lock or connection: an object belongs to the table that
 * prepared it.
 */
extern KelThread *kel_thread;

/*
 * Installs the POSIX-threads table (link libkel_pthread). Returns 0, or 1
 * with the error text set when the per-thread key cannot be created.
 */
int kel_pthread_init(void);

/*
 * The write slot of both tables: send(2) with MSG_NOSIGNAL on a socket, so a
 * peer that has gone away yields EPIPE rather than SIGPIPE; write(2) on any
 * other descriptor.
 */
ssize_t kel_syswrite(int fd, const void *buf, size_t n);

/* ---- Clients, requests, fids --------------------------------------------- */

typedef struct KelClient KelClient;
typedef struct KelRpc KelRpc;
typedef struct KelCFid KelCFid;

/*
 * One request in flight; lives on its caller's stack inside kel_muxrpc or a
 * file read. r shares the calling thread's condition object, made once per
 * thread, so every request of one caller sleeps on the same one.
 */
struct KelRpc {
	KelClient *mux;
	KelRpc *next; /* ring links; prev is null while not queued */
	KelRpc *prev;
	KelRendez r; /* bound to mux->lk */
	uint32_t tag;
	Fcall *p; /* the reply, once handed over */
	int waiting;
	int async;
	int sent;        /* written whole */
	char *dst;       /* a Tread's data goes straight here, when set */
	uint32_t dstlen; /* bytes asked for */
	uint32_t count;  /* bytes the Rread carried */
};

/* The multiplexer's own state: its output queue and the reading role's wake-up. */
struct KelMuxState;
/* The file operations of one dialect, chosen when the version is agreed. */
struct KelDialect;

/* One mounted connection and its multiplexer. */
struct KelClient {
	int fd;
	uint32_t msize;    /* agreed in the version exchange */
	uint32_t lastfid;  /* highest fid number handed out */
	uint32_t nwait;    /* wait-table entries in use */
	uint32_t mwait;    /* wait-table length */
	uint32_t freetag;  /* where the next free-entry search starts */
	KelCFid *freefid;  /* fids given back, newest first */
	KelMsg rmsg;       /* read buffer, the reading role's; size: the largest reply */
	KelMsg wmsg;       /* gathers small queued requests for one write; size: the largest request */
	KelMutex lk;       /* tags, ring, muxer, output queue, fid pool */
	KelMutex rlock;    /* prepared, unused */
	KelMutex wlock;    /* prepared, unused */
	KelRendez tagrend; /* callers waiting for a free tag; bound to lk */
	KelRpc **p9wait;   /* entry i: the request with tag mintag + i */
	KelRpc *muxer;     /* the request whose caller reads replies */
	KelRpc p9sleep;    /* sentinel of the ring of unanswered requests */
	int mintag;
	int maxtag;
	int32_t timeout; /* ms a reply may take before it is flushed; 0: for ever */
	int dead;        /* shut down: every call fails at once */
	uint32_t rnext;  /* rmsg.data[rnext, rhave): arrived, not yet handed out */
	uint32_t rhave;
	uint32_t rcap;                    /* bytes of rmsg.data, at least rmsg.size; 0: rmsg.size */
	struct KelMuxState *mx;           /* made by kel_muxinit; under lk */
	int dotl;                         /* the mount speaks 9P2000.L */
	uint32_t lgid;                    /* 9P2000.L: the group new files are made with */
	const struct KelDialect *dialect; /* the file operations in the agreed dialect */
};

/* A fid held by the client; once opened, the handle of an open file. */
struct KelCFid {
	uint32_t fid;
	KelQid qid;
	uint8_t mode;
	uint32_t p9open;
	uint32_t iounit; /* most data bytes in one Tread or Twrite */
	uint64_t offset; /* advanced by kel_read and kel_write */
	KelClient *client;
	KelCFid *next;
	KelMutex iolock; /* one read or write at a time */
};

/* ---- Allocation and strings ------------------------------------------- */

/*
 * Writes "libkel: fatal: ", the formatted message and, when fmt ends in ':',
 * a blank and the text of the errno saved at entry, then a newline, to
 * standard error; exits with status 1.
 */
void kel_eprint(const char *fmt, ...) KEL_NORETURN KEL_PRINTF(1, 2);

/* Never null: exhaustion prints the fatal report on fd 1 and exits 1. */
void *kel_emalloc(uint32_t size);
void *kel_emallocz(uint32_t size);
void *kel_erealloc(void *ptr, uint32_t size);
char *kel_estrdup(const char *str);

/*
 * Splits str in place at every delim, storing at most reslen tokens in res.
 * Runs of delimiters yield no empty tokens; the last token stored runs to
 * the end of str when the limit is reached. Returns the number stored.
 */
uint32_t kel_tokenize(char **res, uint32_t reslen, char *str, char delim);

/*
 * Appends src to the string in dst, a buffer of size bytes in all, always
 * terminating when there is room. Returns the length it tried to build: a
 * result of size or more means the text was cut.
 */
uint32_t kel_strlcat(char *dst, const char *src, uint32_t size);

/* ---- Error text -------------------------------------------------------- */

/* Formatting hooks: the library formats error text through the first and
 * kel_print's text through the second (which returns a malloc'd string). */
extern int (*kel_vsnprint)(char *buf, int n, const char *fmt, va_list ap);
extern char *(*kel_vsmprint)(const char *fmt, va_list ap);
/*
 * The hooks' defaults: the system's vsnprintf, and a malloc'd string of
 * the whole text (null when formatting or allocation fails). The names are
 * the ones programs written for this interface already use, so they are
 * kept although a leading underscore is reserved to the C implementation;
 * new code should call through kel_vsnprint and kel_vsmprint instead.
 */
int _vsnprint(char *buf, int n, const char *fmt, va_list ap);
char *_vsmprint(const char *fmt, va_list ap);

/*
 * The calling thread's error text (KEL_ERRMAX bytes). Unless errno holds
 * KEL_ERRMARK, it is first refreshed with the system's text for errno
 * ("interrupted" for EINTR).
 */
char *kel_errbuf(void);
/* Sets the error text (cut to 127 characters) and errno to KEL_ERRMARK. */
void kel_werrstr(const char *fmt, ...) KEL_PRINTF(1, 2);
/* Copies the current error text into buf of n bytes. */
void kel_rerrstr(char *buf, int n);
/* Exchanges the text in buf with the current error text. */
void kel_errstr(char *buf, int n);

/*
 * The errno of the calling thread's last failure in the library: a system
 * call's own; a 9P2000.L server's (an Rlerror, whose strerror text is the
 * error text); else what the error text maps to: a server's texts (kelfs's,
 * Plan 9's, plan9port's, strerror's) and the library's own ("timed out"
 * ETIMEDOUT, "unexpected eof" ECONNRESET, "broken pipe" EPIPE, "bad handle"
 * EBADF, "bad count" EINVAL, ...), EIO when the text is unknown; the table
 * is in libkel(3). Leaves errno and the error text as they are. Per thread.
 */
int kel_errno(void);

/* ---- Codec --------------------------------------------------------------- */

/* A KelMsg over length bytes at data, cursor at the start. */
KelMsg kel_message(uint8_t *data, uint32_t length, uint32_t mode);

/* Field codecs: each packs or unpacks one field at the cursor, by mode. */
void kel_puint(KelMsg *msg, uint32_t size, uint32_t *val);
void kel_pu8(KelMsg *msg, uint8_t *val);
void kel_pu16(KelMsg *msg, uint16_t *val);
void kel_pu32(KelMsg *msg, uint32_t *val);
void kel_pu64(KelMsg *msg, uint64_t *val);
/* A null string packs as the empty string; one over 65535 bytes overflows. */
void kel_pstring(KelMsg *msg, char **s);
/* At most KEL_MAXWELEM strings; unpacked ones share one block, held by the first. */
void kel_pstrings(KelMsg *msg, uint16_t *num, char **strings);
void kel_pdata(KelMsg *msg, uint8_t **data, uint32_t len);
void kel_pqid(KelMsg *msg, Qid *qid);
void kel_pqids(KelMsg *msg, uint16_t *num, Qid *qid);
/* An entry over 65535 bytes overflows. */
void kel_pstat(KelMsg *msg, Stat *stat);
/* 49 plus the lengths of the four strings, as 16 bits. */
uint16_t kel_sizeof_stat(const Stat *stat);
/* Releases the four strings of s and nulls them; not s itself. */
void kel_freestat(Stat *s);

/* Packs or unpacks one message, less its size field, at the cursor. A
 * Tauth or Tattach takes 9P2000.L's form, ending in n_uname, when
 * fcall->dotl is set (before unpacking, too). */
void kel_pfcall(KelMsg *msg, Fcall *fcall);
/* Packs a whole size-prefixed message into msg->data; its length, or 0. */
uint32_t kel_fcall2msg(KelMsg *msg, Fcall *fcall);
/* Decodes the whole message at msg->data..msg->end; bytes consumed, or 0. */
uint32_t kel_msg2fcall(KelMsg *msg, Fcall *fcall);
/* Releases what decoding a reply allocated (version, ename, data, stat,
 * symtgt). */
void kel_freefcall(Fcall *fcall);
/*
 * Releases everything kel_msg2fcall allocated for fcall, whatever its type:
 * a reply's fields as kel_freefcall does, and a request's strings, names
 * and blocks (version, uname, aname, wname, name, symtgt, newname, data,
 * stat), each set to
 * null. For a server's requests, or a message of the wrong kind from a
 * peer; never for a request whose fields the caller owns.
 */
void kel_freedecoded(Fcall *fcall);

/* ---- Transport ------------------------------------------------------------ */

/*
 * Addresses: "tcp!host!port" or "unix!path". The tcp host is an IPv4 or IPv6
 * literal or a name ("tcp!::1!564"; the port follows the last '!'); a name
 * with addresses of both families is announced on its IPv4 one, and dialed
 * on each in the resolver's order until one answers. Host "*" announces on
 * every IPv4 address. Returns a connected (dial) or listening (announce) stream
 * socket, or -1 with the error text set.
 */
int kel_dial(const char *address);
/* A port in digits above 65535 is refused with "invalid port number", and
 * so is port 0 by kel_dial; kel_announce takes 0 as any free port. */
/* Announcing on "unix!path" makes the socket file with permissions 0700 and
 * ignores SIGPIPE. A file already at path is replaced only when it is a
 * socket that nobody listens on; anything else fails with the system's text
 * for EADDRINUSE. */
int kel_announce(const char *address);

/* Writes the whole message data..end; its length, or 0 ("broken pipe", or
 * "timed out" when the socket's send timeout ended the write). */
uint32_t kel_sendmsg(int fd, KelMsg *msg);
/* Reads one whole message into msg; its declared size, or 0. */
uint32_t kel_recvmsg(int fd, KelMsg *msg);

/* ---- Multiplexer ------------------------------------------------------- */

/*
 * Prepares the multiplexer of a zero-filled client whose fd is set, and
 * makes fd non-blocking: no caller ever blocks in a write, and only the
 * caller that reads replies waits on the socket. Returns 0, or -1 with
 * "can't initialise lock" when the table cannot prepare a lock, or "can't
 * prepare connection: " and the system's text; nothing is then left to
 * free.
 */
int kel_muxinit(KelClient *mux);
/* Destroys what kel_muxinit prepared and frees the wait table; no request may
 * be in progress. The descriptor is left open. */
void kel_muxfree(KelClient *mux);
/*
 * Sends tx (its tag is set here) and returns the reply with that tag, newly
 * allocated: release it with kel_freefcall and free. Null on failure, with
 * the error text set: "unexpected eof" when the connection ended or was
 * hung up (a failed write ends it too: part of the request may be out),
 * "timed out" past the deadline of kel_settimeout, "request too large"
 * (longer than wmsg.size).
 * Any number of threads may call it at once on one connection.
 */
Fcall *kel_muxrpc(KelClient *mux, Fcall *tx);

/* ---- Mount --------------------------------------------------------------- */

/*
 * Dials address ("tcp!host!port" or "unix!path") and mounts it: a Tversion
 * proposing msize 8192 and "9P2000", then a Tattach of fid 1 to the root
 * as $USER (else the login name, else "none"). Returns the client, or null
 * with the error text set (the dial's, the server's, or "bad 9P version
 * response"; a server that refuses the version with an error gives "bad 9P
 * version response: " and its text). Safe from any thread; the client is
 * then shared by all.
 */
KelClient *kel_mount(const char *address); /* kel_mountopts(address, NULL) */
/*
 * kel_mount proposing msize instead of 8192 (at least 25, at most 16 MiB,
 * else null with "msize out of range"). The agreed size is the server's
 * answer, which may be smaller but not larger; reads and writes then move
 * up to msize less 24 bytes a request.
 */
KelClient *kel_mountmsize(const char *address, uint32_t msize);
/* Mounts over a connected descriptor, which the client takes over (it is
 * closed on failure too). Otherwise as kel_mount. */
KelClient *kel_mountfd(int fd);
/* Clunks the root fid, so that the server does not keep it, waiting for the
 * reply at most the mount's timeout (kel_settimeout), or a second when it
 * has none; then hangs up the connection and frees the client. The error
 * text is left as it was. No call on c itself may be in progress. Handles
 * still open stay safe: their calls fail with "unexpected eof", and the
 * client is freed when the last is closed (their fids are the caller's: a
 * handle should be closed before unmounting). A null c is ignored. */
void kel_unmount(KelClient *c);

/* What kel_mountopts is told; an all-zero record is every default (as
 * kel_mount, but proposing 9P2000.L first). */
typedef struct KelMountOpts {
	uint32_t msize;      /* 0: 8192; up to 16 MiB, as kel_mountmsize */
	int32_t timeout;     /* ms; 0: none. Bounds the connect, Tversion and Tattach, then kel_settimeout */
	const char *uname;   /* NULL: as kel_mount chooses */
	const char *aname;   /* NULL: "" */
	const char *version; /* NULL: "9P2000.L", falling back to "9P2000"; or either */
} KelMountOpts;

/*
 * Dials address and mounts it as opts says (NULL: every default). With a
 * timeout, the tcp connect, the Tversion and the Tattach share it: a server
 * that does not connect or answer fails the mount with "timed out" within
 * about twice the timeout (a late request is flushed and waited for once
 * more); the name lookup is not bounded. The timeout then holds for every
 * call, as set by kel_settimeout. Returns the client, or null with the
 * error text set, as kel_mount, or "msize out of range", "negative
 * timeout". Safe from any thread.
 *
 * version "9P2000.L" (and NULL) proposes that dialect: a server that answers
 * "9P2000" is then spoken to in 9P2000, and one that answers "unknown" or
 * refuses it with an error is asked again, on the same connection, for
 * "9P2000"; "9P2000" proposes that dialect alone. On 9P2000.L the Tattach
 * also carries n_uname: the uid that uname names when it is given and
 * names one, else the effective uid. Any other version fails before
 * dialing with "unsupported 9P version: " and the version.
 */
KelClient *kel_mountopts(const char *address, const KelMountOpts *opts);
/*
 * The dialect the mount speaks: "9P2000" or "9P2000.L", a constant string.
 * Null with "bad handle" for a null c. Safe from any thread.
 */
const char *kel_version(KelClient *c);
/*
 * Another root on c's connection: a Tattach of a new fid, with no
 * authentication fid, as uname (null: "") and, on 9P2000.L, the numeric
 * user n_uname (~0: none, the server goes by uname), to the tree aname
 * (null: ""). A server that serves each attach as the user it names then
 * acts as that user on whatever is reached from this root. Returns a
 * handle on the root (not open; kel_close clunks it), or null with the
 * error text set (the server's refusal). Safe from any thread.
 */
KelCFid *kel_attach(KelClient *c, const char *uname, uint32_t n_uname, const char *aname);

/*
 * Gives every later request on c a deadline of ms milliseconds (0, the
 * default: wait for ever), which bounds every wait of the call: for a tag,
 * to be written, and for the reply. A request none of whose bytes could be
 * written in time is withdrawn and fails with "timed out"; the connection
 * stays usable. A request written whole whose reply has not come in time is
 * flushed (a Tflush for its tag is sent) and fails with "timed out" once
 * the server confirms the flush; a reply that arrives before the
 * confirmation stands, and the call succeeds with it. When neither comes
 * within a further ms, or only part of the request could be written, or
 * part of a reply came and the rest did not (the stream is then off its
 * message boundary), the connection is shut down: that call fails with
 * "timed out", and every waiting and later call with "unexpected eof". Returns 0, or -1 with "negative timeout", or with
 * "no timed sleep in thread table" when kel_thread's tsleep slot is null.
 * Safe from any thread; calls already waiting keep their deadline.
 */
int kel_settimeout(KelClient *c, int32_t ms);

/*
 * Shuts c's connection down, from any thread, also while others are inside
 * calls on c: every waiting call returns failure ("unexpected eof") at once,
 * and so does every later one. c stays allocated until kel_unmount, which
 * must still be called, after every other thread has left c. A null c is
 * ignored.
 */
void kel_hangup(KelClient *c);
/*
 * Has fn called with every message that c sends or receives from now on,
 * whole: out is 1 for one going out (called as it is queued, its tag set),
 * 0 for one that came in (before it is handed to its caller). For tracing,
 * as kelfuse -d does; null fn stops it. fn runs inside the library, with
 * the connection's lock held: it must not call the library on c, and
 * should be quick. Threads may share c.
 */
void kel_settrace(KelClient *c, void (*fn)(void *arg, int out, const uint8_t *msg, uint32_t n), void *arg);
/*
 * The name of a 9P2000 or 9P2000.L message type, as the protocol writes it
 * ("Twalk" for 110, "Rlerror" for 7), for a trace's lines: msg[4] of what
 * kel_settrace's fn is given. Null for a type the library does not
 * speak. A static string; safe from any thread.
 */
const char *kel_msgname(uint8_t type);

/* ---- File operations -------------------------------------------------- */

/*
 * On a 9P2000.L mount (kel_version) the same calls speak that dialect:
 * kel_open is Twalk and Tlopen with the Linux open flags of mode, and a
 * handle opened or created with KEL_ORCLOSE is removed by kel_close (a
 * Tremove of its fid), the server not doing it; kel_create is Tlcreate
 * (O_CREAT|O_EXCL: an existing name fails), or for KEL_DMDIR Tmkdir, a walk
 * into the new directory and Tlopen; kel_stat and kel_fstat are Tgetattr
 * (see kel_stat); kel_wstat and kel_fwstat are Tsetattr and, for a new
 * name, Trenameat (see kel_wstat); kel_remove is Tunlinkat in the file's
 * directory, again with AT_REMOVEDIR when the server says it is one;
 * kel_dirread and kel_dirreadall are Treaddir. Failures carry the
 * server's errno: the error text is strerror's ("No such file or
 * directory"), and kel_errno returns it; an errno outside 1 to 4095 (0
 * among them) reads "server error " and the number, and kel_errno gives
 * EIO. A reply of type Rerror whose body is 4 bytes is read as the Rlerror
 * it is (nfs-ganesha sends its errors so).
 *
 * When a call fails, what it then does to clean up (the clunk of a fid it
 * walked) never changes the error text or kel_errno: a call whose request
 * timed out reads "timed out", though the clunk after it finds the
 * connection gone. A server's empty error text reads "server error".
 */

/*
 * Paths are always walked from the server's root, whether or not they begin
 * with '/'; runs of '/' count as one. A path of more than 16 names is
 * walked in several Twalks of at most 16, and a fid that got part of the
 * way is clunked when a later one fails. A walk that stops short fails with
 * "file not found: " and the first name not walked; an Rwalk with more
 * qids than names, with "bad walk reply" (the connection stays). A null
 * path fails with "bad path". The caller's path is never modified. All file operations may
 * be called from any number of threads at once on one client; calls on one
 * handle take turns.
 */

/*
 * Walks to name and opens it with mode (KEL_OREAD, KEL_OWRITE, KEL_ORDWR or
 * KEL_OEXEC, with KEL_OTRUNC or KEL_ORCLOSE added). Returns the open handle,
 * or null with the error text set; the walked fid is then clunked.
 */
KelCFid *kel_open(KelClient *c, const char *name, uint8_t mode);
/*
 * Walks to the directory part of name (the root when it has none) and
 * creates its last name there with permission bits perm (KEL_DMDIR for a
 * directory; on 9P2000.L also the set-id and sticky bits, 07000), opened
 * with mode. Returns the new file's open handle, or null with the error
 * text set ("bad path" when name names no file; the server's text when
 * the name exists or may not be made).
 */
KelCFid *kel_create(KelClient *c, const char *name, uint32_t perm, uint8_t mode);
/* Clunks the handle and releases it, whatever the outcome (in 9P a clunked
 * fid is gone either way): f must not be used again. Calls in progress on
 * f in other threads are waited for; one that comes in meanwhile, another
 * kel_close included, fails with "bad handle". 1 when the server
 * acknowledged the clunk, else 0 with the error text set ("bad handle"
 * for a null f). */
int kel_close(KelCFid *f);
/*
 * kel_close without waiting for the server: the Tclunk is sent (queued,
 * should the socket not take it at once, to go out with the next request)
 * and the handle released at once; the reply is taken and dropped by
 * whichever call reads replies next, and only then does the fid's number
 * return to the pool. Should every tag be out on such clunks, the next
 * call that needs one, kel_clunk included, reads their replies itself. A
 * reply that never comes keeps the number (and a tag) out of use until
 * kel_unmount. Calls in progress on f are waited for, as kel_close waits.
 * A handle opened with KEL_ORCLOSE on 9P2000.L is closed as kel_close
 * closes it (a Tremove, waited for). Errors are not reported: use
 * kel_close to know the outcome. A null f does nothing.
 */
void kel_clunk(KelCFid *f);
/*
 * Walks to path and removes it (a directory must be empty). Returns 1 when
 * the server removed it, else 0 with the error text set; either way no fid
 * is left behind.
 */
int kel_remove(KelClient *c, const char *path);
/* The directory entry of path (Twalk, Tstat, Tclunk): a new Stat, released
 * with kel_freestat and then free; null with the error text set, which is
 * "malformed stat entry" for an entry that does not decode.
 * On 9P2000.L the entry is made from Tgetattr: mode is the permissions
 * (with the set-user-id, set-group-id and sticky bits, 04000, 02000 and
 * 01000) with KEL_DMDIR or KEL_DMSYMLINK for the file's type, atime and mtime the
 * seconds, length, the qid; uid and gid are the numeric owners as decimal
 * text, and muid (unknown there) the uid. */
Stat *kel_stat(KelClient *c, const char *path);

/* ---- Calls relative to a handle ---------------------------------------- */

/*
 * A program that keeps a handle for each file it works on (a mount that
 * holds one for each inode, say) walks one name from a directory's handle
 * instead of a whole path from the root. Names given to these calls are
 * relative to the handle, '/'-separated, runs of '/' counting as one; ".."
 * is sent to the server as it is. Handles these calls return are closed
 * with kel_close, and may be shared by threads as kel_open's are.
 */

/*
 * A new, unopened handle on the server's root: a clone of the attach's fid
 * (one Twalk of no names). Null with the error text set.
 */
KelCFid *kel_root(KelClient *c);
/*
 * Walks from's fid by names to a new, unopened handle, in Twalks of at most
 * 16 names; "" clones from's fid (a Twalk of no names). from is not
 * changed. A walk that stops short fails with "file not found: " and the
 * first name not walked, and leaves no fid behind. An unopened handle takes
 * kel_walk, kel_openat and the other calls below, kel_fstat,
 * kel_fgetattr, kel_fsetattr, kel_fwstat and kel_close; an open one takes
 * them too, but 9P2000 servers refuse to walk an open fid (kelfs says
 * "cannot walk an open fid"), so walk from unopened handles. Null with the
 * error text set ("bad path" for a null names).
 */
KelCFid *kel_walk(KelCFid *from, const char *names);
/*
 * Walks from the directory handle dir to each of the n names, one name
 * each, and fetches the attributes of every file reached, with the
 * requests of all of them in flight at once: a round of n Twalks, then one
 * of a Tgetattr (9P2000.L) or Tstat (9P2000) on each fid walked. So the
 * attributes of many entries of a listing cost about two round trips, not
 * two for each entry. fids[i] is set to a new, unopened handle on names[i]
 * (closed with kel_close or kel_clunk), or to null where its walk or its
 * attributes failed (no such file, say; a name that is empty or holds a
 * '/' is not sent). With stats, *stats is set to one malloc'd block of n
 * entries (free it alone), entry i filled as kel_stat fills it where
 * fids[i] is set, and holding only names[i] (qid, mode and the rest zero,
 * owners empty) where not. With attrs, on 9P2000.L *attrs is set to one
 * block of n attributes (free it) as Tgetattr gave them, valid 0 where
 * fids[i] is null; on 9P2000 to null. Returns how many handles were made,
 * or -1 with the error text set when the connection failed during the
 * call, or n is negative ("bad count"): then every fids[i] is null and
 * *stats and *attrs are null. At most 65,536 names. Threads may share dir.
 */
int32_t kel_walkstat(KelCFid *dir, const char *const *names, int32_t n, KelCFid **fids, Stat **stats,
		     KelAttr **attrs);
/*
 * kel_walk(dir, name), then an open of the new fid with mode as kel_open
 * opens (Topen, or Tlopen on 9P2000.L); "" opens a clone of dir's own fid,
 * which is how a directory handle is listed (kel_openat(dir, "",
 * KEL_OREAD), then kel_dirread). The open handle, or null with the error
 * text set; the walked fid is then clunked.
 */
KelCFid *kel_openat(KelCFid *dir, const char *name, uint8_t mode);

/*
 * Creates name in dir with permission bits perm and opens it with mode, as
 * kel_create does (Tcreate, or Tlcreate on 9P2000.L, each on a clone of
 * dir's fid; for KEL_DMDIR on 9P2000.L, Tmkdir, then a walk into the new
 * directory and Tlopen). name is one name, or a relative path whose last
 * name is made in the directory in front of it. The new file's open
 * handle, or null with the error text set ("bad path" when name names no
 * file; the server's text when the name exists or may not be made). dir
 * is not changed. On 9P2000.L, from the second file made by one name in
 * the same dir on, the clone for the next create is walked beside this
 * one's Tlcreate, so that each create waits for one round trip: dir then
 * holds one more fid, clunked with it.
 */
KelCFid *kel_createat(KelCFid *dir, const char *name, uint32_t perm, uint8_t mode);
/*
 * Makes the directory name in dir with permission bits perm: Tmkdir on
 * 9P2000.L; on 9P2000 a Tcreate with KEL_DMDIR on a clone of dir's fid,
 * clunked. 1, or 0 with the error text set.
 */
int kel_mkdirat(KelCFid *dir, const char *name, uint32_t perm);
/*
 * Makes name in dir a symbolic link to target, with Tsymlink. 1, or 0 with
 * the error text set; "not in 9P2000" (kel_errno EOPNOTSUPP) on 9P2000.
 */
int kel_symlinkat(const char *target, KelCFid *dir, const char *name);
/*
 * Makes the special file name in dir with Tmknod, mode, major and minor as
 * for kel_mknod. 1, or 0 with the error text set; "not in 9P2000"
 * (kel_errno EOPNOTSUPP) on 9P2000, sending nothing.
 */
int kel_mknodat(KelCFid *dir, const char *name, uint32_t mode, uint32_t major, uint32_t minor);
/*
 * Makes newname in newdir a hard link to the file oldname names from
 * olddir ("" for olddir's own file), with Tlink of a fid walked to it into
 * newname's directory; the walked fids are clunked. 1, or 0 with the
 * error text set; "not in 9P2000" (kel_errno EOPNOTSUPP) on 9P2000,
 * sending nothing.
 */
int kel_linkat(KelCFid *olddir, const char *oldname, KelCFid *newdir, const char *newname);
/*
 * Sets the group that files made in directories reached from f get on
 * 9P2000.L (the gid of Tlcreate, Tmkdir, Tsymlink and Tmknod): for f and
 * for the handles walked from it afterwards, which start with the group
 * of what they were walked from. A mount's handles start with the group of
 * its user (kel_mountopts), kel_attach's with the primary group of
 * n_uname where this machine knows it, else the mount's. A server acting
 * as the attach's user decides whether the group is allowed. 0, or -1
 * with "bad handle" for a null f. Set it before f is shared by threads.
 */
int kel_setgroup(KelCFid *f, uint32_t gid);

/* kel_removeat's flags: name must be a directory, or may be either kind. */
#define KEL_AT_REMOVEDIR 0x200
#define KEL_AT_REMOVEANY 0x1000

/*
 * Removes name in dir. flags 0: name must not be a directory (else "is a
 * directory", kel_errno EISDIR); KEL_AT_REMOVEDIR: it must be one, and
 * empty (else "not a directory", ENOTDIR); KEL_AT_REMOVEANY: either, as
 * kel_remove. On 9P2000.L one Tunlinkat in name's directory (for either
 * kind, again with AT_REMOVEDIR when the server says it is a directory;
 * where the server lacks Tunlinkat, a Tremove of a walked fid); on 9P2000
 * a walk and Tremove, the kind checked from the walk's qid first. 1, or 0
 * with the error text set; no fid is left behind either way.
 */
int kel_removeat(KelCFid *dir, const char *name, uint32_t flags);
/*
 * Renames oldname in olddir to newname in newdir. On 9P2000.L one
 * Trenameat (Trename of a walked fid where the server lacks it). On 9P2000
 * a Twstat of the new name when both are in one directory (olddir and
 * newdir on the same file, and the two names' directory parts the same);
 * otherwise it fails with "rename across directories needs 9P2000.L"
 * (kel_errno EXDEV). 1, or 0 with the error text set.
 */
int kel_renameat(KelCFid *olddir, const char *oldname, KelCFid *newdir, const char *newname);

/*
 * Reads up to count bytes at the handle's offset into buf, in requests of
 * at most the handle's iounit, one at a time, until a reply comes back
 * short; advances the offset. Returns the bytes read (0 at end of file, and
 * 0 without a request when count is 0 or less), or -1 with the error text
 * set ("read reply too long" for a reply larger than asked). Threads
 * reading one handle share its offset, so each byte goes to one of them.
 * Sending each request only after the one before came back full is what a
 * file whose server ignores the offset (a stream) needs: nothing is taken
 * from it that the call does not return.
 */
int32_t kel_read(KelCFid *f, void *buf, int32_t count);
/*
 * Reads up to count bytes at offset (not negative: "bad offset") into buf;
 * the handle's offset is neither used nor changed. Up to 32 requests of iounit bytes are in flight at once
 * on the connection, and their replies go straight into buf: the read ends
 * at the first short reply in file order, later replies are waited for and
 * not counted, and buf past the bytes returned may have been written.
 * Returns as kel_read; an Rerror counts only before the first short reply.
 * For files whose bytes stay put; read a stream with kel_read.
 */
int32_t kel_pread(KelCFid *f, void *buf, int32_t count, int64_t offset);
/*
 * Writes count bytes (not negative: "bad count") from buf at the handle's
 * offset, in requests of at most iounit bytes, at least one, until the
 * server accepts fewer than sent; advances the offset. Returns the bytes
 * the server accepted, or -1 with the error text set ("write reply too
 * long" when it claims more than was sent).
 */
int32_t kel_write(KelCFid *f, const void *buf, int32_t count);
/* kel_write at offset (not negative: "bad offset"); the handle's offset is
 * neither used nor changed. */
int32_t kel_pwrite(KelCFid *f, const void *buf, int32_t count, int64_t offset);
/* Formats through kel_vsmprint and writes the text with kel_write; -1 with
 * "can't format text" when formatting fails (nothing is then sent). */
int32_t kel_print(KelCFid *f, const char *fmt, ...) KEL_PRINTF(2, 3);
int32_t kel_vprint(KelCFid *f, const char *fmt, va_list ap);

/* ---- Directories and changing files ------------------------------------- */

/*
 * The next entries of f, a directory opened for reading: one Tread of
 * iounit bytes at the handle's offset, which advances; the server sends
 * whole entries. Returns how many entries *stats holds, 0 at the end of the
 * directory, or -1 with the error text set ("not a directory" when f is
 * not open on one, sending nothing; "malformed stat entry" when an entry
 * does not parse or is cut short: nothing the server sends can make it read
 * out of bounds). *stats is one malloc'd block holding the array
 * and its strings: release it with free alone. On 0 or -1 *stats is null.
 * An entry whose name holds a NUL byte, which no C string can carry, is
 * left out (and a read that held only such entries reads on).
 * Threads may share a handle: its calls take turns.
 */
int32_t kel_dirread(KelCFid *f, Stat **stats);
/* Every entry left in the directory, in Treads up to the end, the same way;
 * 0 when none are left. A directory of more than 16 MiB of entries (as the
 * server sent them, on either dialect) fails with "directory too large"
 * (its offset has then moved on).
 *
 * On 9P2000.L both read with Treaddir from the handle's offset (the last
 * entry's cookie), leave out "." and "..", and fill each entry as kel_stat
 * does, with the Tgetattrs of many entries in flight at once; an entry
 * whose attributes cannot be had (removed meanwhile) keeps what Treaddir
 * told: its name, qid and type. A cookie that does not move on, or comes
 * back to one this call already sent, fails with "bad directory offset". */
int32_t kel_dirreadall(KelCFid *f, Stat **stats);
/*
 * kel_dirreadall on 9P2000.L, also giving in *attrs (one block, freed with
 * free) each entry's attributes as its Tgetattr gave them, beside *stats:
 * the change time, the nanoseconds and the link count that a Stat cannot
 * hold. An entry whose attributes could not be had has valid 0. -1 with
 * the error text set, and both null; "not in 9P2000" on 9P2000.
 */
int32_t kel_dirreadallattr(KelCFid *f, Stat **stats, KelAttr **attrs);
/*
 * kel_dirreadall without a request for each entry: on 9P2000.L each entry
 * holds only what Treaddir tells of it, its name, qid and type (mode's
 * KEL_DMDIR or KEL_DMSYMLINK bit; owners empty, the rest zero), for a
 * program that wants the names and types and looks up the attributes of
 * the few entries it needs. On 9P2000 the same as kel_dirreadall, whose
 * entries are whole. Results, errors and threads as kel_dirreadall's.
 */
int32_t kel_dirreadallnames(KelCFid *f, Stat **stats);
/*
 * The stat of an open handle, in one Tstat on its fid. Release as
 * kel_stat's: kel_freestat, then free. Null with the error text set. On
 * 9P2000.L as kel_stat's, but name is empty: the dialect gives a fid no
 * name.
 */
Stat *kel_fstat(KelCFid *f);
/*
 * Changes the file at path (walked from the root) with one Twstat of st,
 * and clunks the walked fid. Fields left at kel_nulldir's values are not
 * touched, so a rename sets only name, a truncate only length, a chmod
 * only mode (keep KEL_DMDIR for a directory). 1 on success, 0 with the
 * error text set (the server's text when it refuses).
 *
 * On 9P2000.L, one Tsetattr of the mode's permission bits (07777), length, atime,
 * mtime and a numeric uid or gid ("owners are numbers in 9P2000.L" for a
 * name), then, for a new name, a Trenameat within the file's directory;
 * the two are not one step, so a failed rename leaves the other changes
 * made. kel_fwstat cannot rename there ("renaming an open file needs its
 * path in 9P2000.L"): a handle does not know its directory.
 */
int kel_wstat(KelClient *c, const char *path, const Stat *st);
/* The same on an open handle's fid. */
int kel_fwstat(KelCFid *f, const Stat *st);
/*
 * Sets every field of st to "don't touch": ~0 in each number (the qid's
 * too) and the empty string in each name, not owned, so st must not be
 * passed to kel_freestat.
 */
void kel_nulldir(Stat *st);

/*
 * The calls below fail, with a clear text and without sending anything,
 * where the mount's dialect has no message for them. Each may be called
 * from any thread. A null c or f fails with "bad handle".
 */

/*
 * Makes path (walked from the root; its last name is made in the directory
 * before it) a symbolic link to target, with Tsymlink. 1, or 0 with the
 * error text set; "not in 9P2000" (kel_errno EOPNOTSUPP) on 9P2000.
 */
int kel_symlink(KelClient *c, const char *target, const char *path);
/*
 * The target of the symbolic link at path, with Treadlink: a new string,
 * to be released with free, or null with the error text set ("not in
 * 9P2000" on 9P2000).
 */
char *kel_readlink(KelClient *c, const char *path);
/*
 * kel_readlink of the link f is on, with one Treadlink on f's own fid (not
 * open; no walk). The same results.
 */
char *kel_freadlink(KelCFid *f);
/*
 * Makes the special file path with Tmknod in its directory: mode is a
 * Linux st_mode, the file's type (S_IFIFO 0010000, S_IFCHR 0020000,
 * S_IFBLK 0060000, S_IFSOCK 0140000) with its permission bits; major and
 * minor are a device's numbers (0 for the others). The file gets the
 * mount's group, as kel_create's. 1, or 0 with the error text set ("not in
 * 9P2000", kel_errno EOPNOTSUPP, on 9P2000, sending nothing).
 */
int kel_mknod(KelClient *c, const char *path, uint32_t mode, uint32_t major, uint32_t minor);
/*
 * Makes newpath a hard link to the file at oldpath, with Tlink of a fid
 * walked to oldpath into newpath's directory. 1, or 0 with the error text
 * set ("not in 9P2000", kel_errno EOPNOTSUPP, on 9P2000, sending nothing).
 */
int kel_link(KelClient *c, const char *oldpath, const char *newpath);
/*
 * Renames from to to. On 9P2000.L one Trenameat between any two
 * directories (Trename where the server lacks it). On 9P2000 a Twstat of
 * the name alone when both are in one directory; otherwise it fails with
 * "rename across directories needs 9P2000.L" (kel_errno EXDEV). 1, or 0
 * with the error text set.
 */
int kel_rename(KelClient *c, const char *from, const char *to);
/*
 * Commits f's file to stable storage: Tfsync on 9P2000.L; on 9P2000 a
 * Twstat whose fields are all "don't touch", which that protocol defines
 * as such a request. 1, or 0 with the error text set.
 */
int kel_fsync(KelCFid *f);
/*
 * Fills st with the file system's figures (Tstatfs of the root). 1, or 0
 * with the error text set; "not in 9P2000" on 9P2000.
 */
int kel_statfs(KelClient *c, KelStatfs *st);
/*
 * Fills a with the attributes of the file at path, or of f's file, from
 * one Tgetattr (KEL_GETATTR_BASIC): what kel_stat gives and more, the
 * change time, the times to the nanosecond, the link count, the numeric
 * owners. 1, or 0 with the error text set; "not in 9P2000" on 9P2000,
 * which has none of these (use kel_stat there). Threads may share c and f.
 */
int kel_getattr(KelClient *c, const char *path, KelAttr *a);
int kel_fgetattr(KelCFid *f, KelAttr *a);
/*
 * Changes the attributes of the file at path, or of f's file, with one
 * Tsetattr of a: a->valid says which (KEL_SETATTR_*). KEL_SETATTR_ATIME or
 * KEL_SETATTR_MTIME without its _SET bit sets that time to the server's
 * now; with it, to the time in a, to the nanosecond (kel_wstat's are whole
 * seconds). 1, or 0 with the error text set; "not in 9P2000" on 9P2000,
 * where kel_wstat does what that dialect can. Threads may share c and f.
 */
int kel_setattr(KelClient *c, const char *path, const KelAttr *a);
int kel_fsetattr(KelCFid *f, const KelAttr *a);

#ifdef __cplusplus
}
#endif

#endif /* KEL_H */
