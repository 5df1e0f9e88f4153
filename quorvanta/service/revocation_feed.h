// Signed revocation bundles dropped into a directory, applied to the
// gate's revocation list in their chain's order.
//
//   RevocationFeed feed({.directory = dir / "revocations",
//                        .trusted_authorities = {authority_kid},
//                        .state_path = dir / "revocation-state.json"});
//   ActionGate gate({.trusted_issuers = {...}, .revocation_list = feed.list()});
//   feed.refresh();   // before each check: looks at the directory when due
//
// Every `*.json` file is verified against the trusted authorities. Verified
// bundles are applied one version after the other, starting at version 1,
// each only when it links to the digest of the one applied before it; a
// file that is refused (signature, authority, identifier, entries), breaks
// the chain or leaves a gap is not applied and gets one notice line naming
// the file and the reason, and the versions after it wait. What has been
// applied (the last version and digest, the digests applied so far and the
// whole list) is saved durably after each change, so a restart neither
// forgets a revocation nor applies a bundle out of order.
//
// Thread-safety: every member may be called from any number of threads at
// once. One look at the directory runs at a time, and a caller that finds
// a look due while another one runs waits for it. The list guards itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvanta/core/document.h"
#include "quorvanta/core/json.h"
#include "quorvanta/enforcement/revocation.h"

namespace quorvanta {

inline constexpr std::string_view kRevocationFeedStateType = "quorvanta:RevocationFeedState";
inline constexpr std::string_view kRevocationFeedStateVersion = "0.1";

struct RevocationFeedOptions {
  // The directory of signed revocation bundle files.
  std::filesystem::path directory;
  // The authorities whose bundles are applied; an empty set applies none.
  TrustedSet trusted_authorities;
  // Where the applied state is kept; empty: nowhere.
  std::filesystem::path state_path = {};
  // How often the directory is looked at, at most.
  std::chrono::milliseconds check_interval = std::chrono::seconds(1);
};

class RevocationFeed {
 public:
  // Loads the saved state when its file exists and applies what the
  // directory holds. NotFound when the directory does not exist,
  // InvalidInput when it is no directory or the saved state cannot be read
  // back. Refused files only give notices.
  explicit RevocationFeed(RevocationFeedOptions options);
  RevocationFeed(const RevocationFeed&) = delete;
  RevocationFeed& operator=(const RevocationFeed&) = delete;

  // The list the bundles are applied to, for the gates that read it.
  const std::shared_ptr<RevocationList>& list() const { return list_; }

  // Looks at the directory when the last look is older than the interval.
  void refresh();
  // Looks now and reads every file again, also the ones already judged.
  void reload();

  // {version, bundle_digest, entries}: the last bundle applied (both null
  // before the first) and the number of revoked ids.
  Object describe() const;

 private:
  struct FileState {
    std::int64_t mtime_ns;
    std::int64_t size;
    std::uint64_t inode;
    friend bool operator==(const FileState&, const FileState&) = default;
  };
  struct Bundle {
    std::int64_t version;
    std::string digest;
    std::optional<std::string> previous;
    std::string bundle_id;
    // Dropped once applied.
    std::vector<RevocationEntry> entries;
  };
  struct Known {
    FileState stamp{};
    // Empty when the file was refused; `refusal` says why.
    std::optional<Bundle> bundle;
    std::string refusal;
    // The reason last written as a notice for this file.
    std::string noticed;
  };

  // Require mutex_.
  void look(bool force);
  void apply();
  void save_state(bool throw_on_failure);
  Known read_file(const std::filesystem::path& path, FileState stamp) const;

  RevocationFeedOptions options_;
  std::shared_ptr<RevocationList> list_ = std::make_shared<RevocationList>();
  std::atomic<std::int64_t> next_look_ns_{0};

  mutable std::mutex mutex_;
  std::map<std::string, Known> files_;  // by file name
  std::int64_t applied_version_ = 0;
  std::optional<std::string> applied_digest_;
  // Every bundle applied, in order: {version, bundle_digest}.
  std::vector<std::pair<std::int64_t, std::string>> applied_;
  std::set<std::string, std::less<>> applied_digests_;
  bool unsaved_ = false;
  bool directory_noticed_ = false;
};

}  // namespace quorvanta
