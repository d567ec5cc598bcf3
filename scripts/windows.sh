#!/usr/bin/env bash
# The Windows edition, cross-built here with MinGW-w64 and tested under Wine. Every command
# first installs what it needs (scripts/setup.sh --windows; with "test" also --test).
#   scripts/windows.sh            libraries (cached), the program and the installer:
#                                 build/windows/varnitel-tavlo.exe (stripped, as shipped; the
#                                 symbols for crash reports in build/windows/varnitel-tavlo.debug)
#                                 and build/windows/varnitel-tavlo-setup-<version>.exe
#   scripts/windows.sh deps       only the library prefix (scripts/windows_deps.sh); prints it
#   scripts/windows.sh build      libraries and program (TAVLO_WINDOWS_TESTS=ON: and the tests)
#   scripts/windows.sh installer  only the installer, from the program built before
#   scripts/windows.sh test [R]   libraries, program, tests and installer, then under Wine: the
#                                 tests (ctest regex R; with R only those), the installer
#                                 (install silently and through its pages, start-up entries,
#                                 first start, upgrade over a running hub, uninstall), the tray icon on a
#                                 virtual desktop (screenshots in build/windows/shots) and the
#                                 program end to end against the Linux peers (tools/wine_e2e.py,
#                                 needs root)
#   scripts/windows.sh wine PART  one part of those with what was built before:
#                                 unit [REGEX] | installer | tray | e2e
# The libraries are built once from Debian's source packages and kept in
# $TAVLO_MINGW_CACHE (default /var/cache/varnitel-tavlo-mingw), keyed by their versions.
# The account project: TAVLO_FIREBASE_API_KEY and TAVLO_FIREBASE_PROJECT_ID (scripts/build_settings.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source scripts/windows_deps.sh
source scripts/build_settings.sh

BUILD=${TAVLO_WINDOWS_BUILD:-build/windows}
what=${1:-all}

VERSION=$(sed -n 's/^project(varnitel_tavlo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# buildProgram PREFIX TESTS [BUILD]: the program (and with TESTS=ON its tests) in BUILD.
buildProgram() {
  local prefix=$1 tests=$2 build=${3:-$BUILD} started=$SECONDS
  buildSettings windows
  nice -n 10 cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DTAVLO_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVLO_WERROR=ON \
    -DTAVLO_BUILD_TESTS=OFF -DTAVLO_WINDOWS_TESTS="$tests" -DTAVLO_BUILD_BENCH=OFF "${BUILD_SETTINGS[@]}" >/dev/null
  local targets=()
  [[ $tests == ON ]] || targets=(--target varnitel-tavlo)
  nice -n 10 cmake --build "$build" -j"${TAVLO_WINDOWS_JOBS:-2}" "${targets[@]}"
  # The program as shipped: without symbols. They go into varnitel-tavlo.debug beside it, which
  # the shipped program names (a debug link), so that a crash address found on a user's machine
  # can be read here (x86_64-w64-mingw32-addr2line -e varnitel-tavlo.debug ADDRESS, or gdb).
  local full=$build/src/varnitel-tavlo.exe out=$build/varnitel-tavlo.exe
  $MINGW_HOST-objcopy --only-keep-debug "$full" "$build/varnitel-tavlo.debug"
  $MINGW_HOST-strip --strip-all -o "$out.tmp" "$full"
  (cd "$build" && $MINGW_HOST-objcopy --add-gnu-debuglink=varnitel-tavlo.debug varnitel-tavlo.exe.tmp)
  mv "$out.tmp" "$out"
  winLog "program$([[ $tests == ON ]] && echo ' and tests') built in $((SECONDS - started)) s:" \
    "$out ($(stat -c %s "$out") bytes; with its symbols $(stat -c %s "$full") bytes," \
    "$build/varnitel-tavlo.debug $(stat -c %s "$build/varnitel-tavlo.debug") bytes)"
}

# The copy the end-to-end test signs in with: built with the tests' account project (the Auth and
# Cloud Firestore emulators take any key) in a folder of its own, so that the program built for
# users keeps the settings it was given. The folder sits beside the other, at the same depth, so
# that the compiler cache serves every file but the account's.
E2E_API_KEY=AIzaSyDemoKeyForTheAuthEmulator0000000
E2E_PROJECT=demo-tavlo-wine
buildAccountProgram() {
  TAVLO_FIREBASE_API_KEY=$E2E_API_KEY TAVLO_FIREBASE_PROJECT_ID=$E2E_PROJECT buildProgram "$1" OFF "$BUILD-account"
}

buildInstaller() {
  command -v makensis >/dev/null || { winLog "makensis missing (apt-get install nsis)"; return 1; }
  local out=$BUILD/varnitel-tavlo-setup-$VERSION.exe
  python3 packaging/windows/make_bitmaps.py assets/icon.png "$BUILD/installer-pictures"
  makensis -V2 -WX -DVERSION="$VERSION" -DPROGRAM="$ROOT/$BUILD/varnitel-tavlo.exe" \
    -DPICTURES="$ROOT/$BUILD/installer-pictures" -DOUTFILE="$ROOT/$out" packaging/windows/installer.nsi >&2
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
      # On a display of their own: the tray's test makes windows, and every program of the run
      # shares one Wine server, whose desktop takes the display of the first that comes.
      /usr/lib/wine/wineserver -k 2>/dev/null || true
      xvfb-run -a ctest --test-dir "$BUILD" --output-on-failure --timeout 600 -j"${TAVLO_WINDOWS_JOBS:-2}" \
        ${2:+-R "$2"} || rc=$?
      /usr/lib/wine/wineserver -k 2>/dev/null || true
      ;;
    installer)
      (installerTest) || rc=1
      # As a user meets it: its pages (screenshots in $BUILD/shots), the first start, the
      # Start-menu entry, an upgrade over the running hub and the uninstall.
      /usr/bin/python3 tools/wine_installer.py --setup "$BUILD/varnitel-tavlo-setup-$VERSION.exe" --out "$BUILD/shots" ||
        rc=1
      ;;
    tray) /usr/bin/python3 tools/wine_tray_shot.py --hub "$BUILD/varnitel-tavlo.exe" --out "$BUILD/shots" || rc=1 ;;
    e2e)
      # The copy built with the tests' account project signs in; the one built for users here (no
      # project given to it) shows what such a copy tells its user.
      /usr/bin/python3 tools/wine_e2e.py --hub "$BUILD-account/varnitel-tavlo.exe" --built-in-project "$E2E_PROJECT" \
        --plain-hub "$BUILD/varnitel-tavlo.exe" --prefix "$WINEPREFIX" --keep "$BUILD/e2e-logs" || rc=1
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
  # The hub's folder with a panel port of this test's, as a first start would make it otherwise.
  mkdir -p "$data" && echo '{"panelPort": 8768}' >"$data/settings.json"
  /usr/lib/wine/wine64 "$setup" /S >/dev/null 2>&1
  local i
  for i in $(seq 60); do grep -qs "başlıyor" "$data/tavlo.log" && break; sleep 1; done
  check "a silent first install starts the hub" 'grep -qs "başlıyor" "$data/tavlo.log"'
  local quit
  quit=$(/usr/lib/wine/wine64 "$dir/varnitel-tavlo.exe" quit >/dev/null 2>&1; echo $?)
  check "the hub ends on 'varnitel-tavlo quit'" '[[ $quit == 0 ]] && grep -qs "Panelden çıkış istendi" "$data/tavlo.log"'
  /usr/lib/wine/wineserver -w
  check "program and uninstaller in the user's programs folder" '[[ -f $dir/varnitel-tavlo.exe && -f $dir/uninstall.exe ]]'
  check "Start-menu entry" '[[ -f $link ]]'
  check "starts at log-in" '/usr/lib/wine/wine64 reg query "$run" /v VarnitelTavlo 2>/dev/null | grep -q "varnitel-tavlo.exe"'
  local out
  out=$(/usr/lib/wine/wine64 "$dir/varnitel-tavlo.exe" -h 2>&1 | tr -d '\r')
  check "installed program runs (its usage text)" '[[ $out == *-no-tray* ]]'
  /usr/lib/wine/wine64 "$dir/uninstall.exe" /S >/dev/null 2>&1
  sleep 2
  /usr/lib/wine/wineserver -w
  check "uninstall removes the program" '[[ ! -e $dir/varnitel-tavlo.exe ]]'
  check "uninstall removes the Start-menu entry" '[[ ! -e $link ]]'
  check "uninstall removes the log-in start" '! /usr/lib/wine/wine64 reg query "$run" /v VarnitelTavlo >/dev/null 2>&1'
  check "a silent uninstall keeps the data folder" '[[ -f $data/settings.json ]]'
  return $fail
}

# What every command needs: the cross compiler, NSIS, Wine and the Linux libraries whose
# versions the Windows ones are built at; with "test" also the test peers.
case $what in
  deps | build | all | installer) bash scripts/setup.sh --windows ;;
  test) bash scripts/setup.sh --test --windows ;;
esac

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
    buildInstaller
    [[ -n ${2:-} ]] || buildAccountProgram "$prefix"
    runTests "${2:-}"
    ;;
  wine) winePart "${2:-unit}" "${3:-}" ;;
  *) echo "usage: scripts/windows.sh [deps|build|installer|test [REGEX]|wine PART]" >&2; exit 2 ;;
esac
