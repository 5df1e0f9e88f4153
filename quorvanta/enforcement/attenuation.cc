/*
 * Derives a narrower child capability from a parent capability object, and checks whether a given
 * child stays inside a given parent. attenuate_capability runs numbered steps in order: parent
 * shape, principal, parent scope, target, actions, purposes, lifetime, constraints, delegation,
 * allowlist and tier. It then assembles a body, computes the content id over it, and lays out the
 * child with root_capability_id and capability_id added. verify_attenuation checks the same rules
 * from the child's side, reusing the parent shape test and the parent scope reader, and turns
 * every throw into false. Function-local static null, false, zero and empty-object values act as
 * member defaults whose references outlive each call.
 */
#include "quorvanta/enforcement/attenuation.h"

#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"
#include "quorvanta/enforcement/capability.h"

namespace quorvanta {

namespace {

// Members every parent must hold, whatever its form. check_parent_shape checks presence in array
// order and names the first one missing.
constexpr std::array<std::string_view, 10> kParentCommon = {"issuer",        "agent",
                                                            "target",        "request_digest",
                                                            "policy_digest", "matched_policy_ids",
                                                            "obligations",   "not_before",
                                                            "expires_at",    "capability_id"};
// Additionally required when the parent's version maps to the Scoped form.
constexpr std::array<std::string_view, 8> kParentScoped = {
    "actions",        "purposes",         "delegation_allowed", "max_delegation_depth",
    "delegate_agent", "delegation_depth", "root_capability_id", "delegate_allowlist"};
// Required instead of kParentScoped for any parent whose recognised form is not Scoped.
constexpr std::array<std::string_view, 2> kParentV01 = {"action", "purpose"};

// An unrecognised version yields no form, which never equals Scoped, so it counts as not scoped.
bool is_scoped_version(std::string_view v) { return capability_form(v) == CapabilityForm::Scoped; }

// A literal holds none of the glob pattern characters.
bool is_literal(std::string_view s) { return s.find_first_of("*?[") == std::string_view::npos; }

// The child value `value` lies within `pattern`: equal, or a literal the
// pattern matches.
bool within_pattern(std::string_view pattern, std::string_view value) {
  return value == pattern || (is_literal(value) && glob_match(pattern, value));
}

// `value` lies within one of the text patterns of `patterns`.
bool within_any(const Array& patterns, std::string_view value) {
  // Non-text entries are skipped rather than refused; an empty list admits nothing.
  return std::any_of(patterns.begin(), patterns.end(), [&](const Value& p) {
    return p.is_string() && within_pattern(text_view(p), value);
  });
}

// A delegate allowlist admits `agent`: it is empty (restricts nothing) or
// an entry glob-matches the agent.
bool admits(const Array& allowlist, std::string_view agent) {
  // The agent is matched against each entry by glob_match directly, without the literal rule of
  // within_pattern.
  return allowlist.empty() || std::any_of(allowlist.begin(), allowlist.end(), [&](const Value& e) {
           return e.is_string() && glob_match(text_view(e), agent);
         });
}

// Action and purpose scopes: a non-empty list of non-blank texts.
constexpr doc::TextListRule kScopeList = {.elements = doc::TextRule::NonBlank, .non_empty = true};

// Whole-value equality, so elements of any kind compare; used for matched policy ids and checked
// child scope texts.
bool array_contains(const Array& a, const Value& v) {
  return std::find(a.begin(), a.end(), v) != a.end();
}

// Text comparison, so non-text elements never match.
bool array_contains(const Array& a, std::string_view s) {
  return std::any_of(a.begin(), a.end(), [&](const Value& e) { return doc::is_text_equal(&e, s); });
}

// Static so that references handed out by member_or, and the delegate pointer of ParentDelegation,
// stay valid after the call returns.
const Value& null_value() {
  static const Value v(nullptr);
  return v;
}
const Value& false_value() {
  static const Value v(false);
  return v;
}
const Value& zero_value() {
  static const Value v(0);
  return v;
}
const Value& empty_object_value() {
  static const Value v = Object();
  return v;
}

// The member, or `fallback` when absent. Refers into `o` or `fallback`.
const Value& member_or(const Object& o, std::string_view name, const Value& fallback) {
  // A member that is present is returned whatever it holds, null included; only absence selects
  // the fallback.
  const Value* v = find_member(o, name);
  return v ? *v : fallback;
}

// An integer member (never a bool, never 1.0) known to lie in its range.
std::int64_t integer_of(const Value& v) { return *as_int64(v); }

// The parent-shape test (attenuation step 1, verification step 1).
void check_parent_shape(const Object& parent) {
  // An absent or non-text type fails as well as a different text.
  if (!doc::is_text_equal(find_member(parent, "type"), kCapabilityType)) {
    throw InvalidInput("parent is not a Quorvanta capability");
  }
  const Value* version = find_member(parent, "version");
  // A non-text version, or one capability_form does not recognise, leaves form empty and the
  // parent is refused.
  const auto form = doc::is_text(version) ? capability_form(text_view(*version)) : std::nullopt;
  if (!form) throw InvalidInput("unsupported parent capability version");
  // Generic so it accepts the arrays of different sizes. It checks presence only; the kinds of
  // values are checked later by the readers.
  auto require = [&](const auto& names) {
    for (auto name : names) {
      if (!parent.contains(name)) {
        throw InvalidInput("parent capability is missing " + std::string(name));
      }
    }
  };
  require(kParentCommon);
  if (*form == CapabilityForm::Scoped) {
    require(kParentScoped);
  } else {
    require(kParentV01);
  }
  // at cannot miss here because kParentCommon already proved the member present.
  const Value& mpi = parent.at("matched_policy_ids");
  // A parent must carry at least one matched policy id; a non-list value is refused the same way.
  if (!mpi.is_array() || mpi.get_array().empty()) {
    throw InvalidInput("parent capability has no matching policy");
  }
}

// The parent's scope ("0.1": its action and purpose alone, held in the
// scope itself). Filled in place so the list pointers stay valid.
struct ParentScope {
  // A view into the parent's text, so the scope must not outlive the parent object.
  std::string_view target;
  // Each points either into the parent or into this object's single_action or single_purpose.
  // Because of that the scope is filled through a reference, since a copied ParentScope would
  // point into the old one.
  const Array* actions = nullptr;
  const Array* purposes = nullptr;
  Array single_action, single_purpose;
};

// The parent scope (attenuation step 3, verification step 7), of a parent
// that passed the shape test.
void read_parent_scope(const Object& parent, ParentScope& s) {
  // The shape test has proved target and version present, so these at calls cannot miss.
  const Value& target = parent.at("target");
  if (!doc::is_non_blank_text(&target)) {
    throw InvalidInput("parent target scope must be a non-empty string");
  }
  s.target = text_view(target);
  // Returns a reference into `list`, so for a scoped parent the stored pointer lands inside the
  // parent itself.
  auto scope_list = [](const Value& list, std::string_view message) -> const Array& {
    if (!doc::is_text_list(&list, kScopeList)) throw InvalidInput(std::string(message));
    return list.get_array();
  };
  constexpr std::string_view kBadActions =
      "parent action scope must be a non-empty list of non-empty strings";
  constexpr std::string_view kBadPurposes =
      "parent purpose scope must be a non-empty list of non-empty strings";
  if (is_scoped_version(text_view(parent.at("version")))) {
    s.actions = &scope_list(parent.at("actions"), kBadActions);
    s.purposes = &scope_list(parent.at("purposes"), kBadPurposes);
    return;
  }
  // A "0.1" parent's single members, as one-element lists.
  const Value single_action = Array{parent.at("action")};
  // Copied into the scope because the local single_action dies at return. Example: "action":
  // "grip" becomes ["grip"]; a blank or non-text action fails with the actions message.
  s.single_action = scope_list(single_action, kBadActions);
  s.actions = &s.single_action;
  const Value single_purpose = Array{parent.at("purpose")};
  s.single_purpose = scope_list(single_purpose, kBadPurposes);
  s.purposes = &s.single_purpose;
}

// ---- attenuate_capability, one function per step; every refusal throws
// InvalidInput. ----

// 2. The principal agent never changes.
void check_principal(const Value& agent, const std::optional<std::string>& given) {
  // Only checked when the caller names an agent; the agent must then be text equal to the
  // parent's.
  if (given && !doc::is_text_equal(&agent, *given)) {
    throw InvalidInput("cross-agent delegation is not supported in v0.2 attenuation");
  }
}

// 4. The child's target: the parent's, or a narrower one inside it.
std::string narrow_target(std::string_view parent_target, const std::optional<std::string>& given) {
  // With no target given, the child inherits the parent's pattern unchanged, globs included.
  if (!given) return std::string(parent_target);
  if (is_blank(*given)) throw InvalidInput("target must be a non-empty string");
  if (!within_pattern(parent_target, *given)) {
    throw InvalidInput("target " + printable(*given) + " is outside the parent target scope");
  }
  return *given;
}

// 5. and 6. The child's actions or purposes (`kind`): the parent's list, or
// a non-empty list of non-blank texts that are all in it.
Array narrow_list(std::string_view kind, const Array& parent_list,
                  const std::optional<std::vector<std::string>>& given) {
  // An absent list copies the parent's; an empty given list fails kScopeList.
  if (!given) return parent_list;
  if (!doc::texts_satisfy(*given, kScopeList)) {
    throw InvalidInput(std::string(kind) + " must be a non-empty list of non-empty strings");
  }
  for (const auto& item : *given) {
    // Exact text membership with no glob matching; duplicates in `given` are kept as given.
    if (!array_contains(parent_list, item)) {
      throw InvalidInput("attenuation cannot add " + std::string(kind) +
                         " beyond the parent capability");
    }
  }
  return string_array(*given);
}

// 7. The child's lifetime, inside the parent's window.
struct Lifetime {
  Instant start;
  Instant end;
};

// Returns the child's start and end, or throws when the window does not fit.
Lifetime child_lifetime(const Object& parent, const AttenuationOptions& o) {
  // The child starts at the resolved now, not at the parent's not_before.
  const Instant start = resolve_now(o.now);
  const Instant parent_start = parse_time(parent.at("not_before"));
  const Instant parent_end = parse_time(parent.at("expires_at"));
  std::int64_t ttl = 0;
  // An explicit TTL is taken as is and only range-checked below.
  if (o.ttl_seconds) {
    ttl = o.ttl_seconds->value();
  } else {
    // Whole seconds left, the fraction dropped toward zero.
    ttl = (parent_end.micros() - start.micros()) / 1'000'000;
    ttl = std::clamp<std::int64_t>(ttl, 1, 300);
  }
  // Only an explicit TTL can fail here, since the derived one is already clamped.
  if (ttl < 1 || ttl > 300) {
    throw InvalidInput("attenuated TTL must be an integer between 1 and 300 seconds");
  }
  const Instant end = start.plus_micros(ttl * 1'000'000);
  // A start before the parent's not_before is refused as well as an end past its expiry.
  if (start < parent_start || end > parent_end) {
    throw InvalidInput("attenuation cannot extend the parent capability lifetime");
  }
  return {start, end};
}

// given > parent, exactly for two integers.
bool ceiling_above(const Ceiling& given, const Value& parent) {
  // Two integers are compared exactly, because doubles lose precision beyond 2^53. Example:
  // 9007199254740993 and 9007199254740992 become equal as doubles but differ as integers.
  if (given.integral()) {
    if (const auto p = as_int64(parent)) return given.integer() > *p;
  }
  // The caller has checked the parent value with is_number before this dereference.
  return given.value() > *as_double(parent);
}

// Writes one ceiling into `out`. A given ceiling must be non-negative and, when the parent has a
// non-null one, not above it. With nothing given the parent's ceiling is copied, and with neither
// nothing is written.
void narrow_ceiling(Object& out, std::string_view name, const std::optional<Ceiling>& given,
                    const Object& parent_constraints) {
  const Value* parent = find_member(parent_constraints, name);
  const bool parent_has = !doc::absent_or_null(parent);
  if (given) {
    // Non-integral ceilings must also be finite, so NaN and infinity are refused.
    const bool non_negative = given->integral()
                                  ? given->integer() >= 0
                                  : std::isfinite(given->value()) && given->value() >= 0;
    if (!non_negative) throw InvalidInput(std::string(name) + " must be a non-negative number");
    if (parent_has) {
      if (!is_number(*parent)) {
        throw InvalidInput("parent " + std::string(name) + " must be a number");
      }
      if (ceiling_above(*given, *parent)) {
        throw InvalidInput("attenuation cannot raise " + std::string(name) +
                           " above the parent limit");
      }
    }
    out.emplace(name, given->to_json());
  } else if (parent_has) {
    out.emplace(name, *parent);
  }
}

// With no zones given the parent's entry is copied when present and non-null; otherwise the given
// list is checked and written.
void narrow_zones(Object& out, const std::optional<std::vector<std::string>>& given,
                  const Object& parent_constraints) {
  const Value* parent = find_member(parent_constraints, "allowed_zones");
  const bool parent_has = !doc::absent_or_null(parent);
  if (!given) {
    if (parent_has) out.emplace("allowed_zones", *parent);
    return;
  }
  // Same rule as action and purpose scopes.
  if (!doc::texts_satisfy(*given, kScopeList)) {
    throw InvalidInput("allowed_zones must be a non-empty list of non-empty strings");
  }
  // With no parent zones any valid list is accepted. Otherwise each zone must fall within a parent
  // pattern under within_pattern. Example: parent ["bay-*"] admits "bay-2" and "bay-*" but refuses
  // "*".
  if (parent_has) {
    if (!parent->is_array()) throw InvalidInput("parent allowed_zones must be a list");
    for (const auto& z : *given) {
      if (!within_any(parent->get_array(), z)) {
        throw InvalidInput("zone " + printable(z) + " is outside the parent allowlist");
      }
    }
  }
  out.emplace("allowed_zones", string_array(*given));
}

// 8. The child's constraints: ceilings no higher, zones no wider.
Object narrow_constraints(const Object& parent, const AttenuationOptions& o) {
  // Absent constraints read as an empty object; a present null is not an object and is refused.
  const Value& parent_constraints = member_or(parent, "constraints", empty_object_value());
  if (!parent_constraints.is_object()) throw InvalidInput("parent constraints must be an object");
  const Object& pc = parent_constraints.get_object();
  // Only the two ceilings and the zones are carried; no other parent constraint key reaches the
  // child.
  Object constraints;
  narrow_ceiling(constraints, "max_force_newtons", o.max_force_newtons, pc);
  narrow_ceiling(constraints, "max_velocity_mps", o.max_velocity_mps, pc);
  narrow_zones(constraints, o.allowed_zones, pc);
  return constraints;
}

// 9. The parent's delegation members, with their defaults.
struct ParentDelegation {
  // Defaults here match the fallbacks parent_delegation gives member_or.
  bool allowed = false;
  std::int64_t max_depth = 0;
  const Value* delegate = nullptr;  // into the parent, or the null value
  std::int64_t depth = 0;
};

// Reads each delegation member with its default, checks its kind or range, and throws on the first
// bad one.
ParentDelegation parent_delegation(const Object& parent) {
  const Value& allowed = member_or(parent, "delegation_allowed", false_value());
  if (!allowed.is_bool()) throw InvalidInput("parent delegation_allowed must be a boolean");
  const Value& max_depth = member_or(parent, "max_delegation_depth", zero_value());
  if (!doc::is_integer_in(&max_depth, 0, 3)) {
    throw InvalidInput("parent max_delegation_depth must be an integer between 0 and 3");
  }
  const Value& delegate = member_or(parent, "delegate_agent", null_value());
  if (!delegate.is_null() && !doc::is_non_blank_text(&delegate)) {
    throw InvalidInput("parent delegate_agent must be a non-empty string or null");
  }
  const Value& depth = member_or(parent, "delegation_depth", zero_value());
  if (!doc::is_integer_in(&depth, 0, 3)) {
    throw InvalidInput("parent delegation_depth must be an integer between 0 and 3");
  }
  // integer_of dereferences as_int64 unchecked, which the range checks above make valid.
  return {.allowed = allowed.get_bool(),
          .max_depth = integer_of(max_depth),
          .delegate = &delegate,
          .depth = integer_of(depth)};
}

// 10. The child's delegation members: the parent's, or one hop to a named
// delegate for one exact delegate request inside the child's scope.
struct ChildDelegation {
  // Values rather than references, since a hop builds fresh ones from the request and the delegate
  // name.
  Value request_digest;
  Value delegate;
  std::int64_t depth = 0;
  bool allowed = false;
  std::int64_t max_depth = 0;
};

// Holds references to the narrowed lists in attenuate_capability, so it lives only for that call.
struct ChildScope {
  std::string_view target;
  const Array& actions;
  const Array& purposes;
};

ChildDelegation child_delegation(const Object& parent, const ParentDelegation& from,
                                 const AttenuationOptions& o, const ChildScope& scope) {
  // With no delegate named, the child keeps the parent's request digest and delegation state
  // unchanged.
  if (!o.delegate_agent) {
    return {.request_digest = parent.at("request_digest"),
            .delegate = *from.delegate,
            .depth = from.depth,
            .allowed = from.allowed,
            .max_depth = from.max_depth};
  }
  const std::string& d = *o.delegate_agent;
  if (is_blank(d)) throw InvalidInput("delegate_agent must be a non-empty string");
  if (doc::is_text_equal(&parent.at("agent"), d)) {
    throw InvalidInput("delegate_agent must differ from the principal agent");
  }
  if (!from.allowed) throw InvalidInput("parent capability does not allow delegation");
  // Example: depth 1 with max 2 allows a hop, depth 2 with max 2 does not, and max 0 never does.
  if (from.depth >= from.max_depth) throw InvalidInput("delegation depth limit reached");
  if (!o.delegate_request) throw InvalidInput("delegate_agent requires a delegate ActionRequest");
  const ActionRequest& r = *o.delegate_request;
  if (r.agent() != d) throw InvalidInput("delegate request agent must match delegate_agent");
  // The request target is glob-matched against the child's target, which may be a literal or the
  // inherited parent pattern.
  if (!glob_match(scope.target, r.target())) {
    throw InvalidInput("delegate request target is outside the child scope");
  }
  // Text equality against the narrowed lists, so the request must fit the child, not merely the
  // parent.
  if (!array_contains(scope.actions, r.action())) {
    throw InvalidInput("delegate request action is outside the child scope");
  }
  if (!array_contains(scope.purposes, r.purpose())) {
    throw InvalidInput("delegate request purpose is outside the child scope");
  }
  // The child is bound to the delegate request's digest and closes delegation, so the delegate
  // cannot delegate again.
  return {.request_digest = Value(r.digest()),
          .delegate = Value(d),
          .depth = from.depth + 1,
          .allowed = false,
          .max_depth = 0};
}

// 11. The parent's delegate allowlist, which the child keeps; a named
// delegate must be admitted by it.
const Value& parent_allowlist(const Object& parent, const std::optional<std::string>& delegate) {
  // Absent reads as null, and a null allowlist admits any delegate. An empty list also admits any
  // delegate, through admits.
  const Value& allowlist = member_or(parent, "delegate_allowlist", null_value());
  if (!allowlist.is_null() && !allowlist.is_array()) {
    throw InvalidInput("parent delegate_allowlist must be a list or null");
  }
  // Checked only when a delegate is named, and after step 10 has validated it.
  if (delegate && allowlist.is_array() && !admits(allowlist.get_array(), *delegate)) {
    throw InvalidInput("delegate agent " + printable(*delegate) +
                       " is not in the parent allowlist");
  }
  // A reference into the parent or the static null, so it stays valid while the parent does.
  return allowlist;
}

// 12. The parent's approval tier, which the child keeps.
const Value& parent_tier(const Object& parent) {
  // An absent tier defaults to 0; the child copies the value as is.
  const Value& tier = member_or(parent, "approval_tier", zero_value());
  if (!doc::is_integer_in(&tier, 0, 2)) {
    throw InvalidInput("parent approval_tier must be an integer between 0 and 2");
  }
  return tier;
}

}  // namespace

// Each step throws InvalidInput at its first refusal, so no partial child is returned. The parent
// is only read, and the child is a new object.
Object attenuate_capability(const Object& parent, const AttenuationOptions& o) {
  check_parent_shape(parent);  // 1
  // A view into the parent, used later for the child's version.
  const std::string_view parent_version = text_view(parent.at("version"));
  const Value& agent = parent.at("agent");
  check_principal(agent, o.agent);  // 2
  ParentScope scope;
  read_parent_scope(parent, scope);                                       // 3
  std::string target = narrow_target(scope.target, o.target);             // 4
  // The scope's pointers lead either into the parent or into `scope`, both still alive here.
  Array actions = narrow_list("actions", *scope.actions, o.actions);      // 5
  Array purposes = narrow_list("purposes", *scope.purposes, o.purposes);  // 6
  const Lifetime life = child_lifetime(parent, o);                        // 7
  Object constraints = narrow_constraints(parent, o);                     // 8
  const ParentDelegation from = parent_delegation(parent);                // 9
  // Runs after narrowing so the delegate request is checked against the child's own target,
  // actions and purposes.
  ChildDelegation delegation =
      child_delegation(parent, from, o, {target, actions, purposes});   // 10
  // Runs after step 10, so a delegate's other refusals are reported before an allowlist refusal.
  const Value& allowlist = parent_allowlist(parent, o.delegate_agent);  // 11
  const Value& tier = parent_tier(parent);                              // 12

  // 13. Assemble. The id covers every member but the two id members, so it
  // is computed over `body` (without root_capability_id), and the child is
  // then laid out in its own member order.
  const Value& parent_root = member_or(parent, "root_capability_id", null_value());
  // The chain root is the parent's root when is_empty_value does not judge it empty, else the
  // parent's own id. So every descendant carries the first capability's id.
  Value root = is_empty_value(parent_root) ? parent.at("capability_id") : parent_root;

  // issued_at and not_before both take the child's start.
  std::string issued = isoformat(life.start);
  Object body;
  // 23 matches the members placed below; the child adds root_capability_id and capability_id,
  // hence 25.
  body.reserve(23);
  body.emplace("type", kCapabilityType);
  // A scoped parent's version is kept, which verify step 2 requires; a non-scoped parent yields
  // "0.2".
  body.emplace("version",
               is_scoped_version(parent_version) ? parent_version : std::string_view("0.2"));
  body.emplace("issuer", parent.at("issuer"));
  body.emplace("agent", agent);
  body.emplace("target", std::move(target));
  body.emplace("actions", std::move(actions));
  body.emplace("purposes", std::move(purposes));
  body.emplace("request_digest", std::move(delegation.request_digest));
  body.emplace("policy_digest", parent.at("policy_digest"));
  body.emplace("matched_policy_ids", parent.at("matched_policy_ids"));
  body.emplace("obligations", parent.at("obligations"));
  body.emplace("issued_at", issued);
  body.emplace("not_before", std::move(issued));
  body.emplace("expires_at", isoformat(life.end));
  body.emplace("nonce", capability_nonce());
  body.emplace("parent_capability_id", parent.at("capability_id"));
  body.emplace("constraints", std::move(constraints));
  body.emplace("approval_tier", tier);
  body.emplace("delegation_allowed", delegation.allowed);
  body.emplace("max_delegation_depth", delegation.max_depth);
  body.emplace("delegate_agent", std::move(delegation.delegate));
  body.emplace("delegation_depth", delegation.depth);
  body.emplace("delegate_allowlist", allowlist);
  // Computed before root_capability_id and capability_id exist, so neither enters the id.
  std::string id = capability_content_id(body);

  Object child;
  child.reserve(25);
  // Values are moved out of body, which is not used afterwards. The root is placed just before
  // delegate_allowlist.
  for (auto& kv : body) {
    if (kv.key() == "delegate_allowlist") child.emplace("root_capability_id", std::move(root));
    child.emplace(kv.key(), std::move(kv.value()));
  }
  // The id goes last, after every member it covers.
  child.emplace("capability_id", std::move(id));
  return child;
}

namespace {

// Reads inside verify_attenuation throw at the first missing member, value
// of the wrong kind or unreadable time; the predicate turns every throw into
// false.
constexpr std::string_view kMissing = "capability member missing";

// Throws on a missing member or unreadable time, which the predicate turns into false.
Instant time_of(const Object& o, std::string_view name) {
  return parse_time(doc::require_member(o, name, kMissing));
}

// Returns false on a rule mismatch and throws on a malformed parent or a missing child member; the
// wrapper maps both to false.
bool verify_impl(const Object& child, const Object& parent) {
  // 1. Parent shape.
  check_parent_shape(parent);
  const std::string_view parent_version = text_view(parent.at("version"));

  // 2. Child type and version.
  const Value& type = doc::require_member(child, "type", kMissing);
  // The child must carry exactly the capability type text.
  if (!type.is_string() || type.get_string() != kCapabilityType) return false;
  const Value& version = doc::require_member(child, "version", kMissing);
  if (!version.is_string() || !is_scoped_version(version.get_string())) return false;
  // A non-scoped parent's child may carry any scoped version; a scoped parent's child must repeat
  // its version.
  if (is_scoped_version(parent_version) && version.get_string() != parent_version) return false;

  // 3. Chain links.
  if (doc::require_member(child, "parent_capability_id", kMissing) != parent.at("capability_id"))
    return false;
  const Value& parent_root = member_or(parent, "root_capability_id", null_value());
  // Same root rule as attenuation, so a chain keeps one root id throughout.
  const Value& root = is_empty_value(parent_root) ? parent.at("capability_id") : parent_root;
  if (doc::require_member(child, "root_capability_id", kMissing) != root) return false;

  // 4. The allowlist travels unchanged.
  const Value& allowlist = member_or(parent, "delegate_allowlist", null_value());
  // Both sides default to null, so absent and null compare equal; any other change fails.
  if (member_or(child, "delegate_allowlist", null_value()) != allowlist) return false;

  // 5. Same issuer, principal and policy.
  for (auto name : {"issuer", "agent", "policy_digest"}) {
    // Whole-value equality with the parent's member.
    if (doc::require_member(child, name, kMissing) != parent.at(name)) return false;
  }

  // 6. Matched policies.
  const Value& parent_mpi = parent.at("matched_policy_ids");
  const Value& child_mpi = doc::require_member(child, "matched_policy_ids", kMissing);
  // The child's ids must form a non-empty subset of the parent's; order and repeats are free.
  if (!parent_mpi.is_array() || !child_mpi.is_array() || child_mpi.get_array().empty()) {
    return false;
  }
  for (const auto& id : child_mpi.get_array()) {
    if (!array_contains(parent_mpi.get_array(), id)) return false;
  }

  // 7. Target.
  ParentScope scope;
  read_parent_scope(parent, scope);
  static const Value kEmptyText = "";
  const Value& target = member_or(child, "target", kEmptyText);
  // Same within_pattern rule as narrow_target, so a child target with glob characters must equal
  // the parent's.
  if (!target.is_string() || !within_pattern(scope.target, target.get_string())) return false;

  // 8. Actions and purposes.
  for (auto [name, allowed] :
       {std::pair{"actions", scope.actions}, std::pair{"purposes", scope.purposes}}) {
    // A missing list throws; an empty or non-list one fails.
    const Value& list = doc::require_member(child, name, kMissing);
    if (!list.is_array() || list.get_array().empty()) return false;
    for (const auto& e : list.get_array()) {
      // Each element must be text and appear in the parent's list by whole-value equality.
      if (!e.is_string() || !array_contains(*allowed, e)) return false;
    }
  }

  // 9. Delegation members, with their defaults.
  const Value& p_allowed = member_or(parent, "delegation_allowed", false_value());
  const Value& c_allowed = member_or(child, "delegation_allowed", false_value());
  // Only the booleans are checked here; integers are range-checked next.
  if (!p_allowed.is_bool() || !c_allowed.is_bool()) return false;
  const Value& p_max = member_or(parent, "max_delegation_depth", zero_value());
  const Value& c_max = member_or(child, "max_delegation_depth", zero_value());
  const Value& p_depth = member_or(parent, "delegation_depth", zero_value());
  const Value& c_depth = member_or(child, "delegation_depth", zero_value());
  // Every depth value, given or defaulted, must be an integer from 0 to 3.
  for (const Value* v : {&p_max, &c_max, &p_depth, &c_depth}) {
    if (!doc::is_integer_in(v, 0, 3)) return false;
  }
  const std::int64_t parent_max = integer_of(p_max), child_max = integer_of(c_max);
  const std::int64_t parent_depth = integer_of(p_depth), child_depth = integer_of(c_depth);

  // 10. Same delegate, or one delegation hop.
  const Value& p_delegate = member_or(parent, "delegate_agent", null_value());
  const Value& c_delegate = member_or(child, "delegate_agent", null_value());
  // Same delegate, both null included, means no hop: depth and request digest must then match the
  // parent's.
  if (c_delegate == p_delegate) {
    if (child_depth != parent_depth) return false;
    if (doc::require_member(child, "request_digest", kMissing) != parent.at("request_digest"))
      return false;
  } else {
    // A changed delegate counts as one hop and repeats child_delegation's checks: delegation
    // allowed, depth below max, depth up by one, a non-blank name.
    if (!p_allowed.get_bool()) return false;
    if (parent_depth >= parent_max) return false;
    if (child_depth != parent_depth + 1) return false;
    if (!doc::is_non_blank_text(&c_delegate)) return false;
    const Value& child_agent = doc::require_member(child, "agent", kMissing);
    // Step 5 tied the child's agent to the parent's, so the delegate must differ from the
    // principal.
    if (c_delegate == child_agent) return false;
    // A hop must close delegation, as child_delegation sets it.
    if (c_allowed.get_bool() || child_max != 0) return false;
    if (!allowlist.is_null() && !allowlist.is_array()) return false;
    // The allowlist was shown equal on both sides in step 4, so the parent's list decides.
    if (allowlist.is_array() && !admits(allowlist.get_array(), text_view(c_delegate))) {
      return false;
    }
  }

  // 11. Delegation limits never grow.
  if (child_max > parent_max) return false;
  if (c_allowed.get_bool() && !p_allowed.get_bool()) return false;

  // 12. Lifetime inside the parent's window.
  if (time_of(child, "not_before") < time_of(parent, "not_before")) return false;
  if (time_of(child, "expires_at") > time_of(parent, "expires_at")) return false;

  // 13. Same approval tier.
  const Value& p_tier = member_or(parent, "approval_tier", zero_value());
  const Value& c_tier = member_or(child, "approval_tier", zero_value());
  // Both tiers default to 0 when absent, and the child's must equal the parent's valid tier.
  if (!doc::is_integer_in(&p_tier, 0, 2) || p_tier != c_tier) return false;

  // 14. Constraints no wider.
  const Object& pc =
      doc::require_object(member_or(parent, "constraints", empty_object_value()), kMissing);
  const Object& cc =
      doc::require_object(member_or(child, "constraints", empty_object_value()), kMissing);
  // Any constraint key outside kCapabilityConstraintKeys fails the child.
  for (const auto& kv : cc) {
    bool known = false;
    for (auto k : kCapabilityConstraintKeys) known = known || kv.key() == k;
    if (!known) return false;
  }
  // A null or absent parent ceiling leaves the child free to hold any number or none.
  for (auto name : {"max_force_newtons", "max_velocity_mps"}) {
    const Value& p = member_or(pc, name, null_value());
    const Value& c = member_or(cc, name, null_value());
    if (!c.is_null() && !is_number(c)) return false;
    if (p.is_null()) continue;
    // Once the parent has a ceiling, the child must carry one too.
    if (!is_number(p) || c.is_null()) return false;
    const auto pi = as_int64(p), ci = as_int64(c);
    // Integers compare exactly; otherwise doubles. The negated <= also refuses NaN.
    if (pi && ci) {
      if (*ci > *pi) return false;
    } else if (!(*as_double(c) <= *as_double(p))) {
      return false;
    }
  }
  const Value& pz = member_or(pc, "allowed_zones", null_value());
  const Value& cz = member_or(cc, "allowed_zones", null_value());
  if (!cz.is_null() && !cz.is_array()) return false;
  // Parent zones require child zones, each text within a parent pattern. Without parent zones the
  // child's list is not checked element by element.
  if (!pz.is_null()) {
    if (!pz.is_array() || cz.is_null()) return false;
    for (const auto& z : cz.get_array()) {
      if (!z.is_string() || !within_any(pz.get_array(), text_view(z))) return false;
    }
  }
  return true;
}

}  // namespace

// Any exception, InvalidInput from the shape test or require_member included, becomes false, so
// callers cannot tell a malformed parent from a refused child.
bool verify_attenuation(const Object& child, const Object& parent) noexcept {
  try {
    return verify_impl(child, parent);
  } catch (...) {
    return false;
  }
}

// Non-object documents are refused before any member is read.
bool verify_attenuation(const Value& child, const Value& parent) noexcept {
  if (!child.is_object() || !parent.is_object()) return false;
  return verify_attenuation(child.get_object(), parent.get_object());
}

}  // namespace quorvanta
