#include "quorvanta/enforcement/gatekeeper.h"

#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

namespace {

constexpr std::array<std::string_view, 7> kStages = {
    kStageSequence, kStageRevocation, kStageGate,    kStageReceipt,
    kStageActuator, kStageObligation, kStageComplete};

Value optional_text(const std::optional<std::string>& text) {
  if (text) return Value(*text);
  return nullptr;
}

template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> component, const char* message) {
  if (!component) throw InvalidInput(message);
  return component;
}

std::optional<TrustedSet> executors_or_default(std::optional<TrustedSet> given,
                                               const ReceiptLog& log) {
  if (given && !given->empty()) return given;
  return TrustedSet{log.executor_kid()};
}

// The written failure of whatever an actuator threw.
std::string written_actuator_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e.written();
  } catch (const std::exception& e) {
    return written_failure(e);
  } catch (...) {
    return "Error: exception of unknown type";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// GatekeeperOutcome

GatekeeperOutcome::GatekeeperOutcome(GatekeeperOutcomeInit init)
    : allowed_(init.allowed),
      stage_(std::move(init.stage)),
      reason_(std::move(init.reason)),
      capability_id_(std::move(init.capability_id)),
      receipt_id_(std::move(init.receipt_id)),
      obligation_compliant_(init.obligation_compliant),
      journal_recorded_(init.journal_recorded) {
  bool known = false;
  for (std::string_view s : kStages) known = known || s == stage_;
  if (!known) throw InvalidInput("unknown gatekeeper stage: " + printable(stage_));
  const bool complete = stage_ == kStageComplete;
  if (allowed_ != complete) throw InvalidInput("only a complete outcome is allowed");
  if (complete && reason_) throw InvalidInput("a complete outcome has no reason");
  if (!complete && (!reason_ || is_blank(*reason_))) {
    throw InvalidInput("a refused outcome requires a reason");
  }
  if (journal_recorded_ && !complete) {
    throw InvalidInput("only a complete outcome is recorded in the journal");
  }
}

Object GatekeeperOutcome::to_dict() const {
  Object o;
  o.reserve(7);
  o.emplace("allowed", allowed_);
  o.emplace("stage", stage_);
  o.emplace("reason", optional_text(reason_));
  o.emplace("capability_id", optional_text(capability_id_));
  o.emplace("receipt_id", optional_text(receipt_id_));
  if (obligation_compliant_) {
    o.emplace("obligation_compliant", *obligation_compliant_);
  } else {
    o.emplace("obligation_compliant", nullptr);
  }
  o.emplace("journal_recorded", journal_recorded_);
  return o;
}

// ---------------------------------------------------------------------------
// Gatekeeper

Gatekeeper::Gatekeeper(GatekeeperOptions options)
    : gate_(required(std::move(options.gate), "gatekeeper requires an action gate")),
      sequence_(required(std::move(options.sequence), "gatekeeper requires a sequence policy")),
      journal_(required(std::move(options.journal), "gatekeeper requires an action journal")),
      receipt_log_(required(std::move(options.receipt_log), "gatekeeper requires a receipt log")),
      compliance_(options.compliance ? std::move(options.compliance)
                                     : std::make_shared<const ObligationCompliance>()),
      revocation_list_(std::move(options.revocation_list)),
      clock_(std::move(options.clock)),
      chain_(receipt_log_,
             executors_or_default(std::move(options.trusted_executors), *receipt_log_)) {}

GatekeeperOutcome Gatekeeper::execute(const Value& capability, const ActionRequest& request,
                                      const Actuator& actuator, const ExecuteOptions& options) {
  if (!actuator) throw InvalidInput("actuator must be callable");

  // 1. The call's time, read once.
  const Instant now = resolve_now(options.now, clock_);

  auto end = [](std::string_view stage, std::string reason,
                std::optional<std::string> capability_id = std::nullopt) {
    return GatekeeperOutcome({.stage = std::string(stage),
                              .reason = std::move(reason),
                              .capability_id = std::move(capability_id)});
  };

  // 2. Sequence.
  const SequenceVerdict sequence = sequence_->evaluate(request, *journal_, now);
  if (!sequence.allowed()) return end(kStageSequence, "forbidden_combination:" + sequence.reason());

  // 3. The gatekeeper's own revocation stage; nothing is consumed here.
  if (revocation_list_) {
    const Object* payload = nullptr;
    try {
      payload = &verify_envelope(capability);
    } catch (const Error& e) {
      return end(kStageRevocation, "invalid capability envelope: " + std::string(e.what()));
    }
    if (revocation_list_->is_revoked(find_member(*payload, "capability_id")) ||
        revocation_list_->is_revoked(find_member(*payload, "root_capability_id"))) {
      return end(kStageRevocation, "capability revoked");
    }
  }

  // 4. Gate: verification and one-time consumption.
  std::optional<VerifiedCapability> verified;
  try {
    verified.emplace(gate_->authorize(
        capability, request, {.now = now, .parent_capability = options.parent_capability}));
  } catch (const PermissionDenied& e) {
    return end(kStageGate, e.written());
  } catch (const InvalidInput& e) {
    return end(kStageGate, e.written());
  }
  std::string capability_id((*verified)["capability_id"].get_string());

  // What the receipt log would refuse once the action has succeeded is
  // refused now, before the actuator, so the machine never moves for an
  // action whose receipt could not be written. Only what reaches the log is
  // checked: the caller's failure reason reaches it only when the actuator
  // fails and the reason is a non-blank text, so it is never refused.
  AppendOptions receipt{.evidence_hash = options.evidence_hash,
                        .started_at = now,
                        .request = request,
                        .obligation_results = options.obligation_results};
  try {
    ReceiptLog::check_arguments(options.result, receipt);
    if (receipt_log_->malformed()) throw InvalidInput("receipt log holds a malformed entry");
    // A receipt already on file means the action already happened (a
    // replay store that forgot, a restored log): never actuate twice.
    if (receipt_log_->has_receipt(capability_id)) {
      throw InvalidInput("a terminal receipt already exists for this capability");
    }
  } catch (const InvalidInput& e) {
    return end(kStageReceipt, e.written(), std::move(capability_id));
  } catch (const WrongType& e) {
    return end(kStageReceipt, e.written(), std::move(capability_id));
  }

  // 5. Actuator: any failure is caught, so the consumed capability gets its
  // terminal receipt. Its duration is measured on a monotonic clock.
  std::optional<std::string> actuator_failure;
  const auto started = std::chrono::steady_clock::now();
  try {
    actuator(*verified);
  } catch (...) {
    actuator_failure = "actuator failure: " + written_actuator_failure(std::current_exception());
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  // The caller's reason wins when it is a non-blank text.
  if (actuator_failure && options.failure_reason && is_non_blank_text(*options.failure_reason)) {
    actuator_failure = std::string(options.failure_reason->get_string());
  }

  // 6. Receipt: the action started at the call's time, however long it ran.
  receipt.finished_at = now.plus_micros(elapsed.count());
  Value result;
  if (actuator_failure) {
    result = "failed";
    receipt.obligation_results.reset();
    receipt.failure_reason = Value(*actuator_failure);
  } else {
    result = options.result;
  }
  Object envelope;
  try {
    envelope = receipt_log_->append(*verified, result, receipt);
  } catch (const InvalidInput& e) {
    return end(kStageReceipt, e.written(), std::move(capability_id));
  } catch (const WrongType& e) {
    return end(kStageReceipt, e.written(), std::move(capability_id));
  }
  std::string receipt_id(envelope.at("payload").at("receipt_id").get_string());

  // 7. Compliance over the whole chain.
  const ObligationComplianceVerdict verdict = compliance_->evaluate(capability, chain_);

  // 8. Conclusion, first match wins. An action the actuator carried out
  // counts as done whatever result the caller reports for it: it moved, so
  // it counts towards forbidden combinations.
  std::string_view stage = kStageComplete;
  std::optional<std::string> reason;
  if (actuator_failure) {
    stage = kStageActuator;
    reason = std::move(actuator_failure);
  } else if (!verdict.compliant()) {
    stage = kStageObligation;
    reason = verdict.reason();
  }

  // 9. Journal, only for a fully compliant success, at the call's time.
  const bool complete = stage == kStageComplete;
  if (complete) journal_->record(request.action(), request.target(), now);

  // 10.
  return GatekeeperOutcome({.allowed = complete,
                            .stage = std::string(stage),
                            .reason = std::move(reason),
                            .capability_id = std::move(capability_id),
                            .receipt_id = std::move(receipt_id),
                            .obligation_compliant = verdict.compliant(),
                            .journal_recorded = complete});
}

}  // namespace quorvanta
