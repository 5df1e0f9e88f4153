// The system's error kinds. Every refusal is one of these exceptions; each
// knows its kind name so it can be rendered as a written failure
// ("PermissionDenied: capability replay detected").
//
// Thread-safety: errors are values; nothing here has shared state.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvanta {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The kind name, e.g. "InvalidInput".
  virtual std::string_view kind() const noexcept = 0;
  // "<kind>: <message>".
  std::string written() const { return std::string(kind()) + ": " + what(); }
};

#define QV_ERROR_KIND(Name)                                           \
  class Name : public Error {                                         \
   public:                                                            \
    using Error::Error;                                               \
    std::string_view kind() const noexcept override { return #Name; } \
  };

QV_ERROR_KIND(InvalidInput)
QV_ERROR_KIND(PermissionDenied)
QV_ERROR_KIND(WrongType)
QV_ERROR_KIND(MissingField)
QV_ERROR_KIND(NotFound)
QV_ERROR_KIND(TrustedClockError)

#undef QV_ERROR_KIND

// The written failure form of any exception: the kind and message for the
// system's own errors, "Error: <what>" for anything else.
std::string written_failure(const std::exception& e);

}  // namespace quorvanta
