// logset_bench.cpp - the lookups and inserts of collecting a log's distinct lines: gcstring against
// std::string.
//
// The log of loggen.h, 600,000 lines of 700 distinct ones (20,000 with --tiny), is made once,
// as if every line had been read already: one string of each distinct text, and the log as a
// vector of 600,000 references to them, in the log's order. For either type the line is then
// as near at hand as a line just read, 700 strings of about 30 bytes; a vector of 600,000
// std::string copies would spread the texts over 18 MB, and the time would go to fetching them,
// while gcstring copies would share 700 blocks. An iteration looks each line up in a std::set of
// that type, starting empty, and inserts a string of its own with the same text when the line
// is not there yet. So the set grows to the 700 distinct lines within the first few thousand
// and every other line is a lookup in a set of about 700: about ten comparisons of the line with
// a different string of the same or a nearby text.
//
// The set's strings are made from the lines' texts, not copied from the lines: a gcstring copy
// shares its block, and a comparison of two strings with one block ends at once, which a line
// just read and the set's string never are. Each insert is one allocation for either type;
// there are 700 of them an iteration, against 600,000 lookups.
//
// The heap for gcstring is the largest arena, 65,534 bytes, with the largest release limit: the
// lines take 700 blocks (27,024 bytes) and the set's strings as much again.
//
// Time is that of one iteration, the whole log; ns_per_line is the same over its lines. Each
// iteration ends by checking the set's size against the log's distinct lines.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmain.h"
#include "gcheap.h"
#include "gcstring.h"
#include "loggen.h"

namespace {

// The log's lines in order, each an index into loggen::distinct().
std::vector<std::size_t> logindexes(std::size_t lines) {
  loggen gen;
  std::vector<std::size_t> indexes(lines);
  for (std::size_t& i : indexes) i = gen.next();
  return indexes;
}

// A string with the text of `line` and a storage of its own.
gcstring ownstring(const gcstring& line) { return gcstring(line.view()); }
std::string ownstring(const std::string& line) { return line; }

template <class S>
void lookupinsert(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  const loggen gen;
  const std::vector<std::size_t> indexes = logindexes(lines);
  std::size_t distinct = 0;
  {
    std::vector<bool> seen(logdistinct);
    for (const std::size_t i : indexes) {
      distinct += seen[i] ? 0 : 1;
      seen[i] = true;
    }
  }
  if constexpr (std::is_same_v<S, gcstring>) gcinit(65534, 32767);
  {
    std::vector<S> texts;
    texts.reserve(logdistinct);
    for (const std::string& text : gen.distinct()) texts.emplace_back(text);
    std::vector<const S*> log;
    log.reserve(lines);
    for (const std::size_t i : indexes) log.push_back(&texts[i]);

    double seconds = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      std::size_t size = 0;
      {
        std::set<S> set;
        for (const S* line : log) {
          if (set.find(*line) == set.end()) set.insert(ownstring(*line));
        }
        size = set.size();
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      require(size == distinct, "the set does not hold the log's distinct lines");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines));
    state.counters["ns_per_line"] =
        1e9 * seconds / (static_cast<double>(state.iterations()) * static_cast<double>(lines));
  }
  if constexpr (std::is_same_v<S, gcstring>) gcshutdown();
}

void registerall(bool tiny) {
  const std::int64_t lines = tiny ? 20000 : 600000;
  benchmark::RegisterBenchmark("lookupinsert<gcstring>", lookupinsert<gcstring>)
      ->Arg(lines)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("lookupinsert<std::string>", lookupinsert<std::string>)
      ->Arg(lines)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) { return benchmain(argc, argv, registerall); }
