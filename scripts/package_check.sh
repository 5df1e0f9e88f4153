#!/usr/bin/env bash
# Uses Quorvanta the way another project would, and fails on the first step
# that does not work:
#   1. install into a temporary prefix; build and run examples/capability_loop
#      against it with find_package(quorvanta);
#   2. build the same example through add_subdirectory of the source tree;
#   3. compile and run a one-file program with `pkg-config --cflags --libs`,
#      and a consumer whose own core/json.h and policy/engine.h sit beside
#      ours (through pkg-config and find_package);
#   4. build the Debian package, check its file list, extract it into a
#      temporary root and build the example against that; verify the systemd
#      unit where systemd-analyze is present.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${QV_PACKAGE_BUILD_DIR:-build/package}
jobs=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
step() { echo "package-check: $*"; }
t0=$SECONDS

# The Python module is not part of this package.
step "building the release libraries and programs in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib \
  -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF -DQV_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
t_build=$SECONDS

prefix="$work/prefix"
step "installing into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/quorvanta/core/json.h include/quorvanta/core/version.h \
         include/quorvanta/enforcement/gate.h lib/cmake/quorvanta/quorvantaConfig.cmake \
         lib/pkgconfig/quorvanta.pc bin/quorvanta-serve bin/quorvanta-init bin/quorvanta-gate \
         lib/systemd/system/quorvanta-gate.service; do
  [ -e "$prefix/$f" ] || { echo "package-check: missing $f in the installed tree" >&2; exit 1; }
done
test_only() {
  find "$prefix/include" \( -name '*_test*.h' -o -name '*fixtures*.h' -o -name 'test_support.h' \
    -o -name '*_internal.h' -o -path '*/testkit/*' \)
}
if test_only | grep -q .; then
  echo "package-check: test-only headers were installed:" >&2
  test_only >&2
  exit 1
fi

step "example with find_package against the installed copy"
cmake -S examples/capability_loop -B "$work/ex-installed" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/ex-installed" -j"$jobs" >/dev/null
"$work/ex-installed/capability_loop"

step "example through add_subdirectory of the source tree"
mkdir -p "$work/super"
cat > "$work/super/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(super LANGUAGES C CXX)
add_subdirectory("$root" quorvanta)
add_subdirectory("$root/examples/capability_loop" capability_loop)
if(TARGET core_json_test OR TARGET canonical_bench)
  message(FATAL_ERROR "tests or benchmarks were configured in a subproject build")
endif()
EOF
cmake -S "$work/super" -B "$work/super/build" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$work/super/build" -j"$jobs" --target capability_loop >/dev/null
"$work/super/build/capability_loop/capability_loop"

step "one-file program through pkg-config"
cat > "$work/one.cc" <<'EOF'
#include <iostream>
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/version.h"
int main() {
  auto key = quorvanta::Ed25519KeyPair::generate();
  quorvanta::Object payload;
  payload["hello"] = "world";
  quorvanta::Value env(key.sign_envelope(payload));
  quorvanta::verify_envelope(env);
  std::cout << "quorvanta " << quorvanta::kVersion << " "
            << quorvanta::digest(quorvanta::Value(payload)) << "\n";
}
EOF
# shellcheck disable=SC2046
g++ -std=c++20 "$work/one.cc" -o "$work/one" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs quorvanta)
"$work/one"

step "a consumer with its own core/json.h and policy/engine.h beside ours"
mkdir -p "$work/shadow/core" "$work/shadow/policy"
cat > "$work/shadow/core/json.h" <<'EOF'
#pragma once
// The application's own JSON header: were ours to resolve to it, they would break.
#define APP_OWN_CORE_JSON 1
namespace app { inline int json_marker() { return 1; } }
EOF
cat > "$work/shadow/policy/engine.h" <<'EOF'
#pragma once
#define APP_OWN_POLICY_ENGINE 1
namespace app { inline int engine_marker() { return 2; } }
EOF
cat > "$work/shadow/main.cc" <<'EOF'
#include "core/json.h"
#include "policy/engine.h"
#include <quorvanta/core/envelope.h>
#include <quorvanta/enforcement/gate.h>
#include <quorvanta/policy/engine.h>
#include <iostream>
static_assert(APP_OWN_CORE_JSON == 1 && APP_OWN_POLICY_ENGINE == 1);
int main() {
  auto key = quorvanta::Ed25519KeyPair::generate();
  quorvanta::Object payload;
  payload["app"] = app::json_marker() + app::engine_marker();
  quorvanta::Value env(key.sign_envelope(payload));
  quorvanta::verify_envelope(env);
  std::cout << "shadowing consumer ok\n";
}
EOF
cat > "$work/shadow/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(shadow LANGUAGES CXX)
find_package(quorvanta REQUIRED)
add_executable(shadow main.cc)
target_include_directories(shadow PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(shadow PRIVATE quorvanta::enforcement)
EOF
# shellcheck disable=SC2046
g++ -std=c++20 -I"$work/shadow" "$work/shadow/main.cc" -o "$work/shadow-pc" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs quorvanta)
"$work/shadow-pc"
cmake -S "$work/shadow" -B "$work/shadow/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/shadow/build" -j"$jobs" >/dev/null
"$work/shadow/build/shadow"
t_use=$SECONDS

step "Debian package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/quorvanta_*_*.deb | head -n1)
case "$(basename "$deb")" in
  quorvanta_2.65.4_*.deb) ;;
  *) echo "package-check: unexpected package name $deb" >&2; exit 1 ;;
esac
dpkg-deb -c "$deb" > "$work/deb-files.txt"
for f in ./usr/bin/quorvanta-serve ./usr/bin/quorvanta-init ./usr/bin/quorvanta-gate \
         ./usr/include/quorvanta/core/json.h ./usr/lib/cmake/quorvanta/quorvantaConfig.cmake \
         ./usr/lib/pkgconfig/quorvanta.pc ./usr/lib/systemd/system/quorvanta-gate.service; do
  grep -q " $f\$" "$work/deb-files.txt" || { echo "package-check: $f not in $deb" >&2; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libboost-json || { echo "package-check: no runtime dependencies declared" >&2; exit 1; }
dpkg-deb -x "$deb" "$work/debroot"
cmake -S examples/capability_loop -B "$work/ex-deb" -DCMAKE_PREFIX_PATH="$work/debroot/usr" >/dev/null
cmake --build "$work/ex-deb" -j"$jobs" >/dev/null
"$work/ex-deb/capability_loop"
if command -v systemd-analyze >/dev/null 2>&1; then
  # Verified against the extracted root, where the unit's program exists.
  mkdir -p "$work/unitcheck"
  sed "s|ExecStart=/usr/bin/|ExecStart=$work/debroot/usr/bin/|" \
    "$work/debroot/usr/lib/systemd/system/quorvanta-gate.service" > "$work/unitcheck/quorvanta-gate.service"
  if ! SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$work/unitcheck/quorvanta-gate.service" \
      > "$work/unit-verify.txt" 2>&1; then
    cat "$work/unit-verify.txt" >&2
    echo "package-check: systemd-analyze verify failed" >&2
    exit 1
  fi
  step "systemd unit verified"
fi
echo "package-check: passed (build $((t_build - t0)) s, install and use $((t_use - t_build)) s, package $((SECONDS - t_use)) s)"
