/*
 * Tests revocation bundles end to end. The fixture revokes two capabilities and builds an unsigned
 * body issued by key a_ at a fixed time. The tests cover the body's member order and identity, the
 * builder's refusals in order, verification with both Ed25519 and ML-DSA-65 signers, one table row
 * per verification step, and a three-bundle chain. Outcomes are compared as the "Kind: message"
 * text returned by qvtest::written, or "no error" on success, so each row pins both the error kind
 * and which step fires first.
 */
#include "quorvanta/enforcement/revocation_bundle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/time.h"
#include "quorvanta/core/types.h"

namespace quorvanta {
namespace {

// A fixed instant keeps issued_at, bundle_id and every digest the same on each run.
const Instant kT0 = Instant::from_utc(2026, 6, 1, 9, 0, 0);

// A capability id built from 64 copies of one character, so cap('1') and cap('2') are distinct and
// easy to read in failures.
std::string cap(char c) { return "quorvanta:cap:" + std::string(64, c); }
// Digest-shaped text: "sha256:" followed by 64 copies of a lower-case character.
std::string sha(char c) { return "sha256:" + std::string(64, c); }

// The body with bundle_id recomputed over every other member.
Object reseal(Object body) {
  // Recomputing bundle_id after an edit keeps the body self-consistent, so a re-signed body fails
  // only the check the row targets.
  return qvtest::with_content_id(std::move(body), {"bundle_id", kRevocationBundleIdPrefix});
}

using qvtest::json_of;
using qvtest::with;
using qvtest::without;

// The envelope with one payload member replaced, not re-signed.
Value tampered(Value envelope, std::string_view name, Value v) {
  // The payload is edited after signing, so the signature check fails unless the canonical bytes
  // stay the same, as with 1.0 in place of 1.
  envelope.as_object()["payload"].as_object()[name] = std::move(v);
  return envelope;
}

Value envelope_of(const EnvelopeSigner& key, const Object& body) {
  return Value(sign_revocation_bundle(body, key));
}

class RevocationBundleTest : public ::testing::Test {
 protected:
  // cap('1') gets a reason and a time two seconds before kT0, and cap('2') gets no reason and a
  // time one second before; both fixed times make the body reproducible.
  RevocationBundleTest() {
    list_.revoke(cap('1'), {.reason = "lost", .at = kT0.plus_micros(-2'000'000)});
    list_.revoke(cap('2'), {.at = kT0.plus_micros(-1'000'000)});
    body_ = build_revocation_bundle(list_, a_.kid(), {.issued_at = kT0});
  }

  // The body changed in one member, bundle_id recomputed, signed by `key`
  // (the authority by default).
  Value resigned(Object body, const EnvelopeSigner* key = nullptr) const {
    // The body is resealed before signing, so only the edited member can make verification fail.
    return envelope_of(key ? *key : a_, reseal(std::move(body)));
  }

  // Keys are generated fresh for each test; b_ stands for a second authority in the trust and
  // mismatch rows.
  Ed25519KeyPair a_ = Ed25519KeyPair::generate();
  Ed25519KeyPair b_ = Ed25519KeyPair::generate();
  RevocationList list_;
  Object body_;
};

TEST_F(RevocationBundleTest, BodyLayoutAndIdentity) {
  std::vector<std::string> names;
  // Collecting the keys in iteration order checks the order in which the builder emplaced the
  // members.
  for (const auto& kv : body_) names.emplace_back(kv.key());
  EXPECT_EQ(names, (std::vector<std::string>{"type", "schema_version", "issuer", "version",
                                             "previous_bundle_digest", "issued_at", "revocations",
                                             "bundle_id"}));
  EXPECT_EQ(body_.at("type"), "quorvanta:RevocationBundle");
  EXPECT_EQ(body_.at("schema_version"), "0.1");
  EXPECT_EQ(body_.at("issuer"), Value(a_.kid()));
  EXPECT_TRUE(body_.at("version").is_int64());
  EXPECT_EQ(body_.at("version"), 1);
  EXPECT_TRUE(body_.at("previous_bundle_digest").is_null());
  EXPECT_EQ(body_.at("issued_at"), "2026-06-01T09:00:00Z");
  // The bundle carries the same entry objects, in the same order, as the list's own serialised
  // form.
  EXPECT_EQ(body_.at("revocations"), Value(list_.to_dict().at("entries")));

  // bundle_id covers members 1 to 7; the bundle digest covers all eight.
  const Object seven = without(body_, "bundle_id");
  // bundle_id covers the seven members without it, while the digest covers all eight, and the
  // envelope's digest differs again, so chaining must use the body's digest.
  EXPECT_EQ(body_.at("bundle_id"), Value(content_id("quorvanta:revocation-bundle", Value(seven))));
  EXPECT_EQ(bundle_digest(body_), digest(Value(body_)));
  EXPECT_NE(bundle_digest(body_), digest(Value(seven)));
  const Value envelope = envelope_of(a_, body_);
  EXPECT_NE(bundle_digest(body_), digest(envelope));

  // Without a time the bundle carries the current one.
  const Instant before = utc_now();
  const Object now_body = build_revocation_bundle(list_, a_.kid());
  const Instant stamped = parse_time(now_body.at("issued_at"));
  // isoformat keeps microseconds, so the stamp lies within the call.
  EXPECT_LE(before, stamped);
  EXPECT_LE(stamped, utc_now());

  // An empty list gives an empty array, still a valid bundle.
  const Object empty = build_revocation_bundle(RevocationList(), a_.kid(), {.issued_at = kT0});
  EXPECT_TRUE(empty.at("revocations").as_array().empty());
  EXPECT_EQ(verify_revocation_bundle(envelope_of(a_, empty)).size(), 0u);
}

TEST_F(RevocationBundleTest, BuilderRefusesInOrder) {
  // A boolean or a double cannot even be passed as the version.
  static_assert(!std::is_constructible_v<Int, bool>);
  static_assert(!std::is_constructible_v<Int, double>);
  struct Case {
    const char* name;
    std::int64_t version;
    std::optional<std::string> previous;
    std::string issuer;
    std::string expected;
  };
  const std::string ok_issuer = a_.kid();
  const std::string bad_version = "InvalidInput: bundle version must be a positive integer";
  const std::string bad_previous =
      "InvalidInput: previous_bundle_digest must be a sha256 digest or None";
  const std::string bad_issuer = "InvalidInput: issuer must be a non-empty string";
  // Each refusal row breaks one option, except the last two rows, which break several at once to
  // show the order version, link, issuer.
  const std::vector<Case> cases = {
      {"valid", 1, std::nullopt, ok_issuer, "no error"},
      {"valid link", 7, sha('0'), ok_issuer, "no error"},
      {"version 0", 0, std::nullopt, ok_issuer, bad_version},
      {"version -1", -1, std::nullopt, ok_issuer, bad_version},
      {"upper-case hex", 1, "sha256:" + std::string(64, 'A'), ok_issuer, bad_previous},
      {"63 digits", 1, "sha256:" + std::string(63, 'a'), ok_issuer, bad_previous},
      {"65 digits", 1, "sha256:" + std::string(65, 'a'), ok_issuer, bad_previous},
      {"trailing newline", 1, sha('a') + "\n", ok_issuer, bad_previous},
      {"other prefix", 1, "sha512:" + std::string(64, 'a'), ok_issuer, bad_previous},
      {"empty", 1, "", ok_issuer, bad_previous},
      {"blank issuer", 1, std::nullopt, " \t", bad_issuer},
      {"empty issuer", 1, std::nullopt, "", bad_issuer},
      // Version first, then the link, then the issuer.
      {"all three", 0, "x", "", bad_version},
      {"link and issuer", 1, "x", "", bad_previous},
  };
  // Each build uses kT0, so the rows never depend on the clock.
  for (const auto& c : cases) {
    EXPECT_EQ(qvtest::written([&] {
                build_revocation_bundle(
                    list_, c.issuer,
                    {.version = c.version, .previous_bundle_digest = c.previous, .issued_at = kT0});
              }),
              c.expected)
        << c.name;
  }
  // The shared-pointer overload refuses a null signer with its own message.
  EXPECT_EQ(qvtest::written(
                [&] { sign_revocation_bundle(body_, std::shared_ptr<const EnvelopeSigner>()); }),
            "InvalidInput: revocation bundle signer is missing");
}

TEST_F(RevocationBundleTest, VerifiesWithAnySigner) {
  // Verifies the envelope both with the signer's kid as the only trusted authority and with no
  // trusted set at all, and expects the original list back each time, compared by object and by
  // digest.
  const auto check = [&](const Value& envelope, const EnvelopeSigner& key) {
    const RevocationList got =
        verify_revocation_bundle(envelope, {.trusted_authorities = TrustedSet{key.kid()}});
    EXPECT_EQ(got.to_dict(), list_.to_dict());
    EXPECT_EQ(got.digest(), list_.digest());
    // Without a set any self-consistent bundle its issuer signed is accepted.
    EXPECT_EQ(verify_revocation_bundle(envelope).digest(), list_.digest());
  };
  check(envelope_of(a_, body_), a_);

  // The ML-DSA-65 key is wrapped in a shared pointer so that overload is exercised as well.
  const MLDSA65KeyPair pq = MLDSA65KeyPair::generate();
  const Object pq_body = build_revocation_bundle(list_, pq.kid(), {.issued_at = kT0});
  const Value pq_envelope(sign_revocation_bundle(
      pq_body, std::shared_ptr<const EnvelopeSigner>(std::make_shared<MLDSA65KeyPair>(pq))));
  // The envelope records the signer's algorithm, which shows the post-quantum key actually signed
  // it.
  EXPECT_EQ(pq_envelope.at("alg"), "ML-DSA-65");
  check(pq_envelope, pq);

  // The contents form returns the body's own bundle_id, version 1 and no link, since the
  // fixture-style build passed none.
  const VerifiedRevocationBundle v = verify_revocation_bundle_contents(pq_envelope);
  EXPECT_EQ(v.bundle_id, std::string(pq_body.at("bundle_id").as_string()));
  EXPECT_EQ(v.version, 1);
  EXPECT_FALSE(v.previous_bundle_digest.has_value());
}

// One row per verification test, in order, each bundle failing only its
// own test unless the row says otherwise.
TEST_F(RevocationBundleTest, VerificationTestsInOrder) {
  // Three trusted sets: a_ alone, both keys, and b_ alone, for the rows on steps 4 and 5.
  const Value good = envelope_of(a_, body_);
  const TrustedSet only_a{a_.kid()};
  const TrustedSet a_and_b{a_.kid(), b_.kid()};
  const TrustedSet only_b{b_.kid()};
  const std::string id_inconsistent = "InvalidInput: revocation bundle identifier is inconsistent";
  const std::string bad_version = "InvalidInput: bundle version must be a positive integer";
  const std::string bad_previous =
      "InvalidInput: previous_bundle_digest must be a sha256 digest or None";
  const std::string chain =
      "InvalidInput: previous bundle digest does not match the expected chain";
  const std::string untrusted = "InvalidInput: untrusted revocation authority";
  const std::string mismatch = "InvalidInput: revocation bundle issuer does not match signing key";
  // A body naming b_ as issuer; signed by a_ it tests the mismatch, and signed by b_ it is b_'s
  // own valid bundle.
  const Object issuer_b = with(body_, "issuer", b_.kid());

  // cap('1') appears twice with different reasons and times around cap('2'), to show the collapse
  // to the last entry at the first position.
  Object dup_body = body_;
  dup_body["revocations"] =
      Array{RevocationEntry(cap('1'), "first", kT0).to_dict(),
            RevocationEntry(cap('2'), std::nullopt, kT0).to_dict(),
            RevocationEntry(cap('1'), "second", kT0.plus_micros(1)).to_dict()};
  // Each of these bodies breaks one entry in a different way, so each row of step 11 hits one
  // distinct error from RevocationEntry::from_dict.
  Object no_at = body_;
  no_at["revocations"].as_array()[1].as_object().erase("at");
  Object no_id = body_;
  no_id["revocations"].as_array()[0].as_object().erase("capability_id");
  Object bad_at = body_;
  bad_at["revocations"].as_array()[0].as_object()["at"] = "2026-06-01T09:00:00";
  Object blank_id = body_;
  blank_id["revocations"].as_array()[0].as_object()["capability_id"] = " ";
  Object scalar_entry = body_;
  scalar_entry["revocations"].as_array()[0] = "quorvanta:cap:1";

  struct Case {
    const char* name;
    Value envelope;
    VerifyRevocationBundleOptions options;
    std::string expected;
  };
  // Rows are grouped by the step they target; rows whose names say "before" break two steps to
  // show which one is reported first.
  const std::vector<Case> cases = {
      {"valid, trusted", good, {.trusted_authorities = only_a}, "no error"},
      {"valid, with a", good, {.trusted_authorities = a_and_b}, "no error"},
      {"valid, no set", good, {}, "no error"},
      // 1. The envelope.
      {"changed without re-signing",
       tampered(good, "issued_at", "2026-06-01T09:00:01Z"),
       {},
       "InvalidInput: invalid signature"},
      {"changed type, not re-signed",
       tampered(good, "type", "x"),
       {},
       "InvalidInput: invalid signature"},
      {"not an object", Value("bundle"), {}, "WrongType: signed envelope must be an object"},
      // 2, 3.
      {"wrong type",
       resigned(with(body_, "type", "quorvanta:RevocationList")),
       {},
       "InvalidInput: wrong revocation bundle type"},
      {"type absent",
       resigned(without(body_, "type")),
       {},
       "InvalidInput: wrong revocation bundle type"},
      {"wrong type, untrusted",
       resigned(with(issuer_b, "type", "x"), &b_),
       {.trusted_authorities = only_a},
       "InvalidInput: wrong revocation bundle type"},
      {"schema 0.2",
       resigned(with(body_, "schema_version", "0.2")),
       {},
       "InvalidInput: unsupported revocation bundle version"},
      {"schema 0.2, untrusted",
       resigned(with(issuer_b, "schema_version", "0.2"), &b_),
       {.trusted_authorities = only_a},
       "InvalidInput: unsupported revocation bundle version"},
      // 4, 5: key A naming issuer B.
      {"A names B, B trusted", resigned(issuer_b), {.trusted_authorities = only_b}, mismatch},
      {"A names B, B untrusted", resigned(issuer_b), {.trusted_authorities = only_a}, untrusted},
      {"A names B, no set", resigned(issuer_b), {}, mismatch},
      {"empty set", good, {.trusted_authorities = TrustedSet{}}, untrusted},
      {"B's own bundle, only A trusted",
       resigned(issuer_b, &b_),
       {.trusted_authorities = only_a},
       untrusted},
      {"B's own bundle, no set", resigned(issuer_b, &b_), {}, "no error"},
      {"issuer a number", resigned(with(body_, "issuer", 5)), {}, mismatch},
      {"issuer absent",
       resigned(without(body_, "issuer")),
       {.trusted_authorities = only_a},
       untrusted},
      {"mismatch before version", resigned(with(issuer_b, "version", 0)), {}, mismatch},
      // 6.
      {"version 0", resigned(with(body_, "version", 0)), {}, bad_version},
      {"version -3", resigned(with(body_, "version", -3)), {}, bad_version},
      {"version true", resigned(with(body_, "version", true)), {}, bad_version},
      {"version 1.0, original signature", tampered(good, "version", 1.0), {}, bad_version},
      {"version \"1\"", resigned(with(body_, "version", "1")), {}, bad_version},
      {"version absent", resigned(without(body_, "version")), {}, bad_version},
      {"version before link",
       resigned(with(with(body_, "version", 0), "previous_bundle_digest", 5)),
       {},
       bad_version},
      // 7.
      {"link upper-case hex",
       resigned(with(body_, "previous_bundle_digest", "sha256:" + std::string(64, 'A'))),
       {},
       bad_previous},
      {"link 63 digits",
       resigned(with(body_, "previous_bundle_digest", "sha256:" + std::string(63, 'a'))),
       {},
       bad_previous},
      {"link trailing newline",
       resigned(with(body_, "previous_bundle_digest", sha('a') + "\n")),
       {},
       bad_previous},
      {"link a number", resigned(with(body_, "previous_bundle_digest", 7)), {}, bad_previous},
      {"link absent", resigned(without(body_, "previous_bundle_digest")), {}, bad_previous},
      {"link absent, expected given",
       resigned(without(body_, "previous_bundle_digest")),
       {.expected_previous_digest = sha('a')},
       bad_previous},
      {"valid link", resigned(with(body_, "previous_bundle_digest", sha('a'))), {}, "no error"},
      // 8.
      {"expected against null", good, {.expected_previous_digest = sha('a')}, chain},
      {"expected against another",
       resigned(with(body_, "previous_bundle_digest", sha('b'))),
       {.expected_previous_digest = sha('a')},
       chain},
      {"expected matched",
       resigned(with(body_, "previous_bundle_digest", sha('a'))),
       {.expected_previous_digest = sha('a')},
       "no error"},
      {"chain before identifier",
       envelope_of(a_, with(body_, "previous_bundle_digest", sha('b'))),
       {.expected_previous_digest = sha('a')},
       chain},
      // 9.
      {"re-signed without a new bundle_id",
       envelope_of(a_, with(body_, "issued_at", "2026-06-01T09:00:01Z")),
       {},
       id_inconsistent},
      {"bundle_id absent", envelope_of(a_, without(body_, "bundle_id")), {}, id_inconsistent},
      {"bundle_id a number", envelope_of(a_, with(body_, "bundle_id", 1)), {}, id_inconsistent},
      {"extra member not covered", envelope_of(a_, with(body_, "note", "x")), {}, id_inconsistent},
      {"identifier before revocations",
       envelope_of(a_, with(body_, "revocations", Object{})),
       {},
       id_inconsistent},
      // 10.
      {"revocations an object",
       resigned(with(body_, "revocations", Object{})),
       {},
       "InvalidInput: revocations must be an array"},
      {"revocations absent",
       resigned(without(body_, "revocations")),
       {},
       "InvalidInput: revocations must be an array"},
      // 11.
      {"entry without at", resigned(no_at), {}, "MissingField: 'at'"},
      {"entry without capability_id", resigned(no_id), {}, "MissingField: 'capability_id'"},
      {"entry without offset",
       resigned(bad_at),
       {},
       "InvalidInput: timestamps must include a timezone"},
      {"entry blank id",
       resigned(blank_id),
       {},
       "InvalidInput: capability_id must be a non-empty string"},
      {"entry a text", resigned(scalar_entry), {}, "WrongType: revocation entry must be an object"},
      {"duplicate ids", resigned(dup_body), {}, "no error"},
  };
  // Only the error text is compared, so each row pins both the kind and the message.
  for (const auto& c : cases) {
    EXPECT_EQ(qvtest::written([&] { verify_revocation_bundle(c.envelope, c.options); }), c.expected)
        << c.name;
  }

  // 1.0 keeps the signature valid (its canonical form is "1"), yet it is
  // refused as a version.
  const Value tampered_version = tampered(good, "version", 1.0);
  EXPECT_EQ(qvtest::written([&] { verify_envelope(tampered_version); }), "no error");

  // Duplicate ids collapse to the last reason and time, at the first
  // position.
  const RevocationList dup = verify_revocation_bundle(resigned(dup_body));
  const auto entries = dup.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], RevocationEntry(cap('1'), "second", kT0.plus_micros(1)));
  EXPECT_EQ(entries[1].capability_id(), cap('2'));
}

// Each round revokes one new capability, so the list grows from two to three, four and five
// entries. Bundle i carries version i and links to the digest of the previous body.
TEST_F(RevocationBundleTest, ChainOfThree) {
  std::vector<Value> envelopes;
  std::vector<std::string> digests;
  std::optional<std::string> previous;
  for (int i = 1; i <= 3; ++i) {
    list_.revoke(cap(static_cast<char>('a' + i)),
                 {.reason = "round " + std::to_string(i), .at = kT0});
    const Object body = build_revocation_bundle(
        list_, a_.kid(),
        {.version = i, .previous_bundle_digest = previous, .issued_at = kT0.plus_micros(i)});
    envelopes.push_back(envelope_of(a_, body));
    digests.push_back(bundle_digest(body));
    previous = digests.back();
  }
  // The first bundle has a null link and passes when no previous digest is demanded.
  EXPECT_EQ(qvtest::written([&] { verify_revocation_bundle(envelopes[0]); }), "no error");
  for (std::size_t i = 1; i < envelopes.size(); ++i) {
    const VerifiedRevocationBundle v = verify_revocation_bundle_contents(
        envelopes[i],
        {.trusted_authorities = TrustedSet{a_.kid()}, .expected_previous_digest = digests[i - 1]});
    EXPECT_EQ(v.version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(v.previous_bundle_digest, digests[i - 1]);
    // The bundle at index i carries the fixture's two entries plus i + 1 revoked in the rounds:
    // index 1 holds 4 and index 2 holds 5.
    EXPECT_EQ(v.revocations.size(), 2 + i + 1);
    // Any other digest breaks the chain: the other links, the bundle's own
    // digest, and the digest of the previous envelope instead of its body.
    std::vector<std::string> others = digests;
    // Removing the true predecessor leaves the other links, including the bundle's own digest, to
    // which the envelope digest of the predecessor and an unrelated digest are added.
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(i - 1));
    others.push_back(digest(envelopes[i - 1]));
    others.push_back(sha('0'));
    // Every one of these must be refused at step 8, showing that only the predecessor's body
    // digest satisfies the chain.
    for (const auto& other : others) {
      EXPECT_EQ(qvtest::written([&] {
                  verify_revocation_bundle(envelopes[i], {.expected_previous_digest = other});
                }),
                "InvalidInput: previous bundle digest does not match the expected chain")
          << i << " " << other;
    }
  }
  // The first bundle has a null link: any expectation refuses it.
  EXPECT_EQ(qvtest::written([&] {
              // Even its own digest fails, because a null link never matches an expectation.
              verify_revocation_bundle(envelopes[0], {.expected_previous_digest = digests[0]});
            }),
            "InvalidInput: previous bundle digest does not match the expected chain");
}

}  // namespace
}  // namespace quorvanta
