/*
 * Reads a capability's version text into the single or scoped form, checks that a payload holds
 * exactly that form's members, derives the payload's content id and makes nonces. The member lists
 * are sorted at compile time so the member check can use binary search. Callers read the form from
 * `version` first, because the member check takes the form as its input.
 */
#include "quorvanta/enforcement/capability.h"

#include <algorithm>
#include <utility>

#include "quorvanta/core/base64url.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/random.h"

namespace quorvanta {

namespace {

// The member sets, sorted for binary search.
constexpr auto sorted(auto a) {
  std::sort(a.begin(), a.end());
  return a;
}
// Sorting here happens once, at compile time, and has_exactly relies on this order for
// std::binary_search.
constexpr auto kSortedSingle = sorted(kSingleCapabilityMembers);
constexpr auto kSortedScoped = sorted(kScopedCapabilityMembers);

template <std::size_t N>
bool has_exactly(const Object& o, const std::array<std::string_view, N>& names) {
  // A payload with an extra or missing member fails on this count before any lookup.
  if (o.size() != N) return false;
  // Member names are unique within an object, so N names that are all in
  // the set are the set.
  for (const auto& kv : o) {
    if (!std::binary_search(names.begin(), names.end(), std::string_view(kv.key()))) return false;
  }
  return true;
}

}  // namespace

std::optional<CapabilityForm> capability_form(std::string_view version) {
  if (version == "0.1") return CapabilityForm::Single;
  if (version == "0.2" || version == "1.0") return CapabilityForm::Scoped;
  return std::nullopt;
}

std::optional<CapabilityForm> capability_form(const Value* version) {
  // A non-text version, such as a number, gives nullopt and not a form.
  if (version == nullptr || !version->is_string()) return std::nullopt;
  return capability_form(std::string_view(version->get_string()));
}

bool has_capability_members(const Object& payload, CapabilityForm form) {
  return form == CapabilityForm::Single ? has_exactly(payload, kSortedSingle)
                                        : has_exactly(payload, kSortedScoped);
}

std::string capability_content_id(const Object& payload) {
  // Leaving out both id members means the result does not depend on their values, so it is the
  // same whether or not they are set yet.
  return content_id_without(kCapabilityIdPrefix, payload, {"capability_id", "root_capability_id"});
}

std::string capability_nonce() { return base64url_encode(secure_random_bytes(18)); }

}  // namespace quorvanta
