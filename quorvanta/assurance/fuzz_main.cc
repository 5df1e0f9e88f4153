// quorvanta-fuzz: runs the adapter and the core fuzz harnesses with one
// seed and prints the combined report.
//
//   quorvanta-fuzz [--seed SEED] [--iterations ITERATIONS]
//
// Exit status: 0 when the report reads "PASS", 1 when it reads "FAIL", the
// iteration count is refused or the report cannot be written, 2 on a usage
// error.
#include <iostream>
#include <string>
#include <vector>

#include "quorvanta/assurance/fuzz.h"
#include "quorvanta/core/cli.h"

int main(int argc, char** argv) {
  return quorvanta::run_program_main(argc, argv,
                                     [](const std::vector<std::string>& args) {
                                       return quorvanta::run_fuzz_command(args, std::cout,
                                                                          std::cerr);
                                     },
                                     {.program = "quorvanta-fuzz"});
}
