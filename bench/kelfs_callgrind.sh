#!/usr/bin/env bash
# kelfs instructions per Tread: callgrind counts every instruction of kelfs
# (user space) serving one connection that reads a 64 MiB file, one request
# at a time, n times at each size: 16 bytes and 8 KiB at msize 8192, 1 MiB
# at msize 1048576. The same run with no reads is subtracted. Counts do not
# depend on the machine's load, so two builds compare exactly.
#
#	bash bench/kelfs_callgrind.sh [kelfs-binary] [reads]
#
# Installs nothing: valgrind and python3 must be there already.
set -euo pipefail

cd "$(dirname "$0")/.."
kelfs=${1:-build/kelfs}
reads=${2:-4000}

die() { echo "kelfs_callgrind.sh: $*" >&2; exit 1; }

command -v valgrind >/dev/null || die "valgrind is missing (apt-get install valgrind)"
command -v python3 >/dev/null || die "python3 is missing"
[ -x "$kelfs" ] || die "$kelfs is not built (run make build)"

dir=$(mktemp -d)
pid=
cleanup() {
	[ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
	rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/root"
head -c $((64 << 20)) /dev/zero | tr '\0' 'k' >"$dir/root/big"

# The client: Tversion, Tattach, Twalk and Topen of "big", then n Treads of
# count bytes at offset 0, each waiting for its Rread.
cat >"$dir/client.py" <<'EOF'
import socket, struct, sys
path, msize, count, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
s = socket.socket(socket.AF_UNIX)
s.connect(path)
def recv():
    b = b''
    while len(b) < 4:
        b += s.recv(4 - len(b))
    size = struct.unpack('<I', b)[0]
    parts, got = [b], 4
    while got < size:
        d = s.recv(min(size - got, 1 << 20))
        if not d:
            sys.exit('connection closed')
        parts.append(d)
        got += len(d)
    return b''.join(parts)
def rpc(t, body, want):
    s.sendall(struct.pack('<IBH', 7 + len(body), t, 1) + body)
    r = recv()
    if r[4] != want:
        sys.exit('reply %d to request %d' % (r[4], t))
    return r
def name(x):
    return struct.pack('<H', len(x)) + x
rpc(100, struct.pack('<I', msize) + name(b'9P2000'), 101)
rpc(104, struct.pack('<II', 0, 0xffffffff) + name(b'bench') + name(b''), 105)
rpc(110, struct.pack('<IIH', 0, 1, 1) + name(b'big'), 111)
rpc(112, struct.pack('<IB', 1, 0), 113)
for _ in range(n):
    if len(rpc(116, struct.pack('<IQI', 1, 0, count), 117)) != 11 + count:
        sys.exit('short read')
EOF

# The instructions of one kelfs run that serves n reads of count bytes.
count() {
	local msize=$1 size=$2 n=$3
	rm -f "$dir/sock"
	valgrind --tool=callgrind --callgrind-out-file="$dir/out" \
		"$kelfs" -m 1048576 -a "unix!$dir/sock" "$dir/root" 2>"$dir/valgrind" &
	pid=$!
	for _ in $(seq 300); do
		[ -S "$dir/sock" ] && break
		kill -0 "$pid" 2>/dev/null || die "kelfs exited: $(tail -n 3 "$dir/valgrind")"
		sleep 0.1
	done
	[ -S "$dir/sock" ] || die "kelfs did not listen within 30 s"
	python3 "$dir/client.py" "$dir/sock" "$msize" "$size" "$n" || die "the client failed"
	kill -TERM "$pid"
	wait "$pid" || true
	pid=
	sed -n 's/^summary: //p' "$dir/out"
}

none=$(count 8192 16 0)
echo "kelfs_callgrind: $kelfs, $reads reads a size (1 MiB: $((reads / 20))), one at a time; $none instructions with none"
for row in "8192 16 $reads" "8192 8168 $reads" "1048576 1048552 $((reads / 20))"; do
	set -- $row
	many=$(count "$1" "$2" "$3")
	awk -v a="$many" -v b="$none" -v n="$3" -v c="$2" \
		'BEGIN { printf "kelfs instructions per Tread of %d bytes: %.0f\n", c, (a - b) / n }'
done
