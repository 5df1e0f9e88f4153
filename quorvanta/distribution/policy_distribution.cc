/*
 * Pushes one signed policy bundle into the policy registries of many gates, and later checks the
 * report that push produced. PolicyDistributor::distribute verifies the bundle once, at a single
 * instant. It then makes two passes over the gates in map order: the first lets each distinct
 * registry that would take the bundle refuse it, and the second stores one shared copy of the
 * payload and records one GatePolicyAck per gate. verify_policy_distribution_report verifies the
 * bundle again, then checks the report's header, ids, acknowledgements and summary counts.
 */
#include "quorvanta/distribution/policy_distribution.h"

#include <unordered_set>

#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/report.h"
#include "quorvanta/core/text.h"
#include "quorvanta/distribution/policy_bundle.h"

namespace quorvanta {

namespace {

// Absent versions become JSON null, so every ack carries both version keys; a gate with no version
// yet yields current_before: null.
Value optional_int(std::optional<std::int64_t> v) { return v ? Value(*v) : Value(nullptr); }

}  // namespace

GatePolicyAck::GatePolicyAck(std::string gate_id, std::string policy_id, std::string bundle_id,
                             bool applied, std::optional<std::int64_t> current_before,
                             std::optional<std::int64_t> current_after,
                             std::optional<std::string> detail)
    : gate_id_(std::move(gate_id)),
      policy_id_(std::move(policy_id)),
      bundle_id_(std::move(bundle_id)),
      applied_(applied),
      current_before_(current_before),
      current_after_(current_after),
      detail_(std::move(detail)) {}

// Every key is always written, an absent detail as null, in the order the report's compact JSON
// then shows.
Object GatePolicyAck::to_dict() const {
  Object o;
  o["gate_id"] = gate_id_;
  o["policy_id"] = policy_id_;
  o["bundle_id"] = bundle_id_;
  o["applied"] = applied_;
  o["current_before"] = optional_int(current_before_);
  o["current_after"] = optional_int(current_after_);
  o["detail"] = detail_ ? Value(*detail_) : Value(nullptr);
  return o;
}

PolicyDistributor::PolicyDistributor(TrustedSet trusted_authorities)
    : trusted_(std::move(trusted_authorities)) {}

Object PolicyDistributor::distribute(const Value& bundle, const PolicyRegistries& registries,
                                     std::optional<Instant> now) const {
  // One instant for every check, so a bundle cannot verify and then expire
  // half-way through the fleet.
  const Instant t = resolve_now(now);
  // The payload is read in place; it is copied once, and only when some
  // registry stores it.
  const Object& verified = verify_policy_bundle_view(
      bundle, VerifyPolicyBundleOptions{.trusted_authorities = trusted_, .now = t});
  const std::string policy_id(verified.at("policy_id").get_string());
  const std::int64_t version = policy_bundle_version(verified);
  const Value* bundle_id_value = find_member(verified, "bundle_id");
  // Both bundle_id checks run before any registry is looked at, so a payload without a usable
  // bundle_id changes nothing.
  if (bundle_id_value == nullptr) throw MissingField(printable(std::string_view("bundle_id")));
  if (!bundle_id_value->is_string()) throw InvalidInput("policy bundle bundle_id must be a string");
  const std::string bundle_id(bundle_id_value->get_string());

  // First every registry that would take the bundle is checked, then they
  // are changed: a refusal leaves the whole fleet as it was. A registry
  // given under several gate ids is checked once; the changes then run in
  // gate order, each gate seeing what the gates before it did, so a shared
  // registry is activated by its first gate and found current by the rest.
  std::unordered_set<const PolicyRegistry*> checked;
  checked.reserve(registries.size());
  for (const auto& [gate_id, registry] : registries) {
    if (!registry) throw InvalidInput("registry of gate " + printable(gate_id) + " is missing");
    // A false second means this registry already appeared under an earlier gate id; the null test
    // above still runs for every gate.
    if (!checked.insert(registry.get()).second) continue;
    // Only registries that will be changed are asked to refuse. With before = 3 and version = 2
    // the check is skipped, while before = nullopt or 1 runs it.
    const std::optional<std::int64_t> before = registry->current_version(policy_id, t);
    if (!(before && *before >= version)) registry->check_verified(verified);
  }

  std::shared_ptr<const Object> payload;
  Array acks;
  acks.reserve(registries.size());
  std::int64_t applied_total = 0;
  for (const auto& [gate_id, registry] : registries) {
    // Read again for each gate rather than reused from the first pass, because an earlier gate in
    // this loop may have stored into the same registry. A shared empty registry is stored by its
    // first gate, and the next gate reports it as already current at 2.
    const std::optional<std::int64_t> before = registry->current_version(policy_id, t);
    if (before && *before >= version) {
      acks.emplace_back(GatePolicyAck(gate_id, policy_id, bundle_id, false, before, before,
                                      std::string(kPolicyAlreadyCurrentDetail))
                            .to_dict());
      continue;
    }
    // Made once, at the first store, so every registry that takes the bundle shares one immutable
    // payload, and a fleet that is already current copies nothing.
    if (!payload) payload = std::make_shared<const Object>(verified);
    registry->store_verified(payload);
    ++applied_total;
    // current_after is read back, not assumed to be version. Where the registry has this version
    // revoked it keeps its earlier value, say 1 or null, yet the gate still counts as applied.
    acks.emplace_back(GatePolicyAck(gate_id, policy_id, bundle_id, true, before,
                                    registry->current_version(policy_id, t),
                                    std::string(kPolicyActivatedDetail))
                          .to_dict());
  }

  Object report;
  report["type"] = kPolicyDistributionReportType;
  report["schema_version"] = kPolicyDistributionReportVersion;
  report["policy_id"] = policy_id;
  report["bundle_id"] = *bundle_id_value;
  report["bundle_version"] = version;
  // Always PASS, since every failure above throws before the report is built.
  report["overall_result"] = "PASS";
  Object summary;
  // Counts gate ids, not distinct registries, so registries equals the number of acks. For
  // example, two gates on one empty registry give 2 registries, 1 applied and 1 already present.
  summary["registries"] = static_cast<std::int64_t>(registries.size());
  summary["applied_total"] = applied_total;
  summary["already_present_total"] = static_cast<std::int64_t>(registries.size()) - applied_total;
  report["summary"] = std::move(summary);
  report["acks"] = std::move(acks);
  return report;
}

Object verify_policy_distribution_report(const Value& report_value, const Value& bundle,
                                         const VerifyPolicyDistributionReportOptions& options) {
  // The first failed check throws. The header is tested before the bundle is verified, and an
  // absent trusted_authorities skips the authority test there.
  if (!report_value.is_object()) throw InvalidInput("policy distribution report must be an object");
  const Object& report = report_value.get_object();
  if (!doc::is_text_equal(find_member(report, "type"), kPolicyDistributionReportType))
    throw InvalidInput("wrong policy distribution report type");
  if (!doc::is_text_equal(find_member(report, "schema_version"), kPolicyDistributionReportVersion))
    throw InvalidInput("unsupported policy distribution report version");
  if (!report_passed(report)) throw InvalidInput("policy distribution report is not PASS");

  const Object& payload = verify_policy_bundle_view(
      bundle, VerifyPolicyBundleOptions{.trusted_authorities = options.trusted_authorities,
                                        .now = options.now});
  // member returns by reference, so its fallback for a missing payload field needs static storage.
  static const Value kAbsent;  // null: equal to nothing a payload holds here
  auto member = [](const Object& o, std::string_view name) -> const Value& {
    const Value* v = find_member(o, name);
    return v ? *v : kAbsent;
  };
  // True only when both members exist and are JSON-equal. The report's bundle_version is matched
  // against the payload's version, and 1.0 matches 1 while true does not.
  auto same = [&](std::string_view report_name, std::string_view payload_name) {
    const Value* r = find_member(report, report_name);
    const Value* p = find_member(payload, payload_name);
    return r != nullptr && p != nullptr && json_values_equal(*r, *p);
  };
  if (!same("policy_id", "policy_id"))
    throw InvalidInput("policy distribution report references a different policy");
  if (!same("bundle_id", "bundle_id"))
    throw InvalidInput("policy distribution report references a different bundle");
  if (!same("bundle_version", "version"))
    throw InvalidInput("policy distribution report references a different version");

  const Value* acks_value = find_member(report, "acks");
  // A missing, non-array or empty acks member is refused alike.
  if (acks_value == nullptr || !acks_value->is_array() || acks_value->get_array().empty())
    throw InvalidInput("policy distribution report has no acknowledgements");
  const Value& policy_id = member(payload, "policy_id");
  const Value& bundle_id = member(payload, "bundle_id");
  std::int64_t applied = 0, not_applied = 0;
  for (const auto& ack_value : acks_value->get_array()) {
    if (!ack_value.is_object()) throw InvalidInput("each acknowledgement must be an object");
    const Object& ack = ack_value.get_object();
    if (!doc::is_non_blank_text(find_member(ack, "gate_id")))
      throw InvalidInput("acknowledgement gate_id is invalid");
    const Value* ap = find_member(ack, "policy_id");
    const Value* ab = find_member(ack, "bundle_id");
    if (ap == nullptr || ab == nullptr || !json_values_equal(*ap, policy_id) ||
        !json_values_equal(*ab, bundle_id))
      throw InvalidInput("acknowledgement references a different bundle");
    const Value* flag = find_member(ack, "applied");
    // Only a real boolean counts; the string "true" or the number 1 is refused rather than
    // tallied.
    if (flag == nullptr || !flag->is_bool())
      throw InvalidInput("acknowledgement applied flag is invalid");
    (flag->get_bool() ? applied : not_applied) += 1;
  }

  const Value* summary_value = find_member(report, "summary");
  if (summary_value == nullptr || !summary_value->is_object())
    throw InvalidInput("policy distribution report summary is invalid");
  const Object& summary = summary_value->get_object();
  // Uses JSON equality, so 2.0 matches two acks but false never matches zero. For example, two
  // applied acks require registries 2, applied_total 2 and already_present_total 0.
  auto count_is = [&](std::string_view name, std::int64_t want) {
    const Value* v = find_member(summary, name);
    return v != nullptr && json_values_equal(*v, Value(want));
  };
  if (!count_is("registries", applied + not_applied) || !count_is("applied_total", applied) ||
      !count_is("already_present_total", not_applied))
    throw InvalidInput("policy distribution report summary is inconsistent");
  return report;
}

}  // namespace quorvanta
