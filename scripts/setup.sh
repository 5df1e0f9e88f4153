#!/usr/bin/env bash
# Brings a fresh Debian 12 machine everything Quorvanta needs to build, test
# and serve. Idempotent and quick when everything is already there.
#   scripts/setup.sh          build and run dependencies
#   scripts/setup.sh --tests  also the test-only tools (node packages, wrk, curl)
set -euo pipefail
cd "$(dirname "$0")/.."

want_tests=0
[ "${1:-}" = "--tests" ] && want_tests=1

pkgs=(g++ cmake make pkg-config git ca-certificates
      libssl-dev libsqlite3-dev
      libboost1.81-dev libboost-json1.81-dev libboost-program-options1.81-dev
      libgtest-dev libgmock-dev libbenchmark-dev nodejs npm)
if [ "$want_tests" = 1 ]; then
  pkgs+=(curl wrk)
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
