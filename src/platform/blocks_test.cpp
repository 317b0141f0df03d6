#include "platform/blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/syscalls.h"

namespace neb::platform {
namespace {

TEST(BlocksTest, BlockIsAlignedWritableAndAtLeastTheSizeAsked) {
  for (size_t bytes : {size_t{1}, kLargeBlockMinimum - 1, kLargeBlockMinimum, 3 * kLargeBlockMinimum + 5}) {
    size_t reserved = 0;
    uint8_t* block = LargeBlockAllocate(bytes, reserved);
    ASSERT_NE(block, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kLargeBlockMinimum, 0u);
    EXPECT_GE(reserved, bytes);
    std::memset(block, 0xA5, bytes);
    EXPECT_EQ(block[0], 0xA5);
    EXPECT_EQ(block[bytes - 1], 0xA5);
    LargeBlockFree(block, reserved);
  }
}

void* FailingMmap(void*, size_t, int, int, int, off_t) { return MAP_FAILED; }

TEST(BlocksTest, FailedMappingGivesNoBlock) {
  auto real = Sys().mmap;
  Sys().mmap = FailingMmap;
  size_t reserved = 7;
  EXPECT_EQ(LargeBlockAllocate(kLargeBlockMinimum, reserved), nullptr);
  EXPECT_EQ(reserved, 0u);
  Sys().mmap = real;
  EXPECT_EQ(LargeBlockAllocate(0, reserved), nullptr);
}


// Every block taken lies in the pool, apart from every other block taken,
// and keeps the bytes written to it.
void ExpectDisjointAndIntact(const BlockPool& pool, const std::vector<uint8_t*>& blocks) {
  const size_t size = pool.BlockBytes();
  std::vector<uint8_t*> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  for (size_t k = 0; k < sorted.size(); ++k) {
    ASSERT_TRUE(pool.Holds(sorted[k]));
    ASSERT_TRUE(pool.Holds(sorted[k] + size - 1));
    if (k > 0) {
      ASSERT_GE(sorted[k], sorted[k - 1] + size) << "blocks overlap";
    }
  }
  for (size_t k = 0; k < blocks.size(); ++k) {
    const auto mark = static_cast<uint8_t>(k * 7 + 1);
    ASSERT_EQ(blocks[k][0], mark) << k;
    ASSERT_EQ(blocks[k][size - 1], mark) << k;
  }
}

TEST(BlockPoolTest, BlocksAreFreshZerosApartFromEachOtherAcrossLargeBlocks) {
  // A table page's size: a large block holds some hundreds, so 1,200
  // blocks need several.
  BlockPool pool(64800);
  std::vector<uint8_t*> blocks;
  for (int k = 0; k < 1200; ++k) {
    uint8_t* block = pool.Take();
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block[0], 0);
    ASSERT_EQ(block[64799], 0);
    std::memset(block, static_cast<uint8_t>(blocks.size() * 7 + 1), 64800);
    blocks.push_back(block);
  }
  EXPECT_GE(pool.LargeBlocks(), 2u);
  ExpectDisjointAndIntact(pool, blocks);
  uint8_t outside = 0;
  EXPECT_FALSE(pool.Holds(&outside));
}

TEST(BlockPoolTest, ABlockGivenBackIsTakenAgainBeforeANewOneIsCut) {
  BlockPool pool(1000);
  uint8_t* first = pool.Take();
  uint8_t* second = pool.Take();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, first);
  first[0] = 42;
  pool.Give(first);
  uint8_t* again = pool.Take();
  EXPECT_EQ(again, first);
  EXPECT_EQ(again[0], 42);  // handed back as it was: clearing is the taker's
  uint8_t* third = pool.Take();
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  EXPECT_EQ(pool.LargeBlocks(), 1u);
}

TEST(BlockPoolTest, ThreadsTakingAtOnceGetDistinctBlocks) {
  BlockPool pool(4096);
  constexpr int kThreads = 6, kEach = 700;
  std::vector<std::vector<uint8_t*>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        uint8_t* block = pool.Take();
        if (k % 3 == 2) {
          pool.Give(block);  // some go back and are taken again meanwhile
          continue;
        }
        taken[t].push_back(block);
      }
    });
  for (std::thread& t : threads) t.join();
  std::vector<uint8_t*> all;
  for (const auto& blocks : taken) all.insert(all.end(), blocks.begin(), blocks.end());
  for (size_t k = 0; k < all.size(); ++k) std::memset(all[k], static_cast<uint8_t>(k * 7 + 1), 4096);
  ExpectDisjointAndIntact(pool, all);
}

TEST(BlockPoolTest, WithoutMemoryThePoolHasNoBlockAndContainersUseTheHeap) {
  BlockPool pool(5000);
  auto real = Sys().mmap;
  Sys().mmap = FailingMmap;
  EXPECT_EQ(pool.Take(), nullptr);
  std::vector<uint8_t, PoolAllocator<uint8_t>> bytes(5000, 9, PoolAllocator<uint8_t>(&pool));
  Sys().mmap = real;
  EXPECT_FALSE(pool.Holds(bytes.data()));
  EXPECT_EQ(bytes[4999], 9);
  EXPECT_EQ(BlockPool(0).Take(), nullptr);
}

TEST(BlockPoolTest, ContainersOfTheBlockSizeLiveInThePoolAndGiveTheirBlockBack) {
  using Bytes = std::vector<uint8_t, PoolAllocator<uint8_t>>;
  BlockPool pool(3000);
  const PoolAllocator<uint8_t> from_pool(&pool);
  Bytes page(3000, 0, from_pool);
  EXPECT_TRUE(pool.Holds(page.data()));
  Bytes other_size(100, 0, from_pool);
  EXPECT_FALSE(pool.Holds(other_size.data()));
  Bytes heap(3000, 0);  // no pool: the heap's
  EXPECT_FALSE(pool.Holds(heap.data()));
  // A move takes the pool along, so the block goes back to it when freed.
  Bytes moved;
  moved = std::move(page);
  const uint8_t* block = moved.data();
  moved = Bytes();
  Bytes next(3000, 0, from_pool);
  EXPECT_EQ(next.data(), block);
  EXPECT_EQ(next[0], 0);
  EXPECT_EQ(pool.LargeBlocks(), 1u);
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address checker the pool's blocks are fenced like the heap's:
// a page that overran its block, or was used after it went back, would
// otherwise pass unseen into the next.
TEST(BlockPoolDeathTest, TouchingPastABlockOrAfterItWentBackIsCaught) {
  BlockPool pool(1000);
  volatile uint8_t* first = pool.Take();
  ASSERT_NE(pool.Take(), nullptr);  // a neighbour right behind it
  first[999] = 1;
  EXPECT_DEATH(first[1000] = 1, "");
  pool.Give(const_cast<uint8_t*>(first));
  EXPECT_DEATH(first[0] = 1, "");
  EXPECT_EQ(pool.Take(), first);
  first[0] = 2;  // taken again: open once more
}
#endif

}  // namespace
}  // namespace neb::platform
