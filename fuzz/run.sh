#!/usr/bin/env bash
# Runs every fuzz target for a while: fuzz/run.sh BUILD SECONDS.
#
# Each target starts from its committed corpus (fuzz/corpus/<name>) and
# works in a copy of it under BUILD, so a run adds nothing to the tree. A
# crash, a leak, a sanitizer report or an input that runs past the timeout
# stops that target; its input is left in BUILD/fuzz-artifacts, to be kept
# in fuzz/corpus/<name>/ as a regression seed once the fault is mended.
# Exits 1 when any target failed.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: fuzz/run.sh BUILD SECONDS}
seconds=${2:-60}
work=$build/fuzz-work
artifacts=$build/fuzz-artifacts
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# target, corpus, and its own flags: the client's library prints a line for
# each stray reply, so its output is closed (libFuzzer's reports still show).
targets=(
	"fuzz_message message"
	"fuzz_stat stat"
	"fuzz_client client -close_fd_mask=3 -max_len=16384"
	"fuzz_kelfs kelfs -max_len=16384"
)

failed=()
for t in "${targets[@]}"; do
	read -r name corpus flags <<<"$t"
	rm -rf "${work:?}/$corpus"
	mkdir -p "$work/$corpus" "$artifacts"
	rm -f "$artifacts/$name"-* # those of an earlier run
	cp fuzz/corpus/"$corpus"/* "$work/$corpus/"
	log=$build/$name.log
	echo "== $name: ${seconds}s"
	# shellcheck disable=SC2086 # flags are words
	"$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
		-artifact_prefix="$artifacts/$name-" $flags "$work/$corpus" >"$log" 2>&1
	rc=$?
	grep -E '^Done [0-9]+ runs' "$log" || true
	if [ $rc -ne 0 ]; then
		echo "$name: FAILED (exit $rc); the end of $log:"
		tail -n 60 "$log"
		for a in "$artifacts"/"$name"-*; do
			[ -e "$a" ] && echo "to reproduce: $build/fuzz/$name $flags $a"
		done
		failed+=("$name")
	fi
done

if [ ${#failed[@]} -ne 0 ]; then
	echo "fuzz: failed: ${failed[*]}"
	exit 1
fi
echo "fuzz: ${#targets[@]} targets, no failure"
