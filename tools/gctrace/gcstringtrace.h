// gcstringtrace.h - a record of a program's own object heap, for gctrace to draw.
//
// Link gcstring::trace (or `pkg-config --libs gcstring-trace`) and call gctracebegin() once,
// best right after gcinit. From then on the heap's events are reduced as they come, into what
// `gctrace --replay RECORD` prints as its table and draws with --svg: `used` over the gcalloc
// calls as a bounded series, the compactions by cause, the first refused call and the arena at
// its fullest. A heap of segments (gcinit with a capacity above 65,535) is recorded as a whole:
// its bytes in use over the calls, summed over its segments and large blocks, and at its fullest
// the segments held, the fullest of them one by one, and the large blocks. The record is written at
// gctraceend(), or else when the process exits through std::exit or a return from main, which
// includes the end the heap gives a program on a fatal error (its message, then status 1); the
// program's own exit status is never changed. The file is text, a few hundred kilobytes at most
// however long the run.
//
// The record goes through the heap's observer (gcobserve): it replaces any observer the program
// has set, and one set after it stops the record. The table's counts are gcstatistics() when the
// record is written, so they cover the run since gcinit or the program's last
// gcresetstatistics; begun at once after gcinit, the series covers the same run. End the record
// before a gcshutdown, which stops the observer and gives the arena back.
//
// Threads: every thread has a heap of its own, and an observer of its own, so a record is of one
// thread's heap, the one of the thread that called gctracebegin; each call below acts on the
// calling thread's record alone, and nothing they share is touched on a string operation's path.
// To trace several threads, call gctracebegin on each, after that thread's gcinit: each writes a
// file of its own. Each thread that begins a record is given a number, 1, 2, 3, ..., in the order
// of its first gctracebegin that has a path to record to, and keeps it. A thread's record is
// written at its gctraceend, or else when the thread ends (returning from its function or by
// pthread_exit), or, for the thread that ends the process (std::exit, a return from main, a
// fatal error of the heap on that thread), at the exit. The record of any other thread still
// running when the process exits is not written: its file stays as gctracebegin made it, empty,
// since its heap and its record are that thread's alone to read. So a program joins the threads
// it traces before it exits, or has each call gctraceend when its work is done. The main thread's
// record is written at the exit, not as its thread-local objects are destroyed before it, so that
// the program's exit handlers and static objects are recorded as they are for a program of one
// thread.
#pragma once

// Starts the record of the calling thread's heap, to be written to the file `path`; with a null
// path, to the file that the environment variable GCSTRING_TRACE names, so that one program is
// traced or not by how it is run: the thread numbered 1 writes GCSTRING_TRACE itself, the thread
// numbered N, from 2, writes GCSTRING_TRACE.N (a.record, then a.record.2, a.record.3, ...).
// Returns false and does nothing when the path is null and GCSTRING_TRACE is unset or empty, or
// when a record of the calling thread is already under way. The file is created (or emptied)
// here: when it cannot be, this says why on standard error, as "gcstring-trace: cannot write
// PATH: REASON", and returns false, and the thread runs on untraced (it keeps its number).
//
// `title` heads the picture; null gives "PROGRAM: arena N bytes, release limit L" for the thread
// numbered 1 and "PROGRAM thread T: arena N bytes, release limit L" for the thread numbered T
// from 2, with the program's file name and the thread's arena as the record ends ("heap N bytes"
// for a heap of segments, a capacity above 65,535).
bool gctracebegin(const char* path = nullptr, const char* title = nullptr);

// Marks that a pass of the calling thread's work begins, for the picture's axis in passes and
// the table's count of them. A program with no passes of its own need not call it.
void gctracemark();

// Stops the calling thread's record and writes the file. Returns true when it was written; false
// when the thread had no record under way, or when the file could not be written, which it says
// on standard error as gctracebegin does. Called at the thread's end, or at exit, when the
// thread has not called it.
bool gctraceend();
