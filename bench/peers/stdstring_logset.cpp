// stdstring_logset.cpp - the distinct lines of a log as a plain C++ user collects them, for the
// set benchmark to hold logset against.
//
//   stdstring_logset FILE
//
// std::getline from a std::ifstream into one std::string, each line inserted into a
// std::set<std::string>, and the same report as logset's (logsetreport.h, standard C++ only);
// nothing else of the project. Exits 2 on a wrong command line and 1 when the file cannot be
// opened or read.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "../logsetreport.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argc > 0 ? argv[0] : "stdstring_logset");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "stdstring_logset: cannot open %s\n", argv[1]);
    return 1;
  }
  std::uint64_t lines = 0;
  std::set<std::string> set;
  std::string line;
  while (std::getline(in, line)) {
    set.insert(line);
    ++lines;
  }
  if (in.bad()) {
    std::fprintf(stderr, "stdstring_logset: cannot read %s\n", argv[1]);
    return 1;
  }
  logsetsum sum;
  for (const std::string& text : set) sum.add(text);
  printlogset(lines, set.size(), sum.value());
  return 0;
}
