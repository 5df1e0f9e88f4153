/*
 * Exercises PolicyRegistry and PolicyAuthority through their public calls only. The fixture signs
 * bundles with a fresh key that the trusted set names, and checks against fixed instants from the
 * bundle testkit. The tests cover current-version choice, half-open windows, one payload per
 * version, revocation order, exact state output, malformed states, a seeded random round trip, and
 * how an authority numbers and links releases. Failures are compared as the "Kind: message" text
 * or "no error" that qvtest::written yields.
 */
#include "quorvanta/distribution/policy_registry.h"

#include <gtest/gtest.h>

#include <random>

#include "quorvanta/core/testkit/bundles.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/text.h"
#include "quorvanta/distribution/policy_bundle.h"

namespace quorvanta {
namespace {

using qvtest::bundles::kBuilt;
using qvtest::bundles::kHourLater;
using qvtest::bundles::kPolicy;

// Each test gets a fresh key and a trusted set holding only its kid. `at`, one minute after
// kBuilt, lies inside the default window [kBuilt, kHourLater).
class Registry : public ::testing::Test {
 protected:
  std::shared_ptr<const Ed25519KeyPair> key =
      std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  TrustedSet trusted{key->kid()};
  Instant at = kBuilt.plus_seconds(60);

  PolicyRule rule(std::string target = "urn:space:door-1") {
    return qvtest::bundles::rule("urn:rule:1", key->kid(), std::move(target), "allow");
  }
  // Changing `target` or `policy_id` changes the payload while keeping the version, which is how
  // the tests build a conflicting bundle or a second policy.
  Value bundle(std::int64_t version, Instant not_before = kBuilt, Instant not_after = kHourLater,
               std::string target = "urn:space:door-1", std::string policy_id = kPolicy) {
    return Value(sign_policy_bundle(build_policy_bundle(policy_id, {rule(target)}, key->kid(),
                                                        {.version = Value(version),
                                                         .issued_at = kBuilt,
                                                         .not_before = not_before,
                                                         .not_after = not_after}),
                                    *key));
  }
  // Returns nullopt for a null payload, so it can read the result of current() directly.
  static std::optional<std::int64_t> version_of(const std::shared_ptr<const Object>& p) {
    if (!p) return std::nullopt;
    return p->at("version").as_int64();
  }
};

// The highest unrevoked version wins; revoking it falls back to 1, revoking both leaves nothing,
// and an unknown id also gives null.
TEST_F(Registry, HighestValidUnrevokedVersionIsCurrent) {
  PolicyRegistry r(trusted);
  r.activate(bundle(1), at);
  r.activate(bundle(2), at);
  EXPECT_EQ(r.current_version(kPolicy, at), 2);
  r.revoke(kPolicy, 2, {.reason = "bad", .at = at});
  EXPECT_EQ(r.current_version(kPolicy, at), 1);
  r.revoke(kPolicy, 1, {.at = at});
  EXPECT_EQ(r.current(kPolicy, at), nullptr);
  EXPECT_EQ(r.current("urn:other", at), nullptr);
}

TEST_F(Registry, WindowsAreHalfOpen) {
  PolicyRegistry r(trusted);
  r.activate(bundle(1), at);
  // version 2 ended, version 3 not started yet
  r.activate(bundle(2, kBuilt, kBuilt.plus_seconds(120)), at);
  // Version 3 is activated at kBuilt+600, the start of its own window.
  r.activate(bundle(3, kBuilt.plus_seconds(600), kHourLater), kBuilt.plus_seconds(600));
  // At +119, version 2 is inside its window and highest. At +120, 2 has ended and 3 has not
  // started, so 1 wins. From +600 until one microsecond before kHourLater, 3 wins; at kHourLater
  // every window has ended.
  EXPECT_EQ(r.current_version(kPolicy, kBuilt.plus_seconds(119)), 2);
  EXPECT_EQ(r.current_version(kPolicy, kBuilt.plus_seconds(120)), 1);
  EXPECT_EQ(r.current_version(kPolicy, kBuilt.plus_seconds(600)), 3);
  EXPECT_EQ(r.current_version(kPolicy, kHourLater.plus_micros(-1)), 3);
  EXPECT_EQ(r.current_version(kPolicy, kHourLater), std::nullopt);
  // Expired versions are still listed.
  EXPECT_EQ(r.versions(kPolicy), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(Registry, OnePayloadPerVersion) {
  PolicyRegistry r(trusted);
  Value b = bundle(1);
  r.activate(b, at);
  // A snapshot taken to show that the later activations change nothing.
  Object before = r.to_dict();
  r.activate(b, at);
  // re-serialised with another member order: still the same payload
  Value shuffled = parse_json(to_compact_json(b));
  Object& payload = shuffled.as_object()["payload"].as_object();
  Object reversed;
  // Walks from the end back to the start, so `reversed` holds the payload members in the opposite
  // order. The activation succeeds and the state stays equal, so member order alone is not a
  // conflict.
  for (auto it = payload.end(); it != payload.begin();) {
    --it;
    reversed[it->key()] = it->value();
  }
  payload = reversed;
  r.activate(shuffled, at);
  EXPECT_EQ(r.to_dict(), before);
  // Same version, different target: a conflict, and the refusal leaves the state as it was.
  EXPECT_RAISES(InvalidInput, r.activate(bundle(1, kBuilt, kHourLater, "urn:space:door-2"), at),
                "a different bundle is already active for this version");
  EXPECT_EQ(r.to_dict(), before);
}

TEST_F(Registry, RevokedBeforeActivationNeverCurrent) {
  PolicyRegistry r(trusted);
  r.activate(bundle(1), at);
  // Version 3 is revoked before it exists; once activated, it is listed but never current.
  r.revoke(kPolicy, 3, {.at = at});
  r.activate(bundle(3), at);
  EXPECT_EQ(r.versions(kPolicy), (std::vector<std::int64_t>{1, 3}));
  EXPECT_TRUE(r.is_revoked(kPolicy, 3));
  EXPECT_FALSE(r.is_revoked(kPolicy, 1));
  EXPECT_EQ(r.current_version(kPolicy, at), 1);
  // a second revocation replaces the first in its place
  r.revoke(kPolicy, 5, {.at = at});
  r.revoke(kPolicy, 3, {.reason = "again", .at = at.plus_seconds(1)});
  // 3 stays first even though it was re-revoked after 5, and it carries the newer reason.
  const Object state = r.to_dict();
  const Object& revs = state.at("revocations").as_object().at(kPolicy).as_object();
  ASSERT_EQ(revs.size(), 2u);
  EXPECT_EQ(revs.begin()->key(), "3");
  EXPECT_EQ(revs.at("3").at("reason"), "again");
}

TEST_F(Registry, TrustAndRevocationArguments) {
  // A default-built registry has an empty set and so refuses every bundle.
  EXPECT_RAISES(InvalidInput, PolicyRegistry().activate(bundle(1), at),
                "untrusted policy authority");
  PolicyRegistry r(trusted);
  EXPECT_RAISES(InvalidInput, r.revoke("  ", 1), "policy_id must be a non-empty string");
  EXPECT_RAISES(InvalidInput, r.revoke(kPolicy, 0), "version must be a positive integer");
  EXPECT_RAISES(InvalidInput, r.revoke(kPolicy, -1), "version must be a positive integer");
  PolicyRevocation rev = r.revoke(kPolicy, 2, {.at = at});
  // Pins the exact member order and the null reason of a revocation record.
  EXPECT_EQ(to_compact_json(Value(rev.to_dict())),
            R"({"policy_id":"urn:quorvanta:policy:doors","version":2,"reason":null,"at":")" +
                isoformat(at) + R"("})");
}

TEST_F(Registry, StateRoundTripKeepsAnswersAndOrder) {
  PolicyRegistry r(trusted);
  // Version 2 is stored before 1, with another policy in between, so the state's order shows
  // stored order rather than sorted order.
  r.activate(bundle(2), at);
  r.activate(bundle(1, kBuilt, kHourLater, "urn:space:door-1", "urn:policy:b"), at);
  r.activate(bundle(1), at);
  r.revoke(kPolicy, 2, {.reason = "x", .at = at});
  Object state = r.to_dict();
  EXPECT_EQ(state.at("type"), "quorvanta:PolicyRegistryState");
  const Object& bundles = state.at("bundles").as_object();
  EXPECT_EQ(bundles.begin()->key(), kPolicy);
  const Object& versions = bundles.at(kPolicy).as_object();
  EXPECT_EQ(versions.begin()->key(), "2");  // stored order, not sorted
  // Loading and writing again gives an identical state.
  PolicyRegistry back = PolicyRegistry::from_dict(Value(state), {.trusted_authorities = trusted});
  EXPECT_EQ(back.to_dict(), state);
  EXPECT_EQ(back.current_version(kPolicy, at), 1);
  EXPECT_EQ(back.current_version("urn:policy:b", at), 1);
  EXPECT_TRUE(back.is_revoked(kPolicy, 2));
  // without a trusted set the loaded registry serves, but accepts nothing new
  PolicyRegistry loose = PolicyRegistry::from_dict(Value(state));
  EXPECT_EQ(loose.current_version(kPolicy, at), 1);
  EXPECT_RAISES(InvalidInput, loose.activate(bundle(3), at), "untrusted policy authority");
}

TEST_F(Registry, BadStatesAreRefused) {
  PolicyRegistry r(trusted);
  r.activate(bundle(1), at);
  r.revoke(kPolicy, 1, {.at = at});
  const Object good = r.to_dict();
  const std::string other_key = Ed25519KeyPair::generate().kid();
  // Each case starts from a copy of the good state with one change.
  auto with = [&](const std::function<void(Object&)>& change) {
    Object s = good;
    change(s);
    return Value(s);
  };
  auto payload = [](Object& s) -> Object& {
    return s["bundles"].as_object()[kPolicy].as_object()["1"].as_object();
  };
  // Moves entry "1" under a new key and leaves its content alone, so only key parsing can fail.
  auto rename_version = [](Object& section, const std::string& key) {
    Object& versions = section[kPolicy].as_object();
    Value v = versions["1"];
    versions.erase("1");
    versions[key] = v;
  };
  // Each case pairs a state and a trusted set with the expected outcome text.
  struct Case {
    std::string name;
    Value state;
    std::optional<TrustedSet> trusted;
    std::string want;
  } cases[] = {
      {"not an object", Value(Array{}), std::nullopt,
       "WrongType: registry state must be an object"},
      {"type", with([](Object& s) { s["type"] = "quorvanta:Other"; }), std::nullopt,
       "InvalidInput: wrong registry state type"},
      {"version", with([](Object& s) { s["schema_version"] = "0.2"; }), std::nullopt,
       "InvalidInput: unsupported registry state version"},
      {"payload kind", with([&](Object& s) {
         // Entry "1" ends up as the string "x" rather than an object.
         payload(s) = Object();
         s["bundles"].as_object()[kPolicy].as_object()["1"] = "x";
       }),
       std::nullopt, "WrongType: registry state payload must be an object"},
      {"other policy", with([&](Object& s) { payload(s)["policy_id"] = "urn:policy:b"; }),
       std::nullopt, "InvalidInput: registry state payload does not match its policy and version"},
      {"other version", with([&](Object& s) { payload(s)["version"] = 5; }), std::nullopt,
       "InvalidInput: registry state payload does not match its policy and version"},
      {"version as double", with([&](Object& s) { payload(s)["version"] = 1.0; }), std::nullopt,
       "InvalidInput: registry state payload does not match its policy and version"},
      // stored payloads are not verified again: a state still loads after
      // the authorities changed
      {"issuer outside the trusted set", Value(good), TrustedSet{other_key}, "no error"},
      {"empty trusted set", Value(good), TrustedSet{}, "no error"},
      {"revocation without at", with([](Object& s) {
         s["revocations"].as_object()[kPolicy].as_object()["1"].as_object().erase("at");
       }),
       std::nullopt, "MissingField: 'at'"},
      {"revocation of another version", with([](Object& s) {
         s["revocations"].as_object()[kPolicy].as_object()["1"].as_object()["version"] = 2;
       }),
       std::nullopt,
       "InvalidInput: registry state revocation does not match its policy and version"},
      {"bundles not an object", with([](Object& s) { s["bundles"] = Array{}; }), std::nullopt,
       "WrongType: registry state bundles must be an object"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qvtest::written(
                  [&] { PolicyRegistry::from_dict(c.state, {.trusted_authorities = c.trusted}); }),
              c.want)
        << c.name;
  // Every key here breaks one rule of parse_version_key. For the bundles section the whole message
  // is checked; for revocations only the error kind is.
  for (const char* key : {"01", "0", "-1", "+1", " 1", "1.0", "abc", "", "99999999999999999999"}) {
    Value s = with([&](Object& st) { rename_version(st["bundles"].as_object(), key); });
    EXPECT_EQ(qvtest::written([&] { PolicyRegistry::from_dict(s); }),
              "InvalidInput: registry state version key must be a positive decimal integer: " +
                  printable(std::string_view(key)))
        << key;
    Value rs = with([&](Object& st) { rename_version(st["revocations"].as_object(), key); });
    EXPECT_TRUE(
        qvtest::written([&] { PolicyRegistry::from_dict(rs); }).starts_with("InvalidInput: "))
        << key;
  }
  // absent sections read as empty
  Value bare = with([](Object& s) {
    // Without either section the state still loads, as an empty registry.
    s.erase("bundles");
    s.erase("revocations");
  });
  EXPECT_TRUE(PolicyRegistry::from_dict(bare).versions(kPolicy).empty());
}

TEST_F(Registry, RandomHistoriesAgreeAfterReload) {
  // A fixed seed makes every run replay the same histories.
  std::mt19937_64 rng(20261215);
  const std::vector<std::string> policies = {kPolicy, "urn:policy:b", "urn:policy:\u00e9"};
  // One envelope per (policy, version) is kept across rounds, so activating a pair again gives an
  // identical payload instead of a conflict. It is activated at its own not_before.
  std::map<std::pair<std::string, std::int64_t>, std::pair<Value, Instant>> made;
  for (int round = 0; round < 6; ++round) {
    PolicyRegistry r(trusted);
    for (int step = 0; step < 25; ++step) {
      const std::string& p = policies[rng() % policies.size()];
      // Versions 1 to 4. One step in three, on average, revokes instead of activating.
      const std::int64_t v = 1 + static_cast<std::int64_t>(rng() % 4);
      if (rng() % 3 == 0) {
        r.revoke(p, v, {.at = at});
        continue;
      }
      auto key_pair = std::make_pair(p, v);
      if (!made.count(key_pair)) {
        // not_before falls 0 to 199 seconds after kBuilt, and the window lasts 100 to 399 seconds.
        Instant nb = kBuilt.plus_seconds(static_cast<double>(rng() % 200));
        made[key_pair] = {bundle(v, nb, nb.plus_seconds(static_cast<double>(100 + rng() % 300)),
                                 "urn:space:door-1", p),
                          nb};
      }
      r.activate(made[key_pair].first, made[key_pair].second);
    }
    PolicyRegistry back =
        PolicyRegistry::from_dict(Value(r.to_dict()), {.trusted_authorities = trusted});
    // This copy also passes through JSON text and back, so the written form must parse to the same
    // answers.
    PolicyRegistry reparsed = PolicyRegistry::from_dict(
        parse_json(to_report_json(Value(r.to_dict()))), {.trusted_authorities = trusted});
    for (const auto& p : policies) {
      EXPECT_EQ(back.versions(p), r.versions(p));
      EXPECT_EQ(reparsed.versions(p), r.versions(p));
      for (std::int64_t v = 1; v <= 4; ++v) {
        EXPECT_EQ(back.is_revoked(p, v), r.is_revoked(p, v));
        EXPECT_EQ(reparsed.is_revoked(p, v), r.is_revoked(p, v));
      }
      // Samples times 0, 37 and so on up to 592 seconds after kBuilt, spanning every generated
      // window.
      for (int t = 0; t < 600; t += 37) {
        Instant when = kBuilt.plus_seconds(t);
        EXPECT_EQ(back.current_version(p, when), r.current_version(p, when));
        EXPECT_EQ(reparsed.current_version(p, when), r.current_version(p, when));
      }
    }
  }
}

TEST_F(Registry, AuthorityNumbersAndLinksReleases) {
  // The clock always returns `at`, so issue times and revocation times are known.
  PolicyAuthority authority(key, {.clock = [this] { return at; }});
  EXPECT_EQ(authority.kid(), key->kid());
  // Without not_before, the window starts at the issue time `at` and ends 3600 seconds later.
  Value v1(authority.publish(kPolicy, {rule()}, {.ttl_seconds = 3600}));
  Value v2(authority.publish(kPolicy, {rule("urn:space:door-2")}, {.ttl_seconds = 3600}));
  const Object& p1 = v1.at("payload").as_object();
  const Object& p2 = v2.at("payload").as_object();
  EXPECT_EQ(p1.at("version"), 1);
  EXPECT_EQ(p1.at("previous_version_digest"), nullptr);
  EXPECT_EQ(p1.at("not_before"), Value(isoformat(at)));
  EXPECT_EQ(p1.at("not_after"), Value(isoformat(at.plus_seconds(3600))));
  EXPECT_EQ(p2.at("version"), 2);
  EXPECT_EQ(p2.at("previous_version_digest"), p1.at("policy_digest"));
  // an explicit version still links to the last release
  Value v7(authority.publish(kPolicy, {rule()}, {.version = 7, .ttl_seconds = 60}));
  EXPECT_EQ(v7.at("payload").at("previous_version_digest"), p2.at("policy_digest"));

  EXPECT_RAISES(InvalidInput, authority.publish(kPolicy, {rule()}),
                "not_after or ttl_seconds is required");
  EXPECT_RAISES(InvalidInput, authority.publish(kPolicy, {rule()}, {.ttl_seconds = 0}),
                "not_after must be after not_before");
  // The two failed publishes left the last release at 7, so the next version is 8.
  Value v8(authority.publish(kPolicy, {rule()}, {.ttl_seconds = 60}));
  EXPECT_EQ(v8.at("payload").at("version"), 8);  // failed publishes changed nothing

  // A new authority with the same key has no memory of releases, so it starts again at 1.
  PolicyAuthority fresh(key);
  EXPECT_EQ(fresh.publish(kPolicy, {rule()}, {.ttl_seconds = 60}).at("payload").at("version"), 1);

  PolicyRegistry r(trusted);
  EXPECT_RAISES(InvalidInput, PolicyAuthority(key).revoke_latest(r, kPolicy),
                "no published version to revoke");
  // Revokes version 8, the last release, stamped with the clock's `at`.
  PolicyRevocation rev = authority.revoke_latest(r, kPolicy, "rolled back");
  EXPECT_EQ(rev.version(), 8);
  EXPECT_EQ(rev.at(), at);
  EXPECT_TRUE(r.is_revoked(kPolicy, 8));
  EXPECT_RAISES(InvalidInput, PolicyAuthority(nullptr),
                "key_pair must provide kid and sign_envelope");
}

}  // namespace
}  // namespace quorvanta
