#!/usr/bin/env bash
# Builds the hub (release) and runs it; the panel is then at http://127.0.0.1:8765/.
# Extra arguments go to the hub, for example: scripts/run.sh --open
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
exec build/release/src/varnitel-tavlo --no-tray "$@"
