// Canonical JSON (RFC 8785 with U+2028/U+2029 escaped), digests and content
// ids. Pure functions, safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "quorvanta/core/json.h"

namespace quorvanta {

// The canonical UTF-8 bytes of `v`. Throws InvalidInput for non-finite
// doubles, integers outside +-(2^53-1) and unpaired surrogates.
std::string canonical_json(const Value& v);
// Appends the canonical bytes of `v` to `out` (no intermediate strings).
void append_canonical_json(std::string& out, const Value& v);

// The canonical bytes of object `o` appended to `out` and, from the same
// pass, those of `o` without its top-level member `name` appended to
// `without` (byte-identical to canonicalising a copy without it). Returns
// whether `o` has the member; when it has not, both get the same bytes.
// For verifiers that check a signature over a payload and its content id
// over the payload without the id.
bool append_canonical_json_split(std::string& out, std::string& without, const Object& o,
                                 std::string_view name);

// "sha256:" + 64 lower-case hex digits of SHA-256(canonical_json(v)).
std::string digest(const Value& v);
// prefix + ":" + the 64 hex digits.
std::string content_id(std::string_view prefix, const Value& v);
// content_id(prefix, o) of `o` without its top-level members named in
// `omit`, canonicalised as it stands (no copy of `o` is made).
std::string content_id_without(std::string_view prefix, const Object& o,
                               std::initializer_list<std::string_view> omit);
// The same id over bytes that are already canonical JSON.
std::string content_id_of_bytes(std::string_view prefix, std::string_view canonical_bytes);

// SHA-256 helpers shared by the system: every SHA-256 the system computes
// (digests, content ids, chain links, Merkle leaves) goes through one
// function that fetches the algorithm once and keeps one digest context per
// thread.
std::string sha256_hex(std::string_view bytes);
// "sha256:" + sha256_hex(bytes).
std::string sha256_digest_of_bytes(std::string_view bytes);
// True when `s` is exactly "sha256:" followed by 64 characters of 0-9a-f.
bool is_digest_shaped(std::string_view s);

}  // namespace quorvanta
