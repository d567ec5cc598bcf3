#!/usr/bin/env bash
# Makes this amd64 Debian 12 machine able to build the hub for arm64: Debian's multiarch cross
# toolchain (crossbuild-essential-arm64), the :arm64 -dev packages of the libraries the service
# edition uses, and qemu-user-static to run the result. Safe to run again: it only asks apt when
# something is missing.
#
# A few -dev packages are not "Multi-Arch: same" (libsimdjson-dev, libgstreamer-plugins-base1.0-dev,
# libgcrypt20-dev, libgpg-error-dev) or depend on one (libgstreamer-plugins-bad1.0-dev,
# libsecret-1-dev): installing their :arm64 build would remove the amd64 one. Those are downloaded
# and unpacked into $TAVLO_CROSS_DIR/root (the toolchain's TAVLO_CROSS_OVERLAY) instead; their
# runtime libraries are installed as :arm64 packages as usual.
set -euo pipefail
cross=${TAVLO_CROSS_DIR:-/var/cache/varnitel-tavlo-cross/arm64}
triplet=aarch64-linux-gnu

tools=(crossbuild-essential-arm64 qemu-user-static dpkg-dev pkg-config)
multiarch=(
  libboost1.81-dev libboost-system1.81-dev libssl-dev libcurl4-openssl-dev libre2-dev libmosquitto-dev
  libzip-dev libpugixml-dev libqrencode-dev libturbojpeg0-dev libgstreamer1.0-dev libglib2.0-dev liborc-0.4-dev
  libsecret-1-0 libsimdjson14 libgstreamer-plugins-base1.0-0 libgstreamer-plugins-bad1.0-0
)
unpacked=(
  libsimdjson-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libsecret-1-dev
  libgcrypt20-dev libgpg-error-dev
)

SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "cross: adding the arm64 architecture" >&2
  $SUDO dpkg --add-architecture arm64
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
fi
missing=()
for p in "${tools[@]}"; do installed "$p" || missing+=("$p"); done
for p in "${multiarch[@]}"; do installed "$p:arm64" || missing+=("$p:arm64"); done
if ((${#missing[@]})); then
  echo "cross: installing ${missing[*]}" >&2
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
fi

# The unpacked -dev packages, at the versions apt offers now (the runtime libraries installed
# above are of the same versions, as both come from the same archive).
want=""
for p in "${unpacked[@]}"; do
  want+="$p $(apt-cache policy "$p:arm64" | sed -n 's/^  Candidate: //p')"$'\n'
done
want=$(printf '%s' "$want")  # as $(cat) reads it back
if [[ ! -f $cross/versions || $(cat "$cross/versions") != "$want" ]]; then
  echo "cross: unpacking ${unpacked[*]} (arm64) into $cross/root" >&2
  rm -rf "$cross/root" "$cross/debs"
  mkdir -p "$cross/root" "$cross/debs"
  (cd "$cross/debs" && apt-get download -qq -o APT::Sandbox::User=root "${unpacked[@]/%/:arm64}")
  for deb in "$cross"/debs/*.deb; do dpkg-deb -x "$deb" "$cross/root"; done
  lib=$cross/root/usr/lib/$triplet
  # pkg-config files name /usr: point them at the overlay.
  sed -i -E "s#^(prefix|exec_prefix|libdir|includedir)=/usr#\1=$cross/root/usr#" "$lib"/pkgconfig/*.pc
  # Link names point at runtime libraries that live in the system's arm64 folder.
  for l in "$lib"/*.so; do
    [[ -L $l && ! -e $l ]] || continue
    target=$(readlink "$l")
    [[ -e /usr/lib/$triplet/$target ]] && ln -sf "/usr/lib/$triplet/$target" "$l"
  done
  # CMake package files check that the library file itself exists beside them.
  for f in /usr/lib/$triplet/libsimdjson.so.*; do ln -sf "$f" "$lib/"; done
  printf '%s' "$want" > "$cross/versions"
fi
