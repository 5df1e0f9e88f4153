/*
 * Converts between bytes and unpadded base64url text. The encoder maps each 3-byte group to 4
 * characters and a short tail to 2 or 3. The decoder reverses this through a table built from the
 * same alphabet at compile time and refuses any text the encoder would not produce.
 */
#include "quorvanta/core/base64url.h"

#include <array>
#include <cstdint>

#include "quorvanta/core/errors.h"

namespace quorvanta {
namespace {

// Index i maps to character i; kDecode is derived from this string, so both directions stay
// consistent.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 0..63 for alphabet characters, 0xFF for everything else (including '=').
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  // 0xFF marks non-alphabet bytes; it cannot collide with a real value, which is at most 63.
  for (auto& v : t) v = 0xFF;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  // Four characters per full group, plus one more than the leftover byte count: 5 bytes give 4 + 3
  // = 7 characters, as "fooba" becomes "Zm9vYmE".
  out.resize((n / 3) * 4 + (n % 3 == 0 ? 0 : n % 3 + 1));
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string base64url_decode(std::string_view text) {
  // 1. Non-empty, alphabet characters only ('=' padding is not in it).
  if (text.empty()) throw InvalidInput("invalid base64url encoding");
  for (const char c : text) {
    if (kDecode[static_cast<unsigned char>(c)] == 0xFF)
      throw InvalidInput("invalid base64url encoding");
  }
  // 2. A final group of one character carries fewer than 8 bits.
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;
  if (rem == 1) throw InvalidInput("invalid base64url encoding");

  auto d = [&](std::size_t i) {
    return std::uint32_t{kDecode[static_cast<unsigned char>(text[i])]};
  };
  std::string out;
  // The inverse of the encoder's length: 7 characters give rem 3, so 3 + 2 = 5 bytes.
  out.resize((n / 4) * 3 + (rem == 0 ? 0 : rem - 1));
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint32_t v = (d(i) << 18) | (d(i + 1) << 12) | (d(i + 2) << 6) | d(i + 3);
    *o++ = static_cast<char>((v >> 16) & 0xFF);
    *o++ = static_cast<char>((v >> 8) & 0xFF);
    *o++ = static_cast<char>(v & 0xFF);
  }
  // 3. Only the canonical text of the bytes is accepted: the unused low bits
  // of the last character must be zero (re-encoding would differ otherwise).
  if (rem == 2) {
    const std::uint32_t v = (d(i) << 18) | (d(i + 1) << 12);
    // Two characters carry 12 bits, of which 8 are used, so the low 4 bits of the second character
    // must be zero: "Zg" (g is 32) passes, and "Zh" (33) fails.
    if (v & 0xFFFF) throw InvalidInput("non-canonical base64url encoding");
    *o++ = static_cast<char>((v >> 16) & 0xFF);
  } else if (rem == 3) {
    const std::uint32_t v = (d(i) << 18) | (d(i + 1) << 12) | (d(i + 2) << 6);
    // Three characters carry 18 bits, of which 16 are used, so the third character's low 2 bits
    // must be zero.
    if (v & 0xFF) throw InvalidInput("non-canonical base64url encoding");
    *o++ = static_cast<char>((v >> 16) & 0xFF);
    *o++ = static_cast<char>((v >> 8) & 0xFF);
  }
  return out;
}

}  // namespace quorvanta
