// tracefile.cpp - writing a record file and reading one back.
#include "tracefile.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The names of tracemap's moments in the file: the causes in gccause's order, then the end.
constexpr std::array<std::string_view, tracecauses> causenames = {"allocation", "release_limit",
                                                                  "call"};
constexpr std::string_view atendname = "end";

// A calls figure the picture's integer arithmetic keeps exact (see tracesvg.cpp).
constexpr std::uint64_t mostcalls = 1'000'000'000'000'000;

// escape() and hexvalue() share this one table, so the digits written are exactly the digits read
// back: upper case only.
constexpr char hexdigits[] = "0123456789ABCDEF";

// What comes out holds only the bytes 0x20 to 0x7E, so a newline inside a title cannot split its
// line: byte 0x0A is written as the four characters \x0A.
std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte such as 0xE9 is negative; taken as unsigned it passes the range
    // test correctly and its two halves, 14 and 9, index the digits.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte <= 0x7E) {
      out += c;
    } else {
      out += "\\x";
      out += hexdigits[byte >> 4];
      out += hexdigits[byte & 0xF];
    }
  }
  return out;
}

// The bound of 16 keeps the terminating zero of hexdigits out of the search. Any other character,
// a lower-case 'a' included, gives -1.
int hexvalue(char c) {
  for (int i = 0; i < 16; ++i)
    if (hexdigits[i] == c) return i;
  return -1;
}

// The bytes `text` stands for, or false when it is not as escape() writes.
bool unescape(std::string_view text, std::string& out) {
  // On a false return `out` holds what was decoded up to the bad character, so a caller must drop
  // it.
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte > 0x7E) return false;
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && hexvalue(text[i + 2]) >= 0 &&
               hexvalue(text[i + 3]) >= 0) {
      // For \xE9 this is 14 * 16 + 9 = 233. The bounds test above has made sure both digits lie
      // within the text.
      out += static_cast<char>(hexvalue(text[i + 2]) * 16 + hexvalue(text[i + 3]));
      // Three here and one from the loop pass the four characters of the escape.
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// The line's words, split at single spaces; with `most`, the last of them takes the rest of the
// line whole, spaces included.
std::vector<std::string_view> words(std::string_view line,
                                    std::size_t most = std::string_view::npos) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // With `most` 4 the loop stops after three words, so "16 24 1 a b" gives "16", "24", "1" and "a
  // b". The default is too large to be reached and splits the whole line.
  while (out.size() + 1 < most) {
    const std::size_t space = line.find(' ', at);
    if (space == std::string_view::npos) break;
    out.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  // The rest is pushed even when it is empty, so the result has at least one word and w[0] or
  // back() can be used without a test. The words are views into the line's text and must not
  // outlive it.
  out.push_back(line.substr(at));
  return out;
}

// `word` whole as a decimal number of type T: no sign for an unsigned one, no leading '+' or
// space, nothing after it, and within T.
template <typename T>
bool number(std::string_view word, T& value) {
  // Two spaces together, or one at the end of a line, give an empty word, which is refused here.
  if (word.empty()) return false;
  const char* last = word.data() + word.size();
  const auto [end, ec] = std::from_chars(word.data(), last, value);
  // The first test refuses a word without digits or beyond T, such as 70000 for a 16-bit limit;
  // the second refuses a tail, as in "12x".
  return ec == std::errc{} && end == last;
}

// Overload resolution prefers this to the template for a bool, which std::from_chars does not
// read. The word goes through an unsigned, and 2 or more is refused.
bool number(std::string_view word, bool& value) {
  unsigned v = 0;
  if (!number(word, v) || v > 1) return false;
  value = v == 1;
  return true;
}

// The words from `first` on are one number for each of `out`, and there are no more.
template <typename... T>
bool values(const std::vector<std::string_view>& w, std::size_t first, T&... out) {
  // The count is compared first, so the indexing below stays within `w`.
  if (w.size() != first + sizeof...(T)) return false;
  std::size_t i = first;
  // The fold over && runs left to right and stops at the first bad word, so each word meets its
  // own variable. After a failure the later variables are not set, which is why callers test this
  // result before any range.
  return (number(w[i++], out) && ...);
}

// The line is `key` and one number for each of `out`, and nothing more.
template <typename... T>
bool fields(std::string_view line, std::string_view key, T&... out) {
  const std::vector<std::string_view> w = words(line);
  return w[0] == key && values(w, 1, out...);
}

// The record's lines, one at a time, each counted from 1 for the messages.
class lines {
 public:
  explicit lines(std::string_view text) : text_(text) {}

  // The next whole line, without its "\n"; false at the end of the text or at a last line that
  // has no "\n", which a record cut short ends with.
  bool next(std::string_view& line) {
    // Once the text is used up the search starts at its end and finds nothing, so further calls
    // keep returning false and change nothing.
    const std::size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) return false;
    line = text_.substr(at_, end - at_);
    at_ = end + 1;
    // Counted only when a line is handed out, so number() is the line last read, the one a message
    // has to name.
    ++number_;
    return true;
  }
  // True only if the last line handed out was also the last of the text; an unfinished tail
  // without "\n" leaves it false.
  bool atend() const { return at_ == text_.size(); }
  std::size_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t number_ = 0;
};

// The moment a 'fullest' line names, "end" or a compaction's cause, into `map`; false for
// another word.
bool readmoment(std::string_view word, tracemap& map) {
  if (word == atendname) {
    // `cause` keeps its default here, so readers of the map must look at `atend` first.
    map.atend = true;
    return true;
  }
  std::size_t c = 0;
  while (c < tracecauses && causenames[c] != word) ++c;
  if (c == tracecauses) return false;
  // The index becomes the cause, so causenames has to stay in gccause's order.
  map.cause = static_cast<gccause>(c);
  return true;
}

// The map of a heap of segments, from its 'fullest' line `line` on: the line, a line per
// segment and the large blocks' line. "" when it is whole and within the heap `s`.
std::string readsegments(lines& in, std::string_view line, const tracesummary& s,
                         std::uint64_t calls, tracemap& map) {
  // The line number is taken when the lambda is called, not here, so it follows `in` as lines are
  // read.
  const auto bad = [&](std::string_view what) {
    return "line " + std::to_string(in.number()) + ": " + std::string(what);
  };
  const char* const cutshort = "the record ends before its 'end' line: it was cut short";
  const std::vector<std::string_view> w = words(line);
  std::size_t rows = 0;
  const tracesegments& g = s.segments;
  // The order of the tests matters: ten words are the key, the moment and eight numbers, and the
  // numbers must be read before they are compared. The limits come from the summary, so the 'heap'
  // line has to be in `s` already. `rows` is held to tracesegmentrows before it sizes anything.
  bool ok = w.size() == 10 && w[0] == "fullest" &&
            values(w, 2, map.calls, map.used, map.segmentcapacity, map.held, map.segmentblocks,
                   map.segmentliveblocks, map.segmentlive, rows) &&
            map.calls <= calls && map.used <= s.arena && map.segmentcapacity == g.segmentcapacity &&
            map.held <= g.mostheld && rows <= std::min<std::size_t>(map.held, tracesegmentrows) &&
            map.segmentliveblocks <= map.segmentblocks && map.segmentlive <= map.used &&
            map.segmentblocks <= map.used / gcheadersize && readmoment(w[1], map);
  if (!ok)
    return bad(
        "not a fullest line of a heap of segments: 'fullest', the moment, the calls before it, "
        "the used, the segment capacity, the segments held, their blocks, live blocks and live "
        "bytes, and the segments listed");
  map.taken = true;
  map.segments.resize(rows);
  // After slot 3 this is 4, so a second 3 or a 2 is refused: slots rise strictly and none comes
  // twice.
  std::uint64_t next = 0;  // the least slot the next segment may have
  for (tracesegment& t : map.segments) {
    if (!in.next(line)) return cutshort;
    // The rows may be only some of the segments held, so they are not summed against the map's
    // totals.
    if (!values(words(line), 0, t.slot, t.used, t.live, t.blocks, t.liveblocks) || t.slot < next ||
        t.slot >= g.slots || t.used > map.segmentcapacity || t.live > t.used ||
        t.liveblocks > t.blocks || t.blocks > t.used / gcheadersize ||
        t.liveblocks > map.segmentliveblocks)
      return bad(
          "not a segment: a slot after the one before, its used within the segment capacity, "
          "its live bytes, its blocks and live blocks");
    next = std::uint64_t{t.slot} + 1;
  }
  if (!in.next(line)) return cutshort;
  // Each large block takes at least a header, which bounds their number by their bytes; dividing
  // the bytes avoids a product that could overflow.
  if (!fields(line, "large", map.large, map.largebytes, map.livelarge, map.livelargebytes) ||
      map.largebytes > map.used || map.livelarge > map.large ||
      map.livelargebytes > map.largebytes || map.large > map.largebytes / gcheadersize)
    return bad(
        "not a large line: 'large', the large blocks, their bytes, the live ones and theirs");
  return "";
}

}  // namespace

// The lines have to come in the order tracefileread() takes them, as it never looks ahead or back.
// The writer chooses the segmented form by the record's capacity and the reader by the 'arena'
// line, so the two capacities must be the same.
std::string tracefilewrite(const tracefile& file) {
  const tracesummary& s = file.summary;
  const tracerecord& r = file.record;
  const auto n = [](auto v) { return std::to_string(v); };
  std::string out = std::string(tracefilemagic) + " " + n(tracefileversion) + "\n";
  out += "title " + escape(file.title) + "\n";
  out += "arena " + n(s.arena) + " " + n(s.limit) + "\n";
  // The reader refuses a bucket whose pass is above this figure, so it must count the passes
  // begun, an unfinished last one included.
  out += "passes " + n(s.passes) + "\n";
  const gcstats& st = s.stats;
  out += "statistics " + n(st.blocks_made) + " " + n(st.failed_allocs) + " " +
         n(st.alloc_compactions) + " " + n(st.release_compactions) + " " + n(st.call_compactions) +
         " " + n(st.dead_removed) + " " + n(st.bytes_moved) + " " + n(st.cells_rewritten) + " " +
         n(st.peak_used) + " " + n(st.peak_live) + "\n";
  out += "used " + n(s.used) + "\n";
  if (r.segmented()) {
    const tracesegments& g = s.segments;
    out += "heap " + n(g.slots) + " " + n(g.segmentcapacity) + " " + n(g.mostheld) + " " +
           n(g.held) + " " + n(g.large) + " " + n(g.large_bytes) + "\n";
  }
  out += "series " + n(r.calls()) + " " + n(r.width()) + " " + n(r.series().size()) + "\n";
  for (const tracebucket& b : r.series()) {
    out += n(b.low) + " " + n(b.high) + " " + n(b.last) + " " + n(b.live) + " " + n(b.pass) + " " +
           (b.refused ? "1" : "0");
    // The reader names these counts one by one, as compactions[0] to [2], so another cause needs a
    // change there too.
    for (const std::uint64_t c : b.compactions) {
      out += ' ';
      out += n(c);
    }
    out += "\n";
  }
  const tracerefusal& refusal = r.refusal();
  out += refusal.taken
             ? "refusal " + n(refusal.call) + " " + n(refusal.size) + " " + n(refusal.used) + "\n"
             : "refusal none\n";
  const tracemap& map = r.fullest();
  // Both kinds of map start with the same word and nothing in the line tells them apart; the
  // reader goes by the capacity.
  if (map.taken && r.segmented()) {
    const std::string_view when =
        map.atend ? atendname : causenames[static_cast<std::size_t>(map.cause)];
    out += "fullest " + std::string(when) + " " + n(map.calls) + " " + n(map.used) + " " +
           n(map.segmentcapacity) + " " + n(map.held) + " " + n(map.segmentblocks) + " " +
           n(map.segmentliveblocks) + " " + n(map.segmentlive) + " " + n(map.segments.size()) +
           "\n";
    // The reader needs these in rising slot order, the order in which the map keeps them.
    for (const tracesegment& g : map.segments)
      out += n(g.slot) + " " + n(g.used) + " " + n(g.live) + " " + n(g.blocks) + " " +
             n(g.liveblocks) + "\n";
    out += "large " + n(map.large) + " " + n(map.largebytes) + " " + n(map.livelarge) + " " +
           n(map.livelargebytes) + "\n";
  } else if (map.taken) {
    const std::string_view when =
        map.atend ? atendname : causenames[static_cast<std::size_t>(map.cause)];
    out += "fullest " + std::string(when) + " " + n(map.calls) + " " + n(map.used) + " " +
           n(map.blocks.size()) + "\n";
    // The text is already escaped, so it goes out as it is. It comes last because it may hold
    // spaces.
    for (const gcblockinfo& b : map.blocks)
      out += n(b.offset) + " " + n(b.size) + " " + n(b.refcount) + " " + b.text + "\n";
  } else {
    out += "fullest none\n";
  }
  out += "end\n";
  return out;
}

// Everything is read into a local record, and `file` is assigned only after the last check, so on
// any problem it keeps what it had. Each line is checked against figures from earlier ones, which
// fixes the order of the steps.
std::string tracefileread(std::string_view text, tracefile& file) {
  lines in(text);
  std::string_view line;
  const auto bad = [&](std::string_view what) {
    return "line " + std::to_string(in.number()) + ": " + std::string(what);
  };
  const char* const cutshort = "the record ends before its 'end' line: it was cut short";

  // The first line tells a record, and its version, from anything else.
  const std::string magic = std::string(tracefilemagic) + " ";
  if (!in.next(line) || line.substr(0, magic.size()) != magic)
    return "not a gcstring trace record: its first line is not '" + magic + "VERSION'";
  const std::string_view version = line.substr(magic.size());
  int v = 0;
  if (!number(version, v)) return "not a gcstring trace record: its version is not a number";
  if (v != tracefileversion)
    return "a record of version " + std::string(version) + ", and this gctrace reads version " +
           std::to_string(tracefileversion) + " only";

  tracefile f;
  tracesummary& s = f.summary;
  if (!in.next(line)) return cutshort;
  // The prefix is compared first because substr(6) throws on a line shorter than six characters.
  // An empty title is accepted.
  if (line.substr(0, 6) != "title " || !unescape(line.substr(6), f.title))
    return bad("not a title line: 'title' and an escaped text");
  if (!in.next(line)) return cutshort;
  if (!fields(line, "arena", s.arena, s.limit) || s.arena > tracecapacitymost)
    return bad("not an arena line: 'arena', a capacity of 0 to " +
               std::to_string(tracecapacitymost) + " and a limit of -32768 to 32767");
  // From here on this decides which lines are expected: 65535 is still one arena, while 65536
  // requires a 'heap' line and a map of segments.
  const bool segmented = s.arena > tracearenamost;
  if (!in.next(line)) return cutshort;
  if (!fields(line, "passes", s.passes)) return bad("not a passes line: 'passes' and a count");
  if (!in.next(line)) return cutshort;
  gcstats& st = s.stats;
  if (!fields(line, "statistics", st.blocks_made, st.failed_allocs, st.alloc_compactions,
              st.release_compactions, st.call_compactions, st.dead_removed, st.bytes_moved,
              st.cells_rewritten, st.peak_used, st.peak_live))
    return bad("not a statistics line: 'statistics' and the ten counts of gcstats");
  if (!in.next(line)) return cutshort;
  if (!fields(line, "used", s.used) || s.used > s.arena)
    return bad("not a used line: 'used' and a count within the arena");
  std::uint32_t mostheld = 0;
  if (segmented) {
    if (!in.next(line)) return cutshort;
    // These figures are the limits readsegments() uses later. The product of slots and segment
    // capacity is taken in 64 bits, where a 32-bit count times at most 65535 cannot overflow.
    tracesegments& g = s.segments;
    // Whole segments of 16 bytes or more, within the capacity, and never more held than made.
    if (!fields(line, "heap", g.slots, g.segmentcapacity, g.mostheld, g.held, g.large,
                g.large_bytes) ||
        g.segmentcapacity < 16 || g.segmentcapacity > tracearenamost ||
        std::uint64_t{g.slots} * g.segmentcapacity > s.arena || g.mostheld > g.slots ||
        g.held > g.mostheld || g.large_bytes > s.arena || g.large > g.large_bytes / gcheadersize)
      return bad(
          "not a heap line: 'heap', the slots, a segment capacity of 16 to 65535 that they fit "
          "the capacity with, the most segments held, those held at the end, the large blocks "
          "and their bytes");
    mostheld = g.mostheld;
  }

  if (!in.next(line)) return cutshort;
  std::uint64_t calls = 0;
  std::uint64_t width = 0;
  std::size_t buckets = 0;
  // Width a power of two; no more buckets than the bound, nor than the calls need.
  const bool seriesok = fields(line, "series", calls, width, buckets) && calls <= mostcalls &&
                        width != 0 && (width & (width - 1)) == 0 && width <= mostcalls &&
                        buckets <= tracebuckets && (calls == 0 || buckets != 0) &&
                        (buckets == 0 || (buckets - 1) * width < std::max<std::uint64_t>(calls, 1));
  // For 1500 calls at width 4, 375 buckets pass, as 374 * 4 = 1496 is below 1500, and 376 do not,
  // as 375 * 4 = 1500. With no calls, one bucket is still allowed. The bounds on width and buckets
  // keep the product well within 64 bits.
  if (!seriesok)
    return bad(
        "not a series line: 'series', the calls, a width that is a power of two and at "
        "most " +
        std::to_string(tracebuckets) + " buckets for them");
  std::vector<tracebucket> series(buckets);
  for (tracebucket& b : series) {
    if (!in.next(line)) return cutshort;
    if (!values(words(line), 0, b.low, b.high, b.last, b.live, b.pass, b.refused, b.compactions[0],
                b.compactions[1], b.compactions[2]) ||
        b.low > b.high || b.last < b.low || b.last > b.high || b.pass > s.passes)
      return bad(
          "not a bucket: the least, largest and last used, the live bytes, the pass, 0 or "
          "1 and three counts");
  }

  tracerefusal refusal;
  if (!in.next(line)) return cutshort;
  if (line != "refusal none") {
    // Calls count from 0, so of 10 calls the last is 9, and a record without calls cannot have a
    // refusal.
    if (!fields(line, "refusal", refusal.call, refusal.size, refusal.used) ||
        refusal.call >= calls || refusal.used > s.arena)
      return bad(
          "not a refusal line: 'refusal none', or 'refusal', a call, a size and the used "
          "it left");
    refusal.taken = true;
  }

  tracemap map;
  if (!in.next(line)) return cutshort;
  if (line != "fullest none" && segmented) {
    std::string problem = readsegments(in, line, s, calls, map);
    if (!problem.empty()) return problem;
    // The 'heap' line does not carry these two figures; they are taken from the map and stay 0
    // when there is none.
    s.segments.heldatfullest = map.held;
    s.segments.largeatfullest = map.large;
  } else if (line != "fullest none") {
    const std::vector<std::string_view> w = words(line);
    std::size_t blocks = 0;
    // `blocks` is bounded by the headers the arena has room for before it sizes the vector, so a
    // wrong count cannot ask for more.
    bool ok = w.size() == 5 && w[0] == "fullest" && number(w[2], map.calls) &&
              number(w[3], map.used) && number(w[4], blocks) && map.calls <= calls &&
              map.used <= s.arena && blocks <= s.arena / gcheadersize && readmoment(w[1], map);
    if (!ok)
      return bad(
          "not a fullest line: 'fullest none', or 'fullest', the moment, the calls before "
          "it, the used and the blocks");
    map.taken = true;
    map.blocks.resize(blocks);
    for (gcblockinfo& b : map.blocks) {
      if (!in.next(line)) return cutshort;
      const std::vector<std::string_view> bw = words(line, 4);
      bool blockok = bw.size() == 4 && number(bw[0], b.offset) && number(bw[1], b.size) &&
                     number(bw[2], b.refcount) && b.offset + b.size <= s.arena;
      // back() rather than bw[3], because the loop also runs when the line had fewer than four
      // words. The text is kept escaped, as the map holds it.
      for (const char c : bw.back()) blockok = blockok && c >= 0x20 && c <= 0x7E;
      if (!blockok)
        return bad("not a block: an offset, a size within the arena, a count and a text");
      b.text = std::string(bw[3]);
    }
  }

  if (!in.next(line)) return cutshort;
  if (line != "end") return bad("not the 'end' line");
  // The extra text has not been read, so its line is one past the last counted.
  if (!in.atend()) return "line " + std::to_string(in.number() + 1) + ": text after the 'end' line";

  // `s` refers into `f`, so the record must be built before `f` is moved from below.
  f.record = tracerecord(s.arena, calls, s.passes, width, std::move(series), std::move(map),
                         refusal, mostheld);
  file = std::move(f);
  return "";
}
