/*
 * Tests for building policy bundle payloads from rules, signing them into envelopes, verifying
 * envelopes one check at a time, and exporting verified rules to ODRL. Cases use shared fixtures
 * (key(), other_key(), kBuilt, kHourLater, signed_bundle, resign) and compare the kind and message
 * captured by qvtest::written, which reads "no error" on success. The verified helper runs the
 * copying and the in-place verifiers together and requires the same text from both, so every
 * refusal case covers both paths. Cases that break two things at once pin down which check runs
 * first, since the earlier check's message is the one reported.
 */
#include "quorvanta/distribution/policy_bundle.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/backends.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/bundles.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

using namespace qvtest::bundles;

// Two rules whose issuer is key()'s kid: a "door-*" allow carrying a constraint and an obligation,
// and a "door-9" deny over "*". Their order matters, because the digest and the bundle id both
// cover it.
std::vector<PolicyRule> two_rules() {
  return {rule("r-open", key().kid(), "door-*", "allow", {"open"}, {"delivery"},
               Object{{"max_force_newtons", 40}}, {"emitActionReceipt"}),
          rule("r-deny", key().kid(), "door-9", "deny", {"*"})};
}

// Returns a copy of the payload object, so tests can change it and re-sign without touching the
// envelope.
Object payload_of(const Value& envelope) { return envelope.at("payload").as_object(); }

// Returns the captured outcome of verifying at o.now, or at kBuilt when no time is given. kBuilt
// is exactly not_before for signed_bundle, and the window admits that instant, so cases without a
// time reach every check.
std::string verified(const Value& envelope, VerifyPolicyBundleOptions o = {}) {
  if (!o.now) o.now = kBuilt;
  // The copying verifier's text is the reference; the view verifier must produce the same text for
  // the same envelope.
  const std::string copying = qvtest::written([&] { verify_policy_bundle(envelope, o); });
  // Reading in place makes the same checks, with the same errors.
  EXPECT_EQ(qvtest::written([&] { verify_policy_bundle_view(envelope, o); }), copying);
  return copying;
}

// Checks the payload's member order and each value, then shows that policy_digest and bundle_id
// are each derived from the others as stated.
TEST(BuildPolicyBundle, PayloadMembersInTableOrderWithItsBindings) {
  const auto rules = two_rules();
  const Object body = build_policy_bundle(kPolicy, rules, key().kid(),
                                          {.issued_at = kBuilt, .not_after = kHourLater});
  // Object keeps insertion order, so this list is the order in which the builder emitted the
  // members.
  std::vector<std::string> names;
  for (const auto& kv : body) names.emplace_back(kv.key());
  EXPECT_EQ(names,
            (std::vector<std::string>{"type", "schema_version", "policy_id", "issuer", "version",
                                      "previous_version_digest", "issued_at", "not_before",
                                      "not_after", "rules", "policy_digest", "bundle_id"}));
  EXPECT_EQ(body.at("type"), "quorvanta:PolicyBundle");
  EXPECT_EQ(body.at("schema_version"), "0.1");
  // version must be an int64, not a double that happens to equal 1.
  EXPECT_TRUE(body.at("version").is_int64());
  EXPECT_EQ(body.at("version"), 1);
  EXPECT_TRUE(body.at("previous_version_digest").is_null());
  EXPECT_EQ(body.at("issued_at"), "2025-06-01T12:00:00Z");
  EXPECT_EQ(body.at("not_before"), "2025-06-01T12:00:00Z");  // defaults to issued_at
  EXPECT_EQ(body.at("not_after"), "2025-06-01T13:00:00Z");
  // Rules are serialised with to_dict in the order given, one array element per rule.
  EXPECT_EQ(body.at("rules"), (Array{Value(rules[0].to_dict()), Value(rules[1].to_dict())}));
  // policy_digest covers only the rules array, recomputed here with rules_digest.
  EXPECT_EQ(body.at("policy_digest"), Value(rules_digest(body.at("rules"))));
  // bundle_id is the content id of the payload without bundle_id itself, under the
  // "quorvanta:policy-bundle" prefix.
  Object without = body;
  without.erase("bundle_id");
  EXPECT_EQ(body.at("bundle_id"), Value(content_id("quorvanta:policy-bundle", Value(without))));

  // Reordering the rules changes both bindings.
  const Object reordered = build_policy_bundle(kPolicy, {rules[1], rules[0]}, key().kid(),
                                               {.issued_at = kBuilt, .not_after = kHourLater});
  // Swapping the rules changes the digest, and through it the bundle id, because array order is
  // part of both inputs.
  EXPECT_NE(reordered.at("policy_digest"), body.at("policy_digest"));
  EXPECT_NE(reordered.at("bundle_id"), body.at("bundle_id"));

  // A well-formed previous digest is "sha256:" followed by 64 lower-case hex digits; 'a'
  // qualifies.
  const std::string previous = "sha256:" + std::string(64, 'a');
  const Object linked = build_policy_bundle(kPolicy, rules, key().kid(),
                                            {.version = 7,
                                             .previous_version_digest = Value(previous),
                                             .issued_at = kBuilt,
                                             .not_before = kBuilt.plus_micros(5),
                                             .not_after = kHourLater});
  EXPECT_EQ(linked.at("version"), 7);
  EXPECT_EQ(linked.at("previous_version_digest"), Value(previous));
  // Five microseconds past a whole second prints as a six-digit fraction, .000005; whole seconds
  // print with no fraction, as issued_at shows.
  EXPECT_EQ(linked.at("not_before"), "2025-06-01T12:00:00.000005Z");
}

// Each case changes one option from ok and expects one message. The second case breaks the issuer,
// version and rules at once, and the issuer message wins. That shows the issuer is checked before
// the version and the rules, and that policy_id is checked before all three.
TEST(BuildPolicyBundle, RefusalsInStepOrder) {
  const auto rules = two_rules();
  struct Case {
    const char* name;
    std::function<Object()> build;
    std::string error;
  };
  // Builds a thunk using issuer "urn:issuer". o is captured by value, but rules is captured by
  // reference and must outlive the cases, which it does.
  auto with = [&](BuildPolicyBundleOptions o) {
    return [&rules, o] { return build_policy_bundle(kPolicy, rules, "urn:issuer", o); };
  };
  const BuildPolicyBundleOptions ok{.issued_at = kBuilt, .not_after = kHourLater};
  // Copies ok and applies one change, so each case differs from a valid build in a single field.
  auto opts = [&](auto change) {
    BuildPolicyBundleOptions o = ok;
    change(o);
    return o;
  };
  const std::string digest_text = "sha256:" + std::string(64, 'b');
  // Version: true, 1.5, 1.0 and "1" are all refused, so only integer JSON values count, even when
  // a float is integral. Previous digest: upper-case hex, 63 digits and a trailing newline are
  // refused as InvalidInput, while non-text is WrongType. not_after must be strictly after
  // not_before, but not_before may fall after issued_at.
  const std::vector<Case> cases = {
      {"blank policy_id", [&] { return build_policy_bundle(" \t", rules, "i", ok); },
       "InvalidInput: policy_id must be a non-empty string"},
      {"blank issuer first of the rest",
       [&] { return build_policy_bundle(kPolicy, {}, "", opts([](auto& o) { o.version = 0; })); },
       "InvalidInput: issuer must be a non-empty string"},
      {"version true", with(opts([](auto& o) { o.version = true; })),
       "InvalidInput: bundle version must be a positive integer"},
      {"version 0", with(opts([](auto& o) { o.version = 0; })),
       "InvalidInput: bundle version must be a positive integer"},
      {"version 1.5", with(opts([](auto& o) { o.version = 1.5; })),
       "InvalidInput: bundle version must be a positive integer"},
      {"version 1.0", with(opts([](auto& o) { o.version = 1.0; })),
       "InvalidInput: bundle version must be a positive integer"},
      {"version text", with(opts([](auto& o) { o.version = "1"; })),
       "InvalidInput: bundle version must be a positive integer"},
      {"version 2", with(opts([](auto& o) { o.version = 2; })), "no error"},
      {"previous upper-case",
       with(opts([](auto& o) { o.previous_version_digest = "sha256:" + std::string(64, 'A'); })),
       "InvalidInput: previous_version_digest must be a sha256 digest or None"},
      {"previous 63 digits",
       with(opts([](auto& o) { o.previous_version_digest = "sha256:" + std::string(63, 'a'); })),
       "InvalidInput: previous_version_digest must be a sha256 digest or None"},
      {"previous with a tail",
       with(opts([&](auto& o) { o.previous_version_digest = digest_text + "\n"; })),
       "InvalidInput: previous_version_digest must be a sha256 digest or None"},
      {"previous not text", with(opts([](auto& o) { o.previous_version_digest = 5; })),
       "WrongType: previous_version_digest must be a sha256 digest or None"},
      {"previous as array",
       with(opts([&](auto& o) { o.previous_version_digest = Array{Value(digest_text)}; })),
       "WrongType: previous_version_digest must be a sha256 digest or None"},
      {"previous valid", with(opts([&](auto& o) { o.previous_version_digest = digest_text; })),
       "no error"},
      {"no rules", [&] { return build_policy_bundle(kPolicy, {}, "i", ok); },
       "InvalidInput: a policy bundle must contain at least one rule"},
      {"not_after missing", with(opts([](auto& o) { o.not_after.reset(); })),
       "InvalidInput: not_after is required"},
      {"not_after equal to issued_at", with(opts([](auto& o) { o.not_after = kBuilt; })),
       "InvalidInput: not_after must be after not_before"},
      {"not_after equal to not_before", with(opts([](auto& o) { o.not_before = kHourLater; })),
       "InvalidInput: not_after must be after not_before"},
      {"not_after before not_before",
       with(opts([](auto& o) { o.not_after = kBuilt.plus_micros(-1); })),
       "InvalidInput: not_after must be after not_before"},
      {"not_before after issued_at",
       with(opts([](auto& o) { o.not_before = kBuilt.plus_micros(1); })), "no error"},
  };
  // The case name is printed on failure to show which row diverged.
  for (const auto& c : cases) EXPECT_EQ(qvtest::written(c.build), c.error) << c.name;

  // Times reach the builder as Instants, which are UTC by construction: a
  // time without an offset cannot be passed at all.
  static_assert(
      std::is_same_v<decltype(BuildPolicyBundleOptions::not_after), std::optional<Instant>>);
  // Instant cannot be built from text, so an offset-less string has no way into the builder's
  // times; only verification parses timestamps.
  static_assert(!std::is_constructible_v<Instant, std::string>);
  static_assert(!std::is_constructible_v<Instant, const char*>);
}

// Signing sets the envelope's kid from the signer and leaves the body unchanged as the payload. It
// refuses anything that is not an object whose type is the policy bundle type.
TEST(SignPolicyBundle, OnlyPolicyBundleBodies) {
  Object body = build_policy_bundle(kPolicy, two_rules(), other_key().kid(),
                                    {.issued_at = kBuilt, .not_after = kHourLater});
  // Signing does not compare the issuer with the signer.
  const Value env(sign_policy_bundle(body, key()));
  EXPECT_EQ(env.at("kid"), Value(key().kid()));
  EXPECT_EQ(env.at("payload"), body);
  // An array, a string, another type, a non-string type and an empty object all get the same
  // single message.
  for (const Value& bad :
       {Value(Array{}), Value("body"), Value(Object{{"type", "quorvanta:Other"}}),
        Value(Object{{"type", 5}}), Value(Object{})}) {
    EXPECT_EQ(qvtest::written([&] { sign_policy_bundle(bad, key()); }),
              "InvalidInput: not a policy bundle body");
  }
}

// key() and every extra signer from the testkit go through the same verify path. Each signer
// issues its own rule under its own kid, so trust, issuer matching and signature checks are
// exercised for each algorithm.
TEST(VerifyPolicyBundle, EverySignerKindThroughTheSameCode) {
  const auto others = qvtest::other_signers();
  std::vector<const EnvelopeSigner*> signers = {&key()};
  for (const auto& s : others) signers.push_back(s.get());
  for (const EnvelopeSigner* signer : signers) {
    // The rule's issuer is the signer's kid, so the issuer-matches-signer check passes for each
    // signer.
    const std::vector<PolicyRule> rules = {rule("r-1", signer->kid(), "door-*", "allow")};
    const Value env = signed_bundle(*signer, rules);
    const VerifyPolicyBundleOptions o{.trusted_authorities = TrustedSet{signer->kid()},
                                      .now = kBuilt};
    EXPECT_EQ(verify_policy_bundle(env, o), env.at("payload")) << signer->kid();
    EXPECT_EQ(rules_from_bundle(env, o), rules);
    // The same refusals whatever the algorithm.
    EXPECT_EQ(verified(env, {.trusted_authorities = TrustedSet{key().kid() + "x"}}),
              "InvalidInput: untrusted policy authority");
    // Appending a rule without re-signing is caught by the signature before the digest is checked.
    Object p = payload_of(env);
    p["rules"].as_array().emplace_back(rules[0].to_dict());
    Value tampered = env;
    tampered.as_object()["payload"] = p;
    EXPECT_EQ(verified(tampered), "InvalidInput: invalid signature");
  }
}

// verify_policy_bundle returns an owned copy that survives the envelope.
// verify_policy_bundle_rules and verify_policy_bundle_view point into the envelope, so they are
// valid only inside this block.
TEST(VerifyPolicyBundle, PayloadCopyOutlivesTheEnvelopeRulesReadInPlace) {
  std::optional<Object> kept;
  {
    const Value env = signed_bundle(key(), two_rules());
    kept.emplace(verify_policy_bundle(env, {.now = kBuilt}));
    const VerifiedPolicyBundle in_place = verify_policy_bundle_rules(env, {.now = kBuilt});
    // The in-place payload is the envelope's own object, compared by address.
    EXPECT_EQ(in_place.payload, &env.at("payload").as_object());
    EXPECT_EQ(in_place.rules, two_rules());
    EXPECT_EQ(&verify_policy_bundle_view(env, {.now = kBuilt}), &env.at("payload").as_object());
  }
  // The envelope has gone out of scope here, yet the copy's rules are still whole.
  ASSERT_EQ(kept->at("rules").as_array().size(), 2u);
  EXPECT_EQ(kept->at("rules").at(0).at("policy_id"), "r-open");
  // Copies share its storage; several threads may make them at once.
  std::vector<Object> copies(4);
  std::vector<std::thread> threads;
  // Each thread copies the kept payload into its own slot, using the two-argument constructor that
  // passes kept's storage.
  for (auto& c : copies) threads.emplace_back([&] { c = Object(*kept, kept->storage()); });
  for (auto& t : threads) t.join();
  for (const auto& c : copies) EXPECT_EQ(Value(c), Value(*kept));
  (*kept)["extra"] = "changed";  // an ordinary, mutable copy
  (*kept)["rules"].as_array().emplace_back(Object{{"policy_id", "grown"}});
  EXPECT_EQ(kept->at("extra"), "changed");
  EXPECT_EQ(copies[0].at("rules").as_array().size(), 2u);
}

// One row per refusal, in the order the verifier makes its checks. Later rows pair two faults to
// show which check comes first.
TEST(VerifyPolicyBundle, EachStepsRefusalWithItsKindAndMessage) {
  const Value env = signed_bundle(key(), two_rules());
  const Object p = payload_of(env);
  const std::string me = key().kid();
  // Replaces one member and re-signs with key(). With fix_digest, policy_digest is also
  // recomputed, so the case gets past the digest check to a later step.
  auto changed = [&](const char* member, Value v, bool fix_digest = false) {
    Object q = p;
    q[member] = std::move(v);
    return resign(q, key(), fix_digest);
  };
  auto removed = [&](const char* member) {
    Object q = p;
    q.erase(member);
    return resign(q, key());
  };
  // Rules replacements always fix the digest, so they test the rule checks rather than the digest
  // check.
  auto with_rules = [&](Array rules) { return changed("rules", std::move(rules), true); };
  Value no_signature = env;
  no_signature.as_object().erase("signature");
  Value other_alg = env;
  other_alg.as_object()["alg"] = "RS256";
  // Rules changed after signing and not re-signed.
  Value replaced_rules = env;
  replaced_rules.as_object()["payload"].as_object()["rules"] = Array{p.at("rules").at(0)};
  Object missing_effect = p.at("rules").at(0).as_object();
  missing_effect.erase("effect");
  // A payload naming other_key as issuer, yet signed by key().
  Object other_issuer = p;
  other_issuer["issuer"] = other_key().kid();
  // The expected texts for bad times come from parse_time itself, so these rows hold whatever
  // parse_time's messages are.
  const std::string wrong_kind_time = qvtest::written([] { parse_time(Value(5)); });
  const std::string unreadable_time = qvtest::written([] { parse_time("June the first"); });
  // Guards against "June the first" being accepted, which would make the unreadable-time row
  // expect success.
  ASSERT_NE(unreadable_time, "no error");

  struct Case {
    const char* name;
    Value envelope;
    VerifyPolicyBundleOptions options;
    std::string error;
  };
  // A set holding only key()'s kid. Leaving trusted_authorities unset skips the trust check, while
  // an empty set trusts nobody.
  const std::optional<TrustedSet> trusted = TrustedSet{me};
  // Known order from the pairs: signature, then trust, then issuer-matches-signer; digest before
  // each rule's parse; rule parse before the window. A missing previous digest is accepted. Rules
  // given as an object, or absent, read as empty. A missing policy_digest reads as a mismatch.
  // "14:00+02:00" is the same instant as not_before, 12:00Z, so times are compared as instants and
  // that window is empty. The window is half-open: now may equal not_before but must be before
  // not_after.
  const std::vector<Case> cases = {
      {"valid, no set", env, {}, "no error"},
      {"valid, trusted",
       env,
       {.trusted_authorities = trusted, .expected_policy_id = kPolicy},
       "no error"},
      {"not an object", Value(Array{}), {}, "WrongType: signed envelope must be an object"},
      {"unsupported alg", other_alg, {}, "InvalidInput: unsupported signature algorithm"},
      {"no signature", no_signature, {}, "InvalidInput: malformed signed envelope"},
      {"rules replaced after signing", replaced_rules, {}, "InvalidInput: invalid signature"},
      {"wrong type",
       changed("type", "quorvanta:RevocationBundle"),
       {},
       "InvalidInput: wrong policy bundle type"},
      {"wrong schema",
       changed("schema_version", "0.2"),
       {},
       "InvalidInput: unsupported policy bundle version"},
      {"issuer not in the set",
       env,
       {.trusted_authorities = TrustedSet{other_key().kid()}},
       "InvalidInput: untrusted policy authority"},
      {"empty set trusts nobody",
       env,
       {.trusted_authorities = TrustedSet{}},
       "InvalidInput: untrusted policy authority"},
      {"issuer is not the signer",
       resign(other_issuer, key()),
       {},
       "InvalidInput: policy bundle issuer does not match signing key"},
      {"issuer not the signer, issuer trusted",
       resign(other_issuer, key()),
       {.trusted_authorities = TrustedSet{other_key().kid()}},
       "InvalidInput: policy bundle issuer does not match signing key"},
      {"blank policy_id",
       changed("policy_id", " "),
       {},
       "InvalidInput: policy_id must be a non-empty string"},
      {"policy_id not text",
       changed("policy_id", 5),
       {},
       "InvalidInput: policy_id must be a non-empty string"},
      {"another policy",
       env,
       {.expected_policy_id = "urn:quorvanta:policy:lifts"},
       "InvalidInput: policy bundle is for a different policy"},
      {"version true",
       changed("version", true),
       {},
       "InvalidInput: bundle version must be a positive integer"},
      {"version 0",
       changed("version", 0),
       {},
       "InvalidInput: bundle version must be a positive integer"},
      {"version 1.5",
       changed("version", 1.5),
       {},
       "InvalidInput: bundle version must be a positive integer"},
      {"previous upper-case",
       changed("previous_version_digest", Value("sha256:" + std::string(64, 'F'))),
       {},
       "InvalidInput: previous_version_digest must be a sha256 digest or None"},
      {"previous not text",
       changed("previous_version_digest", 7),
       {},
       "WrongType: previous_version_digest must be a sha256 digest or None"},
      {"previous absent", removed("previous_version_digest"), {}, "no error"},
      {"rules empty",
       with_rules(Array{}),
       {},
       "InvalidInput: a policy bundle must contain at least one rule"},
      {"rules an object",
       changed("rules", Object{}, true),
       {},
       "InvalidInput: a policy bundle must contain at least one rule"},
      {"rules absent",
       removed("rules"),
       {},
       "InvalidInput: a policy bundle must contain at least one rule"},
      {"digest does not match",
       changed("rules", Array{p.at("rules").at(1), p.at("rules").at(0)}),
       {},
       "InvalidInput: policy rules do not match the signed digest"},
      {"digest absent",
       removed("policy_digest"),
       {},
       "InvalidInput: policy rules do not match the signed digest"},
      {"rule not an object",
       with_rules(Array{p.at("rules").at(0), Value("rule")}),
       {},
       "InvalidInput: each policy rule must be an object"},
      {"rule without effect",
       with_rules(Array{missing_effect}),
       {},
       "InvalidInput: invalid policy rule: 'effect'"},
      {"not_before absent", removed("not_before"), {}, "MissingField: 'not_before'"},
      {"not_after absent", removed("not_after"), {}, "MissingField: 'not_after'"},
      {"not_after not text", changed("not_after", 5), {}, wrong_kind_time},
      {"not_after without offset",
       changed("not_after", "2025-06-01T13:00:00"),
       {},
       "InvalidInput: timestamps must include a timezone"},
      {"not_before unreadable", changed("not_before", "June the first"), {}, unreadable_time},
      {"window not increasing",
       changed("not_after", "2025-06-01T12:00:00Z"),
       {},
       "InvalidInput: not_after must be after not_before"},
      {"window in another offset",
       changed("not_after", "2025-06-01T14:00:00+02:00"),
       {},
       "InvalidInput: not_after must be after not_before"},
      {"at not_before", env, {.now = kBuilt}, "no error"},
      {"before not_before",
       env,
       {.now = kBuilt.plus_micros(-1)},
       "InvalidInput: policy bundle is outside its validity window"},
      {"just before not_after", env, {.now = kHourLater.plus_micros(-1)}, "no error"},
      {"at not_after",
       env,
       {.now = kHourLater},
       "InvalidInput: policy bundle is outside its validity window"},
      // Pairs of faults: the earlier step decides.
      {"rules replaced and issuer untrusted",
       replaced_rules,
       {.trusted_authorities = TrustedSet{}},
       "InvalidInput: invalid signature"},
      {"untrusted and kid mismatch",
       resign(other_issuer, key()),
       {.trusted_authorities = trusted},
       "InvalidInput: untrusted policy authority"},
      {"digest mismatch and a bad rule",
       changed("rules", Array{missing_effect}),
       {},
       "InvalidInput: policy rules do not match the signed digest"},
      {"bad rule and expired window",
       with_rules(Array{missing_effect}),
       {.now = kHourLater},
       "InvalidInput: invalid policy rule: 'effect'"},
  };
  for (const auto& c : cases) EXPECT_EQ(verified(c.envelope, c.options), c.error) << c.name;
}

// Every payload member removed, given another JSON kind or another value,
// re-signed by the issuer: refused with the expected message unless the
// member is one the verifier lets pass; the same change unsigned is an
// invalid signature.
TEST(VerifyPolicyBundle, PayloadMutations) {
  // Every payload member is removed, given another kind and given another value, each re-signed,
  // under options that also check trust and the expected policy id.
  const Value env = signed_bundle(key(), two_rules());
  const Object p = payload_of(env);
  const VerifyPolicyBundleOptions o{.trusted_authorities = TrustedSet{key().kid()},
                                    .expected_policy_id = kPolicy};
  const std::string ok(qvtest::kNoError);
  const std::string version = "InvalidInput: bundle version must be a positive integer";
  const std::string digest_msg = "InvalidInput: policy rules do not match the signed digest";
  const std::string no_rules = "InvalidInput: a policy bundle must contain at least one rule";
  const std::string window = "InvalidInput: policy bundle is outside its validity window";
  const std::string wrong_kind_time = qvtest::written([] { parse_time(Value(5)); });
  // For one member: the expected text when it is removed, when its kind changes and when its value
  // changes, plus the replacement kind and value.
  struct Mutation {
    const char* member;
    std::string removed, kind_changed, value_changed;
    Value kind, value;
  };
  // issued_at and bundle_id are never checked in any form. A previous digest may be absent or any
  // valid digest, and version 2 is accepted. A changed policy_id or issuer is refused by the
  // expected-id and trust checks, and changed rules without a fresh digest fail as a mismatch.
  const std::vector<Mutation> mutations = {
      {"type", "InvalidInput: wrong policy bundle type", "InvalidInput: wrong policy bundle type",
       "InvalidInput: wrong policy bundle type", 1, "quorvanta:PolicyBundle2"},
      {"schema_version", "InvalidInput: unsupported policy bundle version",
       "InvalidInput: unsupported policy bundle version",
       "InvalidInput: unsupported policy bundle version", 0.1, "0.2"},
      {"policy_id", "InvalidInput: policy_id must be a non-empty string",
       "InvalidInput: policy_id must be a non-empty string",
       "InvalidInput: policy bundle is for a different policy", Array{Value(kPolicy)}, "urn:other"},
      {"issuer", "InvalidInput: untrusted policy authority",
       "InvalidInput: untrusted policy authority", "InvalidInput: untrusted policy authority",
       Array{Value(key().kid())}, Value(other_key().kid())},
      {"version", version, version, ok, "1", 2},
      {"previous_version_digest", ok,
       "WrongType: previous_version_digest must be a sha256 digest or None", ok, false,
       Value("sha256:" + std::string(64, '0'))},
      {"issued_at", ok, ok, ok, 17, "1999-01-01T00:00:00Z"},
      {"not_before", "MissingField: 'not_before'", wrong_kind_time, window, nullptr,
       "2025-06-01T12:00:01Z"},
      {"not_after", "MissingField: 'not_after'", wrong_kind_time, window, Object{},
       "2025-06-01T12:00:00.000001Z"},
      {"rules", no_rules, no_rules, digest_msg, "rules", Array{p.at("rules").at(0)}},
      {"policy_digest", digest_msg, digest_msg, digest_msg, nullptr,
       Value("sha256:" + std::string(64, '1'))},
      {"bundle_id", ok, ok, ok, 3, Value("quorvanta:policy-bundle:" + std::string(64, '2'))},
  };
  // The table must name as many members as the built payload has, twelve, so no member goes
  // untested.
  ASSERT_EQ(mutations.size(), p.size());  // every member of the payload
  VerifyPolicyBundleOptions at_start = o;
  // The default "now", exactly not_before.
  at_start.now = kBuilt;
  // The value mutations of the window move it past the verification time.
  VerifyPolicyBundleOptions later = o;
  // The changed not_after, 12:00:00.000001Z, is still later than kBuilt, so at_start would accept
  // it. At kBuilt plus 1µs, now equals not_after and falls outside. The changed not_before,
  // 12:00:01Z, is after kBuilt, so at_start is already outside.
  later.now = kBuilt.plus_micros(1);
  for (const auto& m : mutations) {
    const VerifyPolicyBundleOptions& when = std::string(m.member) == "not_after" ? later : at_start;
    Object gone = p, kind = p, value = p;
    gone.erase(m.member);
    kind[m.member] = m.kind;
    value[m.member] = m.value;
    EXPECT_EQ(verified(resign(gone, key()), when), m.removed) << m.member << " removed";
    EXPECT_EQ(verified(resign(kind, key()), when), m.kind_changed) << m.member << " kind";
    EXPECT_EQ(verified(resign(value, key()), when), m.value_changed) << m.member << " value";
    // Each mutated payload in the original envelope, without re-signing, fails at the signature,
    // which is checked before any payload member.
    for (const Object* q : {&gone, &kind, &value}) {
      Value unsigned_change = env;
      unsigned_change.as_object()["payload"] = *q;
      EXPECT_EQ(verified(unsigned_change, when), "InvalidInput: invalid signature") << m.member;
    }
  }
  // An unknown top-level member of any shape is accepted once signed.
  Object extra = p;
  extra["comment"] = Object{{"anything", Array{1, 2}}};
  EXPECT_EQ(verified(resign(extra, key()), at_start), ok);
  // Unknown members on either side of "rules" in canonical order, close to
  // its name, or outside ASCII: the digest is still the rules' own.
  for (const char* name :
       {"rule", "rules2", "rulet", "Rules", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80", "~"}) {
    Object q = p;
    // The decoy value itself holds "rules" as text and as a key.
    q[name] = Array{"rules", Object{{"rules", 1}}};
    EXPECT_EQ(verified(resign(q, key()), at_start), ok) << name;
    // Keeping only the second rule without a new digest is a mismatch; with the digest refreshed,
    // it is accepted.
    q["rules"] = Array{p.at("rules").at(1)};
    EXPECT_EQ(verified(resign(q, key()), at_start),
              "InvalidInput: policy rules do not match the signed digest")
        << name;
    EXPECT_EQ(verified(resign(q, key(), true), at_start), ok) << name;
  }
  Object extra_in_rule = p;
  extra_in_rule["rules"].as_array()[0].as_object()["note"] = "kept";
  // A rule with an unknown "note" member, re-signed with its digest refreshed.
  const Value signed_extra = resign(extra_in_rule, key(), true);
  EXPECT_EQ(verified(signed_extra, at_start), ok);
  // Unknown rule members stay under the digest and the signature.
  EXPECT_EQ(verify_policy_bundle(signed_extra, at_start).at("rules").at(0).at("note"), "kept");
  // Deleting the note after signing breaks the signature, so unknown rule members are signed
  // content.
  Value stripped = signed_extra;
  stripped.as_object()["payload"].as_object()["rules"].as_array()[0].as_object().erase("note");
  EXPECT_EQ(verified(stripped, at_start), "InvalidInput: invalid signature");
}

// Member order and white space are not part of what is signed.
Value reversed_members(const Value& v) {
  // Arrays keep their element order, since it is meaningful, but their elements are still reversed
  // inside.
  if (v.is_array()) {
    Array a;
    for (const auto& e : v.get_array()) a.push_back(reversed_members(e));
    return a;
  }
  if (!v.is_object()) return v;
  // Pointers into v's members stay valid because v outlives this function's loops.
  std::vector<const json::key_value_pair*> members;
  for (const auto& kv : v.get_object()) members.push_back(&kv);
  Object o;
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    o.emplace((*it)->key(), reversed_members((*it)->value()));
  return o;
}

TEST(VerifyPolicyBundle, ReserialisedEnvelopeStillVerifies) {
  const Value env = signed_bundle(key(), two_rules());
  // Reversed at every depth, then written with to_config_json and parsed back, so both member
  // order and spacing differ from the signed envelope.
  const Value shuffled = parse_json(to_config_json(reversed_members(env)));
  ASSERT_NE(to_compact_json(shuffled), to_compact_json(env));
  // bundle_id was built last, so finding it first proves the reversal reached the payload.
  EXPECT_EQ(shuffled.at("payload").as_object().begin()->key(), "bundle_id");
  EXPECT_EQ(verified(shuffled, {.trusted_authorities = TrustedSet{key().kid()}}), "no error");
  // Rules come back in their original order, because array order was not reversed.
  EXPECT_EQ(rules_from_bundle(shuffled, {.now = kBuilt}), two_rules());
}

// Without overrides, the ODRL uid is the policy_id and the assigner is the issuer, which
// verification requires to equal the signing kid.
TEST(BundleToOdrl, ExportsTheVerifiedRulesUnderOneAssigner) {
  const std::vector<PolicyRule> rules = {
      rule("r-open", key().kid(), "door-*", "allow", {"open", "close"}, {"delivery"},
           Object{{"not_before", "2025-01-01T00:00:00Z"},
                  {"not_after", "2026-01-01T00:00:00Z"},
                  {"max_force_newtons", 40},
                  {"max_velocity_mps", 0.5},
                  {"allowed_zones", Array{"bay-*"}},
                  {"min_approval_tier", 1},
                  {"required_context", Object{{"shift", "day"}}}},
           {"emitActionReceipt", "logAuditEvent"}, {"urn:robot:*"}),
      rule("r-deny", key().kid(), "door-9", "deny", {"*"})};
  const Value env = signed_bundle(key(), rules);
  const Object doc = bundle_to_odrl(env, {.now = kBuilt});
  EXPECT_EQ(doc.at("uid"), kPolicy);
  EXPECT_EQ(doc.at("assigner"), Value(key().kid()));
  EXPECT_EQ(doc.at("profile"), Value(odrl::kQvpProfileIri));
  // The round trip through odrl_to_rules must keep every rule field and give each rule the key's
  // kid as issuer.
  const std::vector<PolicyRule> back = odrl::odrl_to_rules(doc);
  ASSERT_EQ(back.size(), rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    EXPECT_EQ(back[i].target(), rules[i].target());
    EXPECT_EQ(back[i].effect(), rules[i].effect());
    EXPECT_EQ(back[i].actions(), rules[i].actions());
    EXPECT_EQ(back[i].subjects(), rules[i].subjects());
    EXPECT_EQ(back[i].purposes(), rules[i].purposes());
    EXPECT_EQ(back[i].constraints(), rules[i].constraints());
    EXPECT_EQ(back[i].obligations(), rules[i].obligations());
    EXPECT_EQ(back[i].issuer(), key().kid());
  }
  // Rule ids become the uid plus "#permission-" and the permission's index, counted from 0.
  EXPECT_EQ(back[0].policy_id(), std::string(kPolicy) + "#permission-0");

  const Object named =
      bundle_to_odrl(env, {.now = kBuilt, .policy_uid = "urn:p", .assigner = "urn:a"});
  EXPECT_EQ(named.at("uid"), "urn:p");
  EXPECT_EQ(named.at("assigner"), "urn:a");
  // Empty overrides fall back to the defaults, while whitespace-only ones are refused below.
  const Object empty = bundle_to_odrl(env, {.now = kBuilt, .policy_uid = "", .assigner = ""});
  EXPECT_EQ(empty.at("uid"), kPolicy);
  EXPECT_EQ(empty.at("assigner"), Value(key().kid()));
  EXPECT_EQ(qvtest::written([&] { bundle_to_odrl(env, {.now = kBuilt, .policy_uid = " "}); }),
            "InvalidInput: policy_uid must be a non-empty string");

  // Verification comes first; then constraints without an ODRL form fail.
  EXPECT_EQ(qvtest::written(
                [&] { bundle_to_odrl(env, {.trusted_authorities = TrustedSet{}, .now = kBuilt}); }),
            "InvalidInput: untrusted policy authority");
  // A signed, valid rule whose max_risk_tier constraint has no ODRL form, so the export is refused
  // after verification passes.
  const Value risky = signed_bundle(key(), {rule("r-risk", key().kid(), "door-*", "allow", {"open"},
                                                 {"*"}, Object{{"max_risk_tier", 2}})});
  EXPECT_EQ(qvtest::written([&] { bundle_to_odrl(risky, {.now = kBuilt}); }),
            "InvalidInput: cannot serialize unknown Quorvanta constraint: max_risk_tier");
}

}  // namespace
}  // namespace quorvanta
