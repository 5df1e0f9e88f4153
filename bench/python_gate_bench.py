#!/usr/bin/env python3
"""ActionGate.authorize called from Python against the same gate's C++ call.

Issues 2 x N single-use capabilities for one request, then times N calls of
`gate.authorize` from a Python loop and N calls of the same gate made in C++
(the capabilities already converted, so only the call itself is timed), in
one run, in ten interleaved rounds (each side's figure is its median round). Prints both figures and their ratio; exits 1 when the Python call
costs more than the allowed ratio (default 1.15).

    PYTHONPATH=<build>/python/module python3 bench/python_gate_bench.py [N] [max ratio]

Build the module in a release configuration for meaningful figures.
"""
import datetime as dt
import statistics
import sys
import time

import quorvanta as qv


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    max_ratio = float(sys.argv[2]) if len(sys.argv) > 2 else 1.15
    owner, robot, door = "urn:person:owner", "urn:robot:bench-1", "urn:space:bench:door-1"
    now = dt.datetime.now(dt.timezone.utc)
    engine = qv.PolicyEngine([qv.PolicyRule(policy_id="urn:policy:bench", issuer=owner,
                                            target=door, effect="allow", actions=["open"],
                                            subjects=[robot], purposes=["bench"])],
                             trusted_policy_issuers=[owner])
    key = qv.Ed25519KeyPair.generate()
    issuer = qv.CapabilityIssuer(key)
    request = qv.ActionRequest(request_id="urn:request:bench", agent=robot, target=door,
                               action="open", purpose="bench", issued_at=now)
    decision = engine.evaluate(request, now=now)
    caps = [issuer.issue(request, decision, ttl_seconds=300, now=now) for _ in range(2 * n)]
    gate = qv.ActionGate(trusted_issuers=[key.kid])
    at = now + dt.timedelta(seconds=1)

    # Warm both paths on capabilities of their own.
    warm = [issuer.issue(request, decision, ttl_seconds=300, now=now) for _ in range(200)]
    qv._time_authorize_loop(gate, warm[:100], request, at)
    for cap in warm[100:]:
        gate.authorize(cap, request, now=at)

    # Interleaved rounds, so a load change on the machine affects both; the
    # figure of each side is its median round.
    rounds = 10
    step = n // rounds
    cpp_rounds, py_rounds = [], []
    authorize = gate.authorize
    for r in range(rounds):
        cpp_rounds.append(qv._time_authorize_loop(gate, caps[n + r * step:n + (r + 1) * step],
                                                  request, at))
        part = caps[r * step:(r + 1) * step]
        start = time.perf_counter()
        for cap in part:
            authorize(cap, request, now=at)
        py_rounds.append(time.perf_counter() - start)
    cpp_seconds = statistics.median(cpp_rounds) * rounds
    py_seconds = statistics.median(py_rounds) * rounds

    ratio = py_seconds / cpp_seconds
    print(f"authorize, {n} calls: C++ {cpp_seconds / n * 1e6:.2f} us/call, "
          f"Python {py_seconds / n * 1e6:.2f} us/call, ratio {ratio:.3f} (limit {max_ratio})")
    return 0 if ratio <= max_ratio else 1


if __name__ == "__main__":
    sys.exit(main())
