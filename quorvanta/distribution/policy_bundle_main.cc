#include <iostream>

#include "quorvanta/core/cli.h"
#include "quorvanta/distribution/policy_bundle_cli.h"

int main(int argc, char** argv) {
  return quorvanta::main_policy_bundle(quorvanta::program_arguments(argc, argv), std::cout,
                                       std::cerr);
}
