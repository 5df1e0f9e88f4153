// The independent cross-implementation check: artefacts made by this
// library (a scoped capability with its request, a two-receipt chain, a
// signed policy bundle, two policy versions with and without a revocation)
// are handed to the sibling verifiers "quorvanta-js" (run by node) and
// "quorvanta-go" (run with `go run`), and to this library's own `quorvanta`
// program when it is installed or built, which must accept them and
// compute the same current policy version.
//
//   IndependentVerification step({.root = source_tree});  // or the installed siblings
//   Object result = step.run(authority, issuer, base_request);
//   // {"schema_version": "0.1", "overall_result": "PASS"|"FAIL",
//   //  "checks": [{"tool": "quorvanta-js", ...}, {"tool": "quorvanta-go", ...},
//   //             {"tool": "quorvanta", ...} when that program is found]}
//
// A sibling whose toolchain or entry point is missing (or whose sources
// cannot be found at all) is not started and its check is all "SKIP"
// ("toolchain unavailable"; availability() says what is missing). Each call runs from an
// argument list (no shell) in a process group of its own with both output
// pipes read together; on a time-out the whole group is killed and reaped
// and the check is all "ERROR". The Go call runs offline (GOPROXY=off,
// GOFLAGS=-mod=readonly, GOTOOLCHAIN=local); node loads only the sibling's
// locked node_modules. The artefacts live in a temporary directory that is
// removed before run() returns, on every path.
//
// Thread-safety: an IndependentVerification holds only its options; run()
// may be called from several threads at once (each call has its own
// directory and children). generate_independent_artefacts has no shared
// state.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/enforcement/issuer.h"

namespace quorvanta {

inline constexpr std::string_view kIndependentPolicyId =
    "urn:quorvanta:conformance:independent:policy";

// One artefact file: its name and its bytes (one line, ", " and ": ",
// non-ASCII escaped, no final line break).
struct ArtefactFile {
  std::string name;
  std::string bytes;
};

// The nine artefact files, in this order: capability.json, request.json,
// issuers.json, receipts.json, executors.json, policy-bundle-v2.json,
// policy-authorities.json, policy-bundles.json, policy-revoked.json.
// `authority` issues the rule of the engine behind every capability and is
// the trusted issuer of the receipts' gate; `issuer` signs the capabilities;
// `request` is the base request (it must still be fresh). The receipt
// executor and the policy authority get fresh keys. Errors propagate.
std::vector<ArtefactFile> generate_independent_artefacts(const EnvelopeSigner& authority,
                                                         const CapabilityIssuer& issuer,
                                                         const ActionRequest& request);

// Writes `files` into `dir` (which must exist); scratch files, not flushed
// to disk.
void write_artefact_files(const std::filesystem::path& dir, const std::vector<ArtefactFile>& files);

// Where the siblings are installed for the running program: the directory
// "share/quorvanta" beside the program's own folder (<prefix>/bin/.. for
// an installed program; the build tree links its source tree's siblings
// there) when it holds an "implementations" folder; nullopt otherwise.
std::optional<std::filesystem::path> installed_siblings_root();

struct IndependentVerificationOptions {
  // The directory below which the siblings are looked for, as
  // implementations/quorvanta-js and implementations/quorvanta-go: the top
  // of a source tree, or an installed share/quorvanta. Absent: the
  // installed location (installed_siblings_root()); when there is none,
  // both siblings are unavailable.
  std::optional<std::filesystem::path> root = std::nullopt;
  // The executable search path for `node` and `go` (colon-separated, as
  // PATH); absent: the PATH of this process's environment.
  std::optional<std::string> search_path = std::nullopt;
  // Per call; a call still running after it is killed with its whole
  // process group.
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  // Set in the siblings' environment on top of this process's own (for
  // example a GOCACHE); the Go call's offline settings always win.
  std::vector<std::pair<std::string, std::string>> environment = {};
  // The library's own `quorvanta` program, run as a further verifier with
  // the same five calls (check "quorvanta", after the siblings'). Absent:
  // the "quorvanta" beside this program (an installed bin folder; the build
  // tree links it there), else the one on the search path; an empty path:
  // none. A program that is not found adds no check.
  std::optional<std::filesystem::path> quorvanta_program = std::nullopt;
};

// Whether one sibling can be started, and why not.
struct SiblingAvailability {
  std::string tool;  // "quorvanta-js" or "quorvanta-go"
  bool available = false;
  // Empty when available; else what is missing ("node is not on the
  // search path", "no sibling implementations below <root>: ...").
  std::string reason = {};
};

class IndependentVerification {
 public:
  IndependentVerification() = default;
  explicit IndependentVerification(IndependentVerificationOptions options);

  // Generates the artefacts, writes them into a new temporary directory,
  // runs the five calls of each available sibling and returns the result
  // object (schema_version, overall_result, checks). Errors while making
  // or writing the artefacts propagate; errors while running a sibling are
  // that sibling's "ERROR" check.
  Object run(const EnvelopeSigner& authority, const CapabilityIssuer& issuer,
             const ActionRequest& request) const;

  // Which siblings run() would start, in check order, with the reason for
  // each that it would not (its check then reads "toolchain unavailable").
  std::vector<SiblingAvailability> availability() const;

  const IndependentVerificationOptions& options() const { return options_; }

 private:
  IndependentVerificationOptions options_;
};

}  // namespace quorvanta
