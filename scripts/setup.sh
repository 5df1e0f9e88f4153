#!/usr/bin/env bash
# Brings a fresh Debian 12 machine everything Quorvanta needs to build, test
# and serve. Idempotent and quick when everything is already there.
#   scripts/setup.sh          build and run dependencies
#   scripts/setup.sh --tests  also the test-only tools (node packages, wrk, curl,
#                             clang-format, a PostgreSQL server for the fleet
#                             replay-store tests, pybind11 and the Python
#                             headers for the Python module and pytest for
#                             its tests)
#   scripts/setup.sh --packaging  also the Debian package checkers (lintian,
#                             hardening-check from devscripts) that
#                             scripts/package_check.sh runs when present
# The two flags combine.
set -euo pipefail
cd "$(dirname "$0")/.."

want_tests=0
want_packaging=0
for arg in "$@"; do
  case "$arg" in
    --tests) want_tests=1 ;;
    --packaging) want_packaging=1 ;;
    *) echo "usage: scripts/setup.sh [--tests] [--packaging]" >&2; exit 2 ;;
  esac
done

# scdoc builds the man pages that installing and packaging include;
# dpkg-dev gives the Debian build flags and the packages' dependencies.
pkgs=(g++ cmake make pkg-config git ca-certificates scdoc dpkg-dev
      libssl-dev libsqlite3-dev libpq-dev
      libboost1.81-dev libboost-json1.81-dev libboost-program-options1.81-dev
      libgtest-dev libgmock-dev libbenchmark-dev nodejs npm)
if [ "$want_tests" = 1 ]; then
  pkgs+=(curl wrk postgresql-15 python3 python3-prometheus-client golang-go clang-14 libfuzzer-14-dev clang-format-14
        pybind11-dev python3-dev python3-pytest)
fi
if [ "$want_packaging" = 1 ]; then
  pkgs+=(lintian devscripts)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian's packages; accept them when present.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done
if [ "${#filtered[@]}" -gt 0 ]; then
  echo "setup: installing ${filtered[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}"
fi

# Test-only node packages (independent verifiers for the cross-implementation
# signature tests), kept inside the repository's ignored .deps folder.
if [ "$want_tests" = 1 ]; then
  nodedir=.deps/node
  if [ ! -d "$nodedir/node_modules/@noble/post-quantum" ]; then
    mkdir -p "$nodedir"
    [ -f "$nodedir/package.json" ] || echo '{"name":"quorvanta-test-deps","private":true}' > "$nodedir/package.json"
    (cd "$nodedir" && npm install --silent --no-audit --no-fund @noble/post-quantum@0.5.2) \
      || echo "setup: warning: could not install @noble/post-quantum" >&2
  fi
fi

# The independent JavaScript verifier's own dependencies, from its lock file.
if [ "$want_tests" = 1 ]; then
  jsdir=implementations/quorvanta-js
  if [ ! -d "$jsdir/node_modules/@noble/post-quantum" ]; then
    (cd "$jsdir" && npm ci --silent --no-audit --no-fund) \
      || { echo "setup: could not install $jsdir's dependencies (npm ci)" >&2; exit 1; }
  fi
fi

# The HTTP API description's checker (OpenAPI schema validator, ajv), from
# its lock file.
if [ "$want_tests" = 1 ]; then
  oadir=docs/openapi-check
  if [ ! -d "$oadir/node_modules/@seriousme/openapi-schema-validator" ]; then
    (cd "$oadir" && npm ci --silent --no-audit --no-fund) \
      || { echo "setup: could not install $oadir's dependencies (npm ci)" >&2; exit 1; }
  fi
fi
