#!/usr/bin/env bash
# Load figures for the gate over loopback with wrk: GET /health, GET /health
# with 2,000 idle connections held open beside it, POST /authorize and POST
# /run, 2 threads and 50 connections, a few seconds each, against a demo
# gate started here; and the raw Ed25519 signing rate of one thread (from
# envelope_bench, when it is built). Prints requests per second and the two
# ratios with their targets:
#
#   health with idle / health                          >= 0.80
#   authorize / (1 / (1/health + 1/signing rate))      >= 0.85
#
# (the second is the cost of one connection plus the one signature every
# /authorize must make).
#
#   bench/http_load.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
secs="${2:-5}"
serve="$build/quorvanta/service/quorvanta-serve"
sign_bench="$build/bench/envelope_bench"
idle_count="${QV_BENCH_IDLE:-2000}"
if [ ! -x "$serve" ]; then
  echo "build $serve first (cmake --build $build --target quorvanta-serve)" >&2
  exit 1
fi
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh --tests)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is missing (it holds the idle connections)" >&2; exit 1; }
# Room for the idle connections on both ends.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

port="${QV_BENCH_PORT:-18770}"
work="$(mktemp -d)"
pid=""
holder=""
cleanup() {
  [ -n "$holder" ] && { kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; }
  [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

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

# Holds $idle_count connections that send nothing, reopening each one the
# server closes (at its request deadline), until it is killed.
cat >"$work/idle.py" <<'PY'
import resource, selectors, socket, sys, time
port, count, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
sel = selectors.DefaultSelector()
def open_one():
    # Non-blocking: a server that stops accepting cannot stall the holder.
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    sel.register(s, selectors.EVENT_READ)
for _ in range(count):
    open_one()
open(ready, "w").close()
while True:
    for key, _ in sel.select(timeout=1.0):
        sel.unregister(key.fileobj)
        key.fileobj.close()
        try:
            open_one()
        except OSError:
            time.sleep(0.01)
PY

rate() {  # label path [script]
  local args=(-t2 -c50 --latency)
  [ -n "${3:-}" ] && args+=(-s "$3")
  # A short unmeasured run first, so every figure starts from a warm server
  # (its caches in place), not only the later ones.
  wrk "${args[@]}" -d1s "http://127.0.0.1:$port$2" >/dev/null 2>&1 || true
  wrk "${args[@]}" -d"${secs}s" "http://127.0.0.1:$port$2" >"$work/out" 2>&1
  local rps errors
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/out")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' "$work/out" | tr '\n' ' ')
  echo "$1 $rps ${errors:-}" >&2
  sed -n '/Latency Distribution/,/99%/p' "$work/out" >&2
  echo "$rps"
}

health=$(rate /health /health)

python3 "$work/idle.py" "$port" "$idle_count" "$work/idle.ready" &
holder=$!
for _ in $(seq 300); do
  [ -e "$work/idle.ready" ] && break
  sleep 0.1
done
[ -e "$work/idle.ready" ] || { echo "the idle connections could not be opened" >&2; exit 1; }
health_idle=$(rate "/health+idle" /health)
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
holder=""

# The signing rate is taken right before /authorize, so the two see the
# same machine.
sign=""
if [ -x "$sign_bench" ]; then
  # Nanoseconds per signature, one thread.
  ns=$("$sign_bench" --benchmark_filter='^BM_RawEd25519Sign$' --benchmark_format=csv \
         --benchmark_time_unit=ns 2>/dev/null | awk -F, '/BM_RawEd25519Sign/ {print $3}')
  [ -n "$ns" ] && sign=$(awk -v ns="$ns" 'BEGIN { printf "%.0f", 1e9 / ns }')
else
  echo "($sign_bench is not built: no signing rate; build the envelope_bench target)" >&2
fi
authorize=$(rate /authorize /authorize "$work/post.lua")
run=$(rate /run /run "$work/post.lua")

echo "GET  /health                       ${health} req/s"
echo "GET  /health, ${idle_count} idle connections  ${health_idle} req/s"
echo "POST /authorize                    ${authorize} req/s"
echo "POST /run                          ${run} req/s"
[ -n "$sign" ] && echo "Ed25519 signing, one thread        ${sign} sig/s"
awk -v a="$authorize" -v h="$health" 'BEGIN { printf "authorize/health = %.2f\n", a / h }'
awk -v i="$health_idle" -v h="$health" \
  'BEGIN { printf "health with idle / health = %.2f (target >= 0.80)\n", i / h }'
if [ -n "$sign" ]; then
  awk -v a="$authorize" -v h="$health" -v s="$sign" \
    'BEGIN { bound = 1 / (1 / h + 1 / s);
             printf "authorize / (1/(1/health + 1/signing)) = %.2f (bound %.0f req/s; target >= 0.85)\n", a / bound, bound }'
fi
