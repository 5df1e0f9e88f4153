// quorvanta-policy-bundle: the policy distribution operations over JSON
// files (see policy_bundle_cli.h for the modes and their exit statuses).
#include <iostream>
#include <string>
#include <vector>

#include "quorvanta/core/cli.h"
#include "quorvanta/distribution/policy_bundle_cli.h"

int main(int argc, char** argv) {
  return quorvanta::run_program_main(
      argc, argv,
      [](const std::vector<std::string>& args) {
        return quorvanta::main_policy_bundle(args, std::cout, std::cerr);
      },
      {.failure = quorvanta::FailureForm::Message, .program = "quorvanta-policy-bundle"});
}
