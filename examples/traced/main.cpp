// traced - a program whose own heap gctrace can draw. It reads a text ROUNDS times, a line at a
// time, and keeps the longest pair of neighbouring lines joined as "first | second"; each round
// is marked as a pass of the record and ends with a direct compaction. Then it prints the pair
// and the heap's counts, under the labels of gctrace's table.
//
//   traced CAPACITY RELEASE_LIMIT ROUNDS FILE
//
// With GCSTRING_TRACE=PATH in the environment the heap's record is written to PATH as the
// program exits, for `gctrace --replay PATH`; without it the program runs untraced. When the
// arena cannot hold a line the heap ends the process with its message and status 1, and the
// record of the run so far is still written.
#include <gcstring/gcstring.h>
#include <gcstring/gcstringtrace.h>

#include <charconv>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace {

bool number(std::string_view text, int& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

// The rounds, every string of them gone when it returns.
gcstring longestpair(std::ifstream& in, int rounds) {
  gcstring longest;
  for (int round = 0; round < rounds; ++round) {
    gctracemark();
    in.clear();
    in.seekg(0);
    gcstring previous;
    gcstring line;
    while (getline(in, line)) {
      if (!previous.empty()) {
        const gcstring pair = previous + " | " + line;
        if (pair.size() > longest.size()) longest = pair;
      }
      previous = line;
    }
    gccompact();
  }
  return longest;
}

}  // namespace

int main(int argc, char** argv) {
  int capacity = 0;
  int limit = 0;
  int rounds = 0;
  if (argc != 5 || !number(argv[1], capacity) || !number(argv[2], limit) ||
      !number(argv[3], rounds)) {
    std::cerr << "usage: traced CAPACITY RELEASE_LIMIT ROUNDS FILE\n";
    return 2;
  }
  std::ifstream in(argv[4], std::ios::binary);
  if (!in) {
    std::cerr << "traced: cannot open " << argv[4] << "\n";
    return 1;
  }
  gcinit(capacity, limit);
  gctracebegin();  // GCSTRING_TRACE names the record; unset, nothing is recorded

  {
    const gcstring longest = longestpair(in, rounds);
    std::cout << "longest pair: " << longest << "\n";
  }  // the last string goes, so that nothing changes the counts after they are printed
  const gcstats s = gcstatistics();
  std::cout << "blocks made: " << s.blocks_made << "\nfailed allocations: " << s.failed_allocs
            << "\ncompactions by allocation: " << s.alloc_compactions
            << "\ncompactions by release limit: " << s.release_compactions
            << "\ncompactions by direct call: " << s.call_compactions
            << "\ndead blocks removed: " << s.dead_removed << "\nbytes moved: " << s.bytes_moved
            << "\ncells rewritten: " << s.cells_rewritten << "\npeak used (bytes): " << s.peak_used
            << "\npeak live (bytes): " << s.peak_live << "\nfinal used (bytes): " << gcstate().used
            << "\n";
}  // the record is written as the process exits
