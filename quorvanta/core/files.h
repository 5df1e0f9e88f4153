// Files: reading a file whole (as bytes or as UTF-8 text), the durable
// write (temporary sibling, flush, atomic rename, flush of the directory),
// so a file is always either its old or its new content, also after a
// crash, the plain write for scratch files, and temporary directories.
//
// Thread-safety: the functions hold no state; two writers of the same path
// at once must be serialised by their caller (they share the temporary
// sibling). Each TemporaryDirectory is a directory of its own.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvanta {

// The whole file as bytes. NotFound "cannot read <path>" when it cannot be
// opened or read.
std::string read_file_bytes(const std::filesystem::path& path);

// The whole file as UTF-8 text: as read_file_bytes, then InvalidInput
// "<what> is not valid UTF-8" (`what` defaults to the path) when the bytes
// are not well-formed UTF-8.
std::string read_utf8_file(const std::filesystem::path& path, std::string_view what = {});

// `path` with its extension replaced by ".tmp": the sibling a durable write
// goes through.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

struct DurableWriteOptions {
  // Permission bits of a newly created file (0600 for secrets).
  unsigned mode = 0644;
  // The temporary file; empty means temporary_sibling(path).
  std::filesystem::path temporary = {};
};

// Writes the concatenated parts to the temporary file, flushes it to disk,
// renames it over `path` and flushes the directory. std::system_error
// naming the temporary file on failure; `path` is then left untouched and
// the temporary file removed.
void write_file_durably(const std::filesystem::path& path,
                        std::initializer_list<std::string_view> parts,
                        const DurableWriteOptions& options = {});
inline void write_file_durably(const std::filesystem::path& path, std::string_view text,
                               const DurableWriteOptions& options = {}) {
  write_file_durably(path, {text}, options);
}

// Writes `text` to `path` (created with `mode`, or truncated), without
// flushing it to disk: for scratch files that need not survive a crash.
// std::system_error naming the path on failure.
void write_file(const std::filesystem::path& path, std::string_view text, unsigned mode = 0644);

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
