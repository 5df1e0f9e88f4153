#!/usr/bin/env bash
# Load figures for the gate over loopback with wrk: GET /health, POST
# /authorize and POST /run, 2 threads and 50 connections, a few seconds
# each, against a demo gate started here. Prints requests per second and
# the /authorize to /health ratio.
#
#   bench/http_load.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
secs="${2:-5}"
serve="$build/service/quorvanta-serve"
if [ ! -x "$serve" ]; then
  echo "build $serve first (cmake --build $build --target quorvanta-serve)" >&2
  exit 1
fi
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh --tests)" >&2; exit 1; }

port="${QV_BENCH_PORT:-18770}"
work="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

"$serve" --demo --port "$port" 2>"$work/serve.log" &
pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/serve.log" 2>/dev/null && break
  sleep 0.1
done

body='{"agent":"urn:robot:delivery-1","target":"urn:space:demo:door-7","action":"open","purpose":"delivery","context":{"risk_tier":1}}'
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA

rate() {  # path [script]
  local args=(-t2 -c50 --latency)
  [ -n "${2:-}" ] && args+=(-s "$2")
  # A short unmeasured run first, so every figure starts from a warm server
  # (its connection threads and caches in place), not only the later ones.
  wrk "${args[@]}" -d1s "http://127.0.0.1:$port$1" >/dev/null 2>&1 || true
  wrk "${args[@]}" -d"${secs}s" "http://127.0.0.1:$port$1" >"$work/out" 2>&1
  local rps errors
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/out")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' "$work/out" | tr '\n' ' ')
  echo "$1 $rps ${errors:-}" >&2
  sed -n '/Latency Distribution/,/99%/p' "$work/out" >&2
  echo "$rps"
}

health=$(rate /health)
authorize=$(rate /authorize "$work/post.lua")
run=$(rate /run "$work/post.lua")
echo "GET  /health     ${health} req/s"
echo "POST /authorize  ${authorize} req/s"
echo "POST /run        ${run} req/s"
awk -v a="$authorize" -v h="$health" 'BEGIN { printf "authorize/health = %.2f\n", a / h }'
