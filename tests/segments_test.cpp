// segments_test.cpp - the heap of segments and its large blocks: strings against std::string over
// many segments, texts of megabytes, running out, refused requests, the bound on what one heap
// call moves, memory given back as strings die, gcinit's errors, and the checker's view of the
// segments' bookkeeping.
//
// Most cases ask for small segments (gcsetsegmentcapacity), so that a few strings reach many
// segments and a text of a few hundred bytes is a large block; the real 65,535-byte segments
// are used where the point is their size.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <istream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pfswitch.h"
#include "platform.h"
#include "testing.h"

using namespace testing_support;

namespace {

// The bytes a large block of a text of `length` bytes obtains: its prefix, header, text and NUL.
std::uint64_t largebytes(std::uint64_t length) {
  return gcdetail::largeprefix + gcheadersize + length + 1;
}

// `length` letters, the same for the same seed.
std::string letters(std::size_t length, std::uint32_t seed) {
  std::string text(length, ' ');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : text) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>('a' + (state >> 16) % 26);
  }
  return text;
}

// The heap of segments of the test, given back by the fixture; each switch a test turns is
// turned back.
class segments : public heaptest {
 protected:
  void TearDown() override {
    gcobserve(nullptr, nullptr);
    gcsetexhaustion(gcexhaustion::fatal);
    pf::heapfailat(0);
    gcallocfailat(0);
    heaptest::TearDown();
    gcsetsegmentcapacity(0);
  }
  // A heap of `capacity` bytes in segments of `segcap` bytes (0 for the real 65,535).
  static void segmented(std::uint64_t capacity, std::int16_t release_limit, std::uint16_t segcap,
                        bool debug = false) {
    gcshutdown();
    gcsetsegmentcapacity(segcap);
    gcinit(capacity, release_limit);
    gcsetdebug(debug || indebugmode());
  }
};

class segmentsDeathTest : public segments {};

// ---------------------------------------------------------------------------------------------
// Strings against std::string.

// Strings and what each must read, nullopt for one not made or destroyed.
struct modelled {
  std::vector<std::optional<gcstring>> strings;
  std::vector<std::optional<std::string>> texts;

  explicit modelled(std::size_t n) : strings(n), texts(n) {}

  // "" when every string reads its model's text, otherwise the first that does not.
  std::string mismatch() const {
    for (std::size_t i = 0; i < strings.size(); ++i) {
      if (strings[i].has_value() != texts[i].has_value())
        return "string " + std::to_string(i) + " is made or not unlike its model";
      if (strings[i] && (strings[i]->view() != *texts[i] || strings[i]->size() != texts[i]->size()))
        return "string " + std::to_string(i) + " reads \"" + textof(*strings[i]).substr(0, 40) +
               "\", not \"" + texts[i]->substr(0, 40) + "\"";
    }
    return {};
  }
};

// One random operation on the strings and their model; the model changes only when the operation
// returns, so that a refusal, which keeps every value, leaves the two alike.
void randomstep(modelled& m, std::mt19937& random, std::uint16_t segcap, std::size_t joincap) {
  const auto pick = [&] { return static_cast<std::size_t>(random() % m.strings.size()); };
  const std::size_t i = pick();
  const std::size_t j = pick();
  const std::size_t k = pick();
  // Mostly short texts, one in ten long enough for a large block.
  const auto newtext = [&] {
    const std::size_t length =
        random() % 10 == 0 ? segcap - 9 + random() % (joincap * segcap) : random() % (segcap / 3);
    return letters(length, static_cast<std::uint32_t>(random()));
  };
  const std::size_t cap = joincap * segcap;
  std::optional<gcstring>& s = m.strings[i];
  std::optional<std::string>& t = m.texts[i];
  const bool both = m.strings[j] && m.strings[k];
  // Makes and joins the most often, so that the live bytes grow.
  constexpr int kinds[] = {0, 0, 0, 1, 2, 3, 3, 4, 5, 6, 7, 8};
  switch (kinds[random() % std::size(kinds)]) {
    case 0: {
      const std::string text = newtext();
      s = gcstring(std::string_view(text));
      t = text;
      break;
    }
    case 1:
      s = m.strings[j];
      t = m.texts[j];
      break;
    case 2: {
      if (i == j) break;
      s = std::move(m.strings[j]);
      t = m.texts[j];
      if (m.strings[j]) m.texts[j] = "";  // a moved-from string reads empty
      break;
    }
    case 3:
      if (!both || m.texts[j]->size() + m.texts[k]->size() > cap) break;
      s = *m.strings[j] + *m.strings[k];
      t = *m.texts[j] + *m.texts[k];
      break;
    case 4:
      if (!s || !m.strings[j] || t->size() + m.texts[j]->size() > cap) break;
      *s += *m.strings[j];
      *t += *m.texts[j];
      break;
    case 5: {
      if (!m.strings[j]) break;
      const std::size_t pos = random() % (m.texts[j]->size() + 1);
      const std::size_t count = random() % (segcap + 1);
      s = m.strings[j]->substr(pos, count);
      t = m.texts[j]->substr(pos, count);
      break;
    }
    case 6: {
      if (!s) break;
      const std::size_t pos = random() % (t->size() + 1);
      switch (random() % 3) {
        case 0:
          *s = s->view();
          break;
        case 1:
          *s = s->view().substr(pos);
          *t = t->substr(pos);
          break;
        default:
          *s = s->c_str();
          break;
      }
      break;
    }
    case 7:
      if (!s) break;
      s->clear();
      *t = "";
      break;
    default:
      s.reset();
      t.reset();
      break;
  }
}

// Why: whatever mix of operations runs on many segments, large blocks among them, every string
// reads what std::string would and the heap stays sound after each one; under the throwing
// policy a refused operation keeps every value. Debug mode, which compacts on every allocation
// and fills what it frees, must not change a text.
TEST_F(segments, RandomOperationsReadAsStdStringDoes) {
  const struct {
    const char* name;
    std::uint64_t capacity;
    std::uint16_t segcap;
    std::int16_t limit;
    gcexhaustion policy;
    bool debug;
    int steps;
    std::size_t strings;
    std::size_t joincap;  // the longest text a join or an append makes, in segments, and about
                          // the longest a large block is made with
    bool refusals;        // whether the heap is small enough to refuse some
  } rows[] = {
      {"fatal, room to spare", 1'000'000, 300, 12, gcexhaustion::fatal, false, 4000, 80, 3, false},
      {"fatal, no release-limit compaction", 1'000'000, 300, 32767, gcexhaustion::fatal, false,
       4000, 80, 3, false},
      {"throwing, a small heap", 70'000, 300, 40, gcexhaustion::throwing, false, 4000, 300, 20,
       true},
      {"fatal, debug mode", 1'000'000, 300, 5, gcexhaustion::fatal, true, 3000, 80, 3, false},
      {"throwing, debug mode, a small heap", 70'000, 300, 7, gcexhaustion::throwing, true, 3000,
       300, 20, true},
      {"throwing, larger segments", 80'000, 2000, 100, gcexhaustion::throwing, false, 3000, 40, 10,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    segmented(row.capacity, row.limit, row.segcap, row.debug);
    gcsetexhaustion(row.policy);
    std::mt19937 random(20240611);
    int refused = 0;
    std::uint32_t mostsegments = 0;
    std::uint32_t mostlarge = 0;
    {
      modelled m(row.strings);
      for (int step = 0; step < row.steps; ++step) {
        try {
          randomstep(m, random, row.segcap, row.joincap);
        } catch (const gcspaceerror& e) {
          ++refused;
          EXPECT_EQ(e.capacity(), row.capacity);
        }
        const gcheapusage usage = gcusage();
        mostsegments = std::max(mostsegments, usage.segments);
        mostlarge = std::max(mostlarge, usage.large);
        const std::string broken = gccheck();
        ASSERT_EQ(broken, "") << "after step " << step;
        const std::string differs = m.mismatch();
        ASSERT_EQ(differs, "") << "after step " << step;
      }
    }
    EXPECT_EQ(refused > 0, row.refusals) << refused << " operations refused";
    EXPECT_GE(mostsegments, 10u) << "the workload did not reach many segments";
    EXPECT_GE(mostlarge, 2u) << "the workload made too few large blocks";
    EXPECT_EQ(gccheck(), "");
    gcsetexhaustion(gcexhaustion::fatal);
  }
}

// ---------------------------------------------------------------------------------------------
// Texts of megabytes.

constexpr std::size_t tenmib = std::size_t{10} << 20;

// Ten MiB of letters with "XYZZY" at two places only.
std::string tenmibtext() {
  std::string text = letters(tenmib, 7);
  for (char& c : text)
    if (c == 'x') c = 'w';
  text.replace(1000, 5, "XYZZY");
  text.replace(std::size_t{9} << 20, 5, "XYZZY");
  return text;
}

// Why: a text of any length that fits the capacity is one string, read as std::string reads the
// same bytes: its size, its bytes at indexes far past 16 bits in every index type, comparison,
// search, a part, its hash, and the streams, which take a line of ten MiB whole with getline and
// 254 characters of it with >>.
TEST_F(segments, ATenMiBTextReadsAsStdString) {
  segmented(64 << 20, 12000, 0);
  const std::string text = tenmibtext();
  const gcstring big(text);
  EXPECT_EQ(big.size(), tenmib);
  EXPECT_TRUE(big.view() == text);
  EXPECT_EQ(gcusage().large, 1u);
  EXPECT_FALSE(gcinarena(big.c_str())) << "a large text lies outside the range of segments";

  const std::size_t last = tenmib - 1;
  const std::size_t far = (std::size_t{9} << 20) + 3;
  EXPECT_EQ(big[last], text[last]);
  EXPECT_EQ(big[far], text[far]);
  EXPECT_EQ(big[static_cast<long long>(far)], text[far]);
  EXPECT_EQ(big[static_cast<std::int32_t>(far)], text[far]);
  EXPECT_EQ(big[std::uint16_t{65535}], text[65535]);
  EXPECT_EQ(big[tenmib], 0);
  EXPECT_EQ(big[static_cast<long long>(tenmib) + 1], 0);
  EXPECT_EQ(big[-1], 0);
  EXPECT_EQ(big[std::numeric_limits<long long>::min()], 0);
  EXPECT_EQ(big.at(last), text[last]);
  EXPECT_EQ(big.back(), text.back());

  std::string other = text;
  other.back() = static_cast<char>(other.back() + 1);
  const gcstring differs(other);
  EXPECT_LT(big, differs);
  EXPECT_LT(big.compare(differs), 0);
  EXPECT_NE(big, differs);
  const gcstring same(text);
  EXPECT_EQ(big, same);
  EXPECT_EQ(big <=> same, std::strong_ordering::equal);
  EXPECT_EQ(big, text);

  EXPECT_EQ(big.find("XYZZY"), 1000u);
  EXPECT_EQ(big.find("XYZZY", 1001), std::size_t{9} << 20);
  EXPECT_EQ(big.rfind("XYZZY"), std::size_t{9} << 20);
  EXPECT_EQ(big.find('x'), std::string::npos);
  EXPECT_EQ(big.rfind(text.substr(last - 20)), text.rfind(text.substr(last - 20)));

  const gcstring middle = big.substr(std::size_t{5} << 20, std::size_t{3} << 20);
  EXPECT_TRUE(middle.view() ==
              std::string_view(text).substr(std::size_t{5} << 20, std::size_t{3} << 20));
  const gcstring piece = big.substr((std::size_t{5} << 20) + 7, 100);
  EXPECT_EQ(piece.view(), std::string_view(text).substr((std::size_t{5} << 20) + 7, 100));
  EXPECT_TRUE(gcinarena(piece.c_str())) << "a short part lies in a segment";

  EXPECT_EQ(std::hash<gcstring>{}(big), std::hash<std::string_view>{}(text));
  EXPECT_EQ(gcstringhash{}(big), std::hash<std::string_view>{}(text));

  std::ostringstream out;
  out << big;
  EXPECT_TRUE(out.str() == text);

  std::istringstream words(text + "\nnext\n");
  gcstring word;
  words >> word;
  EXPECT_EQ(word.view(), std::string_view(text).substr(0, 254));

  std::istringstream lines(text + "\nnext\n");
  gcstring line;
  EXPECT_TRUE(getline(lines, line));
  EXPECT_TRUE(line.view() == text);
  EXPECT_TRUE(getline(lines, line));
  EXPECT_EQ(line, "next");
  EXPECT_EQ(gccheck(), "");
}

// Why: a join whose result does not fit a segment makes a large block, however small its
// pieces; a large text joined again, or appended to, stays one; and a large block's text read
// by a part lands in a segment when the part is small.
TEST_F(segments, JoinsOfSmallPiecesMakeLargeBlocks) {
  segmented(16 << 20, 12000, 0);
  const std::string a = letters(40000, 1);
  const std::string b = letters(40000, 2);
  const gcstring left(a);
  const gcstring right(b);
  EXPECT_EQ(gcusage().large, 0u) << "a text of 40,000 bytes fits a segment";
  const gcstring joined = left + right;
  EXPECT_TRUE(joined.view() == a + b);
  EXPECT_EQ(gcusage().large, 1u);
  EXPECT_EQ(gcusage().large_bytes, largebytes(80000));

  gcstring grown;
  std::string model;
  const std::string piece = letters(1000, 3);
  for (int i = 0; i < 100; ++i) {
    grown += piece;
    model += piece;
    ASSERT_TRUE(grown.view() == model) << "after " << i + 1 << " appends";
  }
  const gcstring all = gcconcat(joined, '/', grown, std::string_view("/end"));
  EXPECT_TRUE(all.view() == a + b + "/" + model + "/end");
  // joined, grown, all: every large block before them has died and been given back.
  EXPECT_EQ(gcusage().large, 3u);
  EXPECT_EQ(gcusage().large_bytes,
            largebytes(80000) + largebytes(model.size()) + largebytes(all.size()));
  EXPECT_EQ(gccheck(), "");
}

// Why: an assignment from a string's own text reads that text after its block may have died:
// under the fatal policy the old block is let go of before the new one is asked for. A large
// block is given back only at the next release, so the text survives, and the old block is gone
// once the assignment has counted its release.
TEST_F(segments, ALargeStringAssignedItsOwnTextKeepsIt) {
  const struct {
    const char* name;
    gcexhaustion policy;
    bool cstring;
  } rows[] = {
      {"= view(), fatal", gcexhaustion::fatal, false},
      {"= c_str(), fatal", gcexhaustion::fatal, true},
      {"= view(), throwing", gcexhaustion::throwing, false},
      {"= c_str(), throwing", gcexhaustion::throwing, true},
  };
  const std::string text = letters(std::size_t{3} << 20, 4);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    segmented(32 << 20, 12000, 0);
    gcsetexhaustion(row.policy);
    gcstring s(text);
    if (row.cstring) {
      s = s.c_str();
    } else {
      s = s.view();
    }
    EXPECT_TRUE(s.view() == text);
    EXPECT_EQ(gcusage().large, 1u) << "the old block was not given back";
    EXPECT_EQ(gcusage().large_bytes, largebytes(text.size()));
    EXPECT_EQ(gccheck(), "");
  }
}

// Why: under the fatal policy an assignment lets go of the old block before it asks for the new
// one, so that the allocation may reuse its room, as it does in one arena: a string assigned its
// own text then needs room for one copy of it, not two, whatever its length.
TEST_F(segmentsDeathTest, ALargeStringAssignedItsOwnTextNeedsRoomForOneCopy) {
  const struct {
    const char* name;
    std::uint64_t capacity;
    std::size_t length;
  } rows[] = {
      {"one arena, three fifths of it", 5000, 3000},
      {"segments, ten MiB of fifteen", 15 << 20, tenmib},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          gcshutdown();
          gcinit(row.capacity, 12000);
          const std::string text = letters(row.length, 11);
          gcstring s(text);
          s = s.view();
          pf::exit(s.view() == text ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), stderr_is(""));
  }
}

// Why: the same order lets a small text take the room of the large block it replaces: a dead
// large block still counts against the capacity until the next release, and a segment asked for
// while it does would not fit, so an allocation that finds no room takes the dead one's first.
TEST_F(segmentsDeathTest, ASmallTextAssignedOverALargeOneTakesItsRoom) {
  const struct {
    const char* name;
    void (*assign)(gcstring&);
  } rows[] = {
      {"clear", [](gcstring& s) { s.clear(); }},
      {"a short text", [](gcstring& s) { s = "short"; }},
      {"a short view", [](gcstring& s) { s = std::string_view("short view"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          gcshutdown();
          gcinit(200000, 12);
          gcstring s(letters(199000, 5));
          row.assign(s);
          pf::exit(gccheck().empty() && gcusage().large == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), stderr_is(""));
  }
}

// Why: a block that dies keeps its text until the next release, which gives its memory
// back: the heap's count of large blocks and the general-purpose heap's bytes fall then, not
// before.
TEST_F(segments, ALargeBlockIsGivenBackAtTheNextRelease) {
  segmented(32 << 20, 12000, 0);
  { const gcstring warm("the cell pool's first chunk, made before the count starts"); }
  const std::uint64_t before = pf::heapobtained();
  const std::string text = letters(tenmib, 5);
  const gcmade made = gcmake(text.size() + 1);
  ASSERT_NE(made.block, nullptr);
  std::memcpy(gctext(made.block), text.c_str(), text.size() + 1);
  EXPECT_EQ(gclargelength(made.block), tenmib);
  EXPECT_EQ(gcusage().large, 1u);
  EXPECT_GE(pf::heapobtained(), before + tenmib);
  const std::uint64_t obtained = gcusage().obtained;

  EXPECT_EQ(gclower(made.cell), 0);
  EXPECT_EQ(gcusage().large, 1u) << "given back before the release";
  EXPECT_EQ(std::memcmp(gctext(made.block), text.c_str(), text.size() + 1), 0)
      << "the dead text changed before the release";
  EXPECT_EQ(gccheck(), "");

  gcrelease();
  EXPECT_EQ(gcusage().large, 0u);
  EXPECT_EQ(gcusage().large_bytes, 0u);
  EXPECT_EQ(gcusage().obtained, obtained - largebytes(tenmib));
  EXPECT_LE(pf::heapobtained(), before) << "the block's memory was not given back";
  EXPECT_EQ(gccheck(), "");
}

// ---------------------------------------------------------------------------------------------
// Running out.

// A text of 51 bytes, a block of 60: five fill a segment of 300 bytes exactly.
std::string filler(std::size_t i) { return letters(51, static_cast<std::uint32_t>(i)); }

// Makes strings of filler() until the heap refuses one; the error it threw.
std::optional<gcspaceerror> fill(std::vector<std::optional<gcstring>>& strings,
                                 std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < 100000; ++i) {
    const std::string text = filler(i);
    try {
      strings.emplace_back(gcstring(std::string_view(text)));
    } catch (const gcspaceerror& e) {
      return e;
    }
    texts.push_back(text);
  }
  return std::nullopt;
}

// Why: under the throwing policy a heap of segments refuses a block only when no segment holds
// it even compacted and no new segment fits the capacity; the error tells the heap's capacity
// and its bytes in use, nothing moved by the refusal; the target keeps its text. Once half the
// strings die, as many can be made again, and the heap is sound throughout.
TEST_F(segments, AFullHeapRefusesThenServesOnceHalfIsFreed) {
  constexpr std::uint64_t capacity = 100000;
  constexpr std::uint16_t segcap = 300;
  segmented(capacity, 12, segcap);
  gcsetexhaustion(gcexhaustion::throwing);
  gcstring target("the target keeps this text");
  std::vector<std::optional<gcstring>> strings;
  std::vector<std::string> texts;
  strings.reserve(4000);
  const std::optional<gcspaceerror> full = fill(strings, texts);
  ASSERT_TRUE(full.has_value()) << "the heap never ran out";
  EXPECT_EQ(full->which(), gcspaceerror::store::arena);
  EXPECT_EQ(full->capacity(), capacity);
  EXPECT_EQ(full->used(), gcusage().used) << "the refusal moved something";
  EXPECT_LE(full->used(), capacity);
  const std::uint32_t slots = gcusage().slots;
  EXPECT_EQ(slots, capacity / segcap);
  EXPECT_EQ(gcusage().segments, slots);
  EXPECT_GE(full->used(), std::uint64_t{slots} * (segcap - 60)) << "refused with room left";
  EXPECT_EQ(std::string_view(full->operation()), "gcstring(std::string_view)");
  EXPECT_EQ(gccheck(), "");

  try {
    target = std::string_view(filler(0));
    ADD_FAILURE() << "the assignment was not refused";
  } catch (const gcspaceerror& e) {
    EXPECT_EQ(std::string_view(e.operation()), "operator=(std::string_view)");
  }
  EXPECT_EQ(target, "the target keeps this text");
  EXPECT_EQ(gccheck(), "");

  std::size_t freed = 0;
  for (std::size_t i = 0; i < strings.size(); i += 2, ++freed) strings[i].reset();
  EXPECT_EQ(gccheck(), "");
  for (std::size_t i = 0; i < strings.size(); i += 2) {
    ASSERT_NO_THROW(strings[i].emplace(std::string_view(texts[i]))) << "string " << i;
  }
  EXPECT_EQ(gccheck(), "");
  for (std::size_t i = 0; i < strings.size(); ++i) ASSERT_EQ(*strings[i], texts[i]) << i;
  EXPECT_GT(freed, 700u);
}

// Why: the capacity beside the whole segments, less than one segment, would hold nothing if only
// a text too long for a segment could take it; a block no segment can hold once none can be had
// takes it as a large block, so a full heap uses its whole capacity.
TEST_F(segments, TheCapacityBesideTheSegmentsServesAsLargeBlocks) {
  constexpr std::uint64_t capacity = 131000;  // one segment of 65,535 and 65,465 beside it
  segmented(capacity, 12000, 0);
  gcsetexhaustion(gcexhaustion::throwing);
  std::vector<gcstring> kept;
  try {
    for (std::size_t i = 0;; ++i) kept.emplace_back(std::string_view(filler(i)));
  } catch (const gcspaceerror& e) {
    EXPECT_EQ(e.which(), gcspaceerror::store::arena);
  }
  const gcheapusage usage = gcusage();
  EXPECT_EQ(usage.segments, 1u);
  EXPECT_GT(usage.large, 0u);
  EXPECT_GT(usage.used, capacity - 200) << "the capacity beside the segment was left unused";
  EXPECT_LE(usage.obtained, capacity);
  EXPECT_EQ(gccheck(), "");
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i].view(), filler(i)) << i;
}

// Why: under the fatal policy the same refusal ends the process with status 1 and the arena
// message naming the operation refused.
TEST_F(segmentsDeathTest, AFullHeapEndsTheProcessUnderTheFatalPolicy) {
  const struct {
    const char* operation;
    void (*run)(const gcstring& any);
  } rows[] = {
      {" gcstring(std::string_view)",
       [](const gcstring&) { const gcstring s(std::string_view(filler(0))); }},
      {" operator+=",
       [](const gcstring& any) {
         gcstring s = any;
         s += "more";
       }},
      {" substr", [](const gcstring& any) { const gcstring s = any.substr(1); }},
      {" gcstring(const char *)", [](const gcstring&) { const gcstring s("a text"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.operation);
    EXPECT_EXIT(
        {
          segmented(100000, 12, 300);
          gcsetexhaustion(gcexhaustion::throwing);
          std::vector<std::optional<gcstring>> strings;
          std::vector<std::string> texts;
          strings.reserve(4000);
          if (fill(strings, texts)) {
            gcsetexhaustion(gcexhaustion::fatal);
            row.run(*strings.back());
          }
          pf::exit(0);
        },
        ::testing::ExitedWithCode(1), stderr_is(outofspaceerror + row.operation));
  }
}

// Why: a large block counts against the capacity with every held segment: one that would pass
// the capacity left is refused, the target keeping its text, and one that fits exactly is made.
// Empty segments kept for reuse are given back when a large block needs their room.
TEST_F(segments, ALargeBlockIsRefusedPastTheCapacityLeft) {
  constexpr std::uint64_t capacity = 1 << 20;
  segmented(capacity, 12000, 0);
  gcsetexhaustion(gcexhaustion::throwing);
  std::vector<gcstring> live;
  live.reserve(4 * 64 + 1);
  const std::string short_text = letters(1000, 6);
  for (int i = 0; i < 4 * 64; ++i) live.emplace_back(short_text);  // four segments
  ASSERT_EQ(gcusage().segments, 4u);
  const std::uint64_t left = capacity - gcusage().obtained;
  const std::size_t fits = left - gcdetail::largeprefix - gcheadersize - 1;

  gcstring target("kept");
  try {
    target = std::string_view(letters(fits + 1, 7));
    ADD_FAILURE() << "a large block past the capacity left was made";
  } catch (const gcspaceerror& e) {
    EXPECT_EQ(e.which(), gcspaceerror::store::arena);
    EXPECT_EQ(e.request(), fits + 2);
  }
  EXPECT_EQ(target, "kept");
  EXPECT_EQ(gccheck(), "");
  const std::string exact = letters(fits, 8);
  ASSERT_NO_THROW(target = std::string_view(exact));
  EXPECT_EQ(gcusage().obtained, capacity);
  EXPECT_TRUE(target.view() == exact);
  target = "kept";
  EXPECT_EQ(gccheck(), "");

  // Two of the four segments die; they stay held as the two kept empty.
  live.erase(live.begin() + 64, live.end() - 64);
  live.emplace_back("one more release");
  ASSERT_EQ(gcusage().segments, 4u);
  const std::size_t needsthem = capacity - 2 * std::uint64_t{gcdetail::segmentcapacity} -
                                gcdetail::largeprefix - gcheadersize - 2;
  const std::string wide = letters(needsthem, 9);
  ASSERT_NO_THROW(target = std::string_view(wide));
  EXPECT_TRUE(target.view() == wide);
  EXPECT_EQ(gcusage().segments, 2u) << "the empty segments were not given back";
  EXPECT_EQ(gccheck(), "");
}

// ---------------------------------------------------------------------------------------------
// Every refused request.

// A workload that commits a few dozen segments of 300 bytes and makes large blocks: makes,
// joins, parts and deaths, each operation checked against the model and the heap after it.
// Returns the refusals it caught; an operation refused leaves every value as it was, and the
// workload goes on.
int refusedworkload(std::string& broken) {
  modelled m(60);
  int refused = 0;
  const auto step = [&](std::size_t i, auto&& op) {
    try {
      op(m.strings[i], m.texts[i]);
    } catch (const gcspaceerror&) {
      ++refused;
    }
    if (broken.empty()) broken = gccheck();
    if (broken.empty()) broken = m.mismatch();
  };
  for (std::size_t i = 0; i < 60; ++i) {
    step(i, [&](std::optional<gcstring>& s, std::optional<std::string>& t) {
      // One in eight a large block.
      const std::string text =
          letters(i % 8 == 7 ? 400 + i : 40 + i * 3 % 150, static_cast<std::uint32_t>(i));
      s = gcstring(std::string_view(text));
      t = text;
    });
  }
  for (std::size_t i = 0; i < 60; i += 3) {
    step(i, [&](std::optional<gcstring>& s, std::optional<std::string>& t) {
      const std::size_t a = (i + 1) % 60;
      const std::size_t b = (i + 2) % 60;
      if (!m.strings[a] || !m.strings[b]) return;
      s = *m.strings[a] + *m.strings[b];
      t = *m.texts[a] + *m.texts[b];
    });
  }
  for (std::size_t i = 1; i < 60; i += 3) {
    step(i, [&](std::optional<gcstring>& s, std::optional<std::string>& t) {
      if (!s) return;
      s = s->substr(t->size() / 2);
      t = t->substr(t->size() / 2);
    });
  }
  for (std::size_t i = 0; i < 60; i += 2) {
    step(i, [](std::optional<gcstring>& s, std::optional<std::string>& t) {
      s.reset();
      t.reset();
    });
  }
  for (std::size_t i = 0; i < 60; i += 2) {
    step(i, [&](std::optional<gcstring>& s, std::optional<std::string>& t) {
      const std::string text =
          letters(i % 10 == 0 ? 500 : 100, static_cast<std::uint32_t>(i + 100));
      s = gcstring(std::string_view(text));
      t = text;
    });
  }
  return refused;
}

// Why: every request a heap of segments makes, a cell, a segment's memory or a large block, and
// every call of gcalloc, can be refused. Under the throwing policy each refusal must leave the
// heap sound and every string's text intact, and the heap must serve the requests after it. The
// sweep refuses the first request of a run, then the second, and so on, until a run makes fewer
// requests than the one it would refuse.
TEST_F(segments, EachRefusedRequestLeavesTheHeapSoundAndServing) {
  const struct {
    const char* what;
    void (*failat)(std::uint64_t);
    std::uint64_t (*calls)();
    bool everyonethrows;  // a refused gcalloc always fails its operation
  } switches[] = {
      {"general-purpose heap requests", pf::heapfailat, pf::heaprequests, false},
      {"gcalloc calls", gcallocfailat, gcalloccalls, true},
  };
  for (const auto& use : switches) {
    SCOPED_TRACE(use.what);
    std::uint64_t runs = 0;
    int refusedruns = 0;
    for (std::uint64_t n = 1; n < 100000; ++n) {
      SCOPED_TRACE("refusing request " + std::to_string(n));
      segmented(100000, 10, 300);
      gcsetexhaustion(gcexhaustion::throwing);
      const std::uint64_t start = use.calls();
      use.failat(n);
      std::string broken;
      const int refused = refusedworkload(broken);
      const std::uint64_t made = use.calls() - start;
      use.failat(0);
      ++runs;
      ASSERT_EQ(broken, "");
      EXPECT_LE(refused, 1) << "the switch refuses once";
      if (use.everyonethrows) {
        EXPECT_EQ(refused, n <= made ? 1 : 0);
      }
      refusedruns += refused;
      ASSERT_NO_THROW(const gcstring after("made after the run")) << "the heap no longer serves";
      EXPECT_EQ(gccheck(), "");
      gcsetexhaustion(gcexhaustion::fatal);
      if (made < n) break;
    }
    EXPECT_GT(runs, 100u) << "the workload makes too few requests";
    EXPECT_GT(refusedruns, 50);
    std::cout << "[ sweep    ] " << use.what << ": " << runs << " runs, " << refusedruns
              << " refused an operation\n";
  }
}

// ---------------------------------------------------------------------------------------------
// The bound on one heap call.

// What the observer sees of one compaction: the live blocks of its segment as it starts, and the
// statistics then.
struct pausewatch {
  std::uint16_t segcap = 0;
  std::uint32_t segment = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> live;  // offset and cell, in order
  std::vector<std::uint64_t> sizes;
  std::uint64_t firstdead = 0;  // the offset of the first dead block, or used
  gcstats before{};
  std::uint64_t compactions = 0;
  std::uint64_t moved = 0;  // compactions that moved a block
  std::string broken;
};

void watchpauses(const gcevent& event, void* context) {
  auto& w = *static_cast<pausewatch*>(context);
  if (event.kind != gcevent::compacting && event.kind != gcevent::compacted) return;
  const auto fail = [&](const std::string& what) {
    if (w.broken.empty()) w.broken = what;
  };
  if (event.used_before > w.segcap)
    fail("a compaction starts on " + std::to_string(event.used_before) + " bytes");
  unsigned char* const base =
      gcdetail::heap().rangebase + std::uint64_t{event.segment} * gcdetail::segmentslot;
  if (event.kind == gcevent::compacting) {
    w.segment = event.segment;
    w.live.clear();
    w.sizes.clear();
    w.firstdead = event.used_before;
    for (const gcblockinfo& b : gcwalk(0)) {
      if (b.segment != event.segment) continue;
      if (b.refcount == 0) {
        w.firstdead = std::min<std::uint64_t>(w.firstdead, b.offset);
        continue;
      }
      w.live.emplace_back(b.offset, gchandleindex(base + b.offset));
      w.sizes.push_back(b.size);
    }
    w.before = gcstatistics();
    return;
  }
  ++w.compactions;
  if (event.segment != w.segment) fail("a compaction ends on another segment");
  // Every live block slid down to where the live ones before it end; only those that moved
  // had their cells rewritten and their bytes counted.
  std::uint64_t to = 0;
  std::uint64_t cells = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < w.live.size(); ++i) {
    const auto [offset, cell] = w.live[i];
    if (gccellat(cell)->object != base + to) fail("a live block is not where its cell says");
    if (offset < w.firstdead && to != offset) fail("a block before the first dead one moved");
    if (to != offset) {
      ++cells;
      bytes += w.sizes[i];
    }
    to += w.sizes[i];
  }
  if (event.used_after != to) fail("the segment does not end after its live blocks");
  const gcstats after = gcstatistics();
  if (after.cells_rewritten - w.before.cells_rewritten != cells)
    fail("cells rewritten are not the blocks that moved");
  if (after.bytes_moved - w.before.bytes_moved != bytes)
    fail("bytes moved are not those of the blocks that moved");
  if (cells != 0) ++w.moved;
}

// Why: however many segments the heap holds, no heap call moves more than one segment's bytes,
// and a compaction slides each live block of its segment once, down to where the live ones
// before it end, rewriting the cells of those that moved and no other. Each step below is one
// heap call: a block made, one released, or a compaction asked for.
TEST_F(segments, NoHeapCallMovesMoreThanOneSegment) {
  constexpr std::uint16_t segcap = 300;
  // Small enough that the heap fills and allocation compacts the segment with the most room.
  segmented(70000, 20, segcap);
  pausewatch w;
  w.segcap = segcap;
  gcobserve(watchpauses, &w);
  std::mt19937 random(7);
  std::vector<std::pair<gchandle*, std::string>> live;
  std::uint32_t mostsegments = 0;
  for (int step = 0; step < 12000; ++step) {
    const gcstats before = gcstatistics();
    const unsigned choice = random() % 10;
    if ((choice < 5 && live.size() < 700) || live.empty()) {
      // No large block: it never moves, and it takes capacity the segments need here.
      const std::size_t length = random() % 120;
      std::string text = letters(length, static_cast<std::uint32_t>(step));
      const gcmade made = gcmake(length + 1);
      ASSERT_NE(made.cell, nullptr);
      if (made.block == nullptr) {  // no segment has the room: nothing was moved for it
        gccellput(made.cell);
        continue;
      }
      std::memcpy(gctext(made.block), text.c_str(), length + 1);
      live.emplace_back(made.cell, std::move(text));
    } else if (choice < 9) {
      const std::size_t i = random() % live.size();
      (void)gclower(live[i].first);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
      gcrelease();
    } else {
      (void)gccompact();
    }
    const gcstats after = gcstatistics();
    ASSERT_LE(after.bytes_moved - before.bytes_moved, segcap) << "at step " << step;
    ASSERT_EQ(w.broken, "") << "at step " << step;
    mostsegments = std::max(mostsegments, gcusage().segments);
  }
  gcobserve(nullptr, nullptr);
  for (const auto& [cell, text] : live) {
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(gctext(cell->object))), text);
  }
  EXPECT_EQ(gccheck(), "");
  for (const auto& held : live) (void)gclower(held.first);
  gcrelease();
  EXPECT_GE(mostsegments, 50u);
  EXPECT_GT(w.moved, 100u) << "too few compactions moved a block";
}

// ---------------------------------------------------------------------------------------------
// Memory that follows the live bytes.

// Why: segments whose blocks have all died are given back, all but two kept for what comes next,
// at the first release after; the general-purpose heap's bytes fall by theirs. Growing again
// takes back the slots given back before any never used.
TEST_F(segments, SegmentsAreGivenBackAsTheirStringsDie) {
  segmented(4 << 20, 12000, 0);
  const std::uint64_t start = pf::heapobtained();
  const std::string text = letters(100, 10);
  std::vector<gcstring> strings;
  strings.reserve(12000);
  for (int i = 0; i < 12000; ++i) strings.emplace_back(text);
  const gcheapusage grown = gcusage();
  ASSERT_GE(grown.segments, 20u);
  const std::uint64_t atpeak = pf::heapobtained();
  // With the cells the strings took, if the pool grew for them.
  EXPECT_GE(atpeak - start, std::uint64_t{grown.segments} * gcdetail::segmentslot);
  const std::uint32_t fresh = gcdetail::heap().fresh;

  strings.clear();
  { const gcstring one("one more, and its release"); }
  const gcheapusage shrunk = gcusage();
  EXPECT_LE(shrunk.segments, 3u);
  EXPECT_EQ(atpeak - pf::heapobtained(),
            std::uint64_t{grown.segments - shrunk.segments} * gcdetail::segmentslot);
  EXPECT_EQ(shrunk.obtained, std::uint64_t{shrunk.segments} * gcdetail::segmentcapacity);
  EXPECT_EQ(gccheck(), "");

  for (int i = 0; i < 12000; ++i) strings.emplace_back(text);
  EXPECT_EQ(gcusage().segments, grown.segments);
  EXPECT_EQ(gcdetail::heap().fresh, fresh) << "a slot never used was taken before a given-back one";
  EXPECT_EQ(pf::heapobtained(), atpeak);
  EXPECT_EQ(gccheck(), "");
}

// ---------------------------------------------------------------------------------------------
// gcinit.

// Why: gcinit refuses a capacity past 4 GiB and a new heap while a string of a heap of segments
// is alive, whether its block lies in a segment or is a large block, with status 1 and the
// message.
TEST_F(segmentsDeathTest, GcinitEndsTheProcessForWhatItCannotDo) {
  const struct {
    const char* name;
    void (*run)();
    const char* message;
  } rows[] = {
      {"a capacity one past 4 GiB", [] { gcinit((std::uint64_t{1} << 32) + 1, 100); },
       "Error:  gcinit capacity 4294967297 is out of range (0 to 4294967296)\n"},
      {"a string alive in a segment",
       [] {
         const gcstring alive("alive");
         gcinit(8 << 20, 100);
       },
       "Error:  gcinit called again while strings are alive\n"},
      {"a large block alive, to a one-arena heap",
       [] {
         const gcstring alive(std::string_view(letters(100000, 1)));
         gcinit(5000, 100);
       },
       "Error:  gcinit called again while strings are alive\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          segmented(4 << 20, 12000, 0);
          row.run();
        },
        ::testing::ExitedWithCode(1), stderr_is(row.message));
  }
}

// Why: with no string alive, gcinit may go from one arena to segments and back, each heap given
// back whole; and the largest capacity, 4 GiB, is a heap of segments.
TEST_F(segments, GcinitSwitchesBetweenOneArenaAndSegments) {
  // The cells the strings below take, made before the count starts.
  { const gcstring warm("warm"), again("again"); }
  gcshutdown();
  const std::uint64_t start = pf::heapobtained();
  const struct {
    const char* name;
    std::uint64_t capacity;
    std::uint32_t slots;
  } rows[] = {
      {"segments of a few MiB", 8 << 20, (8 << 20) / 65535},
      {"one arena", 5000, 1},
      {"the largest capacity", std::uint64_t{1} << 32, 65537},
      {"one arena again", 65535, 1},
      {"the least heap of segments", 65536, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    gcinit(row.capacity, 100);
    const gcheapusage empty = gcusage();
    EXPECT_EQ(empty.capacity, row.capacity);
    EXPECT_EQ(empty.slots, row.slots);
    EXPECT_EQ(empty.used, 0u);
    EXPECT_EQ(empty.large, 0u);
    {
      const gcstring s("a string in the new heap");
      // A large block where the capacity has room for one.
      const bool roomy = row.capacity >= (1 << 20);
      const std::string text = roomy ? letters(70000, 2) : "short";
      const gcstring wide(text);
      EXPECT_EQ(gcusage().segments, 1u);
      EXPECT_EQ(gcusage().large, roomy ? 1u : 0u);
      EXPECT_EQ(s, "a string in the new heap");
      EXPECT_TRUE(wide.view() == text);
      EXPECT_EQ(gccheck(), "");
    }
    EXPECT_EQ(gccheck(), "");
  }
  gcshutdown();
  EXPECT_EQ(pf::heapobtained(), start) << "a heap was not given back whole";
  gcinit(linepair_arena, linepair_release_limit);
}

// Why: a default heap above 65,535 bytes gives a thread with no heap a heap of segments.
TEST(segmentthreads, TheThreadDefaultMakesAHeapOfSegments) {
  gcsetthreaddefault(8 << 20, 12000);
  gcheapusage seen{};
  std::string broken = "not run";
  std::string text;
  std::thread([&] {
    const gcstring s("made on a thread that never called gcinit");
    const gcstring wide(std::string_view(letters(100000, 3)));
    seen = gcusage();
    broken = gccheck();
    text = s.str();
  }).join();
  gcsetthreaddefault(0, 0);
  EXPECT_EQ(seen.capacity, std::uint64_t{8} << 20);
  EXPECT_EQ(seen.slots, (8u << 20) / 65535);
  EXPECT_EQ(seen.segments, 1u);
  EXPECT_EQ(seen.large, 1u);
  EXPECT_EQ(broken, "");
  EXPECT_EQ(text, "made on a thread that never called gcinit");
}

// Why: a thread with no heap asks for the default one once per allocation. When that request
// is refused and a later one is not, a long first text must still get a block of its own
// length, not one cut to the largest arena request; each refusal in turn, under the throwing
// policy, either refuses the text or makes it whole.
TEST(segmentthreads, ALongFirstTextOnAThreadWithoutAHeapSurvivesEachRefusal) {
  gcsetthreaddefault(1000000, 12);
  const std::string text = letters(100000, 9);
  for (std::uint64_t n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    std::string outcome = "not run";
    std::thread([&] {
      gcsetexhaustion(gcexhaustion::throwing);
      pf::heapfailat(n);
      try {
        const gcstring s(text);
        outcome = s.view() == text ? "made" : "made wrong";
      } catch (const gcspaceerror&) {
        outcome = "refused";
      }
      pf::heapfailat(0);
      if (const std::string broken = gccheck(); !broken.empty()) outcome = broken;
    }).join();
    EXPECT_TRUE(outcome == "made" || outcome == "refused") << outcome;
  }
  gcsetthreaddefault(0, 0);
}

// ---------------------------------------------------------------------------------------------
// The checker.

// Why: gccheck must see each kind of the segments' bookkeeping, not only the blocks: a
// segment's countdown of dead bytes, a list's links and counts, the bytes in use outside the
// current segment, and a large block's length. Each row breaks one field by a step and back.
TEST_F(segments, GccheckSeesBrokenSegmentBookkeeping) {
  segmented(100000, 32767, 300);
  std::vector<std::optional<gcstring>> strings;
  for (int i = 0; i < 60; ++i) strings.emplace(strings.end(), std::string_view(letters(40, i)));
  for (int i = 0; i < 60; i += 3) strings[static_cast<std::size_t>(i)].reset();
  for (int i = 5; i < 15; ++i) strings[static_cast<std::size_t>(i)].reset();  // an empty segment
  const gcstring wide(std::string_view(letters(1000, 4)));
  gcdetail::heaprecord& heap = gcdetail::heap();
  ASSERT_EQ(gccheck(), "");
  ASSERT_NE(heap.heads[0], gcdetail::noslot) << "no segment is on bucket 0";
  ASSERT_NE(heap.large, nullptr);

  const struct {
    const char* name;
    void (*change)(gcdetail::heaprecord& heap, int by);
    const char* says;
  } rows[] = {
      {"a segment's countdown of dead bytes",
       [](gcdetail::heaprecord& h, int by) { h.slots[h.heads[0]].untilmark += 2 * by; },
       "dead bytes"},
      {"a list's back link",
       [](gcdetail::heaprecord& h, int by) {
         h.slots[h.heads[0]].prev += static_cast<std::uint32_t>(by);
       },
       "is broken"},
      {"a list's count",
       [](gcdetail::heaprecord& h, int by) {
         h.listed[gcdetail::emptylist] += static_cast<std::uint32_t>(by);
       },
       "segments, yet counts"},
      {"the bytes in use outside the current segment",
       [](gcdetail::heaprecord& h, int by) {
         h.usedelsewhere += static_cast<std::uint64_t>(2 * by);
       },
       "outside the current segment"},
      {"a large block's length",
       [](gcdetail::heaprecord& h, int by) { h.large->length += static_cast<std::uint64_t>(by); },
       "large block"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.change(heap, 1);
    const std::string broken = gccheck();
    row.change(heap, -1);
    EXPECT_THAT(broken, ::testing::HasSubstr(row.says));
    EXPECT_EQ(gccheck(), "");
  }
}

}  // namespace
