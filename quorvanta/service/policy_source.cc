#include "quorvanta/service/policy_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/text.h"
#include "quorvanta/core/time.h"
#include "quorvanta/distribution/policy_bundle.h"
#include "quorvanta/service/http_log.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

// A JSON text read from a file of the gate's own: UTF-8 checked, parsed,
// failures as InvalidInput naming the file.
Value parse_state_text(const std::string& text, const fs::path& path) {
  if (!is_valid_utf8(text)) throw InvalidInput(path.string() + " is not valid UTF-8");
  try {
    return parse_json(text);
  } catch (const InvalidInput& e) {
    throw InvalidInput(path.string() + " is not valid JSON: " + e.what());
  }
}

}  // namespace

PolicyBundleSource::PolicyBundleSource(PolicyBundleSourceOptions options)
    : options_(std::move(options)), registry_(options_.trusted_authorities) {
  std::lock_guard reload(reload_mutex_);
  const fs::path& state = options_.state_path;
  struct stat st {};
  if (!state.empty() && ::lstat(state.c_str(), &st) == 0) {
    Value saved = parse_state_text(read_regular_file(state, "policy registry state"), state);
    try {
      registry_ =
          PolicyRegistry::from_dict(saved, {.trusted_authorities = options_.trusted_authorities});
    } catch (const Error& e) {
      throw InvalidInput(state.string() + ": " + e.what());
    }
  }
  const fs::path& path = options_.bundle_path;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) throw NotFound("missing " + path.string());
  } else if (!S_ISREG(st.st_mode)) {
    // A directory or a FIFO is refused before anything is read from it.
    throw InvalidInput("policy bundle is not a regular file: " + path.string());
  }
  if (std::optional<std::string> refused = look_at_file(true, false)) {
    bool held;
    {
      std::lock_guard lock(state_mutex_);
      held = !registry_.versions(options_.policy_id).empty();
    }
    if (!held) throw InvalidInput("policy bundle " + path.string() + " refused: " + *refused);
    log_notice("policy bundle " + path.string() + " refused: " + *refused);
  }
  if (unsaved_ && !options_.state_path.empty()) {
    Object saved;
    {
      std::lock_guard lock(state_mutex_);
      saved = registry_.to_dict();
    }
    write_file_durably(options_.state_path, to_config_json(Value(std::move(saved))));
    unsaved_ = false;
  }
  next_look_ns_ = monotonic_ns() + std::chrono::nanoseconds(options_.check_interval).count();
}

std::shared_ptr<const PolicyEngine> PolicyBundleSource::build_engine(
    std::vector<PolicyRule> rules) const {
  return std::make_shared<const PolicyEngine>(
      std::move(rules),
      PolicyEngineOptions{.trusted_policy_issuers = options_.trusted_policy_issuers});
}

std::shared_ptr<const PolicyEngine> PolicyBundleSource::build_engine(const Object& payload) const {
  std::vector<PolicyRule> rules;
  const Array& stored = payload.at("rules").as_array();
  rules.reserve(stored.size());
  for (const Value& r : stored) rules.push_back(PolicyRule::from_dict(r));
  return build_engine(std::move(rules));
}

std::optional<std::string> PolicyBundleSource::look_at_file(bool force, bool notice) {
  const fs::path& path = options_.bundle_path;
  struct stat st {};
  // A file that is gone keeps the version in force, as a deleted
  // policy.json keeps its engine.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const FileState seen{
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
  if (!force && file_state_ && *file_state_ == seen) return std::nullopt;
  // Recorded whatever the outcome: a refused file is reported once, and
  // looked at again when it changes.
  file_state_ = seen;
  std::optional<std::string> refused;
  try {
    refused = activate_text(read_regular_file(path, "policy bundle"));
  } catch (const Error& e) {
    refused = e.what();
  }
  if (refused && notice) log_notice("policy bundle " + path.string() + " refused: " + *refused);
  return refused;
}

std::optional<std::string> PolicyBundleSource::activate_text(const std::string& text) {
  if (!is_valid_utf8(text)) return "not valid UTF-8";
  Value envelope;
  try {
    envelope = parse_json(text);
  } catch (const InvalidInput& e) {
    return "not valid JSON: " + std::string(e.what());
  }
  // A bundle whose window has not begun yet is verified as at its start,
  // so that it can be put in place ahead of time; its window alone decides
  // when it is in force. The start read here is the signed one, or the
  // signature check refuses the bundle.
  Instant at = now();
  if (const Value* payload = find_member(envelope, "payload")) {
    if (const Value* nb = find_member(*payload, "not_before"); nb != nullptr && nb->is_string()) {
      try {
        at = std::max(at, parse_time(*nb));
      } catch (const Error&) {
        // Verification reports it.
      }
    }
  }
  VerifiedPolicyBundle verified;
  std::int64_t version;
  try {
    verified =
        verify_policy_bundle_rules(envelope, {.trusted_authorities = options_.trusted_authorities,
                                              .expected_policy_id = options_.policy_id,
                                              .now = at});
    version = policy_bundle_version(*verified.payload);
    std::lock_guard lock(state_mutex_);
    const std::vector<std::int64_t> versions = registry_.versions(options_.policy_id);
    if (!versions.empty() && version < versions.back()) {
      return "version " + std::to_string(version) + " is older than version " +
             std::to_string(versions.back()) + " (a rollback)";
    }
    registry_.check_verified(*verified.payload);
    // The same bundle again: nothing changes.
    if (std::find(versions.begin(), versions.end(), version) != versions.end()) return std::nullopt;
  } catch (const Error& e) {
    return std::string(e.what());
  }
  // Built outside the state lock: requests keep deciding meanwhile with
  // the version in force.
  std::shared_ptr<const PolicyEngine> engine = build_engine(std::move(verified.rules));
  auto stored = std::make_shared<const Object>(*verified.payload);
  std::lock_guard lock(state_mutex_);
  registry_.store_verified(std::move(stored));
  engines_[version] = std::move(engine);
  unsaved_ = true;
  return std::nullopt;
}

void PolicyBundleSource::save_state() {
  if (!unsaved_ || options_.state_path.empty()) return;
  Object saved;
  {
    std::lock_guard lock(state_mutex_);
    saved = registry_.to_dict();
  }
  try {
    write_file_durably(options_.state_path, to_config_json(Value(std::move(saved))));
    unsaved_ = false;
  } catch (const std::exception& e) {
    // The version stays in force; saving is tried again at the next look.
    log_notice("cannot save " + options_.state_path.string() + ": " + e.what());
  }
}

std::shared_ptr<const Object> PolicyBundleSource::current_locked(Instant at) const {
  return registry_.current(options_.policy_id, at);
}

PolicyBundleSource::InForce PolicyBundleSource::in_force() {
  if (monotonic_ns() >= next_look_ns_.load(std::memory_order_acquire)) {
    std::lock_guard reload(reload_mutex_);
    // Another caller may have looked while this one waited.
    if (monotonic_ns() >= next_look_ns_.load(std::memory_order_relaxed)) {
      look_at_file(false, true);
      save_state();
      next_look_ns_.store(
          monotonic_ns() + std::chrono::nanoseconds(options_.check_interval).count(),
          std::memory_order_release);
    }
  }
  const Instant at = now();
  std::shared_ptr<const Object> payload;
  std::int64_t version;
  {
    std::lock_guard lock(state_mutex_);
    payload = current_locked(at);
    if (!payload) {
      last_in_force_ = nullptr;
      throw PolicyUnavailable();
    }
    version = policy_bundle_version(*payload);
    if (auto it = engines_.find(version); it != engines_.end()) {
      // Engines of versions below the one in force are not kept.
      if (engines_.begin()->first < version) engines_.erase(engines_.begin(), it);
      last_in_force_ = it->second;
      return {it->second, std::move(payload)};
    }
  }
  // A version whose engine this process has not built: one from the saved
  // state, or an older one back in force after a newer one's window ended.
  // Built once, one build at a time.
  std::lock_guard reload(reload_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    if (auto it = engines_.find(version); it != engines_.end()) {
      last_in_force_ = it->second;
      return {it->second, std::move(payload)};
    }
  }
  std::shared_ptr<const PolicyEngine> engine = build_engine(*payload);
  std::lock_guard lock(state_mutex_);
  engines_[version] = engine;
  last_in_force_ = engine;
  return {std::move(engine), std::move(payload)};
}

void PolicyBundleSource::reload() {
  std::lock_guard reload(reload_mutex_);
  look_at_file(true, true);
  save_state();
  next_look_ns_.store(monotonic_ns() + std::chrono::nanoseconds(options_.check_interval).count(),
                      std::memory_order_release);
}

Value PolicyBundleSource::describe() const {
  std::shared_ptr<const Object> payload;
  {
    std::lock_guard lock(state_mutex_);
    payload = current_locked(now());
  }
  if (!payload) return nullptr;
  Object out;
  for (std::string_view name : {"policy_id", "version", "bundle_id", "not_after"}) {
    const Value* v = find_member(*payload, name);
    out[name] = v != nullptr ? *v : Value(nullptr);
  }
  return out;
}

std::string PolicyBundleSource::policy_digest_in_force() const {
  std::lock_guard lock(state_mutex_);
  return last_in_force_ ? last_in_force_->policy_digest() : std::string();
}

}  // namespace quorvanta
