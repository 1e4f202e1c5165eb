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

// The arena's state, or in a heap of segments the current segment's, all zero until gcinit.
// gcstate() reads it.
struct gcspace {
  unsigned char* base;         // first byte of the arena
  std::uint16_t capacity;      // arena size in bytes
  std::uint16_t used;          // bytes in use, from offset 0
  std::int16_t release_count;  // releases since the last compaction; wraps 32767 -> -32768.
                               // Derived from the release countdown: gcstate() brings it up to
                               // date, so it is as of the last call of gcstate()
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
// `next` of a cell that is handed out, or on the stack of free cells: the stack knows its own.
inline constexpr std::uint32_t cellinuse = 0xFFFF'FFFFu;
inline constexpr std::uint32_t nocell = 0xFFFF'FFFEu;  // the end of the free list
inline constexpr std::uint32_t stackcells = 64;

// The free cells are a stack of the ones given back most recently, the last on top, in front
// of the linked list of the rest, so that the usual get and put touch no chunk table. Taken
// together they are one last-in, first-out order: the stack is drained before the list is
// read, and a full stack is linked onto the list whole, bottom first, before a cell is pushed.
// A cell keeps `next` as cellinuse while it is handed out and while it is on the stack, so the
// usual get and put write no mark: what is handed out is every cell made less those on the
// stack and on the list, and gccellheld tells a stacked cell by the stack.
struct cellpool {
  gchandle** chunks = nullptr;  // chunk i holds the cells i * cellsperchunk and on
  std::uint32_t nchunks = 0;
  // Cells on the free list. Not beside `freelist`, which the same take from the list writes: a
  // compiler may join two neighbours' stores into one wide store, which the next take's two
  // narrow loads could then not be forwarded from.
  std::uint32_t listed = 0;
  std::uint32_t tablesize = 0;
  std::uint32_t freelist = nocell;
  std::uint32_t stacked = 0;  // cells on `stack`
  // The depth of the stack at which gccellput leaves its inline path: a full stack, or 0 while
  // poisoning is on, so that the usual put pays for poisoning with no test of its own.
  std::uint32_t putlimit = stackcells;
  unsigned char* poison = nullptr;   // what a given-back cell holds while poisoning is on
  gchandle* stack[stackcells] = {};  // free cells, the most recently given back last
};

// The counts behind gcstatistics. Blocks made are not counted: they are the calls of gcalloc
// since `callmark` less the refused ones. `peak` is brought up to date where the bytes in use are
// about to fall: at the start of each compaction, and where a large block or a segment is given
// back; between those it is max(peak, bytes in use). `peaklive` is the most bytes live blocks
// have held at once; live bytes rise only where a block is placed or a dead one is given a count
// again, and that is where it is brought up to date.
struct counts {
  std::uint64_t callmark = 0;
  std::uint64_t failed = 0;
  std::uint64_t compactions[3] = {};  // by gccause
  std::uint64_t dead = 0;
  std::uint64_t moved = 0;
  std::uint64_t cells = 0;
  std::uint64_t peak = 0;
  std::uint64_t peaklive = 0;
};

// ---------------------------------------------------------------------------------------------
// The heap of segments, for a capacity above 65,535 bytes. Its address range is reserved once and
// cut into slots of 64 KiB: slot i starts at rangebase + i * segmentslot, so a block's slot is
// its offset from rangebase shifted right by 16. A segment is a slot whose memory is held, an
// arena of the one-arena heap's kind: its blocks tile [0, used) with 16-bit sizes and offsets, a
// block never spans two segments, and each segment is compacted on its own. A text too long for
// a segment lives in a large block of its own, outside the range. There are as many slots as
// whole segments fit the capacity; what is left over is for large blocks only.
inline constexpr unsigned segmentshift = 16;
inline constexpr std::uint64_t segmentslot = std::uint64_t{1} << segmentshift;
inline constexpr std::uint16_t segmentcapacity = 0xFFFF;  // the most a 16-bit `used` counts
inline constexpr std::uint64_t onearenalimit = 0xFFFF;    // larger capacities are segmented
inline constexpr std::uint64_t maxcapacity = std::uint64_t{1} << 32;
// The largest request whose block fits a segment: 65,534 bytes with its header, even.
inline constexpr std::size_t largestinsegment = segmentcapacity - gcheadersize - 1;

// The lists a segment is on while allocation bumps elsewhere, by what a compaction of it would
// leave free, its free tail and its dead bytes together: buckets 0 to 7 by that figure in 8 KiB
// steps, so that a segment with room is found in O(1); `emptylist` for a segment whose every
// block is dead and whose memory is still held; `givenlist` for one whose memory has been given
// back, to be had again before a slot never used.
inline constexpr unsigned bucketshift = 13;
inline constexpr std::uint32_t buckets = 8;
inline constexpr std::uint32_t emptylist = buckets;
inline constexpr std::uint32_t givenlist = buckets + 1;
inline constexpr std::uint32_t lists = buckets + 2;
inline constexpr std::uint8_t nolist = 0xFF;
inline constexpr std::uint32_t noslot = 0xFFFF'FFFFu;
// A countdown that never comes to its event: more bytes than a segment can see die between two
// events, which each compaction of it starts again.
inline constexpr std::int32_t noevent = 1 << 30;

// One slot. Its dead bytes are counted down on every death (gcdetail::died) towards the next
// event that moves it to another list, so that a death costs one subtraction and one test of
// sign; the dead bytes themselves are derived, deadmark - untilmark.
struct segment {
  std::int32_t untilmark = noevent;  // dead bytes to go until the next event
  std::int32_t deadmark = noevent;   // the dead bytes at which it comes
  std::uint16_t used = 0;            // bytes in use; `space.used` holds the current one's
  std::uint16_t capacity = 0;        // the heap's segcap, once the slot is first used
  std::uint8_t list = nolist;        // the list it is on; nolist while current or never used
  bool held = false;                 // its memory is held, and counted in `obtained`
  std::uint32_t prev = noslot;       // its neighbours on that list
  std::uint32_t next = noslot;
};

// What a large block has before its header: the links of the list of large blocks, the bytes
// obtained for it, and its text's length, which the header's 16-bit size cannot hold and which
// lies just before the header, where gclargelength reads it. The header's size is 0, a size no
// block in an arena has.
struct largeblock {
  largeblock* prev;
  largeblock* next;
  std::uint64_t bytes;   // this prefix, the header, the text and its NUL
  std::uint64_t length;  // the text's, its NUL not counted
};
inline constexpr std::size_t largeprefix = sizeof(largeblock);
static_assert(largeprefix % 16 == 0, "a large block's header keeps the alignment it is given");

// Everything one thread's heap and its cells know, in one record per thread. Some fields are
// derived, kept beside what they are derived from so that the usual allocation, release, death
// and put each pay one test, and gccheck verifies them, and the pool's count of held cells:
//   fastlimit     the `used` a block may reach on gcalloc's inline path: the capacity of the
//                 arena or of the current segment, or 0 while debug mode is on or an observer
//                 is set, so that every gcalloc then takes the out-of-line path and the usual
//                 one pays for neither;
//   releasesleft  the releases left until the one that brings release_count above
//                 release_limit, and the one count a release writes: release_count is derived
//                 from it when gcstate() is called. It is limit + 1 - release_count,
//                 1 - release_count when the limit is below 1, and 2^64 - 1 less the releases
//                 since the last compaction when the limit is 32767, which a 16-bit count never
//                 passes. While `deferred` it is 1
//                 and that figure is kept in `releaseskept`, so that the next release also does
//                 what a death left to it: giving back large blocks and empty segments, which
//                 a death itself may not, since its caller may still read the dead text;
//   cells.putlimit  the stack depth at which gccellput leaves its inline path: stackcells, or 0
//                 while debug mode poisons given-back cells;
//   livesleft     the bytes live blocks may gain before they pass stats.peaklive: the peak less
//                 the bytes of every block whose count is not 0, headers included. A block
//                 placed or brought back to life takes its size off, one that dies gives it
//                 back, and the peak is raised when the difference would fall below 0, so live
//                 bytes and their peak cost one subtraction and one test of sign;
//   slots[i].untilmark  see segment.
// A segment's capacity is `segcap`: segmentcapacity, or less where the tests ask for it.
// The refusal switch of gcalloc is one countdown too: the call that brings `allocsleft` to 0 is
// refused, and the calls so far are `allocmark - allocsleft`, modulo 2^64; with the switch off
// it starts from 2^64 - 1, which no run counts down.
//
// `space` is the arena of the one-arena heap, or the current segment of a heap of segments, the
// one allocation bumps in, so that the inline paths are one for both. `rangebase` and `span`
// cover every byte a block of either may lie in. `slots`, the segment table, and the fields
// from `capacity` on are the heap of segments' own and stay 0 in the one-arena heap, whose
// `nslots` of 0 is what tells the two apart.
struct heaprecord {
  gcspace space{};
  std::uint32_t fastlimit = 0;
  std::uint64_t releasesleft = 1;  // the limit of a heap before gcinit is 0
  bool debug = false;
  bool deferred = false;
  std::uint64_t allocsleft = ~std::uint64_t{0};
  std::uint64_t allocmark = ~std::uint64_t{0};
  counts stats;
  std::int64_t livesleft = 0;
  gcobserver observer = nullptr;
  void* context = nullptr;
  unsigned char* rangebase = nullptr;
  std::uint64_t span = 0;
  segment* slots = nullptr;
  std::uint64_t releaseskept = 0;
  std::uint64_t capacity = 0;       // as gcinit was given it
  std::uint64_t obtained = 0;       // bytes of held segments and large blocks: at most capacity
  std::uint64_t usedelsewhere = 0;  // bytes in use in every segment but the current, and large
  std::uint32_t nslots = 0;
  std::uint16_t segcap = segmentcapacity;  // a segment's capacity; the tests' switch may lower it
  std::uint16_t nextsegcap = 0;            // what gcsetsegmentcapacity asked for the next heap
  std::uint32_t current = 0;
  std::uint32_t fresh = 0;  // the first slot never held; every one from it on is unused too
  std::uint32_t heads[lists] = {noslot, noslot, noslot, noslot, noslot,
                                noslot, noslot, noslot, noslot, noslot};
  std::uint32_t listed[lists] = {};  // the segments on each list
  largeblock* large = nullptr;       // live large blocks, the newest first
  largeblock* dying = nullptr;       // dead ones, given back at the next release or large block
  std::uint32_t nlarge = 0;          // on either list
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
