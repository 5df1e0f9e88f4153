// quorvanta-conformance: runs every conformance level and the independent
// cross-implementation check, and prints the report.
//
//   quorvanta-conformance
//
// Arguments are ignored. Exit status: 0 when every mark passed, 1 when one
// failed or the run could not finish (the failure on standard error, and
// no report).
#include <exception>
#include <iostream>

#include "assurance/conformance.h"
#include "core/cli.h"
#include "core/errors.h"

int main(int argc, char** argv) {
  try {
    return quorvanta::ConformanceRunner::main(quorvanta::program_arguments(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << quorvanta::written_failure(e) << '\n';
  } catch (...) {
    std::cerr << "unexpected failure\n";
  }
  return 1;
}
