#include "quorvanta/core/base64url.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(Base64Url, KnownEncodingsRoundTrip) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // The two URL-safe characters, where standard base64 has "+" and "/".
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
      {std::string("\x00\x00", 2), "AAA"},
      {std::string("\xff", 1), "_w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
  }
  EXPECT_EQ(base64url_encode(""), "");
}

TEST(Base64Url, StrictDecodingRefusesEveryOtherText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string invalid = "invalid base64url encoding";
  const std::string noncanonical = "non-canonical base64url encoding";
  const std::vector<Case> cases = {
      {"", invalid},
      {"Zg==", invalid},  // padding
      {"Zg=", invalid},
      {"Zm9v=", invalid},
      {"+_8", invalid},  // standard alphabet
      {"Zm/v", invalid},
      {"Zm9v\n", invalid},  // white space is not skipped
      {" Zm9v", invalid},
      {"Zm 9v", invalid},
      {std::string("Zg\0", 3), invalid},
      {"Zm9v\xc3\xa9", invalid},  // non-ASCII
      {"Z", invalid},             // 1 mod 4 cannot decode
      {"Zm9vY", invalid},
      {"Zh", noncanonical},   // low 4 bits of the last character set
      {"Zm9", noncanonical},  // low 2 bits set
      {"_x", noncanonical},
  };
  for (const auto& c : cases) {
    EXPECT_RAISES(InvalidInput, base64url_decode(c.text), c.message) << "text: " << c.text;
  }
}

// For every length up to 40 bytes: random bytes round-trip, and of the 64
// possible last characters exactly the ones with zero unused bits decode,
// each to bytes that encode back to the same text.
TEST(Base64Url, OnlyTheCanonicalTextOfEachByteStringDecodes) {
  std::mt19937 rng(20261215);
  for (std::size_t len = 1; len <= 40; ++len) {
    std::string bytes(len, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
    const std::string text = base64url_encode(bytes);
    ASSERT_EQ(base64url_decode(text), bytes);
    const int unused_bits = (len % 3 == 1) ? 4 : (len % 3 == 2) ? 2 : 0;
    int accepted = 0;
    for (int i = 0; i < 64; ++i) {
      std::string variant = text;
      variant.back() = kAlphabet[i];
      const std::string err = qvtest::written([&] { base64url_decode(variant); });
      if (err == qvtest::kNoError) {
        ++accepted;
        EXPECT_EQ(base64url_encode(base64url_decode(variant)), variant);
      } else {
        EXPECT_EQ(err, "InvalidInput: non-canonical base64url encoding") << variant;
      }
    }
    EXPECT_EQ(accepted, 64 >> unused_bits) << "length " << len;
  }
}

}  // namespace
}  // namespace quorvanta
