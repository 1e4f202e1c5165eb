// string_bench.cpp - gcstring against std::string on the same work.
//
// Every benchmark is a template run once for each type, with the same texts, the same batch
// sizes and the same timing, so the two rows of a pair differ only in the string class.
//
// Timing. Each benchmark times batches of k operations with std::chrono::steady_clock and hands
// the library that time (manual time); what makes a batch possible runs between the timed
// batches: destroying what a construction made, making what a destruction destroys. So each
// operation is measured on its own, and the library's iteration count is the number of
// operations (KeepRunningBatch), which makes Time a time per operation. The clock is read twice
// per batch; at k = 15, the smallest batch, that adds a few nanoseconds to each operation, to
// both types alike.
//
// The heap. A gcstring benchmark sets up a fresh heap the driver's way, gcinit(linepair_arena,
// linepair_release_limit), 5000 bytes and 12000 releases, before its first string and gives it
// back with gcshutdown once its last string is gone, so no benchmark inherits another's arena. A
// batch of strings must fit in the arena alongside the operands, so k is at most 4000 bytes'
// worth of blocks. The arena's dead blocks pile up as in any program, so a timed allocation pays
// the compactions it triggers, and a timed destruction the compaction every 12001st release
// brings.
//
// The mix (stringmix.h) interleaves makes from a text, copies, joins and destructions on one
// heap, the work thread_bench runs on many threads at once.
//
// Counters: items_per_second is operations; bytes_per_second is the text bytes each operation
// handles (the text made, copied, shared, assigned or read), whether the class copies them or not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "benchmain.h"
#include "benchstreams.h"
#include "gcheap.h"
#include "gcstring.h"
#include "linegen.h"
#include "linepair.h"
#include "stringmix.h"

namespace {

constexpr std::size_t batchroom = 4000;
constexpr int maxbatch = 256;

// Operations per timed batch for texts of `bytes` bytes: as many blocks as batchroom holds,
// at most maxbatch.
int batchsize(std::size_t bytes) {
  const std::size_t block = gcsizefor(static_cast<std::uint16_t>(bytes + 1));
  return static_cast<int>(std::min<std::size_t>(maxbatch, batchroom / block));
}

void setcounts(benchmark::State& state, std::size_t bytes) {
  state.SetItemsProcessed(state.iterations());
  if (bytes > 0) state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// The line rule for std::string as a plain user writes it, the same as the peer driver:
// skip whitespace, get at most 254 characters up to the newline into a char buffer, skip
// whitespace again. std::getline would neither cap the line nor skip what follows it.
std::istream& readpeerline(std::istream& in, std::string& line) {
  char buffer[256];
  buffer[0] = '\0';
  in >> std::ws;
  in.get(buffer, 255, '\n');
  in >> std::ws;
  line = buffer;
  return in;
}

std::istream& extract(std::istream& in, gcstring& s) { return in >> s; }
std::istream& extract(std::istream& in, std::string& s) { return readpeerline(in, s); }

// The lines the extraction benchmark reads: 1 MiB of the generator's output, made once.
const std::string& inputlines() {
  static const std::string lines = makelines(std::uint64_t{1} << 20);
  return lines;
}

template <class S>
void construct_default(benchmark::State& state) {
  [[maybe_unused]] const heapscope<S> heap;
  const int k = maxbatch;
  batch<S> made(k);
  runbatches(
      state, k, [&](int i) { benchmark::DoNotOptimize(::new (made.place(i)) S()); },
      [&] { made.destroyall(); });
  setcounts(state, 0);
}

template <class S>
void construct_text(benchmark::State& state) {
  [[maybe_unused]] const heapscope<S> heap;
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string source = sampletext(bytes, 0);
  const char* text = source.c_str();
  const int k = batchsize(bytes);
  batch<S> made(k);
  runbatches(
      state, k, [&](int i) { benchmark::DoNotOptimize(::new (made.place(i)) S(text)); },
      [&] { made.destroyall(); });
  setcounts(state, bytes);
}

template <class S>
void construct_copy(benchmark::State& state) {
  [[maybe_unused]] const heapscope<S> heap;
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const int k = batchsize(bytes);
  {
    const S source(sampletext(bytes, 0).c_str());
    batch<S> made(k);
    runbatches(
        state, k, [&](int i) { benchmark::DoNotOptimize(::new (made.place(i)) S(source)); },
        [&] { made.destroyall(); });
  }
  setcounts(state, bytes);
}

// Assigns two strings to one target in turn, so that every assignment changes what the target
// holds: a gcstring lets go of one block and shares the other, a std::string copies the text
// into the room it has. The gcstring operator returns one more holder, which the statement
// destroys, as it does in any program that ignores it.
template <class S>
void assign_string(benchmark::State& state) {
  [[maybe_unused]] const heapscope<S> heap;
  const auto bytes = static_cast<std::size_t>(state.range(0));
  {
    const S a(sampletext(bytes, 0).c_str());
    const S b(sampletext(bytes, 1).c_str());
    S target(a);
    runbatches(
        state, maxbatch,
        [&](int i) {
          target = (i & 1) != 0 ? a : b;
          benchmark::DoNotOptimize(target);
        },
        [] {});
  }
  setcounts(state, bytes);
}

// Assigns two texts to one target in turn: a gcstring makes a block for each, a std::string
// copies it into the room it has.
template <class S>
void assign_text(benchmark::State& state) {
  [[maybe_unused]] const heapscope<S> heap;
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string ta = sampletext(bytes, 0);
  const std::string tb = sampletext(bytes, 1);
  {
    S target(ta.c_str());
    runbatches(
        state, maxbatch,
        [&](int i) {
          target = (i & 1) != 0 ? ta.c_str() : tb.c_str();
          benchmark::DoNotOptimize(target);
        },
        [] {});
  }
  setcounts(state, bytes);
}

// left + right, each half of the result's length, as the driver joins a line and its partner.
template <class S>
void concat(benchmark::State& state) {
  [[maybe_unused]] const heapscope<S> heap;
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const int k = batchsize(bytes);
  {
    const S left(sampletext(bytes / 2, 0).c_str());
    const S right(sampletext(bytes - bytes / 2, 1).c_str());
    batch<S> made(k);
    runbatches(
        state, k, [&](int i) { benchmark::DoNotOptimize(::new (made.place(i)) S(left + right)); },
        [&] { made.destroyall(); });
  }
  setcounts(state, bytes);
}

// One line from an endless stream into a string that exists. bytes_per_second counts the input
// consumed: the stream's text over the lines it holds, blank lines and whitespace included. The
// stream is not the program's text-mode file, so gcstring's extraction takes its
// character-by-character path here; linepair_pass_textfile in pass_bench times the bulk one.
template <class S>
void extract_line(benchmark::State& state) {
  [[maybe_unused]] const heapscope<S> heap;
  cyclebuf source(inputlines());
  std::istream in(&source);
  const std::size_t perline = source.text().size() / source.textlines();
  {
    S line;
    runbatches(
        state, maxbatch,
        [&](int) {
          extract(in, line);
          benchmark::DoNotOptimize(line);
        },
        [] {});
  }
  if (!in.good()) state.SkipWithError("the endless input ended");
  setcounts(state, perline);
}

// Destruction alone: a batch is made untimed, then each string of it destroyed under the
// clock.
template <class S>
void destruct(benchmark::State& state) {
  [[maybe_unused]] const heapscope<S> heap;
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string source = sampletext(bytes, 0);
  const int k = batchsize(bytes);
  batch<S> made(k);
  const auto makeall = [&] {
    for (int i = 0; i < k; ++i) ::new (made.place(i)) S(source.c_str());
  };
  makeall();
  runbatches(
      state, k, [&](int i) { made.destroy(i); }, makeall);
  made.destroyall();
  setcounts(state, bytes);
}

// The mix of stringmix.h, each operation timed as one of a batch: the string of a slot destroyed,
// or one made in its place from a text, as a copy or as a join. Nothing runs between batches, so
// Time is the mean of the four kinds, half of them destructions. bytes_per_second counts the
// length of the strings made; thread_bench runs the same mix on many threads at once.
template <class S>
void mix(benchmark::State& state) {
  [[maybe_unused]] const heapscope<S> heap;
  std::uint64_t madebytes = 0;
  {
    stringmix<S> work;
    runbatches(
        state, maxbatch, [&](int) { madebytes += work.step(); }, [] {});
  }
  benchmark::DoNotOptimize(madebytes);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(madebytes));
}

// Texts of 8 bytes (short, within std::string's own buffer), and of 60 and 250 bytes (line
// sized: a typical line, and one near the 254-character cap).
void textsizes(benchmark::internal::Benchmark* b) { b->Arg(8)->Arg(60)->Arg(250); }

}  // namespace

BENCHMARK_TEMPLATE(construct_default, gcstring)->UseManualTime();
BENCHMARK_TEMPLATE(construct_default, std::string)->UseManualTime();
BENCHMARK_TEMPLATE(construct_text, gcstring)->Apply(textsizes)->UseManualTime();
BENCHMARK_TEMPLATE(construct_text, std::string)->Apply(textsizes)->UseManualTime();
BENCHMARK_TEMPLATE(construct_copy, gcstring)->Apply(textsizes)->UseManualTime();
BENCHMARK_TEMPLATE(construct_copy, std::string)->Apply(textsizes)->UseManualTime();
BENCHMARK_TEMPLATE(assign_string, gcstring)->Apply(textsizes)->UseManualTime();
BENCHMARK_TEMPLATE(assign_string, std::string)->Apply(textsizes)->UseManualTime();
BENCHMARK_TEMPLATE(assign_text, gcstring)->Apply(textsizes)->UseManualTime();
BENCHMARK_TEMPLATE(assign_text, std::string)->Apply(textsizes)->UseManualTime();
BENCHMARK_TEMPLATE(concat, gcstring)->Apply(textsizes)->UseManualTime();
BENCHMARK_TEMPLATE(concat, std::string)->Apply(textsizes)->UseManualTime();
BENCHMARK_TEMPLATE(extract_line, gcstring)->UseManualTime();
BENCHMARK_TEMPLATE(extract_line, std::string)->UseManualTime();
BENCHMARK_TEMPLATE(destruct, gcstring)->Apply(textsizes)->UseManualTime();
BENCHMARK_TEMPLATE(destruct, std::string)->Apply(textsizes)->UseManualTime();
BENCHMARK_TEMPLATE(mix, gcstring)->UseManualTime();
BENCHMARK_TEMPLATE(mix, std::string)->UseManualTime();

int main(int argc, char** argv) { return benchmain(argc, argv, nullptr); }
