// linepair.h - the line-pair driver.
//
// linepair_main reads the text file named by argv[1] two lines at a time and writes each pair
// joined as "first second" + "EOS" on a line of its own, framed by two free-memory counts and
// the elapsed seconds. It ends the process itself for a wrong command line (status 255), a file
// that cannot be opened (254) and every fatal error of the heap or the strings (1); otherwise it
// returns 0, or 1 when the input could not be read to its end or the report could not be
// written, after saying so on standard error.
#pragma once

int linepair_main(int argc, char** argv);
