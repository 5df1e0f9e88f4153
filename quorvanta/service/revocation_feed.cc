/*
 * Keeps an in-memory revocation list in step with a directory of signed JSON bundles, applying
 * them only as an unbroken chain in which each bundle carries the next version and names the
 * digest of the bundle before it. Construction checks the directory, restores any saved state
 * (applied versions, digests and the list), then looks at the directory once and saves. look scans
 * the bundle files, re-reading only those whose stamp changed, and passes the result to apply,
 * which extends the chain and logs why other files wait. refresh rate-limits looks with a
 * monotonic deadline, reload forces one, and all of them share one mutex with describe.
 */
#include "quorvanta/service/revocation_feed.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/text.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/revocation_bundle.h"
#include "quorvanta/service/http_log.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

// Accepts only non-hidden names with something before ".json": "a.json" passes, while ".json" and
// ".a.json" do not.
bool is_bundle_name(const std::string& name) {
  return name.size() > 5 && name.ends_with(".json") && !name.starts_with(".");
}

}  // namespace

// Throws NotFound or InvalidInput for a bad directory; any problem with the state file surfaces as
// InvalidInput prefixed with the state path.
RevocationFeed::RevocationFeed(RevocationFeedOptions options) : options_(std::move(options)) {
  const fs::path& dir = options_.directory;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    throw NotFound("revocations directory does not exist: " + dir.string());
  }
  if (!S_ISDIR(st.st_mode)) {
    throw InvalidInput("revocations directory is not a directory: " + dir.string());
  }
  const fs::path& state = options_.state_path;
  // lstat only tests that the state file exists; with no file, the feed starts at version 0 with
  // an empty chain.
  if (!state.empty() && ::lstat(state.c_str(), &st) == 0) {
    const std::string text = read_regular_file(state, "revocation state");
    const auto bad = [&](std::string_view why) {
      return InvalidInput(state.string() + ": " + std::string(why));
    };
    if (!is_valid_utf8(text)) throw bad("not valid UTF-8");
    try {
      const Value saved = parse_json(text);
      const Object& o = doc::require_object(saved, "the state must be an object");
      if (!doc::is_text_equal(find_member(o, "type"), kRevocationFeedStateType))
        throw bad("wrong revocation state type");
      if (!doc::is_text_equal(find_member(o, "schema_version"), kRevocationFeedStateVersion))
        throw bad("unsupported revocation state version");
      const Value* applied = find_member(o, "applied");
      if (applied == nullptr || !applied->is_array()) throw bad("applied must be an array");
      for (const Value& a : applied->as_array()) {
        // Saved entries must run 1, 2, 3 in order: the entry at index 2 must have version 3, or
        // loading fails.
        const auto version = doc::integer_in(find_member(a, "version"), 1, INT64_MAX);
        const Value* digest = find_member(a, "bundle_digest");
        if (!version || !doc::is_digest_text(digest) ||
            *version != static_cast<std::int64_t>(applied_.size()) + 1)
          throw bad("applied bundles must be versions 1, 2, ... with their digests");
        applied_.emplace_back(*version, std::string(text_view(*digest)));
        applied_digests_.insert(applied_.back().second);
      }
      if (!applied_.empty()) {
        applied_version_ = applied_.back().first;
        applied_digest_ = applied_.back().second;
      }
      // The top-level version must equal the last applied version, or be absent or null when
      // nothing was applied.
      if (!doc::is_integer_in(find_member(o, "version"), applied_version_, applied_version_) &&
          !(applied_.empty() && doc::absent_or_null(find_member(o, "version"))))
        throw bad("version does not match the applied bundles");
      const Value* revocations = find_member(o, "revocations");
      if (revocations == nullptr) throw bad("revocations are missing");
      *list_ = RevocationList::from_dict(*revocations);
    } catch (const InvalidInput&) {
      throw;
    } catch (const Error& e) {
      throw bad(e.what());
    }
  }
  std::lock_guard lock(mutex_);
  // Forced, so every bundle is read fresh; save_state(true) makes a failed write fatal here, while
  // later saves only log.
  look(true);
  save_state(true);
  // The first periodic look falls due one check_interval after construction.
  next_look_ns_.store(monotonic_ns() + std::chrono::nanoseconds(options_.check_interval).count(),
                      std::memory_order_release);
}

// Catches every Error and records its message in refusal, so one bad file never stops the scan;
// the digest is taken over the payload object only.
RevocationFeed::Known RevocationFeed::read_file(const fs::path& path, FileState stamp) const {
  Known k;
  k.stamp = stamp;
  try {
    const std::string text = read_regular_file(path, "revocation bundle");
    if (!is_valid_utf8(text)) throw InvalidInput("not valid UTF-8");
    Value envelope;
    try {
      envelope = parse_json(text);
    } catch (const InvalidInput& e) {
      throw InvalidInput("not valid JSON: " + std::string(e.what()));
    }
    VerifiedRevocationBundle verified = verify_revocation_bundle_contents(
        envelope, {.trusted_authorities = options_.trusted_authorities});
    k.bundle = Bundle{.version = verified.version,
                      .digest = bundle_digest(envelope.at("payload").as_object()),
                      .previous = std::move(verified.previous_bundle_digest),
                      .bundle_id = std::move(verified.bundle_id),
                      .entries = verified.revocations.entries()};
  } catch (const Error& e) {
    k.refusal = e.what();
  }
  return k;
}

void RevocationFeed::look(bool force) {
  std::map<std::string, Known> seen;
  std::error_code ec;
  fs::directory_iterator it(options_.directory, ec);
  // increment(ec) ends the loop at the first error, which is handled below.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_bundle_name(name)) continue;
    struct stat st {};
    // A file that vanishes between listing and stat is skipped and so drops out of files_.
    if (::stat(it->path().c_str(), &st) != 0) continue;
    // The stamp is mtime in nanoseconds, size and inode; a change in any of them causes a re-read.
    const FileState stamp{
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
        static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
    auto known = files_.find(name);
    if (!force && known != files_.end() && known->second.stamp == stamp) {
      // Moving the old entry keeps its noticed reason, so an unchanged refused file is not logged
      // again.
      seen.emplace(name, std::move(known->second));
    } else {
      seen.emplace(name, read_file(it->path(), stamp));
    }
  }
  // On error files_ is left as it was and apply is skipped; the notice is logged once until the
  // directory can be read again.
  if (ec) {
    // Nothing is forgotten while the directory cannot be read.
    if (!directory_noticed_)
      log_notice("cannot read revocations directory " + options_.directory.string() + ": " +
                 ec.message());
    directory_noticed_ = true;
    return;
  }
  directory_noticed_ = false;
  files_ = std::move(seen);
  apply();
}

void RevocationFeed::apply() {
  // Version after version, each linked to the one before (the first to
  // none); several candidates for one version: the first by file name.
  for (bool progress = true; progress;) {
    progress = false;
    for (auto& [name, k] : files_) {
      if (!k.bundle || k.bundle->version != applied_version_ + 1 ||
          k.bundle->previous != applied_digest_)
        continue;
      Bundle& b = *k.bundle;
      // Batches are added by bundle_id; the entries are then dropped because an applied bundle is
      // never applied again.
      list_->add_batch_if_absent(b.bundle_id, b.entries);
      b.entries = {};
      applied_version_ = b.version;
      applied_digest_ = b.digest;
      applied_.emplace_back(b.version, b.digest);
      applied_digests_.insert(b.digest);
      unsaved_ = true;
      progress = true;
      break;
    }
  }
  // Saved before logging; a failure here only logs and leaves unsaved_ set.
  save_state(false);
  for (auto& [name, k] : files_) {
    std::string why;
    if (!k.bundle) {
      why = k.refusal;
    } else if (applied_digests_.contains(k.bundle->digest)) {
      continue;
    } else if (k.bundle->version <= applied_version_) {
      why = "version " + std::to_string(k.bundle->version) + " is not newer than the applied " +
            "version " + std::to_string(applied_version_);
    } else if (k.bundle->version == applied_version_ + 1) {
      why = "previous bundle digest does not match the expected chain";
    } else {
      why = "version gap: version " + std::to_string(k.bundle->version) + " waits for version " +
            std::to_string(applied_version_ + 1);
    }
    // A reason already logged for this file is not logged again.
    if (why == k.noticed) continue;
    log_notice("revocation bundle " + (options_.directory / name).string() +
               " not applied: " + why);
    k.noticed = std::move(why);
  }
}

void RevocationFeed::save_state(bool throw_on_failure) {
  // Writes nothing when nothing changed or no state path is configured.
  if (!unsaved_ || options_.state_path.empty()) return;
  Array applied;
  applied.reserve(applied_.size());
  for (const auto& [version, digest] : applied_) {
    Object a;
    a["version"] = version;
    a["bundle_digest"] = digest;
    applied.emplace_back(std::move(a));
  }
  Object state;
  state["type"] = kRevocationFeedStateType;
  state["schema_version"] = kRevocationFeedStateVersion;
  // Version 0 means nothing applied and is written as null, which the loader accepts only with an
  // empty applied array.
  state["version"] = applied_version_ == 0 ? Value(nullptr) : Value(applied_version_);
  state["bundle_digest"] = applied_digest_ ? Value(*applied_digest_) : Value(nullptr);
  state["applied"] = std::move(applied);
  state["revocations"] = list_->to_dict();
  try {
    // unsaved_ is cleared only after a successful write.
    write_file_durably(options_.state_path, to_compact_json(Value(std::move(state))));
    unsaved_ = false;
  } catch (const std::exception& e) {
    if (throw_on_failure) throw;
    // The revocations stay in force; saving is tried again at the next look.
    log_notice("cannot save " + options_.state_path.string() + ": " + e.what());
  }
}

void RevocationFeed::refresh() {
  // Lock-free fast path; the acquire load pairs with the release stores of the deadline.
  if (monotonic_ns() < next_look_ns_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  // Another caller may have looked while this one waited.
  if (monotonic_ns() < next_look_ns_.load(std::memory_order_relaxed)) return;
  look(false);
  next_look_ns_.store(monotonic_ns() + std::chrono::nanoseconds(options_.check_interval).count(),
                      std::memory_order_release);
}

// Unlike refresh, ignores the deadline and re-reads every file even when its stamp is unchanged.
void RevocationFeed::reload() {
  std::lock_guard lock(mutex_);
  look(true);
  next_look_ns_.store(monotonic_ns() + std::chrono::nanoseconds(options_.check_interval).count(),
                      std::memory_order_release);
}

// Taken under the lock so version, digest and count agree; version and digest are null before the
// first bundle.
Object RevocationFeed::describe() const {
  Object out;
  std::lock_guard lock(mutex_);
  out["version"] = applied_version_ == 0 ? Value(nullptr) : Value(applied_version_);
  out["bundle_digest"] = applied_digest_ ? Value(*applied_digest_) : Value(nullptr);
  out["entries"] = static_cast<std::int64_t>(list_->size());
  return out;
}

}  // namespace quorvanta
