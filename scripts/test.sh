#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
# One format for every C++ file (.clang-format at the root).
git ls-files -z '*.h' '*.cc' | xargs -0 clang-format-14 --dry-run --Werror
build=${QV_TEST_BUILD_DIR:-build/asan}
# The Python module is built for, and tested with, Debian's interpreter (the
# one python3-pytest belongs to).
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The library and the package as another project and a site use them.
scripts/package_check.sh
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 900
