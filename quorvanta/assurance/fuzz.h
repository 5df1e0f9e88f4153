// Seeded fuzz harnesses of the fail-closed boundaries.
//
//  * AdapterFuzzHarness mutates one seed document per outside adapter
//    ("odrl", "odrl-sequence", "ieee7012", "wot") and requires every call
//    to either convert or refuse with InvalidInput, WrongType or
//    MissingField; anything else is recorded as a crash.
//  * CoreFuzzHarness mutates a freshly issued capability, or the request
//    presented with it, and requires the gate to refuse every pair.
//
// A run is deterministic for its seed: the generator is a 64-bit Mersenne
// Twister with draws defined here (not by the standard library's
// distributions), so a seed gives the same report on every machine.
//
//   AdapterFuzzReport a = AdapterFuzzHarness({.seed = 7}).run();
//   CoreFuzzReport c = CoreFuzzHarness({.seed = 7, .iterations = 30}).run();
//   Object combined = fuzz_report(7, a, c);
//
// Thread-safety: a harness (and a generator) is used by one thread at a
// time; distinct harnesses may run on distinct threads. The reports are
// immutable values.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/types.h"
#include "quorvanta/enforcement/gate.h"

namespace quorvanta {

// The fuzzed adapters, in report order.
inline constexpr std::array<std::string_view, 4> kFuzzAdapters = {"odrl", "odrl-sequence",
                                                                  "ieee7012", "wot"};

// The uniform draws a mutation makes.
class FuzzRandom {
 public:
  virtual ~FuzzRandom() = default;
  // An integer from lo to hi inclusive (lo <= hi).
  virtual std::int64_t integer(std::int64_t lo, std::int64_t hi) = 0;
  // A number from [0, 1).
  virtual double unit() = 0;
};

// The harnesses' generator: std::mt19937_64 seeded with the seed's 64-bit
// two's-complement pattern (negative seeds included); integers by rejection
// sampling, unit draws from the top 53 bits.
class SeededFuzzRandom final : public FuzzRandom {
 public:
  explicit SeededFuzzRandom(Int seed);
  std::int64_t integer(std::int64_t lo, std::int64_t hi) override;
  double unit() override;

 private:
  std::mt19937_64 engine_;
};

// The mutation of `value` at `depth` (0 at the top): a fresh value, the
// input is never changed. Draws, in order: the choice c from 0 to 5; for a
// text the text's index, for an integer its value; for an object the unit
// draw u, then either the removed member's index or the mutation of the
// object itself one level deeper followed by k for "extra_<k>"; for an
// array u, then the removed position or the mutation of the first element
// (of an empty object when there is none) one level deeper.
Value mutate_fuzz_value(const Value& value, FuzzRandom& random, int depth = 0);

// The seed document of an adapter (InvalidInput for an unknown name).
Value fuzz_seed_document(std::string_view adapter);

// The classification of one call.
struct FuzzOutcome {
  std::string outcome;
  bool clean = false;
};

// "accepted" when `call` returns; "rejected:<kind>" for InvalidInput,
// WrongType or MissingField; otherwise "crash:<type>:<message>", not
// clean. The type is the error kind for the system's own errors (so
// PermissionDenied is a crash here), the demangled type name for any other
// std::exception, and "unknown" for anything else thrown.
FuzzOutcome classify_adapter_call(const std::function<void()>& call);
// As the adapter classification, except that a return is "ACCEPTED" (not
// clean) and PermissionDenied is a clean rejection too.
FuzzOutcome classify_gate_call(const std::function<void()>& call);

// Calls the named adapter on `document` and classifies the call
// (InvalidInput for an unknown adapter name).
FuzzOutcome run_fuzzed_adapter(std::string_view adapter, const Value& document);

// The `document` member of an adapter case: one line, keys by code point,
// ", " and ": ", non-ASCII as itself, at most 200 characters (cut while
// writing).
std::string fuzz_case_document(const Value& document);

struct AdapterFuzzCase {
  std::string adapter;
  std::int64_t iteration = 0;
  std::string outcome;
  bool clean = false;
  std::string document;
  // adapter, iteration, outcome, clean, document.
  Object to_dict() const;
};

struct CoreFuzzCase {
  std::int64_t iteration = 0;
  std::string mode;    // "payload" or "request"
  std::string detail;  // "mutated signed payload" or "mutated request.<field>"
  std::string outcome;
  bool clean = false;
  // iteration, mode, detail, outcome, clean.
  Object to_dict() const;
};

// The report of an adapter run: seed, count, and the cases in adapter
// order, each adapter's iterations ascending.
class AdapterFuzzReport {
 public:
  AdapterFuzzReport(std::int64_t seed, std::int64_t iterations, std::vector<AdapterFuzzCase> cases);
  std::int64_t seed() const { return seed_; }
  std::int64_t iterations_per_adapter() const { return iterations_; }
  const std::vector<AdapterFuzzCase>& cases() const { return cases_; }
  std::int64_t clean_count() const { return clean_; }
  // "PASS" when every case is clean, else "FAIL".
  std::string_view overall_result() const;
  // type, schema_version, seed, iterations_per_adapter, overall_result,
  // summary {total, clean, failed}, cases.
  Object to_dict() const;

 private:
  std::int64_t seed_, iterations_, clean_ = 0;
  std::vector<AdapterFuzzCase> cases_;
};

class CoreFuzzReport {
 public:
  CoreFuzzReport(std::int64_t seed, std::int64_t iterations, std::vector<CoreFuzzCase> cases);
  std::int64_t seed() const { return seed_; }
  std::int64_t iterations() const { return iterations_; }
  const std::vector<CoreFuzzCase>& cases() const { return cases_; }
  std::int64_t clean_count() const { return clean_; }
  std::string_view overall_result() const;
  // type, schema_version, seed, iterations, overall_result, summary, cases.
  Object to_dict() const;

 private:
  std::int64_t seed_, iterations_, clean_ = 0;
  std::vector<CoreFuzzCase> cases_;
};

struct AdapterFuzzOptions {
  Int seed = 1;
  // At least 1.
  Int iterations = 30;
};

class AdapterFuzzHarness {
 public:
  // InvalidInput "iterations must be a positive integer" below 1.
  explicit AdapterFuzzHarness(AdapterFuzzOptions options = {});
  // Every adapter's iterations with a generator made afresh from the seed.
  AdapterFuzzReport run() const;

 private:
  std::int64_t seed_, iterations_;
};

// How the core harness asks its gate: a seam for tests of the harness
// itself. The default calls gate.authorize(capability, request).
using FuzzAuthorize = std::function<void(const ActionGate& gate, const Value& capability,
                                         const ActionRequest& request, std::int64_t iteration)>;

struct CoreFuzzOptions {
  Int seed = 1;
  // At least 1.
  Int iterations = 50;
  // Empty: the gate's own authorize.
  FuzzAuthorize authorize = {};
};

class CoreFuzzHarness {
 public:
  // InvalidInput "iterations must be a positive integer" below 1.
  explicit CoreFuzzHarness(CoreFuzzOptions options = {});
  // Per iteration: a fresh request, rule, decision, Ed25519 key, capability
  // (30 seconds) and gate trusting only that key; then one mutated pair.
  CoreFuzzReport run() const;

 private:
  std::int64_t seed_, iterations_;
  FuzzAuthorize authorize_;
};

// The command's combined report: type, schema_version, seed,
// overall_result ("PASS" when both pass), adapter, core.
Object fuzz_report(std::int64_t seed, const AdapterFuzzReport& adapter, const CoreFuzzReport& core);

// The whole command quorvanta-fuzz (without the program name): parses
// --seed and --iterations, runs both harnesses and writes the combined
// report (keys sorted, two-blank indent, non-ASCII as itself, final line
// feed) to `out`. Returns 0 for "PASS", 1 for "FAIL" or a refused
// iteration count (its written failure on `err`, after "quorvanta-fuzz: "),
// 2 for a usage error.
struct FuzzCommandSeams {
  FuzzAuthorize authorize = {};
};
int run_fuzz_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const FuzzCommandSeams& seams = {});

}  // namespace quorvanta
