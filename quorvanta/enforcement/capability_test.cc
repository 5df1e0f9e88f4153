/*
 * Unit tests for the capability helpers the gate relies on: version-to-form mapping, the exact
 * member sets of each form, the content id that leaves out both id members, and fresh nonces.
 */
#include "quorvanta/enforcement/capability.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quorvanta/core/base64url.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/text.h"

namespace quorvanta {
namespace {

// Only the exact texts "0.1", "0.2" and "1.0" map to a form; a trailing space, an empty text, the
// number 0.1, JSON null and an array holding "0.1" all give nullopt.
TEST(CapabilityForm, FromVersion) {
  struct Case {
    Value version;
    std::optional<CapabilityForm> form;
  };
  const Case cases[] = {
      {"0.1", CapabilityForm::Single},
      {"0.2", CapabilityForm::Scoped},
      {"1.0", CapabilityForm::Scoped},
      {"0.3", std::nullopt},
      {"0.1 ", std::nullopt},
      {"", std::nullopt},
      {0.1, std::nullopt},
      {nullptr, std::nullopt},
      {Array{"0.1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capability_form(&c.version), c.form) << printable(c.version);
  }
  // A null pointer, as for a payload with no version member, also gives nullopt rather than
  // failing.
  EXPECT_EQ(capability_form(static_cast<const Value*>(nullptr)), std::nullopt);
}

// 16 and 25 are the counts of distinct names, so neither table may hold a duplicate.
TEST(CapabilityMembers, SetsAreExactAndDistinct) {
  EXPECT_EQ(
      std::set<std::string_view>(kSingleCapabilityMembers.begin(), kSingleCapabilityMembers.end())
          .size(),
      16u);
  EXPECT_EQ(
      std::set<std::string_view>(kScopedCapabilityMembers.begin(), kScopedCapabilityMembers.end())
          .size(),
      25u);
  Object single;
  for (auto name : kSingleCapabilityMembers) single.emplace(name, nullptr);
  EXPECT_TRUE(has_capability_members(single, CapabilityForm::Single));
  // The single-form member set does not satisfy the scoped form, because the match is exact and
  // not a subset test.
  EXPECT_FALSE(has_capability_members(single, CapabilityForm::Scoped));
  Object extra = single;
  extra.emplace("actions", nullptr);
  EXPECT_FALSE(has_capability_members(extra, CapabilityForm::Single));
  Object missing = single;
  // Removing one member and then adding an unknown one keeps the size at 16, so the check must
  // compare names and not only the count.
  missing.erase("nonce");
  EXPECT_FALSE(has_capability_members(missing, CapabilityForm::Single));
  // Same size, one member swapped for an unknown one.
  missing.emplace("nonce2", nullptr);
  EXPECT_FALSE(has_capability_members(missing, CapabilityForm::Single));
}

// With no id members present, capability_content_id equals content_id over the whole payload;
// adding capability_id and root_capability_id leaves it unchanged, while changing any other member
// such as the nonce changes it.
TEST(CapabilityContentId, LeavesOutBothIdMembers) {
  Object p{{"type", kCapabilityType}, {"version", "0.2"}, {"nonce", "n"}};
  const std::string id = capability_content_id(p);
  EXPECT_EQ(id, content_id(kCapabilityIdPrefix, Value(p)));
  Object with_ids = p;
  with_ids.emplace("capability_id", "x");
  with_ids.emplace("root_capability_id", "y");
  EXPECT_EQ(capability_content_id(with_ids), id);
  p["nonce"] = "m";
  EXPECT_NE(capability_content_id(p), id);
}

// 18 random bytes encode to exactly 24 unpadded base64url characters (18 × 4 / 3), and two calls
// must differ.
TEST(CapabilityNonce, FreshUnpaddedBase64url) {
  const std::string a = capability_nonce();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(base64url_decode(a).size(), 18u);
  EXPECT_NE(a, capability_nonce());
}

}  // namespace
}  // namespace quorvanta
