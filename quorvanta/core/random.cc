/*
 * Draws bytes from OpenSSL's RAND_bytes into a string and renders bytes as lower-case hexadecimal.
 */
#include "quorvanta/core/random.h"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace quorvanta {

std::string secure_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  // RAND_bytes takes an int length, so larger requests throw rather than being truncated.
  if (n > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Two characters per byte: 0xA5 becomes "a5".
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0x0f];
  }
  return out;
}

}  // namespace quorvanta
