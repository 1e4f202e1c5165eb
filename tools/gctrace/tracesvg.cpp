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
                  std::uint16_t (*figure)(const tracebucket&)) {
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

void chart(std::string& svg, const tracerecord& record, const gcstats& stats, const scale& s) {
  // Grid and labels of `used`: quarters of the capacity.
  svg += "<g stroke=\"#dddddd\">\n";
  for (std::uint64_t q = 0; q <= 4; ++q) {
    const std::int64_t y = s.y(record.capacity() * q / 4);
    svg += "<line x1=\"" + px(leftedge * 10) + "\" y1=\"" + px(y) + "\" x2=\"" +
           px(rightedge * 10) + "\" y2=\"" + px(y) + "\"/>\n";
  }
  svg += "</g>\n<g font-size=\"11\">\n";
  for (std::uint64_t q = 0; q <= 4; ++q)
    text(svg, (leftedge - 6) * 10, s.y(record.capacity() * q / 4) + 35,
         std::to_string(record.capacity() * q / 4), "end");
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
  // outline of the name, so that it reads over the band.
  svg += "<line class=\"capacity\" x1=\"" + px(leftedge * 10) + "\" y1=\"" +
         px(s.y(record.capacity())) + "\" x2=\"" + px(rightedge * 10) + "\" y2=\"" +
         px(s.y(record.capacity())) + "\" stroke=\"" + capacitycolour +
         "\" stroke-dasharray=\"6 4\"/>\n";
  svg += "<g font-size=\"11\" fill=\"" + std::string(capacitycolour) + "\"" + halo + ">\n";
  text(svg, (leftedge + 4) * 10, (charttop + 13) * 10,
       "capacity " + std::to_string(record.capacity()));
  svg += "</g>\n";

  // The first refused call: a cross at the `used` it left, and what it asked for beside it.
  const tracerefusal& refusal = record.refusal();
  if (refusal.taken) {
    const std::int64_t x = s.x(refusal.call);
    const std::int64_t y = s.y(refusal.used);
    const std::string what = "refused: a block of " + plural(refusal.size, "byte", "bytes") + ", " +
                             plural(record.capacity() - refusal.used, "byte", "bytes") +
                             " free after compacting";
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

void arenamap(std::string& svg, const tracerecord& record, const scale& s) {
  const tracemap& map = record.fullest();
  const std::string where = map.atend ? "at the end of the run"
                                      : "as a compaction by " +
                                            std::string(causes[static_cast<int>(map.cause)].name) +
                                            " began";
  text(svg, leftedge * 10, (maptop - 8) * 10,
       "The arena at its fullest: " + std::to_string(map.used) + " of " +
           std::to_string(record.capacity()) + " bytes used, " + where + ", after " +
           plural(map.calls, "gcalloc call", "gcalloc calls"));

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
  const scale s{std::max<std::uint64_t>(record.calls(), 1),
                std::max<std::uint64_t>(record.capacity(), 1)};
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(pagewidth) +
         "\" height=\"" + std::to_string(pageheight) + "\" viewBox=\"0 0 " +
         std::to_string(pagewidth) + " " + std::to_string(pageheight) +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<title>" + xmlescape(title) + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  svg += "<text x=\"16\" y=\"24\" font-size=\"15\">" + xmlescape(title) + "</text>\n";
  legend(svg, record, stats);
  chart(svg, record, stats, s);
  compactions(svg, record, stats, s);
  axes(svg, record, s);
  arenamap(svg, record, s);
  svg += "</svg>\n";
  return svg;
}
