// quorvanta-redteam: runs the red-team suite and prints its report.
//
//   quorvanta-redteam
//
// Arguments are ignored. Exit status: 0 when the report is "PASS", 1 when
// it is "FAIL" or the suite could not run (the failure on standard error).
#include <exception>
#include <iostream>

#include "assurance/red_team.h"
#include "core/cli.h"
#include "core/errors.h"

int main(int argc, char** argv) {
  try {
    return quorvanta::RedTeamSuite::main(quorvanta::program_arguments(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << quorvanta::written_failure(e) << '\n';
  } catch (...) {
    std::cerr << "unexpected failure\n";
  }
  return 1;
}
