// trace_test.cpp - tracerecord's bounded series against the same series worked out by brute force.
//
// Each row feeds the observer a made-up stream of heap events. The stream is coherent, as the
// heap's own is: every event's used_before is the `used` the event before it left, compactions
// that make room come before the call they serve, and release-limit and direct ones come between
// calls. Alongside each event the stream keeps its x as trace.h places it, taken from where the
// event stands in the stream (which call it serves, or which call it follows), not from the
// record's own rule.
//
// The expected series is computed from that list alone: the width is the least power of two that
// keeps the series within tracebuckets, and every bucket is made from the events whose x it
// covers, beginning from the last `used` of the bucket before it. Nothing in it merges, so a merge
// that loses, misplaces or misorders anything shows as a differing bucket.
//
// The compactions make the record walk the arena when they may be its fullest moment, so a real,
// empty heap is set up. fullest() is not checked here: it is made from that heap, not from the
// made-up events.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing.h"
#include "trace.h"

using namespace testing_support;

namespace {

// splitmix64: the same numbers from a seed with every compiler and library, which the standard
// distributions do not promise.
class prng {
 public:
  explicit prng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = state_ += 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

// An event, the x it belongs at and the passes begun before it.
struct placed {
  gcevent event;
  std::uint64_t x;
  std::uint64_t pass;
};

struct row {
  const char* name;
  std::uint64_t calls;  // gcalloc calls in the stream
  std::uint64_t seed;
  bool atstart;  // a direct and a release-limit compaction before the first call, both at x 0
  bool atend;    // a compaction between calls after the last call
};

// The width the series ends with for `xs` positions: the least power of two that keeps
// ceil(xs / width) within tracebuckets.
std::uint64_t widthfor(std::uint64_t xs) {
  std::uint64_t width = 1;
  while ((xs + width - 1) / width > tracebuckets) width *= 2;
  return width;
}

// The stream of a row. Compactions between calls are placed at random and, besides, with even
// odds after each call that ends a bucket of the final width (so that the compaction's x falls in
// the bucket before the next call's); compactions that make room are placed when the call does not
// fit and, as debug mode does, at random, and with even odds at the first call of a bucket. Every
// width the record passes through divides the final one, so these stand on a boundary at each.
std::vector<placed> makestream(const row& r) {
  constexpr std::uint32_t capacity = 3000;
  prng rng(r.seed);
  const std::uint64_t width = widthfor(r.calls);
  std::vector<placed> out;
  std::uint16_t used = 0;
  std::uint16_t live = 0;  // at most `used`, falling between events as blocks die
  std::uint64_t pass = 0;
  auto die = [&] { live = static_cast<std::uint16_t>(live - rng.below(live + 1u)); };
  auto compact = [&](gccause cause, std::uint64_t x) {
    const auto after = static_cast<std::uint16_t>(used - rng.below(used + 1u - live));
    const auto removed = static_cast<std::int16_t>(after < used ? 1 : 0);
    out.push_back({{gcevent::compacting, cause, 0, used, used, 0, live}, x, pass});
    out.push_back({{gcevent::compacted, cause, 0, used, after, removed, live}, x, pass});
    used = after;
  };
  auto between = [&] { return rng.below(2) == 0 ? gccause::release_limit : gccause::call; };

  if (r.atstart) {
    compact(gccause::call, 0);
    compact(gccause::release_limit, 0);
  }
  for (std::uint64_t j = 0; j < r.calls; ++j) {
    if (rng.below(4) == 0) die();
    if (rng.below(8) == 0) ++pass;
    const auto size = static_cast<std::uint32_t>(8 + 2 * rng.below(60));
    if ((j % width == 0 && rng.below(2) == 0) || rng.below(32) == 0)
      compact(gccause::allocation, j);
    for (int tries = 0; tries < 3 && used + size > capacity; ++tries)
      compact(gccause::allocation, j);
    if (used + size > capacity || rng.below(64) == 0) {
      out.push_back({{gcevent::refused, gccause::allocation, size, used, used, 0, live}, j, pass});
    } else {
      const auto after = static_cast<std::uint16_t>(used + size);
      live = static_cast<std::uint16_t>(live + size);
      out.push_back(
          {{gcevent::allocated, gccause::allocation, size, used, after, 0, live}, j, pass});
      used = after;
    }
    const bool last = j + 1 == r.calls;
    if (((j + 1) % width == 0 && rng.below(2) == 0) || rng.below(16) == 0 || (last && r.atend))
      compact(between(), j);
  }
  return out;
}

struct expected {
  std::uint64_t calls = 0;
  std::uint64_t width = 1;
  std::vector<tracebucket> series;
};

// The series of `events` worked out bucket by bucket at the final width, with no merging. Every
// event's used_after counts toward low, high and last; a compacting event's is the `used` it
// found, which the event before it already counted, so the stream being coherent keeps that from
// deciding anything. Every event's live bytes count toward the bucket's most, and the last one's
// pass is the bucket's. Only compacting events count compactions.
expected bruteforce(const std::vector<placed>& events) {
  expected e;
  if (events.empty()) return e;
  std::uint64_t lastx = 0;
  for (const placed& p : events) {
    lastx = std::max(lastx, p.x);
    if (p.event.kind == gcevent::allocated || p.event.kind == gcevent::refused) ++e.calls;
  }
  e.width = widthfor(lastx + 1);
  std::vector<std::vector<const placed*>> byx((lastx + e.width) / e.width);
  for (const placed& p : events) byx[p.x / e.width].push_back(&p);

  std::uint64_t entry = 0;
  for (const auto& inbucket : byx) {
    // A bucket with no event would keep the value it began with throughout. The record never
    // makes one, since it only ever appends the bucket after its last, and neither do these
    // streams: every x up to the last holds at least its call.
    tracebucket b{entry, entry, entry, 0, 0, false, {}};
    for (const placed* p : inbucket) {
      const gcevent& ev = p->event;
      const std::uint64_t used = ev.used_after;
      b.low = std::min(b.low, used);
      b.high = std::max(b.high, used);
      b.last = used;
      b.live = std::max(b.live, ev.live);
      b.pass = p->pass;
      if (ev.kind == gcevent::refused) b.refused = true;
      if (ev.kind == gcevent::compacting) ++b.compactions[static_cast<std::size_t>(ev.cause)];
    }
    e.series.push_back(b);
    entry = b.last;
  }
  return e;
}

std::string show(const tracebucket& b) {
  std::ostringstream out;
  out << "low " << b.low << ", high " << b.high << ", last " << b.last << ", live " << b.live
      << ", pass " << b.pass << ", refused " << b.refused << ", compactions " << b.compactions[0]
      << " " << b.compactions[1] << " " << b.compactions[2];
  return out.str();
}

// Feeds a row's stream to a fresh record and compares it with the brute force. A failed ASSERT
// ends this row only, so every row reports.
void checkrow(const row& r) {
  const std::vector<placed> events = makestream(r);
  for (std::size_t i = 1; i < events.size(); ++i)
    ASSERT_LE(events[i - 1].x, events[i].x) << "the stream goes back at event " << i;

  tracerecord record(3000);
  for (const placed& p : events) {
    while (record.passes() < p.pass) record.beginpass();
    tracerecord::observe(p.event, &record);
  }
  const expected want = bruteforce(events);

  // The first refused call, whatever merges came after it.
  const auto first = std::find_if(events.begin(), events.end(),
                                  [](const placed& p) { return p.event.kind == gcevent::refused; });
  const tracerefusal& refusal = record.refusal();
  EXPECT_EQ(refusal.taken, first != events.end());
  if (first != events.end()) {
    EXPECT_EQ(refusal.call, first->x);
    EXPECT_EQ(refusal.size, first->event.size);
    EXPECT_EQ(refusal.used, first->event.used_after);
  }

  EXPECT_EQ(record.calls(), want.calls);
  EXPECT_EQ(record.width(), want.width);
  const std::vector<tracebucket>& got = record.series();
  const std::uint64_t positions = events.empty() ? 0 : events.back().x + 1;
  EXPECT_LE(got.size(), tracebuckets);
  EXPECT_EQ(got.size(), (positions + want.width - 1) / want.width);
  ASSERT_EQ(got.size(), want.series.size());
  for (std::size_t k = 0; k < got.size(); ++k)
    ASSERT_EQ(show(got[k]), show(want.series[k])) << "bucket " << k << " of " << got.size();
}

class trace_test : public heaptest {};

TEST_F(trace_test, MergedSeriesIsTheSeriesWorkedOutAtTheFinalWidth) {
  const row rows[] = {
      {"no events", 0, 1, false, false},                   // no bucket, width 1
      {"compactions before any call", 0, 2, true, false},  // one bucket, and still no call
      {"one call", 1, 3, true, true},                      // x 0 before and after the call
      {"599 calls", 599, 4, true, true},                   // one bucket short of full
      {"600 calls", 600, 5, true, true},     // full; the last compaction stays at x 599
      {"601 calls", 601, 6, false, true},    // the first merge
      {"1200 calls", 1200, 7, true, true},   // full at width 2
      {"1201 calls", 1201, 8, true, false},  // the second merge
      {"4801 calls", 4801, 9, false, true},  // just past full at width 8
      {"20000 calls", 20000, 10, true, true},
      {"100000 calls", 100000, 11, true, true},  // width 256, every bucket mixed
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    checkrow(r);
  }
}

// Why: in a heap of segments an event's `used` is its own segment's, or the whole heap's for a
// large block, and the series must follow the whole heap: each segment's `used` kept from its
// events, a compaction or a segment given back changing only its own, a large block adding or
// giving back its bytes, a refusal changing nothing. A record that took an event's `used` for the
// heap's, or lost a segment's when another moved, shows in the bucket of that event's call. The
// segments held count up at a segment's first block and down when it is given back.
TEST_F(trace_test, AHeapOfSegmentsIsFollowedAsTheSumOfItsSegments) {
  using ev = gcevent;
  constexpr auto alloc = gccause::allocation;
  constexpr auto release = gccause::release_limit;
  constexpr std::uint32_t large = gclargesegment;
  const struct {
    gcevent event;
    std::uint64_t low, high, last;  // the bucket of the event's call once it is taken in
  } steps[] = {
      // call 0, 1: a block in segment 0, then in segment 1
      {{ev::allocated, alloc, 20, 0, 20, 0, 20, 0}, 0, 20, 20},
      {{ev::allocated, alloc, 30, 0, 30, 0, 50, 1}, 20, 50, 50},
      // call 2: a large block of 1000 bytes, its figures the whole heap's
      {{ev::allocated, alloc, 1000, 50, 1050, 0, 1050, large}, 50, 1050, 1050},
      // call 3, then a release compacts segment 0 from 30 to 10 and gives the large block back
      {{ev::allocated, alloc, 10, 20, 30, 0, 1060, 0}, 1050, 1060, 1060},
      {{ev::compacting, release, 0, 30, 30, 0, 1040, 0}, 1050, 1060, 1060},
      {{ev::compacted, release, 0, 30, 10, 2, 1040, 0}, 1040, 1060, 1040},
      {{ev::givenback, alloc, 1000, 1040, 40, 1, 40, large}, 40, 1060, 40},
      // call 4 is refused with segment 1 current; then segment 1, all dead, is given back
      {{ev::refused, alloc, 500, 30, 30, 0, 10, 1}, 40, 40, 40},
      {{ev::givenback, alloc, 300, 30, 0, 1, 10, 1}, 10, 40, 10},
      // call 5 takes segment 1 again
      {{ev::allocated, alloc, 8, 0, 8, 0, 18, 1}, 10, 18, 18},
  };
  tracerecord record(100000);
  ASSERT_TRUE(record.segmented());
  for (const auto& step : steps) {
    SCOPED_TRACE("an event of segment " + std::to_string(step.event.segment) + ", used " +
                 std::to_string(step.event.used_before) + " to " +
                 std::to_string(step.event.used_after));
    tracerecord::observe(step.event, &record);
    ASSERT_FALSE(record.series().empty());
    const tracebucket& b = record.series().back();
    EXPECT_EQ(b.low, step.low);
    EXPECT_EQ(b.high, step.high);
    EXPECT_EQ(b.last, step.last);
  }
  EXPECT_EQ(record.series().size(), 6u);
  EXPECT_TRUE(record.series()[4].refused);
  EXPECT_EQ(record.mostheld(), 2u);
  const tracerefusal& refusal = record.refusal();
  EXPECT_TRUE(refusal.taken);
  EXPECT_EQ(refusal.call, 4u);
  EXPECT_EQ(refusal.size, 500u);
  EXPECT_EQ(refusal.used, 40u) << "the whole heap's, not the current segment's";
}

}  // namespace
