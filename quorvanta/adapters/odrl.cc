/*
 * Reads ODRL policy documents into PolicyRule and ForbiddenCombination values, and writes rules
 * and combinations back out as one ODRL document. Reading runs from policy to statements to
 * constraints and duties, and each level first passes refuse_unknown_fields; any value that has no
 * mapping throws InvalidInput through refuse. The profile flag is computed once per policy and
 * carried in PolicyContext along with the policy uid, the default issuer and the source record,
 * and it gates the physical-safety terms and the combination member. Writing goes the other way:
 * rules_to_odrl splits rules by effect and maps each one through statement_to_odrl and
 * constraints_to_odrl, and adds combinations through combination_to_odrl.
 */
#include "quorvanta/adapters/odrl.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "quorvanta/adapters/documents.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta::odrl {
namespace {

// Policy uid used when neither uid nor @id yields an identifier, so every rule id then starts with
// this text.
constexpr std::string_view kAnonymousPolicy = "odrl:anonymous";
// Issuer used when neither the statement nor the policy has an assigner with a non-empty
// identifier.
constexpr std::string_view kUnknownAssigner = "odrl:unknown-assigner";
// A combination without a usable uid gets this prefix plus its zero-based position, e.g. the third
// entry becomes "odrl:prohibited-combination:2".
constexpr std::string_view kCombinationIdPrefix = "odrl:prohibited-combination:";
// Stored as the "standard" member of the source record that every read rule carries.
constexpr std::string_view kStandard = "W3C ODRL 2.2";
constexpr std::string_view kCombinationsMember = "qv:prohibitedCombination";

// The common-vocabulary actions whose meaning has a different name here.
constexpr std::string_view kOdrlRead = "http://www.w3.org/ns/odrl/2/read";
constexpr std::string_view kOdrlUse = "http://www.w3.org/ns/odrl/2/use";
constexpr std::string_view kOdrlReproduce = "http://www.w3.org/ns/odrl/2/reproduce";

// Marked noreturn so that non-void helpers such as purpose_text can end with a call to it.
[[noreturn]] void refuse(std::string message) { throw InvalidInput(std::move(message)); }

// Builds e.g. "qv:prohibitedCombination requires the Quorvanta profile " followed by the profile
// IRI.
std::string profile_message(std::string_view what) {
  std::string m;
  m.append(what).append(" requires the Quorvanta profile ").append(kQvpProfileIri);
  return m;
}

using doc::absent_or_null;
// Member checks ("unsupported <label> fields: <names>") and one-or-many
// reading, shared with the other adapters.
using adapters::one_or_many;
using adapters::refuse_unknown_fields;

// A string is its own identifier; an object gives its first non-empty member
// of uid and @id, else its member id, when that value is a string. Anything
// else yields no identifier.
std::optional<std::string_view> identifier(const Value* v) {
  // An absent member (null pointer) has no identifier.
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return std::string_view(v->get_string());
  if (!v->is_object()) return std::nullopt;
  const Object& o = v->get_object();
  const Value* chosen = nullptr;
  // A uid that is present but empty-valued is skipped, so @id wins; a non-empty uid that is not a
  // string is still chosen and then yields nothing, e.g. {"uid": 5, "id": "x"} gives no
  // identifier.
  for (std::string_view name : {"uid", "@id"}) {
    const Value* c = find_member(o, name);
    if (c != nullptr && !is_empty_value(*c)) {
      chosen = c;
      break;
    }
  }
  // "id" is consulted only when neither uid nor @id is non-empty, and it is taken even when empty.
  if (chosen == nullptr) chosen = find_member(o, "id");
  if (chosen != nullptr && chosen->is_string()) return std::string_view(chosen->get_string());
  return std::nullopt;
}

// The identifier, where an empty one counts as none: the members whose
// default stands in for a missing identifier (assigners, the operator, a
// combination's uid) take their default for the empty text too.
std::optional<std::string_view> non_empty_identifier(const Value* v) {
  auto id = identifier(v);
  // Example: an assigner of "" becomes nullopt, so the caller's value_or default applies.
  if (id && id->empty()) return std::nullopt;
  return id;
}

std::string_view last_segment(std::string_view s) {
  auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// Statement and duty actions: aliases for the common vocabulary, else the
// text after the last "/". No identifier maps to "*"; the callers refuse it.
std::string map_action(const std::optional<std::string_view>& id) {
  if (!id) return "*";
  std::string_view a = *id;
  // Both the full IRI and the bare word map, e.g. "read" and ".../2/read" both become "observe".
  if (a == kOdrlRead || a == "read") return "observe";
  if (a == kOdrlUse) return "use";
  if (a == kOdrlReproduce || a == "reproduce") return "record";
  return std::string(last_segment(a));
}

constexpr std::string_view kNotAnObject = "ODRL policy must be a JSON object";

// Steps shared by both readers: the member check and the profile flag.
bool check_policy_and_profile(const Object& policy) {
  // Unknown members throw before the profile is looked at; the flag is true only for a string
  // exactly equal to kQvpProfileIri.
  refuse_unknown_fields(policy, kPolicyFields, "ODRL policy");
  const Value* profile = find_member(policy, "profile");
  return profile != nullptr && profile->is_string() && profile->get_string() == kQvpProfileIri;
}

// ---------------------------------------------------------------------------
// Constraints

enum class Term { kNone, kForce, kVelocity, kZones, kTier };

// Receives only the text after the last "/" of the leftOperand, so it is compared as a bare name.
Term extension_term(std::string_view left) {
  if (left == "maxForceNewtons") return Term::kForce;
  if (left == "maxVelocityMps") return Term::kVelocity;
  if (left == "allowedZones") return Term::kZones;
  if (left == "minApprovalTier") return Term::kTier;
  return Term::kNone;
}

// Integers become decimal text, e.g. 42 becomes "42".
std::string purpose_text(const Value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  // A fraction, a boolean, null or a structure has no agreed text form as a
  // purpose; guessing one could silently change what the rule covers.
  refuse("ODRL purpose values must be strings or integers");
}

// Collects the results of every constraint in one statement; required_context is folded into
// constraints afterwards by map_statement.
struct StatementConstraints {
  std::vector<std::string> purposes;
  Object constraints;
  Object required_context;
};

// Cases are tried in order: purpose, dateTime bounds, profile terms, then any other operand with
// "eq" as required context; anything left is refused.
void map_constraint(const Value& raw, bool allow_qvp, StatementConstraints& out) {
  if (!raw.is_object()) refuse("ODRL constraints must be objects");
  const Object& c = raw.get_object();
  refuse_unknown_fields(c, kConstraintFields, "ODRL constraint");

  // A missing leftOperand becomes "", which no case accepts, so it ends in the "<missing>"
  // refusal.
  std::string_view left = last_segment(identifier(find_member(c, "leftOperand")).value_or(""));
  // An operator without identifier (absent, null, no usable id) or with an
  // empty one is "eq".
  std::string_view op =
      last_segment(non_empty_identifier(find_member(c, "operator")).value_or("eq"));
  const Value* right = find_member(c, "rightOperand");
  // Every constraint kind needs a rightOperand, even ones that are refused later.
  if (absent_or_null(right)) refuse("ODRL constraint rightOperand is required");

  if (left == "purpose" && (op == "eq" || op == "isA")) {
    // An empty list must be refused here, because it would add no purposes and map_statement would
    // then fall back to "*", meaning any purpose.
    if (right->is_array() && right->get_array().empty()) {
      refuse("ODRL constraint rightOperand is required");
    }
    // Purpose constraints accumulate, so two of them give the union of their values.
    for (const Value& p : one_or_many(right)) out.purposes.push_back(purpose_text(p));
    return;
  }
  if (left == "dateTime" && (op == "lt" || op == "lteq")) {
    // lt and lteq both land on not_after, and a later upper bound overwrites an earlier one;
    // writing emits "lt".
    out.constraints["not_after"] = *right;
    return;
  }
  if (left == "dateTime" && (op == "gt" || op == "gteq")) {
    out.constraints["not_before"] = *right;
    return;
  }
  // Looked up before the profile check, so a known term in a document without the profile gets the
  // profile message rather than "unsupported".
  const Term term = extension_term(left);
  if (allow_qvp) {
    switch (term) {
      case Term::kForce:
        // An unsupported operator breaks out of the switch and reaches the refusal below.
        if (op != "eq" && op != "lteq") break;
        if (!doc::is_non_negative_number(right)) {
          refuse("ODRL qv:maxForceNewtons must be a non-negative number");
        }
        out.constraints["max_force_newtons"] = *right;
        return;
      case Term::kVelocity:
        if (op != "eq" && op != "lteq") break;
        if (!doc::is_non_negative_number(right)) {
          refuse("ODRL qv:maxVelocityMps must be a non-negative number");
        }
        out.constraints["max_velocity_mps"] = *right;
        return;
      case Term::kZones: {
        if (op != "eq") break;
        // A single string counts as a one-element list.
        auto zones = one_or_many(right);
        if (zones.empty() || !std::all_of(zones.begin(), zones.end(),
                                          [](const Value& z) { return is_non_blank_text(z); })) {
          refuse("ODRL qv:allowedZones must be a non-empty list of strings");
        }
        out.constraints["allowed_zones"] = Array(zones.begin(), zones.end());
        return;
      }
      case Term::kTier: {
        if (op != "eq") break;
        // Only integers 0, 1 and 2 pass; e.g. 3 or 1.0 is refused.
        if (!right->is_int64() || right->get_int64() < 0 || right->get_int64() > 2) {
          refuse("ODRL qv:minApprovalTier must be an integer between 0 and 2");
        }
        out.constraints["min_approval_tier"] = *right;
        return;
      }
      case Term::kNone:
        break;
    }
  }
  // Reached for a profile term either without the profile or with an operator the term does not
  // take.
  if (term != Term::kNone) {
    std::string what = "ODRL constraint qv:";
    what.append(left);
    refuse(profile_message(what));
  }
  // Any other named operand compared with "eq" becomes a required-context entry; a repeated
  // leftOperand keeps the last value.
  if (!left.empty() && op == "eq") {
    out.required_context[left] = *right;
    return;
  }
  std::string m = "unsupported ODRL constraint: ";
  // Produces e.g. "unsupported ODRL constraint: spatial neq".
  m.append(left.empty() ? std::string_view("<missing>") : left).append(" ").append(op);
  refuse(std::move(m));
}

// ---------------------------------------------------------------------------
// Statements

struct PolicyContext {
  // Basis of every rule id produced from this policy.
  std::string uid;
  std::string default_issuer;
  // Copied into every rule read from the policy.
  Value source;
  bool allow_qvp = false;
};

// property is "permission" or "prohibition"; index is the statement's position within that
// property's list.
PolicyRule map_statement(const Value& raw, std::string_view property, std::size_t index,
                         const PolicyContext& ctx) {
  if (!raw.is_object()) {
    refuse("ODRL " + std::string(property) + " statements must be objects");
  }
  const Object& s = raw.get_object();
  refuse_unknown_fields(s, kStatementFields, "ODRL " + std::string(property));

  auto target = identifier(find_member(s, "target"));
  // An empty target identifier is refused as well as a missing one.
  if (!target || target->empty()) refuse("ODRL target must contain an identifier");

  // A statement's own assigner overrides ctx.default_issuer.
  auto issuer = non_empty_identifier(find_member(s, "assigner"));

  const Value* assignee = find_member(s, "assignee");
  // Absence is refused so that a wildcard can only come from an explicit "*" assignee.
  if (absent_or_null(assignee)) {
    refuse("ODRL assignee must be explicit; use '*' intentionally for a wildcard");
  }
  std::vector<std::string> subjects;
  for (const Value& a : one_or_many(assignee)) {
    auto id = identifier(&a);
    if (!id || id->empty()) refuse("ODRL assignee must contain an identifier");
    subjects.emplace_back(*id);
  }

  std::vector<std::string> actions;
  // A missing action member yields no entries and is refused after the loop.
  for (const Value& a : one_or_many(find_member(s, "action"))) {
    auto id = identifier(&a);
    if (!id) refuse("ODRL action must contain an identifier");
    actions.push_back(map_action(id));
  }
  if (actions.empty()) refuse("ODRL action is required");

  StatementConstraints sc;
  for (const Value& c : one_or_many(find_member(s, "constraint"))) {
    map_constraint(c, ctx.allow_qvp, sc);
  }
  // A statement without a purpose constraint applies to any purpose.
  if (sc.purposes.empty()) sc.purposes.emplace_back("*");
  // The required_context key is only added when at least one generic "eq" constraint was read.
  if (!sc.required_context.empty()) {
    sc.constraints["required_context"] = std::move(sc.required_context);
  }

  std::vector<std::string> obligations;
  for (const Value& d : one_or_many(find_member(s, "duty"))) {
    if (!d.is_object()) refuse("ODRL duties must be objects");
    const Object& duty = d.get_object();
    refuse_unknown_fields(duty, kDutyFields, "ODRL duty");
    const Value* action = find_member(duty, "action");
    if (absent_or_null(action)) refuse("ODRL duty action is required");
    // An action with no identifier maps to "*", which must then pass the known-obligation check
    // like any other name.
    std::string mapped = map_action(identifier(action));
    if (!is_known_obligation(mapped)) refuse("unsupported ODRL duty action: " + mapped);
    obligations.push_back(std::move(mapped));
  }

  // Example: uid "urn:p" with the second prohibition gives "urn:p#prohibition-1".
  std::string policy_id = ctx.uid;
  policy_id.append("#").append(property).append("-").append(std::to_string(index));
  // The effect comes only from the property name, and every read rule gets priority 0.
  return PolicyRule(PolicyRuleInit{
      .policy_id = std::move(policy_id),
      .issuer = issuer ? std::string(*issuer) : ctx.default_issuer,
      .target = std::string(*target),
      .effect = property == "permission" ? "allow" : "deny",
      .actions = std::move(actions),
      .subjects = std::move(subjects),
      .purposes = std::move(sc.purposes),
      .constraints = std::move(sc.constraints),
      .obligations = std::move(obligations),
      .priority = 0,
      .source = ctx.source,
  });
}

// ---------------------------------------------------------------------------
// Combinations

// The (action, target) pair of a pattern or trigger object.
ActionTargetPattern pattern_pair(const Object& p, std::string_view label,
                                 std::string_view missing_message) {
  // label is used in the unknown-field message, e.g. "combination trigger".
  refuse_unknown_fields(p, kPatternFields, label);
  auto action = identifier(find_member(p, "action"));
  auto target = identifier(find_member(p, "target"));
  if (!action || action->empty() || !target || target->empty())
    refuse(std::string(missing_message));
  // Action and target are kept as raw identifiers, not passed through map_action as statement
  // actions are.
  return ActionTargetPattern{std::string(*action), std::string(*target)};
}

ForbiddenCombination map_combination(const Value& raw, std::size_t index) {
  if (!raw.is_object()) refuse("qv:prohibitedCombination entries must be objects");
  const Object& c = raw.get_object();
  refuse_unknown_fields(c, kCombinationFields, kCombinationsMember);

  // A missing or empty uid leads to the generated id built from index.
  auto uid = non_empty_identifier(find_member(c, "uid"));
  std::string id =
      uid ? std::string(*uid) : std::string(kCombinationIdPrefix) + std::to_string(index);

  const Value* patterns = find_member(c, "patterns");
  // Unlike the one-or-many members, patterns must be a real array; a single object is refused.
  if (patterns == nullptr || !patterns->is_array() || patterns->get_array().empty()) {
    refuse("qv:prohibitedCombination patterns must be a non-empty list");
  }
  std::vector<ActionTargetPattern> pairs;
  pairs.reserve(patterns->get_array().size());
  for (const Value& p : patterns->get_array()) {
    if (!p.is_object()) refuse("combination patterns must be objects");
    pairs.push_back(pattern_pair(p.get_object(), "combination pattern",
                                 "combination pattern requires action and target"));
  }

  std::optional<Int> window;
  const Value* w = find_member(c, "windowSeconds");
  if (!absent_or_null(w)) {
    if (w->is_uint64()) {
      // Beyond every representable time span: the window covers everything.
      window = Int(std::numeric_limits<std::int64_t>::max());
    } else if (w->is_int64() && w->get_int64() >= 1) {
      window = Int(w->get_int64());
    } else {
      refuse("windowSeconds must be a positive integer or null");
    }
  }

  std::optional<ActionTargetPattern> trigger;
  const Value* t = find_member(c, "trigger");
  // The trigger is optional; absent or null leaves it unset.
  if (!absent_or_null(t)) {
    if (!t->is_object()) refuse("combination trigger must be an object");
    trigger = pattern_pair(t->get_object(), "combination trigger",
                           "combination trigger requires action and target");
  }
  return ForbiddenCombination(ForbiddenCombinationInit{
      .combination_id = std::move(id),
      .patterns = std::move(pairs),
      .window_seconds = window,
      .trigger = std::move(trigger),
  });
}

// ---------------------------------------------------------------------------
// Writing

Object constraint_object(std::string_view left, std::string_view op, const Value& right) {
  Object o;
  o.reserve(3);
  o.emplace("leftOperand", left);
  o.emplace("operator", op);
  o.emplace("rightOperand", right);
  return o;
}

Array constraints_to_odrl(const PolicyRule& rule) {
  Array out;
  const auto& purposes = rule.purposes();
  // A lone "*" is what reading produces when there is no purpose constraint, so it is left out and
  // reads back the same.
  if (!(purposes.size() == 1 && purposes[0] == "*")) {
    Array p;
    p.reserve(purposes.size());
    for (const auto& s : purposes) p.emplace_back(s);
    // Purposes are always written as an array under "eq", even a single one.
    out.emplace_back(constraint_object("purpose", "eq", p));
  }
  // Numeric limits are written with "eq" although reading also accepts "lteq"; date bounds use the
  // strict gt and lt forms.
  for (const auto& kv : rule.constraints()) {
    std::string_view key = kv.key();
    const Value& v = kv.value();
    if (key == "max_force_newtons") {
      out.emplace_back(constraint_object("maxForceNewtons", "eq", v));
    } else if (key == "max_velocity_mps") {
      out.emplace_back(constraint_object("maxVelocityMps", "eq", v));
    } else if (key == "allowed_zones") {
      out.emplace_back(constraint_object("allowedZones", "eq", v));
    } else if (key == "min_approval_tier") {
      out.emplace_back(constraint_object("minApprovalTier", "eq", v));
    } else if (key == "not_before") {
      out.emplace_back(constraint_object("dateTime", "gt", v));
    } else if (key == "not_after") {
      out.emplace_back(constraint_object("dateTime", "lt", v));
    } else if (key == "required_context" && v.is_object()) {
      for (const auto& entry : v.get_object()) {
        out.emplace_back(constraint_object(entry.key(), "eq", entry.value()));
      }
    } else {
      refuse("cannot serialize unknown Quorvanta constraint: " + std::string(key));
    }
  }
  return out;
}

// Only target, assignee, action, constraint and duty are written; the rule's issuer, id, priority
// and source are not.
Object statement_to_odrl(const PolicyRule& rule) {
  Object s;
  s.reserve(5);
  s.emplace("target", rule.target());
  s.emplace("assignee", string_array(rule.subjects()));
  s.emplace("action", string_array(rule.actions()));
  Array constraints = constraints_to_odrl(rule);
  if (!constraints.empty()) s.emplace("constraint", std::move(constraints));
  if (!rule.obligations().empty()) {
    Array duties;
    duties.reserve(rule.obligations().size());
    for (const auto& o : rule.obligations()) {
      // Obligations are checked again here, so a rule built outside the reader can still be
      // refused.
      if (!is_known_obligation(o)) refuse("cannot serialize unknown obligation: " + o);
      Object d;
      d.emplace("action", o);
      duties.emplace_back(std::move(d));
    }
    s.emplace("duty", std::move(duties));
  }
  return s;
}

Object pair_object(const ActionTargetPattern& p) {
  Object o;
  o.reserve(2);
  o.emplace("action", p.action);
  o.emplace("target", p.target);
  return o;
}

// windowSeconds and trigger are written only when set.
Object combination_to_odrl(const ForbiddenCombination& fc) {
  Object o;
  o.reserve(4);
  o.emplace("uid", fc.combination_id());
  Array patterns;
  patterns.reserve(fc.patterns().size());
  for (const auto& p : fc.patterns()) patterns.emplace_back(pair_object(p));
  o.emplace("patterns", std::move(patterns));
  if (fc.window_seconds()) o.emplace("windowSeconds", *fc.window_seconds());
  if (fc.trigger()) o.emplace("trigger", pair_object(*fc.trigger()));
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<PolicyRule> odrl_to_rules(const Value& policy) {
  // require_object produces the error for a non-object, using kNotAnObject as its message.
  return odrl_to_rules(doc::require_object(policy, kNotAnObject));
}

std::vector<PolicyRule> odrl_to_rules(const Object& policy) {
  PolicyContext ctx;
  // A combination member without the profile is refused here too, although this reader does not
  // map combinations.
  ctx.allow_qvp = check_policy_and_profile(policy);
  if (!absent_or_null(find_member(policy, kCombinationsMember)) && !ctx.allow_qvp) {
    refuse(profile_message(kCombinationsMember));
  }

  // An empty-valued uid falls back to @id; e.g. uid "" with @id "urn:x" gives "urn:x", and with
  // neither present the policy is kAnonymousPolicy.
  const Value* uid = find_member(policy, "uid");
  const Value* chosen =
      (uid != nullptr && !is_empty_value(*uid)) ? uid : find_member(policy, "@id");
  // A non-empty uid that is not a string yields no identifier, so the anonymous uid is used.
  ctx.uid = std::string(identifier(chosen).value_or(kAnonymousPolicy));
  ctx.default_issuer =
      std::string(non_empty_identifier(find_member(policy, "assigner")).value_or(kUnknownAssigner));

  Object source;
  source.reserve(2);
  source.emplace("standard", kStandard);
  const Value* profile = find_member(policy, "profile");
  // The profile is recorded as given, whatever its value, and as null when absent.
  source.emplace("profile", profile != nullptr ? *profile : Value(nullptr));
  ctx.source = std::move(source);

  std::vector<PolicyRule> rules;
  // Permissions come before prohibitions, and indexes restart at 0 for each property.
  for (std::string_view property : {"permission", "prohibition"}) {
    auto statements = one_or_many(find_member(policy, property));
    rules.reserve(rules.size() + statements.size());
    for (std::size_t i = 0; i < statements.size(); ++i) {
      rules.push_back(map_statement(statements[i], property, i, ctx));
    }
  }
  return rules;
}

std::vector<ForbiddenCombination> odrl_forbidden_combinations(const Value& policy) {
  return odrl_forbidden_combinations(doc::require_object(policy, kNotAnObject));
}

std::vector<ForbiddenCombination> odrl_forbidden_combinations(const Object& policy) {
  const bool allow_qvp = check_policy_and_profile(policy);
  // One-or-many, so a single combination object is read as one entry.
  auto entries = one_or_many(find_member(policy, kCombinationsMember));
  if (!entries.empty() && !allow_qvp) refuse(profile_message(kCombinationsMember));
  std::vector<ForbiddenCombination> out;
  out.reserve(entries.size());
  // The position i feeds the generated id of entries without a uid.
  for (std::size_t i = 0; i < entries.size(); ++i) out.push_back(map_combination(entries[i], i));
  return out;
}

SequencePolicy odrl_to_sequence_policy(const Value& policy) {
  // Both overloads wrap the same reader; the Value form first goes through the object check.
  return SequencePolicy(odrl_forbidden_combinations(policy));
}

SequencePolicy odrl_to_sequence_policy(const Object& policy) {
  return SequencePolicy(odrl_forbidden_combinations(policy));
}

Object rules_to_odrl(const std::vector<PolicyRule>& rules, std::string_view policy_uid,
                     std::string_view assigner, const RulesToOdrlOptions& options) {
  // Both identifiers are checked before any rule is serialised.
  if (is_blank(policy_uid)) refuse("policy_uid must be a non-empty string");
  if (is_blank(assigner)) refuse("assigner must be a non-empty string");

  Array permissions, prohibitions;
  for (const PolicyRule& rule : rules) {
    (rule.is_allow() ? permissions : prohibitions).emplace_back(statement_to_odrl(rule));
  }

  Object doc;
  doc.reserve(8);
  doc.emplace("@context", kNamespaceIri);
  doc.emplace("@type", "Offer");
  doc.emplace("uid", policy_uid);
  // The readers accept profile terms and combinations only under kQvpProfileIri, so a different
  // profile here makes such output unreadable by them.
  doc.emplace("profile", options.profile);
  doc.emplace("assigner", assigner);
  if (!permissions.empty()) doc.emplace("permission", std::move(permissions));
  if (!prohibitions.empty()) doc.emplace("prohibition", std::move(prohibitions));
  if (!options.forbidden_combinations.empty()) {
    Array combos;
    combos.reserve(options.forbidden_combinations.size());
    for (const ForbiddenCombination& fc : options.forbidden_combinations) {
      combos.emplace_back(combination_to_odrl(fc));
    }
    doc.emplace(kCombinationsMember, std::move(combos));
  }
  return doc;
}

}  // namespace quorvanta::odrl
