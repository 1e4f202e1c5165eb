// tracesvg.h - the picture of a run as SVG: `used` over gcalloc calls against the arena's
// capacity, each compaction marked where it began with a shape and colour of its cause, and a
// map of the arena at its fullest, live and dead blocks and the free part each in a colour of
// its own.
//
// Every figure is computed in integers and written in tenths of a pixel, so the same record
// gives the same bytes on any machine. The file holds at most one point per bucket edge and
// one marker per bucket and cause, so its size does not grow with the run.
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
