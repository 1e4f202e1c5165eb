// interop_test.cpp - gcstring as a C++ programmer uses it beside std::string and
// std::string_view: sizes and views, searches, comparisons on either side, lookups that make
// no string, making strings from views, substr, swap, the standard algorithms, the reading
// loop, and exhaustion under the throwing policy.
#include <algorithm>
#include <concepts>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <ranges>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "linemodel.h"
#include "pfstreams.h"
#include "pfswitch.h"
#include "testing.h"

using namespace testing_support;
using namespace std::string_literals;
using namespace std::string_view_literals;

// What the language sees in the class, checked where a change would break a user's program.
static_assert(std::equality_comparable_with<gcstring, const char*>);
static_assert(std::totally_ordered_with<gcstring, const char*>);
static_assert(std::totally_ordered<gcstring>);
static_assert(std::is_nothrow_swappable_v<gcstring>);
static_assert(std::ranges::contiguous_range<const gcstring>);
// A string_view or a std::string makes a block, so it does not turn into a gcstring unasked.
static_assert(!std::is_convertible_v<std::string_view, gcstring>);
static_assert(!std::is_convertible_v<std::string, gcstring>);
static_assert(std::is_constructible_v<gcstring, std::string>);
// Assignment returns the string itself and a move steals, so the algorithms that need
// std::movable or std::regular, std::ranges::sort among them, take it.
static_assert(std::copyable<gcstring> && std::movable<gcstring> && std::regular<gcstring>);
static_assert(std::is_nothrow_move_constructible_v<gcstring>);
static_assert(std::is_nothrow_move_assignable_v<gcstring>);
static_assert(std::sortable<std::vector<gcstring>::iterator>);
// A gcstring does not turn into a view unasked, so it has no common reference with one, and the
// range algorithms that ask for one take a projection instead (the header shows how).
static_assert(!std::equality_comparable_with<gcstring, std::string_view>);
// An index of any integer type is taken whole; a character wider than char is no index.
template <typename T>
concept indexable = requires(const gcstring& s, T i) {
  s[i];
};
static_assert(indexable<long long> && indexable<std::size_t> && indexable<short> &&
              indexable<std::uint16_t> && indexable<char>);
static_assert(!indexable<char32_t> && !indexable<wchar_t> && !indexable<char16_t> &&
              !indexable<char8_t>);
// A null pointer names no text: the searches do not take one.
template <typename T>
concept searchable = requires(const gcstring& s, T needle) {
  s.find(needle);
};
static_assert(searchable<const char*> && searchable<std::string> && searchable<gcstring>);
static_assert(!searchable<std::nullptr_t>);

namespace {

// What the heap and the pool show; equal before and after anything that must not touch them.
struct heapmark {
  std::uint64_t calls;
  int used;
  int releases;
  std::uint32_t cells;
  bool operator==(const heapmark&) const = default;
};

heapmark now() { return {gcalloccalls(), gcstate().used, gcstate().release_count, gcheldcells()}; }

// The policy set for as long as it lives.
class policy {
 public:
  explicit policy(gcexhaustion p) : before_(gcsetexhaustion(p)) {}
  ~policy() { gcsetexhaustion(before_); }
  policy(const policy&) = delete;
  policy& operator=(const policy&) = delete;

 private:
  gcexhaustion before_;
};

}  // namespace

class interoptest : public heaptest {};
class interopDeathTest : public heaptest {};

// ---------------------------------------------------------------------------------------------
// Reading without allocating.

// size, views, c_str and iteration give the text's bytes, for every length the block's spare
// byte can make a difference to, and touch neither the heap nor the counts.
TEST_F(interoptest, SizesAndViewsGiveTheTextWithoutTouchingTheHeap) {
  for (const std::string& text : {""s, "a"s, "ab"s, "abc"s, "\xE9\xFF"s, std::string(253, 'q'),
                                  std::string(254, 'r'), std::string(4991, 's')}) {
    SCOPED_TRACE("length " + std::to_string(text.size()));
    const gcstring s(text.c_str());
    const heapmark before = now();
    const std::int16_t count = countof(s);
    EXPECT_EQ(s.size(), text.size());
    EXPECT_EQ(s.length(), text.size());
    EXPECT_EQ(s.empty(), text.empty());
    EXPECT_EQ(s.view(), text);
    EXPECT_EQ(std::string_view(s.c_str()), text);  // the NUL is where the length says
    EXPECT_EQ(s.data(), s.c_str());
    EXPECT_EQ(s.str(), text);
    EXPECT_EQ(std::string(s.begin(), s.end()), text);
    std::string walked;
    for (const char c : s) walked += c;
    EXPECT_EQ(walked, text);
    EXPECT_EQ(s.front(), text.empty() ? '\0' : text.front());
    EXPECT_EQ(s.back(), text.empty() ? '\0' : text.back());
    EXPECT_EQ(now(), before);
    EXPECT_EQ(countof(s), count);
  }
}

// at() gives the byte as a char and throws past the last one, where operator[] gives 0.
TEST_F(interoptest, AtThrowsWhereTheTextEnds) {
  const gcstring s("ab\xE9");
  const struct {
    std::size_t index;
    bool throws;
    char got;
  } rows[] = {
      {.index = 0, .throws = false, .got = 'a'},
      {.index = 2, .throws = false, .got = '\xE9'},
      {.index = 3, .throws = true, .got = 0},  // the terminator is no character of the text
      {.index = 65535, .throws = true, .got = 0},
      {.index = std::string::npos, .throws = true, .got = 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("index " + std::to_string(row.index));
    if (row.throws) {
      EXPECT_THROW((void)s.at(row.index), std::out_of_range);
    } else {
      EXPECT_EQ(s.at(row.index), row.got);
    }
  }
  const gcstring empty;
  EXPECT_THROW((void)empty.at(0), std::out_of_range);
  EXPECT_EQ(empty[0], 0);
}

// The searches answer as std::string_view's do, whatever form the needle takes.
TEST_F(interoptest, SearchesGivePositionsOrNpos) {
  constexpr std::size_t npos = gcstring::npos;
  const struct {
    const char* text;
    const char* needle;
    std::size_t pos;
    std::size_t find;
    std::size_t rfind;        // from npos
    std::size_t rfindbefore;  // from pos
  } rows[] = {
      {"abcabc", "bc", 0, 1, 4, npos},
      {"abcabc", "bc", 2, 4, 4, 1},
      {"abcabc", "abc", 4, npos, 3, 3},
      {"abcabc", "", 0, 0, 6, 0},
      {"abcabc", "", 6, 6, 6, 6},
      {"abcabc", "", 7, npos, 6, 6},  // past the end only the empty needle at the end is found
      {"abcabc", "abcabcd", 0, npos, npos, npos},
      {"", "", 0, 0, 0, 0},
      {"", "a", 0, npos, npos, npos},
      {"a\xE9z", "\xE9", 0, 1, 1, npos},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " / " + row.needle + " from " + std::to_string(row.pos));
    const gcstring s(row.text);
    const gcstring needle(row.needle);
    const std::string owned(row.needle);
    EXPECT_EQ(s.find(row.needle, row.pos), row.find);
    EXPECT_EQ(s.find(owned, row.pos), row.find);
    EXPECT_EQ(s.find(std::string_view(owned), row.pos), row.find);
    EXPECT_EQ(s.find(needle, row.pos), row.find);
    EXPECT_EQ(s.rfind(row.needle), row.rfind);
    EXPECT_EQ(s.rfind(needle), row.rfind);
    EXPECT_EQ(s.rfind(owned, row.pos), row.rfindbefore);
    const std::string_view text(row.text);
    EXPECT_EQ(s.starts_with(row.needle), text.starts_with(row.needle));
    EXPECT_EQ(s.ends_with(needle), text.ends_with(row.needle));
    EXPECT_EQ(s.contains(owned), text.find(row.needle) != npos);
  }
  const gcstring s("hello");
  EXPECT_EQ(s.find('l'), 2U);
  EXPECT_EQ(s.find('l', 3), 3U);
  EXPECT_EQ(s.rfind('l'), 3U);
  EXPECT_EQ(s.rfind('l', 2), 2U);
  EXPECT_EQ(s.find('z'), npos);
  EXPECT_TRUE(s.starts_with('h'));
  EXPECT_FALSE(s.starts_with('o'));
  EXPECT_TRUE(s.ends_with('o'));
  EXPECT_TRUE(s.contains('e'));
  EXPECT_FALSE(s.contains('\0'));
  EXPECT_FALSE(gcstring().starts_with('\0'));
}

// ---------------------------------------------------------------------------------------------
// Comparison and lookup.

// A gcstring orders against a std::string_view, a std::string, a const char* and another
// gcstring alike, on either side, by bytes read unsigned; a view that holds a NUL is its bytes.
TEST_F(interoptest, ComparisonsAgreeWhicheverSideAndForm) {
  const struct {
    const char* name;
    std::string left;
    std::string right;
    int order;  // -1, 0 or 1
  } rows[] = {
      {.name = "equal", .left = "abc", .right = "abc", .order = 0},
      {.name = "both empty", .left = "", .right = "", .order = 0},
      {.name = "last byte", .left = "abc", .right = "abd", .order = -1},
      {.name = "proper prefix first", .left = "ab", .right = "abc", .order = -1},
      {.name = "empty before any", .left = "", .right = "a", .order = -1},
      {.name = "bytes unsigned", .left = "\xE9", .right = "a", .order = 1},
      {.name = "0xFF last", .left = "a\xFF", .right = "a\x01", .order = 1},
  };
  const auto sign = [](auto ordering) { return ordering < 0 ? -1 : ordering > 0 ? 1 : 0; };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const gcstring left(row.left.c_str());
    const gcstring right(row.right.c_str());
    const std::string_view view(row.right);
    const char* text = row.right.c_str();
    EXPECT_EQ(sign(left <=> right), row.order);
    EXPECT_EQ(sign(left <=> view), row.order);
    EXPECT_EQ(sign(left <=> row.right), row.order);
    EXPECT_EQ(sign(left <=> text), row.order);
    EXPECT_EQ(sign(view <=> left), -row.order);
    EXPECT_EQ(sign(row.right <=> left), -row.order);
    EXPECT_EQ(sign(text <=> left), -row.order);
    EXPECT_EQ(left == right, row.order == 0);
    EXPECT_EQ(left == view, row.order == 0);
    EXPECT_EQ(view == left, row.order == 0);
    EXPECT_EQ(left == row.right, row.order == 0);
    EXPECT_EQ(row.right == left, row.order == 0);
    EXPECT_EQ(text == left, row.order == 0);
    EXPECT_EQ(left != view, row.order != 0);
    EXPECT_EQ(left < row.right, row.order < 0);
    EXPECT_EQ(row.right > left, row.order < 0);
  }
  const gcstring ab("ab");
  EXPECT_FALSE(ab == "ab\0"sv);
  EXPECT_TRUE(ab < "ab\0"sv);
  const char withnul[] = {'a', 'b', '\0', 'c', '\0'};
  EXPECT_TRUE(ab == withnul);  // a const char* ends at its first NUL
}

// With gcstringhash and std::equal_to<>, a map keyed by gcstring is searched with a const
// char*, a std::string_view or a std::string, and no block is made for the search.
TEST_F(interoptest, TransparentLookupMakesNoString) {
  std::unordered_map<gcstring, int, gcstringhash, std::equal_to<>> map;
  map.emplace("alpha", 1);
  map.emplace("beta", 2);
  map.emplace("", 3);
  const std::string beta = "beta";
  const heapmark before = now();
  ASSERT_NE(map.find("alpha"), map.end());
  EXPECT_EQ(map.find("alpha")->second, 1);
  EXPECT_EQ(map.find(beta)->second, 2);
  EXPECT_EQ(map.find("beta"sv)->second, 2);
  EXPECT_EQ(map.find("")->second, 3);
  EXPECT_EQ(map.find("gamma"), map.end());
  EXPECT_EQ(map.find("alph"), map.end());
  EXPECT_EQ(map.find("beta\0"sv), map.end());
  EXPECT_EQ(map.count("alpha"), 1U);
  EXPECT_TRUE(map.contains("beta"sv));
  EXPECT_EQ(now(), before);

  // One hash for the string and for every form of its text.
  const gcstring s("alpha");
  const gcstringhash hash;
  EXPECT_EQ(hash(s), std::hash<gcstring>{}(s));
  EXPECT_EQ(hash(s), hash("alpha"));
  EXPECT_EQ(hash(s), hash("alpha"sv));
  EXPECT_EQ(hash(s), hash("alpha"s));
}

// ---------------------------------------------------------------------------------------------
// Making strings from views.

// A view or a std::string becomes a block of its bytes up to the first NUL, asked for with that
// length plus one, made as every block is: one cell, one allocation, a count of 1. Assignment
// returns one more holder, as assignment from a text does, and lets the old block go.
TEST_F(interoptest, ViewsMakeBlocksOfTheirTextUpToANul) {
  const std::string withnul = "ab\0cd"s;
  const struct {
    const char* name;
    std::string_view from;
    std::string text;
  } rows[] = {
      {.name = "a view", .from = "hello"sv, .text = "hello"},
      {.name = "part of a text", .from = std::string_view("hello").substr(1, 3), .text = "ell"},
      {.name = "a NUL inside", .from = withnul, .text = "ab"},
      {.name = "a NUL first", .from = "\0abc"sv, .text = ""},
      {.name = "empty", .from = ""sv, .text = ""},
      {.name = "no data at all", .from = std::string_view(), .text = ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t calls = gcalloccalls();
    const std::uint32_t cells = gcheldcells();
    const gcstring made(row.from);
    EXPECT_EQ(made.view(), row.text);
    EXPECT_EQ(countof(made), 1);
    EXPECT_EQ(gcsize(blockof(made)), gcsizefor(static_cast<std::uint16_t>(row.text.size() + 1)));
    EXPECT_EQ(gcalloccalls(), calls + 1);
    EXPECT_EQ(gcheldcells(), cells + 1);

    gcstring target("old");
    const gcstring sharer(target);
    target = row.from;
    EXPECT_EQ(target.view(), row.text);
    EXPECT_EQ(countof(target), 1);
    EXPECT_EQ(sharer.view(), "old");
    EXPECT_EQ(countof(sharer), 1);
  }
  const std::string owned = "from a std::string";
  const gcstring made(owned);
  EXPECT_EQ(made, owned);
  gcstring assigned;
  assigned = owned;
  EXPECT_EQ(assigned, owned);
}

// A view of a block, this string's own among them, arrives whole although the allocation that
// follows may move or remove that block: its bytes are copied out first.
TEST_F(interoptest, AViewOfABlockArrivesWholeWhateverTheAllocationMoves) {
  reset(120, 12000);
  {
    // A dead block before `source`: the next allocation that does not fit compacts, and moves
    // source down.
    { const gcstring dead("dead dead dead dead dead"); }
    const gcstring source("the text in the arena");
    const gcstring filler("0123456789012345678901234567890123456789");
    const gcstring part(source.view().substr(4, 4));  // no room: compacts, source moves
    EXPECT_EQ(part, "text");
    EXPECT_EQ(source, "the text in the arena");
  }
  {
    gcstring self("self view");  // the only holder: its block dies when it is assigned to
    (void)(self = self.view().substr(5));
    EXPECT_EQ(self, "view");
    gcstring whole("whole");
    (void)(whole = whole.view());
    EXPECT_EQ(whole, "whole");
  }
  EXPECT_EQ(gccheck(), "");
}

// substr copies `count` bytes from `pos`, or as many as there are, into a block of its own; the
// source's text is read after the allocation, which may move it.
TEST_F(interoptest, SubstrMakesABlockOfThePart) {
  {
    const gcstring s("hello world");
    const struct {
      std::size_t pos;
      std::size_t count;
      const char* text;
    } rows[] = {
        {0, gcstring::npos, "hello world"},
        {6, gcstring::npos, "world"},
        {0, 5, "hello"},
        {4, 3, "o w"},
        {10, 5, "d"},
        {11, 0, ""},
        {11, gcstring::npos, ""},
        {3, 0, ""},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(std::to_string(row.pos) + ", " + std::to_string(row.count));
      const heapmark before = now();
      const gcstring part = s.substr(row.pos, row.count);
      EXPECT_EQ(part, row.text);
      EXPECT_EQ(countof(part), 1);
      EXPECT_EQ(gcsize(blockof(part)),
                gcsizefor(static_cast<std::uint16_t>(std::strlen(row.text) + 1)));
      EXPECT_EQ(gcalloccalls(), before.calls + 1);
      // substr releases nothing; in debug mode its allocation compacts, which starts the count
      // again.
      EXPECT_EQ(gcstate().release_count, indebugmode() ? 0 : before.releases);
    }
    EXPECT_THROW((void)s.substr(12), std::out_of_range);
    EXPECT_THROW((void)s.substr(gcstring::npos, 1), std::out_of_range);
  }

  // The source moves during substr's own allocation: in debug mode that allocation first
  // removes the dead block before the source and fills the bytes it frees, so a text read
  // before the allocation would read the fill.
  reset(200, 12000);
  gcsetdebug(true);
  auto dead = std::make_unique<gcstring>("a dead block before the source");
  const gcstring source("source");
  dead.reset();
  const gcstring part = source.substr(1, 4);
  EXPECT_EQ(part, "ourc");
  EXPECT_EQ(offsetof_block(source), 0);
}

// A view is valid until the next making operation or release, and no longer: in debug mode an
// allocation moves every block behind a dead one, so a view kept across it points where the
// block was. A view taken again reads the text; the old one reads the fill that the compaction
// left in the bytes it freed, and, with AddressSanitizer, the first read of them is reported.
TEST_F(interopDeathTest, AViewKeptAcrossACompactionGoesStaleInDebugMode) {
  reset(200, 12000);
  gcsetdebug(true);
  auto dead = std::make_unique<gcstring>(std::string(90, 'd'));  // 100 bytes, first
  const gcstring kept("the kept text");                          // 22 bytes, behind it
  const std::string_view before = kept.view();
  dead.reset();
  const gcstring made("x");  // compacts first: kept slides down by 100 bytes
  ASSERT_EQ(offsetof_block(kept), 0);
  EXPECT_EQ(kept.view(), "the kept text");
  EXPECT_NE(kept.view().data(), before.data());
#if defined(LINEPAIR_SANITIZED)
  EXPECT_DEATH((void)std::string(before), "use-after-poison");
#else
  EXPECT_EQ(std::string(before), std::string(before.size(), static_cast<char>(gcdebugfill)));
#endif
}

// ---------------------------------------------------------------------------------------------
// Values and algorithms.

// swap exchanges cells and nothing else. A move hands the cell over and leaves its source empty,
// holding no block, so that destroying or assigning to it afterwards is sound and frees nothing.
TEST_F(interoptest, SwapExchangesCellsAndAMoveEmptiesItsSource) {
  gcstring a("first");
  gcstring b("second");
  const gchandle* acell = a.cell();
  const gchandle* bcell = b.cell();
  const heapmark before = now();
  a.swap(b);
  EXPECT_EQ(a.cell(), bcell);
  EXPECT_EQ(b.cell(), acell);
  swap(a, b);  // found by argument-dependent lookup
  std::swap(a, b);
  EXPECT_EQ(a, "second");
  EXPECT_EQ(b, "first");
  EXPECT_EQ(countof(a), 1);
  EXPECT_EQ(countof(b), 1);
  EXPECT_EQ(now().calls, before.calls);

  const std::uint32_t cells = gcheldcells();
  gcstring moved(std::move(a));
  EXPECT_EQ(moved, "second");
  EXPECT_EQ(moved.cell(), bcell);
  EXPECT_EQ(countof(moved), 1);
  // NOLINTBEGIN(bugprone-use-after-move): what a moved-from string holds is the point here
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.view(), "");
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a, "");
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(gcheldcells(), cells);

  b = std::move(moved);  // b's block dies, its cell goes back
  EXPECT_EQ(b, "second");
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(gcheldcells(), cells - 1);
  gcstring& alias = moved;
  moved = std::move(alias);  // a moved-from string moved into itself stays empty
  EXPECT_TRUE(moved.empty());
  a = b;  // a moved-from string takes a new value like any other
  EXPECT_EQ(a, "second");
  EXPECT_EQ(countof(b), 2);
  gcstring c(std::move(moved));  // moving a moved-from string moves nothing
  EXPECT_TRUE(c.empty());
  c += "tail";
  EXPECT_EQ(c, "tail");
  // NOLINTEND(bugprone-use-after-move)
  EXPECT_EQ(gccheck(), "");
}

// std::sort and std::unique work on a vector of strings, and the heap is sound after them.
TEST_F(interoptest, SortUniqueAndFindWork) {
  std::vector<gcstring> words;
  for (const char* w : {"pear", "apple", "fig", "apple", "", "pear", "\xE9t\xE9", "fig", "apple"})
    words.emplace_back(w);
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::vector<std::string> got;
  got.reserve(words.size());
  for (const gcstring& w : words) got.push_back(w.str());
  EXPECT_EQ(got, (std::vector<std::string>{"", "apple", "fig", "pear", "\xE9t\xE9"}));
  for (const gcstring& w : words) EXPECT_EQ(countof(w), 1) << w.str();
  EXPECT_EQ(gccheck(), "");

  EXPECT_EQ(std::ranges::find(words, "fig") - words.begin(), 2);
  EXPECT_EQ(std::ranges::find(words, gcstring("pear")) - words.begin(), 3);
  EXPECT_EQ(std::ranges::find(words, "plum"), words.end());
  EXPECT_EQ(std::ranges::find(words, "pear"sv, &gcstring::view) - words.begin(), 3);
  EXPECT_EQ(std::ranges::find(words.back(), '\xE9'), words.back().begin());
}

// ---------------------------------------------------------------------------------------------
// The reading loop.

// `while (in >> s)` sees every line, the last one too when no newline ends it, and the
// driver's loop, which goes on while the stream is good, writes the same pairs; both on a
// string stream and on the text-mode file.
TEST_F(interoptest, BothReadingLoopsSeeTheLastLine) {
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  } rows[] = {
      {.name = "no final newline", .input = "one\ntwo", .lines = {"one", "two"}},
      {.name = "final newline", .input = "one\ntwo\n", .lines = {"one", "two"}},
      {.name = "one line without newline", .input = "one", .lines = {"one"}},
      {.name = "whitespace after the last line",
       .input = "one\ntwo  \n\t\n",
       .lines = {"one", "two  "}},
      {.name = "a long last line in pieces",
       .input = "a\n" + std::string(300, 'x'),
       .lines = {"a", std::string(254, 'x'), std::string(46, 'x')}},
      {.name = "a last line of exactly 254",
       .input = std::string(254, 'y'),
       .lines = {std::string(254, 'y')}},
      {.name = "empty", .input = "", .lines = {}},
      {.name = "only whitespace", .input = " \n\t ", .lines = {}},
  };
  const tempdir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.write("input.txt", row.input);
    const auto readall = [&](std::istream& in) {
      std::vector<std::string> seen;
      gcstring s;
      while (in >> s) seen.push_back(s.str());
      EXPECT_TRUE(in.eof());
      EXPECT_TRUE(in.fail());  // the extraction that found nothing
      EXPECT_FALSE(in.bad());
      return seen;
    };
    std::istringstream text(row.input);
    EXPECT_EQ(readall(text), row.lines);
    pf::textfile file(path.c_str());
    EXPECT_EQ(readall(file), row.lines);

    // The last line leaves end of file and no failure.
    if (!row.lines.empty()) {
      std::istringstream in(row.input);
      gcstring s;
      for (std::size_t i = 0; i < row.lines.size(); ++i) in >> s;
      EXPECT_EQ(s.str(), row.lines.back());
      EXPECT_FALSE(in.fail());
    }

    pf::textfile driven(path.c_str());
    gcstring longlived;
    std::ostringstream out;
    while (driven.good()) linepair_pass(driven, longlived, out);
    EXPECT_EQ(out.str(), pairsof(row.input));
  }
}

// ---------------------------------------------------------------------------------------------
// Running out under the throwing policy.

namespace {

// One making operation on `target`, whose text it may take from `other`.
struct makingcase {
  const char* name;
  const char* operation;    // as gcspaceerror names it
  std::size_t request;      // of the arena
  std::size_t heaprequest;  // the first of the general-purpose heap: the cell, or a copy out
  void (*op)(gcstring& target, const gcstring& other);
};

constexpr std::size_t cellbytes = sizeof(gchandle);

const makingcase makingcases[] = {
    {"default construction", "gcstring()", 1, cellbytes,
     [](gcstring&, const gcstring&) { gcstring s; }},
    {"construction from a text", "gcstring(const char *)", 4, cellbytes,
     [](gcstring&, const gcstring&) { const gcstring s("abc"); }},
    {"construction from two texts", "gcstring(const char*,const char*)", 5, cellbytes,
     [](gcstring&, const gcstring&) { const gcstring s("ab", "cd"); }},
    {"construction from a view", "gcstring(std::string_view)", 3, cellbytes,
     [](gcstring&, const gcstring&) { const gcstring s("xy"sv); }},
    {"construction from a view of a block", "gcstring(std::string_view)", 6, 6,
     [](gcstring&, const gcstring& other) { const gcstring s(other.view()); }},
    {"construction from a text of a block", "gcstring(const char *)", 6, 6,
     [](gcstring&, const gcstring& other) { const gcstring s(other.c_str()); }},
    {"concatenation", "gcstring(const char*,const char*)", 12, cellbytes,
     [](gcstring& target, const gcstring& other) { const gcstring s = target + other; }},
    {"substr", "substr", 3, cellbytes,
     [](gcstring&, const gcstring& other) { const gcstring s = other.substr(1, 2); }},
    {"assignment from a text", "operator=gcstring&", 4, cellbytes,
     [](gcstring& target, const gcstring&) { (void)(target = "abc"); }},
    {"assignment from a text of a block", "operator=gcstring&", 6, 6,
     [](gcstring& target, const gcstring& other) { (void)(target = other.c_str()); }},
    {"assignment of its own text", "operator=gcstring&", 7, 7,
     [](gcstring& target, const gcstring&) { (void)(target = target.c_str()); }},
    {"assignment from a view", "operator=(std::string_view)", 3, cellbytes,
     [](gcstring& target, const gcstring&) { (void)(target = "xy"sv); }},
    {"assignment from a view of a block", "operator=(std::string_view)", 6, 6,
     [](gcstring& target, const gcstring& other) { (void)(target = other.view()); }},
    {"extraction", "operator=gcstring&", 5, cellbytes,
     [](gcstring& target, const gcstring&) {
       std::istringstream in("line\nnext\n");
       in >> target;
     }},
};

}  // namespace

// Each making operation, refused by the arena or by the general-purpose heap, throws
// gcspaceerror with what ran out, and changes nothing: the target keeps its text, cell and
// count, the cell the operation took is back in the pool and the heap checks sound. With room
// again, the same operation succeeds.
TEST_F(interoptest, ExhaustionThrowsAndChangesNothing) {
  const policy throwing(gcexhaustion::throwing);
  for (const makingcase& row : makingcases) {
    SCOPED_TRACE(row.name);
    reset(5000, 12000);
    gcstring target("target");
    const gcstring other("other");
    const gcstring sharer(other);
    for (const bool arena : {true, false}) {
      SCOPED_TRACE(arena ? "the arena refuses" : "the general-purpose heap refuses");
      const gchandle* cell = target.cell();
      const std::int16_t count = countof(target);
      const std::uint32_t cells = gcheldcells();
      if (arena) {
        gcallocfailat(1);
      } else {
        pf::heapfailat(1);
      }
      try {
        row.op(target, other);
        ADD_FAILURE() << "nothing was thrown";
      } catch (const gcspaceerror& e) {
        const std::bad_alloc& base = e;
        EXPECT_STREQ(e.operation(), row.operation);
        EXPECT_NE(std::string_view(base.what()).find(row.operation), std::string_view::npos);
        EXPECT_EQ(e.which(), arena ? gcspaceerror::store::arena : gcspaceerror::store::heap);
        EXPECT_EQ(e.request(), arena ? row.request : row.heaprequest);
        EXPECT_EQ(e.capacity(), 5000);
        EXPECT_EQ(e.used(), gcstate().used);
      }
      gcallocfailat(0);
      pf::heapfailat(0);
      EXPECT_EQ(target, "target");
      EXPECT_EQ(target.cell(), cell);
      EXPECT_EQ(countof(target), count);
      EXPECT_EQ(other, "other");
      EXPECT_EQ(gcheldcells(), cells);
      EXPECT_EQ(gccheck(), "");
    }
    row.op(target, other);
    EXPECT_EQ(gccheck(), "");
  }
}

// A line that lies in a text file's buffer is copied from there straight into its block; refused
// there, the extraction throws as well, the target keeps its text, and the line is gone from the
// stream, which goes on with the next one.
TEST_F(interoptest, ExtractionFromATextFileThrowsAndKeepsTheTarget) {
  const policy throwing(gcexhaustion::throwing);
  const tempdir dir;
  pf::textfile in(dir.write("lines.txt", "first\nsecond\nthird\nfourth\n").c_str());
  gcstring target;
  in >> target;  // the stream's first read, which loads its buffer
  ASSERT_EQ(target, "first");
  ASSERT_NE(pf::textfile::plain(in), nullptr);
  ASSERT_FALSE(pf::textfile::plain(in)->pending().empty());  // "second" will be read in memory
  const gchandle* cell = target.cell();
  const std::uint32_t cells = gcheldcells();
  gcallocfailat(1);
  EXPECT_THROW(in >> target, gcspaceerror);
  EXPECT_EQ(target, "first");
  EXPECT_EQ(target.cell(), cell);
  EXPECT_EQ(gcheldcells(), cells);
  EXPECT_EQ(gccheck(), "");
  pf::heapfailat(1);
  EXPECT_THROW(in >> target, gcspaceerror);
  EXPECT_EQ(target, "first");
  EXPECT_EQ(gccheck(), "");
  EXPECT_TRUE(in.good());
  in >> target;
  EXPECT_EQ(target, "fourth");  // the lines the two refusals read are gone
}

// A real shortage: the arena full of live blocks. The thrown error gives the arena's figures,
// the program goes on, and once a string is gone there is room again.
TEST_F(interoptest, AFullArenaThrowsWithItsFiguresAndRecovers) {
  const policy throwing(gcexhaustion::throwing);
  reset(40, 12000);
  gcstring a("0123456789");  // 20 bytes
  auto b = std::make_unique<gcstring>("abcdefghij");
  ASSERT_EQ(gcstate().used, 40);
  try {
    (void)(a = "x");
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::bad_alloc& e) {
    const auto* error = dynamic_cast<const gcspaceerror*>(&e);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->request(), 2U);
    EXPECT_EQ(error->used(), 40);
    EXPECT_EQ(error->capacity(), 40);
    EXPECT_STREQ(e.what(),
                 "Out of gcobject space in operator=gcstring&: a request of 2 bytes, 40 of 40 "
                 "bytes in use");
  }
  EXPECT_EQ(a, "0123456789");
  EXPECT_EQ(gccheck(), "");
  b.reset();
  (void)(a = "x");
  EXPECT_EQ(a, "x");
  EXPECT_EQ(gccheck(), "");
}

// The fatal policy is the default, and the new making operations name themselves in its
// message.
TEST_F(interopDeathTest, TheNewMakingOperationsNameThemselvesWhenFatal) {
  const struct {
    const char* name;
    void (*op)(gcstring& target);
    const char* operation;
  } rows[] = {
      {"construction from a view", [](gcstring&) { const gcstring s("z"sv); },
       " gcstring(std::string_view)"},
      {"assignment from a view", [](gcstring& t) { (void)(t = "z"sv); },
       " operator=(std::string_view)"},
      {"substr", [](gcstring& t) { const gcstring s = t.substr(0); }, " substr"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    gcstring target("t");
    EXPECT_EXIT(
        {
          gcallocfailat(1);
          row.op(target);
        },
        ::testing::ExitedWithCode(1), stderr_is(outofspaceerror + row.operation));
    EXPECT_EXIT(
        {
          pf::heapfailat(1);
          row.op(target);
        },
        ::testing::ExitedWithCode(1), stderr_is(outofheaperror));
  }
}
