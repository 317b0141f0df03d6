// The index's sort: the system's quicksort, exchange for exchange, made
// to run on the ranks of the keys so that it stays fast on every order,
// split over the run's threads where that leaves the same result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/blocks.h"
#include "platform/pool.h"

namespace neb {

// ---- the sort ------------------------------------------------------------

/// a < b as unsigned bytes over len bytes.
bool KeyLess(const uint8_t* a, const uint8_t* b, size_t len);

/// The entries a sort works on: Count entries of EntrySize bytes, each
/// starting with a key of KeyLength bytes.
struct EntryArea {
  platform::Block<uint8_t>& Entries;
  size_t Count;
  size_t EntrySize;
  size_t KeyLength;
  /// Working memory for the sort, made ahead where it could be brought in
  /// on several threads at once (SortScratchBytes of it), or null; a sort
  /// of the whole area takes it.
  platform::Block<uint8_t>* Scratch = nullptr;
  /// Where a sort of the whole area leaves what it found of equal keys, or
  /// null: one byte an entry, 1 where the key of entry k, sorted, equals
  /// that of entry k + 1, else 0.
  platform::Block<uint8_t>* EqualNext = nullptr;
};

/// Bytes of working memory a sort of `count` entries of `entry_size`
/// bytes takes.
size_t SortScratchBytes(size_t count, size_t entry_size);
/// About the bytes of fresh memory a sort of `count` entries takes while
/// it runs, its scratch included.
size_t SortWorkingBytes(size_t count);

/// Scan steps the plain procedure may take before its tree search takes
/// over: about twice what a shuffled order needs.
int64_t ScanBudget(int64_t n);

/// Sorts entries lo..hi of the area by key, leaving them in the order the
/// system's quicksort leaves them; switches to the tree search after
/// `budget` plain scan steps (at once when budget <= 0), which never
/// changes the result. `threads` lets parts run at once on the pool.
void SortEntryArea(platform::Pool& pool, const EntryArea& area, int64_t lo, int64_t hi, int64_t budget,
                   bool threads);

}  // namespace neb
