// fuzzing.h - what the fuzz targets share: the entry point, how a target reports a fault, and a
// fatal-error handler that lets a target see a fatal error instead of ending with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform.h"

// The entry point libFuzzer calls once per input, and the replay driver once per file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzzing {

// A fault found: says what, then aborts, so that libFuzzer keeps the input as a crash and the
// replay driver ends by a signal that no normal run of the program gives.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz target fault: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// A fatal error of the heap or the strings, as pf::fatal was given it.
struct fatalerror {
  std::string message;
  std::string detail;
  std::string bytes() const { return message + detail; }
};

// A handler for pf::setfatal that throws the error, so that pf::fatal never ends the process and
// the target can compare the error with the one it expects.
[[noreturn]] inline void throwfatal(const char* message, const char* detail) {
  throw fatalerror{message, detail};
}

}  // namespace fuzzing
