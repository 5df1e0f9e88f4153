// The stand-alone gate executable: with arguments, quorvanta-serve; without,
// the deployment beside the executable when a policy.json lies there, else
// the demo.
#include <string>
#include <vector>

#include "quorvanta/core/cli.h"
#include "quorvanta/service/cli.h"

int main(int argc, char** argv) {
  const std::string argv0 = argc > 0 ? argv[0] : "";
  // Connection threads may still be running: end without unwinding them.
  return quorvanta::run_program_main(
      argc, argv,
      [&argv0](const std::vector<std::string>& args) { return quorvanta::main_gate(argv0, args); },
      {.exit_at_once = true, .program = "quorvanta-gate"});
}
