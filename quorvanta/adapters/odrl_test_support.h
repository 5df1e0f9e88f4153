// Test-only helpers shared by the ODRL adapter's tests.
#pragma once

#include <string>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/json.h"

namespace quorvanta::odrl_test {

inline const std::string kQvp(odrl::kQvpProfileIri);

// Replaces every "$QVP" in a JSON text with the profile IRI and parses it.
inline Value doc(std::string text) {
  for (auto at = text.find("$QVP"); at != std::string::npos; at = text.find("$QVP")) {
    text.replace(at, 4, kQvp);
  }
  return parse_json(text);
}

}  // namespace quorvanta::odrl_test
