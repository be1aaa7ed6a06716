#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a C
# program with pkg-config and a C++ one with find_package(kel CONFIG)
# against it, both reading a file from the installed kelfs, and a C++ one
# that makes every kel.hpp call of 9P2000.L and relative to a handle,
# against kelfs and diod; then cuts the
# examples out of the README and the manual pages, builds them the way the
# text says and runs them: each prints what the text says, and fails with a
# message, not a crash, when the file or the server is missing. Last, runs
# the README's commands as a new user would, from the quick start to the
# mount.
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
if [ -x "$build/kelfuse" ]; then
	for f in bin/kelfuse share/man/man1/kelfuse.1; do
		[ -e "$prefix/$f" ] || fail "not installed: $f"
	done
fi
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

# Every kel.hpp call for 9P2000.L and relative to a handle: on kelfs (which agrees that dialect)
# and on diod (where it is installed).
calls() {
	local what=$1 want=$2
	shift 2
	local got
	got=$(LD_LIBRARY_PATH="$prefix/$libdir" timeout 20 "$tmp/cxx/calls" "$@") || fail "$what failed"
	[ "$got" = "$want" ] || fail "$what printed '$got', not '$want'"
}
calls "kel.hpp's calls on kelfs" "9P2000.L ok" "$addr" ""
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

# Every fenced block of the README, as $blocks/SECTION-N.LANG: SECTION the
# heading it sits under, N its place among that section's blocks of LANG.
# Each is used below and then removed; one left over fails the test, so no
# example goes unbuilt or unrun.
blocks=$tmp/blocks
mkdir "$blocks"
awk -v dir="$blocks" '
	/^## / { sec = tolower(substr($0, 4)); gsub(/[^a-z0-9]+/, "-", sec) }
	!on && /^```[a-z]+$/ {
		on = 1; lang = substr($0, 4); n[sec "." lang]++
		f = dir "/" sec "-" n[sec "." lang] "." lang; printf "" >f; next
	}
	on && /^```$/ { on = 0; close(f); next }
	on { print >f }
' "$source/README.md"
block() {
	[ -s "$blocks/$1" ] || fail "the README has no block $1"
	cat "$blocks/$1"
	rm "$blocks/$1"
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

# The programs of the README, against the test's server, so that what they
# print and how they fail can be checked: C as the README says (cc with
# pkg-config kel), C++ with the README's CMakeLists.txt. The README's own
# commands build them once more in the walk-through below.
ex=$tmp/examples
mkdir -p "$ex/cpp"
block quick-start-1.c >"$ex/qs-cat.c"
block quick-start-1.cpp >"$ex/qs-cat.cpp"
block quick-start-1.cmake >"$ex/qs-CMakeLists.txt"
block the-library-1.c >"$ex/lines.c"
block the-library-1.cpp >"$ex/todo.cpp"
local_addr <"$ex/qs-cat.c" >"$ex/readme.c"
local_addr <"$ex/lines.c" >"$ex/library.c"
local_addr <"$ex/qs-cat.cpp" >"$ex/cpp/cat.cpp"
cp "$ex/qs-CMakeLists.txt" "$ex/cpp/CMakeLists.txt"
# The library's C++ example as the text says: built as cat.cpp, named todo.
mkdir "$ex/todo"
local_addr <"$ex/todo.cpp" >"$ex/todo/todo.cpp"
sed -e 's/^add_executable(cat cat\.cpp)$/add_executable(todo todo.cpp)/' \
	-e 's/^target_link_libraries(cat /target_link_libraries(todo /' "$ex/qs-CMakeLists.txt" >"$ex/todo/CMakeLists.txt"
grep -qx 'add_executable(todo todo.cpp)' "$ex/todo/CMakeLists.txt" ||
	fail "the README's CMakeLists.txt has no add_executable(cat cat.cpp)"
{
	printf '#include <err.h>\n#include <stdio.h>\n#include <kel.h>\n\nint\nmain(void)\n{\n'
	manexample "$source/man/libkel.3" | local_addr
	printf '\treturn 0;\n}\n'
} >"$ex/libkel3.c"
[ "$(wc -l <"$ex/libkel3.c")" -gt 5 ] || fail "no example found in libkel(3)"

# shellcheck disable=SC2046,SC2086
for f in readme library libkel3; do
	timeout 60 "$cc" -std=c99 $flags -o "$ex/$f" "$ex/$f.c" $(pkg-config --cflags --libs kel) ||
		fail "the $f example did not build"
done
for d in cpp todo; do
	timeout 60 cmake -S "$ex/$d" -B "$ex/$d/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
		-DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" >"$ex/$d.log" 2>&1 &&
		timeout 120 cmake --build "$ex/$d/build" >>"$ex/$d.log" 2>&1 || {
		cat "$ex/$d.log" >&2
		fail "the README's C++ example $d did not build with its CMakeLists.txt"
	}
done

# What each prints: the file the text names, from the test's server.
printf 'things to do\nand more\n' >"$tmp/root/todo.txt"
mkdir -p "$tmp/root/lib"
printf 'message of the day\n' >"$tmp/root/lib/motd"
run_example() {
	local what=$1 want=$2
	shift 2
	local got
	got=$(LD_LIBRARY_PATH="$prefix/$libdir" timeout 20 "$@") || fail "$what failed"
	[ "$got" = "$want" ] || fail "$what printed '$got', not '$want'"
}
run_example "the README's C example" "$(printf 'things to do\nand more')" "$ex/readme"
run_example "the README's C++ example" "$(printf 'things to do\nand more')" "$ex/cpp/build/cat"
run_example "the README's library example" "2 /todo.txt" "$ex/library"
run_example "the README's library example, given a path" "1 /lib/motd" "$ex/library" /lib/motd
run_example "libkel(3)'s example" "message of the day" "$ex/libkel3"
# todo adds to the list and prints it, then the room left where the dialect
# tells it; a missing list is made.
run_todo() {
	local what=$1 want=$2
	shift 2
	local got
	got=$(LD_LIBRARY_PATH="$prefix/$libdir" timeout 20 "$ex/todo/build/todo" "$@") || fail "$what failed"
	got=$(printf '%s\n' "$got" | sed '${/^[0-9]* MiB free$/d}')
	[ "$got" = "$want" ] || fail "$what printed '$got', not '$want'"
	[ "$(cat "$tmp/root/todo.txt")" = "$want" ] || fail "$what left '$(cat "$tmp/root/todo.txt")'"
}
run_todo "the README's C++ library example" "$(printf 'things to do\nand more\ncall the plumber')" 'call the plumber'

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
	refused "the README's C++ example, $when" "$ex/cpp/build/cat"
	refused "the README's library example, $when" "$ex/library"
	if [ "$when" = "server missing" ]; then
		refused "the README's C++ library example, $when" "$ex/todo/build/todo" x
	fi
	refused "libkel(3)'s example, $when" "$ex/libkel3"
	if [ "$when" = "file missing" ]; then
		run_todo "the README's C++ library example, list missing" "$(printf 'first\nsecond')" first second
		kill "$server"
		wait "$server" 2>/dev/null || true
		server=
	fi
done

# ---- The README's commands, as one session of a new user ----

# Its shell blocks in order, in one shell whose home is a temporary
# directory, so that ~/.local, ~/notes and ~/mnt are the test's own. Only
# what ties the text to this machine changes: the build is already made
# (the line "make" goes), its socket is the test's, diod's port is a free
# one, the C and C++ files are written where the text says they are, and
# "sleep 1" after starting a server waits until it answers instead. The
# mount needs /dev/fuse and kelfuse, and diod's part diod: without them
# those blocks are left out, and the test says so.
home=$tmp/home
work=$tmp/work
mkdir -p "$home" "$work/c" "$work/cpp"
ln -s "$build" "$work/build"
sock=$tmp/qs.sock
sed "s|/tmp/kel.sock|$sock|g" "$ex/qs-cat.c" >"$work/c/cat.c"
sed "s|/tmp/kel.sock|$sock|g" "$ex/qs-cat.cpp" >"$work/cpp/cat.cpp"
cp "$ex/qs-CMakeLists.txt" "$work/cpp/CMakeLists.txt"
diodport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
session() {
	sed -e "s|/tmp/kel.sock|$sock|g" -e "s|127\.0\.0\.1:5640|127.0.0.1:$diodport|g" \
		-e "s|127\.0\.0\.1!5640|127.0.0.1!$diodport|g" -e 's|^sleep 1$|ready|' | grep -vx make
}
mountable=yes
if [ ! -x "$build/kelfuse" ]; then
	mountable="kelfuse is not built"
elif ! (exec 3<>/dev/fuse) 2>/dev/null; then
	mountable="/dev/fuse cannot be opened"
elif ! command -v fusermount3 >/dev/null; then
	mountable="fusermount3 is missing"
fi
{
	cat <<PRELUDE
set -euo pipefail
trap 'exit 1' TERM INT
trap 'mountpoint -q ~/mnt && fusermount3 -u -z ~/mnt; kill \$(jobs -p) 2>/dev/null; true' EXIT
cc() { command "$cc" $flags "\$@"; }
export CXX="$cxx" CXXFLAGS="$flags"
# Until the quick start's kelfs answers, and diod once started.
ready() {
	for _ in \$(seq 200); do
		if python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$sock" 2>/dev/null &&
			{ ! jobs | grep -q diod || (exec 3<>/dev/tcp/127.0.0.1/$diodport) 2>/dev/null; }; then
			return 0
		fi
		sleep 0.05
	done
	echo "a server did not answer within 10 s" >&2
	return 1
}
cd "$work"
PRELUDE
	block quick-start-1.sh | session
	echo 'cd c'
	block quick-start-2.sh | session
	echo 'cd ../cpp'
	block quick-start-3.sh | session
	echo 'cd ..'
	block the-kel-command-1.sh | session
	if [ "$mountable" = yes ]; then
		block mount-it-1.sh | session
		if [ -x /usr/sbin/diod ]; then
			block mount-it-2.sh | session
		else
			echo "install_test: diod is missing: the README's diod example is not run" >&2
			rm "$blocks/mount-it-2.sh"
		fi
	else
		echo "install_test: $mountable: the README's mount examples are not run" >&2
		rm "$blocks/mount-it-1.sh" "$blocks/mount-it-2.sh"
	fi
} >"$tmp/session.sh"
leftover=$(cd "$blocks" && ls)
[ -z "$leftover" ] || fail "blocks of the README that no test runs: $leftover"

HOME=$home timeout 200 bash "$tmp/session.sh" >"$tmp/session.out" 2>&1 || {
	cat "$tmp/session.sh" "$tmp/session.out" >&2
	fail "the README's commands failed"
}
# What the text shows them doing.
seen() {
	[ "$(grep -cx -- "$1" "$tmp/session.out")" -ge "$2" ] || {
		cat "$tmp/session.out" >&2
		fail "the README's commands did not print '$1' $2 times"
	}
}
seen 'buy milk' 3                   # kel read, cat and the C++ cat
seen 'name urgent.txt' 1            # kel stat, after kel write -c and kel mv
seen 'mode 0600' 1                  # and kel chmod
seen 'urgent.txt' 1                 # kel readlink of the link kel ln -s made
seen 'namelen 255' 1                # kel df
for f in urgent.txt old; do
	if [ -e "$home/notes/$f" ]; then
		fail "kel rm left /$f"
	fi
done
if [ "$mountable" = yes ]; then
	seen 'fix the door' 1           # appended through the mount, read from the copy
	grep -qx 'fix the door' "$home/notes/todo.txt" || fail "the append through the mount did not reach kelfs"
	if [ -x /usr/sbin/diod ]; then
		seen 'hello' 2 # readlink, and cat through the link
	fi
fi
echo "install_test: ok"
