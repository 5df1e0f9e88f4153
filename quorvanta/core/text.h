// Small text helpers shared by every subsystem: the printable form used
// inside messages, glob matching, blank text and empty values.
//
// Thread-safety: pure functions, safe from any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "quorvanta/core/json.h"

namespace quorvanta {

// The printable form of a value inside a message: texts quoted 'like this'
// (or "like this" when they hold a ' and no "), None / True / False,
// integers in decimal, doubles in shortest repr, arrays [a, b], objects
// {'k': v}.
std::string printable(const Value& v);
std::string printable(std::string_view text);
// A text always between single quotes, escaped as in the printable form
// (a single quote inside becomes \'), for messages that promise quotes.
std::string single_quoted(std::string_view text);
// The printable form of an absent value.
inline constexpr std::string_view kPrintableNone = "None";

// Glob match over the whole text: * any run, ? one character, [seq] and
// [!seq] with ranges, no escape; case-sensitive. Works on UTF-8 code
// points. Linear in |pattern| * |text| at worst, never exponential, and
// allocation-free.
bool glob_match(std::string_view pattern, std::string_view text);

// Empty or only Unicode white space (the system's exact set). Invalid UTF-8
// is not blank.
bool is_blank(std::string_view text);
// A JSON string that is not blank.
bool is_non_blank_text(const Value& v);

// null, false, 0, 0.0, "", [] and {} are empty; everything else is not.
bool is_empty_value(const Value& v);

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view s);

}  // namespace quorvanta
