// cell_test.cpp - the handle-cell pool: addresses and names that never change, the order in
// which given-back cells come out again, and the general-purpose heap's count and budget that
// every cell is part of. The pool is process-wide, so each test gives back what it took and
// assumes nothing about the cells other tests used.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "pfswitch.h"
#include "platform.h"
#include "testing.h"

namespace {

class cellpool : public ::testing::Test {
 protected:
  void TearDown() override {
    pf::heapfailat(0);
    for (gchandle* cell : taken_) gccellput(cell);
  }

  gchandle* take() {
    gchandle* cell = gccellget();
    if (cell != nullptr) taken_.push_back(cell);
    return cell;
  }

  void giveall() {
    for (gchandle* cell : taken_) gccellput(cell);
    taken_.clear();
  }

  std::vector<gchandle*> taken_;
};

// Why: more cells than the chunk table first holds (17 chunks of 1024) all keep their addresses
// and distinct names while the pool grows, and each name finds its cell.
TEST_F(cellpool, CellsKeepAddressesAndNamesAsThePoolGrows) {
  constexpr std::size_t cellcount = 17 * 1024 + 5;
  const std::uint32_t before = gcheldcells();
  std::vector<std::pair<gchandle*, std::uint32_t>> seen;
  for (std::size_t i = 0; i < cellcount; ++i) {
    gchandle* cell = take();
    ASSERT_NE(cell, nullptr) << "cell " << i;
    seen.emplace_back(cell, cell->index);
  }
  EXPECT_EQ(gcheldcells(), before + cellcount);
  std::set<std::uint32_t> names;
  std::set<gchandle*> addresses;
  for (const auto& [cell, index] : seen) {
    names.insert(index);
    addresses.insert(cell);
    ASSERT_EQ(cell->index, index);
    ASSERT_EQ(gccellat(index), cell) << "index " << index;
    ASSERT_TRUE(gccellheld(index)) << "index " << index;
  }
  EXPECT_EQ(names.size(), cellcount);
  EXPECT_EQ(addresses.size(), cellcount);

  giveall();
  EXPECT_EQ(gcheldcells(), before);
  for (const auto& [cell, index] : seen) {
    ASSERT_FALSE(gccellheld(index)) << "index " << index;
    ASSERT_EQ(gccellat(index), cell) << "a given-back cell moved";
  }
}

// Why: cells given back are handed out again before the pool takes new ones, so the pool stays
// as large as the most cells ever in use at once.
TEST_F(cellpool, GivenBackCellsAreReused) {
  std::set<gchandle*> first;
  for (int i = 0; i < 100; ++i) first.insert(take());
  ASSERT_EQ(first.size(), 100u);
  ASSERT_EQ(first.count(nullptr), 0u);
  giveall();
  std::set<gchandle*> second;
  for (int i = 0; i < 100; ++i) second.insert(take());
  EXPECT_EQ(second, first);
  for (gchandle* cell : second) EXPECT_TRUE(gccellheld(cell->index));
}

// Why: the cell given back last is handed out first, however many wait, so the cells in use
// stay the few most recently touched. The counts straddle the stack that holds the cells given
// back most recently in front of the rest.
TEST_F(cellpool, GivenBackCellsComeOutLastInFirstOut) {
  for (const std::size_t n : {1, 63, 64, 65, 129, 300}) {
    SCOPED_TRACE(n);
    std::vector<gchandle*> cells;
    for (std::size_t i = 0; i < n; ++i) cells.push_back(gccellget());
    ASSERT_EQ(std::count(cells.begin(), cells.end(), nullptr), 0);
    // Given back in an order unlike the one they came in: the even places, then the odd ones.
    std::vector<gchandle*> givenback;
    for (std::size_t start : {0, 1})
      for (std::size_t i = start; i < n; i += 2) givenback.push_back(cells[i]);
    for (gchandle* cell : givenback) gccellput(cell);
    std::vector<gchandle*> again;
    for (std::size_t i = 0; i < n; ++i) again.push_back(gccellget());
    EXPECT_TRUE(std::equal(again.begin(), again.end(), givenback.rbegin()));
    for (gchandle* cell : again) gccellput(cell);
  }
}

// Why: an index beyond every chunk names no cell in use, and asking does not reach outside the
// pool.
TEST_F(cellpool, IndexBeyondThePoolIsNotInUse) {
  take();
  EXPECT_FALSE(gccellheld(0xFFFF'FFF0u));
  EXPECT_FALSE(gccellheld(0x7FFF'FFFFu));
}

// Why: the cell pool's storage is the general-purpose heap's too, so when the pool grows the
// free-memory count falls by at least what the new cells take.
TEST_F(cellpool, FreeMemoryCountsTheCellStorage) {
  const std::uint64_t obtained = pf::heapobtained();
  const std::uint32_t before = pf::freemem();
  // More cells than the pool can have spare from earlier tests, so it must grow.
  constexpr std::size_t cellcount = std::size_t{64} * 1024;
  for (std::size_t i = 0; i < cellcount; ++i) ASSERT_NE(take(), nullptr);
  const std::uint64_t grown = pf::heapobtained() - obtained;
  const std::uint32_t after = pf::freemem();
  giveall();
  EXPECT_GT(grown, 0u) << "the pool grew without obtaining anything";
  EXPECT_GE(before - after, grown);
  EXPECT_GE(before - after, sizeof(gchandle)) << "new cells cost nothing";
}

// Why: taking a cell is one request of the general-purpose heap, so the heap's switch refuses a
// cell as it refuses any other request, and a refused take leaves the pool as it was.
TEST_F(cellpool, TakingACellIsOneRequestOfTheHeap) {
  for (std::uint64_t n : {1u, 2u, 5u}) {
    SCOPED_TRACE(n);
    const std::uint64_t requests = pf::heaprequests();
    const std::uint32_t held = gcheldcells();
    pf::heapfailat(n);
    for (std::uint64_t i = 1; i <= 6; ++i) {
      const gchandle* cell = take();
      EXPECT_EQ(cell == nullptr, i == n) << "take " << i;
    }
    EXPECT_EQ(pf::heaprequests(), requests + 6);
    EXPECT_EQ(gcheldcells(), held + 5);
    giveall();
  }
}

}  // namespace
