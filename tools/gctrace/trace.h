// trace.h - what gctrace keeps of a run of the driver's workload: the heap's counts as a table,
// `used` over time reduced to a bounded series, where each compaction began and by what cause,
// and the arena at its fullest.
//
// Every figure is the whole heap's. In the one-arena heap that is the arena's `used`, as each
// event gives it. In a heap of segments (a capacity above tracearenamost) an event gives the
// `used` of its own segment, or the whole heap's for a large block, so the record keeps each
// segment's `used` and the large blocks' bytes from the events and sums them: the series follows
// the bytes in use of the whole heap (gcusage's `used`), and its live bytes are gclivebytes(),
// which every event carries.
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
// The largest capacity of the one-arena heap; a larger one is a heap of segments.
inline constexpr std::uint64_t tracearenamost = 65535;
// The largest capacity of any heap, 4 GiB.
inline constexpr std::uint64_t tracecapacitymost = std::uint64_t{1} << 32;
// The most segments the map of a heap of segments keeps, the fullest of them: the picture draws
// one row for each.
inline constexpr std::size_t tracesegmentrows = 128;

// A stretch of consecutive gcalloc calls.
struct tracebucket {
  std::uint64_t low;   // the least `used` in the stretch, the value it began with included
  std::uint64_t high;  // the largest
  std::uint64_t last;  // after its last event
  std::uint64_t live;  // the most live bytes after any of its events
  std::uint64_t pass;  // the pass its last event belongs to, from 1; 0 before the first
  bool refused;        // whether a call in the stretch was refused
  std::array<std::uint64_t, tracecauses> compactions;  // begun in the stretch, by cause
};

// The first refused gcalloc call: the block it asked for and the room the arena had left once
// every compaction it could make was done.
struct tracerefusal {
  bool taken = false;
  std::uint64_t call = 0;  // its x
  std::uint64_t size = 0;  // the block's size, header included
  std::uint64_t used = 0;  // the whole heap's
};

// One segment of a heap of segments at the map's moment.
struct tracesegment {
  std::uint32_t slot;  // its number, from 0, in the order of the heap's range
  std::uint64_t used;  // its bytes in use, dead blocks included
  std::uint64_t live;  // the bytes of its live blocks
  std::uint64_t blocks;
  std::uint64_t liveblocks;
};

// The arena at its fullest moment among the moments it is consistent: just before each
// compaction, and the end of the run. The first such moment wins a tie. A heap of segments is
// taken again before a compaction only once it has grown by a 64th (see trace.cpp). For it
// the map is not of blocks, which may be millions, but of segments: the segments held and the
// blocks and bytes in them all, the tracesegmentrows fullest of them one by one (the most `used`
// first, then the lower slot), in the order of their slots, and the large blocks.
struct tracemap {
  bool taken = false;
  bool atend = false;                   // the end of the run, not before a compaction
  gccause cause = gccause::allocation;  // of the compaction it preceded, when not at the end
  std::uint64_t calls = 0;              // gcalloc calls returned before that moment
  std::uint64_t used = 0;               // the whole heap's
  std::vector<gcblockinfo> blocks;      // the one-arena heap's blocks, in arena order
  // A heap of segments only.
  std::uint64_t segmentcapacity = 0;    // the capacity of each of its segments
  std::uint32_t held = 0;               // segments whose memory is held
  std::uint64_t segmentblocks = 0;      // blocks in all of them
  std::uint64_t segmentliveblocks = 0;  // live ones among them
  std::uint64_t segmentlive = 0;        // and their bytes
  std::vector<tracesegment> segments;   // the fullest, at most tracesegmentrows
  std::uint64_t large = 0;              // large blocks
  std::uint64_t largebytes = 0;         // their bytes, prefixes included
  std::uint64_t livelarge = 0;          // live ones among them
  std::uint64_t livelargebytes = 0;     // and their bytes
};

class tracerecord {
 public:
  // The most bytes of a block's text the arena map keeps, escaped as gcwalk escapes them.
  static constexpr std::size_t mapbytes = 16;

  // A record of a heap of `capacity` bytes that has made no allocation yet. A record begun
  // later, in a heap of segments, calls attach() to take the segments as they stand.
  explicit tracerecord(std::uint64_t capacity) : capacity_(capacity) {}

  // A record as it was kept, read back from a record file (tracefile.h).
  tracerecord(std::uint64_t capacity, std::uint64_t calls, std::uint64_t passes,
              std::uint64_t width, std::vector<tracebucket> series, tracemap fullest,
              tracerefusal refusal, std::uint32_t mostheld = 0)
      : capacity_(capacity),
        calls_(calls),
        passes_(passes),
        width_(width),
        mostheld_(mostheld),
        series_(std::move(series)),
        fullest_(std::move(fullest)),
        refusal_(refusal) {}

  // Takes the calling thread's heap as it stands as the record's start: its capacity and, in a
  // heap of segments, each segment's `used` and the large blocks' bytes, from a walk of the
  // heap. Only meaningful between operations. A heap not set up yet is taken at the first event.
  void attach();

  // The observer to install with gcobserve, with the record as its context.
  static void observe(const gcevent& event, void* context);

  // A pass of the workload begins: the calls from now on belong to it.
  void beginpass() { ++passes_; }

  // The end of the run, or the point at which it stopped: a last candidate for the map.
  // Only meaningful when the arena is consistent, between operations.
  void finish();

  std::uint64_t capacity() const { return capacity_; }
  bool segmented() const { return capacity_ > tracearenamost; }
  // The most segments held at once over the run; 0 for the one-arena heap.
  std::uint32_t mostheld() const { return mostheld_; }
  std::uint64_t calls() const { return calls_; }    // gcalloc calls seen
  std::uint64_t passes() const { return passes_; }  // passes begun
  std::uint64_t width() const { return width_; }    // calls per bucket, a power of two
  const std::vector<tracebucket>& series() const { return series_; }
  const tracemap& fullest() const { return fullest_; }
  const tracerefusal& refusal() const { return refusal_; }

 private:
  void add(std::uint64_t x, std::uint64_t used, std::uint64_t live);
  tracebucket& at(std::uint64_t x, std::uint64_t live);
  std::uint64_t follow(const gcevent& event);
  std::uint64_t margin() const;
  void walk(std::uint64_t used);
  void walksegments();

  std::uint64_t capacity_;
  std::uint64_t calls_ = 0;
  std::uint64_t passes_ = 0;
  std::uint64_t width_ = 1;
  // A heap of segments: each slot's `used` and whether its memory is held, as the events left
  // them; their sums; and the large blocks' bytes.
  std::vector<std::uint64_t> slotused_;
  std::vector<bool> slotheld_;
  std::uint64_t segmentsused_ = 0;
  std::uint64_t largebytes_ = 0;
  std::uint32_t held_ = 0;
  std::uint32_t mostheld_ = 0;
  std::uint64_t entry_ = 0;  // the heap's `used` before the event being taken in
  std::vector<tracebucket> series_;
  tracemap fullest_;
  tracerefusal refusal_;
};

// What the table shows of a heap of segments besides: the heap at the end of the run, as gcusage
// tells it, and the segments over the run, from the record.
struct tracesegments {
  std::uint32_t slots;            // segments the capacity makes room for
  std::uint64_t segmentcapacity;  // each one's capacity
  std::uint32_t mostheld;         // the most held at once over the run
  std::uint32_t heldatfullest;    // held at the map's moment
  std::uint64_t largeatfullest;   // large blocks at the map's moment
  std::uint32_t held;             // held at the end
  std::uint32_t large;            // large blocks at the end
  std::uint64_t large_bytes;      // their bytes
};

// What the table shows of a run.
struct tracesummary {
  std::uint64_t arena;  // the capacity; above tracearenamost, a heap of segments
  std::int16_t limit;
  std::uint64_t passes;  // passes run to their end
  gcstats stats;
  std::uint64_t used;        // the whole heap's `used` at the end of the run
  tracesegments segments{};  // a heap of segments only
};

// The summary's figures of a heap of segments, for `record`, from the calling thread's heap as it
// stands.
tracesegments tracesegmentsnow(const tracerecord& record);

// The table: one row per figure, labels left-aligned, figures right-aligned, each row ended by
// "\n". The same summary gives the same bytes. A heap of segments has its capacity in a row of
// its own name and the segments' rows after the others.
std::string tracetable(const tracesummary& summary);
