// The command lines of the gate service: the serve command, the deployment
// initialiser and the entry logic of the stand-alone executable. Each
// returns the process exit status.
#pragma once

#include <string>
#include <vector>

namespace quorvanta {

// quorvanta-serve [--dir DIR] [--demo] [--host HOST] [--port PORT].
// 0 after an interrupt, 1 on start-up failures, 2 on usage errors.
int main_serve(const std::vector<std::string>& args);

// quorvanta-init [--dir DIR].
int main_init(const std::vector<std::string>& args);

// The stand-alone executable: with arguments, the serve command; without,
// the directory holding the executable when a policy.json lies there, else
// the demo. `argv0` is the path the program was started by.
int main_gate(const std::string& argv0, const std::vector<std::string>& args);

// The README the initialiser writes.
const std::string& deployment_readme();

}  // namespace quorvanta
