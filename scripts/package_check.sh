#!/usr/bin/env bash
# Uses Quorvanta the way another project and a Debian site would, and fails
# on the first step that does not work:
#   1. build the packaged release (scripts/package.sh: Debian's build flags)
#      and install it into a temporary prefix: only public headers, each
#      including only installed headers, and a man page for every program;
#      build and run examples/capability_loop against it with
#      find_package(quorvanta);
#   2. a consumer that takes the source tree through FetchContent, without
#      npm: its `all` builds no program of ours, its `cmake --install`
#      installs only its own files and its build tree holds no CPack
#      configuration of ours;
#   3. compile and run a one-file program with `pkg-config --cflags --libs`,
#      and a consumer whose own core/json.h and policy/engine.h sit beside
#      ours (through pkg-config and find_package);
#   4. check the Debian packages (quorvanta-gate, libquorvanta-dev,
#      python3-quorvanta): names, file lists, dependencies; extract
#      libquorvanta-dev alone and build the example and a pkg-config
#      program against it; install python3-quorvanta (as root, when it is
#      not installed already; otherwise from its extracted files) and run
#      the Python example with /usr/bin/python3; lintian and
#      hardening-check where they are installed (scripts/setup.sh
#      --packaging); verify the systemd unit and its exposure score
#      (at most 2.0) where systemd-analyze is present.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${QV_PACKAGE_BUILD_DIR:-build/package}
jobs=$(nproc)
work=$(mktemp -d)
py_installed=0
cleanup() {
  if [ "$py_installed" = 1 ]; then dpkg --purge python3-quorvanta >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
step() { echo "package-check: $*"; }
t0=$SECONDS
# Where scripts/package.sh puts the libraries (under the prefix).
libdir=lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)

step "building the release libraries, programs and packages in $build"
scripts/package.sh "$build" >/dev/null
t_build=$SECONDS

prefix="$work/prefix"
step "installing into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/quorvanta/core/json.h include/quorvanta/core/version.h \
         include/quorvanta/enforcement/gate.h $libdir/cmake/quorvanta/quorvantaConfig.cmake \
         $libdir/pkgconfig/quorvanta.pc bin/quorvanta-serve bin/quorvanta-init bin/quorvanta-gate \
         lib/systemd/system/quorvanta-gate.service share/man/man5/quorvanta-config.json.5.gz \
         share/doc/quorvanta-gate/copyright share/doc/libquorvanta-dev/copyright; do
  [ -e "$prefix/$f" ] || { echo "package-check: missing $f in the installed tree" >&2; exit 1; }
done
for p in "$prefix"/bin/*; do
  man="$prefix/share/man/man1/$(basename "$p").1.gz"
  [ -s "$man" ] || { echo "package-check: no man page for $(basename "$p")" >&2; exit 1; }
  gzip -dc "$man" | grep -q '^\.SH NAME' || { echo "package-check: $man is no man page" >&2; exit 1; }
done
# The command-line, process and report kits are this project's own.
for f in core/cli.h core/process.h core/report.h distribution/policy_bundle_cli.h; do
  [ ! -e "$prefix/include/quorvanta/$f" ] || { echo "package-check: internal header $f installed" >&2; exit 1; }
done
# Every installed header includes only installed headers.
find "$prefix/include/quorvanta" -name '*.h' -print0 | xargs -0 grep -ho '#include [<"]quorvanta/[^>"]*' |
  sed 's/^#include [<"]//' | sort -u > "$work/included.txt"
while read -r inc; do
  [ -e "$prefix/include/$inc" ] || { echo "package-check: an installed header includes $inc, which is not installed" >&2; exit 1; }
done < "$work/included.txt"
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

step "a FetchContent consumer of the source tree, without npm"
mkdir -p "$work/super"
cat > "$work/super/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(super LANGUAGES C CXX)
include(FetchContent)
FetchContent_Declare(quorvanta SOURCE_DIR "$root")
FetchContent_MakeAvailable(quorvanta)
add_subdirectory("$root/examples/capability_loop" capability_loop)
install(TARGETS capability_loop)
if(TARGET core_json_test OR TARGET canonical_bench)
  message(FATAL_ERROR "tests or benchmarks were configured in a subproject build")
endif()
EOF
# PQClean (for an OpenSSL without ML-DSA) from the package build's copy; a
# configure that still wanted npm would fail on the missing program.
cmake --no-warn-unused-cli -S "$work/super" -B "$work/super/build" -DCMAKE_BUILD_TYPE=Debug \
  -DQV_PQCLEAN_CACHE_DIR="$root/$build/_deps/pqclean" -DQV_NPM=/nonexistent/npm >/dev/null
cmake --build "$work/super/build" -j"$jobs" >/dev/null
"$work/super/build/capability_loop/capability_loop"
if find "$work/super/build" -type f -name 'quorvanta-*' -perm -u+x | grep -q .; then
  echo "package-check: a subproject build built programs of ours:" >&2
  find "$work/super/build" -type f -name 'quorvanta-*' -perm -u+x >&2
  exit 1
fi
if find "$work/super/build" -name 'CPack*Config.cmake' | grep -q .; then
  echo "package-check: a subproject build holds CPack files of ours" >&2
  exit 1
fi
cmake --install "$work/super/build" --prefix "$work/super-prefix" >/dev/null
(cd "$work/super-prefix" && find . -type f | sort) > "$work/super-installed.txt"
if [ "$(cat "$work/super-installed.txt")" != "./bin/capability_loop" ]; then
  echo "package-check: a subproject's install installed files of ours:" >&2
  cat "$work/super-installed.txt" >&2
  exit 1
fi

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
  $(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs quorvanta)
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
  $(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs quorvanta)
"$work/shadow-pc"
cmake -S "$work/shadow" -B "$work/shadow/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/shadow/build" -j"$jobs" >/dev/null
"$work/shadow/build/shadow"
t_use=$SECONDS

step "Debian packages"
gate_deb=$(ls "$build"/quorvanta-gate_*.deb)
dev_deb=$(ls "$build"/libquorvanta-dev_*.deb)
py_deb=$(ls "$build"/python3-quorvanta_*.deb 2>/dev/null) ||
  { echo "package-check: no python3-quorvanta package (pybind11 missing? scripts/setup.sh --tests)" >&2; exit 1; }
for deb in "$gate_deb" "$dev_deb" "$py_deb"; do
  case "$(basename "$deb")" in
    quorvanta-gate_2.65.4-1_*.deb | libquorvanta-dev_2.65.4-1_*.deb | python3-quorvanta_2.65.4-1_*.deb) ;;
    *) echo "package-check: unexpected package name $deb" >&2; exit 1 ;;
  esac
done
if ls "$build"/quorvanta_*.deb >/dev/null 2>&1; then
  echo "package-check: a package of everything was built beside the split ones" >&2; exit 1
fi
dpkg-deb -c "$gate_deb" | awk '{print $NF}' > "$work/gate-files.txt"
dpkg-deb -c "$dev_deb" | awk '{print $NF}' > "$work/dev-files.txt"
dpkg-deb -c "$py_deb" | awk '{print $NF}' > "$work/py-files.txt"
has() { grep -qx "$2" "$work/$1-files.txt" || { echo "package-check: $2 not in the $1 package" >&2; exit 1; }; }
lacks() { if grep -q "$2" "$work/$1-files.txt"; then echo "package-check: $2 in the $1 package" >&2; exit 1; fi; }
for f in ./usr/bin/quorvanta-serve ./usr/bin/quorvanta-init ./usr/bin/quorvanta-gate \
         ./usr/lib/systemd/system/quorvanta-gate.service ./usr/share/man/man1/quorvanta-serve.1.gz \
         ./usr/share/man/man5/quorvanta-config.json.5.gz ./usr/share/doc/quorvanta-gate/copyright \
         ./usr/share/doc/quorvanta-gate/changelog.Debian.gz; do has gate "$f"; done
lacks gate '^./usr/include/'; lacks gate '\.a$'
for f in ./usr/include/quorvanta/core/json.h ./usr/$libdir/cmake/quorvanta/quorvantaConfig.cmake \
         ./usr/$libdir/pkgconfig/quorvanta.pc ./usr/$libdir/libquorvanta_core.a \
         ./usr/share/doc/libquorvanta-dev/copyright ./usr/share/doc/libquorvanta-dev/changelog.Debian.gz; do
  has dev "$f"
done
lacks dev '^./usr/bin/'; lacks dev 'systemd'
# The module where Debian's python3 looks, under the name of its ABI.
pylib=/usr/lib/python3/dist-packages
py_module=$pylib/quorvanta$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
for f in ".$py_module" ".$pylib/quorvanta.pyi" ./usr/share/doc/python3-quorvanta/copyright \
         ./usr/share/doc/python3-quorvanta/changelog.Debian.gz; do has py "$f"; done
lacks py '^./usr/bin/'; lacks py '^./usr/include/'; lacks py '\.a$'
py_depends=$(dpkg-deb -f "$py_deb" Depends)
py_abi=$(/usr/bin/python3 -c 'import sys; print("%d.%d %d.%d" % (sys.version_info[:2] + (sys.version_info[0], sys.version_info[1] + 1)))')
for d in "python3 (>= ${py_abi% *}~)" "python3 (<< ${py_abi#* })" "libc6 " "libssl3 " "libstdc++6 "; do
  case "$py_depends" in *"$d"*) ;; *) echo "package-check: python3-quorvanta does not depend on $d: $py_depends" >&2; exit 1 ;; esac
done
dpkg-deb -f "$gate_deb" Depends | grep -q 'libboost-json' || { echo "package-check: the gate declares no runtime dependencies" >&2; exit 1; }
for d in libssl-dev libsqlite3-dev libpq-dev libboost-json1.81-dev; do
  dpkg-deb -f "$dev_deb" Depends | grep -q "$d" || { echo "package-check: libquorvanta-dev does not depend on $d" >&2; exit 1; }
done

# The development package alone (its dependencies are this machine's).
dpkg-deb -x "$dev_deb" "$work/devroot"
cmake -S examples/capability_loop -B "$work/ex-deb" -DCMAKE_PREFIX_PATH="$work/devroot/usr" >/dev/null
cmake --build "$work/ex-deb" -j"$jobs" >/dev/null
"$work/ex-deb/capability_loop"
# shellcheck disable=SC2046
g++ -std=c++20 "$work/one.cc" -o "$work/one-deb" \
  $(PKG_CONFIG_PATH="$work/devroot/usr/$libdir/pkgconfig" pkg-config --cflags --libs quorvanta)
"$work/one-deb"

# The Python package installed (or, where this shell cannot install it or
# it is installed already, extracted) and used by Debian's python3: a
# capability issued, verified, refused on replay, and a receipt chain.
t_py=$SECONDS
if [ "$(id -u)" -eq 0 ] && ! dpkg-query -W -f='${Status}' python3-quorvanta 2>/dev/null | grep -q installed; then
  py_installed=1
  dpkg -i "$py_deb" >/dev/null
  py_path=()
  py_where=$py_module
else
  dpkg-deb -x "$py_deb" "$work/pyroot"
  py_path=(env PYTHONPATH="$work/pyroot$pylib")
  py_where=$work/pyroot$py_module
fi
(cd "$work" && "${py_path[@]}" /usr/bin/python3 -s -c '
import pathlib, sys, quorvanta
where = pathlib.Path(quorvanta.__file__)
if str(where) != sys.argv[1] or not where.with_name("quorvanta.pyi").is_file():
    sys.exit("package-check: quorvanta imported from %s, without its stub beside it" % where)
' "$py_where")
(cd "$work" && "${py_path[@]}" /usr/bin/python3 -s "$root/examples/python/capability_loop.py") >/dev/null
if [ "$py_installed" = 1 ]; then
  dpkg --purge python3-quorvanta >/dev/null
  py_installed=0
fi
step "python3-quorvanta: imported and used with /usr/bin/python3 ($((SECONDS - t_py)) s)"

if command -v lintian >/dev/null 2>&1; then
  t_lint=$SECONDS
  if ! lintian --fail-on error,warning "$gate_deb" "$dev_deb" "$py_deb" > "$work/lintian.txt" 2>&1; then
    cat "$work/lintian.txt" >&2
    echo "package-check: lintian found errors or warnings" >&2
    exit 1
  fi
  step "lintian: no errors, no warnings ($((SECONDS - t_lint)) s)"
else
  step "lintian not installed (scripts/setup.sh --packaging): skipped"
fi
dpkg-deb -x "$gate_deb" "$work/gateroot"
dpkg-deb -x "$py_deb" "$work/pyroot"
if command -v hardening-check >/dev/null 2>&1; then
  # Control-flow protection cannot be proven on Debian 12: its C start
  # files (crt1.o, crti.o) carry no CET property, so no program linked
  # there has one, whatever its own objects were compiled with.
  if ! hardening-check --nocfprotection "$work"/gateroot/usr/bin/* "$work/pyroot$py_module" > "$work/hardening.txt" 2>&1; then
    cat "$work/hardening.txt" >&2
    echo "package-check: hardening-check failed" >&2
    exit 1
  fi
  step "hardening-check: every program and the Python module pass"
else
  step "hardening-check not installed (scripts/setup.sh --packaging): skipped"
fi

if command -v systemd-analyze >/dev/null 2>&1; then
  # Verified against the extracted root, where the unit's program exists.
  mkdir -p "$work/unitcheck"
  sed "s|ExecStart=/usr/bin/|ExecStart=$work/gateroot/usr/bin/|" \
    "$work/gateroot/usr/lib/systemd/system/quorvanta-gate.service" > "$work/unitcheck/quorvanta-gate.service"
  if ! SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$work/unitcheck/quorvanta-gate.service" \
      > "$work/unit-verify.txt" 2>&1; then
    cat "$work/unit-verify.txt" >&2
    echo "package-check: systemd-analyze verify failed" >&2
    exit 1
  fi
  systemd-analyze security --offline=yes --no-pager "$work/unitcheck/quorvanta-gate.service" \
    > "$work/unit-security.txt" 2>&1 || true
  exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/unit-security.txt")
  if [ -z "$exposure" ] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
    cat "$work/unit-security.txt" >&2
    echo "package-check: the unit's exposure ${exposure:-?} is above 2.0" >&2
    exit 1
  fi
  step "systemd unit verified, exposure $exposure"
fi
echo "package-check: passed (build and package $((t_build - t0)) s, install and use $((t_use - t_build)) s, packages $((SECONDS - t_use)) s)"
