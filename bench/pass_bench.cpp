// pass_bench.cpp - the cost of one pass of the driver as the number of passes grows.
//
// A run is what linepair does between its two counts: gcinit(linepair_arena,
// linepair_release_limit), one long-lived string, and linepair_pass called N times, reading the
// generator's lines (blank lines, leading blanks and tabs, 1 to 120 characters) and writing to a
// stream that discards what it is given. The lines come from a text-mode file, as the program reads
// them, or from memory through a stream buffer of another kind, which takes the reads'
// character-by-character path. Every iteration is one whole run on a fresh heap, from gcinit to
// gcshutdown. The counter ns_per_pass is the runs' time, taken with steady_clock around each, over
// the passes they made: flat across N = 10^3 .. 10^7 when a pass costs the same however long the
// program has run, which is what the fixed arena and the compaction are for.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include <benchmark/benchmark.h>

#include "benchmain.h"
#include "benchstreams.h"
#include "gcheap.h"
#include "gcstring.h"
#include "linegen.h"
#include "linepair.h"
#include "pfstreams.h"

namespace {

// The input: 1 MiB of lines, made once and read over and over.
const std::string& inputlines() {
  static const std::string lines = makelines(std::uint64_t{1} << 20);
  return lines;
}

// Runs the passes of each iteration on the stream `input()` gives for each pass.
template <typename Input>
void runpasses(benchmark::State& state, std::ostream& out, Input&& input) {
  const std::int64_t n = state.range(0);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    gcinit(linepair_arena, linepair_release_limit);
    {
      gcstring longlived;
      for (std::int64_t i = 0; i < n; ++i) linepair_pass(input(), longlived, out);
    }
    gcshutdown();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  require(out.good(), "the discarding output failed");
  state.SetItemsProcessed(state.iterations() * n);
  // In nanoseconds as a plain number. The library's inverted rate (kIsIterationInvariantRate |
  // kInvert) gives the same figure but prints it as seconds with a prefix, 1.2us for 1200 ns; the
  // console prints this one as 1.2k.
  state.counters["ns_per_pass"] =
      1e9 * seconds / (static_cast<double>(state.iterations()) * static_cast<double>(n));
}

// The lines from memory, through the stream buffer's public interface: the path any stream
// other than the program's own text file takes.
void passes(benchmark::State& state) {
  cyclebuf source(inputlines());
  discardbuf sink;
  std::istream in(&source);
  std::ostream out(&sink);
  runpasses(state, out, [&]() -> std::istream& { return in; });
  require(in.good(), "the endless input ended");
}

// A file of the same lines, repeated to 16 MiB, written once for the process and removed at
// its end.
const std::string& inputfile() {
  static const std::string name = [] {
    const char* dir = std::getenv("TMPDIR");
    static std::string path =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/pass_bench-XXXXXX";
    const int fd = ::mkstemp(path.data());
    require(fd >= 0, "cannot make the input file");
    benchcleanup = [] { ::unlink(path.c_str()); };
    std::atexit(benchcleanup);
    std::string text;
    while (text.size() < (std::size_t{16} << 20)) text += inputlines();
    require(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
            "cannot write the input file");
    ::close(fd);
    return path;
  }();
  return name;
}

// The program's own path: the text-mode file, opened again whenever a pass has read it to its
// end. The pass that meets the end reads one line, or none, as the program's last pass would;
// that is one pass in about 130 000.
void passes_textfile(benchmark::State& state) {
  discardbuf sink;
  std::ostream out(&sink);
  std::optional<pf::textfile> in;
  const std::string& name = inputfile();  // written before the timing starts
  runpasses(state, out, [&]() -> std::istream& {
    if (!in || in->rdstate() != std::ios_base::goodbit) {
      require(!in || !in->bad(), "the input file could not be read");
      in.emplace(name.c_str());
    }
    return *in;
  });
}

// The texts of textwork, in an arena of the driver's size written from its start again when it
// fills, as the real one is after a compaction. Each text's length is known, as a block's is.
class textarena {
 public:
  struct text {
    const char* bytes;
    std::size_t length;
  };

  // A copy of `length` bytes and a NUL.
  text store(const char* bytes, std::size_t length) {
    char* b = block(length);
    std::memcpy(b, bytes, length);
    b[length] = '\0';
    return {b, length};
  }

  // `first` followed by `second`, each copied once.
  text join(text first, text second) {
    char* b = block(first.length + second.length);
    std::memcpy(b, first.bytes, first.length);
    std::memcpy(b + first.length, second.bytes, second.length + 1);
    return {b, first.length + second.length};
  }

 private:
  char* block(std::size_t length) {
    if (used_ + length + 10 > sizeof space_) used_ = 0;
    char* b = space_ + used_;
    used_ += length + 10;
    return b;
  }

  char space_[linepair_arena];
  std::size_t used_ = 0;
};

// The text work a pass cannot do without, and nothing else: no heap, no cells, no stream. Each
// line is found in the input by the search for its newline and copied straight into the arena;
// the marker and the separator are copied; each of the three joins copies both texts, whose
// lengths it knows; the result is copied into an output buffer with its newline. This is the
// floor under linepair_pass: the cost of one pass with the bookkeeping taken away.
void textwork(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::string& input = inputlines();
  static textarena arena;
  static char output[std::size_t{64} * 1024];
  std::size_t at = 0;
  std::size_t written = 0;
  // The next line of the input, copied into the arena.
  const auto nextline = [&]() {
    for (;;) {
      while (at < input.size() && (input[at] == ' ' || input[at] == '\t' || input[at] == '\n'))
        ++at;
      if (at < input.size()) break;
      at = 0;
    }
    const std::size_t avail = std::min<std::size_t>(input.size() - at, 254);
    const void* end = std::memchr(input.data() + at, '\n', avail);
    const std::size_t take =
        end != nullptr
            ? static_cast<std::size_t>(static_cast<const char*>(end) - (input.data() + at))
            : avail;
    const textarena::text line = arena.store(input.data() + at, take);
    at += take;
    return line;
  };
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
      const textarena::text first = nextline();
      const textarena::text second = nextline();
      // The lengths of the literals are hidden from the compiler, as a block's are.
      std::size_t three = 3;
      std::size_t one = 1;
      benchmark::DoNotOptimize(three);
      benchmark::DoNotOptimize(one);
      const textarena::text marker = arena.store("EOS", three);
      const textarena::text separator = arena.store(" ", one);
      const textarena::text joined =
          arena.join(arena.join(arena.join(first, separator), second), marker);
      if (written + joined.length + 1 > sizeof output) written = 0;
      std::memcpy(output + written, joined.bytes, joined.length);
      output[written + joined.length] = '\n';
      written += joined.length + 1;
    }
    benchmark::DoNotOptimize(output);
    benchmark::ClobberMemory();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ns_per_pass"] =
      1e9 * seconds / (static_cast<double>(state.iterations()) * static_cast<double>(n));
}

// 10^3 to 10^7 passes; --tiny registers 10^3 only. The floor is shown at 10^6 passes.
void registerall(bool tiny) {
  const std::int64_t last = tiny ? 1000 : 10'000'000;
  for (auto* b : {benchmark::RegisterBenchmark("linepair_pass_textfile", passes_textfile),
                  benchmark::RegisterBenchmark("linepair_pass_memory", passes)}) {
    for (std::int64_t n = 1000; n <= last; n *= 10) b->Arg(n);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::RegisterBenchmark("textwork_floor", textwork)
      ->Arg(tiny ? 1000 : 1'000'000)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) { return benchmain(argc, argv, registerall); }
