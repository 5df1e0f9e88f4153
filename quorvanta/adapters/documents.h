// Member checks shared by the adapters that read outside documents: the
// exact member sets with their "unsupported <label> fields: <names>"
// refusal, the one-or-many reading of a member, and reading a value as
// text (a text as it is, an integer as its decimal digits).
//
// Pure functions of their arguments: safe to call from any number of
// threads at once.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvanta/core/json.h"

namespace quorvanta::adapters {

// Refuses any member of `o` outside `allowed` with InvalidInput
// "unsupported <label> fields: <names>", every unknown name sorted by code
// point and joined by ", ".
void refuse_unknown_fields(const Object& o, std::span<const std::string_view> allowed,
                           std::string_view label);

// The members of `o` named in `fields`, in the order of `fields` (nullptr
// for an absent one), read in one pass over `o`; any member outside
// `fields` is refused as refuse_unknown_fields does.
void members_of(const Object& o, std::span<const std::string_view> fields, std::string_view label,
                std::span<const Value*> out);
template <std::size_t N>
std::array<const Value*, N> members_of(const Object& o,
                                       const std::array<std::string_view, N>& fields,
                                       std::string_view label) {
  std::array<const Value*, N> out{};
  members_of(o, fields, label, out);
  return out;
}

// One or many: an absent (nullptr) or null member is no values, an array
// its elements, any other value a list of that one value. The span points
// into the document (at the value itself in the one-value case): nothing
// is copied, and it lives as long as the document.
std::span<const Value> one_or_many(const Value* v);

// A value read as text: a text as it is, an integer (int64 or uint64) as
// its decimal digits. nullopt for every other kind: a boolean, a number
// with a fraction (1.0 included), null, an array or an object has no text
// form that could safely name anything.
std::optional<std::string> text_or_integer(const Value& v);

}  // namespace quorvanta::adapters
