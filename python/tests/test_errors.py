"""The error hierarchy: one class per kind, `.kind` and the exact message."""
import datetime as dt

import pytest

import quorvanta as qv
from conftest import NOW

KINDS = ["InvalidInput", "PermissionDenied", "WrongType", "MissingField", "NotFound",
         "TrustedClockError"]


def test_hierarchy():
    for name in KINDS:
        cls = getattr(qv, name)
        assert issubclass(cls, qv.Error) and issubclass(cls, Exception)
        assert cls.kind == name
    assert qv.Error.kind == "Error"
    assert not issubclass(qv.StorageError, qv.Error)


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_crosses_with_its_message(kind):
    with pytest.raises(getattr(qv, kind)) as e:
        qv._raise_error(kind, "message \u00e9 with text")
    assert e.value.kind == kind
    assert str(e.value) == "message \u00e9 with text"


def test_real_refusals(granted, issuer_key):
    cases = [
        (qv.InvalidInput, "request_id must be a non-empty string",
         lambda: qv.ActionRequest(request_id=" ", agent="a", target="t", action="open",
                                  purpose="p")),
        (qv.InvalidInput, "timestamps must include a timezone",
         lambda: qv.ActionRequest(request_id="r", agent="a", target="t", action="open",
                                  purpose="p", issued_at=dt.datetime(2026, 1, 1))),
        (qv.WrongType, "signed envelope must be an object", lambda: qv.verify_envelope([1])),
        (qv.InvalidInput, "effect must be allow or deny",
         lambda: qv.PolicyRule(policy_id="p", issuer="i", target="t", effect="maybe",
                               actions=["open"])),
    ]
    for cls, message, call in cases:
        with pytest.raises(cls) as e:
            call()
        assert str(e.value) == message
        assert e.value.kind == cls.__name__


def test_missing_claim_and_replay(granted, issuer_key):
    request, _, capability = granted()
    gate = qv.ActionGate(trusted_issuers=[issuer_key.kid])
    soon = NOW + dt.timedelta(seconds=1)
    verified = gate.authorize(capability, request, now=soon)
    with pytest.raises(qv.MissingField) as e:
        verified["no_such_claim"]
    assert e.value.kind == "MissingField"
    with pytest.raises(qv.PermissionDenied) as e:
        gate.authorize(capability, request, now=soon)
    assert str(e.value) == "capability replay detected"
