#!/usr/bin/env bash
# Builds the Debian packages the way Debian builds its own: Debian's build
# flags (dpkg-buildflags, all hardening features: stack protector,
# _FORTIFY_SOURCE, PIE, full RELRO and immediate binding), a release build
# installed under /usr, binaries stripped by CPack.
#   scripts/package.sh [build dir]     default build/package
# Leaves quorvanta-gate_*.deb, libquorvanta-dev_*.deb and, when pybind11
# is installed, python3-quorvanta_*.deb (the module built for Debian's own
# /usr/bin/python3; -DQV_BUILD_PYTHON=OFF in QV_PACKAGE_CMAKE_ARGS leaves it
# out) in the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/package}
jobs=${QV_PACKAGE_JOBS:-$(nproc)}

flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cppflags=$(flags CPPFLAGS)
# Stack clash protection and, on x86, control-flow protection: what newer
# dpkg releases add to hardening=+all, and what hardening-check asks for.
extra="-fstack-clash-protection"
case "$(dpkg-architecture -qDEB_HOST_ARCH)" in amd64 | i386) extra="$extra -fcf-protection" ;; esac
# The libraries, CMake package and pkg-config file go to the multiarch
# folder (/usr/lib/<triplet>), as Debian's own do.
# shellcheck disable=SC2086
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR="lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)" \
  -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF -DQV_BUILD_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_C_FLAGS="$cppflags $(flags CFLAGS) $extra" -DCMAKE_CXX_FLAGS="$cppflags $(flags CXXFLAGS) $extra" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DCMAKE_MODULE_LINKER_FLAGS="$(flags LDFLAGS)" ${QV_PACKAGE_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/*.deb
