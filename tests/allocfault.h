// allocfault.h - a malloc family of the test build's own, which counts every call the process
// makes and can refuse any one of them.
//
// Linking allocfault.cpp into a program replaces malloc, calloc, realloc, reallocarray, free and
// the aligned forms (aligned_alloc, posix_memalign, memalign, valloc, pvalloc) for the whole
// process: the dynamic linker binds every library's calls to these, the C library's own and
// libstdc++'s operator new among them. Each forwards to glibc's allocator (__libc_malloc and its
// kin), so blocks are glibc's and malloc_usable_size still works on them.
//
// What a program that links it reads from its environment, once, at its first allocation:
//
//   LINEPAIR_REFUSE_ALLOC=k   refuse call number k, counted from the start of the process as
//                             calls() counts; the call returns null with errno ENOMEM, as an
//                             exhausted heap does (posix_memalign returns ENOMEM). Absent or 0:
//                             refuse none.
//   LINEPAIR_ALLOC_REPORT=p   at exit, write one line to the file p, created or truncated:
//                               calls=N beforemain=M refused=K
//                             N calls in all, M of them before markmain() (the word "unmarked"
//                             when it was never called), and K the call refused (0 for none).
//                             It is written by a destructor of the program's, after the exit
//                             handlers, and never to standard output or error.
//
// Every call of an allocating function counts, whatever its size, except a realloc to size 0 of
// a block, which only frees it. The counters are atomic, so the count stays exact in a program
// that starts threads.
#pragma once

#include <cstdint>

namespace allocfault {

// The calls of the allocating functions the process has made so far.
std::uint64_t calls();

// From now on, refuses call number k of the process (as calls() counts them) and no other; 0
// refuses none. It overrides LINEPAIR_REFUSE_ALLOC.
void refuseat(std::uint64_t k);

// The call refused so far, or 0.
std::uint64_t refused();

// Records that main has started: the calls made until now are the ones before main.
void markmain();

}  // namespace allocfault
