// Test-only helpers of the ODRL adapter's tests. Header-only: included by
// tests that link the adapters library.
#pragma once

#include <string>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/json.h"

namespace qvtest::odrl {

inline const std::string kQvp(quorvanta::odrl::kQvpProfileIri);

// Replaces every "$QVP" in a JSON text with the profile IRI and parses it.
inline quorvanta::Value doc(std::string text) {
  for (auto at = text.find("$QVP"); at != std::string::npos; at = text.find("$QVP")) {
    text.replace(at, 4, kQvp);
  }
  return quorvanta::parse_json(text);
}

}  // namespace qvtest::odrl
