#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (the fuzz preset: clang-19, ASan + UBSan) and runs each
# for SECONDS (default 60) from its seed corpus (fuzz/corpus/<target>) and dictionary
# (fuzz/<target>.dict). Prints one line per target: executions, coverage (libFuzzer's cov: and
# ft:), executions per second, crashes. A crash fails the script; its input is kept in
# fuzz/crashes/<target>/ (replay it with build/fuzz/fuzz/<target>_fuzz <file>).
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# New inputs found go to build/fuzz/corpus/<target>, kept between runs, never into the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
bash scripts/setup.sh >/dev/null

cmake --preset fuzz >/dev/null
mkdir -p build/fuzz
if ! cmake --build --preset fuzz -j"${TAVLO_FUZZ_JOBS:-$(nproc)}" >build/fuzz/build.log 2>&1; then
  grep -E "error|FAILED" build/fuzz/build.log | head -20 || tail -20 build/fuzz/build.log
  echo "fuzz: the build failed (build/fuzz/build.log)"
  exit 1
fi

# Largest input per target: big enough for the real seeds, small enough to keep each run quick.
declare -A maxLen=([slice_info]=65536 [gcode_scan]=16384 [bambu_report]=32768 [panel_request]=8192 [creality_message]=16384 [chamber_frames]=65536
             [h264_stream]=65536 [jpeg_fit]=65536 [rtsp_reply]=65536 [sdp]=16384)

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do
    n=$(basename "$f" .cpp)
    targets+=("${n%_fuzz}")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-19/bin/llvm-symbolizer}
# What the targets log (and any file the hub would keep) stays in the build folder.
export TAVLO_DATA_DIR=$PWD/build/fuzz/data
mkdir -p "$TAVLO_DATA_DIR"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
printf '%-18s %12s %8s %8s %10s  %s\n' target execs cov ft execs/s crashes
for t in "${targets[@]}"; do
  bin=build/fuzz/fuzz/${t}_fuzz
  work=build/fuzz/corpus/$t
  crashes=fuzz/crashes/$t
  mkdir -p "$work" "$crashes"
  args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$crashes/" -max_len="${maxLen[$t]:-4096}")
  [[ -f fuzz/$t.dict ]] && args+=(-dict="fuzz/$t.dict")
  log=build/fuzz/$t.log
  rc=0
  "$bin" "${args[@]}" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  execs=$(grep -oP 'stat::number_of_executed_units:\s*\K\d+' "$log" | tail -1 || true)
  persec=$(grep -oP 'exec/s: \K\d+' "$log" | tail -1 || true)
  cov=$(grep -oP ' cov: \K\d+' "$log" | tail -1 || true)
  ft=$(grep -oP ' ft: \K\d+' "$log" | tail -1 || true)
  found=$(find "$crashes" -type f | wc -l)
  printf '%-18s %12s %8s %8s %10s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${persec:-?}" "$found"
  if ((rc != 0 || found > 0)); then
    failed=1
    echo "  $t failed (exit $rc); log: $log; inputs: $crashes/"
    grep -m3 -E 'ERROR: |runtime error:|SUMMARY:' "$log" | sed 's/^/  /' || true
  fi
  rmdir "$crashes" 2>/dev/null || true
done
exit "$failed"
