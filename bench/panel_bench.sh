#!/usr/bin/env bash
# Builds the panel benchmark in a Release tree and runs it: the panel server's GET /api/status
# with 50 printers against nginx serving the same JSON, both under wrk on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release -B build/bench-release -DTAVLO_BUILD_BENCH=ON >/dev/null
cmake --build build/bench-release -j2 --target panel_status_bench
build/bench-release/bench/panel_status_bench
