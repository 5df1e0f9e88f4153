"""The PostgreSQL replay store from Python, against a private server."""
import datetime as dt
import os
import threading

import pytest

import quorvanta as qv
from conftest import NOW


def at(seconds):
    return NOW + dt.timedelta(seconds=seconds)


def open_store(postgres, **kw):
    return qv.PostgresReplayStore(postgres.url(), password=postgres.password, **kw)


def test_replay_refused_across_gates_and_stores_on_one_database(postgres, granted, issuer_key):
    with open_store(postgres) as first, open_store(postgres, pool_size=2) as second:
        assert first.location == postgres.url().replace(f"{postgres.user}@", "")
        gates = [qv.ActionGate(trusted_issuers=[issuer_key.kid], replay_store=s)
                 for s in (first, second)]
        request, _, capability = granted(1)
        assert gates[1].authorize(capability, request, now=at(1))["agent"] == request.agent
        for gate in gates:
            with pytest.raises(qv.PermissionDenied) as e:
                gate.authorize(capability, request, now=at(2))
            assert str(e.value) == "capability replay detected"
        assert first.purge_expired() == 0  # nothing has expired yet


def test_closed_store_fails_closed_and_consumes_nothing(postgres, granted, issuer_key):
    with open_store(postgres) as store:
        gate = qv.ActionGate(trusted_issuers=[issuer_key.kid], replay_store=store)
        assert not store.closed
    assert store.closed
    store.close()  # idempotent
    request, _, capability = granted(2)
    with pytest.raises(qv.StorageError) as e:
        gate.authorize(capability, request, now=at(1))
    assert str(e.value) == "replay store is closed"
    with pytest.raises(qv.StorageError):
        store.consume_once("urn:x", at(60))
    # The refused call left the id unconsumed: a fresh store accepts it once.
    with open_store(postgres) as fresh:
        gate = qv.ActionGate(trusted_issuers=[issuer_key.kid], replay_store=fresh)
        gate.authorize(capability, request, now=at(1))
        with pytest.raises(qv.PermissionDenied):
            gate.authorize(capability, request, now=at(2))


def test_racing_threads_consume_an_id_once(postgres):
    expires = dt.datetime.now(dt.timezone.utc) + dt.timedelta(minutes=5)
    with open_store(postgres) as one, open_store(postgres) as other:
        results, barrier = [], threading.Barrier(8)

        def consume(store):
            barrier.wait()
            results.append(store.consume_once("urn:quorvanta:py-race", expires))

        threads = [threading.Thread(target=consume, args=((one, other)[i % 2],))
                   for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert sorted(results) == [False] * 7 + [True]


def test_tls_and_password_file(postgres, tmp_path):
    password_file = tmp_path / "replay-db.password"
    password_file.write_text(postgres.password + "\n")
    os.chmod(password_file, 0o600)
    with qv.PostgresReplayStore(postgres.url("verify-full"), password_file=str(password_file),
                                tls_ca_file=postgres.ca_file) as store:
        assert store.consume_once("urn:quorvanta:py-tls", at(600))
    with pytest.raises(qv.StorageError):
        qv.PostgresReplayStore(postgres.url("verify-full"), password=postgres.password,
                               tls_ca_file=postgres.other_ca_file, timeout_seconds=10)
    os.chmod(password_file, 0o640)
    with pytest.raises(qv.InvalidInput):
        qv.PostgresReplayStore(postgres.url(), password_file=str(password_file))


@pytest.mark.parametrize("url, kw, error", [
    ("postgres://db/x", {}, qv.InvalidInput),
    ("postgresql://u:secret@db/x", {}, qv.InvalidInput),
    ("postgresql://db/x?sslmode=prefer", {}, qv.InvalidInput),
    ("postgresql://db/x", {"password": "a", "password_file": "/nonexistent"}, qv.InvalidInput),
    ("postgresql://db/x", {"pool_size": True}, qv.InvalidInput),
    ("postgresql://db/x", {"pool_size": 0}, qv.InvalidInput),
    ("postgresql://db/x", {"timeout_seconds": True}, qv.InvalidInput),
    ("postgresql://db/x", {"timeout_seconds": 0}, qv.InvalidInput),
    ("postgresql://db/x", {"timeout_seconds": float("nan")}, qv.InvalidInput),
])
def test_options_refused_before_connecting(url, kw, error):
    with pytest.raises(error) as e:
        qv.PostgresReplayStore(url, **kw)
    assert "secret" not in str(e.value)


def test_wrong_password_is_a_storage_error_that_hides_the_password(postgres):
    with pytest.raises(qv.StorageError) as e:
        qv.PostgresReplayStore(postgres.url(), password="wrong-" + postgres.password)
    assert postgres.password not in str(e.value)
    assert e.value.code == 0
