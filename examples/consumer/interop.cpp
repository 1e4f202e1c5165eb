// interop - gcstring beside the standard library and {fmt}: reads the lines of a file with the
// usual loop, sorts them and drops the repeats, counts them in a map that is searched by plain
// texts, formats them, and fills the arena until it refuses, then goes on.
//
//   interop FILE
#include <fmt/format.h>
#include <gcstring/gcstring.h>
#include <gcstring/gcstringfmt.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <ranges>
#include <string>
#include <unordered_map>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: interop FILE\n");
    return 2;
  }
  gcinit(400, 20);
  // Refusals throw gcspaceerror instead of ending the process.
  gcsetexhaustion(gcexhaustion::throwing);
  {
    std::ifstream in(argv[1]);
    std::vector<gcstring> lines;
    gcstring line;
    while (in >> line) lines.push_back(line);  // the last line needs no newline
    fmt::print("read {} lines, the last one {}\n", lines.size(), lines.back());

    std::unordered_map<gcstring, int, gcstringhash, std::equal_to<>> counts;
    for (const gcstring& s : lines) ++counts[s];

    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    fmt::print("sorted, repeats dropped:");
    for (const gcstring& s : lines) fmt::print(" {}", s);
    fmt::print("\n");

    // A lookup by a plain text makes no string: no block is made for it.
    const gcstats before = gcstatistics();
    const int pears = counts.find("pear")->second;
    const bool hasgrape = counts.contains("grape");
    fmt::print("pear {} times, grape {}; blocks made to look: {}\n", pears,
               hasgrape ? "found" : "not found", gcstatistics().blocks_made - before.blocks_made);

    const auto plum = std::ranges::find(lines, "plum");
    fmt::print("plum is line {} of {}\n", plum - lines.begin() + 1, lines.size());
    fmt::print("[{:>7}] [{:<7}] [{:.2}]\n", lines.front(), lines.back(), lines[1]);
    fmt::print("{} starts with \"ap\": {}, holds 'l' at {}\n", lines.front(),
               lines.front().starts_with("ap"), lines.front().find('l'));

    // Filling the arena until it refuses: the string that did not fit is not made, the
    // others are as they were, and the heap is sound.
    std::vector<gcstring> filler;
    try {
      for (int i = 0;; ++i) filler.emplace_back(fmt::format("filler number {}", i));
    } catch (const gcspaceerror& e) {
      fmt::print("refused after {} strings: {}\n", filler.size(), e.what());
    }
    const auto soundness = [] { return gccheck().empty() ? "sound" : "broken: " + gccheck(); };
    fmt::print("the heap is {}\n", soundness());
    filler.clear();
    const gcstring after = lines.front() + lines.back();
    fmt::print("with room again: {}; the heap is {}\n", after, soundness());
  }
}
