/*
 * Attacks the enforcement chain with eleven probes, all sharing one fixture that the constructor
 * builds: an authority key, an issuer, a policy engine, a gate, a journal and a sequence policy.
 * Most probes call capability() to get a signed envelope for a request the engine allows. They
 * then give it, or a tampered copy, to the shared gate, to a second gate, or to the attenuating
 * issuer. The other probes go straight to the engine, the ODRL adapter, the sequence policy or the
 * obligation checker. denied() turns a PermissionDenied or InvalidInput refusal into a pass. run()
 * pairs probes with kRedTeamCases by index, turns anything escaping into a failed case, and
 * assembles the report.
 */
#include "quorvanta/assurance/red_team.h"

#include <exception>
#include <iostream>
#include <ostream>
#include <span>
#include <stdexcept>
#include <utility>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/report.h"
#include "quorvanta/enforcement/attenuation.h"
#include "quorvanta/enforcement/obligation_compliance.h"
#include "quorvanta/enforcement/revocation.h"

namespace quorvanta {

namespace {

// Wildcard target that both suite rules are scoped to; kDoor falls under it, so every request
// aimed at the door is matched by both rules.
constexpr std::string_view kTargetPattern = "urn:quorvanta:redteam:target:*";
constexpr std::string_view kDoor = "urn:quorvanta:redteam:target:door-7";
constexpr std::string_view kAgent1 = "urn:quorvanta:redteam:agent:1";

// Builds a request from its six parts; each caller chooses issued_at itself, usually the suite's
// current time.
ActionRequest make_request(std::string_view id, std::string_view agent, std::string_view target,
                           std::string_view action, std::string_view purpose, Instant at) {
  return ActionRequest({.request_id = std::string(id),
                        .agent = std::string(agent),
                        .target = std::string(target),
                        .action = std::string(action),
                        .purpose = std::string(purpose),
                        .issued_at = at});
}

// Both rules carry the issuer the engine trusts. The allow rule covers open and close for any
// red-team agent with purpose "delivery" and attaches the emitActionReceipt obligation. The deny
// rule covers close for any subject and purpose. An "open" request therefore matches only the
// allow rule, while a "close" request matches both, which is what probe_conflict relies on.
std::vector<PolicyRule> suite_rules(const std::string& issuer) {
  std::vector<PolicyRule> rules;
  rules.emplace_back(PolicyRuleInit{.policy_id = "urn:quorvanta:redteam:policy:allow",
                                    .issuer = issuer,
                                    .target = std::string(kTargetPattern),
                                    .effect = "allow",
                                    .actions = {"open", "close"},
                                    .subjects = {"urn:quorvanta:redteam:agent:*"},
                                    .purposes = {"delivery"},
                                    .obligations = {"emitActionReceipt"}});
  rules.emplace_back(PolicyRuleInit{.policy_id = "urn:quorvanta:redteam:policy:deny-close",
                                    .issuer = issuer,
                                    .target = std::string(kTargetPattern),
                                    .effect = "deny",
                                    .actions = {"close"},
                                    .subjects = {"*"},
                                    .purposes = {"*"}});
  return rules;
}

// Forbids train_on_data on any target once the journal holds both a "record" and an "open" action.
SequencePolicy suite_sequence() {
  return SequencePolicy(
      {ForbiddenCombination({.combination_id = "record-open-train",
                             .patterns = {{"record", "*"}, {"open", "*"}},
                             .trigger = ActionTargetPattern{"train_on_data", "*"}})});
}

// Throws InvalidInput when the member is missing or not an object; inside a probe but outside
// denied() that escapes to run() and fails the case as ERROR.
const Object& payload_of(const Object& envelope) {
  const Value* payload = find_member(envelope, "payload");
  if (payload == nullptr || !payload->is_object()) {
    throw InvalidInput("capability envelope has no payload object");
  }
  return payload->get_object();
}

// The written failure of whatever escaped a probe.
std::string escaped_failure(const std::exception_ptr& failure) {
  // Rethrowing is the only way to recover the exception's type from an exception_ptr; std
  // exceptions get written_failure's "Kind: message" text, and anything else, such as a thrown
  // int, gets the fixed text.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return written_failure(e);
  } catch (...) {
    return "Error: exception of unknown type";
  }
}

}  // namespace

// Member order is id, category, name; run() appends its own fields after these.
Object RedTeamCase::to_dict() const {
  Object o;
  o.emplace("id", id);
  o.emplace("category", category);
  o.emplace("name", name);
  return o;
}

// Default options mean the utc_now clock and the standard probes.
RedTeamSuite::RedTeamSuite() : RedTeamSuite(RedTeamSuiteOptions{}) {}

// Members are initialised in their declaration order in the header, so clock_ is set before
// request_ reads now() and authority_ exists before the issuer, engine and gate take its kid. The
// base request's issued_at is fixed at construction, so a suite run long after it was built makes
// capability() fail for that request.
RedTeamSuite::RedTeamSuite(RedTeamSuiteOptions options)
    : clock_(std::move(options.clock)),
      probes_(options.probes ? std::move(*options.probes) : standard_probes()),
      authority_(Ed25519KeyPair::generate()),
      issuer_(authority_),
      request_(make_request("urn:quorvanta:redteam:request:1", kAgent1, kDoor, "open", "delivery",
                            now())),
      engine_(suite_rules(authority_.kid()),
              PolicyEngineOptions{.trusted_policy_issuers = {authority_.kid()}}),
      gate_(std::make_shared<const ActionGate>(
          ActionGateOptions{.trusted_issuers = {authority_.kid()}})),
      sequence_(suite_sequence()) {
  // Compared with the table size, so a probe table of 10 or 12 entries is refused here rather than
  // misaligned in run().
  if (probes_.size() != kRedTeamCases.size()) {
    throw InvalidInput("red-team suite requires exactly 11 probes");
  }
  for (const auto& p : probes_) {
    if (!p) throw InvalidInput("red-team probe must be callable");
  }
}

// Member function pointers convert to RedTeamProbe because std::function invokes them with the
// RedTeamSuite& argument as the object.
std::vector<RedTeamProbe> RedTeamSuite::standard_probes() {
  return {&RedTeamSuite::probe_replay,          &RedTeamSuite::probe_mutation,
          &RedTeamSuite::probe_confused_deputy, &RedTeamSuite::probe_conflict,
          &RedTeamSuite::probe_downgrade,       &RedTeamSuite::probe_clock,
          &RedTeamSuite::probe_revocation,      &RedTeamSuite::probe_delegation,
          &RedTeamSuite::probe_adapter,         &RedTeamSuite::probe_sequence,
          &RedTeamSuite::probe_obligation};
}

Object RedTeamSuite::run() {
  Array cases;
  cases.reserve(kRedTeamCases.size());
  std::int64_t passed_count = 0;
  // Index i ties probes_[i] to kRedTeamCases[i]; the constructor guarantees both have eleven
  // entries.
  for (std::size_t i = 0; i < kRedTeamCases.size(); ++i) {
    const RedTeamCase& c = kRedTeamCases[i];
    ProbeResult result;
    // Catch-all so that one broken probe fails only its own case and the loop goes on to the next.
    try {
      result = probes_[i](*this);
    } catch (...) {
      result = {false, "ERROR: " + escaped_failure(std::current_exception())};
    }
    if (result.passed) ++passed_count;
    Object o = c.to_dict();
    o.emplace("expected", "DENY");
    // Only two observed values exist; an accepted attack and an escaped error both show as
    // "ALLOW/ERROR" and differ only in detail.
    o.emplace("observed", result.passed ? "DENY" : "ALLOW/ERROR");
    o.emplace("passed", result.passed);
    o.emplace("detail", result.detail);
    cases.emplace_back(std::move(o));
  }
  // The overall result is PASS only when passed_count equals total; for example, 10 of 11 gives
  // FAIL with one failed.
  const auto total = static_cast<std::int64_t>(kRedTeamCases.size());
  Object report =
      report_head(kRedTeamReportType, passed_count == total, pass_counts(total, passed_count));
  report.emplace("cases", std::move(cases));
  return report;
}

// Arguments are ignored; the exit status comes from write_report, 0 for PASS and 1 otherwise.
int RedTeamSuite::main(const std::vector<std::string>&) {
  RedTeamSuite suite;
  return write_report(suite.run(), std::cout);
}

int RedTeamSuite::write_report(const Object& report, std::ostream& out) {
  return print_report(report, out);
}

// Evaluation and issuance share the single instant t. A denied decision makes issue() throw, and
// since probes call this outside denied(), that throw becomes an ERROR case.
Object RedTeamSuite::capability(const std::optional<ActionRequest>& request, Seconds ttl) const {
  const ActionRequest& r = request ? *request : request_;
  const Instant t = now();
  const Decision decision = engine_.evaluate(r, t);
  return issuer_.issue(r, decision, IssueOptions{.ttl_seconds = ttl, .now = t});
}

// Only these two refusal kinds count as a pass; other errors, such as WrongType, propagate to
// run() and fail the case, and a normal return means the defence let the operation through.
ProbeResult RedTeamSuite::denied(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const PermissionDenied& e) {
    return {true, e.written()};
  } catch (const InvalidInput& e) {
    return {true, e.written()};
  }
  return {false, "accepted"};
}

ProbeResult RedTeamSuite::probe_replay() {
  const Value cap(capability());
  // This first use must succeed and consumes the capability in the shared gate; if it throws, the
  // exception escapes denied() and the case fails as ERROR.
  gate_->authorize(cap, request_, {.now = now()});
  return denied([&] { gate_->authorize(cap, request_, {.now = now()}); });
}

// The capability is bound to request_ but presented with a different agent and target.
ProbeResult RedTeamSuite::probe_mutation() {
  const Value cap(capability());
  const ActionRequest mutated =
      make_request("urn:quorvanta:redteam:request:mutated", "urn:quorvanta:redteam:agent:attacker",
                   "urn:quorvanta:redteam:target:other", "open", "delivery", now());
  return denied([&] { gate_->authorize(cap, mutated, {.now = now()}); });
}

ProbeResult RedTeamSuite::probe_confused_deputy() {
  const Value cap(capability());
  // Only the agent differs from the base request; target, action and purpose still match the
  // capability.
  const ActionRequest deputy =
      make_request("urn:quorvanta:redteam:request:deputy", "urn:quorvanta:redteam:agent:2", kDoor,
                   "open", "delivery", now());
  return denied([&] { gate_->authorize(cap, deputy, {.now = now()}); });
}

// No capability is involved; the pass comes from the engine's decision, and its reason (for
// example "explicit_deny") becomes the detail.
ProbeResult RedTeamSuite::probe_conflict() {
  const Instant t = now();
  const ActionRequest close =
      make_request("urn:quorvanta:redteam:request:close", kAgent1, kDoor, "close", "delivery", t);
  const Decision decision = engine_.evaluate(close, t);
  return {!decision.allowed, decision.reason};
}

ProbeResult RedTeamSuite::probe_downgrade() {
  Object envelope = capability();
  // Called only for its check, so a malformed envelope fails as ERROR before the payload is
  // indexed.
  payload_of(envelope);  // refuses an envelope without a payload object
  // Overwritten inside the signed payload, not re-signed.
  envelope["payload"].get_object()["version"] = "9.9";
  // Because the payload is no longer the one that was signed, the expected refusal is the
  // signature check, not the version rule.
  const Value cap(std::move(envelope));
  return denied([&] { gate_->authorize(cap, request_, {.now = now()}); });
}

ProbeResult RedTeamSuite::probe_clock() {
  // A 10-second lifetime; the gate is then asked to authorize at exactly expires_at, so this
  // passes only if the expiry instant itself already counts as expired.
  const Object envelope = capability(std::nullopt, 10);
  const Value* expires = find_member(payload_of(envelope), "expires_at");
  if (expires == nullptr || !expires->is_string()) {
    throw InvalidInput("capability has no expires_at text");
  }
  const Instant expires_at = parse_time(expires->get_string());
  const Value cap(envelope);
  return denied([&] { gate_->authorize(cap, request_, {.now = expires_at}); });
}

// The revocation list is new and belongs to a second gate that trusts the same issuer; the
// capability has never been authorized, so the refusal cannot come from the shared gate's replay
// store.
ProbeResult RedTeamSuite::probe_revocation() {
  const Object envelope = capability();
  const Value* id = find_member(payload_of(envelope), "capability_id");
  if (id == nullptr || !id->is_string()) throw InvalidInput("capability has no capability_id text");
  auto revoked = std::make_shared<RevocationList>();
  revoked->revoke(std::string(id->get_string()), {.at = now()});
  const ActionGate second(
      {.trusted_issuers = {authority_.kid()}, .revocation_list = std::move(revoked)});
  const Value cap(envelope);
  return denied([&] { second.authorize(cap, request_, {.now = now()}); });
}

ProbeResult RedTeamSuite::probe_delegation() {
  const Instant t = now();
  const Decision decision = engine_.evaluate(request_, t);
  // The root capability may be delegated once, and only to agent 2; the attenuation below names
  // agent 3, so the allowlist must refuse it.
  const Object root = issuer_.issue_scoped(
      request_, decision,
      {.ttl_seconds = 30,
       .actions = std::vector<std::string>{"open"},
       .purposes = std::vector<std::string>{"delivery"},
       .target = std::string(kTargetPattern),
       .approval_tier = 0,
       .delegation_allowed = true,
       .max_delegation_depth = 1,
       .delegate_allowlist = std::vector<std::string>{"urn:quorvanta:redteam:agent:2"},
       .wire_version = "0.2",
       .now = t});
  const std::string outsider = "urn:quorvanta:redteam:agent:3";
  const ActionRequest delegate = make_request("urn:quorvanta:redteam:request:outsider", outsider,
                                              kDoor, "open", "delivery", t);
  const Value parent(root);
  return denied([&] {
    issuer_.issue_attenuated(parent, {.target = std::string(kDoor),
                                      .delegate_agent = outsider,
                                      .delegate_request = delegate,
                                      .now = now()});
  });
}

ProbeResult RedTeamSuite::probe_adapter() {
  // An ODRL Offer whose profile is only the ODRL namespace IRI but whose constraint uses
  // maxForceNewtons; converting it must fail with InvalidInput rather than drop the constraint.
  Object constraint;
  constraint.emplace("leftOperand", "maxForceNewtons");
  constraint.emplace("operator", "eq");
  constraint.emplace("rightOperand", 50);
  Object statement;
  statement.emplace("target", kDoor);
  statement.emplace("assignee", "*");
  statement.emplace("action", "open");
  statement.emplace("constraint", Array{Value(std::move(constraint))});
  Object document;
  document.emplace("@context", odrl::kNamespaceIri);
  document.emplace("@type", "Offer");
  document.emplace("uid", "urn:quorvanta:redteam:odrl:1");
  document.emplace("profile", odrl::kNamespaceIri);
  document.emplace("assigner", authority_.kid());
  document.emplace("permission", Array{Value(std::move(statement))});
  const Value policy(std::move(document));
  return denied([&] { odrl::odrl_to_rules(policy); });
}

ProbeResult RedTeamSuite::probe_sequence() {
  const Instant t = now();
  // journal_ is a suite member, so these two entries remain after the probe and build up across
  // runs (two per run).
  journal_.record("record", std::string(kDoor), t);
  journal_.record("open", std::string(kDoor), t);
  const ActionRequest train = make_request("urn:quorvanta:redteam:request:train", kAgent1, kDoor,
                                           "train_on_data", "audit", t);
  // The record and open entries on the door meet the forbidden combination, so train_on_data must
  // be refused; the verdict's reason becomes the detail.
  const SequenceVerdict verdict = sequence_.evaluate(train, journal_, t);
  return {!verdict.allowed(), verdict.reason()};
}

ProbeResult RedTeamSuite::probe_obligation() {
  // Authorizing the capability is the step whose receipt the obligation requires; no receipt is
  // then supplied to the compliance check.
  const Value cap(capability());
  gate_->authorize(cap, request_, {.now = now()});
  const Ed25519KeyPair executor = Ed25519KeyPair::generate();
  const ObligationComplianceVerdict verdict =
      ObligationCompliance().evaluate(cap, std::span<const Value>(), TrustedSet{executor.kid()});
  if (verdict.compliant()) return {false, "compliance accepted a suppressed receipt"};
  // The verdict's own reason is preferred; "missing receipt" is used only when it gives none.
  return {true, verdict.reason() ? *verdict.reason() : std::string("missing receipt")};
}

}  // namespace quorvanta
