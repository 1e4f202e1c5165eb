// platform.h - what the program takes from the operating system, and nothing else.
//
// One narrow seam between the program and Linux, so that tests can replace what they must. The
// layer is split by what each part owns:
//
//   platform.h   (this header) the general-purpose heap: pf::alloc / pf::free, pf::admit and
//                pf::obtain for a caller that keeps its own pool, pf::heapobtained, and
//                pf::poison / pf::unpoison and pf::noaccess for debugging aids that must make a
//                stale address fault; the free-memory measure pf::freemem; the clock pf::time;
//                pf::exit, which flushes, and pf::fatal, the one way a fatal error ends.
//                memory.cpp serves the heap, memprobe.cpp measures the memory budget behind
//                freemem, process.cpp keeps the clock, exit and the fatal path. It also
//                declares the text-mode input file (pf::textfile), as a template over char that
//                needs no stream header, so that a program reads a file with what
//                <gcstring/gcstring.h> brings and its own <iostream>.
//   pfstreams.h  output to a descriptor (pf::outstream), the standard streams pf::out and
//                pf::err, the driver's fast insertions, and the text-mode file's buffer and
//                inline members; streams.cpp. Not installed: it serves this tree's own code.
//   pfswitch.h   the tests' switches and counts: the heap's fail-at-the-Nth switch and its
//                request count, the replaceable clock, the write- and read-failure switches.
//                Not installed: a program has no use for them.
//   pfrecord.h   the layer's state records, every mutable thing above (one record per thread
//                for what a string operation counts, one for the process), and the inline
//                body of admit(); no contract.
//
// This header includes only pfrecord.h and light standard headers (<iosfwd> among them), so the
// string's header, which brings it to a program, brings no stream header with it.
//
// Nothing here knows what the bytes it moves mean. What the heap's paths count (its requests,
// its obtained bytes, the switches of pfswitch.h) is the calling thread's own, so threads share
// nothing they write and nothing is locked; the clock and the fatal handler serve the whole
// process and are set before threads start. Names live in namespace pf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <type_traits>

// The layer's state record and the body of admit().
#include "pfrecord.h"  // IWYU pragma: export

// Visible outside a shared build of the library, which is compiled hidden (gcstring_library).
#pragma GCC visibility push(default)

namespace pf {

// ---------------------------------------------------------------------------------------------
// General-purpose heap.
//
// Every request counts, whether it is served or refused (see heaprequests in pfswitch.h). A
// request that fails (the system has no memory, or the tests' switch says so) yields null and
// leaves the heap as it was; what the caller does then is its own affair.

// Obtains `bytes` bytes (at least 1), aligned for any type. Null when the heap cannot supply them.
[[nodiscard]] void* alloc(std::size_t bytes);

// Gives back a block from alloc or obtain; `bytes` is the size that was asked for.
void free(void* block, std::size_t bytes);

// admit(), inline in pfrecord.h: counts one request without obtaining anything, for a caller
// that serves it from memory it already holds, such as a pool of small records. False when the
// switch refuses it.

// Obtains `bytes` for a request that admit() has already counted. Null when the system has no
// memory for it.
[[nodiscard]] void* obtain(std::size_t bytes);

// Bytes the general-purpose heap has obtained from the system for the calling thread and still
// holds, each block counted rounded up to 16: what that thread obtained less what it gave back.
// Memory committed in a reserved range counts too, for as long as it is committed.
std::uint64_t heapobtained();

// Address space without memory, for a pool that commits parts of it as it grows: `bytes` (a
// multiple of the page size) reserved with no access, none of it committed or counted, so that
// reserving a range far larger than will be used costs nothing. Null when the system refuses.
[[nodiscard]] void* reserve(std::size_t bytes);

// Gives a range from reserve back, committed parts and all; what was committed stops counting.
void unreserve(void* range, std::size_t bytes, std::size_t committed);

// Commits `bytes` at `at`, page-aligned inside a reserved range, for reading and writing, zero
// filled, for a request that admit() has already counted; false when the system has no memory
// for it. Counted in heapobtained until decommitted.
[[nodiscard]] bool commit(void* at, std::size_t bytes);

// Gives the memory of `bytes` committed at `at` back to the system, leaving the addresses
// reserved with no access again, so that a stale read faults instead of finding old bytes.
void decommit(void* at, std::size_t bytes);

// The start of a region of at least 128 KiB that no access may touch: reading any byte of it
// faults. Reserved on first use and kept for the rest of the process; when no region can be
// reserved, an address in the first page, which no process maps, serves instead. For debugging
// aids that must make a stale address fault.
unsigned char* noaccess();

// Poisoning, for debugging aids that must make a stale address fail loudly. Whenever the running
// program has AddressSanitizer, whatever this library was built with (a program linked with
// -fsanitize=address carries its runtime: g++ links it as a shared library, clang++ statically),
// poison marks the `bytes` bytes at `at` as not to be touched, so that a read or write of any of
// them ends the process with the sanitizer's report of a use-after-poison, naming the address
// and the stack of the access; unpoison makes them accessible again. The sanitizer checks an
// access made by code compiled with -fsanitize=address and by the library functions it
// intercepts, such as memcpy, not one made by code built without it. In a program without the
// sanitizer both find it absent, a test of one address, and do nothing else. The sanitizer
// keeps one state for each aligned 8-byte granule, in which only a leading run of bytes can be
// accessible, so poisoning is exact when the region ends at a granule's end or where poisoned
// bytes follow, and unpoisoning when it starts at a granule's start or where accessible bytes
// precede it: a boundary between an accessible start of a region and a poisoned rest, moved
// either way, is always exact.
void poison(const void* at, std::size_t bytes);
void unpoison(const void* at, std::size_t bytes);

// ---------------------------------------------------------------------------------------------
// Free-memory measure.
//
// The room the general-purpose heap still has: the process's memory budget, read once on the
// first call, less the calling thread's heapobtained(), less 16 when more than 16, rounded down to
// a multiple of 16. The budget is the least of: the address-space and data limits less what the
// process already maps of them, the memory the system reports available, and what the process's
// control groups still allow; clamped to 32 bits. The count falls by at least every byte the heap
// obtains between two calls. It allocates nothing.
std::uint32_t freemem();

// ---------------------------------------------------------------------------------------------
// Threads.

// Whether the calling thread is the process's first, the one that ran main.
[[nodiscard]] bool mainthread();

// Makes `fn` run when the calling thread ends by returning from its function or by
// pthread_exit, after the thread's C++ thread-local objects are destroyed and while its own
// storage, thread-local records included, can still be read; one function per thread, a later
// call replaces it. Nothing runs when the process ends (exit, a return from main, a fatal
// error): the system takes everything back then. Registering allocates nothing in the usual
// case; false when it cannot be done, and then nothing runs.
bool atthreadend(void (*fn)());

// Writes `message` to standard error at once, in one write of its own past err()'s buffer, so
// that a note from any thread stays whole.
void note(const char* message);

// ---------------------------------------------------------------------------------------------
// Clock.

// The calendar time in whole seconds, as a signed 32-bit count: the system's clock, or the one a
// test has set with setclock (pfswitch.h).
std::int32_t time();

// ---------------------------------------------------------------------------------------------
// Text-mode file.
//
// An input file stream opened by name for reading as text. It delivers the file's bytes with
// every carriage return (0x0D) dropped wherever it stands; the first 0x1A ends the input as the
// end of the file does, and nothing after it is read. It reads the file in blocks of 64 KiB,
// into a buffer from the system's allocator; when that cannot be had, the constructor ends the
// process through fatal() with "Error:  Out of heap space\n", as every other allocation does.
//
// The state word is zero after a successful open. A failed open, or a name that is a directory,
// leaves badbit set; an open interrupted by a signal is made again. A read error ends the input
// and sets badbit; error() keeps the reason. The file is closed when the stream is destroyed.
//
// It is a class template over char alone, so that this header needs no stream header: its base,
// std::istream, is complete wherever a program uses a textfile, since such a program includes
// <istream> or <iostream> itself to read it; the library instantiates it once.
namespace detail {
class textbuf;
}

template <class Char = char>
class basic_textfile : public std::basic_istream<Char> {
  static_assert(std::is_same_v<Char, char>, "a text-mode file reads bytes: use pf::textfile");

 public:
  explicit basic_textfile(const char* name);
  ~basic_textfile() override;
  basic_textfile(const basic_textfile&) = delete;
  basic_textfile& operator=(const basic_textfile&) = delete;

  // The errno of the failed open or the read error, or 0.
  [[nodiscard]] int error() const;

  // For the library's own readers, with their bodies in a header of the library's (a program
  // has no use for them). The file behind `in` when `in` is a textfile that reads exactly as a
  // plain input stream in the classic locale does: its state is good, it has no tie, no
  // exceptions mask, no locale of its own and its own buffer; null otherwise. A caller that
  // finds it may work on pending() and consume() instead of the stream's functions, and must
  // leave the stream to them when what it needs is not all pending.
  [[nodiscard]] static basic_textfile* plain(std::basic_istream<Char>& in);

  // The bytes read from the file and not yet consumed, already filtered: what the next reads
  // deliver first. Empty before the first read and after the end. Valid until the next call
  // of any function of the stream.
  [[nodiscard]] std::string_view pending() const;

  // Consumes the first `n` bytes of pending().
  void consume(std::size_t n);

 private:
  detail::textbuf* buf_;
  int openerror_ = 0;
};

using textfile = basic_textfile<char>;

// ---------------------------------------------------------------------------------------------
// Exit and fatal errors.

// Flushes out() and err() (pfstreams.h) and ends the process with the low 8 bits of `status`.
[[noreturn]] void exit(int status);

// The one way a fatal error ends the program: writes `message` and then `detail` to err() and
// ends the process with status 1. A handler set with setfatal runs first; tests and fuzzers
// make it throw or jump. If it returns, the default runs. A destructor cannot pass an exception
// on, so a handler that throws from a fatal error raised in one ends the process through
// std::terminate instead.
[[noreturn]] void fatal(const char* message, const char* detail);

using fatalfn = void (*)(const char* message, const char* detail);

// Sets the handler fatal() runs first; null restores the default. Returns the one it replaced.
fatalfn setfatal(fatalfn handler);

}  // namespace pf

#pragma GCC visibility pop
