// The quorvanta-policy-bundle command: the policy distribution operations
// over JSON files (verify, activate into a registry state, current version,
// distribute to a fleet of registry states, verify a distribution report,
// analyse, coverage, audit) and a built-in self-test.
//
// Its arguments follow the usage table rather than a general option
// grammar: the mode is the first of the table's modes present anywhere; an
// option's value is the argument after its first occurrence, also when it
// starts with "--"; list options split at every ",", empty elements kept.
// A "--" argument that is neither an option of the usage text nor the value
// of the option before it is a usage error (status 2).
//
// Thread-safety: holds no state; files named twice by concurrent runs are
// the caller's concern (--out replaces its file atomically).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta {

inline constexpr std::string_view kPolicyBundleUsage =
    "usage: quorvanta-policy-bundle --verify <bundle.json> --authorities <ids.json> [--policy-id "
    "<id>] "
    "| --activate <bundle.json> --authorities <ids.json> [--registry <state.json>] [--out "
    "<state.json>] "
    "| --current <state.json> --policy-id <id> "
    "| --distribute <bundle.json> --authorities <ids.json> --registries <states.json> [--out "
    "<states.json>] "
    "| --verify-report <report.json> --bundle <bundle.json> --authorities <ids.json> "
    "| --analyze <bundle.json> --authorities <ids.json> "
    "| --coverage <bundle.json> --authorities <ids.json> [--agents a,b] [--targets t] [--actions "
    "act] "
    "[--purposes p] [--max-requests N] "
    "| --audit-summary <bundles.json> --authorities <ids.json> [--agents a,b] [--targets t] "
    "[--actions act] [--purposes p] [--max-requests N] "
    "| --self-test";

// Runs the command with `args` (without the program name) and returns its
// exit status: 0 success (or PASS), 1 failure (or FAIL, or no current
// version), 2 usage. Reports go to `out`, messages to `err`. Never throws.
int main_policy_bundle(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The self-test alone: 0 when every check holds, 1 otherwise (a failed
// check is reported on `err`).
int policy_bundle_self_test(std::ostream& err);

}  // namespace quorvanta
