// ops_fuzzer.cpp - gcstring and the object heap under arbitrary sequences of operations, checked
// against a model of what their headers promise.
//
// An input is a small program. Its first two bytes choose the arena's capacity (0 to 1022
// bytes), the release limit (-2 to 29, or the driver's, 12000) and debug mode. A capacity of 1023
// chooses a heap of segments instead, with two more bytes: the segments' capacity, set with
// gcsetsegmentcapacity, of 16 to 975 bytes, so that a few strings spread over several segments
// and the longer texts are large blocks, or of 20,535 to 65,535, which the long texts reach; and
// the heap's capacity, 65,536 to 319,552 bytes, which a long text as a large block all but fills
// at the low end. Every later byte names an operation on one of eight string slots, followed by
// its arguments. The operations are every way of making, sharing, dropping and reading a
// string: the constructions from nothing, from a text, from two texts and from a
// std::string_view, of a text from outside the arena or of a part of another string's block;
// the copy; assignment from a string, from a text and from a std::string_view of either kind,
// this string's own block among them; operator+, substr, operator>>, swap (the member and the
// one found by argument-dependent lookup), destruction, comparison and character access. Besides
// them: an explicit compaction, switches that make the next operation's first or second request
// of the general-purpose heap (a cell, the room to copy an arena text out, a segment's memory or
// a large block) or its allocation fail, one that sets or takes away an observer of the heap,
// which sends every allocation down the heap's out-of-line path, and two that choose the
// exhaustion policy, fatal or throwing, for the rest of the run.
//
// For one arena the model keeps it as a list of blocks in arena order, each with its size, count
// and text, and applies the documented rules: a block is appended at `used`; an allocation first
// compacts everything away in debug mode, then one dead run at a time until the block fits, and
// fails once no dead block is left; a compaction removes the first run of dead blocks; each
// destruction counts one release and a release past the limit compacts. It counts every request
// of the general-purpose heap: one for each cell, and one before it when a making operation is
// given a text that lies in the arena, which is copied out first. From the model the target
// knows, before each operation, whether it must fail and how: with which fatal error, or with
// which gcspaceerror under the throwing policy. After each operation it checks that gccheck
// finds nothing wrong, that the arena holds exactly the model's blocks at the model's offsets
// with their counts and texts, that the release count, the cells in use and the requests of the
// general-purpose heap agree, that the storage that heap lent is given back, that every block's
// count is the number of slots that hold its cell, that every slot reads its own text, that the
// heap's statistics are the model's, that the walk lists the model's blocks, and that an
// observer was told of every allocation, refusal and compaction since it was set.
//
// For a heap of segments the model keeps every segment's blocks, the lists of the segments
// allocation does not bump in, head first, the current segment and the large blocks, live and
// dying, and applies the rules the heap's headers give: the current segment bumps; a block that
// does not fit there goes to an empty-listed segment, else to the head of the highest bucket from
// 2 whose room holds it (the current one compacted in place when its own room is in as high a
// bucket), else to a new segment, one given back first, within the capacity, else to the segment
// with the most room, and when none has room, once the large blocks dead since the last release
// are given back and no segment has room still, it is a large block; a segment left, or whose room
// reaches another bucket, or whose blocks have all died, goes to the head of its list; a compaction
// removes every dead block of the current segment in one pass; the release limit and gccompact
// compact the current segment or, when it has more dead bytes, the head of the empty list or
// else of the highest bucket; a block too large for a segment is a large block of its own,
// refused when it does not fit the capacity once every dead large block and every empty
// segment is given back; a large block's death, or a third empty segment, leaves work to the
// next release, which gives back the dead large blocks and the empty segments beyond two. The
// requests of the general-purpose heap count a segment's memory and a large block too, and,
// under the fatal policy, the copy of a text from a string's own large block that the string
// is assigned while it is the block's last holder. After each operation the target also
// checks every segment's blocks at the model's offsets, the large blocks, the current segment,
// gcusage, the lists in their order, the walk, and every event an observer is told, with its
// segment, in order. A heap of segments with no segment yet has nothing to compact: the release
// limit and gccompact only start the release count again there, and count no compaction.
//
// A fatal error ends the program; here the handler throws instead, and the target gives back
// the one cell that the interrupted operation had taken and not yet tied to a block, so that the
// run can go on with a sound heap. Under the throwing policy the string class gives that cell
// back itself, and the target leaves it to: a cell it kept shows as one cell too many. An
// assignment then lets go of its target's old block only once the new one is made, so the
// target keeps its block, its count and its text when the new one is refused.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzzing.h"
#include "gcheap.h"
#include "gcstring.h"
#include "gcswitch.h"
#include "linepair.h"
#include "pfswitch.h"
#include "platform.h"

using fuzzing::fail;
using fuzzing::fatalerror;

namespace {

const std::string outofheaperror = "Error:  Out of heap space\n";
const std::string outofspaceerror = "Error:  Out of gcobject space";
const std::string defaultname = " gcstring()";
const std::string textname = " gcstring(const char *)";
const std::string joinname = " gcstring(const char*,const char*)";
const std::string assignname = " operator=gcstring&";
const std::string viewname = " gcstring(std::string_view)";
const std::string assignviewname = " operator=(std::string_view)";
const std::string substrname = " substr";
const std::string appendname = " operator+=";
const std::string concatname = " gcconcat";
const std::string getlinename = " getline";

constexpr std::size_t slotcount = 8;

// ---------------------------------------------------------------------------------------------
// Reading the program.

// A part of a string's text, chosen by two argument bytes: where it starts, clamped to the
// text, and how many bytes it takes; 255 takes every byte left, and 254 every byte left and the
// NUL after them, which a view may hold and which ends the text there again.
struct part {
  std::uint8_t start = 0;
  std::uint8_t length = 0;

  static constexpr std::uint8_t restandnul = 254;

  // The bytes of `text` that the part names, as the model has them.
  std::string of(const std::string& text) const {
    return text.substr(std::min<std::size_t>(start, text.size()), count());
  }

  // The same bytes where they lie now, in the block of `s`, as a view of them: valid until the
  // next operation that makes a block or releases one.
  std::string_view in(const gcstring& s) const {
    const std::string_view text = s.view();
    const std::string_view v = text.substr(std::min<std::size_t>(start, text.size()), count());
    return length == restandnul ? std::string_view(v.data(), v.size() + 1) : v;
  }

 private:
  std::size_t count() const { return length >= restandnul ? std::string::npos : length; }
};

class reader {
 public:
  reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool done() const { return pos_ >= size_; }

  // The next byte, or 0 past the end.
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  std::size_t slot() { return byte() % slotcount; }

  // The two bytes that choose a part: its start, then its length.
  part span() {
    part p;
    p.start = byte();
    p.length = byte();
    return p;
  }

  // A text argument as the raw bytes given to the string class, which reads them up to the first
  // NUL. A length byte below 255 is followed by that many bytes (fewer at the end of the input);
  // 255 is followed by two bytes that choose a length from 65024 to 66047 and one fill byte, so
  // that requests reach and pass what 16 bits hold.
  std::string text() {
    const std::uint8_t n = byte();
    if (n == 255) {
      const std::size_t hi = byte();
      const std::size_t lo = byte();
      return std::string(65024 + ((hi << 8 | lo) % 1024), static_cast<char>(byte()));
    }
    const std::size_t take = std::min<std::size_t>(n, size_ - std::min(pos_, size_));
    std::string s(reinterpret_cast<const char*>(data_ + pos_), take);
    pos_ += take;
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// What the string class keeps of a raw text: the bytes before the first NUL.
std::string kept(const std::string& raw) { return std::string(raw.c_str()); }

// The line rule of operator>> on a stream over `raw`: skip whitespace, take at most 254
// characters up to a newline; the text ends at a NUL.
std::string lineof(const std::string& raw) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t pos = 0;
  while (pos < raw.size() && space(raw[pos])) ++pos;
  std::string line;
  while (line.size() < 254 && pos < raw.size() && raw[pos] != '\n') line += raw[pos++];
  return kept(line);
}

// compare() as promised: bytes unsigned, terminators taking part as 0.
int comparemodel(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const int x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
  const int y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
  return x - y;
}

std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (const char c : s.substr(0, 60)) q += c >= ' ' && c < 127 ? std::string(1, c) : "?";
  return q + (s.size() > 60 ? "...\" (" + std::to_string(s.size()) + " bytes)" : "\"");
}

// ---------------------------------------------------------------------------------------------
// The model.

struct mblock {
  int id;
  std::uint32_t size;  // a large block's: its prefix, header, text and NUL
  int count;           // 0: dead
  std::string text;
};

// The statistics as the model counts them: each event where it happens, both peaks after every
// allocation, the only step that raises the bytes in use or the live ones.
struct mstats {
  std::uint64_t made = 0;
  std::uint64_t failed = 0;
  std::uint64_t compactions[3] = {};  // by gccause
  std::uint64_t dead = 0;
  std::uint64_t moved = 0;
  std::uint64_t cells = 0;
  std::uint64_t peak = 0;
  std::uint64_t peaklive = 0;
};

// The heap an input asks for: one arena (segcap 0), or a heap of segments of `segcap` bytes.
struct shape {
  std::uint64_t capacity;
  std::uint16_t segcap;
  std::int16_t limit;
  bool debug;
};

// The rules of the heap of segments that the model follows, as the heap's headers state them:
// slots of 64 KiB in the range, a segment's memory committed as a whole slot; the lists of the
// segments allocation does not bump in, buckets of 8 KiB of room (its free tail and its dead
// bytes) below an empty list and a list of those given back; two empty segments kept; a large
// block's 32-byte prefix before its header; the largest request a segment may take.
namespace rules {
constexpr std::uint64_t slotbytes = 65536;
constexpr std::uint32_t noslot = 0xFFFF'FFFFu;
constexpr unsigned bucketshift = 13;
constexpr std::uint32_t buckets = 8;
constexpr std::uint32_t emptylist = buckets;
constexpr std::uint32_t givenlist = buckets + 1;
constexpr std::uint32_t lists = buckets + 2;
constexpr std::uint32_t nolist = 0xFF;
constexpr std::size_t keptempty = 2;
constexpr std::uint64_t largeprefix = 32;
constexpr std::size_t largestinsegment = 65526;
// What the general-purpose heap counts as obtained for an allocation of `bytes`.
constexpr std::uint64_t granules(std::uint64_t bytes) { return (bytes + 15) & ~std::uint64_t{15}; }
}  // namespace rules

// A segment of the model: its blocks in order from offset 0, whether its memory is held, and the
// list it is on (rules::nolist while current or never used).
struct msegment {
  std::vector<mblock> blocks;
  bool held = false;
  std::uint32_t list = rules::nolist;

  std::uint32_t used() const {
    std::uint32_t n = 0;
    for (const mblock& b : blocks) n += b.size;
    return n;
  }
  std::uint32_t dead() const {
    std::uint32_t n = 0;
    for (const mblock& b : blocks)
      if (b.count == 0) n += b.size;
    return n;
  }
};

class model {
 public:
  explicit model(const shape& heap)
      : capacity_(heap.capacity),
        segcap_(heap.segcap),
        slots_(heap.segcap == 0 ? 0 : static_cast<std::uint32_t>(heap.capacity / heap.segcap)),
        limit_(heap.limit),
        debug_(heap.debug) {}

  bool segmented() const { return segcap_ != 0; }

  const mstats& stats() const { return stats_; }

  const std::vector<mblock>& blocks() const { return blocks_; }
  std::int16_t releases() const { return releases_; }

  // The bytes in use: in the arena, or in every segment and large block.
  std::uint64_t used() const {
    std::uint64_t n = 0;
    forall([&](const mblock& b) { n += b.size; });
    return n;
  }

  std::uint64_t live() const {
    std::uint64_t n = 0;
    forall([&](const mblock& b) { n += b.count != 0 ? b.size : 0; });
    return n;
  }

  int liveblocks() const {
    int n = 0;
    forall([&](const mblock& b) { n += b.count > 0 ? 1 : 0; });
    return n;
  }

  mblock& block(int id) {
    mblock* found = nullptr;
    forall([&](const mblock& b) {
      if (b.id == id) found = const_cast<mblock*>(&b);
    });
    if (found == nullptr) fail("the model lost block " + std::to_string(id));
    return *found;
  }

  // Whether the text of block `id` lies in the arena or in a segment, where gcinarena finds it
  // and the string class copies it out before it allocates; a large block's does not.
  bool inarena(int id) {
    const mblock& b = block(id);
    return std::none_of(large_.begin(), large_.end(), [&](const mblock& l) { return &l == &b; });
  }

  // The switches: the request of the general-purpose heap that is refused, counted from 1 within
  // the operation (0: none), and whether the next allocation is refused.
  std::uint64_t refuseheap = 0;
  bool refusealloc = false;

  // One request of the general-purpose heap, for a cell, for the room to copy an arena text
  // out, for a segment's memory or for a large block: whether the switch refuses it. Served or
  // refused, it is counted.
  bool heaprefused() {
    ++heaprequests_;
    return refuseheap != 0 && --refuseheap == 0;
  }
  std::uint64_t heaprequests() const { return heaprequests_; }

  // A block for `text`, asked for with `request` bytes; its id, or nothing when it cannot be made.
  std::optional<int> alloc(std::size_t request, const std::string& text) {
    if (segmented()) return segalloc(request, text);
    if (std::exchange(refusealloc, false)) return refuse();
    if (debug_) {
      while (compact(gccause::allocation) != 0) {
      }
    }
    const std::uint32_t size =
        (static_cast<std::uint32_t>(std::min<std::size_t>(request, 0xFFFF)) + 9) & ~1u;
    while (used() + size > capacity_) {
      if (compact(gccause::allocation) == 0) return refuse();
    }
    blocks_.push_back({nextid_, size, 1, text});
    return made();
  }

  // Removes the first dead run. Every block behind it moves, and every live one among them has
  // its cell rewritten. In a heap of segments: see segcompact.
  int compact(gccause cause) {
    if (segmented()) return segcompact(cause);
    ++stats_.compactions[static_cast<int>(cause)];
    const auto dead = [](const mblock& b) { return b.count == 0; };
    const auto first = std::find_if(blocks_.begin(), blocks_.end(), dead);
    const auto last = std::find_if_not(first, blocks_.end(), dead);
    const auto removed = static_cast<int>(last - first);
    for (auto b = last; b != blocks_.end(); ++b) {
      stats_.moved += b->size;
      if (b->count != 0) ++stats_.cells;
    }
    stats_.dead += static_cast<std::uint64_t>(removed);
    blocks_.erase(first, last);
    releases_ = 0;
    return removed;
  }

  // One release. In a heap of segments the first release after a large block died, or after a
  // third segment came to hold only dead blocks, first gives them back.
  void release() {
    releases_ = static_cast<std::int16_t>(releases_ + 1);
    if (std::exchange(deferred_, false)) deferredwork();
    if (releases_ > limit_) compact(gccause::release_limit);
  }

  void raise(int id) { ++block(id).count; }

  // One holder less. A block that dies in a segment allocation does not bump in may move that
  // segment to another list, to the head of it; a large block that dies waits for the next
  // release.
  void lower(int id) {
    mblock& b = block(id);
    if (--b.count != 0 || !segmented()) return;
    const auto large =
        std::find_if(large_.begin(), large_.end(), [&](const mblock& l) { return l.id == id; });
    if (large != large_.end()) {
      dying_.insert(dying_.begin(), *large);
      large_.erase(large);
      deferred_ = true;
      return;
    }
    for (std::uint32_t slot = 0; slot < segments_.size(); ++slot) {
      const std::vector<mblock>& in = segments_[slot].blocks;
      if (slot == current_ ||
          std::none_of(in.begin(), in.end(), [&](const mblock& m) { return m.id == id; }))
        continue;
      if (listfor(slot) != segments_[slot].list) {
        unlink(slot);
        file(slot);
      }
    }
  }

  // A destruction: one holder less, then one release.
  void destroy(int id) {
    lower(id);
    release();
  }

  // The heap of segments as the model has it.
  std::uint16_t segcap() const { return segcap_; }
  std::uint32_t slots() const { return slots_; }
  std::uint32_t current() const { return current_; }
  const std::vector<msegment>& segments() const { return segments_; }
  const std::vector<std::uint32_t>& list(std::uint32_t which) const { return lists_[which]; }
  const std::vector<mblock>& large() const { return large_; }
  const std::vector<mblock>& dying() const { return dying_; }
  bool deferred() const { return deferred_; }
  std::uint32_t currentused() const {
    return current_ == rules::noslot ? 0 : segments_[current_].used();
  }
  // Bytes of segments and large blocks held against the capacity.
  std::uint64_t obtained() const { return obtained_; }
  std::uint64_t largebytes() const {
    std::uint64_t n = 0;
    for (const auto* list : {&large_, &dying_})
      for (const mblock& b : *list) n += b.size;
    return n;
  }
  std::uint32_t heldsegments() const {
    return static_cast<std::uint32_t>(std::count_if(segments_.begin(), segments_.end(),
                                                    [](const msegment& s) { return s.held; }));
  }
  // What the general-purpose heap counts as lent for the segments and large blocks: a whole slot
  // for each segment held.
  std::uint64_t lent() const {
    std::uint64_t n = heldsegments() * rules::slotbytes;
    for (const auto* list : {&large_, &dying_})
      for (const mblock& b : *list) n += rules::granules(b.size);
    return n;
  }

  // The events an observer is told, kept while `recording` is on, taken by `takeevents`.
  void record(bool on) {
    recording_ = on;
    events_.clear();
  }
  std::vector<gcevent> takeevents() { return std::exchange(events_, {}); }

 private:
  std::uint64_t capacity_;
  std::uint16_t segcap_;
  std::uint32_t slots_;
  std::int16_t limit_;
  bool debug_;
  std::vector<mblock> blocks_;
  std::int16_t releases_ = 0;
  int nextid_ = 0;
  mstats stats_;
  std::uint64_t heaprequests_ = 0;
  // The heap of segments: the segments of every slot ever used, the lists (each head first),
  // the current segment, the large blocks live and dead (each newest first), whether the next
  // release has work left to it, and the bytes held against the capacity.
  std::vector<msegment> segments_;
  std::vector<std::uint32_t> lists_[rules::lists];
  std::uint32_t current_ = rules::noslot;
  std::vector<mblock> large_;
  std::vector<mblock> dying_;
  bool deferred_ = false;
  std::uint64_t obtained_ = 0;
  bool recording_ = false;
  std::vector<gcevent> events_;

  template <typename visit>
  void forall(const visit& v) const {
    for (const mblock& b : blocks_) v(b);
    for (const msegment& s : segments_)
      for (const mblock& b : s.blocks) v(b);
    for (const auto* list : {&large_, &dying_})
      for (const mblock& b : *list) v(b);
  }

  int made() {
    ++stats_.made;
    stats_.peak = std::max(stats_.peak, used());
    stats_.peaklive = std::max(stats_.peaklive, live());
    return nextid_++;
  }

  std::optional<int> refuse() {
    ++stats_.failed;
    return std::nullopt;
  }

  void event(gcevent::eventkind kind, gccause cause, std::uint64_t size, std::uint64_t before,
             std::uint64_t after, int removed, std::uint32_t segment) {
    if (!recording_) return;
    events_.push_back(
        {kind, cause, size, before, after, static_cast<std::int16_t>(removed), live(), segment});
  }

  // ---- The heap of segments.

  std::uint32_t room(std::uint32_t slot) const {
    const msegment& s = segments_[slot];
    return segcap_ - s.used() + s.dead();
  }

  // The list a segment allocation does not bump in belongs on: the empty list when every block
  // in it is dead (or it has none), otherwise the bucket of its room.
  std::uint32_t listfor(std::uint32_t slot) const {
    const msegment& s = segments_[slot];
    if (s.dead() == s.used()) return rules::emptylist;
    return std::min(room(slot) >> rules::bucketshift, rules::buckets - 1);
  }

  void unlink(std::uint32_t slot) {
    std::vector<std::uint32_t>& on = lists_[segments_[slot].list];
    on.erase(std::find(on.begin(), on.end(), slot));
    segments_[slot].list = rules::nolist;
  }

  void link(std::uint32_t slot, std::uint32_t which) {
    lists_[which].insert(lists_[which].begin(), slot);
    segments_[slot].list = which;
  }

  // Onto the head of the list its blocks say; a third empty segment is given back at the next
  // release.
  void file(std::uint32_t slot) {
    const std::uint32_t which = listfor(slot);
    link(slot, which);
    if (which == rules::emptylist && lists_[which].size() > rules::keptempty) deferred_ = true;
  }

  // Allocation bumps in `slot` from now on; the segment it leaves is filed.
  void switchto(std::uint32_t slot) {
    if (current_ != rules::noslot) file(current_);
    if (segments_[slot].list != rules::nolist) unlink(slot);
    current_ = slot;
  }

  // Every dead block of the current segment removed in one pass: each run of live blocks after
  // a dead one slides down once, and the cells of its blocks are rewritten.
  int compactcurrent(gccause cause) {
    std::vector<mblock>& blocks = segments_[current_].blocks;
    const std::uint32_t before = segments_[current_].used();
    ++stats_.compactions[static_cast<int>(cause)];
    event(gcevent::compacting, cause, 0, before, before, 0, current_);
    int removed = 0;
    std::vector<mblock> kept;
    for (const mblock& b : blocks) {
      if (b.count == 0) {
        ++removed;
        continue;
      }
      if (removed != 0) {
        stats_.moved += b.size;
        ++stats_.cells;
      }
      kept.push_back(b);
    }
    blocks = std::move(kept);
    stats_.dead += static_cast<std::uint64_t>(removed);
    releases_ = 0;
    event(gcevent::compacted, cause, 0, before, segments_[current_].used(), removed, current_);
    return removed;
  }

  // A segment's memory: a given-back one first, the most recently given back, then a slot never
  // used, within the capacity; one request of the general-purpose heap.
  std::uint32_t obtainsegment() {
    std::uint32_t slot = rules::noslot;
    if (!lists_[rules::givenlist].empty()) {
      slot = lists_[rules::givenlist].front();
    } else if (segments_.size() < slots_) {
      slot = static_cast<std::uint32_t>(segments_.size());
    } else {
      return rules::noslot;
    }
    if (obtained_ + segcap_ > capacity_ || heaprefused()) return rules::noslot;
    if (slot == segments_.size()) {
      segments_.emplace_back();
    } else {
      unlink(slot);
    }
    segments_[slot].held = true;
    obtained_ += segcap_;
    return slot;
  }

  void takeover(std::uint32_t slot) {
    switchto(slot);
    if (segments_[slot].dead() > 0) compactcurrent(gccause::allocation);
  }

  // Where a block of `size` bytes goes when the current segment's tail cannot take it, in the
  // order findroom in gcsegments.cpp documents; false when nowhere.
  bool findroom(std::uint32_t size) {
    if (!lists_[rules::emptylist].empty()) {
      takeover(lists_[rules::emptylist].front());
      return true;
    }
    const std::uint32_t currentroom = current_ == rules::noslot ? 0 : room(current_);
    for (std::uint32_t bucket = rules::buckets - 1; bucket >= 2; --bucket) {
      if (lists_[bucket].empty() || room(lists_[bucket].front()) < size) continue;
      if (currentroom >= size && (currentroom >> rules::bucketshift) >= bucket) break;
      takeover(lists_[bucket].front());
      return true;
    }
    if (currentroom >= size && (currentroom >> rules::bucketshift) >= 2) {
      compactcurrent(gccause::allocation);
      return true;
    }
    if (const std::uint32_t slot = obtainsegment(); slot != rules::noslot) {
      switchto(slot);
      return true;
    }
    std::uint32_t best = rules::noslot;
    std::uint32_t bestroom = currentroom;
    for (std::uint32_t slot = 0; slot < segments_.size(); ++slot) {
      if (segments_[slot].list < rules::buckets && room(slot) > bestroom) {
        best = slot;
        bestroom = room(slot);
      }
    }
    if (bestroom < size) return false;
    if (best == rules::noslot) {
      compactcurrent(gccause::allocation);
    } else {
      takeover(best);
    }
    return true;
  }

  // A refused block of a segment, told with the current segment (0 before the first).
  std::optional<int> segrefuse(std::uint64_t size) {
    event(gcevent::refused, gccause::allocation, size, currentused(), currentused(), 0,
          current_ == rules::noslot ? 0 : current_);
    return refuse();
  }

  // A refused large block, told with its bytes, prefix and header included, and the whole
  // heap's bytes in use.
  std::optional<int> largerefuse(std::uint64_t request) {
    const std::uint64_t extra = rules::largeprefix + gcheadersize;
    const std::uint64_t bytes =
        request > ~std::uint64_t{0} - extra ? ~std::uint64_t{0} : request + extra;
    event(gcevent::refused, gccause::allocation, bytes, used(), used(), 0, gclargesegment);
    return refuse();
  }

  std::optional<int> segalloc(std::size_t request, const std::string& text) {
    const bool insegment = request <= rules::largestinsegment;
    const std::uint32_t size = (static_cast<std::uint32_t>(request) + 9) & ~1u;
    if (std::exchange(refusealloc, false))
      return insegment ? segrefuse(size) : largerefuse(request);
    if (!insegment || size > segcap_) return largealloc(request, text);
    if (debug_ && current_ != rules::noslot) compactcurrent(gccause::allocation);
    if (current_ == rules::noslot || currentused() + size > segcap_) {
      // When no segment serves: the room of the large blocks dead since the last release, then
      // a large block in what the capacity has left beside the segments.
      bool room = findroom(size);
      if (!room && !dying_.empty()) {
        givebackdying();
        room = findroom(size);
      }
      if (!room) return largealloc(request, text);
    }
    const std::uint32_t before = currentused();
    segments_[current_].blocks.push_back({nextid_, size, 1, text});
    const int id = made();
    event(gcevent::allocated, gccause::allocation, size, before, before + size, 0, current_);
    return id;
  }

  // A large block: refused when it cannot fit the capacity even once every dead large block and
  // every empty segment is given back, or when the general-purpose heap refuses it.
  std::optional<int> largealloc(std::uint64_t request, const std::string& text) {
    if (request > capacity_) return largerefuse(request);
    const std::uint64_t bytes = rules::largeprefix + gcheadersize + request;
    if (obtained_ + bytes > capacity_) {
      givebackdying();
      givebackempty(0);
    }
    if (obtained_ + bytes > capacity_ || heaprefused()) return largerefuse(request);
    const std::uint64_t before = used();
    large_.insert(large_.begin(), {nextid_, static_cast<std::uint32_t>(bytes), 1, text});
    obtained_ += bytes;
    const int id = made();
    event(gcevent::allocated, gccause::allocation, bytes, before, used(), 0, gclargesegment);
    return id;
  }

  // The release limit's compaction and gccompact: of the current segment and the head of the
  // empty list, or else of the highest bucket, the one with more dead bytes, compacted whole.
  int segcompact(gccause cause) {
    if (current_ == rules::noslot) {
      // No segment yet: nothing to compact, and no compaction is counted.
      releases_ = 0;
      return 0;
    }
    std::uint32_t other = rules::noslot;
    for (std::uint32_t which = rules::emptylist + 1; other == rules::noslot && which-- > 0;) {
      if (!lists_[which].empty()) other = lists_[which].front();
    }
    if (other != rules::noslot && segments_[other].dead() > segments_[current_].dead())
      switchto(other);
    return compactcurrent(cause);
  }

  void givebacksegment(std::uint32_t slot) {
    msegment& s = segments_[slot];
    const int removed = static_cast<int>(s.blocks.size());
    const std::uint32_t before = s.used();
    stats_.dead += static_cast<std::uint64_t>(removed);
    s.blocks.clear();
    s.held = false;
    unlink(slot);
    link(slot, rules::givenlist);
    obtained_ -= segcap_;
    event(gcevent::givenback, gccause::allocation, segcap_, before, 0, removed, slot);
  }

  void givebackempty(std::size_t keep) {
    while (lists_[rules::emptylist].size() > keep)
      givebacksegment(lists_[rules::emptylist].front());
  }

  // The dead large blocks, the most recent death first.
  void givebackdying() {
    while (!dying_.empty()) {
      const std::uint64_t before = used();
      const std::uint64_t bytes = dying_.front().size;
      dying_.erase(dying_.begin());
      obtained_ -= bytes;
      event(gcevent::givenback, gccause::allocation, bytes, before, used(), 1, gclargesegment);
    }
  }

  // What a release does first when a death left it work: the dead large blocks, then the empty
  // segments beyond two.
  void deferredwork() {
    givebackdying();
    givebackempty(rules::keptempty);
  }
};

// An observer that counts what it is told and checks each event against itself.
struct observer {
  bool on = false;
  gcstats base{};  // the statistics when it was set
  std::uint64_t allocated = 0, refused = 0, compacting = 0, compacted = 0;
  std::string broken;           // the first event that did not add up
  std::vector<gcevent> events;  // every event, in a heap of segments, until the check takes them
  bool keep = false;

  static void observe(const gcevent& e, void* context) {
    auto& self = *static_cast<observer*>(context);
    if (self.keep) self.events.push_back(e);
    switch (e.kind) {
      case gcevent::allocated:
        ++self.allocated;
        if (e.used_after != e.used_before + e.size && self.broken.empty())
          self.broken = "an allocation's used does not grow by its size";
        break;
      case gcevent::refused:
        ++self.refused;
        break;
      case gcevent::compacting:
        ++self.compacting;
        break;
      case gcevent::compacted:
        ++self.compacted;
        if (e.used_after > e.used_before && self.broken.empty())
          self.broken = "a compaction raised used";
        break;
      case gcevent::givenback:
        break;
    }
  }
};

// ---------------------------------------------------------------------------------------------
// The strings under test. Each slot is raw storage, so that a string whose assignment ended in a
// fatal error can be given up without running its destructor, as the ended process would have.

struct slot {
  alignas(gcstring) unsigned char storage[sizeof(gcstring)];
  bool full = false;
  int block = -1;  // the model's block it holds

  gcstring& string() { return *std::launder(reinterpret_cast<gcstring*>(storage)); }
  void* place() { return storage; }

  // Records that a string holding `id` was made in the storage.
  void hold(int id) {
    full = true;
    block = id;
  }
};

class run {
 public:
  explicit run(const shape& heap)
      : model_(heap),
        capacity_(heap.capacity),
        cells_(gcheldcells()),
        heaprequests_(pf::heaprequests()),
        madecells_(gcmadecells()),
        obtained_(pf::heapobtained()) {}

  void step(reader& in);
  void finish();

 private:
  // How the model expects a making operation to fail: the store that refuses it, the
  // operation's name as the fatal message has it, and the bytes asked of that store.
  struct refusal {
    gcspaceerror::store store;
    std::string name;
    std::size_t request;

    // The bytes pf::fatal is given under the fatal policy.
    std::string fatal() const {
      return store == gcspaceerror::store::heap ? outofheaperror : outofspaceerror + name;
    }
  };

  // Destroys the string in `s`, if any.
  void drop(slot& s) {
    if (!s.full) return;
    s.full = false;
    s.string().~gcstring();
    model_.destroy(s.block);
  }

  // How making a block for the text `value` with `request` bytes fails, or nothing when the
  // block is made; the made block's id goes to `id`. `name` is the operation. A text that lies
  // in the arena (`inarena`) is first copied out into storage from the general-purpose heap, a
  // request of its length and a NUL made before the cell's.
  std::optional<refusal> make(std::size_t request, const std::string& value,
                              const std::string& name, int& id, bool inarena = false) {
    using store = gcspaceerror::store;
    if (inarena && model_.heaprefused()) return refusal{store::heap, name, value.size() + 1};
    if (model_.heaprefused()) return refusal{store::heap, name, sizeof(gchandle)};
    const std::optional<int> made = model_.alloc(request, value);
    if (!made) return refusal{store::arena, name, request};
    id = *made;
    return std::nullopt;
  }

  // Runs `op` and checks that it fails as `want` says, under the policy in force, or not at all
  // when `want` is empty. Returns whether the operation completed.
  bool attempt(const std::function<void()>& op, const std::optional<refusal>& want);

  // Gives back a cell that was taken and never tied to a block: gccellget leaves a cell's
  // address null, and only a block made for the cell writes it.
  static void reclaimcells() {
    for (std::uint32_t index = 0; index < gcmadecells(); ++index) {
      if (gccellheld(index) && gccellat(index)->object == nullptr) gccellput(gccellat(index));
    }
  }

  // The string an assignment returns, copied into `holder` or, when there is none, ignored.
  template <typename assignment>
  static void keepordrop(slot* holder, const assignment& assign) {
    if (holder != nullptr) {
      ::new (holder->place()) gcstring(assign());
    } else {
      assign();
    }
  }

  void assigntext(slot& d, const std::string& value, const std::string& name, bool inarena,
                  slot* holder, const std::function<void()>& op, bool copyfirst = false);
  void getlines(slot& d, const std::string& raw, char delim, int calls);
  void verify(const char* after);
  template <typename where>
  void verifysegments(const where& at);
  template <typename where>
  void verifystats(const where& at);

  model model_;
  observer observer_;
  slot slots_[slotcount];
  std::uint64_t pendingheap_ = 0;  // the switch for the next operation's heap requests
  bool pendingalloc_ = false;      // the switch for the next operation's allocation
  bool throwing_ = false;          // the exhaustion policy in force
  std::uint64_t capacity_;
  std::uint32_t cells_;         // cells in use before the run
  std::uint64_t heaprequests_;  // requests of the general-purpose heap before the run
  std::uint32_t madecells_;     // cells made, as the last check found them
  std::uint64_t obtained_;      // bytes the general-purpose heap lent, as the last check found
  std::size_t steps_ = 0;
};

bool run::attempt(const std::function<void()>& op, const std::optional<refusal>& want) {
  try {
    op();
  } catch (const fatalerror& e) {
    if (throwing_) fail("the fatal error " + quoted(e.bytes()) + " under the throwing policy");
    if (!want) fail("unexpected fatal error " + quoted(e.bytes()));
    if (e.bytes() != want->fatal())
      fail("fatal error " + quoted(e.bytes()) + ", expected " + quoted(want->fatal()));
    reclaimcells();
    return false;
  } catch (const gcspaceerror& e) {
    // The cell the operation took is the string class's to give back here: none is reclaimed,
    // so one it kept is found by the count of cells in use.
    const std::string what = quoted(e.what());
    if (!throwing_) fail("gcspaceerror " + what + " under the fatal policy");
    if (!want) fail("unexpected gcspaceerror " + what);
    const bool heap = want->store == gcspaceerror::store::heap;
    if (e.which() != want->store)
      fail("gcspaceerror " + what + " names the " + (heap ? "arena" : "general-purpose heap") +
           ", not the " + (heap ? "general-purpose heap" : "arena"));
    if (e.operation() == nullptr || e.operation() != want->name.substr(1))
      fail("gcspaceerror " + what + " names the operation " +
           quoted(e.operation() == nullptr ? "(null)" : e.operation()) + ", not " +
           quoted(want->name.substr(1)));
    if (e.request() != want->request)
      fail("gcspaceerror " + what + " gives the request " + std::to_string(e.request()) + ", not " +
           std::to_string(want->request));
    // The arena as the refusal found it: after the compactions the allocation made.
    if (e.capacity() != capacity_ || e.used() != model_.used())
      fail("gcspaceerror " + what + " gives " + std::to_string(e.used()) + " of " +
           std::to_string(e.capacity()) + " bytes in use, not " + std::to_string(model_.used()) +
           " of " + std::to_string(capacity_));
    return false;
  } catch (const std::exception& e) {
    fail(std::string("unexpected exception ") + quoted(e.what()));
  }
  if (want) {
    fail(std::string(throwing_ ? "expected a gcspaceerror for " : "expected the fatal error ") +
         quoted(throwing_ ? want->name : want->fatal()) + ", and none came");
  }
  return true;
}

// An assignment that makes a block for `value`: operator= from a text or a view, or operator>>
// or getline from a stream, each of which counts one release once the new block is made. `op`
// runs it and copies the assigned string into `holder`, when there is one. Under the fatal policy
// the old block loses its holder before the new one is made, so it may already be dead when the
// allocation compacts; under the throwing policy only after, so a refusal leaves the target as it
// was. `calls` reads of a line from one stream over `raw`, each beside std::getline into a
// std::string from a stream of its own over the same bytes: after each the string holds the
// std::string's text up to its first NUL and the two streams' states are the same. A stream
// that is not good fails the read before anything is asked of either heap. Otherwise the line
// is assigned as any text is, and a last line without its delimiter is first gathered in
// storage from the general-purpose heap, one request when it keeps a byte; a refusal of that
// request leaves the string as it was and, under the throwing policy, the stream bad.
void run::getlines(slot& d, const std::string& raw, char delim, int calls) {
  std::istringstream stream(raw);
  std::istringstream reference(raw);
  std::string expected = model_.block(d.block).text;
  std::size_t pos = 0;
  const auto read = [&] {
    using std::getline;
    if (delim == '\n') {
      getline(stream, d.string());
    } else {
      getline(stream, d.string(), delim);
    }
  };
  for (int call = 0; call < calls; ++call) {
    const bool good = stream.good();
    std::getline(reference, expected, delim);
    if (!good) {
      read();
    } else {
      const std::size_t end = raw.find(delim, pos);
      const std::string line = raw.substr(pos, end == std::string::npos ? end : end - pos);
      pos = end == std::string::npos ? raw.size() : end + 1;
      const std::string value = kept(line);
      if (end == std::string::npos && !value.empty() && model_.heaprefused()) {
        std::size_t wanted = 256;
        while (wanted < value.size()) wanted *= 2;
        attempt(read, refusal{gcspaceerror::store::heap, getlinename, wanted});
        if (throwing_ && !stream.bad()) fail("a refused getline left the stream not bad");
        return;
      }
      bool made = false;
      assigntext(d, value, getlinename, false, nullptr, [&] {
        read();
        made = true;
      });
      if (!made) {
        if (throwing_ && !stream.bad()) fail("a refused getline left the stream not bad");
        return;
      }
    }
    if (stream.rdstate() != reference.rdstate())
      fail("getline left the state " + std::to_string(stream.rdstate()) + ", std::getline " +
           std::to_string(reference.rdstate()));
    if (d.string().view() != kept(expected))
      fail("getline read " + quoted(d.string().str()) + ", std::getline " + quoted(expected));
  }
}

void run::assigntext(slot& d, const std::string& value, const std::string& name, bool inarena,
                     slot* holder, const std::function<void()>& op, bool copyfirst) {
  // A text copied out before the old block is let go of (`copyfirst`, under the fatal policy
  // only): when that copy is refused, nothing has changed yet, and the string holds its block.
  if (copyfirst && model_.heaprefused()) {
    (void)attempt(op, refusal{gcspaceerror::store::heap, name, value.size() + 1});
    return;
  }
  const bool lowerfirst = !throwing_;
  if (lowerfirst) model_.lower(d.block);
  int id = -1;
  const std::optional<refusal> want = make(value.size() + 1, value, name, id, inarena);
  if (!attempt(op, want)) {
    // Under the fatal policy its cell was given back or never tied to a block: give the string
    // up. Under the throwing one it holds its old block still.
    if (lowerfirst) d.full = false;
    return;
  }
  if (!lowerfirst) model_.lower(d.block);
  d.block = id;
  model_.release();  // the one every assignment counts once its block is made
  if (holder != nullptr) {
    model_.raise(id);  // a copy of the assigned string
    holder->hold(id);
  }
}

void run::step(reader& in) {
  ++steps_;
  const std::uint8_t op = in.byte();
  model_.refuseheap = std::exchange(pendingheap_, 0);
  model_.refusealloc = std::exchange(pendingalloc_, false);
  if (model_.refuseheap != 0) pf::heapfailat(model_.refuseheap);
  if (model_.refusealloc) gcallocfailat(1);
  const char* name = "";
  switch (op % 25) {
    case 0: {  // gcstring()
      name = "gcstring()";
      slot& d = slots_[in.slot()];
      drop(d);
      int id = -1;
      const auto want = make(1, "", defaultname, id);
      if (attempt([&] { ::new (d.place()) gcstring(); }, want)) d.hold(id);
      break;
    }
    case 1: {  // gcstring(const char*)
      name = "gcstring(text)";
      slot& d = slots_[in.slot()];
      const std::string t = in.text();
      drop(d);
      const std::string value = kept(t);
      int id = -1;
      const auto want = make(value.size() + 1, value, textname, id);
      if (attempt([&] { ::new (d.place()) gcstring(t.c_str()); }, want)) d.hold(id);
      break;
    }
    case 2: {  // gcstring(const char*, const char*)
      name = "gcstring(text, text)";
      slot& d = slots_[in.slot()];
      const std::string t1 = in.text();
      const std::string t2 = in.text();
      drop(d);
      const std::string value = kept(t1) + kept(t2);
      int id = -1;
      const auto want = make(value.size() + 1, value, joinname, id);
      if (attempt([&] { ::new (d.place()) gcstring(t1.c_str(), t2.c_str()); }, want)) d.hold(id);
      break;
    }
    case 3: {  // copy
      name = "copy";
      slot& d = slots_[in.slot()];
      slot& s = slots_[in.slot()];
      drop(d);
      if (!s.full) break;
      attempt([&] { ::new (d.place()) gcstring(s.string()); }, std::nullopt);
      model_.raise(s.block);
      d.hold(s.block);
      break;
    }
    case 4: {  // share, its holder kept in an empty slot, or assignment from a string
      name = "assign string";
      slot& d = slots_[in.slot()];
      slot& s = slots_[in.slot()];
      slot& h = slots_[in.slot()];
      if (!d.full || !s.full) break;
      const bool keep = !h.full;
      attempt(
          [&] {
            if (keep) {
              ::new (h.place()) gcstring(d.string().share(s.string()));
            } else {
              d.string() = s.string();
            }
          },
          std::nullopt);
      model_.raise(s.block);
      model_.lower(d.block);
      d.block = s.block;
      model_.raise(d.block);
      if (keep) {
        h.hold(d.block);
      } else {
        model_.destroy(d.block);
      }
      break;
    }
    case 5: {  // assignment from a text
      name = "assign text";
      slot& d = slots_[in.slot()];
      slot& h = slots_[in.slot()];
      const std::string t = in.text();
      if (!d.full) break;
      slot* holder = h.full ? nullptr : &h;
      assigntext(d, kept(t), assignname, false, holder, [&] {
        keepordrop(holder, [&]() -> gcstring& { return d.string() = t.c_str(); });
      });
      break;
    }
    case 6: {  // operator+
      name = "operator+";
      slot& d = slots_[in.slot()];
      slot& a = slots_[in.slot()];
      slot& b = slots_[in.slot()];
      drop(d);
      if (!a.full || !b.full) break;
      const std::string value = model_.block(a.block).text + model_.block(b.block).text;
      int id = -1;
      const auto want = make(value.size() + 1, value, joinname, id);
      if (!attempt([&] { ::new (d.place()) gcstring(a.string() + b.string()); }, want)) break;
      // The result is copied out of a local that is then destroyed.
      model_.raise(id);
      model_.destroy(id);
      d.hold(id);
      break;
    }
    case 7: {  // operator>>
      name = "operator>>";
      slot& d = slots_[in.slot()];
      const std::string t = in.text();
      if (!d.full) break;
      assigntext(d, lineof(t), assignname, false, nullptr, [&] {
        std::istringstream stream(t);
        stream >> d.string();
      });
      break;
    }
    case 8: {  // destruction
      name = "destruction";
      drop(slots_[in.slot()]);
      break;
    }
    case 9: {  // comparison with a string, with its text in place and with a text argument
      name = "compare";
      slot& a = slots_[in.slot()];
      slot& b = slots_[in.slot()];
      const std::string t = in.text();
      if (!a.full || !b.full) break;
      const std::string& ta = model_.block(a.block).text;
      const std::string& tb = model_.block(b.block).text;
      const gcstring& x = a.string();
      const gcstring& y = b.string();
      const int want = comparemodel(ta, tb);
      const auto order = want <=> 0;
      const char* inplace = reinterpret_cast<const char*>(gctext(y.cell()->object));
      if (x.compare(y) != want || x.compare(inplace) != want || x.compare(tb.c_str()) != want)
        fail("compare(" + quoted(ta) + ", " + quoted(tb) + ") is not " + std::to_string(want));
      if ((x == y) != (want == 0) || (x == tb.c_str()) != (want == 0) || (x <=> y) != order ||
          (x <=> tb.c_str()) != order || (x < y) != (want < 0) || (x < tb.c_str()) != (want < 0))
        fail("the operators disagree with compare for " + quoted(ta) + " and " + quoted(tb));
      if (want == 0 && std::hash<gcstring>{}(x) != std::hash<gcstring>{}(y))
        fail("equal texts " + quoted(ta) + " hash differently");
      const std::string tt = kept(t);
      const int withtext = comparemodel(ta, tt);
      if (x.compare(t.c_str()) != withtext || (x == t.c_str()) != (withtext == 0) ||
          (x <=> t.c_str()) != (withtext <=> 0))
        fail("compare(" + quoted(ta) + ", text " + quoted(tt) + ") is not " +
             std::to_string(withtext));
      break;
    }
    case 10: {  // character access
      name = "operator[]";
      slot& a = slots_[in.slot()];
      const std::uint16_t lo = in.byte();
      const auto index = static_cast<std::uint16_t>(lo | in.byte() << 8);
      if (!a.full) break;
      const std::string& ta = model_.block(a.block).text;
      const int want = index < ta.size() ? static_cast<signed char>(ta[index]) : 0;
      if (a.string()[index] != want)
        fail(quoted(ta) + "[" + std::to_string(index) + "] is not " + std::to_string(want));
      break;
    }
    case 11: {  // compaction
      name = "gccompact";
      const int want = model_.compact(gccause::call);
      const int got = gccompact();
      if (got != want)
        fail("gccompact removed " + std::to_string(got) + " blocks, not " + std::to_string(want));
      break;
    }
    case 12: {  // the switches, for the next operation, the observer and the policy
      name = "switch";
      const int which = in.byte() % 6;
      if (which == 0) {
        pendingheap_ = 1;  // its cell, or the copy of an arena text made before the cell
      } else if (which == 1) {
        pendingalloc_ = true;
      } else if (which == 2) {
        const bool on = !observer_.on;
        observer_ = observer{};
        observer_.on = on;
        observer_.keep = on && model_.segmented();
        observer_.base = gcstatistics();
        model_.record(observer_.keep);
        gcobserve(on ? &observer::observe : nullptr, &observer_);
      } else if (which == 3) {
        pendingheap_ = 2;  // the cell after a copy of an arena text, or a segment or large block
      } else {
        const bool throwing = which == 4;
        const gcexhaustion before =
            gcsetexhaustion(throwing ? gcexhaustion::throwing : gcexhaustion::fatal);
        if ((before == gcexhaustion::throwing) != throwing_)
          fail("gcsetexhaustion replaced a policy that was not in force");
        throwing_ = throwing;
      }
      break;
    }
    case 13: {  // gcstring(std::string_view) of a text from outside the arena
      name = "gcstring(view)";
      slot& d = slots_[in.slot()];
      const std::string t = in.text();
      drop(d);
      const std::string value = kept(t);
      int id = -1;
      const auto want = make(value.size() + 1, value, viewname, id);
      // The empty text comes as the view with no data at all, which has no byte to read.
      const std::string_view v = t.empty() ? std::string_view() : std::string_view(t);
      if (attempt([&] { ::new (d.place()) gcstring(v); }, want)) d.hold(id);
      break;
    }
    case 14: {  // gcstring(std::string_view) of a part of another string's block
      name = "gcstring(view of a block)";
      slot& d = slots_[in.slot()];
      slot& s = slots_[in.slot()];
      const part p = in.span();
      drop(d);
      if (!s.full) break;
      // The allocation may move the source's block: the text is the one before it.
      const std::string value = p.of(model_.block(s.block).text);
      int id = -1;
      const auto want =
          make(value.size() + 1, value, viewname, id, !value.empty() && model_.inarena(s.block));
      if (attempt([&] { ::new (d.place()) gcstring(p.in(s.string())); }, want)) d.hold(id);
      break;
    }
    case 15: {  // assignment from a std::string_view of a text from outside the arena
      name = "assign view";
      slot& d = slots_[in.slot()];
      slot& h = slots_[in.slot()];
      const std::string t = in.text();
      if (!d.full) break;
      slot* holder = h.full ? nullptr : &h;
      const std::string_view v = t.empty() ? std::string_view() : std::string_view(t);
      assigntext(d, kept(t), assignviewname, false, holder,
                 [&] { keepordrop(holder, [&]() -> gcstring& { return d.string() = v; }); });
      break;
    }
    case 16: {  // assignment from a std::string_view of a part of a block, the target's own too
      name = "assign view of a block";
      slot& d = slots_[in.slot()];
      slot& s = slots_[in.slot()];
      slot& h = slots_[in.slot()];
      const part p = in.span();
      if (!d.full || !s.full) break;
      slot* holder = h.full ? nullptr : &h;
      // Under the fatal policy the target's own block may be dead by the time of the
      // allocation, and removed by it: the text is the one before the assignment began.
      const std::string value = p.of(model_.block(s.block).text);
      // Under the fatal policy a view into the target's own large block, its last holder, is
      // copied out first too, since the allocation may give that block back: any view that is
      // not empty, the one of a NUL alone among them. That copy comes before the old block is
      // let go of.
      const bool ownlarge = !throwing_ && d.block == s.block && !model_.inarena(d.block) &&
                            model_.block(d.block).count == 1 &&
                            (!value.empty() || p.length == part::restandnul);
      const bool inarena = !value.empty() && model_.inarena(s.block);
      assigntext(
          d, value, assignviewname, inarena, holder,
          [&] { keepordrop(holder, [&]() -> gcstring& { return d.string() = p.in(s.string()); }); },
          ownlarge);
      break;
    }
    case 17: {  // substr
      name = "substr";
      slot& d = slots_[in.slot()];
      slot& s = slots_[in.slot()];
      const std::uint8_t at = in.byte();
      const std::uint8_t length = in.byte();
      const std::size_t pos = at == 255 ? gcstring::npos : at;
      const std::size_t count = length == 255 ? gcstring::npos : length;
      drop(d);
      if (!s.full) break;
      const std::string& text = model_.block(s.block).text;
      if (pos > text.size()) {
        // Refused before anything is asked of either heap.
        const std::uint64_t requests = pf::heaprequests();
        const std::uint64_t allocations = gcalloccalls();
        const std::uint32_t cells = gcheldcells();
        try {
          const gcstring made = s.string().substr(pos, count);
          fail("substr(" + std::to_string(pos) + ") of " + quoted(text) + " made " +
               quoted(made.str()) + " instead of throwing std::out_of_range");
        } catch (const std::out_of_range&) {
        }
        if (pf::heaprequests() != requests || gcalloccalls() != allocations ||
            gcheldcells() != cells)
          fail("substr past the end took a cell or made an allocation");
        break;
      }
      // The source's text is read through its cell after the allocation, which may move it.
      const std::string value = text.substr(pos, count);
      int id = -1;
      const auto want = make(value.size() + 1, value, substrname, id);
      if (attempt([&] { ::new (d.place()) gcstring(s.string().substr(pos, count)); }, want))
        d.hold(id);
      break;
    }
    case 18: {  // swap, the member or the one argument-dependent lookup finds
      name = "swap";
      slot& a = slots_[in.slot()];
      slot& b = slots_[in.slot()];
      const bool member = (in.byte() & 1) == 0;
      if (!a.full || !b.full) break;
      // No heap call, no count changed: the checks after the operation find any.
      if (member) {
        a.string().swap(b.string());
      } else {
        using std::swap;
        swap(a.string(), b.string());
      }
      std::swap(a.block, b.block);
      break;
    }
    case 19: {  // +=, of a string, a text, a view, a char or a view of a block
      name = "operator+=";
      slot& d = slots_[in.slot()];
      slot& s = slots_[in.slot()];
      const int kind = in.byte() % 5;
      const part p = in.span();
      const std::string t = in.text();
      if (!d.full || ((kind == 0 || kind == 4) && !s.full)) break;
      std::string piece = kept(t);
      if (kind == 0) piece = model_.block(s.block).text;
      if (kind == 3) piece = kept(t.substr(0, 1));
      if (kind == 4) piece = p.of(model_.block(s.block).text);
      // std::string's += with the same piece; the joined text is read before the allocation.
      std::string value = model_.block(d.block).text;
      value += piece;
      const std::string_view v = t.empty() ? std::string_view() : std::string_view(t);
      const char c = t.empty() ? '\0' : t[0];
      int id = -1;
      const bool inarena = kind == 4 && !piece.empty() && model_.inarena(s.block);
      const auto want = make(value.size() + 1, value, appendname, id, inarena);
      // Under either policy the old block is let go of only once the new one is made.
      const bool done = attempt(
          [&] {
            gcstring& target = d.string();
            if (kind == 0) target += s.string();
            if (kind == 1) target += t.c_str();
            if (kind == 2) target += v;
            if (kind == 3) target += c;
            if (kind == 4) target += p.in(s.string());
          },
          want);
      if (!done) break;
      model_.lower(d.block);
      d.block = id;
      model_.release();
      break;
    }
    case 20: {  // +, a string with a std::string_view, a std::string or a char, either way round
      name = "operator+ with a std text";
      slot& d = slots_[in.slot()];
      slot& a = slots_[in.slot()];
      const int kind = in.byte() % 6;
      const std::string t = in.text();
      drop(d);
      if (!a.full) break;
      const std::string& ta = model_.block(a.block).text;
      const std::string piece = kind >= 4 ? kept(t.substr(0, 1)) : kept(t);
      const std::string value = kind % 2 == 0 ? ta + piece : piece + ta;
      const std::string_view v = t.empty() ? std::string_view() : std::string_view(t);
      const char c = t.empty() ? '\0' : t[0];
      int id = -1;
      const auto want = make(value.size() + 1, value, joinname, id);
      // One block, made straight in the slot; nothing is released.
      const bool done = attempt(
          [&] {
            const gcstring& x = a.string();
            void* at = d.place();
            if (kind == 0) ::new (at) gcstring(x + v);
            if (kind == 1) ::new (at) gcstring(v + x);
            if (kind == 2) ::new (at) gcstring(x + t);
            if (kind == 3) ::new (at) gcstring(t + x);
            if (kind == 4) ::new (at) gcstring(x + c);
            if (kind == 5) ::new (at) gcstring(c + x);
          },
          want);
      if (done) d.hold(id);
      break;
    }
    case 21: {  // gcconcat of a string, a view, a text, a char and a view of a block
      name = "gcconcat";
      slot& d = slots_[in.slot()];
      slot& a = slots_[in.slot()];
      slot& b = slots_[in.slot()];
      const char c = static_cast<char>(in.byte());
      const part p = in.span();
      const std::string t = in.text();
      drop(d);
      if (!a.full || !b.full) break;
      const std::string ofb = p.of(model_.block(b.block).text);
      std::string value = model_.block(a.block).text;
      value += kept(t);
      value += kept(t);
      if (c != '\0') value += c;
      value += ofb;
      const std::string_view v = t.empty() ? std::string_view() : std::string_view(t);
      int id = -1;
      const auto want =
          make(value.size() + 1, value, concatname, id, !ofb.empty() && model_.inarena(b.block));
      if (attempt(
              [&] {
                ::new (d.place()) gcstring(gcconcat(a.string(), v, t.c_str(), c, p.in(b.string())));
              },
              want))
        d.hold(id);
      break;
    }
    case 22: {  // getline, one to three times on one stream, beside std::getline
      name = "getline";
      slot& d = slots_[in.slot()];
      const std::uint8_t how = in.byte();
      const std::string t = in.text();
      if (!d.full) break;
      getlines(d, t, (how & 4) != 0 ? '\n' : static_cast<char>(how >> 3), 1 + how % 3);
      break;
    }
    case 23: {  // clear, the move construction and the move assignment
      name = "clear or move";
      slot& d = slots_[in.slot()];
      slot& s = slots_[in.slot()];
      const int kind = in.byte() % 3;
      if (kind == 0) {
        if (!d.full) break;
        assigntext(d, "", assignname, false, nullptr, [&] { d.string().clear(); });
        break;
      }
      if (&d == &s) {
        if (kind == 2 && d.full) {
          gcstring& alias = s.string();
          d.string() = std::move(alias);  // changes nothing and counts nothing
        }
        break;
      }
      if (kind == 1) drop(d);
      if (!s.full || (!d.full && kind == 2)) break;
      if (kind == 1) {
        ::new (d.place()) gcstring(std::move(s.string()));
        d.hold(s.block);
      } else {
        d.string() = std::move(s.string());
        model_.lower(d.block);
        d.block = s.block;
        model_.release();
      }
      // The source is left empty, holding no block; it is then destroyed, which counts a release.
      const gcstring& moved = s.string();  // NOLINT(bugprone-use-after-move): the state is promised
      if (!moved.empty() || moved.size() != 0 || !moved.view().empty() || *moved.c_str() != '\0')
        fail("a moved-from string is not empty");
      s.full = false;
      s.string().~gcstring();
      model_.release();
      break;
    }
    case 24: {  // character access by indexes of every width and sign
      name = "operator[] of any integer";
      slot& a = slots_[in.slot()];
      std::uint32_t bits = 0;
      for (int i = 0; i < 4; ++i) bits = bits << 8 | in.byte();
      if (!a.full) break;
      const std::string& ta = model_.block(a.block).text;
      const gcstring& x = a.string();
      const auto check = [&](auto index) {
        const bool inside = std::cmp_greater_equal(index, 0) && std::cmp_less(index, ta.size());
        const int want = inside ? static_cast<signed char>(ta[static_cast<std::size_t>(index)]) : 0;
        if (x[index] != want)
          fail(quoted(ta) + "[" + std::to_string(index) + "] is not " + std::to_string(want));
      };
      const auto value = static_cast<std::int32_t>(bits);
      check(value);
      check(static_cast<std::int64_t>(value) * 65536);
      check(static_cast<std::int64_t>(value) + 65536);
      check(bits);
      check(static_cast<std::uint64_t>(value));
      check(static_cast<std::int16_t>(value));
      check(static_cast<std::uint16_t>(value));
      check(static_cast<signed char>(value));
      check(static_cast<unsigned char>(value));
      break;
    }
  }
  // A switch the operation did not use is turned off, in the heap and in the model.
  pf::heapfailat(0);
  gcallocfailat(0);
  model_.refuseheap = 0;
  model_.refusealloc = false;
  verify(name);
}

void run::verify(const char* after) {
  const auto at = [&] {
    return std::string(" after operation ") + std::to_string(steps_) + " (" + after + ")";
  };
  if (const std::string broken = gccheck(); !broken.empty()) fail("gccheck: " + broken + at());
  const gcspace& space = gcstate();
  const std::uint64_t used = model_.segmented() ? model_.currentused() : model_.used();
  if (space.used != used)
    fail("used is " + std::to_string(space.used) + ", not " + std::to_string(used) + at());
  if (space.release_count != model_.releases())
    fail("the release count is " + std::to_string(space.release_count) + ", not " +
         std::to_string(model_.releases()) + at());
  if (gcheldcells() != cells_ + static_cast<std::uint32_t>(model_.liveblocks()))
    fail(std::to_string(gcheldcells() - cells_) + " cells in use for " +
         std::to_string(model_.liveblocks()) + " live blocks" + at());
  if (pf::heaprequests() - heaprequests_ != model_.heaprequests())
    fail(std::to_string(pf::heaprequests() - heaprequests_) +
         " requests of the general-purpose heap, not " + std::to_string(model_.heaprequests()) +
         at());
  // The storage an arena text is copied out into is given back, whether the operation
  // completed, failed or threw; only a new chunk of cells keeps what it obtained, besides the
  // segments and the large blocks the heap holds.
  const std::uint64_t lent = pf::heapobtained() - model_.lent();
  if (gcmadecells() == madecells_ && lent != obtained_)
    fail("the general-purpose heap lends " + std::to_string(lent) +
         " bytes besides the segments and large blocks, not " + std::to_string(obtained_) + at());
  madecells_ = gcmadecells();
  obtained_ = lent;

  // Every block, dead ones too, in its place with its size, count and text: no operation
  // writes into a block that exists, and a compaction moves the blocks it keeps unchanged.
  std::vector<std::pair<int, const unsigned char*>> addresses;
  // A large block's header has the size 0; its length is before it.
  const auto check = [&](const mblock& b, const unsigned char* block, const std::string& where,
                         bool large = false) {
    const std::uint32_t size = gcsize(block);
    if (size != (large ? 0 : b.size))
      fail(where + " has size " + std::to_string(size) + ", not " + std::to_string(b.size) + at());
    if (gcrefcount(block) != b.count)
      fail(where + " has count " + std::to_string(gcrefcount(block)) + ", not " +
           std::to_string(b.count) + at());
    const auto* text = reinterpret_cast<const char*>(gctext(block));
    const bool fits = size == 0 ? gclargelength(block) == b.text.size()
                                : b.text.size() + 1 <= b.size - gcheadersize;
    if (!fits || std::memcmp(text, b.text.c_str(), b.text.size() + 1) != 0)
      fail(where + " does not hold " + quoted(b.text) + at());
    addresses.emplace_back(b.id, block);
  };
  if (model_.segmented()) {
    verifysegments(at);
    const gcdetail::heaprecord& heap = gcdetail::heap();
    for (std::uint32_t slot = 0; slot < model_.segments().size(); ++slot) {
      std::uint32_t offset = 0;
      for (const mblock& b : model_.segments()[slot].blocks) {
        check(b, heap.rangebase + slot * rules::slotbytes + offset,
              "the block at offset " + std::to_string(offset) + " of segment " +
                  std::to_string(slot));
        offset += b.size;
      }
    }
    const gcdetail::largeblock* large[] = {heap.large, heap.dying};
    const std::vector<mblock>* modeled[] = {&model_.large(), &model_.dying()};
    for (int list = 0; list < 2; ++list) {
      const gcdetail::largeblock* l = large[list];
      for (const mblock& b : *modeled[list]) {
        if (l == nullptr) fail("the heap holds fewer large blocks than the model" + at());
        check(b, reinterpret_cast<const unsigned char*>(l) + rules::largeprefix,
              std::string(list == 0 ? "a live" : "a dying") + " large block", true);
        l = l->next;
      }
      if (l != nullptr) fail("the heap holds more large blocks than the model" + at());
    }
  } else {
    std::uint32_t offset = 0;
    for (const mblock& b : model_.blocks()) {
      check(b, space.base + offset, "the block at offset " + std::to_string(offset));
      offset += b.size;
    }
  }

  verifystats(at);

  for (slot& s : slots_) {
    if (!s.full) continue;
    const auto found = std::find_if(addresses.begin(), addresses.end(),
                                    [&](const auto& o) { return o.first == s.block; });
    if (found == addresses.end()) fail("a string holds a block the model removed" + at());
    if (s.string().cell()->object != found->second)
      fail("a string's cell does not hold its block's address" + at());
    // Every holder of a block is a slot: a returned holder is kept in one or dropped at once.
    const gchandle* cell = s.string().cell();
    const auto holders = std::count_if(std::begin(slots_), std::end(slots_), [&](slot& o) {
      return o.full && o.string().cell() == cell;
    });
    if (gcrefcount(cell->object) != holders)
      fail("a block's count is " + std::to_string(gcrefcount(cell->object)) + " for " +
           std::to_string(holders) + " strings that hold its cell" + at());
    std::ostringstream out;
    out << s.string();
    if (out.str() != model_.block(s.block).text)
      fail("a string reads " + quoted(out.str()) + ", not " + quoted(model_.block(s.block).text) +
           at());
  }
}

// The heap of segments as a whole against the model's: the current segment, the usage, the
// segments of each list in their order, and what the next release is left to do.
template <typename where>
void run::verifysegments(const where& at) {
  const gcdetail::heaprecord& heap = gcdetail::heap();
  const gcspace& space = gcstate();
  const std::uint32_t current = model_.current();
  const unsigned char* base =
      current == rules::noslot ? nullptr : heap.rangebase + current * rules::slotbytes;
  if (space.base != base || space.capacity != (base == nullptr ? 0 : model_.segcap()))
    fail("the current segment is not segment " + std::to_string(current) + at());
  const gcheapusage usage = gcusage();
  const auto same = [&](const char* what, std::uint64_t g, std::uint64_t w) {
    if (g != w)
      fail(std::string(what) + " is " + std::to_string(g) + ", not " + std::to_string(w) + at());
  };
  same("the usage's capacity", usage.capacity, capacity_);
  same("the usage's bytes in use", usage.used, model_.used());
  same("the usage's live bytes", usage.live, model_.live());
  same("the usage's bytes obtained", usage.obtained, model_.obtained());
  same("the usage's segments", usage.segments, model_.heldsegments());
  same("the usage's slots", usage.slots, model_.slots());
  same("the usage's large blocks", usage.large, model_.large().size() + model_.dying().size());
  same("the usage's bytes of large blocks", usage.large_bytes, model_.largebytes());
  same("the slots ever used", heap.fresh, model_.segments().size());
  same("whether the next release has work left", heap.deferred ? 1 : 0, model_.deferred() ? 1 : 0);
  for (std::uint32_t list = 0; list < rules::lists; ++list) {
    std::vector<std::uint32_t> got;
    for (std::uint32_t slot = heap.heads[list]; slot != rules::noslot && got.size() <= heap.fresh;
         slot = heap.slots[slot].next)
      got.push_back(slot);
    if (got != model_.list(list)) {
      std::string order;
      for (const std::uint32_t slot : model_.list(list)) order += " " + std::to_string(slot);
      fail("list " + std::to_string(list) + " of segments is not, head first," + order + at());
    }
  }
}

// The heap's statistics against the model's, the walk against the model's blocks, and the
// observer's counts against the statistics since it was set.
template <typename where>
void run::verifystats(const where& at) {
  const gcstats got = gcstatistics();
  const mstats& want = model_.stats();
  const auto same = [&](const char* what, std::int64_t g, std::int64_t w) {
    if (g != w)
      fail(std::string(what) + " is " + std::to_string(g) + ", not " + std::to_string(w) + at());
  };
  same("blocks made", got.blocks_made, want.made);
  same("failed allocations", got.failed_allocs, want.failed);
  same("compactions by allocation", got.alloc_compactions, want.compactions[0]);
  same("compactions by the release limit", got.release_compactions, want.compactions[1]);
  same("compactions by call", got.call_compactions, want.compactions[2]);
  same("dead blocks removed", got.dead_removed, want.dead);
  same("bytes moved", got.bytes_moved, want.moved);
  same("cells rewritten", got.cells_rewritten, want.cells);
  same("the peak of used", got.peak_used, want.peak);
  same("the live bytes", gclivebytes(), model_.live());
  same("the peak of the live bytes", got.peak_live, want.peaklive);

  // The walk: the arena's blocks, or each held segment's in the order of the slots, then the
  // large blocks, live then dying, each newest first.
  std::vector<gcblockinfo> walk;
  const auto arena = [&](const std::vector<mblock>& blocks, std::uint32_t segment) {
    std::uint32_t offset = 0;
    for (const mblock& b : blocks) {
      walk.push_back({static_cast<std::uint16_t>(offset), b.size,
                      static_cast<std::int16_t>(b.count), "", segment});
      offset += b.size;
    }
  };
  if (model_.segmented()) {
    for (std::uint32_t slot = 0; slot < model_.segments().size(); ++slot)
      if (model_.segments()[slot].held) arena(model_.segments()[slot].blocks, slot);
    for (const auto* list : {&model_.large(), &model_.dying()})
      for (const mblock& b : *list)
        walk.push_back({0, b.size, static_cast<std::int16_t>(b.count), "", gclargesegment});
  } else {
    arena(model_.blocks(), 0);
  }
  const std::vector<gcblockinfo> walked = gcwalk();
  same("the blocks walked", walked.size(), walk.size());
  for (std::size_t i = 0; i < walk.size(); ++i) {
    same("a walked block's segment", walked[i].segment, walk[i].segment);
    same("a walked block's offset", walked[i].offset, walk[i].offset);
    same("a walked block's size", walked[i].size, walk[i].size);
    same("a walked block's count", walked[i].refcount, walk[i].refcount);
  }

  if (!observer_.on) return;
  if (!observer_.broken.empty()) fail("the observer: " + observer_.broken + at());
  const gcstats& base = observer_.base;
  const std::uint64_t compactions = got.alloc_compactions + got.release_compactions +
                                    got.call_compactions - base.alloc_compactions -
                                    base.release_compactions - base.call_compactions;
  same("allocations the observer saw", observer_.allocated, got.blocks_made - base.blocks_made);
  same("refusals the observer saw", observer_.refused, got.failed_allocs - base.failed_allocs);
  same("compactions the observer saw start", observer_.compacting, compactions);
  same("compactions the observer saw end", observer_.compacted, compactions);
  // In a heap of segments, every event as the model has it, in order.
  const std::vector<gcevent> events = model_.takeevents();
  if (!observer_.keep) return;
  const std::vector<gcevent> seen = std::exchange(observer_.events, {});
  same("the events the observer saw", seen.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const gcevent& g = seen[i];
    const gcevent& w = events[i];
    const std::string what = "event " + std::to_string(i) + " of kind " + std::to_string(w.kind);
    same((what + ": its kind").c_str(), g.kind, w.kind);
    same((what + ": its cause").c_str(), static_cast<int>(g.cause), static_cast<int>(w.cause));
    same((what + ": its size").c_str(), g.size, w.size);
    same((what + ": its used before").c_str(), g.used_before, w.used_before);
    same((what + ": its used after").c_str(), g.used_after, w.used_after);
    same((what + ": its blocks removed").c_str(), g.removed, w.removed);
    same((what + ": its live bytes").c_str(), g.live, w.live);
    same((what + ": its segment").c_str(), g.segment, w.segment);
  }
}

void run::finish() {
  for (slot& s : slots_) {
    drop(s);
    verify("the final destructions");
  }
  if (model_.liveblocks() != 0 || gcheldcells() != cells_)
    fail("cells or live blocks are left after every string is gone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reader in(data, size);
  const std::uint8_t a = in.byte();
  const std::uint8_t b = in.byte();
  shape heap{static_cast<std::uint16_t>(a * 4 + (b & 3)), 0, 0, (b & 4) != 0};
  const int choice = b >> 3;
  heap.limit = static_cast<std::int16_t>(choice == 31 ? linepair_release_limit : choice - 2);
  if (heap.capacity == 1023) {
    // A heap of segments: small ones, or ones of 20,535 bytes and more, which long texts reach.
    const std::uint8_t c = in.byte();
    const std::uint8_t d = in.byte();
    heap.segcap =
        static_cast<std::uint16_t>(c < 240 ? 16 + c * 4 + (d & 3) : 65535 - (255 - c) * 3000);
    const std::uint64_t k = d >> 2;
    heap.capacity = 65536 + k * k * 64;
  }

  pf::setfatal(fuzzing::throwfatal);
  if (heap.segcap != 0) {
    gcsetsegmentcapacity(heap.segcap);
    gcinit(heap.capacity, heap.limit);
    gcsetsegmentcapacity(0);
  } else {
    gcinit(static_cast<std::uint16_t>(heap.capacity), heap.limit);
  }
  gcsetdebug(heap.debug);
  {
    run r(heap);
    while (!in.done()) r.step(in);
    r.finish();
  }
  gcsetexhaustion(gcexhaustion::fatal);
  gcobserve(nullptr, nullptr);
  gcsetdebug(false);
  gcshutdown();
  pf::setfatal(nullptr);
  return 0;
}
