#include <string>
#include <vector>

#include "quorvanta/service/cli.h"

int main(int argc, char** argv) {
  return quorvanta::main_init(std::vector<std::string>(argv + 1, argv + argc));
}
