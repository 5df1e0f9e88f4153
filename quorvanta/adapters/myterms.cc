#include "quorvanta/adapters/myterms.h"

#include <optional>
#include <string>
#include <utility>

#include "quorvanta/adapters/documents.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"
#include "quorvanta/policy/engine.h"

namespace quorvanta::myterms {
namespace {

using doc::absent_or_null;

[[noreturn]] void refuse(std::string_view message) { throw InvalidInput(std::string(message)); }

// A member read as text; `what` names it in the WrongType refusal.
std::string text_of(const Value& v, std::string_view what) {
  if (auto t = adapters::text_or_integer(v)) return std::move(*t);
  throw WrongType(std::string(what) + " must be a text or an integer");
}

// A member that counts only when present and not null, read as text.
std::optional<std::string> optional_text_of(const Value* v, std::string_view what) {
  if (absent_or_null(v)) return std::nullopt;
  return text_of(*v, what);
}

// `agents`, `purposes` and `obligations`: one or many, every element read
// as text. A null element is refused like any other kind without a text.
std::vector<std::string> texts_of(const Value& v, std::string_view what) {
  std::vector<std::string> out;
  const auto values = adapters::one_or_many(&v);
  out.reserve(values.size());
  for (const Value& e : values) {
    auto t = adapters::text_or_integer(e);
    if (!t) throw WrongType(std::string(what) + " must hold only texts or integers");
    out.push_back(std::move(*t));
  }
  return out;
}

// What every rule of one document shares.
struct DocumentContext {
  std::string id;
  std::string issuer;
  std::optional<std::string> target;
  Object source;
};

PolicyRule map_term(const Value& raw, std::size_t index, const DocumentContext& ctx) {
  const Object* term = raw.if_object();
  if (term == nullptr) refuse("terms entries must be objects");
  // In the order of kTermFields.
  const auto [effect_member, action, target, agents, purposes, constraints_member, obligations] =
      adapters::members_of(*term, kTermFields, "term");

  // An effect of any other kind is no effect at all: the same refusal as
  // an unknown text.
  std::string effect = "deny";
  if (!absent_or_null(effect_member)) {
    auto e = adapters::text_or_integer(*effect_member);
    if (!e) refuse("term effect must be allow or deny");
    effect = std::move(*e);
  }
  if (effect != "allow" && effect != "deny") refuse("term effect must be allow or deny");
  const bool allow = effect == "allow";

  if (absent_or_null(action)) refuse("term action is required");

  // A null target counts as absent here as well: an allow term with
  // "target": null has no target of its own and must take the document's.
  if (allow) {
    if (absent_or_null(target) && !ctx.target) refuse("allow term target must be explicit");
    if (absent_or_null(agents)) refuse("allow term agents must be explicit");
    if (absent_or_null(purposes)) refuse("allow term purposes must be explicit");
  }

  Value constraints = Object();
  if (const Value* c = constraints_member) {
    if (!c->is_object()) refuse("term constraints must be an object");
    doc::refuse_unknown_members(c->get_object(), kSupportedPolicyConstraints,
                                "unsupported term constraints: ");
    // The engine reads only a boolean here; anything else would silently
    // drop the person's requirement.
    const Value* human = find_member(c->get_object(), "requires_human_present");
    if (!absent_or_null(human) && !human->is_bool()) {
      refuse("term constraint requires_human_present must be a boolean");
    }
    constraints = *c;
  }

  std::vector<std::string> actions;
  actions.push_back(text_of(*action, "term action"));
  // The term's own target, else the document's, else (deny terms only) "*".
  std::optional<std::string> own_target = optional_text_of(target, "term target");
  std::string target_text = own_target   ? std::move(*own_target)
                            : ctx.target ? *ctx.target
                                         : std::string("*");
  std::vector<std::string> subjects =
      absent_or_null(agents) ? std::vector<std::string>{"*"} : texts_of(*agents, "term agents");
  std::vector<std::string> purpose_texts = absent_or_null(purposes)
                                               ? std::vector<std::string>{"*"}
                                               : texts_of(*purposes, "term purposes");
  std::vector<std::string> obligation_texts = absent_or_null(obligations)
                                                  ? std::vector<std::string>{}
                                                  : texts_of(*obligations, "term obligations");

  std::string policy_id;
  policy_id.reserve(ctx.id.size() + 26);
  policy_id.append(ctx.id).append("#term-").append(std::to_string(index));
  return PolicyRule(PolicyRuleInit{
      .policy_id = std::move(policy_id),
      .issuer = ctx.issuer,
      .target = std::move(target_text),
      .effect = std::move(effect),
      .actions = std::move(actions),
      .subjects = std::move(subjects),
      .purposes = std::move(purpose_texts),
      .constraints = std::move(constraints),
      .obligations = std::move(obligation_texts),
      .priority = 0,
      .source = ctx.source,
  });
}

}  // namespace

std::vector<PolicyRule> myterms_to_rules(const Value& document) {
  const Object* d = document.if_object();
  if (d == nullptr) throw WrongType("terms document must be a JSON object");
  // In the order of kDocumentFields.
  const auto [subject_member, issuer, id, target, terms, profile, version] =
      adapters::members_of(*d, kDocumentFields, "terms document");

  DocumentContext ctx;
  auto subject = optional_text_of(subject_member, "terms document subject");
  if (!subject) throw MissingField(printable(std::string_view("subject")));
  ctx.issuer = optional_text_of(issuer, "terms document issuer").value_or(*subject);
  ctx.target = optional_text_of(target, "terms document target");
  ctx.id = optional_text_of(id, "terms document id").value_or(std::string(kAnonymousId));
  if (terms != nullptr && !terms->is_array()) refuse("terms must be an array");

  const auto copied = [](const Value* v) { return v != nullptr ? *v : Value(nullptr); };
  ctx.source.reserve(4);
  ctx.source.emplace("standard", kStandard);
  ctx.source.emplace("rights_subject", std::move(*subject));
  ctx.source.emplace("profile", copied(profile));
  ctx.source.emplace("version", copied(version));

  std::vector<PolicyRule> rules;
  if (terms == nullptr) return rules;
  const Array& list = terms->get_array();
  rules.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) rules.push_back(map_term(list[i], i, ctx));
  return rules;
}

}  // namespace quorvanta::myterms
