// allocfault.cpp - the counting malloc family that allocfault.h describes.
//
// Nothing here allocates: the configuration is read with getenv, which only scans the
// environment, and the report is formatted into a buffer on the stack and written with write(2).
// The environment exists only once the C library has set `environ` up; a call made before that
// is counted but cannot be refused, and the report shows it, since its refused= is then not the
// call asked for.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "allocfault.h"

// glibc's allocator under its own names, which a replacement of the public ones forwards to.
// NOLINTBEGIN(bugprone-reserved-identifier): these are the C library's names
extern "C" {
void* __libc_malloc(std::size_t bytes);
void* __libc_calloc(std::size_t count, std::size_t bytes);
void* __libc_realloc(void* block, std::size_t bytes);
void __libc_free(void* block);
void* __libc_memalign(std::size_t alignment, std::size_t bytes);
void* __libc_valloc(std::size_t bytes);
void* __libc_pvalloc(std::size_t bytes);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

constexpr std::uint64_t nomark = ~std::uint64_t{0};

std::atomic<std::uint64_t> made{0};
std::atomic<std::uint64_t> refuse{0};
std::atomic<std::uint64_t> refusedcall{0};
std::atomic<std::uint64_t> atmain{nomark};
std::atomic<bool> configured{false};
char reportpath[PATH_MAX] = {};

// The decimal number `text` holds, or 0 when it holds anything else or does not fit.
std::uint64_t decimal(const char* text) {
  std::uint64_t v = 0;
  if (*text == '\0') return 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return 0;
    const auto d = static_cast<std::uint64_t>(*text - '0');
    if (v > (~std::uint64_t{0} - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// Reads the environment the first time it is there to read.
void configure() {
  if (configured.load(std::memory_order_relaxed) || environ == nullptr) return;
  configured.store(true, std::memory_order_relaxed);
  if (const char* k = std::getenv("LINEPAIR_REFUSE_ALLOC"))
    refuse.store(decimal(k), std::memory_order_relaxed);
  if (const char* path = std::getenv("LINEPAIR_ALLOC_REPORT");
      path != nullptr && std::strlen(path) < sizeof reportpath)
    std::memcpy(reportpath, path, std::strlen(path) + 1);
}

// Counts one call; false, with errno ENOMEM, when it is the one to refuse.
bool admit() {
  configure();
  const std::uint64_t n = made.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != refuse.load(std::memory_order_relaxed)) return true;
  refusedcall.store(n, std::memory_order_relaxed);
  errno = ENOMEM;
  return false;
}

// Appends `text`, then `v` in decimal, at `at`; the end of what it wrote.
char* put(char* at, const char* text, std::uint64_t v) {
  const std::size_t n = std::strlen(text);
  std::memcpy(at, text, n);
  at += n;
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (count > 0) *at++ = digits[--count];
  return at;
}

// The report, at exit: a destructor of the program runs after every exit handler, so the calls
// of the handlers are counted too.
[[gnu::destructor]] void writereport() {
  if (reportpath[0] == '\0') return;
  char line[128];
  char* end = put(line, "calls=", made.load());
  const std::uint64_t mark = atmain.load();
  if (mark == nomark) {
    const char unmarked[] = " beforemain=unmarked";
    std::memcpy(end, unmarked, sizeof unmarked - 1);
    end += sizeof unmarked - 1;
  } else {
    end = put(end, " beforemain=", mark);
  }
  end = put(end, " refused=", refusedcall.load());
  *end++ = '\n';
  const int fd = ::open(reportpath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* at = line;
  while (at < end) {
    const ssize_t w = ::write(fd, at, static_cast<std::size_t>(end - at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    at += w;
  }
  ::close(fd);
}

}  // namespace

std::uint64_t allocfault::calls() { return made.load(); }

void allocfault::refuseat(std::uint64_t k) {
  configure();
  refuse.store(k);
}

std::uint64_t allocfault::refused() { return refusedcall.load(); }

void allocfault::markmain() { atmain.store(made.load()); }

// The replacements. Their declarations in <cstdlib> say noexcept, so their definitions do too;
// their parameters are named for what they are here, not with the C library's reserved names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)

extern "C" void* malloc(std::size_t bytes) noexcept {
  return admit() ? __libc_malloc(bytes) : nullptr;
}

extern "C" void* calloc(std::size_t count, std::size_t bytes) noexcept {
  return admit() ? __libc_calloc(count, bytes) : nullptr;
}

// A refused realloc leaves the block as it was, as one that finds no room does.
extern "C" void* realloc(void* block, std::size_t bytes) noexcept {
  if (block != nullptr && bytes == 0) return __libc_realloc(block, 0);
  return admit() ? __libc_realloc(block, bytes) : nullptr;
}

// glibc's own calls its realloc directly, so it is replaced too, to be counted.
extern "C" void* reallocarray(void* block, std::size_t count, std::size_t bytes) noexcept {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, bytes, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, total);
}

extern "C" void free(void* block) noexcept { __libc_free(block); }

extern "C" void* memalign(std::size_t alignment, std::size_t bytes) noexcept {
  return admit() ? __libc_memalign(alignment, bytes) : nullptr;
}

// glibc's aligned_alloc is its memalign under another name.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t bytes) noexcept {
  return admit() ? __libc_memalign(alignment, bytes) : nullptr;
}

// Reports through its result, leaving errno as it was.
extern "C" int posix_memalign(void** block, std::size_t alignment, std::size_t bytes) noexcept {
  if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
    return EINVAL;
  const int saved = errno;
  void* p = admit() ? __libc_memalign(alignment, bytes) : nullptr;
  errno = saved;
  if (p == nullptr) return ENOMEM;
  *block = p;
  return 0;
}

extern "C" void* valloc(std::size_t bytes) noexcept {
  return admit() ? __libc_valloc(bytes) : nullptr;
}

extern "C" void* pvalloc(std::size_t bytes) noexcept {
  return admit() ? __libc_pvalloc(bytes) : nullptr;
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
