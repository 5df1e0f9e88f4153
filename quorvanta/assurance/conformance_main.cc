// quorvanta-conformance: runs every conformance level and the independent
// cross-implementation check, and prints the report.
//
//   quorvanta-conformance
//
// Arguments are ignored. Exit status: 0 when every mark passed, 1 when one
// failed or the run could not finish (the failure on standard error, and
// no report).
#include <string>
#include <vector>

#include "quorvanta/assurance/conformance.h"
#include "quorvanta/core/cli.h"

int main(int argc, char** argv) {
  return quorvanta::run_program_main(argc, argv, [](const std::vector<std::string>& args) {
    return quorvanta::ConformanceRunner::main(args);
  });
}
