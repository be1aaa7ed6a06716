#!/usr/bin/env bash
# Client instructions per call: callgrind counts every instruction of
# kelcalls, one thread on the POSIX table, mounting the canned responder and
# making N calls of one kind (kel_pread or kel_pwrite of 16 bytes,
# kel_fstat, kel_stat, or kel_open with kel_close; kel_pread unless told);
# the same run with no calls is subtracted, which leaves the calls alone.
#
#	bash bench/callgrind.sh [build-dir] [calls] [pread|pwrite|fstat|stat|openclose]
#
# Prints the per-call figure and, per call, the functions that cost the
# most. Installs nothing: valgrind must be there already.
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build}
calls=${2:-20000}
op=${3:-pread}
canned=$build/bench/kelcanned
client=$build/bench/kelcalls

die() { echo "callgrind.sh: $*" >&2; exit 1; }

command -v valgrind >/dev/null || die "valgrind is missing (apt-get install valgrind)"
for prog in "$canned" "$client"; do
	[ -x "$prog" ] || die "$prog is not built (run make build)"
done

dir=$(mktemp -d)
pid=
cleanup() {
	[ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
	rm -rf "$dir"
}
trap cleanup EXIT

"$canned" -a 'tcp!127.0.0.1!0' 2>"$dir/canned.log" &
pid=$!
address=
for _ in $(seq 100); do
	address=$(sed -n 's/^kelcanned: listening on //p' "$dir/canned.log")
	[ -n "$address" ] && break
	kill -0 "$pid" 2>/dev/null || die "kelcanned exited: $(cat "$dir/canned.log")"
	sleep 0.1
done
[ -n "$address" ] || die "kelcanned did not listen within 10 s"

# The total instruction count of one run of kelcalls with n calls.
count() {
	valgrind --tool=callgrind --callgrind-out-file="$dir/out.$1" \
		"$client" "$address" "$1" "$op" >/dev/null 2>"$dir/valgrind.$1" ||
		die "kelcalls $1 failed: $(tail -n 3 "$dir/valgrind.$1")"
	sed -n 's/^summary: //p' "$dir/out.$1"
}

none=$(count 0)
many=$(count "$calls")
echo "callgrind: $calls calls of kel_$op, 16 bytes, 1 thread, POSIX table, against kelcanned at $address"
echo "callgrind: $many instructions, $none with no calls"
awk -v a="$many" -v b="$none" -v n="$calls" -v op="$op" \
	'BEGIN { printf "client instructions per kel_%s round trip: %.0f\n", op, (a - b) / n }'

# Each function's self cost, "count<TAB>name", from one run's output.
functions() {
	callgrind_annotate --threshold=100 "$1" 2>/dev/null | awk '
		/^-+$/ { rule++; next }
		rule >= 3 && $1 ~ /^[0-9,]+$/ {
			c = $1; gsub(",", "", c)
			name = $0; sub(/^ *[0-9,]+ +(\([^)]*\) +)?/, "", name); sub(/ \[[^]]*\]$/, "", name)
			if (name ~ /^=>/ || name !~ /:/)
				next
			print c "\t" name
		}'
}

if command -v callgrind_annotate >/dev/null; then
	echo "per call, the costliest functions (self instructions, the run with no calls subtracted):"
	functions "$dir/out.0" >"$dir/f.0"
	functions "$dir/out.$calls" >"$dir/f.$calls"
	awk -F'\t' -v n="$calls" '
		FNR == NR { base[$2] += $1; next }
		{ cost[$2] += $1 }
		END { for (f in cost) if (f ~ /[^ ]/ && (c = (cost[f] - base[f]) / n) >= 1) printf "%8.1f  %s\n", c, f }' \
		"$dir/f.0" "$dir/f.$calls" | sort -rn | head -n ${TOP:-20}
fi
