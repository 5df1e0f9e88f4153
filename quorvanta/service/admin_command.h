// The operator's command, `quorvanta`: authority keys, signed policy and
// revocation bundles, and the auditors' verifier calls, one subcommand
// each:
//
//   quorvanta keygen --out KEY.pem [--alg EdDSA|ML-DSA-65]
//   quorvanta kid KEY.pem
//   quorvanta sign-policy-bundle --key KEY.pem --policy-id ID --version N
//       [--previous BUNDLE.json] (--odrl policy.json | --rules rules.json)
//       [--not-before T] [--not-after T] [--out F]
//   quorvanta sign-revocation-bundle --key KEY.pem --version N
//       [--previous BUNDLE.json] (--revoke CAPABILITY_ID[:REASON] ... |
//       --list list.json) [--out F]
//   quorvanta verify-capability | verify-receipts | verify-policy-bundle |
//       current-policy-version ...   (verifier_calls.h)
//   quorvanta batch <calls.json>     (many verifier calls in one process)
//
// Every subcommand answers --help on standard output (status 0). A usage
// error writes the subcommand's usage and "quorvanta <subcommand>: error:
// <message>" on standard error (status 2). A failure writes "quorvanta:
// error: <Kind>: <message>" on standard error and nothing on standard
// output (status 1). Standard output is written once the result is
// complete. A bundle signed with --out goes to that file instead (nothing
// on standard output), written durably through a temporary file of its own
// renamed over the target, so a failed run leaves no file behind,
// half-written or whole. A key file is created owner-only, complete, and
// never replaces an existing file.
//
// Thread-safety: holds no state; runs are independent.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "quorvanta/core/envelope.h"

namespace quorvanta {

// Runs the command with `args` (without the program name) and returns its
// exit status. Reports go to `out`, usage and failures to `err`. Never
// throws.
int main_quorvanta(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The signing key in a PEM PKCS#8 key file: Ed25519 or ML-DSA-65. The file
// must be a regular file that neither group nor others may access
// (InvalidInput naming the file and the chmod 600 remedy); InvalidInput
// when it holds no unencrypted private key of either algorithm, the files
// kit's errors when it cannot be read.
std::shared_ptr<const EnvelopeSigner> read_signing_key_file(const std::filesystem::path& path);

}  // namespace quorvanta
