// tracesvg.h - the picture of a run as SVG: `used` over gcalloc calls as a band from the least
// to the largest of each bucket, against the arena's capacity, with the most live bytes of each
// bucket as a line over it; the axis in calls and in passes; the compactions each bucket began,
// one row of bars per cause; the first refused call, with the block it asked for and the room
// there was; and a map of the arena at its fullest, each block a rectangle whose title names
// its offset, size, count and the start of its text.
//
// Every figure is computed in integers and written in tenths of a pixel, so the same record
// gives the same bytes on any machine. The file holds at most a few points per bucket and one
// bar per bucket and cause, and one rectangle per block of the arena, so its size does not grow
// with the run.
#pragma once

#include <string>
#include <string_view>

#include "gcheap.h"
#include "trace.h"

// `text` fit for XML character data and attribute values: &, <, >, " and ' as entities, and any
// byte outside printable ASCII as '?', since a file name need not be UTF-8 and XML must be.
std::string xmlescape(std::string_view text);

// The whole document. `title` is plain text; it is escaped here.
std::string tracesvg(const tracerecord& record, const gcstats& stats, std::string_view title);
