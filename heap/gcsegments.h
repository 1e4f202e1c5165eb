// gcsegments.h - what the heap's sources share about the heap of segments (gcsegments.cpp) and
// the one-arena heap's helpers it reuses (gcheap.cpp). Not installed.
#pragma once

#include <cstdint>

#include "gcheap.h"

namespace gcdetail {

// gcheap.cpp: tells the observer, if one is set, of `event`, with the live bytes as they stand.
void notify(gcevent event);
// gcheap.cpp: starts the countdown to the next release-limit compaction, for a release count
// of 0 (into `releaseskept` while the next release is deferred).
void restartreleases();
// gcheap.cpp: the releases since the last compaction as gcstate() tells them, derived from the
// countdown, which is all a release writes.
std::int16_t releasecount(const heaprecord& heap);

// The empty segments whose memory a heap of segments keeps for allocation to come back to, so
// that a program whose strings die and are made again in waves does not give memory back and
// fault it in again on each one: beyond these, an empty segment is given back.
inline constexpr std::uint32_t keptempty = 2;

// The bytes in use of a heap of segments (or of the arena): gcusage's `used`.
std::uint64_t usedbytes(const heaprecord& heap);

namespace segments {

// Sets up the heap of segments on the calling thread, as the checked gcinit says; false when its
// range or its table cannot be had, with the heap left as it was.
bool setup(std::uint64_t capacity, std::int16_t release_limit);

// Gives back everything the heap of segments holds, its range, its table and its large blocks.
void giveback(heaprecord& heap);

// gcalloc's slow path for `request` bytes, whose call is counted: as gcalloc says, a large block
// when its block would not fit an empty segment.
unsigned char* alloc(std::uint32_t request, std::uint32_t handle);

// A large block for `request` bytes, text and NUL, whose call is counted; null when refused.
unsigned char* large(std::uint64_t request, std::uint32_t handle);

// The refusal of a large block for `request` bytes: counted, told with the block's bytes and
// the whole heap's bytes in use, null.
unsigned char* refuselarge(std::uint64_t request);

// The release-limit compaction and gccompact: see gccompact.
std::int16_t compact(gccause cause);

// What the deaths since the last release left: dead large blocks given back, and the memory of
// empty segments beyond keptempty.
void deferredwork();

// Debug mode's poisoning of every segment's free tail, or its end.
void poisontails(const heaprecord& heap, bool on);

}  // namespace segments
}  // namespace gcdetail
