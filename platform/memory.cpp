// memory.cpp - the general-purpose heap, its request count and the free-memory measure.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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

namespace {

using pf::detail::requests;

std::uint64_t granules(std::size_t bytes) {
  return (std::uint64_t{bytes} + 15) & ~std::uint64_t{15};
}

// A system file read a few bytes at a time, so that reading one of any length takes no
// allocation and a few hundred bytes of stack. Every failure reads as the end of the file.
class smallfile {
 public:
  smallfile(int dir, const char* path) : fd_(openretrying(dir, path)) {}
  ~smallfile() {
    if (fd_ >= 0) ::close(fd_);
  }
  smallfile(const smallfile&) = delete;
  smallfile& operator=(const smallfile&) = delete;

  // The next byte, or -1 at the end of the file or after a read error.
  int next() {
    if (at_ == end_) {
      if (fd_ < 0) return -1;
      ssize_t n = 0;
      do {
        n = ::read(fd_, buffer_, sizeof buffer_);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        return -1;
      }
      at_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    return static_cast<unsigned char>(buffer_[at_++]);
  }

  // The byte next() would give, left to be read.
  int peek() {
    const int c = next();
    if (c >= 0) --at_;
    return c;
  }

  // Moves past the next newline; false at the end of the file.
  bool nextline() {
    for (int c = next(); c >= 0; c = next())
      if (c == '\n') return true;
    return false;
  }

  // Whether the bytes from here on are `text`; consumes what matched, and nothing after it.
  bool take(const char* text) {
    for (; *text != '\0'; ++text) {
      if (peek() != static_cast<unsigned char>(*text)) return false;
      next();
    }
    return true;
  }

  // An unsigned decimal number after optional blanks and tabs; false when there is no digit or
  // it does not fit 64 bits.
  bool number(std::uint64_t& value) {
    while (peek() == ' ' || peek() == '\t') next();
    std::uint64_t v = 0;
    int digits = 0;
    for (int c = peek(); c >= '0' && c <= '9'; c = peek(), ++digits) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (v > (~std::uint64_t{0} - d) / 10) return false;
      v = v * 10 + d;
      next();
    }
    if (digits == 0) return false;
    value = v;
    return true;
  }

 private:
  static int openretrying(int dir, const char* path) {
    int fd = -1;
    do {
      fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }

  int fd_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  char buffer_[128];
};

// The number a small system file holds: the whole file, or the number on the line that starts
// with `key` (a count of kB when " kB" follows it). False when it is missing or not a number,
// as "max" is. `dir` is a directory's descriptor, or AT_FDCWD.
bool readnumber(int dir, const char* path, const char* key, std::uint64_t& value) {
  smallfile file(dir, path);
  if (key != nullptr) {
    while (!file.take(key))
      if (!file.nextline()) return false;
  }
  std::uint64_t v = 0;
  if (!file.number(v)) return false;
  if (key != nullptr && file.take(" kB")) {
    if (v > ~std::uint64_t{0} / 1024) return false;
    v *= 1024;
  }
  value = v;
  return true;
}

constexpr std::uint64_t unbounded = ~std::uint64_t{0};

// The room left under a resource limit: the limit less what the process already uses of it,
// as /proc/self/status reports it under `usedkey`.
std::uint64_t roomunder(int resource, const char* usedkey) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unbounded;
  std::uint64_t used = 0;
  readnumber(AT_FDCWD, "/proc/self/status", usedkey, used);
  return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

// The room a control group directory allows: memory.max less memory.current, or unbounded when
// either cannot be read (the root group has neither; "max" is no limit).
std::uint64_t roomingroup(int dir) {
  std::uint64_t max = 0;
  std::uint64_t current = 0;
  if (!readnumber(dir, "memory.max", nullptr, max) ||
      !readnumber(dir, "memory.current", nullptr, current))
    return unbounded;
  return max > current ? max - current : 0;
}

// The room left in this process's control group and every group above it (cgroup v2). The
// group's path, on the line "0::/PATH" of /proc/self/cgroup, is walked from the root down one
// directory at a time, each opened from its parent, so no path is ever built. A group that
// cannot be opened ends the walk: it and the groups below it are left out.
std::uint64_t roomincgroup() {
  smallfile groups(AT_FDCWD, "/proc/self/cgroup");
  while (!groups.take("0::/"))
    if (!groups.nextline()) return unbounded;
  int dir = ::open("/sys/fs/cgroup", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return unbounded;
  std::uint64_t room = roomingroup(dir);
  char name[NAME_MAX + 1];
  for (;;) {
    std::size_t length = 0;
    bool toolong = false;  // no directory has such a name
    int c = groups.next();
    for (; c >= 0 && c != '/' && c != '\n'; c = groups.next()) {
      toolong = length == NAME_MAX;
      if (toolong) break;
      name[length++] = static_cast<char>(c);
    }
    if (toolong) break;
    if (length > 0) {
      name[length] = '\0';
      int below = -1;
      do {
        below = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      } while (below < 0 && errno == EINTR);
      if (below < 0) break;
      ::close(dir);
      dir = below;
      room = std::min(room, roomingroup(dir));
    }
    if (c != '/') break;
  }
  ::close(dir);
  return room;
}

// The least of the bounds on what this process can still obtain, clamped to 32 bits. It
// allocates nothing and never fails: a source that cannot be read is left out.
std::uint64_t memorybudget() {
  std::uint64_t budget = 0xFFFF'FFFFu;
  budget = std::min(budget, roomunder(RLIMIT_AS, "VmSize:"));
  budget = std::min(budget, roomunder(RLIMIT_DATA, "VmData:"));
  std::uint64_t available = 0;
  if (readnumber(AT_FDCWD, "/proc/meminfo", "MemAvailable:", available))
    budget = std::min(budget, available);
  return std::min(budget, roomincgroup());
}

}  // namespace

pf::detail::requestcount pf::detail::requests;

// The system's memory, with the accounting that freemem reports.
void* pf::obtain(std::size_t bytes) {
  void* p = std::malloc(std::max<std::size_t>(bytes, 1));
  if (p != nullptr) requests.obtained += granules(bytes);
  return p;
}

void* pf::alloc(std::size_t bytes) { return admit() ? obtain(bytes) : nullptr; }

void pf::free(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  std::free(block);
  requests.obtained -= granules(bytes);
}

void pf::heapfailat(std::uint64_t n) {
  const std::uint64_t made = heaprequests();
  requests.left = n == 0 ? ~std::uint64_t{0} : n;
  requests.mark = made + requests.left;
}

std::uint64_t pf::heaprequests() { return requests.mark - requests.left; }

std::uint64_t pf::heapobtained() { return requests.obtained; }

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

std::uint32_t pf::freemem() {
  static const std::uint64_t budget = memorybudget();
  std::uint64_t room = budget > requests.obtained ? budget - requests.obtained : 0;
  if (room > 16) room -= 16;
  return static_cast<std::uint32_t>(room & ~std::uint64_t{15});
}
