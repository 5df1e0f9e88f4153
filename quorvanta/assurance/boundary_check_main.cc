// quorvanta-boundary-check: runs the gatekeeper boundary model check and
// prints its report.
//
//   quorvanta-boundary-check
//
// Arguments are ignored. Exit status: 0 when the report is "PASS", 1 when
// it is "FAIL" or the check could not run (the failure on standard error,
// nothing on standard output).
#include <string>
#include <vector>

#include "quorvanta/assurance/boundary_check.h"
#include "quorvanta/core/cli.h"

int main(int argc, char** argv) {
  return quorvanta::run_program_main(argc, argv, [](const std::vector<std::string>& args) {
    return quorvanta::boundary_check_main(args);
  });
}
