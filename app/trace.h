// trace.h - what gctrace keeps of a run of the driver's workload: the heap's counts as a table,
// `used` over time reduced to a bounded series, where each compaction began and by what cause,
// and the arena at its fullest.
//
// The series is indexed by gcalloc calls, served or refused: call j (from 0) sits at x = j, a
// compaction that makes room for it sits at the same x, and a compaction forced by the release
// limit sits at the x of the call before it. However long the run, the series holds at most
// tracebuckets buckets: when it would need more, neighbours are merged pairwise and each bucket
// covers twice as many calls. A bucket keeps the least, the largest and the last `used` of its
// calls, so the saw-tooth of filling and compacting stays visible at any scale.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gcheap.h"

// The most buckets the series keeps: about one per pixel of the picture's chart.
inline constexpr std::size_t tracebuckets = 600;
inline constexpr std::size_t tracecauses = 3;  // the values of gccause

// A stretch of consecutive gcalloc calls.
struct tracebucket {
  std::uint16_t low;    // the least `used` in the stretch, the value it began with included
  std::uint16_t high;   // the largest
  std::uint16_t last;   // after its last event
  std::uint8_t causes;  // bit c set when a compaction of cause c began in the stretch
  bool refused;         // whether a call in the stretch was refused
  std::array<std::uint16_t, tracecauses> top;  // the fullest arena one of cause c began at
};

// The arena at its fullest moment among the moments it is consistent: just before each
// compaction, and the end of the run. The first such moment wins a tie.
struct tracemap {
  bool taken = false;
  bool atend = false;                   // the end of the run, not before a compaction
  gccause cause = gccause::allocation;  // of the compaction it preceded, when not at the end
  std::uint64_t calls = 0;              // gcalloc calls returned before that moment
  std::uint16_t used = 0;
  std::vector<gcblockinfo> blocks;
};

class tracerecord {
 public:
  explicit tracerecord(std::uint16_t capacity) : capacity_(capacity) {}

  // The observer to install with gcobserve, with the record as its context.
  static void observe(const gcevent& event, void* context);

  // The end of the run, or the point at which it stopped: a last candidate for the map.
  // Only meaningful when the arena is consistent, between operations.
  void finish();

  std::uint16_t capacity() const { return capacity_; }
  std::uint64_t calls() const { return calls_; }  // gcalloc calls seen
  std::uint64_t width() const { return width_; }  // calls per bucket, a power of two
  const std::vector<tracebucket>& series() const { return series_; }
  const tracemap& fullest() const { return fullest_; }

 private:
  void add(std::uint64_t x, std::uint16_t used);
  void mark(std::uint64_t x, gccause cause, std::uint16_t used);
  tracebucket& at(std::uint64_t x);
  void walk();

  std::uint16_t capacity_;
  std::uint64_t calls_ = 0;
  std::uint64_t width_ = 1;
  std::vector<tracebucket> series_;
  tracemap fullest_;
};

// What the table shows of a run.
struct tracesummary {
  std::uint16_t arena;
  std::int16_t limit;
  std::uint64_t passes;  // passes run to their end
  gcstats stats;
  std::uint16_t used;  // `used` at the end of the run
};

// The table: one row per figure, labels left-aligned, figures right-aligned, each row ended by
// "\n". The same summary gives the same bytes.
std::string tracetable(const tracesummary& summary);
