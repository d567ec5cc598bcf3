#!/bin/bash
# The ten-minute outage runs: the cases of tests/e2e/outage_e2e_test.cpp with the account's
# database away for TAVLO_OUTAGE_SECONDS (600 unless set), both side by side (each case has
# loopback addresses of its own): jobs ending on three printers while the database is away, and
# the same with the hub program killed (SIGKILL) in the middle of the outage and started again.
# Prints each case's counts (events caused, seen by the phone, duplicates, lost) and its result;
# the whole output of each case stays in OUT (default: a new folder under /tmp).
#
# Usage: tools/outage_runs.sh [BUILD_DIR (build/ci)] [OUT]
# Needs root (the printers' FTPS servers serve as a local user); takes about 15-20 minutes,
# since after a long outage the hub waits up to 5 minutes between tries.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/ci}
out=${2:-$(mktemp -d /tmp/outage-runs-XXXXXX)}
program=$build/tests/outage_e2e_test
[ -x "$program" ] || { echo "no $program: cmake --build --preset ci --target outage_e2e_test varnitel-tavlo" >&2; exit 2; }
export TAVLO_OUTAGE_SECONDS=${TAVLO_OUTAGE_SECONDS:-600}
export TAVLO_BIN=${TAVLO_BIN:-$build/src/varnitel-tavlo}
echo "outage of $TAVLO_OUTAGE_SECONDS s; output in $out"
pids=()
for filter in 'Outage.JobsEnding*' 'Outage.HubKilled*'; do
  name=${filter#Outage.}
  name=${name%\*}
  "$program" --gtest_filter="$filter" > "$out/$name.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for log in "$out"/*.log; do
  echo "== $(basename "$log" .log)"
  grep -E '^outage|^\[ *(OK|FAILED) *\]|Failure' "$log"
done
exit $status
