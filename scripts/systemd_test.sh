#!/usr/bin/env bash
# The service package under a real systemd, as a new user meets it: a minimal Debian 12 root
# (debootstrap, cached in $TAVLO_SYSTEMD_CACHE, default /var/cache/varnitel-tavlo-test) booted
# with systemd-nspawn in a network namespace of its own, the package installed with apt-get, and
# every step of its life checked: the unit, its user, its data folder, the panel, the setup code, a
# restart after kill -9, sign-in and settings kept across an upgrade from the previous version,
# remove, purge and a clean reinstall. The account is the Firebase Auth emulator
# (tests/node_modules), in the same network namespace.
#
#   sudo scripts/systemd_test.sh                 builds the amd64 package (scripts/package.sh) and an
#                                                "older" one (0.9.6) of it to upgrade from
#   sudo scripts/systemd_test.sh OLD.deb NEW.deb  uses these two
# TAVLO_SYSTEMD_BUILD=DIR packages the program already built in DIR instead (.ci/run: build/ci).
# The previous version is the same package with the version 0.9.6.
# TAVLO_SYSTEMD_BEFORE_DEB=X.deb also prints what installing X would pull in, for comparison.
# Needs the network once, for debootstrap and the packages apt-get installs in the container
# (fetched ahead, outside the container, and kept in the cache). Prints each step and ends with
# "N passed, N failed"; exit code 1 when a check failed.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "systemd_test: run as root" >&2; exit 2; }

cache=${TAVLO_SYSTEMD_CACHE:-/var/cache/varnitel-tavlo-test}
project=demo-tavlo
email=service@varnitel.test
password=service-test-$$

missing=()
for p in debootstrap systemd-container curl python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
[[ -x tests/node_modules/.bin/firebase ]] || bash scripts/setup.sh --test

work=$(mktemp -d /var/tmp/varnitel-systemd.XXXXXX)
ns=tavlo-sd-$$
nspawn_pid="" emulator_pid="" init=""
cleanup() {
  set +e
  if [[ -n $nspawn_pid ]]; then
    kill -TERM "$nspawn_pid" 2>/dev/null  # the container shuts down as on a power button
    for _ in $(seq 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 1; done
    kill -KILL "$nspawn_pid" 2>/dev/null
  fi
  [[ -n $emulator_pid ]] && kill -TERM -- "-$emulator_pid" 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the packages ----
if [[ $# -ge 2 ]]; then
  old=$(realpath "$1") new=$(realpath "$2")
else
  echo "== building the packages"
  build=${TAVLO_SYSTEMD_BUILD:-}
  if [[ -z $build ]]; then
    bash scripts/package.sh --arch amd64 "$work/new" >/dev/null
    build=build/release
  fi
  new=$(TAVLO_DEB_DESKTOP=0 bash scripts/package.sh "$build" "$work/new" | head -1)
  # The previous version: the same package with an older version number.
  mkdir -p "$work/old"
  dpkg-deb -R "$new" "$work/old/root"
  sed -i 's/^Version: .*/Version: 0.9.6/' "$work/old/root/DEBIAN/control"
  old=$work/old/varnitel-tavlo_0.9.6_amd64.deb
  dpkg-deb --root-owner-group -Zgzip --build "$work/old/root" "$old" >/dev/null
fi

# ---- the minimal Debian 12 root, made once ----
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null |
         sed -n 's#^URIs: *\(http[^ ]*/debian\)/*$#\1#p; s#^deb \(http[^ ]*/debian\)/* bookworm .*#\1#p' | head -1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
base=$cache/bookworm
if [[ ! -f $base/.complete ]]; then
  echo "== debootstrap: a minimal Debian 12 with systemd into $base ($mirror)"
  rm -rf "$base"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include=systemd,systemd-sysv bookworm "$base" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log"; exit 1; }
  echo "deb $mirror bookworm main" > "$base/etc/apt/sources.list"
  echo "varnitel-test" > "$base/etc/hostname"
  cp /etc/resolv.conf "$base/etc/resolv.conf"
  chroot "$base" apt-get update -qq
  touch "$base/.complete"
fi
# What the packages need, fetched ahead into the cached root's archive folder: the container
# itself has no network but its loopback.
mkdir -p "$base/var/lib/varnitel-test"
cp "$old" "$new" "$base/var/lib/varnitel-test/"
cp /etc/resolv.conf "$base/etc/resolv.conf"
summary() {  # what apt-get install would pull in for a package, with its recommends and without
  local with without
  with=$(chroot "$base" apt-get install --assume-no "/var/lib/varnitel-test/$(basename "$1")" 2>/dev/null |
    grep -E "newly installed|After this operation" | tr '\n' ' ' || true)
  without=$(chroot "$base" apt-get install --assume-no --no-install-recommends \
    "/var/lib/varnitel-test/$(basename "$1")" 2>/dev/null | grep -E "newly installed|After this operation" |
    tr '\n' ' ' || true)
  echo "with recommends:    $with"
  echo "without recommends: $without"
}
# The service is tried as a box without GStreamer has it (it is only recommended, for the
# Creality cameras' WebRTC video).
for deb in "$old" "$new"; do
  chroot "$base" apt-get install -y -qq --download-only --no-install-recommends \
    "/var/lib/varnitel-test/$(basename "$deb")" >/dev/null
done
echo "== what apt-get install pulls in on this minimal Debian 12"
printf '%s: %s\n' "$(basename "$new")" "$(du -h "$new" | cut -f1)"
summary "$new" | sed 's/^/   /'
if [[ -n ${TAVLO_SYSTEMD_BEFORE_DEB:-} ]]; then
  cp "$TAVLO_SYSTEMD_BEFORE_DEB" "$base/var/lib/varnitel-test/"
  printf '%s (before): %s\n' "$(basename "$TAVLO_SYSTEMD_BEFORE_DEB")" "$(du -h "$TAVLO_SYSTEMD_BEFORE_DEB" | cut -f1)"
  summary "$TAVLO_SYSTEMD_BEFORE_DEB" | sed 's/^/   /'
  rm -f "$base/var/lib/varnitel-test/$(basename "$TAVLO_SYSTEMD_BEFORE_DEB")"
fi
rm -f "$base/var/lib/varnitel-test/"*.deb

# Each run boots a fresh copy. The unit's drop-in points the account at the emulator and every
# other service at a closed port.
root=$work/root
cp -a "$base" "$root"
mkdir -p "$root/var/lib/varnitel-test" "$root/etc/systemd/system/varnitel-tavlo.service.d"
cp "$old" "$new" "$root/var/lib/varnitel-test/"
cat > "$root/etc/systemd/system/varnitel-tavlo.service.d/test.conf" <<CONF
[Service]
Environment=FIREBASE_AUTH_EMULATOR_HOST=127.0.0.1:9099 TAVLO_FIREBASE_API_KEY=AIzaSyDemoKeyForTheAuthEmulator0000000 TAVLO_FIREBASE_PROJECT_ID=$project
Environment=FIRESTORE_EMULATOR_HOST=127.0.0.1:9 VARNITEL_RELAY_URL=ws://127.0.0.1:9/ VARNITEL_UPDATE_URL=http://127.0.0.1:9/m.json VARNITEL_PAIR_URL=http://127.0.0.1:9/
CONF

ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
in_ns() { ip netns exec "$ns" "$@"; }

# ---- the account ----
cat > "$work/firebase.json" <<JSON
{"emulators": {"auth": {"host": "127.0.0.1", "port": 9099}, "ui": {"enabled": false},
 "hub": {"host": "127.0.0.1", "port": 4400}, "logging": {"host": "127.0.0.1", "port": 4500}}}
JSON
setsid ip netns exec "$ns" env TMPDIR="$work" tests/node_modules/.bin/firebase emulators:start --only auth \
  --project "$project" --config "$work/firebase.json" >"$work/emulator.log" 2>&1 &
emulator_pid=$!

# ---- boot ----
echo "== booting the container (systemd-nspawn --boot)"
# nsenter, not ip netns exec: that one mounts a fresh /sys without the cgroup hierarchy nspawn needs.
setsid nsenter --net="/run/netns/$ns" systemd-nspawn --boot --register=no --keep-unit --console=read-only -D "$root" \
  >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
# The container's init: the process below nspawn that is PID 1 in its own namespace.
for _ in $(seq 120); do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  for p in $(pgrep -P "$nspawn_pid") $(c=$(pgrep -d, -P "$nspawn_pid") && pgrep -P "$c"); do
    [[ $(awk '/^NSpid:/ {print $NF}' "/proc/$p/status" 2>/dev/null) == 1 ]] && init=$p
  done
  [[ -n $init ]] && break
  sleep 0.5
done
[[ -n $init ]] || { cat "$work/nspawn.log"; echo "systemd_test: the container did not start" >&2; exit 1; }
# The container's commands, with its own PATH and without our environment.
ct() { nsenter -t "$init" -m -u -i -n -p -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
for _ in $(seq 120); do
  state=$(ct systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 1
done
echo "   system: $state ($(ct cat /etc/debian_version), $(ct systemctl --version | head -1))"

# apt-get in the container; its output in $work/apt.log, the lines matching $1 shown.
apt_ct() {
  local show=$1
  shift
  local rc=0
  ct env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@" >"$work/apt.log" 2>&1 || rc=$?
  grep -E "$show" "$work/apt.log" | sed 's/^/   /' || true
  ((rc == 0)) || { tail -30 "$work/apt.log" | sed 's/^/   ! /'; echo "   apt-get failed ($rc)"; }
  return 0
}

passed=0 failed=0
check() {  # check "what" command...: runs the command, prints ok/FAIL
  local what=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then
    passed=$((passed + 1))
    echo "   ok   $what"
  else
    failed=$((failed + 1))
    echo "   FAIL $what"
    sed 's/^/        /' "$work/check.out" | tail -20
  fi
}
eventually() {  # eventually SECONDS command...: true once the command succeeds
  local until=$((SECONDS + $1))
  shift
  until "$@"; do ((SECONDS < until)) || return 1; sleep 1; done
}

main_pid() { ct systemctl show -p MainPID --value varnitel-tavlo.service; }
active() { [[ $(ct systemctl is-active varnitel-tavlo.service) == active ]]; }
# The panel from inside the container (no curl there: bash's own TCP).
panel_inside() {
  ct bash -c 'exec 3<>/dev/tcp/127.0.0.1/8765 && printf "GET / HTTP/1.0\r\nHost: 127.0.0.1:8765\r\n\r\n" >&3 &&
              head -c 12 <&3' | grep -Eq '^HTTP/1\.[01] 200'
}
api() {  # api METHOD PATH [JSON]: the panel's interface, from the same network namespace
  in_ns curl -sf --max-time 30 -X "$1" -H "X-Tavlo: 1" -H "Content-Type: application/json" ${3:+-d "$3"} \
    "http://127.0.0.1:8765$2"
}
status_is() {  # status_is PYTHON-EXPRESSION on the status record s
  api GET /api/status | python3 -c "import json,sys; s=json.load(sys.stdin); sys.exit(0 if ($1) else 1)"
}
runs_as_user() { [[ $(ct stat -c %U "/proc/$(main_pid)") == varnitel-tavlo ]]; }
data_dir() { [[ $(ct stat -c '%a %U' /var/lib/varnitel-tavlo) == "700 varnitel-tavlo" ]] && ct test -f /var/lib/varnitel-tavlo/settings.json; }
installed_version() { [[ $(ct dpkg-query -W -f='${Version}' varnitel-tavlo) == "$1" ]]; }
no_user() { ! ct getent passwd varnitel-tavlo && ! ct getent group varnitel-tavlo; }
no_gstreamer() {
  ! ct dpkg-query -W -f='${Status}' libgstreamer1.0-0 2>/dev/null | grep -q "ok installed" &&
    ct test -f /opt/varnitel-tavlo/varnitel-tavlo-video.so
}

eventually 240 in_ns curl -s -o /dev/null "http://127.0.0.1:9099/" || { tail -20 "$work/emulator.log"; exit 1; }
in_ns curl -s -o /dev/null -X POST -H "Content-Type: application/json" \
  -d "{\"email\":\"$email\",\"password\":\"$password\",\"returnSecureToken\":true}" \
  "http://127.0.0.1:9099/identitytoolkit.googleapis.com/v1/accounts:signUp?key=demo"

old_v=$(dpkg-deb -f "$old" Version) new_v=$(dpkg-deb -f "$new" Version)
echo "== 1. apt-get install ./$(basename "$old") (the previous version)"
apt_ct "^([0-9]+ upgraded|Setting up varnitel)" install --no-install-recommends "/var/lib/varnitel-test/$(basename "$old")"
check "the package is installed ($old_v)" installed_version "$old_v"
check "the unit is enabled and active" eventually 30 active
check "it runs as the user varnitel-tavlo" runs_as_user
check "/var/lib/varnitel-tavlo is 0700, owned by the user, with settings.json" eventually 30 data_dir
check "the panel answers on 127.0.0.1:8765 inside the container" eventually 60 panel_inside
check "no GStreamer installed, the video module beside the program" no_gstreamer
ct systemctl status --no-pager varnitel-tavlo.service 2>&1 | head -4 | sed 's/^/   | /'

echo "== 2. sign in and change a setting through the panel"
check "sign-in through the panel" eventually 30 api POST /api/login "{\"email\":\"$email\",\"password\":\"$password\"}"
check "the hub is signed in" status_is "s['signedIn'] and s['email'] == '$email'"
check "remote control switched off" api POST /api/remote '{"control": false}'
check "the switch is in the settings" ct grep -q '"disableRemoteControl": true' /var/lib/varnitel-tavlo/settings.json

echo "== 3. upgrade: apt-get install ./$(basename "$new")"
before_pid=$(main_pid)
apt_ct "^(Unpacking|Setting up) varnitel" install --no-install-recommends "/var/lib/varnitel-test/$(basename "$new")"
check "the package is upgraded ($new_v)" installed_version "$new_v"
check "the unit was restarted with the new program" eventually 30 bash -c "[[ \$(nsenter -t $init -m -p -- systemctl show -p MainPID --value varnitel-tavlo) != $before_pid ]]"
check "the panel answers again" eventually 60 panel_inside
check "still signed in after the upgrade" eventually 30 status_is "s['signedIn'] and s['email'] == '$email'"
check "the setting is kept" status_is "s['remote']['control'] is False"

echo "== 4. kill -9 of the program: systemd restarts it (Restart=on-failure)"
killed=$(main_pid)
ct bash -c "kill -9 $killed"  # bash's own kill: procps is not there without recommends
echo "   killed $killed"
restarted() { local p; p=$(main_pid); [[ $p != 0 && $p != "$killed" ]] && active; }
check "a new process runs" eventually 60 restarted
check "systemd counted the restart" bash -c "[[ \$(nsenter -t $init -m -p -- systemctl show -p NRestarts --value varnitel-tavlo) -ge 1 ]]"
ct journalctl -u varnitel-tavlo.service --no-pager -q 2>/dev/null | grep -E "Main process exited|Scheduled restart" | tail -2 | sed 's/^/   | /'
check "the panel answers after the restart" eventually 60 panel_inside

echo "== 5. the panel opened to the network: setup-code prints the code the log holds"
ct systemctl stop varnitel-tavlo.service
python3 - "$root/var/lib/varnitel-tavlo/settings.json" <<'PY'
import json, sys
path = sys.argv[1]
s = json.load(open(path))
s["panelHost"] = "0.0.0.0"
json.dump(s, open(path, "w"), indent=2)
PY
ct systemctl start varnitel-tavlo.service
check "the panel answers on 0.0.0.0:8765" eventually 60 panel_inside
code=$(ct /opt/varnitel-tavlo/varnitel-tavlo setup-code)
echo "   setup-code: $code"
check "setup-code prints a six-digit code" bash -c "[[ '$code' =~ ^[0-9]{6}\$ ]]"
check "the same code is in the journal" eventually 30 bash -c \
  "nsenter -t $init -m -p -- journalctl -u varnitel-tavlo.service --no-pager -q | grep -q 'Panel kurulum kodu: $code'"

echo "== 6. apt-get remove: stops the service, keeps the data"
apt_ct "^Removing" remove varnitel-tavlo
check "the unit is no longer active" bash -c "! nsenter -t $init -m -p -- systemctl is-active -q varnitel-tavlo.service"
check "no process left" bash -c "[[ \$(nsenter -t $init -m -p -- systemctl show -p MainPID --value varnitel-tavlo) == 0 ]]"
check "the settings are kept" ct grep -q '"email": "'"$email"'"' /var/lib/varnitel-tavlo/settings.json
check "the sign-in is kept" ct test -s /var/lib/varnitel-tavlo/secret_firebase_refresh_token
check "the user is kept" ct getent passwd varnitel-tavlo

echo "== 7. apt-get purge: removes data, user and group"
apt_ct "^Purging" purge varnitel-tavlo
check "/var/lib/varnitel-tavlo is gone" bash -c "! nsenter -t $init -m -- test -e /var/lib/varnitel-tavlo"
check "the user and group are gone" no_user

echo "== 8. reinstall after purge starts clean"
apt_ct "^Setting up varnitel" install --no-install-recommends "/var/lib/varnitel-test/$(basename "$new")"
check "the unit is active" eventually 30 active
check "it runs as the user varnitel-tavlo" runs_as_user
check "/var/lib/varnitel-tavlo is 0700, owned by the user, with settings.json" eventually 30 data_dir
check "the panel answers" eventually 60 panel_inside
check "not signed in" status_is "not s['signedIn']"
check "default settings" bash -c "! nsenter -t $init -m -- grep -qE 'disableRemoteControl|0\\.0\\.0\\.0|$email' /var/lib/varnitel-tavlo/settings.json"

echo "$passed passed, $failed failed"
((failed == 0))
