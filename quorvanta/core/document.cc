/*
 * Implements the JSON member checks, in three groups. Value equality works across number kinds.
 * Predicates and readers test single members and member sets. The `doc::` predicates return false
 * or nullopt, and `require_time` and `optional_time` throw. `verify_signed_document` has three
 * overloads, and each calls a `verify_envelope` overload and then `check_signed_document`, which
 * checks the payload's type, schema version and signer and returns a reference to that payload.
 */
#include "quorvanta/core/document.h"

#include <algorithm>
#include <cmath>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

// An absent set accepts anything, but a given set refuses a missing or non-text member. The
// `std::less<>` comparator lets `find` take the text view without building a string.
bool trusted_or_unchecked(const std::optional<TrustedSet>& trusted, const Value* member) {
  if (!trusted) return true;
  if (member == nullptr || !member->is_string()) return false;
  return trusted->find(text_view(*member)) != trusted->end();
}

namespace {

// An integer (int64 or uint64) against a double, exactly.
bool int_equals_double(const Value& i, double d) {
  // NaN, infinities and fractions are refused first, and the range tests keep the casts below
  // defined. -2^63 is exact as a double, but 2^63 is not an int64, so that bound is exclusive: for
  // example, INT64_MAX against 9223372036854775808.0 fails the range test and is unequal.
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  if (i.is_int64()) {
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    return static_cast<std::int64_t>(d) == i.get_int64();
  }
  // A uint64 holds [0, 2^64), so a negative double never equals one.
  if (!(d >= 0 && d < 18446744073709551616.0)) return false;
  return static_cast<std::uint64_t>(d) == i.get_uint64();
}

bool numbers_equal(const Value& a, const Value& b) {
  if (a.is_double() && b.is_double()) return a.get_double() == b.get_double();
  if (a.is_double()) return int_equals_double(b, a.get_double());
  if (b.is_double()) return int_equals_double(a, b.get_double());
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  // This is the mixed int64/uint64 case. A negative int64 is unequal to every uint64, so -1 does
  // not equal 18446744073709551615, which it would after a plain conversion.
  const Value& s = a.is_int64() ? a : b;
  const Value& u = a.is_int64() ? b : a;
  return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
}

// The number a value stands for where booleans count as numbers.
Value as_number(const Value& v) {
  // true becomes 1 and false becomes 0, as int64, so `numbers_equal` can compare them with any
  // number kind.
  return v.is_bool() ? Value(static_cast<std::int64_t>(v.get_bool() ? 1 : 0)) : v;
}

// When either side counts as a number, both must. With `booleans_as_numbers` off, true against 1
// fails at once because a boolean is not numeric. With it on, two booleans are also compared
// through the number path: true equals true as 1 equals 1.
bool values_equal(const Value& a, const Value& b, bool booleans_as_numbers) {
  const auto numeric = [&](const Value& v) {
    return is_number(v) || (booleans_as_numbers && v.is_bool());
  };
  if (numeric(a) || numeric(b)) {
    if (!numeric(a) || !numeric(b)) return false;
    if (a.is_bool() || b.is_bool()) return numbers_equal(as_number(a), as_number(b));
    return numbers_equal(a, b);
  }
  // The remaining kinds must match exactly. Arrays compare in order, and objects compare key by
  // key regardless of member order.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::null:
      return true;
    case json::kind::bool_:
      return a.get_bool() == b.get_bool();
    case json::kind::string:
      return a.get_string() == b.get_string();
    case json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!values_equal(x[i], y[i], booleans_as_numbers)) return false;
      return true;
    }
    case json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // Equal sizes, plus every key of `x` found in `y` with an equal value, make the two objects
      // equal.
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        const Value* other = y.if_contains(m.key());
        if (other == nullptr || !values_equal(m.value(), *other, booleans_as_numbers)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool json_values_equal(const Value& a, const Value& b) { return values_equal(a, b, false); }

bool json_values_equal_booleans_as_numbers(const Value& a, const Value& b) {
  return values_equal(a, b, true);
}

// Space is reserved once, since the count is known.
Array string_array(const std::vector<std::string>& items) {
  Array out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(json::string_view(s.data(), s.size()));
  return out;
}

// An empty pattern list matches nothing.
bool matches_any(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns) {
    if (glob_match(p, text)) return true;
  }
  return false;
}

// The names are taken by value, so sorting leaves the caller's vector untouched.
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

// Every predicate below is false for a null pointer, that is, for an absent member.
bool is_text(const Value* v) { return v != nullptr && v->is_string(); }

bool is_text_equal(const Value* v, std::string_view want) {
  return is_text(v) && text_view(*v) == want;
}

bool is_non_blank_text(const Value* v) { return is_text(v) && !is_blank(text_view(*v)); }

bool is_non_zero_length_text(const Value* v) { return is_text(v) && !v->get_string().empty(); }

bool is_digest_text(const Value* v) { return is_text(v) && is_digest_shaped(text_view(*v)); }

std::optional<std::int64_t> integer_in(const Value* v, std::int64_t lo, std::int64_t hi) {
  // An integer above INT64_MAX is larger than any int64 bound.
  const auto i = v == nullptr ? std::nullopt : as_int64(*v);
  // Both bounds are inclusive: with lo 0 and hi 10, a value of 10 passes and 11 gives nullopt.
  if (!i || *i < lo || *i > hi) return std::nullopt;
  return i;
}

// Integers are converted to double, and very large ones may round. Only a double can be NaN or
// infinite, and such a value is refused.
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

// A negative int64 is refused, while any uint64 passes. `-0.0 >= 0.0` holds, so negative zero
// passes.
std::optional<double> non_negative_number(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) {
    if (v->get_int64() < 0) return std::nullopt;
    return static_cast<double>(v->get_int64());
  }
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double() && v->get_double() >= 0.0) return v->get_double();  // NaN is refused
  return std::nullopt;
}

bool text_satisfies(const Value& v, TextRule rule) {
  switch (rule) {
    case TextRule::Any:
      return is_text(&v);
    case TextRule::NonBlank:
      return is_non_blank_text(&v);
    case TextRule::NonZeroLength:
      return is_non_zero_length_text(&v);
  }
  // Reached only for a value outside the enumerators, which is refused.
  return false;
}

namespace {
// This overload is for texts already extracted, so `Any` has nothing left to test.
bool text_satisfies(std::string_view s, TextRule rule) {
  switch (rule) {
    case TextRule::Any:
      return true;
    case TextRule::NonBlank:
      return !is_blank(s);
    case TextRule::NonZeroLength:
      return !s.empty();
  }
  return false;
}
}  // namespace

// The first failing element ends the call with nullopt, so no partial list is ever returned.
std::optional<std::vector<std::string>> text_list(const Value* v, TextListRule rule) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  const auto& a = v->get_array();
  if (rule.non_empty && a.empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a.size());
  for (const auto& e : a) {
    if (!text_satisfies(e, rule.elements)) return std::nullopt;
    out.emplace_back(text_view(e));
  }
  return out;
}

// The same rules as `text_list`, without copying any text.
bool is_text_list(const Value* v, TextListRule rule) {
  if (v == nullptr || !v->is_array()) return false;
  const auto& a = v->get_array();
  if (rule.non_empty && a.empty()) return false;
  for (const auto& e : a) {
    if (!text_satisfies(e, rule.elements)) return false;
  }
  return true;
}

// An empty vector passes unless `non_empty` is set.
bool texts_satisfy(const std::vector<std::string>& texts, TextListRule rule) {
  if (rule.non_empty && texts.empty()) return false;
  return std::all_of(texts.begin(), texts.end(),
                     [&](const std::string& s) { return text_satisfies(s, rule.elements); });
}

std::vector<std::string> unknown_members(const Object& o,
                                         std::initializer_list<std::string_view> allowed) {
  return unknown_members(o, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

// Each member name is searched for linearly in `allowed`. The result is sorted, so it does not
// depend on member order.
std::vector<std::string> unknown_members(const Object& o,
                                         std::span<const std::string_view> allowed) {
  std::vector<std::string> out;
  for (const auto& m : o) {
    const std::string_view k = text_view(m.key());
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) out.emplace_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Members are checked in the caller's order, so the caller decides which missing member is
// reported first.
std::optional<std::string_view> first_missing(const Object& o,
                                              std::initializer_list<std::string_view> required) {
  for (auto name : required) {
    if (find_member(o, name) == nullptr) return name;
  }
  return std::nullopt;
}

// The result is in the order given in `required`, not sorted.
std::vector<std::string> missing_members(const Object& o,
                                         std::initializer_list<std::string_view> required) {
  std::vector<std::string> out;
  for (auto name : required) {
    if (find_member(o, name) == nullptr) out.emplace_back(name);
  }
  return out;
}

// The count test comes first, so with equal counts "all names present" also means no extra member.
// For example, names {a, b} against an object {a, c} pass the count test but fail on b.
bool has_exact_members(const Object& o, std::initializer_list<std::string_view> names) {
  if (o.size() != names.size()) return false;
  for (auto name : names) {
    if (find_member(o, name) == nullptr) return false;
  }
  return true;
}

// Only absence is handled here; any other failure comes from `parse_time`.
Instant require_time(const Object& o, std::string_view name, std::string_view missing_message) {
  const Value* v = find_member(o, name);
  if (v == nullptr) throw MissingField(std::string(missing_message));
  return parse_time(*v);
}

// A JSON null counts as absent, not as an unreadable time.
std::optional<Instant> optional_time(const Object& o, std::string_view name) {
  const Value* v = find_member(o, name);
  if (absent_or_null(v)) return std::nullopt;
  return parse_time(*v);
}

}  // namespace doc

namespace {

// The checks after the envelope's own, over its verified `payload`.
const Object& check_signed_document(const Value& envelope, const Object& payload,
                                    const SignedDocumentRules& rules,
                                    const std::optional<TrustedSet>& trusted);

}  // namespace

// The envelope is verified before any payload rule, so its failures are reported ahead of a wrong
// type or version.
const Object& verify_signed_document(const Value& envelope, const SignedDocumentRules& rules,
                                     const std::optional<TrustedSet>& trusted) {
  return check_signed_document(envelope, verify_envelope(envelope), rules, trusted);
}

// Differs only in the `verify_envelope` overload, which also fills `id_bytes`.
const Object& verify_signed_document(const Value& envelope, const SignedDocumentRules& rules,
                                     const std::optional<TrustedSet>& trusted,
                                     std::string_view id_member, std::string& id_bytes) {
  return check_signed_document(envelope, verify_envelope(envelope, id_member, id_bytes), rules,
                               trusted);
}

// Differs only in the `verify_envelope` overload, which also fills `canonical_payload`.
const Object& verify_signed_document(const Value& envelope, const SignedDocumentRules& rules,
                                     const std::optional<TrustedSet>& trusted,
                                     std::string& canonical_payload) {
  return check_signed_document(envelope, verify_envelope(envelope, canonical_payload), rules,
                               trusted);
}

namespace {

// The order is fixed: type, then schema version, then the signer tests. A document failing several
// tests reports the first.
const Object& check_signed_document(const Value& envelope, const Object& payload,
                                    const SignedDocumentRules& rules,
                                    const std::optional<TrustedSet>& trusted) {
  if (!doc::is_text_equal(find_member(payload, "type"), rules.type))
    throw InvalidInput(std::string(rules.wrong_type));
  if (!doc::is_text_equal(find_member(payload, "schema_version"), rules.schema_version))
    throw InvalidInput(std::string(rules.wrong_version));
  // With no signer member configured, neither the trust test nor the `kid` test runs.
  if (rules.signer_member.empty()) return payload;

  // The signer is read from the payload, but `kid` is read from the envelope itself.
  const Value* signer = find_member(payload, rules.signer_member);
  const Value* kid = find_member(envelope, "kid");
  // The two tests are lambdas so that `trust_before_kid` can swap their order. The order only
  // decides which message is thrown when both fail.
  auto check_trust = [&] {
    if (!trusted_or_unchecked(trusted, signer)) throw InvalidInput(std::string(rules.untrusted));
  };
  auto check_kid = [&] {
    // verify_envelope has already checked that `kid` is a text.
    if (!doc::is_text(kid) || !doc::is_text_equal(signer, text_view(*kid)))
      throw InvalidInput(std::string(rules.signer_mismatch));
  };
  // For example, with signer "a", kid "b" and trusted set {"b"}, this branch throws `untrusted`,
  // and the other branch throws `signer_mismatch`.
  if (rules.trust_before_kid) {
    check_trust();
    check_kid();
  } else {
    check_kid();
    check_trust();
  }
  return payload;
}

}  // namespace

}  // namespace quorvanta
