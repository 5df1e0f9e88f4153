#!/usr/bin/env python3
"""ActionGate.authorize called from Python against the same gate's C++ call.

Issues 2 x N single-use capabilities for one request, then times N calls of
`gate.authorize` from a Python loop and N calls of the same gate made in C++
(the capabilities already converted, so only the call itself is timed), in
one run. Prints both figures and their ratio; exits 1 when the Python call
costs more than the allowed ratio (default 1.15).

    PYTHONPATH=<build>/python/module python3 bench/python_gate_bench.py [N] [max ratio]

How the figure is kept steady on a shared machine:
- both sides measure the CPU time of the calling thread (time.thread_time
  here, CLOCK_THREAD_CPUTIME_ID in C++), so time spent descheduled while
  other processes run counts on neither side;
- the calls run in many short pairs of one C++ and one Python block, the
  order alternating from pair to pair, so a slow spell (frequency change,
  a neighbour thrashing the cache) falls on both sides of a pair;
- the ratio is the median of the pairs' ratios, which a few disturbed pairs
  do not move;
- the garbage collector is off while timing (the 2 x N capabilities are
  long-lived objects a collection would walk).

Build the module in a release configuration for meaningful figures.
"""
import datetime as dt
import gc
import statistics
import sys
import time

import quorvanta as qv

BLOCK = 200  # calls per side and pair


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
    pairs = max(1, n // BLOCK)
    n = pairs * BLOCK
    caps = [issuer.issue(request, decision, ttl_seconds=300, now=now) for _ in range(2 * n)]
    gate = qv.ActionGate(trusted_issuers=[key.kid])
    at = now + dt.timedelta(seconds=1)

    # Warm both paths on capabilities of their own.
    warm = [issuer.issue(request, decision, ttl_seconds=300, now=now) for _ in range(2 * BLOCK)]
    qv._time_authorize_loop(gate, warm[:BLOCK], request, at)
    for cap in warm[BLOCK:]:
        gate.authorize(cap, request, now=at)

    authorize = gate.authorize
    clock = time.thread_time

    def python_block(part):
        start = clock()
        for cap in part:
            authorize(cap, request, now=at)
        return clock() - start

    def cpp_block(part):
        return qv._time_authorize_loop(gate, part, request, at)

    cpp_times, py_times, ratios = [], [], []
    gc.collect()
    gc.disable()
    try:
        for p in range(pairs):
            py_part = caps[p * BLOCK:(p + 1) * BLOCK]
            cpp_part = caps[n + p * BLOCK:n + (p + 1) * BLOCK]
            if p % 2 == 0:
                c = cpp_block(cpp_part)
                y = python_block(py_part)
            else:
                y = python_block(py_part)
                c = cpp_block(cpp_part)
            cpp_times.append(c)
            py_times.append(y)
            ratios.append(y / c)
    finally:
        gc.enable()

    ratio = statistics.median(ratios)
    cpp_us = statistics.median(cpp_times) / BLOCK * 1e6
    py_us = statistics.median(py_times) / BLOCK * 1e6
    quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratio] * 3
    print(f"authorize, {n} calls per side in {pairs} pairs (thread CPU time): "
          f"C++ {cpp_us:.2f} us/call, Python {py_us:.2f} us/call, ratio {ratio:.3f} "
          f"(pairs' quartiles {quartiles[0]:.3f}..{quartiles[2]:.3f}; limit {max_ratio})")
    return 0 if ratio <= max_ratio else 1


if __name__ == "__main__":
    sys.exit(main())
