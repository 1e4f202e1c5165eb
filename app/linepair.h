// linepair.h - the line-pair driver.
//
// The driver reads the text file named by argv[1] two lines at a time and writes each pair
// joined as "first second" + "EOS" on a line of its own, framed by two free-memory counts and
// the elapsed seconds. It sets up the object heap once, with the arena and release limit below.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>

#include "gcstring.h"

// The driver's heap: an arena of 5000 bytes, compacted after 12000 releases. gctrace's
// defaults, the tests, the fuzzers and the benchmarks take them from here.
inline constexpr std::uint16_t linepair_arena = 5000;
inline constexpr std::int16_t linepair_release_limit = 12000;

// What ends a run early: called with the status after the message of a wrong command line
// (255) or of a file that cannot be opened (254), with everything the run has made still alive,
// as the process's exit finds it. The program passes pf::exit; a test may pass one that throws.
using linepair_stopfn = void (*)(int status);

// The whole run, writing the report to `out` and the driver's own errors to `err`. A wrong
// command line and a file that cannot be opened write their message on `out` and call `stop`
// with 255 and 254; if it returns, so does linepair_run, with that status. When `out` is an
// outstream whose descriptor is open on the input file itself (the same regular file), returns
// 1 after saying so on `err`, before anything is written on `out` or the heap is set up. A
// write of `out` that fails ends the reading at the end of that pass. Otherwise returns 1 when
// the input could not be read to its end or `out` could not be written, after saying so on
// `err`, and 0. Every fatal error of the heap or the strings ends the process through
// pf::fatal, with its message on pf::err(). Sets up the heap, so it runs once per process unless
// the caller gives the heap back with gcshutdown.
int linepair_run(int argc, char** argv, std::ostream& out, std::ostream& err, linepair_stopfn stop);

// linepair_run on the standard streams, stopped by pf::exit, then pf::exit with its status.
[[noreturn]] void linepair_main(int argc, char** argv);

// One pass: extracts two lines from `in`, joins them as first + " " + second + "EOS", assigns
// the result to `longlived` and writes it and "\n" to `out`. Its eight strings are made in the
// order first, second, marker, separator, partial 1, 2, 3, result copy, and destroyed in the
// order result copy, partial 3, marker, partial 2, partial 1, separator, second, first.
void linepair_pass(std::istream& in, gcstring& longlived, std::ostream& out);
