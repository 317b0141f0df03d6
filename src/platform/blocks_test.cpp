#include "platform/blocks.h"

#include <sys/mman.h>

#include <cstring>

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

}  // namespace
}  // namespace neb::platform
