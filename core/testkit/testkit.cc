#include "core/testkit/testkit.h"

#include <cstdlib>
#include <system_error>

#include "core/random.h"

namespace qvtest {

namespace fs = std::filesystem;

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

fs::path vectors_dir() {
  if (const char* env = std::getenv("QV_VECTORS_DIR"); env != nullptr && *env != '\0') return env;
  return QV_VECTORS_DIR;
}

fs::path source_dir() { return QV_SOURCE_DIR; }
fs::path binary_dir() { return QV_BINARY_DIR; }

TempDir::TempDir() {
  for (;;) {
    fs::path p = fs::temp_directory_path() /
                 ("quorvanta-test-" + quorvanta::to_hex(quorvanta::secure_random_bytes(8)));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
    if (ec) throw std::system_error(ec, "cannot create a temporary directory");
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace qvtest
