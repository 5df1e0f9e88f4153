#!/usr/bin/env bash
# Load figures for the gate over loopback with wrk: GET /health, GET /health
# with 2,000 idle connections held open beside it, POST /authorize and POST
# /run, 2 threads and 50 connections, a few seconds each, against a demo
# gate started here; and the raw Ed25519 signing rate of one thread (from
# envelope_bench, when it is built). Prints requests per second and the two
# ratios with their targets:
#
#   health with idle / health                          >= 0.80
#   authorize / (1 / (1/health + 1/signing rate))      >= 0.90
#
# (the second is the cost of one connection plus the one signature every
# /authorize must make). Then POST /authorize over TLS with client
# certificates against plain HTTP, through bench/tls_load (see the end):
#
#   authorize over TLS, resumed sessions / plain       >= 0.70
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
    # From another loopback address: idle clients are other peers than the
    # one measuring, so the per-client connection cap does not apply to both.
    s.bind(("127.0.0.2", 0))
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
             printf "authorize / (1/(1/health + 1/signing)) = %.2f (bound %.0f req/s; target >= 0.90)\n", a / bound, bound }'
fi

# TLS: POST /authorize through the same small load client (bench/tls_load,
# one request per connection like every client of the gate) against two
# deployments that differ only in TLS: plain HTTP, and HTTPS with client
# certificates (client_auth "certificate", the robot's certificate, role
# agent). Over TLS once with a full handshake per connection and once
# offering the previous connection's session (resumption). Target:
#
#   authorize over TLS, resumed / plain authorize       >= 0.70
#
# The handshake's cost is the extra time per request against plain.
tls_load="$build/bench/tls_load"
if [ ! -x "$tls_load" ]; then
  echo "($tls_load is not built: no TLS figures; build the tls_load target)" >&2
  exit 0
fi
command -v openssl >/dev/null || { echo "(openssl is missing: no TLS figures)" >&2; exit 0; }
init="$build/quorvanta/service/quorvanta-init"
pki="$work/pki"
mkdir -p "$pki"
(
  cd "$pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
    -out ca.crt -days 2 -subj "/CN=bench CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n' >gate.ext
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout gate.key \
    -out gate.csr -subj "/CN=127.0.0.1"
  openssl x509 -req -in gate.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
    -extfile gate.ext -out gate.crt
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\nsubjectAltName=URI:urn:robot:delivery-1\n' >robot.ext
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout robot.key \
    -out robot.csr -subj "/CN=delivery-1"
  openssl x509 -req -in robot.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
    -extfile robot.ext -out robot.crt
  chmod 600 ./*.key
) >/dev/null 2>&1
plain_port=$((port + 1))
tls_port=$((port + 2))
gates=()
for kind in plain tls; do
  d="$work/deploy-$kind"
  "$init" --dir "$d" >/dev/null
  python3 - "$d/config.json" "$kind" "$pki" <<'PY'
import json, sys
path, kind, pki = sys.argv[1:4]
config = json.load(open(path))
if kind == "tls":
    config.update({"tls_cert_file": pki + "/gate.crt", "tls_key_file": pki + "/gate.key",
                   "client_auth": "certificate", "tls_client_ca_file": pki + "/ca.crt",
                   "access_file": "access.json"})
json.dump(config, open(path, "w"), indent=2)
PY
  echo '[{"identity": "urn:robot:*", "roles": ["agent"]}]' >"$d/access.json"
  p=$plain_port
  [ "$kind" = tls ] && p=$tls_port
  "$serve" --dir "$d" --port "$p" 2>"$work/serve-$kind.log" &
  gates+=($!)
done
stop_gates() { for g in "${gates[@]}"; do kill "$g" 2>/dev/null || true; wait "$g" 2>/dev/null || true; done; }
trap 'stop_gates; cleanup' EXIT
for kind in plain tls; do
  for _ in $(seq 100); do
    grep -q "listening on" "$work/serve-$kind.log" 2>/dev/null && break
    sleep 0.1
  done
done

# Server CPU time (user + system, clock ticks) of process $1.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
load() {  # label port pid [tls_load options]; prints "rate cpu_us_per_request"
  local label=$1 p=$2 gate=$3
  shift 3
  # 16 loops: within the gate's work queue (4 per worker), so every answer
  # is a served 200, never a shed 503.
  local args=(--port "$p" --path /authorize --body "$body" --connections 16 "$@")
  "$tls_load" "${args[@]}" --seconds 1 >/dev/null 2>&1 || true
  local out before after
  before=$(cpu_ticks "$gate")
  out=$("$tls_load" "${args[@]}" --seconds "$secs")
  after=$(cpu_ticks "$gate")
  echo "$label $out (2xx/s, 2xx, other, failed, resumed)" >&2
  awk -v o="$out" -v b="$before" -v a="$after" -v hz="$hz" 'BEGIN {
    split(o, f, " "); printf "%s %.0f\n", f[1], (a - b) * 1e6 / hz / (f[2] > 0 ? f[2] : 1) }'
}
tls_args=(--tls --ca "$pki/ca.crt" --cert "$pki/robot.crt" --key "$pki/robot.key")
read -r plain_auth plain_cpu < <(load "plain" "$plain_port" "${gates[0]}")
read -r tls_full full_cpu < <(load "tls-full" "$tls_port" "${gates[1]}" "${tls_args[@]}")
read -r tls_resumed resumed_cpu < <(load "tls-resumed" "$tls_port" "${gates[1]}" "${tls_args[@]}" --resume)
read -r tls12_resumed tls12_cpu < <(load "tls1.2-resumed" "$tls_port" "${gates[1]}" "${tls_args[@]}" --resume --tls12)

echo "POST /authorize, plain (tls_load)             ${plain_auth} req/s, server CPU ${plain_cpu} us/request"
echo "POST /authorize, TLS 1.3, full handshakes     ${tls_full} req/s, server CPU ${full_cpu} us/request"
echo "POST /authorize, TLS 1.3, resumed sessions    ${tls_resumed} req/s, server CPU ${resumed_cpu} us/request"
echo "POST /authorize, TLS 1.2, resumed sessions    ${tls12_resumed} req/s, server CPU ${tls12_cpu} us/request"
awk -v r="$tls_resumed" -v p="$plain_auth" -v f="$tls_full" -v r12="$tls12_resumed" 'BEGIN {
  printf "TLS 1.3 resumed / plain authorize = %.2f (target >= 0.70)\n", r / p;
  printf "TLS 1.2 resumed / plain authorize = %.2f\n", r12 / p;
  printf "TLS 1.3 full / plain authorize = %.2f\n", f / p }'
awk -v p="$plain_cpu" -v f="$full_cpu" -v r="$resumed_cpu" -v r12="$tls12_cpu" 'BEGIN {
  printf "handshake cost in server CPU per request: full %.0f us, resumed %.0f us (TLS 1.2: %.0f us)\n",
    f - p, r - p, r12 - p }'
