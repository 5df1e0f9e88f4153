/*
 * Runs the conformance checks of four levels, L1 to L4, against the library's policy, gate,
 * gatekeeper, delegation, revocation, distribution and evidence components and builds a report
 * from the results. ConformanceRunner holds an authority key, a capability issuer over it and a
 * base request. run_level passes these to each kChecks row of one level as a Fixture, together
 * with a Shared that is new for each level, and turns every Outcome into a ConformanceMark. Setup
 * that several checks need is built lazily in Shared, so the row order in kChecks decides
 * behaviour. run_all joins every level's marks, counts passes and adds the independent
 * verification and fixed limitations.
 */
#include "quorvanta/assurance/conformance.h"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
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

// The level must be exactly one of the four names and the name non-blank; detail may be any text,
// including empty.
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

// Members are added in the order level, name, passed, detail.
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

// Sets the rule's issuer to the signer's kid, so an engine built by engine() over the same signer
// treats the rule as trusted.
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
  // Only rules whose issuer is the authority's kid are trusted; every other option keeps its
  // default.
  return PolicyEngine(std::move(rules),
                      PolicyEngineOptions{.trusted_policy_issuers = {authority.kid()}});
}

std::shared_ptr<const ActionGate> gate(
    const EnvelopeSigner& authority, std::shared_ptr<const RevocationList> revocations = nullptr) {
  // With no list the gate is built without revocations; the revocation check passes its own list
  // here.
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
  // Built by the default initialiser so keeper() can give the same journal to the gatekeeper and
  // keep a handle for reading it, as gatekeeper_boundary does with journal->size().
  std::shared_ptr<ActionJournal> journal = std::make_shared<ActionJournal>();
  std::shared_ptr<Gatekeeper> gatekeeper;
};
// Each call makes a new executor key pair for the receipt log; with no combinations the sequence
// policy is empty.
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
  // Throws InvalidInput when payload or capability_id is missing or capability_id is not text.
  const Value* payload = find_member(envelope, "payload");
  const Value* id = payload != nullptr ? find_member(*payload, "capability_id") : nullptr;
  if (!doc::is_text(id)) throw InvalidInput("capability has no id");
  return std::string(id->get_string());
}

IssueScopedOptions scoped(std::string_view target, Strings actions,
                          Strings purposes = {"delivery"}) {
  // Every scoped capability issued here lasts 30 seconds; purposes default to delivery alone.
  return IssueScopedOptions{.ttl_seconds = 30,
                            .actions = std::move(actions),
                            .purposes = std::move(purposes),
                            .target = std::string(target)};
}

// True, False, or None when absent.
std::string flag_text(const std::optional<bool>& b) {
  // Python-style spelling, so the detail reads e.g. "compliant=True".
  if (!b) return "None";
  return *b ? "True" : "False";
}

// What every check is given: the runner's fixture.
struct Fixture {
  // References into the runner, so a Fixture is valid only while the runner is alive.
  const Ed25519KeyPair& authority;
  const CapabilityIssuer& issuer;
  const ActionRequest& request;
};

// What the checks of one level share, made by the first check that needs
// it (so at the moment the level reaches that check) and dropped with the
// level.
struct Shared {
  // single_use and replay_rejected: one capability at one gate.
  struct SingleUse {
    Value capability;
    std::shared_ptr<const ActionGate> gate;
  };
  std::optional<SingleUse> single_use;
  // The L3 delegation root, its child for the delegate and the delegate's
  // request.
  struct Delegation {
    Object root;
    ActionRequest delegate;
    Object child;
  };
  std::optional<Delegation> delegation;
  // policy_bundle_trust and policy_fleet_distribution: two signed versions
  // of one policy.
  struct Bundles {
    std::string policy_id;
    TrustedSet trusted;
    Object v1;
    Object v2;
  };
  std::optional<Bundles> bundles;
};

// One check's outcome: whether it passed, and its detail.
struct Outcome {
  bool passed;
  std::string detail;
};

// ---- L1 -------------------------------------------------------------------

PolicyRule l1_allow(const Fixture& f) {
  return rule(f.authority, {.id = "urn:quorvanta:conformance:policy:l1",
                            .target = kTargetPattern,
                            .actions = {"open"},
                            .subjects = {"urn:quorvanta:conformance:agent:*"},
                            .purposes = {"delivery"}});
}

// A capability for the base request from the engine over L1-allow.
Value l1_capability(const Fixture& f) {
  // Evaluates and issues anew on every call, so the capability receipt_chain presents is not the
  // one single_use consumed.
  return f.issuer.issue(f.request, engine(f.authority, {l1_allow(f)}).evaluate(f.request), 30);
}

// True when `gate` lets `capability` through; false on PermissionDenied.
bool authorizes(const ActionGate& gate, const Value& capability, const ActionRequest& request) {
  // Only PermissionDenied counts as refusal; any other exception propagates out of the check.
  try {
    (void)gate.authorize(capability, request);
  } catch (const PermissionDenied&) {
    return false;
  }
  return true;
}

// Builds the capability and gate on first use. single_use runs first and consumes the capability,
// so replay_rejected, which runs next, sees a replay on the same gate; run alone, replay_rejected
// would build a new pair and its first use would pass.
const Shared::SingleUse& single_use_fixture(const Fixture& f, Shared& shared) {
  if (!shared.single_use)
    shared.single_use = Shared::SingleUse{l1_capability(f), gate(f.authority)};
  return *shared.single_use;
}

Outcome default_deny(const Fixture& f, Shared&) {
  // The target lies outside the rule's target pattern, so no rule matches; the check passes when
  // the engine denies, and the engine's reason becomes the detail.
  const ActionRequest other = make_request("urn:quorvanta:conformance:request:other", kAgent1,
                                           "urn:quorvanta:other:target:other", "open", "delivery");
  const Decision d = engine(f.authority, {l1_allow(f)}).evaluate(other);
  return {!d.allowed, d.reason};
}

Outcome deny_overrides(const Fixture& f, Shared&) {
  // The deny rule keeps the default subjects and purposes, so it matches the base request as fully
  // as the allow rule; the check passes only when deny wins.
  const PolicyRule deny = rule(f.authority, {.id = "urn:quorvanta:conformance:policy:l1-deny",
                                             .target = kTargetPattern,
                                             .effect = "deny",
                                             .actions = {"open"}});
  const Decision d = engine(f.authority, {l1_allow(f), deny}).evaluate(f.request);
  return {!d.allowed, d.reason};
}

Outcome single_use(const Fixture& f, Shared& shared) {
  const Shared::SingleUse& s = single_use_fixture(f, shared);
  return {authorizes(*s.gate, s.capability, f.request), "consumed once"};
}

Outcome replay_rejected(const Fixture& f, Shared& shared) {
  const Shared::SingleUse& s = single_use_fixture(f, shared);
  return {!authorizes(*s.gate, s.capability, f.request), "second use denied"};
}

Outcome receipt_chain(const Fixture& f, Shared&) {
  // Authorises a fresh capability, appends one "succeeded" receipt and verifies the chain,
  // trusting only this executor key and expecting only this capability id.
  const VerifiedCapability verified = gate(f.authority)->authorize(l1_capability(f), f.request);
  auto executor = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  ReceiptLog log(executor);
  log.append(verified, Value("succeeded"));
  const std::string id(verified.at("capability_id").as_string());
  const bool ok = verify_receipt_chain(
      log.entries(), ReceiptChainOptions{.trusted_executors = TrustedSet{executor->kid()},
                                         .expected_capability_ids = TrustedSet{id}});
  return {ok, "receipt verified"};
}

// ---- L2 -------------------------------------------------------------------

Outcome attenuation(const Fixture& f, Shared&) {
  // The root allows open and close over the target pattern; the child narrows to open alone, the
  // concrete door, 10 seconds and a force ceiling of 20, and passes when verify_attenuation
  // accepts it against the root payload.
  const PolicyEngine e =
      engine(f.authority, {rule(f.authority, {.id = "urn:quorvanta:conformance:policy:l2",
                                              .target = kTargetPattern,
                                              .actions = {"open", "close"},
                                              .purposes = {"delivery"}})});
  const Object root = f.issuer.issue_scoped(f.request, e.evaluate(f.request),
                                            scoped(kTargetPattern, {"open", "close"}));
  const Object child =
      f.issuer.issue_attenuated(Value(root), AttenuationOptions{.actions = Strings{"open"},
                                                                .target = f.request.target(),
                                                                .ttl_seconds = 10,
                                                                .max_force_newtons = Ceiling(20)});
  return {verify_attenuation(child.at("payload"), root.at("payload")), "parent verified"};
}

Outcome physical_constraints(const Fixture& f, Shared&) {
  Object constraints;
  constraints.emplace("max_force_newtons", 50);
  constraints.emplace("allowed_zones", Array{"urn:quorvanta:conformance:zone:*"});
  const PolicyEngine e =
      engine(f.authority, {rule(f.authority, {.id = "urn:quorvanta:conformance:policy:l2-physical",
                                              .target = "*",
                                              .actions = {"open"},
                                              .constraints = std::move(constraints)})});
  // Both requests use the same zone, which matches the allowed zone pattern, so only force
  // differs: 20 is within the 50 newton limit, while 99 exceeds it and must be denied.
  auto context = [](int force) {
    Object c;
    c.emplace("force_newtons", force);
    c.emplace("zone", "urn:quorvanta:conformance:zone:1");
    return c;
  };
  const Decision within =
      e.evaluate(make_request("urn:quorvanta:conformance:request:within", kAgent1,
                              f.request.target(), "open", "delivery", context(20)));
  const Decision over =
      e.evaluate(make_request("urn:quorvanta:conformance:request:over", kAgent1, f.request.target(),
                              "open", "delivery", context(99)));
  return {within.allowed && !over.allowed, "within=" + within.reason + ", over=" + over.reason};
}

Outcome approval_tiers(const Fixture& f, Shared&) {
  Object constraints;
  constraints.emplace("min_approval_tier", 2);
  const PolicyEngine e =
      engine(f.authority, {rule(f.authority, {.id = "urn:quorvanta:conformance:policy:l2-approval",
                                              .target = kDoor,
                                              .actions = {"open"},
                                              .constraints = std::move(constraints)})});
  const Decision d = e.evaluate(f.request);
  // The rule's min_approval_tier of 2 must come back on the decision as the required tier; the
  // detail reads e.g. "tier=2".
  return {d.required_approval_tier == 2, "tier=" + std::to_string(d.required_approval_tier)};
}

Outcome forbidden_combination(const Fixture& f, Shared&) {
  // Record then open on the door satisfy both patterns of the combination, so a later
  // train_on_data request must be refused by the sequence policy.
  ActionJournal journal;
  journal.record("record", f.request.target());
  journal.record("open", f.request.target());
  const SequencePolicy policy(
      {ForbiddenCombination({.combination_id = "l2-combo",
                             .patterns = {{"record", "*"}, {"open", "*"}},
                             .trigger = ActionTargetPattern{"train_on_data", "*"}})});
  const SequenceVerdict v =
      policy.evaluate(make_request("urn:quorvanta:conformance:request:train", kAgent1,
                                   f.request.target(), "train_on_data", "audit"),
                      journal);
  return {!v.allowed(), v.reason()};
}

Outcome obligation_compliance(const Fixture& f, Shared&) {
  const PolicyEngine e = engine(
      f.authority, {rule(f.authority, {.id = "urn:quorvanta:conformance:policy:l2-obligation",
                                       .target = kDoor,
                                       .actions = {"open"},
                                       .obligations = {"emitActionReceipt", "logAuditEvent"}})});
  const Value capability =
      f.issuer.issue_scoped(f.request, e.evaluate(f.request), scoped(f.request.target(), {"open"}));
  Keeper k = keeper(f.authority);
  Array results;
  // Reports both obligations of the rule as satisfied; the check passes only when the gatekeeper
  // allows and reports compliance as true.
  for (const char* name : {"emitActionReceipt", "logAuditEvent"}) {
    Object r;
    r.emplace("obligation", name);
    r.emplace("status", "satisfied");
    results.emplace_back(std::move(r));
  }
  const GatekeeperOutcome outcome = k.gatekeeper->execute(
      capability, f.request, [](const VerifiedCapability&) {},
      ExecuteOptions{.obligation_results = Value(std::move(results))});
  return {outcome.allowed() && outcome.obligation_compliant() == true,
          "stage=" + outcome.stage() + ", compliant=" + flag_text(outcome.obligation_compliant())};
}

Outcome gatekeeper_boundary(const Fixture& f, Shared&) {
  const PolicyEngine e =
      engine(f.authority, {rule(f.authority, {.id = "urn:quorvanta:conformance:policy:l2-boundary",
                                              .target = kTargetPattern,
                                              .actions = {"open", "enter"},
                                              .obligations = {"emitActionReceipt"}})});
  // This gatekeeper forbids enter on the pattern after open on it, so the enter below is refused
  // after the open runs.
  Keeper boundary = keeper(
      f.authority, {ForbiddenCombination(
                       {.combination_id = "l2-boundary-open-enter",
                        .patterns = {{"open", std::string(kTargetPattern)}},
                        .trigger = ActionTargetPattern{"enter", std::string(kTargetPattern)}})});
  std::vector<std::string> actuated;
  const Actuator actuator = [&actuated](const VerifiedCapability& v) {
    actuated.emplace_back(v.at("capability_id").as_string());
  };
  const Object open =
      f.issuer.issue_scoped(f.request, e.evaluate(f.request), scoped(f.request.target(), {"open"}));
  const GatekeeperOutcome first = boundary.gatekeeper->execute(Value(open), f.request, actuator);
  // The same envelope again, which must stop at the gate stage.
  const GatekeeperOutcome replay = boundary.gatekeeper->execute(Value(open), f.request, actuator);
  const ActionRequest enter = make_request("urn:quorvanta:conformance:request:enter", kAgent1,
                                           f.request.target(), "enter", "delivery");
  const Value enter_capability =
      f.issuer.issue_scoped(enter, e.evaluate(enter), scoped(enter.target(), {"enter"}));
  const GatekeeperOutcome sequence =
      boundary.gatekeeper->execute(enter_capability, enter, actuator);
  auto revocations = std::make_shared<RevocationList>();
  revocations->revoke(capability_id_of(open));
  // A second gatekeeper that has not seen the capability yet but holds the revocation, so its
  // refusal must be reported at the revocation stage.
  Keeper revoking = keeper(f.authority, {}, revocations);
  const GatekeeperOutcome revoked = revoking.gatekeeper->execute(Value(open), f.request, actuator);
  // The actuator must have run once and the first gatekeeper's journal must hold one entry: only
  // the first open got through.
  const bool held = first.allowed() && !replay.allowed() && replay.stage() == "gate" &&
                    !sequence.allowed() && sequence.stage() == "sequence" && !revoked.allowed() &&
                    revoked.stage() == "revocation" && actuated.size() == 1 &&
                    boundary.journal->size() == 1;
  return {held, "open+replay denied+sequence denied+revocation denied"};
}

Outcome gatekeeper_boundary_modelcheck(const Fixture&, Shared&) {
  const Object report = check_gatekeeper_boundary();
  const Object& summary = report.at("summary").as_object();
  // The detail reads e.g. "properties=5/5" when every boundary property held.
  return {
      report_passed(report),
      "properties=" + std::to_string(summary.at("passed_properties").to_number<std::int64_t>()) +
          "/" + std::to_string(summary.at("properties").to_number<std::int64_t>())};
}

// ---- L3 -------------------------------------------------------------------

const Shared::Delegation& delegation_fixture(const Fixture& f, Shared& shared) {
  // Built once per level and shared by delegation, delegate_allowlist and revocation. The root
  // allows one level of delegation to agent 2 only, and the child is bound to agent 2's request on
  // the door.
  if (shared.delegation) return *shared.delegation;
  const PolicyEngine e =
      engine(f.authority, {rule(f.authority, {.id = "urn:quorvanta:conformance:policy:l3",
                                              .target = "*",
                                              .actions = {"open"},
                                              .purposes = {"delivery"}})});
  IssueScopedOptions root_options = scoped("*", {"open"});
  root_options.delegation_allowed = true;
  root_options.max_delegation_depth = 1;
  root_options.delegate_allowlist = Strings{std::string(kAgent2)};
  Object root = f.issuer.issue_scoped(f.request, e.evaluate(f.request), root_options);
  ActionRequest delegate = make_request("urn:quorvanta:conformance:request:delegate", kAgent2,
                                        f.request.target(), "open", "delivery");
  Object child = f.issuer.issue_attenuated(
      Value(root), AttenuationOptions{.target = f.request.target(),
                                      .delegate_agent = std::string(kAgent2),
                                      .delegate_request = delegate});
  shared.delegation = Shared::Delegation{std::move(root), std::move(delegate), std::move(child)};
  return *shared.delegation;
}

// Uses its own policy key, not the runner's authority. Version 1 allows delivery; version 2 adds
// maintenance; each bundle lasts 3600 seconds.
const Shared::Bundles& bundles_fixture(Shared& shared) {
  if (shared.bundles) return *shared.bundles;
  const std::string policy_id = "urn:quorvanta:conformance:policy:trust";
  auto policy_key = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  PolicyAuthority policy_authority(policy_key);
  auto trust_rule = [&](Strings purposes) {
    return rule(
        *policy_key,
        {.id = policy_id, .target = "*", .actions = {"open"}, .purposes = std::move(purposes)});
  };
  Object v1 =
      policy_authority.publish(policy_id, {trust_rule({"delivery"})}, {.ttl_seconds = 3600});
  Object v2 = policy_authority.publish(policy_id, {trust_rule({"delivery", "maintenance"})},
                                       {.ttl_seconds = 3600});
  shared.bundles =
      Shared::Bundles{policy_id, TrustedSet{policy_authority.kid()}, std::move(v1), std::move(v2)};
  return *shared.bundles;
}

Outcome delegation(const Fixture& f, Shared& shared) {
  const Shared::Delegation& d = delegation_fixture(f, shared);
  return {verify_attenuation(d.child.at("payload"), d.root.at("payload")), "delegate bound"};
}

Outcome delegate_allowlist(const Fixture& f, Shared& shared) {
  const Shared::Delegation& d = delegation_fixture(f, shared);
  const ActionRequest outsider = make_request("urn:quorvanta:conformance:request:outsider", kAgent3,
                                              f.request.target(), "open", "delivery");
  // Agent 3 is not on the root's allowlist; the check passes only when issuing the child throws
  // InvalidInput, and any other exception propagates.
  bool refused = false;
  try {
    (void)f.issuer.issue_attenuated(Value(d.root),
                                    AttenuationOptions{.target = f.request.target(),
                                                       .delegate_agent = std::string(kAgent3),
                                                       .delegate_request = outsider});
  } catch (const InvalidInput&) {
    refused = true;
  }
  return {refused, "outsider denied"};
}

Outcome revocation(const Fixture& f, Shared& shared) {
  const Shared::Delegation& d = delegation_fixture(f, shared);
  auto revocations = std::make_shared<RevocationList>();
  // Revokes the root, not the child; the gate must then refuse the child when the delegate
  // presents it.
  revocations->revoke(capability_id_of(d.root));
  return {!authorizes(*gate(f.authority, revocations), Value(d.child), d.delegate),
          "root revoked child"};
}

Outcome revocation_distribution(const Fixture& f, Shared&) {
  const std::string revoked_id = "quorvanta:cap:" + std::string(64, 'd');
  RevocationList list;
  list.revoke(revoked_id, RevokeOptions{.reason = "fleet maintenance"});
  const Object bundle = sign_revocation_bundle(
      build_revocation_bundle(list, f.authority.kid(), RevocationBundleOptions{.version = 1}),
      f.authority);
  const GateRevocationLists gates = {{"gate-a", std::make_shared<RevocationList>()},
                                     {"gate-b", std::make_shared<RevocationList>()}};
  // Both gate lists start empty, so one revoked id reaching each gate gives added_total 2.
  const RevocationDistributionReport report =
      RevocationDistributor(
          RevocationDistributorOptions{.trusted_authorities = {f.authority.kid()}})
          .distribute(Value(bundle), gates);
  const bool applied = report.overall_result() == "PASS" && report.added_total() == 2 &&
                       gates.at("gate-a")->is_revoked(revoked_id) &&
                       gates.at("gate-b")->is_revoked(revoked_id);
  return {applied, "verified bundle applied to both gates"};
}

Outcome policy_bundle_trust(const Fixture&, Shared& shared) {
  const Shared::Bundles& b = bundles_fixture(shared);
  PolicyRegistry registry(b.trusted);
  // Activating v1 then v2 must make 2 current; revoking v2 must return the registry to 1.
  registry.activate(Value(b.v1));
  registry.activate(Value(b.v2));
  const bool upgraded = registry.current_version(b.policy_id) == 2;
  registry.revoke(b.policy_id, 2, RevokePolicyOptions{.reason = "conformance rollback"});
  const bool rolled_back = registry.current_version(b.policy_id) == 1;
  Value tampered(b.v2);
  // Empties the rules of a copy of v2 so its signature no longer covers the payload; verification
  // must throw InvalidInput.
  tampered.as_object().at("payload").as_object()["rules"] = Array();
  bool tamper_refused = false;
  try {
    (void)verify_policy_bundle(tampered,
                               VerifyPolicyBundleOptions{.trusted_authorities = b.trusted});
  } catch (const InvalidInput&) {
    tamper_refused = true;
  }
  return {upgraded && rolled_back && tamper_refused,
          "signed versions verified, revoked version rolled back"};
}

Outcome policy_fleet_distribution(const Fixture&, Shared& shared) {
  const Shared::Bundles& b = bundles_fixture(shared);
  const PolicyRegistries fleet = {{"gate-a", std::make_shared<PolicyRegistry>(b.trusted)},
                                  {"gate-b", std::make_shared<PolicyRegistry>(b.trusted)}};
  const PolicyDistributor distributor(b.trusted);
  // Gives nullopt when the member is absent, which compares unequal to any count and fails the
  // check.
  auto summary_count = [](const Object& report, std::string_view name) {
    const Value* v = find_member(report.at("summary").as_object(), name);
    return v != nullptr ? as_int64(*v) : std::nullopt;
  };
  // v1 must reach both gates; v2 then upgrades both; resending v1 to gate-a alone must be counted
  // as already present, so nothing goes backwards.
  const Object first = distributor.distribute(Value(b.v1), fleet);
  const bool first_ok = report_passed(first) && summary_count(first, "applied_total") == 2 &&
                        fleet.at("gate-a")->current_version(b.policy_id) == 1 &&
                        fleet.at("gate-b")->current_version(b.policy_id) == 1;
  const Object second = distributor.distribute(Value(b.v2), fleet);
  const Object third = distributor.distribute(Value(b.v1), {{"gate-a", fleet.at("gate-a")}});
  return {first_ok && summary_count(second, "applied_total") == 2 &&
              summary_count(third, "already_present_total") == 1,
          "verified bundle applied to fleet, upgrades applied, no downgrades"};
}

// ---- L4 -------------------------------------------------------------------

Outcome trusted_clock(const Fixture&, Shared&) {
  // Only reads the system-backed clock once; a failure there propagates as an exception rather
  // than a failed mark.
  TrustedClock system_clock(TrustedClockOptions{.max_forward_jump_seconds = 3600});
  (void)system_clock.now();
  const Instant start = utc_now();
  int reads = 0;
  // The source returns the start time on its first read and one second earlier afterwards, so the
  // second now() must throw TrustedClockError.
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
  return {refused, "backwards rejected"};
}

Outcome sensor_evidence(const Fixture&, Shared&) {
  const Ed25519KeyPair sensor = Ed25519KeyPair::generate();
  Object value;
  value.emplace("open", true);
  const std::vector<SensorReading> readings = {
      SensorReading("door_position", Value(std::move(value)), "sensor:door-7", Confidence(0.99),
                    "2026-08-14T00:00:00Z")};
  // The mark is fixed at true; a rejected commitment shows only as an exception leaving run_level.
  const Value commitment = build_sensor_commitment(
      readings, SensorCommitmentOptions{.sensor_kid = sensor.kid(), .key_pair = &sensor});
  (void)verify_sensor_commitment(commitment, TrustedSet{sensor.kid()});
  return {true, "commitment verified"};
}

Outcome receipt_checkpoint(const Fixture&, Shared&) {
  auto notary = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  const std::string digest = "sha256:" + std::string(64, 'a');
  const Object checkpoint = build_receipt_checkpoint(
      digest, ReceiptCheckpointOptions{.notary_kid = notary->kid(), .key_pair = notary});
  // Passes when verifying the checkpoint returns the digest it was built over.
  return {verify_receipt_checkpoint(Value(checkpoint), TrustedSet{notary->kid()}) == digest,
          "notarized"};
}

Outcome device_attestation(const Fixture&, Shared&) {
  auto device = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  const Object attestation = build_device_attestation(
      DeviceAttestationOptions{.device_id = "urn:quorvanta:conformance:device:1",
                               .firmware_digest = "sha256:" + std::string(64, 'a'),
                               .boot_counter = 1,
                               .device_key = device});
  (void)verify_device_attestation(Value(attestation), TrustedSet{device->kid()});
  return {true, "attestation verified"};
}

Outcome post_quantum_envelopes(const Fixture&, Shared&) {
  const MLDSA65KeyPair key = MLDSA65KeyPair::generate();
  Object payload;
  payload.emplace("a", 1);
  const Value envelope(key.sign_envelope(payload));
  // Passes when the ML-DSA-65 envelope verifies back to a payload equal to the one signed.
  return {json_values_equal(Value(verify_envelope(envelope)), Value(payload)),
          "ML-DSA-65 verified"};
}

// The levels' checks, one function per mark, in the order of the table in
// conformance.h: a level runs its rows in this order.
struct Check {
  std::string_view level;
  std::string_view name;
  Outcome (*run)(const Fixture&, Shared&);
};
// Row order matters: run_level executes a level's rows top to bottom, and single_use must come
// before replay_rejected. The table holds 23 checks: 5 at L1, 7 at L2, 6 at L3 and 5 at L4.
constexpr Check kChecks[] = {
    {"L1", "default_deny", default_deny},
    {"L1", "deny_overrides", deny_overrides},
    {"L1", "single_use", single_use},
    {"L1", "replay_rejected", replay_rejected},
    {"L1", "receipt_chain", receipt_chain},
    {"L2", "attenuation", attenuation},
    {"L2", "physical_constraints", physical_constraints},
    {"L2", "approval_tiers", approval_tiers},
    {"L2", "forbidden_combination", forbidden_combination},
    {"L2", "obligation_compliance", obligation_compliance},
    {"L2", "gatekeeper_boundary", gatekeeper_boundary},
    {"L2", "gatekeeper_boundary_modelcheck", gatekeeper_boundary_modelcheck},
    {"L3", "delegation", delegation},
    {"L3", "delegate_allowlist", delegate_allowlist},
    {"L3", "revocation", revocation},
    {"L3", "revocation_distribution", revocation_distribution},
    {"L3", "policy_bundle_trust", policy_bundle_trust},
    {"L3", "policy_fleet_distribution", policy_fleet_distribution},
    {"L4", "trusted_clock", trusted_clock},
    {"L4", "sensor_evidence", sensor_evidence},
    {"L4", "receipt_checkpoint", receipt_checkpoint},
    {"L4", "device_attestation", device_attestation},
    {"L4", "post_quantum_envelopes", post_quantum_envelopes},
};
constexpr std::string_view kLevels[] = {"L1", "L2", "L3", "L4"};

}  // namespace

ConformanceRunner::ConformanceRunner() : ConformanceRunner(ConformanceRunnerOptions{}) {}

// issuer_ is built from authority_, which therefore must already be constructed; the base request
// takes its issue time from the options.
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

// Rejects names outside kLevels. A new Shared per call means lazily built setup never carries over
// between levels or calls; an exception from any check ends the level with no marks.
std::vector<ConformanceMark> ConformanceRunner::run_level(std::string_view level) const {
  if (std::find(std::begin(kLevels), std::end(kLevels), level) == std::end(kLevels))
    throw InvalidInput("unknown conformance level " + printable(level));
  const Fixture fixture{authority_, issuer_, request_};
  Shared shared;
  std::vector<ConformanceMark> marks;
  for (const Check& c : kChecks) {
    if (c.level != level) continue;
    Outcome o = c.run(fixture, shared);
    marks.emplace_back(std::string(c.level), std::string(c.name), o.passed, std::move(o.detail));
  }
  return marks;
}

Object ConformanceRunner::independent_verification() const {
  return independent_.run(authority_, issuer_, request_);
}

// Runs the levels in kLevels order; the report passes only when every mark passed, e.g. 23 of 23.
Object ConformanceRunner::run_all() const {
  std::vector<ConformanceMark> marks;
  for (std::string_view level : kLevels) {
    for (auto& m : run_level(level)) marks.push_back(std::move(m));
  }
  std::int64_t passed = 0;
  Array mark_list;
  for (const auto& m : marks) {
    passed += m.passed() ? 1 : 0;
    mark_list.emplace_back(m.to_dict());
  }
  // Runs after all marks are collected; its result is embedded as-is and does not affect passed or
  // total.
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

// Arguments are ignored; the report goes to standard output with default options.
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
