// Large blocks: an anonymous private mapping, cut to 2 MiB boundaries so
// that every whole 2 MiB of it can be a huge page, and marked for them.
#include "platform/blocks.h"

#include <sys/mman.h>

#include "platform/syscalls.h"

namespace neb::platform {

namespace {

constexpr size_t kHugePage = size_t{1} << 21;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

uint8_t* LargeBlockAllocate(size_t bytes, size_t& reserved) {
  reserved = 0;
  if (bytes == 0 || bytes > (size_t{1} << 40)) return nullptr;
  const size_t size = RoundUp(bytes, kHugePage);
  // Room to slide the start to a 2 MiB boundary; the slack is given back.
  const size_t mapped = size + kHugePage;
  void* map = Sys().mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED || map == nullptr) return nullptr;
  auto* base = static_cast<uint8_t*>(map);
  const auto address = reinterpret_cast<uintptr_t>(base);
  auto* start = reinterpret_cast<uint8_t*>(RoundUp(address, kHugePage));
  const size_t before = static_cast<size_t>(start - base);
  const size_t after = mapped - before - size;
  if (before > 0) Sys().munmap(base, before);
  if (after > 0) Sys().munmap(start + size, after);
  // Only a hint: without huge pages the block works all the same.
  madvise(start, size, MADV_HUGEPAGE);
  reserved = size;
  return start;
}

void LargeBlockFree(uint8_t* block, size_t reserved) {
  if (block && reserved > 0) Sys().munmap(block, reserved);
}

}  // namespace neb::platform
