#!/usr/bin/env bash
# A real installation used as its users use it: `cmake --install` of this
# build tree into a prefix with a space in its path, then, from the prefix
# alone, the tools (a device made, the product installed from the default
# image, booted, a scan), a front end of avapi.h built with pkg-config and
# one built with find_package(NyxelAvapi), each made to scan the EICAR test
# file and a clean file, and the man page as man shows it.
#
#   install_test.sh BUILD_DIR CMAKE NINJA CXX CC [SANITIZERS]
#
# SANITIZERS is the build's NX_SANITIZE: libce.so of a sanitizer build needs
# the sanitizer runtime in every program that links it, so the front ends
# are built with the same -fsanitize flags.
set -euo pipefail

build=$1 cmake=$2 ninja=$3 cxx=$4 cc=$5 sanitize=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
san=()
[ -n "$sanitize" ] && san=("-fsanitize=$sanitize" -fno-sanitize-recover=all)

tmp=$(mktemp -d)
prefix="$tmp/my prefix"
export NX_DEVICE_ROOT="$tmp/device one"
cleanup() {
  [ -x "$prefix/bin/nxdevice" ] && "$prefix/bin/nxdevice" shutdown >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "install_test: $*" >&2
  exit 1
}
step() { echo "== $*"; }

step "cmake --install into '$prefix'"
"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log"
  fail "cmake --install failed"
}
for f in bin/nxscan bin/nxarc bin/nxsig bin/nxdevice bin/nxupdate bin/nxpack bin/nxservices bin/peghelp \
  lib/nyxel/image/avapi.dll lib/nyxel/image/libce.so lib/nyxel/image/scanner.exe \
  include/nyxel/avapi.h include/nyxel/updengine.h include/nyxel/ce/ce.h \
  lib/pkgconfig/nyxel-avapi.pc lib/cmake/NyxelAvapi/NyxelAvapiConfig.cmake \
  share/man/man1/nxscan.1 share/man/man1/nxdevice.1 share/bash-completion/completions/nxscan; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
# Nothing installed may still reach into the build tree for its libraries.
for f in "$prefix"/bin/* "$prefix"/lib/nyxel/image/*.exe "$prefix"/lib/nyxel/image/*.dll; do
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$f: its run path names the build tree: $(readelf -d "$f" | grep -E 'R(UN)?PATH')"
  fi
done

step "the tools from the prefix"
"$prefix/bin/nxscan" --help >/dev/null || fail "nxscan --help failed"
"$prefix/bin/nxdevice" init >/dev/null || fail "nxdevice init failed"
out=$("$prefix/bin/nxdevice" install) || fail "nxdevice install (default image) failed: $out"
grep -qF "from $prefix/lib/nyxel/image " <<<"$out" || fail "nxdevice install did not take the installed image: $out"
# boot starts nxservices and maps peghelp: both must be found beside nxdevice.
"$prefix/bin/nxdevice" boot >/dev/null || fail "nxdevice boot failed: $(cat "$NX_DEVICE_ROOT/.ce/services.log")"
"$prefix/bin/nxdevice" status | grep -q "booted: *yes" || fail "the device did not boot"
"$prefix/bin/nxdevice" shutdown >/dev/null || fail "nxdevice shutdown failed"

out=$("$prefix/bin/nxarc" list "$here/../../samples/demo.cab") || fail "nxarc list failed: $out"
grep -q " setup.exe$" <<<"$out" || fail "nxarc listed nothing of demo.cab: $out"

printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$tmp/eicar file.com"
printf 'nothing to see here\n' >"$tmp/clean file.txt"
set +e
out=$("$prefix/bin/nxscan" --no-summary -v "$tmp/eicar file.com" "$tmp/clean file.txt")
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "nxscan: exit status $rc, expected 1 (a threat): $out"
grep -qF "$tmp/eicar file.com: EICAR Test File FOUND" <<<"$out" || fail "nxscan missed the EICAR file: $out"
grep -qF "$tmp/clean file.txt: OK" <<<"$out" || fail "nxscan did not pass the clean file: $out"

# frontend PROGRAM: EICAR found (exit 1), the clean file OK (exit 0).
check_frontend() {
  local program=$1 got rc
  set +e
  got=$("$program" "$NX_DEVICE_ROOT" "$tmp/eicar file.com")
  rc=$?
  set -e
  [ "$rc" -eq 1 ] && [ "$got" = "$tmp/eicar file.com: EICAR Test File FOUND" ] ||
    fail "$program on the EICAR file: exit $rc, '$got'"
  set +e
  got=$("$program" "$NX_DEVICE_ROOT" "$tmp/clean file.txt")
  rc=$?
  set -e
  [ "$rc" -eq 0 ] && [ "$got" = "$tmp/clean file.txt: OK" ] || fail "$program on the clean file: exit $rc, '$got'"
}

step "a front end built with pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# pkg-config escapes the spaces of the prefix with backslashes, for a shell
# to read: hence eval.
flags=$(pkg-config --cflags --libs nyxel-avapi) || fail "pkg-config knows no nyxel-avapi"
cflags=$(pkg-config --cflags nyxel-avapi)
eval "\"\$cxx\" \"\${san[@]}\" -std=c++17 -Wall -Wextra -Werror \"\$here/frontend.cpp\" -o \"\$tmp/frontend\" $flags" ||
  fail "the front end does not build with: $flags"
eval "\"\$cc\" -std=c11 -Wall -Werror -c \"\$here/header_is_c.c\" -o \"\$tmp/header_is_c.o\" $cflags" ||
  fail "avapi.h does not compile as C with: $cflags"
check_frontend "$tmp/frontend"

step "a front end built with find_package(NyxelAvapi)"
"$cmake" -S "$here/consumer" -B "$tmp/consumer build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_FLAGS="${san[*]}" -DCMAKE_C_FLAGS="${san[*]}" -DCMAKE_EXE_LINKER_FLAGS="${san[*]}" \
  >"$tmp/consumer.log" 2>&1 || {
  cat "$tmp/consumer.log"
  fail "find_package(NyxelAvapi) failed"
}
"$cmake" --build "$tmp/consumer build" >>"$tmp/consumer.log" 2>&1 || {
  cat "$tmp/consumer.log"
  fail "the find_package front end does not build"
}
check_frontend "$tmp/consumer build/frontend"

step "man -l share/man/man1/nxscan.1"
if command -v man >/dev/null; then
  page=$(MANWIDTH=80 man -l "$prefix/share/man/man1/nxscan.1" 2>"$tmp/man.err") || fail "man failed: $(cat "$tmp/man.err")"
  [ ! -s "$tmp/man.err" ] || fail "man warned: $(cat "$tmp/man.err")"
  grep -q "EXIT STATUS" <<<"$page" && grep -q -- "--follow-symlinks" <<<"$page" || fail "man rendered no page: $page"
else
  echo "skipped: man is not installed here (Debian: man-db)"
fi
echo "install_test: all passed"
