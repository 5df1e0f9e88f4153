// Shared pieces of the coverage-guided fuzz targets.
//
// Every target defines LLVMFuzzerTestOneInput. Under libFuzzer
// (scripts/fuzz.sh) the engine drives it; in the normal build each target
// links to replay_main.cc, which feeds it every file of its committed
// corpus. A refusal with one of the system's error kinds is the expected
// outcome for bad input; any other exception escapes the target and ends
// the run as a finding, and a broken invariant aborts.
//
// Thread-safety: targets are run by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "quorvanta/core/errors.h"

namespace quorvanta::fuzzing {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with `what` when an invariant does not hold.
inline void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

// Runs `body`; a quorvanta::Error is a clean refusal (false), a return is
// acceptance (true). Anything else propagates.
template <typename F>
bool refused_cleanly_or_ran(F&& body) {
  try {
    body();
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace quorvanta::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
