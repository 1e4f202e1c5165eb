// threads_random_test.cpp - eight threads at once, each with a heap of its own, run seeded
// random string operations against a std::string model of their own strings: every text stays
// its model's, and every heap stays sound, while the other heaps make, move and compact their
// blocks at the same time. Built under ThreadSanitizer (make tsan), the same run also shows that
// no two threads touch one byte of the library's state.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <latch>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gcheap.h"
#include "gcstring.h"
#include "gcswitch.h"

namespace {

constexpr int threadcount = 8;
constexpr long operations = 30000;
constexpr std::size_t slotcount = 24;
// No string is let grow past this: the live texts then take at most 24 * (96 + 10) bytes, and
// with a join's new block made while its pieces live there is room left for the dead blocks
// that the arena of 6000 bytes collects between compactions.
constexpr std::size_t longest = 96;
constexpr std::uint16_t arena = 6000;
// One release limit per thread, so that the release-limit compactions come from every release
// (0) to never (32767, where only a full arena compacts).
constexpr std::array<std::int16_t, threadcount> releaselimits = {0, 1, 2, 3, 5, 8, 16, 32767};
constexpr std::uint32_t seedbase = 20250611;
// The segment capacities of the heaps of segments, one per thread, each heap of `segmented`
// bytes: from a segment that holds one short text and no other, where most blocks are large
// ones, to one that holds a good part of the live texts, so that the runs reach every
// placement, the large blocks and segments given back. The segments of 16 bytes go with the
// release limit that never compacts: no block moves in them, since each holds one block.
constexpr std::array<std::uint16_t, threadcount> segmentcapacities = {24,  40,  64,   100,
                                                                      160, 400, 1000, 16};
constexpr std::uint32_t segmented = 200000;
// Every so many operations, every string is checked against its model and the heap by gccheck.
constexpr long checkevery = 256;

// A text with every byte that is not printable ASCII written as \xNN, for the messages.
std::string shown(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
      out += c;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", unsigned{byte});
      out += escape;
    }
  }
  return out + "\"";
}

// The first difference a thread found, and what its heap looked like at the end.
struct outcome {
  std::uint32_t seed = 0;
  std::int16_t release_limit = 0;
  bool mismatched = false;
  std::string operation;  // the operation that left the difference
  long index = 0;         // its number, from 0
  std::size_t slot = 0;
  std::string expected;
  std::string got;
  std::string failure;         // an exception no operation throws, or gccheck's first complaint
  std::uint16_t segcap = 0;    // the segments' capacity; 0 for the one-arena heap
  gcstats stats{};             // the heap's statistics after the last operation
  std::uint32_t segments = 0;  // the most segments held at once
  std::uint32_t large = 0;     // the most large blocks held at once
  std::uint32_t held = 0;      // cells still held once every string is gone
  std::string endcheck;        // gccheck then
};

// Three-way result of a gcstring compare() from the model: the first byte that differs, each
// terminator taking part as 0, read unsigned.
int modelcompare(std::string_view left, std::string_view right) {
  const std::size_t n = left.size() < right.size() ? left.size() : right.size();
  for (std::size_t i = 0; i <= n; ++i) {
    const int a = i < left.size() ? static_cast<unsigned char>(left[i]) : 0;
    const int b = i < right.size() ? static_cast<unsigned char>(right[i]) : 0;
    if (a != b) return a - b;
  }
  return 0;
}

std::string ordername(std::strong_ordering order) {
  return order < 0 ? "less" : order > 0 ? "greater" : "equal";
}

// One thread's run: its own heap, strings, model and generator. Nothing in it is shared.
class worker {
 public:
  worker(std::uint32_t seed, std::int16_t release_limit, bool debug, std::uint16_t segcap,
         outcome& result)
      : random_(seed), debug_(debug), result_(result) {
    result_.seed = seed;
    result_.release_limit = release_limit;
    result_.segcap = segcap;
  }

  // Sets up the heap, waits for every other thread to have done the same, runs the operations,
  // and lets go of every string before the heap's last look.
  void run(std::latch& start) {
    if (result_.segcap == 0) {
      gcinit(arena, result_.release_limit);
    } else {
      gcsetsegmentcapacity(result_.segcap);
      gcinit(segmented, result_.release_limit);
      gcsetsegmentcapacity(0);
    }
    if (debug_) gcsetdebug(true);
    // Texts that views are taken from: windows of it hold no NUL at their ends.
    for (int i = 0; i < 256; ++i) source_ += letter();
    {
      std::vector<gcstring> slots(slotcount);
      slots_ = &slots;
      model_.assign(slotcount, std::string());
      start.arrive_and_wait();
      try {
        for (index_ = 0; index_ < operations && !stopped(); ++index_) {
          step();
          if (index_ % checkevery == checkevery - 1) checkall();
        }
        if (!stopped()) checkall();
      } catch (const std::exception& e) {
        fail("exception from " + operation_ + ": " + e.what());
      }
      result_.stats = gcstatistics();
      slots_ = nullptr;
    }
    result_.held = gcheldcells();
    result_.endcheck = gccheck();
    gcsetdebug(false);
  }

 private:
  bool stopped() const { return result_.mismatched || !result_.failure.empty(); }

  void fail(std::string what) {
    if (result_.failure.empty()) result_.failure = std::move(what);
  }

  // Records the first difference between what an operation gave and what the model says.
  void differ(std::size_t slot, std::string expected, std::string got) {
    if (result_.mismatched) return;
    result_.mismatched = true;
    result_.operation = operation_;
    result_.index = index_;
    result_.slot = slot;
    result_.expected = std::move(expected);
    result_.got = std::move(got);
  }

  // A string against its model: the text through view() and c_str(), its size, its terminator.
  void expect(std::size_t slot) {
    const gcstring& s = (*slots_)[slot];
    const std::string& model = model_[slot];
    const std::string_view view = s.view();
    if (view != model) return differ(slot, shown(model), shown(view));
    if (s.size() != model.size()) {
      return differ(slot, "size " + std::to_string(model.size()),
                    "size " + std::to_string(s.size()));
    }
    if (std::string_view(s.c_str()) != model) {
      return differ(slot, "c_str " + shown(model), "c_str " + shown(s.c_str()));
    }
    if (s.empty() != model.empty()) differ(slot, "empty() as the model", "empty() not");
  }

  void checkall() {
    const gcheapusage usage = gcusage();
    result_.segments = std::max(result_.segments, usage.segments);
    result_.large = std::max(result_.large, usage.large);
    for (std::size_t slot = 0; slot < slotcount && !result_.mismatched; ++slot) expect(slot);
    if (const std::string broken = gccheck(); !broken.empty()) {
      fail("gccheck after operation " + std::to_string(index_) + " (" + operation_ +
           "): " + broken);
    }
  }

  std::size_t pick() {
    return std::uniform_int_distribution<std::size_t>(0, slotcount - 1)(random_);
  }
  std::size_t upto(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n)(random_);
  }
  bool oneof(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random_) == 0; }

  // A byte of a text: mostly letters and blanks, and bytes from 0x80 on, which order after
  // every ASCII byte when bytes are read unsigned.
  char letter() {
    static constexpr std::string_view alphabet = "abcxyzAZ09 -\x7F\x80\xBF\xE9\xFF";
    return alphabet[upto(alphabet.size() - 1)];
  }

  // A text of no more than `most` bytes, none of them a NUL.
  std::string text(std::size_t most = 24) {
    std::string t(upto(most), ' ');
    for (char& c : t) c = letter();
    return t;
  }

  // A window of the source text, which is not NUL-terminated where it ends; now and then with
  // a NUL inside, where every making operation ends the text. `kept` is the part before it.
  std::string_view window(std::string& storage, std::string& kept) {
    const std::size_t n = upto(24);
    const std::size_t at = upto(source_.size() - n);
    if (oneof(8)) {
      const std::size_t nul = upto(n);
      storage = source_.substr(at, n);
      storage.insert(nul, 1, '\0');
      kept = storage.substr(0, nul);
      return storage;
    }
    kept = source_.substr(at, n);
    return std::string_view(source_).substr(at, n);
  }

  // The string of `slot`, for making texts from: a copy of the string, one that the operation
  // reads through its cell.
  gcstring& at(std::size_t slot) { return (*slots_)[slot]; }

  // A text that would grow past `longest` is not made: the string is emptied instead, so that
  // the live texts keep within the arena.
  bool toolong(std::size_t slot, std::size_t length) {
    if (length <= longest) return false;
    operation_ = "clear (instead of a text of " + std::to_string(length) + " bytes)";
    at(slot).clear();
    model_[slot].clear();
    expect(slot);
    return true;
  }

  void step() {
    const std::size_t i = pick();
    const std::size_t j = pick();
    const std::size_t k = pick();
    switch (upto(18)) {
      case 0: {
        operation_ = "construct from const char*";
        const std::string t = text();
        gcstring made(t.c_str());
        at(i).swap(made);
        model_[i] = t;
        break;
      }
      case 1: {
        operation_ = "assign from const char*";
        const std::string t = text();
        at(i) = t.c_str();
        model_[i] = t;
        break;
      }
      case 2: {
        operation_ = "construct from std::string_view";
        std::string storage;
        std::string kept;
        const std::string_view v = window(storage, kept);
        gcstring made(v);
        at(i).swap(made);
        model_[i] = kept;
        break;
      }
      case 3: {
        operation_ = "assign from std::string_view";
        std::string storage;
        std::string kept;
        at(i) = window(storage, kept);
        model_[i] = kept;
        break;
      }
      case 4: {
        operation_ = oneof(2) ? "construct empty" : "clear";
        if (operation_ == "clear") {
          at(i).clear();
        } else {
          gcstring made;
          at(i).swap(made);
        }
        model_[i].clear();
        break;
      }
      case 5: {
        operation_ = "copy construct";
        gcstring copy(at(j));
        if (copy.view() != model_[j]) return differ(j, shown(model_[j]), shown(copy.view()));
        at(i).swap(copy);
        model_[i] = model_[j];
        break;
      }
      case 6: {
        operation_ = "copy assign";
        at(i) = at(j);
        model_[i] = model_[j];
        break;
      }
      case 7: {
        operation_ = "move construct";
        gcstring moved(std::move(at(j)));
        std::string t = std::move(model_[j]);
        model_[j].clear();
        expect(j);
        if (moved.view() != t) return differ(j, shown(t), shown(moved.view()));
        at(i).swap(moved);
        model_[i] = std::move(t);
        expect(j);
        break;
      }
      case 8: {
        operation_ = "move assign";
        at(i) = std::move(at(j));
        if (i != j) {
          model_[i] = std::move(model_[j]);
          model_[j].clear();
          expect(j);
        }
        break;
      }
      case 9: {
        operation_ = "gcstring + gcstring";
        if (toolong(i, model_[j].size() + model_[k].size())) return;
        at(i) = at(j) + at(k);
        model_[i] = model_[j] + model_[k];
        break;
      }
      case 10: {
        const std::string t = text(8);
        const char c = oneof(6) ? '\0' : letter();
        const unsigned form = static_cast<unsigned>(upto(3));
        const std::size_t added = form == 3 ? (c == '\0' ? 0 : 1) : t.size();
        if (toolong(i, model_[j].size() + added)) return;
        std::string expected;
        if (form == 0) {
          operation_ = "gcstring + std::string";
          at(i) = at(j) + t;
          expected = model_[j] + t;
        } else if (form == 1) {
          operation_ = "std::string_view + gcstring";
          at(i) = std::string_view(t) + at(j);
          expected = t + model_[j];
        } else if (form == 2) {
          operation_ = "gcstring + const char*";
          at(i) = at(j) + t.c_str();
          expected = model_[j] + t;
        } else {
          operation_ = "gcstring + char";
          at(i) = at(j) + c;
          expected = model_[j];
          if (c != '\0') expected += c;
        }
        model_[i] = expected;
        break;
      }
      case 11: {
        operation_ = "+= gcstring";
        if (toolong(i, model_[i].size() + model_[j].size())) return;
        const std::string right = model_[j];
        at(i) += at(j);
        model_[i] += right;
        break;
      }
      case 12: {
        std::string storage;
        std::string kept;
        const std::string_view v = window(storage, kept);
        const char c = oneof(6) ? '\0' : letter();
        const unsigned form = static_cast<unsigned>(upto(2));
        const std::string added = form == 2 ? (c == '\0' ? "" : std::string(1, c)) : kept;
        if (toolong(i, model_[i].size() + added.size())) return;
        if (form == 0) {
          operation_ = "+= std::string_view";
          at(i) += v;
        } else if (form == 1) {
          operation_ = "+= const char*";
          at(i) += kept.c_str();
        } else {
          operation_ = "+= char";
          at(i) += c;
        }
        model_[i] += added;
        break;
      }
      case 13: {
        operation_ = "gcconcat";
        const std::string t = text(6);
        const char c = letter();
        const std::string u = text(6);
        const std::string expected = model_[j] + t + c + u + model_[k];
        if (toolong(i, expected.size())) return;
        at(i) = gcconcat(at(j), t.c_str(), c, std::string_view(u), at(k));
        model_[i] = expected;
        break;
      }
      case 14: {
        // Pieces that lie in the arena, the target's own text among them: the allocation may
        // move or remove them, so the operation copies them out first.
        operation_ = "gcconcat of views in the arena";
        const std::string expected = model_[j] + model_[i];
        if (toolong(i, expected.size())) return;
        at(i) = gcconcat(at(j).view(), at(i).view());
        model_[i] = expected;
        break;
      }
      case 15: {
        const std::size_t length = model_[j].size();
        const std::size_t pos = upto(length);
        const std::size_t n = upto(length - pos);
        if (oneof(2)) {
          operation_ = "assign from a view in the arena";
          at(i) = at(j).view().substr(pos, n);
          model_[i] = model_[j].substr(pos, n);
        } else {
          operation_ = "construct from a text in the arena";
          gcstring made(at(j).c_str() + pos);
          at(i).swap(made);
          model_[i] = model_[j].substr(pos);
        }
        break;
      }
      case 16: {
        operation_ = "substr";
        const std::size_t length = model_[j].size();
        if (oneof(10)) {
          // Past the end: both throw, and neither string changes.
          const std::size_t pos = length + 1 + upto(3);
          bool threw = false;
          try {
            (void)at(j).substr(pos, 1);
          } catch (const std::out_of_range&) {
            threw = true;
          }
          if (!threw) return differ(j, "std::out_of_range", "no exception");
          expect(j);
          return;
        }
        const std::size_t pos = upto(length);
        const std::size_t count = oneof(4) ? gcstring::npos : upto(length - pos + 2);
        at(i) = at(j).substr(pos, count);
        model_[i] = model_[j].substr(pos, count);
        break;
      }
      case 17: {
        operation_ = "compare two strings";
        const gcstring& left = at(j);
        const gcstring& right = at(k);
        const std::string& l = model_[j];
        const std::string& r = model_[k];
        if ((left == right) != (l == r)) {
          return differ(j, std::string("== ") + (l == r ? "true" : "false"),
                        std::string("== ") + (left == right ? "true" : "false"));
        }
        if ((left <=> right) != (l <=> r)) {
          return differ(j, "<=> " + ordername(l <=> r), "<=> " + ordername(left <=> right));
        }
        if (left.compare(right) != modelcompare(l, r)) {
          return differ(j, "compare " + std::to_string(modelcompare(l, r)),
                        "compare " + std::to_string(left.compare(right)));
        }
        expect(j);
        expect(k);
        return;
      }
      default: {
        operation_ = "compare with the model";
        const gcstring& s = at(j);
        const std::string& l = model_[j];
        const std::string& r = model_[k];
        if ((s == std::string_view(r)) != (l == r)) {
          return differ(j, "== view " + shown(r) + (l == r ? " true" : " false"), "not");
        }
        if ((s <=> std::string_view(r)) != (l <=> r)) {
          return differ(j, "<=> view " + ordername(l <=> r),
                        "<=> view " + ordername(s <=> std::string_view(r)));
        }
        if ((s == r.c_str()) != (l == r) || (s <=> r.c_str()) != (l <=> r)) {
          return differ(j, "== and <=> const char* as with the view", "not");
        }
        if (s.compare(r.c_str()) != modelcompare(l, r)) {
          return differ(j, "compare " + std::to_string(modelcompare(l, r)),
                        "compare " + std::to_string(s.compare(r.c_str())));
        }
        expect(j);
        return;
      }
    }
    expect(i);
  }

  std::mt19937 random_;
  bool debug_;
  outcome& result_;
  std::string source_;
  std::vector<gcstring>* slots_ = nullptr;
  std::vector<std::string> model_;
  std::string operation_;
  long index_ = 0;
};

// Runs every thread at once and returns what each found. The outcomes are written by their own
// thread only and read here after every join.
std::vector<outcome> runthreads(bool debug, bool segments = false) {
  std::vector<outcome> results(threadcount);
  std::latch start(threadcount);
  std::vector<std::thread> threads;
  threads.reserve(threadcount);
  for (int t = 0; t < threadcount; ++t) {
    threads.emplace_back([&, t] {
      const std::int16_t limit = releaselimits[static_cast<std::size_t>(t)];
      const std::uint16_t segcap = segments ? segmentcapacities[static_cast<std::size_t>(t)] : 0;
      worker w(seedbase + static_cast<std::uint32_t>(t) + (debug ? 100 : 0) + (segments ? 200 : 0),
               limit, debug, segcap, results[static_cast<std::size_t>(t)]);
      w.run(start);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return results;
}

void expectclean(const std::vector<outcome>& results) {
  for (std::size_t t = 0; t < results.size(); ++t) {
    const outcome& r = results[t];
    SCOPED_TRACE("thread " + std::to_string(t) + ", seed " + std::to_string(r.seed) +
                 ", release limit " + std::to_string(r.release_limit) +
                 (r.segcap == 0 ? "" : ", segments of " + std::to_string(r.segcap) + " bytes"));
    EXPECT_FALSE(r.mismatched) << "operation " << r.index << ", " << r.operation << ", slot "
                               << r.slot << ": expected " << r.expected << ", got " << r.got;
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.held, 0U) << "cells still held once every string was gone";
    EXPECT_EQ(r.endcheck, "");
    if (r.mismatched || !r.failure.empty()) continue;
    // A run that went to the end is worth something only if blocks moved under the strings,
    // many times over; on a heap of segments only if they spread over several, and the longer
    // texts were large blocks where a segment is small.
    EXPECT_GE(r.stats.alloc_compactions + r.stats.release_compactions, 50U);
    if (r.segcap != 16) {
      EXPECT_GT(r.stats.bytes_moved, 0U);
    }
    EXPECT_GT(r.stats.blocks_made, static_cast<std::uint64_t>(operations / 2));
    if (r.segcap == 0) continue;
    EXPECT_GT(r.segments, 1U) << "the blocks never spread over segments";
    if (r.segcap <= 64) {
      EXPECT_GT(r.large, 0U) << "no text was too long for a segment";
    }
  }
}

// Each thread's strings equal their models after every operation, whatever the other heaps do
// meanwhile.
TEST(threadsrandom, EightHeapsAtOnceKeepEveryTextAsItsModel) { expectclean(runthreads(false)); }

// The same with debug mode on in every thread: every allocation first removes every dead block,
// freed bytes are overwritten and given-back cells poisoned, and every destruction and
// assignment checks that the string belongs to the calling thread's heap.
TEST(threadsrandom, EightHeapsInDebugModeKeepEveryTextAsItsModel) { expectclean(runthreads(true)); }

// The same on heaps of segments, of a segment capacity of their own each: blocks spread over
// segments, each compacted whole and alone, texts too long for a segment live in large blocks,
// and a segment whose blocks all died is taken again or given back, under every string.
TEST(threadsrandom, EightHeapsOfSegmentsKeepEveryTextAsItsModel) {
  expectclean(runthreads(false, true));
}

TEST(threadsrandom, EightHeapsOfSegmentsInDebugModeKeepEveryTextAsItsModel) {
  expectclean(runthreads(true, true));
}

}  // namespace
