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

constexpr std::array<std::string_view, 10> kParentCommon = {"issuer",        "agent",
                                                            "target",        "request_digest",
                                                            "policy_digest", "matched_policy_ids",
                                                            "obligations",   "not_before",
                                                            "expires_at",    "capability_id"};
constexpr std::array<std::string_view, 8> kParentScoped = {
    "actions",        "purposes",         "delegation_allowed", "max_delegation_depth",
    "delegate_agent", "delegation_depth", "root_capability_id", "delegate_allowlist"};
constexpr std::array<std::string_view, 2> kParentV01 = {"action", "purpose"};

bool is_scoped_version(std::string_view v) { return capability_form(v) == CapabilityForm::Scoped; }

// A literal holds none of the glob pattern characters.
bool is_literal(std::string_view s) { return s.find_first_of("*?[") == std::string_view::npos; }

// The child value `value` lies within `pattern`: equal, or a literal the
// pattern matches.
bool within_pattern(std::string_view pattern, std::string_view value) {
  return value == pattern || (is_literal(value) && glob_match(pattern, value));
}

// A non-empty array of non-empty strings.
bool is_string_list(const Value& v) {
  return doc::is_text_list(&v, {.elements = doc::TextRule::NonZeroLength, .non_empty = true});
}

bool array_contains(const Array& a, const Value& v) {
  for (const auto& e : a) {
    if (e == v) return true;
  }
  return false;
}

bool array_contains(const Array& a, std::string_view s) {
  for (const auto& e : a) {
    if (e.is_string() && e.get_string() == s) return true;
  }
  return false;
}

// An integer (never a bool, never 1.0) within [lo, hi].
bool int_in_range(const Value& v, std::int64_t lo, std::int64_t hi) {
  const auto i = as_int64(v);
  return i && *i >= lo && *i <= hi;
}

const Value& null_value() {
  static const Value v(nullptr);
  return v;
}

const Value& member_or(const Object& o, std::string_view name, const Value& fallback) {
  const Value* v = o.if_contains(name);
  return v ? *v : fallback;
}

// The parent-shape test. Returns the failure message, or empty when the
// parent passes.
std::string parent_shape_failure(const Object& parent) {
  const Value* type = parent.if_contains("type");
  if (!type || !type->is_string() || type->get_string() != kCapabilityType) {
    return "parent is not a Quorvanta capability";
  }
  const Value* version = parent.if_contains("version");
  if (!version || !version->is_string()) return "unsupported parent capability version";
  const auto form = capability_form(std::string_view(version->get_string()));
  if (!form) return "unsupported parent capability version";
  const bool scoped = form == CapabilityForm::Scoped;
  for (auto name : kParentCommon) {
    if (!parent.contains(name)) return "parent capability is missing " + std::string(name);
  }
  if (scoped) {
    for (auto name : kParentScoped) {
      if (!parent.contains(name)) return "parent capability is missing " + std::string(name);
    }
  } else {
    for (auto name : kParentV01) {
      if (!parent.contains(name)) return "parent capability is missing " + std::string(name);
    }
  }
  const Value& mpi = parent.at("matched_policy_ids");
  if (!mpi.is_array() || mpi.get_array().empty()) {
    return "parent capability has no matching policy";
  }
  return {};
}

// The parent's scope ("0.1": its action and purpose alone, held in the
// scope itself). Filled in place so the list pointers stay valid.
struct ParentScope {
  std::string_view target;
  const Array* actions = nullptr;
  const Array* purposes = nullptr;
  Array single_action, single_purpose;
};

// Returns the failure message, or empty when the parent scope is sound.
// Runs only on a parent that passed the shape test.
std::string read_parent_scope(const Object& parent, ParentScope& s) {
  const Value& target = parent.at("target");
  if (!is_non_blank_text(target)) return "parent target scope must be a non-empty string";
  s.target = target.get_string();
  const Value* actions = parent.if_contains("actions");
  const Value* purposes = parent.if_contains("purposes");
  if (is_scoped_version(parent.at("version").get_string())) {
    if (!is_string_list(*actions)) {
      return "parent action scope must be a non-empty list of non-empty strings";
    }
    s.actions = &actions->get_array();
    if (!is_string_list(*purposes)) {
      return "parent purpose scope must be a non-empty list of non-empty strings";
    }
    s.purposes = &purposes->get_array();
    return {};
  }
  s.single_action = Array{parent.at("action")};
  s.actions = &s.single_action;
  if (!is_string_list(s.single_action)) {
    return "parent action scope must be a non-empty list of non-empty strings";
  }
  s.single_purpose = Array{parent.at("purpose")};
  s.purposes = &s.single_purpose;
  if (!is_string_list(s.single_purpose)) {
    return "parent purpose scope must be a non-empty list of non-empty strings";
  }
  return {};
}

// given > parent, exactly for two integers.
bool ceiling_above(const Ceiling& given, const Value& parent) {
  if (given.integral()) {
    if (const auto p = as_int64(parent)) return given.integer() > *p;
  }
  return given.value() > *as_double(parent);
}

void narrow_ceiling(Object& out, std::string_view name, const std::optional<Ceiling>& given,
                    const Object& parent_constraints) {
  const Value* parent = parent_constraints.if_contains(name);
  const bool parent_has = parent && !parent->is_null();
  if (given) {
    if (!given->integral() && !(std::isfinite(given->value()) && given->value() >= 0)) {
      throw InvalidInput(std::string(name) + " must be a non-negative number");
    }
    if (given->integral() && given->integer() < 0) {
      throw InvalidInput(std::string(name) + " must be a non-negative number");
    }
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

void narrow_zones(Object& out, const std::optional<std::vector<std::string>>& given,
                  const Object& parent_constraints) {
  const Value* parent = parent_constraints.if_contains("allowed_zones");
  const bool parent_has = parent && !parent->is_null();
  if (!given) {
    if (parent_has) out.emplace("allowed_zones", *parent);
    return;
  }
  if (given->empty()) {
    throw InvalidInput("allowed_zones must be a non-empty list of non-empty strings");
  }
  for (const auto& z : *given) {
    if (is_blank(z)) {
      throw InvalidInput("allowed_zones must be a non-empty list of non-empty strings");
    }
  }
  if (parent_has) {
    if (!parent->is_array()) throw InvalidInput("parent allowed_zones must be a list");
    for (const auto& z : *given) {
      bool inside = false;
      for (const auto& p : parent->get_array()) {
        if (p.is_string() && within_pattern(p.get_string(), z)) {
          inside = true;
          break;
        }
      }
      if (!inside) throw InvalidInput("zone " + printable(z) + " is outside the parent allowlist");
    }
  }
  out.emplace("allowed_zones", string_array(*given));
}

}  // namespace

Object attenuate_capability(const Object& parent, const AttenuationOptions& o) {
  // 1. Parent shape.
  if (std::string f = parent_shape_failure(parent); !f.empty()) throw InvalidInput(f);
  const std::string_view parent_version = parent.at("version").get_string();
  const bool parent_scoped = is_scoped_version(parent_version);

  // 2. The principal agent never changes.
  const Value& agent = parent.at("agent");
  if (o.agent && !(agent.is_string() && agent.get_string() == *o.agent)) {
    throw InvalidInput("cross-agent delegation is not supported in v0.2 attenuation");
  }

  // 3. Parent scope.
  ParentScope scope;
  if (std::string f = read_parent_scope(parent, scope); !f.empty()) throw InvalidInput(f);

  // 4. Target.
  std::string target(scope.target);
  if (o.target) {
    if (is_blank(*o.target)) throw InvalidInput("target must be a non-empty string");
    if (!within_pattern(scope.target, *o.target)) {
      throw InvalidInput("target " + printable(*o.target) + " is outside the parent target scope");
    }
    target = *o.target;
  }

  // 5. and 6. Actions and purposes.
  Array actions = *scope.actions;
  if (o.actions) {
    if (o.actions->empty()) {
      throw InvalidInput("actions must be a non-empty list of non-empty strings");
    }
    for (const auto& a : *o.actions) {
      if (a.empty()) throw InvalidInput("actions must be a non-empty list of non-empty strings");
    }
    for (const auto& a : *o.actions) {
      if (!array_contains(actions, a)) {
        throw InvalidInput("attenuation cannot add actions beyond the parent capability");
      }
    }
    actions = string_array(*o.actions);
  }
  Array purposes = *scope.purposes;
  if (o.purposes) {
    if (o.purposes->empty()) {
      throw InvalidInput("purposes must be a non-empty list of non-empty strings");
    }
    for (const auto& a : *o.purposes) {
      if (a.empty()) throw InvalidInput("purposes must be a non-empty list of non-empty strings");
    }
    for (const auto& a : *o.purposes) {
      if (!array_contains(purposes, a)) {
        throw InvalidInput("attenuation cannot add purposes beyond the parent capability");
      }
    }
    purposes = string_array(*o.purposes);
  }

  // 7. Lifetime.
  const Instant start = o.now ? *o.now : utc_now();
  const Instant parent_start = parse_time(parent.at("not_before"));
  const Instant parent_end = parse_time(parent.at("expires_at"));
  std::int64_t ttl = 0;
  if (o.ttl_seconds) {
    ttl = o.ttl_seconds->value();
  } else {
    // Whole seconds left, the fraction dropped toward zero.
    ttl = (parent_end.micros() - start.micros()) / 1'000'000;
    ttl = std::clamp<std::int64_t>(ttl, 1, 300);
  }
  if (ttl < 1 || ttl > 300) {
    throw InvalidInput("attenuated TTL must be an integer between 1 and 300 seconds");
  }
  const Instant end = start.plus_micros(ttl * 1'000'000);
  if (start < parent_start || end > parent_end) {
    throw InvalidInput("attenuation cannot extend the parent capability lifetime");
  }

  // 8. Constraints.
  static const Value kEmptyObject = Object();
  const Value& parent_constraints_v = member_or(parent, "constraints", kEmptyObject);
  if (!parent_constraints_v.is_object()) {
    throw InvalidInput("parent constraints must be an object");
  }
  const Object& parent_constraints = parent_constraints_v.get_object();
  Object constraints;
  narrow_ceiling(constraints, "max_force_newtons", o.max_force_newtons, parent_constraints);
  narrow_ceiling(constraints, "max_velocity_mps", o.max_velocity_mps, parent_constraints);
  narrow_zones(constraints, o.allowed_zones, parent_constraints);

  // 9. Parent delegation members, with their defaults.
  static const Value kFalse = false;
  static const Value kZero = 0;
  const Value& p_allowed = member_or(parent, "delegation_allowed", kFalse);
  if (!p_allowed.is_bool()) throw InvalidInput("parent delegation_allowed must be a boolean");
  const Value& p_max = member_or(parent, "max_delegation_depth", kZero);
  if (!int_in_range(p_max, 0, 3)) {
    throw InvalidInput("parent max_delegation_depth must be an integer between 0 and 3");
  }
  const Value& p_delegate = member_or(parent, "delegate_agent", null_value());
  if (!p_delegate.is_null() && !is_non_blank_text(p_delegate)) {
    throw InvalidInput("parent delegate_agent must be a non-empty string or null");
  }
  const Value& p_depth = member_or(parent, "delegation_depth", kZero);
  if (!int_in_range(p_depth, 0, 3)) {
    throw InvalidInput("parent delegation_depth must be an integer between 0 and 3");
  }
  const std::int64_t parent_depth = *as_int64(p_depth);
  const std::int64_t parent_max = *as_int64(p_max);

  // 10. Delegation.
  Value request_digest = parent.at("request_digest");
  Value delegate = p_delegate;
  std::int64_t depth = parent_depth;
  bool allowed = p_allowed.get_bool();
  std::int64_t max_depth = parent_max;
  if (o.delegate_agent) {
    const std::string& d = *o.delegate_agent;
    if (is_blank(d)) throw InvalidInput("delegate_agent must be a non-empty string");
    if (agent.is_string() && agent.get_string() == d) {
      throw InvalidInput("delegate_agent must differ from the principal agent");
    }
    if (!p_allowed.get_bool()) throw InvalidInput("parent capability does not allow delegation");
    if (parent_depth >= parent_max) throw InvalidInput("delegation depth limit reached");
    if (!o.delegate_request) {
      throw InvalidInput("delegate_agent requires a delegate ActionRequest");
    }
    const ActionRequest& r = *o.delegate_request;
    if (r.agent() != d) throw InvalidInput("delegate request agent must match delegate_agent");
    if (!glob_match(target, r.target())) {
      throw InvalidInput("delegate request target is outside the child scope");
    }
    if (!array_contains(actions, r.action())) {
      throw InvalidInput("delegate request action is outside the child scope");
    }
    if (!array_contains(purposes, r.purpose())) {
      throw InvalidInput("delegate request purpose is outside the child scope");
    }
    request_digest = r.digest();
    delegate = d;
    depth = parent_depth + 1;
    allowed = false;
    max_depth = 0;
  }

  // 11. The parent's delegate allowlist.
  const Value& allowlist = member_or(parent, "delegate_allowlist", null_value());
  if (!allowlist.is_null() && !allowlist.is_array()) {
    throw InvalidInput("parent delegate_allowlist must be a list or null");
  }
  if (o.delegate_agent && allowlist.is_array() && !allowlist.get_array().empty()) {
    bool listed = false;
    for (const auto& e : allowlist.get_array()) {
      if (e.is_string() && glob_match(e.get_string(), *o.delegate_agent)) {
        listed = true;
        break;
      }
    }
    if (!listed) {
      throw InvalidInput("delegate agent " + printable(*o.delegate_agent) +
                         " is not in the parent allowlist");
    }
  }

  // 12. Approval tier.
  const Value& tier = member_or(parent, "approval_tier", kZero);
  if (!int_in_range(tier, 0, 2)) {
    throw InvalidInput("parent approval_tier must be an integer between 0 and 2");
  }

  // 13. Assemble. The id covers every member but the two id members, so it
  // is computed over `body` (without root_capability_id), and the child is
  // then laid out in its own member order.
  const Value& parent_root = member_or(parent, "root_capability_id", null_value());
  Value root = is_empty_value(parent_root) ? parent.at("capability_id") : parent_root;

  std::string issued = isoformat(start);
  Object body;
  body.reserve(23);
  body.emplace("type", kCapabilityType);
  body.emplace("version", parent_scoped ? parent_version : std::string_view("0.2"));
  body.emplace("issuer", parent.at("issuer"));
  body.emplace("agent", agent);
  body.emplace("target", std::move(target));
  body.emplace("actions", std::move(actions));
  body.emplace("purposes", std::move(purposes));
  body.emplace("request_digest", std::move(request_digest));
  body.emplace("policy_digest", parent.at("policy_digest"));
  body.emplace("matched_policy_ids", parent.at("matched_policy_ids"));
  body.emplace("obligations", parent.at("obligations"));
  body.emplace("issued_at", issued);
  body.emplace("not_before", std::move(issued));
  body.emplace("expires_at", isoformat(end));
  body.emplace("nonce", capability_nonce());
  body.emplace("parent_capability_id", parent.at("capability_id"));
  body.emplace("constraints", std::move(constraints));
  body.emplace("approval_tier", tier);
  body.emplace("delegation_allowed", allowed);
  body.emplace("max_delegation_depth", max_depth);
  body.emplace("delegate_agent", std::move(delegate));
  body.emplace("delegation_depth", depth);
  body.emplace("delegate_allowlist", allowlist);
  std::string id = capability_content_id(body);

  Object child;
  child.reserve(25);
  for (auto& kv : body) {
    if (kv.key() == "delegate_allowlist") child.emplace("root_capability_id", std::move(root));
    child.emplace(kv.key(), std::move(kv.value()));
  }
  child.emplace("capability_id", std::move(id));
  return child;
}

namespace {

// Thrown inside verify_attenuation by a failed read; caught at its top.
struct Refuse {};

const Value& need(const Object& o, std::string_view name) {
  const Value* v = o.if_contains(name);
  if (!v) throw Refuse{};
  return *v;
}

const Object& as_object(const Value& v) {
  if (!v.is_object()) throw Refuse{};
  return v.get_object();
}

Instant time_of(const Object& o, std::string_view name) {
  const Value& v = need(o, name);
  if (!v.is_string()) throw Refuse{};
  return parse_time(std::string_view(v.get_string()));
}

bool verify_impl(const Object& child, const Object& parent) {
  // 1. Parent shape.
  if (!parent_shape_failure(parent).empty()) return false;
  const std::string_view parent_version = parent.at("version").get_string();

  // 2. Child type and version.
  const Value& type = need(child, "type");
  if (!type.is_string() || type.get_string() != kCapabilityType) return false;
  const Value& version = need(child, "version");
  if (!version.is_string() || !is_scoped_version(version.get_string())) return false;
  if (is_scoped_version(parent_version) && version.get_string() != parent_version) return false;

  // 3. Chain links.
  if (need(child, "parent_capability_id") != parent.at("capability_id")) return false;
  const Value& parent_root = member_or(parent, "root_capability_id", null_value());
  const Value& root = is_empty_value(parent_root) ? parent.at("capability_id") : parent_root;
  if (need(child, "root_capability_id") != root) return false;

  // 4. The allowlist travels unchanged.
  const Value& allowlist = member_or(parent, "delegate_allowlist", null_value());
  if (member_or(child, "delegate_allowlist", null_value()) != allowlist) return false;

  // 5. Same issuer, principal and policy.
  for (auto name : {"issuer", "agent", "policy_digest"}) {
    if (need(child, name) != parent.at(name)) return false;
  }

  // 6. Matched policies.
  const Value& parent_mpi = parent.at("matched_policy_ids");
  const Value& child_mpi = need(child, "matched_policy_ids");
  if (!parent_mpi.is_array() || !child_mpi.is_array() || child_mpi.get_array().empty()) {
    return false;
  }
  for (const auto& id : child_mpi.get_array()) {
    if (!array_contains(parent_mpi.get_array(), id)) return false;
  }

  // 7. Target.
  ParentScope scope;
  if (!read_parent_scope(parent, scope).empty()) return false;
  static const Value kEmptyText = "";
  const Value& target = member_or(child, "target", kEmptyText);
  if (!target.is_string() || !within_pattern(scope.target, target.get_string())) return false;

  // 8. Actions and purposes.
  for (auto [name, allowed] :
       {std::pair{"actions", scope.actions}, std::pair{"purposes", scope.purposes}}) {
    const Value& list = need(child, name);
    if (!list.is_array() || list.get_array().empty()) return false;
    for (const auto& e : list.get_array()) {
      if (!e.is_string() || !array_contains(*allowed, e)) return false;
    }
  }

  // 9. Delegation members, with their defaults.
  static const Value kFalse = false;
  static const Value kZero = 0;
  const Value& p_allowed = member_or(parent, "delegation_allowed", kFalse);
  const Value& c_allowed = member_or(child, "delegation_allowed", kFalse);
  if (!p_allowed.is_bool() || !c_allowed.is_bool()) return false;
  const Value& p_max = member_or(parent, "max_delegation_depth", kZero);
  const Value& c_max = member_or(child, "max_delegation_depth", kZero);
  const Value& p_depth = member_or(parent, "delegation_depth", kZero);
  const Value& c_depth = member_or(child, "delegation_depth", kZero);
  for (const Value* v : {&p_max, &c_max, &p_depth, &c_depth}) {
    if (!int_in_range(*v, 0, 3)) return false;
  }
  const std::int64_t parent_max = *as_int64(p_max), child_max = *as_int64(c_max);
  const std::int64_t parent_depth = *as_int64(p_depth), child_depth = *as_int64(c_depth);

  // 10. Same delegate, or one delegation hop.
  const Value& p_delegate = member_or(parent, "delegate_agent", null_value());
  const Value& c_delegate = member_or(child, "delegate_agent", null_value());
  if (c_delegate == p_delegate) {
    if (child_depth != parent_depth) return false;
    if (need(child, "request_digest") != parent.at("request_digest")) return false;
  } else {
    if (!p_allowed.get_bool()) return false;
    if (parent_depth >= parent_max) return false;
    if (child_depth != parent_depth + 1) return false;
    if (!is_non_blank_text(c_delegate)) return false;
    const Value& child_agent = need(child, "agent");
    if (c_delegate == child_agent) return false;
    if (c_allowed.get_bool() || child_max != 0) return false;
    if (!allowlist.is_null() && !allowlist.is_array()) return false;
    if (allowlist.is_array() && !allowlist.get_array().empty()) {
      bool listed = false;
      for (const auto& e : allowlist.get_array()) {
        if (e.is_string() && glob_match(e.get_string(), c_delegate.get_string())) {
          listed = true;
          break;
        }
      }
      if (!listed) return false;
    }
  }

  // 11. Delegation limits never grow.
  if (child_max > parent_max) return false;
  if (c_allowed.get_bool() && !p_allowed.get_bool()) return false;

  // 12. Lifetime inside the parent's window.
  if (time_of(child, "not_before") < time_of(parent, "not_before")) return false;
  if (time_of(child, "expires_at") > time_of(parent, "expires_at")) return false;

  // 13. Same approval tier.
  const Value& p_tier = member_or(parent, "approval_tier", kZero);
  const Value& c_tier = member_or(child, "approval_tier", kZero);
  if (!int_in_range(p_tier, 0, 2) || p_tier != c_tier) return false;

  // 14. Constraints no wider.
  static const Value kEmptyObject = Object();
  const Object& pc = as_object(member_or(parent, "constraints", kEmptyObject));
  const Object& cc = as_object(member_or(child, "constraints", kEmptyObject));
  for (const auto& kv : cc) {
    bool known = false;
    for (auto k : kCapabilityConstraintKeys) known = known || kv.key() == k;
    if (!known) return false;
  }
  for (auto name : {"max_force_newtons", "max_velocity_mps"}) {
    const Value& p = member_or(pc, name, null_value());
    const Value& c = member_or(cc, name, null_value());
    if (!c.is_null() && !is_number(c)) return false;
    if (p.is_null()) continue;
    if (!is_number(p) || c.is_null()) return false;
    const auto pi = as_int64(p), ci = as_int64(c);
    if (pi && ci) {
      if (*ci > *pi) return false;
    } else if (!(*as_double(c) <= *as_double(p))) {
      return false;
    }
  }
  const Value& pz = member_or(pc, "allowed_zones", null_value());
  const Value& cz = member_or(cc, "allowed_zones", null_value());
  if (!cz.is_null() && !cz.is_array()) return false;
  if (!pz.is_null()) {
    if (!pz.is_array() || cz.is_null()) return false;
    for (const auto& z : cz.get_array()) {
      if (!z.is_string()) return false;
      bool inside = false;
      for (const auto& p : pz.get_array()) {
        if (p.is_string() && within_pattern(p.get_string(), z.get_string())) {
          inside = true;
          break;
        }
      }
      if (!inside) return false;
    }
  }
  return true;
}

}  // namespace

bool verify_attenuation(const Object& child, const Object& parent) noexcept {
  try {
    return verify_impl(child, parent);
  } catch (...) {
    return false;
  }
}

bool verify_attenuation(const Value& child, const Value& parent) noexcept {
  if (!child.is_object() || !parent.is_object()) return false;
  return verify_attenuation(child.get_object(), parent.get_object());
}

}  // namespace quorvanta
