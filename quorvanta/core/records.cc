#include "quorvanta/core/records.h"

#include <algorithm>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {
namespace {

void require_text(std::string_view value, const char* field) {
  if (is_blank(value)) throw InvalidInput(std::string(field) + " must be a non-empty string");
}

std::string_view element_text(const std::string& s) { return s; }
std::string_view element_text(const Value& v) { return text_view(v); }

// Texts of a vector, or of a JSON array already known to hold only texts.
template <class Texts>
void require_texts(const Texts& values, const char* field) {
  if (values.empty() || std::any_of(values.begin(), values.end(),
                                    [](const auto& v) { return is_blank(element_text(v)); })) {
    throw InvalidInput(std::string(field) + " must contain non-empty strings");
  }
}

// A rule's own checks, in their order, over its fields as built (vectors)
// or as read (JSON arrays). Throws InvalidInput.
template <class Texts>
void validate_rule_fields(std::string_view effect, std::string_view policy_id,
                          std::string_view issuer, std::string_view target, const Texts& actions,
                          const Texts& subjects, const Texts& purposes, bool objects) {
  if (effect != "allow" && effect != "deny") throw InvalidInput("effect must be allow or deny");
  if (actions.empty()) throw InvalidInput("a policy rule must contain at least one action");
  require_text(policy_id, "policy_id");
  require_text(issuer, "issuer");
  require_text(target, "target");
  require_texts(actions, "actions");
  require_texts(subjects, "subjects");
  require_texts(purposes, "purposes");
  if (!objects) throw InvalidInput("constraints and source must be objects");
}

Value text_value(std::string_view s) { return Value(json::string_view(s.data(), s.size())); }

// Appends the canonical form of a text member value.
void append_text(std::string& out, std::string_view s) {
  append_canonical_json(out, text_value(s));
}

}  // namespace

ActionRequest::ActionRequest(ActionRequestInit init) {
  require_text(init.request_id, "request_id");
  require_text(init.agent, "agent");
  require_text(init.target, "target");
  require_text(init.action, "action");
  require_text(init.purpose, "purpose");
  if (!init.context.is_object()) throw InvalidInput("context must be an object");
  // An Instant is always UTC, so the offset check cannot fail here.
  request_id_ = std::move(init.request_id);
  agent_ = std::move(init.agent);
  target_ = std::move(init.target);
  action_ = std::move(init.action);
  purpose_ = std::move(init.purpose);
  issued_at_ = resolve_now(init.issued_at);
  context_ = std::move(init.context);
  // The digest binds every decision, capability and receipt to this request
  // and is read several times on each of their paths; a context that cannot
  // be canonicalised leaves it to digest() to raise.
  try {
    digest_ = compute_digest();
  } catch (const Error&) {
  }
}

const std::string& ActionRequest::digest() const {
  if (digest_.empty()) compute_digest();  // raises
  return digest_;
}

Object ActionRequest::to_dict() const {
  Object o;
  o.reserve(9);
  o.emplace("type", "quorvanta:ActionRequest");
  o.emplace("version", "0.1");
  o.emplace("request_id", text_value(request_id_));
  o.emplace("agent", text_value(agent_));
  o.emplace("target", text_value(target_));
  o.emplace("action", text_value(action_));
  o.emplace("purpose", text_value(purpose_));
  o.emplace("issued_at", isoformat(issued_at_));
  o.emplace("context", context_);
  return o;
}

std::string ActionRequest::compute_digest() const {
  // The canonical form of to_dict(), written directly: the member names are
  // fixed ASCII, so their canonical order is known, and the context is not
  // copied.
  std::string out;
  out.reserve(256);
  out += "{\"action\":";
  append_text(out, action_);
  out += ",\"agent\":";
  append_text(out, agent_);
  out += ",\"context\":";
  append_canonical_json(out, context_);
  out += ",\"issued_at\":\"";
  out += isoformat(issued_at_);
  out += "\",\"purpose\":";
  append_text(out, purpose_);
  out += ",\"request_id\":";
  append_text(out, request_id_);
  out += ",\"target\":";
  append_text(out, target_);
  out += ",\"type\":\"quorvanta:ActionRequest\",\"version\":\"0.1\"}";
  return sha256_digest_of_bytes(out);
}

PolicyRule::PolicyRule(PolicyRuleInit init) {
  validate_rule_fields(init.effect, init.policy_id, init.issuer, init.target, init.actions,
                       init.subjects, init.purposes,
                       init.constraints.is_object() && init.source.is_object());
  policy_id_ = std::move(init.policy_id);
  issuer_ = std::move(init.issuer);
  target_ = std::move(init.target);
  effect_ = std::move(init.effect);
  actions_ = std::move(init.actions);
  subjects_ = std::move(init.subjects);
  purposes_ = std::move(init.purposes);
  constraints_ = std::move(init.constraints.get_object());
  obligations_ = std::move(init.obligations);
  priority_ = init.priority.value();
  source_ = std::move(init.source.get_object());
}

namespace {

[[noreturn]] void invalid_rule(const std::string& detail) {
  throw InvalidInput("invalid policy rule: " + detail);
}

// The members of a rule object by field, found in one pass over the
// object (a bundle holds thousands of rules, so each is looked at once).
enum RuleField {
  kPolicyId,
  kIssuer,
  kTarget,
  kEffect,
  kActions,
  kSubjects,
  kPurposes,
  kConstraints,
  kObligations,
  kPriority,
  kSource,
  kRuleFields
};
constexpr std::string_view kRuleFieldNames[kRuleFields] = {
    "policy_id", "issuer",      "target",      "effect",   "actions", "subjects",
    "purposes",  "constraints", "obligations", "priority", "source"};

struct RuleMembers {
  const Value* at[kRuleFields] = {};
  const Value& operator[](RuleField f) const { return *at[f]; }
};

// The rule object's members, with every required one present (the first
// missing one in field order is named).
RuleMembers rule_members(const Value& value) {
  const Object* o = value.if_object();
  if (o == nullptr) throw InvalidInput("each policy rule must be an object");
  RuleMembers m;
  for (const auto& kv : *o) {
    const std::string_view k = text_view(kv.key());
    for (int f = 0; f < kRuleFields; ++f) {
      if (k == kRuleFieldNames[f]) {
        m.at[f] = &kv.value();
        break;
      }
    }
  }
  for (int f = kPolicyId; f <= kActions; ++f) {
    if (m.at[f] == nullptr) invalid_rule(printable(kRuleFieldNames[f]));
  }
  return m;
}

// The JSON kinds of the members, in field order, taken as they stand.
void check_rule_kinds(const RuleMembers& m) {
  for (int f = kPolicyId; f <= kEffect; ++f) {
    if (!m.at[f]->is_string()) invalid_rule(std::string(kRuleFieldNames[f]) + " must be a string");
  }
  auto texts = [&](RuleField f) {
    if (m.at[f] != nullptr && !doc::is_text_list(m.at[f], {.elements = doc::TextRule::Any}))
      invalid_rule(std::string(kRuleFieldNames[f]) + " must be an array of strings");
  };
  auto object = [&](RuleField f) {
    if (m.at[f] != nullptr && !m.at[f]->is_object())
      invalid_rule(std::string(kRuleFieldNames[f]) + " must be an object");
  };
  texts(kActions);
  texts(kSubjects);
  texts(kPurposes);
  object(kConstraints);
  texts(kObligations);
  // An integer as it stands: never a boolean, never 1.0, and within int64.
  if (m.at[kPriority] != nullptr && !m.at[kPriority]->is_int64()) {
    invalid_rule("priority must be an integer");
  }
  object(kSource);
}

std::string rule_text(const RuleMembers& m, RuleField f) { return std::string(element_text(m[f])); }

// A member already known to be an array of texts; absent gives ["*"] when
// asked, else nothing.
std::vector<std::string> rule_texts(const RuleMembers& m, RuleField f, bool star_when_absent) {
  std::vector<std::string> out;
  if (m.at[f] == nullptr) {
    if (star_when_absent) out.emplace_back("*");
    return out;
  }
  const Array& a = m[f].get_array();
  out.reserve(a.size());
  for (const auto& e : a) out.emplace_back(element_text(e));
  return out;
}

Value rule_object(const RuleMembers& m, RuleField f) {
  return m.at[f] == nullptr ? Value(Object()) : m[f];
}

}  // namespace

PolicyRule PolicyRule::from_dict(const Value& value) {
  const RuleMembers m = rule_members(value);
  check_rule_kinds(m);
  PolicyRuleInit init{
      .policy_id = rule_text(m, kPolicyId),
      .issuer = rule_text(m, kIssuer),
      .target = rule_text(m, kTarget),
      .effect = rule_text(m, kEffect),
      .actions = rule_texts(m, kActions, false),
      .subjects = rule_texts(m, kSubjects, true),
      .purposes = rule_texts(m, kPurposes, true),
      .constraints = rule_object(m, kConstraints),
      .obligations = rule_texts(m, kObligations, false),
  };
  if (m.at[kPriority] != nullptr) init.priority = m[kPriority].get_int64();
  init.source = rule_object(m, kSource);
  try {
    return PolicyRule(std::move(init));
  } catch (const InvalidInput& e) {
    invalid_rule(e.what());
  }
}

void PolicyRule::check_dict(const Value& value) {
  const RuleMembers m = rule_members(value);
  check_rule_kinds(m);
  static const Array kStar{"*"};
  auto texts = [&](RuleField f) -> const Array& {
    return m.at[f] == nullptr ? kStar : m[f].get_array();
  };
  try {
    validate_rule_fields(element_text(m[kEffect]), element_text(m[kPolicyId]),
                         element_text(m[kIssuer]), element_text(m[kTarget]),
                         m[kActions].get_array(), texts(kSubjects), texts(kPurposes), true);
  } catch (const InvalidInput& e) {
    invalid_rule(e.what());
  }
}

Object PolicyRule::to_dict() const {
  Object o;
  o.reserve(11);
  o.emplace("policy_id", text_value(policy_id_));
  o.emplace("issuer", text_value(issuer_));
  o.emplace("target", text_value(target_));
  o.emplace("effect", text_value(effect_));
  o.emplace("actions", string_array(actions_));
  o.emplace("subjects", string_array(subjects_));
  o.emplace("purposes", string_array(purposes_));
  o.emplace("constraints", constraints_);
  o.emplace("obligations", string_array(obligations_));
  o.emplace("priority", priority_);
  o.emplace("source", source_);
  return o;
}

Object Decision::to_dict() const {
  Object o;
  o.reserve(7);
  o.emplace("allowed", allowed);
  o.emplace("reason", text_value(reason));
  o.emplace("request_digest", text_value(request_digest));
  o.emplace("policy_digest", text_value(policy_digest));
  o.emplace("matched_policy_ids", string_array(matched_policy_ids));
  o.emplace("obligations", string_array(obligations));
  o.emplace("required_approval_tier", required_approval_tier);
  return o;
}

bool is_known_obligation(std::string_view name) {
  const auto& k = known_obligations();
  return std::find(k.begin(), k.end(), name) != k.end();
}

}  // namespace quorvanta
