"""The gate, replay stores, delegation, receipts and the gatekeeper from Python."""
import datetime as dt
import json
import os
import shutil
import subprocess
import threading
from pathlib import Path

import pytest

import quorvanta as qv
from conftest import DOOR, NOW, ROBOT, make_request

HELPER = "urn:robot:helper-2"


def at(seconds):
    return NOW + dt.timedelta(seconds=seconds)


def test_replay_refused_across_two_gates_on_one_sqlite_file(tmp_path, granted, issuer_key):
    path = str(tmp_path / "replay.db")
    gates = [qv.ActionGate(trusted_issuers=[issuer_key.kid],
                           replay_store=qv.SQLiteReplayStore(path)) for _ in range(2)]
    request, _, capability = granted()
    verified = gates[0].authorize(capability, request, now=at(1))
    assert verified["agent"] == ROBOT
    assert verified.authorized_at == at(1)
    assert verified.authorized_at.tzinfo is not None
    for gate in gates:
        with pytest.raises(qv.PermissionDenied) as e:
            gate.authorize(capability, request, now=at(2))
        assert str(e.value) == "capability replay detected"
    # A third store opened later on the same file still remembers it.
    late = qv.ActionGate(trusted_issuers=[issuer_key.kid], replay_store=qv.SQLiteReplayStore(path))
    with pytest.raises(qv.PermissionDenied):
        late.authorize(capability, request, now=at(3))


def test_untrusted_tampered_and_revoked(granted, issuer_key):
    request, _, capability = granted()
    with pytest.raises(qv.PermissionDenied):
        qv.ActionGate().authorize(capability, request, now=at(1))
    tampered = json.loads(json.dumps(capability))
    tampered["payload"]["target"] = "urn:space:demo:door-8"
    with pytest.raises(qv.InvalidInput):
        qv.ActionGate(trusted_issuers=[issuer_key.kid]).authorize(tampered, request, now=at(1))
    revocations = qv.RevocationList()
    gate = qv.ActionGate(trusted_issuers=[issuer_key.kid], revocation_list=revocations)
    revocations.revoke(capability["payload"]["capability_id"], reason="lost robot", at=at(0))
    assert revocations.is_revoked(capability["payload"]["capability_id"])
    with pytest.raises(qv.PermissionDenied):
        gate.authorize(capability, request, now=at(1))


def test_delegated_capability_verified(engine, issuer, issuer_key):
    request = make_request(7)
    decision = engine.evaluate(request, now=NOW)
    parent = issuer.issue_scoped(request, decision, ttl_seconds=300, delegation_allowed=True,
                                 max_delegation_depth=1, now=NOW)
    helper_request = make_request(8, agent=HELPER, issued_at=at(1))
    child = issuer.issue_attenuated(parent, delegate_agent=HELPER,
                                    delegate_request=helper_request, ttl_seconds=60, now=at(1))
    assert child["payload"]["delegate_agent"] == HELPER
    assert child["payload"]["delegation_depth"] == 1
    assert qv.verify_attenuation(child["payload"], parent["payload"])
    gate = qv.ActionGate(trusted_issuers=[issuer_key.kid])
    verified = gate.authorize(child, helper_request, now=at(2), parent_capability=parent)
    assert verified["delegate_agent"] == HELPER
    # Narrowing further refuses a wider ceiling.
    with pytest.raises(qv.InvalidInput):
        issuer.issue_attenuated(parent, target="urn:space:demo:door-99", now=at(1))


def test_two_threads_verify_concurrently(engine, issuer, issuer_key):
    gate = qv.ActionGate(trusted_issuers=[issuer_key.kid])
    work = []
    for n in range(40):
        request = make_request(100 + n)
        work.append((issuer.issue(request, engine.evaluate(request, now=NOW), ttl_seconds=60,
                                  now=NOW), request))
    results, errors = [], []

    def run(part):
        try:
            for capability, request in part:
                results.append(gate.authorize(capability, request, now=at(1))["capability_id"])
                qv.verify_envelope(capability)
        except Exception as e:  # surfaced below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(work[i::2],)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sorted(results) == sorted(c["payload"]["capability_id"] for c, _ in work)
    # Each capability once, even when both threads race for the same ones.
    request = make_request(999)
    capability = issuer.issue(request, engine.evaluate(request, now=NOW), now=NOW)
    outcomes = []
    barrier = threading.Barrier(2)

    def race():
        barrier.wait()
        try:
            gate.authorize(capability, request, now=at(1))
            outcomes.append("ok")
        except qv.PermissionDenied as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=race) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == ["capability replay detected", "ok"]


def build_chain(granted, issuer_key, executor_key, n=3):
    gate = qv.ActionGate(trusted_issuers=[issuer_key.kid])
    log = qv.ReceiptLog(executor_key)
    for i in range(n):
        request, _, capability = granted(i + 1)
        verified = gate.authorize(capability, request, now=at(1))
        log.append(verified, "succeeded", started_at=at(1), finished_at=at(2))
    return log


def test_receipt_chain_verified_in_python(granted, issuer_key, executor_key):
    log = build_chain(granted, issuer_key, executor_key)
    entries = log.entries
    assert len(log) == 3
    assert qv.verify_receipt_chain(entries, trusted_executors=[executor_key.kid])
    assert not qv.verify_receipt_chain(entries, trusted_executors=[issuer_key.kid])
    assert not qv.verify_receipt_chain([entries[0], entries[2]])
    assert not qv.verify_receipt_chain("not a chain")


def _need(tool, what):
    if tool:
        return tool
    if os.environ.get("CI") == "true":
        pytest.fail(f"{what} is required under CI")
    pytest.skip(f"{what} not available")


def _cpp_verifier():
    binary = Path(os.environ.get("QV_BINARY_DIR", "")) / "implementations" / \
        "quorvanta-sibling-artefacts"
    return [_need(str(binary) if binary.is_file() else None, "quorvanta-sibling-artefacts")], None


def _js_verifier():
    js_dir = Path(os.environ.get("QV_SOURCE_DIR", "")) / "implementations" / "quorvanta-js"
    node = _need(shutil.which("node") if (js_dir / "node_modules").is_dir() else None,
                 "node with the JavaScript verifier's dependencies")
    return [node, "src/cli.mjs"], js_dir


@pytest.mark.parametrize("verifier", [_cpp_verifier, _js_verifier], ids=["cpp", "js"])
def test_receipt_chain_verified_by_the_other_verifiers(tmp_path, granted, issuer_key, verifier):
    executor_key = qv.MLDSA65KeyPair.generate()
    log = build_chain(granted, issuer_key, executor_key)
    receipts = tmp_path / "receipts.json"
    executors = tmp_path / "executors.json"
    receipts.write_text(json.dumps(log.entries, ensure_ascii=False), encoding="utf-8")
    executors.write_text(json.dumps([executor_key.kid]), encoding="utf-8")
    command, cwd = verifier()
    # The verifiers are programs of their own: no sanitizer runtime preloaded.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    out = subprocess.run(command + ["verify-receipts", str(receipts), str(executors)], cwd=cwd,
                         capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "RECEIPT CHAIN VALID (3 receipts)"
    # A receipt taken out of the middle breaks the chain for them too.
    receipts.write_text(json.dumps([log.entries[0], log.entries[2]]), encoding="utf-8")
    out = subprocess.run(command + ["verify-receipts", str(receipts), str(executors)], cwd=cwd,
                         capture_output=True, text=True, env=env)
    assert out.returncode == 1


def make_keeper(issuer_key, executor_key):
    return qv.Gatekeeper(gate=qv.ActionGate(trusted_issuers=[issuer_key.kid]),
                         sequence=qv.SequencePolicy(), journal=qv.ActionJournal(),
                         receipt_log=qv.ReceiptLog(executor_key))


def test_gatekeeper_with_python_actuator(granted, issuer_key, executor_key):
    keeper = make_keeper(issuer_key, executor_key)
    moved = []
    request, _, capability = granted()
    out = keeper.execute(capability, request, lambda vc: moved.append(vc["target"]), now=at(1))
    assert out.allowed and out.stage == "complete" and out.reason is None
    assert moved == [DOOR]
    again = keeper.execute(capability, request, lambda vc: moved.append("twice"), now=at(2))
    assert not again.allowed and again.stage == "gate", again.to_dict()
    assert again.reason == "PermissionDenied: capability replay detected"
    assert moved == [DOOR]


def test_actuator_that_raises(granted, issuer_key, executor_key):
    log = qv.ReceiptLog(executor_key)
    keeper = qv.Gatekeeper(gate=qv.ActionGate(trusted_issuers=[issuer_key.kid]),
                           sequence=qv.SequencePolicy(), journal=qv.ActionJournal(),
                           receipt_log=log)
    request, _, capability = granted()

    def jammed(vc):
        raise RuntimeError("door jammed")

    out = keeper.execute(capability, request, jammed, now=at(1))
    assert not out.allowed
    assert out.stage == "actuator"
    assert "door jammed" in out.reason
    # The consumed capability still got its terminal receipt, marked failed.
    assert len(log) == 1
    assert log.entries[0]["payload"]["result"] == "failed"
    assert qv.verify_receipt_chain(log.entries, trusted_executors=[executor_key.kid])


def test_python_exception_from_a_callback_propagates_as_itself(granted, issuer_key):
    class ClockBroken(Exception):
        pass

    def clock():
        raise ClockBroken("no time")

    store = qv.InMemoryReplayStore(clock=clock)
    gate = qv.ActionGate(trusted_issuers=[issuer_key.kid], replay_store=store)
    request, _, capability = granted()
    with pytest.raises(ClockBroken, match="no time"):
        gate.authorize(capability, request, now=at(1))


def test_policy_engine_from_odrl_decides_like_the_rules(engine):
    from conftest import OWNER
    document = qv.rules_to_odrl(engine.rules, "urn:policy:door-7", OWNER)
    assert document["@type"] == "Offer"
    odrl = qv.PolicyEngine.from_odrl(document, trusted_policy_issuers=[OWNER])
    assert len(odrl) == 1
    for request in (make_request(), make_request(action="close"),
                    make_request(agent="urn:robot:other")):
        ours, theirs = engine.evaluate(request, now=NOW), odrl.evaluate(request, now=NOW)
        assert (ours.allowed, ours.reason) == (theirs.allowed, theirs.reason)
    assert odrl.evaluate(make_request(action="close"), now=NOW).reason == "default_deny"


@pytest.mark.parametrize("make, target, transport", [
    (lambda: qv.ros_action_request(node_identity=ROBOT, action_name="open",
                                   physical_target=DOOR, purpose="delivery",
                                   request_id="urn:request:ros-1"), DOOR, "ros2"),
    (lambda: qv.matter_command_request(fabric_identity=ROBOT, node_id=2**64 - 1, endpoint=1,
                                       cluster="DoorLock", command="open", purpose="delivery",
                                       request_id="urn:request:matter-1"),
     "matter:18446744073709551615:1:DoorLock", "matter"),
    (lambda: qv.opcua_method_request(session_identity=ROBOT, server_uri="opc.tcp://plc:4840",
                                     node_id="ns=2;s=Door", method="open", purpose="delivery",
                                     request_id="urn:request:opcua-1"), None, "opcua"),
    (lambda: qv.wot_action_request({"id": "urn:thing:door-7", "actions": {"open": {}}},
                                   action_name="open", agent=ROBOT, purpose="delivery",
                                   request_id="urn:request:wot-1"), "urn:thing:door-7", "wot"),
])
def test_device_request_adapters(make, target, transport):
    request = make()
    assert request.action == "open" and request.agent == ROBOT
    if target is not None:
        assert request.target == target
    assert request.context["transport"] == transport


def test_matter_node_id_refuses_bool_and_float():
    for node_id in (True, 1.0):
        with pytest.raises(qv.WrongType):
            qv.matter_command_request(fabric_identity=ROBOT, node_id=node_id, endpoint=1,
                                      cluster="c", command="open", purpose="p", request_id="r")


def test_revocation_bundle_applies_to_a_gate(granted, issuer_key):
    authority = qv.Ed25519KeyPair.generate()
    request, _, capability = granted()
    revoked = qv.RevocationList()
    revoked.revoke(capability["payload"]["capability_id"], reason="lost", at=NOW)
    body = qv.build_revocation_bundle(revoked, authority.kid, version=1, issued_at=NOW)
    envelope = qv.sign_revocation_bundle(body, authority)
    received = qv.verify_revocation_bundle(envelope, trusted_authorities=[authority.kid])
    assert received.to_dict() == revoked.to_dict()
    gate = qv.ActionGate(trusted_issuers=[issuer_key.kid], revocation_list=received)
    with pytest.raises(qv.PermissionDenied):
        gate.authorize(capability, request, now=at(1))
    with pytest.raises(qv.InvalidInput) as e:
        qv.verify_revocation_bundle(envelope, trusted_authorities=[issuer_key.kid])
    assert str(e.value) == "untrusted revocation authority"


def test_policy_bundle_round_trip(engine):
    authority = qv.Ed25519KeyPair.generate()
    body = qv.build_policy_bundle("urn:policy:door-7", engine.rules, authority.kid,
                                  issued_at=NOW, not_after=at(3600))
    envelope = qv.sign_policy_bundle(body, authority)
    payload, rules = qv.verify_policy_bundle(envelope, trusted_authorities=[authority.kid],
                                             expected_policy_id="urn:policy:door-7", now=at(1))
    assert payload == body
    assert rules == engine.rules
    with pytest.raises(qv.InvalidInput):
        qv.build_policy_bundle("urn:policy:door-7", engine.rules, authority.kid, version=True,
                               not_after=at(3600))


def test_gatekeepers_sharing_a_log_from_two_threads(engine, issuer, issuer_key, executor_key):
    log, journal = qv.ReceiptLog(executor_key), qv.ActionJournal()
    gate = qv.ActionGate(trusted_issuers=[issuer_key.kid])
    keepers = [qv.Gatekeeper(gate=gate, sequence=qv.SequencePolicy(), journal=journal,
                             receipt_log=log) for _ in range(2)]
    seen, errors = [], []

    def actuator(vc):
        # Reading the log from inside the action is allowed.
        seen.append(len(log))

    def run(keeper, base):
        try:
            for n in range(10):
                request = make_request(base + n)
                capability = issuer.issue(request, engine.evaluate(request, now=NOW), now=NOW)
                out = keeper.execute(capability, request, actuator, now=at(1))
                assert out.allowed, out.to_dict()
                log.entries  # a reader racing the other thread's appends
        except Exception as e:  # surfaced below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k, 300 + 100 * i))
               for i, k in enumerate(keepers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(log) == 20 and len(journal) == 20 and len(seen) == 20
    assert qv.verify_receipt_chain(log.entries, trusted_executors=[executor_key.kid])


def test_forbidden_combination_blocks_through_the_gatekeeper(granted, issuer_key, executor_key):
    combination = qv.ForbiddenCombination(
        combination_id="urn:combination:open-after-unlock",
        patterns=[("unlock", "urn:space:demo:*")], window_seconds=600, trigger=("open", DOOR))
    assert combination.to_dict() == {
        "combination_id": "urn:combination:open-after-unlock",
        "patterns": [{"action": "unlock", "target": "urn:space:demo:*"}],
        "window_seconds": 600, "trigger": {"action": "open", "target": DOOR}}
    journal = qv.ActionJournal()
    keeper = qv.Gatekeeper(gate=qv.ActionGate(trusted_issuers=[issuer_key.kid]),
                           sequence=qv.SequencePolicy([combination]), journal=journal,
                           receipt_log=qv.ReceiptLog(executor_key))
    request, _, capability = granted()
    journal.record("unlock", "urn:space:demo:vault", at(0))
    out = keeper.execute(capability, request, lambda vc: None, now=at(1))
    assert not out.allowed and out.stage == "sequence", out.to_dict()
    with pytest.raises(qv.InvalidInput) as e:
        qv.SequencePolicy([combination, combination])
    assert str(e.value) == "combination_id values must be unique"
    for bad in ({"patterns": []}, {"window_seconds": True}, {"window_seconds": 0}):
        with pytest.raises(qv.InvalidInput):
            qv.ForbiddenCombination(**{"combination_id": "urn:c", "patterns": [("a", "b")],
                                       **bad})


def test_attenuate_capability_gives_a_narrower_payload(engine, issuer):
    request = make_request(40)
    parent = issuer.issue_scoped(request, engine.evaluate(request, now=NOW), ttl_seconds=120,
                                 now=NOW)["payload"]
    child = qv.attenuate_capability(parent, ttl_seconds=30, max_force_newtons=20, now=at(1))
    assert child["capability_id"] != parent["capability_id"]
    assert qv.verify_attenuation(child, parent)
    assert not qv.verify_attenuation(parent, child)
    with pytest.raises(qv.InvalidInput):
        qv.attenuate_capability(parent, target="urn:space:demo:door-99", now=at(1))
