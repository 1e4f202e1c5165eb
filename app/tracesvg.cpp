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

// The page, in pixels: the chart of `used`, then the arena map below it.
constexpr std::int64_t pagewidth = 800;
constexpr std::int64_t pageheight = 440;
constexpr std::int64_t leftedge = 64;  // the chart and the map share their left and right edges
constexpr std::int64_t rightedge = 784;
constexpr std::int64_t charttop = 64;  // the chart
constexpr std::int64_t chartbottom = 304;
constexpr std::int64_t maptop = 374;  // the map's bar
constexpr std::int64_t mapheight = 28;

constexpr const char* seriescolour = "#1f77b4";
constexpr const char* capacitycolour = "#d62728";
constexpr const char* livecolour = "#59a14f";
constexpr const char* deadcolour = "#e15759";
constexpr const char* freecolour = "#eeeeee";
constexpr const char* refusedcolour = "#d62728";

// One per gccause, in its order: what the legend calls it, the class of its path, its colour,
// and its shape, a relative path that starts (dx, dy) tenths of a pixel from the marked point.
struct markerstyle {
  const char* name;
  const char* cls;
  const char* colour;
  const char* shape;
  std::int64_t dx;
  std::int64_t dy;
};
constexpr markerstyle markers[tracecauses] = {
    {"allocation", "mark-allocation", "#ff7f0e", "l4 7h-8z", 0, -45},                   // triangle
    {"release limit", "mark-release-limit", "#9467bd", "l4 4.5-4 4.5-4-4.5z", 0, -45},  // diamond
    {"direct call", "mark-call", "#7f7f7f", "h7v7h-7z", -35, -35},                      // square
};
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
  const std::uint64_t step = tickstep(record.calls());
  for (std::uint64_t call = 0; call <= record.calls(); call += step) {
    text(svg, s.x(call), (chartbottom + 16) * 10, std::to_string(call), "middle");
    if (record.calls() - call < step) break;
  }
  svg += "</g>\n";
  text(svg, (leftedge + rightedge) * 5, (chartbottom + 34) * 10, "gcalloc calls", "middle");
  svg += "<text transform=\"translate(16 " + std::to_string((charttop + chartbottom) / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">used (bytes)</text>\n";
  svg += "<rect x=\"" + px(leftedge * 10) + "\" y=\"" + px(charttop * 10) + "\" width=\"" +
         px((rightedge - leftedge) * 10) + "\" height=\"" + px((chartbottom - charttop) * 10) +
         "\" fill=\"none\" stroke=\"#999999\"/>\n";

  // The capacity, a dashed line along the top, named above its right end.
  svg += "<line class=\"capacity\" x1=\"" + px(leftedge * 10) + "\" y1=\"" +
         px(s.y(record.capacity())) + "\" x2=\"" + px(rightedge * 10) + "\" y2=\"" +
         px(s.y(record.capacity())) + "\" stroke=\"" + capacitycolour +
         "\" stroke-dasharray=\"6 4\"/>\n";
  text(svg, rightedge * 10, charttop * 10 - 120, "capacity " + std::to_string(record.capacity()),
       "end");

  // `used`: from 0 at the left edge, each bucket drawn where it starts as a vertical stroke
  // over its range ending at its last value, joined by horizontal steps.
  std::string d = "M" + px(leftedge * 10) + " " + px(s.y(0));
  std::int64_t penx = leftedge * 10;
  std::int64_t pen = s.y(0);
  const auto& series = record.series();
  for (std::size_t i = 0; i < series.size(); ++i) {
    const tracebucket& b = series[i];
    const std::int64_t x = s.x(i * record.width());
    if (x != penx) d += "H" + px(x);
    penx = x;
    for (const std::uint16_t used : {b.high, b.low, b.last}) {
      const std::int64_t y = s.y(used);
      if (y != pen) d += "V" + px(y);
      pen = y;
    }
  }
  d += "H" + px(rightedge * 10);
  svg += "<path class=\"used\" d=\"" + d + "\" fill=\"none\" stroke=\"" + seriescolour +
         "\" stroke-width=\"1.2\"/>\n";

  // The compactions, one path of shapes per cause, each at the fullest arena one began at in
  // its bucket, and the refused calls, a cross at the `used` they left. The legend above the
  // chart names what occurred, with its count.
  svg += "<g font-size=\"11\">\n";
  text(svg, leftedge * 10, charttop * 10 - 120, "Compactions:");
  std::int64_t legendx = (leftedge + 80) * 10;
  const auto legend = [&](const std::string& shape, const std::string& label) {
    svg += shape;
    text(svg, legendx + 100, charttop * 10 - 120, label);
    legendx += 1700;
  };
  const std::uint64_t counts[tracecauses] = {stats.alloc_compactions, stats.release_compactions,
                                             stats.call_compactions};
  const std::int64_t legendy = charttop * 10 - 160;  // the point a legend's shape is drawn around
  for (std::size_t c = 0; c < tracecauses; ++c) {
    const markerstyle& m = markers[c];
    std::string marks;
    for (std::size_t i = 0; i < series.size(); ++i)
      if ((series[i].causes >> c & 1) != 0)
        marks += "M" + px(s.x(i * record.width()) + m.dx) + " " + px(s.y(series[i].top[c]) + m.dy) +
                 m.shape;
    if (!marks.empty())
      svg += std::string("<path class=\"") + m.cls + "\" d=\"" + marks + "\" fill=\"" + m.colour +
             "\" stroke=\"#ffffff\" stroke-width=\"0.5\"/>\n";
    if (counts[c] != 0)
      legend(std::string("<path d=\"M") + px(legendx + 40 + m.dx) + " " + px(legendy + m.dy) +
                 m.shape + "\" fill=\"" + m.colour + "\"/>\n",
             std::string("by ") + m.name + " (" + std::to_string(counts[c]) + ")");
  }
  std::string crosses;
  for (std::size_t i = 0; i < series.size(); ++i)
    if (series[i].refused)
      crosses +=
          "M" + px(s.x(i * record.width()) - 40) + " " + px(s.y(series[i].last) - 40) + crossshape;
  if (!crosses.empty())
    svg += "<path class=\"mark-refused\" d=\"" + crosses + "\" stroke=\"" + refusedcolour +
           "\" stroke-width=\"2\"/>\n";
  if (counts[0] + counts[1] + counts[2] == 0) text(svg, legendx, charttop * 10 - 120, "none");
  if (stats.failed_allocs != 0)
    legend("<path d=\"M" + px(legendx) + " " + px(legendy - 40) + crossshape + "\" stroke=\"" +
               refusedcolour + "\" stroke-width=\"2\"/>\n",
           "failed allocation (" + std::to_string(stats.failed_allocs) + ")");
  svg += "</g>\n";
}

// A rectangle of the map's height from x10 on, `width10` wide, both in tenths of a pixel.
std::string maprect(const char* cls, std::int64_t x10, std::int64_t width10, const char* fill,
                    const char* extra = "") {
  return std::string("<rect class=\"") + cls + "\" x=\"" + px(x10) + "\" y=\"" + px(maptop * 10) +
         "\" width=\"" + px(width10) + "\" height=\"" + px(mapheight * 10) + "\" fill=\"" + fill +
         "\"" + extra + "/>\n";
}

void arenamap(std::string& svg, const tracerecord& record, const scale& s) {
  const tracemap& map = record.fullest();
  const std::string where = map.atend ? "at the end of the run"
                                      : "as a compaction by " +
                                            std::string(markers[static_cast<int>(map.cause)].name) +
                                            " began";
  text(svg, leftedge * 10, (maptop - 10) * 10,
       "The arena at its fullest: " + std::to_string(map.used) + " of " +
           std::to_string(record.capacity()) + " bytes used, " + where + ", after " +
           plural(map.calls, "gcalloc call", "gcalloc calls"));

  const std::string top = px(maptop * 10);
  const std::string height = px(mapheight * 10);
  svg += maprect("free", leftedge * 10, (rightedge - leftedge) * 10, freecolour,
                 " stroke=\"#999999\"");

  // Runs of blocks of one kind as one rectangle each, then a thin line at each block's start
  // that falls on a pixel of its own.
  std::uint64_t count[2] = {0, 0};
  std::uint64_t bytes[2] = {0, 0};
  std::string edges;
  const std::string edgeend = " " + top + "v" + height;
  std::int64_t lastedge = s.offset(0) / 10;
  for (std::size_t i = 0; i < map.blocks.size();) {
    const bool live = map.blocks[i].refcount != 0;
    const std::uint32_t start = map.blocks[i].offset;
    std::uint32_t end = start;
    for (; i < map.blocks.size() && (map.blocks[i].refcount != 0) == live; ++i) {
      const std::int64_t edge = s.offset(map.blocks[i].offset) / 10;
      if (edge != lastedge) edges += "M" + std::to_string(edge) + edgeend;
      lastedge = edge;
      end = map.blocks[i].offset + map.blocks[i].size;
      ++count[live];
      bytes[live] += map.blocks[i].size;
    }
    svg += maprect(live ? "live" : "dead", s.offset(start), s.offset(end) - s.offset(start),
                   live ? livecolour : deadcolour);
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
      {livecolour,
       "live: " + plural(count[1], "block", "blocks") + ", " + plural(bytes[1], "byte", "bytes")},
      {deadcolour,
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
  chart(svg, record, stats, s);
  arenamap(svg, record, s);
  svg += "</svg>\n";
  return svg;
}
