// The gatekeeper boundary model check: six fixed scenarios driven through
// the gatekeeper (one success, and one for each stage at which the
// boundary can stop: sequence, gate replay, revocation, obligation,
// actuator failure), the actuator/receipt/journal counts each one added,
// and five properties over those counts and outcomes. It claims nothing
// beyond these scenarios.
//
//   Object report = check_gatekeeper_boundary();
//   // "quorvanta:GatekeeperBoundaryModelCheck", "PASS" when all five hold
//
// Every call builds its own four worlds with fresh keys and keeps nothing;
// whatever the gatekeeper refuses is an outcome, while key generation and
// fixture failures propagate (no partial report).
//
// Thread-safety: check_gatekeeper_boundary and the property evaluation
// hold no shared state; safe from any number of threads at once. A
// Fixture is used by one thread at a time.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/enforcement/gatekeeper.h"

namespace quorvanta {

inline constexpr std::string_view kBoundaryReportType = "quorvanta:GatekeeperBoundaryModelCheck";

namespace boundary {

// Actuator invocations, receipts and journal entries at one moment.
struct Counts {
  std::int64_t actuator = 0;
  std::int64_t receipts = 0;
  std::int64_t journal = 0;
  // actuator, receipts, journal.
  Object to_dict() const;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// The counts of `keeper`'s receipt log and journal and of an actuator's
// record list.
Counts counts(const Gatekeeper& keeper, const std::vector<std::string>& actuator_records);

struct FixtureOptions {
  std::vector<std::string> obligations = {"emitActionReceipt"};
  std::vector<std::string> actions = {"open", "enter"};
};

// A self-contained world with fresh authority and executor keys, the open
// and enter requests (issued now), one allow rule, a 30-second version
// "0.1" capability for each request, a gatekeeper (gate trusting only the
// authority, the "modelcheck-open-enter" combination, an empty journal, a
// receipt log signing with the executor key, no revocation list) and an
// empty actuator record list.
struct Fixture {
  Ed25519KeyPair authority;
  Ed25519KeyPair executor;
  ActionRequest open_request;
  ActionRequest enter_request;
  PolicyRule rule;
  Value open_capability;
  Value enter_capability;
  std::shared_ptr<Gatekeeper> gatekeeper;
  std::vector<std::string> records;
};
Fixture fixture(const FixtureOptions& options = {});

// One scenario: its name, the outcome's JSON form (GatekeeperOutcome
// members) and the counts immediately before and after the call.
struct ScenarioRecord {
  std::string name;
  Object outcome;
  Counts before;
  Counts after;
  // name, outcome, before, after.
  Object to_dict() const;
};

// One property: name, passed, detail (fixed text).
struct PropertyRecord {
  std::string name;
  bool passed = false;
  std::string detail;
  Object to_dict() const;
  friend bool operator==(const PropertyRecord&, const PropertyRecord&) = default;
};

// One execute (current time, no options) with a recording actuator that
// appends the capability id to `records`, counted around the call.
ScenarioRecord run(std::string name, Gatekeeper& keeper, const Value& capability,
                   const ActionRequest& request, std::vector<std::string>& records);

// The five properties over the scenario records, in order. Pure: reads
// only the records; a record whose outcome lacks a member reads as denied
// with no stage.
std::vector<PropertyRecord> evaluate_properties(const std::vector<ScenarioRecord>& scenarios);

// The report over the given scenario records and their properties.
Object report(const std::vector<ScenarioRecord>& scenarios);

// The six scenarios against the real gatekeeper, in order.
std::vector<ScenarioRecord> standard_scenarios();

}  // namespace boundary

// Builds four fixtures, runs the six scenarios, evaluates the five
// properties and returns the report.
Object check_gatekeeper_boundary();

// The command-line entry: ignores `args`, prints the report (sorted keys,
// two-blank indent, non-ASCII escaped); 0 for "PASS", 1 otherwise.
int boundary_check_main(const std::vector<std::string>& args);
// Writes `report` in that form; 0 when its overall_result is "PASS", 1
// otherwise. Throws when `out` fails.
int write_boundary_report(const Object& report, std::ostream& out);

}  // namespace quorvanta
