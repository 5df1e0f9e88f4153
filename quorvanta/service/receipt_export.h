// A gate's receipt chain written out in the receipt-log file form (a JSON
// array on one line, ", " and ": " separators, non-ASCII raw, no final line
// feed): byte for byte what the file format holds for the same chain, so
// any chain verifier reads a journal or a database chain as it reads a
// receipt-log file.
//
//   std::string text = export_receipts_from_dir("/srv/gate");
//   std::string text = export_receipts_from_store({.url = url,
//       .password_file = "receipt-db.password", .executor_kid = kid});
//
// Exports copy what is stored; they do not verify it (that is the
// verifier's work). They read without the deployment's lock, so they may
// run beside the serving gate: a journal line still being written is not
// part of the chain yet and is left out.
//
// Thread-safety: free functions without state.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvanta {

// The chain of the deployment directory `directory`, in the format its
// config.json names ("file" or "journal"; a journal not yet created
// stands for the receipt-log file it will import). NotFound for a missing
// directory; InvalidInput for an unreadable config.json, a deployment that
// keeps its receipts in a database, or a stored chain that does not read.
std::string export_receipts_from_dir(const std::filesystem::path& directory);

struct ReceiptStoreExportOptions {
  std::string url;
  // Read with the receipt store's rules (owner-only, one line).
  std::filesystem::path password_file;
  std::optional<std::filesystem::path> tls_ca_file = std::nullopt;
  std::string executor_kid;
  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000);
};

// The chain of `executor_kid` in a PostgreSQL receipt store. InvalidInput
// for a bad URL, password file or stored row; StorageError when the
// database cannot be read.
std::string export_receipts_from_store(const ReceiptStoreExportOptions& options);

}  // namespace quorvanta
