// The ODRL adapter: W3C ODRL 2.2 policy documents (with the Quorvanta
// profile) in, PolicyRules and ForbiddenCombinations out, and back.
//
// Reading is fail-closed: every unknown member at every level, every
// constraint without an exact mapping, every value of the wrong kind is
// refused with InvalidInput (WrongType when the document itself is not an
// object). Nothing is ever dropped or guessed, so nothing the adapter does
// not understand can widen a permission.
//
// Thread-safety: the readers and the writer hold no state; safe from any
// number of threads at once (the gate service re-reads its policy from
// whichever request thread sees the file change).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/policy/sequence.h"

namespace quorvanta::odrl {

// The Quorvanta ODRL profile IRI. A document declares it when its `profile`
// member is a string exactly equal to it; only then are the physical-safety
// constraint terms and "qv:prohibitedCombination" accepted.
inline constexpr std::string_view kQvpProfileIri = "https://quorvanta.dev/profiles/odrl/qvp-v0.2";

// The ODRL 2.2 common vocabulary namespace (ends in "/"); written as the
// `@context` of every document rules_to_odrl produces.
inline constexpr std::string_view kNamespaceIri = "http://www.w3.org/ns/odrl/2/";

// Allowed members, level by level; any other member is refused.
inline constexpr std::array<std::string_view, 10> kPolicyFields = {
    "uid",         "type", "profile", "assigner", "permission",
    "prohibition", "@id",  "@type",   "@context", "qv:prohibitedCombination"};
inline constexpr std::array<std::string_view, 6> kStatementFields = {
    "duty", "action", "target", "assignee", "assigner", "constraint"};
inline constexpr std::array<std::string_view, 3> kConstraintFields = {"operator", "leftOperand",
                                                                      "rightOperand"};
inline constexpr std::array<std::string_view, 1> kDutyFields = {"action"};
inline constexpr std::array<std::string_view, 4> kCombinationFields = {"uid", "trigger", "patterns",
                                                                       "windowSeconds"};
inline constexpr std::array<std::string_view, 2> kPatternFields = {"action", "target"};

// Maps a policy document to rules: every permission in order (effect
// "allow"), then every prohibition in order (effect "deny"). Rule ids are
// "<policy uid>#permission-<i>" / "#prohibition-<i>". Combinations are not
// read, only checked to be allowed by the profile.
// Throws WrongType when `policy` is not an object, InvalidInput otherwise.
std::vector<PolicyRule> odrl_to_rules(const Value& policy);
std::vector<PolicyRule> odrl_to_rules(const Object& policy);

// The document's "qv:prohibitedCombination" entries, in document order.
// Duplicate ids pass here. Same errors as odrl_to_rules.
std::vector<ForbiddenCombination> odrl_forbidden_combinations(const Value& policy);
std::vector<ForbiddenCombination> odrl_forbidden_combinations(const Object& policy);

// A SequencePolicy over odrl_forbidden_combinations(policy); duplicate
// combination ids are refused by the policy itself.
SequencePolicy odrl_to_sequence_policy(const Value& policy);
SequencePolicy odrl_to_sequence_policy(const Object& policy);

struct RulesToOdrlOptions {
  // The document's `profile` member.
  std::string profile = std::string(kQvpProfileIri);
  // Written as "qv:prohibitedCombination" when not empty.
  std::vector<ForbiddenCombination> forbidden_combinations = {};
};

// Serialises rules (and combinations) into one ODRL document with the
// members @context, @type "Offer", uid, profile, assigner, then permission,
// prohibition and qv:prohibitedCombination when non-empty. Every statement
// is attributed to `assigner`. Not canonicalised.
// Throws InvalidInput for a blank policy_uid or assigner, a constraint key
// without an ODRL form (max_risk_tier, requires_human_present, ...) or an
// unknown obligation.
//   rules_to_odrl(rules, "urn:p", "urn:a", {.forbidden_combinations = c});
Object rules_to_odrl(const std::vector<PolicyRule>& rules, std::string_view policy_uid,
                     std::string_view assigner, const RulesToOdrlOptions& options = {});

}  // namespace quorvanta::odrl
