// tracefile.h - a run's record as a file: what the trace library writes for a program and what
// `gctrace --replay` reads back to print the table and draw the picture.
//
// The file is text, one item a line, every line ended by "\n":
//
//   gcstring-trace 1                      the format and its version
//   title TEXT                            the picture's title, escaped (below)
//   arena CAPACITY LIMIT                  the heap's capacity, 0 to 4294967296, and the
//                                         release limit
//   passes N                              passes begun (the program's marks)
//   statistics B F A R C D M W PU PL      gcstats in its order: blocks made, failed, the three
//                                         causes of compaction, dead removed, bytes moved, cells
//                                         rewritten, peak used, peak live
//   used N                                `used` at the end of the run, the whole heap's
//   heap SLOTS SEGCAP MOST HELD LARGE LBYTES  a heap of segments only (CAPACITY above 65535):
//                                         the slots, the segments' capacity, the most segments
//                                         held at once, those held at the end, and the large
//                                         blocks at the end and their bytes
//   series CALLS WIDTH BUCKETS            then BUCKETS lines of
//   LOW HIGH LAST LIVE PASS REFUSED C0 C1 C2   one bucket (REFUSED is 0 or 1; C by gccause)
//   refusal none | refusal CALL SIZE USED the first refused call
//   fullest none | fullest WHEN CALLS USED BLOCKS   then BLOCKS lines of
//   OFFSET SIZE COUNT TEXT                one block of the map, TEXT as gcwalk escapes it
//   end
//
// A heap of segments has, instead of the map of blocks,
//
//   fullest none | fullest WHEN CALLS USED SEGCAP HELD BLOCKS LIVEBLOCKS LIVE ROWS
//                                         the moment, the whole heap's used, the segments held
//                                         and the blocks, live blocks and live bytes in all of
//                                         them, then ROWS lines (at most tracesegmentrows) of
//   SLOT USED LIVE BLOCKS LIVEBLOCKS      one of the fullest segments, in the order of slots
//   large COUNT BYTES LIVECOUNT LIVEBYTES the large blocks at that moment
//
// WHEN is "end" or the gccause of the compaction the moment preceded: "allocation",
// "release_limit" or "call". Numbers are decimal, with a '-' for a negative limit or count.
// The title keeps the bytes 0x20 to 0x7E but the backslash, which is written "\\"; every other
// byte is \x and two upper-case hex digits. The series holds at most tracebuckets buckets and the
// map one line per block of the arena or per segment it keeps, so the file stays within a few
// hundred kilobytes however long the run. The last line, "end", tells a whole file from one cut
// short.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "trace.h"

inline constexpr std::string_view tracefilemagic = "gcstring-trace";
inline constexpr int tracefileversion = 1;

// Everything the table and the picture are made from.
struct tracefile {
  std::string title;
  tracesummary summary{};  // its `passes` are the passes begun
  tracerecord record{0};
};

// The file's bytes.
std::string tracefilewrite(const tracefile& file);

// Reads `text` into `file`. Returns "" when it is a whole record of this version, otherwise what
// is wrong with it: not a record at all, a record of another version, or the first line that is
// malformed or out of range.
std::string tracefileread(std::string_view text, tracefile& file);
