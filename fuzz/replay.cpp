// replay.cpp - runs a fuzz target once on each file it is given, for builds without libFuzzer.
//
// Every argument is a file or a directory whose regular files are taken in name order. The
// target reports a fault by aborting, so a fault ends the replay there, with the file named on
// standard error first. A replay that finds no input fails, so that a corpus that went missing
// cannot pass for one that runs clean.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzzing.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    if (fs::is_directory(argv[i], error)) {
      for (const fs::directory_entry& entry : fs::directory_iterator(argv[i], error))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else if (fs::is_regular_file(argv[i], error)) {
      inputs.emplace_back(argv[i]);
    } else if (!error) {
      std::fprintf(stderr, "%s: not a file or a directory\n", argv[i]);
      return 2;
    }
    if (error) {
      std::fprintf(stderr, "%s: %s\n", argv[i], error.message().c_str());
      return 2;
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no input to replay\n");
    return 2;
  }
  for (const fs::path& path : inputs) {
    std::vector<char> bytes;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    bool read = in != nullptr;
    if (read) {
      char block[4096];
      std::size_t n;
      while ((n = std::fread(block, 1, sizeof block, in)) > 0)
        bytes.insert(bytes.end(), block, block + n);
      read = std::ferror(in) == 0;
      std::fclose(in);
    }
    if (!read) {
      std::fprintf(stderr, "%s: cannot read\n", path.c_str());
      return 2;
    }
    std::fprintf(stderr, "replaying %s\n", path.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
  return 0;
}
