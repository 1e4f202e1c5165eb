// pfrecord.h - the platform layer's state records and the inline admit() that reads them. Not
// a contract: the records' fields may change in any release. It is installed only because the
// heap's inline cell path calls admit(); a program reaches the layer through platform.h, never
// through these fields.
//
// What the layer keeps from one call to the next is in two records. What a string operation
// passes through, the request countdown with the heap's obtained bytes and the failure switches
// of writes and reads, is `local`, one record per thread, so that threads never share a field
// they write and nothing is locked. What serves the whole process, the clock, the fatal handler
// and out()'s buffer, is `state`, set up before threads start (a test sets its clock and
// handler first) or on first use, under the guard of a function's static object. Both are
// constant-initialised, so they are ready before any code runs, a static constructor's or an exit
// handler's included, and reaching them costs no test of whether they are made yet.
//
// A leaf: it includes one standard header and names the classes it points to without their
// definitions, so that the heap's headers, which include platform.h, pull in no stream header.
#pragma once

#include <cstdint>

// Visible outside a shared build of the library, which is compiled hidden (gcstring_library).
#pragma GCC visibility push(default)

namespace pf::detail {

class descriptorbuf;  // pfstreams.h

// The request countdown of the general-purpose heap, shared with admit() so that a counted
// request costs one decrement and one test: the request that brings `left` to 0 is refused. The
// requests so far are `mark - left`, modulo 2^64; with the switch off `left` starts from
// 2^64 - 1, which no run counts down. `obtained` is what the heap holds from the system, each
// block rounded up to 16.
struct requestcount {
  std::uint64_t left = ~std::uint64_t{0};  // requests until the refused one
  std::uint64_t mark = ~std::uint64_t{0};  // requests so far plus `left`
  std::uint64_t obtained = 0;
};

// What one thread's string operations count. A thread starts with every switch off and nothing
// obtained.
struct threadrecord {
  requestcount requests{};

  // The failure switches of the descriptor writes and the file reads: the call that brings a
  // count to 0 fails with EIO. Off, each starts from 2^64 - 1.
  std::uint64_t writesleft = ~std::uint64_t{0};
  std::uint64_t readsleft = ~std::uint64_t{0};
};

// The calling thread's record, defined in memory.cpp. Its type needs no constructor and no
// destructor, so every access is an offset from the thread's own storage, with no call.
extern constinit thread_local threadrecord local;

// What the whole process shares.
struct record {
  // What pf::time calls: the system's calendar clock unless a test has replaced it. Set in the
  // record's definition, never null.
  std::int32_t (*clock)() = nullptr;

  // What pf::fatal runs before its default; null for none.
  void (*fatal)(const char* message, const char* detail) = nullptr;

  // out()'s buffer, which the fast paths of inserttext and insertline compare a stream's buffer
  // with; null until out() and err() are made, on the first use of either (streams.cpp).
  descriptorbuf* outbuf = nullptr;
};

// The process's record, defined in process.cpp.
extern constinit record state;

}  // namespace pf::detail

namespace pf {

// Counts one request of the general-purpose heap without obtaining anything (see platform.h);
// false when the calling thread's switch refuses it. Inline, so that it costs one decrement and
// one test.
[[nodiscard]] inline bool admit() { return --detail::local.requests.left != 0; }

}  // namespace pf

#pragma GCC visibility pop
