#!/usr/bin/env bash
# Sets up a fresh machine, builds in Release and serves the demo gate
# (quorvanta-gate; arguments are passed on, e.g. --dir DIR or --port N).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target quorvanta-gate quorvanta-serve quorvanta-init
exec build/release/quorvanta/service/quorvanta-gate "$@"
