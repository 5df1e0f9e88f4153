// Where a gate service keeps its receipt chain: the receipt-log file (the
// whole chain rewritten atomically after each receipt), the append-only
// journal (one line per receipt, synced before the answer) or a PostgreSQL
// table shared by the gates of a fleet (postgres_receipt_store.h).
//
//   auto store = std::make_shared<JournalReceiptStore>(dir / "receipt-journal.jsonl");
//   GateService svc({..., .receipt_store = store});
//
// The contract every store keeps, and GateService relies on: `load` once,
// at start; then `append` for the receipts the service has just added to
// its chain. An append either makes them durable and returns, or throws
// with none of them durable and the store ready for the next call; the
// service then takes them back out of its chain before it answers, so what
// it holds is what is stored and a retry can file the receipt.
//
// Two kinds of store. The receipt-log file hands the whole chain to the
// service at load, which holds it in memory (the file is rewritten from it
// anyway). The journal and the database read back (`reads_back`): load
// checks the chain once and hands over only its newest entries (at most
// kNewestReceiptsHeld: the last one is what the next receipt links to, the
// others answer GET /receipts' default page), and the service asks `read`
// for older receipts when it needs them, so a long chain costs a small
// index, not the chain itself.
//
// Thread-safety: load and append one call at a time (GateService calls
// append for one group of receipts at a time, not under its receipt lock);
// `read` and `sync_count` may run beside an append from other threads. The
// journal also relies on the deployment directory's lock (one writing
// process).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/enforcement/receipts.h"

namespace quorvanta {

// How many of the newest receipts a store that reads back hands over at
// start, and a service over it keeps in memory.
inline constexpr std::size_t kNewestReceiptsHeld = 100;

// The chain a store holds at start.
struct LoadedReceiptChain {
  // The whole chain, oldest first; from a store that reads back, only its
  // newest kNewestReceiptsHeld entries (all of a shorter chain).
  Array entries;
  // The number of receipts in the chain.
  std::size_t count = 0;
  // True when the store checked the chain while loading it and fed every
  // entry, in order, to the verifier `load` was given.
  bool verified = false;
};

class ReceiptStore {
 public:
  virtual ~ReceiptStore() = default;
  // The stored chain, oldest first. A store that checks what it reads
  // feeds each entry to `verifier` (the service's own chain check) and
  // refuses to start (StartUpError naming the entry) on anything that does
  // not read or verify.
  virtual LoadedReceiptChain load(ReceiptChainVerifier& verifier) = 0;
  // Makes `added` durable as the chain's receipts number position + 1,
  // position + 2, ...: the `position` receipts before them are already
  // stored. Returns only once they are; throws (StorageError or
  // std::system_error) with none of them stored.
  virtual void append(std::span<const Value> added, std::size_t position) = 0;
  // True when load hands over only the newest entries and `read` gives
  // the stored receipts back.
  virtual bool reads_back() const { return false; }
  // The stored receipts from index `from` (0 for the first) up to, not
  // including, `to`, oldest first. Only for a store that reads back
  // (others: std::logic_error); StorageError when they cannot be read.
  virtual Array read(std::size_t from, std::size_t to);
};

// Receives the one-line notices a store gives at start (a repaired journal).
using ReceiptStoreNotice = std::function<void(std::string_view)>;

// The receipt-log file: a JSON array on one line, rewritten whole through a
// temporary file beside it and an atomic rename. Its start rules are the
// file's own: a file that is not a JSON array is kept aside (copied to
// "<name>.unreadable-<micros>") and the chain starts empty; the entries are
// restored unverified; a file that exists but cannot be read, or is not
// UTF-8, stops start-up.
class FileReceiptStore final : public ReceiptStore {
 public:
  explicit FileReceiptStore(std::filesystem::path path) : path_(std::move(path)) {}
  LoadedReceiptChain load(ReceiptChainVerifier& verifier) override;
  void append(std::span<const Value> added, std::size_t position) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  // The serialised entries joined by ", ", exactly as the file holds them
  // between "[" and "]".
  std::string serialized_;
};

struct JournalReceiptStoreOptions {
  // A receipt-log file whose chain is imported when the journal does not
  // exist yet (the file is left in place). When both exist, the file's
  // chain must be the start of the journal's, else start-up stops: the
  // file may hold receipts the journal lacks.
  std::optional<std::filesystem::path> import_from = std::nullopt;
  // Null: each notice goes to the log ("[quorvanta] ...").
  ReceiptStoreNotice notice = nullptr;
  // Called before each sync, with the number of lines it makes durable
  // (for tests that hold a sync back); null: none.
  std::function<void(std::size_t lines)> before_sync = nullptr;
};

// The append-only journal: one receipt envelope per line in the compact
// JSON form, each ending in a line feed. Appending is one write(2) of the
// new lines and one fdatasync(2); a failed append cuts the file back to its
// previous length. Start reads the file line by line and checks the chain
// once; a torn last line (no final line feed and no complete JSON object: a
// write that a crash interrupted and that was never answered) is cut off
// with one notice; a complete last envelope without its line feed gets the
// line feed; anything else that does not read or verify stops start-up
// with a StartUpError naming the line, and the file is left as it is.
// After start it keeps the byte offset of each line (8 bytes a receipt) and
// reads requested lines back by offset.
class JournalReceiptStore final : public ReceiptStore {
 public:
  explicit JournalReceiptStore(std::filesystem::path path, JournalReceiptStoreOptions options = {});
  ~JournalReceiptStore() override;
  JournalReceiptStore(const JournalReceiptStore&) = delete;
  JournalReceiptStore& operator=(const JournalReceiptStore&) = delete;

  LoadedReceiptChain load(ReceiptChainVerifier& verifier) override;
  // One write(2) of all the lines, one fdatasync(2).
  void append(std::span<const Value> added, std::size_t position) override;
  bool reads_back() const override { return true; }
  Array read(std::size_t from, std::size_t to) override;
  const std::filesystem::path& path() const { return path_; }
  // How many syncs appends have made (those that failed included).
  std::uint64_t sync_count() const { return syncs_.load(); }

 private:
  std::filesystem::path path_;
  JournalReceiptStoreOptions options_;
  int fd_ = -1;       // appends
  int read_fd_ = -1;  // reads back
  // The length of the file's complete, stored lines.
  std::int64_t size_ = 0;
  // Guards offsets_ and stored_size_, which readers on other threads see.
  mutable std::mutex index_mutex_;
  // The byte offset of each stored line, and the end of the last.
  std::vector<std::uint64_t> offsets_;
  std::uint64_t stored_size_ = 0;
  std::atomic<std::uint64_t> syncs_{0};
  // Set when a failed append could not be cut back: every later append is
  // refused until a restart reads the file again.
  bool broken_ = false;
};

// One journal line read back.
struct JournalLine {
  std::size_t number;  // from 1
  Value entry;
  std::int64_t offset;  // of its first byte
};

// Reads the complete lines of a journal in order, handing each parsed line
// to `each`. Returns the length of the complete lines and sets `torn` to
// the size of a last line without its line feed that is not a complete
// JSON object (0 when there is none); a complete object without its line
// feed is handed over and counted in the length. StartUpError "receipt
// journal <path> line N: ..." for a line that is not one JSON object.
std::int64_t read_receipt_journal(const std::filesystem::path& path,
                                  const std::function<void(JournalLine&&)>& each,
                                  std::int64_t& torn);

// The chain in the receipt-log file form: "[", the entries on one line
// joined by ", " (", " and ": " inside, non-ASCII raw), "]".
std::string receipt_log_text(const Array& entries);

}  // namespace quorvanta
