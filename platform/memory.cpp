// memory.cpp - the general-purpose heap, the handle-cell pool and the free-memory measure.
//
// Cells come from chunks of cellsperchunk that are obtained once and never given back, so a
// cell's address never changes. The chunks are listed in a table; cell i lives in chunk
// i / cellsperchunk, so an index finds its cell in O(1). Free cells form a singly linked list
// threaded through their `next` fields, so handing a cell out or taking it back is O(1) and no
// cell costs an allocation of its own. Live cells never outnumber the live blocks of the object
// heap, so the pool stops growing as soon as the arena has been full once. The cells given back
// most recently wait on a small stack in front of the list, see pfdetail::cellpool.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

using pfdetail::cellsperchunk;
using pfdetail::heap;
using pfdetail::pool;
constexpr std::uint32_t kMaxChunks = 0xFFFF'FFFEu / cellsperchunk;
// The table of chunks holds their addresses: an entry is a pointer, not a cell.
// NOLINTNEXTLINE(bugprone-sizeof-expression): the size of the pointer is the one meant
constexpr std::size_t kTableEntry = sizeof(gchandle*);

std::uint64_t granules(std::size_t bytes) {
  return (std::uint64_t{bytes} + 15) & ~std::uint64_t{15};
}

// Counts one request; false when the switch refuses it.
bool admit() { return --heap.left != 0; }

// The system's memory, with the accounting that pffreemem reports.
void* obtain(std::size_t bytes) {
  void* p = std::malloc(std::max<std::size_t>(bytes, 1));
  if (p != nullptr) heap.obtained += granules(bytes);
  return p;
}

// Reads a small system file into `text`; false when it cannot be read.
bool readfile(const char* path, char (&text)[8192]) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  return true;
}

// Reads an unsigned number from a small system file: the whole file, or the number after `key`
// (a count of kB when " kB" follows it). False when it is missing or not a number, as "max" is.
bool readnumber(const char* path, const char* key, std::uint64_t& value) {
  char text[8192];
  if (!readfile(path, text)) return false;
  const char* at = text;
  if (key != nullptr) {
    at = std::strstr(text, key);
    if (at == nullptr) return false;
    at += std::strlen(key);
  }
  char* end = nullptr;
  const unsigned long long v = std::strtoull(at, &end, 10);
  if (end == at) return false;
  value = v;
  if (key != nullptr && std::strncmp(end, " kB", 3) == 0) value *= 1024;
  return true;
}

constexpr std::uint64_t kUnbounded = ~std::uint64_t{0};

// The room left under a resource limit: the limit less what the process already uses of it,
// as /proc/self/status reports it under `usedkey`.
std::uint64_t roomunder(int resource, const char* usedkey) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnbounded;
  std::uint64_t used = 0;
  readnumber("/proc/self/status", usedkey, used);
  return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

// The room left in this process's control group and every group above it (cgroup v2).
std::uint64_t roomincgroup() {
  char text[8192];
  if (!readfile("/proc/self/cgroup", text)) return kUnbounded;
  const char* line = std::strncmp(text, "0::/", 4) == 0 ? text : std::strstr(text, "\n0::/");
  if (line == nullptr) return kUnbounded;
  if (*line == '\n') ++line;
  const std::string root = "/sys/fs/cgroup";
  std::string dir = root;
  dir.append(line + 3, std::strcspn(line + 3, "\n"));
  while (dir.size() > root.size() && dir.back() == '/') dir.pop_back();
  std::uint64_t room = kUnbounded;
  for (;;) {
    std::uint64_t max = 0;
    std::uint64_t current = 0;
    if (readnumber((dir + "/memory.max").c_str(), nullptr, max) &&
        readnumber((dir + "/memory.current").c_str(), nullptr, current))
      room = std::min(room, max > current ? max - current : 0);
    if (dir.size() <= root.size()) break;
    dir.resize(dir.rfind('/'));
  }
  return room;
}

// The least of the bounds on what this process can still obtain, clamped to 32 bits.
std::uint64_t memorybudget() {
  std::uint64_t budget = 0xFFFF'FFFFu;
  budget = std::min(budget, roomunder(RLIMIT_AS, "VmSize:"));
  budget = std::min(budget, roomunder(RLIMIT_DATA, "VmData:"));
  std::uint64_t available = 0;
  if (readnumber("/proc/meminfo", "MemAvailable:", available)) budget = std::min(budget, available);
  return std::min(budget, roomincgroup());
}

}  // namespace

pfdetail::heapstate pfdetail::heap;
pfdetail::cellpool pfdetail::pool;

// Kept out of line and cold: the pool grows only until the arena has once been full.
[[gnu::noinline, gnu::cold]] bool pfdetail::growpool() {
  if (pool.nchunks == kMaxChunks) return false;
  if (pool.nchunks == pool.tablesize) {
    const std::uint32_t size = std::max<std::uint32_t>(16, pool.tablesize * 2);
    void* table = obtain(kTableEntry * size);
    if (table == nullptr) return false;
    if (pool.chunks != nullptr) {
      std::memcpy(table, static_cast<void*>(pool.chunks), kTableEntry * pool.nchunks);
      std::free(static_cast<void*>(pool.chunks));
      heap.obtained -= granules(kTableEntry * pool.tablesize);
    }
    pool.chunks = static_cast<gchandle**>(table);
    pool.tablesize = size;
  }
  auto* chunk = static_cast<gchandle*>(obtain(sizeof(gchandle) * cellsperchunk));
  if (chunk == nullptr) return false;
  const std::uint32_t first = pool.nchunks * cellsperchunk;
  for (std::uint32_t i = 0; i < cellsperchunk; ++i) {
    chunk[i].object = nullptr;
    chunk[i].index = first + i;
    chunk[i].next = i + 1 < cellsperchunk ? first + i + 1 : pool.freelist;
  }
  pool.chunks[pool.nchunks++] = chunk;
  pool.freelist = first;
  return true;
}

[[gnu::noinline]] gchandle* pfdetail::takefromlist() {
  if (pool.freelist == pfdetail::nocell && !growpool()) return nullptr;
  gchandle* cell = pfcellat(pool.freelist);
  pool.freelist = cell->next;
  cell->next = pfdetail::cellinuse;
  cell->object = nullptr;
  ++pool.inuse;
  return cell;
}

[[gnu::noinline, gnu::cold]] void pfdetail::spillstack() {
  for (std::uint32_t i = 0; i < pool.stacked; ++i) {
    pool.stack[i]->next = pool.freelist;
    pool.freelist = pool.stack[i]->index;
  }
  pool.stacked = 0;
}

void* pfalloc(std::size_t bytes) { return admit() ? obtain(bytes) : nullptr; }

void pffree(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  std::free(block);
  heap.obtained -= granules(bytes);
}

void pfheapfailat(std::uint64_t n) {
  const std::uint64_t requests = pfheaprequests();
  heap.left = n == 0 ? ~std::uint64_t{0} : n;
  heap.mark = requests + heap.left;
}

std::uint64_t pfheaprequests() { return heap.mark - heap.left; }

std::uint64_t pfheapobtained() { return heap.obtained; }

bool pfcellinuse(std::uint32_t index) {
  return index / cellsperchunk < pool.nchunks && pfcellat(index)->next == pfdetail::cellinuse;
}

std::uint32_t pfcellsinuse() { return pool.inuse; }

std::uint32_t pfcellsmade() { return pool.nchunks * cellsperchunk; }

std::uint32_t pffreemem() {
  static const std::uint64_t budget = memorybudget();
  std::uint64_t room = budget > heap.obtained ? budget - heap.obtained : 0;
  if (room > 16) room -= 16;
  return static_cast<std::uint32_t>(room & ~std::uint64_t{15});
}
