// gcswitch.h - the object heap's switches for tests. Built into the test, fuzz and benchmark
// programs of this tree and never installed: a program that uses the library has no switch.
#pragma once

#include <cstdint>

// Visible outside a shared build of the library, which is compiled hidden (gcstring_library).
#pragma GCC visibility push(default)

// Makes the n-th call of gcalloc from now (1 = the very next) return null at once, before any
// compaction, as if the arena had no room; 0 turns the switch off. It fails once.
void gcallocfailat(std::uint64_t n);

// Calls of gcalloc since the process started, served or refused.
[[nodiscard]] std::uint64_t gcalloccalls();

// The capacity of each segment of the heaps of segments that the calling thread sets up from now
// on (gcinit, or a default heap): `bytes` (at least 16) instead of 65,535, so that a test reaches
// many segments, and large blocks, with a few small strings. Every rule of the heap of segments
// holds for any such capacity: a block that does not fit an empty segment is a large block. 0
// restores 65,535.
void gcsetsegmentcapacity(std::uint16_t bytes);

#pragma GCC visibility pop
