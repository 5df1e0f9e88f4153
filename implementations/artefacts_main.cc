// Writes the artefacts the sibling verifiers are handed, made by this
// library (the same ones the independent cross-check hands them), for
// their test suites:
//
//   quorvanta-sibling-artefacts write <dir>
//     capability.json, request.json, issuers.json, receipts.json,
//     executors.json, policy-bundle-v2.json, policy-authorities.json,
//     policy-bundles.json and policy-revoked.json, each on one line with
//     ", " and ": ", non-ASCII escaped, no final line break.
//   quorvanta-sibling-artefacts canonical <values.json>
//     for each element of the JSON array in the file, one line with the
//     lower-case hex of its canonical JSON bytes (or "error" when it has
//     none).
//
// It also answers the siblings' own four calls with this library's
// verifiers (verifier_calls.h, the same calls as `quorvanta verify-*`), so
// their tests can hold all three implementations to one verdict on every
// artefact:
//
//   verify-capability <capability.json> <request.json> <issuers.json>
//     the gate's checks (a fresh in-memory replay store) against the
//     request read from its object form; prints "CAPABILITY VALID".
//   verify-receipts <receipts.json> <executors.json>
//     verify_receipt_chain under the executors; "RECEIPT CHAIN VALID".
//   verify-policy-bundle <bundle.json> <authorities.json> <policy id>
//     verify_policy_bundle; "POLICY BUNDLE VALID".
//   current-policy-version <bundles.json> [revoked.json]
//     the bundle payloads of one policy stored in a policy registry, the
//     listed "<policy id>:<version>" texts revoked in it; prints
//     {"version": N} or {"version": null}.
//
// A refusal writes its written failure ("Kind: message") on standard error
// and exits 1; a usage error exits 2.
//
//   quorvanta-sibling-artefacts batch <calls.json>
//     runs many of those calls in one process (see batch below).
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quorvanta/assurance/independent_verification.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/cli.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/random.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/service/verifier_calls.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

int write_all(const fs::path& dir) {
  auto authority = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  CapabilityIssuer issuer(authority);
  ActionRequest base(ActionRequestInit{.request_id = "urn:quorvanta:conformance:independent:base",
                                       .agent = "urn:quorvanta:conformance:agent:1",
                                       .target = "urn:quorvanta:conformance:target:door-7",
                                       .action = "open",
                                       .purpose = "delivery"});
  std::vector<ArtefactFile> files = generate_independent_artefacts(*authority, issuer, base);
  fs::create_directories(dir);
  write_artefact_files(dir, files);
  return 0;
}

int canonical_lines(const fs::path& file) {
  Value values = read_json_file(file);
  for (const auto& v : values.as_array()) {
    try {
      std::cout << to_hex(canonical_json(v)) << "\n";
    } catch (const Error&) {
      std::cout << "error\n";
    }
  }
  std::cout << std::flush;
  return 0;
}

void usage(std::ostream& err) {
  err << "usage: quorvanta-sibling-artefacts write <dir> | canonical <values.json> | batch "
         "<calls.json>\n"
         "       quorvanta-sibling-artefacts verify-capability <capability.json> "
         "<request.json> <issuers.json>\n"
         "       quorvanta-sibling-artefacts verify-receipts <receipts.json> "
         "<executors.json>\n"
         "       quorvanta-sibling-artefacts verify-policy-bundle <bundle.json> "
         "<authorities.json> <policy-id>\n"
         "       quorvanta-sibling-artefacts current-policy-version <bundles.json> "
         "[revoked.json]\n";
}

std::string usage_text() {
  std::ostringstream err;
  usage(err);
  return err.str();
}

// Runs every call of the JSON array in the file in this process (see
// verifier_calls.h).
int batch(const fs::path& file) {
  write_output(
      std::cout,
      run_verifier_batch(read_json_file(file),
                         {.usage = [](const std::vector<std::string>&) { return usage_text(); }}));
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "write") return write_all(args[1]);
  if (args.size() == 2 && args[0] == "canonical") return canonical_lines(args[1]);
  if (args.size() == 2 && args[0] == "batch") return batch(args[1]);
  if (std::optional<std::string> line = run_verifier_call(args)) {
    std::cout << *line << "\n";
    return 0;
  }
  usage(std::cerr);
  return 2;
}

}  // namespace
}  // namespace quorvanta

int main(int argc, char** argv) { return quorvanta::run_program_main(argc, argv, quorvanta::run); }
