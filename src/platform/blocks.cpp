// Large blocks: an anonymous private mapping, cut to 2 MiB boundaries so
// that every whole 2 MiB of it can be a huge page, and marked for them.
// The pool cuts its blocks from such mappings of about 32 MiB each.
#include "platform/blocks.h"

#include <sys/mman.h>

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under the address checker a block is fenced off from the next, and a
// block given back may not be touched, as with blocks of the heap.
constexpr size_t kFence = 64;
#define NEB_FENCE_OFF(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define NEB_OPEN_UP(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
constexpr size_t kFence = 0;
#define NEB_FENCE_OFF(p, n) ((void)(p), (void)(n))
#define NEB_OPEN_UP(p, n) ((void)(p), (void)(n))
#endif

#include "platform/syscalls.h"

namespace neb::platform {

namespace {

constexpr size_t kHugePage = size_t{1} << 21;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Few mappings, each a whole number of huge pages with little left over
// behind its last block; untouched pages of the newest one cost nothing.
constexpr size_t kPoolLargeBytes = size_t{32} << 20;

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

// Blocks start 16 bytes apart at least, as the heap's do.
BlockPool::BlockPool(size_t block_bytes)
    : block_bytes_(block_bytes),
      stride_(RoundUp(block_bytes, 16) + kFence),
      blocks_per_large_(block_bytes == 0 ? 0 : std::max<size_t>(1, kPoolLargeBytes / stride_)) {}

BlockPool::~BlockPool() {
  for (const Large& large : large_) {
    NEB_OPEN_UP(large.Base, large.Reserved);
    LargeBlockFree(large.Base, large.Reserved);
  }
}

uint8_t* BlockPool::Take() {
  if (block_bytes_ == 0) return nullptr;
  std::lock_guard<std::mutex> lock(lock_);
  if (!given_back_.empty()) {
    uint8_t* block = given_back_.back();
    given_back_.pop_back();
    NEB_OPEN_UP(block, block_bytes_);
    return block;
  }
  if (left_ == 0) {
    size_t reserved = 0;
    uint8_t* base = LargeBlockAllocate(blocks_per_large_ * stride_, reserved);
    if (!base) return nullptr;
    large_.push_back({base, reserved});
    // Room for every block cut so far, so that giving one back never
    // needs memory.
    given_back_.reserve(large_.size() * blocks_per_large_);
    NEB_FENCE_OFF(base, reserved);
    next_ = base;
    left_ = blocks_per_large_;
  }
  uint8_t* block = next_;
  next_ += stride_;
  left_ -= 1;
  NEB_OPEN_UP(block, block_bytes_);
  return block;
}

void BlockPool::Give(uint8_t* block) {
  std::lock_guard<std::mutex> lock(lock_);
  NEB_FENCE_OFF(block, block_bytes_);
  given_back_.push_back(block);
}

bool BlockPool::Holds(const uint8_t* p) const {
  std::lock_guard<std::mutex> lock(lock_);
  return std::any_of(large_.begin(), large_.end(), [p](const Large& large) {
    return p >= large.Base && p < large.Base + large.Reserved;
  });
}

size_t BlockPool::LargeBlocks() const {
  std::lock_guard<std::mutex> lock(lock_);
  return large_.size();
}

}  // namespace neb::platform
