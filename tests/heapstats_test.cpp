// heapstats_test.cpp - the heap's statistics, its observer and the walk of the arena.
//
// The statistics are kept off the inline paths: blocks made are derived from the call count,
// the peak is brought up to date only where `used` falls, and setting an observer sends every
// allocation down the out-of-line path. Each of these can go wrong without any block moving
// differently, so every row below is run twice, without and with an observer, and must give the
// same counts, the same arena and, with the observer, exactly the events listed.
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing.h"

using namespace testing_support;

namespace {

// The counts a row expects; gcstats with names that read well in a table, and the live bytes
// as the heap stands afterwards.
struct counts {
  std::uint64_t made, failed, byalloc, bylimit, bycall, dead, moved, cells;
  std::uint16_t peak, peaklive, live;
};

bool operator==(const counts& c, const gcstats& s) {
  return c.made == s.blocks_made && c.failed == s.failed_allocs &&
         c.byalloc == s.alloc_compactions && c.bylimit == s.release_compactions &&
         c.bycall == s.call_compactions && c.dead == s.dead_removed && c.moved == s.bytes_moved &&
         c.cells == s.cells_rewritten && c.peak == s.peak_used && c.peaklive == s.peak_live &&
         c.live == gclivebytes();
}

std::string show(const gcstats& s) {
  std::ostringstream out;
  out << "made " << s.blocks_made << ", failed " << s.failed_allocs << ", by alloc "
      << s.alloc_compactions << ", by limit " << s.release_compactions << ", by call "
      << s.call_compactions << ", dead " << s.dead_removed << ", moved " << s.bytes_moved
      << ", cells " << s.cells_rewritten << ", peak " << s.peak_used << ", peak live "
      << s.peak_live << ", live " << gclivebytes();
  return out.str();
}

// An event as the rows spell it: kind, cause (for compactions), size (for allocations), used
// before and after, dead blocks removed.
struct seen {
  gcevent::eventkind kind;
  gccause cause;
  std::uint64_t size;
  std::uint64_t before, after;
  std::int16_t removed;
  bool operator==(const seen&) const = default;
};

constexpr gccause alloccause = gccause::allocation;
constexpr gccause limitcause = gccause::release_limit;
constexpr gccause callcause = gccause::call;

seen compacting(gccause cause, std::uint16_t used) {
  return {gcevent::compacting, cause, 0, used, used, 0};
}
seen compacted(gccause cause, std::uint16_t before, std::uint16_t after, std::int16_t removed) {
  return {gcevent::compacted, cause, 0, before, after, removed};
}
seen allocated(std::uint32_t size, std::uint16_t before) {
  const auto after = static_cast<std::uint16_t>(before + size);
  return {gcevent::allocated, alloccause, size, before, after, 0};
}
seen refused(std::uint32_t size, std::uint16_t used) {
  return {gcevent::refused, alloccause, size, used, used, 0};
}

std::string show(const seen& e) {
  const char* kinds[] = {"allocated", "refused", "compacting", "compacted"};
  const char* causes[] = {"allocation", "release limit", "call"};
  std::ostringstream out;
  out << kinds[e.kind] << " (" << causes[static_cast<int>(e.cause)] << ") size " << e.size
      << ", used " << e.before << " -> " << e.after << ", removed " << e.removed;
  return out.str();
}

// What the observer records. At every `compacting` it also walks the arena, which must tile
// [0, used) then, as between operations.
struct recorder {
  std::vector<seen> events;
  std::vector<std::string> walks;
  static void observe(const gcevent& e, void* context) {
    auto* self = static_cast<recorder*>(context);
    self->events.push_back({e.kind, e.cause, e.size, e.used_before, e.used_after, e.removed});
    if (e.kind != gcevent::compacting) return;
    std::uint32_t end = 0;
    for (const gcblockinfo& b : gcwalk()) end = b.offset + b.size;
    if (end != gcstate().used)
      self->walks.push_back("the walk ends at " + std::to_string(end) + ", not at used");
  }
};

enum class op { compact, alloc, release, refuseswitch };

struct row {
  const char* name;
  std::uint16_t capacity;
  std::int16_t limit;
  bool debug;
  const char* layout;  // one letter per block of 10 bytes (request 2); lower case: dead
  op what;
  int times;                 // calls of gccompact or gcrelease
  std::uint16_t request;     // for gcalloc
  counts expect;             // afterwards, counted from gcinit, the building included
  std::vector<seen> events;  // from the end of the building on
};

class heapstats : public heldcells {
 protected:
  // A block for `request` bytes with its cell, its text written as the string class would.
  gchandle* make(std::uint16_t request, char fill) {
    gchandle* cell = hold();
    if (cell == nullptr) return nullptr;
    unsigned char* block = gcalloc(request, cell);
    if (block == nullptr) {
      letgo(cell);
      return nullptr;
    }
    cell->object = block;
    if (request > 0) {
      std::memset(gctext(block), fill, request - 1u);
      gctext(block)[request - 1u] = '\0';
    }
    return cell;
  }

  // Kills the block of `cell` as a destruction would: count 0, cell given back.
  void kill(gchandle* cell) {
    gcsetrefcount(cell->object, 0);
    letgo(cell);
  }

  // Runs `r` from a fresh heap; returns the arena afterwards as the walk lists it (cells are
  // taken from a pool in no fixed order, so the handle fields may differ from run to run).
  std::string run(const row& r, recorder* observer);
};

std::string heapstats::run(const row& r, recorder* observer) {
  letgoall();
  reset(r.capacity, r.limit);
  gcsetdebug(r.debug);
  std::vector<gchandle*> dead;
  for (const char* p = r.layout; *p != '\0'; ++p) {
    gchandle* cell = make(2, *p);
    if (cell == nullptr) {
      ADD_FAILURE() << "the row's arena cannot hold its layout";
      return {};
    }
    if (*p >= 'a' && *p <= 'z') dead.push_back(cell);
  }
  for (gchandle* cell : dead) kill(cell);
  if (observer != nullptr) gcobserve(&recorder::observe, observer);
  switch (r.what) {
    case op::compact:
      for (int k = 0; k < r.times; ++k) gccompact();
      break;
    case op::release:
      for (int k = 0; k < r.times; ++k) gcrelease();
      break;
    case op::refuseswitch:
      gcallocfailat(1);
      [[fallthrough]];
    case op::alloc:
      make(r.request, 'n');
      break;
  }
  gcobserve(nullptr, nullptr);
  gcsetdebug(false);
  std::ostringstream arena;
  gcdump(arena);
  return arena.str();
}

// Each count against blocks of 10 bytes: a compaction that removes a run moves the whole tail
// behind it and rewrites a cell for every live block in that tail, and nothing for a run that
// ends at `used`. The peak is the largest `used`, also when the run ends below it.
TEST_F(heapstats, CountsFollowEveryAllocationAndCompaction) {
  // One row a case, its counts and events beside it: kept as laid out here.
  // clang-format off
  const row rows[] = {
      // A, C dead. 1st call: A out, B C D slide (30 bytes), cells of B and D. 2nd: C out, D
      // slides (10), D's cell. 3rd: nothing left, still a call.
      {"three calls on aBcD", 40, 12000, false, "aBcD", op::compact, 3, 0,
       {4, 0, 0, 0, 3, 2, 40, 3, 40, 40, 20},
       {compacting(callcause, 40), compacted(callcause, 40, 30, 1), compacting(callcause, 30),
        compacted(callcause, 30, 20, 1), compacting(callcause, 20),
        compacted(callcause, 20, 20, 0)}},
      {"a run that ends at used moves nothing", 40, 12000, false, "Abc", op::compact, 1, 0,
       {3, 0, 0, 0, 1, 2, 0, 0, 30, 30, 10},
       {compacting(callcause, 30), compacted(callcause, 30, 10, 2)}},
      // A 20-byte block into a full 40: two compactions, as in the first row, then it fits.
      {"an allocation that compacts twice", 40, 12000, false, "aBcD", op::alloc, 0, 11,
       {5, 0, 2, 0, 0, 2, 40, 3, 40, 40, 40},
       {compacting(alloccause, 40), compacted(alloccause, 40, 30, 1), compacting(alloccause, 30),
        compacted(alloccause, 30, 20, 1), allocated(20, 20)}},
      // b out (C D slide, 20 bytes, two cells), 30 + 20 still too much, the next finds nothing.
      {"an allocation refused after every dead block is gone", 40, 12000, false, "AbCD",
       op::alloc, 0, 11,
       {4, 1, 2, 0, 0, 1, 20, 2, 40, 40, 30},
       {compacting(alloccause, 40), compacted(alloccause, 40, 30, 1), compacting(alloccause, 30),
        compacted(alloccause, 30, 30, 0), refused(20, 30)}},
      {"an allocation that fits is still told", 40, 12000, false, "", op::alloc, 0, 32,
       {1, 0, 0, 0, 0, 0, 0, 0, 40, 40, 40},
       {allocated(40, 0)}},
      {"a block too large for the arena", 40, 12000, false, "", op::alloc, 0, 33,
       {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
       {compacting(alloccause, 0), compacted(alloccause, 0, 0, 0), refused(42, 0)}},
      {"the refusal switch refuses before any compaction", 40, 12000, false, "aB",
       op::refuseswitch, 0, 2,
       {2, 1, 0, 0, 0, 0, 0, 0, 20, 20, 10},
       {refused(10, 20)}},
      // The third release passes the limit of 2: a out, B slides, B's cell.
      {"the release limit", 40, 2, false, "aB", op::release, 3, 0,
       {2, 0, 0, 1, 0, 1, 10, 1, 20, 20, 10},
       {compacting(limitcause, 20), compacted(limitcause, 20, 10, 1)}},
      {"the release limit with nothing dead", 40, 0, false, "AB", op::release, 1, 0,
       {2, 0, 0, 1, 0, 0, 0, 0, 20, 20, 20},
       {compacting(limitcause, 20), compacted(limitcause, 20, 20, 0)}},
      // Debug mode compacts until nothing is dead before every block, so the last compaction of
      // each allocation finds nothing. The building's three allocations compact once each, with
      // nothing dead yet; the fourth removes c (at the end: nothing moves) and then finds nothing.
      {"debug mode", 40, 12000, true, "ABc", op::alloc, 0, 2,
       {4, 0, 5, 0, 0, 1, 0, 0, 30, 30, 30},
       {compacting(alloccause, 30), compacted(alloccause, 30, 20, 1), compacting(alloccause, 20),
        compacted(alloccause, 20, 20, 0), allocated(10, 20)}},
  };
  // clang-format on
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string plain = run(r, nullptr);
    const gcstats without = gcstatistics();
    EXPECT_TRUE(r.expect == without) << show(without);

    recorder rec;
    const std::string observed = run(r, &rec);
    const gcstats with = gcstatistics();
    EXPECT_TRUE(r.expect == with) << "with an observer: " << show(with);
    EXPECT_EQ(observed, plain) << "the observer changed the arena";
    ASSERT_EQ(rec.events.size(), r.events.size());
    for (std::size_t i = 0; i < r.events.size(); ++i)
      EXPECT_EQ(rec.events[i], r.events[i]) << "event " << i << ": " << show(rec.events[i]);
    for (const std::string& walk : rec.walks) ADD_FAILURE() << "at a compacting event: " << walk;
  }
}

// The counts start again at gcinit and at gcresetstatistics, which keeps the current `used` as
// the peak; gcobserve(nullptr) stops the events. In debug mode each allocation first starts a
// compaction, which finds nothing dead here: two events and one count more per allocation.
TEST_F(heapstats, CountsStartAgainAndTheObserverStops) {
  const std::uint64_t compactionsperalloc = indebugmode() ? 1 : 0;
  make(2, 'a');
  kill(make(2, 'b'));
  gccompact();
  gcresetstatistics();
  gcstats s = gcstatistics();
  EXPECT_TRUE((counts{0, 0, 0, 0, 0, 0, 0, 0, 10, 10, 10} == s)) << show(s);

  recorder rec;
  gcobserve(&recorder::observe, &rec);
  make(2, 'c');
  gcobserve(nullptr, nullptr);
  make(2, 'd');
  EXPECT_EQ(rec.events.size(), 1 + 2 * compactionsperalloc)
      << "an event after the observer was taken away";
  s = gcstatistics();
  EXPECT_TRUE((counts{2, 0, 2 * compactionsperalloc, 0, 0, 0, 0, 0, 30, 30, 30} == s)) << show(s);

  letgoall();
  reset(40, 12000);
  s = gcstatistics();
  EXPECT_TRUE((counts{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0} == s)) << "after gcinit: " << show(s);
}

// Live bytes change only where a count leaves 0 or falls to it, whoever writes it, and their
// peak only rises. Each step writes one count of three 10-byte blocks with gcsetrefcount.
TEST_F(heapstats, LiveBytesFollowEveryCountThatLeavesOrReachesZero) {
  reset(100, 12000);
  gchandle* cells[] = {make(2, 'a'), make(2, 'b'), make(2, 'c')};
  for (gchandle* cell : cells) ASSERT_NE(cell, nullptr);
  const struct {
    int block;
    std::int16_t count;
    std::uint16_t live, peak;
  } steps[] = {
      {1, 0, 20, 30},  // b dies
      {1, 0, 20, 30},  // and is written dead again: no change
      {2, 0, 10, 30},  // c dies
      {2, 1, 20, 30},  // and is brought back
      {0, 5, 20, 30},  // a gains holders: still live
      {1, 2, 30, 30},  // b is brought back: the peak again, not past it
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.block * 100 + step.count);
    gcsetrefcount(cells[step.block]->object, step.count);
    EXPECT_EQ(gclivebytes(), step.live);
    EXPECT_EQ(gcstatistics().peak_live, step.peak);
  }
  EXPECT_EQ(gccheck(), "") << "every block is live again, each with its cell";
  // A fourth block passes the peak; a reset starts it from the bytes live then.
  gchandle* d = make(2, 'd');
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(gcstatistics().peak_live, 40);
  gcsetrefcount(d->object, 0);
  letgo(d);
  gcresetstatistics();
  EXPECT_EQ(gcstatistics().peak_live, 30);
  EXPECT_EQ(gclivebytes(), 30);
  for (gchandle* cell : cells) kill(cell);
  EXPECT_EQ(gclivebytes(), 0);
  EXPECT_EQ(gccheck(), "");
}

// The walk lists every block as it stands, and writes the start of each text so that any byte
// reads back unambiguously.
TEST_F(heapstats, WalkListsEveryBlockWithItsTextEscaped) {
  struct textcase {
    const char* text;
    std::size_t limit;
    const char* shown;
  };
  const textcase cases[] = {
      {"plain words", 24, "plain words"},
      {"", 24, ""},
      {"back\\slash and \"quotes\"", 40, "back\\\\slash and \\\"quotes\\\""},
      {"\t\r\n\x1f\x7f\x80\xff", 24, "\\x09\\x0D\\x0A\\x1F\\x7F\\x80\\xFF"},
      {"exactly five", 12, "exactly five"},
      {"one more than the limit", 22, "one more than the limi..."},
      {"x", 0, "..."},
  };
  for (const textcase& c : cases) {
    SCOPED_TRACE(c.text);
    gcstring s(c.text);
    const std::vector<gcblockinfo> blocks = gcwalk(c.limit);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().text, c.shown);
  }
}

// "gone" dies after "last" is made: in debug mode an allocation removes every dead block first.
TEST_F(heapstats, WalkShowsOffsetsSizesCountsAndDeadBlocks) {
  reset(100, 12000);
  gcstring kept("kept");
  gcstring shared = kept;
  std::optional<gcstring> gone(std::in_place, "gone");
  gcstring last("a longer text");
  gone.reset();
  const std::vector<gcblockinfo> blocks = gcwalk();
  ASSERT_EQ(blocks.size(), 3u);
  // Requests 5, 5 and 14: blocks of 14, 14 and 22 bytes.
  const gcblockinfo expect[] = {
      {0, 14, 2, "kept"}, {14, 14, 0, "gone"}, {28, 22, 1, "a longer text"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(blocks[i].offset, expect[i].offset);
    EXPECT_EQ(blocks[i].size, expect[i].size);
    EXPECT_EQ(blocks[i].refcount, expect[i].refcount);
    EXPECT_EQ(blocks[i].text, expect[i].text);
  }
  std::ostringstream dump;
  gcdump(dump);
  EXPECT_EQ(dump.str(),
            "offset   size  count  state  text\n"
            "     0     14      2  live   \"kept\"\n"
            "    14     14      0  dead   \"gone\"\n"
            "    28     22      1  live   \"a longer text\"\n");
}

// A text whose NUL has been overwritten must not lead the walk past its block, nor a size that
// does not tile the arena past `used`.
TEST_F(heapstats, WalkStaysInsideBrokenBlocks) {
  reset(100, 12000);
  gchandle* first = make(4, 'f');  // a 12-byte block: "fff" and its NUL
  make(2, 's');
  unsigned char* text = gctext(first->object);
  text[3] = 'F';
  std::vector<gcblockinfo> blocks = gcwalk();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].text, "fffF");
  EXPECT_EQ(blocks[1].text, "s");
  text[3] = '\0';

  // The second block's size: past `used`, 0 (which would never advance), below the header, odd.
  // An odd size is listed as it stands; the walk stays on whole headers inside `used`.
  struct sizecase {
    std::uint16_t size;
    std::size_t listed;
  };
  const sizecase sizes[] = {{40, 1}, {0, 1}, {6, 1}, {9, 2}};
  unsigned char* second = gcstate().base + 12;
  const std::uint16_t good = gcsize(second);
  for (const sizecase& c : sizes) {
    SCOPED_TRACE(c.size);
    std::memcpy(second, &c.size, sizeof c.size);
    blocks = gcwalk();
    EXPECT_EQ(blocks.size(), c.listed);
    for (const gcblockinfo& b : blocks) EXPECT_LE(b.offset + b.size, gcstate().used);
  }
  std::memcpy(second, &good, sizeof good);
}

}  // namespace
