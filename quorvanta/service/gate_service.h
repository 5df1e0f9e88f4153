// The gate service: one policy engine built from an ODRL document, one
// capability issuer, one action gate with its replay store and one receipt
// log, offered as the operations the HTTP interface maps to routes.
//
//   auto svc = std::make_shared<GateService>(GateServiceOptions{
//       .issuer_key = Ed25519KeyPair::generate(),
//       .executor_key = Ed25519KeyPair::generate(),
//       .trusted_policy_issuers = {"urn:person:space-owner"}});
//   Object r = svc->run(parse_json(R"({"agent": ..., ...})"));
//
// Thread safety: every operation may be called from any number of threads.
// Two locks, never held together: the policy lock (current document, engine
// and the recorded file state) and the receipt lock (append + persist, and
// the cached chain check). With a store that reads back (the journal, the
// database) the receipt lock is not held while a group of receipts is being
// stored: receipts that arrive meanwhile queue behind it and are stored
// together by the next group, each answered only once its own is stored.
// A third, the rebuild lock, lets one policy rebuild run at a time; it is
// taken before the policy lock and never while either of the other two is
// held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvanta/core/document.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/types.h"
#include "quorvanta/core/version.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/enforcement/receipts.h"
#include "quorvanta/policy/engine.h"
#include "quorvanta/service/metrics.h"
#include "quorvanta/service/receipt_store.h"

namespace quorvanta {

// The built-in demo policy (an ODRL document), members in their fixed
// order.
const Object& default_policy();
inline const Object& kDefaultPolicy = default_policy();

// The package version and the service name reported by health().
inline constexpr std::string_view kServiceVersion = kVersion;
inline constexpr std::string_view kServiceName = "quorvanta-gate";

// The receipt results `receipt` accepts.
inline constexpr std::string_view kReceiptResults[] = {"succeeded", "failed", "aborted"};

class DeploymentLock;
class PolicyBundleSource;
class RevocationFeed;

struct GateServiceOptions {
  // Required.
  Ed25519KeyPair issuer_key;
  Ed25519KeyPair executor_key;
  // The ODRL document; absent or an empty object: kDefaultPolicy.
  std::optional<Value> policy = std::nullopt;
  // The policy file to watch; absent: the policy never changes.
  std::optional<std::filesystem::path> policy_path = std::nullopt;
  TrustedSet trusted_policy_issuers = {};
  Int capability_ttl_seconds = 30;
  // Absent: an in-memory replay store.
  std::optional<std::filesystem::path> replay_store_path = std::nullopt;
  // Absent: receipts live only in memory.
  std::optional<std::filesystem::path> receipt_log_path = std::nullopt;
  // A replay store to use instead of the one replay_store_path names (for
  // example one database shared by a fleet of gates); null: none.
  std::shared_ptr<ReplayStore> replay_store = nullptr;
  // Where the chain is kept instead of the receipt-log file that
  // receipt_log_path names (a journal, a database); null: that file.
  std::shared_ptr<ReceiptStore> receipt_store = nullptr;
  // The deployment directory's lock, held as long as the service lives;
  // null: none (a service not built from a directory).
  std::shared_ptr<const DeploymentLock> deployment_lock = nullptr;
  // A signed policy bundle to decide by instead of `policy` and
  // `policy_path` (policy_source.h); null: none.
  std::shared_ptr<PolicyBundleSource> policy_bundle = nullptr;
  // Signed revocation bundles applied to the gate's revocation list
  // (revocation_feed.h); null: no revocation test.
  std::shared_ptr<RevocationFeed> revocations = nullptr;
};

class GateService {
 public:
  // Builds the issuer, gate and receipt log, loads the stored chain and
  // installs the policy. InvalidInput for a receipt-log file that is not
  // UTF-8 and for a policy that does not map or validate; StartUpError
  // (deployment.h) for a stored chain that exists but cannot be read (or,
  // for the stores that check it, does not verify); it is left as it is,
  // never replaced.
  explicit GateService(GateServiceOptions options);
  GateService(const GateService&) = delete;
  GateService& operator=(const GateService&) = delete;

  // {decision, request, capability}; capability is null unless allowed.
  Object authorize(const Value& request);
  // {allowed: true, claims}; consumes the capability in the replay store.
  Object verify(const Value& request, const Value& capability);
  // {receipt, receipt_chain_valid}. Checks the capability with a throw-away
  // gate (the replay store is neither consulted nor changed).
  Object receipt(const Value& request, const Value& capability, const Value& result,
                 const Value& evidence_hash = nullptr);
  // {request, decision, capability, claims, receipt, receipt_chain_valid}.
  Object run(const Value& request);
  // {status, service, version, policy_digest, issuer_kid, executor_kid,
  //  receipt_count, endpoints, policy_bundle, revocations}; the last two
  //  null without a bundle and without revocations.
  Object health();
  // Re-reads the policy file (or bundle) now, as if it had changed, and
  // looks at the revocations. A policy file that fails is raised, and the
  // following requests fail with it until it is fixed.
  void reload_now();
  // {count, chain_valid, receipts (newest `limit`, newest first)}.
  Object list_receipts(Int limit = 100);

  const std::string& issuer_kid() const { return issuer_kid_; }
  const std::string& executor_kid() const { return executor_kid_; }
  // A copy of the receipt entries, oldest first.
  Array receipt_entries() const;
  // The document currently in force.
  Value policy_document() const;
  // The digest of the engine in force, without looking at the policy file.
  std::string policy_digest_in_force() const;
  // The service's counters: decisions, gate refusals, receipts, policy
  // reloads (and, counted by the HTTP interface, requests and connections).
  GateMetrics& metrics() { return metrics_; }
  const GateMetrics& metrics() const { return metrics_; }

 private:
  struct PolicyState {
    std::int64_t mtime_ns;
    std::int64_t size;
    friend bool operator==(const PolicyState&, const PolicyState&) = default;
  };

  std::shared_ptr<const PolicyEngine> build_engine(const Value& document) const;
  std::shared_ptr<const PolicyEngine> current_engine();
  // Reads the policy file seen as `seen` and installs its engine; one
  // rebuild at a time, and callers that waited for a rebuild of the same
  // file state take its outcome. `force`: even when `seen` is recorded.
  void reload_policy(PolicyState seen, bool force);
  void refresh_revocations();
  // The request built from `request_object`, evaluated now by the current
  // engine.
  std::pair<ActionRequest, Decision> decide(const Value& request_object);
  Object issue(const ActionRequest& request, const Decision& decision) const;
  VerifiedCapability enforce(const ActionGate& gate, const Value& capability,
                             const ActionRequest& request);
  // Under the receipt lock: append and persist, or, when persisting fails,
  // take the receipt back out and rethrow; then the chain check.
  std::pair<Object, bool> append_receipt(const VerifiedCapability& claims, const Value& result,
                                         const Value& evidence_hash, const ActionRequest& request);
  // Requires the receipt lock. Brings the cached chain check up to date.
  bool chain_valid_locked();
  // Requires the receipt lock. Stores the entries from `first` on.
  void persist_locked(std::size_t first);
  // append_receipt with a store that reads back: the receipt joins the
  // next group and the call returns once that group is stored.
  std::pair<Object, bool> append_receipt_grouped(std::unique_lock<std::mutex>& lock,
                                                 const VerifiedCapability& claims,
                                                 const Value& result, const Value& evidence_hash,
                                                 const ActionRequest& request);
  // Requires the receipt lock (released while the store works). Stores
  // every queued receipt as one group, or, when that fails, drops them all.
  void store_group_locked(std::unique_lock<std::mutex>& lock);

  std::optional<std::filesystem::path> policy_path_;
  TrustedSet trusted_policy_issuers_;
  Ed25519KeyPair issuer_key_;
  Ed25519KeyPair executor_key_;
  std::int64_t capability_ttl_seconds_;
  std::string issuer_kid_;
  std::string executor_kid_;

  mutable std::mutex policy_mutex_;
  std::shared_ptr<const Value> document_;
  std::shared_ptr<const PolicyEngine> engine_;
  std::optional<PolicyState> policy_state_;
  // One policy rebuild at a time. The outcome of the last one (the file
  // state it read, its failure or null) and a count of rebuilds, so that
  // callers that waited for it share it instead of reading the file again.
  std::mutex reload_mutex_;
  std::atomic<std::uint64_t> reloads_{0};
  std::optional<PolicyState> last_reload_state_;
  std::exception_ptr last_reload_failure_;
  std::shared_ptr<PolicyBundleSource> policy_bundle_;
  std::shared_ptr<RevocationFeed> revocations_;

  CapabilityIssuer capability_issuer_;
  ActionGate gate_;

  mutable std::mutex receipt_mutex_;
  ReceiptLog receipt_log_;
  // Null: receipts live only in memory.
  std::shared_ptr<ReceiptStore> receipt_store_;
  // The chain check over the first `verified_count_` entries (with a store
  // that reads back: over every stored receipt).
  ReceiptChainVerifier verifier_;
  std::size_t verified_count_ = 0;
  // With a store that reads back, the receipt log holds only a window: the
  // newest stored receipts (kNewestReceiptsHeld to twice that; the next
  // receipt links to the last), then the receipts waiting to be stored.
  // Counted from the chain's start:
  bool reads_back_ = false;
  std::size_t window_base_ = 0;  // receipts before the window's first entry
  std::size_t stored_ = 0;
  // One receipt waiting for its group, in chain order after the stored ones.
  struct Waiting {
    bool done = false;
    std::exception_ptr failure;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  std::deque<Waiting*> waiting_;
  bool storing_ = false;  // a group is being stored
  std::condition_variable group_done_;

  std::shared_ptr<const DeploymentLock> deployment_lock_;
  GateMetrics metrics_;
};

// Building an ActionRequest from a request object (WrongType when it is not
// an object; InvalidInput with the request messages otherwise).
ActionRequest request_from_object(const Value& request);

// The start of the message for a policy.json that is not JSON.
inline constexpr std::string_view kPolicySyntaxPrefix =
    "policy.json 格式错误（JSON 语法问题，请检查是否少了逗号或引号）: ";

// A JSON text read from a configuration file: UTF-8 checked, parsed, and a
// syntax error reported as `prefix` followed by the parser's description
// (with line, column and character position). InvalidInput.
Value parse_config_text(std::string_view text, std::string_view prefix);

}  // namespace quorvanta
