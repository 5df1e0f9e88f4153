#!/usr/bin/env python3
"""A whole authorization loop as a Python robotics program would write it.

A policy allows one robot to open one door for deliveries; the issuer signs
a capability for the request, the gate verifies and consumes it right before
the door moves, and the executor signs a hash-chained receipt afterwards.

After `cmake --install build --prefix PREFIX`, run it with the module's
directory on the path: the build's QV_PYTHON_INSTALL_DIR under PREFIX
(lib/python3/dist-packages for Debian's python3):

    PYTHONPATH=PREFIX/lib/python3/dist-packages python3 examples/python/capability_loop.py
"""
import sys

import quorvanta as qv


def main():
    owner = "urn:person:space-owner"
    engine = qv.PolicyEngine(
        [qv.PolicyRule(policy_id="urn:policy:door-7:delivery", issuer=owner,
                       target="urn:space:demo:door-7", effect="allow", actions=["open"],
                       subjects=["urn:robot:delivery-1"], purposes=["delivery"])],
        trusted_policy_issuers=[owner])

    issuer_key = qv.Ed25519KeyPair.generate()
    executor_key = qv.Ed25519KeyPair.generate()
    issuer = qv.CapabilityIssuer(issuer_key)
    gate = qv.ActionGate(trusted_issuers=[issuer_key.kid])
    receipts = qv.ReceiptLog(executor_key)

    request = qv.ActionRequest(request_id="urn:request:example-1", agent="urn:robot:delivery-1",
                               target="urn:space:demo:door-7", action="open",
                               purpose="delivery")
    decision = engine.evaluate(request)
    if not decision.allowed:
        print("denied", file=sys.stderr)
        return 1
    capability = issuer.issue(request, decision, ttl_seconds=30)

    verified = gate.authorize(capability, request)
    # ... the door opens here ...
    receipts.append(verified, "succeeded")

    # The same capability cannot move the door twice.
    try:
        gate.authorize(capability, request)
        print("replay was not refused", file=sys.stderr)
        return 1
    except qv.PermissionDenied as e:
        print(f"second use refused: {e}")

    chain_ok = qv.verify_receipt_chain(receipts.entries, trusted_executors=[executor_key.kid])
    print(f"receipts: {len(receipts)}, chain {'verifies' if chain_ok else 'BROKEN'}")
    return 0 if chain_ok else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except qv.Error as e:
        print(f"error: {e.kind}: {e}", file=sys.stderr)
        sys.exit(1)
