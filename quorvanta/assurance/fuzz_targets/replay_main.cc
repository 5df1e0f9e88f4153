// Replays files through a fuzz target outside libFuzzer: every argument is
// a file or a directory (its regular files, in name order). Exits 0 when
// every input ran; a finding aborts (under the sanitizers, with a report).
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "quorvanta/assurance/fuzz_targets/fuzz_target.h"
#include "quorvanta/core/cli.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"

namespace {

namespace fs = std::filesystem;

int replay(const std::vector<std::string>& args) {
  std::vector<fs::path> inputs;
  for (const std::string& arg : args) {
    const fs::path p(arg);
    if (fs::is_directory(p)) {
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (fs::is_regular_file(p)) {
      inputs.push_back(p);
    } else {
      std::cerr << "replay: no such file or directory: " << arg << "\n";
      return 2;
    }
  }
  if (inputs.empty()) {
    std::cerr << "replay: no inputs\n";
    return 2;
  }
  for (const auto& p : inputs) {
    std::string bytes;
    try {
      bytes = quorvanta::read_file_bytes(p);
    } catch (const quorvanta::NotFound&) {
      std::cerr << "replay: cannot read " << p.string() << "\n";
      return 2;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::cout << "replayed " << inputs.size() << " inputs\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return quorvanta::run_program_main(argc, argv, replay); }
