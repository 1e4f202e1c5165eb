// gcheap.h - the object heap: arenas of blocks, reclaimed by sliding compaction.
//
// A heap of at most 65,535 bytes owns one arena, obtained by gcinit and kept until the process
// ends. Blocks are laid one after another from offset 0; a new block is appended at `used`, and
// no block is ever freed by itself. A block dies when its reference count is lowered to 0 by the
// string class, and keeps its bytes and place until a compaction removes it. gccompact removes
// the first run of dead blocks, slides every block behind the run down over it in one move and
// rewrites the handle cell of each block that moved, so every holder of a cell finds its block
// again.
//
// A larger heap is made of segments: arenas of that kind of 65,535 bytes each, as many as whole
// ones fit the capacity, in an address range reserved once; each segment's memory is obtained
// when it is first needed, and given back at the first release after every block in it has
// died, beyond two such segments kept for the allocations to come. Allocation bumps in one
// segment, the current one, and when a block does not fit there it moves, in O(1) as a rule,
// to a segment whose blocks have all died, to the segment that a compaction would leave the most
// room in, or to a new one. A compaction of a segment removes every dead block in it in one
// slide, each live block moved at most once, and rewrites the cells of the blocks it moved:
// outside debug mode no heap call moves more than one segment's bytes, however large the heap.
// A text whose block would not fit a segment lives in a large block of its own, outside the
// segments: counted against the capacity, never moved, and given back at the first release
// after its count falls to 0, or by an allocation that needs its room. So does a block that no
// segment can hold when no new segment can be had, while the capacity left beside the segments
// holds it.
//
// Address lifetime: any call of gcalloc or gcrelease may compact, so the address of a block, or
// of a text inside one, is valid only until the next such call. Reach a block through its cell.
//
// Invariants, true between any two heap operations:
// In a heap of segments, 1 to 6 hold in each segment, `used` being the segment's.
//   1. The blocks tile [0, used) exactly: the first starts at 0, each next one `size` bytes
//      after the one before, the last ends at `used`. There are no gaps and no free list.
//   2. used <= capacity.
//   3. Every size is even and at least 8.
//   4. A block is dead when its refcount is exactly 0 and live otherwise; a dead block never
//      becomes live again. The heap sets the count to 1 and never changes it afterwards.
//   5. The cell of every live block holds the block's current address. The cell of a dead block
//      has been given back, so a dead block's `handle` is never followed.
//   6. Blocks stay in the order they were made: compaction moves them only down, all by one
//      distance.
//
// Threads: every thread has a heap of its own, and nothing is shared between two of them, so
// nothing is locked. Per thread are the arena (gcinit, called on each thread that makes text,
// or gcsetthreaddefault), the handle cells and their pool, the release count, the statistics,
// the observer, debug mode, the refusal switch and the platform layer's request count. Every
// operation below, the inline ones included, acts on the calling thread's heap. A block and its
// cell belong to the heap that made them: using them from another thread is undefined, and the
// string class catches it in debug mode (gcstring.h). When a thread ends, its heap is given
// back, arena, cells and all, when it holds no cell; otherwise it is kept for the rest of the
// process, never freed under a string that outlives its thread (and in debug mode a note on
// standard error says so, except for the main thread's heap as the process exits).
//
// This header is the heap's contract: what a program calls (gcinit, gcalloc, gcrelease,
// gccompact, gcshutdown, gccheck, debug mode, the statistics, the walk and the observer), the
// handle cells, and the few verbs the string class's inline paths take. The types, the header
// layout and the state record are in gcrecord.h; the inline bodies follow the declarations, at
// the end of this header.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gcrecord.h"
#include "pfrecord.h"

// Visible outside a shared build of the library, which is compiled hidden (gcstring_library).
#pragma GCC visibility push(default)

// The calling thread's heap's state, for reading. Only the four operations below change its
// arena, bytes in use and limit. In a heap of segments it is the current segment's, the one
// allocation bumps in now: its base, capacity and bytes in use, with the heap's release count and
// limit; gcusage tells the whole. The release count is brought up to date by this call itself (a
// release only counts down, and the count is derived from that): read it through a new call
// after releases, not through a reference kept from an earlier one.
const gcspace& gcstate();

// The calling thread's heap as a whole, in one call.
struct gcheapusage {
  std::uint64_t capacity;     // as gcinit was given it
  std::uint64_t used;         // bytes in use: in every segment, dead blocks included, and large
  std::uint64_t live;         // bytes of live blocks, headers included: gclivebytes()
  std::uint64_t obtained;     // memory held for segments and large blocks, at most capacity
  std::uint32_t segments;     // segments whose memory is held (1 for the one-arena heap)
  std::uint32_t slots;        // segments the capacity makes room for (1 for the one-arena heap)
  std::uint32_t large;        // large blocks held, those given back at the next release too
  std::uint64_t large_bytes;  // the bytes obtained for them
};
[[nodiscard]] gcheapusage gcusage();

// Sets up the calling thread's heap: obtains `capacity` bytes from the general-purpose heap and
// starts with an empty arena and a release count of 0. Called on a thread before any other heap
// operation of that thread. When the arena cannot be obtained, ends the process with
// "Error:  Out of heap space". For a heap of segments, a capacity above 65,535, see the checked
// form below.
//
// A later call while an arena is set up, with no gcshutdown between, is allowed only while no
// cell is handed out (gcheldcells() is 0, so no string is alive): the old arena is then given
// back as gcshutdown gives it back, once the new one is obtained, and the statistics start
// again; the observer and debug mode stay as they were. While a cell is handed out its string
// would be left naming a block of the arena given back, so the call ends the process instead
// with "Error:  gcinit called again while strings are alive", before anything is changed.
void gcinit(std::uint16_t capacity, std::int16_t release_limit);

// An integer type the checked gcinit below takes: any signed or unsigned integer type, all of
// whose values std::in_range compares exactly, but neither bool nor a character type.
template <typename T>
concept gcinitinteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                        !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                        !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// gcinit for arguments of any other integer type, such as the int of a literal in
// gcinit(5000, 12000). A capacity of at most 65,535 is passed on unchanged, so such a call is
// gcinit(std::uint16_t{5000}, std::int16_t{12000}): one arena. A larger one, up to 4 GiB, sets up
// a heap of segments: its address range is reserved, no memory is obtained yet, and each segment
// is obtained as one request of the general-purpose heap when it is first needed. When the range
// cannot be reserved the process ends with
//   "Error:  Out of heap space for a heap of 1073741824 bytes"
// and with "Error:  gcinit called again while strings are alive" as above. A value out of range
// would be cut without the check, so the call ends the process instead, the capacity checked
// first, with the value in decimal:
//   "Error:  gcinit capacity 5000000000 is out of range (0 to 4294967296)"
//   "Error:  gcinit release limit 40000 does not fit 16 bits (-32768 to 32767)"
// Arguments of exactly std::uint16_t and std::int16_t take the function above.
template <gcinitinteger C, gcinitinteger L>
void gcinit(C capacity, L release_limit);

// Any other pair of arguments, a floating-point number, an enumeration, a character or bool
// among them, would be converted without a check (an enumerator of 100000 would become 34464,
// a double out of range is undefined), so it does not compile.
template <typename C, typename L>
void gcinit(C capacity, L release_limit) = delete;

// The heap a thread is given when it has none: from this call on, a thread whose gcalloc finds
// no arena of its own (it never called gcinit, or gave its arena back with gcshutdown) is given
// one, as gcinit(capacity, release_limit) on that thread would give it, and the request goes on
// in it; so a thread started by code the program does not own can make strings. The
// allocation that does so is the thread's first block made, and the arena is obtained as one
// more request of the general-purpose heap; when it cannot be had, that request fails as any
// refused one does (for a heap of segments, its range is reserved then, and its first segment
// is that request). A capacity of 0 turns the default off again, and every request of a thread
// without an arena fails, as before any call. It may be called from any thread at any time;
// a thread that already has a heap keeps it.
void gcsetthreaddefault(std::uint16_t capacity, std::int16_t release_limit);

// The same for arguments of any other integer type, each checked as the checked gcinit checks
// it, with "gcsetthreaddefault" in its message in place of "gcinit", and a capacity above 65,535
// giving each thread a heap of segments; any other pair does not compile.
template <gcinitinteger C, gcinitinteger L>
void gcsetthreaddefault(C capacity, L release_limit);
template <typename C, typename L>
void gcsetthreaddefault(C capacity, L release_limit) = delete;

// Makes a block for `request` bytes of text, to be found through `handle`, and returns the
// address of its header; the caller stores it in the cell and then writes the text. Compacts
// one dead run at a time until the block fits; returns null, having removed every dead block,
// when it cannot. In a heap of segments the block goes where the top of this header says,
// compacting at most one segment (two in debug mode, see gcsetdebug), and a block too large for
// a segment is a large block (for a request wider than 16 bits, see gcmake); it is refused when
// no segment would hold it even compacted, no new one can be had and the capacity left cannot
// hold it as a large block. On a thread with no arena every request fails, unless
// gcsetthreaddefault gives it one.
[[nodiscard]] inline unsigned char* gcalloc(std::uint16_t request, gchandle* handle);

// Removes the first run of consecutive dead blocks and returns how many blocks it held, 0 when
// the arena has no dead block. Always starts the release count again from 0. In a heap of
// segments it compacts one segment whole, every dead block in it, and returns how many it
// removed: of the current segment and the other segment with the most room to gain, the one
// with more dead bytes, which then becomes the current one. Before its first segment it has
// nothing to compact: it counts no compaction and only starts the release count again.
std::int16_t gccompact();

// Counts one release; compacts when the count passes the release limit, as gccompact does. It
// is also where a heap of segments gives back what deaths since the last release freed: large
// blocks, and the memory of segments whose every block has died.
inline void gcrelease();

// Gives the arena (the segments, the large blocks) back and returns the heap to its state before
// gcinit, so that a test or a tool can set up another heap. No string may be alive. The program
// itself never calls it.
void gcshutdown();

// ---------------------------------------------------------------------------------------------
// For tests, fuzzers and debugging tools. The program itself calls none of these.

// Walks the arena and every cell and checks the invariants above, together with those the
// string class keeps: every block tiles [0, used) with an even size of at least 8 that its
// header and text fit in; used is within capacity; the release count has not passed its limit;
// every live block has a positive count and, when it has text bytes, a NUL among them, and names a
// cell that is in use and holds the block's current address; every cell in use holds the address of
// a live block that names it; the pool's count of held cells is the number in use; and the
// counters the heap keeps beside its state to spare its inline paths a test (the release
// countdown, the fast-path limit, the cell pool's put limit) are what that state says they must
// be. Returns an empty string when all hold, otherwise the first broken one in words. Only
// meaningful between operations, when no cell is half made.
[[nodiscard]] std::string gccheck();

// In debug mode every gcalloc first compacts until no dead block is left (in a heap of
// segments, none in the current segment), so that every block behind a dead one moves on every
// allocation, and every compaction fills the bytes it frees at
// the end of the arena with gcdebugfill. A text address held across an allocation then reads
// moved or filled bytes instead of surviving by luck. Every new block's bytes after its header
// are filled with gcnewfill before its maker writes the text, so a text that misses its NUL
// shows it. And every cell given back holds pf::noaccess(), an address no access may touch,
// until it is handed out again, so a string that outlives its cell (destroyed twice, or copied
// bitwise) faults at its next use instead of reaching whatever block the cell names by then.
// Off by default.
//
// Whenever the running program has AddressSanitizer, whatever this library was built with (see
// pf::poison: a program linked with -fsanitize=address has it, against the ordinary installed
// library too), debug mode also keeps the arena's free tail, [used, capacity), poisoned: the
// bytes of each new block are made accessible as it is placed, and every byte a compaction
// frees is poisoned again after it is filled. A stale text address, such as a std::string_view
// into a block kept across an allocation, is caught when a byte it reaches is free: in the
// tail, moved out of use by a compaction and not yet taken by a new block. The first read or
// write of such a byte, by the program's code compiled with -fsanitize=address or by a function
// the sanitizer intercepts such as memcpy, ends the process with the sanitizer's use-after-poison
// report and the stack of the access, instead of reading the fill. It is not caught where its
// bytes are in use again: where a live block behind its own slid down over them, or where a
// block made since lies, the access reads that block's header, its text or, before the text is
// written, gcnewfill, and a write changes them. Nor is it caught before a compaction has moved
// anything: a block that died keeps its bytes in place, and they read as they were. To find such
// a bug, build the program with -fsanitize=address and call gcsetdebug(true) after gcinit.
// Switching the mode off, gcshutdown, and gcinit giving an arena back make every byte of the
// arena accessible again. A program without the sanitizer poisons nothing; finding that out is a
// test of an address, on debug mode's paths only.
void gcsetdebug(bool on);
inline constexpr unsigned char gcdebugfill = 0xDB;

// Whether debug mode is on for the calling thread's heap. One load and nothing else, so that the
// string class tests it on its paths for the checks only debug mode makes.
[[nodiscard]] inline bool gcdebugging();
inline constexpr unsigned char gcnewfill = 0xCD;

// ---------------------------------------------------------------------------------------------
// Statistics, the arena's blocks and an observer, for a user tuning the arena size and the
// release limit. The counters are kept where the heap already leaves its inline paths, and the
// number of blocks made is derived from the count of calls that gcalloc keeps anyway. Only the
// live bytes are counted on the inline paths, since blocks die there: a subtraction and a test
// of sign per block placed, an addition per block that dies.

// What started a compaction.
enum class gccause : std::uint8_t {
  allocation,     // gcalloc, to make room for a block (or, in debug mode, before every block)
  release_limit,  // gcrelease, when the count of releases passed the limit
  call,           // a direct call of gccompact
};

// Counts since gcinit or the last gcresetstatistics.
struct gcstats {
  std::uint64_t blocks_made;          // gcalloc calls that returned a block
  std::uint64_t failed_allocs;        // gcalloc calls that returned null
  std::uint64_t alloc_compactions;    // compactions started by gcalloc
  std::uint64_t release_compactions;  // compactions started by the release limit
  std::uint64_t call_compactions;     // direct calls of gccompact
  std::uint64_t dead_removed;         // dead blocks removed by all of them
  std::uint64_t bytes_moved;          // bytes slid down over removed runs
  std::uint64_t cells_rewritten;      // cells of live blocks given a new address
  std::uint64_t peak_used;            // the most bytes in use seen (see gcusage's `used`)
  std::uint64_t peak_live;            // the most bytes live blocks held at once, headers included
};

// The counts so far. Reading them changes nothing.
gcstats gcstatistics();

// Starts every count again from 0, and the peaks from the current `used` and live bytes.
void gcresetstatistics();

// The bytes of every live block (count not 0) as things stand, headers included: what any
// arena would have to hold at this moment. `used` less this is the dead bytes no compaction has
// removed yet.
std::uint64_t gclivebytes();

// The `segment` of a large block.
inline constexpr std::uint32_t gclargesegment = 0xFFFF'FFFFu;

// One block of the arena as it stands.
struct gcblockinfo {
  std::uint16_t offset;       // from the arena's or its segment's first byte; 0 for a large block
  std::uint64_t size;         // the whole block, header included (a large one's prefix too)
  std::int16_t refcount;      // 0 for a dead block
  std::string text;           // the start of the text, escaped; see gcwalk
  std::uint32_t segment = 0;  // 0 in the one-arena heap; gclargesegment for a large block
};

// Lists every block from offset 0 to `used`, in arena order; in a heap of segments, each
// segment whose memory is held in the order of the slots, then the large blocks, the newest
// first, those given back at the next release among them. `text` holds at most `textbytes`
// bytes of the text, up to its NUL, escaped so that every byte reads back: the backslash and the
// double quote with a backslash before them, every other byte outside 0x20..0x7E as \x and
// always two upper-case hex digits; it ends in "..." when the text goes on. A dead block's bytes
// are shown as they were left. The walk stops early at a block whose size is below 8 or runs
// past `used` (gccheck names it, and an odd size too). It is only meaningful between
// operations; it allocates nothing in the arena and moves nothing.
std::vector<gcblockinfo> gcwalk(std::size_t textbytes = 24);

// Writes the walk as a table with a header line: offset, size, count, live or dead, text.
void gcdump(std::ostream& out, std::size_t textbytes = 24);

// What an observer is told. `used_before` and `used_after` frame the event: the `used` of the
// arena, or of the event's segment; for a large block, the bytes in use of the whole heap.
struct gcevent {
  enum eventkind : std::uint8_t {
    allocated,   // a block of `size` bytes was placed at used_before; its cell is not yet set
    refused,     // gcalloc returns null for a block of `size` bytes (a large block's prefix too)
    compacting,  // a compaction is about to start; the arena is as the last operation left it
    compacted,   // it has ended, having removed `removed` dead blocks
    givenback,   // a heap of segments gave back a segment whose `removed` blocks had all died,
                 // or a large block of `size` bytes
  };
  eventkind kind;
  gccause cause;  // compacting and compacted only
  std::uint64_t size;
  std::uint64_t used_before;
  std::uint64_t used_after;
  std::int16_t removed;
  std::uint64_t live;         // gclivebytes() as the event leaves them, the new block's included
  std::uint32_t segment = 0;  // 0 in the one-arena heap; gclargesegment for a large block
};

// Calls `observer(event, context)` at every event until it is replaced; null stops it, and so
// does gcshutdown. The statistics are exact between operations only: while an allocation is
// under way its call is already counted among the blocks made. The observer must not call
// gcalloc, gcrelease or gccompact. During `compacting` every block and cell is as the last
// operation left them and the arena may be walked; gccheck is not meaningful then, since the
// release count may have passed its limit and an allocation's new cell is taken but not yet set.
// During `allocated` the new block's text is not written yet.
void gcobserve(gcobserver observer, void* context);

// The size of the block that a request of `request` bytes makes: request + 8, rounded up to
// even. Wider than 16 bits, so a block that could never fit does not wrap into one that does.
constexpr std::uint32_t gcsizefor(std::uint16_t request) {
  return (std::uint32_t{request} + gcheadersize + 1u) & ~1u;
}

// ---------------------------------------------------------------------------------------------
// Handle cells.
//
// Cells live in chunks of gcdetail::cellsperchunk that are obtained from the general-purpose
// heap once and given back only with the thread's heap as the thread ends, so a cell's address
// is stable for as long as it can be held, and each cell has a 32-bit `index` that names it in
// its thread's pool for just as long: the block header stores
// that index, since it has only four bytes for it. Cell i lives in chunk i / cellsperchunk, so
// an index finds its cell in O(1). Free cells form a last-in, first-out order, so taking a cell
// and giving it back are O(1) and no cell costs an allocation of its own. Live cells never
// outnumber the live blocks of the object heap, so the pool stops growing as soon as the arena
// has been full once. Giving a cell back leaves `object` as it was, unless debug mode poisons
// it (see gcsetdebug); otherwise only gccellget and a compaction write it.

// A cell from the pool, in O(1), with `object` null. Each call counts as one request of the
// general-purpose heap, served or refused, so the heap's fail-at-N switch reaches it. Null
// when that heap refuses it or cannot supply a new chunk.
[[nodiscard]] inline gchandle* gccellget();

// Returns a cell from gccellget to the pool, in O(1).
inline void gccellput(gchandle* cell);

// The cell named by `index`, which must be below gcmadecells().
[[nodiscard]] inline gchandle* gccellat(std::uint32_t index);

// Whether `index` names a cell that is handed out now.
[[nodiscard]] bool gccellheld(std::uint32_t index);

// How many cells are handed out and not given back.
[[nodiscard]] std::uint32_t gcheldcells();

// How many cells the pool has made so far; every index below it names a cell, held or free.
[[nodiscard]] std::uint32_t gcmadecells();

// Whether `cell` is one of the calling thread's cells, held or free: false for a cell of
// another thread's heap. O(1); it reads only the cell's index, which never changes.
[[nodiscard]] bool gcowncell(const gchandle* cell);

// Whether `p` points into the arena, [base, base + capacity), or into the range of a heap of
// segments: at a block's text, or at what was one. Any allocation or release may move or
// overwrite those bytes. A large block's text is not in it: it never moves.
[[nodiscard]] inline bool gcinarena(const void* p);

// The bytes from `p`, which points into the arena, to the end of the arena or of its segment:
// the most that a text there can hold, whatever lies after it.
[[nodiscard]] inline std::size_t gcbytesleft(const void* p);

// The length of the text of a large block (one whose header's size is 0), its NUL not counted.
[[nodiscard]] inline std::uint64_t gclargelength(const unsigned char* block);

// Writes a block's count. A block is live while its count is not 0: one whose count falls to 0
// has died, and its bytes leave the live bytes of the statistics; one given a count again comes
// back to them. For tests and tools that build a heap by hand; the string class uses the verbs
// below.
inline void gcsetrefcount(unsigned char* block, std::int16_t count);

// ---------------------------------------------------------------------------------------------
// The string class's verbs: what its inline paths need of the heap, so that it knows the heap's
// operations and never its record. Each is a few instructions inline.

// A new block and the cell that finds it.
struct gcmade {
  gchandle* cell;        // null when the pool refused a cell; then nothing else was done
  unsigned char* block;  // null when the arena had no room even after compaction
};

// Makes a block for `request` bytes of text the one way every text is made: a cell first, then
// the block, whose header the heap writes (its size, a count of 1, the cell's index) and whose
// address the cell then holds; the caller writes the text. In a heap of segments a request too
// large for a segment, of any width, makes a large block. In the one-arena heap a request wider
// than 16 bits is asked as the largest one, which no arena can hold, so it fails after
// compaction like any other request that cannot fit instead of wrapping into a small one. When the
// block is refused the cell stays handed out, holding null: the caller gives it back or not, as its
// policy says.
[[nodiscard]] inline gcmade gcmake(std::size_t request);

// `by` holders more for a live block: its count rises by `by`. The caller has made sure that it
// stays within 16 bits.
inline void gcraise(unsigned char* block, int by);

// One holder less for the block that `cell` holds: its count falls by 1. When it reaches 0 the
// block dies: its bytes leave the live bytes and its segment's, and the cell goes back to the
// pool; its text stays readable until the next allocation or release. Returns the
// count it leaves; below 0 for a block that had no holder, which is the caller's error and
// nothing else is done for.
inline int gclower(gchandle* cell);

// ---------------------------------------------------------------------------------------------
// Inline bodies, and the heap's out-of-line paths they call.

namespace gcdetail {

// Writes a block's count and nothing else.
inline void writecount(unsigned char* block, std::int16_t count) {
  std::memcpy(block + offsetof(gcobject, refcount), &count, sizeof count);
}

// Counts `size` more bytes in live blocks, raising their peak when they pass it.
inline void gainlive(heaprecord& heap, std::uint64_t size) {
  heap.livesleft -= static_cast<std::int64_t>(size);
  if (heap.livesleft < 0) [[unlikely]] {
    heap.stats.peaklive += static_cast<std::uint64_t>(-heap.livesleft);
    heap.livesleft = 0;
  }
}

// The bytes of every block whose count is not 0, headers included.
inline std::uint64_t livebytes(const heaprecord& heap) {
  return heap.stats.peaklive - static_cast<std::uint64_t>(heap.livesleft);
}

// What a death does off its inline path: a large block's, or one that brings its segment to
// its next event.
void largedied(const unsigned char* block);
void segmentevent(segment& slot);

// A death in a heap of segments: the block's bytes leave the live bytes and add to its segment's
// dead ones; a large block, whose header's size is 0, is given back at the next release.
inline void segmentdied(heaprecord& heap, const unsigned char* block, std::uint32_t size) {
  if (size == 0) [[unlikely]]
    return largedied(block);
  heap.livesleft += size;
  segment& slot = heap.slots[static_cast<std::size_t>(block - heap.rangebase) >> segmentshift];
  slot.untilmark -= static_cast<std::int32_t>(size);
  if (slot.untilmark <= 0) [[unlikely]]
    segmentevent(slot);
}

// The block, whose count has just been set to 0, leaves the live bytes; in a heap of segments,
// see segmentdied. The one-arena heap counts no dead bytes, so its deaths pay one test more.
inline void died(const unsigned char* block) {
  heaprecord& heap = gcdetail::heap();
  const std::uint32_t size = gcsize(block);
  if (heap.nslots != 0) [[unlikely]]
    return segmentdied(heap, block, size);
  heap.livesleft += size;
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

// gcalloc when the block does not fit as things stand, or debug mode or an observer is on: in
// the one-arena heap, compacts one dead run at a time until the block fits (in debug mode first
// until no dead block is left), then places it; null, with every dead block removed, when it
// cannot fit. In a heap of segments, finds the block its segment, or makes it a large block.
unsigned char* allocslow(std::uint32_t request, std::uint32_t handle);

// gcmake for a request too large for a segment, whose call of gcalloc is not yet counted.
unsigned char* allocwide(std::size_t request, std::uint32_t handle);

// gcalloc's refusal: counts it, tells the observer and returns null.
unsigned char* refuse(std::uint64_t size);

// What gcrelease does when its countdown reaches 0: what deaths left to it, then, when the
// count has passed the limit, the compaction.
void releaseslow();

// gccellget when the stack is empty: the head of the list, the pool grown first when the list
// is empty too; null when it cannot grow.
gchandle* takefromlist();

// What gccellput does off its inline path before it pushes the cell: links a full stack onto
// the list, bottom first, and empties it, and poisons the cell when poisoning is on.
void beforeput(gchandle* cell);

// At the end of a thread whose pool holds no cell: gives every chunk and the chunk table back
// and leaves the pool as a new thread's.
void givebackcells();

// Makes sure the calling thread's heap is given back, or kept, when the thread ends; called
// where a thread first obtains anything for its heap.
void keepuntilthreadend();

// Sets up a heap of segments, as the checked gcinit says, for a capacity above 65,535.
void initsegments(std::uint64_t capacity, std::int16_t release_limit);
// gcsetthreaddefault for any capacity the checked form lets through.
void setthreaddefault(std::uint64_t capacity, std::int16_t release_limit);

// What a checked gcinit or gcsetthreaddefault found out of range.
enum class initargument : std::uint8_t { capacity, release_limit };

// Ends the process through pf::fatal with the message of the `which` argument of `function`
// ("gcinit" or "gcsetthreaddefault"), whose value is `value` in decimal.
[[noreturn]] void initoutofrange(const char* function, initargument which, const char* value);

// The same for the value itself, written in decimal into a buffer on the stack: a value that
// does not fit has no room in the arena, nor any need of the general-purpose heap.
template <gcinitinteger T>
[[noreturn]] void initoutofrange(const char* function, initargument which, T value) {
  char digits[48];  // the digits of any integer up to 128 bits, a sign and the NUL
  char* p = digits + sizeof digits;
  *--p = '\0';
  const bool negative = std::cmp_less(value, 0);
  do {
    const auto digit = static_cast<int>(value % 10);
    *--p = static_cast<char>('0' + (negative ? -digit : digit));
    value = static_cast<T>(value / 10);
  } while (value != 0);
  if (negative) *--p = '-';
  initoutofrange(function, which, p);
}

// Checks both arguments of `function` as its checked form says.
template <gcinitinteger C, gcinitinteger L>
void checkinit(const char* function, C capacity, L release_limit) {
  if (std::cmp_less(capacity, 0) || std::cmp_greater(capacity, maxcapacity))
    initoutofrange(function, initargument::capacity, capacity);
  if (!std::in_range<std::int16_t>(release_limit))
    initoutofrange(function, initargument::release_limit, release_limit);
}

}  // namespace gcdetail

template <gcinitinteger C, gcinitinteger L>
void gcinit(C capacity, L release_limit) {
  gcdetail::checkinit("gcinit", capacity, release_limit);
  const auto limit = static_cast<std::int16_t>(release_limit);
  if (std::cmp_less_equal(capacity, gcdetail::onearenalimit)) {
    gcinit(static_cast<std::uint16_t>(capacity), limit);
  } else {
    gcdetail::initsegments(static_cast<std::uint64_t>(capacity), limit);
  }
}

template <gcinitinteger C, gcinitinteger L>
void gcsetthreaddefault(C capacity, L release_limit) {
  gcdetail::checkinit("gcsetthreaddefault", capacity, release_limit);
  gcdetail::setthreaddefault(static_cast<std::uint64_t>(capacity),
                             static_cast<std::int16_t>(release_limit));
}

// The usual case, a cell from the stack, a block that fits and a release below the limit,
// costs no call.

inline unsigned char* gcalloc(std::uint16_t request, gchandle* handle) {
  gcdetail::heaprecord& heap = gcdetail::heap();
  const std::uint32_t size = gcsizefor(request);
  if (--heap.allocsleft == 0) [[unlikely]]
    return gcdetail::refuse(size);
  if (heap.space.used + size > heap.fastlimit) return gcdetail::allocslow(request, handle->index);
  return gcdetail::place(heap, size, handle->index);
}

inline void gcrelease() {
  if (--gcdetail::heap().releasesleft == 0) [[unlikely]]
    gcdetail::releaseslow();
}

inline bool gcdebugging() { return gcdetail::heap().debug; }

inline bool gcinarena(const void* p) {
  const gcdetail::heaprecord& heap = gcdetail::heap();
  return reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(heap.rangebase) <
         heap.span;
}

inline std::size_t gcbytesleft(const void* p) {
  const gcdetail::heaprecord& heap = gcdetail::heap();
  const auto offset =
      static_cast<std::uint64_t>(static_cast<const unsigned char*>(p) - heap.rangebase);
  const std::uint64_t segmentend = (offset & ~(gcdetail::segmentslot - 1)) + heap.segcap;
  return (segmentend < heap.span ? segmentend : heap.span) - offset;
}

inline std::uint64_t gclargelength(const unsigned char* block) {
  std::uint64_t length;
  std::memcpy(&length, block - sizeof length, sizeof length);
  return length;
}

inline gchandle* gccellget() {
  gcdetail::cellpool& pool = gcdetail::heap().cells;
  if (!pf::admit()) [[unlikely]]
    return nullptr;
  if (pool.stacked == 0) [[unlikely]]
    return gcdetail::takefromlist();
  gchandle* cell = pool.stack[--pool.stacked];
  cell->object = nullptr;
  return cell;
}

inline void gccellput(gchandle* cell) {
  gcdetail::cellpool& pool = gcdetail::heap().cells;
  if (pool.stacked >= pool.putlimit) [[unlikely]]
    gcdetail::beforeput(cell);
  pool.stack[pool.stacked++] = cell;
}

inline gchandle* gccellat(std::uint32_t index) {
  return &gcdetail::heap()
              .cells.chunks[index / gcdetail::cellsperchunk][index % gcdetail::cellsperchunk];
}

namespace gcdetail {
// The bytes a block counts in the live bytes: its size, or for a large block what was obtained
// for it.
inline std::uint64_t blockbytes(const unsigned char* block) {
  const std::uint16_t size = gcsize(block);
  if (size != 0) return size;
  return gclargelength(block) + 1 + gcheadersize + largeprefix;
}
// A dead block given a count again leaves its segment's dead bytes.
void revived(const unsigned char* block);
}  // namespace gcdetail

inline void gcsetrefcount(unsigned char* block, std::int16_t count) {
  const std::int16_t old = gcrefcount(block);
  gcdetail::writecount(block, count);
  if ((old == 0) == (count == 0)) return;
  if (count == 0) {
    gcdetail::died(block);
  } else {
    gcdetail::revived(block);
  }
}

inline gcmade gcmake(std::size_t request) {
  gchandle* const cell = gccellget();
  if (cell == nullptr) [[unlikely]]
    return {nullptr, nullptr};
  unsigned char* const block = request <= gcdetail::largestinsegment
                                   ? gcalloc(static_cast<std::uint16_t>(request), cell)
                                   : gcdetail::allocwide(request, cell->index);
  cell->object = block;
  return {cell, block};
}

inline void gcraise(unsigned char* block, int by) {
  gcdetail::writecount(block, static_cast<std::int16_t>(gcrefcount(block) + by));
}

inline int gclower(gchandle* cell) {
  unsigned char* block = cell->object;
  const int count = gcrefcount(block) - 1;
  gcdetail::writecount(block, static_cast<std::int16_t>(count));
  if (count == 0) {
    gcdetail::died(block);
    gccellput(cell);
  }
  return count;
}

#pragma GCC visibility pop
