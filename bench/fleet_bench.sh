#!/bin/bash
# A fleet of Bambu Lab printers watched by the real program, and by the least a Python watcher must
# do, one after the other in the same run. 100 printers (127.0.20.1-100) behind ONE mosquitto TLS
# broker; one publisher sends each printer's real 5 KB report once a second (moving mc_percent and
# sequence_id). Prints, for each run and as medians over the runs: the hub's CPU (% of one core),
# the Python watcher's CPU, their ratio, and the hub's memory per printer (RSS with N printers
# minus RSS with none, divided by N). CPU is the run time of the process's threads (schedstat) over
# a steady window after a warm-up. The publisher and the broker are never counted. Each process's
# wake-ups per second are printed beside its CPU: on a virtual machine a wake-up from idle costs
# far more than reading a report.
# --kind creality: 100 Creality printers (127.0.21.1-100) on their WebSocket, served by
# tools/creality_sim.py (--sims processes) running an endless job (1 push/s each), watched by the
# program and by bench/fleet_watcher_creality.py; the simulators are never counted.
#
# Usage: bench/fleet_bench.sh [--kind bambu|creality] [--runs 3] [--count 100] [--warmup 10]
#                             [--window 30] [--sims 4] [--hub build/release/src/varnitel-tavlo]
#                             [--perf OUT.txt] [--against OTHER_PROGRAM] [--report FILE|h2d|x1c4]
# --report: the report each printer sends (the X1's 5 KB report by default); h2d: an H2D-size
# report (10.7 KB, two filament units of four slots), x1c4: the X1's report with four filament
# units (11 KB), both made from the X1's by bench/bambu_report_variants.py.
# --against: compares two builds of the program instead: OTHER_PROGRAM and --hub watch the same
# printers at the same time (each with its own clients), measured over the same window, --runs
# times. Windows of one build alone swing by more than a third on a shared virtual machine; side by
# side, both builds meet the same swings. Prints each run and both medians.
# --perf: after the runs, records the hub under the same load with `perf record -g` and writes the
# report's top entries to OUT.txt (999 samples/s; PERF_FREQ=N in the environment for more).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
kind=bambu runs=3 count=100 warmup=10 window=30 perfOut="" sims=4 against=""
hub="$root/build/release/src/varnitel-tavlo"
report=/work/shared/fixtures/bambu-mqtt/bambuboard_X1_mercury_RUNNING_compact.json
report_source=$report
while [ $# -gt 0 ]; do
  case "$1" in
    --kind) kind=$2; shift 2;;
    --sims) sims=$2; shift 2;;
    --runs) runs=$2; shift 2;;
    --count) count=$2; shift 2;;
    --warmup) warmup=$2; shift 2;;
    --window) window=$2; shift 2;;
    --hub) hub=$2; shift 2;;
    --perf) perfOut=$2; shift 2;;
    --against) against=$2; shift 2;;
    --report) report=$2; shift 2;;
    *) echo "unknown option $1" >&2; exit 2;;
  esac
done
case "$kind" in bambu|creality) ;; *) echo "unknown kind $kind" >&2; exit 2;; esac
variant=""
case "$report" in h2d) variant=h2d_two_units.json;; x1c4) variant=x1c_four_units.json;; esac
[ -x "$hub" ] || { echo "no program at $hub (cmake --build --preset release --target varnitel-tavlo)" >&2; exit 2; }
py=/usr/bin/python3
code=13572468
prefix=01P00AFLEET
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
if [ -n "$variant" ]; then
  /usr/bin/python3 "$here/bambu_report_variants.py" "$tmp/reports" "$report_source" >/dev/null
  report=$tmp/reports/$variant
fi

net=127.0.20
[ "$kind" = creality ] && net=127.0.21
ips=()
for i in $(seq 1 "$count"); do ips+=("$net.$i"); done
ipList=$(IFS=,; echo "${ips[*]}")
freePort() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ulimit -n 4096

if [ "$kind" = bambu ]; then

# The broker: one process, one listener per printer address.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/key.pem" \
  -out "$tmp/cert.pem" -days 2 -subj /CN=bambu-printer 2>/dev/null
mosquitto_passwd -c -b "$tmp/passwd" bblp "$code"
{
  printf 'per_listener_settings false\nallow_anonymous false\npassword_file %s\npersistence false\n' "$tmp/passwd"
  printf 'user root\nlog_dest stderr\nlog_type error\n'
  for ip in "${ips[@]}"; do
    printf 'listener 8883 %s\ncertfile %s\nkeyfile %s\n' "$ip" "$tmp/cert.pem" "$tmp/key.pem"
  done
} >"$tmp/mosquitto.conf"
mosquitto -c "$tmp/mosquitto.conf" 2>"$tmp/broker.log" &
pids+=($!)
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.20.1/8883) 2>/dev/null && break
  sleep 0.1
done

$py "$here/fleet_publisher.py" --host 127.0.20.1 --code "$code" --count "$count" --prefix "$prefix" \
  --report "$report" >"$tmp/publisher.log" 2>&1 &
pids+=($!)
else
  # The simulated printers, split over several processes so that none of them is the bottleneck.
  per=$(( (count + sims - 1) / sims ))
  for first in $(seq 1 "$per" "$count"); do
    n=$(( count - first + 1 < per ? count - first + 1 : per ))
    log="$tmp/sim$first.log"
    : >"$log"
    $py "$root/tools/creality_sim.py" --first "$net.$first" --count "$n" --control "$(freePort)" \
      --printing --tick 1 --quiet >"$log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do grep -q '^ready' "$log" && break; sleep 0.1; done
    grep -q '^ready' "$log" || { echo "simulator for $net.$first did not start" >&2; cat "$log" >&2; exit 1; }
  done
fi

rssKB() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# The run time (ns) of PID's threads and how often they were put on a CPU, from schedstat: exact
# where /proc/PID/stat counts whole 4 ms scheduler ticks (a process at 0.5% gets about 40 in 30 s, so
# those figures swing by a sixth from sampling alone). Each time put on a CPU is a wake-up here.
schedOf() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{t += $1; s += $3} END {printf "%d %d\n", t, s}'; }
# CPU of PID over the window, as % of one core (two decimals), and its wake-ups per second.
cpuOver() {
  local ta sa tb sb
  read -r ta sa < <(schedOf "$1"); sleep "$window"; read -r tb sb < <(schedOf "$1")
  awk -v d=$((tb - ta)) -v w="$window" -v s=$((sb - sa)) 'BEGIN {printf "%.2f %.1f\n", 100 * d / 1e9 / w, s / w}'
}

# The development printer list of the program.
printerList() {
  local n=$1 out="[" sep=""
  for i in $(seq 1 "$n"); do
    if [ "$kind" = bambu ]; then
      out+="$sep{\"id\":\"fleet-$i\",\"customName\":\"Fleet $i\",\"networkType\":\"Bambu Lab (MQTT)\",\"isInFarm\":true,"
      out+="\"isMonitored\":true,\"ipAddress\":\"$net.$i\",\"accessCode\":\"$code\",\"serialNumber\":\"$(printf '%s%03d' "$prefix" "$i")\"}"
    else
      out+="$sep{\"id\":\"fleet-$i\",\"customName\":\"Fleet $i\",\"networkType\":\"Creality (K1, K1 Max, Ender-3 V3)\","
      out+="\"isInFarm\":true,\"isMonitored\":true,\"ipAddress\":\"$net.$i\"}"
    fi
    sep=","
  done
  echo "$out]"
}

startHub() {
  local n=$1 dir="$tmp/hub$1${2:-}"
  rm -rf "$dir"; mkdir -p "$dir"
  printerList "$n" >"$dir/printers.json"
  local port
  port=$(freePort)
  echo "{\"panelHost\":\"127.0.0.1\",\"panelPort\":$port}" >"$dir/settings.json"
  env -u DBUS_SESSION_BUS_ADDRESS TAVLO_DATA_DIR="$dir" TAVLO_DEV_PRINTERS_JSON="$dir/printers.json" \
    "$hub" -no-tray >"$dir/out.log" 2>&1 &
  hubPid=$!
  pids+=($hubPid)
}
stopPid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

median() { sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else printf "%.2f\n", (a[NR/2]+a[NR/2+1])/2}'; }

if [ "$kind" = bambu ]; then
  connectedLine="Bambu bağlandı"
  echo "fleet: $count Bambu Lab printers, 1 report/s each ($(wc -c <"$report") bytes), warm-up ${warmup}s, window ${window}s, $runs runs"
else
  connectedLine="Creality bağlandı"
  echo "fleet: $count Creality printers over $sims simulator processes, printing (1 push/s each), warm-up ${warmup}s, window ${window}s, $runs runs"
fi
startWatcher() {
  if [ "$kind" = bambu ]; then
    $py "$here/fleet_watcher.py" --code "$code" --prefix "$prefix" --ips "$ipList" >"$tmp/watcher.log" 2>&1 &
  else
    $py "$here/fleet_watcher_creality.py" --ips "$ipList" >"$tmp/watcher.log" 2>&1 &
  fi
  wpid=$!
  pids+=($wpid)
}
echo "load before: $(uptime)"
if [ -n "$against" ]; then
  [ -x "$against" ] || { echo "no program at $against" >&2; exit 2; }
  this=$hub olds=() news=()
  for r in $(seq 1 "$runs"); do
    hub=$against; startHub "$count" a; oldPid=$hubPid
    hub=$this; startHub "$count" b; newPid=$hubPid
    sleep "$warmup"
    cpuOver "$oldPid" >"$tmp/cpu.a" &
    measuring=$!
    cpuOver "$newPid" >"$tmp/cpu.b"
    wait "$measuring"
    read -r ca wa <"$tmp/cpu.a"; read -r cb wb <"$tmp/cpu.b"
    echo "run $r: $against ${ca}% (${wa} wake-ups/s, RSS $(rssKB "$oldPid") KB) | $this ${cb}% (${wb} wake-ups/s, RSS $(rssKB "$newPid") KB)"
    stopPid "$oldPid"; stopPid "$newPid"
    olds+=("$ca") news+=("$cb")
  done
  echo "median: $against $(printf '%s\n' "${olds[@]}" | median)% | $this $(printf '%s\n' "${news[@]}" | median)% of one core"
  exit 0
fi
hubs=() pys=() ratios=() kbs=()
for r in $(seq 1 "$runs"); do
  startHub 0
  sleep "$warmup"
  rss0=$(rssKB "$hubPid")
  stopPid "$hubPid"

  startHub "$count"
  sleep "$warmup"
  up=$(grep -c "$connectedLine" "$tmp/hub$count/tavlo.log" 2>/dev/null || true)
  read -r hubCpu hubWakes < <(cpuOver "$hubPid")
  rssN=$(rssKB "$hubPid")
  stopPid "$hubPid"

  startWatcher
  sleep "$warmup"
  pyUp=""
  [ "$kind" = creality ] && pyUp=$(grep -c '^connected' "$tmp/watcher.log" || true)
  read -r pyCpu pyWakes < <(cpuOver "$wpid")
  pyRss=$(rssKB "$wpid")
  stopPid "$wpid"

  kb=$(awk -v a="$rssN" -v b="$rss0" -v n="$count" 'BEGIN {printf "%.1f", (a - b) / n}')
  ratio=$(awk -v h="$hubCpu" -v p="$pyCpu" 'BEGIN {if (h > 0) printf "%.1f", p / h; else print "inf"}')
  echo "run $r: hub ${hubCpu}% (${hubWakes} wake-ups/s, ${up}/${count} connected, RSS ${rssN} KB, empty ${rss0} KB) | python ${pyCpu}% (${pyWakes} wake-ups/s, RSS ${pyRss} KB${pyUp:+, $pyUp/$count connected}) | python/hub ${ratio}x | hub ${kb} KB/printer"
  hubs+=("$hubCpu") pys+=("$pyCpu") ratios+=("$ratio") kbs+=("$kb")
done
echo "median: hub $(printf '%s\n' "${hubs[@]}" | median)% of one core | python $(printf '%s\n' "${pys[@]}" | median)% |" \
  "python/hub $(printf '%s\n' "${ratios[@]}" | median)x | hub $(printf '%s\n' "${kbs[@]}" | median) KB/printer"
echo "load after: $(uptime)"

if [ -n "$perfOut" ]; then
  startHub "$count"
  sleep "$warmup"
  perf record -F ${PERF_FREQ:-999} -g -p "$hubPid" -o "$tmp/perf.data" -- sleep "$window" >/dev/null 2>&1
  perf report -i "$tmp/perf.data" --stdio --no-children -g none --sort symbol 2>/dev/null | grep -E '^ +[0-9]' | sed -E 's/ {2,}/ /g; s/ - - $//' | cut -c1-160 | head -40 >"$perfOut"
  stopPid "$hubPid"
  echo "perf profile (self time, top entries) in $perfOut"
fi
