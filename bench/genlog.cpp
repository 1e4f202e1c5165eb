// genlog.cpp - writes the set benchmark's input: the log of loggen.h.
//
//   genlog OUTPUT LINES
//
// Writes LINES lines of the log (see loggen.h) with its fixed seed, each with its newline, so a
// count names one file, byte for byte, on every machine. Exits 2 on a wrong command line and 1
// when the file cannot be written.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loggen.h"

int main(int argc, char** argv) {
  char* end = nullptr;
  const unsigned long long lines = argc == 3 ? std::strtoull(argv[2], &end, 10) : 0;
  if (argc != 3 || end == argv[2] || *end != '\0') {
    std::fprintf(stderr, "usage: %s OUTPUT LINES\n", argc > 0 ? argv[0] : "genlog");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "genlog: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  bool ok = true;
  writelog(lines, logseed, [&](const std::string& piece) {
    ok = ok && std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  });
  if (std::fclose(out) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "genlog: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
