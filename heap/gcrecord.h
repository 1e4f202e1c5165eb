// gcrecord.h - the object heap's types and constants: the arena's state, the block header's
// layout, the handle cell, and the state record, one per thread, that holds them with the cell
// pool and the statistics. A leaf: it includes no other header of this project, and gcheap.h, the
// heap's sources and its checker build on it.
//
// Installed because the inline paths of gcheap.h read and write the record, but not a contract:
// a program names gcspace (through gcstate()), gcobject's size, gchandle and the header's
// readers; everything in namespace gcdetail may change in any release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Visible outside a shared build of the library, which is compiled hidden (gcstring_library).
#pragma GCC visibility push(default)

// The arena's state, all zero until gcinit. gcstate() reads it.
struct gcspace {
  unsigned char* base;         // first byte of the arena
  std::uint16_t capacity;      // arena size in bytes
  std::uint16_t used;          // bytes in use, from offset 0
  std::int16_t release_count;  // releases since the last compaction; wraps 32767 -> -32768
  std::int16_t release_limit;  // a release that brings release_count above this compacts
};

// The layout of a block's 8-byte header; the text and its NUL follow at offset 8, and one spare
// byte after them when the request is odd. Blocks start at even offsets, so a header may lie on
// a 2-byte boundary only: its fields are read and written with byte copies through the readers
// below, never through a gcobject pointer.
struct gcobject {
  std::uint16_t size;     // the whole block, header included; even, at least 8
  std::int16_t refcount;  // strings that hold the block's cell; 0 means dead
  std::uint32_t handle;   // the index of the block's cell, see gccellat
};

static_assert(sizeof(gcobject) == 8, "a block header is 8 bytes");
static_assert(offsetof(gcobject, size) == 0);
static_assert(offsetof(gcobject, refcount) == 2);
static_assert(offsetof(gcobject, handle) == 4);

inline constexpr std::size_t gcheadersize = sizeof(gcobject);

// A handle cell: the one place that holds the current address of a block. Every string that
// refers to a block holds the block's cell, never the block, and a compaction that moves the
// block rewrites `object`, so all of them find the text again. See the cell pool in gcheap.h.
struct gchandle {
  unsigned char* object;  // the block's header, wherever the last compaction put it
  std::uint32_t index;    // this cell's name; gccellat(index) == this
  std::uint32_t next;     // pool bookkeeping: the next free cell, or a mark while in use
};

// ---------------------------------------------------------------------------------------------
// The block header's readers. `block` is the address of a block's first byte.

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

inline unsigned char* gctext(unsigned char* block) { return block + gcheadersize; }
inline const unsigned char* gctext(const unsigned char* block) { return block + gcheadersize; }

struct gcevent;
using gcobserver = void (*)(const gcevent& event, void* context);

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

// Everything one thread's heap and its cells know, in one record per thread. Three fields are
// derived, kept beside what they are derived from so that the usual allocation, release and put
// each pay one test, and gccheck verifies them, and the pool's count of held cells:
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

// The calling thread's record, defined in gcheap.cpp. It is constant-initialised and needs no
// destructor, so reaching it costs no test of whether it is made yet and no call: it is an
// offset from the thread's own storage, which the compiler chooses how to find by where the
// code lies (a fixed offset in a program; in a shared object, a TLS descriptor's call where the
// compiler has them, the thread library's lookup otherwise, either of which works in a module
// loaded by dlopen too). It is one object per thread, so a program and a
// shared library that both run the inline paths share it. Nothing in it is shared between
// threads, so nothing is locked: a thread's heap is its own, and a string is used on the thread
// whose heap made it (gcstring.h).
extern constinit thread_local heaprecord record;

inline heaprecord& heap() { return record; }

}  // namespace gcdetail

#pragma GCC visibility pop
