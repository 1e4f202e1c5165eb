// gcheap.cpp - allocation at the end of the arena, release counting and sliding compaction.
#include "heap/gcheap.h"

namespace {

using gcdetail::debug;
using gcdetail::space;

// The offset of the first block at or after `offset` whose liveness is not `live`, or `used`.
// Counts the blocks passed over in `passed`.
std::uint32_t skip(std::uint32_t offset, bool live, std::int16_t& passed) {
  while (offset < space.used && gcislive(space.base + offset) == live) {
    offset += gcsize(space.base + offset);
    ++passed;
  }
  return offset;
}

// Stores in each live block's cell the block's address, from `offset` to the end.
void rewritecells(std::uint32_t offset) {
  for (; offset < space.used; offset += gcsize(space.base + offset)) {
    unsigned char* block = space.base + offset;
    if (gcislive(block)) pfcellat(gchandleindex(block))->object = block;
  }
}

}  // namespace

gcspace gcdetail::space;
gcdetail::debugstate gcdetail::debug;

const gcspace& gcstate() { return space; }

void gcinit(std::uint16_t capacity, std::int16_t release_limit) {
  auto* base = static_cast<unsigned char*>(pfalloc(capacity));
  if (base == nullptr) pffatal("Error:  Out of heap space", "\n");
  space.base = base;
  space.capacity = capacity;
  space.used = 0;
  space.release_count = 0;
  space.release_limit = release_limit;
}

bool gcdetail::makeroom(std::uint32_t size) {
  if (debug.on) {
    while (gccompact() != 0) {
    }
  }
  while (space.used + size > space.capacity) {
    if (gccompact() == 0) return false;
  }
  return true;
}

// Three steps: find the first dead run, slide the tail down over it, rewrite the cells of the
// blocks that moved. Blocks before the run have not moved and their cells are already right.
std::int16_t gccompact() {
  std::int16_t live = 0;
  std::int16_t dead = 0;
  const std::uint32_t start = skip(0, true, live);
  const std::uint32_t end = skip(start, false, dead);
  if (start < space.used) {
    if (end < space.used) std::memmove(space.base + start, space.base + end, space.used - end);
    space.used = static_cast<std::uint16_t>(space.used - (end - start));
    if (debug.on) std::memset(space.base + space.used, gcdebugfill, end - start);
    rewritecells(start);
  }
  space.release_count = 0;
  return dead;
}

void gcshutdown() {
  pffree(space.base, space.capacity);
  space = gcspace{};
}

void gcsetdebug(bool on) { debug.on = on; }

void gcallocfailat(std::uint64_t n) {
  const std::uint64_t calls = gcalloccalls();
  debug.left = n == 0 ? ~std::uint64_t{0} : n;
  debug.mark = calls + debug.left;
}

std::uint64_t gcalloccalls() { return debug.mark - debug.left; }
