// interop - gcstring beside the standard library and {fmt}: reads the lines of a file with the
// usual loop, sorts them and drops the repeats, counts them in a map that is searched by plain
// texts, formats them, joins them as a std::string would be joined, and fills the arena until
// it refuses, then goes on.
//
//   interop FILE
#include <fmt/format.h>
#include <gcstring/gcstring.h>
#include <gcstring/gcstringfmt.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <ranges>
#include <string>
#include <string_view>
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

    // getline keeps every line as it is, blanks and empty lines too, as std::getline does.
    std::ifstream again(argv[1]);
    std::ifstream reference(argv[1]);
    std::string expected;
    gcstring third;
    int same = 0;
    int count = 0;
    while (getline(again, line)) {
      std::getline(reference, expected);
      same += static_cast<int>(line == expected);
      if (++count == 3) third = line;
    }
    fmt::print("getline read {} lines, {} of them as std::getline did, the third \"{}\"\n", count,
               same, third);

    std::unordered_map<gcstring, int, gcstringhash, std::equal_to<>> counts;
    for (const gcstring& s : lines) ++counts[s];

    std::ranges::sort(lines);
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

    // Joining: += and + as with a std::string, and gcconcat for many pieces in one block.
    gcstring joined = lines.front();
    joined += ',';
    joined += lines[1];
    joined += std::string_view(" and ");
    const gcstring both = joined + std::string_view(lines.back().view());
    const gcstring listed = gcconcat('[', lines[0], ", ", lines[1], std::string(", ..."), ']');
    fmt::print("{} | {} | {}\n", both, '<' + lines[2] + '>', listed);
    // An index of any width is never cut short: past the end and below 0 it gives 0.
    const std::int64_t far = 65536;
    fmt::print("listed[1] {}, listed[65536] {}, listed[-1] {}\n", static_cast<char>(listed[1]),
               listed[far], listed[-1]);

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
