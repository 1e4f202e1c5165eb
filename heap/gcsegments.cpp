// gcsegments.cpp - the heap of segments: the range and its slots, where a block goes when the
// current segment is full, the compaction of one segment whole, large blocks, and giving memory
// back.
#include "gcsegments.h"

#include <algorithm>
#include <cstring>

#include "gcswitch.h"
#include "platform.h"

namespace gcdetail {
namespace {

unsigned char* slotbase(const heaprecord& heap, std::uint32_t slot) {
  return heap.rangebase + std::uint64_t{slot} * segmentslot;
}

std::int32_t deadof(const segment& s) { return s.deadmark - s.untilmark; }

std::uint32_t indexof(const heaprecord& heap, const segment& s) {
  return static_cast<std::uint32_t>(&s - heap.slots);
}

// ---------------------------------------------------------------------------------------------
// The lists.

void unlink(heaprecord& heap, std::uint32_t slot) {
  segment& s = heap.slots[slot];
  if (s.prev != noslot) {
    heap.slots[s.prev].next = s.next;
  } else {
    heap.heads[s.list] = s.next;
  }
  if (s.next != noslot) heap.slots[s.next].prev = s.prev;
  --heap.listed[s.list];
  s.list = nolist;
  s.prev = noslot;
  s.next = noslot;
}

void link(heaprecord& heap, std::uint32_t slot, std::uint32_t list) {
  segment& s = heap.slots[slot];
  s.list = static_cast<std::uint8_t>(list);
  s.prev = noslot;
  s.next = heap.heads[list];
  if (s.next != noslot) heap.slots[s.next].prev = slot;
  heap.heads[list] = slot;
  ++heap.listed[list];
}

// Makes the next release do the work a death left, see heaprecord.
void defer(heaprecord& heap) {
  if (heap.deferred) return;
  heap.deferred = true;
  heap.releaseskept = heap.releasesleft;
  heap.releasesleft = 1;
}

// Puts a segment that allocation does not bump in on the list its room says, and arms the
// countdown to the death that moves it up: when its room reaches the next bucket's floor, or
// the whole segment, when every block in it has died.
void file(heaprecord& heap, std::uint32_t slot) {
  segment& s = heap.slots[slot];
  const std::int32_t dead = deadof(s);
  if (dead == s.used) {
    s.deadmark = noevent + dead;
    s.untilmark = noevent;
    link(heap, slot, emptylist);
    if (heap.listed[emptylist] > keptempty) defer(heap);
    return;
  }
  const std::uint32_t room = std::uint32_t{s.capacity} - s.used + static_cast<std::uint32_t>(dead);
  const std::uint32_t bucket = std::min(room >> bucketshift, buckets - 1);
  const std::uint32_t next = std::min<std::uint32_t>((bucket + 1) << bucketshift, s.capacity);
  s.untilmark = static_cast<std::int32_t>(next - room);
  s.deadmark = dead + s.untilmark;
  link(heap, slot, bucket);
}

// ---------------------------------------------------------------------------------------------
// The current segment.

// Makes `slot`, which is on no list, the one allocation bumps in; the one before it, if any,
// is filed by its room.
void switchto(heaprecord& heap, std::uint32_t slot) {
  gcspace& space = heap.space;
  if (heap.current != noslot) {
    segment& old = heap.slots[heap.current];
    old.used = space.used;
    heap.usedelsewhere += space.used;
    file(heap, heap.current);
  }
  segment& s = heap.slots[slot];
  if (s.list != nolist) unlink(heap, slot);
  const std::int32_t dead = deadof(s);
  s.deadmark = noevent + dead;
  s.untilmark = noevent;
  heap.usedelsewhere -= s.used;
  heap.current = slot;
  space.base = slotbase(heap, slot);
  space.capacity = s.capacity;
  space.used = s.used;
  heap.fastlimit = heap.debug || heap.observer != nullptr ? 0 : space.capacity;
}

// Stores in each block's cell the block's address, for the `bytes` of live blocks at `from`.
std::uint64_t rewrite(unsigned char* from, std::uint32_t bytes) {
  std::uint64_t cells = 0;
  for (unsigned char* block = from; block < from + bytes; block += gcsize(block)) {
    gccellat(gchandleindex(block))->object = block;
    ++cells;
  }
  return cells;
}

// Removes every dead block of the current segment in one pass: each run of live blocks slides
// down once, to where the live ones before it end, and only the cells of blocks that moved are
// rewritten. Returns the blocks removed.
std::int16_t compactcurrent(heaprecord& heap, gccause cause) {
  gcspace& space = heap.space;
  const std::uint16_t before = space.used;
  const std::uint64_t inuse = heap.usedelsewhere + before;
  if (inuse > heap.stats.peak) heap.stats.peak = inuse;
  ++heap.stats.compactions[static_cast<int>(cause)];
  notify({gcevent::compacting, cause, 0, before, before, 0, 0, heap.current});

  unsigned char* const base = space.base;
  std::uint32_t to = 0;
  std::uint32_t at = 0;
  std::int16_t removed = 0;
  while (at < before) {
    if (!gcislive(base + at)) {
      at += gcsize(base + at);
      ++removed;
      continue;
    }
    const std::uint32_t run = at;
    while (at < before && gcislive(base + at)) at += gcsize(base + at);
    const std::uint32_t bytes = at - run;
    if (to != run) {
      std::memmove(base + to, base + run, bytes);
      heap.stats.moved += bytes;
      heap.stats.cells += rewrite(base + to, bytes);
    }
    to += bytes;
  }
  space.used = static_cast<std::uint16_t>(to);
  if (heap.debug && to < before) {
    std::memset(base + to, gcdebugfill, before - to);
    pf::poison(base + to, std::size_t{space.capacity} - to);
  }
  segment& s = heap.slots[heap.current];
  s.deadmark = noevent;
  s.untilmark = noevent;
  restartreleases();
  heap.stats.dead += static_cast<std::uint64_t>(removed);
  notify({gcevent::compacted, cause, 0, before, to, removed, 0, heap.current});
  return removed;
}

// ---------------------------------------------------------------------------------------------
// Memory.

// Holds the memory of a segment again, or for the first time: one request of the
// general-purpose heap. The segment is left empty, on no list; false when it cannot be had.
std::uint32_t obtainsegment(heaprecord& heap) {
  std::uint32_t slot = heap.heads[givenlist];
  if (slot == noslot) {
    if (heap.fresh == heap.nslots) return noslot;
    slot = heap.fresh;
    heap.slots[slot] = segment{};
    heap.slots[slot].capacity = heap.segcap;
  }
  segment& s = heap.slots[slot];
  if (heap.obtained + s.capacity > heap.capacity) return noslot;
  if (!pf::admit() || !pf::commit(slotbase(heap, slot), segmentslot)) return noslot;
  if (slot == heap.fresh) {
    ++heap.fresh;
  } else {
    unlink(heap, slot);
  }
  s.held = true;
  s.used = 0;
  s.deadmark = noevent;
  s.untilmark = noevent;
  heap.obtained += s.capacity;
  if (heap.debug) pf::poison(slotbase(heap, slot), s.capacity);
  return slot;
}

// Gives back the memory of an empty segment, every block of which has died: they are counted as
// removed, and the segment waits on the list of those given back.
void givebacksegment(heaprecord& heap, std::uint32_t slot) {
  segment& s = heap.slots[slot];
  unsigned char* const base = slotbase(heap, slot);
  std::int16_t removed = 0;
  for (std::uint32_t at = 0; at < s.used; at += gcsize(base + at)) ++removed;
  const std::uint64_t inuse = usedbytes(heap);
  if (inuse > heap.stats.peak) heap.stats.peak = inuse;
  heap.stats.dead += static_cast<std::uint64_t>(removed);
  heap.usedelsewhere -= s.used;
  const std::uint16_t before = s.used;
  s.used = 0;
  s.deadmark = noevent;
  s.untilmark = noevent;
  s.held = false;
  unlink(heap, slot);
  link(heap, slot, givenlist);
  pf::unpoison(base, segmentslot);
  pf::decommit(base, segmentslot);
  heap.obtained -= s.capacity;
  notify({gcevent::givenback, gccause::allocation, s.capacity, before, 0, removed, 0, slot});
}

// Gives back the memory of every empty segment beyond the first `keep`.
void givebackempty(heaprecord& heap, std::uint32_t keep) {
  while (heap.listed[emptylist] > keep) givebacksegment(heap, heap.heads[emptylist]);
}

// Gives back every large block that has died since the last release.
void givebackdying(heaprecord& heap) {
  if (heap.dying == nullptr) return;
  const std::uint64_t inuse = usedbytes(heap);
  if (inuse > heap.stats.peak) heap.stats.peak = inuse;
  while (heap.dying != nullptr) {
    largeblock* block = heap.dying;
    heap.dying = block->next;
    const std::uint64_t before = usedbytes(heap);
    const std::uint64_t bytes = block->bytes;
    heap.usedelsewhere -= bytes;
    heap.obtained -= bytes;
    --heap.nlarge;
    pf::free(block, bytes);
    notify({gcevent::givenback, gccause::allocation, bytes, before, usedbytes(heap), 1, 0,
            gclargesegment});
  }
}

// The room a compaction of a segment on a list would leave.
std::uint32_t roomof(const segment& s) {
  return std::uint32_t{s.capacity} - s.used + static_cast<std::uint32_t>(deadof(s));
}

// Makes `slot` current and removes its dead blocks, if it has any.
void takeover(heaprecord& heap, std::uint32_t slot) {
  switchto(heap, slot);
  if (deadof(heap.slots[slot]) > 0) (void)compactcurrent(heap, gccause::allocation);
}

// Finds room for a block of `size` bytes, which does not fit the current segment's tail; false
// when no segment holds it even compacted and no new one can be had. In O(1) as a rule, in this
// order: a segment whose every block has died; the segment a compaction would free the most in,
// if that is a quarter of a segment or more, and the block fits there (the current one compacted
// in place when it would free as much); a new segment; and only when none of those serves, the
// segment with the most room of all, found by a walk of the table.
bool findroom(heaprecord& heap, std::uint32_t size) {
  if (heap.heads[emptylist] != noslot) {
    takeover(heap, heap.heads[emptylist]);
    return true;
  }
  const std::uint32_t current = heap.current;
  const std::uint32_t currentroom =
      current == noslot ? 0
                        : std::uint32_t{heap.space.capacity} - heap.space.used +
                              static_cast<std::uint32_t>(deadof(heap.slots[current]));
  for (std::uint32_t bucket = buckets - 1; bucket >= 2; --bucket) {
    const std::uint32_t slot = heap.heads[bucket];
    if (slot == noslot || roomof(heap.slots[slot]) < size) continue;
    if (currentroom >= size && (currentroom >> bucketshift) >= bucket) break;
    takeover(heap, slot);
    return true;
  }
  if (currentroom >= size && (currentroom >> bucketshift) >= 2) {
    (void)compactcurrent(heap, gccause::allocation);
    return true;
  }
  if (const std::uint32_t slot = obtainsegment(heap); slot != noslot) {
    switchto(heap, slot);
    return true;
  }
  std::uint32_t best = noslot;
  std::uint32_t bestroom = currentroom;
  for (std::uint32_t slot = 0; slot < heap.fresh; ++slot) {
    const segment& s = heap.slots[slot];
    if (s.list < buckets && roomof(s) > bestroom) {
      best = slot;
      bestroom = roomof(s);
    }
  }
  if (bestroom < size) return false;
  if (best == noslot) {
    (void)compactcurrent(heap, gccause::allocation);
  } else {
    takeover(heap, best);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What the heap's inline paths and gcheap.cpp call.

void segmentevent(segment& slot) {
  heaprecord& heap = gcdetail::heap();
  if (indexof(heap, slot) == heap.current) {
    // The current segment is filed when it is left; its countdown only starts again.
    slot.deadmark = noevent + deadof(slot);
    slot.untilmark = noevent;
    return;
  }
  const std::uint32_t index = indexof(heap, slot);
  unlink(heap, index);
  file(heap, index);
}

void revived(const unsigned char* block) {
  heaprecord& heap = gcdetail::heap();
  gainlive(heap, blockbytes(block));
  if (heap.nslots == 0) return;
  const std::uint16_t size = gcsize(block);
  if (size == 0) {
    auto* large = reinterpret_cast<largeblock*>(const_cast<unsigned char*>(block) - largeprefix);
    // From the dying list back to the live one.
    for (largeblock** link = &heap.dying; *link != nullptr; link = &(*link)->next) {
      if (*link == large) {
        *link = large->next;
        break;
      }
    }
    large->prev = nullptr;
    large->next = heap.large;
    if (heap.large != nullptr) heap.large->prev = large;
    heap.large = large;
    return;
  }
  const auto index = static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(block - heap.rangebase) >> segmentshift);
  segment& s = heap.slots[index];
  s.untilmark += size;
  if (index != heap.current) {
    unlink(heap, index);
    file(heap, index);
  }
}

void largedied(const unsigned char* block) {
  heaprecord& heap = gcdetail::heap();
  auto* large = reinterpret_cast<largeblock*>(const_cast<unsigned char*>(block) - largeprefix);
  heap.livesleft += static_cast<std::int64_t>(large->bytes);
  if (large->prev != nullptr) {
    large->prev->next = large->next;
  } else {
    heap.large = large->next;
  }
  if (large->next != nullptr) large->next->prev = large->prev;
  large->prev = nullptr;
  large->next = heap.dying;
  heap.dying = large;
  defer(heap);
}

std::uint64_t usedbytes(const heaprecord& heap) { return heap.usedelsewhere + heap.space.used; }

namespace segments {

bool setup(std::uint64_t capacity, std::int16_t release_limit) {
  heaprecord& heap = gcdetail::heap();
  // As many whole segments as the capacity holds; what is left over serves large blocks only.
  const std::uint16_t segcap = heap.nextsegcap != 0 ? heap.nextsegcap : segmentcapacity;
  const std::uint64_t wanted = capacity / segcap;
  if (wanted > noslot) return false;
  const auto nslots = static_cast<std::uint32_t>(wanted);
  auto* range = static_cast<unsigned char*>(pf::reserve(std::uint64_t{nslots} * segmentslot));
  if (range == nullptr) return false;
  // The table's pages are touched only as slots are first used: nothing else reads an entry
  // at or past `fresh`.
  auto* table = static_cast<segment*>(pf::alloc(sizeof(segment) * nslots));
  if (table == nullptr) {
    pf::unreserve(range, std::uint64_t{nslots} * segmentslot, 0);
    return false;
  }
  heap.space = gcspace{};
  heap.space.release_limit = release_limit;
  heap.rangebase = range;
  heap.capacity = capacity;
  heap.segcap = segcap;
  heap.span = std::uint64_t{nslots - 1} * segmentslot + segcap;
  heap.slots = table;
  heap.nslots = nslots;
  heap.current = noslot;
  heap.fresh = 0;
  heap.obtained = 0;
  heap.usedelsewhere = 0;
  for (std::uint32_t list = 0; list < lists; ++list) {
    heap.heads[list] = noslot;
    heap.listed[list] = 0;
  }
  heap.large = nullptr;
  heap.dying = nullptr;
  heap.nlarge = 0;
  return true;
}

void giveback(heaprecord& heap) {
  for (largeblock* list : {heap.large, heap.dying}) {
    while (list != nullptr) {
      largeblock* next = list->next;
      pf::unpoison(list, list->bytes);
      pf::free(list, list->bytes);
      list = next;
    }
  }
  std::uint64_t committed = 0;
  for (std::uint32_t slot = 0; slot < heap.fresh; ++slot) {
    if (heap.slots[slot].held) committed += segmentslot;
  }
  pf::unpoison(heap.rangebase, std::uint64_t{heap.nslots} * segmentslot);
  pf::unreserve(heap.rangebase, std::uint64_t{heap.nslots} * segmentslot, committed);
  pf::free(heap.slots, sizeof(segment) * heap.nslots);
  heap.large = nullptr;
  heap.dying = nullptr;
  heap.nlarge = 0;
  heap.slots = nullptr;
  heap.nslots = 0;
  heap.fresh = 0;
  heap.current = 0;
  heap.capacity = 0;
  heap.obtained = 0;
  heap.usedelsewhere = 0;
  heap.rangebase = nullptr;
  heap.span = 0;
  heap.deferred = false;
  heap.segcap = segmentcapacity;
}

unsigned char* alloc(std::uint32_t request, std::uint32_t handle) {
  heaprecord& heap = gcdetail::heap();
  gcspace& space = heap.space;
  const std::uint32_t size = (request + gcheadersize + 1) & ~1u;
  if (size > heap.segcap) return large(request, handle);
  if (heap.debug && heap.current != noslot) (void)compactcurrent(heap, gccause::allocation);
  if (heap.current == noslot || space.used + size > space.capacity) {
    // When no segment serves, the room of the large blocks that died since the last release,
    // which an allocation may take (see large), and then what the capacity has left beside the
    // segments, in a large block of its own.
    const bool room = findroom(heap, size) ||
                      (heap.dying != nullptr && (givebackdying(heap), findroom(heap, size)));
    if (!room) return large(request, handle);
  }
  const std::uint16_t before = space.used;
  if (heap.debug) pf::unpoison(space.base + before, size);
  unsigned char* block = place(heap, size, handle);
  if (heap.debug) std::memset(gctext(block), gcnewfill, size - gcheadersize);
  notify({gcevent::allocated, gccause::allocation, size, before, space.used, 0, 0, heap.current});
  return block;
}

unsigned char* refuselarge(std::uint64_t request) {
  heaprecord& heap = gcdetail::heap();
  ++heap.stats.failed;
  const std::uint64_t inuse = usedbytes(heap);
  const std::uint64_t extra = largeprefix + gcheadersize;
  const std::uint64_t bytes =
      request > ~std::uint64_t{0} - extra ? ~std::uint64_t{0} : request + extra;
  notify({gcevent::refused, gccause::allocation, bytes, inuse, inuse, 0, 0, gclargesegment});
  return nullptr;
}

unsigned char* large(std::uint64_t request, std::uint32_t handle) {
  heaprecord& heap = gcdetail::heap();
  if (request > heap.capacity) return refuselarge(request);
  const std::uint64_t bytes = largeprefix + gcheadersize + request;
  // Dead large blocks and empty segments are given back first when the block would not fit
  // beside them. The string class reads no dead text after an allocation (a text in a segment,
  // or in its own large block, is copied out first), so this is safe here, as it is not in a
  // death, which may come before the dead text is read.
  if (heap.obtained + bytes > heap.capacity) {
    givebackdying(heap);
    givebackempty(heap, 0);
  }
  if (heap.obtained + bytes > heap.capacity) return refuselarge(request);
  auto* block = static_cast<largeblock*>(pf::alloc(bytes));
  if (block == nullptr) return refuselarge(request);
  const std::uint64_t before = usedbytes(heap);
  block->bytes = bytes;
  block->length = request - 1;
  block->prev = nullptr;
  block->next = heap.large;
  if (heap.large != nullptr) heap.large->prev = block;
  heap.large = block;
  ++heap.nlarge;
  heap.obtained += bytes;
  heap.usedelsewhere += bytes;
  auto* header = reinterpret_cast<unsigned char*>(block) + largeprefix;
  const std::uint16_t zero = 0;
  std::memcpy(header + offsetof(gcobject, size), &zero, sizeof zero);
  writecount(header, 1);
  std::memcpy(header + offsetof(gcobject, handle), &handle, sizeof handle);
  gainlive(heap, bytes);
  if (heap.debug) std::memset(gctext(header), gcnewfill, request);
  notify({gcevent::allocated, gccause::allocation, bytes, before, usedbytes(heap), 0, 0,
          gclargesegment});
  return header;
}

std::int16_t compact(gccause cause) {
  heaprecord& heap = gcdetail::heap();
  if (heap.current == noslot) {
    // No segment yet: nothing to compact, so no compaction is counted or told of; the release
    // count starts again as after one.
    restartreleases();
    return 0;
  }
  std::uint32_t other = heap.heads[emptylist];
  for (std::uint32_t bucket = buckets; other == noslot && bucket-- > 0;) other = heap.heads[bucket];
  if (other != noslot && deadof(heap.slots[other]) > deadof(heap.slots[heap.current])) {
    switchto(heap, other);
  }
  return compactcurrent(heap, cause);
}

void deferredwork() {
  heaprecord& heap = gcdetail::heap();
  givebackdying(heap);
  givebackempty(heap, keptempty);
}

void poisontails(const heaprecord& heap, bool on) {
  for (std::uint32_t slot = 0; slot < heap.fresh; ++slot) {
    const segment& s = heap.slots[slot];
    if (!s.held) continue;
    unsigned char* const base = slotbase(heap, slot);
    if (!on) {
      pf::unpoison(base, segmentslot);
      continue;
    }
    const std::uint16_t used = slot == heap.current ? heap.space.used : s.used;
    pf::poison(base + used, std::size_t{s.capacity} - used);
  }
}

}  // namespace segments
}  // namespace gcdetail
