"""Signers written in Python, signing backends and ML-DSA-65 keys in PEM."""
import datetime as dt
import threading

import pytest

import quorvanta as qv
from conftest import NOW, make_request


class KeyInPython:
    """A backend as a hardware key would offer it: sign bytes, name the key."""

    def __init__(self, key_pair):
        self._key = key_pair
        self.calls = 0

    @property
    def kid(self):
        return self._key.kid

    @property
    def public_key(self):
        return self._key.public_key

    def sign(self, data):
        self.calls += 1
        return self._key.sign(data)


class SignerInPython:
    """An envelope signer of its own: kid and sign_envelope."""

    def __init__(self, key_pair):
        self.kid = key_pair.kid
        self._key = key_pair
        self.payloads = []

    def sign_envelope(self, payload):
        self.payloads.append(payload)
        return self._key.sign_envelope(payload)


class HardwareFault(Exception):
    pass


class BrokenKey(KeyInPython):
    def sign(self, data):
        raise HardwareFault("secure element unplugged")


def test_backed_key_pair_matches_its_key_pair():
    key = qv.Ed25519KeyPair.generate()
    payload = {"n": 1, "s": "é"}
    for backend in (qv.SoftwareEd25519Backend(key), KeyInPython(key)):
        signer = qv.BackedKeyPair(backend)
        assert signer.alg == "EdDSA" and signer.kid == key.kid
        # Ed25519 is deterministic: the same envelope, byte for byte.
        assert signer.sign_envelope(payload) == key.sign_envelope(payload)
        assert qv.key_id_from_backend(backend) == key.kid
    python_backend = KeyInPython(key)
    assert qv.BackedKeyPair(python_backend).backend is python_backend


def test_ml_dsa_backend_needs_its_algorithm():
    backend = qv.SoftwareMLDSA65Backend.generate()
    envelope = qv.BackedKeyPair(backend, "ML-DSA-65").sign_envelope({"n": 1})
    assert qv.verify_envelope(envelope) == {"n": 1}
    assert qv.key_id_from_backend(backend) == backend.kid
    with pytest.raises(qv.InvalidInput) as e:
        qv.verify_envelope(qv.BackedKeyPair(backend).sign_envelope({"n": 1}))
    assert str(e.value) == "invalid signature"


@pytest.mark.parametrize("backend, alg, error, message", [
    (object(), "RS256", qv.InvalidInput, "unsupported signature algorithm"),
    (qv.SoftwareEd25519Backend.generate(), "RS256", qv.InvalidInput,
     "unsupported signature algorithm"),
    (object(), "EdDSA", qv.WrongType, "backend must provide sign() and kid"),
    (type("NoKid", (), {"sign": lambda self, d: b""})(), "EdDSA", qv.WrongType,
     "backend must provide sign() and kid"),
])
def test_backed_key_pair_construction_refusals(backend, alg, error, message):
    with pytest.raises(error) as e:
        qv.BackedKeyPair(backend, alg)
    assert str(e.value) == message


def test_python_signers_issue_and_receipt(engine, executor_key):
    issuer_backend = KeyInPython(qv.Ed25519KeyPair.generate())
    issuer = qv.CapabilityIssuer(qv.BackedKeyPair(issuer_backend))
    request = make_request(30)
    capability = issuer.issue(request, engine.evaluate(request, now=NOW), now=NOW)
    assert issuer_backend.calls == 1 and capability["kid"] == issuer_backend.kid
    gate = qv.ActionGate(trusted_issuers=[issuer_backend.kid])
    verified = gate.authorize(capability, request, now=NOW + dt.timedelta(seconds=1))

    executor = SignerInPython(executor_key)
    log = qv.ReceiptLog(executor)
    assert log.executor_kid == executor_key.kid
    receipt = log.append(verified, "succeeded", started_at=NOW + dt.timedelta(seconds=1))
    assert executor.payloads == [receipt["payload"]]
    assert qv.verify_receipt_chain(log.entries, trusted_executors=[executor_key.kid])
    body = qv.build_revocation_bundle(qv.RevocationList(), executor_key.kid)
    signed = qv.sign_revocation_bundle(body, SignerInPython(executor_key))
    assert qv.verify_revocation_bundle(signed, trusted_authorities=[executor_key.kid]) is not None
    with pytest.raises(qv.WrongType) as e:
        qv.CapabilityIssuer(object())
    assert str(e.value) == "signer must provide sign_envelope() and kid"


def test_signer_exceptions_propagate_as_themselves(engine, issuer, issuer_key):
    request = make_request(31)
    decision = engine.evaluate(request, now=NOW)
    broken = qv.CapabilityIssuer(qv.BackedKeyPair(BrokenKey(issuer_key)))
    with pytest.raises(HardwareFault, match="secure element unplugged"):
        broken.issue(request, decision, now=NOW)

    capability = issuer.issue(request, decision, now=NOW)
    verified = qv.ActionGate(trusted_issuers=[issuer_key.kid]).authorize(
        capability, request, now=NOW + dt.timedelta(seconds=1))
    log = qv.ReceiptLog(qv.BackedKeyPair(BrokenKey(issuer_key)))
    with pytest.raises(HardwareFault):
        log.append(verified, "succeeded", started_at=NOW + dt.timedelta(seconds=1))
    assert len(log) == 0  # nothing appended

    class NotBytes(KeyInPython):
        def sign(self, data):
            return "a text"

    with pytest.raises(qv.WrongType) as e:
        qv.BackedKeyPair(NotBytes(issuer_key)).sign_envelope({})
    assert str(e.value) == "backend sign() must return bytes"


def test_python_backend_signs_from_several_threads(engine):
    # Signing releases the GIL and the backend takes it back for each call:
    # threads issuing at once all get valid, distinct capabilities.
    backend = KeyInPython(qv.Ed25519KeyPair.generate())
    issuer = qv.CapabilityIssuer(qv.BackedKeyPair(backend))
    out, errors = [], []

    def issue(n):
        try:
            for i in range(20):
                request = make_request(1000 + n * 100 + i)
                out.append(issuer.issue(request, engine.evaluate(request, now=NOW), now=NOW))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=issue, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert backend.calls == 80
    assert len({c["payload"]["capability_id"] for c in out}) == 80
    assert all(qv.verify_envelope(c)["capability_id"] for c in out)


def test_ml_dsa_pem_round_trip():
    key = qv.MLDSA65KeyPair.generate()
    pem = key.to_pem()
    assert pem.startswith("-----BEGIN PRIVATE KEY-----\n")
    again = qv.MLDSA65KeyPair.from_pem(pem)
    assert again.kid == key.kid and again.public_key == key.public_key
    assert again.to_pem() == pem
    assert qv.verify_envelope(again.sign_envelope({"n": 1})) == {"n": 1}
    message = "not an unencrypted ML-DSA-65 private key in PEM PKCS#8 form"
    for text in (qv.Ed25519KeyPair.generate().to_pem(), pem.replace("PRIVATE KEY", "PUBLIC KEY"),
                 pem[: len(pem) // 2], ""):
        with pytest.raises(qv.InvalidInput) as e:
            qv.MLDSA65KeyPair.from_pem(text)
        assert str(e.value) == message
    with pytest.raises(qv.InvalidInput):
        qv.Ed25519KeyPair.from_pem(pem)
