#!/usr/bin/env bash
# make run: serve a generated sample tree with kelfs at tcp!localhost!6663,
# run kelstress against it, stop the server, and summarise what was read.
#
#	bash driver/run.sh [build-dir]
#
# Exits non-zero when the server cannot be started, when kelstress fails,
# or when an opener did not read the file exactly once.
set -uo pipefail

cd "$(dirname "$0")/.."
build=${1:-build}
kelfs=$build/kelfs
kelstress=$build/kelstress
run=$build/run
tree=$run/tree
file=$tree/n/local/var/log/messages
port=6663
address="tcp!localhost!$port"

say() { echo "make run: $*"; }
die() { echo "make run: $*" >&2; exit 1; }

for prog in "$kelfs" "$kelstress"; do
	[ -x "$prog" ] || die "$prog is not built (run make first)"
done
command -v python3 >/dev/null || die "python3 is needed to generate the sample tree"

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

# A few MiB of syslog-like lines, the same on every machine. Each line
# carries its own number and byte offset, so a reader can tell where any
# piece of the file came from.
maketree() {
	mkdir -p "$(dirname "$file")" || return 1
	python3 - "$file" <<'EOF'
import sys
target = 4 << 20
hosts = ["kelhost", "gateway", "fs1"]
progs = ["kelfs[4242]", "sshd[812]", "cron[77]", "kernel", "ntpd[90]"]
words = ["connection from 127.0.0.1", "session opened for user glenda",
         "Tread fid 7 offset 8192 count 8168", "clock adjusted by 0.000113s",
         "walk n/local/var/log/messages", "disk sdC0 ok", "rotated log"]
out = bytearray()
n = 0
while len(out) < target:
	t = 3600 * 9 + n // 7
	line = "Mar %2d %02d:%02d:%02d %s %s: %s (line %d, offset %d)\n" % (
		4 + t // 86400 % 20, t // 3600 % 24, t // 60 % 60, t % 60,
		hosts[n % len(hosts)], progs[n * 7 % len(progs)],
		words[n * 5 % len(words)], n, len(out))
	out += line.encode()
	n += 1
with open(sys.argv[1], "wb") as f:
	f.write(out)
EOF
}

if [ ! -s "$file" ]; then
	maketree || die "can't generate the sample tree in $tree"
fi
size=$(stat -c %s "$file") || die "can't stat $file"

if listening; then
	die "port $port is already in use; stop whatever listens on it (ss -ltnp 'sport = :$port') and try again"
fi

kelfspid=
stopserver() {
	[ -n "$kelfspid" ] || return 0
	kill -TERM "$kelfspid" 2>/dev/null
	for _ in $(seq 50); do
		kill -0 "$kelfspid" 2>/dev/null || break
		sleep 0.1
	done
	kill -KILL "$kelfspid" 2>/dev/null
	wait "$kelfspid" 2>/dev/null
	kelfspid=
}
trap stopserver EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$kelfs" -a "$address" "$tree" 2>"$run/kelfs.log" &
kelfspid=$!

# Wait, at most 10 s, until the server accepts.
for _ in $(seq 100); do
	listening && break
	if ! kill -0 "$kelfspid" 2>/dev/null; then
		wait "$kelfspid"
		status=$?
		kelfspid=
		die "kelfs exited (status $status) before accepting: $(tail -n 5 "$run/kelfs.log")"
	fi
	sleep 0.1
done
listening || die "kelfs did not accept on $address within 10 s; see $run/kelfs.log"

say "kelstress: 5 openers x 5 readers read n/local/var/log/messages ($size bytes) over $address"
start=$(date +%s%N)
timeout -k 5 120 "$kelstress" >/dev/null 2>"$run/kelstress.log"
status=$?
end=$(date +%s%N)
stopserver

# One "+readfile(handle, opener, reader) n=count" line per chunk.
awk -v size="$size" -v status="$status" -v ns=$((end - start)) '
/^\+readfile\(/ {
	s = $0
	sub(/^\+readfile\([^,]*, /, "", s)
	split(s, f, /[,)= ]+/)
	j = f[1]; k = f[2]; n = f[4]
	bytes[j] += n; chunks[j]++; rchunks[j, k]++
	total += n; nchunk++
	next
}
{ other[++nother] = $0 }
END {
	bad = 0
	for (j = 0; j < 5; j++) {
		per = ""
		for (k = 0; k < 5; k++)
			per = per sprintf(" %d", rchunks[j, k] + 0)
		ok = bytes[j] + 0 == size
		if (!ok)
			bad++
		printf "  opener %d: %d of %d bytes in %d chunks (per reader:%s)  %s\n",
			j, bytes[j], size, chunks[j], per, ok ? "ok" : "WRONG"
	}
	secs = ns / 1e9
	printf "  %d chunks, %d bytes in %.2f s", nchunk, total, secs
	if (secs > 0)
		printf " (%.1f MiB/s)", total / secs / 1048576
	printf "\n"
	for (i = 1; i <= nother && i <= 10; i++)
		printf "  kelstress: %s\n", other[i]
	if (nother > 10)
		printf "  ... %d more lines\n", nother - 10
	exit (bad > 0)
}' "$run/kelstress.log"
summary=$?

if [ "$status" -ne 0 ]; then
	if [ "$status" -eq 124 ]; then
		die "kelstress did not finish within 120 s; its standard error is in $run/kelstress.log"
	fi
	die "kelstress failed (status $status); its standard error is in $run/kelstress.log"
fi
[ "$summary" -eq 0 ] || die "an opener did not read the file exactly once; see $run/kelstress.log"
say "passed"
