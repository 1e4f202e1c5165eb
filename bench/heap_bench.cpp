// heap_bench.cpp - the object heap alone: allocation into free room, allocation that has to
// compact, and the release count below and at its limit.
//
// Blocks are made as the string class makes them: a cell from the pool, gcalloc with that cell,
// the result stored in the cell's `object`. A block is killed as the last holder of a string
// kills it: its count set to 0 and its cell given back. Every benchmark builds its arena, runs,
// checks the arena is in the state it was built to be in, then clears it and calls gcshutdown,
// so the next benchmark starts from a fresh heap. A broken state aborts with a message.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmain.h"
#include "gcheap.h"

namespace {

// A limit the release count can never pass: it wraps from 32767 to -32768.
constexpr std::int16_t unpassablelimit = 32767;
// The request of the compaction benchmarks: a line of about 60 characters, a 68-byte block.
constexpr std::uint16_t linerequest = 60;

gchandle* newcell() {
  gchandle* cell = gccellget();
  require(cell != nullptr, "the cell pool has no cell");
  return cell;
}

// Makes a block for `request` bytes at the end of the arena, the string class's way.
unsigned char* makeblock(std::uint16_t request) {
  gchandle* cell = newcell();
  cell->object = gcalloc(request, cell);
  return cell->object;
}

void kill(unsigned char* block) {
  gcsetrefcount(block, 0);
  gccellput(gccellat(gchandleindex(block)));
}

void killfront() { kill(gcstate().base); }

// Kills every live block and compacts until the arena is empty.
void cleararena() {
  const gcspace& space = gcstate();
  for (std::uint32_t at = 0; at < space.used; at += gcsize(space.base + at))
    if (gcislive(space.base + at)) kill(space.base + at);
  while (gccompact() != 0) {
  }
  require(space.used == 0, "the arena is not empty after every block was killed");
}

// gcalloc into free room. The arena is the largest there is; each timed batch fills it with
// blocks of one size (4095 blocks of 16 bytes for a request of 8, 254 of 258 for 250) and is
// then cleared untimed. The cells are taken from the pool untimed too, so a timed call is
// gcalloc and the store of its result.
void gcalloc_free(benchmark::State& state) {
  constexpr std::uint16_t largestarena = 65534;
  const auto request = static_cast<std::uint16_t>(state.range(0));
  const std::uint32_t block = gcsizefor(request);
  const int k = static_cast<int>(largestarena / block);
  gcinit(largestarena, unpassablelimit);
  std::vector<gchandle*> cells(static_cast<std::size_t>(k));
  for (gchandle*& cell : cells) cell = newcell();
  runbatches(
      state, k,
      [&](int i) {
        gchandle* cell = cells[static_cast<std::size_t>(i)];
        cell->object = gcalloc(request, cell);
      },
      [&] {
        require(gcstate().used == static_cast<std::uint32_t>(k) * block,
                "a batch did not fill the arena with its blocks");
        cleararena();
        for (gchandle*& cell : cells) cell = newcell();
      });
  for (gchandle* cell : cells) gccellput(cell);
  gcshutdown();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block));
}

// Builds [dead][N live] in an arena of exactly (N + 1) blocks of linerequest: full, so one more
// block fits only once the dead one is gone. Returns the block size.
std::uint32_t buildfull(int live, std::int16_t release_limit) {
  const std::uint32_t block = gcsizefor(linerequest);
  const auto capacity = static_cast<std::uint16_t>(static_cast<std::uint32_t>(live + 1) * block);
  gcinit(capacity, release_limit);
  for (int i = 0; i <= live; ++i) require(makeblock(linerequest) != nullptr, "no room to build");
  killfront();
  require(gcstate().used == capacity && !gcislive(gcstate().base),
          "the arena was not built as one dead block and N live ones");
  return block;
}

// The end of a benchmark on the [dead][N live] arena: it must still be that arena, full; then it
// is emptied and the heap shut down. Each iteration slid `slid` bytes.
void endfull(benchmark::State& state, std::uint32_t capacity, std::uint32_t slid) {
  require(gcstate().used == capacity && !gcislive(gcstate().base),
          "the arena drifted from one dead block and N live ones");
  cleararena();
  gcshutdown();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(slid));
}

// gcalloc that has to compact, behind one dead block with N live blocks after it. The arena is
// [dead][N live] and full, so each timed call removes the dead block, slides the N live blocks
// down by one block, rewrites their N cells and puts the new block last: [N live][new]. Killing
// the front block makes the state [dead][N live] again, so every iteration does the same work.
// Each iteration also takes a cell for the new block and kills the front one: a header write
// and two O(1) calls of the pool, the few nanoseconds a string's construction and destruction
// add to any allocation. The new block lands right behind the N slid ones only when exactly that
// work was done; every result is folded into one flag, checked with `used` after the loop.
// bytes_per_second counts the bytes slid.
void gcalloc_compact(benchmark::State& state) {
  const auto live = static_cast<int>(state.range(0));
  const std::uint32_t block = buildfull(live, unpassablelimit);
  const std::uint32_t capacity = gcstate().capacity;
  unsigned char* const expected = gcstate().base + static_cast<std::size_t>(live) * block;
  bool drift = false;
  for (auto _ : state) {
    gchandle* cell = gccellget();
    cell->object = gcalloc(linerequest, cell);
    drift |= cell->object != expected;
    killfront();
  }
  require(!drift, "an allocation did not compact exactly one dead block away");
  endfull(state, capacity, static_cast<std::uint32_t>(live) * block);
}

// gcrelease below its limit: the count rises and is compared, nothing compacts.
void gcrelease_below(benchmark::State& state) {
  gcinit(5000, unpassablelimit);
  for (auto _ : state) {
    gcrelease();
    benchmark::ClobberMemory();
  }
  gcshutdown();
  state.SetItemsProcessed(state.iterations());
}

// gcrelease at its limit, which compacts on every call: the limit is 0, and the arena is
// [dead][N live] as in gcalloc_compact, so each release removes the dead block and slides the N
// live ones. The state is restored in the loop: the block the release made room for is
// allocated (into free room, without compacting: gcalloc_free/60 times that alone) and the front
// block killed. Every release must leave N blocks, and every allocation land behind them; both
// are folded into a flag checked after the loop. bytes_per_second counts the bytes slid.
void gcrelease_limit(benchmark::State& state) {
  const auto live = static_cast<int>(state.range(0));
  const std::uint32_t block = buildfull(live, 0);
  const std::uint32_t capacity = gcstate().capacity;
  const std::uint32_t slid = static_cast<std::uint32_t>(live) * block;
  unsigned char* const expected = gcstate().base + slid;
  bool drift = false;
  for (auto _ : state) {
    gcrelease();
    drift |= gcstate().used != slid;
    gchandle* cell = gccellget();
    cell->object = gcalloc(linerequest, cell);
    drift |= cell->object != expected;
    killfront();
  }
  require(!drift, "a release did not compact exactly one dead block away");
  endfull(state, capacity, slid);
}

}  // namespace

BENCHMARK(gcalloc_free)->Arg(8)->Arg(60)->Arg(250)->UseManualTime();
BENCHMARK(gcalloc_compact)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(gcrelease_below);
BENCHMARK(gcrelease_limit)->Arg(1)->Arg(10)->Arg(100);

int main(int argc, char** argv) { return benchmain(argc, argv, nullptr); }
