/*
 * Keeps an executor's receipt chain on disk in one of two forms and reads it back at start-up.
 * FileReceiptStore holds the whole chain as one JSON array, mirrored in serialized_ so that each
 * append rewrites the file from memory. JournalReceiptStore appends one compact JSON object per
 * line and syncs after each batch. Its load must run first: it imports an older receipt-log file,
 * passes every line through the ReceiptChainVerifier, cuts a torn last line and builds offsets_.
 * offsets_ holds each receipt's starting byte, which read uses to pread ranges under index_mutex_.
 * read_receipt_journal is the line reader shared with the export code.
 */
#include "quorvanta/service/receipt_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/text.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/replay_store.h"
#include "quorvanta/service/deployment.h"
#include "quorvanta/service/http_log.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

// The receipt-log file's content, or nullopt when there is none. A file
// that exists but cannot be read stops start-up: starting empty would
// replace it at the first receipt.
std::optional<std::string> read_receipt_log(const fs::path& path) {
  struct stat st {};
  // lstat, not stat: a dangling symlink counts as present, so only a path that is truly absent
  // returns nullopt.
  if (::lstat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return std::nullopt;
    throw StartUpError("receipt log: cannot read " + path.string() + ": " + std::strerror(e));
  }
  try {
    return read_regular_file(path, "the receipt log");
  } catch (const InvalidInput& e) {
    throw StartUpError(std::string(e.what()) + " (it is left as it is)");
  } catch (const NotFound& e) {
    throw StartUpError("receipt log: " + std::string(e.what()) + " (it is left as it is)");
  }
}

// Copies an unusable receipt-log file to "<name>.unreadable-<micros>".
void keep_unreadable_log(const fs::path& path) {
  fs::path aside = path;
  // The microsecond suffix keeps successive copies apart. skip_existing and the ignored error_code
  // mean a failed copy never stops start-up.
  aside += ".unreadable-" + std::to_string(utc_now().micros());
  std::error_code ec;
  fs::copy_file(path, aside, fs::copy_options::skip_existing, ec);
}

void sync_directory(const fs::path& dir) {
  // Makes a newly created file's directory entry durable. This is best effort: a directory that
  // cannot be opened, or a failed fsync, is ignored.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

StorageError journal_error(const fs::path& path, std::string_view what, int err) {
  return StorageError(
      "receipt journal " + path.string() + ": " + std::string(what) + ": " + std::strerror(err), 0);
}

// True when the last of the file's `size` bytes is not a line feed.
bool ends_without_line_feed(const fs::path& path, std::int64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char last = '\n';
  // Reads only the final byte. The caller checks size > 0 first, since size 0 would give offset
  // -1. A failed open or read reports false, so no line feed is added.
  ssize_t n = ::pread(fd, &last, 1, size - 1);
  ::close(fd);
  return n == 1 && last != '\n';
}

}  // namespace

// Builds "[a, b]" with ", " between entries, each written by to_line_json(..., false); an empty
// Array gives "[]". FileReceiptStore writes "[" + serialized_ + "]" in the same form, so exports
// match the file byte for byte.
std::string receipt_log_text(const Array& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += to_line_json(entries[i], false);
  }
  out += "]";
  return out;
}

Array ReceiptStore::read(std::size_t, std::size_t) {
  throw std::logic_error("this receipt store does not read receipts back");
}

// ---------------------------------------------------------------------------
// The receipt-log file

LoadedReceiptChain FileReceiptStore::load(ReceiptChainVerifier&) {
  LoadedReceiptChain out;
  std::optional<std::string> text = read_receipt_log(path_);
  // No file means an empty chain with count 0.
  if (!text) return out;
  if (!is_valid_utf8(*text)) throw InvalidInput("receipt log is not valid UTF-8");
  try {
    Value v = parse_json(*text);
    if (v.is_array()) {
      out.entries = std::move(v.as_array());
      out.count = out.entries.size();
      // serialized_ is rebuilt from the parsed entries, so later appends continue in the "a, b"
      // form whatever whitespace the file had.
      for (std::size_t i = 0; i < out.entries.size(); ++i) {
        if (i > 0) serialized_ += ", ";
        serialized_ += to_line_json(out.entries[i], false);
      }
      return out;
    }
  } catch (const InvalidInput&) {
    // A parse failure leaves no partial text behind. The next append therefore writes a chain
    // holding only the new receipts.
    serialized_.clear();
  }
  // Content that is not a chain is never used, but it is kept aside before
  // the first append replaces the file: it may be evidence.
  keep_unreadable_log(path_);
  return out;
}

void FileReceiptStore::append(std::span<const Value> added, std::size_t) {
  // Remembers the length so that a failure restores serialized_ to what the file holds. Example:
  // "A" (size 1) grows to "A, B"; if the write fails, resize(1) gives back "A".
  const std::size_t kept = serialized_.size();
  try {
    for (const Value& entry : added) {
      if (!serialized_.empty()) serialized_ += ", ";
      serialized_ += to_line_json(entry, false);
    }
    fs::create_directories(path_.parent_path());
    // One serving process per directory (its lock): the fixed temporary
    // file has one writer.
    write_file_durably(path_, {"[", serialized_, "]"}, {.temporary = temporary_sibling(path_)});
  } catch (...) {
    serialized_.resize(kept);
    throw;
  }
}

// ---------------------------------------------------------------------------
// The journal

std::int64_t read_receipt_journal(const fs::path& path,
                                  const std::function<void(JournalLine&&)>& each,
                                  std::int64_t& torn) {
  // Reset so that callers see 0 unless the bytes after the last line feed fail to parse.
  torn = 0;
  // O_NONBLOCK keeps open from hanging on a FIFO. The fstat check below then rejects anything that
  // is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    throw StartUpError("receipt journal: cannot read " + path.string() + ": " +
                       std::strerror(errno));
  }
  // Closes fd on every exit, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw StartUpError("receipt journal is not a regular file: " + path.string());

  auto fail = [&](std::size_t line, const std::string& why) {
    return StartUpError("receipt journal " + path.string() + " line " + std::to_string(line) +
                        ": " + why + " (it is left as it is)");
  };
  // Invalid UTF-8 throws at once. JSON that does not parse, or is not an object, returns nullopt
  // so the caller can decide: that is fatal for a complete line, but only a torn tail for the last
  // one.
  auto parse_line = [&](std::string_view text, std::size_t number) -> std::optional<Value> {
    if (!is_valid_utf8(text)) throw fail(number, "not valid UTF-8");
    Value v;
    try {
      v = parse_json(text);
    } catch (const InvalidInput&) {
      return std::nullopt;
    }
    if (!v.is_object()) return std::nullopt;
    return v;
  };

  // A line may span several 1 MiB reads, so its bytes gather here until a line feed arrives.
  std::string pending;  // the bytes of the line being read
  std::int64_t complete = 0;
  std::size_t number = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StartUpError("receipt journal: cannot read " + path.string() + ": " +
                         std::strerror(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, lf));
      chunk.remove_prefix(lf + 1);
      ++number;
      std::optional<Value> entry = parse_line(pending, number);
      if (!entry) throw fail(number, "not a JSON object");
      // offset is where this line starts; complete counts bytes through its line feed. Example:
      // lines of 10 and 20 bytes give offsets 0 and 11, and complete becomes 32.
      const std::int64_t offset = complete;
      complete += static_cast<std::int64_t>(pending.size()) + 1;
      each(JournalLine{number, std::move(*entry), offset});
      pending.clear();
    }
  }
  // Bytes after the last line feed form a valid object whose line feed was never written, or else
  // a torn write. A torn write, even invalid UTF-8, is reported through torn and left out of
  // complete.
  if (!pending.empty()) {
    ++number;
    std::optional<Value> entry;
    try {
      entry = parse_line(pending, number);
    } catch (const StartUpError&) {
      entry.reset();
    }
    if (!entry) {
      torn = static_cast<std::int64_t>(pending.size());
    } else {
      const std::int64_t offset = complete;
      complete += static_cast<std::int64_t>(pending.size());
      each(JournalLine{number, std::move(*entry), offset});
    }
  }
  // The byte length of the valid prefix, which load truncates to.
  return complete;
}

JournalReceiptStore::JournalReceiptStore(fs::path path, JournalReceiptStoreOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

JournalReceiptStore::~JournalReceiptStore() {
  if (fd_ >= 0) ::close(fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
}

LoadedReceiptChain JournalReceiptStore::load(ReceiptChainVerifier& verifier) {
  auto notice = [this](std::string_view text) {
    if (options_.notice)
      options_.notice(text);
    else
      log_notice(text);
  };
  std::error_code ec;
  // symlink_status treats a dangling symlink as existing. No import is then written, and the
  // O_NOFOLLOW open below fails on the link.
  const bool exists = fs::symlink_status(path_, ec).type() != fs::file_type::not_found;

  // The receipt-log file's chain: imported into a new journal, or checked
  // to be the start of an existing one.
  Array imported;
  bool have_file = false;
  if (options_.import_from) {
    std::optional<std::string> text = read_receipt_log(*options_.import_from);
    if (text) {
      have_file = true;
      const std::string where = "cannot take over the receipt log " +
                                options_.import_from->string() + " into the journal: ";
      if (!is_valid_utf8(*text)) throw StartUpError(where + "it is not valid UTF-8");
      Value v;
      try {
        v = parse_json(*text);
      } catch (const InvalidInput& e) {
        throw StartUpError(where + e.what());
      }
      if (!v.is_array()) throw StartUpError(where + "it is not a JSON array");
      imported = std::move(v.as_array());
    }
  }
  // Only a journal that does not exist yet is seeded from the file, written in one step through a
  // temporary sibling. An empty imported chain writes nothing; O_CREAT below makes an empty
  // journal.
  if (!exists) {
    fs::create_directories(path_.parent_path());
    if (have_file && !imported.empty()) {
      std::string lines;
      for (const Value& e : imported) {
        lines += to_compact_json(e);
        lines += '\n';
      }
      write_file_durably(path_, lines, {.temporary = temporary_sibling(path_)});
    }
  }

  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    throw StartUpError("receipt journal: cannot open " + path_.string() + ": " +
                       std::strerror(errno));
  }
  if (!exists) sync_directory(path_.parent_path());

  LoadedReceiptChain out;
  out.verified = true;
  std::int64_t torn = 0;
  const std::size_t file_count = imported.size();
  std::string file_last =
      have_file && file_count > 0 ? to_compact_json(imported.back()) : std::string();
  imported.clear();
  bool file_matches = !have_file || file_count == 0;
  std::deque<Value> newest;
  std::int64_t complete = read_receipt_journal(
      path_,
      [&](JournalLine&& line) {
        // Each line must extend the chain verified so far. A line that does not stops start-up
        // without the file being changed.
        if (!verifier.add(line.entry)) {
          throw StartUpError("receipt journal " + path_.string() + " line " +
                             std::to_string(line.number) +
                             ": not the next receipt of this executor's chain (it does not "
                             "verify; it is left as it is)");
        }
        if (line.number == file_count && !file_matches)
          file_matches = to_compact_json(line.entry) == file_last;
        offsets_.push_back(static_cast<std::uint64_t>(line.offset));
        newest.push_back(std::move(line.entry));
        // Only the newest kNewestReceiptsHeld entries stay in memory. offsets_ keeps every line,
        // so older ones can still be read back.
        if (newest.size() > kNewestReceiptsHeld) newest.pop_front();
      },
      torn);
  out.count = offsets_.size();
  out.entries.reserve(newest.size());
  for (Value& e : newest) out.entries.push_back(std::move(e));
  // A journal shorter than the file never reaches line file_count, so file_matches stays false and
  // start-up stops.
  if (!file_matches) {
    throw StartUpError("the receipt log " + options_.import_from->string() +
                       " holds receipts that the receipt journal " + path_.string() +
                       " lacks; move one of them away after checking which chain is right");
  }
  if (torn > 0) {
    // Cutting at complete removes the torn bytes. fdatasync makes the cut durable before anything
    // is appended after it.
    if (::ftruncate(fd_, complete) != 0 || ::fdatasync(fd_) != 0) {
      throw StartUpError("receipt journal: cannot cut the torn last line of " + path_.string() +
                         ": " + std::strerror(errno));
    }
    notice("receipt journal " + path_.string() + ": cut off a torn last line (" +
           std::to_string(torn) + " bytes after line " + std::to_string(out.count) +
           "): a receipt whose write was interrupted and never answered");
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw journal_error(path_, "cannot read its size", errno);
  size_ = st.st_size;
  // A size beyond the valid prefix means bytes were added after reading, and the offsets built
  // would not cover them.
  if (size_ > complete) {
    throw StartUpError("receipt journal " + path_.string() +
                       " changed while it was being read; start again");
  }
  // A final object without a line feed was counted in complete without the +1. Adding the line
  // feed makes the next append start a new line, and size_ ends one past complete.
  if (size_ > 0 && ends_without_line_feed(path_, size_)) {
    // A complete last envelope whose line feed was not written: add it.
    if (::write(fd_, "\n", 1) != 1 || ::fdatasync(fd_) != 0) {
      throw StartUpError("receipt journal: cannot end the last line of " + path_.string() + ": " +
                         std::strerror(errno));
    }
    ++size_;
  }
  // A second descriptor for reads, because fd_ is write-only.
  read_fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (read_fd_ < 0) {
    throw StartUpError("receipt journal: cannot open " + path_.string() + ": " +
                       std::strerror(errno));
  }
  offsets_.shrink_to_fit();
  stored_size_ = static_cast<std::uint64_t>(size_);
  return out;
}

void JournalReceiptStore::append(std::span<const Value> added, std::size_t position) {
  // After a write that could not be undone, the file's content is unknown, so every later append
  // is refused.
  if (broken_) {
    throw StorageError("receipt journal " + path_.string() +
                           " is in an unknown state after a failed write; restart the gate",
                       0);
  }
  if (fd_ < 0) throw StorageError("receipt journal " + path_.string() + " is not open", 0);
  if (added.empty()) return;
  {
    std::lock_guard lock(index_mutex_);
    // position must equal the number of stored receipts, so a caller working from a stale count
    // cannot append out of place.
    if (position != offsets_.size()) {
      throw StorageError("receipt journal " + path_.string() + " holds " +
                             std::to_string(offsets_.size()) + " receipts, not " +
                             std::to_string(position),
                         0);
    }
  }
  std::string lines;
  std::vector<std::uint64_t> starts;
  starts.reserve(added.size());
  for (const Value& entry : added) {
    // Starts are worked out from size_ before writing. Example: size_ 100 and lines of 40 and 50
    // JSON bytes give starts 100 and 141.
    starts.push_back(static_cast<std::uint64_t>(size_) + lines.size());
    lines += to_compact_json(entry);
    lines += '\n';
  }
  auto cut_back = [&](std::string_view what, int err) {
    // Truncating back to size_ removes a partly written batch. If that cut or its sync fails, the
    // store is marked broken.
    if (::ftruncate(fd_, size_) != 0 || ::fdatasync(fd_) != 0) broken_ = true;
    return journal_error(path_, what, err);
  };
  std::size_t done = 0;
  while (done < lines.size()) {
    ssize_t n = ::write(fd_, lines.data() + done, lines.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw cut_back("cannot append", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // before_sync runs between the write and fdatasync; syncs_ counts every sync attempt.
  if (options_.before_sync) options_.before_sync(added.size());
  ++syncs_;
  if (::fdatasync(fd_) != 0) throw cut_back("cannot sync", errno);
  // size_, offsets_ and stored_size_ change only after a sync succeeds, so read never sees
  // receipts that are not yet synced.
  size_ += static_cast<std::int64_t>(lines.size());
  // offsets_ and stored_size_ are the state shared with read, under index_mutex_.
  std::lock_guard lock(index_mutex_);
  offsets_.insert(offsets_.end(), starts.begin(), starts.end());
  stored_size_ = static_cast<std::uint64_t>(size_);
}

Array JournalReceiptStore::read(std::size_t from, std::size_t to) {
  std::uint64_t begin = 0, end = 0;
  {
    std::lock_guard lock(index_mutex_);
    // to is clamped to the count, and an empty or inverted range gives an empty Array. The byte
    // range ends at the next receipt's start, or at stored_size_. Example: offsets [0, 11, 32]
    // with stored_size_ 50 make read(1, 3) cover bytes 11 to 50.
    to = std::min(to, offsets_.size());
    if (from >= to) return {};
    begin = offsets_[from];
    end = to < offsets_.size() ? offsets_[to] : stored_size_;
  }
  auto failed = [&](const std::string& why) {
    return StorageError("receipt journal " + path_.string() + ": cannot read receipts back: " + why,
                        0);
  };
  std::string bytes(end - begin, '\0');
  std::size_t done = 0;
  // pread uses absolute offsets, so reads move no file position and can run beside appends on fd_.
  while (done < bytes.size()) {
    ssize_t n = ::pread(read_fd_, bytes.data() + done, bytes.size() - done,
                        static_cast<off_t>(begin + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the file has become shorter than what offsets_ records.
    if (n <= 0) throw failed(n < 0 ? std::strerror(errno) : "the file is shorter than its index");
    done += static_cast<std::size_t>(n);
  }
  Array out;
  out.reserve(to - from);
  std::string_view rest(bytes);
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    try {
      out.push_back(parse_json(line));
    } catch (const InvalidInput& e) {
      // The reported number is the receipt's 1-based line in the journal.
      throw failed(std::string("line ") + std::to_string(from + out.size() + 1) + ": " + e.what());
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // A count that differs means the byte range did not split into the receipts the index names.
  if (out.size() != to - from) throw failed("the lines do not match the index");
  return out;
}

}  // namespace quorvanta
