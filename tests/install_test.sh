#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a C
# program with pkg-config and a C++ one with find_package(kel CONFIG)
# against it, both reading a file from the installed kelfs.
# Usage: install_test.sh BUILD_DIR CONSUMER_DIR LIBDIR CC CXX [FLAGS]
set -euo pipefail
build=$1 consumers=$2 libdir=$3 cc=$4 cxx=$5 flags=${6:-}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelinstXXXXXX")
server=
cleanup() {
	if [ -n "$server" ]; then
		kill "$server" 2>/dev/null || true
		wait "$server" 2>/dev/null || true
	fi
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
"$prefix/bin/kelfs" -a "$addr" "$tmp/root" 2>"$tmp/kelfs.log" &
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
echo "install_test: ok"
