/*
 * Reads the members of outside documents against fixed name lists: members_of fills one slot per
 * listed name in a single pass and leaves any refusal to refuse_unknown_fields, whose message
 * lists every unknown name. one_or_many views a member as a list without copying it, and
 * text_or_integer turns a text or an integer into a string.
 */
#include "quorvanta/adapters/documents.h"

#include <utility>

#include "quorvanta/core/document.h"

namespace quorvanta::adapters {

void refuse_unknown_fields(const Object& o, std::span<const std::string_view> allowed,
                           std::string_view label) {
  if (auto unknown = doc::unknown_members(o, allowed); !unknown.empty()) {
    std::string m = "unsupported ";
    m.append(label).append(" fields: ").append(join_sorted_names(std::move(unknown)));
    throw InvalidInput(std::move(m));
  }
}

void members_of(const Object& o, std::span<const std::string_view> fields, std::string_view label,
                std::span<const Value*> out) {
  bool unknown = false;
  for (const auto& kv : o) {
    const std::string_view key = text_view(kv.key());
    std::size_t i = 0;
    while (i < fields.size() && fields[i] != key) ++i;
    // An unknown key is only noted here, so the refusal after the loop can name every unknown
    // member rather than just the first.
    if (i == fields.size()) {
      unknown = true;
    } else {
      out[i] = &kv.value();
    }
  }
  if (unknown) refuse_unknown_fields(o, fields, label);
}

std::span<const Value> one_or_many(const Value* v) {
  if (doc::absent_or_null(v)) return {};
  if (const Array* a = v->if_array()) return {a->data(), a->size()};
  return {v, 1};
}

std::optional<std::string> text_or_integer(const Value& v) {
  if (const json::string* s = v.if_string()) return std::string(s->data(), s->size());
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  return std::nullopt;
}

}  // namespace quorvanta::adapters
