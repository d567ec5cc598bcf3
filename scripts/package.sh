#!/usr/bin/env bash
# Builds the hub's Debian packages:
#   varnitel-tavlo          the service edition: the hub at /opt/varnitel-tavlo and a systemd unit
#                           running it as its own system user; no desktop library in it or its
#                           dependencies (amd64 and arm64). The video module (GStreamer's WebRTC
#                           stack for Creality cameras) is beside the program, and GStreamer is
#                           recommended, not required: the hub loads it at the first such camera
#   varnitel-tavlo-desktop  the desktop edition: the same program with the desktop module (tray
#                           icon, panel window: GTK, WebKitGTK, AppIndicator), its menu entry, icon
#                           and start at log-in, and no system service (amd64)
#
#   scripts/package.sh [--arch amd64|arm64] [OUT]  builds what it needs (preset "release", or
#                                                 "release-arm64" cross-built with Debian's
#                                                 multiarch toolchain: scripts/cross_arm64.sh)
#                                                 and writes the packages into OUT (build/package)
#   scripts/package.sh BUILD_DIR [OUT]             packages the program already built in BUILD_DIR
#                                                 (the desktop package when the module is there)
# TAVLO_FIREBASE_API_KEY, TAVLO_FIREBASE_PROJECT_ID: the account project the program is built
# with (scripts/build_settings.sh; not when packaging a BUILD_DIR, which has its own).
# TAVLO_DEB_COMPRESSION: dpkg-deb's compressor (default xz; the tests use gzip).
# TAVLO_DEB_VERSION: the packages' version (default the project's; the systemd test builds an
# older one to upgrade from). TAVLO_DEB_DESKTOP=0: the service package only.
# Prints the packages' paths, the service package first.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=""
if [[ ${1:-} == --arch ]]; then
  arch=${2:?"--arch amd64|arm64"}
  shift 2
fi
build=""
if [[ -z $arch && -n ${1:-} && -f ${1}/CMakeCache.txt ]]; then
  build=$1
  shift
fi
out=${1:-build/package}

if [[ -z $build ]]; then
  host=$(dpkg --print-architecture)
  arch=${arch:-$host}
  case $arch in
    "$host") preset=release; bash scripts/setup.sh >&2 ;;
    arm64) preset=release-arm64; bash scripts/cross_arm64.sh ;;
    *) echo "package: cannot build for $arch here" >&2; exit 2 ;;
  esac
  source scripts/build_settings.sh
  buildSettings package
  cmake --preset "$preset" "${BUILD_SETTINGS[@]}" >/dev/null
  targets=(varnitel-tavlo varnitel-tavlo-video varnitel-tavlo-share)
  grep -q '^TAVLO_DESKTOP:BOOL=ON' "build/$preset/CMakeCache.txt" && targets+=(varnitel-tavlo-desktop)
  cmake --build --preset "$preset" --target "${targets[@]}" >&2
  build=build/$preset
fi
bin=$build/src/varnitel-tavlo
module=$build/src/varnitel-tavlo-desktop.so
video=$build/src/varnitel-tavlo-video.so
share=$build/src/varnitel-tavlo-share.so  # the shared connection's rules, loaded by mosquitto
[[ -x $bin ]] || { echo "package: no program at $bin" >&2; exit 1; }
[[ -f $video ]] || { echo "package: no video module at $video" >&2; exit 1; }
case $(readelf -h "$bin" | sed -n 's/^ *Machine: *//p') in
  AArch64) arch=arm64; tools=aarch64-linux-gnu- ;;
  *X86-64) arch=amd64; tools="" ;;
  *) echo "package: $bin is for an unknown machine" >&2; exit 1 ;;
esac

version=${TAVLO_DEB_VERSION:-$(sed -n 's/^project(varnitel_tavlo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$out"

# Installed without their debug sections, as Debian packages ship programs.
put() { install -d "$(dirname "$2")"; "${tools}strip" --strip-debug -o "$2" "$1"; chmod "$3" "$2"; }

# shlibs ROOT FILE...: the Debian packages of the libraries the files link (dpkg-shlibdeps), for
# this package's architecture.
shlibs() {
  local root=$1 deps
  shift
  mkdir -p "$stage/debian"
  printf 'Source: varnitel-tavlo\n\nPackage: varnitel-tavlo\nArchitecture: any\n' > "$stage/debian/control"
  deps=$(cd "$stage" && dpkg-architecture -a"$arch" -c dpkg-shlibdeps -O "${@/#/-e$root/}" 2>/dev/null |
         sed -n 's/^shlibs:Depends=//p')
  [[ -n $deps ]] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
  # The program opens libcurl itself at its first request, so dpkg-shlibdeps cannot see it; 7.68
  # brought curl_multi_poll and curl_multi_wakeup.
  echo "$deps, libcurl4 (>= 7.68.0)"
}

# recommends ROOT: what the video module needs (its libraries, and the GStreamer plugins it makes
# its pipeline of: webrtcbin, DTLS and SRTP in -bad, the RTP session in -good, ICE in -nice,
# appsink in -base), less what the package depends on anyway.
recommends() {
  local root=$1 deps have
  deps=$(shlibs "$root" opt/varnitel-tavlo/varnitel-tavlo-video.so | tr ',' '\n' | sed 's/^ *//')
  have=$(printf '%s\n' "$control" | sed -n 's/^Depends: //p' | tr ',' '\n' | sed 's/^ *//; s/ .*//')
  deps=$(printf '%s\n' "$deps" | while read -r d; do grep -qxF "${d%% *}" <<<"$have" || echo "$d"; done | paste -sd, - |
         sed 's/,/, /g')
  # mosquitto: the broker of the shared connection, run only while a printer is shared.
  echo "Recommends: $deps, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, mosquitto"
}

# build_deb ROOT NAME: writes DEBIAN/control from $control (the fields after Architecture) and
# builds OUT/NAME_VERSION_ARCH.deb.
build_deb() {
  local root=$1 name=$2 deb
  {
    printf 'Package: %s\nVersion: %s\nArchitecture: %s\n' "$name" "$version" "$arch"
    printf 'Maintainer: %s\nSection: net\nPriority: optional\n' "${TAVLO_MAINTAINER:-Varnitel Hub <root@localhost>}"
    printf 'Installed-Size: %s\n' "$(du -sk --exclude=DEBIAN "$root" | cut -f1)"
    printf '%s\n' "$control"
  } > "$root/DEBIAN/control"
  deb="$out/${name}_${version}_${arch}.deb"
  dpkg-deb --root-owner-group -Z"${TAVLO_DEB_COMPRESSION:-xz}" --build "$root" "$deb" >/dev/null
  echo "$deb"
}

# The service edition.
root=$stage/service
put "$bin" "$root/opt/varnitel-tavlo/varnitel-tavlo" 0755
put "$video" "$root/opt/varnitel-tavlo/varnitel-tavlo-video.so" 0644
[[ -f $share ]] && put "$share" "$root/opt/varnitel-tavlo/varnitel-tavlo-share.so" 0644
install -D -m0644 packaging/varnitel-tavlo.service "$root/lib/systemd/system/varnitel-tavlo.service"
install -D -m0644 README.md "$root/usr/share/doc/varnitel-tavlo/README.md"
mkdir -p "$root/DEBIAN"
for s in postinst prerm postrm; do install -m0755 "packaging/debian/$s" "$root/DEBIAN/$s"; done
control="Depends: $(shlibs "$root" opt/varnitel-tavlo/varnitel-tavlo), adduser, init-system-helpers"
control="$control
$(recommends "$root")
Description: Varnitel Hub, 3D printer hub (service edition)
 Watches Bambu Lab and Creality printers on the local network, works out the
 filament each print uses and sends the events to the phone app. Runs as the
 system service varnitel-tavlo; its panel answers on http://127.0.0.1:8765/."
build_deb "$root" varnitel-tavlo

# The desktop edition, when the module was built.
[[ -f $module && ${TAVLO_DEB_DESKTOP:-1} != 0 ]] || exit 0
root=$stage/desktop
put "$bin" "$root/opt/varnitel-tavlo/varnitel-tavlo" 0755
put "$module" "$root/opt/varnitel-tavlo/varnitel-tavlo-desktop.so" 0644
put "$video" "$root/opt/varnitel-tavlo/varnitel-tavlo-video.so" 0644
[[ -f $share ]] && put "$share" "$root/opt/varnitel-tavlo/varnitel-tavlo-share.so" 0644
install -d "$root/usr/bin"
ln -s /opt/varnitel-tavlo/varnitel-tavlo "$root/usr/bin/varnitel-tavlo"
install -D -m0644 packaging/varnitel-tavlo.desktop "$root/usr/share/applications/varnitel-tavlo.desktop"
install -D -m0644 assets/icon.png "$root/usr/share/icons/hicolor/256x256/apps/varnitel-tavlo.png"
install -D -m0644 packaging/varnitel-tavlo-autostart.desktop "$root/etc/xdg/autostart/varnitel-tavlo.desktop"
install -D -m0644 README.md "$root/usr/share/doc/varnitel-tavlo-desktop/README.md"
mkdir -p "$root/DEBIAN"
echo /etc/xdg/autostart/varnitel-tavlo.desktop > "$root/DEBIAN/conffiles"
# Each user's own hub, started at log-in; the service would hold the same panel port.
control="Depends: $(shlibs "$root" opt/varnitel-tavlo/varnitel-tavlo opt/varnitel-tavlo/varnitel-tavlo-desktop.so)"
control="$control
$(recommends "$root")
Conflicts: varnitel-tavlo
Replaces: varnitel-tavlo
Description: Varnitel Hub, 3D printer hub (desktop edition)
 Watches Bambu Lab and Creality printers on the local network, works out the
 filament each print uses and sends the events to the phone app. Runs in the
 user's session with an icon in the notification area and the panel in a
 window of its own."
build_deb "$root" varnitel-tavlo-desktop
