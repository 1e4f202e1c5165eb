// gcheap.h - the object heap: one fixed arena of blocks, reclaimed by sliding compaction.
//
// The heap owns one arena, obtained by gcinit and kept until the process ends. Blocks are laid
// one after another from offset 0; a new block is appended at `used`, and no block is ever freed
// by itself. A block dies when its reference count is lowered to 0 by the string class, and keeps
// its bytes and place until a compaction removes it. gccompact removes the first run of dead
// blocks, slides every block behind the run down over it in one move and rewrites the handle
// cell of each block that moved, so every holder of a cell finds its block again.
//
// Address lifetime: any call of gcalloc or gcrelease may compact, so the address of a block, or
// of a text inside one, is valid only until the next such call. Reach a block through its cell.
//
// Invariants, true between any two heap operations:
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
// The heap serves a single thread; its state is one process-wide record, unlocked.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "gccell.h"

// The arena's state, all zero until gcinit. It is part of the heap's one state record, with the
// counters derived from it, the statistics and the cell pool (gcdetail.h); gcstate() reads it.
struct gcspace {
  unsigned char* base;         // first byte of the arena
  std::uint16_t capacity;      // arena size in bytes
  std::uint16_t used;          // bytes in use, from offset 0
  std::int16_t release_count;  // releases since the last compaction; wraps 32767 -> -32768
  std::int16_t release_limit;  // a release that brings release_count above this compacts
};

// The layout of a block's 8-byte header; the text and its NUL follow at offset 8, and one spare
// byte after them when the request is odd. Blocks start at even offsets, so a header may lie on
// a 2-byte boundary only: its fields are read and written with byte copies through the helpers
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

// The heap's state, for reading. Only the four operations below change it.
const gcspace& gcstate();

// Sets up the heap: obtains `capacity` bytes from the general-purpose heap and starts with an
// empty arena and a release count of 0. Called before any other heap operation. When the
// arena cannot be obtained, ends the process with "Error:  Out of heap space".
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
// gcinit(5000, 12000). A value that fits its parameter is passed on unchanged, so such a call
// is gcinit(std::uint16_t{5000}, std::int16_t{12000}). One that does not fit would be cut to
// its low 16 bits without it, a capacity of 100000 becoming 34464, so the call ends the process
// instead, the capacity checked first, with the value in decimal:
//   "Error:  gcinit capacity 100000 does not fit 16 bits (0 to 65535)"
//   "Error:  gcinit release limit 40000 does not fit 16 bits (-32768 to 32767)"
// Arguments of exactly std::uint16_t and std::int16_t take the function above.
template <gcinitinteger C, gcinitinteger L>
void gcinit(C capacity, L release_limit);

// Any other pair of arguments, a floating-point number, an enumeration, a character or bool
// among them, would be converted without a check (an enumerator of 100000 would become 34464,
// a double out of range is undefined), so it does not compile.
template <typename C, typename L>
void gcinit(C capacity, L release_limit) = delete;

// Makes a block for `request` bytes of text, to be found through `handle`, and returns the
// address of its header; the caller stores it in the cell and then writes the text. Compacts
// one dead run at a time until the block fits; returns null, having removed every dead block,
// when it cannot. Before gcinit every request fails.
[[nodiscard]] inline unsigned char* gcalloc(std::uint16_t request, gchandle* handle);

// Removes the first run of consecutive dead blocks and returns how many blocks it held, 0 when
// the arena has no dead block. Always starts the release count again from 0.
std::int16_t gccompact();

// Counts one release; compacts when the count passes the release limit.
inline void gcrelease();

// Gives the arena back and returns the heap to its state before gcinit, so that a test or a tool
// can set up another heap. No string may be alive. The program itself never calls it.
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

// In debug mode every gcalloc first compacts until no dead block is left, so that every block
// behind a dead one moves on every allocation, and every compaction fills the bytes it frees at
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
  std::uint16_t peak_used;            // the largest `used` seen
  std::uint16_t peak_live;            // the most bytes live blocks held at once, headers included
};

// The counts so far. Reading them changes nothing.
gcstats gcstatistics();

// Starts every count again from 0, and the peaks from the current `used` and live bytes.
void gcresetstatistics();

// The bytes of every live block (count not 0) as things stand, headers included: what any
// arena would have to hold at this moment. `used` less this is the dead bytes no compaction has
// removed yet.
std::uint16_t gclivebytes();

// One block of the arena as it stands.
struct gcblockinfo {
  std::uint16_t offset;   // from the arena's first byte
  std::uint16_t size;     // the whole block, header included
  std::int16_t refcount;  // 0 for a dead block
  std::string text;       // the start of the text, escaped; see gcwalk
};

// Lists every block from offset 0 to `used`, in arena order. `text` holds at most `textbytes`
// bytes of the text, up to its NUL, escaped so that every byte reads back: the backslash and the
// double quote with a backslash before them, every other byte outside 0x20..0x7E as \x and
// always two upper-case hex digits; it ends in "..." when the text goes on. A dead block's bytes
// are shown as they were left. The walk stops early at a block whose size is below 8 or runs
// past `used` (gccheck names it, and an odd size too). It is only meaningful between
// operations; it allocates nothing in the arena and moves nothing.
std::vector<gcblockinfo> gcwalk(std::size_t textbytes = 24);

// Writes the walk as a table with a header line: offset, size, count, live or dead, text.
void gcdump(std::ostream& out, std::size_t textbytes = 24);

// What an observer is told. `used_before` and `used_after` frame the event.
struct gcevent {
  enum eventkind : std::uint8_t {
    allocated,   // a block of `size` bytes was placed at used_before; its cell is not yet set
    refused,     // gcalloc returns null for a block of `size` bytes
    compacting,  // a compaction is about to start; the arena is as the last operation left it
    compacted,   // it has ended, having removed `removed` dead blocks
  };
  eventkind kind;
  gccause cause;  // compacting and compacted only
  std::uint32_t size;
  std::uint16_t used_before;
  std::uint16_t used_after;
  std::int16_t removed;
  std::uint16_t live;  // gclivebytes() as the event leaves them, the new block's included
};

// Calls `observer(event, context)` at every event until it is replaced; null stops it, and so
// does gcshutdown. The statistics are exact between operations only: while an allocation is
// under way its call is already counted among the blocks made. The observer must not call
// gcalloc, gcrelease or gccompact. During `compacting` every block and cell is as the last
// operation left them and the arena may be walked; gccheck is not meaningful then, since the
// release count may have passed its limit and an allocation's new cell is taken but not yet set.
// During `allocated` the new block's text is not written yet.
using gcobserver = void (*)(const gcevent& event, void* context);
void gcobserve(gcobserver observer, void* context);

// The size of the block that a request of `request` bytes makes: request + 8, rounded up to
// even. Wider than 16 bits, so a block that could never fit does not wrap into one that does.
constexpr std::uint32_t gcsizefor(std::uint16_t request) {
  return (std::uint32_t{request} + gcheadersize + 1u) & ~1u;
}

// The inline paths of gcalloc and gcrelease, and the heap's state record.
#include "gcdetail.h"  // IWYU pragma: export
