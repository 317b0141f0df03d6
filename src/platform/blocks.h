// Large blocks of fresh memory, laid out so that the kernel may back them
// with huge pages: a first touch then costs one fault per 2 MiB instead of
// one per 4 KiB page, and giving them back costs one unmap. A pool carves
// many small blocks of one size out of such large blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace neb::platform {

/// Blocks below this size come from the ordinary heap.
inline constexpr size_t kLargeBlockMinimum = size_t{1} << 21;

/// A fresh block of at least `bytes` bytes, aligned to 2 MiB, zeroed by the
/// kernel on first touch; nullptr when the mapping fails (the caller then
/// uses the heap). `reserved` receives the size to give LargeBlockFree.
uint8_t* LargeBlockAllocate(size_t bytes, size_t& reserved);
/// Gives back a block from LargeBlockAllocate.
void LargeBlockFree(uint8_t* block, size_t reserved);

/// Blocks of one size cut from large blocks, taken and given back on any
/// thread. A block given back is taken again before a new one is cut; the
/// large blocks go back only when the pool ends, all at once, which is far
/// cheaper than freeing thousands of heap blocks that other threads'
/// arenas hold.
class BlockPool {
 public:
  /// A pool of blocks of `block_bytes` (0: a pool that never has a block).
  explicit BlockPool(size_t block_bytes);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  /// Unmaps every large block: no block taken may be used after this.
  ~BlockPool();

  size_t BlockBytes() const { return block_bytes_; }
  /// A block of BlockBytes(): fresh memory reads as zeros, a block given
  /// back holds what it held. nullptr when no large block can be mapped.
  uint8_t* Take();
  /// Gives back a block from Take for reuse.
  void Give(uint8_t* block);
  /// True when `p` lies in one of the pool's large blocks.
  bool Holds(const uint8_t* p) const;
  /// Large blocks mapped so far.
  size_t LargeBlocks() const;

 private:
  struct Large {
    uint8_t* Base;
    size_t Reserved;
  };
  const size_t block_bytes_;
  const size_t stride_;  // from one block's start to the next one's
  const size_t blocks_per_large_;
  mutable std::mutex lock_;
  std::vector<Large> large_;
  std::vector<uint8_t*> given_back_;
  uint8_t* next_ = nullptr;  // the uncut rest of the newest large block
  size_t left_ = 0;          // blocks still to cut from it
};

/// An allocator for containers whose buffers are the pool's blocks: a
/// request of exactly BlockBytes() is served by the pool, any other (and
/// any when the pool has none) by the heap. Without a pool it is the heap.
/// It moves with the buffer, so a buffer always goes back where it came
/// from; the pool must outlive every container that uses it.
template <typename T>
struct PoolAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  PoolAllocator() = default;
  explicit PoolAllocator(BlockPool* pool) : Pool(pool) {}
  template <typename U>
  PoolAllocator(const PoolAllocator<U>& other) : Pool(other.Pool) {}

  T* allocate(size_t n) {
    uint8_t* block = Pool && n * sizeof(T) == Pool->BlockBytes() ? Pool->Take() : nullptr;
    return block ? reinterpret_cast<T*>(block) : std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    auto* bytes = reinterpret_cast<uint8_t*>(p);
    if (Pool && n * sizeof(T) == Pool->BlockBytes() && Pool->Holds(bytes))
      Pool->Give(bytes);
    else
      std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const PoolAllocator& a, const PoolAllocator& b) { return a.Pool == b.Pool; }

  BlockPool* Pool = nullptr;
};

/// A block of n plain values that is not cleared when made, so that the
/// threads filling it are the first to touch its pages, each its share:
/// first touches of fresh memory cost more than the filling itself. Large
/// blocks are mapped where huge pages can back them, which makes those
/// first touches cheap as well.
template <typename T>
class Block {
 public:
  Block() = default;
  explicit Block(size_t n) : size_(n) {
    if (n == 0) return;
    if (n * sizeof(T) >= kLargeBlockMinimum)
      data_ = reinterpret_cast<T*>(LargeBlockAllocate(n * sizeof(T), reserved_));
    if (!data_) data_ = new T[n];
  }
  Block(const Block& other) : Block(other.size_) {
    if (size_ > 0) std::memcpy(data_, other.data_, size_ * sizeof(T));
  }
  Block& operator=(const Block& other) {
    Block copy(other);
    swap(copy);
    return *this;
  }
  Block(Block&& other) noexcept { swap(other); }
  Block& operator=(Block&& other) noexcept {
    Block gone(std::move(other));
    swap(gone);
    return *this;
  }
  ~Block() {
    if (reserved_ > 0)
      LargeBlockFree(reinterpret_cast<uint8_t*>(data_), reserved_);
    else
      delete[] data_;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  T& operator[](size_t k) { return data_[k]; }
  const T& operator[](size_t k) const { return data_[k]; }
  void swap(Block& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(reserved_, other.reserved_);
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t reserved_ = 0;  // bytes mapped, or 0 when the block is the heap's
};

}  // namespace neb::platform
