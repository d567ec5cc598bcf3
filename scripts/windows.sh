#!/usr/bin/env bash
# The Windows edition, cross-built here with MinGW-w64 and tested under Wine.
#   scripts/windows.sh            libraries (cached), the program, its tests and the installer:
#                                 build/windows/varnitel-tavlo.exe and
#                                 build/windows/varnitel-tavlo-setup-<version>.exe
#   scripts/windows.sh deps       only the library prefix (scripts/windows_deps.sh); prints it
#   scripts/windows.sh build      libraries and program (TAVLO_WINDOWS_TESTS=ON: and the tests)
#   scripts/windows.sh installer  only the installer, from the program built before
#   scripts/windows.sh test [R]   libraries, program, tests and installer, then under Wine: the
#                                 tests (ctest regex R; with R only those), the installer
#                                 (install, start-up entries, uninstall), the tray icon on a
#                                 virtual desktop (screenshots in build/windows/shots) and the
#                                 program end to end against the Linux peers (tools/wine_e2e.py,
#                                 needs root)
#   scripts/windows.sh wine PART  one part of those with what was built before:
#                                 unit [REGEX] | installer | tray | e2e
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
  local regex=${1:-} rc=0
  winePart unit "$regex" || rc=1
  [[ -n $regex ]] && return $rc
  for part in installer tray e2e; do winePart $part || rc=1; done
  return $rc
}

# One part of the tests under Wine, with what was built before: unit [R] | installer | tray | e2e.
winePart() {
  export WINEPREFIX=${TAVLO_WINEPREFIX:-$ROOT/$BUILD/wine} WINEDEBUG=${WINEDEBUG:--all}
  # No Mono or Gecko prompts: the hub needs neither.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    winLog "making the Wine prefix $WINEPREFIX"
    /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
  fi
  local started=$SECONDS rc=0
  case $1 in
    unit)
      ctest --test-dir "$BUILD" --output-on-failure --timeout 600 -j"${TAVLO_WINDOWS_JOBS:-2}" ${2:+-R "$2"} || rc=$?
      /usr/lib/wine/wineserver -k 2>/dev/null || true
      ;;
    installer) (installerTest) || rc=1 ;;
    tray) /usr/bin/python3 tools/wine_tray_shot.py --hub "$BUILD/varnitel-tavlo.exe" --out "$BUILD/shots" || rc=1 ;;
    e2e)
      /usr/bin/python3 tools/wine_e2e.py --hub "$BUILD/varnitel-tavlo.exe" --prefix "$WINEPREFIX" \
        --keep "$BUILD/e2e-logs" || rc=1
      ;;
    *) echo "usage: scripts/windows.sh wine unit [REGEX]|installer|tray|e2e" >&2; return 2 ;;
  esac
  winLog "$1 under Wine: $((SECONDS - started)) s"
  return $rc
}

# The installer in a Wine prefix of its own: a silent per-user install, its Start-menu entry and
# log-in start, the program run from there, then a silent uninstall that keeps the data folder.
installerTest() {
  local setup=$BUILD/varnitel-tavlo-setup-$VERSION.exe
  local WINEPREFIX=$ROOT/$BUILD/wine-install fail=0
  export WINEPREFIX
  rm -rf "$WINEPREFIX"
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
  local home=$WINEPREFIX/drive_c/users/$(id -un)
  local dir="$home/AppData/Local/Programs/Varnitel Hub" data=$home/AppData/Local/VarnitelTavlo
  local link="$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Varnitel Hub.lnk"
  local run='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
  check() { if eval "$2"; then echo "PASS  installer: $1"; else echo "FAIL  installer: $1"; fail=1; fi; }
  /usr/lib/wine/wine64 "$setup" /S >/dev/null 2>&1
  /usr/lib/wine/wineserver -w
  check "program and uninstaller in the user's programs folder" '[[ -f $dir/varnitel-tavlo.exe && -f $dir/uninstall.exe ]]'
  check "Start-menu entry" '[[ -f $link ]]'
  check "starts at log-in" '/usr/lib/wine/wine64 reg query "$run" /v VarnitelTavlo 2>/dev/null | grep -q "varnitel-tavlo.exe"'
  local out
  out=$(/usr/lib/wine/wine64 "$dir/varnitel-tavlo.exe" -h 2>&1 | tr -d '\r')
  check "installed program runs (its usage text)" '[[ $out == *-no-tray* ]]'
  mkdir -p "$data" && echo '{}' >"$data/settings.json"
  /usr/lib/wine/wine64 "$dir/uninstall.exe" /S >/dev/null 2>&1
  sleep 2
  /usr/lib/wine/wineserver -w
  check "uninstall removes the program" '[[ ! -e $dir/varnitel-tavlo.exe ]]'
  check "uninstall removes the Start-menu entry" '[[ ! -e $link ]]'
  check "uninstall removes the log-in start" '! /usr/lib/wine/wine64 reg query "$run" /v VarnitelTavlo >/dev/null 2>&1'
  check "a silent uninstall keeps the data folder" '[[ -f $data/settings.json ]]'
  return $fail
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
    # The test peers (as for the Linux tests), Wine, NSIS and the cross compiler.
    bash scripts/setup.sh --test --windows
    prefix=$(windowsDeps | tail -1)
    buildProgram "$prefix" ON
    buildInstaller
    runTests "${2:-}"
    ;;
  wine) winePart "${2:-unit}" "${3:-}" ;;
  *) echo "usage: scripts/windows.sh [deps|build|installer|test [REGEX]|wine PART]" >&2; exit 2 ;;
esac
