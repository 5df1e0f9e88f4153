// Files: reading a file whole (as bytes, as UTF-8 text, as JSON, or only
// when it is a regular file), the durable write (a temporary file in the
// same directory, flushed, atomically renamed over the target, then the
// directory flushed), so a file is always either its old or its new
// content, also after a crash, the new private file (a secret written
// once), the plain write for scratch files, and temporary directories.
//
// Temporary files of durable writes get a name of their own in the
// target's directory (".<name>.<random>.tmp", created exclusively, never
// following a link), so they never coincide with the target or with any
// other file, and two writes of different targets never share one.
//
// Thread-safety: the functions hold no state. Concurrent durable writes of
// the same target each go through a temporary file of their own; the last
// rename wins. A fixed temporary file (DurableWriteOptions::temporary) must
// have one writer at a time. Each TemporaryDirectory is a directory of its
// own.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "quorvanta/core/json.h"

namespace quorvanta {

// The whole file as bytes. NotFound "cannot read <path>: <the system's
// reason>" when it cannot be opened or read ("No such file or directory",
// "Permission denied", "Is a directory").
std::string read_file_bytes(const std::filesystem::path& path);

// The whole file as UTF-8 text: as read_file_bytes, then InvalidInput
// "<what> is not valid UTF-8" (`what` defaults to the path) when the bytes
// are not well-formed UTF-8.
std::string read_utf8_file(const std::filesystem::path& path, std::string_view what = {});

// The file read as read_utf8_file and parsed as one JSON document (the
// parser's InvalidInput when it is not).
Value read_json_file(const std::filesystem::path& path, std::string_view what = {});

// The whole content of a file that must be a regular file, for inputs an
// operator names (configuration, keys, logs). Opening never blocks and the
// kind is checked on the opened file, so a FIFO, socket or device is
// refused at once and a file swapped in between cannot slip through:
// InvalidInput "<name> is not a regular file: <path>"; NotFound "cannot
// read <path>: <the system's reason>" when it cannot be opened or read.
std::string read_regular_file(const std::filesystem::path& path, std::string_view name);

struct RegularFileOptions {
  // A secret (a private key, a token table): refused with InvalidInput
  // "<name> may be accessed by group or others (mode 0640); restrict it to
  // its owner with: chmod 600 <path>" when the opened file has any group or
  // other permission bit.
  bool owner_only = false;
};
std::string read_regular_file(const std::filesystem::path& path, std::string_view name,
                              const RegularFileOptions& options);

// `path` with its extension replaced by ".tmp" ("<path>.tmp" when `path`
// already ends in ".tmp"): the fixed temporary file of a file that has one
// writer at a time (the receipt log, under its directory's lock).
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

struct DurableWriteOptions {
  // Permission bits of the new file (0600 for secrets), before the umask.
  unsigned mode = 0644;
  // A fixed temporary file (it must not be `path`): whatever is there is
  // removed first and the file created anew (O_EXCL, never through a link),
  // so a stale or planted one is replaced, never written through; empty: a
  // unique one in the target's directory.
  std::filesystem::path temporary = {};
};

// A durable write in two steps. The constructor writes the concatenated
// parts to the temporary file and flushes it to disk; commit() renames it
// over the target and flushes the directory. An object destroyed without a
// commit removes its temporary file and leaves the target untouched, so a
// program can stage its output file, write its report, and commit only
// once the report is out. std::system_error on failure, with the system's
// reason: "cannot write <path>" (also "cannot flush" or "cannot close"),
// named by the target, whose temporary file's name means nothing to the
// reader; only a fixed temporary file that cannot be created is named
// itself. The temporary file is then removed.
class StagedFile {
 public:
  StagedFile(const std::filesystem::path& path, std::initializer_list<std::string_view> parts,
             const DurableWriteOptions& options = {});
  StagedFile(const std::filesystem::path& path, std::string_view text,
             const DurableWriteOptions& options = {})
      : StagedFile(path, {text}, options) {}
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Replaces the target. At most once.
  void commit();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& temporary() const { return temporary_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path temporary_;
  bool pending_ = true;
};

// StagedFile(path, parts, options).commit(): `path` is then the new
// content, or (on std::system_error) still the old one.
void write_file_durably(const std::filesystem::path& path,
                        std::initializer_list<std::string_view> parts,
                        const DurableWriteOptions& options = {});
inline void write_file_durably(const std::filesystem::path& path, std::string_view text,
                               const DurableWriteOptions& options = {}) {
  write_file_durably(path, {text}, options);
}

// Creates `path` owner-only (0600 from the first byte, never through a
// link) holding `bytes`, flushed to disk with its directory: a secret
// written once. The bytes go to a temporary file beside it that is then
// hard-linked to `path`, so the file appears complete or not at all, also
// after a crash (where the file system has no hard links, `path` is
// created with O_EXCL and written in place). False, with nothing written,
// when something already exists at `path`. std::system_error "cannot
// create <path>" or "cannot write <path>" on failure; nothing is left
// behind.
bool write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `text` to `path` (created with `mode`, or truncated), without
// flushing it to disk: for scratch files that need not survive a crash.
// std::system_error naming the path on failure.
void write_file(const std::filesystem::path& path, std::string_view text, unsigned mode = 0644);

// Creates the directory `path` and any missing parents; an existing
// directory is fine. std::system_error "cannot create <path>" with the
// system's reason ("Not a directory", "Permission denied", "File exists").
void make_directories(const std::filesystem::path& path);

// A new, empty directory under the system's temporary folder (owner-only
// access), named `prefix` and six random characters, and removed with
// everything in it when the object goes. std::system_error when it cannot
// be made.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(std::string_view prefix = "quorvanta-");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvanta
