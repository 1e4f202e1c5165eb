// stringmix.h - what string_bench and thread_bench share: the heap a benchmark sets up, texts,
// room for strings made in place, and the mix of makes, copies, joins and destructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "gcheap.h"
#include "gcstring.h"
#include "linepair.h"

// The heap a string type needs for as long as a benchmark runs, on the thread that declares it:
// for gcstring, a fresh heap set up the driver's way, gcinit(linepair_arena,
// linepair_release_limit), 5000 bytes and 12000 releases, given back with gcshutdown. Declared
// before a benchmark's first string, so it is taken down after its last one and no benchmark
// inherits another's arena.
template <class S>
struct heapscope {};

template <>
struct heapscope<gcstring> {
  heapscope() { gcinit(linepair_arena, linepair_release_limit); }
  ~heapscope() { gcshutdown(); }
  heapscope(const heapscope&) = delete;
  heapscope& operator=(const heapscope&) = delete;
};

// A text of `bytes` printable characters; `salt` makes texts of the same length differ.
inline std::string sampletext(std::size_t bytes, int salt) {
  std::string s(bytes, ' ');
  for (std::size_t i = 0; i < bytes; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(salt)) % 26);
  return s;
}

// Room for k strings that are made and destroyed in place, so that neither a container's
// bookkeeping nor a move is timed with them.
template <class S>
class batch {
 public:
  explicit batch(int k) : slots_(static_cast<std::size_t>(k)) {}

  void* place(int i) { return &slots_[static_cast<std::size_t>(i)]; }
  S* at(int i) { return std::launder(reinterpret_cast<S*>(place(i))); }
  void destroy(int i) { std::destroy_at(at(i)); }
  void destroyall() {
    for (int i = 0; i < size(); ++i) destroy(i);
  }
  int size() const { return static_cast<int>(slots_.size()); }

 private:
  struct alignas(S) slot {
    unsigned char bytes[sizeof(S)];
  };
  std::vector<slot> slots_;
};

// The mix: a ring of `slots` strings, all alive between two operations except the one being
// replaced. Each operation is one of four kinds, and the ring is walked slot by slot: the string
// of a slot is destroyed (one operation), then another is made in its place (the next one), in
// turn
//   - from a text, of 8, 60 and 250 bytes in turn (a block made and the text copied in),
//   - as a copy of the string of the slot before (for gcstring, one more holder of its block),
//   - as the join of two strings of 30 bytes held throughout (a block of 60 made from both).
// So a destruction is every other operation, and makes, copies and joins share the rest equally.
// The ring has 8 slots, not a multiple of 3, so every slot takes every kind in turn. At most
// 8 blocks of at most 260 bytes and the two operands are alive, about half of the driver's
// 5000-byte arena; the dead blocks pile up behind them, so a make or a join pays the
// compaction it triggers when the arena is full: about one in 48 of them on the driver's heap.
// Each compaction starts the release count again, so the release limit of 12000 is never
// reached here.
//
// step() does the next operation and returns the length of the string it made, 0 for a
// destruction: a sum the caller can check, since it is the same for every string type and every
// thread that runs the same number of operations from the start.
template <class S>
class stringmix {
 public:
  static constexpr int slots = 8;

  stringmix()
      : texts_{sampletext(8, 0), sampletext(60, 1), sampletext(250, 2)},
        left_(sampletext(30, 3).c_str()),
        right_(sampletext(30, 4).c_str()),
        ring_(slots) {
    for (int i = 0; i < slots; ++i) ::new (ring_.place(i)) S(texts_[i % 3].c_str());
  }
  // Destroys the strings of the ring; after an odd number of operations one slot is already
  // empty, the last destruction's.
  ~stringmix() {
    const int empty = next_ % 2 == 1 ? static_cast<int>((next_ / 2) % slots) : -1;
    for (int i = 0; i < slots; ++i)
      if (i != empty) ring_.destroy(i);
  }
  stringmix(const stringmix&) = delete;
  stringmix& operator=(const stringmix&) = delete;

  std::size_t step() {
    const std::uint64_t n = next_++;
    const std::uint64_t made = n / 2;
    const int j = static_cast<int>(made % slots);
    if (n % 2 == 0) {
      ring_.destroy(j);
      return 0;
    }
    void* place = ring_.place(j);
    switch (made % 3) {
      case 0:
        ::new (place) S(texts_[(made / 3) % 3].c_str());
        break;
      case 1:
        ::new (place) S(*ring_.at((j + slots - 1) % slots));
        break;
      default:
        ::new (place) S(left_ + right_);
        break;
    }
    return ring_.at(j)->size();
  }

 private:
  std::string texts_[3];
  S left_;
  S right_;
  batch<S> ring_;
  std::uint64_t next_ = 0;
};
