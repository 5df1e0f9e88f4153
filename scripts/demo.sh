#!/usr/bin/env bash
# Sets up, builds and serves the demo gate.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
if [ -x build/release/service/quorvanta-gate ]; then
  exec build/release/service/quorvanta-gate "$@"
fi
echo "built; the gate executable is not part of this build yet"
