/*
 * Turns a deployment's stored receipt chain into receipt-log file text, from one of three sources.
 * export_receipts_from_dir reads config.json to find where the chain lives, refuses a deployment
 * whose receipts are in a database, and prefers an existing journal over the receipt-log file.
 * export_receipts_from_store reads the chain from PostgreSQL instead. Every path ends in
 * receipt_log_text, so the output form is the same whichever store held the chain.
 */
#include "quorvanta/service/receipt_export.h"

#include <system_error>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/text.h"
#include "quorvanta/service/deployment.h"
#include "quorvanta/service/postgres_receipt_store.h"
#include "quorvanta/service/postgres_replay_store.h"
#include "quorvanta/service/receipt_store.h"
#include "quorvanta/service/receipt_store_config.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

std::string export_file(const fs::path& path) {
  std::error_code ec;
  // A missing log exports as the empty chain "[]". symlink_status tests the path itself, so a
  // dangling link is not taken as missing.
  if (!fs::exists(fs::symlink_status(path, ec))) return receipt_log_text(Array());
  std::string text = read_regular_file(path, "the receipt log");
  if (!is_valid_utf8(text)) throw InvalidInput("receipt log is not valid UTF-8: " + path.string());
  Value v;
  try {
    v = parse_json(text);
  } catch (const InvalidInput& e) {
    throw InvalidInput("receipt log " + path.string() + " is not JSON: " + e.what());
  }
  if (!v.is_array()) throw InvalidInput("receipt log " + path.string() + " is not a JSON array");
  return receipt_log_text(v.as_array());
}

std::string export_journal(const fs::path& path) {
  Array entries;
  std::int64_t torn = 0;
  try {
    read_receipt_journal(
        path, [&](JournalLine&& line) { entries.push_back(std::move(line.entry)); }, torn);
  } catch (const StartUpError& e) {
    throw InvalidInput(e.what());
  }
  return receipt_log_text(entries);
}

}  // namespace

std::string export_receipts_from_dir(const fs::path& directory) {
  fs::path dir = absolute_path(directory);
  std::error_code ec;
  if (!fs::is_directory(fs::status(dir, ec)))
    throw NotFound("deployment directory does not exist: " + dir.string());
  Object config;
  fs::path config_path = dir / "config.json";
  if (fs::exists(config_path)) {
    Value v = parse_config_text(read_regular_file(config_path, "config.json"), kConfigSyntaxPrefix);
    if (!v.is_object()) throw InvalidInput("config.json must be a JSON object");
    config = std::move(v.as_object());
  }
  ReceiptStoreConfig rc = receipt_store_config(config, dir);
  if (rc.database)
    throw InvalidInput("this deployment keeps its receipts in the database of receipt_store_url");
  // A journal not yet created falls through to the receipt-log file it would import.
  if (rc.format == ReceiptLogFormat::Journal && fs::exists(fs::symlink_status(rc.journal, ec)))
    return export_journal(rc.journal);
  return export_file(rc.receipt_log);
}

std::string export_receipts_from_store(const ReceiptStoreExportOptions& options) {
  (void)parse_postgres_url(options.url, "receipt store");
  PostgresReceiptStore store(PostgresReceiptStoreOptions{
      .url = options.url,
      .password = read_store_password(options.password_file, "receipt store"),
      .tls_ca_file = options.tls_ca_file,
      .timeout = options.timeout,
      .executor_kid = options.executor_kid,
  });
  return receipt_log_text(store.read_chain());
}

}  // namespace quorvanta
