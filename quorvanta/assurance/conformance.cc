#include "quorvanta/assurance/conformance.h"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>

#include "quorvanta/assurance/boundary_check.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/report.h"
#include "quorvanta/core/text.h"
#include "quorvanta/distribution/policy_bundle.h"
#include "quorvanta/distribution/policy_distribution.h"
#include "quorvanta/distribution/policy_registry.h"
#include "quorvanta/enforcement/attenuation.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/gatekeeper.h"
#include "quorvanta/enforcement/receipts.h"
#include "quorvanta/enforcement/revocation.h"
#include "quorvanta/enforcement/revocation_bundle.h"
#include "quorvanta/enforcement/revocation_distribution.h"
#include "quorvanta/evidence/attestation.h"
#include "quorvanta/evidence/checkpoint.h"
#include "quorvanta/evidence/sensor_evidence.h"
#include "quorvanta/evidence/trusted_clock.h"
#include "quorvanta/policy/engine.h"
#include "quorvanta/policy/sequence.h"

namespace quorvanta {

ConformanceMark::ConformanceMark(std::string level, std::string name, bool passed,
                                 std::string detail)
    : level_(std::move(level)),
      name_(std::move(name)),
      passed_(passed),
      detail_(std::move(detail)) {
  if (level_ != "L1" && level_ != "L2" && level_ != "L3" && level_ != "L4")
    throw InvalidInput("conformance mark level must be one of L1, L2, L3, L4");
  if (is_blank(name_)) throw InvalidInput("conformance mark name must be a non-empty string");
}

Object ConformanceMark::to_dict() const {
  Object o;
  o.emplace("level", level_);
  o.emplace("name", name_);
  o.emplace("passed", passed_);
  o.emplace("detail", detail_);
  return o;
}

namespace {

constexpr std::string_view kAgent1 = "urn:quorvanta:conformance:agent:1";
constexpr std::string_view kAgent2 = "urn:quorvanta:conformance:agent:2";
constexpr std::string_view kAgent3 = "urn:quorvanta:conformance:agent:3";
constexpr std::string_view kTargetPattern = "urn:quorvanta:conformance:target:*";
constexpr std::string_view kDoor = "urn:quorvanta:conformance:target:door-7";

using Strings = std::vector<std::string>;

// A rule of the check tables: default subjects and purposes ("*"), no
// constraints or obligations unless given.
struct RuleFields {
  std::string_view id;
  std::string_view target;
  std::string_view effect = "allow";
  Strings actions;
  Strings subjects = {"*"};
  Strings purposes = {"*"};
  Object constraints = {};
  Strings obligations = {};
};

PolicyRule rule(const EnvelopeSigner& issuer, RuleFields fields) {
  return PolicyRule(PolicyRuleInit{.policy_id = std::string(fields.id),
                                   .issuer = issuer.kid(),
                                   .target = std::string(fields.target),
                                   .effect = std::string(fields.effect),
                                   .actions = std::move(fields.actions),
                                   .subjects = std::move(fields.subjects),
                                   .purposes = std::move(fields.purposes),
                                   .constraints = Value(std::move(fields.constraints)),
                                   .obligations = std::move(fields.obligations)});
}

// An engine over `rules` trusting only `authority`, default settings.
PolicyEngine engine(const EnvelopeSigner& authority, std::vector<PolicyRule> rules) {
  return PolicyEngine(std::move(rules),
                      PolicyEngineOptions{.trusted_policy_issuers = {authority.kid()}});
}

std::shared_ptr<const ActionGate> gate(
    const EnvelopeSigner& authority, std::shared_ptr<const RevocationList> revocations = nullptr) {
  return std::make_shared<const ActionGate>(ActionGateOptions{
      .trusted_issuers = {authority.kid()}, .revocation_list = std::move(revocations)});
}

ActionRequest make_request(std::string_view id, std::string_view agent, std::string_view target,
                           std::string_view action, std::string_view purpose, Object context = {}) {
  return ActionRequest(ActionRequestInit{.request_id = std::string(id),
                                         .agent = std::string(agent),
                                         .target = std::string(target),
                                         .action = std::string(action),
                                         .purpose = std::string(purpose),
                                         .context = Value(std::move(context))});
}

// A gatekeeper of a new gate trusting `authority`, a new journal and a
// receipt log over a fresh executor key.
struct Keeper {
  std::shared_ptr<ActionJournal> journal = std::make_shared<ActionJournal>();
  std::shared_ptr<Gatekeeper> gatekeeper;
};
Keeper keeper(const EnvelopeSigner& authority, std::vector<ForbiddenCombination> combinations = {},
              std::shared_ptr<const RevocationList> revocations = nullptr) {
  Keeper k;
  k.gatekeeper = std::make_shared<Gatekeeper>(
      GatekeeperOptions{.gate = gate(authority),
                        .sequence = std::make_shared<const SequencePolicy>(std::move(combinations)),
                        .journal = k.journal,
                        .receipt_log = std::make_shared<ReceiptLog>(Ed25519KeyPair::generate()),
                        .revocation_list = std::move(revocations)});
  return k;
}

// The capability id of an envelope this runner's issuer made.
std::string capability_id_of(const Object& envelope) {
  const Value* payload = find_member(envelope, "payload");
  const Value* id = payload != nullptr ? find_member(*payload, "capability_id") : nullptr;
  if (!doc::is_text(id)) throw InvalidInput("capability has no id");
  return std::string(id->get_string());
}

IssueScopedOptions scoped(std::string_view target, Strings actions,
                          Strings purposes = {"delivery"}) {
  return IssueScopedOptions{.ttl_seconds = 30,
                            .actions = std::move(actions),
                            .purposes = std::move(purposes),
                            .target = std::string(target)};
}

// The marks of one level, in the order they are recorded.
class Marks {
 public:
  explicit Marks(std::string level) : level_(std::move(level)) {}
  void add(std::string name, bool passed, std::string detail) {
    list_.emplace_back(level_, std::move(name), passed, std::move(detail));
  }
  std::vector<ConformanceMark> list() && { return std::move(list_); }

 private:
  std::string level_;
  std::vector<ConformanceMark> list_;
};

// True, False, or None when absent.
std::string flag_text(const std::optional<bool>& b) {
  if (!b) return "None";
  return *b ? "True" : "False";
}

}  // namespace

ConformanceRunner::ConformanceRunner() : ConformanceRunner(ConformanceRunnerOptions{}) {}

ConformanceRunner::ConformanceRunner(ConformanceRunnerOptions options)
    : authority_(Ed25519KeyPair::generate()),
      issuer_(authority_),
      request_(ActionRequestInit{.request_id = "urn:quorvanta:conformance:request:1",
                                 .agent = std::string(kAgent1),
                                 .target = std::string(kDoor),
                                 .action = "open",
                                 .purpose = "delivery",
                                 .issued_at = options.request_issued_at}),
      independent_(std::move(options.independent)) {}

std::vector<ConformanceMark> ConformanceRunner::run_level(std::string_view level) const {
  if (level == "L1") return level_1();
  if (level == "L2") return level_2();
  if (level == "L3") return level_3();
  if (level == "L4") return level_4();
  throw InvalidInput("unknown conformance level " + printable(level));
}

std::vector<ConformanceMark> ConformanceRunner::level_1() const {
  Marks marks("L1");
  const PolicyRule allow = rule(authority_, {.id = "urn:quorvanta:conformance:policy:l1",
                                             .target = kTargetPattern,
                                             .actions = {"open"},
                                             .subjects = {"urn:quorvanta:conformance:agent:*"},
                                             .purposes = {"delivery"}});

  {
    const ActionRequest other =
        make_request("urn:quorvanta:conformance:request:other", kAgent1,
                     "urn:quorvanta:other:target:other", "open", "delivery");
    const Decision d = engine(authority_, {allow}).evaluate(other);
    marks.add("default_deny", !d.allowed, d.reason);
  }
  {
    const PolicyRule deny = rule(authority_, {.id = "urn:quorvanta:conformance:policy:l1-deny",
                                              .target = kTargetPattern,
                                              .effect = "deny",
                                              .actions = {"open"}});
    const Decision d = engine(authority_, {allow, deny}).evaluate(request_);
    marks.add("deny_overrides", !d.allowed, d.reason);
  }

  const PolicyEngine allow_engine = engine(authority_, {allow});
  {
    const Value capability = issuer_.issue(request_, allow_engine.evaluate(request_), 30);
    const auto one_gate = gate(authority_);
    bool first = true;
    try {
      (void)one_gate->authorize(capability, request_);
    } catch (const PermissionDenied&) {
      first = false;
    }
    bool second_denied = false;
    try {
      (void)one_gate->authorize(capability, request_);
    } catch (const PermissionDenied&) {
      second_denied = true;
    }
    marks.add("single_use", first, "consumed once");
    marks.add("replay_rejected", second_denied, "second use denied");
  }
  {
    const Value capability = issuer_.issue(request_, allow_engine.evaluate(request_), 30);
    const VerifiedCapability verified = gate(authority_)->authorize(capability, request_);
    auto executor = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
    ReceiptLog log(executor);
    log.append(verified, Value("succeeded"));
    const std::string id(verified.at("capability_id").as_string());
    const bool ok = verify_receipt_chain(
        log.entries(), ReceiptChainOptions{.trusted_executors = TrustedSet{executor->kid()},
                                           .expected_capability_ids = TrustedSet{id}});
    marks.add("receipt_chain", ok, "receipt verified");
  }
  return std::move(marks).list();
}

std::vector<ConformanceMark> ConformanceRunner::level_2() const {
  Marks marks("L2");

  {
    const PolicyEngine e =
        engine(authority_, {rule(authority_, {.id = "urn:quorvanta:conformance:policy:l2",
                                              .target = kTargetPattern,
                                              .actions = {"open", "close"},
                                              .purposes = {"delivery"}})});
    const Object root = issuer_.issue_scoped(request_, e.evaluate(request_),
                                             scoped(kTargetPattern, {"open", "close"}));
    const Object child =
        issuer_.issue_attenuated(Value(root), AttenuationOptions{.actions = Strings{"open"},
                                                                 .target = request_.target(),
                                                                 .ttl_seconds = 10,
                                                                 .max_force_newtons = Ceiling(20)});
    marks.add("attenuation", verify_attenuation(child.at("payload"), root.at("payload")),
              "parent verified");
  }
  {
    Object constraints;
    constraints.emplace("max_force_newtons", 50);
    constraints.emplace("allowed_zones", Array{"urn:quorvanta:conformance:zone:*"});
    const PolicyEngine e =
        engine(authority_, {rule(authority_, {.id = "urn:quorvanta:conformance:policy:l2-physical",
                                              .target = "*",
                                              .actions = {"open"},
                                              .constraints = std::move(constraints)})});
    auto context = [](int force) {
      Object c;
      c.emplace("force_newtons", force);
      c.emplace("zone", "urn:quorvanta:conformance:zone:1");
      return c;
    };
    const Decision within =
        e.evaluate(make_request("urn:quorvanta:conformance:request:within", kAgent1,
                                request_.target(), "open", "delivery", context(20)));
    const Decision over =
        e.evaluate(make_request("urn:quorvanta:conformance:request:over", kAgent1,
                                request_.target(), "open", "delivery", context(99)));
    marks.add("physical_constraints", within.allowed && !over.allowed,
              "within=" + within.reason + ", over=" + over.reason);
  }
  {
    Object constraints;
    constraints.emplace("min_approval_tier", 2);
    const PolicyEngine e =
        engine(authority_, {rule(authority_, {.id = "urn:quorvanta:conformance:policy:l2-approval",
                                              .target = kDoor,
                                              .actions = {"open"},
                                              .constraints = std::move(constraints)})});
    const Decision d = e.evaluate(request_);
    marks.add("approval_tiers", d.required_approval_tier == 2,
              "tier=" + std::to_string(d.required_approval_tier));
  }
  {
    ActionJournal journal;
    journal.record("record", request_.target());
    journal.record("open", request_.target());
    const SequencePolicy policy(
        {ForbiddenCombination({.combination_id = "l2-combo",
                               .patterns = {{"record", "*"}, {"open", "*"}},
                               .trigger = ActionTargetPattern{"train_on_data", "*"}})});
    const SequenceVerdict v =
        policy.evaluate(make_request("urn:quorvanta:conformance:request:train", kAgent1,
                                     request_.target(), "train_on_data", "audit"),
                        journal);
    marks.add("forbidden_combination", !v.allowed(), v.reason());
  }
  {
    const PolicyEngine e = engine(
        authority_, {rule(authority_, {.id = "urn:quorvanta:conformance:policy:l2-obligation",
                                       .target = kDoor,
                                       .actions = {"open"},
                                       .obligations = {"emitActionReceipt", "logAuditEvent"}})});
    const Value capability =
        issuer_.issue_scoped(request_, e.evaluate(request_), scoped(request_.target(), {"open"}));
    Keeper k = keeper(authority_);
    Array results;
    for (const char* name : {"emitActionReceipt", "logAuditEvent"}) {
      Object r;
      r.emplace("obligation", name);
      r.emplace("status", "satisfied");
      results.emplace_back(std::move(r));
    }
    const GatekeeperOutcome outcome = k.gatekeeper->execute(
        capability, request_, [](const VerifiedCapability&) {},
        ExecuteOptions{.obligation_results = Value(std::move(results))});
    marks.add(
        "obligation_compliance", outcome.allowed() && outcome.obligation_compliant() == true,
        "stage=" + outcome.stage() + ", compliant=" + flag_text(outcome.obligation_compliant()));
  }
  {
    const PolicyEngine e =
        engine(authority_, {rule(authority_, {.id = "urn:quorvanta:conformance:policy:l2-boundary",
                                              .target = kTargetPattern,
                                              .actions = {"open", "enter"},
                                              .obligations = {"emitActionReceipt"}})});
    Keeper boundary = keeper(
        authority_, {ForbiddenCombination(
                        {.combination_id = "l2-boundary-open-enter",
                         .patterns = {{"open", std::string(kTargetPattern)}},
                         .trigger = ActionTargetPattern{"enter", std::string(kTargetPattern)}})});
    std::vector<std::string> actuated;
    const Actuator actuator = [&actuated](const VerifiedCapability& v) {
      actuated.emplace_back(v.at("capability_id").as_string());
    };
    const Object open =
        issuer_.issue_scoped(request_, e.evaluate(request_), scoped(request_.target(), {"open"}));
    const GatekeeperOutcome first = boundary.gatekeeper->execute(Value(open), request_, actuator);
    const GatekeeperOutcome replay = boundary.gatekeeper->execute(Value(open), request_, actuator);
    const ActionRequest enter = make_request("urn:quorvanta:conformance:request:enter", kAgent1,
                                             request_.target(), "enter", "delivery");
    const Value enter_capability =
        issuer_.issue_scoped(enter, e.evaluate(enter), scoped(enter.target(), {"enter"}));
    const GatekeeperOutcome sequence =
        boundary.gatekeeper->execute(enter_capability, enter, actuator);
    auto revocations = std::make_shared<RevocationList>();
    revocations->revoke(capability_id_of(open));
    Keeper revoking = keeper(authority_, {}, revocations);
    const GatekeeperOutcome revoked = revoking.gatekeeper->execute(Value(open), request_, actuator);
    const bool held = first.allowed() && !replay.allowed() && replay.stage() == "gate" &&
                      !sequence.allowed() && sequence.stage() == "sequence" && !revoked.allowed() &&
                      revoked.stage() == "revocation" && actuated.size() == 1 &&
                      boundary.journal->size() == 1;
    marks.add("gatekeeper_boundary", held, "open+replay denied+sequence denied+revocation denied");
  }
  {
    const Object report = check_gatekeeper_boundary();
    const Object& summary = report.at("summary").as_object();
    marks.add(
        "gatekeeper_boundary_modelcheck", report_passed(report),
        "properties=" + std::to_string(summary.at("passed_properties").to_number<std::int64_t>()) +
            "/" + std::to_string(summary.at("properties").to_number<std::int64_t>()));
  }
  return std::move(marks).list();
}

std::vector<ConformanceMark> ConformanceRunner::level_3() const {
  Marks marks("L3");
  const PolicyEngine e =
      engine(authority_, {rule(authority_, {.id = "urn:quorvanta:conformance:policy:l3",
                                            .target = "*",
                                            .actions = {"open"},
                                            .purposes = {"delivery"}})});
  IssueScopedOptions root_options = scoped("*", {"open"});
  root_options.delegation_allowed = true;
  root_options.max_delegation_depth = 1;
  root_options.delegate_allowlist = Strings{std::string(kAgent2)};
  const Object root = issuer_.issue_scoped(request_, e.evaluate(request_), root_options);
  const ActionRequest delegate = make_request("urn:quorvanta:conformance:request:delegate", kAgent2,
                                              request_.target(), "open", "delivery");

  const Object child = issuer_.issue_attenuated(
      Value(root), AttenuationOptions{.target = request_.target(),
                                      .delegate_agent = std::string(kAgent2),
                                      .delegate_request = delegate});
  marks.add("delegation", verify_attenuation(child.at("payload"), root.at("payload")),
            "delegate bound");

  {
    const ActionRequest outsider = make_request("urn:quorvanta:conformance:request:outsider",
                                                kAgent3, request_.target(), "open", "delivery");
    bool refused = false;
    try {
      (void)issuer_.issue_attenuated(Value(root),
                                     AttenuationOptions{.target = request_.target(),
                                                        .delegate_agent = std::string(kAgent3),
                                                        .delegate_request = outsider});
    } catch (const InvalidInput&) {
      refused = true;
    }
    marks.add("delegate_allowlist", refused, "outsider denied");
  }
  {
    auto revocations = std::make_shared<RevocationList>();
    revocations->revoke(capability_id_of(root));
    bool denied = false;
    try {
      (void)gate(authority_, revocations)->authorize(Value(child), delegate);
    } catch (const PermissionDenied&) {
      denied = true;
    }
    marks.add("revocation", denied, "root revoked child");
  }
  {
    const std::string revoked_id = "quorvanta:cap:" + std::string(64, 'd');
    RevocationList list;
    list.revoke(revoked_id, RevokeOptions{.reason = "fleet maintenance"});
    const Object bundle = sign_revocation_bundle(
        build_revocation_bundle(list, authority_.kid(), RevocationBundleOptions{.version = 1}),
        authority_);
    const GateRevocationLists gates = {{"gate-a", std::make_shared<RevocationList>()},
                                       {"gate-b", std::make_shared<RevocationList>()}};
    const RevocationDistributionReport report =
        RevocationDistributor(
            RevocationDistributorOptions{.trusted_authorities = {authority_.kid()}})
            .distribute(Value(bundle), gates);
    const bool applied = report.overall_result() == "PASS" && report.added_total() == 2 &&
                         gates.at("gate-a")->is_revoked(revoked_id) &&
                         gates.at("gate-b")->is_revoked(revoked_id);
    marks.add("revocation_distribution", applied, "verified bundle applied to both gates");
  }

  // The policy bundles of the last two checks.
  const std::string policy_id = "urn:quorvanta:conformance:policy:trust";
  auto policy_key = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  PolicyAuthority policy_authority(policy_key);
  auto trust_rule = [&](Strings purposes) {
    return rule(
        *policy_key,
        {.id = policy_id, .target = "*", .actions = {"open"}, .purposes = std::move(purposes)});
  };
  const Object v1 =
      policy_authority.publish(policy_id, {trust_rule({"delivery"})}, {.ttl_seconds = 3600});
  const Object v2 = policy_authority.publish(policy_id, {trust_rule({"delivery", "maintenance"})},
                                             {.ttl_seconds = 3600});
  const TrustedSet trusted = {policy_authority.kid()};
  {
    PolicyRegistry registry(trusted);
    registry.activate(Value(v1));
    registry.activate(Value(v2));
    const bool upgraded = registry.current_version(policy_id) == 2;
    registry.revoke(policy_id, 2, RevokePolicyOptions{.reason = "conformance rollback"});
    const bool rolled_back = registry.current_version(policy_id) == 1;
    Value tampered(v2);
    tampered.as_object().at("payload").as_object()["rules"] = Array();
    bool tamper_refused = false;
    try {
      (void)verify_policy_bundle(tampered,
                                 VerifyPolicyBundleOptions{.trusted_authorities = trusted});
    } catch (const InvalidInput&) {
      tamper_refused = true;
    }
    marks.add("policy_bundle_trust", upgraded && rolled_back && tamper_refused,
              "signed versions verified, revoked version rolled back");
  }
  {
    const PolicyRegistries fleet = {{"gate-a", std::make_shared<PolicyRegistry>(trusted)},
                                    {"gate-b", std::make_shared<PolicyRegistry>(trusted)}};
    const PolicyDistributor distributor(trusted);
    auto summary_count = [](const Object& report, std::string_view name) {
      const Value* v = find_member(report.at("summary").as_object(), name);
      return v != nullptr ? as_int64(*v) : std::nullopt;
    };
    const Object first = distributor.distribute(Value(v1), fleet);
    const bool first_ok = report_passed(first) && summary_count(first, "applied_total") == 2 &&
                          fleet.at("gate-a")->current_version(policy_id) == 1 &&
                          fleet.at("gate-b")->current_version(policy_id) == 1;
    const Object second = distributor.distribute(Value(v2), fleet);
    const Object third = distributor.distribute(Value(v1), {{"gate-a", fleet.at("gate-a")}});
    marks.add("policy_fleet_distribution",
              first_ok && summary_count(second, "applied_total") == 2 &&
                  summary_count(third, "already_present_total") == 1,
              "verified bundle applied to fleet, upgrades applied, no downgrades");
  }
  return std::move(marks).list();
}

std::vector<ConformanceMark> ConformanceRunner::level_4() const {
  Marks marks("L4");
  {
    TrustedClock system_clock(TrustedClockOptions{.max_forward_jump_seconds = 3600});
    (void)system_clock.now();
    const Instant start = utc_now();
    int reads = 0;
    TrustedClock backwards(TrustedClockOptions{.source = [start, &reads] {
      return ClockReading::utc(reads++ == 0 ? start : start.plus_seconds(-1));
    }});
    (void)backwards.now();
    bool refused = false;
    try {
      (void)backwards.now();
    } catch (const TrustedClockError&) {
      refused = true;
    }
    marks.add("trusted_clock", refused, "backwards rejected");
  }
  {
    const Ed25519KeyPair sensor = Ed25519KeyPair::generate();
    Object value;
    value.emplace("open", true);
    const std::vector<SensorReading> readings = {
        SensorReading("door_position", Value(std::move(value)), "sensor:door-7", Confidence(0.99),
                      "2026-08-14T00:00:00Z")};
    const Value commitment = build_sensor_commitment(
        readings, SensorCommitmentOptions{.sensor_kid = sensor.kid(), .key_pair = &sensor});
    (void)verify_sensor_commitment(commitment, TrustedSet{sensor.kid()});
    marks.add("sensor_evidence", true, "commitment verified");
  }
  {
    auto notary = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
    const std::string digest = "sha256:" + std::string(64, 'a');
    const Object checkpoint = build_receipt_checkpoint(
        digest, ReceiptCheckpointOptions{.notary_kid = notary->kid(), .key_pair = notary});
    marks.add("receipt_checkpoint",
              verify_receipt_checkpoint(Value(checkpoint), TrustedSet{notary->kid()}) == digest,
              "notarized");
  }
  {
    auto device = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
    const Object attestation = build_device_attestation(
        DeviceAttestationOptions{.device_id = "urn:quorvanta:conformance:device:1",
                                 .firmware_digest = "sha256:" + std::string(64, 'a'),
                                 .boot_counter = 1,
                                 .device_key = device});
    (void)verify_device_attestation(Value(attestation), TrustedSet{device->kid()});
    marks.add("device_attestation", true, "attestation verified");
  }
  {
    const MLDSA65KeyPair key = MLDSA65KeyPair::generate();
    Object payload;
    payload.emplace("a", 1);
    const Value envelope(key.sign_envelope(payload));
    marks.add("post_quantum_envelopes",
              json_values_equal(Value(verify_envelope(envelope)), Value(payload)),
              "ML-DSA-65 verified");
  }
  return std::move(marks).list();
}

Object ConformanceRunner::independent_verification() const {
  return independent_.run(authority_, issuer_, request_);
}

Object ConformanceRunner::run_all() const {
  std::vector<ConformanceMark> marks;
  for (std::string_view level : {"L1", "L2", "L3", "L4"}) {
    for (auto& m : run_level(level)) marks.push_back(std::move(m));
  }
  std::int64_t passed = 0;
  Array mark_list;
  for (const auto& m : marks) {
    passed += m.passed() ? 1 : 0;
    mark_list.emplace_back(m.to_dict());
  }
  Object independent = independent_verification();

  const auto total = static_cast<std::int64_t>(marks.size());
  Object report = report_head(kConformanceReportType, passed == total, pass_counts(total, passed));
  report.emplace("marks", std::move(mark_list));
  report.emplace("independent_verification", std::move(independent));
  report.emplace(
      "limitations",
      Array{"Reference-implementation self-assessment; certification of third-party "
            "implementations awaits RFC approval.",
            "Independent verifiers (JavaScript, Go) cross-check generated capabilities and "
            "receipt chains; unavailable tools are recorded as skipped."});
  return report;
}

int ConformanceRunner::main(const std::vector<std::string>&) {
  return main(ConformanceRunnerOptions{}, std::cout);
}

int ConformanceRunner::main(const ConformanceRunnerOptions& options, std::ostream& out) {
  const ConformanceRunner runner(options);
  return write_report(runner.run_all(), out);
}

int ConformanceRunner::write_report(const Object& report, std::ostream& out) {
  return print_report(report, out);
}

}  // namespace quorvanta
