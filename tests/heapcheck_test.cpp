// heapcheck_test.cpp - the heap checker against each kind of corruption, the debug mode, the
// allocation fail switch, and compaction over every live/dead pattern of twelve blocks.
#include <sys/wait.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "testing.h"

using namespace testing_support;

namespace {

// Write access to the heap's state, for planting corruptions; the state itself is a plain
// static record, so the cast is sound.
gcspace& mutablestate() { return const_cast<gcspace&>(gcstate()); }

void setsize(unsigned char* block, std::uint16_t size) {
  std::memcpy(block + offsetof(gcobject, size), &size, sizeof size);
}

void sethandle(unsigned char* block, std::uint32_t index) {
  std::memcpy(block + offsetof(gcobject, handle), &index, sizeof index);
}

unsigned char* blockat(std::uint32_t offset) { return gcstate().base + offset; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The checker.

class gccheckcase : public heaptest {
 protected:
  // A sound arena: "alpha" at 0 (14 bytes), a dead block at 14 (12 bytes), "beta" at 26
  // (14 bytes); used 40 of 200. The block dies after "beta" is made, since in debug mode an
  // allocation removes every dead block before it places its own.
  void SetUp() override {
    heaptest::SetUp();
    reset(200, 12000);
    alpha_.emplace("alpha");
    std::optional<gcstring> dead(std::in_place, "die");
    beta_.emplace("beta");
    dead.reset();
  }
  void TearDown() override {
    alpha_.reset();
    beta_.reset();
    heaptest::TearDown();
  }

  std::optional<gcstring> alpha_;
  std::optional<gcstring> beta_;
};

// Why: each invariant has a corruption that breaks it and nothing else; the checker must name
// that one. Every row is planted on the sound state and undone afterwards.
TEST_F(gccheckcase, NamesTheFirstBrokenInvariant) {
  ASSERT_EQ(gccheck(), "");
  ASSERT_EQ(offsetof_block(*beta_), 26);
  gchandle* acell = const_cast<gchandle*>(alpha_->cell());
  const std::string a = std::to_string(acell->index);
  gchandle* spare = nullptr;  // a cell in use that no block names, for the rows that want one
  gcdetail::heaprecord& record = gcdetail::heap();
  ASSERT_EQ(gcstate().release_count, 1) << "the dead block's release";
  const std::uint32_t held = gcheldcells();
  const auto takespare = [&](unsigned char* object) {
    spare = gccellget();
    spare->object = object;
    return std::to_string(spare->index);
  };

  const struct {
    const char* corruption;
    std::function<std::string()> plant;  // returns the report, which may name a cell
  } rows[] = {
      {.corruption = "an odd size",
       .plant =
           [] {
             setsize(blockat(0), 13);
             return "block at offset 0: size 13 is odd or below 8";
           }},
      {.corruption = "a size below the header",
       .plant =
           [] {
             setsize(blockat(0), 6);
             return "block at offset 0: size 6 is odd or below 8";
           }},
      {.corruption = "a block past used",
       .plant =
           [] {
             setsize(blockat(26), 16);
             return "block at offset 26: size 16 runs past used 40";
           }},
      {.corruption = "used ending inside a header",
       .plant =
           [] {
             mutablestate().used = 44;
             return "block at offset 40: its header runs past used 44";
           }},
      {.corruption = "used beyond capacity",
       .plant =
           [] {
             mutablestate().capacity = 38;
             return "used 40 exceeds capacity 38";
           }},
      {.corruption = "a release count past its limit",
       .plant =
           [&] {
             record.releasesleft = 0;
             return "release count 12001 passed its limit 12000 without a compaction";
           }},
      {.corruption = "a negative count",
       .plant =
           [] {
             gcsetrefcount(blockat(26), -1);
             return "block at offset 26: count -1 is negative";
           }},
      {.corruption = "a text with no NUL",
       .plant =
           [] {
             std::memset(gctext(blockat(26)), 'x', 6);
             return "block at offset 26: its text has no NUL inside the block";
           }},
      {.corruption = "a live block naming a cell never made",
       .plant =
           [] {
             sethandle(blockat(26), 1u << 30);
             return "block at offset 26: it names cell 1073741824, which is not in use";
           }},
      {.corruption = "a live block naming a cell given back",
       .plant =
           [&] {
             const std::string s = takespare(nullptr);
             gccellput(spare);
             spare = nullptr;
             sethandle(blockat(26), static_cast<std::uint32_t>(std::stoul(s)));
             return "block at offset 26: it names cell " + s + ", which is not in use";
           }},
      {.corruption = "a cell holding another block",
       .plant =
           [&] {
             acell->object = blockat(26);
             return "block at offset 0: its cell " + a + " holds another address, not the block's";
           }},
      {.corruption = "two blocks naming one cell",
       .plant =
           [&] {
             sethandle(blockat(26), acell->index);
             return "block at offset 26: its cell " + a + " holds another address, not the block's";
           }},
      {.corruption = "a cell in use for a dead block",
       .plant =
           [&] {
             return "cell " + takespare(blockat(14)) +
                    " is in use but holds the dead block at offset 14";
           }},
      {.corruption = "a cell in use for a removed block",
       .plant =
           [&] {
             return "cell " + takespare(blockat(40)) +
                    " is in use but holds an address outside the used arena";
           }},
      {.corruption = "a cell in use holding nothing",
       .plant =
           [&] {
             return "cell " + takespare(nullptr) +
                    " is in use but holds an address outside the used arena";
           }},
      {.corruption = "a cell pointing inside a block",
       .plant =
           [&] {
             return "cell " + takespare(blockat(2)) +
                    " holds an address inside a block, not at its start";
           }},
      {.corruption = "a second cell for a live block",
       .plant =
           [&] {
             return "cell " + takespare(blockat(0)) +
                    " holds the block at offset 0, which names cell " + a;
           }},
      // The counters derived from the record's other fields. A row that needs the heap in one
      // mode sets it through gcsetdebug, which keeps every counter right, and then plants its
      // fault.
      {.corruption = "a fast-path limit past the capacity",
       .plant =
           [&] {
             gcsetdebug(false);
             record.fastlimit = 300;
             return "fast-path limit 300 is not 200 for capacity 200";
           }},
      {.corruption = "a fast-path limit closed with neither debug mode nor an observer",
       .plant =
           [&] {
             gcsetdebug(false);
             record.fastlimit = 0;
             return "fast-path limit 0 is not 200 for capacity 200";
           }},
      {.corruption = "a fast-path limit left open in debug mode",
       .plant =
           [&] {
             gcsetdebug(true);
             record.fastlimit = 200;
             return "fast-path limit 200 is not 0 for capacity 200";
           }},
      {.corruption = "an observer set behind an open fast-path limit",
       .plant =
           [&] {
             gcsetdebug(false);
             record.observer = [](const gcevent&, void*) {};
             return "fast-path limit 200 is not 0 for capacity 200";
           }},
      {.corruption = "a release countdown not restarted for a new limit",
       .plant =
           [] {
             mutablestate().release_limit = 100;
             return "release countdown 12000 is longer than limit 100 allows";
           }},
      {.corruption = "a release countdown of a limit below 1 not counted from 1",
       .plant =
           [] {
             mutablestate().release_limit = -3;
             return "release countdown 12000 is longer than limit -3 allows";
           }},
      {.corruption = "a cell put limit that skips poisoning in debug mode",
       .plant =
           [&] {
             gcsetdebug(true);
             record.cells.putlimit = gcdetail::stackcells;
             return "cell put limit 64 does not match debug mode";
           }},
      {.corruption = "a cell put limit that leaves the inline path without debug mode",
       .plant =
           [&] {
             gcsetdebug(false);
             record.cells.putlimit = 0;
             return "cell put limit 0 does not match the mode without debugging";
           }},
      {.corruption = "debug mode without poisoning",
       .plant =
           [&] {
             gcsetdebug(true);
             record.cells.poison = nullptr;
             record.cells.putlimit = gcdetail::stackcells;
             return "cell put limit 64 does not match debug mode";
           }},
      {.corruption = "poisoning without debug mode",
       .plant =
           [&] {
             gcsetdebug(false);
             record.cells.poison = pf::noaccess();
             record.cells.putlimit = 0;
             return "cell put limit 0 does not match the mode without debugging";
           }},
      {.corruption = "a pool that counts a cell more than are in use",
       .plant =
           [&] {
             --record.cells.listed;
             return std::to_string(held) + " cells are in use, yet the pool counts " +
                    std::to_string(held + 1);
           }},
      {.corruption = "a pool that counts a cell fewer than are in use",
       .plant =
           [&] {
             ++record.cells.listed;
             return std::to_string(held) + " cells are in use, yet the pool counts " +
                    std::to_string(held - 1);
           }},
      // alpha and beta, 14 bytes each, are live; the peak was 40, all three blocks.
      {.corruption = "a death the live bytes missed",
       .plant =
           [&] {
             record.livesleft -= 14;
             return "live bytes counted 42 (peak 40, -2 below it) are not the 28 bytes of the live "
                    "blocks";
           }},
      {.corruption = "a death counted twice",
       .plant =
           [&] {
             record.livesleft += 14;
             return "live bytes counted 14 (peak 40, 26 below it) are not the 28 bytes of the "
                    "live blocks";
           }},
  };

  // Every row writes inside the blocks, [0, used), and nowhere past them: the free tail is not
  // the test's to touch, and in debug mode a build with AddressSanitizer keeps it poisoned.
  const gcspace state = gcstate();
  const std::string bytes(reinterpret_cast<const char*>(blockat(0)), gcstate().used);
  const gcdetail::heaprecord derived = record;  // only the mode and the counters are put back
  for (const auto& row : rows) {
    SCOPED_TRACE(row.corruption);
    const std::string report = row.plant();
    EXPECT_EQ(gccheck(), report);

    mutablestate() = state;
    std::memcpy(blockat(0), bytes.data(), bytes.size());
    acell->object = blockat(0);
    if (spare != nullptr) gccellput(spare);
    spare = nullptr;
    // The mode through gcsetdebug first, so that the arena's poisoning follows it too, then the
    // fields it derives, which some rows planted in place of it.
    gcsetdebug(derived.debug);
    record.fastlimit = derived.fastlimit;
    record.releasesleft = derived.releasesleft;
    record.debug = derived.debug;
    record.observer = derived.observer;
    record.cells.poison = derived.cells.poison;
    record.cells.putlimit = derived.cells.putlimit;
    record.cells.listed = derived.cells.listed;
    record.livesleft = derived.livesleft;
    ASSERT_EQ(gccheck(), "") << "the row was not undone";
  }
}

// Why: the heap itself allows a request of 0, a live block of the header alone; with no text
// bytes it has no NUL to miss, and the checker must not call a sound heap broken.
TEST_F(gccheckcase, AcceptsALiveBlockOfTheHeaderAlone) {
  gchandle* cell = gccellget();
  ASSERT_NE(cell, nullptr);
  cell->object = gcalloc(0, cell);
  ASSERT_NE(cell->object, nullptr);
  EXPECT_EQ(gcsize(cell->object), 8);
  EXPECT_EQ(gccheck(), "");
  gcsetrefcount(cell->object, 0);
  gccellput(cell);
}

class derivedcounters : public heaptest {};

// Why: the counters that gcinit, gcsetdebug, gcobserve and every release and compaction keep
// are the ones the checker works out, for every kind of release limit: below 1, where every
// release compacts; small and large; and 32767, where the 16-bit count wraps and never
// compacts. Each release is the destruction of a copy, which allocates nothing, so the count
// climbs in debug mode too, past 65536 for the limit 32767.
TEST_F(derivedcounters, AreTheOnesTheCheckerWorksOut) {
  const std::int16_t limits[] = {-3, 0, 1, 2, 100, 32766, INT16_MAX};
  const struct {
    const char* name;
    bool debug;
    gcobserver observer;
  } modes[] = {
      {.name = "neither debug mode nor an observer", .debug = false, .observer = nullptr},
      {.name = "debug mode", .debug = true, .observer = nullptr},
      {.name = "an observer", .debug = false, .observer = [](const gcevent&, void*) {}},
  };
  for (const auto& mode : modes) {
    for (const std::int16_t limit : limits) {
      SCOPED_TRACE(::testing::Message() << mode.name << ", limit " << limit);
      reset(200, limit);
      gcsetdebug(mode.debug);
      gcobserve(mode.observer, nullptr);
      {
        const gcstring kept("kept");
        const int releases = limit == INT16_MAX ? 70000 : 2 * limit + 10;
        for (int i = 1; i <= releases; ++i) {
          { const gcstring copy(kept); }
          if (i < 300 || i % 1000 == 0 || (i > 32760 && i < 32780) || (i > 65530 && i < 65545)) {
            ASSERT_EQ(gccheck(), "") << "after release " << i;
          }
        }
        // Only the limit's compactions count here: debug mode's, before each block, are the
        // allocation's.
        EXPECT_EQ(gcstatistics().release_compactions,
                  limit < 1            ? static_cast<std::uint64_t>(releases)
                  : limit == INT16_MAX ? 0u
                                       : static_cast<std::uint64_t>(releases / (limit + 1)));
        const gcstring made("made");
        EXPECT_EQ(gccheck(), "");
      }
      EXPECT_EQ(gccheck(), "");
      gcobserve(nullptr, nullptr);
      gcsetdebug(false);
      EXPECT_EQ(gccheck(), "");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The debug mode and the allocation fail switch.

class debugmode : public heldcells {
 protected:
  void TearDown() override {
    gcsetdebug(false);
    heldcells::TearDown();
  }
};

class debugmodeDeathTest : public debugmode {};

namespace {

// How a read through a poisoned cell ends the process: killed by SIGSEGV, or, under
// AddressSanitizer, which handles the signal itself, with its report and the status that the
// tests' ASAN_OPTIONS give it.
bool faulted(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGSEGV;
#ifdef LINEPAIR_SANITIZED
  return WIFEXITED(status) && WEXITSTATUS(status) == 97;
#else
  return false;
#endif
}

#ifdef LINEPAIR_SANITIZED
const char* const faultreport = "AddressSanitizer: SEGV";  // a pattern found in the report
#else
const auto faultreport = stderr_is("");
#endif

// Keeps a result the compiler could otherwise drop with the read that made it.
volatile long sink = 0;

}  // namespace

// Why: in debug mode an allocation removes every dead block before it places the new one, so the
// blocks behind a dead one move on the spot and the bytes freed at the end are filled. A text
// address held across the allocation then no longer reads its text; without the mode the same
// stale address happens to survive, which is exactly the luck the mode takes away.
TEST_F(debugmode, AllocationCompactsFirstAndFillsWhatItFrees) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "debug on" : "debug off");
    reset(200, 12000);
    gcsetdebug(on);
    std::optional<gcstring> dead1(std::in_place, "dead one");  // 18 bytes at 0
    const gcstring kept("kept");                               // 14 bytes at 18
    std::optional<gcstring> dead2(std::in_place, "dead two");  // 18 bytes at 32
    const gcstring last("last");                               // 14 bytes at 50, used 64
    dead1.reset();
    dead2.reset();
    const unsigned char* stale = gctext(blockof(last));
    ASSERT_EQ(gcstate().used, 64);

    const gcstring fresh("new");  // 12 bytes
    EXPECT_EQ(gcstate().used, on ? 40 : 76);
    EXPECT_EQ(offsetof_block(kept), on ? 0 : 18);
    EXPECT_EQ(offsetof_block(last), on ? 14 : 50);
    EXPECT_EQ(offsetof_block(fresh), on ? 28 : 64);
    EXPECT_EQ(textof(kept), "kept");
    EXPECT_EQ(textof(last), "last");
    if (on) {
      // The stale address and the freed bytes, 40..64, are read on purpose here, to see the
      // fill. A build with AddressSanitizer keeps them poisoned in debug mode, so that such a
      // read ends the process (see StaleTextAddressIsPoisoned); this test alone unpoisons them.
      pf::unpoison(gcstate().base + 40, 24);
    }
    EXPECT_EQ(std::memcmp(stale, "last", 5) == 0, !on) << "what the stale address reads";
    if (on) {
      // The 36 bytes the two dead blocks took were freed at the end: 40..64 is not yet reused
      // beyond the new block, and holds the fill.
      const std::string freed(reinterpret_cast<const char*>(gcstate().base + 40), 24);
      EXPECT_EQ(freed, std::string(24, static_cast<char>(gcdebugfill)));
    }
    EXPECT_EQ(gccheck(), "");
  }
}

// Why: a given-back cell is what a string that outlives its block reaches. In debug mode each
// way of letting go of the last holder must leave the cell holding the poisoned address, and
// nothing else, so that the next use faults; a holder that remains keeps the block. With debug
// off, also after it was on, the cell keeps its block's address, as it always did.
TEST_F(debugmode, GivenBackCellHoldsThePoisonedObject) {
  const struct {
    const char* name;
    void (*letgo)(std::optional<gcstring>& last, std::optional<gcstring>& copy);
  } rows[] = {
      {.name = "the only holder destroyed",
       .letgo = [](std::optional<gcstring>& last, std::optional<gcstring>&) { last.reset(); }},
      {.name = "the last holder destroyed after a copy",
       .letgo =
           [](std::optional<gcstring>& last, std::optional<gcstring>& copy) {
             copy.emplace(*last);
             copy.reset();
             last.reset();
           }},
      {.name = "the copy destroyed after the first holder",
       .letgo =
           [](std::optional<gcstring>& last, std::optional<gcstring>& copy) {
             copy.emplace(*last);
             last.reset();
             ASSERT_NE(copy->cell()->object, pf::noaccess()) << "a holder is left";
             EXPECT_EQ(textof(*copy), "text");
             EXPECT_EQ(countof(*copy), 1);
             copy.reset();
           }},
      {.name = "the last holder assigned another string",
       .letgo =
           [](std::optional<gcstring>& last, std::optional<gcstring>&) {
             const gcstring other("other");
             *last = other;
           }},
  };
  ASSERT_FALSE(gcinarena(pf::noaccess()));
  for (const bool on : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(::testing::Message() << (on ? "debug on: " : "debug off: ") << row.name);
      reset(200, 12000);
      gcsetdebug(on);
      std::optional<gcstring> last(std::in_place, "text");
      std::optional<gcstring> copy;
      const gchandle* cell = last->cell();
      unsigned char* const block = cell->object;
      row.letgo(last, copy);
      EXPECT_FALSE(gccellheld(cell->index));
      EXPECT_EQ(gcrefcount(block), 0) << "the block did not die";
      EXPECT_EQ(cell->object, on ? pf::noaccess() : block);
      last.reset();
    }
  }
}

// Why: the poisoned address is there to be faulted on. A holder that the block's count does not
// know of, as a bitwise copy of a string would be, outlives its cell once the counted holder is
// destroyed; in debug mode each operation that reaches the block through that cell (the header,
// the text, or both) must end the process there instead of reading the dead block by luck.
TEST_F(debugmodeDeathTest, AStringThatOutlivesItsCellFaultsAtItsNextUse) {
  const struct {
    const char* name;
    void (*use)(std::optional<gcstring>& stale);
  } rows[] = {
      {.name = "destroyed a second time",
       .use = [](std::optional<gcstring>& stale) { stale.reset(); }},
      {.name = "copied",
       .use = [](std::optional<gcstring>& stale) { const gcstring copy(*stale); }},
      {.name = "assigned to another string",
       .use =
           [](std::optional<gcstring>& stale) {
             gcstring other("other");
             other = *stale;
           }},
      {.name = "inserted into a stream",
       .use =
           [](std::optional<gcstring>& stale) {
             std::ostringstream out;
             out << *stale;
             sink = static_cast<long>(out.str().size());
           }},
      {.name = "compared",
       .use = [](std::optional<gcstring>& stale) { sink = stale->compare("text"); }},
      {.name = "indexed", .use = [](std::optional<gcstring>& stale) { sink = (*stale)[0]; }},
      {.name = "joined",
       .use = [](std::optional<gcstring>& stale) { const gcstring joined = *stale + *stale; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          gcsetdebug(true);
          std::optional<gcstring> owner(std::in_place, "text");
          std::optional<gcstring> stale(std::in_place, *owner);
          gcsetrefcount(stale->cell()->object, 1);  // the copy no longer counts
          owner.reset();
          row.use(stale);
        },
        faulted, faultreport);
  }
}

namespace {

// "kept" made behind a dead block of 70 bytes, in the arena of 200 that the stale-address tests
// set up in debug mode: `compaction` then removes the dead block, "kept" slides from 70 to 0,
// and the address of its old text, 78, which is returned, lies in the free tail, filled.
char* slidaway(std::vector<gcstring>& strings, void (*compaction)(std::vector<gcstring>&)) {
  std::optional<gcstring> dead(std::in_place, std::string(61, 'd').c_str());
  strings.emplace_back("kept");
  char* stale = reinterpret_cast<char*>(gctext(strings.back().cell()->object));
  dead.reset();
  compaction(strings);
  return stale;
}

// The three things that compact: an allocation, which in debug mode compacts first, a direct
// call, and a release past the limit of 1 the rows set up with: the dead block's release is the
// first, and the destruction of a copy of "kept" the second.
void byallocation(std::vector<gcstring>& strings) { strings.emplace_back("new"); }
void bycall(std::vector<gcstring>&) { gccompact(); }
void bylimit(std::vector<gcstring>& strings) { const gcstring copy(strings.front()); }

void readbyte(const char* stale) { sink = static_cast<unsigned char>(stale[0]); }

// The arena's first byte past its last block, "kept", in a heap set up anew: with debug mode
// already on when gcinit is called, or, when `switchon` is true, off until "kept" is made and
// switched on after it.
char* pastthelast(std::vector<gcstring>& strings, bool switchon) {
  gcsetdebug(!switchon);
  gcshutdown();
  gcinit(200, 1);
  strings.emplace_back("kept");
  if (switchon) gcsetdebug(true);
  return reinterpret_cast<char*>(gcstate().base + gcstate().used);
}

}  // namespace

// Why: a text address kept across a compaction that moved its block down is the fault that
// debug mode is there to show. With AddressSanitizer, whatever compacted (an allocation, which
// in debug mode compacts first, a direct call or the release limit) and however the address is
// then used (read, compared, written, or read by the library to make a string of it), the first
// use must end the process with the sanitizer's use-after-poison report; so must a read of the
// free tail that no block ever took, whether the mode was on when the heap was set up or
// switched on later. Without the sanitizer each old place reads the fill.
TEST_F(debugmodeDeathTest, StaleTextAddressIsPoisoned) {
  const struct {
    const char* name;
    char* (*make)(std::vector<gcstring>& strings);
    void (*use)(const char* stale);
    bool freed;  // the address is an old place that a compaction freed and filled
  } rows[] = {
      {.name = "read after an allocation moved the block",
       .make = [](std::vector<gcstring>& s) { return slidaway(s, byallocation); },
       .use = readbyte,
       .freed = true},
      {.name = "read after gccompact moved the block",
       .make = [](std::vector<gcstring>& s) { return slidaway(s, bycall); },
       .use = readbyte,
       .freed = true},
      {.name = "read after the release limit moved the block",
       .make = [](std::vector<gcstring>& s) { return slidaway(s, bylimit); },
       .use = readbyte,
       .freed = true},
      {.name = "compared after an allocation moved the block",
       .make = [](std::vector<gcstring>& s) { return slidaway(s, byallocation); },
       .use = [](const char* stale) { sink = std::string_view(stale, 4) == "kept" ? 1 : 0; },
       .freed = true},
      {.name = "written after an allocation moved the block",
       .make = [](std::vector<gcstring>& s) { return slidaway(s, byallocation); },
       .use = [](const char* stale) { *const_cast<volatile char*>(stale) = 'x'; },
       .freed = true},
      {.name = "made into a string after an allocation moved the block",
       .make = [](std::vector<gcstring>& s) { return slidaway(s, byallocation); },
       .use = [](const char* stale) { sink = gcstring(stale).compare("kept"); },
       .freed = true},
      {.name = "read past the last block, debug mode on before gcinit",
       .make = [](std::vector<gcstring>& s) { return pastthelast(s, false); },
       .use = readbyte,
       .freed = false},
      {.name = "read past the last block, debug mode switched on after it",
       .make = [](std::vector<gcstring>& s) { return pastthelast(s, true); },
       .use = readbyte,
       .freed = false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset(200, 1);
    gcsetdebug(true);
    std::vector<gcstring> strings;
    strings.reserve(4);  // no reallocation, whose copies and releases would move the blocks
    // Made here, so that the heap and the strings are seen to touch no poisoned byte themselves;
    // only the use runs in the child.
    char* const stale = row.make(strings);
    if (row.freed) {
      EXPECT_EQ(offsetof_block(strings.front()), 0) << "the block did not move";
    }
    EXPECT_GE(reinterpret_cast<unsigned char*>(stale), gcstate().base + gcstate().used)
        << "the address is not in the free tail";
#ifdef LINEPAIR_SANITIZED
    EXPECT_DEATH(row.use(stale), "AddressSanitizer: use-after-poison");
#else
    // A byte that no block ever took holds what the arena was given, so only old places are read.
    if (row.freed) {
      EXPECT_EQ(std::string(stale, 6), std::string(6, static_cast<char>(gcdebugfill)));
    }
#endif
  }
}

// Why: the poisoning is debug mode's alone. Once the mode is switched off every byte of the
// arena can be read again, the freed old place with its fill among them, and a build with
// AddressSanitizer reports nothing.
TEST_F(debugmode, SwitchingTheModeOffMakesTheWholeArenaAccessible) {
  reset(200, 1);
  gcsetdebug(true);
  std::vector<gcstring> strings;
  strings.reserve(4);
  const char* stale = slidaway(strings, byallocation);
  gcsetdebug(false);
  EXPECT_EQ(std::string(stale, 6), std::string(6, static_cast<char>(gcdebugfill)));
  const std::string arena(reinterpret_cast<const char*>(gcstate().base), gcstate().capacity);
  EXPECT_EQ(arena.substr(gcheadersize, 5), std::string("kept") + '\0') << "the block at 0";
  EXPECT_EQ(arena.substr(78, 6), std::string(6, static_cast<char>(gcdebugfill))) << "the old place";
}

// Why: a new block's bytes after its header are its maker's to write. In debug mode gcalloc
// fills every one of them with gcnewfill first, the spare byte of an odd request among them, so
// a text that misses its NUL reads the fill; it writes nothing outside the block. With debug off
// gcalloc leaves those bytes as they were, also on the path out of line that an observer sends
// every allocation down, as debug mode does.
TEST_F(debugmode, NewBlockIsFilledAfterItsHeaderBeforeItsTextIsWritten) {
  constexpr unsigned char oldbyte = 0x5A;  // what the arena held before
  const std::uint16_t requests[] = {0, 1, 2, 3, 4, 9, 10, 31, 32};
  const struct {
    const char* name;
    bool on;
    gcobserver observer;
  } modes[] = {
      {"debug on", true, nullptr},
      {"debug off", false, nullptr},
      {"debug off, an observer set", false, [](const gcevent&, void*) {}},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    letgoall();
    reset(200, 12000);
    gcsetdebug(mode.on);
    gcobserve(mode.observer, nullptr);
    unsigned char* const base = gcstate().base;
    // The test writes the whole arena and reads its free tail on purpose, to see that gcalloc
    // writes nothing past its block. A build with AddressSanitizer keeps the tail poisoned in
    // debug mode, so this test alone makes the arena accessible first.
    pf::unpoison(base, gcstate().capacity);
    std::memset(base, oldbyte, gcstate().capacity);
    for (const std::uint16_t request : requests) {
      SCOPED_TRACE(::testing::Message() << "request " << request);
      const std::uint16_t at = gcstate().used;
      gchandle* cell = hold();
      ASSERT_NE(cell, nullptr);
      unsigned char* block = gcalloc(request, cell);
      ASSERT_EQ(block, base + at) << "the block is not placed at the end";
      cell->object = block;
      const std::uint32_t size = gcsizefor(request);
      ASSERT_EQ(gcsize(block), size);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(gctext(block)), size - gcheadersize),
                std::string(size - gcheadersize, static_cast<char>(mode.on ? gcnewfill : oldbyte)));
      const std::size_t after = gcstate().capacity - gcstate().used;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(base + gcstate().used), after),
                std::string(after, static_cast<char>(oldbyte)))
          << "bytes past the block were written";
      if (request > 0) gctext(block)[request - 1] = '\0';  // the text's NUL, as a maker writes it
    }
    gcobserve(nullptr, nullptr);
    EXPECT_EQ(gccheck(), "");
  }
}

// Why: the switch makes exactly the n-th call fail, at once: the arena is left as it was (no
// compaction, although one dead block could be removed), and the calls before and after are
// served.
TEST_F(debugmode, FailSwitchRefusesExactlyTheNthAllocation) {
  reset(100, 12000);
  { const gcstring dead("dead"); }
  const std::uint64_t before = gcalloccalls();
  gcallocfailat(2);
  gchandle* cell = gccellget();
  ASSERT_NE(cell, nullptr);
  unsigned char* first = gcalloc(1, cell);
  ASSERT_NE(first, nullptr);
  gcsetrefcount(first, 0);
  const std::uint16_t used = gcstate().used;
  EXPECT_EQ(gcalloc(1, cell), nullptr);
  EXPECT_EQ(gcstate().used, used) << "the refused call compacted or placed a block";
  unsigned char* third = gcalloc(1, cell);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(gcalloccalls() - before, 3u);
  gcsetrefcount(third, 0);
  gccellput(cell);
}

// ---------------------------------------------------------------------------------------------
// Compaction over every pattern.

class everypattern : public heaptest {};

// Why: compaction must remove exactly the first dead run on each call, for any arrangement. For
// every live/dead pattern of twelve blocks of sizes 10 to 18, compacting one run at a time
// until nothing is left must: return the length of the run it removed, keep the live blocks in
// their order and packed from offset 0 up to the first dead block still there, keep every text
// intact through its cell, leave the heap sound, and end with used equal to the live bytes.
TEST_F(everypattern, CompactionOfEveryLiveDeadPatternOfTwelveBlocks) {
  constexpr int blockcount = 12;
  const std::uint16_t requests[blockcount] = {1, 9, 4, 7, 2, 8, 3, 6, 5, 1, 9, 2};
  const auto textfor = [](int i, std::uint16_t request) {
    return std::string(request - 1, static_cast<char>('a' + i));
  };
  long compactions = 0;
  for (unsigned pattern = 0; pattern < (1u << blockcount); ++pattern) {
    SCOPED_TRACE(::testing::Message() << "pattern " << std::hex << pattern);
    reset(400, 12000);
    std::vector<std::optional<gcstring>> blocks(blockcount);
    std::vector<bool> live(blockcount);
    int livebytes = 0;
    for (int i = 0; i < blockcount; ++i) {
      blocks[i].emplace(textfor(i, requests[i]).c_str());
      live[i] = (pattern >> i & 1u) != 0;
      if (live[i]) livebytes += static_cast<int>(gcsizefor(requests[i]));
    }
    for (int i = 0; i < blockcount; ++i)
      if (!live[i]) blocks[i].reset();

    // The arena as a list of (block, live) in order; each call removes its first dead run.
    std::vector<int> order(blockcount);
    for (int i = 0; i < blockcount; ++i) order[i] = i;
    for (;;) {
      std::size_t start = 0;
      while (start < order.size() && live[order[start]]) ++start;
      std::size_t end = start;
      while (end < order.size() && !live[order[end]]) ++end;
      const auto run = static_cast<std::int16_t>(end - start);
      ASSERT_EQ(gccompact(), run);
      if (run == 0) break;
      ++compactions;
      order.erase(order.begin() + static_cast<std::ptrdiff_t>(start),
                  order.begin() + static_cast<std::ptrdiff_t>(end));

      int offset = 0;
      for (const int i : order) {
        if (live[i]) {
          ASSERT_EQ(offsetof_block(*blocks[i]), offset) << "block " << i;
          ASSERT_EQ(textof(*blocks[i]), textfor(i, requests[i]));
        }
        offset += static_cast<int>(gcsizefor(requests[i]));
      }
      ASSERT_EQ(gcstate().used, offset);
      ASSERT_EQ(gccheck(), "");
    }
    EXPECT_EQ(gcstate().used, livebytes);
  }
  std::cout << "compaction: " << (1u << blockcount) << " live/dead patterns of " << blockcount
            << " blocks, " << compactions << " compactions checked\n";
}
