// quorvanta-boundary-check: runs the gatekeeper boundary model check and
// prints its report.
//
//   quorvanta-boundary-check
//
// Arguments are ignored. Exit status: 0 when the report is "PASS", 1 when
// it is "FAIL" or the check could not run (the failure on standard error,
// nothing on standard output).
#include <exception>
#include <iostream>

#include "assurance/boundary_check.h"
#include "core/cli.h"
#include "core/errors.h"

int main(int argc, char** argv) {
  try {
    return quorvanta::boundary_check_main(quorvanta::program_arguments(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << quorvanta::written_failure(e) << '\n';
  } catch (...) {
    std::cerr << "unexpected failure\n";
  }
  return 1;
}
