/*
 * Builds a redaction of a JSON object and checks one against the complete object. redact copies
 * the document, digests the copy whole, then nulls hidden values in place while sorting member
 * names into two lists, and packs the lists, the digest and the copy into one object.
 * verify_redaction checks type, version and digest, then pairs each document member with the value
 * the copy shows for it. It marks members from the two lists and accepts only when each member is
 * in one list and shows its own value or null.
 */
#include "quorvanta/evidence/redaction.h"

#include <algorithm>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"

namespace quorvanta {
namespace {}  // namespace

Object redact(const Object& document, const RedactOptions& options) {
  // Giving both options is refused even when both are empty.
  if (options.visible && options.hidden) throw InvalidInput("provide visible or hidden, not both");
  StringSet named;
  // With neither option given, `named` stays empty and both tests below are skipped, so every
  // member is revealed.
  const auto& names = options.visible ? options.visible : options.hidden;
  if (names) named.insert(names->begin(), names->end());

  // One copy of the document: digested whole, then the hidden values nulled.
  Value redacted_v(document);
  // Digested before any value is nulled, so full_digest commits to the original values; a document
  // that canonical JSON refuses throws here.
  std::string full_digest = digest(redacted_v);
  Object& redacted = redacted_v.get_object();
  std::vector<std::string> visible_fields, hidden_fields;
  for (auto& m : redacted) {
    const std::string_view name = text_view(m.key());
    bool revealed = true;
    if (options.visible) revealed = named.contains(name);
    if (options.hidden) revealed = !named.contains(name);
    (revealed ? visible_fields : hidden_fields).emplace_back(name);
    if (!revealed) m.value() = nullptr;
  }
  // Bytewise std::string order matches code-point order for UTF-8: "B" (0x42) sorts before "a"
  // (0x61).
  std::sort(visible_fields.begin(), visible_fields.end());  // bytewise: code-point order
  std::sort(hidden_fields.begin(), hidden_fields.end());

  Object out;
  out.reserve(6);
  out.emplace("type", kRedactionType);
  out.emplace("schema_version", kRedactionVersion);
  out.emplace("visible_fields", string_array(visible_fields));
  out.emplace("hidden_fields", string_array(hidden_fields));
  out.emplace("full_digest", std::move(full_digest));
  out.emplace("redacted", std::move(redacted_v));
  return out;
}

Object redact(const Value& document, const RedactOptions& options) {
  if (!document.is_object()) throw WrongType("document must be an object");
  return redact(document.get_object(), options);
}

// The catch-all turns any failure into false, such as digesting a document that canonical JSON
// refuses.
bool verify_redaction(const Value& redaction, const Value& full) noexcept {
  try {
    const Object* r = redaction.if_object();
    const Object* doc = full.if_object();
    if (r == nullptr || !doc::is_text_equal(find_member(*r, "type"), kRedactionType) ||
        !doc::is_text_equal(find_member(*r, "schema_version"), kRedactionVersion))
      return false;
    if (!doc::is_text_equal(find_member(*r, "full_digest"), digest(full)) || doc == nullptr)
      return false;

    const Value* redacted_v = r->if_contains("redacted");
    if (redacted_v == nullptr || !redacted_v->is_object()) return false;
    const Object& redacted = redacted_v->get_object();
    if (redacted.size() != doc->size()) return false;
    // The value shown for each member of the document, by its position.
    // A redaction keeps the document's member order, so the same position
    // is tried before a look-up.
    std::vector<const Value*> shown(doc->size(), nullptr);
    for (std::size_t i = 0; i < doc->size(); ++i) {
      const auto& m = doc->begin()[i];
      const auto& same_place = redacted.begin()[i];
      // Example: for document {b, a} and copy {a, b}, position 0 holds "a", so "b" is found by
      // look-up.
      shown[i] = same_place.key() == m.key() ? &same_place.value() : redacted.if_contains(m.key());
      if (shown[i] == nullptr) return false;
    }

    // Per member of the document: 0 unnamed, 1 visible, 2 hidden.
    std::vector<unsigned char> state(doc->size(), 0);
    const auto mark = [&](std::string_view list, unsigned char as) {
      const Value* v = r->if_contains(list);
      if (v == nullptr) return true;
      if (!v->is_array()) return false;
      for (const Value& name : v->get_array()) {
        if (!name.is_string()) return false;
        const auto it = doc->find(name.get_string());
        if (it == doc->end()) return false;
        unsigned char& s = state[static_cast<std::size_t>(it - doc->begin())];
        // A repeat within the same list passes, but a name already marked by the other list fails;
        // visible is marked first.
        if (s != 0 && s != as) return false;
        s = as;
      }
      return true;
    };
    if (!mark("visible_fields", 1) || !mark("hidden_fields", 2)) return false;

    for (std::size_t i = 0; i < doc->size(); ++i) {
      switch (state[i]) {
        case 1:
          if (!json_values_equal_booleans_as_numbers(*shown[i], doc->begin()[i].value()))
            return false;
          break;
        case 2:
          // A hidden value need only be null; the digest is what ties the real value to the
          // redaction.
          if (!shown[i]->is_null()) return false;
          break;
        default:
          return false;  // in neither list
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quorvanta
