#!/usr/bin/env bash
# Coverage-guided fuzzing of the targets in quorvanta/assurance/fuzz_targets with
# clang-14 and libFuzzer (-fsanitize=fuzzer,address,undefined), in a build
# directory of its own (build/libfuzzer), outside the default build.
#
#   scripts/fuzz.sh SECONDS [TARGET...]
#
# Runs each target (default: all) for SECONDS, starting from its committed
# seed corpus; new inputs go to build/libfuzzer/corpus/<target> (never into
# the repository). A finding is saved under build/libfuzzer/artifacts/
# <target>/; commit it to quorvanta/assurance/fuzz_targets/corpus/<target>/ together
# with its fix, so the normal test run replays it from then on.
# Prints executions per second and coverage per target; exits 1 when any
# target found something, 2 on a usage error.
# Needs: scripts/setup.sh --tests (clang-14, libfuzzer-14-dev).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/fuzz.sh SECONDS [TARGET...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
secs=$1; shift
[[ "$secs" =~ ^[1-9][0-9]*$ ]] || usage
command -v clang++-14 >/dev/null 2>&1 || { echo "fuzz: clang++-14 not found (scripts/setup.sh --tests)" >&2; exit 2; }

src=quorvanta/assurance/fuzz_targets
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$src"/*.cc; do
    t=$(basename "$f" .cc)
    [ "$t" = replay_main ] || targets+=("$t")
  done
fi
for t in "${targets[@]}"; do
  [ -f "$src/$t.cc" ] || { echo "fuzz: no target '$t' in $src" >&2; exit 2; }
done

build=build/libfuzzer
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DQV_SANITIZE=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF -DQV_FUZZ_LIBFUZZER=ON \
  "${launcher[@]}" >/dev/null
jobs=$(nproc 2>/dev/null || echo 2)
cmake --build "$build" -j"$jobs" --target $(printf 'fuzz-%s ' "${targets[@]}")

found=0
summary=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t/"
  log="$build/logs/$t.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  echo "fuzz: $t for ${secs}s"
  status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/quorvanta/assurance/fuzz_targets/fuzz-$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$artifacts" \
    "$work" "$src/corpus/$t" >"$log" 2>&1 || status=$?
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  execs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  rate=$(echo "$last" | sed -n 's/.*exec\/s: \([0-9]*\).*/\1/p')
  cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  if [ "$status" -ne 0 ]; then
    found=1
    summary+=("$t: FINDING (exit $status), see $log and $artifacts")
  else
    summary+=("$t: ok, ${execs:-?} runs, ${rate:-?} exec/s, cov ${cov:-?}, ft ${ft:-?}")
  fi
done
printf '%s\n' "${summary[@]}"
exit "$found"
