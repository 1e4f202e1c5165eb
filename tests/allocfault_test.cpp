// allocfault_test.cpp - the counting malloc family, in a test process that links it.
//
// The allocation sweep trusts it to see every allocation of a run and to refuse exactly the
// one it is asked to: these tests show that each replaced function counts once per call and
// fails the way the real one does when refused, and that the C library's and libstdc++'s own
// allocations reach it too, operator new included.
#include <malloc.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocfault.h"

namespace {

// Where each block goes before it is freed, so that the compiler cannot drop a pair of an
// allocation and its release as unused.
void* volatile sink = nullptr;

// Keeps `p` from being optimised away, and says whether it is a block.
bool kept(void* p) {
  sink = p;
  return sink != nullptr;
}

// One attempt of a call: 0 when it succeeded, ENOMEM when it failed as an exhausted heap makes
// it fail, -1 when it failed in any other way.
using attempt = int (*)();

int ofpointer(void* p) {
  const int why = errno;
  if (kept(p)) return 0;
  return why == ENOMEM ? ENOMEM : -1;
}

// The attempt of a call that returns a block of the malloc family, which is freed.
int freed(void* p) {
  const int r = ofpointer(p);
  std::free(p);
  return r;
}

struct callcase {
  const char* what;
  attempt call;
  bool once;  // counts exactly one call; otherwise at least one, as many as the library makes
};

// Every case frees what it obtained, and makes its allocating call first.
const callcase callcases[] = {
    {"malloc", [] { return freed(std::malloc(100)); }, true},
    {"calloc", [] { return freed(std::calloc(10, 10)); }, true},
    {"realloc of no block", [] { return freed(std::realloc(nullptr, 100)); }, true},
    {"reallocarray of no block", [] { return freed(::reallocarray(nullptr, 10, 10)); }, true},
    {"aligned_alloc", [] { return freed(std::aligned_alloc(64, 128)); }, true},
    {"memalign", [] { return freed(::memalign(64, 100)); }, true},
    {"valloc", [] { return freed(::valloc(100)); }, true},
    {"pvalloc", [] { return freed(::pvalloc(100)); }, true},
    // Its failure is its result alone: errno is left as it was.
    {.what = "posix_memalign",
     .call =
         [] {
           void* p = nullptr;
           errno = 0;
           const int result = ::posix_memalign(&p, 64, 100);
           const bool errnokept = errno == 0;
           kept(p);
           std::free(p);
           if (result == 0) return 0;
           return result == ENOMEM && errnokept ? ENOMEM : -1;
         },
     .once = true},
    {.what = "operator new",
     .call =
         [] {
           try {
             void* p = ::operator new(100);
             kept(p);
             ::operator delete(p);
             return 0;
           } catch (const std::bad_alloc&) {
             return ENOMEM;
           }
         },
     .once = true},
    {.what = "aligned operator new",
     .call =
         [] {
           try {
             void* p = ::operator new (100, std::align_val_t{64});
             kept(p);
             ::operator delete (p, std::align_val_t{64});
             return 0;
           } catch (const std::bad_alloc&) {
             return ENOMEM;
           }
         },
     .once = true},
    {.what = "a std::vector's storage, from libstdc++",
     .call =
         [] {
           try {
             std::vector<int> v(1000);
             kept(v.data());
             return 0;
           } catch (const std::bad_alloc&) {
             return ENOMEM;
           }
         },
     .once = true},
    {.what = "strdup, from the C library",
     .call = [] { return freed(::strdup("a text the C library copies")); },
     .once = true},
    {.what = "fopen, from the C library",
     .call =
         [] {
           std::FILE* f = std::fopen("/dev/null", "r");
           const int r = ofpointer(f);
           if (f != nullptr) std::fclose(f);
           return r;
         },
     .once = false},
};

// Why: a call that went to glibc's allocator without being counted would be an allocation the
// sweep never refuses, and one counted twice a refusal that lands on nothing, so each call
// counts as one call; and when refused it fails as it does when the heap is exhausted.
TEST(allocfault, EachCallCountsAndFailsWhenRefused) {
  for (const callcase& c : callcases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = allocfault::calls();
    const int first = c.call();
    const std::uint64_t counted = allocfault::calls() - before;
    EXPECT_EQ(first, 0);
    if (c.once) {
      EXPECT_EQ(counted, 1u);
    } else {
      EXPECT_GE(counted, 1u);
    }

    const std::uint64_t k = allocfault::calls() + 1;
    allocfault::refuseat(k);
    const int refused = c.call();
    allocfault::refuseat(0);
    EXPECT_EQ(refused, ENOMEM);
    EXPECT_EQ(allocfault::refused(), k);
  }
}

// Why: the refusal is of one call, not of every call from then on.
TEST(allocfault, OnlyTheCallAskedForIsRefused) {
  const std::uint64_t k = allocfault::calls() + 2;
  allocfault::refuseat(k);
  void* first = std::malloc(10);
  kept(first);
  void* second = std::malloc(10);
  kept(second);
  void* third = std::malloc(10);
  kept(third);
  allocfault::refuseat(0);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(allocfault::refused(), k);
  std::free(first);
  std::free(third);
}

}  // namespace
