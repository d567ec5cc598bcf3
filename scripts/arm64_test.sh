#!/usr/bin/env bash
# The arm64 service edition (a Raspberry Pi's), run on this amd64 machine under
# qemu-aarch64-static called directly, with the :arm64 libraries multiarch installed:
#   1. "analyze" on every real job file of the fixtures prints the same JSON as the amd64 build;
#   2. the hub starts, answers its panel and watches a simulated Bambu Lab printer (mosquitto with
#      TLS and tools/bambu_sim.py on loopback, in a network namespace of its own) through a print
#      to its finished event.
#   sudo scripts/arm64_test.sh [ARM64.deb [AMD64_PROGRAM]]
# Without arguments it builds both (scripts/package.sh --arch arm64, the release preset).
# Ends with "N passed, N failed"; exit code 1 when a check failed.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "arm64_test: run as root" >&2; exit 2; }
bash scripts/setup.sh --test >&2
bash scripts/cross_arm64.sh

work=$(mktemp -d /var/tmp/varnitel-arm64.XXXXXX)
ns=tavlo-arm-$$
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

deb=${1:-}
if [[ -z $deb ]]; then
  echo "== building the arm64 package"
  deb=$(bash scripts/package.sh --arch arm64 "$work/pkg" | head -1)
fi
amd=${2:-}
if [[ -z $amd ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target varnitel-tavlo >&2
  amd=build/release/src/varnitel-tavlo
fi
dpkg-deb -x "$deb" "$work/root"
arm=$work/root/opt/varnitel-tavlo/varnitel-tavlo
qemu() { qemu-aarch64-static -L / "$@"; }

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "   ok   $*"; }
fail() { failed=$((failed + 1)); echo "   FAIL $*"; }

echo "== the package"
dpkg-deb -f "$deb" Package Version Architecture Depends | sed 's/^/   /'
echo "   $(file -b "$arm" | cut -d, -f1-2)"
echo "   $(qemu "$arm" -h 2>&1 | head -1) (qemu-aarch64-static $(qemu-aarch64-static --version | head -1 | awk '{print $3}'))"

echo "== analyze: arm64 under qemu against amd64"
fixtures=$(realpath ../shared/fixtures 2>/dev/null || echo /work/shared/fixtures)
shown=0
for f in "$fixtures"/3mf/*.3mf "$fixtures"/gcode/*.gcode tests/data/jobfiles/*.{3mf,gcode}; do
  [[ -f $f ]] || continue
  a_rc=0 b_rc=0
  a=$(qemu "$arm" analyze "$f" 2>&1) || a_rc=$?
  b=$("$amd" analyze "$f" 2>&1) || b_rc=$?
  name=$(basename "$f")
  if [[ $a == "$b" && $a_rc == "$b_rc" ]]; then
    grams=$(printf '%s' "$a" | python3 -c 'import json,sys
try: print("%s g" % json.load(sys.stdin)["totalGrams"])
except Exception: print("no JSON")' 2>/dev/null)
    ok "$name: equal (exit $a_rc, $grams)"
  else
    fail "$name: arm64 (exit $a_rc) and amd64 (exit $b_rc) differ"
    diff <(printf '%s\n' "$a") <(printf '%s\n' "$b") | head -10 | sed 's/^/        /'
  fi
  if ((shown == 0)) && [[ $a_rc == 0 && $f == *.3mf ]]; then
    shown=1
    echo "   arm64's answer for $name:"
    printf '%s\n' "$a" | sed 's/^/   | /'
  fi
done

echo "== the hub under qemu, watching a simulated Bambu Lab printer"
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
ip=127.0.0.31 code=24681357 serial=01P00A000000031
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=bambu-printer 2>/dev/null
mosquitto_passwd -c -b "$work/passwd" bblp "$code"
cat > "$work/mosquitto.conf" <<CONF
per_listener_settings false
allow_anonymous false
password_file $work/passwd
persistence false
user root
log_dest stderr
log_type error
listener 8883 $ip
certfile $work/cert.pem
keyfile $work/key.pem
CONF
start() {  # start NAME command...: in the namespace, in a process group of its own
  local name=$1
  shift
  setsid ip netns exec "$ns" "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
}
start mosquitto mosquitto -c "$work/mosquitto.conf"
start sim /usr/bin/python3 tools/bambu_sim.py --host "$ip" --code "$code" --serial "$serial" \
  --base tests/data/bambu/openbambuapi_X1_pushall_IDLE_emptytray_tray_exist_e.json
cat > "$work/printers.json" <<JSON
[{"id": "pi-printer", "customName": "Atölye X1", "isInFarm": true, "isMonitored": true,
  "networkType": "Bambu Lab (MQTT)", "ipAddress": "$ip", "accessCode": "$code", "serialNumber": "$serial"}]
JSON
mkdir -p "$work/data"
start hub env TAVLO_DATA_DIR="$work/data" TAVLO_DEV_PRINTERS_JSON="$work/printers.json" \
  VARNITEL_UPDATE_URL=http://127.0.0.1:9/m.json VARNITEL_RELAY_URL=ws://127.0.0.1:9/ DISPLAY= \
  qemu-aarch64-static -L / "$arm" -no-tray
in_ns() { ip netns exec "$ns" "$@"; }
eventually() {
  local until=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do ((SECONDS < until)) || return 1; sleep 0.5; done
}
publish() {
  in_ns mosquitto_pub -h "$ip" -p 8883 --cafile "$work/cert.pem" --insecure -u bblp -P "$code" -q 1 \
    -t "sim/$serial/control" -m "{\"report\": $1}"
}
card() { in_ns curl -sf --max-time 10 -H "X-Tavlo: 1" http://127.0.0.1:8765/api/status |
         python3 -c "import json,sys; s=json.load(sys.stdin); print(s['printers'][0].get('$1'))"; }

started=$SECONDS
if eventually 180 in_ns curl -sf --max-time 5 -o /dev/null http://127.0.0.1:8765/; then
  ok "the panel answers on 127.0.0.1:8765 ($((SECONDS - started)) s after start)"
else
  fail "the panel does not answer"
fi
if eventually 120 grep -q "$serial pushall" "$work/sim.log"; then
  ok "the hub connected to the printer's broker over TLS and asked for its full state"
else
  fail "the hub did not reach the printer"
fi
idle() { [[ $(card status) == idle ]]; }
eventually 60 idle && ok "the panel shows the printer: $(card status)" || fail "the printer's card: $(card status)"
publish '{"gcode_state":"PREPARE","subtask_name":"pi-job","task_id":"3131","gcode_file":"/data/Metadata/plate_1.gcode","mc_percent":0}'
publish '{"gcode_state":"RUNNING","mc_percent":50,"mc_remaining_time":20}'
printing() { [[ $(card status) == printing ]]; }
eventually 60 printing && ok "printing: the panel shows $(card status)" || fail "not printing: $(card status)"
publish '{"mc_percent":100,"mc_remaining_time":0}'
publish '{"gcode_state":"FINISH","mc_percent":100}'
if eventually 120 grep -q "Olay: print_finished" "$work/hub.log"; then
  ok "the finished event was raised"
else
  fail "no finished event"
fi
events() { in_ns curl -sf --max-time 10 -H "X-Tavlo: 1" http://127.0.0.1:8765/api/status |
           python3 -c "import json,sys; print(json.dumps(json.load(sys.stdin)['events'], ensure_ascii=False))"; }
if events | grep -q '"print_finished"'; then
  ok "the panel lists it"
else
  fail "the panel does not list it: $(events)"
fi
echo "   the hub's log:"
grep -vE "^\s*$" "$work/hub.log" | cut -c1-160 | sed 's/^/   | /'

echo "$passed passed, $failed failed"
((failed == 0))
