// The gatekeeper: the whole action boundary in one call, in the order every
// deployment uses: the sequence check against the action journal, an
// optional revocation check of its own, gate verification with one-time
// consumption, the check of what the receipt will hold, the actuator, the
// signed receipt, obligation compliance over the whole receipt chain, and
// the journal record.
//
//   Gatekeeper keeper({.gate = gate, .sequence = policy, .journal = journal,
//                      .receipt_log = log});
//   GatekeeperOutcome out = keeper.execute(capability, request,
//                                          [&](const VerifiedCapability& vc) { move(vc); });
//
// The actuator runs only after the gate has consumed the capability, only
// when the log holds no receipt for it yet and would accept the caller's
// report; every call that reaches the actuator leaves a receipt, unless the
// signer fails; the journal records only fully compliant successes (an
// action the actuator carried out counts as a success whatever result the
// caller reports).
//
// Threading: not locked. One gatekeeper serves one execute at a time; a
// caller sharing one between threads serialises execute, and nothing else
// may change its journal or receipt log during a call. Exactly-once
// consumption across gatekeepers that share a replay store rests on the
// store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvanta/core/document.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/obligation_compliance.h"
#include "quorvanta/enforcement/receipts.h"
#include "quorvanta/enforcement/revocation.h"
#include "quorvanta/policy/sequence.h"

namespace quorvanta {

// The stages at which a call can end.
inline constexpr std::string_view kStageSequence = "sequence";
inline constexpr std::string_view kStageRevocation = "revocation";
inline constexpr std::string_view kStageGate = "gate";
inline constexpr std::string_view kStageReceipt = "receipt";
inline constexpr std::string_view kStageActuator = "actuator";
inline constexpr std::string_view kStageObligation = "obligation";
inline constexpr std::string_view kStageComplete = "complete";

struct GatekeeperOutcomeInit {
  bool allowed = false;
  std::string stage;
  std::optional<std::string> reason = std::nullopt;
  std::optional<std::string> capability_id = std::nullopt;
  std::optional<std::string> receipt_id = std::nullopt;
  std::optional<bool> obligation_compliant = std::nullopt;
  bool journal_recorded = false;
};

// What one execute did. Immutable.
class GatekeeperOutcome {
 public:
  // InvalidInput when the stage is unknown, or when `allowed`, the reason
  // or `journal_recorded` disagree with it (only "complete" is allowed,
  // has no reason and may be recorded; every other stage has a reason).
  explicit GatekeeperOutcome(GatekeeperOutcomeInit init);

  bool allowed() const { return allowed_; }
  const std::string& stage() const { return stage_; }
  const std::optional<std::string>& reason() const { return reason_; }
  const std::optional<std::string>& capability_id() const { return capability_id_; }
  const std::optional<std::string>& receipt_id() const { return receipt_id_; }
  const std::optional<bool>& obligation_compliant() const { return obligation_compliant_; }
  bool journal_recorded() const { return journal_recorded_; }

  // allowed, stage, reason, capability_id, receipt_id, obligation_compliant,
  // journal_recorded; absent values are null.
  Object to_dict() const;
  friend bool operator==(const GatekeeperOutcome&, const GatekeeperOutcome&) = default;

 private:
  bool allowed_;
  std::string stage_;
  std::optional<std::string> reason_, capability_id_, receipt_id_;
  std::optional<bool> obligation_compliant_;
  bool journal_recorded_;
};

struct GatekeeperOptions {
  // Required (InvalidInput "gatekeeper requires ..." when null).
  std::shared_ptr<const ActionGate> gate = nullptr;
  std::shared_ptr<const SequencePolicy> sequence = nullptr;
  std::shared_ptr<ActionJournal> journal = nullptr;
  std::shared_ptr<ReceiptLog> receipt_log = nullptr;
  // Null: a new ObligationCompliance.
  std::shared_ptr<const ObligationCompliance> compliance = nullptr;
  // Absent or empty: only the receipt log's executor key.
  std::optional<TrustedSet> trusted_executors = std::nullopt;
  // The gatekeeper's own revocation stage; null: none. Read on every call,
  // so later revocations apply. The gate's own list is the gate's.
  std::shared_ptr<const RevocationList> revocation_list = nullptr;
  // Read once per call when no `now` is given; empty: utc_now.
  Clock clock = nullptr;
};

struct ExecuteOptions {
  // The call's time (sequence check, gate, receipt start, journal record);
  // default: the clock, read once.
  std::optional<Instant> now = std::nullopt;
  // The parent capability's envelope, when presented. Must outlive the call.
  const Value* parent_capability = nullptr;
  // What the caller reports about the action: "succeeded", "failed" or
  // "aborted", with the receipt log's rules for each member. Checked after
  // the gate and before the actuator (ending at stage "receipt", the
  // capability consumed); recorded in the receipt when the actuator
  // returns. After an actuator failure the receipt says "failed" and holds
  // no obligation results.
  Value result = "succeeded";
  Value evidence_hash = nullptr;
  std::optional<Value> obligation_results = std::nullopt;
  // Recorded instead of the actuator's failure when the actuator fails and
  // this is a non-blank text; ignored otherwise.
  std::optional<Value> failure_reason = std::nullopt;
};

// Performs the physical action; a thrown failure (of any type) means the
// action failed. Must not call back into the same gatekeeper.
using Actuator = std::function<void(const VerifiedCapability&)>;

class Gatekeeper {
 public:
  explicit Gatekeeper(GatekeeperOptions options);

  // Runs the boundary; refusals are outcomes, never raised. Propagates
  // unchanged: failures of the sequence evaluation, gate failures that are
  // neither PermissionDenied nor InvalidInput (a replay-store storage
  // error, a capability that is not an object when there is no revocation
  // stage), and receipt failures that are neither InvalidInput nor
  // WrongType (a signer failure, after the actuator ran). InvalidInput
  // "actuator must be callable" for an empty actuator, before anything.
  GatekeeperOutcome execute(const Value& capability, const ActionRequest& request,
                            const Actuator& actuator, const ExecuteOptions& options = {});

  const ActionGate& gate() const { return *gate_; }
  const SequencePolicy& sequence() const { return *sequence_; }
  const ActionJournal& journal() const { return *journal_; }
  const ReceiptLog& receipt_log() const { return *receipt_log_; }
  const ObligationCompliance& compliance() const { return *compliance_; }
  const TrustedSet& trusted_executors() const { return chain_.trusted_executors(); }
  const std::shared_ptr<const RevocationList>& revocation_list() const { return revocation_list_; }

 private:
  std::shared_ptr<const ActionGate> gate_;
  std::shared_ptr<const SequencePolicy> sequence_;
  std::shared_ptr<ActionJournal> journal_;
  std::shared_ptr<ReceiptLog> receipt_log_;
  std::shared_ptr<const ObligationCompliance> compliance_;
  std::shared_ptr<const RevocationList> revocation_list_;
  Clock clock_;
  // The receipt chain verified so far, for compliance.
  ReceiptChainCache chain_;
};

}  // namespace quorvanta
