// gccheck.cpp - the heap checker: every invariant of the arena and the cells, in one walk.
#include <cstdint>
#include <string>
#include <vector>

#include "gcheap.h"

namespace {

std::string at(std::uint32_t offset) { return "block at offset " + std::to_string(offset); }

// The counters kept beside the state they are derived from, see gcdetail::heaprecord: each
// must be what its source says, or the inline paths would compact, or take the slow path, at
// the wrong moment.
std::string checkderived(const gcdetail::heaprecord& heap) {
  const gcspace& space = heap.space;
  const std::uint32_t fastlimit =
      heap.debug || heap.observer != nullptr ? 0 : std::uint32_t{space.capacity};
  if (heap.fastlimit != fastlimit) {
    return "fast-path limit " + std::to_string(heap.fastlimit) + " is not " +
           std::to_string(fastlimit) + " for capacity " + std::to_string(space.capacity);
  }
  bool right = false;
  if (space.release_limit == INT16_MAX) {
    // Releases since the last compaction are ~releasesleft; the 16-bit count wraps with them.
    right = static_cast<std::uint16_t>(~heap.releasesleft) ==
            static_cast<std::uint16_t>(space.release_count);
  } else {
    const int ceiling = space.release_limit > 0 ? space.release_limit : 0;
    right = heap.releasesleft == static_cast<std::uint64_t>(ceiling + 1 - space.release_count);
  }
  if (!right) {
    return "release countdown " + std::to_string(heap.releasesleft) + " does not match count " +
           std::to_string(space.release_count) + " and limit " +
           std::to_string(space.release_limit);
  }
  const gcdetail::cellpool& pool = heap.cells;
  const std::uint32_t putlimit = pool.poison != nullptr ? 0 : gcdetail::stackcells;
  if (pool.putlimit != putlimit || (pool.poison != nullptr) != heap.debug) {
    return "cell put limit " + std::to_string(pool.putlimit) + " does not match " +
           (heap.debug ? "debug mode" : "the mode without debugging");
  }
  return {};
}

}  // namespace

std::string gccheck() {
  const gcdetail::heaprecord& heap = gcdetail::heap();
  const gcspace& space = heap.space;
  if (space.used > space.capacity) {
    return "used " + std::to_string(space.used) + " exceeds capacity " +
           std::to_string(space.capacity);
  }
  if (space.base == nullptr && space.used != 0) return "no arena, yet used is not 0";
  const int ceiling = space.release_limit > 0 ? space.release_limit : 0;
  if (space.release_count > ceiling) {
    return "release count " + std::to_string(space.release_count) + " passed its limit " +
           std::to_string(space.release_limit) + " without a compaction";
  }

  if (std::string broken = checkderived(heap); !broken.empty()) return broken;

  // Pass 1: the blocks tile [0, used), and each live block names a cell that names it.
  std::vector<bool> starts(space.used, false);
  std::uint32_t live = 0;
  std::uint32_t offset = 0;
  while (offset < space.used) {
    if (space.used - offset < gcheadersize) {
      return at(offset) + ": its header runs past used " + std::to_string(space.used);
    }
    const unsigned char* block = space.base + offset;
    const std::uint16_t size = gcsize(block);
    if (size < gcheadersize || size % 2 != 0) {
      return at(offset) + ": size " + std::to_string(size) + " is odd or below 8";
    }
    if (size > space.used - offset) {
      return at(offset) + ": size " + std::to_string(size) + " runs past used " +
             std::to_string(space.used);
    }
    starts[offset] = true;
    const std::int16_t count = gcrefcount(block);
    if (count < 0) return at(offset) + ": count " + std::to_string(count) + " is negative";
    if (count > 0) {
      live += size;
      // A block of the header alone (a request of 0, which the string class never makes) has
      // no text to end.
      const unsigned char* text = gctext(block);
      if (size > gcheadersize && std::memchr(text, '\0', size - gcheadersize) == nullptr) {
        return at(offset) + ": its text has no NUL inside the block";
      }
      const std::uint32_t index = gchandleindex(block);
      if (index >= gcmadecells() || !gccellheld(index)) {
        return at(offset) + ": it names cell " + std::to_string(index) + ", which is not in use";
      }
      if (gccellat(index)->object != block) {
        return at(offset) + ": its cell " + std::to_string(index) +
               " holds another address, not the block's";
      }
    }
    offset += size;
  }

  // Pass 2: every cell in use belongs to a live block, so none is left over from a dead or a
  // removed one. With pass 1 this makes cells and live blocks one to one.
  std::uint32_t held = 0;
  for (std::uint32_t index = 0; index < gcmadecells(); ++index) {
    if (!gccellheld(index)) continue;
    ++held;
    // Compared as integers: the address may be null or from no arena at all.
    const unsigned char* object = gccellat(index)->object;
    const auto address = reinterpret_cast<std::uintptr_t>(object);
    const auto base = reinterpret_cast<std::uintptr_t>(space.base);
    const std::string cell = "cell " + std::to_string(index);
    if (space.base == nullptr || address < base || address - base >= space.used) {
      return cell + " is in use but holds an address outside the used arena";
    }
    const auto where = static_cast<std::uint32_t>(address - base);
    if (!starts[where]) return cell + " holds an address inside a block, not at its start";
    if (!gcislive(object)) return cell + " is in use but holds the dead " + at(where);
    if (gchandleindex(object) != index) {
      return cell + " holds the " + at(where) + ", which names cell " +
             std::to_string(gchandleindex(object));
    }
  }
  if (held != gcheldcells()) {
    return std::to_string(held) + " cells are in use, yet the pool counts " +
           std::to_string(gcheldcells());
  }
  // Last, since a broken block above also breaks the sum: the live bytes the heap counts, which
  // its statistics' peak follows.
  if (heap.livesleft < 0 || gcdetail::livebytes(heap) != live) {
    return "live bytes counted " + std::to_string(gcdetail::livebytes(heap)) + " (peak " +
           std::to_string(heap.stats.peaklive) + ", " + std::to_string(heap.livesleft) +
           " below it) are not the " + std::to_string(live) + " bytes of the live blocks";
  }
  return {};
}
