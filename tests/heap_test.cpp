// heap_test.cpp - the object heap on its own, with no string class above it.
//
// The tests play the string class's part: they take a cell from the pool, make a block for it
// with gcalloc, store the result in the cell and write a distinct text into the block. To kill a
// block they set its count to 0 and give its cell back, as a destruction would. After an
// operation they check the whole arena: where every block stands, that the blocks still tile
// [0, used), that each live block's cell holds its current address, that no given-back cell was
// written, and that every text still in the arena is byte for byte what was written.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pfswitch.h"
#include "platform.h"
#include "testing.h"

using namespace testing_support;

namespace {

enum class op { compact, alloc, release };

// What a scenario does once the arena is built.
struct action {
  op what;
  int times;              // how often gccompact or gcrelease is called; gcalloc is called once
  std::uint16_t request;  // for gcalloc
};

constexpr action compacts(int times) { return {op::compact, times, 0}; }
constexpr action allocates(std::uint16_t request) { return {op::alloc, 1, request}; }
constexpr action releases(int times) { return {op::release, times, 0}; }

// As an offset: the block has been removed. As a result of gcalloc: it returned null.
constexpr int gone = -1;

// The release limit of the scenarios that do not test release counting: never reached.
constexpr std::int16_t unreachedlimit = 12000;

struct scenario {
  const char* name;
  std::uint16_t capacity;
  std::int16_t limit;
  const char* layout;                   // one letter per block, in arena order; lower case: dead
  std::vector<std::uint16_t> requests;  // one per block
  int primed;                           // releases counted before the action
  action act;
  std::vector<int> at;         // each block's offset afterwards, or gone
  std::uint16_t used;          // afterwards
  std::int16_t release_count;  // afterwards
  int result;  // gccompact: the last call's count; gcalloc: the new block's offset or gone
};

// The bytes block `i` holds: letters that differ from every other block's, then the NUL.
std::string textfor(std::size_t i, std::uint16_t request) {
  std::string text(request, '\0');
  for (std::size_t j = 0; j + 1 < request; ++j) text[j] = static_cast<char>('A' + (i * 7 + j) % 26);
  return text;
}

std::string bytesat(const unsigned char* at, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(at), n);
}

class heaparena : public heldcells {
 protected:
  void run(const scenario& row);
};

struct made {
  gchandle* cell;
  std::uint32_t index;
  std::uint16_t request;
  std::string text;
  bool dead;
  unsigned char* left;  // what the cell holds once given back
};

void heaparena::run(const scenario& row) {
  SCOPED_TRACE(row.name);
  const std::size_t n = std::strlen(row.layout);
  ASSERT_EQ(row.requests.size(), n) << "malformed row";
  ASSERT_EQ(row.at.size(), n) << "malformed row";
  letgoall();
  reset(row.capacity, row.limit);

  std::vector<made> blocks;
  for (std::size_t i = 0; i < n; ++i) {
    gchandle* cell = hold();
    ASSERT_NE(cell, nullptr);
    unsigned char* block = gcalloc(row.requests[i], cell);
    ASSERT_NE(block, nullptr) << "the arena of the row cannot hold block " << row.layout[i];
    cell->object = block;
    std::string text = textfor(i, row.requests[i]);
    std::memcpy(gctext(block), text.data(), text.size());
    const bool dead = row.layout[i] >= 'a' && row.layout[i] <= 'z';
    blocks.push_back({cell, cell->index, row.requests[i], text, dead, nullptr});
  }
  for (made& b : blocks) {
    if (!b.dead) continue;
    gcsetrefcount(b.cell->object, 0);
    // A given-back cell keeps its block's address; in debug mode the pool poisons it instead.
    b.left = indebugmode() ? pf::noaccess() : b.cell->object;
    letgo(b.cell);
  }
  for (int k = 0; k < row.primed; ++k) gcrelease();
  ASSERT_EQ(gcstate().release_count, row.primed) << "priming the count compacted";

  int result = 0;
  gchandle* newcell = nullptr;
  // The new block's cell, which the pool may have taken from a dead block; no cell has this
  // index until one is taken.
  std::uint32_t newindex = UINT32_MAX;
  switch (row.act.what) {
    case op::compact:
      for (int k = 0; k < row.act.times; ++k) result = gccompact();
      EXPECT_EQ(result, row.result) << "gccompact's count";
      break;
    case op::alloc: {
      newcell = hold();
      ASSERT_NE(newcell, nullptr);
      newindex = newcell->index;
      unsigned char* block = gcalloc(row.act.request, newcell);
      EXPECT_EQ(newcell->object, nullptr) << "gcalloc wrote the new block's cell";
      if (block == nullptr) {
        result = gone;
        letgo(newcell);
        newcell = nullptr;
      } else {
        result = static_cast<int>(block - gcstate().base);
        newcell->object = block;
        // Written as the string class would, so the checker below sees a whole text.
        if (row.act.request > 0) {
          std::memset(gctext(block), 'n', row.act.request - 1u);
          gctext(block)[row.act.request - 1u] = '\0';
        }
        EXPECT_EQ(gcsize(block), gcsizefor(row.act.request));
        EXPECT_EQ(gcrefcount(block), 1);
        EXPECT_EQ(gchandleindex(block), newcell->index);
      }
      EXPECT_EQ(result, row.result) << "gcalloc's block offset";
      break;
    }
    case op::release:
      for (int k = 0; k < row.act.times; ++k) gcrelease();
      break;
  }

  const gcspace& s = gcstate();
  EXPECT_EQ(s.used, row.used);
  EXPECT_EQ(s.release_count, row.release_count);

  std::size_t present = newcell != nullptr ? 1 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const made& b = blocks[i];
    SCOPED_TRACE(std::string("block ") + row.layout[i]);
    if (b.dead && b.index != newindex) {
      EXPECT_EQ(gccellat(b.index)->object, b.left) << "a given-back cell was written";
    }
    if (row.at[i] == gone) continue;
    ++present;
    const unsigned char* block = s.base + row.at[i];
    if (!b.dead) {
      EXPECT_EQ(b.cell->object, block) << "the cell does not hold the block";
    }
    EXPECT_EQ(gcsize(block), gcsizefor(b.request));
    EXPECT_EQ(gcrefcount(block), b.dead ? 0 : 1);
    EXPECT_EQ(gchandleindex(block), b.index);
    EXPECT_EQ(bytesat(gctext(block), b.text.size()), b.text);
  }

  EXPECT_EQ(gccheck(), "");

  // The blocks checked above, and the new one, are all the arena holds, and they tile it.
  std::size_t walked = 0;
  std::uint32_t offset = 0;
  while (offset < s.used) {
    const std::uint16_t size = gcsize(s.base + offset);
    if (size < 8 || size % 2 != 0) {
      ADD_FAILURE() << "a block of size " << size << " at offset " << offset;
      break;
    }
    offset += size;
    ++walked;
  }
  EXPECT_EQ(offset, s.used) << "the blocks do not end at used";
  EXPECT_EQ(walked, present);
}

// Compaction must take out exactly the first dead run, slide only what lies behind it, and
// leave every live block reachable through its cell with its text intact.
TEST_F(heaparena, CompactionRemovesOnlyTheFirstDeadRun) {
  const std::vector<std::uint16_t> four{2, 2, 2, 2};  // 10-byte blocks at 0, 10, 20, 30
  const scenario rows[] = {
      {.name = "A and C dead, first call removes A",
       .capacity = 40,
       .limit = unreachedlimit,
       .layout = "aBcD",
       .requests = four,
       .primed = 3,
       .act = compacts(1),
       .at = {gone, 0, 10, 20},
       .used = 30,
       .release_count = 0,
       .result = 1},
      {.name = "A and C dead, second call removes C",
       .capacity = 40,
       .limit = unreachedlimit,
       .layout = "aBcD",
       .requests = four,
       .primed = 3,
       .act = compacts(2),
       .at = {gone, 0, gone, 10},
       .used = 20,
       .release_count = 0,
       .result = 1},
      {.name = "A and C dead, third call finds nothing",
       .capacity = 40,
       .limit = unreachedlimit,
       .layout = "aBcD",
       .requests = four,
       .primed = 3,
       .act = compacts(3),
       .at = {gone, 0, gone, 10},
       .used = 20,
       .release_count = 0,
       .result = 0},
      {.name = "a run of two in the middle",
       .capacity = 40,
       .limit = unreachedlimit,
       .layout = "AbcD",
       .requests = four,
       .primed = 3,
       .act = compacts(1),
       .at = {0, gone, gone, 10},
       .used = 20,
       .release_count = 0,
       .result = 2},
      {.name = "a run that ends at used moves nothing",
       .capacity = 40,
       .limit = unreachedlimit,
       .layout = "Abc",
       .requests = {2, 2, 2},
       .primed = 3,
       .act = compacts(1),
       .at = {0, gone, gone},
       .used = 10,
       .release_count = 0,
       .result = 2},
      {.name = "every block dead",
       .capacity = 40,
       .limit = unreachedlimit,
       .layout = "abcd",
       .requests = four,
       .primed = 3,
       .act = compacts(1),
       .at = {gone, gone, gone, gone},
       .used = 0,
       .release_count = 0,
       .result = 4},
      {"no dead block",
       40,
       unreachedlimit,
       "ABCD",
       four,
       3,
       compacts(1),
       {0, 10, 20, 30},
       40,
       0,
       0},
      {"empty arena", 40, unreachedlimit, "", {}, 3, compacts(1), {}, 0, 0, 0},
      // Sizes 10, 20, 12 and 16: each slide is by the length of the run, not of one block.
      {.name = "blocks of different sizes",
       .capacity = 60,
       .limit = unreachedlimit,
       .layout = "aBcD",
       .requests = {2, 12, 3, 7},
       .primed = 3,
       .act = compacts(2),
       .at = {gone, 0, gone, 20},
       .used = 36,
       .release_count = 0,
       .result = 1},
  };
  for (const scenario& row : rows) run(row);
}

// An allocation row as debug mode plays it: gcalloc first compacts until no dead block is left,
// so the live blocks end packed from 0 in their order, the new block follows them when it fits
// and is refused when it does not, and the last of those compactions, which found nothing,
// starts the release count again.
scenario everydeadremoved(const scenario& row) {
  scenario packed = row;
  int live = 0;
  for (std::size_t i = 0; i < packed.at.size(); ++i) {
    const bool dead = row.layout[i] >= 'a' && row.layout[i] <= 'z';
    packed.at[i] = dead ? gone : live;
    if (!dead) live += static_cast<int>(gcsizefor(row.requests[i]));
  }
  const int size = static_cast<int>(gcsizefor(row.act.request));
  const bool fits = live + size <= row.capacity;
  packed.result = fits ? live : gone;
  packed.used = static_cast<std::uint16_t>(fits ? live + size : live);
  packed.release_count = 0;
  return packed;
}

// gcalloc appends when the block fits, compacts one run at a time only until it does, and
// returns null only once a compaction has found nothing left to remove.
TEST_F(heaparena, AllocationCompactsOnlyUntilTheBlockFits) {
  const std::vector<std::uint16_t> four{2, 2, 2, 2};
  const scenario rows[] = {
      {"exact fit, request 32", 40, unreachedlimit, "", {}, 3, allocates(32), {}, 40, 3, 0},
      {"exact fit, request 31", 40, unreachedlimit, "", {}, 3, allocates(31), {}, 40, 3, 0},
      {"one byte too much, request 33",
       40,
       unreachedlimit,
       "",
       {},
       3,
       allocates(33),
       {},
       0,
       0,
       gone},
      {.name = "largest request for 5000 bytes",
       .capacity = 5000,
       .limit = unreachedlimit,
       .layout = "",
       .requests = {},
       .primed = 3,
       .act = allocates(4992),
       .at = {},
       .used = 5000,
       .release_count = 3,
       .result = 0},
      {.name = "one more than the largest for 5000 bytes",
       .capacity = 5000,
       .limit = unreachedlimit,
       .layout = "",
       .requests = {},
       .primed = 3,
       .act = allocates(4993),
       .at = {},
       .used = 0,
       .release_count = 0,
       .result = gone},
      {.name = "room left: appends and leaves dead blocks",
       .capacity = 40,
       .limit = unreachedlimit,
       .layout = "aBc",
       .requests = {2, 2, 2},
       .primed = 3,
       .act = allocates(2),
       .at = {0, 10, 20},
       .used = 40,
       .release_count = 3,
       .result = 30},
      {.name = "one compaction is enough",
       .capacity = 40,
       .limit = unreachedlimit,
       .layout = "aBcD",
       .requests = four,
       .primed = 3,
       .act = allocates(2),
       .at = {gone, 0, 10, 20},
       .used = 40,
       .release_count = 0,
       .result = 30},
      {.name = "two compactions needed",
       .capacity = 40,
       .limit = unreachedlimit,
       .layout = "aBcD",
       .requests = four,
       .primed = 3,
       .act = allocates(11),
       .at = {gone, 0, gone, 10},
       .used = 40,
       .release_count = 0,
       .result = 20},
      {.name = "no room after removing every dead block",
       .capacity = 40,
       .limit = unreachedlimit,
       .layout = "AbCD",
       .requests = four,
       .primed = 3,
       .act = allocates(11),
       .at = {0, gone, 10, 20},
       .used = 30,
       .release_count = 0,
       .result = gone},
      // In the largest arena, blocks from 65536 bytes up must not wrap into small ones.
      {.name = "largest request for 65535 bytes",
       .capacity = 65535,
       .limit = unreachedlimit,
       .layout = "",
       .requests = {},
       .primed = 3,
       .act = allocates(65526),
       .at = {},
       .used = 65534,
       .release_count = 3,
       .result = 0},
      {.name = "request 65527 needs 65536 bytes",
       .capacity = 65535,
       .limit = unreachedlimit,
       .layout = "",
       .requests = {},
       .primed = 3,
       .act = allocates(65527),
       .at = {},
       .used = 0,
       .release_count = 0,
       .result = gone},
      {"request 65528", 65535, unreachedlimit, "", {}, 3, allocates(65528), {}, 0, 0, gone},
      {"request 65535", 65535, unreachedlimit, "", {}, 3, allocates(65535), {}, 0, 0, gone},
  };
  // The rows hold without debug mode; with it every allocation removes every dead block first.
  for (const scenario& row : rows) run(indebugmode() ? everydeadremoved(row) : row);
}

// A release compacts exactly when it brings the signed count above the limit; the count wraps
// and starts again from 0 after every compaction.
TEST_F(heaparena, ReleaseCompactsWhenTheCountPassesTheLimit) {
  const std::vector<std::uint16_t> two{2, 2};
  const std::vector<std::uint16_t> four{2, 2, 2, 2};
  const scenario rows[] = {
      {"limit 2, second release", 20, 2, "aB", two, 0, releases(2), {0, 10}, 20, 2, 0},
      {"limit 2, third release compacts", 20, 2, "aB", two, 0, releases(3), {gone, 0}, 10, 0, 0},
      {"limit 2, counting restarts", 20, 2, "aB", two, 0, releases(4), {gone, 0}, 10, 1, 0},
      {.name = "limit 0, every release compacts",
       .capacity = 40,
       .limit = 0,
       .layout = "aBcD",
       .requests = four,
       .primed = 0,
       .act = releases(2),
       .at = {gone, 0, gone, 10},
       .used = 20,
       .release_count = 0,
       .result = 0},
      {"limit -1 compares signed", 20, -1, "aB", two, 0, releases(1), {gone, 0}, 10, 0, 0},
      {.name = "limit 12000, 12000th release",
       .capacity = 20,
       .limit = 12000,
       .layout = "aB",
       .requests = two,
       .primed = 0,
       .act = releases(12000),
       .at = {0, 10},
       .used = 20,
       .release_count = 12000,
       .result = 0},
      {.name = "limit 12000, 12001st release compacts",
       .capacity = 20,
       .limit = 12000,
       .layout = "aB",
       .requests = two,
       .primed = 0,
       .act = releases(12001),
       .at = {gone, 0},
       .used = 10,
       .release_count = 0,
       .result = 0},
      {.name = "limit 32766, 32766th release",
       .capacity = 20,
       .limit = 32766,
       .layout = "aB",
       .requests = two,
       .primed = 0,
       .act = releases(32766),
       .at = {0, 10},
       .used = 20,
       .release_count = 32766,
       .result = 0},
      {.name = "limit 32766, 32767th release compacts",
       .capacity = 20,
       .limit = 32766,
       .layout = "aB",
       .requests = two,
       .primed = 0,
       .act = releases(32767),
       .at = {gone, 0},
       .used = 10,
       .release_count = 0,
       .result = 0},
      {.name = "limit 32767, 32767th release",
       .capacity = 20,
       .limit = 32767,
       .layout = "aB",
       .requests = two,
       .primed = 0,
       .act = releases(32767),
       .at = {0, 10},
       .used = 20,
       .release_count = 32767,
       .result = 0},
      {.name = "limit 32767, the count wraps",
       .capacity = 20,
       .limit = 32767,
       .layout = "aB",
       .requests = two,
       .primed = 0,
       .act = releases(32768),
       .at = {0, 10},
       .used = 20,
       .release_count = -32768,
       .result = 0},
      {"limit 32767, never compacts", 20, 32767, "aB", two, 0, releases(65537), {0, 10}, 20, 1, 0},
      // As in a destruction, B's count is 0 and its cell given back before the release is
      // counted (the string tests drive the destruction itself).
      {.name = "limit 0, the release after B dies removes B",
       .capacity = 30,
       .limit = 0,
       .layout = "AbC",
       .requests = {2, 2, 2},
       .primed = 0,
       .act = releases(1),
       .at = {0, gone, 10},
       .used = 20,
       .release_count = 0,
       .result = 0},
  };
  for (const scenario& row : rows) run(row);
}

// The block size fixes where the arena fills; gcalloc must use the same size it reports.
TEST_F(heaparena, BlockSizeIsTheRequestPlusTheHeaderRoundedUpToEven) {
  const struct {
    std::uint16_t request;
    std::uint16_t size;
  } rows[] = {{0, 8}, {1, 10}, {2, 10}, {3, 12}, {4, 12}, {4991, 5000}, {4992, 5000}, {4993, 5002}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "request " << row.request);
    EXPECT_EQ(gcsizefor(row.request), row.size);
    reset(5002, unreachedlimit);
    gchandle* cell = hold();
    ASSERT_NE(cell, nullptr);
    unsigned char* block = gcalloc(row.request, cell);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block, gcstate().base);
    EXPECT_EQ(gcsize(block), row.size);
    EXPECT_EQ(gcstate().used, row.size);
    gcsetrefcount(block, 0);
    letgo(cell);
  }
}

// Until the heap is set up (and again after gcshutdown) no request fits, not even an empty one.
TEST_F(heaparena, AllocationFailsForEveryRequestWhenTheHeapIsNotSetUp) {
  gcshutdown();
  const std::uint16_t requests[] = {0, 1, 2, 4992, 65535};
  for (std::uint16_t request : requests) {
    SCOPED_TRACE(::testing::Message() << "request " << request);
    gchandle* cell = hold();
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(gcalloc(request, cell), nullptr);
    EXPECT_EQ(cell->object, nullptr);
    const gcspace& s = gcstate();
    EXPECT_EQ(s.base, nullptr);
    EXPECT_EQ(s.capacity, 0);
    EXPECT_EQ(s.used, 0);
    EXPECT_EQ(s.release_count, 0);
    EXPECT_EQ(s.release_limit, 0);
    letgo(cell);
  }
}

}  // namespace

// An arena the general-purpose heap refuses is fatal: the fixed message and status 1.
TEST(gcinitDeathTest, EndsTheProcessWhenTheArenaCannotBeObtained) {
  EXPECT_EXIT(
      {
        pf::heapfailat(1);
        gcinit(linepair_arena, linepair_release_limit);
      },
      ::testing::ExitedWithCode(1), stderr_is("Error:  Out of heap space\n"));
}

// ---------------------------------------------------------------------------------------------
// gcinit called again, with no gcshutdown between.

namespace {

// What the general-purpose heap counts for an arena of `capacity` bytes: rounded up to 16.
std::uint64_t arenabytes(std::uint16_t capacity) { return (std::uint64_t{capacity} + 15) & ~15u; }

struct fatalthrown {
  std::string bytes;
};

[[noreturn]] void throwfatal(const char* message, const char* detail) {
  throw fatalthrown{std::string(message) + detail};
}

}  // namespace

class reinit : public heldcells {
 protected:
  void TearDown() override {
    pf::setfatal(nullptr);
    gcobserve(nullptr, nullptr);
    heldcells::TearDown();
  }
};

class reinitDeathTest : public reinit {};

// Why: a cell handed out belongs to a string whose block lies in the arena; a new arena would
// leave it naming freed memory. Whatever holds the cell, a string, a bare cell whose block is
// not made yet, or the one string left of many, the call ends the process with the message and
// status 1.
TEST_F(reinitDeathTest, WhileACellIsHandedOutEndsTheProcess) {
  const struct {
    const char* name;
    void (*run)();  // takes a cell in some way, then calls gcinit
  } rows[] = {
      {.name = "a string alive",
       .run =
           [] {
             const gcstring alive("alive");
             gcinit(linepair_arena, linepair_release_limit);
           }},
      {.name = "a bare cell handed out",
       .run =
           [] {
             if (gccellget() != nullptr) gcinit(200, 3);
           }},
      {.name = "the one string left of many",
       .run =
           [] {
             std::vector<std::optional<gcstring>> strings(20);
             for (std::optional<gcstring>& s : strings) s.emplace("one of many");
             for (std::size_t i = 1; i < strings.size(); ++i) strings[i].reset();
             gccompact();
             gcinit(linepair_arena, linepair_release_limit);
           }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(row.run(), ::testing::ExitedWithCode(1),
                stderr_is("Error:  gcinit called again while strings are alive\n"));
  }
}

// Why: the refusal comes before anything is done, so a fatal handler that throws leaves the
// heap as it was: the same arena, the string's text where it was, no new arena obtained.
TEST_F(reinit, RefusedWhileACellIsHandedOutLeavesTheHeapAsItWas) {
  reset(200, 7);
  const gcstring alive("alive");
  { const gcstring dead("dead"); }
  const gcspace before = gcstate();
  const std::uint64_t obtained = pf::heapobtained();
  pf::setfatal(throwfatal);
  try {
    gcinit(linepair_arena, linepair_release_limit);
    ADD_FAILURE() << "gcinit returned";
  } catch (const fatalthrown& e) {
    EXPECT_EQ(e.bytes, "Error:  gcinit called again while strings are alive\n");
  }
  pf::setfatal(nullptr);
  const gcspace& after = gcstate();
  EXPECT_EQ(after.base, before.base);
  EXPECT_EQ(after.capacity, 200);
  EXPECT_EQ(after.used, before.used);
  EXPECT_EQ(after.release_count, before.release_count);
  EXPECT_EQ(after.release_limit, 7);
  EXPECT_EQ(pf::heapobtained(), obtained) << "an arena was obtained or given back";
  EXPECT_EQ(textof(alive), "alive");
  EXPECT_EQ(gccheck(), "");
}

// Why: with an arena set up and no cell handed out, gcinit gives the old arena back, as
// gcshutdown would, and starts the new one as a first call does: nothing is leaked, whatever
// the old arena held, and the observer and debug mode are kept.
TEST_F(reinit, WithNoCellHandedOutReplacesTheArena) {
  const struct {
    const char* name;
    std::uint16_t oldcapacity;
    std::uint16_t newcapacity;
    std::int16_t newlimit;
    int deadstrings;  // made and destroyed in the old arena, some removed by compaction
    bool debug;
  } rows[] = {
      {.name = "an empty arena, a larger one after it",
       .oldcapacity = 200,
       .newcapacity = 5000,
       .newlimit = 12000,
       .deadstrings = 0,
       .debug = false},
      {.name = "an arena of dead blocks, a smaller one after it",
       .oldcapacity = 5000,
       .newcapacity = 100,
       .newlimit = 3,
       .deadstrings = 30,
       .debug = false},
      {.name = "the same sizes, in debug mode",
       .oldcapacity = 300,
       .newcapacity = 300,
       .newlimit = -1,
       .deadstrings = 30,
       .debug = true},
      {.name = "an arena of no bytes, replaced by one of no bytes",
       .oldcapacity = 0,
       .newcapacity = 0,
       .newlimit = 0,
       .deadstrings = 0,
       .debug = false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset(row.oldcapacity, 5);
    gcsetdebug(row.debug);
    for (int i = 0; i < row.deadstrings; ++i) {
      const gcstring dead("a text that dies at once");
    }
    int events = 0;
    gcobserve([](const gcevent&, void* count) { ++*static_cast<int*>(count); }, &events);
    const std::uint64_t obtained = pf::heapobtained();
    ASSERT_EQ(gcheldcells(), 0u);

    gcinit(row.newcapacity, row.newlimit);
    EXPECT_EQ(pf::heapobtained(),
              obtained - arenabytes(row.oldcapacity) + arenabytes(row.newcapacity))
        << "the old arena was not given back";
    const gcspace& s = gcstate();
    EXPECT_NE(s.base, nullptr);
    EXPECT_EQ(s.capacity, row.newcapacity);
    EXPECT_EQ(s.used, 0);
    EXPECT_EQ(s.release_count, 0);
    EXPECT_EQ(s.release_limit, row.newlimit);
    EXPECT_EQ(gcdetail::heap().debug, row.debug) << "debug mode was not kept";
    const gcstats stats = gcstatistics();
    EXPECT_EQ(stats.blocks_made + stats.alloc_compactions + stats.release_compactions +
                  stats.dead_removed + stats.peak_used,
              0u)
        << "the statistics did not start again";
    EXPECT_EQ(gccheck(), "");
    if (row.newcapacity >= 14) {
      const gcstring made("made");
      EXPECT_EQ(offsetof_block(made), 0);
      EXPECT_EQ(textof(made), "made");
      EXPECT_GT(events, 0) << "the observer was dropped";
    }
    gcobserve(nullptr, nullptr);
    EXPECT_EQ(gccheck(), "");
  }
}

// Why: what is refused is a new arena under a string alive. A cell may be handed out while no
// arena is set up, before the first gcinit or after gcshutdown, and gcinit then sets the heap up
// as usual; the cell's holder has no block to lose.
TEST_F(reinit, WithACellHandedOutAndNoArenaSetsUpTheHeap) {
  gcshutdown();
  gchandle* cell = hold();
  ASSERT_NE(cell, nullptr);
  gcinit(200, 7);
  EXPECT_NE(gcstate().base, nullptr);
  EXPECT_EQ(gcstate().capacity, 200);
  EXPECT_EQ(gcstate().release_limit, 7);
  unsigned char* block = gcalloc(3, cell);
  ASSERT_NE(block, nullptr);
  cell->object = block;
  std::memcpy(gctext(block), "ab", 3);
  EXPECT_EQ(gccheck(), "");
}

// ---------------------------------------------------------------------------------------------
// gcinit with arguments of other integer types.

class checkedinit : public reinit {};
class checkedinitDeathTest : public checkedinit {};

// Which arguments gcinit takes at all: integers, and nothing that would convert unchecked.
template <typename C, typename L>
concept initializable = requires(C capacity, L limit) {
  gcinit(capacity, limit);
};
enum plainenum { bigarena = 100000 };
static_assert(initializable<std::uint16_t, std::int16_t>);
static_assert(initializable<int, int>);
static_assert(initializable<std::uint64_t, long>);
static_assert(!initializable<double, int>);
static_assert(!initializable<int, float>);
static_assert(!initializable<plainenum, int>);
static_assert(!initializable<char, int>);
static_assert(!initializable<bool, int>);

// Why: a value that fits 16 bits is passed on as it is, whatever its type, at both ends of each
// range: the arena and the limit are the ones asked for, as the 16-bit call would make them.
TEST_F(checkedinit, PassesOnAValueThatFits) {
  const struct {
    const char* name;
    void (*init)();
    std::uint16_t capacity;
    std::int16_t limit;
  } rows[] = {
      {"int literals, as the driver's", [] { gcinit(5000, 12000); }, 5000, 12000},
      {"int, the highest of both", [] { gcinit(65535, 32767); }, 65535, 32767},
      {"int, the lowest of both", [] { gcinit(0, -32768); }, 0, -32768},
      {"unsigned 64-bit and long", [] { gcinit(std::uint64_t{65535}, -32768L); }, 65535, -32768},
      {"unsigned char and short",
       [] { gcinit(static_cast<unsigned char>(200), static_cast<short>(-1)); }, 200, -1},
      {"std::uint16_t and an int", [] { gcinit(std::uint16_t{300}, 32767); }, 300, 32767},
      {"an unsigned int and std::int16_t", [] { gcinit(40000u, std::int16_t{-32768}); }, 40000,
       -32768},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    gcshutdown();
    row.init();
    EXPECT_NE(gcstate().base, nullptr);
    EXPECT_EQ(gcstate().capacity, row.capacity);
    EXPECT_EQ(gcstate().release_limit, row.limit);
    EXPECT_EQ(gcstate().used, 0);
    EXPECT_EQ(gccheck(), "");
  }
}

// Why: a value out of range would be cut: a capacity past 4 GiB to its low 32 bits or worse,
// 40000 into a limit of -25536. Each must end the process instead with the value named as it
// was given, the capacity checked first, before any arena is obtained.
TEST_F(checkedinitDeathTest, EndsTheProcessForAValueThatDoesNotFit) {
  const std::string capacity = "Error:  gcinit capacity ";
  const std::string capacityrange = " is out of range (0 to 4294967296)\n";
  const std::string limit = "Error:  gcinit release limit ";
  const std::string limitrange = " does not fit 16 bits (-32768 to 32767)\n";
  const struct {
    const char* name;
    void (*init)();
    std::string message;
  } rows[] = {
      {"capacity 5000000000", [] { gcinit(5000000000LL, 12000); },
       capacity + "5000000000" + capacityrange},
      {"capacity one past the highest", [] { gcinit((1LL << 32) + 1, 12000); },
       capacity + "4294967297" + capacityrange},
      {"a negative capacity", [] { gcinit(-1, 12000); }, capacity + "-1" + capacityrange},
      {"the lowest 64-bit capacity", [] { gcinit(std::numeric_limits<std::int64_t>::min(), 0); },
       capacity + "-9223372036854775808" + capacityrange},
      {"the highest unsigned 64-bit capacity",
       [] { gcinit(std::numeric_limits<std::uint64_t>::max(), 0); },
       capacity + "18446744073709551615" + capacityrange},
      {"release limit 40000", [] { gcinit(5000, 40000); }, limit + "40000" + limitrange},
      {"release limit one past the highest", [] { gcinit(5000, 32768); },
       limit + "32768" + limitrange},
      {"release limit one below the lowest", [] { gcinit(5000, -32769); },
       limit + "-32769" + limitrange},
      {"an unsigned release limit", [] { gcinit(5000u, 40000u); }, limit + "40000" + limitrange},
      {"the highest unsigned 64-bit release limit",
       [] { gcinit(std::uint16_t{5000}, std::numeric_limits<std::uint64_t>::max()); },
       limit + "18446744073709551615" + limitrange},
      {"both out of range", [] { gcinit(5000000000LL, 40000); },
       capacity + "5000000000" + capacityrange},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          gcshutdown();
          row.init();
        },
        ::testing::ExitedWithCode(1), stderr_is(row.message));
  }
}

// Why: the values are checked before the 16-bit call, so a value that does not fit asks the
// general-purpose heap for nothing and, where the fatal handler throws, leaves the heap set up
// as it was.
TEST_F(checkedinit, AValueThatDoesNotFitChangesNothing) {
  reset(200, 7);
  const gcspace before = gcstate();
  const std::uint64_t obtained = pf::heapobtained();
  const std::uint64_t requests = pf::heaprequests();
  pf::setfatal(throwfatal);
  for (void (*init)() : {+[] { gcinit(5000000000LL, 12000); }, +[] { gcinit(5000, -40000L); }}) {
    try {
      init();
      ADD_FAILURE() << "gcinit returned";
    } catch (const fatalthrown& e) {
      EXPECT_TRUE(e.bytes.starts_with("Error:  gcinit ")) << e.bytes;
    }
  }
  pf::setfatal(nullptr);
  EXPECT_EQ(gcstate().base, before.base);
  EXPECT_EQ(gcstate().capacity, 200);
  EXPECT_EQ(gcstate().release_limit, 7);
  EXPECT_EQ(pf::heapobtained(), obtained);
  EXPECT_EQ(pf::heaprequests(), requests) << "an arena was asked for";
}
