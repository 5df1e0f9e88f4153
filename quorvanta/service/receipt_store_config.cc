/*
 * Turns a deployment's config.json into a ReceiptStoreConfig and opens the store it names.
 * receipt_store_config reads the format, both local paths and whether a database URL is present,
 * and rejects a database together with the journal. directories_to_lock lists the local
 * directories a serving process locks before opening anything. open_receipt_store then takes the
 * PostgreSQL store if one is built, else the journal (importing from the receipt-log path), else
 * the receipt-log file. Each path is made absolute against the deployment directory, so the lock
 * list and the stores name the same directories.
 */
#include "quorvanta/service/receipt_store_config.h"

#include <algorithm>

#include "quorvanta/core/errors.h"
#include "quorvanta/service/deployment.h"
#include "quorvanta/service/postgres_receipt_store.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

// Falls back to `fallback` when the member is absent; a present member that is not a string throws
// InvalidInput. A relative value is joined to `dir` before absolute_path, so "j.jsonl" under
// "/srv/gate" becomes "/srv/gate/j.jsonl", while "/var/lib/qv/j.jsonl" stays as given.
fs::path path_member(const Object& config, std::string_view key, std::string_view fallback,
                     const fs::path& dir) {
  const Value* v = find_member(config, key);
  std::string text(fallback);
  if (v != nullptr) {
    if (!v->is_string())
      throw InvalidInput("config.json " + std::string(key) + " must be a string");
    text = std::string(v->as_string());
  }
  fs::path p(text);
  return absolute_path(p.is_relative() ? dir / p : p);
}

}  // namespace

std::vector<fs::path> ReceiptStoreConfig::directories_to_lock() const {
  std::vector<fs::path> out;
  // A database store keeps no local receipt file, so there is nothing to lock.
  if (database) return out;
  out.push_back(receipt_log.parent_path());
  // The find keeps the list free of repeats: with both files in the deployment directory (the
  // defaults) it holds one entry, and a journal elsewhere adds its own directory.
  if (format == ReceiptLogFormat::Journal &&
      std::find(out.begin(), out.end(), journal.parent_path()) == out.end())
    out.push_back(journal.parent_path());
  return out;
}

ReceiptStoreConfig receipt_store_config(const Object& config, const fs::path& dir) {
  ReceiptStoreConfig rc;
  rc.receipt_log = path_member(config, "receipt_log", "receipt-log.json", dir);
  if (const Value* f = find_member(config, "receipt_log_format")) {
    if (f->is_string() && f->as_string() == "journal")
      rc.format = ReceiptLogFormat::Journal;
    else if (!(f->is_string() && f->as_string() == "file"))
      throw InvalidInput("config.json receipt_log_format must be \"file\" or \"journal\"");
  }
  rc.journal = path_member(config, "receipt_journal", kDefaultReceiptJournal, dir);
  const Value* url = find_member(config, "receipt_store_url");
  // An explicit null URL counts as unset, the same as an absent member.
  rc.database = url != nullptr && !url->is_null();
  if (rc.database && rc.format == ReceiptLogFormat::Journal)
    throw InvalidInput(
        "config.json receipt_store_url and receipt_log_format \"journal\" exclude each other");
  return rc;
}

std::shared_ptr<ReceiptStore> open_receipt_store(const ReceiptStoreConfig& rc, const Object& config,
                                                 const fs::path& dir,
                                                 const std::string& executor_kid) {
  // The receipt_store_* members are checked also when no URL is set.
  std::shared_ptr<PostgresReceiptStore> db = receipt_store_from_config(config, dir, executor_kid);
  // A non-null store from receipt_store_from_config wins; otherwise the local format decides.
  if (db) return db;
  // In journal format the receipt-log path always goes along as import_from; the journal uses it
  // only when it does not exist yet.
  if (rc.format == ReceiptLogFormat::Journal)
    return std::make_shared<JournalReceiptStore>(
        rc.journal, JournalReceiptStoreOptions{.import_from = rc.receipt_log});
  return std::make_shared<FileReceiptStore>(rc.receipt_log);
}

}  // namespace quorvanta
