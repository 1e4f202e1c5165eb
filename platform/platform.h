// platform.h - the services the object heap, the strings and the driver take from the system.
//
// One narrow seam between the program and Linux, so that tests can replace what they must:
//
//   general-purpose heap  pfalloc / pffree for the arena, pfcellget / pfcellput for handle cells,
//                         with a fail-at-the-Nth switch so every out-of-memory path can be driven;
//   free-memory measure   pffreemem, a count that falls by what this heap has obtained;
//   text input            pftextfile, an istream that reads a file as text (CR dropped, 0x1A ends);
//   standard streams      pfout and pferr, with the buffering and tie of a console program;
//   clock                 pftime, with a seam for tests;
//   exit and fatal        pfexit, which flushes, and pffatal, the one way a fatal error ends.
//
// Everything here serves a single thread; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>

// ---------------------------------------------------------------------------------------------
// General-purpose heap.
//
// Every request counts toward pfheaprequests(), whether it is served or refused. A request that
// fails (the system has no memory, or the switch below says so) yields null and leaves the heap
// as it was; what the caller does then is its own affair.

// Obtains `bytes` bytes (at least 1), aligned for any type. Null when the heap cannot supply them.
void* pfalloc(std::size_t bytes);

// Gives back a block from pfalloc; `bytes` is the size that was asked for. For tests and tools
// that set up more than one object heap; the program itself never gives its arena back.
void pffree(void* block, std::size_t bytes);

// Makes the n-th request from now (1 = the very next) fail, once; 0 turns the switch off.
void pfheapfailat(std::uint64_t n);

// Requests made of the general-purpose heap since the process started, served or refused.
std::uint64_t pfheaprequests();

// Bytes the general-purpose heap has obtained from the system and still holds, each block
// counted rounded up to 16.
std::uint64_t pfheapobtained();

// A handle cell: the one place that holds the current address of a block of the object heap.
// Every string that refers to the block holds the cell, and a compaction that moves the block
// rewrites `object`, so all of them find the text again.
//
// Cells live in chunks that never move, so a cell's address is stable for the life of the
// process, and each cell has a 32-bit `index` that names it for just as long: the block header
// stores that index, since it has only four bytes for it. Giving a cell back leaves `object`
// as it was, unless poisoning is on (pfcellpoison); otherwise only pfcellget and a compaction
// write it.
struct gchandle {
  unsigned char* object;  // the block's header, wherever the last compaction put it
  std::uint32_t index;    // this cell's name; pfcellat(index) == this
  std::uint32_t next;     // pool bookkeeping: the next free cell, or a mark while in use
};

// A cell from the pool, in O(1). Null when the general-purpose heap cannot supply one.
inline gchandle* pfcellget();

// Returns a cell from pfcellget to the pool, in O(1).
inline void pfcellput(gchandle* cell);

// The cell named by `index`. `index` must name a cell the pool has handed out at some time.
inline gchandle* pfcellat(std::uint32_t index);

// While on, every cell given back is made to hold pfpoisonedobject() instead of its block, so
// that a holder that outlives its cell faults at its next use instead of finding, by luck, the
// old block or a block the cell names again. Off by default; the object heap's debug mode turns
// it on.
void pfcellpoison(bool on);

// The address that given-back cells hold while poisoning is on: the start of a reserved region
// of at least 128 KiB that no access may touch, so that reading a header or any byte of a text
// through it faults. Reserved on first use and kept for the rest of the process; when no region
// can be reserved, an address in the first page, which no process maps, serves instead.
unsigned char* pfpoisonedobject();

// Whether `index` names a cell that is handed out now.
bool pfcellinuse(std::uint32_t index);

// Cells handed out and not given back.
std::uint32_t pfcellsinuse();

// The number of cells the pool has made so far; every index below it names a cell, in use or
// free. For checkers that walk every cell.
std::uint32_t pfcellsmade();

// The pool's state, shared with the inline functions above so that taking and giving back a
// cell, which every string that makes a block does, costs no call. Only those functions and
// the platform layer's own code touch it.
namespace pfdetail {

inline constexpr std::uint32_t cellsperchunk = 1024;
inline constexpr std::uint32_t cellinuse = 0xFFFF'FFFFu;    // `next` of a cell that is handed out
inline constexpr std::uint32_t nocell = 0xFFFF'FFFEu;       // the end of the free list
inline constexpr std::uint32_t cellstacked = 0xFFFF'FFFDu;  // `next` of a free cell on the stack
inline constexpr std::uint32_t stackcells = 64;

// The refusal switch is one countdown, so that the usual request pays one decrement and one
// test: the request that brings `left` to 0 is refused. The requests so far are `mark - left`,
// modulo 2^64; with the switch off `left` starts from 2^64 - 1, which no run counts down.
struct heapstate {
  std::uint64_t left = ~std::uint64_t{0};  // requests until the refused one
  std::uint64_t mark = ~std::uint64_t{0};  // requests so far plus `left`
  std::uint64_t obtained = 0;
};

// The free cells are a stack of the ones given back most recently, the last on top, in front
// of the linked list of the rest, so that the usual get and put touch no chunk table. Taken
// together they are one last-in, first-out order: the stack is drained before the list is
// read, and a full stack is linked onto the list whole, bottom first, before a cell is pushed.
struct cellpool {
  gchandle** chunks = nullptr;  // chunk i holds the cells i * cellsperchunk and on
  std::uint32_t nchunks = 0;
  std::uint32_t tablesize = 0;
  std::uint32_t freelist = nocell;
  std::uint32_t inuse = 0;
  std::uint32_t stacked = 0;  // cells on `stack`
  // The depth of the stack at which pfcellput leaves its inline path: a full stack, or 0 while
  // poisoning is on, so that the usual put pays for poisoning with no test of its own.
  std::uint32_t putlimit = stackcells;
  unsigned char* poison = nullptr;   // what a given-back cell holds while poisoning is on
  gchandle* stack[stackcells] = {};  // free cells, the most recently given back last
};

extern heapstate heap;
extern cellpool pool;

// Adds a chunk of free cells; false when the system has no memory for it.
bool growpool();

// pfcellget when the stack is empty: the head of the list, the pool grown first when the list
// is empty too; null when it cannot grow.
gchandle* takefromlist();

// What pfcellput does off its inline path before it pushes the cell: links a full stack onto
// the list, bottom first, and empties it, and poisons the cell when poisoning is on.
void beforeput(gchandle* cell);

}  // namespace pfdetail

// Every request counts, served or refused.
inline gchandle* pfcellget() {
  pfdetail::cellpool& pool = pfdetail::pool;
  if (--pfdetail::heap.left == 0) [[unlikely]]
    return nullptr;
  if (pool.stacked == 0) [[unlikely]]
    return pfdetail::takefromlist();
  gchandle* cell = pool.stack[--pool.stacked];
  cell->next = pfdetail::cellinuse;
  cell->object = nullptr;
  ++pool.inuse;
  return cell;
}

inline void pfcellput(gchandle* cell) {
  pfdetail::cellpool& pool = pfdetail::pool;
  if (pool.stacked >= pool.putlimit) [[unlikely]]
    pfdetail::beforeput(cell);
  cell->next = pfdetail::cellstacked;
  pool.stack[pool.stacked++] = cell;
  --pool.inuse;
}

inline gchandle* pfcellat(std::uint32_t index) {
  return &pfdetail::pool.chunks[index / pfdetail::cellsperchunk][index % pfdetail::cellsperchunk];
}

// ---------------------------------------------------------------------------------------------
// Free-memory measure.
//
// The room the general-purpose heap still has: the process's memory budget, read once on the
// first call, less pfheapobtained(), less 16 when more than 16, rounded down to a multiple of
// 16. The budget is the least of: the address-space and data limits less what the process
// already maps of them, the memory the system reports available, and what the process's control
// groups still allow; clamped to 32 bits. The count falls by at least every byte the heap
// obtains between two calls.
std::uint32_t pffreemem();

// ---------------------------------------------------------------------------------------------
// Clock.

// The calendar time in whole seconds, as a signed 32-bit count.
std::int32_t pftime();

// Replaces the clock, for tests; null restores the system's. Returns the clock it replaced.
using pfclockfn = std::int32_t (*)();
pfclockfn pfsetclock(pfclockfn clock);

// ---------------------------------------------------------------------------------------------
// Standard streams.
//
// pfout writes to file descriptor 1 through a 64 KiB buffer; when the descriptor is a terminal
// it is flushed after every insertion. pferr writes to descriptor 2, is flushed after every
// insertion and is tied to pfout, so whatever it writes follows all text pfout took before.
// Both are flushed at exit. A write interrupted by a signal is made again, and one that a
// non-blocking descriptor refuses for now (EAGAIN) waits until it can go on: neither loses a
// byte. A failed write sets badbit on the stream; pfouterror() keeps the reason.
std::ostream& pfout();
std::ostream& pferr();

// The errno of the first write to standard output that failed, or 0.
int pfouterror();

// The same, for a text whose length the caller has just counted; `text` is not null.
std::ostream& pfwrite(std::ostream& out, const char* text, std::size_t length);

// Insertion of a NUL-terminated text: the same as `out << text` in every respect (the bytes
// written, width, fill and adjustment, the tie flushed first, unitbuf, the state bits set, an
// exception from the buffer handled as the library handles it). When the stream is good, has no
// field width and no tie, which is every insertion of the report, the text goes straight to
// the stream buffer without the library's general path. Inline, so that the length of a
// literal is counted by the compiler.
inline std::ostream& pfwrite(std::ostream& out, const char* text) {
  return text == nullptr ? out << text : pfwrite(out, text, std::strlen(text));
}

// ---------------------------------------------------------------------------------------------
// Text input.
//
// An input file stream opened by name for reading as text. It delivers the file's bytes with
// every carriage return (0x0D) dropped wherever it stands; the first 0x1A ends the input as the
// end of the file does, and nothing after it is read. It reads the file in blocks of 64 KiB,
// into a buffer from the system's allocator; when that cannot be had, the constructor ends the
// process through pffatal with "Error:  Out of heap space\n", as every other allocation does.
//
// The state word is zero after a successful open. A failed open, or a name that is a directory,
// leaves badbit set; an open interrupted by a signal is made again. A read error ends the input
// and sets badbit; error() keeps the reason. The file is closed when the stream is destroyed.
class pftextfile : public std::istream {
 public:
  explicit pftextfile(const char* name);
  ~pftextfile() override;
  pftextfile(const pftextfile&) = delete;
  pftextfile& operator=(const pftextfile&) = delete;

  // The errno of the failed open or the read error, or 0.
  int error() const;

  class buffer;

 private:
  buffer* buf_;
  int openerror_ = 0;
};

// The two reads a line is made of, for any input stream. Whitespace is exactly the bytes 0x20
// and 0x09 to 0x0D, whatever locale the stream has; the library's functions ask the stream's
// locale on every call, and in the classic locale, which a stream has unless one is imbued,
// these are its whitespace. In that locale each consumes the same bytes, stores the same text
// and sets the same state bits as the standard function named, whatever the stream's state, tie
// and exceptions mask, with the tie flushed as often, and an exception from the stream buffer,
// a thread's cancellation among them, is handled as the library handles it; only gcount() is
// left unspecified. On a pftextfile they scan the stream's block in memory instead of taking
// one character at a time.
//
// pfskipws(in)            as in >> std::ws: consumes whitespace; eofbit when the input ends.
// pfget(in, s, n, delim)  as in.get(s, n, delim): stores at most n - 1 characters, stopping
//                         before `delim` or at the end of the input (eofbit), then a NUL;
//                         failbit when it stored none.
// pfreadline(in, s, n, delim)
//                         pfskipws, pfget and pfskipws again: the read of one line, with the
//                         look at the stream's buffer done once.
std::istream& pfskipws(std::istream& in);
std::istream& pfget(std::istream& in, char* s, std::streamsize n, char delim);
std::istream& pfreadline(std::istream& in, char* s, std::streamsize n, char delim);

// ---------------------------------------------------------------------------------------------
// Exit and fatal errors.

// Flushes pfout and pferr and ends the process with the low 8 bits of `status`.
[[noreturn]] void pfexit(int status);

// The one way a fatal error ends the program: writes `message` and then `detail` to pferr and
// ends the process with status 1. A handler set with pfsetfatal runs first; tests and fuzzers
// make it throw or jump. If it returns, the default runs. A destructor cannot pass an exception
// on, so a handler that throws from the one fatal error raised there ("deallocate error") ends
// the process through std::terminate instead.
[[noreturn]] void pffatal(const char* message, const char* detail);

using pffatalfn = void (*)(const char* message, const char* detail);

// Sets the handler pffatal runs first; null restores the default. Returns the one it replaced.
pffatalfn pfsetfatal(pffatalfn handler);
