#!/usr/bin/env bash
# Builds the hub and every test with AddressSanitizer + UndefinedBehaviorSanitizer (or, with
# TAVLO_TEST_PRESET=tsan, ThreadSanitizer), then runs the tests. Installs what it needs first
# (scripts/setup.sh --test).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
preset=${TAVLO_TEST_PRESET:-ci}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [[ $preset != tsan ]]; then
  exec ctest --preset "$preset" -j"$(nproc)" --timeout 600 "$@"
fi

# ThreadSanitizer: every process the tests start (the hub, its subcommands) is instrumented too,
# and a child's report would not always fail its test, so each report also goes to a file of its
# own and any file there fails the run.
reports=$PWD/build/tsan/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:log_path=$reports/report}
# TSan's shadow memory needs the smaller address-space randomisation of older kernels.
norandom=()
if [[ $(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0) -gt 28 ]]; then norandom=(setarch "$(uname -m)" -R); fi
status=0
"${norandom[@]}" ctest --preset "$preset" -j"$(nproc)" --timeout 600 "$@" || status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.*
  echo "ThreadSanitizer reports: $(ls "$reports" | wc -l) process(es), see $reports" >&2
  [[ $status -ne 0 ]] || status=1
fi
exit $status
