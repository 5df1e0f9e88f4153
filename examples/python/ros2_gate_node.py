#!/usr/bin/env python3
"""How an rclpy node wraps the gate: `authorize`, `verify` and `receipt`.

With ROS 2 (rclpy) installed, the node offers the three operations as
request/response topic pairs of std_msgs/String carrying JSON texts (a
deployment would define its own .srv services; topics keep this example
free of a custom interface package):

  ~/authorize  request JSON {"request": {...}}       -> a signed capability
  ~/verify     {"capability": {...}, "request": {...}} -> the verified claims
  ~/receipt    {"capability_id": ..., "result": ...}   -> the signed receipt

Without rclpy it says so and runs the same handlers in a plain loop over
one demonstration request, so the wiring can be tried anywhere.
"""
import json
import sys

import quorvanta as qv

OWNER = "urn:person:site-owner"
ROBOT = "urn:robot:arm-1"
VALVE = "urn:space:plant:valve-3"


class GateCore:
    """The three operations, independent of the transport."""

    def __init__(self):
        self.engine = qv.PolicyEngine(
            [qv.PolicyRule(policy_id="urn:policy:valve-3", issuer=OWNER, target=VALVE,
                           effect="allow", actions=["open", "close"], subjects=[ROBOT],
                           purposes=["maintenance"])],
            trusted_policy_issuers=[OWNER])
        self.issuer_key = qv.Ed25519KeyPair.generate()
        self.issuer = qv.CapabilityIssuer(self.issuer_key)
        self.gate = qv.ActionGate(trusted_issuers=[self.issuer_key.kid])
        self.receipts = qv.ReceiptLog(qv.Ed25519KeyPair.generate())
        self.verified = {}

    @staticmethod
    def _request(d):
        return qv.ActionRequest(request_id=d["request_id"], agent=d["agent"], target=d["target"],
                                action=d["action"], purpose=d["purpose"],
                                issued_at=qv.parse_time(d["issued_at"]) if "issued_at" in d
                                else None, context=d.get("context"))

    def authorize(self, body):
        request = self._request(body["request"])
        decision = self.engine.evaluate(request)
        if not decision.allowed:
            return {"allowed": False, "reason": decision.reason}
        return {"allowed": True, "capability": self.issuer.issue(request, decision)}

    def verify(self, body):
        verified = self.gate.authorize(body["capability"], self._request(body["request"]))
        self.verified[verified["capability_id"]] = verified
        return {"verified": True, "claims": verified.claims}

    def receipt(self, body):
        verified = self.verified.pop(body["capability_id"])
        return {"receipt": self.receipts.append(verified, body.get("result", "succeeded"))}

    def handle(self, name, text):
        try:
            return json.dumps(getattr(self, name)(json.loads(text)))
        except qv.Error as e:
            return json.dumps({"error": e.kind, "message": str(e)})


def run_ros(core):
    import rclpy
    from rclpy.node import Node
    from std_msgs.msg import String

    class GateNode(Node):
        def __init__(self):
            super().__init__("quorvanta_gate")
            # Request/response over topics keeps the example free of a
            # custom .srv package; a deployment defines its own services.
            for name in ("authorize", "verify", "receipt"):
                pub = self.create_publisher(String, f"~/{name}/response", 10)
                self.create_subscription(
                    String, f"~/{name}/request",
                    lambda msg, n=name, p=pub: p.publish(String(data=core.handle(n, msg.data))),
                    10)

    rclpy.init()
    node = GateNode()
    try:
        rclpy.spin(node)
    finally:
        node.destroy_node()
        rclpy.shutdown()


def run_plain(core):
    print("rclpy is not installed: running the gate handlers in a plain loop")
    request = {"request_id": "urn:request:valve-3-1", "agent": ROBOT, "target": VALVE,
               "action": "open", "purpose": "maintenance",
               # The request verified must be the one authorized: one time.
               "issued_at": qv.isoformat(qv.utc_now())}
    granted = json.loads(core.handle("authorize", json.dumps({"request": request})))
    print("authorize:", "allowed" if granted.get("allowed") else granted)
    if not granted.get("allowed"):
        return 1
    body = json.dumps({"capability": granted["capability"], "request": request})
    checked = json.loads(core.handle("verify", body))
    print("verify:", checked.get("verified", checked))
    replay = json.loads(core.handle("verify", body))
    print("verify again:", replay.get("message", replay))
    if "claims" not in checked:
        return 1
    receipt = json.loads(core.handle("receipt", json.dumps(
        {"capability_id": checked["claims"]["capability_id"]})))
    print("receipt:", receipt["receipt"]["payload"]["receipt_id"])
    return 0


def main():
    core = GateCore()
    try:
        import rclpy  # noqa: F401
    except ImportError:
        return run_plain(core)
    run_ros(core)
    return 0


if __name__ == "__main__":
    sys.exit(main())
