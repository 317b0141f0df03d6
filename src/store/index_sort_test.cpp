#include "store/index_sort.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/cores.h"

namespace neb {
namespace {

using platform::Block;

/// The procedure as written, on the keys themselves: the order it leaves
/// the record numbers in.
void Procedure(const std::vector<std::string>& keys, std::vector<uint32_t>& order, int64_t lo,
               int64_t hi) {
  auto key = [&](int64_t k) -> const std::string& { return keys[order[static_cast<size_t>(k)]]; };
  // A copy, so the pivot stays the same key when a swap moves its record number out of the middle.
  const std::string pivot = key((lo + hi) / 2);
  int64_t i = lo;
  int64_t j = hi;
  while (i < j) {
    while (key(i) < pivot) ++i;
    while (pivot < key(j)) --j;
    // Equal keys stop both scans and are exchanged too, which is why their order changes: three
    // equal keys 0, 1, 2 become 2, 1, 0 here and end as 1, 0, 2.
    if (i < j) std::swap(order[static_cast<size_t>(i)], order[static_cast<size_t>(j)]);
    if (i <= j) {
      ++i;
      --j;
    }
  }
  // The loop can end with i == j, and then both parts hold that entry, so the left must be
  // finished first. With 2, 1, 0 from three equal keys, left then right gives 1, 0, 2, but right
  // then left would give 0, 2, 1.
  if (lo < j) Procedure(keys, order, lo, j);
  if (i < hi) Procedure(keys, order, i, hi);
}

/// Keys of one length, each followed by its record number.
Block<uint8_t> AreaOf(const std::vector<std::string>& keys, size_t length) {
  Block<uint8_t> area(keys.size() * (length + 4));
  for (size_t k = 0; k < keys.size(); ++k) {
    uint8_t* e = area.data() + k * (length + 4);
    std::memcpy(e, keys[k].data(), length);
    const auto n = static_cast<uint32_t>(k);
    std::memcpy(e + length, &n, 4);
  }
  return area;
}

// Copies each number out by bytes, since an entry of, say, 5 bytes leaves it unaligned.
std::vector<uint32_t> RecNos(const Block<uint8_t>& area, size_t count, size_t length) {
  std::vector<uint32_t> order(count);
  for (size_t k = 0; k < count; ++k) std::memcpy(&order[k], area.data() + k * (length + 4) + length, 4);
  return order;
}

/// Keys of four bytes, 'K' and the value's low three bytes, so that byte
/// order is value order.
std::vector<std::string> FourByteKeys(const std::vector<unsigned>& values) {
  std::vector<std::string> keys;
  for (unsigned k : values)
    keys.push_back(std::string(1, 'K') + static_cast<char>(k >> 16) + static_cast<char>(k >> 8) +
                   static_cast<char>(k));
  return keys;
}

/// The record numbers in the order the procedure leaves them.
std::vector<uint32_t> ProcedureOrder(const std::vector<std::string>& keys) {
  std::vector<uint32_t> order(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) order[k] = static_cast<uint32_t>(k);
  if (!keys.empty()) Procedure(keys, order, 0, static_cast<int64_t>(keys.size()) - 1);
  return order;
}

class IndexSortTest : public ::testing::Test {
 protected:
  // A grain of a few entries sends even small sorts down every threaded path.
  void SetUp() override { pool_.SetGrain(3); }
  platform::Pool pool_{platform::CoreCount()};
};

TEST_F(IndexSortTest, LeavesTheProceduresOrderOnEveryPath) {
  std::mt19937 random(41);
  // Short keys, keys longer than the sort carries per item, few and many
  // distinct values; the tree from the start, after a few steps, or never.
  for (int round = 0; round < 120; ++round) {
    const size_t count = 2 + random() % 200;
    // Gives 60, or one of 2, 3, 5, 6, 8 and 9; two bytes already hold the largest value, 4999, so
    // no length cuts a value short.
    const size_t length = round % 3 == 0 ? 60 : 1 + round % 9;
    const unsigned values = 1 + random() % (round % 2 ? 6 : 5000);
    std::vector<std::string> keys;
    for (size_t n = 0; n < count; ++n) {
      std::string key(length, 'K');
      const unsigned v = static_cast<unsigned>(random() % values);
      for (size_t b = 0; b < std::min<size_t>(length, 3); ++b)
        key[length - 1 - b] = static_cast<char>(v >> (8 * b));
      keys.push_back(key);
    }
    std::vector<uint32_t> want(count);
    for (size_t k = 0; k < count; ++k) want[k] = static_cast<uint32_t>(k);
    Procedure(keys, want, 0, static_cast<int64_t>(count) - 1);
    const int64_t budgets[] = {0, 1 + static_cast<int64_t>(random() % 200),
                               ScanBudget(static_cast<int64_t>(count))};
    for (int64_t budget : budgets) {
      // The sort works in place, so each budget needs a fresh area.
      Block<uint8_t> entries = AreaOf(keys, length);
      SortEntryArea(pool_, EntryArea{entries, count, length + 4, length}, 0,
                    static_cast<int64_t>(count) - 1, budget, round % 4 != 1);
      ASSERT_EQ(RecNos(entries, count, length), want)
          << "round " << round << ", budget " << budget << ", " << count << " keys";
    }
  }
}

TEST_F(IndexSortTest, LongRangesScannedByBlocksLeaveTheProceduresOrder) {
  // Ranges of many blocks, in the orders where the scans of the two ends
  // meet far from the middle or run out on one side first.
  std::mt19937 random(7);
  for (int round = 0; round < 60; ++round) {
    const size_t count = 300 + random() % 3000;
    const unsigned values = std::vector<unsigned>{1, 2, 3, 40, 100000}[round % 5];
    std::vector<unsigned> v(count);
    for (auto& k : v) k = static_cast<unsigned>(random() % values);
    switch (round / 5 % 4) {
      case 1: std::sort(v.begin(), v.end()); break;
      case 2: std::sort(v.rbegin(), v.rend()); break;
      case 3:
        for (size_t k = 0; k < count; ++k) v[k] = static_cast<unsigned>(k < count / 2 ? k : count - k);
        break;
      default: break;
    }
    const std::vector<std::string> keys = FourByteKeys(v);
    const std::vector<uint32_t> want = ProcedureOrder(keys);
    Block<uint8_t> entries = AreaOf(keys, 4);
    SortEntryArea(pool_, EntryArea{entries, count, 8, 4}, 0, static_cast<int64_t>(count) - 1,
                  ScanBudget(static_cast<int64_t>(count)) * 1000, round % 2 == 0);
    ASSERT_EQ(RecNos(entries, count, 4), want) << "round " << round << ", " << count << " keys";
  }
}

TEST_F(IndexSortTest, BucketsLargeEnoughForRadixPassesLeaveTheProceduresOrder) {
  // Thousands of keys in one bucket and in many: radix passes down to
  // groups of one, groups sorted by comparisons, and groups whose carried
  // bytes are all equal and whose tails (past them) decide or are equal too.
  std::mt19937 random(5);
  for (int round = 0; round < 12; ++round) {
    pool_.SetGrain(round % 2 == 0 ? size_t{1} << 20 : 3);
    const size_t count = 3000 + random() % 2000;
    const size_t length = round % 4 < 2 ? 6 : 60;
    const unsigned values = std::vector<unsigned>{3, 400, 1000000}[round / 4];
    std::vector<std::string> keys;
    for (size_t n = 0; n < count; ++n) {
      const unsigned v = static_cast<unsigned>(random() % values);
      std::string key(length, 'K');
      // Bytes that differ at the front, in the middle and, for long keys,
      // past the bytes the sort carries.
      key[1] = static_cast<char>(v % 7);
      key[length / 2] = static_cast<char>(v >> 8);
      key[length - 1] = static_cast<char>(v);
      keys.push_back(key);
    }
    std::vector<uint32_t> want(count);
    for (size_t k = 0; k < count; ++k) want[k] = static_cast<uint32_t>(k);
    Procedure(keys, want, 0, static_cast<int64_t>(count) - 1);
    Block<uint8_t> entries = AreaOf(keys, length);
    SortEntryArea(pool_, EntryArea{entries, count, length + 4, length}, 0,
                  static_cast<int64_t>(count) - 1, ScanBudget(static_cast<int64_t>(count)), true);
    ASSERT_EQ(RecNos(entries, count, length), want) << "round " << round << ", " << count << " keys";
  }
}

TEST_F(IndexSortTest, KeysThatPartAtAnyByteLeaveTheProceduresOrder) {
  // Keys that share a prefix of any length and then part on the extreme
  // byte values: radix passes at every byte of every carried word, groups
  // whose bytes span 0x00 to 0xFF, and groups that share whole words
  // before they part.
  std::mt19937 random(23);
  const char extremes[] = {'\x00', '\x01', '\x7F', '\x80', '\xFE', '\xFF'};
  for (int round = 0; round < 8; ++round) {
    pool_.SetGrain(round % 2 == 0 ? size_t{1} << 20 : 3);
    const size_t count = 2000 + random() % 2000;
    const size_t length = round < 4 ? 48 : 57;
    std::vector<std::string> keys;
    for (size_t n = 0; n < count; ++n) {
      std::string key(length, 'Q');
      const size_t from = random() % length;
      for (size_t b = from; b < length; ++b) key[b] = extremes[random() % (round % 4 < 2 ? 2 : 6)];
      keys.push_back(key);
    }
    const std::vector<uint32_t> want = ProcedureOrder(keys);
    Block<uint8_t> entries = AreaOf(keys, length);
    SortEntryArea(pool_, EntryArea{entries, count, length + 4, length}, 0,
                  static_cast<int64_t>(count) - 1, ScanBudget(static_cast<int64_t>(count)), true);
    ASSERT_EQ(RecNos(entries, count, length), want) << "round " << round << ", " << count << " keys";
  }
}

/// Values in the orders that are hard on the procedure: two sorted halves
/// joined, rising then falling, a table appended to itself, sorted and
/// falling, and shuffled; drawn from `values` values, so that equal keys
/// are few or many.
std::vector<unsigned> HardOrder(int order, size_t count, unsigned values, std::mt19937& random) {
  std::vector<unsigned> v(count);
  for (auto& k : v) k = static_cast<unsigned>(random() % values);
  const auto half = static_cast<std::ptrdiff_t>(count / 2);
  switch (order) {
    case 0:
      std::sort(v.begin(), v.begin() + half);
      std::sort(v.begin() + half, v.end());
      break;
    case 1:
      std::sort(v.begin(), v.begin() + half);
      std::sort(v.begin() + half, v.end(), std::greater<>());
      break;
    case 2: std::copy(v.begin(), v.begin() + half, v.end() - half); break;
    case 3: std::sort(v.begin(), v.end()); break;
    case 4: std::sort(v.rbegin(), v.rend()); break;
    default: break;
  }
  return v;
}

TEST_F(IndexSortTest, LopsidedPartitionsFollowedByOneThreadLeaveTheProceduresOrder) {
  // The hard orders split off small parts again and again: one thread
  // follows the large part while the small ones are sorted afterwards on
  // the pool, and the tree's bounds on blocks of ranks widen and tighten.
  // A pool of its own, so that there are threads to share the parts.
  platform::Pool pool(4);
  std::mt19937 random(21);
  for (int round = 0; round < 48; ++round) {
    pool.SetGrain(round % 3 == 0 ? 64 : 4);
    const size_t count = std::vector<size_t>{150, 700, 2500, 6000}[round % 4];
    const unsigned values = std::vector<unsigned>{2, 30, static_cast<unsigned>(count), 1u << 24}[round / 4 % 4];
    const std::vector<unsigned> v = HardOrder(round % 6, count, values, random);
    const std::vector<std::string> keys = FourByteKeys(v);
    const std::vector<uint32_t> want = ProcedureOrder(keys);
    const int64_t budgets[] = {0, 1 + static_cast<int64_t>(random() % 500),
                               ScanBudget(static_cast<int64_t>(count))};
    for (int64_t budget : budgets) {
      for (bool threads : {true, false}) {
        Block<uint8_t> entries = AreaOf(keys, 4);
        SortEntryArea(pool, EntryArea{entries, count, 8, 4}, 0, static_cast<int64_t>(count) - 1,
                      budget, threads);
        ASSERT_EQ(RecNos(entries, count, 4), want)
            << "round " << round << ", order " << round % 6 << ", " << count << " keys, " << values
            << " values, budget " << budget << (threads ? ", threads" : "");
      }
    }
  }
}

TEST_F(IndexSortTest, SortsOnlyTheRangeAsked) {
  const std::vector<std::string> keys = {"e", "d", "c", "b", "a", "0"};
  Block<uint8_t> entries = AreaOf(keys, 1);
  // Both bounds are inclusive: "e" and "0" lie outside and stay put, though a full sort would
  // exchange them.
  SortEntryArea(pool_, EntryArea{entries, keys.size(), 5, 1}, 1, 4, ScanBudget(4), true);
  EXPECT_EQ(RecNos(entries, keys.size(), 1), (std::vector<uint32_t>{0, 4, 3, 2, 1, 5}));
}

TEST_F(IndexSortTest, PoolRunsEveryTaskOnceAndTasksMayRunJobs) {
  std::vector<std::atomic<int>> runs(40);
  pool_.Run(8, [&](unsigned t) {
    // Each pair of t and u has its own slot, 8 * 5 = 40 in all, so a lost task shows as 0 and a
    // repeated one as 2.
    pool_.Run(5, [&](unsigned u) { runs[t * 5 + u].fetch_add(1); });
  });
  for (size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k].load(), 1) << k;
}

}  // namespace
}  // namespace neb
