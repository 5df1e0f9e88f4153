// The secure random source (OpenSSL).
//
// Thread-safety: OpenSSL's random source is safe to read from any number
// of threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvanta {

// n bytes from OpenSSL's secure random source. Throws std::runtime_error if
// the source fails (never returns weak bytes).
std::string secure_random_bytes(std::size_t n);

// Lower-case hexadecimal of raw bytes.
std::string to_hex(std::string_view bytes);

}  // namespace quorvanta
