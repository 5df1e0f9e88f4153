// quorvanta: the operator's command (see admin_command.h for its
// subcommands and exit statuses).
#include <iostream>
#include <string>
#include <vector>

#include "quorvanta/core/cli.h"
#include "quorvanta/service/admin_command.h"

int main(int argc, char** argv) {
  return quorvanta::run_program_main(argc, argv, [](const std::vector<std::string>& args) {
    return quorvanta::main_quorvanta(args, std::cout, std::cerr);
  });
}
