// The conformance runner: the protocol's four levels, each a fixed list of
// named checks (marks) run against this implementation, and a report of
// the marks earned together with the independent cross-implementation
// check. Each mark is one check function of its own, in a table in the
// order below.
//
//   level "L1" (5): default_deny, deny_overrides, single_use,
//                   replay_rejected, receipt_chain
//   level "L2" (7): attenuation, physical_constraints, approval_tiers,
//                   forbidden_combination, obligation_compliance,
//                   gatekeeper_boundary, gatekeeper_boundary_modelcheck
//   level "L3" (6): delegation, delegate_allowlist, revocation,
//                   revocation_distribution, policy_bundle_trust,
//                   policy_fleet_distribution
//   level "L4" (5): trusted_clock, sensor_evidence, receipt_checkpoint,
//                   device_attestation, post_quantum_envelopes
//
//   ConformanceRunner runner;
//   Object report = runner.run_all();   // "quorvanta:ConformanceReport"
//
// The runner owns a fresh authority key (policy and capability issuer of
// every check), its issuer and the base request, issued at construction;
// every check builds and discards its own engines, gates, logs and keys.
// The base request must still be fresh for the policy engine (300 seconds)
// when a level evaluates it: an older runner's first issuance refuses with
// PermissionDenied, which ends the level.
//
// A check whose condition is false gives a failed mark and the run goes
// on. Only the refusals a check expects are caught, and only there
// (PermissionDenied in single_use, replay_rejected and revocation,
// InvalidInput in delegate_allowlist and the tamper test of
// policy_bundle_trust, TrustedClockError in trusted_clock); every other
// error leaves run_level and run_all without a result.
//
// Thread-safety: a runner is used by one thread at a time. Levels keep
// nothing between calls, so they may run in any order and more than once.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/assurance/independent_verification.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/issuer.h"

namespace quorvanta {

inline constexpr std::string_view kConformanceReportType = "quorvanta:ConformanceReport";

// One check's result. Immutable.
class ConformanceMark {
 public:
  // InvalidInput unless `level` is "L1" to "L4" and `name` is not blank.
  ConformanceMark(std::string level, std::string name, bool passed, std::string detail);

  const std::string& level() const { return level_; }
  const std::string& name() const { return name_; }
  bool passed() const { return passed_; }
  const std::string& detail() const { return detail_; }

  // level, name, passed, detail.
  Object to_dict() const;
  friend bool operator==(const ConformanceMark&, const ConformanceMark&) = default;

 private:
  std::string level_;
  std::string name_;
  bool passed_;
  std::string detail_;
};

struct ConformanceRunnerOptions {
  // The base request's issue time; absent: the moment of construction.
  // Lets a test show what an outdated runner does.
  std::optional<Instant> request_issued_at = std::nullopt;
  // Where and how the cross-implementation check finds the siblings.
  IndependentVerificationOptions independent = {};
};

class ConformanceRunner {
 public:
  // Builds the fixture: a fresh Ed25519 authority, its issuer and the base
  // request.
  ConformanceRunner();
  explicit ConformanceRunner(ConformanceRunnerOptions options);

  // The marks of one level ("L1" to "L4"), in table order. InvalidInput
  // "unknown conformance level '<level>'" for anything else.
  std::vector<ConformanceMark> run_level(std::string_view level) const;

  // The four levels in order, then the cross-implementation check; the
  // report {type, schema_version, overall_result, summary {total, passed,
  // failed}, marks, independent_verification, limitations}.
  // overall_result counts the marks only.
  Object run_all() const;

  // The cross-implementation check over this runner's authority, issuer
  // and base request.
  Object independent_verification() const;

  // The command-line entry: ignores `args`, runs a new runner's run_all and
  // writes the report to standard output; 0 for "PASS", 1 otherwise.
  // Errors of the run propagate before anything is written.
  static int main(const std::vector<std::string>& args);
  // As main, with the runner's options and output stream given.
  static int main(const ConformanceRunnerOptions& options, std::ostream& out);
  // Writes `report` as the program prints it (sorted keys, two-blank
  // indent, non-ASCII escaped as \u, final line feed); 0 when its
  // overall_result is "PASS", 1 otherwise. Throws when `out` fails.
  static int write_report(const Object& report, std::ostream& out);

  // The fixture.
  const Ed25519KeyPair& authority() const { return authority_; }
  const CapabilityIssuer& issuer() const { return issuer_; }
  const ActionRequest& request() const { return request_; }

 private:
  Ed25519KeyPair authority_;
  CapabilityIssuer issuer_;
  ActionRequest request_;
  IndependentVerification independent_;
};

}  // namespace quorvanta
