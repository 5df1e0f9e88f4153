// The quorvanta-policy-bundle command: the policy distribution operations
// over JSON files (verify, activate into a registry state, current version,
// distribute to a fleet of registry states, verify a distribution report,
// analyse, coverage, audit) and a built-in self-test.
//
// Its arguments follow the usage-table grammar of the command-line kit:
// the mode is the first of the table's modes present anywhere (the
// self-test first); an option's value is the argument after its first
// occurrence, also when it starts with "--"; list options split at every
// ",", empty elements kept. A "--" argument that is neither an option of
// the usage text nor the value of the option before it is a usage error
// (status 2). A report that cannot be written gives status 1, and the
// --out file is then left as it was.
//
// Thread-safety: holds no state; files named twice by concurrent runs are
// the caller's concern (--out replaces its file atomically, through a
// temporary file of its own).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/cli.h"

namespace quorvanta {

// The command's usage table: "usage: quorvanta-policy-bundle --verify
// <bundle.json> --authorities <ids.json> [--policy-id <id>] | --activate
// ... | --self-test" (the self-test is chosen before every other mode).
const UsageTableGrammar& policy_bundle_grammar();
// Its usage line.
std::string policy_bundle_usage();

// Runs the command with `args` (without the program name) and returns its
// exit status: 0 success (or PASS), 1 failure (or FAIL, or no current
// version), 2 usage. Reports go to `out`, messages to `err`: a failure as
// the program's error line ("quorvanta-policy-bundle: cannot read
// bundle.json: No such file or directory"). Never throws.
int main_policy_bundle(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The self-test alone: 0 when every check holds, 1 otherwise (a failed
// check is reported on `err`).
int policy_bundle_self_test(std::ostream& err);

}  // namespace quorvanta
