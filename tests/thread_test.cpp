// thread_test.cpp - one heap per thread: each thread's arena, statistics and switches are its
// own; a string used on a thread whose heap it does not belong to is caught in debug mode; a
// thread with no heap takes the default one; and a thread's end gives its heap back, or keeps it
// for the strings that outlive the thread.
//
// Threads are started inside the death tests' statements, so the death tests run in the
// threadsafe style: the child starts the program afresh instead of forking a threaded one.
#include <gmock/gmock.h>
#include <malloc.h>

#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "pfswitch.h"
#include "platform.h"
#include "testing.h"

// AddressSanitizer's count of the bytes its allocator has handed out and not taken back, which
// takes the place of glibc's when the program runs under it. Weak, as the platform layer's
// references to the sanitizer are: null in a program without it.
extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer's own name
__attribute__((weak)) std::size_t __sanitizer_get_current_allocated_bytes();
}

using namespace testing_support;

namespace {

// Runs `work` on a thread of its own and waits for it to end.
template <typename F>
void onthread(F&& work) {
  std::thread(std::forward<F>(work)).join();
}

// What the calling thread's heap shows at one moment.
struct heapview {
  gcspace state;
  gcstats stats;
  std::uint32_t held;
  std::uint64_t live;
};

heapview viewheap() { return {gcstate(), gcstatistics(), gcheldcells(), gclivebytes()}; }

// Every field, so that two views compare whole and a difference prints.
auto fields(const gcspace& s) {
  return std::tuple(static_cast<const void*>(s.base), s.capacity, s.used, s.release_count,
                    s.release_limit);
}
auto fields(const gcstats& s) {
  return std::tuple(s.blocks_made, s.failed_allocs, s.alloc_compactions, s.release_compactions,
                    s.call_compactions, s.dead_removed, s.bytes_moved, s.cells_rewritten,
                    s.peak_used, s.peak_live);
}

// The block a text of `text`'s length takes: its bytes, the NUL and the header.
std::uint32_t blockfor(const std::string& text) {
  return gcsizefor(static_cast<std::uint16_t>(text.size() + 1));
}

// Turned on by every fixture below, before anything else happens in the test.
void threadsafedeathtests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

}  // namespace

// The main thread's heap is the fixture's; the default heap for threads is off around each test,
// since it is the process's.
class threads : public heaptest {
 protected:
  void SetUp() override {
    threadsafedeathtests();
    gcsetthreaddefault(0, 0);
    heaptest::SetUp();
  }
  void TearDown() override {
    gcsetthreaddefault(0, 0);
    heaptest::TearDown();
  }
};

class threadsDeathTest : public threads {};

// ---------------------------------------------------------------------------------------------
// Each thread's heap is its own.

namespace {

// One thread's work: its own arena and release limit, `count` strings of texts no other thread
// makes, a copy of each and one string joined from the first two; then the copies destroyed.
// Nothing dies, so its heap then holds exactly what the work made, and its releases, the join's
// one and the copies', compact as its own limit says.
struct heapwork {
  const char* name;
  std::uint16_t capacity;
  std::int16_t limit;
  int count;  // at least 2

  std::string text(int i) const { return std::string(name) + " string " + std::to_string(i); }
  int releases() const { return count + 1; }
};

// What a thread saw of its heap while its strings were alive, once every thread had made its
// own, and after they were all destroyed.
struct heapseen {
  heapview working;
  std::string joined;
  heapview after;
};

void dowork(const heapwork& work, std::barrier<>& sync, heapseen& seen) {
  gcinit(work.capacity, work.limit);
  {
    std::vector<gcstring> made;
    made.reserve(static_cast<std::size_t>(work.count));
    for (int i = 0; i < work.count; ++i) made.emplace_back(work.text(i).c_str());
    std::optional<std::vector<gcstring>> copies(made);
    const gcstring joined = made[0] + made[1];
    copies.reset();
    seen.joined = joined.str();
    sync.arrive_and_wait();  // every thread's strings are made
    seen.working = viewheap();
    sync.arrive_and_wait();  // and every thread has looked at its heap
  }
  seen.after = viewheap();
}

}  // namespace

// Why: the heaps are found through thread-local storage; a record shared by mistake would show
// one thread the arena, blocks, cells or counts of another. Three threads at once, each with its
// own capacity and release limit, see only their own work, and the main thread's heap, with a
// string of its own alive throughout, is as it was.
TEST_F(threads, EachThreadSeesOnlyItsOwnHeap) {
  const heapwork works[] = {
      {.name = "first", .capacity = 600, .limit = 1, .count = 4},
      {.name = "second", .capacity = 2000, .limit = 2, .count = 9},
      {.name = "third", .capacity = 300, .limit = 12000, .count = 2},
  };
  constexpr std::size_t n = std::size(works);
  const gcstring mine("the main thread's own");
  const heapview before = viewheap();

  std::barrier<> sync(n);
  heapseen seen[n];
  std::vector<std::thread> running;
  for (std::size_t i = 0; i < n; ++i)
    running.emplace_back([&, i] { dowork(works[i], sync, seen[i]); });
  for (std::thread& t : running) t.join();

  for (std::size_t i = 0; i < n; ++i) {
    const heapwork& work = works[i];
    SCOPED_TRACE(work.name);
    std::uint32_t used = blockfor(work.text(0) + work.text(1));
    for (int j = 0; j < work.count; ++j) used += blockfor(work.text(j));
    const std::uint64_t made = static_cast<std::uint64_t>(work.count) + 1;
    const int period = work.limit + 1;  // a limit of 1 or more: every period-th release compacts

    const heapview& w = seen[i].working;
    EXPECT_EQ(seen[i].joined, work.text(0) + work.text(1));
    EXPECT_NE(w.state.base, before.state.base);
    EXPECT_EQ(w.state.capacity, work.capacity);
    EXPECT_EQ(w.state.release_limit, work.limit);
    EXPECT_EQ(w.state.used, used);
    EXPECT_EQ(w.state.release_count, work.releases() % period);
    EXPECT_EQ(w.live, used);
    EXPECT_EQ(w.held, made);
    EXPECT_EQ(w.stats.blocks_made, made);
    EXPECT_EQ(w.stats.failed_allocs, 0u);
    EXPECT_EQ(w.stats.alloc_compactions, 0u);
    EXPECT_EQ(w.stats.release_compactions, static_cast<std::uint64_t>(work.releases() / period));
    EXPECT_EQ(w.stats.dead_removed, 0u);
    EXPECT_EQ(w.stats.peak_used, used);

    const heapview& a = seen[i].after;
    EXPECT_EQ(a.held, 0u);
    EXPECT_EQ(a.live, 0);
    EXPECT_EQ(a.stats.blocks_made, made);
    EXPECT_EQ(a.state.capacity, work.capacity);
  }
  const heapview after = viewheap();
  EXPECT_EQ(fields(after.state), fields(before.state));
  EXPECT_EQ(fields(after.stats), fields(before.stats));
  EXPECT_EQ(after.held, before.held);
  EXPECT_EQ(mine.view(), "the main thread's own");
}

// Why: debug mode, the exhaustion policy and the platform's request switch are per thread too.
// The first thread turns all three on and waits while the second works: the second still finds
// debug mode off (a block that died stays in place), the fatal policy in force, and its requests
// served; the first then finds its own switch refusing its next request, its policy throwing,
// and its debug mode removing the dead block before the next one. The main thread keeps its own.
TEST_F(threads, DebugModePolicyAndRequestSwitchStayOnTheirThread) {
  const bool maindebug = gcdebugging();
  std::barrier<> sync(2);
  struct {
    bool refused = false;
    gcspaceerror::store store{};
    gcexhaustion policy = gcexhaustion::fatal;
    std::uint16_t used = 0;
  } first;
  struct {
    bool debugging = true;
    gcexhaustion policy = gcexhaustion::throwing;
    bool granted = false;
    std::uint16_t used = 0;
    std::string text;
  } second;

  std::thread one([&] {
    gcinit(400, 100);
    gcsetdebug(true);
    (void)gcsetexhaustion(gcexhaustion::throwing);
    pf::heapfailat(1);
    sync.arrive_and_wait();  // the second thread works
    sync.arrive_and_wait();
    try {
      const gcstring refused("refused");
    } catch (const gcspaceerror& e) {
      first.refused = true;
      first.store = e.which();
    }
    { const gcstring dead("dead"); }
    const gcstring next("next");
    first.used = gcstate().used;
    first.policy = gcsetexhaustion(gcexhaustion::fatal);
    gcsetdebug(false);
  });
  std::thread two([&] {
    sync.arrive_and_wait();  // the first thread's switches are set
    void* block = pf::alloc(16);
    second.granted = block != nullptr;
    pf::free(block, 16);
    gcinit(400, 100);
    second.debugging = gcdebugging();
    second.policy = gcsetexhaustion(gcexhaustion::fatal);
    (void)gcsetexhaustion(second.policy);
    { const gcstring dead("dead"); }
    const gcstring next("next");
    second.used = gcstate().used;
    second.text = next.str();
    sync.arrive_and_wait();
  });
  one.join();
  two.join();

  EXPECT_TRUE(second.granted);
  EXPECT_FALSE(second.debugging);
  EXPECT_EQ(second.policy, gcexhaustion::fatal);
  EXPECT_EQ(second.used, blockfor("dead") + blockfor("next"));
  EXPECT_EQ(second.text, "next");

  EXPECT_TRUE(first.refused);
  EXPECT_EQ(first.store, gcspaceerror::store::heap);
  EXPECT_EQ(first.policy, gcexhaustion::throwing);
  EXPECT_EQ(first.used, blockfor("next"));

  EXPECT_EQ(gcdebugging(), maindebug);
  EXPECT_EQ(gcsetexhaustion(gcexhaustion::fatal), gcexhaustion::fatal);
  const gcstring made("the main thread's requests are served");
  EXPECT_EQ(made.view(), "the main thread's requests are served");
}

// ---------------------------------------------------------------------------------------------
// A string used on a thread whose heap it does not belong to, in debug mode.

namespace {

const std::string destroyederror =
    "Error:  gcstring destroyed on a thread whose heap it does not belong to\n";
const std::string assignedtoerror =
    "Error:  gcstring assigned to on a thread whose heap it does not belong to\n";
const std::string assignedfromerror =
    "Error:  gcstring assigned from on a thread whose heap it does not belong to\n";

// What another thread does with `theirs`, a string of the main thread's heap, and `mine`, one
// of its own.
struct misuse {
  const char* name;
  void (*use)(std::optional<gcstring>& theirs, gcstring& mine);
  const std::string& message;
};

}  // namespace

// Why: a string changed or destroyed on a thread whose heap it does not belong to changes
// that heap's counts and cells unlocked, while their own thread may be using them. In debug mode
// on the thread that does it, every destruction of and assignment to or from such a string
// ends the process with status 1 and the message that names the use.
TEST_F(threadsDeathTest, AStringOfAnotherThreadsHeapEndsTheProcessInDebugMode) {
  const misuse rows[] = {
      {"destroyed", [](std::optional<gcstring>& theirs, gcstring&) { theirs.reset(); },
       destroyederror},
      {"assigned a text", [](std::optional<gcstring>& theirs, gcstring&) { *theirs = "text"; },
       assignedtoerror},
      {"assigned a view",
       [](std::optional<gcstring>& theirs, gcstring&) { *theirs = std::string_view("view"); },
       assignedtoerror},
      {"assigned a string of this thread",
       [](std::optional<gcstring>& theirs, gcstring& mine) { *theirs = mine; }, assignedtoerror},
      {"appended to", [](std::optional<gcstring>& theirs, gcstring&) { *theirs += "more"; },
       assignedtoerror},
      {"appended to with a string of this thread",
       [](std::optional<gcstring>& theirs, gcstring& mine) { *theirs += mine; }, assignedtoerror},
      {"cleared", [](std::optional<gcstring>& theirs, gcstring&) { theirs->clear(); },
       assignedtoerror},
      {"read into by >>",
       [](std::optional<gcstring>& theirs, gcstring&) {
         std::istringstream in("a line\n");
         in >> *theirs;
       },
       assignedtoerror},
      {"read into by getline",
       [](std::optional<gcstring>& theirs, gcstring&) {
         std::istringstream in("a line\n");
         getline(in, *theirs);
       },
       assignedtoerror},
      {"copied from by =", [](std::optional<gcstring>& theirs, gcstring& mine) { mine = *theirs; },
       assignedfromerror},
      {"moved from by =",
       [](std::optional<gcstring>& theirs, gcstring& mine) { mine = std::move(*theirs); },
       assignedfromerror},
      {"shared from",
       [](std::optional<gcstring>& theirs, gcstring& mine) {
         const gcstring holder = mine.share(*theirs);
       },
       assignedfromerror},
  };
  for (const misuse& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          std::optional<gcstring> theirs(std::in_place, "made on the main thread");
          onthread([&] {
            gcinit(1000, 100);
            gcsetdebug(true);
            gcstring mine("made on this thread");
            row.use(theirs, mine);
          });
        },
        ::testing::ExitedWithCode(1), stderr_is(row.message));
  }
}

// Why: a moved-from string holds no block, only the cell every moved-from string holds, which
// belongs to no heap; destroying it or copying it on any thread touches no heap's cells, so debug
// mode lets it pass. The string it was moved into keeps its text on its own thread.
TEST_F(threadsDeathTest, AMovedFromStringMayBeUsedOnAnyThread) {
  const struct {
    const char* name;
    void (*use)(std::optional<gcstring>& moved);
  } rows[] = {
      {"destroyed", [](std::optional<gcstring>& moved) { moved.reset(); }},
      {"copied from by =",
       [](std::optional<gcstring>& moved) {
         gcstring mine("made on this thread");
         mine = *moved;
         if (!mine.empty()) std::exit(2);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          std::optional<gcstring> moved(std::in_place, "made on the main thread");
          const gcstring taken(std::move(*moved));
          onthread([&] {
            gcinit(1000, 100);
            gcsetdebug(true);
            row.use(moved);
          });
          std::exit(taken.view() == "made on the main thread" ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), stderr_is(""));
  }
}

// ---------------------------------------------------------------------------------------------
// The default heap of a thread that has none.

// Why: a thread started by code the program does not own never calls gcinit. With a default
// set, its first string gives it an arena of the default's size and release limit, and that
// string is the first block its statistics count; the next one goes into the same arena.
TEST_F(threads, AThreadWithNoHeapTakesTheDefault) {
  gcsetthreaddefault(3000, 20);
  const std::string first = "made on a thread that never called gcinit";
  heapview one{};
  heapview two{};
  onthread([&] {
    const gcstring s(first.c_str());
    one = viewheap();
    const gcstring t("and one more");
    two = viewheap();
  });
  EXPECT_NE(one.state.base, nullptr);
  EXPECT_EQ(one.state.capacity, 3000);
  EXPECT_EQ(one.state.release_limit, 20);
  EXPECT_EQ(one.state.used, blockfor(first));
  EXPECT_EQ(one.stats.blocks_made, 1u);
  EXPECT_EQ(one.stats.failed_allocs, 0u);
  EXPECT_EQ(one.held, 1u);
  EXPECT_EQ(two.state.base, one.state.base);
  EXPECT_EQ(two.stats.blocks_made, 2u);
  EXPECT_EQ(two.held, 2u);
  EXPECT_EQ(gcstate().capacity, linepair_arena);
}

// Why: the default is only for a thread with no arena. A thread that has a heap keeps it when a
// default is set while it runs, and so does the main thread.
TEST_F(threads, AThreadWithAHeapKeepsIt) {
  std::barrier<> sync(2);
  heapview before{};
  heapview after{};
  std::thread worker([&] {
    gcinit(500, 4);
    const gcstring s("before the default");
    before = viewheap();
    sync.arrive_and_wait();  // the main thread sets the default
    sync.arrive_and_wait();
    const gcstring t("after the default");
    after = viewheap();
  });
  sync.arrive_and_wait();
  gcsetthreaddefault(3000, 20);
  sync.arrive_and_wait();
  worker.join();
  EXPECT_EQ(after.state.base, before.state.base);
  EXPECT_EQ(after.state.capacity, 500);
  EXPECT_EQ(after.state.release_limit, 4);
  EXPECT_EQ(after.stats.blocks_made, 2u);

  const gcstring s("on the main thread");
  EXPECT_EQ(gcstate().capacity, linepair_arena);
  EXPECT_EQ(gcstate().release_limit, linepair_release_limit);
}

namespace {

// How the default came to be off.
struct nodefault {
  const char* name;
  void (*set)();
};

const nodefault nodefaults[] = {
    {"never set", [] {}},
    {"set, then turned off with 0",
     [] {
       gcsetthreaddefault(3000, 20);
       gcsetthreaddefault(0, 0);
     }},
    {"set, then a capacity of 0 with a release limit",
     [] {
       gcsetthreaddefault(3000, 20);
       gcsetthreaddefault(0, 20);
     }},
};

}  // namespace

// Why: without a default, a thread with no gcinit has no arena and every request fails: under
// the fatal policy its first string ends the process with the message of the operation.
TEST_F(threadsDeathTest, WithoutADefaultAThreadsFirstStringIsOutOfSpace) {
  for (const nodefault& row : nodefaults) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          row.set();
          onthread([] { const gcstring s("x"); });
        },
        ::testing::ExitedWithCode(1), stderr_is(outofspaceerror + " gcstring(const char *)"));
  }
}

// Why: under the throwing policy the same refusal throws, and leaves the thread's heap as it
// was: no arena, and the cell taken for the string given back.
TEST_F(threads, WithoutADefaultAThreadsFirstStringThrowsUnderTheThrowingPolicy) {
  for (const nodefault& row : nodefaults) {
    SCOPED_TRACE(row.name);
    row.set();
    struct {
      bool thrown = false;
      gcspaceerror::store store{};
      std::string operation;
      heapview after{};
    } seen;
    onthread([&] {
      (void)gcsetexhaustion(gcexhaustion::throwing);
      try {
        const gcstring s("x");
      } catch (const gcspaceerror& e) {
        seen.thrown = true;
        seen.store = e.which();
        seen.operation = e.operation();
      }
      seen.after = viewheap();
    });
    EXPECT_TRUE(seen.thrown);
    EXPECT_EQ(seen.store, gcspaceerror::store::arena);
    EXPECT_EQ(seen.operation, "gcstring(const char *)");
    EXPECT_EQ(seen.after.state.base, nullptr);
    EXPECT_EQ(seen.after.state.capacity, 0);
    EXPECT_EQ(seen.after.held, 0u);
    EXPECT_EQ(seen.after.stats.blocks_made, 0u);
  }
}

// Why: as with gcinit, an argument that does not fit 16 bits would be cut to its low bits, so
// the checked form ends the process instead, naming the function, the argument and its value.
TEST_F(threadsDeathTest, CheckedDefaultRefusesValuesThatDoNotFit) {
  const struct {
    const char* name;
    void (*set)();
    const char* message;
  } rows[] = {
      {"capacity 5000000000", [] { gcsetthreaddefault(5000000000LL, 1); },
       "Error:  gcsetthreaddefault capacity 5000000000 is out of range (0 to 4294967296)\n"},
      {"a negative capacity", [] { gcsetthreaddefault(-1, 1); },
       "Error:  gcsetthreaddefault capacity -1 is out of range (0 to 4294967296)\n"},
      {"release limit 40000", [] { gcsetthreaddefault(3000, 40000); },
       "Error:  gcsetthreaddefault release limit 40000 does not fit 16 bits (-32768 to 32767)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(row.set(), ::testing::ExitedWithCode(1), stderr_is(row.message));
  }
}

// ---------------------------------------------------------------------------------------------
// A thread's end.

namespace {

// The bytes the process's allocator has handed out and not taken back: AddressSanitizer's
// count when the program runs under it, since its allocator then takes the place of glibc's,
// else glibc's over every arena, chunks taken from an arena and those mapped on their own.
long long allocatedbytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr)
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long long>(info.uordblks) + static_cast<long long>(info.hblkhd);
}

}  // namespace

// Why: a thread whose strings have all died leaves nothing behind: its arena, its chunk of cells
// and their table are given back at its end. Ten thousand threads one after another, each with a
// heap of its own, every other one in debug mode, would hold well over a hundred megabytes if a
// heap were kept, and more than the slack if a few bytes of each were.
TEST_F(threads, AThreadWhoseStringsDiedGivesEverythingBack) {
  constexpr int count = 10'000;
  constexpr long long slack = 64LL * 1024;
  std::atomic<int> wrong{0};
  const long long before = allocatedbytes();
  for (int i = 0; i < count; ++i) {
    onthread([i, &wrong] {
      gcinit(1000, 3);
      gcsetdebug(i % 2 == 1);
      const gcstring a("left");
      gcstring b = a + gcstring(" and right");
      b += "!";
      { const gcstring dead("dead"); }
      if (b.view() != "left and right!" || gcheldcells() != 2) ++wrong;
    });
  }
  const long long after = allocatedbytes();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LT(after - before, slack) << "before " << before << " bytes, after " << after;
}

namespace {

// The strings a thread hands to the main thread, which outlive the thread; the main thread only
// reads them. At namespace scope, so that the leak checker finds them held at the exit.
gcstring* handed[2] = {};

// What a thread leaves behind as it ends.
struct ending {
  const char* name;
  bool debug;
  void (*hand)();                  // on the thread, with its heap set up
  std::vector<std::string> texts;  // what handed[] reads afterwards, in order
  std::string err;                 // all that standard error carries
};

std::string keptnote(const char* blocks) {
  return std::string("Note:  a thread ended while strings of its heap were alive (") + blocks +
         " held); its arena and cells are kept for them\n";
}

}  // namespace

// Why: a string that outlives the thread that made it must still read its text, so that
// thread's heap is kept instead of given back; in debug mode a note says so, counting the
// blocks still held (a copy shares its block), and the exit status is as it was. A thread whose
// strings have all died by then, a thread_local one among them, which dies before the heap's
// end is seen to, writes no note.
TEST_F(threadsDeathTest, AStringThatOutlivesItsThreadIsKept) {
  const ending rows[] = {
      {.name = "one string, debug mode",
       .debug = true,
       .hand = [] { handed[0] = new gcstring("handed over"); },
       .texts = {"handed over"},
       .err = keptnote("1 block")},
      {.name = "two strings",
       .debug = true,
       .hand =
           [] {
             { const gcstring dead("dead before the end"); }
             handed[0] = new gcstring("first");
             handed[1] = new gcstring("second");
           },
       .texts = {"first", "second"},
       .err = keptnote("2 blocks")},
      {.name = "two copies of one string",
       .debug = true,
       .hand =
           [] {
             handed[0] = new gcstring("shared");
             handed[1] = new gcstring(*handed[0]);
           },
       .texts = {"shared", "shared"},
       .err = keptnote("1 block")},
      {.name = "one string, debug mode off",
       .debug = false,
       .hand = [] { handed[0] = new gcstring("handed over"); },
       .texts = {"handed over"},
       .err = ""},
      {.name = "a thread_local string, debug mode",
       .debug = true,
       .hand =
           [] {
             thread_local const gcstring local("destroyed with the thread");
             if (local.view() != "destroyed with the thread") std::exit(4);
           },
       .texts = {},
       .err = ""},
  };
  for (const ending& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          onthread([&] {
            gcinit(1000, 100);
            gcsetdebug(row.debug);
            row.hand();
          });
          for (std::size_t i = 0; i < row.texts.size(); ++i)
            if (handed[i] == nullptr || handed[i]->view() != row.texts[i]) std::exit(2);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), stderr_is(row.err));
  }
}

// Why: the main thread's heap is never torn down, so exit handlers may still read its strings;
// it writes no note as the process ends, in debug mode with strings alive too.
TEST_F(threadsDeathTest, TheMainThreadWritesNoNoteAtExit) {
  EXPECT_EXIT(
      {
        gcsetdebug(true);
        handed[0] = new gcstring("alive at the exit");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("Note:")));
}
