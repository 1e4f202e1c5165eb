// pfswitch.h - the tests' switches and counts of the platform layer, so that every
// out-of-memory path, every failed write and read and every use of the clock can be driven. The
// program itself calls none of them, and the header is not installed: a program that uses the
// library has no need of them, and no installed header may include this one.
//
// Each switch is a countdown in the calling thread's record (pfrecord.h) and counts that
// thread's calls only: the call that brings it to 0 fails, once, and a switch turned off starts
// from 2^64 - 1, which no run counts down, so the usual path pays one decrement and one test for
// it.
#pragma once

#include <cstdint>

// Visible outside a shared build of the library, which is compiled hidden (gcstring_library).
#pragma GCC visibility push(default)

namespace pf {

// Makes the calling thread's n-th request of the general-purpose heap from now (1 = the very next)
// fail, once; 0 turns the switch off. A request is any call of alloc or admit (platform.h).
void heapfailat(std::uint64_t n);

// Requests made of the general-purpose heap by the calling thread since it started, served or
// refused.
std::uint64_t heaprequests();

// Replaces the clock pf::time reads, for tests; null restores the system's. Returns the clock it
// replaced.
using clockfn = std::int32_t (*)();
clockfn setclock(clockfn clock);

// Makes the calling thread's n-th write(2) of any outstream from now (1 = the very next) fail with
// EIO, once; 0 turns the switch off.
void writefailat(std::uint64_t n);

// Makes the calling thread's n-th read(2) of any textfile from now (1 = the very next) fail with
// EIO, once; 0 turns the switch off.
void readfailat(std::uint64_t n);

}  // namespace pf

#pragma GCC visibility pop
