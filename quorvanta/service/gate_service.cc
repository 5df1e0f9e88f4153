/*
 * Turns JSON request objects into ActionRequests, decides them with a policy engine, issues
 * capabilities for allowed decisions, checks capabilities through an action gate, and appends
 * signed receipts to a chain kept in memory and, optionally, in a receipt store. authorize stops
 * after the decision, verify runs the gate with the service's replay store, receipt checks through
 * a throw-away gate and then appends, and run does all of these in turn. The policy lock guards
 * the document, the engine and the recorded file state, and the engine is rebuilt when the watched
 * file's mtime or size changes. The receipt lock guards the log, the verifier and the window
 * counters. With a store that reads back, receipts are queued and stored in groups by whichever
 * waiting caller finds no group in progress.
 */
#include "quorvanta/service/gate_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/base64url.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/random.h"
#include "quorvanta/core/text.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/replay_store.h"
#include "quorvanta/service/deployment.h"
#include "quorvanta/service/http_log.h"
#include "quorvanta/service/policy_source.h"
#include "quorvanta/service/revocation_feed.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

// Builds the demo ODRL document: one permission to "open" the door target for one assignee under
// two equality constraints, with a receipt duty, and one prohibition of two actions for any
// assignee ("*").
Object make_default_policy() {
  Object c1;
  c1["leftOperand"] = "purpose";
  c1["operator"] = "eq";
  c1["rightOperand"] = "delivery";
  Object c2;
  c2["leftOperand"] = "risk_tier";
  c2["operator"] = "eq";
  c2["rightOperand"] = 1;
  Object duty;
  duty["action"] = "emitActionReceipt";
  Object permission;
  permission["target"] = "urn:space:demo:door-7";
  permission["assignee"] = "urn:robot:delivery-1";
  permission["action"] = "open";
  permission["constraint"] = Array{c1, c2};
  permission["duty"] = duty;
  Object prohibition;
  prohibition["target"] = "urn:space:demo:door-7";
  prohibition["assignee"] = "*";
  prohibition["action"] = Array{"record", "train_on_data"};
  Object policy;
  policy["@context"] = "http://www.w3.org/ns/odrl.jsonld";
  policy["uid"] = "urn:quorvanta:policy:delivery-door";
  policy["assigner"] = "urn:person:space-owner";
  policy["permission"] = Array{permission};
  policy["prohibition"] = Array{prohibition};
  return policy;
}

// Throws InvalidInput whose message begins with `what`, the file name the caller passes.
void check_utf8(std::string_view text, std::string_view what) {
  if (!is_valid_utf8(text)) throw InvalidInput(std::string(what) + " is not valid UTF-8");
}

// Line, column and character position of the first byte the JSON grammar
// refuses, for the configuration-file messages.
std::string error_position(std::string_view text) {
  // write_some stops at the first byte the grammar refuses and returns the bytes consumed before
  // it. Without an error the whole text was consumed, so the position is its end, and n is clamped
  // to the text's size.
  json::parser p;
  boost::system::error_code ec;
  std::size_t n = p.write_some(text.data(), text.size(), ec);
  if (!ec) n = text.size();
  n = std::min(n, text.size());
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++col;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(col) + " (char " +
         std::to_string(n) + ")";
}

// The route table reported under "endpoints" by health().
Object endpoints() {
  Object e;
  e["authorize"] = "POST /authorize";
  e["verify"] = "POST /verify";
  e["receipt"] = "POST /receipt";
  e["receipts"] = "GET /receipts";
  e["run"] = "POST /run";
  return e;
}

}  // namespace

// Function-local static: built once on first use, with thread-safe initialisation, and shared by
// every caller and by kDefaultPolicy.
const Object& default_policy() {
  static const Object p = make_default_policy();
  return p;
}

// A prefix beginning with "config" names config.json in the UTF-8 message; any other prefix names
// policy.json. UTF-8 is checked first, so error_position only ever walks valid UTF-8. A parse
// failure is rethrown with the prefix, the parser's message and the position appended.
Value parse_config_text(std::string_view text, std::string_view prefix) {
  check_utf8(text, prefix.starts_with("config") ? "config.json" : "policy.json");
  try {
    return parse_json(text);
  } catch (const InvalidInput& e) {
    throw InvalidInput(std::string(prefix) + e.what() + ": " + error_position(text));
  }
}

// Checks run in a fixed order, so the message shows the first rule broken: issued_at, then the
// required members, then request_id, agent, target, action and purpose as text.
ActionRequest request_from_object(const Value& request) {
  if (!request.is_object()) throw WrongType("request must be a JSON object");
  const Object& o = request.get_object();
  ActionRequestInit init;

  // issued_at that is absent or empty means now. Any other value must be a string that parse_time
  // accepts, and every failure gives one message.
  const Value* issued = find_member(o, "issued_at");
  if (issued != nullptr && !is_empty_value(*issued)) {
    if (!issued->is_string()) throw InvalidInput("request.issued_at is invalid");
    try {
      init.issued_at = parse_time(std::string_view(issued->as_string()));
    } catch (const Error&) {
      throw InvalidInput("request.issued_at is invalid");
    }
  } else {
    init.issued_at = utc_now();
  }

  const Value* rid = find_member(o, "request_id");
  // An absent or empty request_id is generated: "req-" followed by 9 random bytes in base64url,
  // which is 12 characters with no padding since 9 is a multiple of 3.
  bool generated_id = rid == nullptr || is_empty_value(*rid);
  if (generated_id) init.request_id = "req-" + base64url_encode(secure_random_bytes(9));

  // Presence is tested before any type, so a request lacking both agent and purpose reports agent,
  // the first missing in this list.
  if (auto missing = doc::first_missing(o, {"agent", "target", "action", "purpose"}))
    throw InvalidInput("missing request field: " + std::string(*missing));
  // Each member is checked whole (kind and blankness together) in the
  // record's own validation order, with the record's own message.
  auto text_of = [&o](std::string_view name) -> std::string {
    const Value* v = find_member(o, name);
    if (!doc::is_non_blank_text(v))
      throw InvalidInput(std::string(name) + " must be a non-empty string");
    return std::string(v->get_string());
  };
  // A supplied request_id is checked before agent, so a non-string request_id is the first error
  // reported.
  if (!generated_id) init.request_id = text_of("request_id");
  init.agent = text_of("agent");
  init.target = text_of("target");
  init.action = text_of("action");
  init.purpose = text_of("purpose");

  // context defaults to an empty object. Any value present is passed on unchecked here.
  const Value* ctx = find_member(o, "context");
  init.context = ctx != nullptr ? *ctx : Value(Object());
  return ActionRequest(std::move(init));
}

// Members initialise in header declaration order, so issuer_kid_ and revocations_ are ready before
// gate_ uses them. The replay store is the one given, else SQLite at replay_store_path, else in
// memory. The receipt store is the one given, else a file at receipt_log_path, else none. The
// verifier uses SeenIds::compact when the store reads back, and exact otherwise.
GateService::GateService(GateServiceOptions options)
    : policy_path_(std::move(options.policy_path)),
      trusted_policy_issuers_(std::move(options.trusted_policy_issuers)),
      issuer_key_(options.issuer_key),
      executor_key_(options.executor_key),
      capability_ttl_seconds_(options.capability_ttl_seconds.value()),
      issuer_kid_(issuer_key_.kid()),
      executor_kid_(executor_key_.kid()),
      policy_bundle_(std::move(options.policy_bundle)),
      revocations_(std::move(options.revocations)),
      capability_issuer_(issuer_key_),
      gate_(ActionGateOptions{
          .trusted_issuers = {issuer_kid_},
          .replay_store =
              options.replay_store ? std::move(options.replay_store)
              : options.replay_store_path
                  ? std::shared_ptr<ReplayStore>(
                        std::make_shared<SQLiteReplayStore>(options.replay_store_path->string()))
                  : std::shared_ptr<ReplayStore>(std::make_shared<InMemoryReplayStore>()),
          .revocation_list = revocations_ ? revocations_->list() : nullptr}),
      receipt_log_(executor_key_),
      receipt_store_(options.receipt_store ? std::move(options.receipt_store)
                     : options.receipt_log_path
                         ? std::make_shared<FileReceiptStore>(std::move(*options.receipt_log_path))
                         : nullptr),
      verifier_(ReceiptChainOptions{.trusted_executors = TrustedSet{executor_kid_}},
                receipt_store_ && receipt_store_->reads_back() ? SeenIds::compact : SeenIds::exact),
      reads_back_(receipt_store_ && receipt_store_->reads_back()),
      deployment_lock_(std::move(options.deployment_lock)) {
  // load may throw for a chain that cannot be read. With a store that reads back, chain.count
  // covers every stored receipt and entries only the newest: 5000 stored with 300 loaded gives
  // window_base_ 4700 and stored_ 5000.
  if (receipt_store_) {
    LoadedReceiptChain chain = receipt_store_->load(verifier_);
    if (reads_back_) {
      // Every stored receipt passed the verifier; only the newest are held.
      stored_ = chain.count;
      window_base_ = chain.count - chain.entries.size();
      verified_count_ = chain.count;
    }
    receipt_log_.restore(std::move(chain.entries));
    // Without reading back, entries count as verified only when load verified them; otherwise
    // verified_count_ stays 0 and chain_valid_locked feeds them all to the verifier later.
    if (chain.verified && !reads_back_) verified_count_ = receipt_log_.size();
  }
  // An absent policy and an empty object both fall back to the demo policy. Any other
  // non-conforming document is raised by build_engine.
  Value document = options.policy ? std::move(*options.policy) : Value(default_policy());
  if (document.is_object() && document.get_object().empty()) document = default_policy();
  // The engine is built before the document is kept, so a document that fails leaves the
  // constructor throwing.
  engine_ = build_engine(document);
  document_ = std::make_shared<const Value>(std::move(document));
}

// Maps the ODRL document to rules and builds an engine that trusts the configured policy issuers.
std::shared_ptr<const PolicyEngine> GateService::build_engine(const Value& document) const {
  return std::make_shared<const PolicyEngine>(
      odrl::odrl_to_rules(document),
      PolicyEngineOptions{.trusted_policy_issuers = trusted_policy_issuers_});
}

// A bundle overrides the file. If stat fails, the engine in force stays. The state is mtime in
// nanoseconds plus size: 100 s and 5 ns give 100000000005.
std::shared_ptr<const PolicyEngine> GateService::current_engine() {
  if (policy_bundle_) return policy_bundle_->in_force().engine;
  if (policy_path_) {
    struct stat st {};
    if (::stat(policy_path_->c_str(), &st) == 0) {
      PolicyState now{
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_size)};
      // The comparison holds only the policy lock, and reload_policy runs after it is released,
      // because the rebuild lock must never be taken while the policy lock is held.
      bool changed;
      {
        std::lock_guard lock(policy_mutex_);
        changed = !policy_state_ || *policy_state_ != now;
      }
      // A failed rebuild throws out of current_engine, so decide and health fail with it.
      if (changed) reload_policy(now, false);
    }
  }
  std::lock_guard lock(policy_mutex_);
  return engine_;
}

// One rebuild at a time, and nobody decides with the engine a changed file
// replaces: a caller that sees the change waits for the rebuild in
// progress and takes its outcome when it read the same file state (its
// engine, or its failure), instead of reading the file once more. A caller
// that comes after a failed rebuild reads the file again.
void GateService::reload_policy(PolicyState seen, bool force) {
  // The count is read before waiting for the lock. If two threads see state S and A rebuilds while
  // B waits, A's increment tells B a rebuild finished meanwhile; since it read S, B returns or
  // rethrows A's failure.
  const std::uint64_t before = reloads_.load();
  std::unique_lock rebuild(reload_mutex_);
  if (reloads_.load() != before && last_reload_state_ == seen) {
    if (last_reload_failure_) std::rethrow_exception(last_reload_failure_);
    return;
  }
  // Unforced, a state that is already installed needs nothing, for example when it was installed
  // before `before` was read.
  if (!force) {
    std::lock_guard lock(policy_mutex_);
    if (policy_state_ && *policy_state_ == seen) return;
  }
  // Recorded before reading, so waiters on this rebuild match its state whatever the outcome.
  last_reload_state_ = seen;
  last_reload_failure_ = nullptr;
  // Read, parse and build outside the policy lock.
  std::shared_ptr<const PolicyEngine> engine;
  std::shared_ptr<const Value> doc;
  try {
    Value document =
        parse_config_text(read_regular_file(*policy_path_, "policy.json"), kPolicySyntaxPrefix);
    engine = build_engine(document);
    doc = std::make_shared<const Value>(std::move(document));
  } catch (...) {
    last_reload_failure_ = std::current_exception();
    // Failures are counted too, so waiters recognise a finished rebuild and share its exception.
    ++reloads_;
    metrics_.count_policy_reload(false);
    // Forced: the recorded state no longer stands for a good file, so the
    // following requests read it again and fail like after a change.
    if (force) {
      std::lock_guard lock(policy_mutex_);
      policy_state_.reset();
    }
    throw;
  }
  metrics_.count_policy_reload(true);
  {
    // Document, engine and state change together, so policy_document() and the engine in force
    // always describe the same file.
    std::lock_guard lock(policy_mutex_);
    document_ = std::move(doc);
    engine_ = std::move(engine);
    policy_state_ = seen;
  }
  // Incremented only after installing, so a waiter that sees the new count finds the new engine in
  // place.
  ++reloads_;
}

// Revocations are reloaded whatever the policy source. A bundle replaces the file path. If the
// file cannot be stat-ed, nothing is reloaded, and force rereads it even when its mtime and size
// are unchanged.
void GateService::reload_now() {
  if (revocations_) revocations_->reload();
  if (policy_bundle_) {
    policy_bundle_->reload();
    return;
  }
  if (!policy_path_) return;
  struct stat st {};
  if (::stat(policy_path_->c_str(), &st) != 0) return;
  reload_policy(
      PolicyState{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                  static_cast<std::int64_t>(st.st_size)},
      true);
}

void GateService::refresh_revocations() {
  if (revocations_) revocations_->refresh();
}

// Reads only the installed engine under the policy lock. An empty string means no engine is
// installed.
std::string GateService::policy_digest_in_force() const {
  if (policy_bundle_) return policy_bundle_->policy_digest_in_force();
  std::lock_guard lock(policy_mutex_);
  return engine_ ? engine_->policy_digest() : std::string();
}

// The gate's answer for `capability`, its refusals and replay-store failures
// counted.
VerifiedCapability GateService::enforce(const ActionGate& gate, const Value& capability,
                                        const ActionRequest& request) {
  // Only PermissionDenied (with its message as the reason) and StorageError are counted; other
  // exceptions pass through uncounted.
  try {
    return gate.authorize(capability, request);
  } catch (const PermissionDenied& e) {
    metrics_.count_gate_refusal(e.what());
    throw;
  } catch (const StorageError&) {
    metrics_.count_replay_store_error();
    throw;
  }
}

// Returns a copy taken under the lock, so a later reload does not change what the caller holds.
Value GateService::policy_document() const {
  std::lock_guard lock(policy_mutex_);
  return *document_;
}

Object GateService::issue(const ActionRequest& request, const Decision& decision) const {
  return capability_issuer_.issue(request, decision,
                                  IssueOptions{.ttl_seconds = capability_ttl_seconds_});
}

// Every decision is counted with its allowed flag and reason, whether or not a capability follows.
std::pair<ActionRequest, Decision> GateService::decide(const Value& request_object) {
  ActionRequest request = request_from_object(request_object);
  Decision decision = current_engine()->evaluate(request, utc_now());
  metrics_.count_decision(decision.allowed, decision.reason);
  return {std::move(request), std::move(decision)};
}

// Issues a capability only for an allowed decision; neither the replay store nor the receipt log
// is touched.
Object GateService::authorize(const Value& request_object) {
  auto [request, decision] = decide(request_object);
  Object out;
  out["decision"] = decision.to_dict();
  out["request"] = request.to_dict();
  out["capability"] = nullptr;
  if (decision.allowed) out["capability"] = issue(request, decision);
  return out;
}

Object GateService::verify(const Value& request_object, const Value& capability) {
  // The capability's kind is checked before the request is parsed, so a non-object capability is
  // the error reported.
  if (!capability.is_object()) throw InvalidInput("capability must be a JSON object");
  ActionRequest request = request_from_object(request_object);
  // Revocations are refreshed just before the gate runs, so a revocation fetched now applies to
  // this check.
  refresh_revocations();
  VerifiedCapability verified = enforce(gate_, capability, request);
  Object out;
  out["allowed"] = true;
  out["claims"] = verified.claims();
  return out;
}

// Incremental: with 10 entries and verified_count_ 7, only entries 7, 8 and 9 are added.
bool GateService::chain_valid_locked() {
  const Array& entries = receipt_log_.entries();
  while (verified_count_ < entries.size()) verifier_.add(entries[verified_count_++]);
  return verifier_.ok();
}

void GateService::persist_locked(std::size_t first) {
  const Array& entries = receipt_log_.entries();
  if (receipt_store_) {
    // Passes only the new entries, with their chain position `first`, so the store appends rather
    // than rewrites.
    receipt_store_->append(std::span<const Value>(entries.data() + first, entries.size() - first),
                           first);
  }
}

// Without a store that reads back, append and persist both happen under the receipt lock, so
// receipts are persisted one call at a time in chain order.
std::pair<Object, bool> GateService::append_receipt(const VerifiedCapability& claims,
                                                    const Value& result, const Value& evidence_hash,
                                                    const ActionRequest& request) {
  std::unique_lock lock(receipt_mutex_);
  if (reads_back_) return append_receipt_grouped(lock, claims, result, evidence_hash, request);
  // The log size before appending is both the new receipt's position and where to truncate on
  // failure.
  const std::size_t first = receipt_log_.size();
  Object envelope = receipt_log_.append(
      claims, result, AppendOptions{.evidence_hash = evidence_hash, .request = request});
  try {
    persist_locked(first);
  } catch (...) {
    // Not stored, so not kept: memory again agrees with the store, nothing
    // answered with an error is written later with another receipt, and a
    // retry can file the receipt.
    receipt_log_.truncate(first);
    metrics_.count_receipt_persist_failure();
    throw;
  }
  metrics_.count_receipt();
  bool valid = chain_valid_locked();
  return {std::move(envelope), valid};
}

std::pair<Object, bool> GateService::append_receipt_grouped(std::unique_lock<std::mutex>& lock,
                                                            const VerifiedCapability& claims,
                                                            const Value& result,
                                                            const Value& evidence_hash,
                                                            const ActionRequest& request) {
  // The window holds the capabilities of the receipts it holds; the stored
  // ones before it are known to the verifier, which has seen every one.
  if (!verifier_.ok()) {
    throw StorageError("the stored receipt chain no longer verifies; it is not extended", 0);
  }
  // A terminal result for a capability the verifier has already seen is refused.
  const Value& capability_id = claims["capability_id"];
  const bool known_result =
      result.is_string() &&
      std::any_of(std::begin(kReceiptResults), std::end(kReceiptResults),
                  [&](std::string_view r) { return r == result.as_string(); });
  if (known_result && capability_id.is_string() &&
      verifier_.seen(std::string_view(capability_id.get_string()))) {
    throw InvalidInput("a terminal receipt already exists for this capability");
  }
  // `me` lives on this frame and is pointed to from waiting_ only while this call waits. The slot
  // is reserved before appending, so an allocation failure happens before the receipt joins the
  // log, keeping queued receipts and waiting_ one to one.
  Waiting me;
  // The caller's store deadline, if any, is carried to whichever thread stores the group.
  me.deadline = StoreDeadlineScope::current();
  waiting_.emplace_back(nullptr);
  Object envelope;
  try {
    envelope = receipt_log_.append(
        claims, result, AppendOptions{.evidence_hash = evidence_hash, .request = request});
  } catch (...) {
    waiting_.pop_back();
    throw;
  }
  waiting_.back() = &me;
  // When no group is being stored, this caller stores everything queued, its own receipt included.
  // Otherwise it sleeps until a group ends and checks again, since its receipt may have queued
  // after that group began.
  while (!me.done && !me.failure) {
    if (!storing_)
      store_group_locked(lock);
    else
      group_done_.wait(lock);
  }
  if (me.failure) {
    metrics_.count_receipt_persist_failure();
    std::rethrow_exception(me.failure);
  }
  metrics_.count_receipt();
  // The chain check is read under the receipt lock, reflecting every group stored so far.
  return {std::move(envelope), verifier_.ok()};
}

void GateService::store_group_locked(std::unique_lock<std::mutex>& lock) {
  // With window_base_ 4700 and stored_ 5000, the group starts at window index 300 and at chain
  // position 5000.
  const std::size_t first = stored_ - window_base_;  // the group's start in the window
  const std::size_t position = stored_;
  std::exception_ptr failure;
  Array group;
  std::vector<Waiting*> members;
  // The group waits no longer than the member that may wait least.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Copying can fail on allocation; then nothing is stored and every queued receipt fails below.
  try {
    const Array& window = receipt_log_.entries();
    group = Array(window.begin() + static_cast<std::ptrdiff_t>(first), window.end());
    members.assign(waiting_.begin(), waiting_.end());
  } catch (...) {
    failure = std::current_exception();  // every waiting receipt fails below
  }
  if (!failure) {
    waiting_.clear();
    for (const Waiting* w : members) {
      // Members without a deadline do not bound the group; if none has one, the deadline stays
      // empty.
      if (w->deadline && (!deadline || *w->deadline < *deadline)) deadline = w->deadline;
    }
    // storing_ stays set while the lock is released, so new appenders queue instead of starting a
    // second group. The group is a copy because the log keeps growing meanwhile.
    storing_ = true;
    lock.unlock();
    try {
      StoreDeadlineScope scope(deadline);
      receipt_store_->append(group, position);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    storing_ = false;
  }
  if (!failure) {
    // Receipts reach the verifier only after the store accepts them; verified_count_ follows
    // stored_.
    for (const Value& entry : group) verifier_.add(entry);
    stored_ += group.size();
    verified_count_ = stored_;
    for (Waiting* w : members) w->done = true;
    // Slide the window: keep the newest stored receipts and what queued
    // since, a batch at a time.
    const Array& now = receipt_log_.entries();
    // keep_from is the window index of the oldest of the newest K = kNewestReceiptsHeld stored
    // receipts. With window_base_ 0 and stored_ 2K it is K, so the first K are dropped and
    // window_base_ becomes K; at 2K-1 nothing moves. Queued receipts after the stored ones are
    // always kept.
    const std::size_t keep_from = stored_ - std::min(stored_, kNewestReceiptsHeld) - window_base_;
    if (keep_from >= kNewestReceiptsHeld) {
      receipt_log_.restore(Array(now.begin() + static_cast<std::ptrdiff_t>(keep_from), now.end()));
      window_base_ += keep_from;
    }
  } else {
    // Not stored, so not kept. The receipts that queued meanwhile link to
    // the group's and fail with it; their clients' retries file them anew.
    receipt_log_.truncate(first);
    for (Waiting* w : members) w->failure = failure;
    for (Waiting* w : waiting_) w->failure = failure;
    waiting_.clear();
  }
  // Wakes members to return and other waiters to re-check; one of them stores the next group.
  group_done_.notify_all();
}

Object GateService::receipt(const Value& request_object, const Value& capability,
                            const Value& result, const Value& evidence_hash) {
  // The capability's kind and the result are checked before the request is parsed.
  if (!capability.is_object()) throw InvalidInput("capability must be a JSON object");
  bool known = result.is_string() &&
               std::any_of(std::begin(kReceiptResults), std::end(kReceiptResults),
                           [&](std::string_view r) { return r == result.as_string(); });
  if (!known) throw InvalidInput("result must be one of succeeded, failed, aborted");
  ActionRequest request = request_from_object(request_object);
  // A throw-away gate: every check, but the service's replay store is
  // neither consulted nor changed.
  ActionGate check(ActionGateOptions{.trusted_issuers = {issuer_kid_},
                                     .revocation_list = gate_.revocation_list()});
  // The throw-away gate shares the service's revocation list, so the refreshed revocations apply
  // to it as well.
  refresh_revocations();
  VerifiedCapability verified = enforce(check, capability, request);
  auto [envelope, valid] = append_receipt(verified, result, evidence_hash, request);
  Object out;
  out["receipt"] = std::move(envelope);
  out["receipt_chain_valid"] = valid;
  return out;
}

// A denied decision returns with capability, claims, receipt and receipt_chain_valid null. An
// allowed one is enforced through gate_, which records it in the service's replay store, then
// given a receipt.
Object GateService::run(const Value& request_object) {
  auto [request, decision] = decide(request_object);
  Object out;
  out["request"] = request.to_dict();
  out["decision"] = decision.to_dict();
  out["capability"] = nullptr;
  out["claims"] = nullptr;
  out["receipt"] = nullptr;
  out["receipt_chain_valid"] = nullptr;
  if (!decision.allowed) return out;
  Object capability = issue(request, decision);
  Value capability_value(capability);
  refresh_revocations();
  VerifiedCapability verified = enforce(gate_, capability_value, request);
  // decide has already thrown WrongType for a non-object, so get_object cannot fail here.
  const Object& o = request_object.get_object();
  const Value* r = find_member(o, "result");
  // An absent or empty result becomes "succeeded"; an absent evidence_hash becomes null.
  Value result = (r == nullptr || is_empty_value(*r)) ? Value("succeeded") : *r;
  const Value* e = find_member(o, "evidence_hash");
  Value evidence = e == nullptr ? Value(nullptr) : *e;
  auto [envelope, valid] = append_receipt(verified, result, evidence, request);
  out["capability"] = std::move(capability_value);
  out["claims"] = verified.claims();
  out["receipt"] = std::move(envelope);
  out["receipt_chain_valid"] = valid;
  return out;
}

// current_engine may reload the policy and throw, so health reports a policy file that fails. With
// a store that reads back, the count is stored_, the whole stored chain, not the window's size.
Object GateService::health() {
  auto engine = current_engine();
  refresh_revocations();
  std::size_t count;
  {
    std::lock_guard lock(receipt_mutex_);
    count = reads_back_ ? stored_ : receipt_log_.size();
  }
  Object out;
  out["status"] = "ok";
  out["service"] = kServiceName;
  out["version"] = kServiceVersion;
  out["policy_digest"] = engine->policy_digest();
  out["issuer_kid"] = issuer_kid_;
  out["executor_kid"] = executor_kid_;
  out["receipt_count"] = static_cast<std::int64_t>(count);
  out["endpoints"] = endpoints();
  out["policy_bundle"] = policy_bundle_ ? policy_bundle_->describe() : Value(nullptr);
  out["revocations"] = revocations_ ? Value(revocations_->describe()) : Value(nullptr);
  return out;
}

// A limit of zero or less yields no receipts; a larger one is clamped to count.
Object GateService::list_receipts(Int limit) {
  std::int64_t n = limit.value();
  Array newest;
  std::size_t count;
  bool valid;
  if (reads_back_) {
    std::size_t take;
    {
      std::lock_guard lock(receipt_mutex_);
      count = stored_;
      valid = verifier_.ok();
      take = n <= 0 ? 0 : std::min<std::size_t>(count, static_cast<std::size_t>(n));
      // With count 5000, window_base_ 4700 and n 100, take is 100 and entries are window indices
      // 299 down to 200. With n 500, 4500 < 4700, so all 500 come from the store.
      if (count - take >= window_base_) {
        // All of them in the window.
        const Array& window = receipt_log_.entries();
        newest.reserve(take);
        for (std::size_t i = 0; i < take; ++i)
          newest.push_back(window[count - window_base_ - 1 - i]);
      }
    }
    // Older ones are read back outside the lock: stored receipts stay as
    // they are.
    Array read;
    // The store returns oldest first; reversing gives newest first.
    if (newest.size() < take) read = receipt_store_->read(count - take, count);
    newest.reserve(read.size());
    for (auto it = read.rbegin(); it != read.rend(); ++it) newest.push_back(std::move(*it));
  } else {
    std::lock_guard lock(receipt_mutex_);
    const Array& entries = receipt_log_.entries();
    count = entries.size();
    // Without reading back, validity is brought up to date incrementally under the same lock as
    // the count.
    valid = chain_valid_locked();
    std::size_t take = n <= 0 ? 0 : std::min<std::size_t>(count, static_cast<std::size_t>(n));
    newest.reserve(take);
    for (std::size_t i = 0; i < take; ++i) newest.push_back(entries[count - 1 - i]);
  }
  Object out;
  out["count"] = static_cast<std::int64_t>(count);
  out["chain_valid"] = valid;
  out["receipts"] = std::move(newest);
  return out;
}

// Without reading back, a copy of the whole log. With window_base_ 0 the window holds the chain
// from its start, so its first stored_ entries serve, leaving queued receipts out; otherwise every
// stored receipt is read from the store outside the lock.
Array GateService::receipt_entries() const {
  std::size_t count;
  {
    std::lock_guard lock(receipt_mutex_);
    if (!reads_back_) return receipt_log_.entries();
    count = stored_;
    if (window_base_ == 0) {
      const Array& window = receipt_log_.entries();
      return Array(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(count));
    }
  }
  return receipt_store_->read(0, count);
}

}  // namespace quorvanta
