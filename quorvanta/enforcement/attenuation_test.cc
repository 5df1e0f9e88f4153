/*
 * Exercises attenuate_capability and verify_attenuation on payloads minted by a CapabilityIssuer
 * with a pinned clock, so every expected time string is exact. Table-driven tests give one parent
 * many option sets, compare each outcome with the exact InvalidInput text or with the child's
 * members, and then require verify_attenuation to agree. Further tests cover the order of
 * delegation refusals, parent wire versions, signed issuance through issue_attenuated, and
 * compile-time rejection of bool or double options. A seeded property test builds random chains of
 * valid steps and checks that broadening mutations and junk members never verify.
 */
#include "quorvanta/enforcement/attenuation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/text.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/issuer.h"

namespace quorvanta {
namespace {

// Fixed clock origin: every .now option and every at() offset is measured from it, which keeps the
// timestamps in the assertions deterministic.
const Instant kT0 = Instant::from_utc(2026, 5, 4, 10, 0, 0);
// A digest-shaped constant copied into each Decision; the tests only carry it into payloads and
// compare it.
const std::string kPolicyDigest = "sha256:" + std::string(64, 'c');
const std::string kPrincipal = "urn:quorvanta:agent:robot-1";
const std::string kDelegate = "urn:quorvanta:redteam:agent:3";
// Pattern target of the default root. kDoor is a literal that this pattern matches, so narrowing
// to kDoor is accepted.
const std::string kScope = "urn:quorvanta:conformance:target:*";
const std::string kDoor = "urn:quorvanta:conformance:target:door-7";

// at(1.5) is kT0 plus 1.5 s. It serves both as a child's start and as a way to move a parent's
// window.
Instant at(double seconds) { return kT0.plus_seconds(seconds); }

// The defaults build the principal's request for kDoor. Passing kDelegate as the agent gives the
// request a delegate must present, and because request_id is derived from the agent, the two
// requests differ in id as well as in agent.
ActionRequest make_request(std::string agent = kPrincipal, std::string target = kDoor,
                           std::string action = "qv.action.open",
                           std::string purpose = "delivery") {
  return ActionRequest({.request_id = "req-" + agent,
                        .agent = std::move(agent),
                        .target = std::move(target),
                        .action = std::move(action),
                        .purpose = std::move(purpose),
                        .issued_at = kT0});
}

// An allowing decision bound to r by its digest. It carries two matched policy ids, because a
// parent with an empty matched_policy_ids is refused.
Decision allow(const ActionRequest& r) {
  return Decision{.allowed = true,
                  .reason = "allowed",
                  .request_digest = r.digest(),
                  .policy_digest = kPolicyDigest,
                  .matched_policy_ids = {"rule-1", "rule-2"},
                  .obligations = {"logAuditEvent"}};
}

// Issuer methods return envelopes, while attenuation works on the inner payload object.
Object payload_of(const Object& envelope) { return envelope.at("payload").as_object(); }

using qvtest::member_names;
using qvtest::with;
using qvtest::without;

// Replaces the whole constraints member rather than merging into it, so a test can give a parent
// an unusual ceiling or zone list.
Object with_constraints(Object o, Object constraints) {
  o["constraints"] = std::move(constraints);
  return o;
}

// Each test gets a freshly generated key and issuer. The two requests differ only in agent and id.
class AttenuationTest : public ::testing::Test {
 protected:
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  CapabilityIssuer issuer{key};
  ActionRequest request = make_request();
  ActionRequest delegate_request = make_request(kDelegate);

  // A "0.2" root over every door of the conformance site, valid for 300 s
  // from kT0, delegable once.
  Object root(IssueScopedOptions o = {}) const {
    // The TTL and the clock are forced, so every root spans kT0 to kT0+300 s. Target, actions and
    // purposes fall back to defaults only when the caller left them unset.
    o.ttl_seconds = 300;
    if (!o.target) o.target = kScope;
    if (!o.actions) o.actions = std::vector<std::string>{"qv.action.open", "qv.action.close"};
    if (!o.purposes) o.purposes = std::vector<std::string>{"delivery", "inspection"};
    o.now = kT0;
    return payload_of(issuer.issue_scoped(request, allow(request), o));
  }
  // Delegation is opted into with a depth limit of 1. The allowlist is passed through as given:
  // left unset, empty, or holding patterns.
  Object delegable_root(std::optional<std::vector<std::string>> allowlist = std::nullopt) const {
    return root({.delegation_allowed = true,
                 .max_delegation_depth = 1,
                 .delegate_allowlist = std::move(allowlist)});
  }
};

// Attenuating with only a target shows which members are copied, which are new, and the exact
// member order of the child payload.
TEST_F(AttenuationTest, ChildLayoutIdsAndDefaults) {
  const Object parent = root({.approval_tier = 1});
  // Starting the child 1.5 s in leaves 298.5 s on the 300 s parent.
  const Object child = attenuate_capability(parent, {.target = kDoor, .now = at(1.5)});
  // capability_id comes last because it is computed over the members before it.
  const std::vector<std::string> order = {"type",
                                          "version",
                                          "issuer",
                                          "agent",
                                          "target",
                                          "actions",
                                          "purposes",
                                          "request_digest",
                                          "policy_digest",
                                          "matched_policy_ids",
                                          "obligations",
                                          "issued_at",
                                          "not_before",
                                          "expires_at",
                                          "nonce",
                                          "parent_capability_id",
                                          "constraints",
                                          "approval_tier",
                                          "delegation_allowed",
                                          "max_delegation_depth",
                                          "delegate_agent",
                                          "delegation_depth",
                                          "root_capability_id",
                                          "delegate_allowlist",
                                          "capability_id"};
  EXPECT_EQ(member_names(child), order);
  EXPECT_EQ(child.at("version"), "0.2");
  EXPECT_EQ(child.at("target"), Value(kDoor));
  EXPECT_EQ(child.at("actions"), parent.at("actions"));
  EXPECT_EQ(child.at("purposes"), parent.at("purposes"));
  // With no delegate named, these members pass into the child verbatim, including the delegation
  // fields and the allowlist.
  for (auto name : {"issuer", "agent", "request_digest", "policy_digest", "matched_policy_ids",
                    "obligations", "approval_tier", "delegation_allowed", "max_delegation_depth",
                    "delegate_agent", "delegation_depth", "delegate_allowlist"}) {
    EXPECT_EQ(child.at(name), parent.at(name)) << name;
  }
  // Times are written with microsecond precision and a Z suffix.
  EXPECT_EQ(child.at("issued_at"), "2026-05-04T10:00:01.500000Z");
  EXPECT_EQ(child.at("not_before"), child.at("issued_at"));
  // 298.5 s left: 298 whole seconds.
  EXPECT_EQ(child.at("expires_at"), "2026-05-04T10:04:59.500000Z");
  // No ceiling option and no parent ceiling give an empty constraints object, not an absent
  // member.
  EXPECT_EQ(child.at("constraints"), Object());
  EXPECT_EQ(child.at("parent_capability_id"), parent.at("capability_id"));
  // For a root parent, the parent id and the root id are the same.
  EXPECT_EQ(child.at("root_capability_id"), parent.at("capability_id"));
  EXPECT_NE(child.at("nonce"), parent.at("nonce"));
  // Only the length of the fresh nonce is checked, not its characters.
  EXPECT_EQ(child.at("nonce").as_string().size(), 24u);
  // The content id covers everything except capability_id itself and root_capability_id.
  // Recomputing it with the "quorvanta:cap" prefix must reproduce the stored id.
  Object body = without(without(child, "capability_id"), "root_capability_id");
  EXPECT_EQ(child.at("capability_id"), Value(content_id("quorvanta:cap", Value(body))));
  EXPECT_TRUE(verify_attenuation(child, parent));

  // A grandchild still names the root.
  const Object grandchild = attenuate_capability(child, {.now = at(2)});
  EXPECT_EQ(grandchild.at("root_capability_id"), parent.at("capability_id"));
  EXPECT_EQ(grandchild.at("parent_capability_id"), child.at("capability_id"));
  // Verification covers one step. The grandchild's parent link names the child, so checking the
  // grandchild against the root answers false.
  EXPECT_TRUE(verify_attenuation(grandchild, child));
  EXPECT_FALSE(verify_attenuation(grandchild, parent));
}

// Each case either narrows the target (accepted, and verify agrees) or is
// refused with the exact message (and a child forged with that target does
// not verify).
TEST_F(AttenuationTest, TargetNarrowing) {
  // Each row builds a root with its own target pattern, including patterns outside the default URN
  // space.
  struct Case {
    std::string parent_target;
    std::string target;
    std::string expected;  // "accepted" or the message
  };
  // The quoting follows the target text: single quotes normally, double quotes when the target
  // contains an apostrophe, as the "it's" row shows.
  const std::string outside = " is outside the parent target scope";
  // A pattern child is accepted only when it equals the parent pattern. A literal child is
  // accepted when the parent pattern matches it. So door-? admits door-7 but not door-*,
  // door-[0-9] refuses even the narrower class door-[0-5], and door-** is refused under door-*.
  // Empty and whitespace-only targets fail the non-empty test before any scope test.
  const std::vector<Case> cases = {
      {kScope, kDoor, "accepted"},
      {kScope, kScope, "accepted"},
      {kScope, "urn:quorvanta:conformance:target:x*",
       "target 'urn:quorvanta:conformance:target:x*'" + outside},
      {kScope, "urn:quorvanta:conformance:target:door-?",
       "target 'urn:quorvanta:conformance:target:door-?'" + outside},
      {kScope, "urn:quorvanta:redteam:target:door-7",
       "target 'urn:quorvanta:redteam:target:door-7'" + outside},
      {kScope, "urn:quorvanta:redteam:it's", "target \"urn:quorvanta:redteam:it's\"" + outside},
      {"door-?", "door-7", "accepted"},
      {"door-?", "door-*", "target 'door-*'" + outside},
      {"door-[0-9]", "door-[0-9]", "accepted"},
      {"door-[0-9]", "door-[0-5]", "target 'door-[0-5]'" + outside},
      {"door-*", "door-**", "target 'door-**'" + outside},
      {"door-7", "door-7", "accepted"},
      {"door-7", "door-8", "target 'door-8'" + outside},
      {kScope, "", "target must be a non-empty string"},
      {kScope, " \t", "target must be a non-empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent_target + " -> " + c.target);
    // with() replaces only the target of a fresh root, so every other member stays valid.
    const Object parent = with(root(), "target", Value(c.parent_target));
    EXPECT_EQ(
        qvtest::message_of<InvalidInput>(
            [&] { attenuate_capability(parent, {.target = c.target, .now = at(1)}); }, "accepted"),
        c.expected);
    // The child is built without options and then retargeted, so verify_attenuation alone decides
    // whether the forged target fits inside the parent.
    const Object forged =
        with(attenuate_capability(parent, {.now = at(1)}), "target", Value(c.target));
    EXPECT_EQ(verify_attenuation(forged, parent), c.expected == "accepted");
  }
}

// Child lists must be subsets of the parent's lists. Duplicates of permitted items pass and are
// stored exactly as given.
TEST_F(AttenuationTest, ActionAndPurposeNarrowing) {
  using L = std::vector<std::string>;
  struct Case {
    std::optional<L> actions, purposes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {L{"qv.action.close"}, L{"inspection"}, "accepted"},
      {L{"qv.action.open", "qv.action.open"}, std::nullopt, "accepted"},
      {L{"qv.action.open", "qv.action.lift"}, std::nullopt,
       "attenuation cannot add actions beyond the parent capability"},
      {L{}, std::nullopt, "actions must be a non-empty list of non-empty strings"},
      {L{"qv.action.lift", ""}, std::nullopt,
       "actions must be a non-empty list of non-empty strings"},
      // Blank is not non-empty: refused before the scope test, as the gate
      // refuses a blank element of a capability's lists.
      {L{"qv.action.open", " "}, std::nullopt,
       "actions must be a non-empty list of non-empty strings"},
      {std::nullopt, L{"delivery", "\u3000"},
       "purposes must be a non-empty list of non-empty strings"},
      {std::nullopt, L{"delivery", "sabotage"},
       "attenuation cannot add purposes beyond the parent capability"},
      {std::nullopt, L{}, "purposes must be a non-empty list of non-empty strings"},
      {std::nullopt, L{""}, "purposes must be a non-empty list of non-empty strings"},
      // Actions are tested before purposes.
      {L{"qv.action.lift"}, L{""}, "attenuation cannot add actions beyond the parent capability"},
  };
  // The default root allows open and close, for delivery and inspection.
  const Object parent = root();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::optional<Object> child;
    EXPECT_EQ(qvtest::message_of<InvalidInput>(
                  [&] {
                    child = attenuate_capability(
                        parent, {.actions = c.actions, .purposes = c.purposes, .now = at(1)});
                  },
                  "accepted"),
              c.expected);
    // child is set only when the call returned. The stored actions must then match the given list
    // exactly, duplicates included, or equal the parent's list when none was given.
    if (child) {
      EXPECT_EQ(child->at("actions"), c.actions ? Value(Array(c.actions->begin(), c.actions->end()))
                                                : parent.at("actions"));
      EXPECT_TRUE(verify_attenuation(*child, parent));
    }
  }
}

// The parent is itself a child carrying an integer force ceiling of 20, so the cases mix integer
// and floating-point comparisons against it.
TEST_F(AttenuationTest, CeilingsNeverRise) {
  // The default root has no constraints. One attenuation step adds max_force_newtons = 20, held as
  // int64.
  const Object parent = attenuate_capability(root(), {.max_force_newtons = 20, .now = at(1)});
  ASSERT_TRUE(parent.at("constraints").at("max_force_newtons").is_int64());
  struct Case {
    std::optional<Ceiling> force, velocity;
    std::string expected;
    Object constraints;  // when accepted
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An absent force option inherits 20. An equal ceiling passes whether written as 20 or 20.0, but
  // 20.000001 is refused, so the comparison is numeric with no tolerance. Velocity may take any
  // non-negative value, from 0.5 to 1000000, because the parent has no velocity ceiling. Negative
  // values and NaN fail the non-negative test.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "accepted", Object{{"max_force_newtons", 20}}},
      {15, std::nullopt, "accepted", Object{{"max_force_newtons", 15}}},
      {20.0, 0.5, "accepted", Object{{"max_force_newtons", 20.0}, {"max_velocity_mps", 0.5}}},
      {0, 1000000, "accepted", Object{{"max_force_newtons", 0}, {"max_velocity_mps", 1000000}}},
      {25, std::nullopt, "attenuation cannot raise max_force_newtons above the parent limit", {}},
      {20.000001,
       std::nullopt,
       "attenuation cannot raise max_force_newtons above the parent limit",
       {}},
      {-1, std::nullopt, "max_force_newtons must be a non-negative number", {}},
      {std::nullopt, -0.5, "max_velocity_mps must be a non-negative number", {}},
      {std::nullopt, nan, "max_velocity_mps must be a non-negative number", {}},
      // The force ceiling is tested first.
      {30, -1, "attenuation cannot raise max_force_newtons above the parent limit", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::optional<Object> child;
    EXPECT_EQ(qvtest::message_of<InvalidInput>(
                  [&] {
                    child = attenuate_capability(parent, {.max_force_newtons = c.force,
                                                          .max_velocity_mps = c.velocity,
                                                          .now = at(2)});
                  },
                  "accepted"),
              c.expected);
    if (child) {
      EXPECT_EQ(child->at("constraints"), c.constraints);
      // An integer stays an integer, a double a double.
      EXPECT_EQ(canonical_json(child->at("constraints")), canonical_json(c.constraints));
      // Value equality is not relied on alone: canonical JSON and kind() together fix integer
      // versus double for each ceiling.
      const Value& f = child->at("constraints").at("max_force_newtons");
      EXPECT_EQ(f.kind(), c.constraints.at("max_force_newtons").kind());
      EXPECT_TRUE(verify_attenuation(*child, parent));
    }
  }
  // A parent ceiling that is not a number cannot be compared.
  const Object odd = with_constraints(root(), Object{{"max_force_newtons", "20"}});
  // The kind of the parent ceiling is checked when a force option has to be compared against it.
  EXPECT_EQ(
      qvtest::message_of<InvalidInput>(
          [&] { attenuate_capability(odd, {.max_force_newtons = 1, .now = at(1)}); }, "accepted"),
      "parent max_force_newtons must be a number");
  // A constraints member of the wrong kind is refused even when no ceiling option is given.
  EXPECT_EQ(qvtest::message_of<InvalidInput>(
                [&] { attenuate_capability(with(root(), "constraints", "x"), {.now = at(1)}); },
                "accepted"),
            "parent constraints must be an object");
  // Absent constraints count as none.
  EXPECT_EQ(attenuate_capability(without(root(), "constraints"), {.now = at(1)}).at("constraints"),
            Object());
}

TEST_F(AttenuationTest, ZonesNeverWiden) {
  using L = std::vector<std::string>;
  // The parent zone list mixes a pattern, zone-a*, and a literal, dock.
  const Object parent =
      attenuate_capability(root(), {.allowed_zones = L{"zone-a*", "dock"}, .now = at(1)});
  struct Case {
    std::optional<L> zones;
    std::string expected;
    Value result;
  };
  // A child zone passes when it equals a parent entry, or when it is a literal that a parent
  // pattern matches. zone-a1* is a pattern that equals no parent entry, so it is refused even
  // though zone-a* covers every zone it could match. An absent option inherits the parent's list.
  const std::vector<Case> cases = {
      {std::nullopt, "accepted", Array{"zone-a*", "dock"}},
      {L{"zone-a1", "dock"}, "accepted", Array{"zone-a1", "dock"}},
      {L{"zone-a*"}, "accepted", Array{"zone-a*"}},
      {L{"zone-a1*"}, "zone 'zone-a1*' is outside the parent allowlist", nullptr},
      {L{"dock", "zone-b"}, "zone 'zone-b' is outside the parent allowlist", nullptr},
      {L{}, "allowed_zones must be a non-empty list of non-empty strings", nullptr},
      {L{"dock", " "}, "allowed_zones must be a non-empty list of non-empty strings", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::optional<Object> child;
    EXPECT_EQ(
        qvtest::message_of<InvalidInput>(
            [&] { child = attenuate_capability(parent, {.allowed_zones = c.zones, .now = at(2)}); },
            "accepted"),
        c.expected);
    if (child) {
      // result holds the list expected in the child's constraints.
      EXPECT_EQ(child->at("constraints").at("allowed_zones"), c.result);
      EXPECT_TRUE(verify_attenuation(*child, parent));
    }
  }
  // The kind of the parent zone list is tested here with a zones option given, so there is a list
  // to compare against it.
  const Object odd = with_constraints(root(), Object{{"allowed_zones", "dock"}});
  EXPECT_EQ(qvtest::message_of<InvalidInput>(
                [&] { attenuate_capability(odd, {.allowed_zones = L{"dock"}, .now = at(1)}); },
                "accepted"),
            "parent allowed_zones must be a list");
  // Without a parent list any zones narrow.
  const Object open = root();
  // A pattern zone is accepted because the root has no zone list to stay within.
  EXPECT_TRUE(verify_attenuation(
      attenuate_capability(open, {.allowed_zones = L{"anywhere-*"}, .now = at(1)}), open));
}

// Each row rewrites the parent's not_before and expires_at, then starts the child at an offset,
// optionally with an explicit TTL.
TEST_F(AttenuationTest, LifetimeStaysInsideTheParentWindow) {
  struct Case {
    const char* name;
    double parent_start, parent_end;  // seconds after kT0
    double now;
    std::optional<Int> ttl;
    std::string expected;
    // The expected whole-second TTL; it is only read when the row is accepted.
    double child_ttl;  // when accepted
  };
  const std::string ttl_msg = "attenuated TTL must be an integer between 1 and 300 seconds";
  const std::string extend = "attenuation cannot extend the parent capability lifetime";
  // Worked rows: 10.7 s left gives 10 s; 400 s left is clamped to 300 s. At now 10, 0.4 s is left,
  // which truncates to 0, below the 1 s minimum, so it is refused as an extension. A start of 4
  // before a not_before of 5 gets the same message. The "ttl before window" row shows the TTL
  // range check comes before any window check.
  const std::vector<Case> cases = {
      {"10.7 s left", 0, 10.7, 0, std::nullopt, "accepted", 10},
      {"400 s left", 0, 400, 0, std::nullopt, "accepted", 300},
      {"exact fit", 0, 5, 0, Int(5), "accepted", 5},
      {"0.4 s left", 0, 10.4, 10, std::nullopt, extend, 0},
      {"expired", 0, 10, 11, std::nullopt, extend, 0},
      {"at expiry", 0, 10, 10, std::nullopt, extend, 0},
      {"not active yet", 5, 60, 4, std::nullopt, extend, 0},
      {"overrun", 0, 10.7, 0, Int(11), extend, 0},
      {"ttl 0", 0, 60, 0, Int(0), ttl_msg, 0},
      {"ttl 301", 0, 400, 0, Int(301), ttl_msg, 0},
      {"ttl before window", 0, 10, 11, Int(0), ttl_msg, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The window is overwritten on a fresh root using isoformat, the same writer the assertions
    // use.
    Object parent = root();
    parent["not_before"] = isoformat(at(c.parent_start));
    parent["expires_at"] = isoformat(at(c.parent_end));
    std::optional<Object> child;
    EXPECT_EQ(
        qvtest::message_of<InvalidInput>(
            [&] { child = attenuate_capability(parent, {.ttl_seconds = c.ttl, .now = at(c.now)}); },
            "accepted"),
        c.expected);
    if (child) {
      EXPECT_EQ(child->at("issued_at"), Value(isoformat(at(c.now))));
      // Expiry is the start plus a whole-second TTL, so any fractional remainder of the parent's
      // window is left unused.
      EXPECT_EQ(child->at("expires_at"), Value(isoformat(at(c.now + c.child_ttl))));
      EXPECT_TRUE(verify_attenuation(*child, parent));
    }
  }
  // A parent time that cannot be read fails the operation.
  EXPECT_THROW(attenuate_capability(with(root(), "expires_at", "soon"), {.now = at(1)}),
               InvalidInput);
  // A timestamp without a UTC offset is refused as unreadable rather than taken as local time.
  EXPECT_THROW(
      attenuate_capability(with(root(), "not_before", "2026-05-04T10:00:00"), {.now = at(1)}),
      InvalidInput);
}

// Each row applies one change to a valid root and expects the exact refusal. The loop after the
// table adds a missing-member row for each required member.
TEST_F(AttenuationTest, ParentShapeAndMemberKinds) {
  struct Case {
    const char* name;
    std::function<Object(Object)> change;
    std::string expected;
  };
  // set and drop return closures, so each row holds its change until the loop applies it to the
  // shared root.
  const auto set = [](std::string name, Value v) {
    return [name, v](Object o) { return with(std::move(o), name, v); };
  };
  const auto drop = [](std::string name) {
    return [name](Object o) { return without(std::move(o), name); };
  };
  // Kinds are strict: 1 is not a boolean, true and 1.0 are not integers, and a numeric 0.2 is not
  // the version string. The depth limit ranges over 0..3 and the tier over 0..2. An obligations
  // member that is present but null is accepted, and a missing approval_tier is accepted too.
  std::vector<Case> cases = {
      {"type", set("type", "quorvanta:Receipt"), "parent is not a Quorvanta capability"},
      {"no type", drop("type"), "parent is not a Quorvanta capability"},
      {"version", set("version", "9.9"), "unsupported parent capability version"},
      {"numeric version", set("version", 0.2), "unsupported parent capability version"},
      {"no matches", set("matched_policy_ids", Array()),
       "parent capability has no matching policy"},
      {"matches not a list", set("matched_policy_ids", "rule-1"),
       "parent capability has no matching policy"},
      {"null counts as present", set("obligations", nullptr), "accepted"},
      {"blank target", set("target", " "), "parent target scope must be a non-empty string"},
      {"no actions", set("actions", Array()),
       "parent action scope must be a non-empty list of non-empty strings"},
      {"odd action", set("actions", Array{"qv.action.open", 3}),
       "parent action scope must be a non-empty list of non-empty strings"},
      {"empty purpose", set("purposes", Array{""}),
       "parent purpose scope must be a non-empty list of non-empty strings"},
      {"blank action", set("actions", Array{"qv.action.open", "\t"}),
       "parent action scope must be a non-empty list of non-empty strings"},
      {"blank purpose", set("purposes", Array{" "}),
       "parent purpose scope must be a non-empty list of non-empty strings"},
      {"allowed 1", set("delegation_allowed", 1), "parent delegation_allowed must be a boolean"},
      {"max true", set("max_delegation_depth", true),
       "parent max_delegation_depth must be an integer between 0 and 3"},
      {"max 1.0", set("max_delegation_depth", 1.0),
       "parent max_delegation_depth must be an integer between 0 and 3"},
      {"max 4", set("max_delegation_depth", 4),
       "parent max_delegation_depth must be an integer between 0 and 3"},
      {"delegate empty", set("delegate_agent", ""),
       "parent delegate_agent must be a non-empty string or null"},
      {"delegate blank", set("delegate_agent", "   "),
       "parent delegate_agent must be a non-empty string or null"},
      {"delegate ideographic space", set("delegate_agent", "\u3000"),
       "parent delegate_agent must be a non-empty string or null"},
      {"delegate number", set("delegate_agent", 5),
       "parent delegate_agent must be a non-empty string or null"},
      {"depth false", set("delegation_depth", false),
       "parent delegation_depth must be an integer between 0 and 3"},
      {"allowlist text", set("delegate_allowlist", "urn:x"),
       "parent delegate_allowlist must be a list or null"},
      {"tier true", set("approval_tier", true),
       "parent approval_tier must be an integer between 0 and 2"},
      {"tier 1.0", set("approval_tier", 1.0),
       "parent approval_tier must be an integer between 0 and 2"},
      {"tier 3", set("approval_tier", 3),
       "parent approval_tier must be an integer between 0 and 2"},
      {"no tier", drop("approval_tier"), "accepted"},
  };
  // The members a scoped parent must have. approval_tier and constraints are not in this list; the
  // shown tests accept a parent without either.
  for (auto name :
       {"issuer", "agent", "target", "request_digest", "policy_digest", "matched_policy_ids",
        "obligations", "not_before", "expires_at", "capability_id", "actions", "purposes",
        "delegation_allowed", "max_delegation_depth", "delegate_agent", "delegation_depth",
        "root_capability_id", "delegate_allowlist"}) {
    cases.push_back({name, drop(name), "parent capability is missing " + std::string(name)});
  }
  const Object parent = root();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qvtest::message_of<InvalidInput>(
                  [&] { attenuate_capability(c.change(parent), {.now = at(1)}); }, "accepted"),
              c.expected);
  }
  // The first missing member is named.
  EXPECT_EQ(qvtest::message_of<InvalidInput>(
                [&] {
                  // agent is reported although expires_at was removed first, so presence is
                  // checked in a fixed member order, not in the order of removal.
                  attenuate_capability(without(without(parent, "expires_at"), "agent"),
                                       {.now = at(1)});
                },
                "accepted"),
            "parent capability is missing agent");
  // The principal never changes.
  EXPECT_EQ(
      qvtest::message_of<InvalidInput>(
          [&] { attenuate_capability(parent, {.agent = kPrincipal, .now = at(1)}); }, "accepted"),
      "accepted");
  // Any agent other than the principal is refused, even the one a delegate would use.
  EXPECT_EQ(
      qvtest::message_of<InvalidInput>(
          [&] { attenuate_capability(parent, {.agent = kDelegate, .now = at(1)}); }, "accepted"),
      "cross-agent delegation is not supported in v0.2 attenuation");
}

// A hop keeps the principal as agent, names the delegate, raises depth to 1, turns delegation off
// with a limit of 0, and binds request_digest to the delegate's request.
TEST_F(AttenuationTest, DelegationHandsOverOneHop) {
  const Object parent = delegable_root();
  const Object child = attenuate_capability(parent, {.target = kDoor,
                                                     .delegate_agent = kDelegate,
                                                     .delegate_request = delegate_request,
                                                     .now = at(1)});
  EXPECT_EQ(child.at("agent"), Value(kPrincipal));
  EXPECT_EQ(child.at("delegate_agent"), Value(kDelegate));
  EXPECT_EQ(child.at("delegation_depth"), 1);
  EXPECT_EQ(child.at("delegation_allowed"), false);
  EXPECT_EQ(child.at("max_delegation_depth"), 0);
  EXPECT_EQ(child.at("request_digest"), Value(delegate_request.digest()));
  EXPECT_TRUE(verify_attenuation(child, parent));

  // Attenuating a delegated child without a delegate keeps its delegate,
  // depth and request digest; naming another delegate is refused.
  const Object narrower = attenuate_capability(
      child, {.actions = std::vector<std::string>{"qv.action.open"}, .now = at(2)});
  for (auto name : {"delegate_agent", "delegation_depth", "request_digest"}) {
    EXPECT_EQ(narrower.at(name), child.at(name)) << name;
  }
  EXPECT_TRUE(verify_attenuation(narrower, child));
  // A delegated child has delegation_allowed false, so naming any new delegate is refused at that
  // test first.
  const ActionRequest other = make_request("urn:quorvanta:redteam:agent:4");
  EXPECT_EQ(qvtest::message_of<InvalidInput>(
                [&] {
                  attenuate_capability(child, {.delegate_agent = "urn:quorvanta:redteam:agent:4",
                                               .delegate_request = other,
                                               .now = at(2)});
                },
                "accepted"),
            "parent capability does not allow delegation");

  // A delegate request alone is ignored.
  const Object plain =
      attenuate_capability(parent, {.delegate_request = delegate_request, .now = at(1)});
  // Without delegate_agent the delegate request is not consulted, so the parent's digest and null
  // delegate carry over.
  EXPECT_EQ(plain.at("request_digest"), parent.at("request_digest"));
  EXPECT_TRUE(plain.at("delegate_agent").is_null());
}

// The rows follow the order of the checks: blank delegate, delegate equal to the principal,
// delegation switched off, depth exhausted, missing request, then the request's agent, target,
// action and purpose, and the allowlist last.
TEST_F(AttenuationTest, DelegationRefusalsInOrder) {
  struct Case {
    const char* name;
    Object parent;
    std::optional<std::string> target;
    std::string delegate;
    std::optional<ActionRequest> request;
    std::string expected;
  };
  const Object parent = delegable_root();
  // door-8 lies inside kScope but outside the child's kDoor target, so the delegate request must
  // fit the child's scope, not only the parent's.
  const ActionRequest outside_target =
      make_request(kDelegate, "urn:quorvanta:conformance:target:door-8");
  // The allowlist rows show that an empty list admits any delegate, that a pattern entry matches
  // the delegate by glob, and that a literal list refuses every other agent.
  const std::vector<Case> cases = {
      {"blank", parent, std::nullopt, " ", delegate_request,
       "delegate_agent must be a non-empty string"},
      {"principal", parent, std::nullopt, kPrincipal, request,
       "delegate_agent must differ from the principal agent"},
      {"not delegable", root(), std::nullopt, kDelegate, delegate_request,
       "parent capability does not allow delegation"},
      {"depth 0", root({.delegation_allowed = true, .max_delegation_depth = 0}), std::nullopt,
       kDelegate, delegate_request, "delegation depth limit reached"},
      {"no request", parent, std::nullopt, kDelegate, std::nullopt,
       "delegate_agent requires a delegate ActionRequest"},
      {"request agent", parent, std::nullopt, kDelegate, request,
       "delegate request agent must match delegate_agent"},
      {"request target", parent, kDoor, kDelegate, outside_target,
       "delegate request target is outside the child scope"},
      {"request action", parent, std::nullopt, kDelegate,
       make_request(kDelegate, kDoor, "qv.action.lift"),
       "delegate request action is outside the child scope"},
      {"request purpose", parent, std::nullopt, kDelegate,
       make_request(kDelegate, kDoor, "qv.action.open", "sabotage"),
       "delegate request purpose is outside the child scope"},
      // Request tests come before the allowlist test.
      {"agent before allowlist",
       delegable_root(std::vector<std::string>{"urn:quorvanta:redteam:agent:2"}), std::nullopt,
       kDelegate, make_request("urn:quorvanta:redteam:agent:2"),
       "delegate request agent must match delegate_agent"},
      {"allowlist", delegable_root(std::vector<std::string>{"urn:quorvanta:redteam:agent:2"}),
       std::nullopt, kDelegate, delegate_request,
       "delegate agent 'urn:quorvanta:redteam:agent:3' is not in the parent allowlist"},
      {"empty allowlist", delegable_root(std::vector<std::string>{}), std::nullopt, kDelegate,
       delegate_request, "accepted"},
      {"pattern allowlist", delegable_root(std::vector<std::string>{"urn:quorvanta:redteam:*"}),
       std::nullopt, kDelegate, delegate_request, "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Object> child;
    EXPECT_EQ(qvtest::message_of<InvalidInput>(
                  [&] {
                    child = attenuate_capability(c.parent, {.target = c.target,
                                                            .delegate_agent = c.delegate,
                                                            .delegate_request = c.request,
                                                            .now = at(1)});
                  },
                  "accepted"),
              c.expected);
    if (child) {
      // The parent's allowlist is copied into the child unchanged, whatever it holds.
      EXPECT_EQ(child->at("delegate_allowlist"), c.parent.at("delegate_allowlist"));
      EXPECT_TRUE(verify_attenuation(*child, c.parent));
    }
  }
}

TEST_F(AttenuationTest, ParentVersionsDecideTheChildVersion) {
  // A "0.1" parent gives a "0.2" child over its single action and purpose.
  const Object v01 =
      payload_of(issuer.issue(request, allow(request), {.ttl_seconds = 60, .now = kT0}));
  // The 0.1 parent's single action and purpose become one-element lists. The delegation fields
  // take closed defaults, and the tier is 0.
  const Object child = attenuate_capability(v01, {.now = at(1)});
  EXPECT_EQ(child.at("version"), "0.2");
  EXPECT_EQ(child.at("target"), Value(kDoor));
  EXPECT_EQ(child.at("actions"), (Array{"qv.action.open"}));
  EXPECT_EQ(child.at("purposes"), (Array{"delivery"}));
  EXPECT_EQ(child.at("root_capability_id"), v01.at("capability_id"));
  EXPECT_EQ(child.at("parent_capability_id"), v01.at("capability_id"));
  EXPECT_EQ(child.at("delegation_allowed"), false);
  EXPECT_EQ(child.at("max_delegation_depth"), 0);
  EXPECT_EQ(child.at("delegation_depth"), 0);
  EXPECT_TRUE(child.at("delegate_agent").is_null());
  EXPECT_TRUE(child.at("delegate_allowlist").is_null());
  EXPECT_EQ(child.at("approval_tier"), 0);
  // The child starts at at(1) with 59 s left on the 60 s parent, which is under the 300 s cap. Its
  // expiry therefore equals the parent's.
  EXPECT_EQ(child.at("expires_at"), v01.at("expires_at"));
  EXPECT_TRUE(verify_attenuation(child, v01));
  // A 0.1 parent's scope is read from its singular action and purpose members, so these are the
  // ones reported as missing or blank.
  EXPECT_EQ(qvtest::message_of<InvalidInput>(
                [&] { attenuate_capability(without(v01, "purpose"), {.now = at(1)}); }, "accepted"),
            "parent capability is missing purpose");
  EXPECT_EQ(qvtest::message_of<InvalidInput>(
                [&] { attenuate_capability(with(v01, "action", ""), {.now = at(1)}); }, "accepted"),
            "parent action scope must be a non-empty list of non-empty strings");
  EXPECT_EQ(
      qvtest::message_of<InvalidInput>(
          [&] { attenuate_capability(with(v01, "purpose", " "), {.now = at(1)}); }, "accepted"),
      "parent purpose scope must be a non-empty list of non-empty strings");

  // A "1.0" parent gives "1.0" children, and a "0.2" child does not verify
  // against it.
  const Object v10 = root({.wire_version = "1.0"});
  // The child's version follows the parent's: a 1.0 parent gives a 1.0 child.
  const Object child10 = attenuate_capability(v10, {.now = at(1)});
  EXPECT_EQ(child10.at("version"), "1.0");
  EXPECT_TRUE(verify_attenuation(child10, v10));
  // A child whose version is not the one its parent's version produces fails verification, both
  // 0.2 under a 1.0 parent and 0.1 under a 0.1 parent.
  EXPECT_FALSE(verify_attenuation(with(child10, "version", "0.2"), v10));
  EXPECT_FALSE(verify_attenuation(with(child, "version", "0.1"), v01));
}

// issue_attenuated takes a signed parent envelope. It refuses an envelope whose signature fails,
// and one whose signer or issuer member is not this key. Otherwise it attenuates the payload and
// signs the child with this key.
TEST_F(AttenuationTest, IssueAttenuatedSignsOnlyChildrenOfItsOwnKey) {
  // Without .now both calls run on the current clock, so a 30 s TTL fits inside the parent's 300
  // s.
  const Object parent_env = issuer.issue_scoped(request, allow(request),
                                                {.ttl_seconds = 300,
                                                 .target = kScope,
                                                 .delegation_allowed = true,
                                                 .max_delegation_depth = 1});
  const Object env =
      issuer.issue_attenuated(Value(parent_env), {.target = kDoor,
                                                  .ttl_seconds = 30,
                                                  .max_force_newtons = 12.5,
                                                  .delegate_agent = kDelegate,
                                                  .delegate_request = delegate_request});
  const Value env_value(env);
  // The result is held by reference, so env_value is kept as a named value for the rest of the
  // test.
  const Object& child = verify_envelope(env_value);
  EXPECT_EQ(env.at("kid"), Value(key.kid()));
  EXPECT_EQ(child.at("constraints"), (Object{{"max_force_newtons", 12.5}}));
  EXPECT_TRUE(verify_attenuation(child, parent_env.at("payload").as_object()));

  // Signed by another key while naming this issuer.
  const Ed25519KeyPair other = Ed25519KeyPair::generate();
  // The payload is unchanged but signed by another key. The signature verifies, yet the signer is
  // not this issuer.
  const Object forged = other.sign_envelope(parent_env.at("payload").as_object());
  EXPECT_EQ(
      qvtest::message_of<InvalidInput>([&] { issuer.issue_attenuated(Value(forged)); }, "accepted"),
      "parent capability was not issued by this key");
  // Signed by this key while naming another issuer.
  const Object renamed =
      key.sign_envelope(with(parent_env.at("payload").as_object(), "issuer", Value(other.kid())));
  // Here the signer matches but the issuer member names the other key, which is refused with the
  // same message.
  EXPECT_EQ(qvtest::message_of<InvalidInput>([&] { issuer.issue_attenuated(Value(renamed)); },
                                             "accepted"),
            "parent capability was not issued by this key");
  // A tampered envelope fails its verification.
  Object tampered = parent_env;
  // Editing the payload after signing breaks the signature.
  tampered["payload"].as_object()["target"] = "*";
  EXPECT_EQ(qvtest::message_of<InvalidInput>([&] { issuer.issue_attenuated(Value(tampered)); },
                                             "accepted"),
            "invalid signature");
  // Attenuation refusals pass through.
  EXPECT_EQ(
      qvtest::message_of<InvalidInput>(
          [&] { issuer.issue_attenuated(Value(parent_env), {.ttl_seconds = 0}); }, "accepted"),
      "attenuated TTL must be an integer between 1 and 300 seconds");
}

// A bool never converts into a TTL or a ceiling.
template <typename T>
concept TtlFromBool = requires {
  T{.ttl_seconds = true};
};
// Each concept asks whether designated initialisation with that value compiles.
template <typename T>
concept ForceFromBool = requires {
  T{.max_force_newtons = true};
};
template <typename T>
concept TtlFromDouble = requires {
  T{.ttl_seconds = 10.0};
};
// The asserts require the initialisations to fail: a bool converts to neither the TTL nor a
// ceiling, and a double does not convert to the TTL. Such mistakes therefore stop the build
// instead of reaching the runtime checks.
static_assert(!TtlFromBool<AttenuationOptions>);
static_assert(!ForceFromBool<AttenuationOptions>);
static_assert(!TtlFromDouble<AttenuationOptions>);

TEST_F(AttenuationTest, VerifyAnswersFalseForMalformedInput) {
  // The parent is delegable and has a force ceiling of 20. The child built from it inherits that
  // ceiling and is first confirmed to verify.
  const Object parent = with_constraints(delegable_root(), Object{{"max_force_newtons", 20}});
  const Object child = attenuate_capability(parent, {.now = at(1)});
  ASSERT_TRUE(verify_attenuation(child, parent));
  struct Case {
    const char* name;
    Object child, parent;
  };
  // Each row spoils one member on one side. Dropping the inherited ceiling widens the child, and
  // so does an unknown constraint name. Time strings must parse and carry an offset. The "tier
  // bool" row spoils both sides and is still false, so equal values of the wrong kind do not pass.
  // Parents of the wrong shape also yield false rather than an exception.
  const std::vector<Case> cases = {
      {"child without not_before", without(child, "not_before"), parent},
      {"string ceiling", with_constraints(child, Object{{"max_force_newtons", "10"}}), parent},
      {"bool ceiling", with_constraints(child, Object{{"max_force_newtons", true}}), parent},
      {"ceiling dropped", with_constraints(child, Object()), parent},
      {"non-array actions", with(child, "actions", "qv.action.open"), parent},
      {"empty actions", with(child, "actions", Array()), parent},
      {"unparsable expiry", with(child, "expires_at", "later"), parent},
      {"expiry without offset", with(child, "expires_at", "2026-05-04T10:00:05"), parent},
      {"numeric time", with(child, "not_before", 5), parent},
      {"parent time unreadable", child, with(parent, "not_before", Array())},
      {"constraints not object", with(child, "constraints", Array()), parent},
      {"unknown constraint", with_constraints(child, Object{{"max_force_newtons", 1}, {"x", 1}}),
       parent},
      {"tier bool", with(child, "approval_tier", false), with(parent, "approval_tier", false)},
      {"depth bool", with(child, "delegation_depth", false), parent},
      {"max 1.0", with(child, "max_delegation_depth", 1.0), parent},
      {"allowed int", with(child, "delegation_allowed", 1), parent},
      {"no type", without(child, "type"), parent},
      {"no root id", without(child, "root_capability_id"), parent},
      {"no matches", with(child, "matched_policy_ids", Array()), parent},
      {"matches not array", with(child, "matched_policy_ids", "rule-1"), parent},
      {"target not text", with(child, "target", 7), parent},
      {"no target", without(child, "target"), parent},
      {"parent not a capability", child, with(parent, "type", "x")},
      {"parent without capability_id", child, without(parent, "capability_id")},
      {"parent scope blank", child, with(parent, "target", "")},
      {"zones not array",
       with_constraints(child, Object{{"max_force_newtons", 1}, {"allowed_zones", "dock"}}),
       parent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_attenuation(c.child, c.parent));
  }
  // The Value overload answers false for a non-object on either side and agrees with the Object
  // overload on objects.
  EXPECT_FALSE(verify_attenuation(Value(child), Value("not an object")));
  EXPECT_FALSE(verify_attenuation(Value(nullptr), Value(parent)));
  EXPECT_TRUE(verify_attenuation(Value(child), Value(parent)));
}

// ---------------------------------------------------------------------------
// Property test: random chains of valid steps always verify, and single
// member changes never make a child broader than its parent verify.

const std::vector<std::string> kTargets = {"urn:q:t:*",          "urn:q:t:door-*", "urn:q:t:door-?",
                                           "urn:q:t:door-[0-5]", "urn:q:t:door-1", "urn:q:t:door-7",
                                           "urn:q:t:dock"};
const std::vector<std::string> kActions = {"qv.action.open", "qv.action.close", "qv.action.lift",
                                           "qv.action.stop"};
const std::vector<std::string> kPurposes = {"delivery", "inspection", "cleaning"};
// These pools mix patterns and literals, so random steps both inherit patterns and narrow them to
// literals.
const std::vector<std::string> kZones = {"zone-*", "zone-a?", "dock", "zone-a1", "zone-b"};
const std::vector<std::string> kDelegates = {"urn:q:agent:d1", "urn:q:agent:d2"};

// A string containing any of '*', '?' or '[' is treated as a glob pattern; only strings without
// them are literals.
bool literal(const std::string& s) { return s.find_first_of("*?[") == std::string::npos; }

// A seeded mt19937 wrapper, so the same seed replays the same chains.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  // Uniform over 0..n-1; n must be at least 1.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 1; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[below(static_cast<int>(v.size()))];
  }
  // A random non-empty subset of `from` (order kept).
  std::vector<std::string> subset(const std::vector<std::string>& from) {
    std::vector<std::string> out;
    // Redraws until the subset is non-empty, so `from` must be non-empty or the loop never ends.
    while (out.empty()) {
      for (const auto& s : from) {
        if (coin()) out.push_back(s);
      }
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

// Expects an array of strings; it is only applied to issuer-made payloads.
std::vector<std::string> strings(const Value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

// Literal targets (and equal patterns) within `pattern`.
std::vector<std::string> narrower_targets(const std::string& pattern) {
  // The parent pattern itself is always a candidate, since an equal target is accepted. A literal
  // parent that is also in kTargets appears twice, which only skews the pick.
  std::vector<std::string> out = {pattern};
  for (const auto& t : kTargets) {
    if (literal(t) && glob_match(pattern, t)) out.push_back(t);
  }
  return out;
}

class Chains : public AttenuationTest {
 protected:
  // One root in five is a 0.1 single-action issue. The rest are scoped roots with random lists,
  // target, tier, depth limit, allowlist mode and wire version.
  Object random_root(Gen& g) {
    if (g.below(5) == 0) {
      const ActionRequest r =
          make_request(kPrincipal, g.pick(kTargets), g.pick(kActions), g.pick(kPurposes));
      // 60 + below(241) gives a TTL between 60 and 300 s.
      return payload_of(issuer.issue(r, allow(r), {.ttl_seconds = 60 + g.below(241), .now = kT0}));
    }
    std::optional<std::vector<std::string>> allowlist;
    // The four allowlist modes: unset, empty (admits anyone), a pattern, and a single literal
    // delegate.
    switch (g.below(4)) {
      case 0:
        break;
      case 1:
        allowlist = std::vector<std::string>{};
        break;
      case 2:
        allowlist = std::vector<std::string>{"urn:q:agent:*"};
        break;
      default:
        allowlist = std::vector<std::string>{"urn:q:agent:d1"};
    }
    const ActionRequest r = make_request();
    return payload_of(issuer.issue_scoped(r, allow(r),
                                          {.ttl_seconds = 60 + g.below(241),
                                           .actions = g.subset(kActions),
                                           .purposes = g.subset(kPurposes),
                                           .target = g.pick(kTargets),
                                           .approval_tier = g.below(3),
                                           .delegation_allowed = g.coin(),
                                           .max_delegation_depth = g.below(4),
                                           .delegate_allowlist = allowlist,
                                           .wire_version = g.coin() ? "0.2" : "1.0",
                                           .now = kT0}));
  }

  // One random valid attenuation step of `parent` starting at `now`.
  Object random_step(Gen& g, const Object& parent, Instant now) {
    // A 0.1 parent carries a singular action and purpose, so its scope is read from those members.
    const bool scoped = parent.at("version") != "0.1";
    AttenuationOptions o;
    o.now = now;
    const std::string parent_target(parent.at("target").as_string());
    const auto parent_actions =
        scoped ? strings(parent.at("actions"))
               : std::vector<std::string>{std::string(parent.at("action").as_string())};
    const auto parent_purposes =
        scoped ? strings(parent.at("purposes"))
               : std::vector<std::string>{std::string(parent.at("purpose").as_string())};
    // Each narrowing option is set on a coin flip, so the unset options exercise inheritance.
    if (g.coin()) o.target = g.pick(narrower_targets(parent_target));
    if (g.coin()) o.actions = g.subset(parent_actions);
    if (g.coin()) o.purposes = g.subset(parent_purposes);
    // Whole seconds left, truncated: 59.4 s gives 59. A TTL is then drawn from 1..min(left, 300),
    // so it never overruns the parent.
    const std::int64_t left =
        (parse_time(parent.at("expires_at")).micros() - now.micros()) / 1'000'000;
    if (left >= 1 && g.coin())
      o.ttl_seconds = 1 + g.below(static_cast<int>(std::min<std::int64_t>(left, 300)));
    const Value* pc = parent.if_contains("constraints");
    // With no parent ceiling, any value is allowed: an integer 0..99 or a double in steps of 0.1
    // from 0.0 to 99.9. With a parent ceiling, the value is either the exact limit or limit times
    // 0..0.99, never above it.
    const auto ceiling = [&](std::string_view name) -> std::optional<Ceiling> {
      if (!g.coin()) return std::nullopt;
      const Value* p = pc ? pc->as_object().if_contains(name) : nullptr;
      if (!p) return g.coin() ? Ceiling(g.below(100)) : Ceiling(g.below(1000) / 10.0);
      const double limit = *as_double(*p);
      return g.coin() ? Ceiling(limit) : Ceiling(limit * g.below(100) / 100.0);
    };
    o.max_force_newtons = ceiling("max_force_newtons");
    o.max_velocity_mps = ceiling("max_velocity_mps");
    if (g.coin()) {
      const Value* pz = pc ? pc->as_object().if_contains("allowed_zones") : nullptr;
      std::vector<std::string> inside;
      for (const auto& z : kZones) {
        // A zone is kept when there is no parent list, when it equals a parent entry, or when it
        // is a literal a parent pattern matches, the same rule ZonesNeverWiden shows.
        bool ok = !pz;
        if (pz) {
          for (const auto& p : pz->as_array()) {
            const std::string ps(p.as_string());
            ok = ok || z == ps || (literal(z) && glob_match(ps, z));
          }
        }
        if (ok) inside.push_back(z);
      }
      if (!inside.empty()) o.allowed_zones = g.subset(inside);
    }
    // Delegate when the parent allows it and a request fits the scope.
    const Value* allowed = parent.if_contains("delegation_allowed");
    // A hop is attempted only when the parent allows delegation and its depth is below its limit.
    // The depth members are read directly because only scoped parents, which the issuer gives
    // these members, reach that read.
    if (allowed && allowed->as_bool() &&
        parent.at("delegation_depth").as_int64() < parent.at("max_delegation_depth").as_int64() &&
        g.coin()) {
      const std::string& delegate = g.pick(kDelegates);
      const Value& allowlist = parent.at("delegate_allowlist");
      // An unset or empty allowlist admits every delegate; otherwise some entry must match the
      // delegate as a glob.
      bool listed = !allowlist.is_array() || allowlist.as_array().empty();
      if (allowlist.is_array()) {
        for (const auto& e : allowlist.as_array()) {
          listed = listed || glob_match(e.as_string(), delegate);
        }
      }
      // The delegate's request must fit the child's target and uses the child's actions and
      // purposes, mirroring the refusal order in DelegationRefusalsInOrder.
      const std::string child_target = o.target ? *o.target : parent_target;
      std::vector<std::string> request_targets;
      for (const auto& t : kTargets) {
        if (literal(t) && glob_match(child_target, t)) request_targets.push_back(t);
      }
      // When no listed delegate or fitting literal target exists, the step stays a plain
      // attenuation instead of forming a request that would be refused.
      if (listed && !request_targets.empty()) {
        o.delegate_agent = delegate;
        o.delegate_request = make_request(delegate, g.pick(request_targets),
                                          g.pick(o.actions ? *o.actions : parent_actions),
                                          g.pick(o.purposes ? *o.purposes : parent_purposes));
      }
    }
    return attenuate_capability(parent, o);
  }
};

struct Mutation {
  const char* name;
  // Applies a change that makes `child` broader than (or unbound from)
  // `parent`; returns false when it does not apply to this pair.
  std::function<bool(Object& child, const Object& parent)> apply;
};

// Returns a static null for absent members, so mutations can compare against members a 0.1 parent
// lacks.
const Value& member_or_null(const Object& o, std::string_view name) {
  static const Value null;
  const Value* v = o.if_contains(name);
  return v ? *v : null;
}

// Each entry makes one broadening or unbinding change. An entry returns false for pairs where its
// change would leave the child unchanged or still valid.
const std::vector<Mutation>& broadening_mutations() {
  static const std::vector<Mutation> m = {
      {"target outside",
       [](Object& c, const Object&) {
         c["target"] = "urn:q:other:1";
         return true;
       }},
      {"target widened",
       [](Object& c, const Object& p) {
         // Skipped when the parent target is already the widest pattern, since the change would
         // then be a no-op.
         if (p.at("target") == "urn:q:t:*") return false;
         c["target"] = "urn:q:t:*";
         return true;
       }},
      {"action added",
       [](Object& c, const Object&) {
         c["actions"].as_array().emplace_back("qv.action.smash");
         return true;
       }},
      {"purpose added",
       [](Object& c, const Object&) {
         c["purposes"].as_array().emplace_back("sabotage");
         return true;
       }},
      {"expiry extended",
       [](Object& c, const Object& p) {
         // One microsecond past the parent's expiry is enough to be refused; the start mutation
         // below mirrors it, one microsecond before not_before.
         c["expires_at"] = isoformat(parse_time(p.at("expires_at")).plus_micros(1));
         return true;
       }},
      {"start moved earlier",
       [](Object& c, const Object& p) {
         c["not_before"] = isoformat(parse_time(p.at("not_before")).plus_micros(-1));
         return true;
       }},
      {"agent",
       [](Object& c, const Object&) {
         c["agent"] = "urn:q:agent:evil";
         return true;
       }},
      {"issuer",
       [](Object& c, const Object&) {
         c["issuer"] = "quorvanta:key:ed25519:x";
         return true;
       }},
      {"policy",
       [](Object& c, const Object&) {
         c["policy_digest"] = "sha256:" + std::string(64, 'f');
         return true;
       }},
      {"match added",
       [](Object& c, const Object&) {
         c["matched_policy_ids"].as_array().emplace_back("rule-x");
         return true;
       }},
      {"tier",
       [](Object& c, const Object&) {
         // (tier + 1) % 3 always gives a tier in 0..2 that differs from the current one.
         c["approval_tier"] = (c.at("approval_tier").as_int64() + 1) % 3;
         return true;
       }},
      {"force raised or dropped",
       [](Object& c, const Object& p) {
         const Value& pc = member_or_null(p, "constraints");
         const Value* f =
             pc.is_object() ? pc.as_object().if_contains("max_force_newtons") : nullptr;
         if (!f) return false;
         auto& cc = c["constraints"].as_object();
         // A double ceiling is always raised by 0.5. An integer ceiling is raised when the
         // constraint count is even and removed when it is odd, so both widening paths get
         // exercised.
         if (cc.at("max_force_newtons").is_double() || cc.size() % 2 == 0) {
           cc["max_force_newtons"] = *as_double(*f) + 0.5;
         } else {
           cc.erase("max_force_newtons");
         }
         return true;
       }},
      {"zone added or dropped",
       [](Object& c, const Object& p) {
         const Value& pc = member_or_null(p, "constraints");
         // Applies only when the parent has a zone list. The same parity then chooses between
         // adding an outside zone and dropping the list.
         if (!pc.is_object() || !pc.as_object().contains("allowed_zones")) return false;
         auto& cc = c["constraints"].as_object();
         if (cc.size() % 2 == 0) {
           cc["allowed_zones"].as_array().emplace_back("outside-1");
         } else {
           cc.erase("allowed_zones");
         }
         return true;
       }},
      {"unknown constraint",
       [](Object& c, const Object&) {
         c["constraints"].as_object()["max_torque_nm"] = 1;
         return true;
       }},
      {"delegation switched on",
       [](Object& c, const Object& p) {
         // Skipped when the parent allows delegation, because the junk check accepts
         // delegation_allowed true in that case.
         if (member_or_null(p, "delegation_allowed") == true) return false;
         c["delegation_allowed"] = true;
         return true;
       }},
      {"deeper limit",
       [](Object& c, const Object& p) {
         const Value& max = member_or_null(p, "max_delegation_depth");
         // A parent without the member counts as limit 0. At 3 no deeper limit fits the 0..3
         // range, so the entry is skipped.
         const std::int64_t m = max.is_null() ? 0 : max.as_int64();
         if (m >= 3) return false;
         c["max_delegation_depth"] = m + 1;
         return true;
       }},
      {"depth changed",
       [](Object& c, const Object&) {
         // 0 becomes 2 and any other depth becomes 0, so the new depth never matches the old one.
         c["delegation_depth"] = c.at("delegation_depth").as_int64() == 0 ? 2 : 0;
         return true;
       }},
      {"delegate to principal",
       [](Object& c, const Object&) {
         c["delegate_agent"] = c.at("agent");
         return true;
       }},
      {"delegate outside allowlist",
       [](Object& c, const Object& p) {
         const Value& list = member_or_null(p, "delegate_allowlist");
         // If the child kept its parent's delegate, renaming it forms an undeclared hop. If the
         // child is a hop, a new name is refused only under a restrictive allowlist, so an open
         // list skips the entry.
         if (c.at("delegate_agent") == member_or_null(p, "delegate_agent")) {
           // An undeclared hop.
           c["delegate_agent"] = member_or_null(p, "delegate_agent") == "urn:q:agent:d1"
                                     ? "urn:q:agent:d2"
                                     : "urn:q:agent:d1";
           return true;
         }
         if (!list.is_array() || list.as_array().empty()) return false;
         c["delegate_agent"] = "urn:evil:agent";
         return true;
       }},
      {"request rebound",
       [](Object& c, const Object& p) {
         // Applies only to a child that is not a hop, whose digest must stay the parent's; a hop
         // may be bound to any request.
         if (c.at("delegate_agent") != member_or_null(p, "delegate_agent")) return false;
         c["request_digest"] = "sha256:" + std::string(64, 'e');
         return true;
       }},
      {"allowlist changed",
       [](Object& c, const Object&) {
         // null becomes a wildcard list and any list becomes null, so the child never keeps the
         // parent's allowlist.
         c["delegate_allowlist"] =
             c.at("delegate_allowlist").is_null() ? Value(Array{"*"}) : Value(nullptr);
         return true;
       }},
      {"parent link",
       [](Object& c, const Object&) {
         c["parent_capability_id"] = "quorvanta:cap:x";
         return true;
       }},
      {"root link",
       [](Object& c, const Object&) {
         c["root_capability_id"] = "quorvanta:cap:x";
         return true;
       }},
      {"version",
       [](Object& c, const Object&) {
         c["version"] = "0.1";
         return true;
       }},
      {"type",
       [](Object& c, const Object&) {
         c["type"] = "quorvanta:Other";
         return true;
       }},
  };
  return m;
}

TEST_F(Chains, RandomChainsVerifyAndMutationsNeverWiden) {
  // A fixed seed keeps the chains and the coin flips identical from run to run.
  Gen g(20261215);
  int checked = 0, mutated = 0;
  const auto& mutations = broadening_mutations();
  // 150 roots, each followed by 1 to 4 steps, with each step starting a random amount under 2 s
  // after the previous one.
  for (int round = 0; round < 150; ++round) {
    Object parent = random_root(g);
    Instant now = kT0;
    const int steps = 1 + g.below(4);
    for (int s = 0; s < steps; ++s) {
      now = now.plus_micros(g.below(2'000'000));
      // A parent with less than a second left has no valid child.
      if (parse_time(parent.at("expires_at")).micros() - now.micros() < 1'000'000) break;
      Object child;
      // random_step draws only valid options, so any throw fails the round; the round and step are
      // reported.
      ASSERT_NO_THROW(child = random_step(g, parent, now)) << "round " << round << " step " << s;
      ASSERT_TRUE(verify_attenuation(child, parent)) << "round " << round << " step " << s;
      ++checked;

      // Members the check never compares: changing them keeps the answer.
      for (auto name : {"nonce", "obligations", "issued_at", "capability_id"}) {
        Object same = with(child, name, Value("changed"));
        // The id is recomputed on half the cases, so the verdict must not depend on whether
        // capability_id matches the body.
        if (g.coin()) same["capability_id"] = capability_content_id(same);
        EXPECT_TRUE(verify_attenuation(same, parent)) << name;
      }
      // Every broadening change is refused, re-sealed or not.
      for (const auto& m : mutations) {
        Object bad = child;
        if (!m.apply(bad, parent)) continue;
        // Re-sealing on a coin flip: a fresh content id must not rescue a broadening change.
        if (g.coin()) bad["capability_id"] = capability_content_id(bad);
        EXPECT_FALSE(verify_attenuation(bad, parent)) << m.name << " round " << round;
        ++mutated;
      }
      // Junk in any member never raises, and is accepted only where the
      // member is not compared or the junk cannot widen anything.
      const std::vector<Value> junk = {Value(true),
                                       Value(7),
                                       Value(-1),
                                       Value(2.5),
                                       Value("junk"),
                                       Value(Array{"junk"}),
                                       Value(Object{{"junk", 1}})};
      // true when this step was a hop, meaning the child names a delegate its parent did not.
      const bool delegated = child.at("delegate_agent") != member_or_null(parent, "delegate_agent");
      const Value& parent_list = member_or_null(parent, "delegate_allowlist");
      // The same open-allowlist rule random_step uses: unset or empty admits any delegate.
      const bool open_allowlist = !parent_list.is_array() || parent_list.as_array().empty();
      for (const auto& kv : child) {
        Object bad = child;
        bad[kv.key()] = g.pick(junk);
        const std::string name(kv.key());
        // verify_attenuation must not throw on junk. A true answer is tolerated only for a member
        // and value that the harmless list below describes.
        if (verify_attenuation(bad, parent)) {
          const bool harmless =
              name == "nonce" || name == "obligations" || name == "issued_at" ||
              name == "capability_id" ||
              (name == "delegation_allowed" &&
               member_or_null(parent, "delegation_allowed") == true && bad.at(name) == true) ||
              // A hop may name any delegate the parent's
              // allowlist admits, bound to any request.
              (delegated &&
               (name == "request_digest" ||
                (name == "delegate_agent" && bad.at(name).is_string() && open_allowlist)));
          EXPECT_TRUE(harmless) << name << " <- " << canonical_json(bad.at(name));
        }
      }
      // The verified child becomes the next parent, forming chains up to four steps deep. A hop
      // turns delegation off, so at most one hop occurs per chain.
      parent = std::move(child);
    }
  }
  // The lower bounds catch a generator that silently skips most steps or mutations.
  EXPECT_GT(checked, 300);
  EXPECT_GT(mutated, 3000);
}

}  // namespace
}  // namespace quorvanta
