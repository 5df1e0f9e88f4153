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
// its in-memory chain. An append either makes them durable and returns, or
// throws with none of them durable and the store ready for the next call;
// the service then takes them back out of its chain before it answers, so
// what is in memory is what is stored and a retry can file the receipt.
//
// Thread-safety: none of its own. GateService calls a store only under its
// receipt lock; the journal also relies on the deployment directory's lock
// (one writing process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/enforcement/receipts.h"

namespace quorvanta {

// The chain a store holds at start.
struct LoadedReceiptChain {
  Array entries;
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
  // Makes entries[first], ..., entries.back() durable after the ones
  // before them, which are already stored. Returns only once they are;
  // throws (StorageError or std::system_error) with none of them stored.
  virtual void append(const Array& entries, std::size_t first) = 0;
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
  void append(const Array& entries, std::size_t first) override;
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
class JournalReceiptStore final : public ReceiptStore {
 public:
  explicit JournalReceiptStore(std::filesystem::path path, JournalReceiptStoreOptions options = {});
  ~JournalReceiptStore() override;
  JournalReceiptStore(const JournalReceiptStore&) = delete;
  JournalReceiptStore& operator=(const JournalReceiptStore&) = delete;

  LoadedReceiptChain load(ReceiptChainVerifier& verifier) override;
  void append(const Array& entries, std::size_t first) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  JournalReceiptStoreOptions options_;
  int fd_ = -1;
  // The length of the file's complete, stored lines.
  std::int64_t size_ = 0;
  // Set when a failed append could not be cut back: every later append is
  // refused until a restart reads the file again.
  bool broken_ = false;
};

// One journal line read back.
struct JournalLine {
  std::size_t number;  // from 1
  Value entry;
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
