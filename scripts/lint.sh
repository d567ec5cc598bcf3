#!/usr/bin/env bash
# One clang-tidy-19 pass over every translation unit of src/, tests/, bench/ and fuzz/:
#   - the naming rule (.clang-tidy, readability-identifier-naming; README "Source layout");
#   - Clang's lock checks (-Wthread-safety), so GUARDED_BY / REQUIRES (src/base/mutex.h) hold.
# Any finding fails. Uses the compile commands of the `lint` preset (clang-19, configure only).
#   scripts/lint.sh          check
#   scripts/lint.sh --fix    also rename what breaks the naming rule (then build and review)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset lint >/dev/null
args=(-p build/lint -j "${TAVLO_CHECK_JOBS:-$(nproc)}" -quiet
      -clang-tidy-binary clang-tidy-19 -clang-apply-replacements-binary clang-apply-replacements-19
      -extra-arg=-Wthread-safety)
[[ ${1:-} == --fix ]] && args+=(-fix)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if run-clang-tidy-19 "${args[@]}" "$PWD/(src|tests|bench|fuzz)/" >"$log" 2>&1; then
  echo "lint: naming rule and lock annotations hold"
  exit 0
fi
# Findings, and where a finding inside a header or a template was reached from.
grep -E "(error|warning):|^$PWD/[^ ]*: note: in instantiation" "$log" | sort -u || cat "$log"
echo
echo "Rule (.clang-tidy): types, public methods and public fields UpperCamelCase; free functions,"
echo "private/protected methods, locals and parameters lowerCamelCase; private/protected fields"
echo "lowerCamelCase_; constants kUpperCamelCase; other globals g_lowerCamelCase; namespaces"
echo "lower_case; macros UPPER_CASE. Fields a Mutex guards are GUARDED_BY it and touched with it"
echo "held; ...Locked() functions are REQUIRES(mu_). scripts/lint.sh --fix renames."
exit 1
