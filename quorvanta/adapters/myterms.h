// The IEEE 7012 terms adapter: a person's machine-readable terms (the
// system's own small profile of an IEEE 7012 terms document) in,
// PolicyRules out.
//
// Reading is fail-closed: an unknown member of the document or of a term,
// an effect other than allow or deny, an unsupported constraint name and a
// value of a kind that cannot be read as text are refused, never dropped.
// Allow terms must name their target, agents and purposes explicitly; only
// deny terms fall back to the wildcard "*".
//
// Pure functions of their arguments: safe to call from any number of
// threads at once.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"

namespace quorvanta::myterms {

// Allowed members of a terms document; any other member is refused.
inline constexpr std::array<std::string_view, 7> kDocumentFields = {
    "subject", "issuer", "id", "target", "terms", "profile", "version"};
// Allowed members of a term.
inline constexpr std::array<std::string_view, 7> kTermFields = {
    "effect", "action", "target", "agents", "purposes", "constraints", "obligations"};

// The document identifier used when the document has no `id`.
inline constexpr std::string_view kAnonymousId = "myterms:anonymous";
// The `standard` written into every rule's source.
inline constexpr std::string_view kStandard = "IEEE 7012-2025 bridge";

// One rule per term, in term order. Rule i has the id "<document id>#term-<i>",
// the document's issuer (else its subject), exactly the term's one action,
// and the source {standard, rights_subject, profile, version}.
//
// Texts are read as they are and integers as their decimal digits; any
// other kind (null inside a list included) is refused with WrongType naming
// the member. A null member counts as absent, except `terms` and a term's
// `constraints`, which must then be an array and an object.
//
// Throws WrongType when `document` is not an object, MissingField when it
// has no `subject`, and InvalidInput for every other refusal (the first
// failure ends the call).
std::vector<PolicyRule> myterms_to_rules(const Value& document);

}  // namespace quorvanta::myterms
