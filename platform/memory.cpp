// memory.cpp - the general-purpose heap: its allocations and their accounting, the request count
// and its switch, the no-access region and poisoning. The memory budget that freemem measures
// against is probed in memprobe.cpp; the counts live in the layer's record (pfrecord.h).
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "pfswitch.h"
#include "platform.h"

// AddressSanitizer's interface for marking memory, with the signatures its runtime defines them
// by. The references are weak, so that this library links into any program: one that carries
// the sanitizer (g++'s shared libasan or clang++'s static runtime, whether or not this library
// was built with -fsanitize=address) resolves them to its runtime, and in one without it they
// stay null.
extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer's own name
__attribute__((weak)) void __asan_poison_memory_region(void const volatile* addr, std::size_t size);
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer's own name
__attribute__((weak)) void __asan_unpoison_memory_region(void const volatile* addr,
                                                         std::size_t size);
}

constinit thread_local pf::detail::threadrecord pf::detail::local;

namespace {

std::uint64_t granules(std::size_t bytes) {
  return (std::uint64_t{bytes} + 15) & ~std::uint64_t{15};
}

}  // namespace

// The system's memory, with the accounting that freemem reports.
void* pf::obtain(std::size_t bytes) {
  void* p = std::malloc(std::max<std::size_t>(bytes, 1));
  if (p != nullptr) detail::local.requests.obtained += granules(bytes);
  return p;
}

void* pf::alloc(std::size_t bytes) { return admit() ? obtain(bytes) : nullptr; }

void pf::free(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  std::free(block);
  detail::local.requests.obtained -= granules(bytes);
}

void pf::heapfailat(std::uint64_t n) {
  detail::requestcount& requests = detail::local.requests;
  const std::uint64_t made = heaprequests();
  requests.left = n == 0 ? ~std::uint64_t{0} : n;
  requests.mark = made + requests.left;
}

std::uint64_t pf::heaprequests() {
  const detail::requestcount& requests = detail::local.requests;
  return requests.mark - requests.left;
}

std::uint64_t pf::heapobtained() { return detail::local.requests.obtained; }

void* pf::reserve(std::size_t bytes) {
  void* range =
      ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return range == MAP_FAILED ? nullptr : range;
}

void pf::unreserve(void* range, std::size_t bytes, std::size_t committed) {
  if (range == nullptr) return;
  (void)::munmap(range, bytes);
  detail::local.requests.obtained -= committed;
}

bool pf::commit(void* at, std::size_t bytes) {
  if (::mprotect(at, bytes, PROT_READ | PROT_WRITE) != 0) return false;
  detail::local.requests.obtained += bytes;
  return true;
}

void pf::decommit(void* at, std::size_t bytes) {
  // Mapping the addresses anew drops their pages and the commitment with them; the range stays
  // reserved. Should the system refuse the new mapping, the pages are still dropped, and the
  // addresses keep their access.
  if (::mmap(at, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1,
             0) == MAP_FAILED) {
    (void)::madvise(at, bytes, MADV_DONTNEED);
  }
  detail::local.requests.obtained -= bytes;
}

namespace {

constexpr std::size_t noaccessbytes = std::size_t{128} * 1024;

// Reserved with no access at all, so the first byte read through an address in it faults.
// When nothing can be reserved, an address in the first page, which the system maps for no
// process, serves instead.
unsigned char* reservenoaccess() {
  void* region =
      ::mmap(nullptr, noaccessbytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region != MAP_FAILED) return static_cast<unsigned char*>(region);
  return reinterpret_cast<unsigned char*>(std::uintptr_t{16});  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

// Reserved once, on the first call of any thread, and the same address ever after.
unsigned char* pf::noaccess() {
  static unsigned char* const region = reservenoaccess();
  return region;
}

// Only a test of an address when the program runs without the sanitizer.
void pf::poison(const void* at, std::size_t bytes) {
  if (__asan_poison_memory_region != nullptr) __asan_poison_memory_region(at, bytes);
}

void pf::unpoison(const void* at, std::size_t bytes) {
  if (__asan_unpoison_memory_region != nullptr) __asan_unpoison_memory_region(at, bytes);
}
