#!/usr/bin/env bash
# What the program costs before it does anything: `-h`, and `analyze` on a real G-code file and on
# real files concatenated to 200 MB (TAVLO_STARTUP_BENCH_MB), each timed by hyperfine and measured
# by /usr/bin/time -v (peak RSS), with the shared libraries the loader opened (LD_DEBUG=files).
# Targets for `-h`: below 30 ms and 20 MB. Given two programs (a build of another commit as the
# second), both are measured in the same run, one after the other for each command.
#   bench/startup_bench.sh [PROGRAM [OTHER_PROGRAM]]   default: build/release/src/varnitel-tavlo
set -euo pipefail
cd "$(dirname "$0")/.."
command -v hyperfine >/dev/null || apt-get -o DPkg::Lock::Timeout=900 install -y -qq hyperfine >/dev/null
progs=("${1:-build/release/src/varnitel-tavlo}")
[[ -n ${2:-} ]] && progs+=("$2")

fixtures=${TAVLO_FIXTURES:-$(realpath ../shared/fixtures 2>/dev/null || echo /work/shared/fixtures)}
small=$fixtures/gcode/local_prusaslicer2.5_MMU_wipetower_4filamentsDefined_3used.gcode
[[ -f $small ]] || small=tests/data/jobfiles/hzhao_BS2.04_A1mini_N1_1layer_TPU_weightHeader.gcode
mb=${TAVLO_STARTUP_BENCH_MB:-200}
large=/var/tmp/varnitel-startup-bench-$mb.gcode
if [[ ! -f $large ]]; then
  files=("$fixtures"/gcode/*.gcode tests/data/jobfiles/*.gcode)
  : > "$large.part"
  while (($(stat -c %s "$large.part") < mb * 1000000)); do cat "${files[@]}" >> "$large.part"; done
  mv "$large.part" "$large"
fi
echo "small: $small ($(stat -c %s "$small") bytes); large: $large ($(stat -c %s "$large") bytes)"

printf '\n%-44s %-9s %12s %12s %8s %6s\n' program command mean_ms stddev_ms rss_MB libs
for args in "-h" "analyze $small" "analyze $large"; do
  for p in "${progs[@]}"; do
    runs=30
    [[ $args == *"$large" ]] && runs=5
    json=$(mktemp)
    # shellcheck disable=SC2086
    hyperfine -N -w 3 -r "$runs" -i --export-json "$json" "$p $args" >/dev/null 2>&1
    read -r mean sd < <(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]
print("%.1f %.1f" % (r["mean"]*1000, r["stddev"]*1000))' "$json")
    # shellcheck disable=SC2086
    /usr/bin/time -v -o "$json" "$p" $args >/dev/null 2>&1 || true
    rss=$(awk '/Maximum resident/ {printf "%.1f", $NF/1024}' "$json")
    # shellcheck disable=SC2086
    rm -f "$json"
    libs=$(LD_DEBUG=files "$p" $args 2>&1 >/dev/null | grep -c 'file=.*\[0\];  needed by\|file=.*\[0\];  dynamically loaded by' || true)
    printf '%-44s %-9s %12s %12s %8s %6s\n' "$(realpath --relative-to=. "$p" | tail -c 44)" "${args%% *}$([[ $args == *"$large" ]] && echo "-${mb}M")" \
      "$mean" "$sd" "$rss" "$libs"
  done
done
