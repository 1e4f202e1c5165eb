// gccell.h - handle cells: the one place that holds the current address of a block.
//
// Handle indirection: every string that refers to a block holds the block's cell, never the
// block, and a compaction that moves the block rewrites the cell's `object`, so all of them
// find the text again.
//
// Cells live in chunks of gcdetail::cellsperchunk that are obtained from the general-purpose
// heap once and never given back, so a cell's address is stable for the life of the process,
// and each cell has a 32-bit `index` that names it for just as long: the block header stores
// that index, since it has only four bytes for it. Cell i lives in chunk i / cellsperchunk, so
// an index finds its cell in O(1). Free cells form a last-in, first-out order, so taking a cell
// and giving it back are O(1) and no cell costs an allocation of its own. Live cells never
// outnumber the live blocks of the object heap, so the pool stops growing as soon as the arena
// has been full once.
//
// Giving a cell back leaves `object` as it was, unless the heap's debug mode poisons it (see
// gcsetdebug); otherwise only gccellget and a compaction write it.
#pragma once

#include <cstdint>

struct gchandle {
  unsigned char* object;  // the block's header, wherever the last compaction put it
  std::uint32_t index;    // this cell's name; gccellat(index) == this
  std::uint32_t next;     // pool bookkeeping: the next free cell, or a mark while in use
};

// A cell from the pool, in O(1), with `object` null. Each call counts as one request of the
// general-purpose heap, served or refused, so the heap's fail-at-N switch reaches it. Null
// when that heap refuses it or cannot supply a new chunk.
[[nodiscard]] inline gchandle* gccellget();

// Returns a cell from gccellget to the pool, in O(1).
inline void gccellput(gchandle* cell);

// The cell named by `index`, which must be below gcmadecells().
[[nodiscard]] inline gchandle* gccellat(std::uint32_t index);

// Whether `index` names a cell that is handed out now.
[[nodiscard]] bool gccellheld(std::uint32_t index);

// How many cells are handed out and not given back.
[[nodiscard]] std::uint32_t gcheldcells();

// How many cells the pool has made so far; every index below it names a cell, held or free.
[[nodiscard]] std::uint32_t gcmadecells();

// The heap the cells serve, whose header ends with the inline paths of the three functions above.
#include "gcheap.h"  // IWYU pragma: export
