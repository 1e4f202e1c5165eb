// gctrace.h - the heap tracer.
//
// gctrace_main runs the driver's workload (linepair_pass, pass after pass) over a text file
// opened as linepair opens it, on an arena and a release limit of the user's choice, with the
// passes' output discarded, and prints the heap's counts as a table on standard output; with
// --svg it also writes a picture of `used` over time, the compactions by cause and the arena at
// its fullest. See usage() in gctrace.cpp for the command line.
//
// With --replay RECORD it runs nothing: it reads the record a program linked with the trace
// library wrote of its own heap (tracefile.h) and prints the same table, and draws the same
// picture, from it, returning 0, or 1 when the record cannot be read or is not one of the version
// it reads, or the picture or standard output cannot be written.
//
// It returns 0 after a complete run, 1 when the input could not be opened or read, the picture
// or standard output could not be written, and 2 for a wrong command line. When the heap or the
// strings fail, the table of the run so far (and the picture) is written first and then the
// system's own fatal message ends the process with status 1. The arena is made after the input
// and the picture are opened, so that a bad file name costs nothing; when the arena itself
// cannot be made there is no run to report, and only the system's message is written (a picture
// file is left empty).
#pragma once

int gctrace_main(int argc, char** argv);
