#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a C
# program with pkg-config and a C++ one with find_package(kel CONFIG)
# against it, both reading a file from the installed kelfs, and a C++ one
# that makes every kel.hpp call of 9P2000.L, against kelfs and diod; then cuts the
# examples out of the README and the manual pages, builds them the way the
# text says and runs them: each prints what the text says, and fails with a
# message, not a crash, when the file or the server is missing.
# Usage: install_test.sh BUILD_DIR CONSUMER_DIR LIBDIR CC CXX [FLAGS]
set -euo pipefail
build=$1 consumers=$2 libdir=$3 cc=$4 cxx=$5 flags=${6:-}
source=$(cd "$consumers/../.." && pwd)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelinstXXXXXX")
server=
diodpid=
cleanup() {
	for pid in $server $diodpid; do
		kill "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	done
	rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
	echo "install_test: $*" >&2
	exit 1
}

prefix=$tmp/prefix
timeout 60 cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || {
	cat "$tmp/install.log" >&2
	fail "cmake --install failed"
}
for f in include/kel.h include/kel.hpp \
	"$libdir"/libkel.a "$libdir"/libkel.so "$libdir"/libkel.so.0 \
	"$libdir"/libkel_pthread.a "$libdir"/libkel_pthread.so "$libdir"/libkel_pthread.so.0 \
	"$libdir"/pkgconfig/kel.pc "$libdir"/pkgconfig/kel_pthread.pc \
	"$libdir"/cmake/kel/kelConfig.cmake "$libdir"/cmake/kel/kelConfigVersion.cmake \
	bin/kel bin/kelfs bin/kelstress \
	share/man/man1/kel.1 share/man/man1/kelfs.1 share/man/man1/kelstress.1 share/man/man3/libkel.3; do
	[ -e "$prefix/$f" ] || fail "not installed: $f"
done
for lib in kel kel_pthread; do
	readelf -d "$prefix/$libdir/lib$lib.so" | grep -q "SONAME.*\[lib$lib.so.0\]" ||
		fail "lib$lib.so has no SONAME lib$lib.so.0"
done
# The shared library exports the C interface and none of its internals.
extra=$(nm -D --defined-only "$prefix/$libdir/libkel.so" | awk '{print $3}' | grep -v -e '^kel_' -e '^_vsnprint$' -e '^_vsmprint$' || true)
[ -z "$extra" ] || fail "libkel.so exports more than kel.h: $extra"

# The installed server, on a unix socket, exporting one file.
mkdir "$tmp/root"
printf 'hello from kelfs\n' >"$tmp/root/hello"
addr="unix!$tmp/sock"
"$prefix/bin/kelfs" -w -a "$addr" "$tmp/root" 2>"$tmp/kelfs.log" &
server=$!
for _ in $(seq 100); do
	[ -S "$tmp/sock" ] && break
	kill -0 "$server" 2>/dev/null || fail "kelfs exited: $(cat "$tmp/kelfs.log")"
	sleep 0.1
done
[ -S "$tmp/sock" ] || fail "kelfs did not listen within 10 s"

expect() {
	local what=$1
	shift
	local got
	got=$(LD_LIBRARY_PATH="$prefix/$libdir" timeout 20 "$@") || fail "$what failed"
	[ "$got" = "hello from kelfs" ] || fail "$what printed '$got'"
}

expect "installed kel" "$prefix/bin/kel" -a "$addr" read /hello

# C, with pkg-config, against the shared library.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
timeout 60 "$cc" -std=c99 $flags -o "$tmp/cconsumer" "$consumers/consumer.c" \
	$(pkg-config --cflags --libs kel_pthread) || fail "C consumer did not build"
readelf -d "$tmp/cconsumer" | grep -q 'NEEDED.*\[libkel.so.0\]' || fail "C consumer is not linked to libkel.so.0"
expect "C consumer" "$tmp/cconsumer" "$addr" /hello

# C++, with find_package.
timeout 60 cmake -S "$consumers" -B "$tmp/cxx" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
	-DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" >"$tmp/cxx.log" 2>&1 &&
	timeout 120 cmake --build "$tmp/cxx" >>"$tmp/cxx.log" 2>&1 || {
	cat "$tmp/cxx.log" >&2
	fail "C++ consumer did not build"
}
expect "C++ consumer" "$tmp/cxx/consumer" "$addr" /hello

# Every kel.hpp call for 9P2000.L: refused as that dialect's on kelfs,
# done on diod (where it is installed).
calls() {
	local what=$1 want=$2
	shift 2
	local got
	got=$(LD_LIBRARY_PATH="$prefix/$libdir" timeout 20 "$tmp/cxx/calls" "$@") || fail "$what failed"
	[ "$got" = "$want" ] || fail "$what printed '$got', not '$want'"
}
calls "kel.hpp's calls on kelfs" "9P2000 ok" "$addr" ""
diod=$(command -v diod || ls /usr/sbin/diod 2>/dev/null || true)
if [ -n "$diod" ]; then
	mkdir "$tmp/droot"
	port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
	user=()
	[ "$(id -u)" -eq 0 ] || user=(-u "$(id -u)")
	"$diod" -f -n -c /dev/null -L stderr -l "127.0.0.1:$port" -e "$tmp/droot" "${user[@]}" 2>"$tmp/diod.log" &
	diodpid=$!
	daddr="tcp!127.0.0.1!$port"
	for _ in $(seq 100); do
		LD_LIBRARY_PATH="$prefix/$libdir" "$prefix/bin/kel" -a "$daddr" -A "$tmp/droot" -t 1s ls / >/dev/null 2>&1 && break
		kill -0 "$diodpid" 2>/dev/null || fail "diod exited: $(cat "$tmp/diod.log")"
		sleep 0.1
	done
	calls "kel.hpp's calls on diod" "9P2000.L ok" "$daddr" "$tmp/droot"
	kill "$diodpid"
	wait "$diodpid" 2>/dev/null || true
else
	echo "install_test: diod is not installed: kel.hpp's 9P2000.L calls not run against it" >&2
fi

# ---- The examples of the README and the manual pages ----

# The fenced block of the given language in the README.
fenced() {
	awk -v lang="$1" '$0 == "```" lang { on = 1; next } on && $0 == "```" { exit } on' "$source/README.md"
}
# The first .nf/.fi block after .SH EXAMPLES in a manual page, unescaped.
manexample() {
	awk '/^\.SH EXAMPLES/ { ex = 1 } ex && /^\.nf/ { on = 1; next } on && /^\.fi/ { exit } on' "$1" |
		sed -e 's/\\-/-/g' -e 's/\\e/\\/g'
}
# The examples name this server and file; the test's take their place.
local_addr() {
	sed -e "s|unix!/tmp/kel.sock|$addr|g" -e "s|tcp!localhost!564|$addr|g"
}

ex=$tmp/examples
mkdir "$ex"
fenced c | local_addr >"$ex/readme.c"
fenced cpp | local_addr >"$ex/readme.cpp"
{
	printf '#include <err.h>\n#include <stdio.h>\n#include <kel.h>\n\nint\nmain(void)\n{\n'
	manexample "$source/man/libkel.3" | local_addr
	printf '\treturn 0;\n}\n'
} >"$ex/libkel3.c"
for f in readme.c readme.cpp libkel3.c; do
	[ "$(wc -l <"$ex/$f")" -gt 5 ] || fail "no example found for $f"
done

# The C ones as the text says: cc with pkg-config kel.
# shellcheck disable=SC2046,SC2086
for f in readme libkel3; do
	timeout 60 "$cc" -std=c99 $flags -o "$ex/$f" "$ex/$f.c" $(pkg-config --cflags --libs kel) ||
		fail "the $f example did not build"
done
# The C++ one with find_package(kel) and the target the README names, and
# no C++ standard of its own: the target brings C++20.
target=$(sed -n 's/.*target_link_libraries(cat PRIVATE \([a-z_:]*\)).*/\1/p' "$source/README.md")
[ -n "$target" ] || fail "the README names no target"
cat >"$ex/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(cat LANGUAGES CXX)
find_package(kel CONFIG REQUIRED)
add_executable(cat readme.cpp)
target_link_libraries(cat PRIVATE $target)
CMAKE
timeout 60 cmake -S "$ex" -B "$ex/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
	-DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" >"$ex/cmake.log" 2>&1 &&
	timeout 120 cmake --build "$ex/build" >>"$ex/cmake.log" 2>&1 || {
	cat "$ex/cmake.log" >&2
	fail "the README's C++ example did not build with $target"
}

# What each prints: the file the text names, from the test's server.
printf 'things to do\n' >"$tmp/root/todo.txt"
mkdir -p "$tmp/root/lib"
printf 'message of the day\n' >"$tmp/root/lib/motd"
run_example() {
	local what=$1 want=$2
	shift 2
	local got
	got=$(LD_LIBRARY_PATH="$prefix/$libdir" timeout 20 "$@") || fail "$what failed"
	[ "$got" = "$want" ] || fail "$what printed '$got', not '$want'"
}
run_example "the README's C example" "things to do" "$ex/readme"
run_example "the README's C++ example" "things to do" "$ex/build/cat"
run_example "libkel(3)'s example" "message of the day" "$ex/libkel3"

# kel(1)'s examples against the writable server (the kelfs line is ours).
manexample "$source/man/kel.1" | grep -v -e '^kelfs ' -e '^export ' >"$ex/kel1.sh"
[ -s "$ex/kel1.sh" ] || fail "no kel(1) example"
(
	export PATH="$prefix/bin:$PATH" KELADDR="$addr" LD_LIBRARY_PATH="$prefix/$libdir"
	set -e
	# shellcheck disable=SC1091
	. "$ex/kel1.sh"
) >"$ex/kel1.out" 2>&1 || {
	cat "$ex/kel1.out" >&2
	fail "kel(1)'s examples failed"
}
grep -qx 'hello' "$ex/kel1.out" || fail "kel(1)'s example did not read back what it wrote"

# A missing file, then a missing server: a message and status 1, never a crash.
rm "$tmp/root/todo.txt" "$tmp/root/lib/motd"
refused() {
	local what=$1
	shift
	local status=0
	LD_LIBRARY_PATH="$prefix/$libdir" timeout 20 "$@" >"$ex/out" 2>"$ex/err" || status=$?
	[ "$status" -eq 1 ] || fail "$what: status $status, not 1: $(cat "$ex/err")"
	[ -s "$ex/err" ] || fail "$what: no message"
}
for when in "file missing" "server missing"; do
	refused "the README's C example, $when" "$ex/readme"
	refused "the README's C++ example, $when" "$ex/build/cat"
	refused "libkel(3)'s example, $when" "$ex/libkel3"
	if [ "$when" = "file missing" ]; then
		kill "$server"
		wait "$server" 2>/dev/null || true
		server=
	fi
done
echo "install_test: ok"
