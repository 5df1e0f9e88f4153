// Strict unpadded base64url (RFC 4648 section 5).
//
// Thread-safety: pure functions, safe from any number of threads at once.
#pragma once

#include <string>
#include <string_view>

namespace quorvanta {

std::string base64url_encode(std::string_view bytes);
// Strict: non-empty, alphabet only, decodable, canonical. InvalidInput
// "invalid base64url encoding" / "non-canonical base64url encoding".
std::string base64url_decode(std::string_view text);

}  // namespace quorvanta
