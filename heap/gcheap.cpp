// gcheap.cpp - allocation at the end of the arena, release counting and sliding compaction, and
// a thread's heap from its first arena to the thread's end. The heap of segments' own paths are
// in gcsegments.cpp.
#include "gcheap.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "gcsegments.h"
#include "gcswitch.h"
#include "platform.h"

constinit thread_local gcdetail::heaprecord gcdetail::record;

void gcdetail::restartreleases() {
  gcdetail::heaprecord& heap = gcdetail::heap();
  const int limit = heap.space.release_limit;
  const std::uint64_t left = limit >= INT16_MAX ? ~std::uint64_t{0}
                             : limit < 1        ? 1
                                                : static_cast<std::uint64_t>(limit) + 1;
  (heap.deferred ? heap.releaseskept : heap.releasesleft) = left;
}

void gcdetail::notify(gcevent event) {
  gcdetail::heaprecord& heap = gcdetail::heap();
  if (heap.observer == nullptr) return;
  event.live = gcdetail::livebytes(heap);
  heap.observer(event, heap.context);
}

namespace {

using gcdetail::notify;
using gcdetail::restartreleases;

// The offset of the first block at or after `offset` whose liveness is not `live`, or `used`.
// Counts the blocks passed over in `passed`. The walk steps a block address rather than an
// offset, so that each step waits on one load and one addition.
std::uint32_t skip(std::uint32_t offset, bool live, std::int16_t& passed) {
  gcdetail::heaprecord& heap = gcdetail::heap();
  gcspace& space = heap.space;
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
  gcdetail::heaprecord& heap = gcdetail::heap();
  gcspace& space = heap.space;
  std::uint64_t rewritten = 0;
  for (; offset < space.used; offset += gcsize(space.base + offset)) {
    unsigned char* block = space.base + offset;
    if (gcislive(block)) {
      gccellat(gchandleindex(block))->object = block;
      ++rewritten;
    }
  }
  return rewritten;
}

// Makes the free tail [used, capacity) untouchable for AddressSanitizer, as debug mode keeps it
// (see gcsetdebug); the bytes before it are left as they are.
void poisontail() {
  const gcspace& space = gcdetail::heap().space;
  if (space.base != nullptr) pf::poison(space.base + space.used, space.capacity - space.used);
}

// Three steps: find the first dead run, slide the tail down over it, rewrite the cells of the
// blocks that moved. Blocks before the run have not moved and their cells are already right.
std::int16_t compact(gccause cause) {
  gcdetail::heaprecord& heap = gcdetail::heap();
  gcspace& space = heap.space;
  const std::uint16_t before = space.used;
  if (before > heap.stats.peak) heap.stats.peak = before;
  ++heap.stats.compactions[static_cast<int>(cause)];
  notify({gcevent::compacting, cause, 0, before, before, 0, 0, 0});

  std::int16_t live = 0;
  std::int16_t dead = 0;
  const std::uint32_t start = skip(0, true, live);
  const std::uint32_t end = skip(start, false, dead);
  if (start < space.used) {
    const std::uint32_t tail = space.used - end;
    if (tail != 0) std::memmove(space.base + start, space.base + end, tail);
    space.used = static_cast<std::uint16_t>(space.used - (end - start));
    if (heap.debug) {
      std::memset(space.base + space.used, gcdebugfill, end - start);
      poisontail();
    }
    heap.stats.moved += tail;
    heap.stats.cells += rewritecells(start);
  }
  restartreleases();
  heap.stats.dead += static_cast<std::uint64_t>(dead);
  notify({gcevent::compacted, cause, 0, before, space.used, dead, 0, 0});
  return dead;
}

void resetstats() {
  gcdetail::heaprecord& heap = gcdetail::heap();
  const std::uint64_t live = gcdetail::livebytes(heap);
  heap.stats = gcdetail::counts{};
  heap.stats.callmark = gcalloccalls();
  heap.stats.peak = gcdetail::usedbytes(heap);
  heap.stats.peaklive = live;
  heap.livesleft = 0;
}

// An empty arena: no byte is live.
void forgetlive() {
  gcdetail::heaprecord& heap = gcdetail::heap();
  heap.stats.peaklive = 0;
  heap.livesleft = 0;
}

void setslow() {
  gcdetail::heaprecord& heap = gcdetail::heap();
  heap.fastlimit = heap.debug || heap.observer != nullptr ? 0 : heap.space.capacity;
}

// Gives the arena, if there is one, back to the general-purpose heap, every byte of it
// accessible again as the heap received it; or everything a heap of segments holds. The fields
// of the heap of segments are 0 afterwards, as the one-arena heap keeps them.
void givebackarena() {
  gcdetail::heaprecord& heap = gcdetail::heap();
  if (heap.nslots != 0) {
    gcdetail::segments::giveback(heap);
    return;
  }
  const gcspace& space = heap.space;
  if (space.base == nullptr) return;
  pf::unpoison(space.base, space.capacity);
  pf::free(space.base, space.capacity);
}

}  // namespace

std::int16_t gcdetail::releasecount(const heaprecord& heap) {
  const std::uint64_t left = heap.deferred ? heap.releaseskept : heap.releasesleft;
  const int limit = heap.space.release_limit;
  // The countdown of the limit 32767 starts from 2^64 - 1, and the 16-bit count wraps with it.
  if (limit == INT16_MAX) return static_cast<std::int16_t>(static_cast<std::uint16_t>(~left));
  const int ceiling = limit > 0 ? limit : 0;
  return static_cast<std::int16_t>(ceiling + 1 - static_cast<std::int64_t>(left));
}

const gcspace& gcstate() {
  gcdetail::heaprecord& heap = gcdetail::heap();
  heap.space.release_count = gcdetail::releasecount(heap);
  return heap.space;
}

namespace {

// What every new heap starts with, once its arena or range is set up: the release count, the
// statistics and the live bytes from 0, and the thread's end registered.
void start() {
  gcdetail::heaprecord& heap = gcdetail::heap();
  heap.deferred = false;
  restartreleases();
  setslow();
  forgetlive();
  resetstats();
  if (heap.debug) poisontail();
  gcdetail::keepuntilthreadend();
}

// Starts the calling thread's heap on the arena at `base`, `capacity` bytes obtained for it,
// once any old arena is given back.
void setup(unsigned char* base, std::uint16_t capacity, std::int16_t release_limit) {
  gcdetail::heaprecord& heap = gcdetail::heap();
  gcspace& space = heap.space;
  space.base = base;
  space.capacity = capacity;
  space.used = 0;
  space.release_limit = release_limit;
  heap.rangebase = base;
  heap.span = capacity;
  start();
}

// A new arena of `capacity` bytes, or a heap of segments for more, on a thread whose cells are
// all given back; false, with the heap as it was, when it cannot be had. The old heap is given
// back only once the new one is had, so that an out-of-heap error whose handler throws leaves
// the heap as it was.
bool renew(std::uint64_t capacity, std::int16_t release_limit) {
  if (capacity <= gcdetail::onearenalimit) {
    auto* base = static_cast<unsigned char*>(pf::alloc(capacity));
    if (base == nullptr) return false;
    givebackarena();
    setup(base, static_cast<std::uint16_t>(capacity), release_limit);
    return true;
  }
  gcdetail::heaprecord old = gcdetail::heap();
  if (!gcdetail::segments::setup(capacity, release_limit)) return false;
  // The record now holds the new range; the old heap is given back through its copy.
  if (old.nslots != 0) {
    gcdetail::segments::giveback(old);
  } else if (old.space.base != nullptr) {
    pf::unpoison(old.space.base, old.space.capacity);
    pf::free(old.space.base, old.space.capacity);
  }
  start();
  return true;
}

// The heap gcsetthreaddefault sets: the capacity in the high bits, the release limit in the
// low 16; 0 for none. Written by any thread and read only by a thread that has no arena, so no
// string operation's path reads it.
std::atomic<std::uint64_t> threaddefault{0};

// Gives the calling thread, which has no arena, the default heap if one is set; false when none
// is set or its arena cannot be had. Called by gcalloc, whose call is already counted: it
// is the new heap's first, so the statistics start one call back.
bool adoptdefault() {
  const std::uint64_t packed = threaddefault.load(std::memory_order_acquire);
  const std::uint64_t capacity = packed >> 16;
  if (capacity == 0) return false;
  if (!renew(capacity, static_cast<std::int16_t>(packed & 0xFFFF))) return false;
  --gcdetail::heap().stats.callmark;
  return true;
}

// Whether the calling thread has a heap: an arena or a range.
bool hasheap(const gcdetail::heaprecord& heap) {
  return heap.space.base != nullptr || heap.nslots != 0;
}

// A cell handed out belongs to a string whose block lies in the heap there is (or is about to:
// a cell is taken before its block is made); a new heap would leave that string reading freed
// memory.
void refuseifalive() {
  if (hasheap(gcdetail::heap()) && gcheldcells() > 0)
    pf::fatal("Error:  gcinit called again while strings are alive", "\n");
}

}  // namespace

void gcinit(std::uint16_t capacity, std::int16_t release_limit) {
  refuseifalive();
  if (!renew(capacity, release_limit)) pf::fatal("Error:  Out of heap space", "\n");
}

void gcdetail::initsegments(std::uint64_t capacity, std::int16_t release_limit) {
  refuseifalive();
  if (!renew(capacity, release_limit)) {
    char message[96];
    std::snprintf(message, sizeof message, "Error:  Out of heap space for a heap of %llu bytes",
                  static_cast<unsigned long long>(capacity));
    pf::fatal(message, "\n");
  }
}

void gcsetthreaddefault(std::uint16_t capacity, std::int16_t release_limit) {
  gcdetail::setthreaddefault(capacity, release_limit);
}

void gcdetail::setthreaddefault(std::uint64_t capacity, std::int16_t release_limit) {
  const std::uint64_t packed =
      capacity == 0 ? 0 : capacity << 16 | static_cast<std::uint16_t>(release_limit);
  threaddefault.store(packed, std::memory_order_release);
}

void gcdetail::initoutofrange(const char* function, initargument which, const char* value) {
  char message[160];
  if (which == initargument::capacity) {
    std::snprintf(message, sizeof message, "Error:  %s capacity %s is out of range (0 to %llu)",
                  function, value, static_cast<unsigned long long>(maxcapacity));
  } else {
    std::snprintf(message, sizeof message,
                  "Error:  %s release limit %s does not fit 16 bits (-32768 to 32767)", function,
                  value);
  }
  pf::fatal(message, "\n");
}

namespace {

// allocslow in the one arena, or with no heap at all, once a default heap has been asked for.
unsigned char* arenaalloc(std::uint16_t request, std::uint32_t handle) {
  gcdetail::heaprecord& heap = gcdetail::heap();
  gcspace& space = heap.space;
  const std::uint32_t size = gcsizefor(request);
  if (heap.debug) {
    while (compact(gccause::allocation) != 0) {
    }
  }
  while (space.used + size > space.capacity) {
    if (compact(gccause::allocation) == 0) return gcdetail::refuse(size);
  }
  const std::uint16_t before = space.used;
  // Only the new block's bytes leave the poisoned tail, before its header is written.
  if (heap.debug) pf::unpoison(space.base + before, size);
  unsigned char* block = place(heap, static_cast<std::uint32_t>(size), handle);
  if (heap.debug) std::memset(gctext(block), gcnewfill, size - gcheadersize);
  notify({gcevent::allocated, gccause::allocation, size, before, space.used, 0, 0, 0});
  return block;
}

}  // namespace

unsigned char* gcdetail::allocslow(std::uint32_t request, std::uint32_t handle) {
  gcdetail::heaprecord& heap = gcdetail::heap();
  if (!hasheap(heap)) [[unlikely]]
    (void)adoptdefault();
  if (heap.nslots != 0) return segments::alloc(request, handle);
  return arenaalloc(static_cast<std::uint16_t>(request), handle);
}

unsigned char* gcdetail::allocwide(std::size_t request, std::uint32_t handle) {
  gcdetail::heaprecord& heap = gcdetail::heap();
  // In the one-arena heap, the request the arena is asked for, as gcmake says.
  const auto clamped = static_cast<std::uint16_t>(request < 0xFFFF ? request : 0xFFFF);
  if (heap.nslots == 0 && heap.space.base != nullptr) return gcalloc(clamped, gccellat(handle));
  if (--heap.allocsleft == 0) [[unlikely]]
    return heap.nslots != 0 ? segments::refuselarge(request) : refuse(gcsizefor(clamped));
  // A thread with no heap asks for the default one once, as any allocation does; when it gets
  // one arena, or none, the request fails as it would there.
  if (!hasheap(heap)) (void)adoptdefault();
  if (heap.nslots != 0) return segments::large(request, handle);
  return arenaalloc(clamped, handle);
}

unsigned char* gcdetail::refuse(std::uint64_t size) {
  gcdetail::heaprecord& heap = gcdetail::heap();
  gcspace& space = heap.space;
  ++heap.stats.failed;
  const bool nosegment = heap.nslots == 0 || heap.current == gcdetail::noslot;
  notify({gcevent::refused, gccause::allocation, size, space.used, space.used, 0, 0,
          nosegment ? 0 : heap.current});
  return nullptr;
}

void gcdetail::releaseslow() {
  gcdetail::heaprecord& heap = gcdetail::heap();
  if (heap.deferred) {
    heap.deferred = false;
    heap.releasesleft = heap.releaseskept - 1;
    segments::deferredwork();
    if (heap.releasesleft != 0) return;
  }
  if (heap.nslots != 0) {
    (void)segments::compact(gccause::release_limit);
  } else {
    compact(gccause::release_limit);
  }
}

std::int16_t gccompact() {
  if (gcdetail::heap().nslots != 0) return gcdetail::segments::compact(gccause::call);
  return compact(gccause::call);
}

void gcshutdown() {
  gcdetail::heaprecord& heap = gcdetail::heap();
  givebackarena();
  heap.space = gcspace{};
  heap.rangebase = nullptr;
  heap.span = 0;
  heap.deferred = false;
  restartreleases();
  gcobserve(nullptr, nullptr);
  forgetlive();
  resetstats();
}

void gcsetdebug(bool on) {
  gcdetail::heaprecord& heap = gcdetail::heap();
  heap.debug = on;
  gcdetail::cellpool& pool = heap.cells;
  pool.poison = on ? pf::noaccess() : nullptr;
  pool.putlimit = on ? 0 : gcdetail::stackcells;
  setslow();
  if (heap.nslots != 0) {
    gcdetail::segments::poisontails(heap, on);
  } else if (on) {
    poisontail();
  } else if (heap.space.base != nullptr) {
    pf::unpoison(heap.space.base, heap.space.capacity);
  }
}

void gcsetsegmentcapacity(std::uint16_t bytes) {
  gcdetail::heap().nextsegcap = bytes == 0 ? 0 : std::max<std::uint16_t>(bytes, 16);
}

void gcallocfailat(std::uint64_t n) {
  gcdetail::heaprecord& heap = gcdetail::heap();
  const std::uint64_t calls = gcalloccalls();
  heap.allocsleft = n == 0 ? ~std::uint64_t{0} : n;
  heap.allocmark = calls + heap.allocsleft;
}

std::uint64_t gcalloccalls() {
  const gcdetail::heaprecord& heap = gcdetail::heap();
  return heap.allocmark - heap.allocsleft;
}

gcstats gcstatistics() {
  gcdetail::heaprecord& heap = gcdetail::heap();
  gcstats s{};
  s.failed_allocs = heap.stats.failed;
  s.blocks_made = gcalloccalls() - heap.stats.callmark - heap.stats.failed;
  s.alloc_compactions = heap.stats.compactions[static_cast<int>(gccause::allocation)];
  s.release_compactions = heap.stats.compactions[static_cast<int>(gccause::release_limit)];
  s.call_compactions = heap.stats.compactions[static_cast<int>(gccause::call)];
  s.dead_removed = heap.stats.dead;
  s.bytes_moved = heap.stats.moved;
  s.cells_rewritten = heap.stats.cells;
  const std::uint64_t inuse = gcdetail::usedbytes(heap);
  s.peak_used = inuse > heap.stats.peak ? inuse : heap.stats.peak;
  s.peak_live = heap.stats.peaklive;
  return s;
}

std::uint64_t gclivebytes() { return gcdetail::livebytes(gcdetail::heap()); }

gcheapusage gcusage() {
  const gcdetail::heaprecord& heap = gcdetail::heap();
  gcheapusage u{};
  u.used = gcdetail::usedbytes(heap);
  u.live = gcdetail::livebytes(heap);
  if (heap.nslots == 0) {
    u.capacity = heap.space.capacity;
    u.obtained = heap.space.base == nullptr ? 0 : heap.space.capacity;
    u.segments = heap.space.base == nullptr ? 0 : 1;
    u.slots = u.segments;
    return u;
  }
  u.capacity = heap.capacity;
  u.obtained = heap.obtained;
  u.slots = heap.nslots;
  u.segments = heap.fresh - heap.listed[gcdetail::givenlist];
  u.large = heap.nlarge;
  // What is held beside the segments is the large blocks, live and dying.
  u.large_bytes = heap.obtained - std::uint64_t{u.segments} * heap.segcap;
  return u;
}

void gcresetstatistics() { resetstats(); }

void gcobserve(gcobserver observer, void* context) {
  gcdetail::heaprecord& heap = gcdetail::heap();
  heap.observer = observer;
  heap.context = context;
  setslow();
}

// ---------------------------------------------------------------------------------------------
// A thread's end.

namespace {

// The heaps of threads that ended while some of their cells were held, kept for the strings
// that hold them and reachable from here, so that neither the arena nor a cell is ever freed
// under one. Only a thread's end adds to it; nothing takes from it.
struct keptheap {
  gcdetail::heaprecord record;
  keptheap* next;
};
std::mutex keptlock;
keptheap* kept = nullptr;

// Tells standard error that a thread's heap outlives it, in one write.
void notekept(std::uint32_t held) {
  char note[160];
  std::snprintf(note, sizeof note,
                "Note:  a thread ended while strings of its heap were alive (%u block%s held); "
                "its arena and cells are kept for them\n",
                static_cast<unsigned>(held), held == 1 ? "" : "s");
  pf::note(note);
}

// What the calling thread's heap comes to at the thread's end.
void endthread() {
  gcdetail::heaprecord& heap = gcdetail::heap();
  const std::uint32_t held = gcheldcells();
  if (held == 0) {
    givebackarena();
    gcdetail::givebackcells();
    heap = gcdetail::heaprecord{};
    return;
  }
  if (heap.debug) notekept(held);
  // The record itself ends with the thread: what it points to is kept through a copy.
  auto* k = static_cast<keptheap*>(std::malloc(sizeof(keptheap)));
  if (k == nullptr) return;  // the blocks stay where they are, only unreachable from here
  k->record = heap;
  const std::lock_guard<std::mutex> lock(keptlock);
  k->next = kept;
  kept = k;
}

}  // namespace

// A thread's end runs endthread (platform.h says when: never for the main thread, whose heap
// lasts until the process ends and the system takes everything back, so that exit handlers
// may still read it, as the trace library's does). Registering twice is harmless.
void gcdetail::keepuntilthreadend() {
  if (!pf::mainthread()) (void)pf::atthreadend(endthread);
}
