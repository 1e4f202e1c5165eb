// pfrecord.h - the platform layer's one state record and the inline admit() that reads it. Not
// a contract: the record's fields may change in any release. It is installed only because the
// heap's inline cell path calls admit(); a program reaches the layer through platform.h, never
// through these fields.
//
// Everything the layer itself keeps from one call to the next is a field of `state`: the
// request countdown and the heap's obtained bytes, the failure switches of writes and reads,
// the clock and the fatal handler, and three things made on first use and kept for the rest of
// the process (the memory budget, the no-access region and the standard streams), each with a
// flag that says it is made. The record is constant-initialised, so it is ready before any code
// runs, a static constructor's or an exit handler's included, and reaching it costs no test of
// whether it is made yet. Everything serves a single thread; nothing is locked.
//
// A leaf: it includes one standard header and names the classes it points to without their
// definitions, so that the heap's headers, which include platform.h, pull in no stream header.
#pragma once

#include <cstdint>

// Visible outside a shared build of the library, which is compiled hidden (gcstring_library).
#pragma GCC visibility push(default)

namespace pf::detail {

class descriptorbuf;     // pfstreams.h
struct standardstreams;  // streams.cpp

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

struct record {
  requestcount requests{};

  // The failure switches of the descriptor writes and the file reads: the call that brings a
  // count to 0 fails with EIO. Off, each starts from 2^64 - 1.
  std::uint64_t writesleft = ~std::uint64_t{0};
  std::uint64_t readsleft = ~std::uint64_t{0};

  // What pf::time calls: the system's calendar clock unless a test has replaced it. Set in the
  // record's definition, never null.
  std::int32_t (*clock)() = nullptr;

  // What pf::fatal runs before its default; null for none.
  void (*fatal)(const char* message, const char* detail) = nullptr;

  // The process's memory budget behind pf::freemem, read on its first call.
  std::uint64_t budget = 0;
  bool budgetread = false;

  // The region behind pf::noaccess, reserved on its first call.
  unsigned char* noaccess = nullptr;
  bool noaccessmade = false;

  // out() and err(), made on the first use of either and never destroyed; `outbuf` is out()'s
  // buffer, which the fast paths of inserttext and insertline compare a stream's buffer with.
  // Both null until they are made. The streams' own bytes are static storage in streams.cpp,
  // the one thing of the layer's outside the record: their size is known only where the stream
  // classes are.
  standardstreams* streams = nullptr;
  descriptorbuf* outbuf = nullptr;
  bool streamsmade = false;
};

// The one record, defined in process.cpp.
extern constinit record state;

}  // namespace pf::detail

namespace pf {

// Counts one request of the general-purpose heap without obtaining anything (see platform.h);
// false when the switch refuses it. Inline, so that it costs one decrement and one test.
[[nodiscard]] inline bool admit() { return --detail::state.requests.left != 0; }

}  // namespace pf

#pragma GCC visibility pop
