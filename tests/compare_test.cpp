// compare_test.cpp - gcstring: character access, comparison, the relational operators and the
// hash; their results across compactions, and that none of them touches the heap.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "testing.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

// Everything a read-only query must leave as it was: the heap's state, every byte of the used
// arena (headers, counts and texts), and the cells handed out.
struct heapimage {
  int used;
  int releases;
  long cells;
  std::string arena;

  static heapimage take() {
    const auto* base = reinterpret_cast<const char*>(gcstate().base);
    return {gcstate().used, gcstate().release_count, static_cast<long>(gcheldcells()),
            std::string(base, gcstate().used)};
  }
  bool operator==(const heapimage&) const = default;
};

// The sign of a three-way result, so orderings can be checked against an expected result.
int signof(int value) { return (value > 0) - (value < 0); }

}  // namespace

class comparetest : public heaptest {
 protected:
  // A fresh arena whose bytes past `used` are not zero, so a read past a text's terminator
  // shows as a non-zero character: a block of 'Z's is made, dies and is compacted away.
  static void dirtyarena(std::uint16_t capacity = linepair_arena,
                         std::int16_t release_limit = linepair_release_limit) {
    reset(capacity, release_limit);
    { const gcstring junk("ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"); }
    gccompact();
  }

  // The bytes the live blocks take, which `used` equals once no dead block is left.
  static int livebytes() {
    int total = 0;
    for (int at = 0; at < gcstate().used; at += gcsize(gcstate().base + at)) {
      if (gcislive(gcstate().base + at)) total += gcsize(gcstate().base + at);
    }
    return total;
  }
};

// ---------------------------------------------------------------------------------------------
// Character access.

TEST_F(comparetest, IndexGivesTheSignedCharacterOrZeroPastTheText) {
  const struct {
    const char* text;
    std::uint16_t index;
    int expected;
  } rows[] = {
      {"", 0, 0},
      {"", 1, 0},
      {"", 65535, 0},
      {"abc", 0, 97},
      {"abc", 1, 98},
      {"abc", 2, 99},
      {"abc", 3, 0},  // the terminator
      {"abc", 4, 0},
      {"abc", 5, 0},
      {"abc", 65535, 0},
      {"\xE9", 0, -23},  // sign-widened, never 233
      {"\x7F", 0, 127},
      {"\x80", 0, -128},
      {"\xFF", 0, -1},
      {"a\x80z", 1, -128},
      {"a\x80z", 2, 122},
      // 4991 bytes fill the arena; the terminator is the arena's last byte.
      {nullptr, 4990, 'x'},
      {nullptr, 4991, 0},
      {nullptr, 4992, 0},
  };
  const std::string longest(4991, 'x');
  for (const auto& row : rows) {
    const char* text = row.text != nullptr ? row.text : longest.c_str();
    SCOPED_TRACE("text of " + std::to_string(std::strlen(text)) + " bytes, index " +
                 std::to_string(row.index));
    dirtyarena();
    const gcstring s(text);
    EXPECT_EQ(s[row.index], row.expected);
  }
}

// An index of any other integer type is never cut to 16 bits: at or past the length, of any
// width, or below 0, it gives 0; inside the text it gives the character, whatever its type.
TEST_F(comparetest, AnIndexOfAnyWidthNeverWraps) {
  const gcstring s("a\xE9z");
  const struct {
    long long index;
    int expected;
  } rows[] = {
      {0, 97},        {1, -23},       {2, 122},
      {3, 0},         {65536, 0},     {65537, 0},
      {65538, 0},     {1LL << 32, 0}, {(1LL << 32) + 1, 0},
      {-1, 0},        {-65536, 0},    {-65535, 0},
      {INT64_MIN, 0}, {INT64_MAX, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("index " + std::to_string(row.index));
    EXPECT_EQ(s[row.index], row.expected);
    EXPECT_EQ(s[static_cast<long>(row.index)], row.expected);
    if (row.index >= INT32_MIN && row.index <= INT32_MAX) {
      EXPECT_EQ(s[static_cast<int>(row.index)], row.expected);
    }
    if (row.index >= INT16_MIN && row.index <= INT16_MAX) {
      EXPECT_EQ(s[static_cast<short>(row.index)], row.expected);
    }
    if (row.index >= 0) {
      EXPECT_EQ(s[static_cast<unsigned long long>(row.index)], row.expected);
      EXPECT_EQ(s[static_cast<std::size_t>(row.index)], row.expected);
    } else {
      // A negative index made unsigned is far past the end, never a position in the text.
      EXPECT_EQ(s[static_cast<std::size_t>(row.index)], 0);
      if (row.index >= INT32_MIN) {
        EXPECT_EQ(s[static_cast<std::uint32_t>(row.index)], 0);
      }
    }
  }
  EXPECT_EQ(s[std::int8_t{1}], -23);
  EXPECT_EQ(s[std::uint8_t{2}], 122);
}

// ---------------------------------------------------------------------------------------------
// Comparison and the relational operators.

// Each row is checked in both directions, through both forms of compare, and through every
// relational operator with a string or a text on either side; a text on either side is
// compared where it is, with no block made for it.
TEST_F(comparetest, CompareAndOperatorsFollowTheFirstDifferingUnsignedByte) {
  const struct {
    const char* left;
    const char* right;
    int expected;
  } rows[] = {
      {"", "", 0},
      {"", "a", -97},
      {"abc", "abc", 0},
      {"abc", "abd", -1},
      {"ab", "abc", -99},  // a proper prefix orders first
      {"\xE9", "a", 136},  // 233 - 97: bytes are unsigned
      {"\xFF", "", 255},   // the widest result
      {"", "\xFF", -255},
      {"\x80", "\x7F", 1},
      {"ABC", "abc", -32},  // no case folding
      {"abc", "abcdefgh", -100},
      {"b", "abcdefgh", 1},  // the first difference decides, not the length
      {"a b", "a\tb", 23},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("\""s + row.left + "\" against \"" + row.right + "\"");
    dirtyarena();
    const gcstring left(row.left);
    const gcstring right(row.right);
    EXPECT_EQ(left.compare(right), row.expected);
    EXPECT_EQ(left.compare(row.right), row.expected);
    EXPECT_EQ(right.compare(left), -row.expected);
    EXPECT_EQ(right.compare(row.left), -row.expected);

    const heapimage before = heapimage::take();
    const int sign = signof(row.expected);
    const char* rtext = row.right;
    const bool results[][6] = {
        {left == right, left != right, left<right, left <= right, left> right, left >= right},
        {left == rtext, left != rtext, left<rtext, left <= rtext, left> rtext, left >= rtext},
        {row.left == right, row.left != right, row.left<right, row.left <= right, row.left> right,
         row.left >= right},
    };
    const bool expected[6] = {sign == 0, sign != 0, sign<0, sign <= 0, sign> 0, sign >= 0};
    for (const auto& result : results) {
      EXPECT_TRUE(std::equal(std::begin(result), std::end(result), std::begin(expected)));
    }
    EXPECT_EQ((left <=> right) < 0, sign < 0);
    EXPECT_EQ((left <=> rtext) > 0, sign > 0);
    EXPECT_EQ(heapimage::take(), before) << "an operator made or changed a block";
  }
}

TEST_F(comparetest, EqualTextsCompareEqualInOneBlockOrInTwo) {
  const gcstring s("same text");
  const gcstring shared(s);
  const gcstring separate("same text");
  ASSERT_EQ(shared.cell(), s.cell());
  ASSERT_NE(separate.cell(), s.cell());
  for (const gcstring* other : {&s, &shared, &separate}) {
    EXPECT_EQ(s.compare(*other), 0);
    EXPECT_EQ(other->compare(s), 0);
    EXPECT_TRUE(s == *other);
    EXPECT_EQ(std::hash<gcstring>{}(*other), std::hash<gcstring>{}(s));
  }
}

// A text inside the arena may be passed to compare: nothing can move its block meanwhile.
TEST_F(comparetest, CompareTakesTheTextOfABlock) {
  const gcstring a("abc");
  const gcstring b("abd");
  EXPECT_EQ(a.compare(reinterpret_cast<const char*>(gctext(blockof(b)))), -1);
  EXPECT_EQ(a.compare(reinterpret_cast<const char*>(gctext(blockof(a)))), 0);
}

// ---------------------------------------------------------------------------------------------
// No effect on the heap, and the same results wherever the blocks are.

TEST_F(comparetest, QueriesLeaveEveryByteOfTheHeapAsItWas) {
  const gcstring a("\xE9t\xE9");
  const gcstring b("abc");
  const gcstring shared(b);
  const heapimage before = heapimage::take();
  long sink = 0;
  for (int round = 0; round < 1000; ++round) {
    for (std::uint16_t i : {0, 1, 2, 3, 4, 65535}) sink += a[i] + b[i];
    sink += a.compare(b) + b.compare(a) + b.compare(shared) + a.compare("\xE9t") +
            static_cast<long>(std::hash<gcstring>{}(a)&1U);
    sink += (a < b) + (b == shared) + ("abc" == b) + (a != "x");
  }
  EXPECT_NE(sink, 0);
  EXPECT_EQ(heapimage::take(), before);
  EXPECT_EQ(countof(b), 2);
  EXPECT_EQ(countof(a), 1);
}

// Every query of a string is asked before and after a compaction that moves its block.
TEST_F(comparetest, ResultsAreTheSameAfterACompactionMovesTheBlocks) {
  const std::vector<std::string> texts = {"", "abc", "ab", "\xE9", "a", "abd", "\xFF\x01"};
  const auto answers = [](const std::vector<gcstring>& strings) {
    std::vector<long> out;
    for (const gcstring& s : strings) {
      for (std::uint16_t i : {0, 1, 2, 3, 65535}) out.push_back(s[i]);
      for (const gcstring& t : strings) out.push_back(s.compare(t));
      out.push_back(s.compare("ab"));
      out.push_back(static_cast<long>(std::hash<gcstring>{}(s)));
    }
    return out;
  };

  dirtyarena(400, 0);  // every release compacts
  std::optional<gcstring> dead(std::in_place, "a dead block in front of the others");
  std::vector<gcstring> strings;
  strings.reserve(texts.size());
  for (const std::string& text : texts) strings.emplace_back(text.c_str());
  std::vector<std::ptrdiff_t> places;
  places.reserve(strings.size());
  for (const gcstring& s : strings) places.push_back(offsetof_block(s));
  const std::vector<long> before = answers(strings);

  dead.reset();
  for (std::size_t i = 0; i < strings.size(); ++i) {
    ASSERT_LT(offsetof_block(strings[i]), places[i]) << "block " << i << " did not move";
  }
  EXPECT_EQ(answers(strings), before);
}

// ---------------------------------------------------------------------------------------------
// Containers.

// Distinct texts spread over the hash's values; equal texts meet.
TEST_F(comparetest, HashFollowsTheTextOnly) {
  std::set<std::size_t> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string text = "line " + std::to_string(i);
    const gcstring one(text.c_str());
    const gcstring two(text.c_str());
    const std::size_t hash = std::hash<gcstring>{}(one);
    EXPECT_EQ(std::hash<gcstring>{}(two), hash);
    seen.insert(hash);
  }
  EXPECT_GT(seen.size(), 190U);
}

// A map keyed by gcstring over a small heap: inserting, updating and erasing keys compacts
// again and again, moving the stored keys, and every lookup still agrees with a std::string
// model. The same on heaps of segments: of 200 bytes, a dozen keys each, compacted one at a
// time; of 16 bytes, too small for the longer keys it is given, each a large block that never
// moves.
TEST_F(comparetest, UnorderedMapKeysSurviveCompactions) {
  struct heapshape {
    std::uint32_t capacity;
    std::uint16_t segcap;  // 0: one arena
    const char* prefix;    // of every key
  };
  for (const heapshape shape : {heapshape{1000, 0, "key "}, heapshape{100000, 200, "key "},
                                heapshape{100000, 16, "a longer key "}}) {
    SCOPED_TRACE("a heap of " + std::to_string(shape.capacity) + " bytes, segments of " +
                 std::to_string(shape.segcap));
    gcshutdown();
    gcsetsegmentcapacity(shape.segcap);
    gcinit(shape.capacity, 3);
    gcsetsegmentcapacity(0);
    gcsetdebug(indebugmode());
    std::unordered_map<gcstring, int> map;
    std::map<std::string, int> model;
    const auto key = [&](int i) { return shape.prefix + std::to_string(i * 7919 % 1000); };
    // Where each stored key's block is, by its address: a block of a heap of segments may lie
    // in any segment.
    const auto places = [&] {
      std::map<std::string, const unsigned char*> out;
      for (const auto& entry : map) out[textof(entry.first)] = blockof(entry.first);
      return out;
    };

    // The stored keys whose block is elsewhere than in `before`.
    const auto movedsince = [&](const std::map<std::string, const unsigned char*>& before) {
      long moved = 0;
      for (const auto& [text, place] : places()) {
        const auto old = before.find(text);
        if (old != before.end() && old->second != place) ++moved;
      }
      return moved;
    };

    long moved = 0;      // by the insertions and erasures
    long bylookups = 0;  // by the lookups of the check after them
    std::uint32_t large = 0;
    for (int i = 0; i < 600; ++i) {
      const auto before = places();
      map[gcstring(key(i).c_str())] = i;
      model[key(i)] = i;
      if (i >= 10 && i % 4 == 0) {
        map[gcstring(key(i - 10).c_str())] = -i;
        model[key(i - 10)] = -i;
      }
      if (i >= 40) {
        EXPECT_EQ(map.erase(gcstring(key(i - 40).c_str())), 1U);
        model.erase(key(i - 40));
      }
      moved += movedsince(before);
      large = std::max(large, gcusage().large);

      const auto checked = places();
      ASSERT_EQ(map.size(), model.size());
      for (const auto& [text, value] : model) {
        const auto found = map.find(gcstring(text.c_str()));
        ASSERT_NE(found, map.end()) << text;
        EXPECT_EQ(found->second, value) << text;
        EXPECT_TRUE(found->first == text.c_str());
      }
      bylookups += movedsince(checked);
      if (i % 50 == 0) {
        ASSERT_EQ(gccheck(), "") << "after key " << i;
      }
    }
    if (shape.segcap == 16) {
      EXPECT_GE(large, 40U) << "the keys were not large blocks";
      EXPECT_EQ(moved + bylookups, 0) << "a large block moved";
      continue;
    }
    if (shape.segcap != 0) {
      // Only the compactions the release limit forces move keys here, of the segment with the
      // most dead bytes. Debug mode compacts the current segment before every block, whose dead
      // blocks, the lookups' keys, lie at its end, so nothing is left dead in front of a key.
      if (!indebugmode()) {
        EXPECT_GT(moved + bylookups, 20) << "the stored keys hardly moved, so little was tested";
      }
      continue;
    }
    // Without debug mode the keys move in the insertions and erasures, by the compactions the
    // release limit forces. In debug mode every allocation first removes every dead block, so an
    // erased key's block goes at the first lookup of the check after the erasure, and the keys
    // move there instead.
    EXPECT_GT(indebugmode() ? bylookups : moved, 100)
        << "the stored keys hardly moved, so little was tested";
  }
}

// Sorting copies and destroys strings between comparisons, and here those releases compact
// dead blocks away from in front of the strings being sorted; the order is that of the bytes
// read unsigned.
TEST_F(comparetest, SortOrdersByUnsignedBytesWhileBlocksMove) {
  reset(2000, 1);  // every second release compacts
  const std::vector<std::string> texts = {"pear", "",      "\xE9t\xE9", "apple", "Apple", "app",
                                          "\x80", "zebra", "apple",     "a b",   "a\tb",  "\x7F"};
  std::vector<gcstring> strings;
  strings.reserve(texts.size());
  {
    std::vector<std::optional<gcstring>> junk(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      junk[i].emplace("junk in between");
      strings.emplace_back(texts[i].c_str());
    }
  }
  ASSERT_GT(gcstate().used, livebytes()) << "no dead block is left for the sort to remove";
  std::sort(strings.begin(), strings.end());
  EXPECT_EQ(gcstate().used, livebytes()) << "the sort's releases removed no dead block";

  std::vector<std::string> model = texts;
  std::sort(model.begin(), model.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  std::vector<std::string> sorted;
  sorted.reserve(strings.size());
  for (const gcstring& s : strings) sorted.push_back(textof(s));
  EXPECT_EQ(sorted, model);
}
