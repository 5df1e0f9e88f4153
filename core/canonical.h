// Canonical JSON (RFC 8785 with U+2028/U+2029 escaped), digests and content
// ids. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace quorvanta {

// The canonical UTF-8 bytes of `v`. Throws InvalidInput for non-finite
// doubles, integers outside +-(2^53-1) and unpaired surrogates.
std::string canonical_json(const Value& v);
// Appends the canonical bytes of `v` to `out` (no intermediate strings).
void append_canonical_json(std::string& out, const Value& v);

// "sha256:" + 64 lower-case hex digits of SHA-256(canonical_json(v)).
std::string digest(const Value& v);
// prefix + ":" + the 64 hex digits.
std::string content_id(std::string_view prefix, const Value& v);

// SHA-256 helpers shared by the system.
std::string sha256_hex(std::string_view bytes);
// "sha256:" + sha256_hex(bytes).
std::string sha256_digest_of_bytes(std::string_view bytes);
// True when `s` is exactly "sha256:" followed by 64 characters of 0-9a-f.
bool is_digest_shaped(std::string_view s);

}  // namespace quorvanta
