#!/usr/bin/env bash
# A soak run of the real hub (release build): 50 simulated printers on a fast timeline with
# faults injected (broker restarts, failing document writes, relay drops, a printer simulator
# killed, a camera going silent); prints the events' and the hub's figures with PASS/FAIL lines
# and exits non-zero when a target fails. Report, samples and logs: build/soak/<time>/.
#   scripts/soak.sh [MINUTES]   (default 30; needs root, as the demo does)
# SOAK_JOBS sets the build's parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-30}"
if ! [[ "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "usage: scripts/soak.sh [MINUTES]" >&2
  exit 2
fi
# The simulated printers and the local account are the test peers.
bash scripts/setup.sh --test
cmake --preset release >/dev/null
nice -n 10 cmake --build --preset release --target varnitel-tavlo -j"${SOAK_JOBS:-$(nproc)}"
out="build/soak/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out"
exec /usr/bin/python3 tools/soak.py --hub build/release/src/varnitel-tavlo --out "$out" --minutes "$minutes"
