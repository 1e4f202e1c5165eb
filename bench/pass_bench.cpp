// pass_bench.cpp - the cost of one pass of the driver as the number of passes grows.
//
// A run is what linepair does between its two counts: gcinit(5000, 12000), one long-lived
// string, and linepair_pass called N times, reading from an endless in-memory input of the
// generator's lines (blank lines, leading blanks and tabs, 1 to 120 characters) and writing to a
// stream that discards what it is given. Every iteration is one whole run on a fresh heap, from
// gcinit to gcshutdown. The counter ns_per_pass is the runs' time, taken with steady_clock
// around each, over the passes they made: flat across N = 10^3 .. 10^7 when a pass costs the
// same however long the program has run, which is what the fixed arena and the compaction are
// for.
#include <chrono>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include <benchmark/benchmark.h>

#include "app/linepair.h"
#include "bench/benchmain.h"
#include "bench/benchstreams.h"
#include "bench/linegen.h"
#include "heap/gcheap.h"
#include "string/gcstring.h"

namespace {

// The input: 1 MiB of lines, made once and read over and over.
const std::string& inputlines() {
  static const std::string lines = makelines(std::uint64_t{1} << 20);
  return lines;
}

void passes(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  cyclebuf source(inputlines());
  discardbuf sink;
  std::istream in(&source);
  std::ostream out(&sink);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    gcinit(5000, 12000);
    {
      gcstring longlived;
      for (std::int64_t i = 0; i < n; ++i) linepair_pass(in, longlived, out);
    }
    gcshutdown();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  require(in.good() && out.good(), "the endless input ended or the discarding output failed");
  state.SetItemsProcessed(state.iterations() * n);
  // In nanoseconds as a plain number. The library's inverted rate (kIsIterationInvariantRate |
  // kInvert) gives the same figure but prints it as seconds with a prefix, 1.2us for 1200 ns; the
  // console prints this one as 1.2k.
  state.counters["ns_per_pass"] =
      1e9 * seconds / (static_cast<double>(state.iterations()) * static_cast<double>(n));
}

// 10^3 to 10^7 passes; --tiny registers 10^3 only.
void registerall(bool tiny) {
  auto* b = benchmark::RegisterBenchmark("linepair_pass", passes);
  const std::int64_t last = tiny ? 1000 : 10'000'000;
  for (std::int64_t n = 1000; n <= last; n *= 10) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) { return benchmain(argc, argv, registerall); }
