/*
 * Keeps an append-only log of signed receipt envelopes, with at most one terminal receipt per
 * capability, and checks such logs afterwards. ReceiptLog::append validates the result and options
 * and builds a payload from the verified capability. It gives that payload a content id, signs it
 * through the shared signer and links it to the digest of the previous envelope. The receipted_
 * index, the malformed_ flag and the cached last_digest_ are rebuilt by reindex whenever the
 * entries are replaced. ReceiptChainVerifier replays a chain one envelope at a time, re-deriving
 * each receipt id and link, and it stays failed after the first bad entry.
 */
#include "quorvanta/enforcement/receipts.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

namespace {

// Only the three terminal texts pass; a non-text value or any other text is rejected.
bool is_result(const Value& v) {
  return doc::is_text_equal(&v, "succeeded") || doc::is_text_equal(&v, "failed") ||
         doc::is_text_equal(&v, "aborted");
}

// The first obligation-result failure, or an empty text when they pass.
std::string obligation_results_error(const Value& results) {
  // Callers invoke this only when the list is present, so an empty array is an error rather than
  // meaning none.
  if (!results.is_array() || results.get_array().empty()) {
    return "obligation_results must be a non-empty list when provided";
  }
  for (const Value& element : results.get_array()) {
    if (!element.is_object()) return "obligation_results entries must be objects";
    const Object& r = element.get_object();
    // Any member other than the three named ones rejects the entry, and the extra names are
    // reported in the message.
    if (auto extra = doc::unknown_members(r, {"status", "obligation", "failure_reason"});
        !extra.empty()) {
      return "unsupported obligation result fields: " + join_sorted_names(std::move(extra));
    }
    const Value* obligation = find_member(r, "obligation");
    if (obligation == nullptr || !obligation->is_string() ||
        !is_known_obligation(std::string_view(obligation->get_string()))) {
      // An absent member is reported with kPrintableNone instead of a printed value.
      return "unknown obligation in result: " +
             (obligation ? printable(*obligation) : std::string(kPrintableNone));
    }
    const Value* status = find_member(r, "status");
    // The failed status is kept because it both passes the status check and triggers the reason
    // requirement below.
    const bool failed = doc::is_text_equal(status, "failed");
    if (!failed && !doc::is_text_equal(status, "pending") &&
        !doc::is_text_equal(status, "satisfied")) {
      return "invalid obligation status: " +
             (status ? printable(*status) : std::string(kPrintableNone));
    }
    const Value* reason = find_member(r, "failure_reason");
    // A null reason is allowed here. For example, status satisfied with a null reason passes,
    // while status failed with a null reason passes this check but fails the next one.
    if (reason != nullptr && !reason->is_null() && !is_non_blank_text(*reason)) {
      return "obligation failure_reason must be a non-empty string or null";
    }
    if (failed && (reason == nullptr || !is_non_blank_text(*reason))) {
      return "a failed obligation requires a non-empty failure_reason";
    }
  }
  // An empty text means every entry passed; callers test for emptiness rather than a flag.
  return {};
}

// Steps 4 to 6 of append: evidence, obligation results, failure reason.
void check_option_arguments(const AppendOptions& options) {
  // A null evidence_hash means no evidence; any other value must be text shaped as a digest.
  const Value& evidence = options.evidence_hash;
  if (!evidence.is_null() &&
      (!evidence.is_string() || !is_digest_shaped(std::string_view(evidence.get_string())))) {
    throw InvalidInput("evidence_hash must be sha256 followed by 64 lowercase hex characters");
  }
  // Both optional members are checked only when they are present.
  if (options.obligation_results) {
    std::string error = obligation_results_error(*options.obligation_results);
    if (!error.empty()) throw InvalidInput(error);
  }
  if (options.failure_reason && !is_non_blank_text(*options.failure_reason)) {
    throw InvalidInput("failure_reason must be a non-empty string when provided");
  }
}

// An entry counts as well-formed only if it is an object whose payload member is also an object;
// truncate and reindex treat anything else as malformed.
bool is_envelope_with_payload(const Value& entry) {
  if (!entry.is_object()) return false;
  const Value* payload = find_member(entry.get_object(), "payload");
  return payload != nullptr && payload->is_object();
}

}  // namespace

// ---------------------------------------------------------------------------
// ReceiptLog

ReceiptLog::ReceiptLog(std::shared_ptr<const EnvelopeSigner> signer) : signer_(std::move(signer)) {
  // The kid is read once, so every receipt names the same executor as the signer.
  if (!signer_) throw InvalidInput("receipt log requires an executor key");
  executor_kid_ = signer_->kid();
}

// Replaces every entry, bumps generation_ and rebuilds the index and flags from the new entries.
void ReceiptLog::restore(Array entries) {
  entries_ = std::move(entries);
  ++generation_;
  reindex();
}

// Keeps the first count entries, and a count at or beyond the size changes nothing. Capability ids
// in the dropped tail are erased from the index one by one.
void ReceiptLog::truncate(std::size_t count) {
  if (count >= entries_.size()) return;
  bool dropped_malformed = false;
  for (std::size_t i = count; i < entries_.size(); ++i) {
    const Value& entry = entries_[i];
    if (!is_envelope_with_payload(entry)) {
      dropped_malformed = true;
      continue;
    }
    const Value* id = find_member(entry.get_object().at("payload").get_object(), "capability_id");
    if (id != nullptr && id->is_string()) receipted_.erase(std::string(id->get_string()));
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(count), entries_.end());
  // The last envelope is gone, so the next append recomputes the link from the new back entry.
  last_digest_.reset();
  // A dropped malformed entry may have been the only one: index afresh.
  if (dropped_malformed) reindex();
}

bool ReceiptLog::has_receipt(std::string_view capability_id) const {
  return receipted_.find(std::string(capability_id)) != receipted_.end();
}

// Runs the same result and option checks as append without touching the log.
void ReceiptLog::check_arguments(const Value& result, const AppendOptions& options) {
  if (!is_result(result)) throw InvalidInput("invalid action result");
  check_option_arguments(options);
}

// Rebuilds the index from scratch. Entries without an object payload set malformed_, while
// payloads lacking a text capability_id are simply skipped. The digest cache is cleared so that it
// is recomputed lazily.
void ReceiptLog::reindex() {
  receipted_.clear();
  malformed_ = false;
  last_digest_.reset();
  for (const Value& entry : entries_) {
    if (!is_envelope_with_payload(entry)) {
      malformed_ = true;
      continue;
    }
    const Value* id = find_member(entry.get_object().at("payload").get_object(), "capability_id");
    if (id != nullptr && id->is_string()) receipted_.emplace(id->get_string());
  }
}

Object ReceiptLog::append(const VerifiedCapability& capability, const Value& result,
                          const AppendOptions& options) {
  // 2. The result.
  if (!is_result(result)) throw InvalidInput("invalid action result");

  // 3. One terminal receipt per capability.
  if (malformed_) throw InvalidInput("receipt log holds a malformed entry");
  // A non-text capability_id skips the duplicate check.
  const Value& capability_id = capability["capability_id"];
  if (capability_id.is_string() &&
      receipted_.find(std::string(capability_id.get_string())) != receipted_.end()) {
    throw InvalidInput("a terminal receipt already exists for this capability");
  }

  // 4-6. Evidence, obligation results and failure reason.
  check_option_arguments(options);
  const Value& evidence = options.evidence_hash;

  // 7. Version.
  const bool extended =
      options.obligation_results.has_value() || options.failure_reason.has_value();

  // 8-9. Times.
  const Instant started = resolve_now(options.started_at);
  const Instant finished = resolve_now(options.finished_at);
  // Equal times pass; for example, a start of 10:00 with a finish of 09:59 is rejected.
  if (finished < started) throw InvalidInput("finished_at cannot precede started_at");
  const Instant not_before = parse_time(capability["not_before"]);
  const Instant expires_at = parse_time(capability["expires_at"]);
  // The active window is half-open: starting exactly at not_before passes, while starting exactly
  // at expires_at fails.
  if (started < not_before || started >= expires_at) {
    throw InvalidInput("action must start while the capability is active");
  }

  // 10. Action and purpose.
  const Value* action = capability.find("action");
  const Value* purpose = capability.find("purpose");
  Value action_value, purpose_value;
  // The capability's own values are used only when both are present; if either is missing, both
  // come from the request.
  if (action != nullptr && purpose != nullptr) {
    action_value = *action;
    purpose_value = *purpose;
  } else {
    if (!options.request) {
      throw InvalidInput("v0.2 capabilities require the ActionRequest for a receipt");
    }
    action_value = options.request->action();
    purpose_value = options.request->purpose();
  }

  // 11. The link to the previous envelope.
  Value previous = nullptr;
  if (!entries_.empty()) {
    // After restore or truncate the cache is empty, so the back entry is hashed once here; an
    // empty log links to null.
    if (!last_digest_) last_digest_ = digest(entries_.back());
    previous = *last_digest_;
  }

  // 12. The payload, in its member order.
  Object payload;
  payload.reserve(20);
  payload.emplace("type", kReceiptType);
  // The version is 1.0 when either extended option is present and 0.1 otherwise, which matches
  // what the verifier requires.
  payload.emplace("version", extended ? "1.0" : "0.1");
  payload.emplace("executor", executor_kid_);
  payload.emplace("capability_id", capability_id);
  payload.emplace("request_digest", capability["request_digest"]);
  payload.emplace("agent", capability["agent"]);
  payload.emplace("target", capability["target"]);
  payload.emplace("action", std::move(action_value));
  payload.emplace("purpose", std::move(purpose_value));
  payload.emplace("result", result);
  payload.emplace("started_at", isoformat(started));
  payload.emplace("finished_at", isoformat(finished));
  payload.emplace("evidence_hash", evidence);
  payload.emplace("previous_receipt_hash", std::move(previous));
  // Optional capability members are copied only when present, so absent ones stay absent rather
  // than becoming null.
  for (std::string_view copied : {"approval_tier", "constraints", "parent_capability_id"}) {
    if (const Value* v = capability.find(copied)) payload.emplace(copied, *v);
  }
  if (options.obligation_results)
    payload.emplace("obligation_results", *options.obligation_results);
  if (options.failure_reason) payload.emplace("failure_reason", *options.failure_reason);
  // The id is computed before receipt_id is added, which is why the verifier strips that member to
  // recompute it.
  std::string receipt_id = content_id(kReceiptIdPrefix, Value(payload));
  payload.emplace("receipt_id", std::move(receipt_id));

  // 13. Sign and append; nothing changes in the log until every step that
  // can fail has passed.
  Object envelope = signer_->sign_envelope(payload);
  std::string envelope_digest = digest(Value(envelope));
  std::string id(capability_id.is_string() ? std::string_view(capability_id.get_string())
                                           : std::string_view());
  // The id is reserved first; if the push throws, a newly inserted id is erased again so that the
  // index matches entries_.
  auto [slot, inserted] = receipted_.emplace(std::move(id));
  try {
    entries_.emplace_back(envelope);
  } catch (...) {
    if (inserted) receipted_.erase(slot);
    throw;
  }
  // The cache is updated only after the push succeeds, keeping it equal to the digest of
  // entries_.back().
  last_digest_ = std::move(envelope_digest);
  return envelope;
}

// ---------------------------------------------------------------------------
// Chain verification

ReceiptChainVerifier::ReceiptChainVerifier(ReceiptChainOptions options, SeenIds ids)
    : options_(std::move(options)), ids_(ids) {}

// Compact mode stores two 64-bit words taken from the SHA-256 hex of the id instead of the string.
// Hex digits 0 to 15 form the first word and 16 to 31 the second, which gives 128 bits in all.
ReceiptChainVerifier::IdKey ReceiptChainVerifier::key_of(std::string_view capability_id) {
  const std::string hex = sha256_hex(capability_id);
  return IdKey{std::stoull(hex.substr(0, 16), nullptr, 16),
               std::stoull(hex.substr(16, 16), nullptr, 16)};
}

bool ReceiptChainVerifier::seen(std::string_view capability_id) const {
  if (ids_ == SeenIds::compact) return seen_keys_.contains(key_of(capability_id));
  return seen_.contains(std::string(capability_id));
}

// Once a check fails, ok_ stays false and every later add returns false. Exceptions from check
// also count as failure, and count_ counts only accepted entries.
bool ReceiptChainVerifier::add(const Value& entry) noexcept {
  if (!ok_) return false;
  try {
    ok_ = check(entry);
  } catch (...) {
    ok_ = false;
  }
  if (ok_) ++count_;
  return ok_;
}

bool ReceiptChainVerifier::check(const Value& entry) {
  // 1. The envelope.
  if (!entry.is_object()) return false;
  const Object* payload_ptr = nullptr;
  try {
    // Any exception from verify_envelope is treated as a bad envelope.
    payload_ptr = &verify_envelope(entry);
  } catch (...) {
    return false;
  }
  const Object& p = *payload_ptr;

  // 2-4. Type, version and the extended members.
  if (!doc::is_text_equal(find_member(p, "type"), kReceiptType)) return false;
  const Value* version = find_member(p, "version");
  // Version 1.0 needs at least one extended member, and each one present must be valid.
  if (doc::is_text_equal(version, "1.0")) {
    const Value* results = find_member(p, "obligation_results");
    const Value* reason = find_member(p, "failure_reason");
    if (results == nullptr && reason == nullptr) return false;
    if (reason != nullptr && !is_non_blank_text(*reason)) return false;
    if (results != nullptr && !obligation_results_error(*results).empty()) return false;
  } else if (!doc::is_text_equal(version, "0.1")) {
    return false;
  }

  // 5-6. The executor.
  const Value* executor = find_member(p, "executor");
  // The envelope's kid must equal the payload's executor before the optional trusted set is
  // consulted.
  const std::string_view kid = text_view(entry.get_object().at("kid"));
  if (!doc::is_text_equal(executor, kid)) return false;
  if (!trusted_or_unchecked(options_.trusted_executors, executor)) return false;

  // 7-8. The capability, once per chain.
  const Value* capability_id = find_member(p, "capability_id");
  if (capability_id == nullptr || !capability_id->is_string()) return false;
  std::string id(capability_id->get_string());
  // A capability id already accepted earlier in this chain rejects the entry.
  if (seen(id)) return false;
  if (!trusted_or_unchecked(options_.expected_capability_ids, capability_id)) return false;

  // 9. The receipt id covers every other member.
  const Value* receipt_id = find_member(p, "receipt_id");
  if (receipt_id == nullptr || !receipt_id->is_string()) return false;
  // The body is every member except receipt_id, kept in its original order, so the content id
  // matches the one append derived.
  Object body;
  body.reserve(p.size());
  for (const auto& kv : p) {
    if (kv.key() != "receipt_id") body.emplace(kv.key(), kv.value());
  }
  if (content_id(kReceiptIdPrefix, Value(std::move(body))) !=
      std::string_view(receipt_id->get_string())) {
    return false;
  }

  // 10. The link to the previous envelope, as a whole.
  const Value* previous = find_member(p, "previous_receipt_hash");
  if (previous == nullptr) return false;
  // The first accepted entry must link to null, and each later one to the digest of the previous
  // accepted envelope.
  if (previous_digest_) {
    if (!doc::is_text_equal(previous, *previous_digest_)) return false;
  } else if (!previous->is_null()) {
    return false;
  }

  // State changes only after every check has passed, so a rejected entry leaves the seen ids and
  // the link unchanged.
  std::string this_digest = digest(entry);
  if (ids_ == SeenIds::compact)
    seen_keys_.insert(key_of(id));
  else
    seen_.emplace(std::move(id));
  previous_digest_ = std::move(this_digest);
  return true;
}

bool verify_receipt_chain(std::span<const Value> entries,
                          const ReceiptChainOptions& options) noexcept {
  try {
    // A fresh verifier per call means no seen ids or link carry over between chains.
    ReceiptChainVerifier verifier(options);
    for (const Value& entry : entries) {
      if (!verifier.add(entry)) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool verify_receipt_chain(const Array& entries, const ReceiptChainOptions& options) noexcept {
  return verify_receipt_chain(std::span<const Value>(entries.data(), entries.size()), options);
}

bool verify_receipt_chain(const Value& entries, const ReceiptChainOptions& options) noexcept {
  // Anything other than an array fails instead of throwing.
  if (!entries.is_array()) return false;
  return verify_receipt_chain(entries.get_array(), options);
}

}  // namespace quorvanta
