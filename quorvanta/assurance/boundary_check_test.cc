/*
 * Tests check_gatekeeper_boundary end to end: the report's member order and fixed texts, each
 * scenario's outcome and before/after counts, that two runs differ only in content ids, that
 * hand-altered scenario records fail exactly the expected properties, the fixture defaults, and
 * the built program's output against a golden file. The helpers support them: counts_text flattens
 * a counts object to one comparable string, masked blanks the per-run ids, failed_properties lists
 * failing property names, and scenario finds a record by name so a fault can edit it in place.
 */
#include "quorvanta/assurance/boundary_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quorvanta/core/files.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/time.h"

namespace quorvanta {
namespace {

using qvtest::member_names;

using boundary::Counts;
using boundary::PropertyRecord;
using boundary::ScenarioRecord;

// Same order as the report's properties array; the first test compares entry i against index i.
const std::vector<std::string> kPropertyNames = {
    "actuator_runs_only_after_sequence_gate_revocation",
    "journal_only_on_fully_compliant_success",
    "replay_prevents_double_execution",
    "denials_carry_stage",
    "obligation_failure_keeps_evidence_not_journal",
};

// Renders counts as actuator/receipts/journal, e.g. one actuator call, one receipt and no journal
// entry reads "1/1/0".
std::string counts_text(const Value& c) {
  return std::to_string(c.at("actuator").as_int64()) + "/" +
         std::to_string(c.at("receipts").as_int64()) + "/" +
         std::to_string(c.at("journal").as_int64());
}

// Content ids differ on every run; everything else is fixed.
std::string masked(const std::string& text) {
  // Matches capability and receipt ids of 64 hex digits; $1 keeps the kind, so a capability id
  // becomes "quorvanta:cap:<id>" and a receipt id "quorvanta:receipt:<id>".
  static const std::regex id("quorvanta:(cap|receipt):[0-9a-f]{64}");
  return std::regex_replace(text, id, "quorvanta:$1:<id>");
}

// Names come out in evaluation order, so the fault table must list its expected failures in the
// same property order.
std::vector<std::string> failed_properties(const std::vector<ScenarioRecord>& scenarios) {
  std::vector<std::string> failed;
  for (const PropertyRecord& p : boundary::evaluate_properties(scenarios)) {
    if (!p.passed) failed.push_back(p.name);
  }
  return failed;
}

// Returns a reference so faults edit the copied records directly; a missing name throws
// logic_error so a renamed scenario fails the test instead of silently editing nothing.
ScenarioRecord& scenario(std::vector<ScenarioRecord>& scenarios, const std::string& name) {
  for (auto& s : scenarios) {
    if (s.name == name) return s;
  }
  throw std::logic_error("no scenario " + name);
}

TEST(GatekeeperBoundary, TheRealGatekeeperKeepsEveryProperty) {
  const Object report = check_gatekeeper_boundary();
  EXPECT_EQ(member_names(report),
            (std::vector<std::string>{"type", "schema_version", "overall_result", "summary",
                                      "properties", "scenarios"}));
  EXPECT_EQ(report.at("type"), "quorvanta:GatekeeperBoundaryModelCheck");
  EXPECT_EQ(report.at("schema_version"), "0.1");
  EXPECT_EQ(report.at("overall_result"), "PASS");
  const Object& summary = report.at("summary").get_object();
  EXPECT_EQ(member_names(summary),
            (std::vector<std::string>{"scenarios", "properties", "passed_properties",
                                      "failed_properties"}));
  EXPECT_EQ(summary.at("scenarios"), 6);
  EXPECT_EQ(summary.at("properties"), 5);
  EXPECT_EQ(summary.at("passed_properties"), 5);
  EXPECT_EQ(summary.at("failed_properties"), 0);

  const Array& properties = report.at("properties").get_array();
  ASSERT_EQ(properties.size(), 5u);
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const Object& p = properties[i].get_object();
    EXPECT_EQ(member_names(p), (std::vector<std::string>{"name", "passed", "detail"}));
    EXPECT_EQ(p.at("name"), Value(kPropertyNames[i]));
    EXPECT_EQ(p.at("passed"), true);
  }
  EXPECT_EQ(properties[0].at("detail"), "no actuator/receipt/journal change on pre-gate denials");
  EXPECT_EQ(properties[4].at("detail"), "failed compliance records receipt but no journal entry");

  struct Row {
    std::string name;
    bool allowed;
    std::string stage;
    Value reason;
    Value compliant;
    bool journal_recorded;
    std::string before, after;
  };
  // Before counts show how the worlds are shared: sequence_deny and gate_replay_deny start at
  // 1/1/1 because they run in the world allow already used, while the last three start at 0/0/0 in
  // worlds of their own. obligation_deny goes from 0/0/0 to 1/1/0: the actuator ran and the
  // receipt was kept, but no journal entry.
  const std::vector<Row> rows = {
      {"allow", true, "complete", nullptr, true, true, "0/0/0", "1/1/1"},
      {"sequence_deny", false, "sequence", "forbidden_combination:forbidden_combination", nullptr,
       false, "1/1/1", "1/1/1"},
      {"gate_replay_deny", false, "gate", "PermissionDenied: capability replay detected", nullptr,
       false, "1/1/1", "1/1/1"},
      {"revocation_deny", false, "revocation", "capability revoked", nullptr, false, "0/0/0",
       "0/0/0"},
      {"obligation_deny", false, "obligation", "audit-log commitment missing from receipt", false,
       false, "0/0/0", "1/1/0"},
      {"actuator_failure", false, "actuator",
       "actuator failure: Error: modelcheck actuator failure", true, false, "0/0/0", "1/1/0"},
  };
  const Array& scenarios = report.at("scenarios").get_array();
  ASSERT_EQ(scenarios.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const Object& s = scenarios[i].get_object();
    EXPECT_EQ(member_names(s), (std::vector<std::string>{"name", "outcome", "before", "after"}));
    EXPECT_EQ(s.at("name"), Value(row.name));
    const Object& outcome = s.at("outcome").get_object();
    EXPECT_EQ(member_names(outcome),
              (std::vector<std::string>{"allowed", "stage", "reason", "capability_id", "receipt_id",
                                        "obligation_compliant", "journal_recorded"}));
    EXPECT_EQ(outcome.at("allowed"), row.allowed);
    EXPECT_EQ(outcome.at("stage"), Value(row.stage));
    EXPECT_EQ(outcome.at("reason"), row.reason);
    EXPECT_EQ(outcome.at("obligation_compliant"), row.compliant);
    EXPECT_EQ(outcome.at("journal_recorded"), row.journal_recorded);
    EXPECT_EQ(member_names(s.at("before").get_object()),
              (std::vector<std::string>{"actuator", "receipts", "journal"}));
    EXPECT_EQ(counts_text(s.at("before")), row.before);
    EXPECT_EQ(counts_text(s.at("after")), row.after);
  }
}

TEST(GatekeeperBoundary, TwoChecksShareNothing) {
  const Object first = check_gatekeeper_boundary();
  const Object second = check_gatekeeper_boundary();
  EXPECT_EQ(second.at("overall_result"), "PASS");
  // Fresh keys and nonces: the allowed capability differs, the rest agrees.
  EXPECT_NE(first.at("scenarios").at(0).at("outcome").at("capability_id"),
            second.at("scenarios").at(0).at("outcome").at("capability_id"));
  // Masking the ids is enough to make the two full reports byte-equal; anything else that varied
  // between runs would fail here.
  EXPECT_EQ(masked(to_report_json(Value(first))), masked(to_report_json(Value(second))));
}

TEST(GatekeeperBoundary, FaultyScenarioRecordsFailExactlyTheNamedProperties) {
  const std::vector<ScenarioRecord> real = boundary::standard_scenarios();
  ASSERT_TRUE(failed_properties(real).empty());

  struct Fault {
    std::string what;
    std::function<void(std::vector<ScenarioRecord>&)> apply;
    std::vector<std::string> failed;
  };
  // Each fault edits a fresh copy of the real records. For example, a journal entry on
  // sequence_deny both changes counts on a pre-gate denial and journals without compliant success,
  // so two properties fail.
  const std::vector<Fault> faults = {
      {"a receipt appended after a gate refusal",
       [](auto& s) { scenario(s, "gate_replay_deny").after.receipts += 1; },
       {"actuator_runs_only_after_sequence_gate_revocation"}},
      {"a journal entry on a sequence refusal",
       [](auto& s) { scenario(s, "sequence_deny").after.journal += 1; },
       {"actuator_runs_only_after_sequence_gate_revocation",
        "journal_only_on_fully_compliant_success"}},
      {"a journal entry despite failed compliance",
       [](auto& s) { scenario(s, "obligation_deny").after.journal += 1; },
       {"journal_only_on_fully_compliant_success",
        "obligation_failure_keeps_evidence_not_journal"}},
      {"a replay that reached the actuator",
       [](auto& s) {
         ScenarioRecord& r = scenario(s, "gate_replay_deny");
         r.outcome = scenario(s, "allow").outcome;
         // Gives the replay the allow outcome and 2/2/2 counts, so only the double-execution
         // property notices.
         r.after = {.actuator = 2, .receipts = 2, .journal = 2};
       },
       {"replay_prevents_double_execution"}},
      {"a denial reported with stage complete",
       [](auto& s) { scenario(s, "actuator_failure").outcome["stage"] = "complete"; },
       {"denials_carry_stage"}},
      {"an allowed outcome that left no journal entry",
       [](auto& s) { scenario(s, "allow").after.journal = 0; },
       {"journal_only_on_fully_compliant_success"}},
      {"a failed compliance that lost its receipt",
       [](auto& s) { scenario(s, "obligation_deny").after.receipts = 0; },
       {"obligation_failure_keeps_evidence_not_journal"}},
      {"no pre-gate denial at all",
       [](auto& s) {
         // Expecting two failures here shows that those properties require at least one pre-gate
         // denial and do not pass on an empty set.
         std::erase_if(s, [](const ScenarioRecord& r) {
           return r.name == "sequence_deny" || r.name == "gate_replay_deny" ||
                  r.name == "revocation_deny";
         });
       },
       {"actuator_runs_only_after_sequence_gate_revocation", "replay_prevents_double_execution"}},
      {"an outcome whose allowed is not a boolean",
       [](auto& s) { scenario(s, "allow").outcome["allowed"] = 1; },
       {"journal_only_on_fully_compliant_success", "denials_carry_stage"}},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    std::vector<ScenarioRecord> records = real;
    f.apply(records);
    EXPECT_EQ(failed_properties(records), f.failed);
    const Object report = boundary::report(records);
    EXPECT_EQ(report.at("overall_result"), "FAIL");
    EXPECT_EQ(report.at("summary").at("failed_properties"),
              static_cast<std::int64_t>(f.failed.size()));
    std::ostringstream out;
    // A FAIL report makes write_boundary_report return 1 even when it writes to a string stream.
    EXPECT_EQ(write_boundary_report(report, out), 1);
  }
}

TEST(GatekeeperBoundary, FixtureDefaultsAndCounts) {
  const boundary::Fixture f = boundary::fixture();
  EXPECT_EQ(f.rule.actions(), (std::vector<std::string>{"open", "enter"}));
  EXPECT_EQ(f.rule.obligations(), (std::vector<std::string>{"emitActionReceipt"}));
  EXPECT_EQ(f.rule.issuer(), f.authority.kid());
  EXPECT_NE(f.authority.kid(), f.executor.kid());
  const Object& payload = f.open_capability.at("payload").get_object();
  EXPECT_EQ(payload.at("version"), "0.1");
  // Both timestamps are parsed to microseconds, so the 30-second window equals 30'000'000.
  EXPECT_EQ(parse_time(payload.at("expires_at").get_string()).micros() -
                parse_time(payload.at("issued_at").get_string()).micros(),
            30'000'000);
  EXPECT_EQ(boundary::counts(*f.gatekeeper, f.records), (Counts{0, 0, 0}));
  EXPECT_EQ(f.gatekeeper->receipt_log().executor_kid(), f.executor.kid());

  // Designated initialisation replaces only the obligations; actions keep their defaults.
  const boundary::Fixture c = boundary::fixture({.obligations = {"logAuditEvent"}});
  EXPECT_EQ(c.rule.obligations(), (std::vector<std::string>{"logAuditEvent"}));
}

TEST(BoundaryCheckProgram, PrintsTheGoldenReportAndExitsZero) {
  const auto program =
      qvtest::binary_dir() / "quorvanta" / "assurance" / "quorvanta-boundary-check";
  const auto golden = qvtest::source_dir() / "quorvanta" / "assurance" / "testdata" /
                      "boundary_check_report.golden.json";
  // The extra argument must be ignored: the exit status is still 0 and the masked output still
  // matches the golden file.
  const qvtest::ProgramRun run = qvtest::run_program(program, {"ignored"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(masked(run.out), read_utf8_file(golden));
  const Value parsed = parse_json(run.out);
  EXPECT_EQ(parsed.at("overall_result"), "PASS");
  // Six ids were masked: each allowed or post-gate outcome names its
  // capability and receipt.
  std::set<std::string> ids;
  // Six distinct ids: allow, obligation_deny and actuator_failure each name one capability and one
  // receipt; the refused scenarios add none.
  static const std::regex id("quorvanta:(cap|receipt):[0-9a-f]{64}");
  for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), id);
       it != std::sregex_iterator(); ++it) {
    ids.insert(it->str());
  }
  EXPECT_EQ(ids.size(), 6u);
}

}  // namespace
}  // namespace quorvanta
