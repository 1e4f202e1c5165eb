// trace.cpp - the record of a run and its table.
#include "trace.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

void tracerecord::observe(const gcevent& event, void* context) {
  auto& record = *static_cast<tracerecord*>(context);
  // A record begun before its thread had a heap learns the heap's capacity at its first event,
  // which comes from that heap once it is set up; everything it holds was seen since.
  if (record.capacity_ == 0) record.capacity_ = gcusage().capacity;
  // A compaction that makes room belongs to the call in progress, which is counted when it
  // returns; one forced by the release limit, or called directly, follows the last call made,
  // and so does a segment or large block given back, which a release does.
  std::uint64_t x = record.calls_;
  const bool compaction = event.kind == gcevent::compacting || event.kind == gcevent::compacted;
  if (((compaction && event.cause != gccause::allocation) || event.kind == gcevent::givenback) &&
      x > 0)
    --x;
  record.entry_ = record.segmentsused_ + record.largebytes_;
  const std::uint64_t used = record.follow(event);
  switch (event.kind) {
    case gcevent::allocated:
      record.add(x, used, event.live);
      ++record.calls_;
      break;
    case gcevent::refused:
      record.add(x, used, event.live);
      record.at(x, event.live).refused = true;
      if (!record.refusal_.taken) record.refusal_ = {true, x, event.size, used};
      ++record.calls_;
      break;
    case gcevent::compacting:
      ++record.at(x, event.live).compactions[static_cast<std::size_t>(event.cause)];
      if (!record.fullest_.taken || used > record.fullest_.used + record.margin()) {
        record.walk(used);
        record.fullest_.cause = event.cause;
      }
      break;
    case gcevent::compacted:
    case gcevent::givenback:
      record.add(x, used, event.live);
      break;
  }
}

// The whole heap's `used` once `event` is taken in. In a heap of segments an event's figures are
// its segment's, but for a large block's, which are the whole heap's; a refusal changes nothing.
std::uint64_t tracerecord::follow(const gcevent& event) {
  if (!segmented()) return event.used_after;
  if (event.segment == gclargesegment) {
    if (event.kind == gcevent::allocated) largebytes_ += event.used_after - event.used_before;
    if (event.kind == gcevent::givenback)
      largebytes_ -= std::min(largebytes_, event.used_before - event.used_after);
    return segmentsused_ + largebytes_;
  }
  if (event.kind == gcevent::refused) return segmentsused_ + largebytes_;
  if (event.segment >= slotused_.size()) {
    slotused_.resize(event.segment + std::size_t{1}, 0);
    slotheld_.resize(event.segment + std::size_t{1}, false);
  }
  const bool held = event.kind != gcevent::givenback;
  if (held != slotheld_[event.segment]) {
    slotheld_[event.segment] = held;
    held_ = held ? held_ + 1 : held_ - 1;
    mostheld_ = std::max(mostheld_, held_);
  }
  const std::uint64_t used = held ? event.used_after : 0;
  segmentsused_ = segmentsused_ - slotused_[event.segment] + used;
  slotused_[event.segment] = used;
  return segmentsused_ + largebytes_;
}

// A walk of a heap of segments may cost millions of blocks, and a heap that grows compacts at a
// higher `used` again and again, so its map is taken again before a compaction only when its
// `used` has grown by a 64th since the last: the walks then cost no more than some 64 walks of
// the heap at its largest, and the map is of a moment within a 64th of the fullest. The end of
// the run is taken whenever it is fuller at all.
std::uint64_t tracerecord::margin() const { return segmented() ? fullest_.used / 64 : 0; }

void tracerecord::attach() {
  capacity_ = gcusage().capacity;
  if (!segmented()) return;
  slotused_.clear();
  slotheld_.clear();
  segmentsused_ = 0;
  largebytes_ = 0;
  held_ = 0;
  for (const gcblockinfo& b : gcwalk(0)) {
    if (b.segment == gclargesegment) {
      largebytes_ += b.size;
      continue;
    }
    if (b.segment >= slotused_.size()) {
      slotused_.resize(b.segment + std::size_t{1}, 0);
      slotheld_.resize(b.segment + std::size_t{1}, false);
    }
    if (!slotheld_[b.segment]) ++held_;
    slotheld_[b.segment] = true;
    slotused_[b.segment] += b.size;
    segmentsused_ += b.size;
  }
  mostheld_ = std::max(mostheld_, held_);
}

void tracerecord::finish() {
  if (capacity_ == 0) capacity_ = gcusage().capacity;
  const std::uint64_t used = segmented() ? gcusage().used : gcstate().used;
  if (!fullest_.taken || used > fullest_.used) {
    walk(used);
    fullest_.atend = true;
  }
}

void tracerecord::walk(std::uint64_t used) {
  fullest_.taken = true;
  fullest_.atend = false;
  fullest_.calls = calls_;
  fullest_.used = used;
  if (segmented())
    walksegments();
  else
    fullest_.blocks = gcwalk(mapbytes);
}

// The map of a heap of segments: one walk of the heap, without the texts, summed by segment.
// gcwalk lists the segments in the order of their slots, then the large blocks.
void tracerecord::walksegments() {
  tracemap& map = fullest_;
  const gcheapusage usage = gcusage();
  map.held = usage.segments;
  mostheld_ = std::max(mostheld_, map.held);
  map.segmentcapacity = gcstate().capacity;
  map.segmentblocks = map.segmentliveblocks = map.segmentlive = 0;
  map.large = map.largebytes = map.livelarge = map.livelargebytes = 0;
  std::vector<tracesegment> all;
  for (const gcblockinfo& b : gcwalk(0)) {
    const bool live = b.refcount != 0;
    if (b.segment == gclargesegment) {
      ++map.large;
      map.largebytes += b.size;
      map.livelarge += live ? 1 : 0;
      map.livelargebytes += live ? b.size : 0;
      continue;
    }
    if (all.empty() || all.back().slot != b.segment) all.push_back({b.segment, 0, 0, 0, 0});
    tracesegment& s = all.back();
    s.used += b.size;
    ++s.blocks;
    if (live) {
      s.live += b.size;
      ++s.liveblocks;
    }
  }
  for (const tracesegment& s : all) {
    map.segmentblocks += s.blocks;
    map.segmentliveblocks += s.liveblocks;
    map.segmentlive += s.live;
  }
  const auto fuller = [](const tracesegment& a, const tracesegment& b) {
    return a.used != b.used ? a.used > b.used : a.slot < b.slot;
  };
  if (all.size() > tracesegmentrows) {
    std::nth_element(all.begin(), all.begin() + tracesegmentrows, all.end(), fuller);
    all.resize(tracesegmentrows);
    std::sort(all.begin(), all.end(),
              [](const tracesegment& a, const tracesegment& b) { return a.slot < b.slot; });
  }
  map.segments = std::move(all);
}

// The bucket of `x`, merging neighbours first when the series would grow past its bound. Events
// come in order of x, so `x` is in the last bucket or the one after it.
tracebucket& tracerecord::at(std::uint64_t x, std::uint64_t live) {
  while (x / width_ >= tracebuckets) {
    std::vector<tracebucket> merged;
    merged.reserve(tracebuckets);
    for (std::size_t i = 0; i < series_.size(); i += 2) {
      tracebucket b = series_[i];
      if (i + 1 < series_.size()) {
        const tracebucket& next = series_[i + 1];
        b.low = std::min(b.low, next.low);
        b.high = std::max(b.high, next.high);
        b.last = next.last;
        b.live = std::max(b.live, next.live);
        b.pass = next.pass;
        b.refused = b.refused || next.refused;
        for (std::size_t c = 0; c < tracecauses; ++c) b.compactions[c] += next.compactions[c];
      }
      merged.push_back(b);
    }
    series_ = std::move(merged);
    width_ *= 2;
  }
  if (x / width_ == series_.size()) {
    const std::uint64_t entry = series_.empty() ? entry_ : series_.back().last;
    series_.push_back({entry, entry, entry, live, passes_, false, {}});
  }
  series_.back().pass = passes_;
  return series_.back();
}

void tracerecord::add(std::uint64_t x, std::uint64_t used, std::uint64_t live) {
  tracebucket& b = at(x, live);
  b.low = std::min(b.low, used);
  b.high = std::max(b.high, used);
  b.last = used;
  b.live = std::max(b.live, live);
}

tracesegments tracesegmentsnow(const tracerecord& record) {
  const gcheapusage u = gcusage();
  // Every segment has the capacity of the current one.
  std::uint64_t segmentcapacity = gcstate().capacity;
  if (segmentcapacity == 0 && u.slots != 0)
    segmentcapacity = std::min<std::uint64_t>(tracearenamost, u.capacity / u.slots);
  return {u.slots,
          segmentcapacity,
          std::max(record.mostheld(), u.segments),
          record.fullest().held,
          record.fullest().large,
          u.segments,
          u.large,
          u.large_bytes};
}

std::string tracetable(const tracesummary& s) {
  const bool segmented = s.arena > tracearenamost;
  std::vector<std::pair<const char*, std::string>> rows = {
      {segmented ? "heap capacity (bytes)" : "arena size (bytes)", std::to_string(s.arena)},
      {"release limit", std::to_string(s.limit)},
      {"passes", std::to_string(s.passes)},
      {"blocks made", std::to_string(s.stats.blocks_made)},
      {"failed allocations", std::to_string(s.stats.failed_allocs)},
      {"compactions by allocation", std::to_string(s.stats.alloc_compactions)},
      {"compactions by release limit", std::to_string(s.stats.release_compactions)},
      {"compactions by direct call", std::to_string(s.stats.call_compactions)},
      {"dead blocks removed", std::to_string(s.stats.dead_removed)},
      {"bytes moved", std::to_string(s.stats.bytes_moved)},
      {"cells rewritten", std::to_string(s.stats.cells_rewritten)},
      {"peak used (bytes)", std::to_string(s.stats.peak_used)},
      {"peak live (bytes)", std::to_string(s.stats.peak_live)},
      {"final used (bytes)", std::to_string(s.used)},
  };
  if (segmented) {
    const tracesegments& g = s.segments;
    rows.insert(rows.end(), {
                                {"segment capacity (bytes)", std::to_string(g.segmentcapacity)},
                                {"segment slots", std::to_string(g.slots)},
                                {"most segments held", std::to_string(g.mostheld)},
                                {"segments held at the fullest", std::to_string(g.heldatfullest)},
                                {"large blocks at the fullest", std::to_string(g.largeatfullest)},
                                {"segments held at the end", std::to_string(g.held)},
                                {"large blocks at the end", std::to_string(g.large)},
                                {"large block bytes at the end", std::to_string(g.large_bytes)},
                            });
  }
  std::size_t labels = 0;
  std::size_t figures = 0;
  for (const auto& [label, figure] : rows) {
    labels = std::max(labels, std::char_traits<char>::length(label));
    figures = std::max(figures, figure.size());
  }
  std::string table;
  for (const auto& [label, figure] : rows) {
    const std::string name = label;
    table += name;
    table.append(labels - name.size() + 2 + figures - figure.size(), ' ');
    table += figure;
    table += '\n';
  }
  return table;
}
