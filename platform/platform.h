// platform.h - what the program takes from the operating system, and nothing else.
//
// One narrow seam between the program and Linux, so that tests can replace what they must (the
// switches are in pfdetail.h, with the internals this header's inline code needs):
//
//   general-purpose heap  pf::alloc / pf::free, with a fail-at-the-Nth switch so that every
//                         out-of-memory path can be driven, and pf::poison / pf::unpoison,
//                         which mark bytes not to be touched for AddressSanitizer;
//   free-memory measure   pf::freemem, a count that falls by what this heap has obtained;
//   clock                 pf::time, with a seam for tests;
//   text-mode file        pf::textfile, an istream that reads a file as text (CR dropped, 0x1A
//                         ends), with a read-failure switch, and pf::sameregularfile, which
//                         tells whether a descriptor is open on the regular file a name names;
//   output                pf::outstream over a file descriptor, pf::out and pf::err with the
//                         buffering and tie of a console program, and a write-failure switch;
//   exit and fatal        pf::exit, which flushes, and pf::fatal, the one way a fatal error ends.
//
// Nothing here knows what the bytes it moves mean. Everything serves a single thread; nothing
// is locked. Names live in namespace pf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <typeinfo>

// The stream buffers' classes, the request count and the tests' switches.
#include "pfdetail.h"  // IWYU pragma: export

// Visible outside a shared build of the library, which is compiled hidden (gcstring_library).
#pragma GCC visibility push(default)

namespace pf {

// ---------------------------------------------------------------------------------------------
// General-purpose heap.
//
// Every request counts, whether it is served or refused (see heaprequests in pfdetail.h). A
// request that fails (the system has no memory, or the tests' switch says so) yields null and
// leaves the heap as it was; what the caller does then is its own affair.

// Obtains `bytes` bytes (at least 1), aligned for any type. Null when the heap cannot supply them.
[[nodiscard]] void* alloc(std::size_t bytes);

// Gives back a block from alloc or obtain; `bytes` is the size that was asked for.
void free(void* block, std::size_t bytes);

// admit(), inline in pfdetail.h: counts one request without obtaining anything, for a caller
// that serves it from memory it already holds, such as a pool of small records. False when the
// switch refuses it.

// Obtains `bytes` for a request that admit() has already counted. Null when the system has no
// memory for it.
[[nodiscard]] void* obtain(std::size_t bytes);

// Bytes the general-purpose heap has obtained from the system and still holds, each block
// counted rounded up to 16.
std::uint64_t heapobtained();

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
// first call, less heapobtained(), less 16 when more than 16, rounded down to a multiple of 16.
// The budget is the least of: the address-space and data limits less what the process already
// maps of them, the memory the system reports available, and what the process's control groups
// still allow; clamped to 32 bits. The count falls by at least every byte the heap obtains
// between two calls. It allocates nothing.
std::uint32_t freemem();

// ---------------------------------------------------------------------------------------------
// Clock.

// The calendar time in whole seconds, as a signed 32-bit count.
std::int32_t time();

// ---------------------------------------------------------------------------------------------
// Output.
//
// An outstream writes a file descriptor through a buffer. A write interrupted by a signal is made
// again, and one that a non-blocking descriptor refuses for now (EAGAIN) waits until it can go on:
// neither loses a byte. A failed write keeps its errno, drops what was buffered and makes the
// stream bad; later writes are not attempted. The descriptor is not closed.
class outstream : public std::ostream {
 public:
  // Writes `fd` through the `size` bytes at `space`, which outlive the stream; none when `size`
  // is 0.
  outstream(int fd, char* space, std::size_t size);
  ~outstream() override = default;
  outstream(const outstream&) = delete;
  outstream& operator=(const outstream&) = delete;

  // The errno of the first write that failed, or 0.
  [[nodiscard]] int error() const { return buf_.error(); }

  // The descriptor it writes.
  [[nodiscard]] int fd() const { return buf_.fd(); }

 private:
  detail::descriptorbuf buf_;
};

// out() writes to descriptor 1 through a 64 KiB buffer; when the descriptor is a terminal it is
// flushed after every insertion. err() writes to descriptor 2, unbuffered, is flushed after
// every insertion and is tied to out(), so whatever it writes follows all text out() took
// before. Both are made on first use, never destroyed, and flushed at exit.
outstream& out();
outstream& err();

// Why `stream` went bad: the errno of its first failed write when it is an outstream that has
// one; otherwise EIO when the stream is bad, and 0 when it is not.
[[nodiscard]] int writeerror(const std::ostream& stream);

// The descriptor an outstream writes, or -1 for any other stream.
[[nodiscard]] int descriptor(const std::ostream& stream);

// `out << std::string_view(text, length)`, the same in every respect, with the length already
// counted. When `out` is out() in its usual state (good, no field width, no tie, no unitbuf)
// and its buffer has room, the bytes are copied in and nothing else is done.
std::ostream& inserttext(std::ostream& out, const char* text, std::size_t length);

// inserttext of the text and then of a newline, the same in every respect. When out() is in its
// usual state and has room for both, they are copied in one step.
std::ostream& insertline(std::ostream& out, const char* text, std::size_t length);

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
class textfile : public std::istream {
 public:
  explicit textfile(const char* name);
  ~textfile() override;
  textfile(const textfile&) = delete;
  textfile& operator=(const textfile&) = delete;

  // The errno of the failed open or the read error, or 0.
  [[nodiscard]] int error() const { return openerror_ != 0 ? openerror_ : buf_->error(); }

  // The file behind `in` when `in` is a textfile that reads exactly as a plain input stream in
  // the classic locale does: its state is good, it has no tie, no exceptions mask, no locale
  // of its own and its own buffer. Null otherwise. A caller that finds it may work on pending()
  // and consume() instead of the stream's functions, and must leave the stream to them when
  // what it needs is not all pending. Inline, since a reader asks it for every line.
  [[nodiscard]] static textfile* plain(std::istream& in) {
    if (in.rdstate() != std::ios_base::goodbit || in.tie() != nullptr ||
        in.exceptions() != std::ios_base::goodbit || typeid(in) != typeid(textfile))
      return nullptr;
    auto* file = static_cast<textfile*>(&in);
    return file->rdbuf() == file->buf_ && file->buf_->classic() ? file : nullptr;
  }

  // The bytes read from the file and not yet consumed, already filtered: what the next reads
  // deliver first. Empty before the first read and after the end. Valid until the next call
  // of any function of the stream.
  [[nodiscard]] std::string_view pending() const { return buf_->pending(); }

  // Consumes the first `n` bytes of pending().
  void consume(std::size_t n) { buf_->consume(n); }

 private:
  detail::textbuf* buf_;
  int openerror_ = 0;
};

// Whether the descriptor `fd` is open on a regular file and `name`, followed through symbolic
// links as an open follows them, names that same file: the same device and inode. False when
// either is something else (a terminal, a pipe, a device such as /dev/null, a directory), when
// `fd` is not open, or when `name` cannot be looked up; nothing is opened, read or written.
[[nodiscard]] bool sameregularfile(int fd, const char* name);

// ---------------------------------------------------------------------------------------------
// Exit and fatal errors.

// Flushes out() and err() and ends the process with the low 8 bits of `status`.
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
