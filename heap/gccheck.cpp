// gccheck.cpp - the heap checker: every invariant of the arenas and the cells, in one walk.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "gcheap.h"
#include "gcsegments.h"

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
  // While the next release is deferred, the countdown is 1 and its figure is kept aside.
  if (heap.deferred && heap.releasesleft != 1) {
    return "release countdown " + std::to_string(heap.releasesleft) +
           " is not 1 while the next release has work left to it";
  }
  // The release count is derived from the countdown, which for a limit below 32767 must lie in
  // [1, ceiling + 1]: 0 would have compacted, and more than ceiling + 1 was never started.
  const std::uint64_t left = heap.deferred ? heap.releaseskept : heap.releasesleft;
  const int ceiling = space.release_limit > 0 ? space.release_limit : 0;
  if (space.release_limit != INT16_MAX && left > static_cast<std::uint64_t>(ceiling) + 1) {
    return "release countdown " + std::to_string(left) + " is longer than limit " +
           std::to_string(space.release_limit) + " allows";
  }
  const gcdetail::cellpool& pool = heap.cells;
  const std::uint32_t putlimit = pool.poison != nullptr ? 0 : gcdetail::stackcells;
  if (pool.putlimit != putlimit || (pool.poison != nullptr) != heap.debug) {
    return "cell put limit " + std::to_string(pool.putlimit) + " does not match " +
           (heap.debug ? "debug mode" : "the mode without debugging");
  }
  return {};
}

// What the walk of the blocks finds, for the walk of the cells after it.
struct found {
  std::unordered_set<const unsigned char*> starts;  // of every block
  std::uint64_t live = 0;                           // bytes of live blocks
};

// A block that names its cell, and whose cell names it back.
std::string checkcell(const unsigned char* block, const std::string& what) {
  const std::uint32_t index = gchandleindex(block);
  if (index >= gcmadecells() || !gccellheld(index)) {
    return what + ": it names cell " + std::to_string(index) + ", which is not in use";
  }
  if (gccellat(index)->object != block) {
    return what + ": its cell " + std::to_string(index) + " holds another address, not the block's";
  }
  return {};
}

// The blocks of one arena or segment: they tile [0, used), each live one with a NUL in its text
// and a cell that names it. `where` follows the block's offset in every message. Adds the dead
// bytes to `dead`.
std::string checkarena(const unsigned char* base, std::uint32_t used, const std::string& where,
                       found& f, std::uint32_t& dead) {
  std::uint32_t offset = 0;
  while (offset < used) {
    if (used - offset < gcheadersize) {
      return at(offset) + where + ": its header runs past used " + std::to_string(used);
    }
    const unsigned char* block = base + offset;
    const std::uint16_t size = gcsize(block);
    if (size < gcheadersize || size % 2 != 0) {
      return at(offset) + where + ": size " + std::to_string(size) + " is odd or below 8";
    }
    if (size > used - offset) {
      return at(offset) + where + ": size " + std::to_string(size) + " runs past used " +
             std::to_string(used);
    }
    f.starts.insert(block);
    const std::int16_t count = gcrefcount(block);
    if (count < 0) {
      return at(offset) + where + ": count " + std::to_string(count) + " is negative";
    }
    if (count == 0) dead += size;
    if (count > 0) {
      f.live += size;
      // A block of the header alone (a request of 0, which the string class never makes) has
      // no text to end.
      const unsigned char* text = gctext(block);
      if (size > gcheadersize && std::memchr(text, '\0', size - gcheadersize) == nullptr) {
        return at(offset) + where + ": its text has no NUL inside the block";
      }
      if (std::string broken = checkcell(block, at(offset) + where); !broken.empty()) {
        return broken;
      }
    }
    offset += size;
  }
  return {};
}

// The list a segment allocation does not bump in must be on, by its room, and the countdown to
// its next event; see file() in gcsegments.cpp.
std::string checkfiled(const gcdetail::segment& s, std::uint32_t dead, const std::string& name) {
  if (dead == s.used) {
    if (s.list != gcdetail::emptylist)
      return name + " holds only dead blocks but is not empty-listed";
    return {};
  }
  const std::uint32_t room = std::uint32_t{s.capacity} - s.used + dead;
  const std::uint32_t bucket = std::min(room >> gcdetail::bucketshift, gcdetail::buckets - 1);
  if (s.list != bucket) {
    return name + " is on list " + std::to_string(s.list) + ", not bucket " +
           std::to_string(bucket) + " of its room " + std::to_string(room);
  }
  const std::uint32_t next =
      std::min<std::uint32_t>((bucket + 1) << gcdetail::bucketshift, s.capacity);
  if (s.untilmark != static_cast<std::int32_t>(next - room)) {
    return name + " counts " + std::to_string(s.untilmark) + " dead bytes to its next list, not " +
           std::to_string(next - room);
  }
  return {};
}

// Every list of segments: linked both ways, each member saying it is on it, counted right.
std::string checklists(const gcdetail::heaprecord& heap) {
  for (std::uint32_t list = 0; list < gcdetail::lists; ++list) {
    std::uint32_t members = 0;
    std::uint32_t prev = gcdetail::noslot;
    for (std::uint32_t slot = heap.heads[list]; slot != gcdetail::noslot;
         slot = heap.slots[slot].next) {
      const gcdetail::segment& s = heap.slots[slot];
      if (slot >= heap.fresh || s.list != list || s.prev != prev || ++members > heap.fresh) {
        return "list " + std::to_string(list) + " of segments is broken at segment " +
               std::to_string(slot);
      }
      prev = slot;
    }
    if (members != heap.listed[list]) {
      return "list " + std::to_string(list) + " holds " + std::to_string(members) +
             " segments, yet counts " + std::to_string(heap.listed[list]);
    }
  }
  return {};
}

// The segments, their counts and lists, and the large blocks, of a heap of segments.
std::string checksegments(const gcdetail::heaprecord& heap, found& f) {
  const std::uint64_t expectedspan =
      std::uint64_t{heap.nslots - 1} * gcdetail::segmentslot + heap.segcap;
  if (heap.span != expectedspan || heap.fresh > heap.nslots ||
      std::uint64_t{heap.nslots} * heap.segcap > heap.capacity) {
    return "the range of " + std::to_string(heap.nslots) + " slots spans " +
           std::to_string(heap.span) + " bytes, not " + std::to_string(expectedspan);
  }
  if (heap.current != gcdetail::noslot &&
      !(heap.current < heap.fresh && heap.slots[heap.current].held)) {
    return "the current segment " + std::to_string(heap.current) + " is not held";
  }
  std::uint64_t obtained = 0;
  std::uint64_t elsewhere = 0;
  for (std::uint32_t slot = 0; slot < heap.fresh; ++slot) {
    const gcdetail::segment& s = heap.slots[slot];
    const std::string name = "segment " + std::to_string(slot);
    if (s.capacity != heap.segcap) return name + " has a capacity of " + std::to_string(s.capacity);
    if (!s.held) {
      if (s.list != gcdetail::givenlist || s.used != 0)
        return name + " is given back but not listed so";
      continue;
    }
    obtained += s.capacity;
    const bool current = slot == heap.current;
    const std::uint32_t used = current ? heap.space.used : s.used;
    if (used > s.capacity) {
      return name + ": used " + std::to_string(used) + " exceeds capacity " +
             std::to_string(s.capacity);
    }
    std::uint32_t dead = 0;
    const unsigned char* base = heap.rangebase + std::uint64_t{slot} * gcdetail::segmentslot;
    if (std::string broken = checkarena(base, used, " of " + name, f, dead); !broken.empty()) {
      return broken;
    }
    if (s.deadmark - s.untilmark != static_cast<std::int32_t>(dead)) {
      return name + " counts " + std::to_string(s.deadmark - s.untilmark) +
             " dead bytes, but its dead blocks hold " + std::to_string(dead);
    }
    if (current) {
      if (s.list != gcdetail::nolist)
        return name + " is current, yet on list " + std::to_string(s.list);
      continue;
    }
    elsewhere += used;
    if (std::string broken = checkfiled(s, dead, name); !broken.empty()) return broken;
  }
  if (std::string broken = checklists(heap); !broken.empty()) return broken;

  std::uint32_t large = 0;
  for (const gcdetail::largeblock* list : {heap.large, heap.dying}) {
    const bool dying = list == heap.dying;
    for (; list != nullptr; list = list->next) {
      ++large;
      const auto* block = reinterpret_cast<const unsigned char*>(list) + gcdetail::largeprefix;
      const std::string what = "large block of " + std::to_string(list->length) + " bytes";
      if (gcsize(block) != 0 || list->bytes != gcdetail::blockbytes(block)) {
        return what + ": its header or its size is broken";
      }
      obtained += list->bytes;
      elsewhere += list->bytes;
      f.starts.insert(block);
      if (dying != (gcrefcount(block) == 0) || gcrefcount(block) < 0) {
        return what + (dying
                           ? ": it is to be given back, yet has a count"
                           : ": it is live, yet its count is " + std::to_string(gcrefcount(block)));
      }
      if (dying) continue;
      f.live += list->bytes;
      if (gctext(block)[list->length] != '\0') return what + ": its text has no NUL at its end";
      if (std::string broken = checkcell(block, what); !broken.empty()) return broken;
    }
  }
  if (large != heap.nlarge) {
    return std::to_string(large) + " large blocks are held, yet the heap counts " +
           std::to_string(heap.nlarge);
  }
  if (obtained != heap.obtained || obtained > heap.capacity) {
    return "the heap holds " + std::to_string(obtained) + " bytes of segments and large blocks, " +
           "yet counts " + std::to_string(heap.obtained) + " of its capacity " +
           std::to_string(heap.capacity);
  }
  if (elsewhere != heap.usedelsewhere) {
    return "the bytes in use outside the current segment are " + std::to_string(elsewhere) +
           ", yet the heap counts " + std::to_string(heap.usedelsewhere);
  }
  if ((heap.dying != nullptr || heap.listed[gcdetail::emptylist] > gcdetail::keptempty) &&
      !heap.deferred) {
    return "dead large blocks or empty segments wait, yet no release is to give them back";
  }
  return {};
}

// A cell's block, named for a message: by its offset, and its segment in a heap of segments.
std::string describe(const gcdetail::heaprecord& heap, const unsigned char* block) {
  if (gcsize(block) == 0) return "large block";
  const auto offset = static_cast<std::uint64_t>(block - heap.rangebase);
  if (heap.nslots == 0) return at(static_cast<std::uint32_t>(offset));
  return at(static_cast<std::uint32_t>(offset % gcdetail::segmentslot)) + " of segment " +
         std::to_string(offset / gcdetail::segmentslot);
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
  if (const int count = gcdetail::releasecount(heap); count > ceiling) {
    return "release count " + std::to_string(count) + " passed its limit " +
           std::to_string(space.release_limit) + " without a compaction";
  }

  if (std::string broken = checkderived(heap); !broken.empty()) return broken;

  // Pass 1: the blocks tile each arena, and each live block names a cell that names it.
  found f;
  if (heap.nslots == 0) {
    std::uint32_t dead = 0;
    if (std::string broken = checkarena(space.base, space.used, "", f, dead); !broken.empty()) {
      return broken;
    }
  } else if (std::string broken = checksegments(heap, f); !broken.empty()) {
    return broken;
  }

  // Pass 2: every cell in use belongs to a live block, so none is left over from a dead or a
  // removed one. With pass 1 this makes cells and live blocks one to one.
  std::uint32_t held = 0;
  for (std::uint32_t index = 0; index < gcmadecells(); ++index) {
    if (!gccellheld(index)) continue;
    ++held;
    const unsigned char* object = gccellat(index)->object;
    const std::string cell = "cell " + std::to_string(index);
    // Compared as integers: the address may be null or from no arena at all.
    const auto address = reinterpret_cast<std::uintptr_t>(object);
    const auto base = reinterpret_cast<std::uintptr_t>(heap.rangebase);
    const bool inrange = heap.rangebase != nullptr && address >= base && address - base < heap.span;
    if (!f.starts.contains(object)) {
      if (heap.nslots == 0 && (!inrange || address - base >= space.used)) {
        return cell + " is in use but holds an address outside the used arena";
      }
      if (heap.nslots != 0 && !inrange) {
        return cell + " is in use but holds an address outside every segment and large block";
      }
      return cell + " holds an address inside a block, not at its start";
    }
    if (!gcislive(object)) return cell + " is in use but holds the dead " + describe(heap, object);
    if (gchandleindex(object) != index) {
      return cell + " holds the " + describe(heap, object) + ", which names cell " +
             std::to_string(gchandleindex(object));
    }
  }
  if (held != gcheldcells()) {
    return std::to_string(held) + " cells are in use, yet the pool counts " +
           std::to_string(gcheldcells());
  }
  // Last, since a broken block above also breaks the sum: the live bytes the heap counts, which
  // its statistics' peak follows.
  if (heap.livesleft < 0 || gcdetail::livebytes(heap) != f.live) {
    return "live bytes counted " + std::to_string(gcdetail::livebytes(heap)) + " (peak " +
           std::to_string(heap.stats.peaklive) + ", " + std::to_string(heap.livesleft) +
           " below it) are not the " + std::to_string(f.live) + " bytes of the live blocks";
  }
  return {};
}
