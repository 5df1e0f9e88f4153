// Member checks for documents read from JSON: exact member sets, text
// predicates named for what they mean, integers that never accept a boolean
// or a fraction, lists of texts, optional members, time members, and the
// shared first steps of every signed document (envelope, type tag, schema
// version, issuer against an optional trusted set).
//
// The predicates never throw. The `require_*` readers throw the kind and
// message their caller gives, so each Part keeps its own wording; the kit
// only decides what counts as valid, in one place.
//
// Wording used throughout:
//  * "text": any JSON string, blanks and the empty string included;
//  * "non-blank text": a string that is not blank (empty, or Unicode white
//    space only, is blank). This is what "non-empty" means in every message
//    unless the rule explicitly accepts blanks;
//  * "non-zero-length text": a string with at least one character, blanks
//    included, for the few rules that accept blanks.
//
// Everything here is a pure function of its arguments: safe to call from
// any number of threads at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/time.h"

namespace quorvanta {

// A transparent string hash, so unordered containers keyed by std::string
// can be searched with a string_view without building a string. Not
// noexcept on purpose: libstdc++ then caches each key's hash in its node,
// so lookups and rehashes never hash a stored key again.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// A set of trusted key ids (issuers, executors, authorities, devices,
// notaries, sensors). Ordered, so whatever lists it is deterministic.
// Passed as std::optional<TrustedSet>: absent tests nothing, a given empty
// set trusts nobody.
using TrustedSet = std::set<std::string, std::less<>>;

// True when `trusted` is absent, or holds `member` as a text. A non-text
// member is never trusted by a given set.
bool trusted_or_unchecked(const std::optional<TrustedSet>& trusted, const Value* member);

// JSON values compared as values: objects regardless of member order,
// arrays element by element, numbers by exact value whatever their kind (1
// equals 1.0; 9007199254740993 does not equal 9007199254740992.0), and a
// boolean equal only to a boolean.
bool json_values_equal(const Value& a, const Value& b);
// The same, except that a boolean also equals the number of its value (true
// equals 1 and 1.0, false equals 0), at any depth: the equality of policy
// context values and of revealed redaction fields.
bool json_values_equal_booleans_as_numbers(const Value& a, const Value& b);

// A JSON array of the given texts, in order.
Array string_array(const std::vector<std::string>& items);
// True when any pattern glob-matches `text` (see glob_match).
bool matches_any(const std::vector<std::string>& patterns, std::string_view text);

// Names sorted by code point (bytewise UTF-8) and joined by ", ".
std::string join_sorted_names(std::vector<std::string> names);

namespace doc {

// ---- Predicates: never throw; a null pointer is an absent member. ----

// Absent, or present as JSON null.
inline bool absent_or_null(const Value* v) { return v == nullptr || v->is_null(); }
// A JSON string (any content).
bool is_text(const Value* v);
// A JSON string equal to `want`, byte for byte.
bool is_text_equal(const Value* v, std::string_view want);
// A JSON string that is not blank.
bool is_non_blank_text(const Value* v);
// A JSON string with at least one character (blanks accepted).
bool is_non_zero_length_text(const Value* v);
// A JSON string that is digest-shaped: "sha256:" and 64 of 0-9a-f.
bool is_digest_text(const Value* v);
// The integer value of `v` when it is an integer (never a boolean, never a
// double such as 1.0) within [lo, hi].
std::optional<std::int64_t> integer_in(const Value* v, std::int64_t lo, std::int64_t hi);
inline bool is_integer_in(const Value* v, std::int64_t lo, std::int64_t hi) {
  return integer_in(v, lo, hi).has_value();
}
// The numeric value of an integer or double (never a boolean) that is
// finite.
std::optional<double> finite_number(const Value* v);
// The numeric value of an integer or double (never a boolean) that is not
// below zero; NaN is refused, -0.0 accepted.
std::optional<double> non_negative_number(const Value* v);
inline bool is_non_negative_number(const Value* v) { return non_negative_number(v).has_value(); }

// What each element of a text list must be.
enum class TextRule { Any, NonBlank, NonZeroLength };
bool text_satisfies(const Value& v, TextRule rule);

struct TextListRule {
  TextRule elements = TextRule::NonBlank;
  // An empty array is refused when true.
  bool non_empty = false;
};
// The texts of an array whose every element satisfies the rule; nullopt
// for anything else (absent, not an array, a non-text or rule-breaking
// element, or an empty array when refused).
std::optional<std::vector<std::string>> text_list(const Value* v, TextListRule rule = {});
// The same test without building the texts.
bool is_text_list(const Value* v, TextListRule rule = {});
// The same test over texts already in hand.
bool texts_satisfy(const std::vector<std::string>& texts, TextListRule rule = {});

// Member names of `o` not among `allowed`, sorted by code point.
std::vector<std::string> unknown_members(const Object& o,
                                         std::initializer_list<std::string_view> allowed);
std::vector<std::string> unknown_members(const Object& o,
                                         std::span<const std::string_view> allowed);
// The first of `required`, in the given order, that `o` lacks.
std::optional<std::string_view> first_missing(const Object& o,
                                              std::initializer_list<std::string_view> required);
// All of `required`, in the given order, that `o` lacks.
std::vector<std::string> missing_members(const Object& o,
                                         std::initializer_list<std::string_view> required);
// True when `o` has exactly the members `names`, in any order.
bool has_exact_members(const Object& o, std::initializer_list<std::string_view> names);

// ---- Readers: throw the caller's error class and message. ----
//
// The error class is a template argument (InvalidInput unless a reader
// says otherwise): doc::require_object<PermissionDenied>(v, "...").

// One of the system's error classes, constructible from its message.
template <class E>
concept ErrorClass = std::derived_from<E, Error> && std::constructible_from<E, std::string>;

// `v` as an object, else `E` (default WrongType) with `message`. The
// result refers into `v`, so a temporary is refused at compile time.
template <ErrorClass E = WrongType>
const Object& require_object(const Value& v, std::string_view message) {
  if (!v.is_object()) throw E(std::string(message));
  return v.get_object();
}
template <ErrorClass E = WrongType>
const Object& require_object(Value&& v, std::string_view message) = delete;

// The member `name` of `o`, else `E` (default MissingField) with
// `message`. The result refers into `o`, so a temporary is refused at
// compile time.
template <ErrorClass E = MissingField>
const Value& require_member(const Object& o, std::string_view name, std::string_view message) {
  const Value* v = find_member(o, name);
  if (v == nullptr) throw E(std::string(message));
  return *v;
}
template <ErrorClass E = MissingField>
const Value& require_member(Object&& o, std::string_view name, std::string_view message) = delete;

// Refuses any member outside `allowed`: message `prefix` followed by the
// unknown names, sorted by code point and joined by ", ".
template <ErrorClass E = InvalidInput>
void refuse_unknown_members(const Object& o, std::span<const std::string_view> allowed,
                            std::string_view prefix) {
  auto unknown = unknown_members(o, allowed);
  if (!unknown.empty()) throw E(std::string(prefix) + join_sorted_names(std::move(unknown)));
}
template <ErrorClass E = InvalidInput>
void refuse_unknown_members(const Object& o, std::initializer_list<std::string_view> allowed,
                            std::string_view prefix) {
  refuse_unknown_members<E>(o, std::span<const std::string_view>(allowed.begin(), allowed.size()),
                            prefix);
}
// Refuses the first missing member of `required`: `prefix` + its name
// (MissingField unless told otherwise).
template <ErrorClass E = MissingField>
void require_members(const Object& o, std::initializer_list<std::string_view> required,
                     std::string_view prefix) {
  if (auto missing = first_missing(o, required))
    throw E(std::string(prefix) + std::string(*missing));
}

// The member as a text satisfying `rule`, else `message`. The result
// refers into `o`, so a temporary is refused at compile time.
template <ErrorClass E = InvalidInput>
const json::string& require_text(const Object& o, std::string_view name, TextRule rule,
                                 std::string_view message) {
  const Value* v = find_member(o, name);
  if (v == nullptr || !text_satisfies(*v, rule)) throw E(std::string(message));
  return v->get_string();
}
template <ErrorClass E = InvalidInput>
const json::string& require_text(Object&& o, std::string_view name, TextRule rule,
                                 std::string_view message) = delete;
// Absent or null gives nullopt; otherwise as require_text.
template <ErrorClass E = InvalidInput>
std::optional<std::string> optional_text(const Object& o, std::string_view name, TextRule rule,
                                         std::string_view message) {
  const Value* v = find_member(o, name);
  if (absent_or_null(v)) return std::nullopt;
  if (!text_satisfies(*v, rule)) throw E(std::string(message));
  return std::string(text_view(*v));
}
// The member as an integer within [lo, hi] (no boolean, no fraction).
template <ErrorClass E = InvalidInput>
std::int64_t require_integer(const Object& o, std::string_view name, std::int64_t lo,
                             std::int64_t hi, std::string_view message) {
  auto i = integer_in(find_member(o, name), lo, hi);
  if (!i) throw E(std::string(message));
  return *i;
}
// The member as a list of texts under `rule`.
template <ErrorClass E = InvalidInput>
std::vector<std::string> require_text_list(const Object& o, std::string_view name,
                                           TextListRule rule, std::string_view message) {
  auto list = text_list(find_member(o, name), rule);
  if (!list) throw E(std::string(message));
  return std::move(*list);
}
// The member read as a timestamp (the record layer's text form):
// MissingField `missing_message` when absent, WrongType when not a text,
// and parse_time's own InvalidInput messages for an unreadable text.
Instant require_time(const Object& o, std::string_view name, std::string_view missing_message);
// Absent or null gives nullopt; otherwise as require_time.
std::optional<Instant> optional_time(const Object& o, std::string_view name);

}  // namespace doc

// The shared first steps of a signed document: verify the envelope (its
// own failures propagate), then `type`, `schema_version`, and the signer
// member (e.g. "issuer", "device", "notary_kid") both against the optional
// trusted set and against the envelope's `kid`, in the order the document's
// rules give. Every refusal is InvalidInput with the configured message.
struct SignedDocumentRules {
  std::string_view type;        // e.g. "quorvanta:RevocationBundle"
  std::string_view wrong_type;  // message when `type` differs
  std::string_view schema_version = "0.1";
  std::string_view wrong_version;  // message when `schema_version` differs
  // The payload member naming the signer; empty skips both signer tests.
  std::string_view signer_member;
  std::string_view untrusted;        // message when not in the trusted set
  std::string_view signer_mismatch;  // message when it differs from `kid`
  // Trusted-set test before the `kid` comparison (true), or after (false).
  bool trust_before_kid = true;
};

// Returns a reference into `envelope` (its payload), valid while the
// envelope lives. WrongType when `envelope` is not an object.
const Object& verify_signed_document(const Value& envelope, const SignedDocumentRules& rules,
                                     const std::optional<TrustedSet>& trusted);
// The same steps for a document that carries its own content id in the
// payload member `id_member`: `id_bytes` also receives the canonical bytes
// of the payload without that member, from the signature check's single
// canonicalisation (see verify_envelope).
const Object& verify_signed_document(const Value& envelope, const SignedDocumentRules& rules,
                                     const std::optional<TrustedSet>& trusted,
                                     std::string_view id_member, std::string& id_bytes);
// The same steps; `canonical_payload` also receives the payload's canonical
// bytes, exactly the bytes the signature covered (see verify_envelope).
const Object& verify_signed_document(const Value& envelope, const SignedDocumentRules& rules,
                                     const std::optional<TrustedSet>& trusted,
                                     std::string& canonical_payload);
// The payload lives in the envelope: a temporary envelope is refused at
// compile time.
const Object& verify_signed_document(Value&& envelope, const SignedDocumentRules& rules,
                                     const std::optional<TrustedSet>& trusted) = delete;
const Object& verify_signed_document(Value&& envelope, const SignedDocumentRules& rules,
                                     const std::optional<TrustedSet>& trusted,
                                     std::string_view id_member, std::string& id_bytes) = delete;
const Object& verify_signed_document(Value&& envelope, const SignedDocumentRules& rules,
                                     const std::optional<TrustedSet>& trusted,
                                     std::string& canonical_payload) = delete;

}  // namespace quorvanta
