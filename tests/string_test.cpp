// string_test.cpp - gcstring: counts and cells, heap calls per operation, concatenation across
// compactions, line extraction, insertion and the fatal paths.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "pfstreams.h"
#include "pfswitch.h"
#include "platform.h"
#include "testing.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

// What the object heap and the cell pool show at one moment.
struct heapmark {
  int used;
  int releases;
  long cells;
};

heapmark now() {
  return {gcstate().used, gcstate().release_count, static_cast<long>(gcheldcells())};
}

const std::string toosharederror = "Error:  More than 32767 strings share one block\n";

}  // namespace

class gcstringtest : public heaptest {
 protected:
  // A fresh arena whose first bytes are not zero, so a text that misses its NUL shows it: a
  // block of 'Z's is made and destroyed, and with a release limit of 0 that release removes it
  // and leaves its bytes behind `used`.
  static void dirtyarena() {
    reset(5000, 0);
    { const gcstring junk("ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"); }
  }
};

class gcstringDeathTest : public gcstringtest {};

// ---------------------------------------------------------------------------------------------
// Counts and cells.

// Each making constructor asks for the text plus its NUL, writes the NUL, and starts at count 1.
TEST_F(gcstringtest, MakingConstructorsSizeTheBlockAndCountOne) {
  const struct {
    const char* name;
    gcstring (*make)();
    const char* text;
    int blocksize;
  } rows[] = {
      {"gcstring()", [] { return gcstring(); }, "", 10},
      {"gcstring(\"\")", [] { return gcstring(""); }, "", 10},
      {"gcstring(\"\", \"\")", [] { return gcstring("", ""); }, "", 10},
      {"gcstring(\"EOS\")", [] { return gcstring("EOS"); }, "EOS", 12},
      {"gcstring(\"ab\", \"cd\")", [] { return gcstring("ab", "cd"); }, "abcd", 14},
      {"gcstring(\"abc\", \"\")", [] { return gcstring("abc", ""); }, "abc", 12},
      {"gcstring(\"\", \"abc\")", [] { return gcstring("", "abc"); }, "abc", 12},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dirtyarena();
    const heapmark before = now();
    const gcstring s = row.make();
    EXPECT_EQ(textof(s), row.text);
    EXPECT_EQ(countof(s), 1);
    EXPECT_EQ(gcsize(blockof(s)), row.blocksize);
    EXPECT_EQ(gcstate().used - before.used, row.blocksize);
    EXPECT_EQ(now().cells - before.cells, 1);
  }
}

// The longest text the driver's arena can hold fills it exactly.
TEST_F(gcstringtest, TextOf4991BytesFillsTheArenaExactly) {
  const std::string text(4991, 'x');
  const gcstring s(text.c_str());
  EXPECT_EQ(gcstate().used, 5000);
  EXPECT_EQ(textof(s), text);
}

// A copy is one more holder of the same cell, and its destruction is one release.
TEST_F(gcstringtest, CopySharesTheCellAndCountsOnce) {
  const gcstring s("shared");
  const gchandle* cell = s.cell();
  const heapmark before = now();
  {
    const gcstring copy(s);
    EXPECT_EQ(copy.cell(), cell);
    EXPECT_EQ(countof(s), 2);
    EXPECT_EQ(textof(copy), "shared");
    EXPECT_EQ(gcstate().release_count, before.releases);
  }
  EXPECT_EQ(s.cell(), cell);
  EXPECT_EQ(countof(s), 1);
  EXPECT_EQ(textof(s), "shared");
  EXPECT_EQ(gcstate().release_count - before.releases, 1);
  EXPECT_EQ(gcstate().used, before.used);
}

// The last holder's destruction kills the block but leaves it where it was until a compaction.
TEST_F(gcstringtest, DestroyingTheLastHolderLeavesADeadBlockInPlace) {
  std::optional<gcstring> s(std::in_place, "gone");
  const gcstring after("after");
  const unsigned char* block = blockof(*s);
  const auto place = offsetof_block(after);
  s.reset();
  EXPECT_EQ(gcrefcount(block), 0);
  EXPECT_EQ(gcsize(block), 14);
  EXPECT_EQ(offsetof_block(after), place);
  EXPECT_EQ(textof(after), "after");
}

// With a release limit of 0 the destruction's own release compacts, and it must already see
// the block as dead: the block goes and the one behind it slides down over it.
TEST_F(gcstringtest, DestructionThatCompactsRemovesItsOwnBlock) {
  reset(200, 0);
  const gcstring a("aa");
  std::optional<gcstring> b(std::in_place, "bb");
  const gcstring c("cc");
  ASSERT_EQ(offsetof_block(c), 24);
  b.reset();
  EXPECT_EQ(gcstate().used, 24);
  EXPECT_EQ(offsetof_block(a), 0);
  EXPECT_EQ(offsetof_block(c), 12);
  EXPECT_EQ(textof(c), "cc");
}

// The new holder is counted before the old one is dropped, so self-assignment keeps the cell.
TEST_F(gcstringtest, SelfAssignmentKeepsTextCellAndCount) {
  gcstring s("self");
  const gcstring& same = s;
  const gchandle* cell = s.cell();
  const heapmark before = now();
  {
    const gcstring returned = s.share(same);
    EXPECT_EQ(s.cell(), cell);
    EXPECT_EQ(returned.cell(), cell);
    EXPECT_EQ(countof(s), 2);
    EXPECT_EQ(now().cells, before.cells);
    EXPECT_EQ(gcstate().release_count, before.releases);
  }
  EXPECT_EQ(countof(s), 1);
  EXPECT_EQ(textof(s), "self");
  EXPECT_EQ(gcstate().release_count - before.releases, 1);
}

// Assigning between two holders of one block only adds the returned copy to the count.
TEST_F(gcstringtest, AssignmentBetweenSharingStringsChangesOnlyTheCount) {
  const gcstring s("one block");
  gcstring t(s);
  const heapmark before = now();
  {
    const gcstring returned = t.share(s);
    EXPECT_EQ(t.cell(), s.cell());
    EXPECT_EQ(countof(s), 3);
  }
  EXPECT_EQ(countof(s), 2);
  EXPECT_EQ(textof(t), "one block");
  EXPECT_EQ(now().cells, before.cells);
  EXPECT_EQ(gcstate().used, before.used);
}

// The sole holder lets its block die and gives the cell back; both strings then hold t's cell.
TEST_F(gcstringtest, AssigningToTheSoleHolderGivesItsOldCellBack) {
  gcstring s("old");
  const gcstring t("new");
  const unsigned char* oldblock = blockof(s);
  const heapmark before = now();
  {
    const gcstring returned = s.share(t);
    EXPECT_EQ(s.cell(), t.cell());
    EXPECT_EQ(countof(t), 3);
    EXPECT_EQ(gcrefcount(oldblock), 0);
    EXPECT_EQ(now().cells - before.cells, -1);
    EXPECT_EQ(gcstate().release_count, before.releases);
  }
  EXPECT_EQ(countof(t), 2);
  EXPECT_EQ(textof(s), "new");
}

// A text assigned to one holder of a shared block leaves the other holder its old text.
TEST_F(gcstringtest, AssigningATextToASharedHolderLeavesTheCopyAlone) {
  gcstring s("old");
  const gcstring copy(s);
  const gchandle* oldcell = s.cell();
  {
    const gcstring returned = (s = "new");
    EXPECT_NE(s.cell(), oldcell);
    EXPECT_EQ(returned.cell(), s.cell());
    EXPECT_EQ(countof(s), 2);
    EXPECT_EQ(textof(s), "new");
  }
  EXPECT_EQ(countof(s), 1);
  EXPECT_EQ(copy.cell(), oldcell);
  EXPECT_EQ(countof(copy), 1);
  EXPECT_EQ(textof(copy), "old");
}

// ---------------------------------------------------------------------------------------------
// A null text.
//
// A null pointer is no text: strlen or a byte compare would read address 0. Every operation that
// takes a `const char*` has an overload for std::nullptr_t that is deleted, so a literal nullptr
// is refused when the program is compiled, while a text, a literal or a string still goes to the
// overload that takes it.

namespace {

template <typename S>
concept equalstonull = requires(const S& s) {
  s == nullptr;
};
template <typename S>
concept nullequalsit = requires(const S& s) {
  nullptr == s;
};
template <typename S>
concept differsfromnull = requires(const S& s) {
  s != nullptr;
};
template <typename S>
concept orderedagainstnull = requires(const S& s) {
  s <=> nullptr;
};
template <typename S>
concept lessthannull = requires(const S& s) {
  s < nullptr;
};
template <typename S>
concept comparedwithnull = requires(const S& s) {
  s.compare(nullptr);
};

template <typename S>
concept takestexts = requires(const S& s, S& target, const char* text) {
  S(text);
  S(text, text);
  S("literal");
  target = text;
  s == text;
  text == s;
  s != text;
  s <=> text;
  s < text;
  s.compare(text);
  s.compare(s);
};

static_assert(!std::is_constructible_v<gcstring, std::nullptr_t>);
static_assert(!std::is_convertible_v<std::nullptr_t, gcstring>);
static_assert(!std::is_constructible_v<gcstring, std::nullptr_t, const char*>);
static_assert(!std::is_constructible_v<gcstring, const char*, std::nullptr_t>);
static_assert(!std::is_constructible_v<gcstring, std::nullptr_t, std::nullptr_t>);
static_assert(!std::is_assignable_v<gcstring&, std::nullptr_t>);
static_assert(!equalstonull<gcstring>);
static_assert(!nullequalsit<gcstring>);
static_assert(!differsfromnull<gcstring>);
static_assert(!orderedagainstnull<gcstring>);
static_assert(!lessthannull<gcstring>);
static_assert(!comparedwithnull<gcstring>);

static_assert(std::is_constructible_v<gcstring, const char*>);
static_assert(std::is_convertible_v<const char*, gcstring>);
static_assert(std::is_convertible_v<const char (&)[4], gcstring>);
static_assert(std::is_constructible_v<gcstring, const char*, const char*>);
static_assert(std::is_assignable_v<gcstring&, const char*>);
static_assert(takestexts<gcstring>);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Heap calls per operation.

// Each operation makes, releases and hands out exactly what its contract says; the release
// limit here is far away, so `used` grows by each block and nothing compacts. In debug mode an
// allocation first removes every dead block, and none is left once the probe is made, so there
// `used` grows by the new block less the block the operation let go of before making it.
TEST_F(gcstringtest, EachOperationCallsTheHeapAsOften) {
  struct probe {
    gcstring a{"ab"};
    gcstring b{"cd"};
    std::optional<gcstring> shared{std::in_place, a};   // a second holder of a's block
    std::optional<gcstring> sole{std::in_place, "xy"};  // the only holder of its block
    std::optional<heapmark> after;
    std::string check;  // the heap checker's verdict at the same moment
    void take() {
      after = now();
      check = gccheck();
    }
  };
  const struct {
    const char* name;
    void (*op)(probe&);
    int used;
    int releases;
    long cells;
    int letgo = 0;  // the block that died before the operation made its own
  } rows[] = {
      {.name = "gcstring()",
       .op =
           [](probe& p) {
             const gcstring r;
             p.take();
           },
       .used = 10,
       .releases = 0,
       .cells = 1},
      {.name = "gcstring(text)",
       .op =
           [](probe& p) {
             const gcstring r("EOS");
             p.take();
           },
       .used = 12,
       .releases = 0,
       .cells = 1},
      {.name = "gcstring(text, text)",
       .op =
           [](probe& p) {
             const gcstring r("ab", "cd");
             p.take();
           },
       .used = 14,
       .releases = 0,
       .cells = 1},
      {.name = "copy construction",
       .op =
           [](probe& p) {
             const gcstring r(p.a);
             p.take();
           },
       .used = 0,
       .releases = 0,
       .cells = 0},
      {.name = "destroying a shared holder",
       .op =
           [](probe& p) {
             p.shared.reset();
             p.take();
           },
       .used = 0,
       .releases = 1,
       .cells = 0},
      {.name = "destroying the last holder",
       .op =
           [](probe& p) {
             p.sole.reset();
             p.take();
           },
       .used = 0,
       .releases = 1,
       .cells = -1},
      {.name = "sharing a string's block with the sole holder",
       .op =
           [](probe& p) {
             const gcstring r = p.sole->share(p.a);
             p.take();
           },
       .used = 0,
       .releases = 0,
       .cells = -1},
      {.name = "sharing a string's block with a holder of the same block",
       .op =
           [](probe& p) {
             const gcstring r = p.shared->share(p.a);
             p.take();
           },
       .used = 0,
       .releases = 0,
       .cells = 0},
      {.name = "assigning a string to the sole holder",
       .op =
           [](probe& p) {
             *p.sole = p.a;
             p.take();
           },
       .used = 0,
       .releases = 1,
       .cells = -1},
      {.name = "assigning a string to a holder of the same block",
       .op =
           [](probe& p) {
             *p.shared = p.a;
             p.take();
           },
       .used = 0,
       .releases = 1,
       .cells = 0},
      {.name = "moving a string into the sole holder",
       .op =
           [](probe& p) {
             *p.sole = std::move(p.b);
             p.take();
           },
       .used = 0,
       .releases = 1,
       .cells = -1},
      {.name = "assigning a text to the sole holder",
       .op =
           [](probe& p) {
             *p.sole = "xyz";
             p.take();
           },
       .used = 12,
       .releases = 1,
       .cells = 0,
       .letgo = 12},
      {.name = "assigning a text to a shared holder",
       .op =
           [](probe& p) {
             p.a = "xyz";
             p.take();
           },
       .used = 12,
       .releases = 1,
       .cells = 1},
      {.name = "clear() of the sole holder",
       .op =
           [](probe& p) {
             p.sole->clear();
             p.take();
           },
       .used = 10,
       .releases = 1,
       .cells = 0,
       .letgo = 12},
      {.name = "operator+",
       .op =
           [](probe& p) {
             const gcstring r = p.a + p.b;
             p.take();
           },
       .used = 14,
       .releases = 1,
       .cells = 1},
      // A text literal becomes a string first, as it always has: its block, then the join's,
      // then the release of the join and the one of the temporary.
      {.name = "string + text literal",
       .op =
           [](probe& p) {
             const gcstring r = p.a + "cd";
             p.take();
           },
       .used = 26,
       .releases = 2,
       .cells = 1},
      {.name = "text literal + string",
       .op =
           [](probe& p) {
             const gcstring r = "cd" + p.a;
             p.take();
           },
       .used = 26,
       .releases = 2,
       .cells = 1},
      {.name = "operator+ of a string with itself",
       .op =
           [](probe& p) {
             const gcstring r = p.a + p.a;
             p.take();
           },
       .used = 14,
       .releases = 1,
       .cells = 1},
      {.name = "+= of a string to the sole holder",
       .op =
           [](probe& p) {
             *p.sole += p.b;
             p.take();
           },
       .used = 14,
       .releases = 1,
       .cells = 0},
      {.name = "+= of a string to a shared holder",
       .op =
           [](probe& p) {
             *p.shared += p.b;
             p.take();
           },
       .used = 14,
       .releases = 1,
       .cells = 1},
      {.name = "+= of a text",
       .op =
           [](probe& p) {
             *p.sole += "cd";
             p.take();
           },
       .used = 14,
       .releases = 1,
       .cells = 0},
      {.name = "+= of a string_view",
       .op =
           [](probe& p) {
             *p.sole += std::string_view("cd");
             p.take();
           },
       .used = 14,
       .releases = 1,
       .cells = 0},
      {.name = "+= of a char",
       .op =
           [](probe& p) {
             *p.sole += 'c';
             p.take();
           },
       .used = 12,
       .releases = 1,
       .cells = 0},
      {.name = "string + string_view",
       .op =
           [](probe& p) {
             const gcstring r = p.a + std::string_view("cd");
             p.take();
           },
       .used = 14,
       .releases = 0,
       .cells = 1},
      {.name = "string_view + string",
       .op =
           [](probe& p) {
             const gcstring r = std::string_view("cd") + p.a;
             p.take();
           },
       .used = 14,
       .releases = 0,
       .cells = 1},
      {.name = "string + char",
       .op =
           [](probe& p) {
             const gcstring r = p.a + 'c';
             p.take();
           },
       .used = 12,
       .releases = 0,
       .cells = 1},
      {.name = "gcconcat of four kinds of piece",
       .op =
           [](probe& p) {
             const gcstring r = gcconcat(p.a, "c", 'd', std::string_view("e"));
             p.take();
           },
       .used = 14,
       .releases = 0,
       .cells = 1},
      {.name = "getline",
       .op =
           [](probe& p) {
             std::istringstream in("line\n");
             getline(in, *p.sole);
             p.take();
           },
       .used = 14,
       .releases = 1,
       .cells = 0,
       .letgo = 12},
      {.name = "operator>>",
       .op =
           [](probe& p) {
             std::istringstream in("line\n");
             in >> *p.sole;
             p.take();
           },
       .used = 14,
       .releases = 1,
       .cells = 0,
       .letgo = 12},
      {.name = "operator<<",
       .op =
           [](probe& p) {
             std::ostringstream out;
             out << p.a;
             p.take();
           },
       .used = 0,
       .releases = 0,
       .cells = 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    probe p;
    const heapmark before = now();
    row.op(p);
    ASSERT_TRUE(p.after.has_value());
    EXPECT_EQ(p.after->used - before.used, row.used - (indebugmode() ? row.letgo : 0));
    EXPECT_EQ(p.after->releases - before.releases, row.releases);
    EXPECT_EQ(p.after->cells - before.cells, row.cells);
    EXPECT_EQ(p.check, "");
  }
}

// ---------------------------------------------------------------------------------------------
// Concatenation.

// The result holds a block of its own with count 1, and the operands stay as they were.
TEST_F(gcstringtest, ConcatenationJoinsTextsAndLeavesTheOperands) {
  const struct {
    const char* left;
    const char* right;
    const char* joined;
  } rows[] = {
      {"ab", "cd", "abcd"},
      {"", "cd", "cd"},
      {"ab", "", "ab"},
      {"", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.left + "+"s + row.right);
    const gcstring left(row.left);
    const gcstring right(row.right);
    const gcstring joined = left + right;
    EXPECT_EQ(textof(joined), row.joined);
    EXPECT_EQ(countof(joined), 1);
    EXPECT_NE(joined.cell(), left.cell());
    EXPECT_NE(joined.cell(), right.cell());
    EXPECT_EQ(textof(left), row.left);
    EXPECT_EQ(textof(right), row.right);
    EXPECT_EQ(countof(left), 1);
    EXPECT_EQ(countof(right), 1);
  }
}

// Every pair of short lengths, odd and even, joins to the two texts, whole and in order, with
// its terminator.
TEST_F(gcstringtest, ConcatenationJoinsEveryPairOfLengthsAroundTheShortTexts) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  for (const std::size_t n1 : {0, 1, 2, 3, 4, 5, 6, 8, 17, 46}) {
    for (const std::size_t n2 : {0, 1, 2, 3, 4, 5, 6, 8, 17, 46}) {
      const std::string l = letters.substr(0, n1);
      const std::string r = letters.substr(letters.size() - n2);
      SCOPED_TRACE(testing::Message() << l << "+" << r);
      const gcstring left(l.c_str());
      const gcstring right(r.c_str());
      const gcstring joined = left + right;
      EXPECT_EQ(textof(joined), l + r);
    }
  }
}

// Why: a text's length is read from its block's size, as the size less the header and the NUL,
// less one more when the byte before the block's last is the NUL: so an even length has a spare
// byte after its NUL and an odd one has none. Whatever the spare byte holds (a NUL, a letter,
// debug mode's fill), every operation that uses the length (character access, insertion, a
// line's insertion, concatenation, the hash) sees exactly the text up to its NUL, for lengths
// on both sides of every parity and the longest texts the extraction and the arena allow.
TEST_F(gcstringtest, EveryOperationTakesTheLengthFromTheBlockWhateverTheSpareByteHolds) {
  std::string letters;
  for (int i = 0; i < 4991; ++i) letters += static_cast<char>('a' + i % 26);
  for (const std::size_t n : {0, 1, 2, 3, 4, 7, 8, 15, 16, 17, 253, 254, 255, 256, 4990, 4991}) {
    for (const int spare : {-1, 0, int{'x'}, 0xFF}) {
      SCOPED_TRACE(testing::Message() << "length " << n << ", spare byte " << spare);
      const std::string text = letters.substr(0, n);
      std::optional<gcstring> s(std::in_place, text.c_str());
      unsigned char* block = s->cell()->object;
      const std::size_t size = gcsize(block);
      ASSERT_EQ(size, (n + 10) & ~std::size_t{1});
      ASSERT_EQ(size - gcheadersize - n, n % 2 == 0 ? 2u : 1u) << "the NUL and the spare byte";
      if (spare >= 0 && n % 2 == 0) block[size - 1] = static_cast<unsigned char>(spare);
      EXPECT_EQ(textof(*s), text);
      EXPECT_EQ((*s)[static_cast<std::uint16_t>(n)], 0);
      EXPECT_EQ((*s)[static_cast<std::uint16_t>(n + 1)], 0);
      if (n > 0) {
        EXPECT_EQ((*s)[static_cast<std::uint16_t>(n - 1)], text.back());
      }
      std::ostringstream line;
      writeline(line, *s);
      EXPECT_EQ(line.str(), text + "\n");
      EXPECT_EQ(std::hash<gcstring>{}(*s), std::hash<std::string_view>{}(text));
      if (n < 4990) {  // the longest two fill the arena alone
        const gcstring joined = *s + gcstring();
        EXPECT_EQ(textof(joined), text);
        EXPECT_EQ(gcsize(blockof(joined)), size) << "the join asked for the length and its NUL";
      }
      s.reset();
      (void)gccompact();
    }
  }
}

// Both operands are one string: its text twice, and its count back to 1.
TEST_F(gcstringtest, ConcatenationOfAStringWithItselfRepeatsIt) {
  const gcstring s("ab");
  const gcstring twice = s + s;
  EXPECT_EQ(textof(twice), "abab");
  EXPECT_EQ(countof(s), 1);
  EXPECT_EQ(textof(s), "ab");
}

// The join's allocation compacts and moves both operands, so their texts must be taken through
// their cells after it, not before.
TEST_F(gcstringtest, ConcatenationThatCompactsStillJoinsBothTexts) {
  reset(60, 12000);
  std::optional<gcstring> dead(std::in_place, "0123456789");  // 20 bytes at 0
  const gcstring left("abc");                                 // 12 bytes at 20
  const gcstring right("defg");                               // 14 bytes at 32, used 46
  dead.reset();
  ASSERT_EQ(offsetof_block(left), 20);
  ASSERT_EQ(offsetof_block(right), 32);
  const gcstring joined = left + right;  // 16 more bytes do not fit until the dead block goes
  EXPECT_EQ(offsetof_block(left), 0);
  EXPECT_EQ(offsetof_block(right), 12);
  EXPECT_EQ(textof(joined), "abcdefg");
  EXPECT_EQ(textof(left), "abc");
  EXPECT_EQ(textof(right), "defg");
}

// Every holder reaches the block through the one cell, so one rewrite after a move serves all.
TEST_F(gcstringtest, SharedBlockShowsItsTextToEveryHolderAfterItMoves) {
  reset(200, 0);  // every release compacts
  std::optional<gcstring> dead(std::in_place, "dead text");
  const gcstring s("shared");
  const gcstring copies[] = {s, s, s};
  ASSERT_GT(offsetof_block(s), 0);
  dead.reset();
  EXPECT_EQ(offsetof_block(s), 0);
  EXPECT_EQ(countof(s), 4);
  for (const gcstring& copy : copies) {
    EXPECT_EQ(copy.cell(), s.cell());
    EXPECT_EQ(textof(copy), "shared");
  }
}

// ---------------------------------------------------------------------------------------------
// Texts that lie in the arena.

// A string's text where it lies now, as a caller that keeps the address would take it.
const char* arenatext(const gcstring& s) { return reinterpret_cast<const char*>(blockof(s) + 8); }

// Why: the allocation that makes the new block may compact and move the source text, or
// remove it with a dead block, as when a string is assigned its own text and is its sole
// holder; the text must still arrive whole. Each case runs in an arena that has to compact
// for the new block, with a dead block in front of the sources so that they move; the suite's
// run in debug mode also has every freed byte overwritten. Taking such a text costs one request
// of the general-purpose heap before the cell's, given back at once.
TEST_F(gcstringtest, TextsInTheArenaArriveWholeWhateverTheAllocationMoves) {
  const struct {
    const char* name;
    gcstring (*make)(gcstring& a, gcstring& b);
    const char* text;
  } rows[] = {
      {.name = "a sole holder assigned its own text",
       .make = [](gcstring& a, gcstring&) { return a = arenatext(a); },
       .text = "alpha"},
      {.name = "a sole holder assigned the tail of its own text",
       .make = [](gcstring& a, gcstring&) { return a = arenatext(a) + 2; },
       .text = "pha"},
      {.name = "a shared holder assigned its own text",
       .make =
           [](gcstring& a, gcstring&) {
             const gcstring copy(a);
             gcstring result = (a = arenatext(a));
             EXPECT_EQ(textof(copy), "alpha");
             return result;
           },
       .text = "alpha"},
      {.name = "a string assigned another's text",
       .make = [](gcstring& a, gcstring& b) { return a = arenatext(b); },
       .text = "bravo"},
      {.name = "construction from a string's text",
       .make = [](gcstring&, gcstring& b) { return gcstring(arenatext(b)); },
       .text = "bravo"},
      {.name = "construction from two strings' texts",
       .make = [](gcstring& a, gcstring& b) { return gcstring(arenatext(a), arenatext(b)); },
       .text = "alphabravo"},
      {.name = "construction from a string's text twice",
       .make = [](gcstring& a, gcstring&) { return gcstring(arenatext(a), arenatext(a)); },
       .text = "alphaalpha"},
      {.name = "an arena text first, one from outside second",
       .make = [](gcstring&, gcstring& b) { return gcstring(arenatext(b), "!"); },
       .text = "bravo!"},
      {.name = "one from outside first, an arena text second",
       .make = [](gcstring& a, gcstring&) { return gcstring("<", arenatext(a)); },
       .text = "<alpha"},
      {.name = "+= of a sole holder's own text",
       .make = [](gcstring& a, gcstring&) { return a += std::string_view(arenatext(a)); },
       .text = "alphaalpha"},
      {.name = "+= of the tail of another string's text",
       .make = [](gcstring& a, gcstring& b) { return a += arenatext(b) + 2; },
       .text = "alphaavo"},
      {.name = "+ of a string and a view of its own tail",
       .make = [](gcstring& a, gcstring&) { return a + std::string_view(arenatext(a) + 3); },
       .text = "alphaha"},
      {.name = "gcconcat of two strings' texts",
       .make =
           [](gcstring& a, gcstring& b) {
             return gcconcat(std::string_view(arenatext(a)), '-', arenatext(b));
           },
       .text = "alpha-bravo"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A dead block of 30 bytes at 0, a and b behind it, and a filler that fills the rest. The
    // front block dies last, so that no allocation in debug mode has removed it yet.
    reset(100, 12000);
    std::optional<gcstring> front(std::in_place, "jjjjjjjjjjjjjjjjjjjj");
    gcstring a("alpha");
    gcstring b("bravo");
    const gcstring filler(std::string(33, 'f').c_str());
    front.reset();
    ASSERT_EQ(gcstate().used, 100);
    const std::uint64_t requests = pf::heaprequests();
    const std::uint64_t allocs = gcalloccalls();
    const std::uint64_t obtained = pf::heapobtained();
    {
      const gcstring made = row.make(a, b);
      EXPECT_EQ(textof(made), row.text);
      EXPECT_EQ(gcsize(blockof(made)), gcsizefor(std::strlen(row.text) + 1));
      EXPECT_EQ(gccheck(), "");
    }
    EXPECT_EQ(textof(filler), std::string(33, 'f'));
    EXPECT_EQ(pf::heaprequests() - requests, 2u) << "the copy and the cell";
    EXPECT_EQ(gcalloccalls() - allocs, 1u);
    EXPECT_EQ(pf::heapobtained(), obtained) << "the copy was not given back";
  }
}

// Why: a text taken from the arena is counted no further than the arena's end, so bytes that
// run to the end with no NUL among them (here a block whose NUL was overwritten) make a text of
// exactly those bytes, and nothing past the arena is read.
TEST_F(gcstringtest, AnArenaTextWithoutANulEndsAtTheArenasEnd) {
  reset(130, 12000);
  std::optional<gcstring> front(std::in_place, std::string(21, 'j').c_str());  // 30 bytes at 0
  const gcstring a(std::string(91, 'q').c_str());  // 100 bytes at 30, to the arena's end
  ASSERT_EQ(gcstate().used, gcstate().capacity);
  front.reset();
  unsigned char* last = a.cell()->object + gcsize(blockof(a)) - 1;
  ASSERT_EQ(*last, '\0');
  *last = 'Z';
  const gcstring made(arenatext(a) + 86);  // the allocation compacts, and `a` moves to 0
  EXPECT_EQ(textof(made), "qqqqqZ");
  a.cell()->object[gcsize(blockof(a)) - 1] = '\0';  // the NUL back, for the fixture's check
}

// Why: the copy of an arena text is a request of the general-purpose heap like a cell's, the
// first the construction makes, so its refusal is the same out-of-heap error and no crash.
TEST_F(gcstringDeathTest, RefusedCopyOfAnArenaTextIsOutOfHeapSpace) {
  const gcstring a("alpha");
  EXPECT_EXIT(
      {
        pf::heapfailat(1);
        const gcstring made(arenatext(a));
      },
      ::testing::ExitedWithCode(1), stderr_is(outofheaperror));
}

// ---------------------------------------------------------------------------------------------
// Extraction.

namespace {

struct line {
  std::string text;
  bool eof;  // end of file set after this extraction; otherwise the stream is still good
};

// Extracts the lines in order, then once more past the end: that last one reads nothing, keeps
// the end of file and still assigns the empty text through one new block and one release. In
// debug mode that block's allocation first removes every dead block, which is only the one the
// assignment let go of, and the compaction starts the release count again.
void expectlines(std::istream& in, const std::vector<line>& lines) {
  gcstring target;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("extraction " + std::to_string(i + 1));
    in >> target;
    EXPECT_EQ(textof(target), lines[i].text);
    if (lines[i].eof) {
      EXPECT_TRUE(in.eof());
      EXPECT_FALSE(in.bad());
    } else {
      EXPECT_TRUE(in.good());
    }
  }
  SCOPED_TRACE("extraction past the end");
  const heapmark before = now();
  const int letgo = gcsize(blockof(target));
  in >> target;
  EXPECT_EQ(textof(target), "");
  EXPECT_TRUE(in.eof());
  EXPECT_FALSE(in.bad());
  if (heaptest::indebugmode()) {
    EXPECT_EQ(gcstate().used - before.used, 10 - letgo);
    EXPECT_EQ(gcstate().release_count, 1);
  } else {
    EXPECT_EQ(gcstate().used - before.used, 10);
    EXPECT_EQ(gcstate().release_count - before.releases, 1);
  }
  EXPECT_EQ(now().cells, before.cells);
}

// Input bytes and the lines successive extractions give.
struct linecase {
  const char* name;
  std::string input;
  std::vector<line> lines;
};

}  // namespace

// Leading whitespace and blank lines go, a line is cut at 254 characters, the newline is the
// only end of a line, and what the stream delivers is taken as it comes.
TEST_F(gcstringtest, ExtractionReadsOneLineAtATime) {
  const linecase rows[] = {
      {.name = "leading blanks dropped, trailing kept",
       .input = "   hello world   \nnext\n",
       .lines = {{"hello world   ", false}, {"next", true}}},
      {.name = "blank and whitespace-only lines skipped",
       .input = "first\n\n   \n\t \n\nsecond\n",
       .lines = {{"first", false}, {"second", true}}},
      {.name = "only whitespace after the last line",
       .input = "last\n \n\t\n",
       .lines = {{"last", true}}},
      {.name = "last line without a newline",
       .input = "a\nb",
       .lines = {{"a", false}, {"b", true}}},
      {.name = "254 characters whole",
       .input = std::string(254, 'a') + "\nnext\n",
       .lines = {{std::string(254, 'a'), false}, {"next", true}}},
      {.name = "255 characters split",
       .input = std::string(255, 'b') + "\nnext\n",
       .lines = {{std::string(254, 'b'), false}, {"b", false}, {"next", true}}},
      {.name = "255th character a blank",
       .input = std::string(254, 'c') + " \nnext\n",
       .lines = {{std::string(254, 'c'), false}, {"next", true}}},
      {.name = "300 characters",
       .input = std::string(300, 'd') + "\n",
       .lines = {{std::string(254, 'd'), false}, {std::string(46, 'd'), true}}},
      {.name = "NUL inside a line",
       .input = "ab\0cd\nnext\n"s,
       .lines = {{"ab", false}, {"next", true}}},
      {.name = "CR before the newline kept",
       .input = "abc\r\nnext\r\n",
       .lines = {{"abc\r", false}, {"next\r", true}}},
      {.name = "CR at the start of a line skipped",
       .input = "\rabc\n\r\r next\n",
       .lines = {{"abc", false}, {"next", true}}},
      {.name = "whitespace only", .input = " \t\n \r\n", .lines = {}},
      {.name = "empty input", .input = "", .lines = {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::istringstream in(row.input);
    expectlines(in, row.lines);
  }
}

// The program reads through the text-mode file stream, which drops every CR and stops at 0x1A.
TEST_F(gcstringtest, ExtractionFromATextFile) {
  const linecase rows[] = {
      {.name = "CRLF lines", .input = "abc\r\nnext\r\n", .lines = {{"abc", false}, {"next", true}}},
      {.name = "blanks, blank CRLF lines and a last line without newline",
       .input = "   hello world   \r\n\r\n  \r\nsecond",
       .lines = {{"hello world   ", false}, {"second", true}}},
      {.name = "300 characters with CRLF",
       .input = std::string(300, 'e') + "\r\n",
       .lines = {{std::string(254, 'e'), false}, {std::string(46, 'e'), true}}},
      {.name = "CR inside a line dropped", .input = "a\rb\r\n", .lines = {{"ab", true}}},
      {.name = "0x1A ends the input",
       .input = "abc\n\x1A"
                "rest\n",
       .lines = {{"abc", true}}},
      {.name = "empty file", .input = "", .lines = {}},
  };
  const std::string path =
      ::testing::TempDir() + "gcstring_lines_" + std::to_string(::getpid()) + ".txt";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file << row.input;
      ASSERT_TRUE(file.good());
    }
    {
      pf::textfile in(path.c_str());
      ASSERT_EQ(in.rdstate(), std::ios_base::goodbit);
      expectlines(in, row.lines);
    }
    std::remove(path.c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Insertion.

// The text goes out as a const char* would: width, fill and adjustment apply, the width is used
// up by that one insertion, and nothing else is written.
TEST_F(gcstringtest, InsertionFormatsLikeAText) {
  const struct {
    const char* name;
    const char* text;
    void (*format)(std::ostream&);
    const char* written;
  } rows[] = {
      {"plain", "hello", [](std::ostream&) {}, "hello|"},
      {"empty, no width", "", [](std::ostream&) {}, "|"},
      {"width pads on the left by default", "abc", [](std::ostream& o) { o << std::setw(5); },
       "  abc|"},
      {"left adjustment pads on the right", "abc",
       [](std::ostream& o) { o << std::left << std::setw(5); }, "abc  |"},
      {"fill character", "abc", [](std::ostream& o) { o << std::setfill('*') << std::setw(6); },
       "***abc|"},
      {"empty with a width writes only fill", "",
       [](std::ostream& o) { o << std::setfill('.') << std::setw(3); }, "...|"},
      {"width narrower than the text", "abcdef", [](std::ostream& o) { o << std::setw(3); },
       "abcdef|"},
  };
  const gcstring bar("|");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const gcstring s(row.text);
    std::ostringstream out;
    row.format(out);
    out << s << bar;  // `bar` shows that the width did not outlive the first insertion
    EXPECT_EQ(out.str(), row.written);
    EXPECT_EQ(out.width(), 0);
    EXPECT_EQ(countof(s), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Fatal paths.

// Each making operation names itself when the arena is full of live blocks; when the cell
// cannot be had it is the heap message, also when the arena is full as well, since the cell is
// asked for first.
TEST_F(gcstringDeathTest, MakingOperationsReportWhatRanOut) {
  const struct {
    const char* name;
    void (*op)(gcstring& a, gcstring& b);
    const char* operation;
  } rows[] = {
      {.name = "default construction",
       .op = [](gcstring&, gcstring&) { const gcstring s; },
       .operation = " gcstring()"},
      {.name = "construction from a text",
       .op = [](gcstring&, gcstring&) { const gcstring s("z"); },
       .operation = " gcstring(const char *)"},
      {.name = "construction from two texts",
       .op = [](gcstring&, gcstring&) { const gcstring s("z", "w"); },
       .operation = " gcstring(const char*,const char*)"},
      {.name = "concatenation",
       .op = [](gcstring& a, gcstring& b) { const gcstring s = a + b; },
       .operation = " gcstring(const char*,const char*)"},
      {.name = "assignment from a text",
       .op = [](gcstring& a, gcstring&) { a = "z"; },
       .operation = " operator=gcstring&"},
      {.name = "extraction",
       .op =
           [](gcstring& a, gcstring&) {
             std::istringstream in("z\n");
             in >> a;
           },
       .operation = " operator=gcstring&"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset(20, 12000);
    {
      // Two 10-byte blocks fill the arena; c keeps a's block alive when a is assigned to.
      gcstring a("x");
      gcstring b("y");
      const gcstring c(a);
      ASSERT_EQ(gcstate().used, 20);
      EXPECT_EXIT(row.op(a, b), ::testing::ExitedWithCode(1),
                  stderr_is(outofspaceerror + row.operation));
      EXPECT_EXIT(
          {
            pf::heapfailat(1);
            row.op(a, b);
          },
          ::testing::ExitedWithCode(1), stderr_is(outofheaperror));
    }
    reset(5000, 12000);
    {
      gcstring a("x");
      gcstring b("y");
      EXPECT_EXIT(
          {
            pf::heapfailat(1);
            row.op(a, b);
          },
          ::testing::ExitedWithCode(1), stderr_is(outofheaperror));
    }
  }
}

// A length is never cut to 16 bits: a text whose request would wrap into a small one still
// fails as too large for the arena.
TEST_F(gcstringDeathTest, TextTooLongForTheArenaReportsOutOfSpace) {
  const struct {
    const char* name;
    void (*op)(const char* text);
    std::size_t length;
    const char* operation;
  } rows[] = {
      {.name = "one byte past the arena",
       .op = [](const char* t) { const gcstring s(t); },
       .length = 4992,
       .operation = " gcstring(const char *)"},
      {.name = "request 65536",
       .op = [](const char* t) { const gcstring s(t); },
       .length = 65535,
       .operation = " gcstring(const char *)"},
      {.name = "70000 bytes",
       .op = [](const char* t) { const gcstring s(t); },
       .length = 70000,
       .operation = " gcstring(const char *)"},
      {.name = "two texts, request 65537",
       .op = [](const char* t) { const gcstring s(t, t); },
       .length = 32768,
       .operation = " gcstring(const char*,const char*)"},
      {.name = "70000 bytes assigned",
       .op =
           [](const char* t) {
             gcstring s;
             s = t;
           },
       .length = 70000,
       .operation = " operator=gcstring&"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text(row.length, 'L');
    EXPECT_EXIT(row.op(text.c_str()), ::testing::ExitedWithCode(1),
                stderr_is(outofspaceerror + row.operation));
  }
}

// A destruction that takes a count below 0 means a string was destroyed once too often.
TEST_F(gcstringDeathTest, DestroyingAStringWhoseCountIsZeroIsADeallocateError) {
  EXPECT_EXIT(
      {
        std::optional<gcstring> s(std::in_place, "x");
        gcsetrefcount(s->cell()->object, 0);
        s.reset();
      },
      ::testing::ExitedWithCode(1), stderr_is("deallocate error\n"));
}

// The count is 16 bits: 32767 holders are fine, a 32768th by copy or by assignment is fatal.
TEST_F(gcstringDeathTest, MoreThan32767HoldersOfOneBlockEndTheProcess) {
  const gcstring s("x");
  std::vector<gcstring> holders;
  holders.reserve(32766);
  for (int i = 0; i < 32766; ++i) holders.push_back(s);
  ASSERT_EQ(countof(s), 32767);
  EXPECT_EQ(textof(holders.back()), "x");

  const struct {
    const char* name;
    void (*op)(const gcstring& full, gcstring& other);
  } rows[] = {
      {"copy construction", [](const gcstring& full, gcstring&) { const gcstring extra(full); }},
      {"assignment", [](const gcstring& full, gcstring& other) { other = full; }},
  };
  gcstring other("y");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(row.op(s, other), ::testing::ExitedWithCode(1), stderr_is(toosharederror));
  }
  EXPECT_EQ(countof(s), 32767);
}

// An assignment counts its source's new holder and the holder it returns. Just below the limit
// both fit or the second is fatal, and an assignment within one block lowers the count in
// between, so it fits where an assignment from another block does not.
TEST_F(gcstringDeathTest, AssignmentsJustBelowTheHolderLimit) {
  enum class kind { fromanother, toitself, withinoneblock };
  const struct {
    const char* name;
    int count;  // the source block's count before the assignment
    kind op;
    bool fatal;
    int after;  // the count once the returned holder is gone
  } rows[] = {
      {"from another block at 32765", 32765, kind::fromanother, false, 32766},
      {"to itself at 32765", 32765, kind::toitself, false, 32765},
      {"within one block at 32765", 32765, kind::withinoneblock, false, 32765},
      {"from another block at 32766", 32766, kind::fromanother, true, 0},
      {"to itself at 32766", 32766, kind::toitself, false, 32766},
      {"within one block at 32766", 32766, kind::withinoneblock, false, 32766},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const gcstring s("x");
    std::vector<gcstring> holders;
    holders.reserve(static_cast<std::size_t>(row.count));
    for (int i = 1; i < row.count; ++i) holders.push_back(s);
    ASSERT_EQ(countof(s), row.count);
    gcstring other("y");
    const auto assign = [&] {
      switch (row.op) {
        case kind::fromanother:
          other = s;
          break;
        case kind::toitself:
          holders.back() = holders.back();
          break;
        case kind::withinoneblock:
          holders.front() = holders.back();
          break;
      }
    };
    if (row.fatal) {
      EXPECT_EXIT(assign(), ::testing::ExitedWithCode(1), stderr_is(toosharederror));
    } else {
      assign();
      EXPECT_EQ(countof(s), row.after);
      EXPECT_EQ(textof(holders.front()), "x");
    }
  }
}
