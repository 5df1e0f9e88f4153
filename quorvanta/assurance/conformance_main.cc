// quorvanta-conformance: runs every conformance level and the independent
// cross-implementation check, and prints the report.
//
//   quorvanta-conformance
//
// "--version" and "--help" alone answer without running the levels; other
// arguments are ignored. Exit status: 0 when every mark passed, 1 when one
// failed or the run could not finish (the failure on standard error, and
// no report).
#include <string>
#include <vector>

#include "quorvanta/assurance/conformance.h"
#include "quorvanta/core/cli.h"

int main(int argc, char** argv) {
  return quorvanta::run_program_main(
      argc, argv,
      [](const std::vector<std::string>& args) { return quorvanta::ConformanceRunner::main(args); },
      {.program = "quorvanta-conformance",
       .help = "usage: quorvanta-conformance\n\n"
               "Run conformance levels L1 to L4 and the independent cross-implementation\n"
               "check, and print the JSON report of the marks earned.\n"
               "Arguments other than --help and --version are ignored.\n\n"
               "Exit status: 0 when every mark passed, 1 when one failed or the run could\n"
               "not finish.\n"});
}
