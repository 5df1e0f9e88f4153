/*
 * Tests building and verifying device attestations. A fixed-key case pins the exact signed bytes.
 * Table cases cover, in turn, the order in which the builder refuses bad options and shows nothing
 * is signed on refusal; every payload member removed or changed and re-signed with and without a
 * recomputed id; which verifier check wins when several fail; envelope and signing-key errors; and
 * other signer kinds. A seeded random run shows that verify_device_attestation agrees with
 * checking the envelope first and then recomputing the id over a copy without it. The fixture
 * supplies two fresh Ed25519 keys and a valid baseline of options.
 */
#include "quorvanta/evidence/attestation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quorvanta/core/backends.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

// Pairs the id member's name with its prefix so qvtest::resign can recompute attestation_id when a
// case asks for a fixed id.
const qvtest::ContentIdMember kId{"attestation_id", kDeviceAttestationIdPrefix};
// The written() text expected whenever the stored identifier does not match the payload.
constexpr const char* kInconsistent = "InvalidInput: attestation identifier is inconsistent";

using qvtest::CountingSigner;
using qvtest::digest_of;

// `key` signs everything by default, and `other` is a second key for mismatch and untrusted cases.
// `signer` wraps a copy of `key` in the shared EnvelopeSigner form that the options take.
class Attestation : public ::testing::Test {
 protected:
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  Ed25519KeyPair other = Ed25519KeyPair::generate();
  std::shared_ptr<const EnvelopeSigner> signer = std::make_shared<const Ed25519KeyPair>(key);

  // A valid baseline with two measured_boot entries and a fixed issued_at, so a build depends only
  // on the key.
  DeviceAttestationOptions options() const {
    return {.device_id = "urn:quorvanta:conformance:device:1",
            .firmware_digest = digest_of('a'),
            .boot_counter = 1,
            .device_key = signer,
            .measured_boot = Array{Object{{"stage", "bootloader"}, {"digest", digest_of('b')}},
                                   Object{{"stage", "kernel"}, {"digest", digest_of('c')}}},
            .issued_at = "2026-08-14T00:00:00Z"};
  }
  Value built() const { return Value(build_device_attestation(options())); }
  // Returns a reference into `env`, so `env` must outlive the result.
  const Object& payload_of(const Value& env) const { return env.at("payload").as_object(); }
};

// A fixed key gives one exact compact serialisation, so any change to member order, canonical
// form, id derivation or signing breaks the string comparison.
TEST_F(Attestation, KnownAnswer) {
  const Ed25519KeyPair k = qvtest::rfc8032_test1_key();
  // Stops here if the key id derivation differs, since the expected string embeds this kid three
  // times.
  ASSERT_EQ(k.kid(), "quorvanta:key:ed25519:11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  const Object env = build_device_attestation(
      {.device_id = "urn:quorvanta:conformance:device:1",
       .firmware_digest = digest_of('a'),
       .boot_counter = 1,
       .device_key = std::make_shared<const Ed25519KeyPair>(k),
       .measured_boot = Array{Object{{"stage", "bootloader"}, {"digest", digest_of('b')}}},
       .issued_at = "2026-08-14T00:00:00Z"});
  // The payload lists its members in build order: `device` repeats the envelope's kid and
  // attestation_id comes last.
  const std::string want =
      R"({"alg":"EdDSA","kid":"quorvanta:key:ed25519:11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo",)"
      R"("payload":{"type":"quorvanta:DeviceAttestation","schema_version":"0.1",)"
      R"("device_id":"urn:quorvanta:conformance:device:1","firmware_digest":")" +
      digest_of('a') + R"(","boot_counter":1,"measured_boot":[{"stage":"bootloader","digest":")" +
      digest_of('b') +
      R"("}],"device":"quorvanta:key:ed25519:11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo",)"
      R"("issued_at":"2026-08-14T00:00:00Z","attestation_id":"quorvanta:device-attestation:)"
      R"(7c2bf5c77f34da3afbf69e63db5708e8170872eb9a8602851a87cb00780654a6"},)"
      R"("signature":"dYbU1UBnrrdZ5k_Aw6u-t1ZwcMts-V0NX04ObKj-10B7LrgPjK0d7frGFvEjWNK-ta-nX2lk6_F5N5ZmYTbVCQ"})";
  EXPECT_EQ(to_compact_json(Value(env)), want);
  EXPECT_NO_THROW(verify_device_attestation(Value(env), TrustedSet{k.kid()}));
}

// Empty measured_boot is allowed. With issued_at absent, `now` carries 5 microseconds, so the
// formatted time gets six fractional digits.
TEST_F(Attestation, BuildAndVerify) {
  DeviceAttestationOptions o = options();
  o.measured_boot = {};
  o.issued_at.reset();
  o.now = Instant::from_utc(2026, 3, 1, 8, 30, 0, 5);
  const Value env(build_device_attestation(o));
  const Object payload = verify_device_attestation(env, TrustedSet{key.kid()});
  // On success the verifier returns the signed payload unchanged.
  EXPECT_EQ(payload, payload_of(env));
  EXPECT_EQ(payload.at("measured_boot"), Value(Array{}));
  EXPECT_EQ(payload.at("schema_version"), Value("0.1"));
  EXPECT_EQ(payload.at("device"), Value(key.kid()));
  EXPECT_EQ(payload.at("issued_at"), Value("2026-03-01T08:30:00.000005Z"));
  // Member order is part of the signed bytes, so it is checked exactly.
  std::vector<std::string> names;
  for (const auto& kv : payload) names.emplace_back(kv.key());
  EXPECT_EQ(names, (std::vector<std::string>{"type", "schema_version", "device_id",
                                             "firmware_digest", "boot_counter", "measured_boot",
                                             "device", "issued_at", "attestation_id"}));
  // The id is the content id over every other member, so erasing it from a copy and recomputing
  // must give the stored value.
  Object body = payload;
  body.erase("attestation_id");
  EXPECT_EQ(payload.at("attestation_id"),
            Value(content_id(kDeviceAttestationIdPrefix, Value(body))));
  // Absent and empty issued_at take the current time; any other text is
  // copied verbatim, unparsed.
  o.issued_at = "";
  EXPECT_EQ(payload_of(Value(build_device_attestation(o))).at("issued_at"),
            Value("2026-03-01T08:30:00.000005Z"));
  o.issued_at = "yesterday, roughly";
  EXPECT_EQ(payload_of(Value(build_device_attestation(o))).at("issued_at"),
            Value("yesterday, roughly"));
  // With neither issued_at nor `now`, the build reads the UTC clock.
  o.issued_at = std::nullopt;
  o.now = std::nullopt;
  const Instant before = utc_now();
  const Instant at =
      parse_time(payload_of(Value(build_device_attestation(o))).at("issued_at").as_string());
  // The clock value must not precede the one read before the build. The comparison is in whole
  // seconds.
  EXPECT_LE(before.micros() / 1'000'000, at.micros() / 1'000'000);
  // Trust: absent tests nothing, empty trusts nobody.
  EXPECT_NO_THROW(verify_device_attestation(env));
  EXPECT_RAISES(InvalidInput, verify_device_attestation(env, TrustedSet{}), "untrusted device");
  EXPECT_RAISES(InvalidInput, verify_device_attestation(env, TrustedSet{other.kid()}),
                "untrusted device");
}

// Each case changes the baseline and expects either no error or the first refusal in check order.
// Cases that break two fields at once show which check comes first.
TEST_F(Attestation, BuildRefusalsInOrderAndNothingSigned) {
  // Counts sign calls, so a refusal can be shown to happen before any signature.
  const auto counting = std::make_shared<const CountingSigner>(key);
  struct Case {
    const char* name;
    std::function<void(DeviceAttestationOptions&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](auto&) {}, qvtest::kNoError},
      {"blank device_id kept", [](auto& o) { o.device_id = " \t"; }, qvtest::kNoError},
      {"counter 0", [](auto& o) { o.boot_counter = 0; }, qvtest::kNoError},
      {"empty device_id", [](auto& o) { o.device_id = ""; },
       "InvalidInput: device_id must be a non-empty string"},
      {"empty device_id before bad digest",
       [](auto& o) {
         // device_id is checked before firmware_digest.
         o.device_id = "";
         o.firmware_digest = "x";
       },
       "InvalidInput: device_id must be a non-empty string"},
      {"upper-case digest", [](auto& o) { o.firmware_digest = digest_of('A'); },
       "InvalidInput: firmware_digest must be a sha256 digest"},
      {"other prefix", [](auto& o) { o.firmware_digest = "sha512:" + std::string(64, 'a'); },
       "InvalidInput: firmware_digest must be a sha256 digest"},
      {"63 digits", [](auto& o) { o.firmware_digest = digest_of('a', 63); },
       "InvalidInput: firmware_digest must be a sha256 digest"},
      {"65 digits", [](auto& o) { o.firmware_digest = digest_of('a', 65); },
       "InvalidInput: firmware_digest must be a sha256 digest"},
      {"trailing line break", [](auto& o) { o.firmware_digest = digest_of('a') + "\n"; },
       "InvalidInput: firmware_digest must be a sha256 digest"},
      {"leading blank", [](auto& o) { o.firmware_digest = " " + digest_of('a'); },
       "InvalidInput: firmware_digest must be a sha256 digest"},
      {"bad digest before counter",
       [](auto& o) {
         // firmware_digest is checked before boot_counter.
         o.firmware_digest = "";
         o.boot_counter = -1;
       },
       "InvalidInput: firmware_digest must be a sha256 digest"},
      // Beyond the canonical form's exact integers: refused while identifying,
      // still before anything is signed.
      {"counter beyond 2^53 - 1", [](auto& o) { o.boot_counter = 9007199254740992; },
       "InvalidInput: integer 9007199254740992 is outside the RFC 8785 safe range "
       "(-9007199254740991..9007199254740991)"},
      {"counter -1", [](auto& o) { o.boot_counter = -1; },
       "InvalidInput: boot_counter must be a non-negative integer"},
      {"counter before entries",
       [](auto& o) {
         // boot_counter is checked before the entries.
         o.boot_counter = -1;
         o.measured_boot = Array{1};
       },
       "InvalidInput: boot_counter must be a non-negative integer"},
      {"entry not an object", [](auto& o) { o.measured_boot = Array{Array{}}; },
       "InvalidInput: measured_boot entries must be objects"},
      {"entry without stage",
       [](auto& o) {
         // An entry missing stage is refused on its stage, not its digest.
         o.measured_boot = Array{Object{{"digest", digest_of('b')}}};
       },
       "InvalidInput: measured_boot stage must be a non-empty string"},
      {"blank stage",
       [](auto& o) {
         o.measured_boot = Array{Object{{"stage", "  "}, {"digest", digest_of('b')}}};
       },
       "InvalidInput: measured_boot stage must be a non-empty string"},
      {"stage not a string",
       [](auto& o) {
         o.measured_boot = Array{Object{{"stage", 1}, {"digest", digest_of('b')}}};
       },
       "InvalidInput: measured_boot stage must be a non-empty string"},
      {"entry digest",
       [](auto& o) {
         o.measured_boot = Array{Object{{"stage", "rom"}, {"digest", "sha256:"}}};
       },
       "InvalidInput: measured_boot digest must be a sha256 digest"},
      {"second entry checked after the first",
       [](auto& o) {
         // The first entry is valid. The second fails on stage before its non-string digest is
         // looked at, so entries are checked in order, stage before digest.
         o.measured_boot = Array{Object{{"stage", "rom"}, {"digest", digest_of('b')}},
                                 Object{{"stage", ""}, {"digest", 5}}};
       },
       "InvalidInput: measured_boot stage must be a non-empty string"},
      {"entries before the key",
       [](auto& o) {
         // The entries are checked before the key, so a null key is never reached here.
         o.measured_boot = Array{nullptr};
         o.device_key = nullptr;
       },
       "InvalidInput: measured_boot entries must be objects"},
      {"null key", [](auto& o) { o.device_key = nullptr; },
       "InvalidInput: device_key must expose a kid"},
      {"key without an id",
       [this](auto& o) { o.device_key = std::make_shared<const CountingSigner>(key, ""); },
       "InvalidInput: device_key must expose a kid"},
  };
  // Every case starts from fresh options.
  for (const auto& c : cases) {
    DeviceAttestationOptions o = options();
    // Uses the counting signer. Cases that set device_key themselves replace it.
    o.device_key = counting;
    c.change(o);
    const int before = counting->signatures();
    std::optional<Object> env;
    EXPECT_EQ(qvtest::written([&] { env = build_device_attestation(o); }), c.want) << c.name;
    // One signature on success and none on any refusal, including the integer-range refusal raised
    // while computing the id.
    EXPECT_EQ(counting->signatures() - before, c.want == qvtest::kNoError ? 1 : 0) << c.name;
    // Whatever the builder produces must also pass the verifier.
    if (env) {
      EXPECT_EQ(qvtest::written([&] { verify_device_attestation(Value(*env)); }), qvtest::kNoError)
          << c.name;
    }
  }
}

// The input entry has extra members in an unordered layout. The built entry keeps only stage then
// digest, and the verifier accepts it.
TEST_F(Attestation, ExtraEntryMembersAreDropped) {
  DeviceAttestationOptions o = options();
  o.measured_boot = Array{Object{{"description", "first stage"},
                                 {"digest", digest_of('b')},
                                 {"stage", "rom"},
                                 {"vendor", Object{{"x", 1}}}}};
  const Value env(build_device_attestation(o));
  EXPECT_EQ(payload_of(env).at("measured_boot"),
            Value(Array{Object{{"stage", "rom"}, {"digest", digest_of('b')}}}));
  EXPECT_EQ(to_compact_json(payload_of(env).at("measured_boot")),
            R"([{"stage":"rom","digest":")" + digest_of('b') + R"("}])");
  EXPECT_NO_THROW(verify_device_attestation(env));
}

// Each payload member removed, of another JSON kind, or changed, re-signed
// with and without a recomputed id: the member's own check answers, and a
// change no check looks at is caught by the identifier alone.
TEST_F(Attestation, MutationsOfEveryMember) {
  // Messages for each member's own check, one per verifier rule.
  const std::string firmware = "InvalidInput: firmware_digest must be a sha256 digest";
  const std::string counter = "InvalidInput: boot_counter must be a non-negative integer";
  const std::string array = "InvalidInput: measured_boot must be an array";
  const std::string entries = "InvalidInput: measured_boot entries must be objects";
  const std::string stage = "InvalidInput: measured_boot stage must be a non-empty string";
  const std::string entry_digest = "InvalidInput: measured_boot digest must be a sha256 digest";
  const std::string type = "InvalidInput: wrong attestation type";
  const std::string version = "InvalidInput: unsupported attestation version";
  const std::string device = "InvalidInput: attestation device does not match signing key";
  const Value d = Value(digest_of('d'));
  struct Case {
    std::string member;
    // Absent means the member is erased, not set to null.
    std::optional<Value> value;  // absent: the member is removed
    // Empty means no member check applies, so the case passes only when the id is recomputed.
    std::string check;           // empty: only the identifier covers it
  } cases[] = {
      {"type", std::nullopt, type},
      {"type", Value(1), type},
      {"type", Value("quorvanta:ReceiptCheckpoint"), type},
      {"type", Value("quorvanta:DeviceAttestation "), type},
      {"schema_version", std::nullopt, version},
      {"schema_version", Value(0.1), version},
      {"schema_version", Value("0.2"), version},
      {"device", std::nullopt, device},
      {"device", Value(Array{Value(key.kid())}), device},
      {"device", Value(other.kid()), device},
      {"device_id", std::nullopt, ""},
      {"device_id", Value(7), ""},
      {"device_id", Value(""), ""},
      {"device_id", Value("urn:quorvanta:device:other"), ""},
      {"firmware_digest", std::nullopt, firmware},
      {"firmware_digest", Value(nullptr), firmware},
      {"firmware_digest", Value(digest_of('A')), firmware},
      {"firmware_digest", Value(digest_of('a') + "\n"), firmware},
      {"firmware_digest", d, ""},
      {"boot_counter", std::nullopt, counter},
      {"boot_counter", Value(true), counter},
      {"boot_counter", Value(false), counter},
      {"boot_counter", Value(1.0), counter},
      {"boot_counter", Value("1"), counter},
      {"boot_counter", Value(-1), counter},
      {"boot_counter", Value(0), ""},
      {"boot_counter", Value(9007199254740991), ""},
      {"measured_boot", std::nullopt, array},
      {"measured_boot", Value(Object{}), array},
      {"measured_boot", Value("rom"), array},
      {"measured_boot", Value(Array{1}), entries},
      {"measured_boot", Value(Array{Object{{"digest", d}}}), stage},
      {"measured_boot", Value(Array{Object{{"stage", "\u3000"}, {"digest", d}}}), stage},
      {"measured_boot", Value(Array{Object{{"stage", "rom"}}}), entry_digest},
      {"measured_boot", Value(Array{Object{{"stage", "rom"}, {"digest", digest_of('d', 63)}}}),
       entry_digest},
      {"measured_boot", Value(Array{}), ""},
      {"measured_boot", Value(Array{Object{{"stage", "rom"}, {"digest", d}, {"note", 1}}}), ""},
      {"issued_at", std::nullopt, ""},
      {"issued_at", Value(5), ""},
      {"issued_at", Value("not a time"), ""},
      {"note", Value("an extra member"), ""},
  };
  // Every case starts from a valid payload built by the baseline options.
  const Object base = payload_of(built());
  for (const auto& c : cases) {
    // With fix_id true, resign recomputes attestation_id. With false, it keeps the old one, so a
    // change that no check covers shows up as an inconsistent id.
    for (bool fix_id : {true, false}) {
      Object p = base;
      if (c.value)
        p[c.member] = *c.value;
      else
        p.erase(c.member);
      // A member check fires regardless of the id. Otherwise the outcome depends only on whether
      // the id was recomputed.
      const std::string want = !c.check.empty() ? c.check
                               : fix_id         ? qvtest::kNoError
                                                : kInconsistent;
      const Value env = qvtest::resign(p, key, kId, fix_id);
      EXPECT_EQ(qvtest::written([&] { verify_device_attestation(env, TrustedSet{key.kid()}); }),
                want)
          << c.member << " " << (c.value ? to_compact_json(*c.value) : "removed") << " fix_id "
          << fix_id;
    }
  }
  // The identifier itself: absent, of another kind, or another id.
  for (const std::optional<Value>& id :
       {std::optional<Value>(), std::optional<Value>(Value(nullptr)),
        std::optional<Value>(Value(1)),
        std::optional<Value>(Value("quorvanta:device-attestation:" + std::string(64, '0'))),
        std::optional<Value>(Value(std::string(base.at("attestation_id").as_string()) + " "))}) {
    // Each identifier variant is re-signed without recomputation and is refused. The variants are
    // absent, null, a number, a well-formed but wrong id, and the right id with a trailing space.
    Object p = base;
    if (id)
      p["attestation_id"] = *id;
    else
      p.erase("attestation_id");
    EXPECT_EQ(qvtest::written([&] { verify_device_attestation(qvtest::resign(p, key)); }),
              kInconsistent);
  }
}

// Each case breaks two things, or pairs one break with a trust set, and expects the earlier
// check's message. A nullopt trust skips the trust test.
TEST_F(Attestation, EarlierCheckWins) {
  const Object base = payload_of(built());
  struct Case {
    std::vector<std::pair<std::string, Value>> changes;
    std::optional<TrustedSet> trusted;
    std::string want;
  } cases[] = {
      {{{"type", Value("x")}, {"schema_version", Value("9")}},
       std::nullopt,
       "InvalidInput: wrong attestation type"},
      {{{"schema_version", Value("9")}, {"device", Value("x")}},
       std::nullopt,
       "InvalidInput: unsupported attestation version"},
      // device against kid comes before the trust test
      {{{"device", Value(other.kid())}},
       TrustedSet{key.kid()},
       "InvalidInput: attestation device does not match signing key"},
      {{{"device", Value(other.kid())}},
       TrustedSet{other.kid()},
       "InvalidInput: attestation device does not match signing key"},
      {{{"firmware_digest", Value("x")}}, TrustedSet{}, "InvalidInput: untrusted device"},
      {{{"firmware_digest", Value("x")}, {"boot_counter", Value(true)}},
       std::nullopt,
       "InvalidInput: firmware_digest must be a sha256 digest"},
      {{{"boot_counter", Value(-3)}, {"measured_boot", Value(nullptr)}},
       std::nullopt,
       "InvalidInput: boot_counter must be a non-negative integer"},
      {{{"measured_boot", Value(Array{Value(Object{{"stage", "a"}, {"digest", "x"}}), Value(1)})},
        {"attestation_id", Value(nullptr)}},
       std::nullopt,
       "InvalidInput: measured_boot digest must be a sha256 digest"},
  };
  // Changes are applied on top of the valid payload and re-signed by `key` without recomputing the
  // id.
  for (const auto& c : cases) {
    Object p = base;
    for (const auto& [name, value] : c.changes) p[name] = value;
    const Value env = qvtest::resign(p, key);
    EXPECT_EQ(qvtest::written([&] { verify_device_attestation(env, c.trusted); }), c.want)
        << c.want;
  }
}

TEST_F(Attestation, EnvelopeAndSigningKey) {
  Value env = built();
  // Altered without re-signing: the envelope's own check.
  Value altered = env;
  // Edits the payload inside the signed envelope, so the signature no longer covers it.
  altered.as_object()["payload"].as_object()["boot_counter"] = 2;
  EXPECT_RAISES(InvalidInput, verify_device_attestation(altered), "invalid signature");
  // A non-object is refused with WrongType before any signature work.
  EXPECT_RAISES(WrongType, verify_device_attestation(Value("attestation")),
                "signed envelope must be an object");
  // An empty object fails first on the algorithm the envelope names.
  EXPECT_RAISES(InvalidInput, verify_device_attestation(Value(Object{})),
                "unsupported signature algorithm");
  // Naming one key in `device` and signed by another, with a correct id.
  EXPECT_RAISES(InvalidInput,
                verify_device_attestation(qvtest::resign(payload_of(env), other, kId)),
                "attestation device does not match signing key");
  // A counter changed and re-signed by the same key without a new id.
  Object p = payload_of(env);
  // Re-signed by the right key, but the id still describes boot_counter 1.
  p["boot_counter"] = 7;
  EXPECT_RAISES(InvalidInput, verify_device_attestation(qvtest::resign(p, key)),
                "attestation identifier is inconsistent");
}

// Every other signer kind must round-trip, with `device` equal to that signer's kid.
TEST_F(Attestation, OtherSigners) {
  for (const std::shared_ptr<const EnvelopeSigner>& s : qvtest::other_signers()) {
    DeviceAttestationOptions o = options();
    o.device_key = s;
    const Value env(build_device_attestation(o));
    EXPECT_EQ(payload_of(env).at("device"), Value(s->kid()));
    EXPECT_EQ(qvtest::written([&] { verify_device_attestation(env, TrustedSet{s->kid()}); }),
              qvtest::kNoError)
        << s->kid().substr(0, 24);
  }
}

// The verifier takes the id bytes from the signature's canonicalisation:
// over random payloads and hostile id values it must agree with the plain
// route (verify the envelope, then canonicalise a copy without the id).
TEST_F(Attestation, OnePassAgreesWithThePlainRoute) {
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(20261215);
  // Returns an index in 0..n-1.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Strings whose JSON form needs escaping, non-ASCII text, and fragments that look like a
  // serialised id member. A verifier that found the id by scanning text would disagree with the
  // plain route on these.
  const std::vector<std::string> texts = {
      "",
      "attestation_id",
      "\"attestation_id\":\"x\"",
      "q\"uote",
      "back\\slash",
      "tab\tnl\n",
      "\x01\x1f",
      "é",
      "\u2028\u2029",
      "😀",
      "\u00ff\uffff",
      "}",
      ",\"a\":1",
  };
  // Member names that nearly match attestation_id or need escaping, placed beside the real id.
  const std::vector<std::string> names = {
      "attestation_ic",
      "attestation_ie",
      "attestation_id ",
      "Attestation_id",
      "attestation_id\n",
      "\"attestation_id\"",
      "a\\b",
      "é",
      "😀",
      "\uffff",
      "zzz",
      "",
  };
  // Below depth 2 any of seven kinds may be chosen. Deeper levels pick only the five scalar kinds,
  // so nesting stays bounded.
  std::function<Value(int)> random_value = [&](int depth) -> Value {
    switch (pick(depth > 1 ? 5 : 7)) {
      case 0:
        return Value(texts[pick(texts.size())]);
      case 1:
        // Integers from -1000 to 999.
        return Value(static_cast<std::int64_t>(rng() % 2000) - 1000);
      case 2:
        // Multiples of 1/8 up to 124.875, all exactly representable as doubles.
        return Value(static_cast<double>(rng() % 1000) / 8.0);
      case 3:
        return Value(pick(2) == 0);
      case 4:
        return Value(nullptr);
      case 5: {
        Object o;
        // Adds 0 to 2 members. Half of them are nested attestation_id members, which must not be
        // mistaken for the top-level one.
        for (std::size_t i = pick(3); i-- > 0;)
          o[pick(2) ? "attestation_id" : names[pick(names.size())]] = random_value(depth + 1);
        return Value(std::move(o));
      }
      default: {
        Array a;
        for (std::size_t i = pick(3); i-- > 0;) a.push_back(random_value(depth + 1));
        return Value(std::move(a));
      }
    }
  };
  const Object base = payload_of(built());
  int accepted = 0;
  // None of the random top-level names equal a base member, so the member checks still pass and
  // only the id decides acceptance.
  for (int round = 0; round < 120; ++round) {
    Object p = base;
    for (std::size_t i = pick(4); i-- > 0;) p[names[pick(names.size())]] = random_value(0);
    Object body = p;
    body.erase("attestation_id");
    // Computed before the id is tampered with, over the payload as it will be signed minus the id.
    const std::string right = content_id(kDeviceAttestationIdPrefix, Value(body));
    // One choice in five keeps the right id. Case 1 with the empty text also yields it, so on
    // average about 26 of the 120 rounds should be accepted.
    switch (pick(5)) {
      case 0:
        p["attestation_id"] = texts[pick(texts.size())];
        break;
      case 1:
        p["attestation_id"] = right + texts[pick(texts.size())];
        break;
      case 2:
        p["attestation_id"] = random_value(0);
        break;
      case 3:
        p.erase("attestation_id");
        break;
      default:
        p["attestation_id"] = right;
        break;
    }
    // Signed directly rather than built, so the payload can hold anything.
    const Value env(key.sign_envelope(p));
    // The plain route.
    std::string want = "no error";
    // The plain route: verify the envelope, then compare a string id with the content id of a copy
    // without it.
    const Object& signed_payload = verify_envelope(env);
    Object copy = signed_payload;
    copy.erase("attestation_id");
    const Value* id = signed_payload.if_contains("attestation_id");
    if (id == nullptr || !id->is_string() ||
        id->as_string() != content_id(kDeviceAttestationIdPrefix, Value(copy)))
      want = kInconsistent;
    std::optional<Object> got;
    EXPECT_EQ(qvtest::written([&] { got = verify_device_attestation(env); }), want)
        << to_compact_json(env);
    if (got) {
      ++accepted;
      // An accepted attestation returns exactly the signed payload.
      EXPECT_EQ(*got, signed_payload);
    }
  }
  // Ensures the acceptance path was actually exercised, not only the refusals.
  EXPECT_GT(accepted, 10);
}

}  // namespace
}  // namespace quorvanta
