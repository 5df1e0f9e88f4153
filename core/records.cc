/*
 * Value types for an action request, a policy rule and a decision, each checked in its constructor
 * and turned into a JSON object by to_dict. The constructors move fields out of the init struct
 * only after every check has passed, so a refused init throws InvalidInput before any member is
 * set. ActionRequest also writes its own canonical bytes for digest, which has to stay in step
 * with to_dict.
 */
#include "core/records.h"

#include <algorithm>

#include "core/canonical.h"
#include "core/errors.h"
#include "core/text.h"

namespace quorvanta {
namespace {

// Refuses any value is_blank reports; the field name opens the message, as in "agent must be a
// non-empty string".
void require_text(const std::string& value, const char* field) {
  if (is_blank(value)) throw InvalidInput(std::string(field) + " must be a non-empty string");
}

// An empty list is refused, as is a list with any blank element.
void require_texts(const std::vector<std::string>& values, const char* field) {
  if (values.empty() ||
      std::any_of(values.begin(), values.end(), [](const std::string& v) { return is_blank(v); })) {
    throw InvalidInput(std::string(field) + " must contain non-empty strings");
  }
}

Value text_value(std::string_view s) { return Value(json::string_view(s.data(), s.size())); }

Array text_array(const std::vector<std::string>& values) {
  Array out;
  out.reserve(values.size());
  for (const auto& v : values) out.emplace_back(json::string_view(v.data(), v.size()));
  return out;
}

// Appends the canonical form of a text member value.
void append_text(std::string& out, std::string_view s) { append_canonical_json(out, text_value(s)); }

}  // namespace

// Texts are checked in this order, so the first blank one names the message.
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
  // Without an issued_at the request takes the current time once, here, so later to_dict and
  // digest calls agree on it.
  issued_at_ = init.issued_at ? *init.issued_at : utc_now();
  context_ = std::move(init.context);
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

std::string ActionRequest::digest() const {
  // The canonical form of to_dict(), written directly: the member names are
  // fixed ASCII, so their canonical order is known, and the context is not
  // copied.
  std::string out;
  out.reserve(256);
  // Members are written in byte order of their names: action, agent, context, issued_at, purpose,
  // request_id, target, type, version. A member added to to_dict must be inserted here in that
  // order, or the digest no longer matches its canonical form.
  out += "{\"action\":";
  append_text(out, action_);
  out += ",\"agent\":";
  append_text(out, agent_);
  out += ",\"context\":";
  append_canonical_json(out, context_);
  // The isoformat text goes between quotes unescaped, so this holds only while it contains no
  // character that JSON escapes.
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
  // The effect must be exactly one of these two strings; case counts, so "Allow" is refused.
  if (init.effect != "allow" && init.effect != "deny") {
    throw InvalidInput("effect must be allow or deny");
  }
  // Checked before require_texts so an empty actions list gets this message rather than the
  // generic one.
  if (init.actions.empty()) throw InvalidInput("a policy rule must contain at least one action");
  require_text(init.policy_id, "policy_id");
  require_text(init.issuer, "issuer");
  require_text(init.target, "target");
  require_texts(init.actions, "actions");
  require_texts(init.subjects, "subjects");
  require_texts(init.purposes, "purposes");
  // Checked first because the get_object calls below need object values.
  if (!init.constraints.is_object() || !init.source.is_object()) {
    throw InvalidInput("constraints and source must be objects");
  }
  policy_id_ = std::move(init.policy_id);
  issuer_ = std::move(init.issuer);
  target_ = std::move(init.target);
  effect_ = std::move(init.effect);
  actions_ = std::move(init.actions);
  subjects_ = std::move(init.subjects);
  purposes_ = std::move(init.purposes);
  constraints_ = std::move(init.constraints.get_object());
  obligations_ = std::move(init.obligations);
  // value() throws std::bad_optional_access, not InvalidInput, when no priority was given.
  priority_ = init.priority.value();
  source_ = std::move(init.source.get_object());
}

Object PolicyRule::to_dict() const {
  Object o;
  o.reserve(11);
  o.emplace("policy_id", text_value(policy_id_));
  o.emplace("issuer", text_value(issuer_));
  o.emplace("target", text_value(target_));
  o.emplace("effect", text_value(effect_));
  o.emplace("actions", text_array(actions_));
  o.emplace("subjects", text_array(subjects_));
  o.emplace("purposes", text_array(purposes_));
  o.emplace("constraints", constraints_);
  o.emplace("obligations", text_array(obligations_));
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
  o.emplace("matched_policy_ids", text_array(matched_policy_ids));
  o.emplace("obligations", text_array(obligations));
  o.emplace("required_approval_tier", required_approval_tier);
  return o;
}

// Linear search with exact, case-sensitive comparison against known_obligations().
bool is_known_obligation(std::string_view name) {
  const auto& k = known_obligations();
  return std::find(k.begin(), k.end(), name) != k.end();
}

}  // namespace quorvanta
