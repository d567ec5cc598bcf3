#!/usr/bin/env bash
# Builds the hub (release) and runs it; the panel is then at http://127.0.0.1:8765/.
# Extra arguments go to the hub, for example: scripts/run.sh --open
#   scripts/run.sh --demo [demo options]   the hub with simulated printers and a local account
#                                          (tools/demo.py; Ctrl-C stops everything)
set -euo pipefail
cd "$(dirname "$0")/.."
demo=0
if [[ "${1:-}" == "--demo" ]]; then
  demo=1
  shift
fi
if ((demo)); then
  # The simulated printers and the local account are the test peers.
  bash scripts/setup.sh --test
else
  bash scripts/setup.sh
fi
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
if ((demo)); then
  exec /usr/bin/python3 tools/demo.py --hub build/release/src/varnitel-tavlo "$@"
fi
exec build/release/src/varnitel-tavlo --no-tray "$@"
