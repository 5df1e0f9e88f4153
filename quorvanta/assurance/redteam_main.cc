// quorvanta-redteam: runs the red-team suite and prints its report.
//
//   quorvanta-redteam
//
// "--version" and "--help" alone answer without running the suite; other
// arguments are ignored. Exit status: 0 when the report is "PASS", 1 when
// it is "FAIL" or the suite could not run (the failure on standard error).
#include <string>
#include <vector>

#include "quorvanta/assurance/red_team.h"
#include "quorvanta/core/cli.h"

int main(int argc, char** argv) {
  return quorvanta::run_program_main(
      argc, argv,
      [](const std::vector<std::string>& args) { return quorvanta::RedTeamSuite::main(args); },
      {.program = "quorvanta-redteam",
       .help = "usage: quorvanta-redteam\n\n"
               "Run the red-team suite's adversarial cases against the enforcement chain\n"
               "and print its JSON report.\n"
               "Arguments other than --help and --version are ignored.\n\n"
               "Exit status: 0 when every attack was refused (PASS), 1 otherwise.\n"});
}
