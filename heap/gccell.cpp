// gccell.cpp - the handle-cell pool: chunks of cells that never move, and their free order.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gcheap.h"
#include "platform.h"

namespace {

using gcdetail::cellsperchunk;

constexpr std::uint32_t maxchunks = 0xFFFF'FFFEu / cellsperchunk;
// The table of chunks holds their addresses: an entry is a pointer, not a cell.
// NOLINTNEXTLINE(bugprone-sizeof-expression): the size of the pointer is the one meant
constexpr std::size_t tableentry = sizeof(gchandle*);

// Adds a chunk of free cells; false when the system has no memory for it. The request that
// takes the cell has already been counted, so neither the table nor the chunk counts another.
// Kept out of line and cold: the pool grows only until the arena has once been full.
[[gnu::noinline, gnu::cold]] bool growpool() {
  gcdetail::cellpool& pool = gcdetail::heap().cells;
  if (pool.nchunks == maxchunks) return false;
  if (pool.nchunks == pool.tablesize) {
    const std::uint32_t size = std::max<std::uint32_t>(16, pool.tablesize * 2);
    void* table = pf::obtain(tableentry * size);
    if (table == nullptr) return false;
    if (pool.chunks != nullptr) {
      std::memcpy(table, static_cast<void*>(pool.chunks), tableentry * pool.nchunks);
      pf::free(static_cast<void*>(pool.chunks), tableentry * pool.tablesize);
    }
    pool.chunks = static_cast<gchandle**>(table);
    pool.tablesize = size;
  }
  auto* chunk = static_cast<gchandle*>(pf::obtain(sizeof(gchandle) * cellsperchunk));
  if (chunk == nullptr) return false;
  if (pool.nchunks == 0) gcdetail::keepuntilthreadend();
  const std::uint32_t first = pool.nchunks * cellsperchunk;
  for (std::uint32_t i = 0; i < cellsperchunk; ++i) {
    chunk[i].object = nullptr;
    chunk[i].index = first + i;
    chunk[i].next = i + 1 < cellsperchunk ? first + i + 1 : pool.freelist;
  }
  pool.chunks[pool.nchunks++] = chunk;
  pool.freelist = first;
  pool.listed += cellsperchunk;
  return true;
}

}  // namespace

[[gnu::noinline]] gchandle* gcdetail::takefromlist() {
  cellpool& pool = heap().cells;
  if (pool.freelist == nocell && !growpool()) return nullptr;
  gchandle* cell = gccellat(pool.freelist);
  pool.freelist = cell->next;
  --pool.listed;
  cell->next = cellinuse;
  cell->object = nullptr;
  return cell;
}

[[gnu::noinline]] void gcdetail::beforeput(gchandle* cell) {
  cellpool& pool = heap().cells;
  if (pool.stacked == stackcells) {
    for (std::uint32_t i = 0; i < pool.stacked; ++i) {
      pool.stack[i]->next = pool.freelist;
      pool.freelist = pool.stack[i]->index;
    }
    pool.listed += pool.stacked;
    pool.stacked = 0;
  }
  if (pool.poison != nullptr) cell->object = pool.poison;
}

bool gccellheld(std::uint32_t index) {
  const gcdetail::cellpool& pool = gcdetail::heap().cells;
  if (index / cellsperchunk >= pool.nchunks) return false;
  const gchandle* cell = gccellat(index);
  return cell->next == gcdetail::cellinuse &&
         std::find(pool.stack, pool.stack + pool.stacked, cell) == pool.stack + pool.stacked;
}

std::uint32_t gcheldcells() {
  const gcdetail::cellpool& pool = gcdetail::heap().cells;
  return pool.nchunks * cellsperchunk - pool.stacked - pool.listed;
}

std::uint32_t gcmadecells() { return gcdetail::heap().cells.nchunks * cellsperchunk; }

bool gcowncell(const gchandle* cell) {
  const gcdetail::cellpool& pool = gcdetail::heap().cells;
  const std::uint32_t index = cell->index;
  return index / cellsperchunk < pool.nchunks &&
         pool.chunks[index / cellsperchunk] + index % cellsperchunk == cell;
}

void gcdetail::givebackcells() {
  cellpool& pool = heap().cells;
  for (std::uint32_t i = 0; i < pool.nchunks; ++i)
    pf::free(static_cast<void*>(pool.chunks[i]), sizeof(gchandle) * cellsperchunk);
  pf::free(static_cast<void*>(pool.chunks), tableentry * pool.tablesize);
  pool = cellpool{};
}
