// The four verifier calls an auditor makes on artefacts handed over as
// files, answered by this library's verifiers; the same calls, with the
// same arguments, printed lines and exit statuses, as the sibling
// verifiers in implementations/ answer them:
//
//   verify-capability <capability.json> <request.json> <issuers.json>
//     the gate's checks (a fresh in-memory replay store) against the
//     request read from its object form; "CAPABILITY VALID".
//   verify-receipts <receipts.json> <executors.json>
//     verify_receipt_chain under the executors; "RECEIPT CHAIN VALID (<n>
//     receipts)".
//   verify-policy-bundle <bundle.json> <authorities.json> <policy id>
//     verify_policy_bundle; "POLICY BUNDLE VALID (<policy id> version <n>)".
//   current-policy-version <bundles.json> [revoked.json]
//     the bundle payloads of one policy stored in a policy registry, the
//     listed "<policy id>:<version>" texts revoked in it; {"version": N} or
//     {"version": null}.
//
// A refusal raises (the program writes its written failure and exits 1);
// arguments that are none of the calls are a usage error (exit 2).
//
// A batch runs many calls in one process: a JSON array of calls, each the
// array of its arguments, answered with one line per call, the object
// {"status": 0, 1 or 2, "out": ..., "err": ...} that the call run on its
// own would have given.
//
// Thread-safety: every function holds no state; the calls read only the
// files they are given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/json.h"

namespace quorvanta {

// The names of the four calls, in the order above.
inline constexpr std::string_view kVerifierCalls[] = {
    "verify-capability", "verify-receipts", "verify-policy-bundle", "current-policy-version"};

// The call's words after its name, as written in a usage line
// ("<capability.json> <request.json> <issuers.json>"); empty for a name
// that is no call.
std::string_view verifier_call_arguments(std::string_view call);

// Runs the call `args` (its name first) and returns the line it prints,
// without the line break; nullopt when `args` is no call (an unknown name
// or the wrong number of arguments). Refusals raise.
std::optional<std::string> run_verifier_call(const std::vector<std::string>& args);

struct VerifierBatchOptions {
  // What a call that is no call (given its arguments) writes on standard
  // error: a usage, with the final line break.
  std::function<std::string(const std::vector<std::string>& args)> usage;
  // Written before the written failure of a refusal ("Kind: message").
  std::string failure_prefix = {};
};

// The batch answer of `calls` (see above), every line with its line
// break. WrongType when `calls` is not an array of arrays of texts.
std::string run_verifier_batch(const Value& calls, const VerifierBatchOptions& options);

}  // namespace quorvanta
