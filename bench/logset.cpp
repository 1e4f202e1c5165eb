// logset.cpp - the distinct lines of a log, with gcstring: the program the set benchmark times.
//
//   logset getline|extract FILE
//
// Reads FILE from a std::ifstream one line at a time, with getline(in, line) (getline) or with
// in >> line (extract), into one gcstring, inserts each line into a std::set<gcstring>, and
// prints the report of logsetreport.h: the lines read, the set's size and the sum of its texts.
// `>>` skips leading whitespace and takes at most 254 characters; the log's lines have no
// leading blank and none is that long, so both ways read the same lines. Exits 2 on a wrong
// command line and 1 when the file cannot be opened or read.
//
// The heap is the largest arena, 65,534 bytes (block sizes are even, so a 65,535th byte would
// never be used), with the largest release limit, so that only a full arena compacts: the log's
// 700 distinct lines take 27,024 bytes of it, the line being read one block more, and the dead
// blocks of the lines already in the set fill the rest until a compaction removes them.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "gcheap.h"
#include "gcstring.h"
#include "logsetreport.h"

int main(int argc, char** argv) {
  const bool extract = argc == 3 && std::strcmp(argv[1], "extract") == 0;
  if (argc != 3 || (!extract && std::strcmp(argv[1], "getline") != 0)) {
    std::fprintf(stderr, "usage: %s getline|extract FILE\n", argc > 0 ? argv[0] : "logset");
    return 2;
  }
  std::ifstream in(argv[2]);
  if (!in) {
    std::fprintf(stderr, "logset: cannot open %s\n", argv[2]);
    return 1;
  }
  gcinit(65534, 32767);
  std::uint64_t lines = 0;
  logsetsum sum;
  std::size_t distinct = 0;
  {
    std::set<gcstring> set;
    gcstring line;
    if (extract) {
      while (in >> line) {
        set.insert(line);
        ++lines;
      }
    } else {
      while (getline(in, line)) {
        set.insert(line);
        ++lines;
      }
    }
    for (const gcstring& text : set) sum.add(text.view());
    distinct = set.size();
  }
  if (in.bad()) {
    std::fprintf(stderr, "logset: cannot read %s\n", argv[2]);
    return 1;
  }
  printlogset(lines, distinct, sum.value());
  return 0;
}
