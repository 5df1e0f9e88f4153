// Project Wycheproof verification vectors through the raw verification that
// verify_envelope uses. The vector files ship in testdata/vectors/; the
// build passes that folder (QV_VECTORS_DIR), which the environment variable
// of the same name overrides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

// The vectors sit in a wycheproof subfolder of the directory the testkit resolves from
// QV_VECTORS_DIR.
fs::path vectors_dir() { return qvtest::vectors_dir() / "wycheproof"; }

// Turns hex text into raw bytes, two digits per byte. For example, "0aff" gives the bytes 0x0a and
// 0xff. Empty input gives an empty string, and an odd length throws, so a truncated field fails
// the test instead of dropping a nibble.
std::string unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Copies a JSON string value into an owned std::string, so that unhex and the comparisons work on
// plain text.
std::string text(const Value& v) { return std::string(v.as_string()); }

// Loads the vector file; a missing one fails, since every clone has them.
#define LOAD_VECTORS(var, name)                                             \
  const fs::path var##_path = vectors_dir() / (name);                       \
  if (!fs::exists(var##_path)) {                                            \
    FAIL() << "Wycheproof vectors not found at " << var##_path.string()     \
           << " (set QV_VECTORS_DIR to the folder that holds wycheproof/)"; \
  }                                                                         \
  const Value var = [&] {                                                   \
    std::ifstream in(var##_path, std::ios::binary);                         \
    std::stringstream ss;                                                   \
    ss << in.rdbuf();                                                       \
    return json::parse(ss.str());                                           \
  }()

// Each group shares one Ed25519 public key. A case passes when verify_signature returns true
// exactly for the cases marked "valid".
TEST(Wycheproof, Ed25519EveryCase) {
  LOAD_VECTORS(doc, "ed25519_test.json");
  std::int64_t seen = 0;
  for (const Value& group : doc.at("testGroups").as_array()) {
    const PublicKey key{KeyAlgorithm::Ed25519, unhex(text(group.at("publicKey").at("pk")))};
    for (const Value& tc : group.at("tests").as_array()) {
      ++seen;
      const std::string result = text(tc.at("result"));
      // Any verdict other than "valid" or "invalid" has no single expected boolean, so it stops
      // the test instead of being guessed.
      ASSERT_TRUE(result == "valid" || result == "invalid") << result;
      EXPECT_EQ(verify_signature(key, unhex(text(tc.at("msg"))), unhex(text(tc.at("sig")))),
                result == "valid")
          << "tcId " << tc.at("tcId") << " " << text(tc.at("comment"));
    }
  }
  // Counting every visited case against numberOfTests catches a loop that silently skipped groups
  // or tests.
  EXPECT_EQ(seen, doc.at("numberOfTests").to_number<std::int64_t>());
}

// Works like the Ed25519 test, but each case may also carry a context string, which is passed
// through to verify_signature.
TEST(Wycheproof, MLDSA65EveryVerificationCase) {
  LOAD_VECTORS(doc, "mldsa_65_verify_test.json");
  std::int64_t seen = 0;
  std::int64_t with_context = 0;
  for (const Value& group : doc.at("testGroups").as_array()) {
    // Some groups carry a public key of the wrong length: those must refuse.
    const PublicKey key{KeyAlgorithm::MLDSA65, unhex(text(group.at("publicKey")))};
    for (const Value& tc : group.at("tests").as_array()) {
      ++seen;
      const std::string result = text(tc.at("result"));
      ASSERT_TRUE(result == "valid" || result == "invalid") << result;
      std::string ctx;
      // The context is optional per case. When "ctx" is absent, the empty string is passed.
      if (const Value* c = tc.as_object().if_contains("ctx")) {
        ctx = unhex(text(*c));
        ++with_context;
      }
      EXPECT_EQ(verify_signature(key, unhex(text(tc.at("msg"))), unhex(text(tc.at("sig"))), ctx),
                result == "valid")
          << "tcId " << tc.at("tcId") << " " << text(tc.at("comment"));
    }
  }
  EXPECT_EQ(seen, doc.at("numberOfTests").to_number<std::int64_t>());
  // At least one case must carry a context, so the context path of verification is really
  // exercised and not just defaulted.
  EXPECT_GT(with_context, 0);
}

}  // namespace
}  // namespace quorvanta
