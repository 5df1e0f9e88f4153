/*
 * Tests for distributing policy bundles and verifying distribution reports. A fixture signs
 * bundles with a fresh Ed25519 key, builds fleets of registries that trust that key, and snapshots
 * registry state. Most tests distribute at one instant inside the bundle's window, then check the
 * acks and summaries. They also check that refusals leave every registry's snapshot unchanged, and
 * that report checks accept or reject hand-altered reports.
 */
#include "quorvanta/distribution/policy_distribution.h"

#include <gtest/gtest.h>

#include "quorvanta/core/testkit/bundles.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/distribution/policy_bundle.h"

namespace quorvanta {
namespace {

using qvtest::bundles::kBuilt;
using qvtest::bundles::kHourLater;
using qvtest::bundles::kPolicy;

// The key is generated anew for each test, so the trusted set holds exactly that test's signer.
class Distribution : public ::testing::Test {
 protected:
  std::shared_ptr<const Ed25519KeyPair> key =
      std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  TrustedSet trusted{key->kid()};
  // Sixty seconds after build, inside the window; kHourLater serves below as an instant the bundle
  // no longer covers.
  Instant at = kBuilt.plus_seconds(60);

  // Varying only the target gives two different payloads for one version, which the
  // conflicting-payload refusal below relies on.
  Value bundle(std::int64_t version, std::string target = "urn:space:door-1") {
    return Value(sign_policy_bundle(
        build_policy_bundle(
            kPolicy, {qvtest::bundles::rule("urn:rule:1", key->kid(), std::move(target), "allow")},
            key->kid(), {.version = Value(version), .issued_at = kBuilt, .not_after = kHourLater}),
        *key));
  }
  // Each gate gets its own registry trusting the fixture key, so no two gates share state here.
  PolicyRegistries fleet(std::initializer_list<std::string> gates) {
    PolicyRegistries out;
    for (const auto& g : gates) out[g] = std::make_shared<PolicyRegistry>(trusted);
    return out;
  }
  // Snapshots of every registry, compared before and after a refusal to show that nothing changed.
  static std::map<std::string, Object> states(const PolicyRegistries& f) {
    std::map<std::string, Object> out;
    for (const auto& [g, r] : f) out[g] = r->to_dict();
    return out;
  }
};

// Walks one fleet through version 1, then version 2, then a resend of version 1, which must not
// downgrade.
TEST_F(Distribution, AppliesNewerVersionsOnly) {
  PolicyDistributor d(trusted);
  // Gates are given out of order; the acks below come back sorted, gate-a first.
  PolicyRegistries f = fleet({"gate-b", "gate-a"});
  Object r1 = d.distribute(bundle(1), f, at);
  EXPECT_EQ(to_compact_json(r1.at("summary")),
            R"({"registries":2,"applied_total":2,"already_present_total":0})");
  const Array& acks = r1.at("acks").as_array();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(
      to_compact_json(acks[0]),
      R"({"gate_id":"gate-a","policy_id":"urn:quorvanta:policy:doors","bundle_id":")" +
          std::string(r1.at("bundle_id").as_string()) +
          R"(","applied":true,"current_before":null,"current_after":1,"detail":"policy bundle activated"})");
  EXPECT_EQ(acks[1].at("gate_id"), "gate-b");
  std::vector<std::string> members;
  // Report members must appear in the order distribute inserted them.
  for (const auto& m : r1) members.emplace_back(m.key());
  EXPECT_EQ(members,
            (std::vector<std::string>{"type", "schema_version", "policy_id", "bundle_id",
                                      "bundle_version", "overall_result", "summary", "acks"}));
  EXPECT_NO_THROW(verify_policy_distribution_report(Value(r1), bundle(1),
                                                    {.trusted_authorities = trusted, .now = at}));

  Object r2 = d.distribute(bundle(2), f, at);
  EXPECT_EQ(r2.at("acks").as_array()[0].at("current_before"), 1);
  EXPECT_EQ(r2.at("acks").as_array()[0].at("current_after"), 2);

  // only_a shares gate-a's registry with f, so r3 sees version 2 already there and leaves versions
  // at {1, 2}.
  PolicyRegistries only_a{{"gate-a", f["gate-a"]}};
  Object r3 = d.distribute(bundle(1), only_a, at);
  EXPECT_NE(
      to_compact_json(r3.at("acks").as_array()[0])
          .find(
              R"("applied":false,"current_before":2,"current_after":2,"detail":"already at a current version")"),
      std::string::npos);
  EXPECT_EQ(r3.at("acks").as_array()[0].at("detail"), "already at a current version");
  EXPECT_EQ(r3.at("summary").at("already_present_total"), 1);
  EXPECT_EQ(f["gate-a"]->versions(kPolicy), (std::vector<std::int64_t>{1, 2}));
}

// std::map compares UTF-8 bytes, and UTF-8 byte order equals code-point order. So Z (U+5A)
// precedes a, b, é (U+E9), U+FF61 and U+1F600.
TEST_F(Distribution, GateOrderIsCodePointOrder) {
  PolicyRegistries f = fleet({"\u00e9", "b", "Z", "a", "\U0001F600", "\uFF61"});
  Object r = PolicyDistributor(trusted).distribute(bundle(1), f, at);
  std::vector<std::string> order;
  for (const auto& a : r.at("acks").as_array()) order.emplace_back(a.at("gate_id").as_string());
  EXPECT_EQ(order, (std::vector<std::string>{"Z", "a", "b", "\u00e9", "\uFF61", "\U0001F600"}));
}

// Each refusal below must throw and leave the snapshots exactly as before.
TEST_F(Distribution, RefusalsChangeNoRegistry) {
  PolicyRegistries f = fleet({"gate-a", "gate-b", "gate-c"});
  PolicyDistributor d(trusted);
  d.distribute(bundle(1), f, at);
  const auto before = states(f);

  // untrusted by the distributor, or by nobody at all
  EXPECT_RAISES(InvalidInput, PolicyDistributor().distribute(bundle(2), f, at),
                "untrusted policy authority");
  // one gate that does not trust the issuer, after others in gate order
  f["gate-c"] = std::make_shared<PolicyRegistry>(TrustedSet{"someone-else"});
  auto before_c = states(f);
  // gate-c sorts last, so gate-a and gate-b pass their checks first; they stay unchanged because
  // stores only begin after every check.
  EXPECT_RAISES(InvalidInput, d.distribute(bundle(2), f, at), "untrusted policy authority");
  EXPECT_EQ(states(f), before_c);
  // a gate holding another payload for the same version
  f["gate-c"] = std::make_shared<PolicyRegistry>(trusted);
  // A version 2 with another target is activated here, so the distributed version 2 conflicts with
  // it.
  f["gate-c"]->activate(bundle(2, "urn:space:door-9"), at);
  f["gate-c"]->revoke(kPolicy, 2, {.at = at});  // so it is not current and would take the bundle
  before_c = states(f);
  EXPECT_RAISES(InvalidInput, d.distribute(bundle(2), f, at),
                "a different bundle is already active for this version");
  EXPECT_EQ(states(f), before_c);
  // gate-a still matches its state from the very first distribution.
  EXPECT_EQ(states(f)["gate-a"], before.at("gate-a"));
  // outside the window: nothing changes either
  EXPECT_RAISES(InvalidInput, d.distribute(bundle(3), f, kHourLater),
                "policy bundle is outside its validity window");
  // Version 3 at kHourLater fails bundle verification before any registry is consulted.
  EXPECT_EQ(states(f), before_c);
  // A null registry is refused even when it is the only gate.
  PolicyRegistries with_null{{"gate-x", nullptr}};
  EXPECT_THROW(d.distribute(bundle(1), with_null, at), InvalidInput);
}

// The gate holds version 1 and has version 2 revoked. Storing version 2 still counts as applied,
// while current stays 1 before and after.
TEST_F(Distribution, RevokedVersionStillCountsAsApplied) {
  PolicyRegistries f = fleet({"gate-a"});
  f["gate-a"]->activate(bundle(1), at);
  f["gate-a"]->revoke(kPolicy, 2, {.at = at});
  Object r = PolicyDistributor(trusted).distribute(bundle(2), f, at);
  const Value& ack = r.at("acks").as_array()[0];
  EXPECT_EQ(ack.at("applied"), true);
  EXPECT_EQ(ack.at("current_before"), 1);
  EXPECT_EQ(ack.at("current_after"), 1);
}

// A registry given under several gate ids is activated by its first gate
// and then met, by the later gates, in the state that left it.
TEST_F(Distribution, RegistrySharedByGates) {
  // Renders each ack as gate:applied,before,after so a whole case compares as one string.
  auto acks_of = [](const Object& r) {
    std::string out;
    for (const auto& a : r.at("acks").as_array())
      out += std::string(a.at("gate_id").as_string()) + ":" + to_compact_json(a.at("applied")) +
             "," + to_compact_json(a.at("current_before")) + "," +
             to_compact_json(a.at("current_after")) + " ";
    return out;
  };
  // One registry is given under gate-b and gate-a. gate-a sorts first, so it makes the change and
  // gate-b sees the result.
  struct Case {
    std::string name;
    std::function<void(PolicyRegistry&)> prepare;
    std::string summary;
    std::string acks;
  } cases[] = {
      {"empty", [](PolicyRegistry&) {},
       R"({"registries":2,"applied_total":1,"already_present_total":1})",
       "gate-a:true,null,2 gate-b:false,2,2 "},
      {"older version held", [&](PolicyRegistry& r) { r.activate(bundle(1), at); },
       R"({"registries":2,"applied_total":1,"already_present_total":1})",
       "gate-a:true,1,2 gate-b:false,2,2 "},
      {"newer version held", [&](PolicyRegistry& r) { r.activate(bundle(3), at); },
       R"({"registries":2,"applied_total":0,"already_present_total":2})",
       "gate-a:false,3,3 gate-b:false,3,3 "},
      // the version is revoked there, so it never becomes current
      {"version revoked", [&](PolicyRegistry& r) { r.revoke(kPolicy, 2, {.at = at}); },
       R"({"registries":2,"applied_total":2,"already_present_total":0})",
       "gate-a:true,null,null gate-b:true,null,null "},
  };
  for (const auto& c : cases) {
    // A fresh shared registry per case keeps earlier cases from leaking state.
    auto shared = std::make_shared<PolicyRegistry>(trusted);
    c.prepare(*shared);
    const Object r = PolicyDistributor(trusted).distribute(
        bundle(2), PolicyRegistries{{"gate-b", shared}, {"gate-a", shared}}, at);
    EXPECT_EQ(to_compact_json(r.at("summary")), c.summary) << c.name;
    EXPECT_EQ(acks_of(r), c.acks) << c.name;
    EXPECT_NO_THROW(verify_policy_distribution_report(Value(r), bundle(2),
                                                      {.trusted_authorities = trusted, .now = at}))
        << c.name;
  }
  // a refusal by a shared registry still leaves the fleet as it was
  auto other = std::make_shared<PolicyRegistry>(trusted);
  // Listed under two gates, this registry is checked once and refuses, after gate-a's registry has
  // passed its check.
  auto untrusting = std::make_shared<PolicyRegistry>(TrustedSet{"someone-else"});
  PolicyRegistries f{{"gate-a", other}, {"gate-b", untrusting}, {"gate-c", untrusting}};
  EXPECT_RAISES(InvalidInput, PolicyDistributor(trusted).distribute(bundle(2), f, at),
                "untrusted policy authority");
  // No store happened, because the refusal came during the checking pass.
  EXPECT_TRUE(other->versions(kPolicy).empty());
}

// Each case alters a copy of one good report, and must either pass or fail with one exact message.
TEST_F(Distribution, ReportVerification) {
  PolicyRegistries f = fleet({"gate-a", "gate-b"});
  const Value b1 = bundle(1);
  const Object good = PolicyDistributor(trusted).distribute(b1, f, at);
  // Copies good before changing it, so the cases never affect each other.
  auto with = [&](const std::function<void(Object&)>& change) {
    Object r = good;
    change(r);
    return Value(r);
  };
  auto ack0 = [](Object& r) -> Object& { return r["acks"].as_array()[0].as_object(); };
  struct Case {
    std::string name;
    Value report;
    std::string want;
  } cases[] = {
      {"good", Value(good), "no error"},
      {"version as 1.0", with([](Object& r) { r["bundle_version"] = 1.0; }), "no error"},
      {"counts as doubles", with([](Object& r) { r["summary"].as_object()["registries"] = 2.0; }),
       "no error"},
      {"not an object", Value(Array{}),
       "InvalidInput: policy distribution report must be an object"},
      {"type", with([](Object& r) { r["type"] = "x"; }),
       "InvalidInput: wrong policy distribution report type"},
      {"schema", with([](Object& r) { r["schema_version"] = "0.2"; }),
       "InvalidInput: unsupported policy distribution report version"},
      {"result", with([](Object& r) { r["overall_result"] = "FAIL"; }),
       "InvalidInput: policy distribution report is not PASS"},
      {"policy", with([](Object& r) { r["policy_id"] = "urn:other"; }),
       "InvalidInput: policy distribution report references a different policy"},
      {"bundle id", with([](Object& r) { r["bundle_id"] = "quorvanta:policy-bundle:x"; }),
       "InvalidInput: policy distribution report references a different bundle"},
      {"version true", with([](Object& r) { r["bundle_version"] = true; }),
       "InvalidInput: policy distribution report references a different version"},
      {"acks empty", with([](Object& r) { r["acks"] = Array{}; }),
       "InvalidInput: policy distribution report has no acknowledgements"},
      {"acks missing", with([](Object& r) { r.erase("acks"); }),
       "InvalidInput: policy distribution report has no acknowledgements"},
      {"ack kind", with([](Object& r) { r["acks"].as_array()[0] = 1; }),
       "InvalidInput: each acknowledgement must be an object"},
      {"gate id blank", with([&](Object& r) { ack0(r)["gate_id"] = " "; }),
       "InvalidInput: acknowledgement gate_id is invalid"},
      {"ack other bundle", with([&](Object& r) { ack0(r)["bundle_id"] = "x"; }),
       "InvalidInput: acknowledgement references a different bundle"},
      {"ack other policy", with([&](Object& r) { ack0(r)["policy_id"] = "x"; }),
       "InvalidInput: acknowledgement references a different bundle"},
      {"applied as text", with([&](Object& r) { ack0(r)["applied"] = "true"; }),
       "InvalidInput: acknowledgement applied flag is invalid"},
      {"applied as 1", with([&](Object& r) { ack0(r)["applied"] = 1; }),
       "InvalidInput: acknowledgement applied flag is invalid"},
      {"summary kind", with([](Object& r) { r["summary"] = Array{}; }),
       "InvalidInput: policy distribution report summary is invalid"},
      {"applied off by one", with([](Object& r) { r["summary"].as_object()["applied_total"] = 1; }),
       "InvalidInput: policy distribution report summary is inconsistent"},
      {"count as boolean",
       with([](Object& r) { r["summary"].as_object()["already_present_total"] = false; }),
       "InvalidInput: policy distribution report summary is inconsistent"},
  };
  // qvtest::written yields "no error" or the exception type and message, matched against want.
  for (const auto& c : cases)
    EXPECT_EQ(qvtest::written([&] {
                verify_policy_distribution_report(c.report, b1,
                                                  {.trusted_authorities = trusted, .now = at});
              }),
              c.want)
        << c.name;
  // The report is intact, but the bundle is outside its window at kHourLater, so verification
  // fails.
  EXPECT_RAISES(InvalidInput,
                verify_policy_distribution_report(
                    Value(good), b1, {.trusted_authorities = trusted, .now = kHourLater}),
                "policy bundle is outside its validity window");
  // An empty set trusts nobody and refuses the bundle.
  EXPECT_RAISES(InvalidInput,
                verify_policy_distribution_report(Value(good), b1,
                                                  {.trusted_authorities = TrustedSet{}, .now = at}),
                "untrusted policy authority");
  // Without trusted_authorities no authority test runs, so the same report passes.
  EXPECT_NO_THROW(verify_policy_distribution_report(Value(good), b1, {.now = at}));
}

}  // namespace
}  // namespace quorvanta
