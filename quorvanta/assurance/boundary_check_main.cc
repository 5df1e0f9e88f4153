// quorvanta-boundary-check: runs the gatekeeper boundary model check and
// prints its report.
//
//   quorvanta-boundary-check
//
// "--version" and "--help" alone answer without running the check; other
// arguments are ignored. Exit status: 0 when the report is "PASS", 1 when
// it is "FAIL" or the check could not run (the failure on standard error,
// nothing on standard output).
#include <string>
#include <vector>

#include "quorvanta/assurance/boundary_check.h"
#include "quorvanta/core/cli.h"

int main(int argc, char** argv) {
  return quorvanta::run_program_main(
      argc, argv,
      [](const std::vector<std::string>& args) { return quorvanta::boundary_check_main(args); },
      {.program = "quorvanta-boundary-check",
       .help = "usage: quorvanta-boundary-check\n\n"
               "Run the gatekeeper boundary model check and print its JSON report.\n"
               "Arguments other than --help and --version are ignored.\n\n"
               "Exit status: 0 when the report reads PASS, 1 when it reads FAIL or the\n"
               "check could not run.\n"});
}
