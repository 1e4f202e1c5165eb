// segments_bench.cpp - the string mix of stringmix.h on a heap with many segments live, against
// the same mix on a heap of one arena.
//
//   segments_bench [--tiny] [--ops N] [--reps N]
//
// Two heaps, each set up afresh for every run on the main thread, with a release limit of 12000:
//   one       gcinit(65535, 12000), the heap of one arena, holding the mix alone;
//   segments  gcinit(32 MiB, 12000), the heap of 64 KiB segments, holding first a ballast of
//             live strings of 16 MiB of text (lengths 16 to 495 bytes, about 63,000 strings, so
//             about 256 segments live), then the mix behind it.
// The mix (stringmix.h: makes from a text, copies, joins and destructions in a ring of 8 strings)
// then runs --ops operations (default 20,000,000), timed by the thread's CPU time, user and
// system, which counts a segment's first touch too. Each heap runs --reps times (default 9), the
// two in turn, the first of a round alternating; the table gives each heap's median, fastest and
// slowest time per operation, and the ratio of the medians. The target, the segmented heap's
// time per operation at most 1.2 times the one arena's, is printed as met or not; it never makes
// the program fail.
//
// Every run is checked before its time is taken: the ballast must hold at least 256 segments
// (gcusage; the number is printed), the sum of the lengths of the strings the mix made must be
// that of the same operations on std::string, gccheck must find the heap sound, and the
// ballast's texts must be those it was made with, in order.
//
// --tiny: 20,000 operations and one run of each heap, so that CI keeps the program building and
// running; its figures are not judged.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchmain.h"
#include "benchmeasure.h"
#include "gcheap.h"
#include "gcstring.h"
#include "stringmix.h"

namespace {

constexpr long long segmentedcapacity = 32LL << 20;
constexpr std::size_t ballastbytes = std::size_t{16} << 20;
constexpr int releaselimit = 12000;
// The ballast's blocks fill at least this many segments; the segments the heap holds for it are
// printed.
constexpr std::uint32_t minsegments = 256;

// The sum of the lengths of the strings made by the first `ops` operations of the mix, on
// std::string, which needs no heap of the project's.
std::uint64_t expectedsum(std::uint64_t ops) {
  stringmix<std::string> work;
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < ops; ++i) sum += work.step();
  return sum;
}

// The ballast's i-th text: 16 to 495 bytes, the lengths spread so that the blocks are of many
// sizes, and the bytes differ from one text to the next.
std::string ballasttext(std::size_t i) {
  return sampletext(16 + (i * 37) % 480, static_cast<int>(i % 26));
}

std::uint64_t ballastsum(const std::vector<gcstring>& ballast) {
  textsum sum;
  for (const gcstring& s : ballast) sum.add(s.view());
  return sum.value();
}

struct ballastplan {
  std::size_t strings = 0;
  std::uint64_t sum = 0;
};

// How many texts make ballastbytes, and their sum, worked out once on std::string.
ballastplan planballast() {
  ballastplan plan;
  textsum sum;
  std::size_t bytes = 0;
  while (bytes < ballastbytes) {
    const std::string text = ballasttext(plan.strings++);
    bytes += text.size();
    sum.add(text);
  }
  plan.sum = sum.value();
  return plan;
}

struct runresult {
  double seconds;          // the CPU time of the mix's operations
  std::uint32_t segments;  // the segments the heap held with the ballast made
};

// One run of the mix on a fresh heap, with the ballast first when `segmented`.
runresult runonce(bool segmented, std::uint64_t ops, std::uint64_t expected,
                  const ballastplan& plan) {
  if (segmented)
    gcinit(segmentedcapacity, releaselimit);
  else
    gcinit(65535, releaselimit);
  runresult result{0, 1};
  {
    std::vector<gcstring> ballast;
    if (segmented) {
      ballast.reserve(plan.strings);
      for (std::size_t i = 0; i < plan.strings; ++i) ballast.emplace_back(ballasttext(i));
      const gcheapusage usage = gcusage();
      require(usage.segments >= minsegments, "the ballast holds fewer segments than it should");
      result.segments = usage.segments;
    }
    std::uint64_t sum = 0;
    {
      stringmix<gcstring> work;
      const double start = threadseconds();
      for (std::uint64_t i = 0; i < ops; ++i) sum += work.step();
      result.seconds = threadseconds() - start;
      const std::string check = gccheck();
      if (!check.empty()) std::fprintf(stderr, "gccheck: %s\n", check.c_str());
      require(check.empty(), "the heap is not sound after the mix");
    }
    require(sum == expected, "the mix's strings are not those of std::string's run");
    if (segmented) require(ballastsum(ballast) == plan.sum, "the ballast's texts changed");
  }
  gcshutdown();
  return result;
}

int run(bool tiny, std::uint64_t ops, int reps) {
  const std::uint64_t expected = expectedsum(ops);
  const ballastplan plan = planballast();
  std::vector<double> one;
  std::vector<double> segments;
  std::uint32_t segmentsheld = 0;
  for (int r = 0; r < reps; ++r)
    for (int k = 0; k < 2; ++k) {
      const bool segmented = (r + k) % 2 == 1;
      const runresult got = runonce(segmented, ops, expected, plan);
      (segmented ? segments : one).push_back(got.seconds);
      if (segmented) segmentsheld = got.segments;
    }

  const double perop = 1e9 / static_cast<double>(ops);
  std::printf("# The string mix on a heap of many live segments and on one arena\n\n");
  std::printf(
      "operations per run: %llu; runs of each heap: %d (the median); ballast: %zu strings, "
      "%zu MiB of text, in a heap of %lld MiB holding %u segments\n\n",
      static_cast<unsigned long long>(ops), reps, plan.strings, ballastbytes >> 20,
      segmentedcapacity >> 20, segmentsheld);
  std::printf("| heap | ns per operation | min ns | max ns |\n|---|---|---|---|\n");
  const auto row = [perop](const char* name, const std::vector<double>& v) {
    std::printf("| %s | %.2f | %.2f | %.2f |\n", name, median(v) * perop,
                *std::min_element(v.begin(), v.end()) * perop,
                *std::max_element(v.begin(), v.end()) * perop);
  };
  row("one arena, gcinit(65535, 12000)", one);
  row("segments, gcinit(32 MiB, 12000), 16 MiB live", segments);
  const double ratio = median(segments) / median(one);
  std::printf("\nratio, segments / one arena: %.2f\n", ratio);
  if (tiny)
    std::printf("target: not judged on a tiny run\n");
  else
    std::printf(
        "target: the segmented heap at most 1.2 times the one arena per operation: %.2f, %s\n",
        ratio, ratio <= 1.2 ? "met" : "not met");
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: segments_bench [--tiny] [--ops N] [--reps N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool tiny = false;
  std::uint64_t ops = 0;
  std::uint64_t reps = 0;
  for (int i = 1; i < argc; ++i) {
    const bool last = i + 1 == argc;
    if (std::strcmp(argv[i], "--tiny") == 0) {
      tiny = true;
    } else if (std::strcmp(argv[i], "--ops") == 0 && !last) {
      if ((ops = argcount(argv[++i], std::uint64_t{1} << 40)) == 0) return usage();
    } else if (std::strcmp(argv[i], "--reps") == 0 && !last) {
      if ((reps = argcount(argv[++i], 1000)) == 0) return usage();
    } else {
      return usage();
    }
  }
  if (ops == 0) ops = tiny ? 20000 : 20000000;
  if (reps == 0) reps = tiny ? 1 : 9;
  return run(tiny, ops, static_cast<int>(reps));
}
