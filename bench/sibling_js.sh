#!/usr/bin/env bash
# quorvanta-js verify-capability as a whole process, beside the bare start
# of the node interpreter (node -e 0), in one run. Target: at most 3 times.
#   bench/sibling_js.sh [build dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/asan}
runs=${2:-20}
writer="$build/implementations/quorvanta-sibling-artefacts"
[ -x "$writer" ] || { echo "build $writer first (tests on)" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$writer" write "$dir"
cli=implementations/quorvanta-js/src/cli.mjs
time_runs() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(( (end - start) / runs / 1000 ))
}
bare=$(time_runs node -e 0)
verify=$(time_runs node "$cli" verify-capability "$dir/capability.json" "$dir/request.json" "$dir/issuers.json")
echo "node -e 0:          ${bare} us per process"
echo "verify-capability:  ${verify} us per process"
awk -v a="$verify" -v b="$bare" 'BEGIN { printf "ratio: %.2f (target <= 3)\n", a / b }'
