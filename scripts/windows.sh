#!/usr/bin/env bash
# The Windows edition, cross-built here with MinGW-w64 and tested under Wine.
#   scripts/windows.sh            libraries (cached), the program, its tests and the installer:
#                                 build/windows/varnitel-tavlo.exe and
#                                 build/windows/varnitel-tavlo-setup-<version>.exe
#   scripts/windows.sh deps       only the library prefix (scripts/windows_deps.sh); prints it
#   scripts/windows.sh build      libraries and program (TAVLO_WINDOWS_TESTS=ON: and the tests)
#   scripts/windows.sh installer  only the installer, from the program built before
#   scripts/windows.sh test [R]   libraries, program and tests, then the tests under Wine (ctest
#                                 regex R); run it in your own network namespace
# The libraries are built once from Debian's source packages and kept in
# $TAVLO_MINGW_CACHE (default /var/cache/varnitel-tavlo-mingw), keyed by their versions.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source scripts/windows_deps.sh

BUILD=${TAVLO_WINDOWS_BUILD:-build/windows}
what=${1:-all}

VERSION=$(sed -n 's/^project(varnitel_tavlo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

buildProgram() {
  local prefix=$1 tests=$2 started=$SECONDS
  nice -n 10 cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DTAVLO_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVLO_WERROR=ON \
    -DTAVLO_BUILD_TESTS=OFF -DTAVLO_WINDOWS_TESTS="$tests" -DTAVLO_BUILD_BENCH=OFF >/dev/null
  nice -n 10 cmake --build "$BUILD" -j"${TAVLO_WINDOWS_JOBS:-2}"
  # The program as shipped: without its debug sections (they stay in the build tree).
  $MINGW_HOST-strip --strip-debug -o "$BUILD/varnitel-tavlo.exe" "$BUILD/src/varnitel-tavlo.exe"
  winLog "program$([[ $tests == ON ]] && echo ' and tests') built in $((SECONDS - started)) s:" \
    "$BUILD/varnitel-tavlo.exe ($(stat -c %s "$BUILD/varnitel-tavlo.exe") bytes)"
}

buildInstaller() {
  command -v makensis >/dev/null || { winLog "makensis missing (apt-get install nsis)"; return 1; }
  local out=$BUILD/varnitel-tavlo-setup-$VERSION.exe
  makensis -V2 -DVERSION="$VERSION" -DPROGRAM="$ROOT/$BUILD/varnitel-tavlo.exe" \
    -DICON="$ROOT/$BUILD/generated/varnitel-tavlo.ico" -DOUTFILE="$ROOT/$out" packaging/windows/installer.nsi >&2
  winLog "installer: $out ($(stat -c %s "$out") bytes)"
}

# The tests under Wine, with a Wine prefix of their own (made on first use). Run it inside a
# network namespace of your own, as every test here: the peers listen on loopback.
runTests() {
  local regex=${1:-}
  export WINEPREFIX=${TAVLO_WINEPREFIX:-$ROOT/$BUILD/wine} WINEDEBUG=${WINEDEBUG:--all}
  # No Mono or Gecko prompts: the hub needs neither.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    winLog "making the Wine prefix $WINEPREFIX"
    /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
  fi
  local started=$SECONDS rc=0
  ctest --test-dir "$BUILD" --output-on-failure --timeout 600 ${regex:+-R "$regex"} || rc=$?
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  winLog "tests under Wine: $((SECONDS - started)) s"
  return $rc
}

case $what in
  deps) windowsDeps | tail -1 ;;
  build)
    prefix=$(windowsDeps | tail -1)
    buildProgram "$prefix" "${TAVLO_WINDOWS_TESTS:-OFF}"
    ;;
  all)
    prefix=$(windowsDeps | tail -1)
    buildProgram "$prefix" "${TAVLO_WINDOWS_TESTS:-OFF}"
    buildInstaller
    ;;
  installer) buildInstaller ;;
  test)
    prefix=$(windowsDeps | tail -1)
    buildProgram "$prefix" ON
    runTests "${2:-}"
    ;;
  *) echo "usage: scripts/windows.sh [deps|build|installer|test [REGEX]]" >&2; exit 2 ;;
esac
