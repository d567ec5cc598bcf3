#!/usr/bin/env bash
# Builds the panel guessing benchmark in a Release tree and runs it: wrong panel passwords from
# many loopback addresses, with a user logging in and a watcher reading the panel meanwhile.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release -B build/bench-release -DTAVLO_BUILD_BENCH=ON >/dev/null
cmake --build build/bench-release -j2 --target panel_guess_bench
build/bench-release/bench/panel_guess_bench
