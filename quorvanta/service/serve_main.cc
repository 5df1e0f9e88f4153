// quorvanta-serve [--dir DIR] [--demo] [--host HOST] [--port PORT]: runs the
// gate service until interrupted.
#include <string>
#include <vector>

#include "quorvanta/core/cli.h"
#include "quorvanta/service/cli.h"

int main(int argc, char** argv) {
  // Connection threads may still be running: end without unwinding them.
  return quorvanta::run_program_main(argc, argv, quorvanta::main_serve,
                                     {.exit_at_once = true, .program = "quorvanta-serve"});
}
