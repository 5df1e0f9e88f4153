/*
 * Helpers that read and check members of parsed JSON objects, plus the check of a signed document.
 * The doc functions come in two layers: predicates such as integer_in, text_list and first_missing
 * return a value or nullopt, and the require_ and optional_ wrappers turn a refusal into an
 * exception through fail, with the Kind and message the caller passes. verify_signed_document
 * builds on verify_envelope, then compares the payload's type and schema version. When the rules
 * name a signer member, it also checks that member against the trusted set and the envelope kid.
 */
#include "core/document.h"

#include <algorithm>
#include <cmath>

#include "core/canonical.h"
#include "core/envelope.h"
#include "core/text.h"

namespace quorvanta {

// With no trusted set every member passes, even an absent one. With a set, the member must be a
// text found in it, so a missing or non-text signer is refused.
bool trusted_or_unchecked(const std::optional<TrustedSet>& trusted, const Value* member) {
  if (!trusted) return true;
  if (member == nullptr || !member->is_string()) return false;
  const auto& s = member->get_string();
  return trusted->find(std::string_view(s.data(), s.size())) != trusted->end();
}

Array string_array(const std::vector<std::string>& items) {
  Array out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(json::string_view(s.data(), s.size()));
  return out;
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns) {
    if (glob_match(p, text)) return true;
  }
  return false;
}

// Takes the vector by value, so the sort leaves the caller's copy alone; {"zeta","alpha"} gives
// "alpha, zeta", and an empty vector gives an empty string.
std::string join_sorted_names(std::vector<std::string> names) {
  // std::string compares bytes as unsigned char: bytewise UTF-8 order is
  // code-point order.
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

namespace doc {

namespace {
std::string_view view(const json::string& s) { return {s.data(), s.size()}; }
}  // namespace

bool is_text(const Value* v) { return v != nullptr && v->is_string(); }

bool is_non_empty_text(const Value* v) { return is_text(v) && !v->get_string().empty(); }

bool is_non_blank_text(const Value* v) { return is_text(v) && !is_blank(view(v->get_string())); }

bool is_digest_text(const Value* v) { return is_text(v) && is_digest_shaped(view(v->get_string())); }

// Only values of the int64 kind pass; doubles, even whole ones such as 3.0, are refused, as are
// values of the uint64 kind. Bounds are inclusive: with lo 0 and hi 10, both 0 and 10 pass and 11
// yields nullopt.
std::optional<std::int64_t> integer_in(const Value* v, std::int64_t lo, std::int64_t hi) {
  if (v == nullptr) return std::nullopt;
  std::int64_t i;
  if (v->is_int64()) {
    i = v->get_int64();
  } else if (v->is_uint64()) {
    // Above INT64_MAX: larger than any int64 bound.
    return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (i < lo || i > hi) return std::nullopt;
  return i;
}

// Accepts all three numeric kinds and converts integers to double, so an integer above 2^53 may be
// rounded; NaN and infinities yield nullopt.
std::optional<double> finite_number(const Value* v) {
  if (v == nullptr) return std::nullopt;
  double d;
  if (v->is_int64()) {
    d = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    d = static_cast<double>(v->get_uint64());
  } else if (v->is_double()) {
    d = v->get_double();
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

bool text_satisfies(const Value& v, TextRule rule) {
  switch (rule) {
    case TextRule::Any:
      return is_text(&v);
    case TextRule::NonEmpty:
      return is_non_empty_text(&v);
    case TextRule::NonBlank:
      return is_non_blank_text(&v);
  }
  // Reached only for a TextRule value outside the three named ones, which is refused.
  return false;
}

// All or nothing: one element that breaks the rule discards the whole list. With non_empty set an
// empty array is refused; without it, an empty array gives an empty vector. Every rule includes
// is_text, so get_string below only ever sees strings.
std::optional<std::vector<std::string>> text_list(const Value* v, TextListRule rule) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  const auto& a = v->get_array();
  if (rule.non_empty && a.empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a.size());
  for (const auto& e : a) {
    if (!text_satisfies(e, rule.elements)) return std::nullopt;
    out.emplace_back(view(e.get_string()));
  }
  return out;
}

// Sorted so the result does not depend on the order of the object's members.
std::vector<std::string> unknown_members(const Object& o,
                                         std::initializer_list<std::string_view> allowed) {
  std::vector<std::string> out;
  for (const auto& m : o) {
    std::string_view k(m.key().data(), m.key().size());
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) out.emplace_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Reports only the first missing name in the order of `required`, which decides the message
// require_members throws; missing_members collects them all.
std::optional<std::string_view> first_missing(const Object& o,
                                              std::initializer_list<std::string_view> required) {
  for (auto name : required) {
    if (find_member(o, name) == nullptr) return name;
  }
  return std::nullopt;
}

std::vector<std::string> missing_members(const Object& o,
                                         std::initializer_list<std::string_view> required) {
  std::vector<std::string> out;
  for (auto name : required) {
    if (find_member(o, name) == nullptr) out.emplace_back(name);
  }
  return out;
}

// Equal counts plus every name present means there are no extra members, provided the names given
// are distinct.
bool has_exact_members(const Object& o, std::initializer_list<std::string_view> names) {
  if (o.size() != names.size()) return false;
  for (auto name : names) {
    if (find_member(o, name) == nullptr) return false;
  }
  return true;
}

// Never returns: each case throws, and a Kind outside the listed ones falls through to
// InvalidInput. The require_ functions below rely on this to dereference only after a passing
// check.
void fail(Kind kind, std::string message) {
  switch (kind) {
    case Kind::InvalidInput:
      throw InvalidInput(message);
    case Kind::WrongType:
      throw WrongType(message);
    case Kind::MissingField:
      throw MissingField(message);
    case Kind::PermissionDenied:
      throw PermissionDenied(message);
    case Kind::NotFound:
      throw NotFound(message);
  }
  throw InvalidInput(message);
}

const Object& require_object(const Value& v, std::string_view message, Kind kind) {
  if (!v.is_object()) fail(kind, std::string(message));
  return v.get_object();
}

void refuse_unknown_members(const Object& o, std::initializer_list<std::string_view> allowed,
                            std::string_view prefix, Kind kind) {
  auto unknown = unknown_members(o, allowed);
  if (!unknown.empty()) fail(kind, std::string(prefix) + join_sorted_names(std::move(unknown)));
}

void require_members(const Object& o, std::initializer_list<std::string_view> required,
                     std::string_view prefix, Kind kind) {
  if (auto missing = first_missing(o, required)) fail(kind, std::string(prefix) + std::string(*missing));
}

// The returned reference points into `o` and is valid only as long as that object lives.
const json::string& require_text(const Object& o, std::string_view name, TextRule rule,
                                 std::string_view message, Kind kind) {
  const Value* v = find_member(o, name);
  if (v == nullptr || !text_satisfies(*v, rule)) fail(kind, std::string(message));
  return v->get_string();
}

// Unlike require_text, copies the text out. When absent_or_null holds, returns nullopt without
// applying the rule; a present member that breaks the rule still fails.
std::optional<std::string> optional_text(const Object& o, std::string_view name, TextRule rule,
                                         std::string_view message, Kind kind) {
  const Value* v = find_member(o, name);
  if (absent_or_null(v)) return std::nullopt;
  if (!text_satisfies(*v, rule)) fail(kind, std::string(message));
  return std::string(view(v->get_string()));
}

std::int64_t require_integer(const Object& o, std::string_view name, std::int64_t lo,
                             std::int64_t hi, std::string_view message, Kind kind) {
  auto i = integer_in(find_member(o, name), lo, hi);
  if (!i) fail(kind, std::string(message));
  return *i;
}

std::vector<std::string> require_text_list(const Object& o, std::string_view name,
                                           TextListRule rule, std::string_view message,
                                           Kind kind) {
  auto list = text_list(find_member(o, name), rule);
  if (!list) fail(kind, std::string(message));
  return std::move(*list);
}

// An absent member throws MissingField with the caller's message; a present one of any kind is
// handed to parse_time, whose own errors then apply.
Instant require_time(const Object& o, std::string_view name, std::string_view missing_message) {
  const Value* v = find_member(o, name);
  if (v == nullptr) throw MissingField(std::string(missing_message));
  return parse_time(*v);
}

std::optional<Instant> optional_time(const Object& o, std::string_view name) {
  const Value* v = find_member(o, name);
  if (absent_or_null(v)) return std::nullopt;
  return parse_time(*v);
}

}  // namespace doc

// The checks run in a fixed order and the first failure decides the message: envelope, type,
// schema_version, then the signer checks. The returned reference points into the envelope.
const Object& verify_signed_document(const Value& envelope, const SignedDocumentRules& rules,
                                     const std::optional<TrustedSet>& trusted) {
  const Object& payload = verify_envelope(envelope);
  auto equals = [](const Value* v, std::string_view want) {
    return v != nullptr && v->is_string() &&
           std::string_view(v->get_string().data(), v->get_string().size()) == want;
  };
  if (!equals(find_member(payload, "type"), rules.type)) throw InvalidInput(std::string(rules.wrong_type));
  if (!equals(find_member(payload, "schema_version"), rules.schema_version))
    throw InvalidInput(std::string(rules.wrong_version));
  // An empty signer_member turns off both the trust and the kid checks.
  if (rules.signer_member.empty()) return payload;

  const Value* signer = find_member(payload, rules.signer_member);
  const Value* kid = find_member(envelope, "kid");
  auto check_trust = [&] {
    if (!trusted_or_unchecked(trusted, signer)) throw InvalidInput(std::string(rules.untrusted));
  };
  auto check_kid = [&] {
    // verify_envelope has already checked that `kid` is a text.
    if (kid == nullptr || !kid->is_string() ||
        !equals(signer, std::string_view(kid->get_string().data(), kid->get_string().size())))
      throw InvalidInput(std::string(rules.signer_mismatch));
  };
  // Both checks always run once a signer is named; the flag only chooses which message is thrown
  // when both would fail.
  if (rules.trust_before_kid) {
    check_trust();
    check_kid();
  } else {
    check_kid();
    check_trust();
  }
  return payload;
}

}  // namespace quorvanta
