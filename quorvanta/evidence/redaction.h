// Field redaction: a copy of a JSON object with chosen values replaced by
// null, together with the digest of the complete object, so that whoever
// holds the complete object can check the copy against it. Member names
// stay visible; only the values of hidden members are withheld.
//
// Privacy: `full_digest` is an unsalted digest of the whole document. It
// binds the redaction to the document but does not hide the withheld
// values: whoever holds the redaction can test guesses of them offline (a
// boolean, a small number, a name from a short list), so a hidden value
// stays private only when the document as a whole cannot be guessed. To
// keep that so, give the document a hidden member holding at least 16
// bytes from the secure random source.
//
// Pure functions of their arguments: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/json.h"

namespace quorvanta {

inline constexpr std::string_view kRedactionType = "quorvanta:Redaction";
inline constexpr std::string_view kRedactionVersion = "0.1";

struct RedactOptions {
  // The members to reveal (names that are not members are ignored). Given
  // empty, every member is hidden.
  std::optional<std::vector<std::string>> visible = std::nullopt;
  // The members to withhold; the others are revealed. At most one of the
  // two may be given; with neither, everything is revealed.
  std::optional<std::vector<std::string>> hidden = std::nullopt;
};

// {type, schema_version, visible_fields, hidden_fields, full_digest,
// redacted}; both field lists sorted by code point (bytewise UTF-8).
// InvalidInput "provide visible or hidden, not both"; canonical-JSON
// failures of the document propagate.
Object redact(const Object& document, const RedactOptions& options = {});
// A document read as JSON: WrongType "document must be an object" unless
// it is one.
Object redact(const Value& document, const RedactOptions& options = {});

// True when `redaction` commits to `full` (its digest) and reveals it
// exactly: the same member names, each visible value equal to the
// document's, each hidden one null. Values compare as JSON values: numbers
// by exact value (1 equals 1.0; 9007199254740993 does not equal
// 9007199254740992.0), a boolean also to the number of its value (true
// equals 1), objects regardless of member order
// (json_values_equal_booleans_as_numbers of core/document.h). Never throws.
bool verify_redaction(const Value& redaction, const Value& full) noexcept;

}  // namespace quorvanta
