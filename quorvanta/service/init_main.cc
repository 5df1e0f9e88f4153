// quorvanta-init [--dir DIR]: creates a ready-to-run deployment directory.
#include "quorvanta/core/cli.h"
#include "quorvanta/service/cli.h"

int main(int argc, char** argv) {
  return quorvanta::run_program_main(argc, argv, quorvanta::main_init,
                                     {.program = "quorvanta-init"});
}
