// Merkle selective disclosure: chosen members of a JSON object revealed
// one by one, each with a proof that ties it to one root computed over all
// members. A verifier needs the root and the revealed entries only.
//
// The tree: one leaf per member, the digest of {"field": name, "value":
// value}, in code-point (bytewise UTF-8) order of the names; pad leaves,
// the digest of {"pad": true}, up to the next power of two; inner nodes,
// the digest of {"left": left hash, "right": right hash}. The three
// distinct object shapes keep leaves, inner nodes and pads apart. A proof
// lists, from the leaf upwards, each sibling's hash and whether it stands
// on the left; its length shows the member count rounded up to a power of
// two, and hidden members show only as hashes.
//
// Privacy: leaves are unsalted. Whoever holds a root or a proof can test
// guesses of a hidden member (its name and a boolean or small number)
// against the leaf hashes offline, so a withheld value stays private only
// when it cannot be guessed. To keep a sensitive value private, store it
// wrapped in an object that also holds a member of at least 16 bytes from
// the secure random source.
//
// Trust: a redaction carries its own root. Without an expected root a
// true answer of verify_merkle_redaction proves only that the entries are
// consistent with that root, not that the root belongs to any document the
// verifier knows of: pin the root for that.
//
// Pure functions of their arguments: safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvanta/core/json.h"

namespace quorvanta {

inline constexpr std::string_view kMerkleRedactionType = "quorvanta:MerkleRedaction";
inline constexpr std::string_view kMerkleRedactionVersion = "0.1";

// Every member name, in code-point order, mapped to {value, root, proof}.
// An empty document gives an empty object. O(n log n). Canonical-JSON
// failures of a value propagate.
Object merkle_proofs(const Object& document);
// Documents read as JSON: WrongType "document must be an object" unless
// they are one (here and for merkle_redact).
Object merkle_proofs(const Value& document);

// The root of the document's tree (InvalidInput for an empty document).
std::string merkle_root(const Object& document);

// True when `proof` leads from the leaf of (field, value) to `root`. A
// step's `left` counts as true exactly when it is a non-empty value (absent,
// null, false, 0, 0.0, "", [] and {} count as false). False for a proof
// that is not an array, a step that is not an object or whose `hash` is not
// a text, and a value canonical JSON refuses. Never throws.
bool verify_field(std::string_view root, std::string_view field, const Value& value,
                  const Value& proof) noexcept;

// {type, schema_version, root, visible}: one revealed entry {field, value,
// proof} per name, in the order given, repeats kept. InvalidInput "unknown
// field '<name>'" and "at least one visible field is required".
// O(n + k log n).
Object merkle_redact(const Object& document, std::span<const std::string> visible);
Object merkle_redact(const Value& document, std::span<const std::string> visible);

struct MerkleVerifyOptions {
  // When given, the redaction's `root` must equal it.
  std::optional<std::string> expected_root = std::nullopt;
};

// True when every revealed entry verifies against the redaction's root
// (and that root is the expected one, when given). Never throws.
bool verify_merkle_redaction(const Value& redaction,
                             const MerkleVerifyOptions& options = {}) noexcept;

}  // namespace quorvanta
