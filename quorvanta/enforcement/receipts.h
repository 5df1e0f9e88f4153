// The receipt log: executor-signed receipts over verified capabilities,
// hash-chained so that removing, reordering or altering any receipt breaks
// every later link; and the chain check anyone can run over a chain.
//
// Thread-safety: a ReceiptLog and a ReceiptChainVerifier are not locked
// (their users serialise access); verify_receipt_chain holds no state and
// is safe from any number of threads at once.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "quorvanta/core/document.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/gate.h"

namespace quorvanta {

inline constexpr std::string_view kReceiptType = "quorvanta:PhysicalActionReceipt";
inline constexpr std::string_view kReceiptIdPrefix = "quorvanta:receipt";

struct AppendOptions {
  // Null (the default) or "sha256:" + 64 lower-case hex characters. A Value
  // so that a wrongly typed value read from JSON is refused here.
  Value evidence_hash = nullptr;
  // Default: the current UTC time (the finish read after the start).
  std::optional<Instant> started_at = std::nullopt;
  std::optional<Instant> finished_at = std::nullopt;
  // Required for "0.2" / "1.0" capabilities (their action and purpose come
  // from it); not used for "0.1".
  std::optional<ActionRequest> request = std::nullopt;
  // A non-empty array of obligation result objects, when given.
  std::optional<Value> obligation_results = std::nullopt;
  // A string with a non-blank character, when given.
  std::optional<Value> failure_reason = std::nullopt;
};

// Not internally locked: whoever shares a log serialises append, restore
// and persistence.
class ReceiptLog {
 public:
  // The executor's signer; InvalidInput "receipt log requires an executor
  // key" when null.
  explicit ReceiptLog(std::shared_ptr<const EnvelopeSigner> signer);
  template <std::derived_from<EnvelopeSigner> Signer>
  explicit ReceiptLog(Signer signer)
      : ReceiptLog(std::shared_ptr<const EnvelopeSigner>(
            std::make_shared<const Signer>(std::move(signer)))) {}

  // The envelopes, oldest first. The reference stays valid, but it sees
  // later appends and restores; copy it for a snapshot.
  const Array& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  const std::string& executor_kid() const { return executor_kid_; }

  // Replaces the sequence with `entries`, unverified, and bumps the
  // generation.
  void restore(Array entries);

  // Drops every entry after the first `count` (none when the log holds no
  // more): for a caller that appended receipts whose persistence then
  // failed, so the log again holds only what was kept. The generation is
  // unchanged: the first `count` entries still stand.
  void truncate(std::size_t count);

  // How many times the sequence was replaced by restore (0 for a new log).
  // Appends leave it unchanged, so a reader that verified a prefix of the
  // entries knows that prefix still stands while the generation is the same.
  std::uint64_t generation() const { return generation_; }
  // True when some well-formed entry's payload names `capability_id`: the
  // capability already has its terminal receipt.
  bool has_receipt(std::string_view capability_id) const;
  // True when a restored entry is not an envelope object with a payload
  // object (every append is then refused).
  bool malformed() const { return malformed_; }
  // The argument checks of append on their own, in append's order and with
  // its InvalidInput messages: the result, then evidence_hash,
  // obligation_results and failure_reason. Lets a caller refuse bad
  // arguments before anything irreversible happens.
  static void check_arguments(const Value& result, const AppendOptions& options);

  // Builds, signs and appends one receipt; returns its envelope. On any
  // failure (InvalidInput with the receipt messages, or a signer failure)
  // the log is unchanged. A log restored with an entry that is not an
  // envelope object with a payload object refuses every append with
  // InvalidInput "receipt log holds a malformed entry".
  Object append(const VerifiedCapability& capability, const Value& result,
                const AppendOptions& options = {});

 private:
  void reindex();

  std::shared_ptr<const EnvelopeSigner> signer_;
  std::string executor_kid_;
  Array entries_;
  // Capability ids that already have their terminal receipt.
  std::unordered_set<std::string> receipted_;
  bool malformed_ = false;
  std::uint64_t generation_ = 0;
  // Digest of the last envelope, computed lazily after a restore.
  mutable std::optional<std::string> last_digest_;
};

struct ReceiptChainOptions {
  // When given, each receipt's executor must be in the set (an empty set
  // trusts nobody); absent, the executor is not tested against any set.
  std::optional<TrustedSet> trusted_executors = std::nullopt;
  // When given, each receipt's capability id must be in the set (an empty
  // set admits none); absent, any capability id passes.
  std::optional<TrustedSet> expected_capability_ids = std::nullopt;
};

// How a ReceiptChainVerifier remembers the capability ids of a chain.
// `exact` keeps each id. `compact` keeps 128 bits of each id's SHA-256 (16
// bytes instead of the whole text), for a long-lived verifier over a chain
// of any length: a repeated id is always caught, and a distinct id is taken
// for a repeat only on a 128-bit collision, which refuses (never admits) a
// chain or a receipt.
enum class SeenIds { exact, compact };

// The chain check, one entry at a time, for callers that verify a growing
// chain incrementally. Once an entry fails, every later add is false.
class ReceiptChainVerifier {
 public:
  explicit ReceiptChainVerifier(ReceiptChainOptions options = {}, SeenIds ids = SeenIds::exact);
  // Checks `entry` as the next link of the chain. Never throws.
  bool add(const Value& entry) noexcept;
  // True while every entry so far passed (true for none).
  bool ok() const noexcept { return ok_; }
  std::size_t count() const noexcept { return count_; }
  // True when an entry that passed names `capability_id`.
  bool seen(std::string_view capability_id) const;
  // The digest of the last entry that passed; none before the first.
  const std::optional<std::string>& previous_digest() const noexcept { return previous_digest_; }

 private:
  struct IdKey {
    std::uint64_t hi = 0, lo = 0;
    friend bool operator==(const IdKey&, const IdKey&) = default;
  };
  struct IdKeyHash {
    std::size_t operator()(const IdKey& k) const noexcept { return k.lo; }
  };
  static IdKey key_of(std::string_view capability_id);
  bool check(const Value& entry);

  ReceiptChainOptions options_;
  SeenIds ids_;
  bool ok_ = true;
  std::size_t count_ = 0;
  std::optional<std::string> previous_digest_;      // none before the first entry
  std::unordered_set<std::string> seen_;            // exact
  std::unordered_set<IdKey, IdKeyHash> seen_keys_;  // compact
};

// True when every entry passes the chain checks in order (an empty chain
// is true). A predicate: never throws, whatever it is handed. Linear in the
// total size of the entries.
bool verify_receipt_chain(std::span<const Value> entries,
                          const ReceiptChainOptions& options = {}) noexcept;
bool verify_receipt_chain(const Array& entries, const ReceiptChainOptions& options = {}) noexcept;
// Any JSON value: false unless it is an array whose entries pass.
bool verify_receipt_chain(const Value& entries, const ReceiptChainOptions& options = {}) noexcept;

}  // namespace quorvanta
