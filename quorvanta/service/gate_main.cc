#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "quorvanta/service/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = quorvanta::main_gate(argc > 0 ? argv[0] : "", args);
  std::cout.flush();
  std::fflush(nullptr);
  // Connection threads may still be running: end without unwinding them.
  std::_Exit(rc);
}
