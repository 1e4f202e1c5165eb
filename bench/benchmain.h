// benchmain.h - what every benchmark program shares: its main function and the timing of
// batches.
//
// Each program takes the Google Benchmark flags and one of its own, --tiny, which CI passes so
// that every benchmark keeps building and running: it is taken out of the arguments before
// benchmark::Initialize sees them, lets the program register fewer or smaller cases, and puts
// --benchmark_min_time=0.001 in front of the other flags, so every benchmark runs a few
// iterations and a flag given on the command line still has the last word.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

// Registers the program's benchmarks (or none, for a program that registers them statically),
// then runs those the flags select. `registerall` is told whether --tiny was given.
inline int benchmain(int argc, char** argv, void (*registerall)(bool tiny)) {
  static char tinytime[] = "--benchmark_min_time=0.001";
  std::vector<char*> args;
  bool tiny = false;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--tiny") == 0)
      tiny = true;
    else
      args.push_back(argv[i]);
  }
  if (tiny) args.insert(args.begin() + (args.empty() ? 0 : 1), tinytime);
  if (registerall != nullptr) registerall(tiny);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Times `work(i)` for i = 0 .. k-1 as one batch with std::chrono::steady_clock, hands that time
// to the library (the benchmark is registered with UseManualTime), runs `between()` untimed,
// and repeats until the library has enough. The library counts k iterations per batch, so its
// Time column is the time of one call of `work`.
template <class Work, class Between>
void runbatches(benchmark::State& state, int k, Work work, Between between) {
  while (state.KeepRunningBatch(k)) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < k; ++i) work(i);
    benchmark::ClobberMemory();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    between();
  }
}

// What must be undone however the program ends, such as removing a file it made: run at exit
// and before require() aborts, which skips the exit handlers.
inline void (*benchcleanup)() = nullptr;

// Ends the process with `what` on standard error when a state a benchmark depends on does not
// hold: a figure measured on the wrong state is worse than none.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark state broken: %s\n", what);
  if (benchcleanup != nullptr) benchcleanup();
  std::abort();
}
