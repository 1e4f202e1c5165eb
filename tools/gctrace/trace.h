// trace.h - what gctrace keeps of a run of the driver's workload: the heap's counts as a table,
// `used` over time reduced to a bounded series, where each compaction began and by what cause,
// and the arena at its fullest.
//
// The series is indexed by gcalloc calls, served or refused: call j (from 0) sits at x = j, a
// compaction that makes room for it sits at the same x, and a compaction forced by the release
// limit sits at the x of the call before it. However long the run, the series holds at most
// tracebuckets buckets: when it would need more, neighbours are merged pairwise and each bucket
// covers twice as many calls. A bucket keeps the least, the largest and the last `used` of its
// calls, so the saw-tooth of filling and compacting stays visible at any scale; the most live
// bytes any of its events left (live bytes rise only where a block is placed, so the largest of
// them is the run's peak); the pass its last event belongs to; and how many compactions of each
// cause began in it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gcheap.h"

// The most buckets the series keeps: about one per pixel of the picture's chart.
inline constexpr std::size_t tracebuckets = 600;
inline constexpr std::size_t tracecauses = 3;  // the values of gccause

// A stretch of consecutive gcalloc calls.
struct tracebucket {
  std::uint16_t low;   // the least `used` in the stretch, the value it began with included
  std::uint16_t high;  // the largest
  std::uint16_t last;  // after its last event
  std::uint16_t live;  // the most live bytes after any of its events
  std::uint64_t pass;  // the pass its last event belongs to, from 1; 0 before the first
  bool refused;        // whether a call in the stretch was refused
  std::array<std::uint64_t, tracecauses> compactions;  // begun in the stretch, by cause
};

// The first refused gcalloc call: the block it asked for and the room the arena had left once
// every compaction it could make was done.
struct tracerefusal {
  bool taken = false;
  std::uint64_t call = 0;  // its x
  std::uint32_t size = 0;  // the block's size, header included
  std::uint16_t used = 0;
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
  // The most bytes of a block's text the arena map keeps, escaped as gcwalk escapes them.
  static constexpr std::size_t mapbytes = 16;

  explicit tracerecord(std::uint16_t capacity) : capacity_(capacity) {}

  // A record as it was kept, read back from a record file (tracefile.h).
  tracerecord(std::uint16_t capacity, std::uint64_t calls, std::uint64_t passes,
              std::uint64_t width, std::vector<tracebucket> series, tracemap fullest,
              tracerefusal refusal)
      : capacity_(capacity),
        calls_(calls),
        passes_(passes),
        width_(width),
        series_(std::move(series)),
        fullest_(std::move(fullest)),
        refusal_(refusal) {}

  // The observer to install with gcobserve, with the record as its context.
  static void observe(const gcevent& event, void* context);

  // A pass of the workload begins: the calls from now on belong to it.
  void beginpass() { ++passes_; }

  // The end of the run, or the point at which it stopped: a last candidate for the map.
  // Only meaningful when the arena is consistent, between operations.
  void finish();

  std::uint16_t capacity() const { return capacity_; }
  std::uint64_t calls() const { return calls_; }    // gcalloc calls seen
  std::uint64_t passes() const { return passes_; }  // passes begun
  std::uint64_t width() const { return width_; }    // calls per bucket, a power of two
  const std::vector<tracebucket>& series() const { return series_; }
  const tracemap& fullest() const { return fullest_; }
  const tracerefusal& refusal() const { return refusal_; }

 private:
  void add(std::uint64_t x, const gcevent& event);
  tracebucket& at(std::uint64_t x, std::uint16_t live);
  void walk();

  std::uint16_t capacity_;
  std::uint64_t calls_ = 0;
  std::uint64_t passes_ = 0;
  std::uint64_t width_ = 1;
  std::vector<tracebucket> series_;
  tracemap fullest_;
  tracerefusal refusal_;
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
