/*
 * Exercises how sensor readings become a commitment payload (each reading's value replaced by a
 * value hash, the entries digested, the whole payload given a content identifier), how that
 * payload can be wrapped in a signed envelope, and how verify_sensor_commitment and
 * evidence_hash_for_commitment accept either form. Known answers for a fixed key pin the exact
 * canonical output. Other tests pin the order of the checks on reading fields and payload members,
 * the trust rules for the named sensor, and how errors from the envelope layer pass through.
 * Errors are compared as the text qvtest::written reports, "Kind: message", or "no error" when
 * nothing is thrown.
 */
#include "quorvanta/evidence/sensor_evidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/gate.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/text.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/receipts.h"

namespace quorvanta {
namespace {

using qvtest::member_names;
using qvtest::written;

const std::string kRfcKid = "quorvanta:key:ed25519:11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
// A fixed commitment time keeps the known-answer identifier and hash reproducible; without one,
// the builder stamps the current time.
const std::string kCommittedAt = "2026-08-14T00:00:00Z";

// A function-local static, built on first use and then shared by every test that calls this.
const Ed25519KeyPair& rfc_key() {
  static const Ed25519KeyPair key = qvtest::rfc8032_test1_key();
  return key;
}

// The default confidence is a double; passing an integer keeps an integer (see the checks below),
// which changes the stored entry.
SensorReading door_reading(Confidence confidence = 0.99) {
  return SensorReading("door_position", Object{{"open", true}}, "sensor:door-7", confidence,
                       "2026-08-14T00:00:00Z");
}

// Verifies and copies the payload out (the verifier returns a reference
// into its argument, which here may be a temporary).
Object verified(const Value& commitment, const std::optional<TrustedSet>& trusted = std::nullopt) {
  // Without a trust set no sensor trust check applies; the tests below show that any set, even an
  // empty one, refuses an unsigned payload.
  return verify_sensor_commitment(commitment, trusted);
}

// The payload's readings digest and identifier recomputed the plain way.
Object reseal(Object p, bool fix_digest = true, bool fix_id = true) {
  // The digest covers an object whose single member is "readings", not the bare array, and it is
  // recomputed before the identifier because the identifier covers the digest member.
  if (fix_digest) p["readings_digest"] = digest(Value(Object{{"readings", p.at("readings")}}));
  // The flags let a case leave one of the two stale, so the test can see which check fires first.
  if (fix_id) p = qvtest::with_content_id(std::move(p), {"commitment_id", kSensorEvidencePrefix});
  return p;
}

// Pins member order, hashes and the identifier for a fixed key and time, and shows that the
// envelope only wraps the payload.
TEST(SensorEvidence, KnownAnswersWithTheRfc8032Key) {
  ASSERT_EQ(rfc_key().kid(), kRfcKid);
  const std::vector<SensorReading> readings = {door_reading()};
  const Object envelope = build_sensor_commitment(
      readings, {.sensor_kid = kRfcKid, .key_pair = &rfc_key(), .committed_at = kCommittedAt});
  EXPECT_EQ(member_names(envelope),
            (std::vector<std::string>{"alg", "kid", "payload", "signature"}));
  const Object& payload = envelope.at("payload").as_object();
  EXPECT_EQ(member_names(payload),
            (std::vector<std::string>{"type", "schema_version", "readings", "readings_digest",
                                      "sensor", "committed_at", "commitment_id"}));
  // The entry carries value_hash in place of the reading's value, so the raw value never enters
  // the payload.
  const Object& entry = payload.at("readings").as_array().at(0).as_object();
  EXPECT_EQ(member_names(entry), (std::vector<std::string>{"kind", "value_hash", "source_id",
                                                           "confidence", "observed_at"}));
  EXPECT_EQ(entry.at("value_hash"),
            "sha256:1707653503031fdafc9426974f942b65c4e4b61c181ef3924587f307f7889d5a");
  EXPECT_EQ(entry.at("confidence"), 0.99);
  EXPECT_EQ(payload.at("type"), "quorvanta:SensorEvidenceCommitment");
  EXPECT_EQ(payload.at("schema_version"), "0.1");
  EXPECT_EQ(payload.at("readings_digest"),
            "sha256:d15ab43472606b588bae13cb56c1fb8761c8802701dd7da75a73f12e847dd1b5");
  EXPECT_EQ(payload.at("sensor"), Value(kRfcKid));
  EXPECT_EQ(payload.at("committed_at"), Value(kCommittedAt));
  EXPECT_EQ(
      payload.at("commitment_id"),
      "quorvanta:sensor-evidence:a21f4ec732d12c50ed3af8e9103672b67c120a43c7afeb4d693e2af6fa87f741");

  const std::string hash =
      "sha256:083f155ac98d1a615871178c32aaf5dc45db9e5638141a707fd05504eda49b0d";
  // The evidence hash is the payload's digest whichever form is given; the envelope's own digest
  // differs because it also covers alg, kid and signature.
  EXPECT_EQ(evidence_hash_for_commitment(Value(envelope)), hash);
  EXPECT_EQ(evidence_hash_for_commitment(Value(payload)), hash);  // the bare payload: the same
  EXPECT_EQ(digest(Value(payload)), hash);  // the payload's, not the envelope's
  EXPECT_NE(digest(Value(envelope)), hash);

  const Value signed_value(envelope);
  // The verifier returns a reference into its argument; the address comparison on the next line
  // proves that no copy is made.
  const Object& in_place = verify_sensor_commitment(signed_value, TrustedSet{kRfcKid});
  EXPECT_EQ(&in_place, &signed_value.as_object().at("payload").as_object());  // no copy
  EXPECT_EQ(in_place, payload);
  EXPECT_EQ(verified(Value(envelope)), payload);

  // Unsigned with the same arguments: the very payload, naming the sensor.
  const Object bare =
      build_sensor_commitment(readings, {.sensor_kid = kRfcKid, .committed_at = kCommittedAt});
  // Building unsigned with the same sensor and time gives the identical payload, so signing adds
  // nothing inside it.
  EXPECT_EQ(bare, payload);
  EXPECT_EQ(verified(Value(bare)), bare);
}

// Checks the fallback to the current time, signing with a post-quantum key, and an unsigned build
// with no sensor at all.
TEST(SensorEvidence, FreshKeyRoundTripAndDefaultCommitmentTime) {
  const Ed25519KeyPair key = Ed25519KeyPair::generate();
  const std::vector<SensorReading> readings = {door_reading()};
  // The lower bound lies one second before the builds.
  const Instant before = utc_now().plus_micros(-1'000'000);
  // Only an absent or empty time falls back to the current time; any other
  // text, a blank one included, is the caller's and is copied verbatim.
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> copied;  // absent: the current time
  } cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"  ", "  "}, {"\t", "\t"},
      {"whenever", "whenever"},
  };
  for (const auto& c : cases) {
    const Object env = build_sensor_commitment(
        readings, {.sensor_kid = key.kid(), .key_pair = &key, .committed_at = c.given});
    const Object p = verified(Value(env), TrustedSet{key.kid()});
    // A copied time must match the given text exactly; otherwise the generated time must parse and
    // fall between the bound taken before the builds and the time now.
    if (c.copied) {
      // printable shows the blank texts visibly in a failure message.
      EXPECT_EQ(p.at("committed_at"), Value(*c.copied)) << printable(*c.given);
      continue;
    }
    const Instant t = parse_time(p.at("committed_at"));
    EXPECT_GE(t, before);
    EXPECT_LE(t, utc_now());
  }
  // Any envelope signer: an ML-DSA-65 sensor key too.
  const MLDSA65KeyPair pq = MLDSA65KeyPair::generate();
  // The envelope's alg follows the key pair, while the payload scheme and the evidence hash rule
  // stay the same.
  const Value pq_env(build_sensor_commitment(
      readings, {.sensor_kid = pq.kid(), .key_pair = &pq, .committed_at = kCommittedAt}));
  EXPECT_EQ(pq_env.at("alg"), "ML-DSA-65");
  EXPECT_EQ(verify_sensor_commitment(pq_env, TrustedSet{pq.kid()}).at("sensor"), Value(pq.kid()));
  EXPECT_EQ(evidence_hash_for_commitment(pq_env), digest(pq_env.at("payload")));
  // A caller's time is copied verbatim, unparsed.
  const Object p = build_sensor_commitment(readings, {.committed_at = "whenever"});
  EXPECT_EQ(p.at("committed_at"), "whenever");
  // With neither sensor_kid nor key pair, the sensor member is present but null.
  EXPECT_TRUE(p.at("sensor").is_null());
}

// Each case checks the error for the first bad field in the order kind, value, source_id,
// confidence, observed_at, whatever the later fields hold.
TEST(SensorEvidence, ReadingChecksInFieldOrder) {
  const Value ok_kind = "door_position", ok_value = Object{{"open", true}},
              ok_source = "sensor:door-7", ok_conf = 0.5, ok_at = "2026-08-14T00:00:00Z";
  const std::string kind_e = "InvalidInput: kind must be a non-empty string";
  const std::string value_e = "InvalidInput: value must be an object";
  const std::string source_e = "InvalidInput: source_id must be a non-empty string";
  const std::string conf_e = "InvalidInput: confidence must be a number between 0 and 1";
  const std::string at_e = "InvalidInput: observed_at must be a non-empty string";
  struct Case {
    Value kind, value, source, confidence, at;
    std::string expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The bounds 0 and 1 are inclusive as integers and as doubles. Booleans, a string, NaN, values
  // outside the range and the largest uint64 are all refused as a confidence; a whitespace-only
  // kind counts as empty, and an empty object is a valid value.
  const std::vector<Case> cases = {
      {ok_kind, ok_value, ok_source, ok_conf, ok_at, "no error"},
      {ok_kind, ok_value, ok_source, 0, ok_at, "no error"},
      {ok_kind, ok_value, ok_source, 1, ok_at, "no error"},
      {ok_kind, ok_value, ok_source, 0.0, ok_at, "no error"},
      {ok_kind, ok_value, ok_source, 1.0, ok_at, "no error"},
      {ok_kind, Object{}, ok_source, ok_conf, ok_at, "no error"},
      {"", ok_value, ok_source, ok_conf, ok_at, kind_e},
      {" \t\u3000", ok_value, ok_source, ok_conf, ok_at, kind_e},
      {7, ok_value, ok_source, ok_conf, ok_at, kind_e},
      {nullptr, nullptr, nullptr, nullptr, nullptr, kind_e},  // the first field is reported
      {ok_kind, Array{}, ok_source, ok_conf, ok_at, value_e},
      {ok_kind, "open", ok_source, ok_conf, ok_at, value_e},
      {ok_kind, nullptr, "", true, "", value_e},
      {ok_kind, ok_value, " ", ok_conf, ok_at, source_e},
      {ok_kind, ok_value, Array{"x"}, true, ok_at, source_e},
      {ok_kind, ok_value, ok_source, true, ok_at, conf_e},
      {ok_kind, ok_value, ok_source, false, ok_at, conf_e},
      {ok_kind, ok_value, ok_source, 1.01, ok_at, conf_e},
      {ok_kind, ok_value, ok_source, -0.1, ok_at, conf_e},
      {ok_kind, ok_value, ok_source, 2, ok_at, conf_e},
      {ok_kind, ok_value, ok_source, -1, ok_at, conf_e},
      {ok_kind, ok_value, ok_source, std::uint64_t{18446744073709551615ull}, ok_at, conf_e},
      {ok_kind, ok_value, ok_source, nan, ok_at, conf_e},
      {ok_kind, ok_value, ok_source, "0.5", ok_at, conf_e},
      {ok_kind, ok_value, ok_source, nullptr, "", conf_e},
      {ok_kind, ok_value, ok_source, ok_conf, "", at_e},
      {ok_kind, ok_value, ok_source, ok_conf, 1754611200, at_e},
  };
  // Every case goes through from_json, and the failure message prints all five inputs.
  for (const auto& c : cases) {
    EXPECT_EQ(
        written([&] { SensorReading::from_json(c.kind, c.value, c.source, c.confidence, c.at); }),
        c.expected)
        << json::serialize(c.kind) << " " << json::serialize(c.value) << " "
        << json::serialize(c.source) << " " << json::serialize(c.confidence) << " "
        << json::serialize(c.at);
  }

  // The typed constructor: the same checks, the same order.
  EXPECT_EQ(written([] { SensorReading("", Array{}, "", 2, ""); }), kind_e);
  // Each line fixes every field before the one under test, so the reported error moves one field
  // forward at a time.
  EXPECT_EQ(written([] { SensorReading("k", Array{}, "", 2, ""); }), value_e);
  EXPECT_EQ(written([] { SensorReading("k", Object{}, "", 2, ""); }), source_e);
  EXPECT_EQ(written([] { SensorReading("k", Object{}, "s", 2, ""); }), conf_e);
  EXPECT_EQ(written([&] { SensorReading("k", Object{}, "s", nan, "t"); }), conf_e);
  EXPECT_EQ(written([] { SensorReading("k", Object{}, "s", -0.1, "t"); }), conf_e);
  // A float just above 1 is refused as well as a double.
  EXPECT_EQ(written([] { SensorReading("k", Object{}, "s", 1.01f, "t"); }), conf_e);
  EXPECT_EQ(written([] { SensorReading("k", Object{}, "s", 1, ""); }), at_e);
  // Integers stay integers, doubles stay doubles.
  EXPECT_TRUE(door_reading(1).confidence().is_int64());
  EXPECT_TRUE(door_reading(1.0).confidence().is_double());
  // to_dict returns the raw value, unlike entry(), which holds only its hash.
  EXPECT_EQ(door_reading(0).to_dict(), (Object{{"kind", "door_position"},
                                               {"value", Object{{"open", true}}},
                                               {"source_id", "sensor:door-7"},
                                               {"confidence", 0},
                                               {"observed_at", "2026-08-14T00:00:00Z"}}));
  // Observation times are kept verbatim.
  EXPECT_EQ(SensorReading("k", Object{}, "s", 1, "yesterday").observed_at(), "yesterday");
}

// The value hash depends on content, not on the order in which object members were inserted.
TEST(SensorEvidence, ValueHashIgnoresMemberOrder) {
  const SensorReading a("k", Object{{"x", 1}, {"y", Array{1, "two"}}}, "s", 1, "t");
  const SensorReading b("k", Object{{"y", Array{1, "two"}}, {"x", 1}}, "s", 1, "t");
  EXPECT_EQ(a.entry().at("value_hash"), b.entry().at("value_hash"));
  EXPECT_NE(a.entry().at("value_hash"),
            SensorReading("k", Object{{"x", 2}}, "s", 1, "t").entry().at("value_hash"));
}

TEST(SensorEvidence, BuildRefusals) {
  const Ed25519KeyPair key = Ed25519KeyPair::generate();
  const Ed25519KeyPair other = Ed25519KeyPair::generate();
  const std::vector<SensorReading> one = {door_reading()};
  // An empty reading list is refused before the key checks, so the result is the same with a valid
  // key.
  EXPECT_RAISES(InvalidInput, build_sensor_commitment({}),
                "at least one sensor reading is required");
  EXPECT_RAISES(InvalidInput,
                build_sensor_commitment({}, {.sensor_kid = key.kid(), .key_pair = &key}),
                "at least one sensor reading is required");
  // A key pair with no sensor_kid is refused just like a mismatched one.
  EXPECT_RAISES(InvalidInput, build_sensor_commitment(one, {.key_pair = &key}),
                "sensor_kid must match the signing key pair");
  EXPECT_RAISES(InvalidInput,
                build_sensor_commitment(one, {.sensor_kid = other.kid(), .key_pair = &key}),
                "sensor_kid must match the signing key pair");
  // A value canonical JSON refuses fails while the entries are built.
  const std::vector<SensorReading> bad = {
      SensorReading("k", Object{{"v", std::numeric_limits<double>::infinity()}}, "s", 1, "t")};
  // Compared with canonical_json's own error text rather than a fixed string, so the test only
  // requires that the same refusal propagates.
  EXPECT_EQ(
      written([&] { build_sensor_commitment(bad, {.sensor_kid = other.kid(), .key_pair = &key}); }),
      written([] { canonical_json(Value(std::numeric_limits<double>::infinity())); }));
  // Without a key pair any sensor may be named: it is only a claim.
  const Object claim = build_sensor_commitment(one, {.sensor_kid = other.kid()});
  EXPECT_EQ(claim.at("sensor"), Value(other.kid()));
  EXPECT_EQ(verified(Value(claim)), claim);
}

// Builds one unsigned payload, named for key_, from readings whose text needs escaping, so every
// check also runs on quotes, backslashes and non-ASCII text.
class SensorVerify : public ::testing::Test {
 protected:
  SensorVerify() : key_(Ed25519KeyPair::generate()) {
    const std::vector<SensorReading> readings = {
        door_reading(),
        SensorReading("lidar \"range\" \\ \u2028",
                      Object{{"m", 1.5}, {"\xf0\x9f\x98\x80", Array{}}}, "sensor:lidar-2", 1,
                      "2026-08-14T00:00:01Z"),
        // Texts ending in backslashes, so an escaped quote and an escaped
        // backslash before the closing quote both occur.
        SensorReading("ends\\", Object{{"q\"", "\\\""}}, "\\\\", 0, "\"quoted\""),
    };
    // Unsigned but naming key_'s kid, so sign() can wrap it and a trust set holding key_ accepts
    // it.
    payload_ =
        build_sensor_commitment(readings, {.sensor_kid = key_.kid(), .committed_at = kCommittedAt});
  }
  // Signs any payload, tampered ones included, so each case can be checked in both forms.
  Value sign(const Object& p) const { return Value(key_.sign_envelope(p)); }

  Ed25519KeyPair key_;
  Object payload_;
};

TEST_F(SensorVerify, EachCheckOfBothForms) {
  using Change = std::function<Object(Object)>;
  struct Case {
    std::string what;
    Change change;
    std::string expected;
  };
  const std::string digest_e = "InvalidInput: readings digest is inconsistent";
  const std::string id_e = "InvalidInput: commitment identifier is inconsistent";
  const std::string readings_e = "InvalidInput: readings must be a non-empty array";
  // The expected errors show the check order: type, version, readings, digest, then identifier.
  const std::vector<Case> cases = {
      {"unchanged", [](Object p) { return p; }, "no error"},
      {"type",
       [](Object p) {
         p["type"] = "quorvanta:Other";
         return p;
       },
       "InvalidInput: wrong commitment type"},
      {"type absent",
       [](Object p) {
         p.erase("type");
         return p;
       },
       "InvalidInput: wrong commitment type"},
      {"version",
       [](Object p) {
         p["schema_version"] = "0.2";
         return p;
       },
       "InvalidInput: unsupported commitment version"},
      {"version number",
       [](Object p) {
         p["schema_version"] = 0.1;
         return p;
       },
       "InvalidInput: unsupported commitment version"},
      {"readings empty",
       [](Object p) {
         p["readings"] = Array{};
         // Resealed, so the empty array is reported by the readings check and not as a stale
         // digest.
         return reseal(p);
       },
       readings_e},
      {"readings object",
       [](Object p) {
         p["readings"] = Object{};
         return p;
       },
       readings_e},
      {"readings absent",
       [](Object p) {
         p.erase("readings");
         return p;
       },
       readings_e},
      {"confidence changed",
       [](Object p) {
         // Changing an entry without resealing trips the digest check before the identifier check.
         p["readings"].as_array()[0].as_object()["confidence"] = 0.5;
         return p;
       },
       digest_e},
      {"confidence changed, digest resealed",
       [](Object p) {
         p["readings"].as_array()[0].as_object()["confidence"] = 0.5;
         // A fresh digest with a stale identifier moves the failure on to the identifier.
         return reseal(p, true, false);
       },
       id_e},
      {"both resealed",
       [](Object p) {
         p["readings"].as_array()[0].as_object()["confidence"] = 0.5;
         return reseal(p);
       },
       "no error"},
      {"digest absent",
       [](Object p) {
         p.erase("readings_digest");
         return p;
       },
       digest_e},
      {"id absent",
       [](Object p) {
         p.erase("commitment_id");
         return p;
       },
       id_e},
      {"id not text",
       [](Object p) {
         p["commitment_id"] = 1;
         return p;
       },
       id_e},
      {"id of another prefix",
       [](Object p) {
         // The identifier is computed over the correct body under another prefix, so only the
         // prefix is wrong.
         Object body = p;
         body.erase("commitment_id");
         p["commitment_id"] = content_id("quorvanta:receipt", Value(body));
         return p;
       },
       id_e},
      {"committed_at changed",
       [](Object p) {
         // committed_at is outside the readings digest, so only the identifier notices the change.
         p["committed_at"] = "2030-01-01T00:00:00Z";
         return p;
       },
       id_e},
      {"committed_at changed, resealed",
       [](Object p) {
         p["committed_at"] = "2030-01-01T00:00:00Z";
         return reseal(p);
       },
       "no error"},
      // Extra members are examined only through the identifier, wherever
      // they sort against it.
      {"extra before the id",
       [](Object p) {
         // An unknown member is not refused by name; it fails only because the identifier covers
         // it.
         p["a"] = 1;
         return p;
       },
       id_e},
      {"extra before the id, resealed",
       [](Object p) {
         // Text with a quote and a brace checks that resealing and verification agree on escaping.
         p["a"] = "\"}";
         return reseal(p);
       },
       "no error"},
      {"extra after, resealed",
       [](Object p) {
         p["\xc3\xa9t\xc3\xa9"] = Array{Object{{"x", "]"}}};
         return reseal(p);
       },
       "no error"},
      {"id first, resealed",
       [](Object p) {
         // An uppercase name sorts before the lowercase "commitment_id" in byte order, so the
         // extra member precedes the identifier.
         p["Zulu"] = nullptr;
         return reseal(p);
       },
       "no error"},
      {"id first, not resealed",
       [](Object p) {
         p["Zulu"] = nullptr;
         return p;
       },
       id_e},
  };
  // The unsigned and the signed form must give the same text; a passing case must also verify and
  // hash to the payload's digest in both forms.
  for (const auto& c : cases) {
    const Object changed = c.change(payload_);
    EXPECT_EQ(written([&] { verified(Value(changed)); }), c.expected) << "unsigned: " << c.what;
    EXPECT_EQ(written([&] { verified(sign(changed), TrustedSet{key_.kid()}); }), c.expected)
        << "signed: " << c.what;
    if (c.expected == "no error") {
      // No trust set is passed, so a signed commitment verifies without one.
      EXPECT_EQ(verified(sign(changed)), changed);
      EXPECT_EQ(evidence_hash_for_commitment(sign(changed)), digest(Value(changed))) << c.what;
      EXPECT_EQ(evidence_hash_for_commitment(Value(changed)), digest(Value(changed))) << c.what;
    }
  }
}

// Pins when the named sensor is refused, and that this refusal comes before the payload checks.
TEST_F(SensorVerify, SensorTrustOfBothForms) {
  const std::string untrusted = "InvalidInput: untrusted sensor";
  const Value env = sign(payload_);
  // An empty trust set trusts nothing.
  EXPECT_EQ(written([&] { verified(env, TrustedSet{}); }), untrusted);
  EXPECT_EQ(written([&] { verified(env, TrustedSet{"quorvanta:key:ed25519:other"}); }), untrusted);
  // A payload naming another sensor than the signing key: refused with or
  // without a trust set, also when the set holds the named sensor.
  const std::string other = Ed25519KeyPair::generate().kid();
  Object named_other = payload_;
  named_other["sensor"] = other;
  named_other = reseal(named_other);
  // The signer and the named sensor must agree, whatever the trust set holds.
  EXPECT_EQ(written([&] { verified(sign(named_other)); }), untrusted);
  EXPECT_EQ(written([&] { verified(sign(named_other), TrustedSet{other}); }), untrusted);
  EXPECT_EQ(written([&] { verified(sign(named_other), TrustedSet{key_.kid()}); }), untrusted);
  Object unnamed = payload_;
  unnamed["sensor"] = nullptr;
  // A signed payload that names no sensor, with a null or absent member, is refused like a
  // mismatch.
  EXPECT_EQ(written([&] { verified(sign(reseal(unnamed))); }), untrusted);
  unnamed.erase("sensor");
  EXPECT_EQ(written([&] { verified(sign(reseal(unnamed))); }), untrusted);
  // The sensor test comes before the payload checks.
  named_other["type"] = "wrong";
  // The wrong type is not reported, which proves the sensor check runs first.
  EXPECT_EQ(written([&] { verified(sign(named_other)); }), untrusted);

  // Unsigned: any trust set refuses, before the payload checks.
  EXPECT_EQ(written([&] { verified(Value(payload_), TrustedSet{key_.kid()}); }), untrusted);
  EXPECT_EQ(written([&] { verified(Value(payload_), TrustedSet{}); }), untrusted);
  Object broken = payload_;
  broken["type"] = "wrong";
  EXPECT_EQ(written([&] { verified(Value(broken), TrustedSet{}); }), untrusted);
  // An `alg` of null marks the unsigned form; the member is then part of the payload.
  Object with_null_alg = payload_;
  // Added without resealing, the member leaves the identifier stale; once resealed, the payload
  // verifies.
  with_null_alg["alg"] = nullptr;
  EXPECT_EQ(written([&] { verified(Value(with_null_alg)); }),
            "InvalidInput: commitment identifier is inconsistent");
  EXPECT_EQ(written([&] { verified(Value(reseal(with_null_alg))); }), "no error");
}

// Errors from the envelope layer reach callers of both functions unchanged.
TEST_F(SensorVerify, EnvelopeFailuresPropagate) {
  Value env = sign(payload_);
  // Changing a signed payload reports a bad signature rather than the stale identifier, so the
  // signature is checked before the payload.
  env.as_object()["payload"].as_object()["committed_at"] = "2030-01-01T00:00:00Z";
  EXPECT_EQ(written([&] { verified(env); }), "InvalidInput: invalid signature");
  Value bad_alg = sign(payload_);
  bad_alg.as_object()["alg"] = "none";
  EXPECT_EQ(written([&] { verified(bad_alg); }), "InvalidInput: unsupported signature algorithm");
  // The evidence hash also checks the envelope's algorithm before it digests the payload.
  EXPECT_EQ(written([&] { evidence_hash_for_commitment(bad_alg); }),
            "InvalidInput: unsupported signature algorithm");
  // Anything other than an object is a WrongType, not an InvalidInput.
  EXPECT_EQ(written([] { verified(Value(Array{})); }),
            "WrongType: sensor commitment must be an object");
  EXPECT_EQ(written([] { evidence_hash_for_commitment(Value("text")); }),
            "WrongType: sensor commitment must be an object");
}

// A receipt log records the commitment's evidence hash for real authorized actions, and the chain
// still verifies.
TEST_F(SensorVerify, EvidenceHashIsRecordedInAReceiptChainThatVerifies) {
  using namespace ::qvtest;
  const Ed25519KeyPair issuer = Ed25519KeyPair::generate();
  const Ed25519KeyPair executor = Ed25519KeyPair::generate();
  // A fixed clock for the replay store keeps the replay checks deterministic.
  const Instant now = kT0.plus_micros(5'000'000);
  ActionGate gate({.trusted_issuers = {issuer.kid()},
                   .replay_store = std::make_shared<InMemoryReplayStore>(
                       InMemoryReplayStoreOptions{.clock = [now] { return now; }})});
  const ActionRequest request = make_request();
  ReceiptLog log(executor);

  const std::string signed_hash = evidence_hash_for_commitment(sign(payload_));
  // Both forms give the same hash, so it does not matter which one the log records.
  ASSERT_EQ(signed_hash, evidence_hash_for_commitment(Value(payload_)));
  // A distinct nonce for each action lets both capabilities pass the replay store, giving a chain
  // of two receipts.
  for (std::uint64_t nonce = 1; nonce <= 2; ++nonce) {
    const VerifiedCapability vc =
        gate.authorize(qvtest::sign(issuer, v01_payload(issuer, request, {.nonce = nonce})),
                       request, {.now = now});
    log.append(vc, "succeeded",
               {.evidence_hash = Value(signed_hash),
                .started_at = now,
                .finished_at = now.plus_micros(1)});
  }
  // Only the executor's key is trusted, and every entry must carry the recorded hash unchanged.
  EXPECT_TRUE(
      verify_receipt_chain(log.entries(), {.trusted_executors = TrustedSet{executor.kid()}}));
  for (const Value& e : log.entries())
    EXPECT_EQ(e.as_object().at("payload").as_object().at("evidence_hash"), Value(signed_hash));
}

}  // namespace
}  // namespace quorvanta
