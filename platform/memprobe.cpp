// memprobe.cpp - the free-memory measure: the process's memory budget, probed once from the
// system (the address-space and data limits, the memory the system reports available, and the
// process's control groups), less what the general-purpose heap holds. Every source is a small
// file under /proc or /sys read a few bytes at a time, so that probing allocates nothing and
// cannot fail: a source that cannot be read bounds nothing. The budget is kept in the layer's
// record (pfrecord.h).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace {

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

// The budget is read on the first call of any thread and kept, so that the count falls by every
// byte the heap obtains between two calls: a reading taken again would find the heap's blocks
// already in the process's own use and take them off twice.
std::uint32_t pf::freemem() {
  static const std::uint64_t budget = memorybudget();
  const std::uint64_t obtained = detail::local.requests.obtained;
  std::uint64_t room = budget > obtained ? budget - obtained : 0;
  if (room > 16) room -= 16;
  return static_cast<std::uint32_t>(room & ~std::uint64_t{15});
}
