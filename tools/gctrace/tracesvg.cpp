// tracesvg.cpp - the SVG of a run.
//
// The picture is written by joining short texts with std::string's operator+. GCC 12 at -O3
// takes the copy inside libstdc++'s `"text" + std::string` for one whose source and destination
// may overlap (-Wrestrict), which they cannot; the warning is off for this file alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include "tracesvg.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The page, in pixels, from the top: the title, the legend, the chart of `used` and live bytes,
// its axis in calls and in passes, the compactions per bucket in one row per cause, then the
// arena map.
constexpr std::int64_t pagewidth = 800;
constexpr std::int64_t pageheight = 506;
constexpr std::int64_t leftedge = 64;  // every part shares its left and right edges
constexpr std::int64_t rightedge = 784;
constexpr std::int64_t legendline = 48;  // the baseline of the legend's texts
constexpr std::int64_t charttop = 64;
constexpr std::int64_t chartbottom = 304;
constexpr std::int64_t callsline = 318;     // the baseline of the calls' tick labels
constexpr std::int64_t passesline = 333;    // and of the passes'
constexpr std::int64_t stripcaption = 354;  // the baseline of the compactions' caption
constexpr std::int64_t striptop = 360;      // the first row of compactions
constexpr std::int64_t rowheight = 14;
constexpr std::int64_t rowstep = 17;
constexpr std::int64_t maptop = 440;  // the map's bar
constexpr std::int64_t mapheight = 28;

constexpr const char* bandcolour = "#aec7e8";
constexpr const char* seriescolour = "#1f77b4";
constexpr const char* capacitycolour = "#d62728";
constexpr const char* livecolour = "#2ca02c";
constexpr const char* deadcolour = "#e15759";
constexpr const char* freecolour = "#eeeeee";
constexpr const char* refusedcolour = "#d62728";
constexpr const char* mapcolour[2] = {deadcolour, "#59a14f"};  // by liveness

// One per gccause, in its order: what the legend calls it, the short name of its row, the class
// of its bars, and their colour.
struct causestyle {
  const char* name;
  const char* row;
  const char* cls;
  const char* colour;
};
constexpr causestyle causes[tracecauses] = {
    {"allocation", "allocation", "compactions-allocation", "#ff7f0e"},
    {"release limit", "release", "compactions-release-limit", "#9467bd"},
    {"direct call", "call", "compactions-call", "#7f7f7f"},
};
// The attributes of a text drawn over a white outline of itself, to read over the chart.
constexpr const char* halo = " stroke=\"#ffffff\" stroke-width=\"3\" paint-order=\"stroke\"";
// A cross 8 pixels wide from its top left corner, drawn with a stroke.
constexpr const char* crossshape = "l8 8m0-8l-8 8";

// A figure in tenths of a pixel, written with at most one decimal.
std::string px(std::int64_t tenths) {
  std::string s = tenths < 0 ? "-" : "";
  const std::int64_t magnitude = tenths < 0 ? -tenths : tenths;
  s += std::to_string(magnitude / 10);
  if (magnitude % 10 != 0) s += "." + std::to_string(magnitude % 10);
  return s;
}

// Positions in tenths of a pixel. Call counts times the chart's width stay within 64 bits for
// any run of fewer than 10^15 calls.
struct scale {
  std::uint64_t calls;     // the x at the right edge, at least 1
  std::uint64_t capacity;  // the `used` at the top edge, at least 1

  std::int64_t x(std::uint64_t call) const {
    return leftedge * 10 + static_cast<std::int64_t>(call * (rightedge - leftedge) * 10 / calls);
  }
  std::int64_t y(std::uint64_t used) const {
    return chartbottom * 10 -
           static_cast<std::int64_t>(used * (chartbottom - charttop) * 10 / capacity);
  }
  std::int64_t offset(std::uint64_t byte) const {
    return leftedge * 10 + static_cast<std::int64_t>(byte * (rightedge - leftedge) * 10 / capacity);
  }
};

// `n` in at most five characters or so for the chart's labels of a heap of segments: with k, M or
// G for a power of a thousand when it is a whole number of hundredths of one.
std::string shortfigure(std::uint64_t n) {
  const struct {
    std::uint64_t unit;
    const char* suffix;
  } units[] = {{1'000'000'000, "G"}, {1'000'000, "M"}, {1'000, "k"}};
  for (const auto& u : units) {
    if (n < u.unit || n % (u.unit / 100) != 0) continue;
    const std::uint64_t hundredths = n / (u.unit / 100);
    std::string s = std::to_string(hundredths / 100);
    if (hundredths % 100 != 0)
      s += "." + std::to_string(hundredths % 100 / 10) +
           (hundredths % 10 != 0 ? std::to_string(hundredths % 10) : "");
    return s + u.suffix;
  }
  return std::to_string(n);
}

// A step no smaller than span / 5 among 1, 2, 5 times a power of ten, so that the axis gets at
// most six labelled ticks.
std::uint64_t tickstep(std::uint64_t span) {
  std::uint64_t step = 1;
  for (;;) {
    for (const std::uint64_t m : {1u, 2u, 5u})
      if (step * m * 5 >= span) return step * m;
    step *= 10;
  }
}

void text(std::string& svg, std::int64_t x10, std::int64_t y10, std::string_view content,
          const char* anchor = nullptr) {
  svg += "<text x=\"" + px(x10) + "\" y=\"" + px(y10) + "\"";
  if (anchor != nullptr) svg += std::string(" text-anchor=\"") + anchor + "\"";
  svg += ">" + xmlescape(content) + "</text>\n";
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// " per N calls" for buckets of more than one call, which the series' figures are taken over.
std::string perbucket(const tracerecord& record) {
  return record.width() == 1 ? "" : " per " + plural(record.width(), "call", "calls");
}

// The x of bucket i's first call, and of the call after its last: the series' buckets tile the
// chart from edge to edge.
std::int64_t bucketstart(const tracerecord& record, const scale& s, std::size_t i) {
  return s.x(std::min<std::uint64_t>(i * record.width(), record.calls()));
}

// A series of the buckets as steps: from the left edge, each bucket's figure held across its
// stretch. `from` and `to` are the y of the first and last bucket's figure.
std::string steps(const tracerecord& record, const scale& s,
                  std::uint64_t (*figure)(const tracebucket&)) {
  const auto& series = record.series();
  std::string d;
  std::int64_t pen = -1;
  for (std::size_t i = 0; i < series.size(); ++i) {
    const std::int64_t y = s.y(figure(series[i]));
    d += i == 0 ? "M" + px(bucketstart(record, s, 0)) + " " + px(y) : (y != pen ? "V" + px(y) : "");
    pen = y;
    d += "H" + px(bucketstart(record, s, i + 1));
  }
  return d;
}

// The legend above the chart: the band, then the line. Texts are placed as if each character
// took 6.5 pixels, a little more than the common sans-serif faces need at this size.
void legend(std::string& svg, const tracerecord& record, const gcstats& stats) {
  const std::int64_t y = legendline * 10;
  std::int64_t x = leftedge * 10;
  svg += "<rect x=\"" + px(x) + "\" y=\"" + px(y - 95) + "\" width=\"14\" height=\"10\" fill=\"" +
         bandcolour + "\" stroke=\"" + seriescolour + "\"/>\n";
  const std::string used = "used, least to largest" + perbucket(record) + " (peak " +
                           std::to_string(stats.peak_used) + ")";
  text(svg, x + 200, y, used);
  x += 200 + static_cast<std::int64_t>(used.size()) * 65 + 200;
  svg += "<path d=\"M" + px(x) + " " + px(y - 40) + "h14\" stroke=\"" + livecolour +
         "\" stroke-width=\"2\"/>\n";
  text(svg, x + 200, y,
       "live bytes, the most" + perbucket(record) + " (peak " + std::to_string(stats.peak_live) +
           ")");
}

void chart(std::string& svg, const tracerecord& record, const gcstats& stats, const scale& s,
           std::uint64_t top) {
  // Grid and labels of `used`: quarters of the chart's top.
  svg += "<g stroke=\"#dddddd\">\n";
  for (std::uint64_t q = 0; q <= 4; ++q) {
    const std::int64_t y = s.y(top * q / 4);
    svg += "<line x1=\"" + px(leftedge * 10) + "\" y1=\"" + px(y) + "\" x2=\"" +
           px(rightedge * 10) + "\" y2=\"" + px(y) + "\"/>\n";
  }
  svg += "</g>\n<g font-size=\"11\">\n";
  for (std::uint64_t q = 0; q <= 4; ++q)
    text(svg, (leftedge - 6) * 10, s.y(top * q / 4) + 35,
         record.segmented() ? shortfigure(top * q / 4) : std::to_string(top * q / 4), "end");
  svg += "</g>\n";
  svg += "<text transform=\"translate(16 " + std::to_string((charttop + chartbottom) / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">bytes</text>\n";
  svg += "<rect x=\"" + px(leftedge * 10) + "\" y=\"" + px(charttop * 10) + "\" width=\"" +
         px((rightedge - leftedge) * 10) + "\" height=\"" + px((chartbottom - charttop) * 10) +
         "\" fill=\"none\" stroke=\"#999999\"/>\n";

  const auto& series = record.series();
  if (!series.empty()) {
    // `used`: a band from the least to the largest of each bucket, along its top edge from the
    // left and back along its bottom edge. Its outline keeps a band of no height visible.
    std::string band = steps(record, s, [](const tracebucket& b) { return b.high; });
    std::int64_t pen = s.y(series.back().high);
    for (std::size_t i = series.size(); i-- > 0;) {
      const std::int64_t y = s.y(series[i].low);
      if (y != pen) band += "V" + px(y);
      pen = y;
      band += "H" + px(bucketstart(record, s, i));
    }
    svg += "<path class=\"used-band\" d=\"" + band + "Z\" fill=\"" + bandcolour + "\" stroke=\"" +
           seriescolour +
           "\" stroke-width=\"0.8\" stroke-linejoin=\"round\"><title>used, least to " + "largest" +
           perbucket(record) + "; peak " + std::to_string(stats.peak_used) +
           " bytes</title></path>\n";

    // Live bytes on top of it: what the arena would hold with no dead block.
    svg += "<path class=\"live-bytes\" d=\"" +
           steps(record, s, [](const tracebucket& b) { return b.live; }) +
           "\" fill=\"none\" stroke=\"" + livecolour +
           "\" stroke-width=\"1.6\"><title>live bytes, the most" + perbucket(record) + "; peak " +
           std::to_string(stats.peak_live) + " bytes</title></path>\n";
  }

  // The capacity, a dashed line along the top, named inside the chart below its left end, where
  // a run starts from an empty arena and a refusal, which ends it, is seldom drawn, over a white
  // outline of the name, so that it reads over the band. A heap of segments whose use stays
  // far below its capacity is drawn to a lower top, and its capacity is named alone.
  const bool capacityline = top == record.capacity();
  if (capacityline)
    svg += "<line class=\"capacity\" x1=\"" + px(leftedge * 10) + "\" y1=\"" +
           px(s.y(record.capacity())) + "\" x2=\"" + px(rightedge * 10) + "\" y2=\"" +
           px(s.y(record.capacity())) + "\" stroke=\"" + capacitycolour +
           "\" stroke-dasharray=\"6 4\"/>\n";
  svg += "<g font-size=\"11\" fill=\"" + std::string(capacitycolour) + "\"" + halo + ">\n";
  text(svg, (leftedge + 4) * 10, (charttop + 13) * 10,
       "capacity " + std::to_string(record.capacity()) +
           (capacityline ? "" : " bytes, above the chart's top"));
  svg += "</g>\n";

  // The first refused call: a cross at the `used` it left, and what it asked for beside it.
  const tracerefusal& refusal = record.refusal();
  if (refusal.taken) {
    const std::int64_t x = s.x(refusal.call);
    const std::int64_t y = s.y(refusal.used);
    // A heap of segments compacts nothing for a refusal, and its unused bytes may lie in
    // segments too full for the block.
    const std::string what =
        "refused: a block of " + plural(refusal.size, "byte", "bytes") + ", " +
        plural(record.capacity() - refusal.used, "byte", "bytes") +
        (record.segmented() ? " of the heap unused" : " free after compacting");
    svg += "<path class=\"mark-refused\" d=\"M" + px(x - 40) + " " + px(y - 40) + crossshape +
           "\" stroke=\"" + refusedcolour + "\" stroke-width=\"2\"><title>" + xmlescape(what) +
           "</title></path>\n";
    const bool right = x > (leftedge + rightedge) * 5;
    svg += "<g font-size=\"11\" fill=\"" + std::string(refusedcolour) + "\"" + halo + ">\n";
    // No higher than the line below the capacity's name, which it would run into.
    text(svg, right ? x - 80 : x + 80, std::max(y - 60, (charttop + 28) * 10), what,
         right ? "end" : nullptr);
    svg += "</g>\n";
  }
}

// The compactions begun in each bucket, one row per cause the run had: a bar per bucket, as
// tall as its count against the most in any bucket of that cause.
void compactions(std::string& svg, const tracerecord& record, const gcstats& stats,
                 const scale& s) {
  const std::uint64_t counts[tracecauses] = {stats.alloc_compactions, stats.release_compactions,
                                             stats.call_compactions};
  const auto& series = record.series();
  std::uint64_t most[tracecauses] = {};
  for (const tracebucket& b : series)
    for (std::size_t c = 0; c < tracecauses; ++c) most[c] = std::max(most[c], b.compactions[c]);
  svg += "<g font-size=\"11\">\n";
  std::string caption = "Compactions begun" + perbucket(record) + ":";
  bool any = false;
  for (std::size_t c = 0; c < tracecauses; ++c) {
    if (counts[c] == 0) continue;
    caption +=
        std::string(any ? ";" : "") + " by " + causes[c].name + " " + std::to_string(counts[c]);
    if (record.width() > 1) caption += ", at most " + std::to_string(most[c]) + " in one";
    any = true;
  }
  text(svg, leftedge * 10, stripcaption * 10, any ? caption : caption + " none");
  svg += "</g>\n";

  std::int64_t top = striptop * 10;
  for (std::size_t c = 0; c < tracecauses; ++c) {
    if (counts[c] == 0) continue;
    const std::int64_t bottom = top + rowheight * 10;
    svg += "<line x1=\"" + px(leftedge * 10) + "\" y1=\"" + px(bottom) + "\" x2=\"" +
           px(rightedge * 10) + "\" y2=\"" + px(bottom) + "\" stroke=\"#dddddd\"/>\n";
    std::string bars;
    for (std::size_t i = 0; i < series.size(); ++i) {
      const std::uint64_t n = series[i].compactions[c];
      if (n == 0) continue;
      const std::int64_t height =
          std::max<std::int64_t>(20, static_cast<std::int64_t>(n * rowheight * 10 / most[c]));
      const std::int64_t x = bucketstart(record, s, i);
      const std::int64_t width = std::max<std::int64_t>(10, bucketstart(record, s, i + 1) - x);
      bars += "M" + px(x) + " " + px(bottom - height) + "h" + px(width) + "V" + px(bottom) + "H" +
              px(x) + "Z";
    }
    svg += std::string("<path class=\"") + causes[c].cls + "\" d=\"" + bars + "\" fill=\"" +
           causes[c].colour + "\"><title>compactions by " + causes[c].name + ": " +
           std::to_string(counts[c]) +
           (record.width() > 1 ? ", at most " + std::to_string(most[c]) + perbucket(record) : "") +
           "</title></path>\n";
    svg += "<g font-size=\"9\">\n";
    text(svg, (leftedge - 6) * 10, bottom - 30, causes[c].row, "end");
    svg += "</g>\n";
    top += rowstep * 10;
  }
}

// The x axis twice: in gcalloc calls, and in passes finished, each tick of those at the first
// bucket of the pass after them.
void axes(std::string& svg, const tracerecord& record, const scale& s) {
  svg += "<g font-size=\"11\">\n";
  text(svg, (leftedge - 12) * 10, callsline * 10, "calls", "end");
  const std::uint64_t step = tickstep(record.calls());
  for (std::uint64_t call = 0; call <= record.calls(); call += step) {
    text(svg, s.x(call), callsline * 10, std::to_string(call), "middle");
    if (record.calls() - call < step) break;
  }
  text(svg, (leftedge - 12) * 10, passesline * 10, "passes", "end");
  const auto& series = record.series();
  const std::uint64_t passstep = tickstep(record.passes());
  std::size_t i = 0;
  for (std::uint64_t done = 0; done < record.passes(); done += passstep) {
    while (i < series.size() && series[i].pass < done + 1) ++i;
    if (i == series.size()) break;
    text(svg, bucketstart(record, s, i), passesline * 10, std::to_string(done), "middle");
  }
  svg += "</g>\n";
}

// A rectangle of the map's height from x10 on, `width10` wide, both in tenths of a pixel.
std::string maprect(const char* cls, std::int64_t x10, std::int64_t width10, const char* fill,
                    const std::string& inside = "", const char* extra = "") {
  std::string r = std::string("<rect class=\"") + cls + "\" x=\"" + px(x10) + "\" y=\"" +
                  px(maptop * 10) + "\" width=\"" + px(width10) + "\" height=\"" +
                  px(mapheight * 10) + "\" fill=\"" + fill + "\"" + extra;
  return r + (inside.empty() ? "/>\n" : "><title>" + inside + "</title></rect>\n");
}

// The heading over the map of the fullest moment: "The arena at its fullest: ..." or the heap's.
void mapheading(std::string& svg, const tracerecord& record, const char* what) {
  const tracemap& map = record.fullest();
  const std::string where = map.atend ? "at the end of the run"
                                      : "as a compaction by " +
                                            std::string(causes[static_cast<int>(map.cause)].name) +
                                            " began";
  text(svg, leftedge * 10, (maptop - 8) * 10,
       std::string(what) + " at its fullest: " + std::to_string(map.used) + " of " +
           std::to_string(record.capacity()) + " bytes used, " + where + ", after " +
           plural(map.calls, "gcalloc call", "gcalloc calls"));
}

void arenamap(std::string& svg, const tracerecord& record, const scale& s) {
  const tracemap& map = record.fullest();
  mapheading(svg, record, "The arena");

  const std::string top = px(maptop * 10);
  const std::string height = px(mapheight * 10);
  svg += maprect("free", leftedge * 10, (rightedge - leftedge) * 10, freecolour, "",
                 " stroke=\"#999999\"");

  // A rectangle per block, which names it when pointed at, then a thin line at each block's
  // start that falls on a pixel of its own.
  std::uint64_t count[2] = {0, 0};
  std::uint64_t bytes[2] = {0, 0};
  std::string edges;
  const std::string edgeend = " " + top + "v" + height;
  std::int64_t lastedge = s.offset(0) / 10;
  for (const gcblockinfo& b : map.blocks) {
    const bool live = b.refcount != 0;
    ++count[live];
    bytes[live] += b.size;
    const std::string about =
        "offset " + std::to_string(b.offset) + ", " + plural(b.size, "byte", "bytes") + ", count " +
        std::to_string(b.refcount) + (live ? "" : " (dead)") + ": \"" + xmlescape(b.text) + "\"";
    svg += maprect(live ? "live" : "dead", s.offset(b.offset),
                   s.offset(b.offset + b.size) - s.offset(b.offset), mapcolour[live], about);
    const std::int64_t edge = s.offset(b.offset) / 10;
    if (edge != lastedge) edges += "M" + std::to_string(edge) + edgeend;
    lastedge = edge;
  }
  if (!edges.empty())
    svg += "<path d=\"" + edges + "\" stroke=\"#ffffff\" stroke-width=\"0.6\"/>\n";

  svg += "<g font-size=\"11\">\n";
  text(svg, leftedge * 10, (maptop + mapheight + 14) * 10, "0");
  text(svg, rightedge * 10, (maptop + mapheight + 14) * 10, std::to_string(record.capacity()),
       "end");
  svg += "</g>\n";

  const struct {
    const char* colour;
    std::string label;
  } legend[] = {
      {mapcolour[1],
       "live: " + plural(count[1], "block", "blocks") + ", " + plural(bytes[1], "byte", "bytes")},
      {mapcolour[0],
       "dead: " + plural(count[0], "block", "blocks") + ", " + plural(bytes[0], "byte", "bytes")},
      {freecolour, "free: " + plural(record.capacity() - map.used, "byte", "bytes")},
  };
  std::int64_t x = (leftedge + 60) * 10;
  for (const auto& item : legend) {
    svg += "<rect x=\"" + px(x) + "\" y=\"" + px((maptop + mapheight + 5) * 10) +
           "\" width=\"12\" height=\"12\" fill=\"" + item.colour + "\" stroke=\"#999999\"/>\n";
    text(svg, x + 170, (maptop + mapheight + 15) * 10, item.label);
    x += 2000;
  }
}

// The `used` at the chart's top: the capacity, but for a heap of segments whose peak stays below
// it, four times the least of 1, 2 or 5 times a power of ten that makes four of them reach the
// peak, so that the quarters are round figures and the run fills most of the height.
std::uint64_t charttopfor(const tracerecord& record) {
  if (!record.segmented()) return record.capacity();
  std::uint64_t peak = 0;
  for (const tracebucket& b : record.series()) peak = std::max(peak, b.high);
  if (peak == 0) return record.capacity();
  return std::min(record.capacity(), tickstep(peak * 5 / 4) * 4);
}

// The rows of a heap of segments' map: their pitch, in tenths of a pixel, and the first row's
// top. As tall as a row of the arena's map for a few segments, and never below 4 pixels, so
// that tracesegmentrows of them take at most 512.
constexpr std::int64_t segmentrowstop = maptop + 14;
std::int64_t segmentpitch(const tracemap& map) {
  const auto rows = static_cast<std::int64_t>(std::max<std::size_t>(map.segments.size(), 1));
  return std::clamp<std::int64_t>(4480 / rows, 40, 140);
}
std::int64_t segmentmapbottom(const tracemap& map) {
  return segmentrowstop + static_cast<std::int64_t>(map.segments.size()) * segmentpitch(map) / 10 +
         24;
}

// The map of a heap of segments at its fullest: a caption, then a row per segment of the
// fullest ones, in the order of their slots, each as wide as a segment's capacity and filled
// from the left with its live bytes, then its dead ones, the rest free; its title names them.
// A label names every row, or every few rows where they are too thin for one each; the legend
// under them sums the bytes of every segment held, drawn or not.
void segmentmap(std::string& svg, const tracerecord& record) {
  const tracemap& map = record.fullest();
  mapheading(svg, record, "The heap");
  const std::uint64_t capacity = std::max<std::uint64_t>(map.segmentcapacity, 1);
  svg += "<g font-size=\"11\">\n";
  text(svg, leftedge * 10, (maptop + 7) * 10,
       plural(map.held, "segment", "segments") + " held" +
           (map.segments.size() < map.held
                ? ", the fullest " + std::to_string(map.segments.size()) + " drawn"
                : "") +
           ", of " + std::to_string(map.segmentcapacity) + " bytes each; " +
           plural(map.large, "large block", "large blocks") + ", " +
           plural(map.largebytes, "byte", "bytes") +
           (map.large == 0 ? "" : " (" + std::to_string(map.livelarge) + " live)"));
  svg += "</g>\n";

  const std::int64_t pitch = segmentpitch(map);
  const std::int64_t bar = pitch - 10;
  const std::int64_t width = (rightedge - leftedge) * 10;
  const auto share = [&](std::uint64_t bytes) {
    return static_cast<std::int64_t>(std::min(bytes, capacity) * static_cast<std::uint64_t>(width) /
                                     capacity);
  };
  const std::int64_t labelevery = (110 + pitch - 1) / pitch;
  std::string labels;
  std::int64_t y = segmentrowstop * 10;
  for (std::size_t i = 0; i < map.segments.size(); ++i, y += pitch) {
    const tracesegment& g = map.segments[i];
    const std::uint64_t dead = g.used - g.live;
    svg += "<g class=\"segment\"><title>segment " + std::to_string(g.slot) + ": " +
           std::to_string(g.used) + " of " + std::to_string(map.segmentcapacity) +
           " bytes used; live " + plural(g.liveblocks, "block", "blocks") + ", " +
           plural(g.live, "byte", "bytes") + "; dead " +
           plural(g.blocks - g.liveblocks, "block", "blocks") + ", " +
           plural(dead, "byte", "bytes") + "</title>";
    const auto rect = [&](const char* cls, std::int64_t x, std::int64_t w, const char* fill) {
      svg += std::string("<rect class=\"") + cls + "\" x=\"" + px(x) + "\" y=\"" + px(y) +
             "\" width=\"" + px(w) + "\" height=\"" + px(bar) + "\" fill=\"" + fill + "\"/>";
    };
    rect("segment-free", leftedge * 10, width, freecolour);
    const std::int64_t live = share(g.live);
    if (live > 0) rect("segment-live", leftedge * 10, live, mapcolour[1]);
    const std::int64_t used = share(g.used);
    if (used > live) rect("segment-dead", leftedge * 10 + live, used - live, mapcolour[0]);
    svg += "</g>\n";
    if (static_cast<std::int64_t>(i) % labelevery == 0) {
      labels += "<text x=\"" + px((leftedge - 6) * 10) + "\" y=\"" +
                px(y + std::min<std::int64_t>(bar, 90)) + "\" text-anchor=\"end\">" +
                std::to_string(g.slot) + "</text>\n";
    }
  }
  svg += "<g font-size=\"" + std::to_string(std::min<std::int64_t>(11, pitch / 10 * 3)) + "\">\n" +
         labels + "</g>\n";

  // The legend: the bytes of every segment held, live, dead and free.
  const std::uint64_t inuse = map.used - std::min(map.used, map.largebytes);
  const std::uint64_t held = std::uint64_t{map.held} * map.segmentcapacity;
  const struct {
    const char* colour;
    std::string label;
  } legend[] = {
      {mapcolour[1], "live: " + plural(map.segmentliveblocks, "block", "blocks") + ", " +
                         plural(map.segmentlive, "byte", "bytes")},
      {mapcolour[0],
       "dead: " + plural(map.segmentblocks - map.segmentliveblocks, "block", "blocks") + ", " +
           plural(inuse - std::min(inuse, map.segmentlive), "byte", "bytes")},
      {freecolour, "free: " + plural(held - std::min(held, inuse), "byte", "bytes")},
  };
  const std::int64_t legendtop = (segmentmapbottom(map) - 19) * 10;
  std::int64_t x = (leftedge + 60) * 10;
  for (const auto& item : legend) {
    svg += "<rect x=\"" + px(x) + "\" y=\"" + px(legendtop) +
           "\" width=\"12\" height=\"12\" fill=\"" + item.colour + "\" stroke=\"#999999\"/>\n";
    text(svg, x + 170, legendtop + 100, item.label);
    x += 170 + static_cast<std::int64_t>(item.label.size()) * 65 + 200;
  }
}

}  // namespace

std::string xmlescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c >= 0x20 && c <= 0x7E ? c : '?';
    }
  }
  return out;
}

std::string tracesvg(const tracerecord& record, const gcstats& stats, std::string_view title) {
  const std::uint64_t top = charttopfor(record);
  const scale s{std::max<std::uint64_t>(record.calls(), 1), std::max<std::uint64_t>(top, 1)};
  const std::int64_t height =
      record.segmented() ? segmentmapbottom(record.fullest()) + 30 : pageheight;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(pagewidth) +
         "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(pagewidth) +
         " " + std::to_string(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<title>" + xmlescape(title) + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  svg += "<text x=\"16\" y=\"24\" font-size=\"15\">" + xmlescape(title) + "</text>\n";
  legend(svg, record, stats);
  chart(svg, record, stats, s, top);
  compactions(svg, record, stats, s);
  axes(svg, record, s);
  if (record.segmented())
    segmentmap(svg, record);
  else
    arenamap(svg, record, s);
  svg += "</svg>\n";
  return svg;
}
