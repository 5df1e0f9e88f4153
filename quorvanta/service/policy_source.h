// The gate's policy taken from a signed policy bundle file instead of an
// ODRL document: the file is verified against the configured authorities
// and policy id, activated in a PolicyRegistry whose state is kept in a
// file of its own, and the engine in force is always the one of the
// registry's current version. No current version (its window has not begun
// or has ended, or it was revoked) means no decisions: PolicyUnavailable.
//
//   PolicyBundleSource source({.bundle_path = dir / "policy-bundle.json",
//                              .policy_id = "urn:quorvanta:policy:doors",
//                              .trusted_authorities = {authority_kid},
//                              .state_path = dir / "policy-registry.json",
//                              .trusted_policy_issuers = {"urn:person:space-owner"}});
//   auto in_force = source.in_force();   // re-reads the file when it changed
//   in_force.engine->evaluate(request, utc_now());
//
// A file that cannot be used (older than the newest version seen, signed
// by an untrusted authority, tampered with, outside its window, not JSON)
// is refused with one notice line and changes nothing; the file is looked
// at again once it changes.
//
// Thread-safety: every member may be called from any number of threads at
// once. One reload runs at a time; a caller that finds the file due for a
// look while another caller reloads it waits for that reload, so no
// decision is made with an engine the file has already replaced.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "quorvanta/core/document.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/time.h"
#include "quorvanta/distribution/policy_registry.h"
#include "quorvanta/policy/engine.h"

namespace quorvanta {

// The gate has no policy it may decide by. Not an input error: the HTTP
// interface answers it 503 {"error": "no current policy"}.
class PolicyUnavailable : public std::runtime_error {
 public:
  PolicyUnavailable() : std::runtime_error("no current policy") {}
};

struct PolicyBundleSourceOptions {
  // The signed bundle envelope to read (JSON).
  std::filesystem::path bundle_path;
  // The policy the bundle must be a version of.
  std::string policy_id;
  // The authorities whose bundles are accepted; an empty set accepts none.
  TrustedSet trusted_authorities;
  // Where the registry state is kept (written durably after each change);
  // empty: nowhere.
  std::filesystem::path state_path = {};
  // The trusted policy issuers of every engine built from a bundle.
  TrustedSet trusted_policy_issuers = {};
  // How often the file is looked at, at most.
  std::chrono::milliseconds check_interval = std::chrono::seconds(1);
  // The clock of windows and verification; empty: utc_now.
  Clock clock = nullptr;
};

class PolicyBundleSource {
 public:
  // Loads the registry state when its file exists (InvalidInput when it
  // cannot be read back) and reads the bundle file. NotFound when the
  // bundle file is missing, InvalidInput when it is not a regular file, and
  // InvalidInput naming the file and the reason when it is refused while
  // the registry holds no version of the policy at all (a gate with nothing
  // to start from). A bundle refused while an earlier version is held only
  // gives a notice.
  explicit PolicyBundleSource(PolicyBundleSourceOptions options);
  PolicyBundleSource(const PolicyBundleSource&) = delete;
  PolicyBundleSource& operator=(const PolicyBundleSource&) = delete;

  struct InForce {
    std::shared_ptr<const PolicyEngine> engine;
    // The registry's payload of the version in force.
    std::shared_ptr<const Object> payload;
  };

  // The current version and its engine, after looking at the file when it
  // is due. PolicyUnavailable when the registry has no current version.
  InForce in_force();
  // Looks at the file now (whether it changed or not) and re-saves an
  // unsaved registry state.
  void reload();
  // {policy_id, version, bundle_id, not_after} of the current version, or
  // null; does not look at the file.
  Value describe() const;
  // The digest of the engine in force, or empty; does not look at the file.
  std::string policy_digest_in_force() const;

  const std::filesystem::path& bundle_path() const { return options_.bundle_path; }

 private:
  struct FileState {
    std::int64_t mtime_ns;
    std::int64_t size;
    std::uint64_t inode;
    friend bool operator==(const FileState&, const FileState&) = default;
  };

  Instant now() const { return read_clock(options_.clock); }
  // Requires reload_mutex_. Reads and activates the file when it changed
  // (or `force`). Returns the refusal, if any; `notice` writes it.
  std::optional<std::string> look_at_file(bool force, bool notice);
  // Requires reload_mutex_. Activates the bundle text; the refusal reason
  // when it is not taken.
  std::optional<std::string> activate_text(const std::string& text);
  // Requires reload_mutex_. Writes the registry state when it is unsaved.
  void save_state();
  std::shared_ptr<const PolicyEngine> build_engine(const Object& payload) const;
  std::shared_ptr<const PolicyEngine> build_engine(std::vector<PolicyRule> rules) const;
  // The current payload under state_mutex_.
  std::shared_ptr<const Object> current_locked(Instant at) const;

  PolicyBundleSourceOptions options_;

  // One reload (read, verify, build, save) at a time.
  std::mutex reload_mutex_;
  std::atomic<std::int64_t> next_look_ns_{0};
  std::optional<FileState> file_state_;
  bool unsaved_ = false;

  // Guards the registry and the engines.
  mutable std::mutex state_mutex_;
  PolicyRegistry registry_;
  // Engines by version, built once each (the one in force and newer ones
  // already activated).
  std::map<std::int64_t, std::shared_ptr<const PolicyEngine>> engines_;
  std::shared_ptr<const PolicyEngine> last_in_force_;
};

}  // namespace quorvanta
