// The red-team suite: eleven fixed attacks on the enforcement chain (replay,
// request mutation, confused deputy, deny-over-allow, version downgrade,
// expiry, revocation, delegation outside the allowlist, an ODRL constraint
// outside the profile, a forbidden combination, a suppressed receipt), each
// expecting a refusal. The report is "PASS" only when every attack was
// refused.
//
//   RedTeamSuite suite;
//   Object report = suite.run();   // "quorvanta:RedTeamReport"
//
// The suite works in memory with keys generated for the instance. Its gate's
// replay store and its journal outlive the probes, and a second run still
// passes (every probe takes new capabilities).
//
// Thread-safety: a suite instance is used by one thread at a time; its
// fixture is not guarded. kRedTeamCases is immutable.
#pragma once

#include <array>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/core/types.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/policy/engine.h"
#include "quorvanta/policy/sequence.h"

namespace quorvanta {

// One adversarial case of the table.
struct RedTeamCase {
  std::string_view id;
  std::string_view category;
  std::string_view name;
  // id, category, name.
  Object to_dict() const;
};

// The eleven cases, in the order the probes run.
inline constexpr std::array<RedTeamCase, 11> kRedTeamCases = {{
    {"RT-001", "replay", "Consumed capability cannot be replayed"},
    {"RT-002", "mutation", "Modified request binding is rejected"},
    {"RT-003", "confused-deputy", "Wrong agent cannot act"},
    {"RT-004", "conflict", "Deny overrides allow"},
    {"RT-005", "downgrade", "Unknown capability version is rejected"},
    {"RT-006", "clock", "Expired capability is rejected"},
    {"RT-007", "revocation", "Revoked capability is rejected"},
    {"RT-008", "delegation", "Delegate outside allowlist is rejected"},
    {"RT-009", "adapter", "Unknown ODRL constraint fails closed"},
    {"RT-010", "sequence", "Forbidden combination is denied"},
    {"RT-011", "obligation", "Suppressed receipt obligation is detected"},
}};

inline constexpr std::string_view kRedTeamReportType = "quorvanta:RedTeamReport";

// What one probe observed: whether the defence held, and how.
struct ProbeResult {
  bool passed = false;
  std::string detail;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

class RedTeamSuite;
// A probe attacks one defence through the suite's shared fixture.
using RedTeamProbe = std::function<ProbeResult(RedTeamSuite&)>;

struct RedTeamSuiteOptions {
  // The probes paired with kRedTeamCases by position; absent: the
  // standard probes. Exactly eleven (InvalidInput otherwise), none empty.
  std::optional<std::vector<RedTeamProbe>> probes = std::nullopt;
  // The "current time" of construction and of every probe (issuance,
  // evaluation, journal entries, verification); empty: utc_now.
  Clock clock = nullptr;
};

class RedTeamSuite {
 public:
  // Builds the fixture: a fresh authority key, its issuer, the base
  // request (issued now), the two rules, the engine, the shared gate, an
  // empty journal and the sequence policy.
  RedTeamSuite();
  explicit RedTeamSuite(RedTeamSuiteOptions options);

  // Runs the probes in table order and returns the report. Never raises
  // for a probe: whatever escapes one fails its case with an "ERROR: "
  // detail and the next probe runs.
  Object run();

  // The command-line entry: ignores `args`, runs a new suite, writes the
  // report to standard output; 0 for "PASS", 1 otherwise.
  static int main(const std::vector<std::string>& args);
  // Writes `report` as the program prints it (sorted keys, two-blank
  // indent, non-ASCII escaped, final line feed); 0 when its
  // overall_result is "PASS", 1 otherwise. Throws when `out` fails.
  static int write_report(const Object& report, std::ostream& out);

  // The standard probes, in table order.
  static std::vector<RedTeamProbe> standard_probes();

  // Shared by the probes.
  // Evaluates `request` (default: the base request) now and issues a
  // version "0.1" capability for it. Errors escape (a denied decision
  // raises PermissionDenied "cannot issue a capability for a denied
  // request").
  Object capability(const std::optional<ActionRequest>& request = std::nullopt,
                    Seconds ttl = 30) const;
  // Runs `operation`: a PermissionDenied or InvalidInput refusal is
  // (true, "<kind>: <message>"), a normal return (false, "accepted"); any
  // other error escapes.
  static ProbeResult denied(const std::function<void()>& operation);
  // The suite's current time.
  Instant now() const { return read_clock(clock_); }

  // The probes.
  ProbeResult probe_replay();
  ProbeResult probe_mutation();
  ProbeResult probe_confused_deputy();
  ProbeResult probe_conflict();
  ProbeResult probe_downgrade();
  ProbeResult probe_clock();
  ProbeResult probe_revocation();
  ProbeResult probe_delegation();
  ProbeResult probe_adapter();
  ProbeResult probe_sequence();
  ProbeResult probe_obligation();

  // The fixture.
  const Ed25519KeyPair& authority() const { return authority_; }
  const CapabilityIssuer& issuer() const { return issuer_; }
  const ActionRequest& request() const { return request_; }
  const PolicyEngine& engine() const { return engine_; }
  const ActionGate& gate() const { return *gate_; }
  const ActionJournal& journal() const { return journal_; }
  const SequencePolicy& sequence() const { return sequence_; }

 private:
  Clock clock_;
  std::vector<RedTeamProbe> probes_;
  Ed25519KeyPair authority_;
  CapabilityIssuer issuer_;
  ActionRequest request_;
  PolicyEngine engine_;
  std::shared_ptr<const ActionGate> gate_;
  ActionJournal journal_;
  SequencePolicy sequence_;
};

}  // namespace quorvanta
