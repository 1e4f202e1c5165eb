// linepair.h - the line-pair driver.
//
// linepair_main reads the text file named by argv[1] two lines at a time and writes each pair
// joined as "first second" + "EOS" on a line of its own, framed by two free-memory counts and
// the elapsed seconds. It ends the process itself for a wrong command line (status 255), a file
// that cannot be opened (254) and every fatal error of the heap or the strings (1); otherwise it
// returns 0, or 1 when the input could not be read to its end or the report could not be
// written, after saying so on standard error.
#pragma once

#include <istream>
#include <ostream>

#include "string/gcstring.h"

int linepair_main(int argc, char** argv);

// One pass: extracts two lines from `in`, joins them as first + " " + second + "EOS", assigns
// the result to `longlived` and writes it and "\n" to `out`. Its eight strings are made in the
// order first, second, marker, separator, partial 1, 2, 3, result copy, and destroyed in the
// order result copy, partial 3, marker, partial 2, partial 1, separator, second, first.
void linepair_pass(std::istream& in, gcstring& longlived, std::ostream& out);
