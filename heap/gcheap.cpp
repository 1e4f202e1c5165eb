// gcheap.cpp - allocation at the end of the arena, release counting and sliding compaction.
#include "heap/gcheap.h"

namespace {

using gcdetail::debug;
using gcdetail::space;

// The counters behind gcstatistics. Blocks made are not counted here: they are the calls of
// gcalloc since `callmark` less the refused ones. `peak` is brought up to date where `used` is
// about to fall, at the start of each compaction; between compactions it is max(peak, used).
struct statstate {
  std::uint64_t callmark = 0;
  std::uint64_t failed = 0;
  std::uint64_t compactions[3] = {};  // by gccause
  std::uint64_t dead = 0;
  std::uint64_t moved = 0;
  std::uint64_t cells = 0;
  std::uint16_t peak = 0;
};
statstate stats;

gcobserver watcher = nullptr;
void* watchercontext = nullptr;

// Starts the countdown to the next release-limit compaction, for a release count of 0.
void restartreleases() {
  const int limit = space.release_limit;
  gcdetail::releasesleft = limit >= INT16_MAX ? ~std::uint64_t{0}
                           : limit < 1        ? 1
                                              : static_cast<std::uint64_t>(limit) + 1;
}

void notify(const gcevent& event) {
  if (watcher != nullptr) watcher(event, watchercontext);
}

// The offset of the first block at or after `offset` whose liveness is not `live`, or `used`.
// Counts the blocks passed over in `passed`. The walk steps a block address rather than an
// offset, so that each step waits on one load and one addition.
std::uint32_t skip(std::uint32_t offset, bool live, std::int16_t& passed) {
  const unsigned char* const base = space.base;
  const unsigned char* const end = base + space.used;
  const unsigned char* block = base + offset;
  while (block < end && gcislive(block) == live) {
    block += gcsize(block);
    ++passed;
  }
  return static_cast<std::uint32_t>(block - base);
}

// Stores in each live block's cell the block's address, from `offset` to the end, and returns
// how many it stored.
std::uint64_t rewritecells(std::uint32_t offset) {
  std::uint64_t rewritten = 0;
  for (; offset < space.used; offset += gcsize(space.base + offset)) {
    unsigned char* block = space.base + offset;
    if (gcislive(block)) {
      pfcellat(gchandleindex(block))->object = block;
      ++rewritten;
    }
  }
  return rewritten;
}

// Three steps: find the first dead run, slide the tail down over it, rewrite the cells of the
// blocks that moved. Blocks before the run have not moved and their cells are already right.
std::int16_t compact(gccause cause) {
  const std::uint16_t before = space.used;
  if (before > stats.peak) stats.peak = before;
  ++stats.compactions[static_cast<int>(cause)];
  notify({gcevent::compacting, cause, 0, before, before, 0});

  std::int16_t live = 0;
  std::int16_t dead = 0;
  const std::uint32_t start = skip(0, true, live);
  const std::uint32_t end = skip(start, false, dead);
  if (start < space.used) {
    const std::uint32_t tail = space.used - end;
    if (tail != 0) std::memmove(space.base + start, space.base + end, tail);
    space.used = static_cast<std::uint16_t>(space.used - (end - start));
    if (debug.on) std::memset(space.base + space.used, gcdebugfill, end - start);
    stats.moved += tail;
    stats.cells += rewritecells(start);
  }
  space.release_count = 0;
  restartreleases();
  stats.dead += static_cast<std::uint64_t>(dead);
  notify({gcevent::compacted, cause, 0, before, space.used, dead});
  return dead;
}

void resetstats() {
  stats = statstate{};
  stats.callmark = gcalloccalls();
  stats.peak = space.used;
}

void setslow() { debug.fastlimit = debug.on || watcher != nullptr ? 0 : space.capacity; }

}  // namespace

gcspace gcdetail::space;
gcdetail::debugstate gcdetail::debug;
std::uint64_t gcdetail::releasesleft = 1;  // the limit of a heap before gcinit is 0

const gcspace& gcstate() { return space; }

void gcinit(std::uint16_t capacity, std::int16_t release_limit) {
  auto* base = static_cast<unsigned char*>(pfalloc(capacity));
  if (base == nullptr) pffatal("Error:  Out of heap space", "\n");
  space.base = base;
  space.capacity = capacity;
  space.used = 0;
  space.release_count = 0;
  space.release_limit = release_limit;
  restartreleases();
  setslow();
  resetstats();
}

unsigned char* gcdetail::allocslow(std::uint32_t size, std::uint32_t handle) {
  if (debug.on) {
    while (compact(gccause::allocation) != 0) {
    }
  }
  while (space.used + size > space.capacity) {
    if (compact(gccause::allocation) == 0) return refuse(size);
  }
  const std::uint16_t before = space.used;
  unsigned char* block = place(size, handle);
  if (debug.on) std::memset(gctext(block), gcnewfill, size - gcheadersize);
  notify({gcevent::allocated, gccause::allocation, size, before, space.used, 0});
  return block;
}

unsigned char* gcdetail::refuse(std::uint32_t size) {
  ++stats.failed;
  notify({gcevent::refused, gccause::allocation, size, space.used, space.used, 0});
  return nullptr;
}

void gcdetail::compactforlimit() { compact(gccause::release_limit); }

std::int16_t gccompact() { return compact(gccause::call); }

void gcshutdown() {
  pffree(space.base, space.capacity);
  space = gcspace{};
  restartreleases();
  gcobserve(nullptr, nullptr);
  resetstats();
}

void gcsetdebug(bool on) {
  debug.on = on;
  pfcellpoison(on);
  setslow();
}

void gcallocfailat(std::uint64_t n) {
  const std::uint64_t calls = gcalloccalls();
  debug.left = n == 0 ? ~std::uint64_t{0} : n;
  debug.mark = calls + debug.left;
}

std::uint64_t gcalloccalls() { return debug.mark - debug.left; }

gcstats gcstatistics() {
  gcstats s{};
  s.failed_allocs = stats.failed;
  s.blocks_made = gcalloccalls() - stats.callmark - stats.failed;
  s.alloc_compactions = stats.compactions[static_cast<int>(gccause::allocation)];
  s.release_compactions = stats.compactions[static_cast<int>(gccause::release_limit)];
  s.call_compactions = stats.compactions[static_cast<int>(gccause::call)];
  s.dead_removed = stats.dead;
  s.bytes_moved = stats.moved;
  s.cells_rewritten = stats.cells;
  s.peak_used = space.used > stats.peak ? space.used : stats.peak;
  return s;
}

void gcresetstatistics() { resetstats(); }

void gcobserve(gcobserver observer, void* context) {
  watcher = observer;
  watchercontext = context;
  setslow();
}
