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
#include <filesystem>
#include <iostream>
#include <memory>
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

}  // namespace
}  // namespace quorvanta

int main(int argc, char** argv) {
  return quorvanta::run_program_main(argc, argv, [](const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "write") return quorvanta::write_all(args[1]);
    if (args.size() == 2 && args[0] == "canonical") return quorvanta::canonical_lines(args[1]);
    std::cerr << "usage: quorvanta-sibling-artefacts write <dir> | canonical <values.json>\n";
    return 2;
  });
}
