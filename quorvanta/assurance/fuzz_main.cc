// quorvanta-fuzz: runs the adapter and the core fuzz harnesses with one
// seed and prints the combined report.
//
//   quorvanta-fuzz [--seed SEED] [--iterations ITERATIONS]
//
// Exit status: 0 when the report reads "PASS", 1 when it reads "FAIL" or
// the iteration count is refused, 2 on a usage error.
#include <iostream>

#include "quorvanta/assurance/fuzz.h"
#include "quorvanta/core/cli.h"

int main(int argc, char** argv) {
  return quorvanta::run_fuzz_command(quorvanta::program_arguments(argc, argv), std::cout,
                                     std::cerr);
}
