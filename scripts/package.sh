#!/usr/bin/env bash
# Builds the service edition's Debian package: the hub at /opt/varnitel-tavlo, a systemd unit
# running it as its own system user, and the maintainer scripts.
#   scripts/package.sh                   release build (preset "release"), package in build/package
#   scripts/package.sh BUILD_DIR [OUT]   package the program already built in BUILD_DIR
# TAVLO_DEB_COMPRESSION: dpkg-deb's compressor (default xz; the tests use gzip).
# Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-}
out=${2:-build/package}
if [[ -z $build ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target varnitel-tavlo >/dev/null
  build=build/release
fi
bin=$build/src/varnitel-tavlo
[[ -x $bin ]] || { echo "package: no program at $bin" >&2; exit 1; }

version=$(sed -n 's/^project(varnitel_tavlo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root

# Installed without its debug sections, as Debian packages ship programs.
install -d "$root/opt/varnitel-tavlo"
strip --strip-debug -o "$root/opt/varnitel-tavlo/varnitel-tavlo" "$bin"
chmod 0755 "$root/opt/varnitel-tavlo/varnitel-tavlo"
install -D -m0644 packaging/varnitel-tavlo.service "$root/lib/systemd/system/varnitel-tavlo.service"
install -D -m0644 README.md "$root/usr/share/doc/varnitel-tavlo/README.md"
mkdir -p "$root/DEBIAN"
for s in postinst prerm postrm; do install -m0755 "packaging/debian/$s" "$root/DEBIAN/$s"; done

# The runtime libraries the program links, as Debian package dependencies.
mkdir -p "$stage/debian"
printf 'Source: varnitel-tavlo\n\nPackage: varnitel-tavlo\nArchitecture: any\n' > "$stage/debian/control"
shlibs=$(cd "$stage" && dpkg-shlibdeps -O -eroot/opt/varnitel-tavlo/varnitel-tavlo 2>/dev/null |
         sed -n 's/^shlibs:Depends=//p')
[[ -n $shlibs ]] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

cat > "$root/DEBIAN/control" <<CONTROL
Package: varnitel-tavlo
Version: $version
Architecture: $arch
Maintainer: ${TAVLO_MAINTAINER:-Varnitel Hub <root@localhost>}
Section: net
Priority: optional
Installed-Size: $(du -sk "$root" | cut -f1)
Depends: $shlibs, adduser, init-system-helpers
Description: Varnitel Hub, 3D printer hub (service edition)
 Watches Bambu Lab and Creality printers on the local network, works out the
 filament each print uses and sends the events to the phone app. Runs as the
 system service varnitel-tavlo; its panel answers on http://127.0.0.1:8765/.
CONTROL

mkdir -p "$out"
deb="$out/varnitel-tavlo_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Z"${TAVLO_DEB_COMPRESSION:-xz}" --build "$root" "$deb" >/dev/null
echo "$deb"
