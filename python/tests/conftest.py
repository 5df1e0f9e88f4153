"""Shared fixtures: one policy, issuer and executor key per test."""
import datetime as dt

import pytest

import quorvanta as qv

OWNER = "urn:person:space-owner"
ROBOT = "urn:robot:delivery-1"
DOOR = "urn:space:demo:door-7"
# The stores purge by the real clock, so the tests' time is the real one.
NOW = dt.datetime.now(dt.timezone.utc).replace(microsecond=0)


def make_request(n=1, agent=ROBOT, issued_at=NOW, **kw):
    return qv.ActionRequest(request_id=f"urn:request:py-{n}", agent=agent, target=DOOR,
                            action=kw.pop("action", "open"), purpose="delivery",
                            issued_at=issued_at, **kw)


@pytest.fixture
def engine():
    rule = qv.PolicyRule(policy_id="urn:policy:door-7:delivery", issuer=OWNER, target=DOOR,
                         effect="allow", actions=["open"], subjects=[ROBOT, "urn:robot:*"],
                         purposes=["delivery"])
    return qv.PolicyEngine([rule], trusted_policy_issuers=[OWNER])


@pytest.fixture
def issuer_key():
    return qv.Ed25519KeyPair.generate()


@pytest.fixture
def executor_key():
    return qv.Ed25519KeyPair.generate()


@pytest.fixture
def issuer(issuer_key):
    return qv.CapabilityIssuer(issuer_key)


@pytest.fixture
def granted(engine, issuer):
    """A request, its decision and a fresh 0.1 capability for it."""
    def grant(n=1):
        request = make_request(n)
        decision = engine.evaluate(request, now=NOW)
        assert decision.allowed, decision.reason
        return request, decision, issuer.issue(request, decision, ttl_seconds=60, now=NOW)
    return grant


@pytest.fixture(scope="session")
def postgres():
    """A private PostgreSQL server for the session (skipped without one, except under CI)."""
    from private_postgres import start_or_skip
    server = start_or_skip()
    yield server
    server.stop()
