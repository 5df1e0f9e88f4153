// quorvanta-redteam: runs the red-team suite and prints its report.
//
//   quorvanta-redteam
//
// Arguments are ignored. Exit status: 0 when the report is "PASS", 1 when
// it is "FAIL" or the suite could not run (the failure on standard error).
#include <string>
#include <vector>

#include "quorvanta/assurance/red_team.h"
#include "quorvanta/core/cli.h"

int main(int argc, char** argv) {
  return quorvanta::run_program_main(argc, argv, [](const std::vector<std::string>& args) {
    return quorvanta::RedTeamSuite::main(args);
  });
}
