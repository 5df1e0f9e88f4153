/*
 * Decides whether every obligation listed in a signed capability was fulfilled, according to a
 * receipt chain signed by executors the caller trusts. The first step, in judge_capability,
 * verifies the capability envelope and checks that its id matches its content. Next the receipt
 * chain is verified as a whole while the single receipt carrying that capability id is located.
 * Each obligation is then judged against that receipt in list order, and the verdict takes the
 * first failure's reason. ReceiptChainCache keeps a verifier and an id-to-index map over a shared
 * log, so repeated evaluations verify only appended entries, and it starts over after a restore.
 */
#include "quorvanta/enforcement/obligation_compliance.h"

#include <exception>
#include <utility>

#include "quorvanta/core/document.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/text.h"
#include "quorvanta/enforcement/capability.h"

namespace quorvanta {

namespace {

// Used both as the verdict's reason and as every obligation's failure reason, so a broken chain
// reads the same at both levels.
constexpr std::string_view kChainInvalid = "receipt chain is invalid";

// Runs before anything else in the list-taking evaluate overloads and in the cache constructor, so
// these two raises win even over a malformed capability; they are the only exceptions evaluate
// lets out.
void check_trust_set(const std::optional<TrustedSet>& trusted) {
  if (!trusted) throw InvalidInput("trusted_executors is required for obligation compliance");
  if (trusted->empty()) throw InvalidInput("trusted_executors must not be empty");
}

ReceiptChainOptions chain_options(const TrustedSet& trusted) {
  return ReceiptChainOptions{.trusted_executors = trusted};
}

// A refusal has no per-obligation results: it is used where the capability itself cannot be
// trusted.
ObligationComplianceVerdict refuse(std::string reason) {
  return ObligationComplianceVerdict(false, std::move(reason));
}

// The name a result carries: the obligation itself when it is a text,
// else its printable form.
std::string obligation_name(const Value& obligation) {
  if (obligation.is_string()) return std::string(obligation.get_string());
  return printable(obligation);
}

ObligationResult failed(const Value& obligation, std::string reason) {
  return ObligationResult(obligation_name(obligation), std::string(kObligationFailed),
                          std::move(reason));
}

// A reported failure reason counts only as a non-blank text.
std::string reported_reason(const Object& reported, std::string_view fallback) {
  // Only a non-blank text is taken, so a reported reason of " \t" or 5 falls back to the default,
  // e.g. "obligation pending".
  const Value* reason = find_member(reported, "failure_reason");
  if (reason != nullptr && is_non_blank_text(*reason)) return std::string(reason->get_string());
  return std::string(fallback);
}

// The first rule that matches decides the obligation's result.
ObligationResult judge(const Value& obligation, const Object* receipt) {
  if (!obligation.is_string() || !is_known_obligation(std::string_view(obligation.get_string()))) {
    return failed(obligation, "unknown obligation");
  }
  if (receipt == nullptr) return failed(obligation, "missing receipt for capability");
  const std::string_view name(obligation.get_string());
  const Value* reported = find_member(*receipt, "obligation_results");
  // A receipt with absent or null obligation_results still proves emitActionReceipt by its
  // existence, while the two commitments fail with their own reasons. Any other known name falls
  // through and fails below with "obligation result missing from receipt".
  if (doc::absent_or_null(reported)) {
    if (name == "emitActionReceipt") {
      return ObligationResult(std::string(name), std::string(kObligationSatisfied));
    }
    if (name == "logAuditEvent") {
      return failed(obligation, "audit-log commitment missing from receipt");
    }
    if (name == "preserveEvidence") {
      return failed(obligation, "evidence-preservation commitment missing from receipt");
    }
  }
  const Object* match = nullptr;
  // A non-array member (a text or an object) and non-object elements never match. The first
  // element naming this obligation decides, so later duplicates are ignored.
  if (reported != nullptr && reported->is_array()) {
    for (const Value& element : reported->get_array()) {
      if (element.is_object() &&
          doc::is_text_equal(find_member(element.get_object(), "obligation"), name)) {
        match = &element.get_object();
        break;
      }
    }
  }
  if (match == nullptr) return failed(obligation, "obligation result missing from receipt");
  const Value* status = find_member(*match, "status");
  if (doc::is_text_equal(status, "satisfied")) {
    return ObligationResult(std::string(name), std::string(kObligationSatisfied));
  }
  // Only "satisfied" passes. "pending" and any other or missing status both become failed results,
  // differing only in the fallback reason.
  if (doc::is_text_equal(status, "pending")) {
    return failed(obligation, reported_reason(*match, "obligation pending"));
  }
  return failed(obligation, reported_reason(*match, "obligation failed"));
}

// Every result is kept in obligation order. The verdict's reason is the first unsatisfied result's
// reason, which the ObligationResult constructor guarantees is present and non-blank.
ObligationComplianceVerdict conclude(std::vector<ObligationResult> results) {
  for (const ObligationResult& r : results) {
    if (!r.satisfied()) {
      std::string reason = *r.failure_reason();
      return ObligationComplianceVerdict(false, std::move(reason), std::move(results));
    }
  }
  return ObligationComplianceVerdict(true, std::nullopt, std::move(results));
}

ObligationComplianceVerdict judge_all(const Array& obligations, const Object* receipt) {
  std::vector<ObligationResult> results;
  results.reserve(obligations.size());
  for (const Value& obligation : obligations) results.push_back(judge(obligation, receipt));
  return conclude(std::move(results));
}

// Every obligation fails, unknown ones included, so the chain check outranks the per-obligation
// rules.
ObligationComplianceVerdict chain_invalid(const Array& obligations) {
  std::vector<ObligationResult> results;
  results.reserve(obligations.size());
  for (const Value& obligation : obligations) {
    results.push_back(failed(obligation, std::string(kChainInvalid)));
  }
  return ObligationComplianceVerdict(false, std::string(kChainInvalid), std::move(results));
}

// What the capability alone decides: a verdict, or (when the receipts must
// be consulted) its id and obligations.
struct CapabilityFacts {
  std::string_view capability_id;
  const Array* obligations = nullptr;
};

// Checks run in order: envelope, id consistency, shape of obligations. An empty obligation list
// decides compliance before any receipt is looked at.
std::optional<ObligationComplianceVerdict> judge_capability(const Value& capability,
                                                            CapabilityFacts& facts) {
  const Object* payload = nullptr;
  // Every exception from verification becomes a refusal, with the std::exception message appended
  // when there is one.
  try {
    payload = &verify_envelope(capability);
  } catch (const std::exception& e) {
    return refuse("invalid capability envelope: " + std::string(e.what()));
  } catch (...) {
    return refuse("invalid capability envelope: malformed signed envelope");
  }

  // The obligations bind to receipts through the capability id, so the id
  // must be the content id of this very payload: a copy re-signed without
  // its obligations cannot borrow the original's id.
  const Value* id = find_member(*payload, "capability_id");
  bool consistent = false;
  // A throw while computing the content id counts as an inconsistent id, not as an error.
  try {
    consistent = id != nullptr && id->is_string() &&
                 capability_content_id(*payload) == std::string_view(id->get_string());
  } catch (...) {
    consistent = false;
  }
  if (!consistent) return refuse("capability identifier is inconsistent");

  // Only an empty array means "no obligations".
  const Value* obligations = find_member(*payload, "obligations");
  if (obligations == nullptr || !obligations->is_array()) {
    return refuse("capability obligations are invalid");
  }
  // Compliant with no results, whatever the receipts are, even a broken chain or a non-array.
  if (obligations->get_array().empty()) {
    return ObligationComplianceVerdict(true, std::nullopt);
  }
  facts.capability_id = std::string_view(id->get_string());
  facts.obligations = &obligations->get_array();
  return std::nullopt;
}

// The payload of a verified receipt envelope.
const Object& receipt_payload(const Value& entry) {
  // Throws on an entry without an object payload; callers apply it only to entries the verifier
  // has just accepted.
  return entry.get_object().at("payload").get_object();
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

ObligationResult::ObligationResult(std::string obligation, std::string status,
                                   std::optional<std::string> failure_reason)
    : obligation_(std::move(obligation)),
      status_(std::move(status)),
      failure_reason_(std::move(failure_reason)) {
  // Enforces the pairing: satisfied has no reason, failed has a non-blank one, and any other
  // status is rejected.
  if (status_ == kObligationSatisfied) {
    if (failure_reason_) throw InvalidInput("a satisfied obligation has no failure_reason");
  } else if (status_ == kObligationFailed) {
    if (!failure_reason_ || is_blank(*failure_reason_)) {
      throw InvalidInput("a failed obligation requires a non-empty failure_reason");
    }
  } else {
    throw InvalidInput("obligation status must be 'satisfied' or 'failed'");
  }
}

// All three keys are always written, with a null failure_reason when satisfied.
Object ObligationResult::to_dict() const {
  Object o;
  o.reserve(3);
  o.emplace("obligation", obligation_);
  o.emplace("status", status_);
  if (failure_reason_) {
    o.emplace("failure_reason", *failure_reason_);
  } else {
    o.emplace("failure_reason", nullptr);
  }
  return o;
}

// A compliant verdict may have an empty results list, which is what an empty obligation list
// produces.
ObligationComplianceVerdict::ObligationComplianceVerdict(bool compliant,
                                                         std::optional<std::string> reason,
                                                         std::vector<ObligationResult> results)
    : compliant_(compliant), reason_(std::move(reason)), results_(std::move(results)) {
  if (compliant_) {
    if (reason_) throw InvalidInput("a compliant verdict has no reason");
    for (const ObligationResult& r : results_) {
      if (!r.satisfied()) throw InvalidInput("a compliant verdict has only satisfied results");
    }
  } else if (!reason_ || is_blank(*reason_)) {
    throw InvalidInput("a non-compliant verdict requires a non-empty reason");
  }
}

Object ObligationComplianceVerdict::to_dict() const {
  Object o;
  o.reserve(3);
  o.emplace("compliant", compliant_);
  if (reason_) {
    o.emplace("reason", *reason_);
  } else {
    o.emplace("reason", nullptr);
  }
  Array results;
  results.reserve(results_.size());
  for (const ObligationResult& r : results_) results.emplace_back(r.to_dict());
  o.emplace("results", std::move(results));
  return o;
}

// ---------------------------------------------------------------------------
// ReceiptChainCache

ReceiptChainCache::ReceiptChainCache(std::shared_ptr<const ReceiptLog> log,
                                     const std::optional<TrustedSet>& trusted_executors)
    : log_(std::move(log)) {
  // The log is checked before the trust set, so a null log raises its own error even with a valid
  // set.
  if (!log_) throw InvalidInput("receipt chain cache requires a receipt log");
  check_trust_set(trusted_executors);
  trusted_ = *trusted_executors;
  // The options are built from the stored copy of the set.
  chain_options_ = chain_options(trusted_);
  reset();
}

// Returns to an empty state pinned to the log's current generation: a fresh verifier, nothing
// verified, no index.
void ReceiptChainCache::reset() {
  verifier_ = ReceiptChainVerifier(chain_options_);
  generation_ = log_->generation();
  verified_ = 0;
  by_capability_.clear();
}

bool ReceiptChainCache::refresh() noexcept {
  try {
    // A restore replaced the chain (even with one of the same length):
    // nothing verified before vouches for it.
    if (log_->generation() != generation_ || log_->size() < verified_) reset();
    // A failed verifier keeps returning false on every refresh until a restore changes the
    // generation and resets it.
    if (!verifier_.ok()) return false;
    const Array& entries = log_->entries();
    // Resumes at the first unverified entry. A rejected entry stops the loop with verified_ still
    // at its index.
    while (verified_ < entries.size()) {
      const Value& entry = entries[verified_];
      if (!verifier_.add(entry)) return false;
      // Indexed only after the verifier accepted the entry. emplace keeps the first index if an id
      // ever repeats.
      by_capability_.emplace(std::string(receipt_payload(entry).at("capability_id").get_string()),
                             verified_);
      ++verified_;
    }
    return true;
  } catch (...) {
    // Out of memory while indexing: start over next time.
    try {
      reset();
    } catch (...) {
    }
    return false;
  }
}

// Looks up the index built by refresh and points into the log's own entry, so the pointer lasts
// only while the log is unchanged.
const Object* ReceiptChainCache::receipt_for(std::string_view capability_id) const {
  auto it = by_capability_.find(capability_id);
  if (it == by_capability_.end()) return nullptr;
  return &receipt_payload(log_->entries()[it->second]);
}

// ---------------------------------------------------------------------------
// ObligationCompliance

ObligationComplianceVerdict ObligationCompliance::evaluate(
    const Value& capability, std::span<const Value> receipts,
    const std::optional<TrustedSet>& trusted_executors) const {
  check_trust_set(trusted_executors);
  CapabilityFacts facts;
  if (auto verdict = judge_capability(capability, facts)) return std::move(*verdict);

  // One pass: verify the whole chain and note the capability's receipt
  // (the chain holds each capability id at most once).
  ReceiptChainVerifier verifier(chain_options(*trusted_executors));
  const Object* receipt = nullptr;
  for (const Value& entry : receipts) {
    // Any rejected entry invalidates the whole chain, even one that comes after the capability's
    // receipt.
    if (!verifier.add(entry)) return chain_invalid(*facts.obligations);
    // Only the first receipt naming the capability is kept.
    if (receipt == nullptr) {
      const Object& p = receipt_payload(entry);
      if (doc::is_text_equal(find_member(p, "capability_id"), facts.capability_id)) receipt = &p;
    }
  }
  return judge_all(*facts.obligations, receipt);
}

ObligationComplianceVerdict ObligationCompliance::evaluate(
    const Value& capability, const Array& receipts,
    const std::optional<TrustedSet>& trusted_executors) const {
  return evaluate(capability, std::span<const Value>(receipts.data(), receipts.size()),
                  trusted_executors);
}

ObligationComplianceVerdict ObligationCompliance::evaluate(
    const Value& capability, const Value& receipts,
    const std::optional<TrustedSet>& trusted_executors) const {
  // A non-array still goes through the trust-set and capability checks, so a capability without
  // obligations stays compliant; otherwise the chain is invalid.
  if (receipts.is_array()) return evaluate(capability, receipts.get_array(), trusted_executors);
  check_trust_set(trusted_executors);
  CapabilityFacts facts;
  if (auto verdict = judge_capability(capability, facts)) return std::move(*verdict);
  return chain_invalid(*facts.obligations);
}

ObligationComplianceVerdict ObligationCompliance::evaluate(const Value& capability,
                                                           ReceiptChainCache& chain) const {
  // No trust-set check here: the cache already checked its own set when it was constructed.
  CapabilityFacts facts;
  if (auto verdict = judge_capability(capability, facts)) return std::move(*verdict);
  if (!chain.refresh()) return chain_invalid(*facts.obligations);
  return judge_all(*facts.obligations, chain.receipt_for(facts.capability_id));
}

}  // namespace quorvanta
