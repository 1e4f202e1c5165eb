// benchmeasure.h - what the plain benchmark programs of the large heap share: the median of
// runs, the calling thread's CPU time, the process's resident set now and at its peak, and a sum
// of texts that two programs compare. Standard C++ and POSIX only.
#pragma once

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The CPU time the calling thread has used, user and system, in seconds: what a shared machine's
// other jobs move least, and it counts the page faults a heap takes as it grows.
inline double threadseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The resident set now, in KiB, from /proc/self/statm; -1 when it cannot be read.
inline long residentkib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long pages = 0;
  long resident = -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The process's peak resident set so far, in KiB (getrusage, ru_maxrss); -1 when it fails.
inline long peakkib() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  return usage.ru_maxrss;
}

// FNV-1a over texts in order, each followed by a newline: two runs that kept the same texts in
// the same order have the same sum.
class textsum {
 public:
  void add(std::string_view text) {
    for (const char c : text) mix(static_cast<unsigned char>(c));
    mix('\n');
  }
  void add(std::uint64_t number) {
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(number >> (8 * i)));
  }
  [[nodiscard]] std::uint64_t value() const { return sum_; }

 private:
  void mix(unsigned char byte) { sum_ = (sum_ ^ byte) * 0x100000001b3u; }
  std::uint64_t sum_ = 0xcbf29ce484222325u;
};

// A command line's count: a positive decimal number of at most `most`, or 0 when `text` is not
// one.
inline std::uint64_t argcount(const char* text, std::uint64_t most) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-' || n == 0 || n > most) return 0;
  return n;
}

// The command line `[--tiny] [--rounds N]` from argv[1] on: whether the run is tiny, and its
// rounds, 1 when tiny and `usual` otherwise unless N says; false for anything else.
inline bool tinyandrounds(int argc, char** argv, std::uint64_t usual, bool& tiny,
                          std::uint64_t& rounds) {
  tiny = false;
  rounds = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tiny") == 0) {
      tiny = true;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      if ((rounds = argcount(argv[++i], 1000)) == 0) return false;
    } else {
      return false;
    }
  }
  if (rounds == 0) rounds = tiny ? 1 : usual;
  return true;
}
