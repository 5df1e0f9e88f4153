"""JSON values crossing into the library and back, at the kinds' boundaries."""
import math

import pytest

import quorvanta as qv

SAFE = 2**53 - 1


@pytest.mark.parametrize("value, canonical", [
    (1, b"1"),
    (1.0, b"1"),          # canonical numbers: 1.0 is written 1, but stays a float in Python
    (True, b"true"),
    (False, b"false"),
    (None, b"null"),
    (0, b"0"),
    (-0.0, b"0"),
    (SAFE, b"9007199254740991"),
    (-SAFE, b"-9007199254740991"),
    (1e21, b"1e+21"),
    ("caf\u00e9 \U0001F916", "\"caf\u00e9 \U0001F916\"".encode()),
    ("\u2028", b'"\\u2028"'),
    ({"b": 1, "a": [True, 1, 1.0, None]}, b'{"a":[true,1,1,null],"b":1}'),
    ([], b"[]"),
    ({}, b"{}"),
])
def test_canonical_bytes(value, canonical):
    assert qv.canonical_json(value) == canonical


@pytest.mark.parametrize("value", [
    1, 1.0, True, False, None, 0, -1, SAFE, 2**53, 2**63 - 1, 2**64 - 1, -2**63, 0.1, -0.0,
    5e-324, 1.7976931348623157e308, "", "\u00e9\u4e2d\U0001F916", "\x00",
    [1, 1.0, True], {"z": 1, "a": {"y": [], "b": {}}, "m": None},
])
def test_round_trip_keeps_kind_and_order(value):
    back = qv.parse_json(qv.to_compact_json(value))
    assert back == value
    assert type(back) is type(value)
    if isinstance(value, dict):
        assert list(back) == list(value)
        assert list(back["a"]) == ["y", "b"]
    if isinstance(value, list):
        assert [type(x) for x in back] == [type(x) for x in value]


def test_kinds_stay_distinct_inside_the_library():
    # A dict passes through a signed envelope unchanged, kinds included.
    key = qv.Ed25519KeyPair.generate()
    payload = {"i": 1, "f": 1.0, "b": True, "n": None, "s": "x", "nested": {"z": 2, "a": 1}}
    out = qv.verify_envelope(key.sign_envelope(payload))
    assert out == payload
    assert [type(out[k]) for k in ("i", "f", "b", "n")] == [int, float, bool, type(None)]
    assert list(out["nested"]) == ["z", "a"]
    assert qv.digest(1) != qv.digest(True)
    assert qv.digest(1) == qv.digest(1.0)  # the canonical form of 1.0 is 1


@pytest.mark.parametrize("value, message", [
    (2**53, "integer 9007199254740992 is outside the RFC 8785 safe range "
            "(-9007199254740991..9007199254740991)"),
    (-2**53, "integer -9007199254740992 is outside the RFC 8785 safe range "
             "(-9007199254740991..9007199254740991)"),
    ({"a": [2**60]}, "integer 1152921504606846976 is outside the RFC 8785 safe range "
                     "(-9007199254740991..9007199254740991)"),
])
def test_canonical_safe_range_refused(value, message):
    with pytest.raises(qv.InvalidInput) as e:
        qv.canonical_json(value)
    assert str(e.value) == message


@pytest.mark.parametrize("value", [2**64, -2**63 - 1, 10**30])
def test_integers_beyond_64_bits_refused_as_in_the_reader(value):
    with pytest.raises(qv.InvalidInput) as ours:
        qv.digest(value)
    with pytest.raises(qv.InvalidInput) as reader:
        qv.parse_json(str(value))
    assert str(ours.value) == str(reader.value)
    assert str(ours.value) == (f"integer {value} is outside the RFC 8785 safe range "
                               "(-9007199254740991..9007199254740991)")


@pytest.mark.parametrize("text", ["\ud800", "a\udfffb", {"k": "\udc00"}, {"\ud83d": 1}])
def test_lone_surrogates_refused(text):
    with pytest.raises(qv.InvalidInput):
        qv.canonical_json(text)


def test_escaped_lone_surrogate_refused_by_reader():
    with pytest.raises(qv.InvalidInput) as e:
        qv.parse_json('"\\udc00"')
    assert str(e.value).startswith("invalid JSON: ")


@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan])
def test_non_finite_floats_refused(value):
    with pytest.raises(qv.InvalidInput):
        qv.canonical_json(value)


@pytest.mark.parametrize("value", [{1: "x"}, {"a": b"bytes"}, object(), {"s": {1, 2}}])
def test_non_json_values_refused(value):
    with pytest.raises(qv.WrongType):
        qv.canonical_json(value)


def test_bool_is_no_integer_argument():
    with pytest.raises(qv.InvalidInput):
        qv.PolicyRule(policy_id="p", issuer="i", target="t", effect="allow", actions=["open"],
                      priority=True)


def test_digest_and_content_id():
    value = {"b": 2, "a": 1}
    d = qv.digest(value)
    assert d.startswith("sha256:") and len(d) == 71
    assert qv.content_id("quorvanta:test", value) == "quorvanta:test:" + d[len("sha256:"):]
    assert qv.digest({"a": 1, "b": 2}) == d
