// thread_bench.cpp - the per-thread heap on many threads at once: the mix of stringmix.h run by N
// threads, each on a heap of its own, against one thread; and the peak resident set of many
// threads started one after another.
//
//   thread_bench [--tiny] [--ops N] [--reps N] [--max-threads N]
//   thread_bench --rss N
//
// Scaling. For N = 1, 2, 4, 8 and min(8, cores), where cores are those the process may run on
// (its affinity mask, so under `taskset -c 0,1` they are 2), each N at most --max-threads: N
// threads are started; each sets up its own heap as string_bench does (heapscope: the driver's
// 5000 bytes and release limit of 12000), makes its mix and waits at a latch until all N are
// ready; then all run --ops operations of the mix each (default 20,000,000), timed with
// std::chrono::steady_clock. A run's time is from the first thread's start to the last one's
// end, so it is at least the slowest thread's. Every N runs --reps times (default 9), the counts
// in turn in an order that rotates from round to round, and the table gives each N's median
// time over the operations of one thread (the time an operation takes each thread), the
// per-thread throughput and its ratio to one thread's; then the same from the median thread's
// own time, from its start to its end, which one thread slowed by the machine (moved to a busy
// core, say) does not move. Nothing is shared between the threads
// but the latch, so the ratio shows what the threads cost each other through the machine (the
// cores' shared caches, memory and clock) and the general-purpose heap, which the mix does not
// call once its strings are made. The target, a ratio of the median thread's throughput of at
// least 0.8 at min(8, cores) threads, is printed as holding or not; it never makes the program
// fail.
//
// Every thread's run is checked before its time is taken: the sum of the lengths of the strings
// it made must be that of the same operations on std::string, worked out once beforehand, and
// gccheck must find its heap sound at the end.
//
// --tiny: 20,000 operations per thread and one run of each N, so that CI keeps the program
// building and running; its figures are not judged.
//
// --rss N: starts N threads one after another, each joined before the next starts; each sets up
// a heap with gcinit, runs 1,000 operations of the mix and ends with every string destroyed but
// without gcshutdown, so its heap is given back by the thread's end. Then prints the process's
// peak resident set (getrusage, ru_maxrss). A heap that outlived its thread would add its arena,
// cells and table for every thread, more than 50 MB over 10,000 threads; given back, the figure
// is the same for 10 threads and for 10,000.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "benchmain.h"
#include "gcheap.h"
#include "gcstring.h"
#include "linepair.h"
#include "stringmix.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The sum of the lengths of the strings made by the first `ops` operations of the mix, on
// std::string, which needs no heap of the project's.
std::uint64_t expectedsum(std::uint64_t ops) {
  stringmix<std::string> work;
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < ops; ++i) sum += work.step();
  return sum;
}

// What one thread of a run reports: when it started and ended its operations, and what they made.
struct threadrun {
  clock_type::time_point start;
  clock_type::time_point end;
  std::uint64_t sum = 0;
  std::string check;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The times of one run, in seconds.
struct runtimes {
  double whole;   // from the first thread's start to the last one's end
  double median;  // the median of the threads' own times, each from its start to its end
};

// One run of `threads` threads at once.
runtimes runonce(int threads, std::uint64_t ops, std::uint64_t expected) {
  std::vector<threadrun> runs(static_cast<std::size_t>(threads));
  std::latch ready(threads);
  std::vector<std::thread> pool;
  pool.reserve(runs.size());
  for (threadrun& run : runs) {
    pool.emplace_back([&ready, &run, ops] {
      [[maybe_unused]] const heapscope<gcstring> heap;
      std::uint64_t sum = 0;
      {
        stringmix<gcstring> work;
        ready.arrive_and_wait();
        const clock_type::time_point start = clock_type::now();
        for (std::uint64_t i = 0; i < ops; ++i) sum += work.step();
        run.end = clock_type::now();
        run.start = start;
        run.check = gccheck();
      }
      run.sum = sum;
    });
  }
  for (std::thread& t : pool) t.join();
  clock_type::time_point first = runs.front().start;
  clock_type::time_point last = runs.front().end;
  std::vector<double> own;
  for (const threadrun& run : runs) {
    require(run.check.empty(), "a thread's heap is not sound after its run");
    require(run.sum == expected, "a thread's strings are not those of std::string's run");
    first = std::min(first, run.start);
    last = std::max(last, run.end);
    own.push_back(std::chrono::duration<double>(run.end - run.start).count());
  }
  return {std::chrono::duration<double>(last - first).count(), median(own)};
}

// The cores this process may run on.
int usablecores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::string cpumodel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(": ");
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  return "unknown";
}

int scaling(bool tiny, std::uint64_t ops, int reps, int maxthreads) {
  const int cores = usablecores();
  const int judged = std::min(8, cores);
  std::vector<int> counts{1, 2, 4, 8, judged};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  std::erase_if(counts, [maxthreads](int n) { return n > maxthreads; });

  const std::uint64_t expected = expectedsum(ops);
  std::vector<std::vector<double>> seconds(counts.size());
  std::vector<std::vector<double>> ownseconds(counts.size());
  for (int r = 0; r < reps; ++r)
    for (std::size_t j = 0; j < counts.size(); ++j) {
      const std::size_t k = (static_cast<std::size_t>(r) + j) % counts.size();
      const runtimes t = runonce(counts[k], ops, expected);
      seconds[k].push_back(t.whole);
      ownseconds[k].push_back(t.median);
    }

  std::printf("# The string mix on N threads at once, each with a heap of its own\n\n");
  std::printf("cores: %d usable (affinity mask); CPU: %s\n", cores, cpumodel().c_str());
  std::printf("operations per thread: %llu; runs of each thread count: %d (the median)\n\n",
              static_cast<unsigned long long>(ops), reps);
  std::printf(
      "| threads | ns per operation per thread | min ns | max ns | per-thread M ops/s | all "
      "threads M ops/s | ratio to 1 thread | median thread's own ns | its ratio |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  const double perop = 1e9 / static_cast<double>(ops);
  double one = 0;
  double oneown = 0;
  double atjudged = -1;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    const double ns = median(seconds[k]) * perop;
    const auto [lo, hi] = std::minmax_element(seconds[k].begin(), seconds[k].end());
    const double ownns = median(ownseconds[k]) * perop;
    if (counts[k] == 1) {
      one = ns;
      oneown = ownns;
    }
    const double ratio = one > 0 ? one / ns : 0;
    const double ownratio = oneown > 0 ? oneown / ownns : 0;
    if (counts[k] == judged) atjudged = ownratio;
    std::printf("| %d | %.2f | %.2f | %.2f | %.1f | %.1f | %.2f | %.2f | %.2f |\n", counts[k], ns,
                *lo * perop, *hi * perop, 1e3 / ns, 1e3 * counts[k] / ns, ratio, ownns, ownratio);
  }
  std::printf("\n");
  if (tiny) {
    std::printf("target: not judged on a tiny run\n");
  } else if (atjudged < 0 || one <= 0) {
    std::printf("target: not judged, %d threads (min(8, cores)) or 1 thread not run\n", judged);
  } else {
    std::printf(
        "target: the median thread's throughput at %d threads at least 0.8 of one thread's: "
        "%.2f, %s\n",
        judged, atjudged, atjudged >= 0.8 ? "holds" : "does not hold");
  }
  return 0;
}

int peakrss(std::uint64_t threads) {
  constexpr std::uint64_t ops = 1000;
  const std::uint64_t expected = expectedsum(ops);
  for (std::uint64_t i = 0; i < threads; ++i) {
    std::uint64_t sum = 0;
    std::thread t([&sum] {
      gcinit(linepair_arena, linepair_release_limit);
      stringmix<gcstring> work;
      for (std::uint64_t k = 0; k < ops; ++k) sum += work.step();
    });
    t.join();
    require(sum == expected, "a thread's strings are not those of std::string's run");
  }
  rusage usage{};
  require(getrusage(RUSAGE_SELF, &usage) == 0, "getrusage failed");
  std::printf("threads started and joined one after another: %llu\n",
              static_cast<unsigned long long>(threads));
  std::printf("peak resident set: %ld KiB\n", usage.ru_maxrss);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: thread_bench [--tiny] [--ops N] [--reps N] [--max-threads N]\n"
               "       thread_bench --rss N\n");
  return 2;
}

// A positive number of at most `most`, or 0 when `text` is not one.
std::uint64_t count(const char* text, std::uint64_t most) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-' || n == 0 || n > most) return 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  bool tiny = false;
  std::uint64_t ops = 0;
  std::uint64_t reps = 0;
  std::uint64_t maxthreads = 1024;
  std::uint64_t rss = 0;
  for (int i = 1; i < argc; ++i) {
    const bool last = i + 1 == argc;
    if (std::strcmp(argv[i], "--tiny") == 0) {
      tiny = true;
    } else if (std::strcmp(argv[i], "--ops") == 0 && !last) {
      if ((ops = count(argv[++i], std::uint64_t{1} << 40)) == 0) return usage();
    } else if (std::strcmp(argv[i], "--reps") == 0 && !last) {
      if ((reps = count(argv[++i], 1000)) == 0) return usage();
    } else if (std::strcmp(argv[i], "--max-threads") == 0 && !last) {
      if ((maxthreads = count(argv[++i], 1024)) == 0) return usage();
    } else if (std::strcmp(argv[i], "--rss") == 0 && !last) {
      if ((rss = count(argv[++i], 1000000)) == 0) return usage();
    } else {
      return usage();
    }
  }
  if (rss > 0) return peakrss(rss);
  if (ops == 0) ops = tiny ? 20000 : 20000000;
  if (reps == 0) reps = tiny ? 1 : 9;
  return scaling(tiny, ops, static_cast<int>(reps), static_cast<int>(maxthreads));
}
