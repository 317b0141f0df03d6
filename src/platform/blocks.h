// Large blocks of fresh memory for the index's working areas, laid out so
// that the kernel may back them with huge pages: a first touch then costs
// one fault per 2 MiB instead of one per 4 KiB page.
#pragma once

#include <cstddef>
#include <cstdint>

namespace neb::platform {

/// Blocks below this size come from the ordinary heap.
inline constexpr size_t kLargeBlockMinimum = size_t{1} << 21;

/// A fresh block of at least `bytes` bytes, aligned to 2 MiB, zeroed by the
/// kernel on first touch; nullptr when the mapping fails (the caller then
/// uses the heap). `reserved` receives the size to give LargeBlockFree.
uint8_t* LargeBlockAllocate(size_t bytes, size_t& reserved);
/// Gives back a block from LargeBlockAllocate.
void LargeBlockFree(uint8_t* block, size_t reserved);

}  // namespace neb::platform
