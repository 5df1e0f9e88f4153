#!/usr/bin/env bash
# Builds the benchmarks in Release and runs every one of them. Extra
# arguments go to each benchmark (e.g. --benchmark_filter=Gatekeeper).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${QV_BENCH_BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
