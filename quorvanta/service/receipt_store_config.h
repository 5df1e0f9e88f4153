// Which receipt store a deployment's config.json asks for, and opening it.
//
//   ReceiptStoreConfig rc = receipt_store_config(config, dir);
//   for (const auto& d : rc.directories_to_lock()) ...;   // before opening
//   std::shared_ptr<ReceiptStore> store = open_receipt_store(rc, config, dir, executor_kid);
//
// Members read (all optional but receipt_log, which has its default):
//   receipt_log          the receipt-log file ("receipt-log.json")
//   receipt_log_format   "file" (the default) or "journal"
//   receipt_journal      the journal ("receipt-journal.jsonl")
//   receipt_store_url    a PostgreSQL receipt store (with receipt_store_password_file,
//                        receipt_store_tls_ca_file, receipt_store_timeout_ms)
// Relative paths are taken relative to the deployment directory.
//
// Thread-safety: free functions without state.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/service/receipt_store.h"

namespace quorvanta {

enum class ReceiptLogFormat { File, Journal };

inline constexpr std::string_view kDefaultReceiptJournal = "receipt-journal.jsonl";

struct ReceiptStoreConfig {
  ReceiptLogFormat format = ReceiptLogFormat::File;
  // Absolute.
  std::filesystem::path receipt_log;
  std::filesystem::path journal;
  // True when receipt_store_url is set: the chain lives in the database.
  bool database = false;

  // The directories that hold this deployment's local receipt files (the
  // receipt log, and the journal in journal format), without repeats: the
  // ones a serving process must lock so that no second one writes them.
  std::vector<std::filesystem::path> directories_to_lock() const;
};

// InvalidInput "config.json <key> must be ..." for a value of the wrong
// kind, an unknown format, or receipt_store_url together with the journal
// format. Reads no file.
ReceiptStoreConfig receipt_store_config(const Object& config,
                                        const std::filesystem::path& deployment_dir);

// The store `rc` names: the PostgreSQL store (receipt_store_from_config's
// errors), the journal (importing the receipt-log file when it has none
// yet) or the receipt-log file.
std::shared_ptr<ReceiptStore> open_receipt_store(const ReceiptStoreConfig& rc, const Object& config,
                                                 const std::filesystem::path& deployment_dir,
                                                 const std::string& executor_kid);

}  // namespace quorvanta
