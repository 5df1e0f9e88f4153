"""Key pairs, envelopes and the time boundary."""
import datetime as dt

import pytest

import quorvanta as qv
from conftest import NOW, make_request


def test_ed25519_pem_round_trip_keeps_the_key():
    key = qv.Ed25519KeyPair.generate()
    again = qv.Ed25519KeyPair.from_pem(key.to_pem())
    assert again.kid == key.kid == qv.key_id(key.public_key)
    assert len(key.public_key) == 32 and isinstance(key.public_key, bytes)
    assert again.sign(b"data") == key.sign(b"data")  # Ed25519 is deterministic
    with pytest.raises(qv.InvalidInput):
        qv.Ed25519KeyPair.from_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
    with pytest.raises(qv.InvalidInput) as e:
        qv.Ed25519KeyPair.from_private_bytes(b"short")
    assert str(e.value) == "invalid Ed25519 private key length"


@pytest.mark.parametrize("make", [qv.Ed25519KeyPair.generate, qv.MLDSA65KeyPair.generate])
def test_envelopes_of_both_algorithms(make, engine):
    key = make()
    envelope = key.sign_envelope({"n": 1, "x": [1.5, None]})
    assert qv.verify_envelope(envelope) == {"n": 1, "x": [1.5, None]}
    forged = dict(envelope, payload={"n": 2, "x": [1.5, None]})
    with pytest.raises(qv.InvalidInput) as e:
        qv.verify_envelope(forged)
    assert str(e.value) == "invalid signature"
    # A capability signed with this key passes a gate that trusts it.
    request = make_request(50)
    capability = qv.CapabilityIssuer(key).issue(request, engine.evaluate(request, now=NOW),
                                                now=NOW)
    gate = qv.ActionGate(trusted_issuers=[key.kid])
    assert gate.authorize(capability, request, now=NOW + dt.timedelta(seconds=1))["agent"]


def test_times_cross_as_aware_datetimes():
    t = qv.parse_time("2026-05-01T14:00:00.123456+02:00")
    assert t == dt.datetime(2026, 5, 1, 12, 0, 0, 123456, tzinfo=dt.timezone.utc)
    assert t.utcoffset() == dt.timedelta(0)
    assert qv.isoformat(t) == "2026-05-01T12:00:00.123456Z"
    other_zone = dt.datetime(2026, 5, 1, 7, 0, tzinfo=dt.timezone(dt.timedelta(hours=-5)))
    assert qv.isoformat(other_zone) == "2026-05-01T12:00:00Z"
    with pytest.raises(qv.InvalidInput) as e:
        qv.isoformat(dt.datetime(2026, 5, 1))
    assert str(e.value) == "timestamps must include a timezone"
    request = make_request(issued_at=t)
    assert request.issued_at == t
    assert request.to_dict()["issued_at"] == "2026-05-01T12:00:00.123456Z"
