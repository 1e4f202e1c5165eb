// gcstringtrace.h - a record of a program's own object heap, for gctrace to draw.
//
// Link gcstring::trace (or `pkg-config --libs gcstring-trace`) and call gctracebegin() once,
// best right after gcinit. From then on the heap's events are reduced as they come, into what
// `gctrace --replay RECORD` prints as its table and draws with --svg: `used` over the gcalloc
// calls as a bounded series, the compactions by cause, the first refused call and the arena at
// its fullest. The record is written at gctraceend(), or else when the process exits through
// std::exit or a return from main, which includes the end the heap gives a program on a fatal
// error (its message, then status 1); the program's own exit status is never changed. The file
// is text, a few hundred kilobytes at most however long the run.
//
// The record goes through the heap's observer (gcobserve): it replaces any observer the program
// has set, and one set after it stops the record. The table's counts are gcstatistics() when the
// record is written, so they cover the run since gcinit or the program's last
// gcresetstatistics; begun at once after gcinit, the series covers the same run. End the record
// before a gcshutdown, which stops the observer and gives the arena back. The heap serves one
// thread, and so does this.
#pragma once

// Starts the record, to be written to the file `path`; with a null path, to the file that the
// environment variable GCSTRING_TRACE names, so that one program is traced or not by how it is
// run. Returns false and does nothing when the path is null and GCSTRING_TRACE is unset or
// empty, or when a record is already under way. The file is created (or emptied) here: when it
// cannot be, this says why on standard error, as "gcstring-trace: cannot write PATH: REASON",
// and returns false, and the program runs on untraced.
//
// `title` heads the picture; null gives "PROGRAM: arena N bytes, release limit L", with the
// program's file name and the arena as the record ends.
bool gctracebegin(const char* path = nullptr, const char* title = nullptr);

// Marks that a pass of the program's work begins, for the picture's axis in passes and the
// table's count of them. A program with no passes of its own need not call it.
void gctracemark();

// Stops the record and writes the file. Returns true when it was written; false when no record
// was under way, or when the file could not be written, which it says on standard error as
// gctracebegin does. Called at exit when the program has not called it.
bool gctraceend();
