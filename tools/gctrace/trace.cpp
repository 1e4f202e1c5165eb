// trace.cpp - the record of a run and its table.
#include "trace.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

void tracerecord::observe(const gcevent& event, void* context) {
  auto& record = *static_cast<tracerecord*>(context);
  // A compaction that makes room belongs to the call in progress, which is counted when it
  // returns; one forced by the release limit, or called directly, follows the last call made.
  std::uint64_t x = record.calls_;
  const bool compaction = event.kind == gcevent::compacting || event.kind == gcevent::compacted;
  if (compaction && event.cause != gccause::allocation && x > 0) --x;
  switch (event.kind) {
    case gcevent::allocated:
      record.add(x, event);
      ++record.calls_;
      break;
    case gcevent::refused:
      record.add(x, event);
      record.at(x, static_cast<std::uint16_t>(event.live)).refused = true;
      if (!record.refusal_.taken) {
        record.refusal_ = {true, x, static_cast<std::uint32_t>(event.size),
                           static_cast<std::uint16_t>(event.used_after)};
      }
      ++record.calls_;
      break;
    case gcevent::compacting:
      ++record.at(x, static_cast<std::uint16_t>(event.live))
            .compactions[static_cast<std::size_t>(event.cause)];
      if (!record.fullest_.taken || event.used_before > record.fullest_.used) {
        record.walk();
        record.fullest_.cause = event.cause;
      }
      break;
    case gcevent::compacted:
      record.add(x, event);
      break;
    case gcevent::givenback:
      break;
  }
}

void tracerecord::finish() {
  if (!fullest_.taken || gcstate().used > fullest_.used) {
    walk();
    fullest_.atend = true;
  }
}

void tracerecord::walk() {
  fullest_.taken = true;
  fullest_.atend = false;
  fullest_.calls = calls_;
  fullest_.used = gcstate().used;
  fullest_.blocks = gcwalk(mapbytes);
}

// The bucket of `x`, merging neighbours first when the series would grow past its bound. Events
// come in order of x, so `x` is in the last bucket or the one after it.
tracebucket& tracerecord::at(std::uint64_t x, std::uint16_t live) {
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
    const std::uint16_t entry = series_.empty() ? 0 : series_.back().last;
    series_.push_back({entry, entry, entry, live, passes_, false, {}});
  }
  series_.back().pass = passes_;
  return series_.back();
}

void tracerecord::add(std::uint64_t x, const gcevent& event) {
  const auto used = static_cast<std::uint16_t>(event.used_after);
  const auto live = static_cast<std::uint16_t>(event.live);
  tracebucket& b = at(x, live);
  b.low = std::min(b.low, used);
  b.high = std::max(b.high, used);
  b.last = used;
  b.live = std::max(b.live, live);
}

std::string tracetable(const tracesummary& s) {
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"arena size (bytes)", std::to_string(s.arena)},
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
