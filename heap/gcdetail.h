// gcdetail.h - the object heap's internals: its one state record, the block header's verbs, the
// body of the checked gcinit and the inline paths that every string takes. Not a contract: the
// names here may change in any release. Only the heap, the cell pool, the string class, the
// checker and tests use them; a program that uses the library includes gcstring.h and gcheap.h.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "gcheap.h"
#include "platform.h"

// ---------------------------------------------------------------------------------------------
// The block header's verbs. `block` is the address of a block's first byte. Headers may lie on
// a 2-byte boundary only, so every field is read and written with a byte copy.

inline std::uint16_t gcsize(const unsigned char* block) {
  std::uint16_t v;
  std::memcpy(&v, block + offsetof(gcobject, size), sizeof v);
  return v;
}

inline std::int16_t gcrefcount(const unsigned char* block) {
  std::int16_t v;
  std::memcpy(&v, block + offsetof(gcobject, refcount), sizeof v);
  return v;
}

inline std::uint32_t gchandleindex(const unsigned char* block) {
  std::uint32_t v;
  std::memcpy(&v, block + offsetof(gcobject, handle), sizeof v);
  return v;
}

inline bool gcislive(const unsigned char* block) { return gcrefcount(block) != 0; }

namespace gcdetail {
// Writes a block's count and nothing else, for a caller that knows whether the block lives on:
// one whose count falls to 0 is then passed to `died`. gcsetrefcount, below, keeps the live
// bytes itself.
inline void writecount(unsigned char* block, std::int16_t count) {
  std::memcpy(block + offsetof(gcobject, refcount), &count, sizeof count);
}
}  // namespace gcdetail

inline unsigned char* gctext(unsigned char* block) { return block + gcheadersize; }
inline const unsigned char* gctext(const unsigned char* block) { return block + gcheadersize; }

// ---------------------------------------------------------------------------------------------
// Test hooks. The program itself calls none of these.

// Makes the n-th call of gcalloc from now (1 = the very next) return null at once, before any
// compaction, as if the arena had no room; 0 turns the switch off. It fails once.
void gcallocfailat(std::uint64_t n);

// Calls of gcalloc since the process started, served or refused.
[[nodiscard]] std::uint64_t gcalloccalls();

// ---------------------------------------------------------------------------------------------
// The state record.
namespace gcdetail {

inline constexpr std::uint32_t cellsperchunk = 1024;
inline constexpr std::uint32_t cellinuse = 0xFFFF'FFFFu;    // `next` of a cell that is handed out
inline constexpr std::uint32_t nocell = 0xFFFF'FFFEu;       // the end of the free list
inline constexpr std::uint32_t cellstacked = 0xFFFF'FFFDu;  // `next` of a free cell on the stack
inline constexpr std::uint32_t stackcells = 64;

// The free cells are a stack of the ones given back most recently, the last on top, in front
// of the linked list of the rest, so that the usual get and put touch no chunk table. Taken
// together they are one last-in, first-out order: the stack is drained before the list is
// read, and a full stack is linked onto the list whole, bottom first, before a cell is pushed.
struct cellpool {
  gchandle** chunks = nullptr;  // chunk i holds the cells i * cellsperchunk and on
  std::uint32_t nchunks = 0;
  std::uint32_t tablesize = 0;
  std::uint32_t freelist = nocell;
  std::uint32_t held = 0;     // cells handed out and not given back
  std::uint32_t stacked = 0;  // cells on `stack`
  // The depth of the stack at which gccellput leaves its inline path: a full stack, or 0 while
  // poisoning is on, so that the usual put pays for poisoning with no test of its own.
  std::uint32_t putlimit = stackcells;
  unsigned char* poison = nullptr;   // what a given-back cell holds while poisoning is on
  gchandle* stack[stackcells] = {};  // free cells, the most recently given back last
};

// The counts behind gcstatistics. Blocks made are not counted: they are the calls of gcalloc
// since `callmark` less the refused ones. `peak` is brought up to date where `used` is about to
// fall, at the start of each compaction; between compactions it is max(peak, used).
// `peaklive` is the most bytes live blocks have held at once; live bytes rise only where a block
// is placed or a dead one is given a count again, and that is where it is brought up to date.
struct counts {
  std::uint64_t callmark = 0;
  std::uint64_t failed = 0;
  std::uint64_t compactions[3] = {};  // by gccause
  std::uint64_t dead = 0;
  std::uint64_t moved = 0;
  std::uint64_t cells = 0;
  std::uint16_t peak = 0;
  std::uint16_t peaklive = 0;
};

// Everything the heap and its cells know, in one record per process. Three fields are derived,
// kept beside what they are derived from so that the usual allocation, release and put each
// pay one test, and gccheck verifies them, and the pool's count of held cells:
//   fastlimit     the `used` a block may reach on gcalloc's inline path: capacity, or 0 while
//                 debug mode is on or an observer is set, so that every gcalloc then takes the
//                 out-of-line path and the usual one pays for neither;
//   releasesleft  the releases left until the one that brings release_count above
//                 release_limit: limit + 1 - release_count, 1 - release_count when the limit is
//                 below 1, and 2^64 - 1 less the releases since the last compaction when the
//                 limit is 32767, which a 16-bit count never passes;
//   cells.putlimit  the stack depth at which gccellput leaves its inline path: stackcells, or 0
//                 while debug mode poisons given-back cells;
//   livesleft     the bytes live blocks may gain before they pass stats.peaklive: the peak less
//                 the bytes of every block whose count is not 0, headers included. A block
//                 placed or brought back to life takes its size off, one that dies gives it
//                 back, and the peak is raised when the difference would fall below 0, so live
//                 bytes and their peak cost one subtraction and one test of sign.
// The refusal switch of gcalloc is one countdown too: the call that brings `allocsleft` to 0 is
// refused, and the calls so far are `allocmark - allocsleft`, modulo 2^64; with the switch off
// it starts from 2^64 - 1, which no run counts down.
struct heaprecord {
  gcspace space{};
  std::uint32_t fastlimit = 0;
  std::uint64_t releasesleft = 1;  // the limit of a heap before gcinit is 0
  bool debug = false;
  std::uint64_t allocsleft = ~std::uint64_t{0};
  std::uint64_t allocmark = ~std::uint64_t{0};
  counts stats;
  std::int32_t livesleft = 0;
  gcobserver observer = nullptr;
  void* context = nullptr;
  cellpool cells;
};

// The record, and the one way to reach it. It is constant-initialised, so reaching it costs no
// test of whether it is made yet.
inline heaprecord& heap() {
  static constinit heaprecord record;
  return record;
}

// Counts `size` more bytes in live blocks, raising their peak when they pass it.
inline void gainlive(heaprecord& heap, std::uint32_t size) {
  heap.livesleft -= static_cast<std::int32_t>(size);
  if (heap.livesleft < 0) [[unlikely]] {
    heap.stats.peaklive = static_cast<std::uint16_t>(heap.stats.peaklive - heap.livesleft);
    heap.livesleft = 0;
  }
}

// The bytes of every block whose count is not 0, headers included.
inline std::uint32_t livebytes(const heaprecord& heap) {
  return static_cast<std::uint32_t>(heap.stats.peaklive - heap.livesleft);
}

// Places a block of `size` bytes at `used`, which the caller has found room for, and writes its
// header: the size, a count of 1 and the cell's index.
inline unsigned char* place(heaprecord& heap, std::uint32_t size, std::uint32_t handle) {
  gainlive(heap, size);
  gcspace& space = heap.space;
  unsigned char* block = space.base + space.used;
  space.used = static_cast<std::uint16_t>(space.used + size);
  const auto size16 = static_cast<std::uint16_t>(size);
  std::memcpy(block + offsetof(gcobject, size), &size16, sizeof size16);
  writecount(block, 1);
  std::memcpy(block + offsetof(gcobject, handle), &handle, sizeof handle);
  return block;
}

// gcalloc when the block does not fit as things stand, or debug mode or an observer is on:
// compacts one dead run at a time until the block fits (in debug mode first until no dead block
// is left), then places it; null, with every dead block removed, when it cannot fit.
unsigned char* allocslow(std::uint32_t size, std::uint32_t handle);

// gcalloc's refusal: counts it, tells the observer and returns null.
unsigned char* refuse(std::uint32_t size);

// gcrelease's compaction, when the count has passed the limit.
void compactforlimit();

// gccellget when the stack is empty: the head of the list, the pool grown first when the list
// is empty too; null when it cannot grow.
gchandle* takefromlist();

// What gccellput does off its inline path before it pushes the cell: links a full stack onto
// the list, bottom first, and empties it, and poisons the cell when poisoning is on.
void beforeput(gchandle* cell);

// What a checked gcinit found out of range.
enum class initargument : std::uint8_t { capacity, release_limit };

// Ends the process through pf::fatal with the message of gcinit's `which` argument, whose value
// is `value` in decimal.
[[noreturn]] void initoutofrange(initargument which, const char* value);

// The same for the value itself, written in decimal into a buffer on the stack: a value that
// does not fit has no room in the arena, nor any need of the general-purpose heap.
template <gcinitinteger T>
[[noreturn]] void initoutofrange(initargument which, T value) {
  // digits10 + 1 digits at most, a sign and the NUL.
  char digits[std::numeric_limits<T>::digits10 + 3];
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits - 1, value);
  *written.ptr = '\0';
  initoutofrange(which, digits);
}

}  // namespace gcdetail

namespace gcdetail {

// The block, whose count writecount has just set to 0, leaves the live bytes.
inline void died(const unsigned char* block) { heap().livesleft += gcsize(block); }

}  // namespace gcdetail

// Writes a block's count. A block is live while its count is not 0: one whose count falls to 0
// has died, and its bytes leave the live bytes of the statistics; one given a count again comes
// back to them. The string class, which knows which of its writes end a block's life, writes
// through gcdetail::writecount and gcdetail::died instead.
inline void gcsetrefcount(unsigned char* block, std::int16_t count) {
  const std::int16_t old = gcrefcount(block);
  gcdetail::writecount(block, count);
  if ((old == 0) == (count == 0)) return;
  if (count == 0) {
    gcdetail::died(block);
  } else {
    gcdetail::gainlive(gcdetail::heap(), gcsize(block));
  }
}

// ---------------------------------------------------------------------------------------------
// The checked gcinit.

template <gcinitinteger C, gcinitinteger L>
void gcinit(C capacity, L release_limit) {
  if (!std::in_range<std::uint16_t>(capacity))
    gcdetail::initoutofrange(gcdetail::initargument::capacity, capacity);
  if (!std::in_range<std::int16_t>(release_limit))
    gcdetail::initoutofrange(gcdetail::initargument::release_limit, release_limit);
  gcinit(static_cast<std::uint16_t>(capacity), static_cast<std::int16_t>(release_limit));
}

// ---------------------------------------------------------------------------------------------
// The inline paths: the usual case, a cell from the stack, a block that fits and a release
// below the limit, costs no call.

inline unsigned char* gcalloc(std::uint16_t request, gchandle* handle) {
  gcdetail::heaprecord& heap = gcdetail::heap();
  const std::uint32_t size = gcsizefor(request);
  if (--heap.allocsleft == 0) [[unlikely]]
    return gcdetail::refuse(size);
  if (heap.space.used + size > heap.fastlimit) return gcdetail::allocslow(size, handle->index);
  return gcdetail::place(heap, size, handle->index);
}

inline void gcrelease() {
  gcdetail::heaprecord& heap = gcdetail::heap();
  heap.space.release_count = static_cast<std::int16_t>(heap.space.release_count + 1);
  if (--heap.releasesleft == 0) [[unlikely]]
    gcdetail::compactforlimit();
}

// Whether `p` points into the arena, [base, base + capacity): at a block's text, or at what was
// one. Any allocation or release may move or overwrite those bytes.
inline bool gcinarena(const void* p) {
  const gcspace& space = gcdetail::heap().space;
  return reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(space.base) <
         space.capacity;
}

inline gchandle* gccellget() {
  gcdetail::cellpool& pool = gcdetail::heap().cells;
  if (!pf::admit()) [[unlikely]]
    return nullptr;
  if (pool.stacked == 0) [[unlikely]]
    return gcdetail::takefromlist();
  gchandle* cell = pool.stack[--pool.stacked];
  cell->next = gcdetail::cellinuse;
  cell->object = nullptr;
  ++pool.held;
  return cell;
}

inline void gccellput(gchandle* cell) {
  gcdetail::cellpool& pool = gcdetail::heap().cells;
  if (pool.stacked >= pool.putlimit) [[unlikely]]
    gcdetail::beforeput(cell);
  cell->next = gcdetail::cellstacked;
  pool.stack[pool.stacked++] = cell;
  --pool.held;
}

inline gchandle* gccellat(std::uint32_t index) {
  return &gcdetail::heap()
              .cells.chunks[index / gcdetail::cellsperchunk][index % gcdetail::cellsperchunk];
}
