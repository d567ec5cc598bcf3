#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12. Safe to run again: it only asks apt
# and npm when something is missing.
#   scripts/setup.sh          build dependencies only
#   scripts/setup.sh --test   also the test peers (brokers, servers, browser, npm tools)
#   scripts/setup.sh --windows  also the Windows edition's cross compiler, Wine and NSIS
set -euo pipefail
cd "$(dirname "$0")/.."

build_pkgs=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-all-dev libcurl4-openssl-dev libssl-dev libmosquitto-dev mosquitto-dev nlohmann-json3-dev libsimdjson-dev
  libre2-dev libzip-dev libpugixml-dev libpng-dev libturbojpeg0-dev libqrencode-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  glib-networking
  libsecret-1-dev libayatana-appindicator3-dev libwebkit2gtk-4.1-dev libgtest-dev libgmock-dev libbenchmark-dev xdg-utils
  clang-19 clang-tidy-19 clang-format-19 libclang-rt-19-dev llvm-19 zlib1g-dev
)
test_pkgs=(
  mosquitto mosquitto-clients vsftpd openssl curl python3 python3-paho-mqtt python3-websockets
  chromium fonts-dejavu-core nginx-light wrk
  gnome-keyring dbus dbus-x11 libsecret-tools
  gstreamer1.0-rtsp gir1.2-gst-rtsp-server-1.0 python3-gi gstreamer1.0-tools
  xvfb x11-utils python3-dbus gir1.2-gtk-3.0 systemd dpkg-dev patchelf
  gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0 gir1.2-gst-plugins-bad-1.0
  at-spi2-core gir1.2-atspi-2.0
)

windows_pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 nsis dpkg-dev unicode-data xdotool xvfb xauth)

want=("${build_pkgs[@]}")
[[ " $* " == *" --test "* ]] && want+=("${test_pkgs[@]}")
[[ " $* " == *" --windows "* ]] && want+=("${windows_pkgs[@]}")
# Node.js may already come from elsewhere (with its own npm); take Debian's only when absent.
if [[ " $* " == *" --test "* ]] && ! command -v npm >/dev/null; then want+=(nodejs npm); fi
# The Cloud Firestore emulator runs on Java; any Java will do, Debian's default when there is none.
if [[ " $* " == *" --test "* ]] && ! command -v java >/dev/null; then want+=(default-jre-headless); fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The tests' document database: Google's Cloud Firestore emulator, which Debian does not carry. It
# comes from Google's apt repository for the Cloud SDK, set up as Google's installation guide for
# Debian says (its signing key in a keyring of its own, named by the sources entry).
emulator=/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud_firestore_emulator
if [[ " $* " == *" --test "* && ! -x $emulator ]]; then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo
  echo "setup: the Cloud Firestore emulator is missing; installing google-cloud-cli-firestore-emulator"
  echo "setup:   from Google's Cloud SDK apt repository (https://packages.cloud.google.com/apt cloud-sdk main)"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    apt-transport-https ca-certificates gnupg curl >/dev/null
  if [[ ! -s /usr/share/keyrings/cloud.google.gpg ]]; then
    echo "setup:   adding Google's signing key as /usr/share/keyrings/cloud.google.gpg"
    curl -fsSL https://packages.cloud.google.com/apt/doc/apt-key.gpg | $SUDO gpg --dearmor -o /usr/share/keyrings/cloud.google.gpg
  fi
  if ! grep -rqs "packages.cloud.google.com/apt" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "setup:   adding /etc/apt/sources.list.d/google-cloud-sdk.list"
    echo "deb [signed-by=/usr/share/keyrings/cloud.google.gpg] https://packages.cloud.google.com/apt cloud-sdk main" |
      $SUDO tee /etc/apt/sources.list.d/google-cloud-sdk.list >/dev/null
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq google-cloud-cli-firestore-emulator >/dev/null
fi

if [[ " $* " == *" --test "* ]]; then
  # Test tools live in the project (tests/node_modules), never global.
  # Again whenever the lock file changed since the last install.
  lock=$(sha256sum tests/package-lock.json | cut -d' ' -f1)
  if [[ $(cat tests/node_modules/.tavlo-lock 2>/dev/null) != "$lock" || ! -x tests/node_modules/.bin/firebase ||
        ! -d tests/node_modules/playwright-core ]]; then
    echo "setup: installing npm test tools"
    (cd tests && npm ci --no-audit --no-fund --omit=optional --loglevel=error)
    echo "$lock" >tests/node_modules/.tavlo-lock
  fi
fi
