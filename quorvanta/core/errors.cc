/*
 * Renders any exception as its written failure, preferring the system's own kind name over the
 * generic "Error:" prefix.
 */
#include "quorvanta/core/errors.h"

namespace quorvanta {

std::string written_failure(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->written();
  return std::string("Error: ") + e.what();
}

}  // namespace quorvanta
