// Obligation compliance: whether every obligation a capability carries was
// fulfilled, as an auditor can verify it from signed evidence, a receipt
// chain whose executors the caller trusts.
//
//   ObligationCompliance compliance;
//   ObligationComplianceVerdict v =
//       compliance.evaluate(capability, log.entries(), TrustedSet{executor.kid()});
//
// Fail-closed: an unknown obligation, a malformed obligation list, a
// capability whose id does not match its content, an invalid chain, a
// missing receipt or an unreported commitment all make the capability
// non-compliant. Only a missing or empty trust set raises; every other
// outcome is a verdict.
//
// ObligationCompliance holds no state and evaluate may run on any thread.
// A ReceiptChainCache is not locked: it is used by one thread at a time,
// and its log must not change while it reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/document.h"
#include "quorvanta/core/json.h"
#include "quorvanta/enforcement/receipts.h"

namespace quorvanta {

inline constexpr std::string_view kObligationSatisfied = "satisfied";
inline constexpr std::string_view kObligationFailed = "failed";

// The result for one obligation of a capability. Immutable.
class ObligationResult {
 public:
  // InvalidInput when `status` is neither "satisfied" nor "failed", when a
  // satisfied result carries a failure reason, or when a failed one lacks a
  // non-blank reason.
  ObligationResult(std::string obligation, std::string status,
                   std::optional<std::string> failure_reason = std::nullopt);

  const std::string& obligation() const { return obligation_; }
  const std::string& status() const { return status_; }
  const std::optional<std::string>& failure_reason() const { return failure_reason_; }
  bool satisfied() const { return status_ == kObligationSatisfied; }

  // obligation, status, failure_reason (null when satisfied).
  Object to_dict() const;
  friend bool operator==(const ObligationResult&, const ObligationResult&) = default;

 private:
  std::string obligation_, status_;
  std::optional<std::string> failure_reason_;
};

// The verdict over one capability. Immutable.
class ObligationComplianceVerdict {
 public:
  // InvalidInput unless a compliant verdict has no reason and only
  // satisfied results, and a non-compliant one has a non-blank reason.
  ObligationComplianceVerdict(bool compliant, std::optional<std::string> reason,
                              std::vector<ObligationResult> results = {});

  bool compliant() const { return compliant_; }
  const std::optional<std::string>& reason() const { return reason_; }
  const std::vector<ObligationResult>& results() const { return results_; }

  // compliant, reason (null when compliant), results (array).
  Object to_dict() const;
  friend bool operator==(const ObligationComplianceVerdict&,
                         const ObligationComplianceVerdict&) = default;

 private:
  bool compliant_;
  std::optional<std::string> reason_;
  std::vector<ObligationResult> results_;
};

// One receipt log's chain as verified so far under one trust set, so that
// repeated compliance checks verify each receipt once: the verified prefix
// stands while the log only grows by append, and everything is verified
// again after a restore (the log's generation changed). Never copies the
// log. Not locked (see the top of this file).
class ReceiptChainCache {
 public:
  // InvalidInput "receipt chain cache requires a receipt log" for a null
  // log, and the two trust-set errors of ObligationCompliance::evaluate.
  ReceiptChainCache(std::shared_ptr<const ReceiptLog> log,
                    const std::optional<TrustedSet>& trusted_executors);

  // Verifies the entries added since the last call (all of them after a
  // restore) and tells whether the whole chain verifies. Never throws.
  bool refresh() noexcept;
  // The payload of the receipt for `capability_id` in the chain verified by
  // the last refresh (which was true); nullptr when there is none. Valid
  // until the log changes.
  const Object* receipt_for(std::string_view capability_id) const;

  const ReceiptLog& log() const { return *log_; }
  const TrustedSet& trusted_executors() const { return trusted_; }
  // Entries verified so far.
  std::size_t verified() const { return verified_; }

 private:
  void reset();

  std::shared_ptr<const ReceiptLog> log_;
  TrustedSet trusted_;
  ReceiptChainOptions chain_options_;
  ReceiptChainVerifier verifier_;
  std::uint64_t generation_ = 0;
  std::size_t verified_ = 0;
  // Capability id to entry index; the chain holds each id once.
  StringMap<std::size_t> by_capability_;
};

class ObligationCompliance {
 public:
  ObligationCompliance() = default;

  // The verdict for the signed capability envelope `capability` over
  // `receipts` (receipt envelopes in chain order, read once).
  // InvalidInput "trusted_executors is required for obligation compliance"
  // when the set is absent, "trusted_executors must not be empty" when it
  // is empty; never raises otherwise.
  ObligationComplianceVerdict evaluate(const Value& capability, std::span<const Value> receipts,
                                       const std::optional<TrustedSet>& trusted_executors) const;
  ObligationComplianceVerdict evaluate(const Value& capability, const Array& receipts,
                                       const std::optional<TrustedSet>& trusted_executors) const;
  // Any JSON value: a non-array is an invalid chain.
  ObligationComplianceVerdict evaluate(const Value& capability, const Value& receipts,
                                       const std::optional<TrustedSet>& trusted_executors) const;
  // The same verdict over the whole chain of the cache's log, under the
  // cache's trust set, verifying only receipts not verified before.
  ObligationComplianceVerdict evaluate(const Value& capability, ReceiptChainCache& chain) const;
};

}  // namespace quorvanta
