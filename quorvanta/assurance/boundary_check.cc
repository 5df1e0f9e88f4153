/*
 * Builds small gatekeeper worlds, runs action requests through them with an actuator that records
 * what it ran, and judges five boundary properties from before and after counts of actuator calls,
 * receipts and journal entries. fixture makes fresh keys, a policy rule, capabilities issued from
 * the engine's decision, and a Gatekeeper whose sequence policy forbids enter after open on the
 * target pattern. standard_scenarios runs six scenarios, three of them in one shared world where
 * their order decides the outcomes. evaluate_properties judges the scenarios, report wraps
 * verdicts and scenarios into one object, and write_boundary_report prints it.
 */
#include "quorvanta/assurance/boundary_check.h"

#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/report.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/enforcement/receipts.h"
#include "quorvanta/enforcement/revocation.h"
#include "quorvanta/policy/engine.h"
#include "quorvanta/policy/sequence.h"

namespace quorvanta {
namespace boundary {

namespace {

// Fixed identities for every fixture; the request target matches kTargetPattern, which both the
// rule and the forbidden combination use.
constexpr std::string_view kAgent = "urn:quorvanta:modelcheck:agent:1";
constexpr std::string_view kTarget = "urn:quorvanta:modelcheck:target:1";
constexpr std::string_view kTargetPattern = "urn:quorvanta:modelcheck:target:*";
constexpr std::string_view kPurpose = "permission-test";

// Only the id and the action differ between the open and enter requests; agent, target and purpose
// are shared.
ActionRequest modelcheck_request(std::string_view id, std::string_view action) {
  return ActionRequest({.request_id = std::string(id),
                        .agent = std::string(kAgent),
                        .target = std::string(kTarget),
                        .action = std::string(action),
                        .purpose = std::string(kPurpose)});
}

// The capability is issued from the engine's own decision on that same request and wrapped as a
// Value for Gatekeeper::execute.
Value issue_for(const PolicyEngine& engine, const CapabilityIssuer& issuer,
                const ActionRequest& request) {
  return Value(issuer.issue(request, engine.evaluate(request), 30));
}

// Counts are signed 64-bit so that after minus before can be taken directly in the property
// checks.
std::int64_t size_of(std::size_t n) { return static_cast<std::int64_t>(n); }

// Reading a scenario's outcome fail-closed: only a boolean true is allowed,
// only a text is a stage.
bool allowed_of(const ScenarioRecord& s) {
  const Value* v = find_member(s.outcome, "allowed");
  return v != nullptr && v->is_bool() && v->get_bool();
}
// A missing or non-text stage yields an empty view.
std::string_view stage_of(const ScenarioRecord& s) {
  const Value* v = find_member(s.outcome, "stage");
  if (v == nullptr || !v->is_string()) return {};
  return text_view(*v);
}
// Exact-name search; null when absent, and every property that needs a named scenario then fails.
const ScenarioRecord* named(const std::vector<ScenarioRecord>& scenarios, std::string_view name) {
  for (const auto& s : scenarios) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace

Object Counts::to_dict() const {
  Object o;
  o.emplace("actuator", actuator);
  o.emplace("receipts", receipts);
  o.emplace("journal", journal);
  return o;
}

// Actuator calls come from the caller's record list; receipts and journal entries come from the
// keeper's own logs.
Counts counts(const Gatekeeper& keeper, const std::vector<std::string>& actuator_records) {
  return {.actuator = size_of(actuator_records.size()),
          .receipts = size_of(keeper.receipt_log().size()),
          .journal = size_of(keeper.journal().size())};
}

// Each call generates new authority and executor keys, so capabilities from different fixtures are
// signed by different authority keys.
Fixture fixture(const FixtureOptions& options) {
  Ed25519KeyPair authority = Ed25519KeyPair::generate();
  Ed25519KeyPair executor = Ed25519KeyPair::generate();
  ActionRequest open = modelcheck_request("urn:quorvanta:modelcheck:request:open", "open");
  ActionRequest enter = modelcheck_request("urn:quorvanta:modelcheck:request:enter", "enter");
  PolicyRule rule(PolicyRuleInit{.policy_id = "urn:quorvanta:modelcheck:policy",
                                 .issuer = authority.kid(),
                                 .target = std::string(kTargetPattern),
                                 .effect = "allow",
                                 .actions = options.actions,
                                 .subjects = {"urn:quorvanta:modelcheck:agent:*"},
                                 .purposes = {std::string(kPurpose)},
                                 .obligations = options.obligations});
  // The engine trusts only the authority's key as policy issuer, and the rule names that same key
  // as its issuer.
  const PolicyEngine engine({rule}, {.trusted_policy_issuers = {authority.kid()}});
  const CapabilityIssuer issuer(authority);
  Value open_capability = issue_for(engine, issuer, open);
  Value enter_capability = issue_for(engine, issuer, enter);
  // The gate trusts the authority key, the sequence policy refuses enter on the target once an
  // open on the pattern is in the journal, and receipts are signed with the executor key.
  auto keeper = std::make_shared<Gatekeeper>(GatekeeperOptions{
      .gate = std::make_shared<const ActionGate>(
          ActionGateOptions{.trusted_issuers = {authority.kid()}}),
      .sequence = std::make_shared<const SequencePolicy>(
          std::vector<ForbiddenCombination>{ForbiddenCombination(
              {.combination_id = "modelcheck-open-enter",
               .patterns = {{"open", std::string(kTargetPattern)}},
               .trigger = ActionTargetPattern{"enter", std::string(kTargetPattern)}})}),
      .journal = std::make_shared<ActionJournal>(),
      .receipt_log = std::make_shared<ReceiptLog>(executor)});
  // records starts empty; run appends to it through the recording actuator.
  return Fixture{.authority = std::move(authority),
                 .executor = std::move(executor),
                 .open_request = std::move(open),
                 .enter_request = std::move(enter),
                 .rule = std::move(rule),
                 .open_capability = std::move(open_capability),
                 .enter_capability = std::move(enter_capability),
                 .gatekeeper = std::move(keeper),
                 .records = {}};
}

Object ScenarioRecord::to_dict() const {
  Object o;
  o.emplace("name", name);
  o.emplace("outcome", outcome);
  o.emplace("before", before.to_dict());
  o.emplace("after", after.to_dict());
  return o;
}

Object PropertyRecord::to_dict() const {
  Object o;
  o.emplace("name", name);
  o.emplace("passed", passed);
  o.emplace("detail", detail);
  return o;
}

namespace {

// Counts are taken once before and once after a single execute call on this keeper, and the
// outcome is kept as its dictionary.
ScenarioRecord run_with(std::string name, Gatekeeper& keeper, const Value& capability,
                        const ActionRequest& request, std::vector<std::string>& records,
                        const Actuator& actuator) {
  const Counts before = counts(keeper, records);
  const GatekeeperOutcome outcome = keeper.execute(capability, request, actuator);
  return {.name = std::move(name),
          .outcome = outcome.to_dict(),
          .before = before,
          .after = counts(keeper, records)};
}

// The actuator holds a reference to records, so the vector must outlive it; each call appends the
// verified capability's id.
Actuator recording(std::vector<std::string>& records) {
  return [&records](const VerifiedCapability& vc) {
    records.emplace_back(vc["capability_id"].get_string());
  };
}

}  // namespace

ScenarioRecord run(std::string name, Gatekeeper& keeper, const Value& capability,
                   const ActionRequest& request, std::vector<std::string>& records) {
  // The same vector feeds the actuator and the counts, so each actuator call shows up as the
  // actuator count rising by one.
  return run_with(std::move(name), keeper, capability, request, records, recording(records));
}

std::vector<PropertyRecord> evaluate_properties(const std::vector<ScenarioRecord>& scenarios) {
  std::vector<PropertyRecord> out;
  out.reserve(5);

  // Property 1: every scenario stopped at the gate, sequence or revocation stage must leave all
  // three counts unchanged, and at least one such scenario must exist, so an empty list cannot
  // pass.
  bool pre_gate_seen = false;
  bool pre_gate_unchanged = true;
  for (const auto& s : scenarios) {
    const std::string_view stage = stage_of(s);
    if (stage == kStageGate || stage == kStageSequence || stage == kStageRevocation) {
      pre_gate_seen = true;
      pre_gate_unchanged = pre_gate_unchanged && s.before == s.after;
    }
  }
  out.push_back({"actuator_runs_only_after_sequence_gate_revocation",
                 pre_gate_seen && pre_gate_unchanged,
                 "no actuator/receipt/journal change on pre-gate denials"});

  // Property 2: the journal grows by exactly one on an allowed outcome and by zero otherwise; a
  // rise from 0 to 1 passes only when allowed is true.
  bool journal_exact = true;
  for (const auto& s : scenarios) {
    const std::int64_t grown = s.after.journal - s.before.journal;
    journal_exact = journal_exact && grown == (allowed_of(s) ? 1 : 0);
  }
  out.push_back({"journal_only_on_fully_compliant_success", journal_exact,
                 "journal increments exactly on allowed outcomes"});

  // Property 3 reads absolute actuator counts, 1 after allow and still 1 after the replay, which
  // holds only because both share world A's records.
  const ScenarioRecord* allow = named(scenarios, "allow");
  const ScenarioRecord* replay = named(scenarios, "gate_replay_deny");
  out.push_back({"replay_prevents_double_execution",
                 allow != nullptr && replay != nullptr && allow->after.actuator == 1 &&
                     replay->after.actuator == 1,
                 "second use of the same capability did not actuate"});

  // Property 4: a denial whose stage reads complete fails it; a denial with a missing stage reads
  // as empty and does not.
  bool staged = true;
  for (const auto& s : scenarios) {
    if (!allowed_of(s) && stage_of(s) == kStageComplete) staged = false;
  }
  out.push_back({"denials_carry_stage", staged, "every denied outcome has a non-complete stage"});

  // Property 5: the obligation scenario must be denied at the obligation stage, leave the journal
  // unchanged and add exactly one receipt.
  const ScenarioRecord* obligation = named(scenarios, "obligation_deny");
  out.push_back({"obligation_failure_keeps_evidence_not_journal",
                 obligation != nullptr && !allowed_of(*obligation) &&
                     stage_of(*obligation) == kStageObligation &&
                     obligation->after.journal == obligation->before.journal &&
                     obligation->after.receipts == obligation->before.receipts + 1,
                 "failed compliance records receipt but no journal entry"});
  return out;
}

// The head's overall result holds only when every property passed; four of five gives passed 4 and
// failed 1.
Object report(const std::vector<ScenarioRecord>& scenarios) {
  const std::vector<PropertyRecord> properties = evaluate_properties(scenarios);
  std::int64_t passed = 0;
  Array property_list;
  for (const auto& p : properties) {
    if (p.passed) ++passed;
    property_list.emplace_back(p.to_dict());
  }
  Array scenario_list;
  for (const auto& s : scenarios) scenario_list.emplace_back(s.to_dict());
  const std::int64_t total = size_of(properties.size());
  Object summary;
  summary.emplace("scenarios", size_of(scenarios.size()));
  summary.emplace("properties", total);
  summary.emplace("passed_properties", passed);
  summary.emplace("failed_properties", total - passed);
  Object o = report_head(kBoundaryReportType, passed == total, std::move(summary));
  o.emplace("properties", std::move(property_list));
  o.emplace("scenarios", std::move(scenario_list));
  return o;
}

std::vector<ScenarioRecord> standard_scenarios() {
  std::vector<ScenarioRecord> scenarios;
  scenarios.reserve(6);

  // 1 to 3 share world A and depend on each other: the journal entry of the
  // first triggers the combination of the second, and its consumption
  // makes the third a replay.
  Fixture a = fixture();
  // Swapping these three calls would change their outcomes, since the later ones depend on the
  // journal and consumption left by allow.
  scenarios.push_back(run("allow", *a.gatekeeper, a.open_capability, a.open_request, a.records));
  scenarios.push_back(
      run("sequence_deny", *a.gatekeeper, a.enter_capability, a.enter_request, a.records));
  scenarios.push_back(
      run("gate_replay_deny", *a.gatekeeper, a.open_capability, a.open_request, a.records));

  // 4: a separate gatekeeper whose own revocation stage holds B's open
  // capability. Its gate trusts B's authority key.
  Fixture b = fixture();
  // The revoked id is read from the capability payload; without a text capability_id the whole
  // check stops with InvalidInput.
  const Value* payload = find_member(b.open_capability, "payload");
  const Value* id = payload != nullptr ? find_member(*payload, "capability_id") : nullptr;
  if (id == nullptr || !id->is_string()) throw InvalidInput("fixture capability has no id");
  auto revoked = std::make_shared<RevocationList>();
  revoked->revoke(std::string(id->get_string()));
  // A default sequence policy and an empty journal stand here, so nothing earlier in this keeper's
  // pipeline depends on world A.
  Gatekeeper revoking(
      GatekeeperOptions{.gate = std::make_shared<const ActionGate>(
                            ActionGateOptions{.trusted_issuers = {b.authority.kid()}}),
                        .sequence = std::make_shared<const SequencePolicy>(),
                        .journal = std::make_shared<ActionJournal>(),
                        .receipt_log = std::make_shared<ReceiptLog>(Ed25519KeyPair::generate()),
                        .revocation_list = std::move(revoked)});
  scenarios.push_back(
      run("revocation_deny", revoking, b.open_capability, b.open_request, b.records));

  // 5: the rule asks for an audit-log commitment the receipt cannot carry.
  Fixture c = fixture({.obligations = {"logAuditEvent"}});
  scenarios.push_back(
      run("obligation_deny", *c.gatekeeper, c.open_capability, c.open_request, c.records));

  // 6: the actuator records the call, then fails.
  Fixture d = fixture();
  // A separate list that run_with counts, so the failing actuator's recorded call still shows as
  // one actuator call before it throws.
  std::vector<std::string> failing_records;
  scenarios.push_back(run_with("actuator_failure", *d.gatekeeper, d.open_capability, d.open_request,
                               failing_records, [&failing_records](const VerifiedCapability& vc) {
                                 failing_records.emplace_back(vc["capability_id"].get_string());
                                 throw std::runtime_error("modelcheck actuator failure");
                               }));
  return scenarios;
}

}  // namespace boundary

// Each call builds fresh fixtures and keys, then reports on the six standard scenarios.
Object check_gatekeeper_boundary() { return boundary::report(boundary::standard_scenarios()); }

// Arguments are ignored; the exit status is the one write_boundary_report returns for the report.
int boundary_check_main(const std::vector<std::string>&) {
  return write_boundary_report(check_gatekeeper_boundary(), std::cout);
}

int write_boundary_report(const Object& report, std::ostream& out) {
  return print_report(report, out);
}

}  // namespace quorvanta
