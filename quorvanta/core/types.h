// Argument types that refuse silent kind changes in C++ signatures.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>

namespace quorvanta {

// An integer argument that a bool (or a floating-point value) cannot
// convert into implicitly: `Int x = true;` and `Int x = 2.5;` do not
// compile.
class Int {
 public:
  template <std::integral T>
  requires(!std::same_as<T, bool>) constexpr Int(T v)
      : v_(static_cast<std::int64_t>(v)) {}  // NOLINT: implicit by design
  Int(bool) = delete;
  Int(double) = delete;
  Int(float) = delete;
  constexpr std::int64_t value() const { return v_; }
  constexpr operator std::int64_t() const { return v_; }  // NOLINT
  friend constexpr bool operator==(Int a, Int b) = default;

 private:
  std::int64_t v_;
};

// A non-negative number of seconds that may carry a fraction (TTLs), built
// from an integer or a double but never from a bool.
class Seconds {
 public:
  template <std::integral T>
  requires(!std::same_as<T, bool>) constexpr Seconds(T v)
      : v_(static_cast<double>(v)), integral_(true) {}      // NOLINT
  constexpr Seconds(double v) : v_(v), integral_(false) {}  // NOLINT
  Seconds(bool) = delete;
  constexpr double value() const { return v_; }
  // True when built from an integer type.
  constexpr bool integral() const { return integral_; }

 private:
  double v_;
  bool integral_;
};

// A number argument that keeps its JSON kind: built from an integer or a
// floating-point value, never from a bool (`Number n = true;` does not
// compile). An integer stays an integer when written back as JSON.
class Number {
 public:
  template <std::integral T>
  requires(!std::same_as<T, bool>) constexpr Number(T v)  // NOLINT: implicit by design
      : integer_(static_cast<std::int64_t>(v)), real_(static_cast<double>(v)), integral_(true) {}
  template <std::floating_point T>
  constexpr Number(T v)  // NOLINT: implicit by design
      : real_(static_cast<double>(v)), integral_(false) {}
  Number(bool) = delete;

  constexpr bool integral() const { return integral_; }
  // Exact when integral().
  constexpr std::int64_t integer() const { return integer_; }
  constexpr double value() const { return real_; }
  // The JSON form: an integer when built from one, else a double.
  boost::json::value to_json() const {
    return integral_ ? boost::json::value(integer_) : boost::json::value(real_);
  }

 private:
  std::int64_t integer_ = 0;
  double real_ = 0;
  bool integral_ = false;
};

}  // namespace quorvanta
