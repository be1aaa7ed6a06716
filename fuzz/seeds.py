#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: small, valid messages.

    python3 fuzz/seeds.py [corpus-dir]      (default: fuzz/corpus)

The bytes are laid out here by hand from the wire format, not by the
library's codec, which is what the targets test. Each target's inputs go in
corpus-dir/<target>/; files of the same name are overwritten, others (the
regression inputs kept there) are left alone.
"""
import os
import struct
import sys

NOTAG = 0xFFFF
NOFID = 0xFFFFFFFF
QTDIR = 0x80
DMDIR = 0x80000000

(Tversion, Rversion, Tauth, Rauth, Tattach, Rattach, _, Rerror, Tflush, Rflush,
 Twalk, Rwalk, Topen, Ropen, Tcreate, Rcreate, Tread, Rread, Twrite, Rwrite,
 Tclunk, Rclunk, Tremove, Rremove, Tstat, Rstat, Twstat, Rwstat) = range(100, 128)

# 9P2000.L
Rlerror = 7
Tstatfs, Rstatfs = 8, 9
Tlopen, Rlopen = 12, 13
Tlcreate, Rlcreate = 14, 15
Tsymlink, Rsymlink = 16, 17
Tmknod, Rmknod = 18, 19
Trename, Rrename = 20, 21
Treadlink, Rreadlink = 22, 23
Tgetattr, Rgetattr = 24, 25
Tsetattr, Rsetattr = 26, 27
Txattrwalk, Rxattrwalk = 30, 31
Txattrcreate, Rxattrcreate = 32, 33
Treaddir, Rreaddir = 40, 41
Tfsync, Rfsync = 50, 51
Tlock, Rlock = 52, 53
Tgetlock, Rgetlock = 54, 55
Tlink, Rlink = 70, 71
Tmkdir, Rmkdir = 72, 73
Trenameat, Rrenameat = 74, 75
Tunlinkat, Runlinkat = 76, 77


def u8(v):
    return struct.pack("<B", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def s(text):
    b = text.encode() if isinstance(text, str) else text
    return u16(len(b)) + b


def qid(type_, version, path):
    return u8(type_) + u32(version) + u64(path)


def stat(name, mode=0o644, length=0, qtype=0, path=1, uid="glenda", gid="sys", muid=""):
    body = (u16(0) + u32(0) + qid(qtype, 0, path) + u32(mode) + u32(1700000000) +
            u32(1700000001) + u64(length) + s(name) + s(uid) + s(gid) + s(muid))
    return u16(len(body)) + body


def body(type_, tag, fields=b""):
    """A message less its size field: type[1] tag[2] fields."""
    return u8(type_) + u16(tag) + fields


def msg(type_, tag, fields=b""):
    b = body(type_, tag, fields)
    return u32(len(b) + 4) + b


ROOT = qid(QTDIR, 0, 1)
DIRQ = qid(QTDIR, 0, 2)
FILEQ = qid(0, 3, 3)
DIRENTS = stat("dir", DMDIR | 0o755, 0, QTDIR, 2) + stat("file", 0o644, 13, 0, 3)

# Treaddir's entries: qid[13] offset[8] type[1] name[s]; type is a dirent's DT_ value.
LDIRENTS = (DIRQ + u64(1) + u8(4) + s("dir")) + (FILEQ + u64(2) + u8(8) + s("file"))


def message_seeds():
    return {
        "tversion": msg(Tversion, NOTAG, u32(8192) + s("9P2000")),
        "rversion": msg(Rversion, NOTAG, u32(8192) + s("9P2000")),
        "tauth": msg(Tauth, 1, u32(7) + s("glenda") + s("")),
        "rauth": msg(Rauth, 1, qid(0x08, 0, 9)),
        "tattach": msg(Tattach, 1, u32(1) + u32(NOFID) + s("glenda") + s("")),
        "rattach": msg(Rattach, 1, ROOT),
        "rerror": msg(Rerror, 2, s("file does not exist")),
        "tflush": msg(Tflush, 3, u16(2)),
        "rflush": msg(Rflush, 3),
        "twalk": msg(Twalk, 4, u32(1) + u32(2) + u16(2) + s("dir") + s("file")),
        "twalk0": msg(Twalk, 4, u32(1) + u32(2) + u16(0)),
        "twalk16": msg(Twalk, 4, u32(1) + u32(2) + u16(16) + b"".join(s(chr(97 + i)) for i in range(16))),
        "rwalk": msg(Rwalk, 4, u16(2) + DIRQ + FILEQ),
        "topen": msg(Topen, 5, u32(2) + u8(0)),
        "ropen": msg(Ropen, 5, FILEQ + u32(0)),
        "tcreate": msg(Tcreate, 6, u32(2) + s("new") + u32(0o644) + u8(1)),
        "rcreate": msg(Rcreate, 6, FILEQ + u32(8168)),
        "tread": msg(Tread, 7, u32(2) + u64(0) + u32(8168)),
        "rread": msg(Rread, 7, u32(13) + b"hello, world\n"),
        "twrite": msg(Twrite, 8, u32(2) + u64(5) + u32(3) + b"abc"),
        "rwrite": msg(Rwrite, 8, u32(3)),
        "tclunk": msg(Tclunk, 9, u32(2)),
        "rclunk": msg(Rclunk, 9),
        "tremove": msg(Tremove, 10, u32(2)),
        "rremove": msg(Rremove, 10),
        "tstat": msg(Tstat, 11, u32(2)),
        "rstat": msg(Rstat, 11, s(stat("file", 0o644, 13, 0, 3))),
        "twstat": msg(Twstat, 12, u32(2) + s(stat("renamed"))),
        "rwstat": msg(Rwstat, 12),
        "unknown": msg(106, 13),
        "tattach_l": msg(Tattach, 1, u32(1) + u32(NOFID) + s("glenda") + s("/srv") + u32(1000)),
        "rlerror": msg(Rlerror, 2, u32(2)),
        "tstatfs": msg(Tstatfs, 3, u32(1)),
        "rstatfs": msg(Rstatfs, 3, u32(0x01021994) + u32(4096) + u64(1000) + u64(500) + u64(400) +
                       u64(100) + u64(50) + u64(7) + u32(255)),
        "tlopen": msg(Tlopen, 4, u32(2) + u32(0o2)),
        "rlopen": msg(Rlopen, 4, FILEQ + u32(0)),
        "tlcreate": msg(Tlcreate, 5, u32(2) + s("new") + u32(0o102) + u32(0o644) + u32(0)),
        "rlcreate": msg(Rlcreate, 5, FILEQ + u32(8168)),
        "tsymlink": msg(Tsymlink, 6, u32(2) + s("link") + s("target") + u32(0)),
        "rsymlink": msg(Rsymlink, 6, qid(0x02, 0, 4)),
        "trename": msg(Trename, 7, u32(3) + u32(2) + s("new")),
        "rrename": msg(Rrename, 7),
        "treadlink": msg(Treadlink, 8, u32(3)),
        "rreadlink": msg(Rreadlink, 8, s("target")),
        "tgetattr": msg(Tgetattr, 9, u32(3) + u64(0x7FF)),
        "rgetattr": msg(Rgetattr, 9, u64(0x7FF) + FILEQ + u32(0o100644) + u32(1000) + u32(100) +
                        b"".join(u64(v) for v in (1, 0, 13, 4096, 8, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0))),
        "tsetattr": msg(Tsetattr, 10, u32(3) + u32(0x99) + u32(0o600) + u32(0) + u32(0) +
                        u64(10) + u64(7) + u64(8) + u64(0) + u64(0)),
        "rsetattr": msg(Rsetattr, 10),
        "treaddir": msg(Treaddir, 11, u32(3) + u64(0) + u32(8168)),
        "rreaddir": msg(Rreaddir, 11, u32(len(LDIRENTS)) + LDIRENTS),
        "tfsync": msg(Tfsync, 12, u32(3) + u32(0)),
        "rfsync": msg(Rfsync, 12),
        "tmkdir": msg(Tmkdir, 13, u32(2) + s("d") + u32(0o755) + u32(0)),
        "rmkdir": msg(Rmkdir, 13, DIRQ),
        "tmknod": msg(Tmknod, 16, u32(2) + s("fifo") + u32(0o10644) + u32(0) + u32(0) + u32(0)),
        "rmknod": msg(Rmknod, 16, FILEQ),
        "tlink": msg(Tlink, 17, u32(2) + u32(3) + s("hard")),
        "rlink": msg(Rlink, 17),
        "txattrwalk": msg(Txattrwalk, 18, u32(3) + u32(4) + s("user.a")),
        "rxattrwalk": msg(Rxattrwalk, 18, u64(256)),
        "txattrcreate": msg(Txattrcreate, 19, u32(3) + s("user.a") + u64(5) + u32(0)),
        "rxattrcreate": msg(Rxattrcreate, 19),
        "tlock": msg(Tlock, 20, u32(3) + u8(1) + u32(1) + u64(0) + u64(0) + u32(42) + s("host")),
        "rlock": msg(Rlock, 20, u8(1)),
        "tgetlock": msg(Tgetlock, 21, u32(3) + u8(0) + u64(0) + u64(10) + u32(42) + s("host")),
        "rgetlock": msg(Rgetlock, 21, u8(1) + u64(0) + u64(10) + u32(7) + s("other")),
        "trenameat": msg(Trenameat, 14, u32(2) + s("a") + u32(4) + s("b")),
        "rrenameat": msg(Rrenameat, 14),
        "tunlinkat": msg(Tunlinkat, 15, u32(2) + s("d") + u32(0x200)),
        "runlinkat": msg(Runlinkat, 15),
    }


def stat_seeds():
    return {
        "one": stat("file", 0o644, 13, 0, 3),
        "empty_strings": stat("", 0, 0, 0, 0, "", "", ""),
        "directory": DIRENTS + stat("other", 0o600, 300, 0, 4, "a" * 40, "b", "c"),
    }


def chunk(type_, fields=b"", ctl=3, tag=0):
    """A server reply: sized and tagged by the target's server (ctl 3)."""
    b = body(type_, tag, fields)
    return u8(ctl) + u16(len(b)) + b


def client_seeds():
    version = chunk(Rversion, u32(8192) + s("9P2000"))
    attach = chunk(Rattach, ROOT)
    readfile = (chunk(Rwalk, u16(2) + DIRQ + FILEQ) + chunk(Ropen, FILEQ + u32(0)) +
                chunk(Rread, u32(13) + b"hello, world\n") + chunk(Rread, u32(0)) + chunk(Rclunk))
    listdir = (chunk(Rwalk, u16(2) + DIRQ + FILEQ) + chunk(Rstat, s(stat("other", 0o644, 300, 0, 4))) +
               chunk(Rclunk) + chunk(Rwalk, u16(0)) + chunk(Ropen, ROOT + u32(0)) +
               chunk(Rread, u32(len(DIRENTS)) + DIRENTS) + chunk(Rread, u32(0)) + chunk(Rclunk))
    readfile_l = (chunk(Rwalk, u16(2) + DIRQ + FILEQ) + chunk(Rlopen, FILEQ + u32(0)) +
                  chunk(Rread, u32(13) + b"hello, world\n") + chunk(Rread, u32(0)) + chunk(Rclunk))
    getattr = (u64(0x7FF) + FILEQ + u32(0o100644) + u32(1000) + u32(100) +
               b"".join(u64(v) for v in (1, 0, 13, 4096, 8, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0)))
    listdir_l = (chunk(Rwalk, u16(2) + DIRQ + FILEQ) + chunk(Rgetattr, getattr) + chunk(Rclunk) +
                 chunk(Rwalk, u16(0)) + chunk(Rlopen, ROOT + u32(0)) +
                 chunk(Rreaddir, u32(len(LDIRENTS)) + LDIRENTS) +
                 chunk(Rwalk, u16(1) + DIRQ) + chunk(Rwalk, u16(1) + FILEQ) +
                 chunk(Rgetattr, getattr) + chunk(Rgetattr, getattr) + chunk(Rclunk) + chunk(Rclunk) +
                 chunk(Rreaddir, u32(0)) + chunk(Rclunk))
    return {
        # flags 2: one thread after the other, so the replies meet their requests
        "session": u8(2) + version + attach + readfile + listdir,
        "session_canned": u8(3) + readfile + listdir,
        "concurrent": u8(1) + readfile + listdir,
        "errors": u8(3) + chunk(Rerror, s("file does not exist")) + chunk(Rerror, s("permission denied")),
        "bad_version": u8(0) + chunk(Rversion, u32(8192) + s("9P2000.u")),
        # a reply whose tag nobody waits for, then the mount's replies
        "stray_tag": u8(2) + chunk(Rclunk, ctl=1, tag=77) + version + attach,
        # flags 4: 9P2000.L
        "dotl_session": u8(6) + chunk(Rversion, u32(8192) + s("9P2000.L")) + attach + readfile_l +
                        listdir_l,
        "dotl_canned": u8(7) + readfile_l + listdir_l,
        "dotl_concurrent": u8(5) + readfile_l + listdir_l,
        "dotl_errors": u8(7) + chunk(Rlerror, u32(2)) + chunk(Rlerror, u32(13)),
        "dotl_fallback": u8(6) + chunk(Rversion, u32(8192) + s("unknown")) + version + attach + readfile,
    }


def record(type_, tag, fields=b""):
    """A client message for fuzz_kelfs: len[2] body, the size field added there."""
    b = body(type_, tag, fields)
    return u16(len(b)) + b


def kelfs_seeds():
    start = (record(Tversion, NOTAG, u32(8192) + s("9P2000")) +
             record(Tattach, 0, u32(1) + u32(NOFID) + s("glenda") + s("")))

    startl = (record(Tversion, NOTAG, u32(8192) + s("9P2000.L")) +
              record(Tattach, 0, u32(1) + u32(NOFID) + s("glenda") + s("") + u32(NOFID)))

    def walk(tag, fid, newfid, *names):
        return record(Twalk, tag, u32(fid) + u32(newfid) + u16(len(names)) + b"".join(s(n) for n in names))

    return {
        "read": u8(0) + start + walk(1, 1, 2, "file") + record(Topen, 2, u32(2) + u8(0)) +
                record(Tread, 3, u32(2) + u64(0) + u32(8168)) + record(Tclunk, 4, u32(2)),
        "readdir": u8(0) + start + walk(1, 1, 2) + record(Topen, 2, u32(2) + u8(0)) +
                   record(Tread, 3, u32(2) + u64(0) + u32(8168)) +
                   record(Tread, 4, u32(2) + u64(200) + u32(8168)) + record(Tstat, 5, u32(2)),
        "write": u8(0) + start + walk(1, 1, 2, "dir") +
                 record(Tcreate, 2, u32(2) + s("new") + u32(0o644) + u8(2)) +
                 record(Twrite, 3, u32(2) + u64(0) + u32(5) + b"hello") +
                 record(Twstat, 4, u32(2) + s(stat("renamed", 0o600, 2))) +
                 record(Tremove, 5, u32(2)),
        "mkdir": u8(0) + start + walk(1, 1, 2, "dir", "sub") +
                 record(Tcreate, 2, u32(2) + s("d") + u32(DMDIR | 0o755) + u8(0)) +
                 record(Tclunk, 3, u32(2)),
        "escape": u8(0) + start + walk(1, 1, 2, "..", "..", "outside", "canary") +
                  walk(2, 1, 3, "out", "canary") + walk(3, 1, 4, "canary") +
                  record(Topen, 4, u32(4) + u8(0x12)) + walk(5, 1, 5, "dir", "abs") +
                  walk(6, 1, 6, "dir", "up", "outside") + walk(7, 1, 7, "file") +
                  record(Twstat, 8, u32(7) + s(stat("../outside/canary"))) +
                  record(Tcreate, 9, u32(1) + s("out") + u32(0o644) + u8(1)) +
                  walk(10, 1, 8, "out") + record(Tremove, 11, u32(8)),
        "flush": u8(0) + start + walk(1, 1, 2, "file") + record(Topen, 2, u32(2) + u8(0)) +
                 record(Tread, 3, u32(2) + u64(0) + u32(100)) + record(Tflush, 4, u16(3)),
        # flags 2: every message at once, so that kelfs's workers run them side by side
        "pipelined": u8(2) + start + walk(1, 1, 2, "file") + walk(2, 1, 3, "dir") +
                     record(Tstat, 3, u32(1)) + record(Tread, 4, u32(2) + u64(0) + u32(100)) +
                     record(Tflush, 5, u16(4)) + record(Tclunk, 6, u32(3)) + record(Tclunk, 6, u32(2)),
        "raw": u8(1) + msg(Tversion, NOTAG, u32(8192) + s("9P2000")) +
               msg(Tattach, 0, u32(1) + u32(NOFID) + s("glenda") + s("")) + msg(Tstat, 1, u32(1)),
        # 9P2000.L: the same tree through the other dialect's requests
        "dotl_read": u8(0) + startl + walk(1, 1, 2, "file") + record(Tlopen, 2, u32(2) + u32(0o2)) +
                     record(Tread, 3, u32(2) + u64(0) + u32(8168)) +
                     record(Tgetattr, 4, u32(2) + u64(0x7FF)) + record(Tfsync, 5, u32(2) + u32(1)) +
                     record(Tlock, 6, u32(2) + u8(1) + u32(0) + u64(0) + u64(0) + u32(1) + s("h")) +
                     record(Tgetlock, 7, u32(2) + u8(0) + u64(0) + u64(0) + u32(1) + s("h")) +
                     record(Tclunk, 8, u32(2)),
        "dotl_readdir": u8(0) + startl + walk(1, 1, 2, "dir") + record(Tlopen, 2, u32(2) + u32(0)) +
                        record(Treaddir, 3, u32(2) + u64(0) + u32(60)) +
                        record(Treaddir, 4, u32(2) + u64(1) + u32(8168)) + record(Tstatfs, 5, u32(2)),
        "dotl_make": u8(0) + startl + walk(1, 1, 2, "dir") +
                     record(Tmkdir, 2, u32(2) + s("d") + u32(0o755) + u32(NOFID)) +
                     record(Tsymlink, 3, u32(2) + s("l") + s("../../outside/canary") + u32(0)) +
                     record(Tmknod, 4, u32(2) + s("p") + u32(0o10644) + u32(0) + u32(0) + u32(0)) +
                     walk(5, 1, 3, "file") + record(Tlink, 6, u32(2) + u32(3) + s("hard")) +
                     record(Tlcreate, 7, u32(2) + s("new") + u32(0o1102) + u32(0o644) + u32(0)) +
                     record(Tsetattr, 8, u32(2) + u32(0x7F) + u32(0o600) + u32(0) + u32(0) + u64(3) +
                            u64(0) + u64(0) + u64(0) + u64(0)) +
                     record(Trenameat, 9, u32(1) + s("file") + u32(1) + s("moved")) +
                     record(Trename, 10, u32(3) + u32(1) + s("again")) +
                     record(Tunlinkat, 11, u32(1) + s("dir") + u32(0x200)),
        "dotl_escape": u8(0) + startl + walk(1, 1, 2, "canary") + record(Treadlink, 2, u32(2)) +
                       record(Tlopen, 3, u32(2) + u32(0o1001)) +
                       record(Tsetattr, 4, u32(2) + u32(0x8) + u32(0) + u32(0) + u32(0) + u64(0) +
                              u64(0) + u64(0) + u64(0) + u64(0)) +
                       walk(5, 1, 3, "out") + record(Tlcreate, 6, u32(3) + s("x") + u32(0o101) + u32(0o644) +
                                                    u32(0)) +
                       record(Txattrwalk, 7, u32(1) + u32(4) + s("user.a")),
    }


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    for target, seeds in (("message", message_seeds()), ("stat", stat_seeds()),
                          ("client", client_seeds()), ("kelfs", kelfs_seeds())):
        d = os.path.join(root, target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, "seed_" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
