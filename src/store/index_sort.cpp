// The index's sort. The order that equal keys are left in decides which
// duplicate survives, so it is the system's quicksort, exchange for
// exchange, made cheap: on ranks instead of keys, on several threads where
// that leaves the same result, and with a tree search for its scans once
// an order proves hard on it.
#include "store/index_sort.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <vector>


namespace neb {

using platform::Block;
using platform::Pool;
using platform::TaskStart;
using platform::TasksFor;
using platform::SharesFor;

namespace {

uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

uint32_t LoadBigEndian32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

}  // namespace

// Eight bytes at a time, read as big-endian words, so that word order is
// byte order.
bool KeyLess(const uint8_t* a, const uint8_t* b, size_t len) {
  size_t k = 0;
  for (; k + 8 <= len; k += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + k, sizeof x);
    std::memcpy(&y, b + k, sizeof y);
    // Equal words need no byte swap; most words compared are equal.
    if (x != y) return LoadBigEndian64(a + k) < LoadBigEndian64(b + k);
  }
  if (k + 4 <= len) {
    uint32_t x = LoadBigEndian32(a + k);
    uint32_t y = LoadBigEndian32(b + k);
    if (x != y) return x < y;
    k += 4;
  }
  for (; k < len; ++k)
    if (a[k] != b[k]) return a[k] < b[k];
  return false;
}

namespace {

// ---- ranks ---------------------------------------------------------------
//
// The order that equal keys are left in decides which duplicate survives,
// so the sort is the one procedure below, exchange for exchange. Its
// comparisons only ask which of two keys is smaller, so each key is first
// replaced by its rank (equal keys, equal ranks): the procedure then makes
// the same exchanges on ranks, cheaply, and the entries are put in the
// order it leaves afterwards.

/// One entry being sorted: its key's rank (from 1) in the high half, its
/// place before the sort in the low half.
using Ranked = uint64_t;

uint32_t RankOf(Ranked r) { return static_cast<uint32_t>(r >> 32); }

size_t PlaceOf(Ranked r) { return static_cast<uint32_t>(r); }

/// Key bytes the rank sort carries in each item: the whole of the usual
/// key, so that comparing two items reads no entry.
constexpr size_t kItemWords = 6;
constexpr size_t kItemBytes = kItemWords * 8;

/// An entry as the rank sort handles it: its first key bytes as big-endian
/// numbers (zero-filled), so that number order is byte order, and its place.
struct RankItem {
  uint64_t Words[kItemWords];
  uint32_t Place;
};

/// The key bytes of the entries lo.., as the rank sort reads them.
struct KeyView {
  const uint8_t* First;  // key of entry lo
  size_t Size;           // entry size
  size_t Length;         // key length
  size_t Words;          // words of an item that hold key bytes

  KeyView(const uint8_t* first, size_t size, size_t length)
      : First(first), Size(size), Length(length), Words((std::min(length, kItemBytes) + 7) / 8) {}

  const uint8_t* Key(size_t place) const { return First + place * Size; }
  void Fill(RankItem& item, size_t place) const {
    uint8_t bytes[kItemBytes] = {};
    std::memcpy(bytes, Key(place), std::min(Length, kItemBytes));
    for (size_t w = 0; w < kItemWords; ++w) item.Words[w] = LoadBigEndian64(bytes + 8 * w);
    item.Place = static_cast<uint32_t>(place);
  }
  /// Words[0] of the item Fill makes for `place`, alone.
  uint64_t FirstWord(size_t place) const {
    uint8_t bytes[8] = {};
    std::memcpy(bytes, Key(place), std::min<size_t>(Length, 8));
    return LoadBigEndian64(bytes);
  }
  bool Less(const RankItem& a, const RankItem& b) const {
    for (size_t w = 0; w < Words; ++w)
      if (a.Words[w] != b.Words[w]) return a.Words[w] < b.Words[w];
    return Length > kItemBytes &&
           KeyLess(Key(a.Place) + kItemBytes, Key(b.Place) + kItemBytes, Length - kItemBytes);
  }
  bool Same(const RankItem& a, const RankItem& b) const {
    for (size_t w = 0; w < Words; ++w)
      if (a.Words[w] != b.Words[w]) return false;
    return Length <= kItemBytes ||
           std::memcmp(Key(a.Place) + kItemBytes, Key(b.Place) + kItemBytes, Length - kItemBytes) == 0;
  }
};

// The ranks come from a sample sort: splitters taken from an even sample
// of the keys cut the entries into buckets, every bucket's keys below the
// next one's, and equal keys always in one bucket. Each bucket is then
// put in order by radix passes over its key bytes (only the bytes in which
// its keys differ) and numbered on its own, so no merge passes over all
// items and no comparison of whole keys but among a handful: a
// key's rank is one more than the place in the sorted whole where its run
// of equal keys begins. Ranks need not be consecutive: the procedure only
// compares them.

/// Buckets a part of the entries is cut into, and the sample taken for
/// each bucket's splitter.
constexpr unsigned kBucketsPerPart = 4;
constexpr size_t kSamplePerBucket = 16;
constexpr unsigned kMostBuckets = 256;  // a bucket number fits in a byte

/// Buckets to cut n items into: a few a core, each with at least the grain.
unsigned BucketsFor(const Pool& pool, size_t n) {
  const size_t grain = pool.Grain();
  const auto cores = static_cast<unsigned>(std::clamp<size_t>(n / grain, 1, pool.MostThreads()));
  return cores > 1 ? std::min(cores * kBucketsPerPart, kMostBuckets) : 1;
}

/// Groups smaller than this are put in order by comparisons: a radix pass
/// costs its 256 counts whatever the group's size.
constexpr size_t kRadixLeast = 24;

/// Puts order[0..m) (places of items whose key words before `w` are all
/// equal) in the order of the items' keys by comparing from word w on.
template <typename Less>
void CompareOrder(const RankItem* items, uint32_t* order, size_t m, size_t w, const KeyView& keys,
                  Less less) {
  const size_t words = keys.Words;
  const bool tails = keys.Length > kItemBytes;
  std::sort(order, order + m, [&](uint32_t a, uint32_t b) {
    const RankItem& x = items[a];
    const RankItem& y = items[b];
    for (size_t k = w; k < words; ++k)
      if (x.Words[k] != y.Words[k]) return x.Words[k] < y.Words[k];
    return tails && less(x, y);
  });
}

/// CompareOrder for a small group whose words w are at hand in `words`,
/// beside their places: an insertion sort that reads an item only where
/// two words w are equal.
template <typename Less>
void InsertionOrder(const RankItem* items, uint32_t* order, uint64_t* words, size_t m, size_t w,
                    const KeyView& keys, Less less) {
  const size_t all = keys.Words;
  const bool tails = keys.Length > kItemBytes;
  const auto below = [&](uint64_t word, uint32_t a, uint64_t other, uint32_t b) {
    if (word != other) return word < other;
    const RankItem& x = items[a];
    const RankItem& y = items[b];
    for (size_t k = w + 1; k < all; ++k)
      if (x.Words[k] != y.Words[k]) return x.Words[k] < y.Words[k];
    return tails && less(x, y);
  };
  for (size_t k = 1; k < m; ++k) {
    const uint64_t word = words[k];
    const uint32_t place = order[k];
    size_t at = k;
    for (; at > 0 && below(word, place, words[at - 1], order[at - 1]); --at) {
      words[at] = words[at - 1];
      order[at] = order[at - 1];
    }
    words[at] = word;
    order[at] = place;
  }
}

/// Numbers the keys of order[0..m), in order now and from sorted place
/// `first` on: each key's rank by its place, and in `pairs` a 1 at each
/// place whose key equals the next one's. Equal keys never lie in two
/// groups, so the group's last key equals no next one. Done while the
/// group's items are still in the cache from their sort.
void NumberGroup(const RankItem* items, const uint32_t* order, size_t m, size_t first,
                 const KeyView& keys, Ranked* ranked, uint8_t* pairs) {
  size_t run = 0;  // where the current run of equal keys begins
  for (size_t k = 0; k < m; ++k) {
    const RankItem& item = items[order[k]];
    const bool same = k > 0 && keys.Same(items[order[k - 1]], item);
    if (k > 0) pairs[first + k - 1] = same;
    if (k > 0 && !same) run = k;
    const uint32_t place = item.Place;
    ranked[place] = Ranked{static_cast<uint32_t>(first + run + 1)} << 32 | place;
  }
  if (m > 0) pairs[first + m - 1] = 0;
}

/// Where the ranks of a bucket go as its groups come into order.
struct RankOut {
  const KeyView& Keys;
  Ranked* Ranks;
  uint8_t* Pairs;
};

/// The places being ordered in one bucket, each with its item's key word
/// of the pass at hand beside it, so that a pass reads them in a row
/// instead of from the items all over.
struct RadixWork {
  uint32_t* Order;
  uint64_t* Words;

  RadixWork From(size_t k) const { return {Order + k, Words + k}; }
};

/// Puts work.Order[0..m) (places of items whose key words before `w` are
/// all equal, from sorted place `first` on) in the order of the items'
/// keys and numbers them: a radix pass on the highest byte in which any
/// two of them differ, then each group of that byte the same way. Equal
/// keys always share every byte, so they never part. `loaded` tells that
/// work.Words holds each item's word w already.
template <typename Less>
void RadixOrder(const RankItem* items, const RadixWork& work, size_t m, size_t w, bool loaded,
                size_t first, const RankOut& out, Less less) {
  const KeyView& keys = out.Keys;
  uint32_t* order = work.Order;
  uint64_t* words = work.Words;
  if (m < kRadixLeast) {
    if (loaded)
      InsertionOrder(items, order, words, m, w, keys, less);
    else
      CompareOrder(items, order, m, w, keys, less);
    return NumberGroup(items, order, m, first, keys, out.Ranks, out.Pairs);
  }
  // The first word from w on in which the items differ.
  uint64_t differ = 0;
  for (; w < keys.Words; ++w, loaded = false) {
    if (!loaded)
      for (size_t k = 0; k < m; ++k) words[k] = items[order[k]].Words[w];
    const uint64_t lead = words[0];
    for (size_t k = 1; k < m; ++k) differ |= words[k] ^ lead;
    if (differ != 0) break;
  }
  if (differ == 0) {
    // Every key byte an item holds is the same: only bytes past them can differ.
    if (keys.Length > kItemBytes) CompareOrder(items, order, m, keys.Words, keys, less);
    return NumberGroup(items, order, m, first, keys, out.Ranks, out.Pairs);
  }
  const int shift = 56 - (std::countl_zero(differ) & ~7);
  // The counts, and the least and greatest byte met: the loops over the
  // byte's values need cover only those between.
  uint32_t start[257] = {};
  size_t least = 255;
  size_t most = 0;
  for (size_t k = 0; k < m; ++k) {
    const size_t d = (words[k] >> shift) & 0xFF;
    ++start[d + 1];
    least = std::min(least, d);
    most = std::max(most, d);
  }
  for (size_t d = least + 1; d <= most + 1; ++d) start[d] += start[d - 1];
  // Each place moved straight into its byte's group, in place: no room
  // beside the groups, so less fresh memory. The order within a group is
  // of no matter, as equal keys get equal ranks.
  uint32_t next[256];
  for (size_t d = least; d <= most; ++d) next[d] = start[d];
  for (size_t d = least; d <= most; ++d) {
    while (next[d] < start[d + 1]) {
      uint32_t place = order[next[d]];
      uint64_t word = words[next[d]];
      for (size_t e = (word >> shift) & 0xFF; e != d; e = (word >> shift) & 0xFF) {
        const uint32_t to = next[e]++;
        std::swap(place, order[to]);
        std::swap(word, words[to]);
      }
      order[next[d]] = place;
      words[next[d]] = word;
      ++next[d];
    }
  }
  for (size_t d = least; d <= most; ++d) {
    const size_t size = start[d + 1] - start[d];
    if (size > 1)
      RadixOrder(items, work.From(start[d]), size, w, true, first + start[d], out, less);
    else if (size == 1)
      NumberGroup(items, order + start[d], 1, first + start[d], keys, out.Ranks, out.Pairs);
  }
}

/// Sorts the items of one bucket, which hold the keys from sorted place
/// `first` on, and writes each key's rank by its place.
template <typename Less>
void RankBucket(const RankItem* items, size_t count, size_t first, const KeyView& keys, Less less,
                Ranked* ranked, uint8_t* pairs) {
  if (count == 0) return;
  // Left unset: every pass writes what it reads.
  std::unique_ptr<uint32_t[]> order(new uint32_t[count]);
  std::unique_ptr<uint64_t[]> words(new uint64_t[count]);
  for (size_t k = 0; k < count; ++k) order[k] = static_cast<uint32_t>(k);
  const RadixWork work{order.get(), words.get()};
  RadixOrder(items, work, count, 0, false, first, RankOut{keys, ranked, pairs}, less);
}

/// The splitters of `buckets` buckets, from an even sample of the keys.
template <typename Less>
std::vector<RankItem> Splitters(size_t n, unsigned buckets, const KeyView& keys, Less less) {
  const size_t samples = std::min<size_t>(n, size_t{buckets} * kSamplePerBucket);
  std::vector<RankItem> sample(samples);
  for (size_t s = 0; s < samples; ++s) keys.Fill(sample[s], TaskStart(n, static_cast<unsigned>(samples), static_cast<unsigned>(s)));
  std::sort(sample.begin(), sample.end(), less);
  std::vector<RankItem> splitters;
  for (unsigned b = 1; b < buckets; ++b) splitters.push_back(sample[TaskStart(samples, buckets, b)]);
  return splitters;
}

/// How many of the sorted `words` are below `w` (or, with `through`, not
/// above it): a search with no branch to guess.
unsigned CountBelow(const std::vector<uint64_t>& words, uint64_t w, bool through) {
  const auto n = static_cast<unsigned>(words.size());
  unsigned at = 0;
  for (unsigned step = std::bit_floor(n); step > 0; step >>= 1) {
    const unsigned to = at + step;
    const bool in = to <= n && (through ? words[to - 1] <= w : words[to - 1] < w);
    at += in ? step : 0;
  }
  return at;
}

/// The bucket of entry `place`: the count of splitters not above its key.
/// The first words decide most entries, and only the first word is read
/// for them; only among splitters of the entry's own first word is its
/// whole key made and compared.
template <typename Less>
unsigned BucketOf(const KeyView& keys, size_t place, const std::vector<RankItem>& splitters,
                  const std::vector<uint64_t>& first_words, Less less) {
  if (splitters.empty()) return 0;  // one bucket: nothing to read
  const uint64_t w = keys.FirstWord(place);
  const unsigned below = CountBelow(first_words, w, false);
  const unsigned through = CountBelow(first_words, w, true);
  if (below == through) return below;
  RankItem item;
  keys.Fill(item, place);
  return static_cast<unsigned>(
      std::upper_bound(splitters.begin() + below, splitters.begin() + through, item, less) -
      splitters.begin());
}

/// Working memory of one sort, brought in once: the rank sort's items, then
/// the copies of parts that the procedure sorts at once, then the entries
/// in their new order. Each use ends before the next begins.
struct Scratch {
  Block<uint8_t> Bytes;
  std::atomic<size_t> Taken{0};  // bytes handed out for copies

  explicit Scratch(size_t bytes) : Bytes(bytes) {}
  explicit Scratch(Block<uint8_t>&& made) : Bytes(std::move(made)) {}
  /// Room for n ranks, or null when the block is used up.
  Ranked* Take(size_t n) {
    const size_t bytes = n * sizeof(Ranked);
    const size_t at = Taken.fetch_add(bytes);
    if (at + bytes > Bytes.size()) return nullptr;
    return reinterpret_cast<Ranked*>(Bytes.data() + at);
  }
};

/// The scratch of a sort of n entries of the area: the one made ahead
/// where it fits, else a new one.
Scratch ScratchFor(const EntryArea& x, size_t n) {
  const size_t bytes = SortScratchBytes(n, x.EntrySize);
  if (x.Scratch && n == x.Count && x.Scratch->size() >= bytes) return Scratch(std::move(*x.Scratch));
  return Scratch(bytes);
}

/// Entries lo..hi as rank and place, in their order now; the items are
/// made in `scratch`. In `pairs` (n bytes), a 1 at each place in sorted
/// order whose key equals the next one's.
Block<Ranked> RankEntries(Pool& pool, const EntryArea& x, int64_t lo, int64_t hi,
                          Scratch& scratch, Block<uint8_t>& pairs) {
  const size_t n = static_cast<size_t>(hi - lo + 1);
  const KeyView keys{x.Entries.data() + static_cast<size_t>(lo) * x.EntrySize, x.EntrySize,
                     x.KeyLength};
  const auto less = [&keys](const RankItem& a, const RankItem& b) { return keys.Less(a, b); };
  const unsigned parts = SharesFor(pool, n);
  const unsigned buckets = BucketsFor(pool, n);
  const std::vector<RankItem> splitters = Splitters(n, buckets, keys, less);
  std::vector<uint64_t> first_words;
  for (const RankItem& splitter : splitters) first_words.push_back(splitter.Words[0]);
  // Pass one: each part finds its entries' buckets and counts them.
  Block<uint8_t> bucket_of(n);
  std::vector<size_t> counts(size_t{parts} * buckets, 0);  // then: where each part's items go
  // Each part counts on its own stack: the parts' rows of counts share
  // cache lines, and counting into them would have the threads fight over
  // those lines at every entry.
  pool.Run(parts, [&](unsigned t) {
    size_t count[kMostBuckets] = {};
    for (size_t k = TaskStart(n, parts, t), end = TaskStart(n, parts, t + 1); k < end; ++k) {
      const auto b = static_cast<uint8_t>(BucketOf(keys, k, splitters, first_words, less));
      bucket_of[k] = b;
      ++count[b];
    }
    std::copy(count, count + buckets, counts.data() + size_t{t} * buckets);
  });
  std::vector<size_t> first(buckets + 1, 0);  // sorted place of each bucket's first key
  size_t at = 0;
  for (unsigned b = 0; b < buckets; ++b) {
    first[b] = at;
    for (unsigned t = 0; t < parts; ++t) {
      const size_t c = counts[size_t{t} * buckets + b];
      counts[size_t{t} * buckets + b] = at;
      at += c;
    }
  }
  first[buckets] = at;
  // Pass two: each part puts its items in their buckets, in place order.
  auto* items = reinterpret_cast<RankItem*>(scratch.Bytes.data());
  pool.Run(parts, [&](unsigned t) {
    size_t next[kMostBuckets];  // on the stack, as the counts were
    std::copy(counts.data() + size_t{t} * buckets, counts.data() + size_t{t + 1} * buckets, next);
    for (size_t k = TaskStart(n, parts, t), end = TaskStart(n, parts, t + 1); k < end; ++k)
      keys.Fill(items[next[bucket_of[k]]++], k);
  });
  // Pass three: the buckets, each sorted and numbered by whichever thread
  // takes it.
  Block<Ranked> ranked(n);
  pool.Run(buckets, [&](unsigned b) {
    RankBucket(items + first[b], first[b + 1] - first[b], first[b], keys, less, ranked.data(),
               bucket_of.data());
  });
  pairs.swap(bucket_of);  // the buckets are done with: its bytes now mark the pairs
  return ranked;
}

constexpr size_t kEntriesAhead = 8;  // entries the reorder asks for ahead of its copying

/// Puts entries lo.. in the order `ranked` names them by their places,
/// by way of the scratch block.
void ApplyOrder(Pool& pool, const EntryArea& x, int64_t lo, const Block<Ranked>& ranked,
                const Block<uint8_t>& pairs, Scratch& scratch) {
  const size_t n = ranked.size();
  const size_t size = x.EntrySize;
  const bool whole = lo == 0 && n == x.Count;
  Block<uint8_t>& out = scratch.Bytes;
  const uint8_t* from = x.Entries.data() + static_cast<size_t>(lo) * size;
  const unsigned tasks = SharesFor(pool, n);
  pool.Run(tasks, [&](unsigned t) {
    for (size_t k = TaskStart(n, tasks, t), end = TaskStart(n, tasks, t + 1); k < end; ++k) {
      // A key no other entry has goes where its rank says: the sort may
      // have left it anywhere in a range of such keys (see Settle).
      const size_t rank_at = RankOf(ranked[k]) - size_t{1};
      const size_t to = pairs[rank_at] ? k : rank_at;
      // The entries are read all over their area: ask for later ones now.
      if (k + kEntriesAhead < end) {
        const uint8_t* ahead = from + PlaceOf(ranked[k + kEntriesAhead]) * size;
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + size - 1);
      }
      std::memcpy(out.data() + to * size, from + PlaceOf(ranked[k]) * size, size);
    }
  });
  if (whole)
    x.Entries.swap(out);  // the entries as they stood go with the scratch
  else
    std::memcpy(x.Entries.data() + static_cast<size_t>(lo) * size, out.data(), n * size);
}

// ---- the procedure on ranks ----------------------------------------------
//
// On orders that archives really have (a file appended to itself, two
// sorted files joined, keys rising then falling) the procedure's inner
// scans go quadratic. Once the whole sort has spent its budget of scan
// steps, a scan that leaves its block of positions goes on by a search in
// a tree of bounds on the ranks of each block. The exchanges stay the
// procedure's, and there are O(n log n) of them, so the worst case is
// O(n log^2 n).
//
// A block's bounds only ever widen as ranks come into it: exact bounds
// would take a pass over the block at every exchange. A search that finds
// no stop in a block its bounds sent it to has just read the whole block,
// and sets them exact there; so each widening costs at most one such pass.

/// Positions a leaf of the tree stands for.
constexpr int64_t kTreeBlock = 32;

/// Bounds on the ranks of one range, block by block, in a tree: every node
/// holds its children's bounds, and a leaf's hold every rank of its block.
/// Leaves at Leaves + block; padding leaves never match.
struct RankTree {
  int64_t Lo = 0;                 // first position of block 0
  int64_t Hi = -1;                // last position of the range
  size_t Leaves = 1;              // a power of two, at least the blocks
  // A node's minimum and maximum side by side: a search or an update
  // reads both, so each level costs one cache line.
  struct Node {
    uint32_t Min;
    uint32_t Max;
  };
  std::vector<Node> Nodes;

  size_t BlockOf(int64_t k) const { return static_cast<size_t>((k - Lo) / kTreeBlock); }
  int64_t BlockStart(size_t b) const { return Lo + static_cast<int64_t>(b) * kTreeBlock; }
  int64_t BlockEnd(size_t b) const { return std::min(Hi, BlockStart(b) + kTreeBlock - 1); }
  size_t Blocks() const { return BlockOf(Hi) + 1; }
};

constexpr int64_t kNotFound = -1;

/// Widens the bounds of the block of position k to take in `rank`: up to
/// the first node that holds it already, as all above it do too.
void WidenFor(RankTree& t, int64_t k, uint32_t rank) {
  for (size_t p = t.Leaves + t.BlockOf(k); p >= 1; p >>= 1) {
    RankTree::Node& node = t.Nodes[p];
    if (node.Min <= rank && rank <= node.Max) return;
    node.Min = std::min(node.Min, rank);
    node.Max = std::max(node.Max, rank);
  }
}

/// The exact bounds of block b as v holds it now, and the nodes above it
/// made their children's again, up to the first that stays as it was.
void Tighten(RankTree& t, const Ranked* v, size_t b) {
  RankTree::Node exact{UINT32_MAX, 0};
  for (int64_t k = t.BlockStart(b), end = t.BlockEnd(b); k <= end; ++k) {
    exact.Min = std::min(exact.Min, RankOf(v[k]));
    exact.Max = std::max(exact.Max, RankOf(v[k]));
  }
  size_t p = t.Leaves + b;
  t.Nodes[p] = exact;
  for (p >>= 1; p >= 1; p >>= 1) {
    const RankTree::Node& l = t.Nodes[2 * p];
    const RankTree::Node& r = t.Nodes[2 * p + 1];
    const RankTree::Node next{std::min(l.Min, r.Min), std::max(l.Max, r.Max)};
    if (next.Min == t.Nodes[p].Min && next.Max == t.Nodes[p].Max) return;
    t.Nodes[p] = next;
  }
}

/// The tree over v[lo..hi] as it stands now, its bounds exact.
void BuildRankTree(const Ranked* v, int64_t lo, int64_t hi, RankTree& t) {
  t.Lo = lo;
  t.Hi = hi;
  const size_t blocks = t.Blocks();
  t.Leaves = std::bit_ceil(blocks);
  t.Nodes.assign(2 * t.Leaves, RankTree::Node{UINT32_MAX, 0});
  for (size_t b = 0; b < blocks; ++b) {
    RankTree::Node& leaf = t.Nodes[t.Leaves + b];
    for (int64_t k = t.BlockStart(b), end = t.BlockEnd(b); k <= end; ++k) {
      leaf.Min = std::min(leaf.Min, RankOf(v[k]));
      leaf.Max = std::max(leaf.Max, RankOf(v[k]));
    }
  }
  for (size_t p = t.Leaves - 1; p >= 1; --p)
    t.Nodes[p] = {std::min(t.Nodes[2 * p].Min, t.Nodes[2 * p + 1].Min),
                  std::max(t.Nodes[2 * p].Max, t.Nodes[2 * p + 1].Max)};
}

/// The first block from b on whose bounds may hold a rank of at least
/// `rank`, or Leaves.
size_t NextBlockAtLeast(const RankTree& t, size_t b, uint32_t rank) {
  if (b >= t.Leaves) return t.Leaves;
  size_t p = t.Leaves + b;
  if (t.Nodes[p].Max < rank) {
    for (;;) {
      while (p > 1 && (p & 1)) p >>= 1;  // up while a right child
      if (p == 1) return t.Leaves;
      ++p;                               // the subtree just to the right
      if (t.Nodes[p].Max >= rank) break;
    }
    while (p < t.Leaves) {
      p *= 2;
      if (t.Nodes[p].Max < rank) ++p;
    }
  }
  return p - t.Leaves;
}

/// The last block up to b whose bounds may hold a rank of at most `rank`,
/// or Leaves.
size_t LastBlockAtMost(const RankTree& t, size_t b, uint32_t rank) {
  size_t p = t.Leaves + b;
  if (t.Nodes[p].Min > rank) {
    for (;;) {
      while (p > 1 && !(p & 1)) p >>= 1;  // up while a left child
      if (p == 1) return t.Leaves;
      --p;                                // the subtree just to the left
      if (t.Nodes[p].Min <= rank) break;
    }
    while (p < t.Leaves) {
      p = 2 * p + 1;
      if (t.Nodes[p].Min > rank) --p;
    }
  }
  return p - t.Leaves;
}

/// The first position from `from` on whose rank is at least `rank`: its
/// block plainly, then the blocks the tree names. Every entry of the
/// tree's range is this sort's alone, and none changes while it searches,
/// so a block it reads in vain it can set exact. Kept out of the plain
/// scans, which run far more often.
[[gnu::noinline]] int64_t FirstAtLeast(RankTree& t, const Ranked* v, int64_t from, uint32_t rank) {
  size_t b = t.BlockOf(from);
  for (int64_t k = from, end = t.BlockEnd(b); k <= end; ++k)
    if (RankOf(v[k]) >= rank) return k;
  for (b = NextBlockAtLeast(t, b + 1, rank); b < t.Leaves; b = NextBlockAtLeast(t, b + 1, rank)) {
    const int64_t start = t.BlockStart(b);
    const int64_t end = t.BlockEnd(b);
    for (int64_t k = start; k <= end; ++k)
      if (RankOf(v[k]) >= rank) return k;
    Tighten(t, v, b);
  }
  return kNotFound;
}

/// The last position up to `to` whose rank is at most `rank`: the mirror
/// of FirstAtLeast.
[[gnu::noinline]] int64_t LastAtMost(RankTree& t, const Ranked* v, int64_t to, uint32_t rank) {
  size_t b = t.BlockOf(to);
  for (int64_t k = to, start = t.BlockStart(b); k >= start; --k)
    if (RankOf(v[k]) <= rank) return k;
  if (b == 0) return kNotFound;
  for (b = LastBlockAtMost(t, b - 1, rank); b < t.Leaves;
       b = b == 0 ? t.Leaves : LastBlockAtMost(t, b - 1, rank)) {
    const int64_t start = t.BlockStart(b);
    const int64_t end = t.BlockEnd(b);
    for (int64_t k = end; k >= start; --k)
      if (RankOf(v[k]) <= rank) return k;
    Tighten(t, v, b);
  }
  return kNotFound;
}

/// The state of one sort over v[Lo..Hi]: the scan steps left before the
/// tree takes over, and the tree once it has.
struct SortState {
  Ranked* V;
  int64_t Lo;
  int64_t Hi;
  int64_t Budget;
  bool Tree = false;
  RankTree Ranks;

  uint32_t Rank(int64_t k) const { return RankOf(V[k]); }
  void SwitchToTree() {
    Tree = true;
    BuildRankTree(V, Lo, Hi, Ranks);
  }
};

/// "while key(i) < key(m): i += 1", plainly while the budget lasts.
int64_t ScanUp(SortState& s, int64_t i, uint32_t pivot) {
  if (!s.Tree) {
    // Held in locals: the stores into the entries would otherwise make
    // the compiler reload the state on every step.
    const Ranked* v = s.V;
    int64_t budget = s.Budget;
    while (RankOf(v[i]) < pivot) {
      ++i;
      if (--budget <= 0) break;
    }
    s.Budget = budget;
    if (budget > 0) return i;
    s.SwitchToTree();
  }
  const int64_t found = i <= s.Hi ? FirstAtLeast(s.Ranks, s.V, i, pivot) : kNotFound;
  assert(found != kNotFound);  // a stop always lies in the range
  if (found != kNotFound) return found;
  while (s.Rank(i) < pivot) ++i;
  return i;
}

/// "while key(m) < key(j): j -= 1", the mirror of ScanUp.
int64_t ScanDown(SortState& s, int64_t j, uint32_t pivot) {
  if (!s.Tree) {
    const Ranked* v = s.V;
    int64_t budget = s.Budget;
    while (RankOf(v[j]) > pivot) {
      --j;
      if (--budget <= 0) break;
    }
    s.Budget = budget;
    if (budget > 0) return j;
    s.SwitchToTree();
  }
  const int64_t found = j >= s.Lo ? LastAtMost(s.Ranks, s.V, j, pivot) : kNotFound;
  assert(found != kNotFound);
  if (found != kNotFound) return found;
  while (pivot < s.Rank(j)) --j;
  return j;
}

/// The tree's part of an exchange of i and j, apart from the exchange
/// itself, which the plain scans make far more often.
[[gnu::noinline]] void WidenForExchange(SortState& s, int64_t i, int64_t j) {
  WidenFor(s.Ranks, i, s.Rank(i));
  WidenFor(s.Ranks, j, s.Rank(j));
}

[[gnu::always_inline]] inline void Exchange(SortState& s, int64_t i, int64_t j) {
  std::swap(s.V[i], s.V[j]);
  if (s.Tree) WidenForExchange(s, i, j);
}

/// One partition step over lo..hi; leaves the bounds of the two parts in
/// j (end of the left part) and i (start of the right part). The procedure
/// follows the pivot by its position m as exchanges move it, so key(m) is
/// the pivot's key throughout: its rank, taken once, serves every scan.
void Partition(SortState& s, int64_t lo, int64_t hi, int64_t& i, int64_t& j) {
  const uint32_t pivot = s.Rank((lo + hi) / 2);
  i = lo;
  j = hi;
  while (i < j) {
    i = ScanUp(s, i, pivot);
    j = ScanDown(s, j, pivot);
    if (i < j) Exchange(s, i, j);
    if (i <= j) {
      ++i;
      --j;
    }
  }
}

// ---- one partition, its scans a block at a time ---------------------
//
// The same stops as above, found without a branch to guess wrong: a block
// of positions from the left yields the offsets of its left stops, one
// from the right those of its right stops, each block from the part no
// scan has read yet, so every rank read is one the partition has not
// moved. While both ends have stops, the k-th of each are the k-th stops
// of the whole range and lie apart, left below right: they are the
// procedure's k-th exchange. When one end runs out with nothing left
// unread, the procedure itself carries on from the state after that
// exchange, over the few entries between, to its end.

constexpr int kScanBlock = 64;        // positions a block reads
constexpr int64_t kBlockMinimum = 32;  // smaller ranges are scanned plainly

/// Offsets from `from` of the `count` positions (at most kScanBlock) from
/// `from` up (`up`) or down whose rank stops that scan: at least the
/// pivot's going up, at most it going down. Returns how many.
int FindBlockStops(const Ranked* v, int64_t from, int count, uint32_t pivot, bool up,
                   uint8_t* stops) {
  int found = 0;
  if (up) {
    for (int k = 0; k < count; ++k) {
      stops[found] = static_cast<uint8_t>(k);
      found += RankOf(v[from + k]) >= pivot;
    }
  } else {
    for (int k = 0; k < count; ++k) {
      stops[found] = static_cast<uint8_t>(k);
      found += RankOf(v[from - k]) <= pivot;
    }
  }
  return found;
}

/// Partition over v[lo..hi], its scans by blocks: the same exchanges, and
/// the same i and j, as Partition.
void BlockPartition(Ranked* v, int64_t lo, int64_t hi, int64_t& i_out, int64_t& j_out) {
  const uint32_t pivot = RankOf(v[(lo + hi) / 2]);
  uint8_t left[kScanBlock];
  uint8_t right[kScanBlock];
  int64_t unread_lo = lo;  // v[unread_lo..unread_hi] no block has read
  int64_t unread_hi = hi;
  int64_t left_base = lo;  // where the left block began
  int64_t right_base = hi;
  int lefts = 0, left_at = 0, rights = 0, right_at = 0;
  int64_t i = lo;
  int64_t j = hi;
  for (;;) {
    const bool need_left = left_at == lefts;
    const bool need_right = right_at == rights;
    const int64_t unread = unread_hi - unread_lo + 1;
    if ((need_left || need_right) && unread <= 0) break;
    if (need_left) {
      const int64_t share = need_right ? (unread + 1) / 2 : unread;
      const int count = static_cast<int>(std::min<int64_t>(kScanBlock, share));
      left_base = unread_lo;
      lefts = FindBlockStops(v, left_base, count, pivot, true, left);
      left_at = 0;
      unread_lo += count;
    }
    if (need_right) {
      const int64_t rest = unread_hi - unread_lo + 1;
      const int count = static_cast<int>(std::min<int64_t>(kScanBlock, rest));
      if (count > 0) {
        right_base = unread_hi;
        rights = FindBlockStops(v, right_base, count, pivot, false, right);
        right_at = 0;
        unread_hi -= count;
      }
    }
    const int pairs = std::min(lefts - left_at, rights - right_at);
    for (int k = 0; k < pairs; ++k) {
      const int64_t a = left_base + left[left_at + k];
      const int64_t b = right_base - right[right_at + k];
      std::swap(v[a], v[b]);
      i = a + 1;
      j = b - 1;
    }
    left_at += pairs;
    right_at += pairs;
  }
  // The procedure's own loop, from the state after the last exchange.
  while (i < j) {
    while (RankOf(v[i]) < pivot) ++i;
    while (pivot < RankOf(v[j])) --j;
    if (i < j) std::swap(v[i], v[j]);
    if (i <= j) {
      ++i;
      --j;
    }
  }
  i_out = i;
  j_out = j;
}

/// One partition of the sort in `s`: by blocks while no tree is needed,
/// the steps then counted as one an entry.
void PartitionStep(SortState& s, int64_t lo, int64_t hi, int64_t& i, int64_t& j) {
  if (s.Tree || hi - lo + 1 < kBlockMinimum) {
    Partition(s, lo, hi, i, j);
    return;
  }
  BlockPartition(s.V, lo, hi, i, j);
  s.Budget -= hi - lo + 1;
  if (s.Budget <= 0) s.SwitchToTree();
}

// ---- one partition on several threads ---------------------------------
//
// With the pivot's rank p fixed, the left scans stop, in turn, at the
// positions that held a rank of at least p before the partition, from the
// left (L1 < L2 < ...), and the right scans at those that held at most p,
// from the right (R1 > R2 > ...): the entries between the last two stops
// are untouched, and each exchange puts behind a scan an entry that stops
// it. So the partition exchanges the entries at Lk and Rk for every k with
// Lk < Rk, and no other; those positions are all different. Both lists
// are found on several threads, the exchanges made on them too, and the
// ends of the two parts follow from where the next scans stop.

/// The positions of one partition's stops, relative to its range: L from
/// the left, R from the right, with their counts.
struct StopLists {
  Block<uint32_t> L;
  Block<uint32_t> R;
  size_t Lefts = 0;
  size_t Rights = 0;
};

/// The stops of a partition of base[0..n) around `pivot`, on `tasks` threads.
StopLists FindStops(Pool& pool, const Ranked* base, size_t n, uint32_t pivot, unsigned tasks) {
  StopLists stops{Block<uint32_t>(n), Block<uint32_t>(n)};
  std::vector<size_t> bigs(tasks + 1, 0);    // then: stops of L before task t
  std::vector<size_t> smalls(tasks + 1, 0);  // then: stops of R from task t on
  pool.Run(tasks, [&](unsigned t) {
    size_t big = 0;
    size_t small = 0;
    for (size_t k = TaskStart(n, tasks, t), end = TaskStart(n, tasks, t + 1); k < end; ++k) {
      big += RankOf(base[k]) >= pivot;
      small += RankOf(base[k]) <= pivot;
    }
    bigs[t + 1] = big;
    smalls[t] = small;
  });
  for (unsigned t = 0; t < tasks; ++t) bigs[t + 1] += bigs[t];
  for (unsigned t = tasks; t-- > 0;) smalls[t] += smalls[t + 1];
  pool.Run(tasks, [&](unsigned t) {
    const size_t start = TaskStart(n, tasks, t);
    const size_t end = TaskStart(n, tasks, t + 1);
    // Each position is written where the next stop goes and kept only when
    // it is one: no branch to guess wrong on half of them. Past the share's
    // last stop nothing is written, as the next slot is another task's.
    size_t at = bigs[t];
    for (size_t k = start, last = bigs[t + 1]; k < end; ++k) {
      if (at < last) stops.L[at] = static_cast<uint32_t>(k);
      at += RankOf(base[k]) >= pivot;
    }
    at = smalls[t + 1];
    for (size_t k = end, last = smalls[t]; k-- > start;) {
      if (at < last) stops.R[at] = static_cast<uint32_t>(k);
      at += RankOf(base[k]) <= pivot;
    }
  });
  stops.Lefts = bigs[tasks];
  stops.Rights = smalls[0];
  return stops;
}

/// How many exchanges the partition makes: Lk < Rk holds for a first run
/// of k, as L rises and R falls.
size_t CountExchanges(const StopLists& stops) {
  size_t low = 0;
  size_t high = std::min(stops.Lefts, stops.Rights);
  while (low < high) {
    const size_t k = low + (high - low) / 2;
    if (stops.L[k] < stops.R[k])
      low = k + 1;
    else
      high = k;
  }
  return low;
}

/// Where the partition leaves i and j (relative to its range of n) after
/// its last exchange: the loop ends at once, or after one more pair of
/// scans, the left one stopping at the next left stop or at the entry just
/// put at the last right stop, the right one the same way round (the pivot
/// is a stop of both lists, so each finds one).
void PartitionEnds(const StopLists& stops, size_t exchanges, size_t n, int64_t& i, int64_t& j) {
  if (exchanges > 0) {
    i = stops.L[exchanges - 1] + int64_t{1};
    j = stops.R[exchanges - 1] - int64_t{1};
    if (i >= j) return;
  }
  int64_t left = exchanges < stops.Lefts ? stops.L[exchanges] : static_cast<int64_t>(n);
  int64_t right = exchanges < stops.Rights ? stops.R[exchanges] : int64_t{-1};
  if (exchanges > 0) {
    left = std::min<int64_t>(left, stops.R[exchanges - 1]);
    right = std::max<int64_t>(right, stops.L[exchanges - 1]);
  }
  if (left == right) {
    ++left;
    --right;
  }
  i = left;
  j = right;
}

/// Partition over v[lo..hi] on `tasks` threads: the same exchanges, and the
/// same i and j, as Partition.
void PartitionOnThreads(Pool& pool, Ranked* v, int64_t lo, int64_t hi, unsigned tasks, int64_t& i,
                        int64_t& j) {
  const size_t n = static_cast<size_t>(hi - lo + 1);
  Ranked* base = v + lo;
  const StopLists stops = FindStops(pool, base, n, RankOf(v[(lo + hi) / 2]), tasks);
  const size_t exchanges = CountExchanges(stops);
  pool.Run(tasks, [&](unsigned t) {
    for (size_t k = TaskStart(exchanges, tasks, t), end = TaskStart(exchanges, tasks, t + 1); k < end; ++k)
      std::swap(base[stops.L[k]], base[stops.R[k]]);
  });
  PartitionEnds(stops, exchanges, n, i, j);
  i += lo;
  j += lo;
}

// ---- ranges that need no sorting ------------------------------------------
//
// Every range the procedure meets holds exactly the keys that end at its
// places in sorted order. Where those are all different, it leaves them in
// the one order there is, and which entry ends where follows from the
// ranks alone: such a range is not sorted at all. Only its first and last
// place may belong to a run of equal keys reaching beyond it; the entry of
// the smallest (or largest) key of the range is the one the procedure
// leaves there, and it is put there now. Every other entry of the range
// has a key of its own, and the reorder puts it by its rank.

/// Where in sorted order equal keys stand side by side: Marks[k] is 1 when
/// the key at place k equals the one at k + 1, for the places First..Last
/// of the positions being sorted (Marks is offset to them).
struct PairView {
  const uint8_t* Marks = nullptr;
  int64_t First = 0;
  int64_t Last = -1;

  bool Pair(int64_t k) const { return k >= First && k <= Last && Marks[k] != 0; }
  /// The same marks for a copy whose position 0 is position p here.
  PairView From(int64_t p) const { return {Marks + p, First - p, Last - p}; }
};

/// Ranges at most this long are looked at for pairs before they are sorted.
constexpr int64_t kSettleMost = 64;

/// True when no two keys of v[l..h] are equal.
bool AllDifferent(const PairView& pairs, int64_t l, int64_t h) {
  uint8_t any = 0;
  for (int64_t k = l; k < h; ++k) any |= pairs.Marks[k];
  return any == 0;
}

/// Leaves v[l..h], whose keys all differ, as the procedure would where it
/// can be seen: the entry of the smallest key at l when a run of equal
/// keys ends there, that of the largest at h when one begins there.
void Settle(SortState& s, const PairView& pairs, int64_t l, int64_t h) {
  if (pairs.Pair(l - 1)) {
    int64_t least = l;
    for (int64_t k = l + 1; k <= h; ++k)
      if (s.Rank(k) < s.Rank(least)) least = k;
    if (least != l) Exchange(s, l, least);
  }
  if (pairs.Pair(h)) {
    int64_t most = h;
    for (int64_t k = l; k < h; ++k)
      if (s.Rank(k) > s.Rank(most)) most = k;
    if (most != h) Exchange(s, h, most);
  }
}

/// The procedure over v[lo..hi], switching to the tree after `budget` scan
/// steps (at once when budget <= 0).
[[gnu::noinline]] void SortRanked(Ranked* v, int64_t lo, int64_t hi, int64_t budget,
                                  const PairView& pairs) {
  if (lo >= hi) return;
  SortState s{v, lo, hi, budget, false, {}};
  if (budget <= 0) s.SwitchToTree();
  // The ranges still to sort, as the recursion would reach them: the left
  // part lies on top, so it is finished before the right part begins.
  std::vector<std::pair<int64_t, int64_t>> pending{{lo, hi}};
  while (!pending.empty()) {
    auto [l, h] = pending.back();
    pending.pop_back();
    if (h - l < kSettleMost && AllDifferent(pairs, l, h)) {
      Settle(s, pairs, l, h);
      continue;
    }
    int64_t i = 0;
    int64_t j = 0;
    PartitionStep(s, l, h, i, j);
    if (i < h) pending.emplace_back(i, h);
    if (l < j) pending.emplace_back(l, j);
  }
}

// Every exchange of a partition stays inside its range, and the procedure
// finishes the left part before it begins the right. Parts that share no
// entry are finished at once on two threads: each entry ends exactly where
// the single loop leaves it. Parts may share one entry, the last of the
// left and the first of the right; the left sort then leaves there the
// highest rank of the left part, and since the procedure's exchanges
// follow from the ranks alone, the right part can be sorted at the same
// time on a copy of its ranks that starts with that rank. Which entry it
// is becomes known when the left part is done, and the right part's entries
// are then put in the order the copy came to.

constexpr int kMostSplitLevels = 24;  // bounds the recursion on any order

/// The threads of one sort: its pool, and how many of the pool's workers
/// are not yet given a part.
struct Helpers {
  platform::Pool& Pool;
  std::atomic<int> Free;
  size_t Grain;  // parts smaller than this stay on their thread
  Scratch& Room;  // where the copies of shared parts go
  unsigned Tasks;  // threads the sort may use at most, its own among them
};

bool TakeHelper(Helpers& h) {
  int free = h.Free.load();
  while (free > 0)
    if (h.Free.compare_exchange_weak(free, free - 1)) return true;
  return false;
}

void SortSplitting(Ranked* v, int64_t lo, int64_t hi, int64_t budget, const PairView& pairs,
                   Helpers& h, int level, int lopsided = 0);

/// Runs `left` and `right` at once where a worker is free, else one after
/// the other, left first. Gives back the helper taken for it as soon as
/// either is done: parts are lopsided on real orders, and the thread that
/// finished first can then take parts of the other.
template <typename Left, typename Right>
[[gnu::noinline]] void RunBoth(Helpers& h, const Left& left, const Right& right) {
  std::atomic<int> running{2};
  h.Pool.Run(2, [&](unsigned t) {
    if (t == 0)
      left();
    else
      right();
    if (running.fetch_sub(1) == 2) h.Free.fetch_add(1);
  });
}

/// Sorts the parts lo..p and p..hi, which share entry p, at once.
[[gnu::noinline]] void SortSharing(Ranked* v, int64_t lo, int64_t p, int64_t hi, int64_t left_budget,
                 int64_t right_budget, const PairView& pairs, Helpers& h, int level) {
  uint32_t top = 0;
  for (int64_t k = lo; k <= p; ++k) top = std::max(top, RankOf(v[k]));
  const size_t n = static_cast<size_t>(hi - p + 1);
  Ranked* right = v + p;
  Block<Ranked> own;  // where the scratch has no room left
  Ranked* copy = h.Room.Take(n);
  if (!copy) {
    own = Block<Ranked>(n);
    copy = own.data();
  }
  RunBoth(
      h, [&] { SortSplitting(v, lo, p, left_budget, pairs, h, level + 1); },
      [&] {
        // Entries p+1.. are the right part's alone, so the copy is made
        // here, while the left part is sorted.
        copy[0] = Ranked{top} << 32;
        for (size_t k = 1; k < n; ++k) copy[k] = Ranked{RankOf(right[k])} << 32 | k;
        SortSplitting(copy, 0, static_cast<int64_t>(n) - 1, right_budget, pairs.From(p), h,
                      level + 1);
      });
  for (size_t k = 0; k < n; ++k) copy[k] = right[PlaceOf(copy[k])];
  std::memcpy(right, copy, n * sizeof(Ranked));
}

/// Sorts v[lo..hi] with `budget` scan steps, handing a part to a helper
/// thread where one is free and both parts are large.
/// A partition's outcome for the sort around it: the ends of its parts,
/// the scan steps left over and whether the tree has taken over.
struct Parts {
  int64_t I = 0;
  int64_t J = 0;
  int64_t LeftOver = 0;
  bool Tree = false;

  /// The steps a part lo..hi of a range of n gets: its share of those left.
  int64_t Share(int64_t lo, int64_t hi, int64_t n) const {
    if (Tree) return 0;
    return std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(LeftOver) *
                                                      static_cast<double>(hi - lo + 1) /
                                                      static_cast<double>(n)));
  }
};

/// Grains a thread's share of one partition must reach before it is split
/// while the tree is not needed: a partition by blocks reads an entry in
/// about a nanosecond, so only the largest ranges pay for the passes and
/// wake-ups of the threaded form.
constexpr size_t kPartitionGrains = 16;

/// One partition over v[lo..hi]: on several threads where the range is
/// very large, else on this one (its steps then counted as one an entry
/// but for the plain scans of short ranges and the tree).
[[gnu::noinline]] Parts PartitionRange(Helpers& h, Ranked* v, int64_t lo, int64_t hi, int64_t budget) {
  Parts parts;
  const size_t n = static_cast<size_t>(hi - lo + 1);
  // Once the tree has taken over, a scan costs a search, and the threaded
  // form pays at the grain again.
  const unsigned tasks = TasksFor(h.Pool, budget > 0 ? n / kPartitionGrains : n);
  if (tasks > 1) {
    PartitionOnThreads(h.Pool, v, lo, hi, tasks, parts.I, parts.J);
    parts.LeftOver = budget - static_cast<int64_t>(n);
    parts.Tree = parts.LeftOver <= 0;
    return parts;
  }
  SortState s{v, lo, hi, budget, false, {}};
  if (budget <= 0) s.SwitchToTree();
  PartitionStep(s, lo, hi, parts.I, parts.J);
  parts.LeftOver = s.Budget;
  parts.Tree = s.Tree;
  return parts;
}

// ---- a chain of lopsided partitions --------------------------------------
//
// On the orders that are hard on the procedure, a partition splits off
// only a small part, and the large part goes on alone. One thread follows
// the larger part, partition after partition, and leaves each smaller part
// for later where it shares no entry with a range still to come; those
// parts are sorted at once on the pool when the chain is done. Nothing else
// touches their entries meanwhile, so each ends exactly as the single loop
// leaves it.

/// Parts smaller than this are sorted where they split off.
constexpr int64_t kLaterLeast = 48;
/// A partition is lopsided when its smaller part is below this share of
/// its range; so many lopsided partitions in a row start a chain (a
/// shuffled order too has one now and then).
constexpr int64_t kLopsided = 16;
constexpr int kLopsidedInARow = 3;
/// Scan steps a chain gets for each entry before its tree takes over: a
/// lopsided partition of a large range shows an order hard on the scans.
constexpr int64_t kChainSteps = 1;

/// True when lo..j and i..hi, the parts of lo..hi, are lopsided.
bool Lopsided(int64_t lo, int64_t hi, int64_t i, int64_t j) {
  const int64_t left = std::max<int64_t>(0, j - lo + 1);
  const int64_t right = std::max<int64_t>(0, hi - i + 1);
  return std::min(left, right) * kLopsided < hi - lo + 1;
}

/// A range still to sort in a chain; Shares when its last entry is the
/// first of a range still to come, so that it must be done before that one.
struct ChainRange {
  int64_t Lo;
  int64_t Hi;
  bool Shares;
};

/// A range the chain left for later.
struct LaterPart {
  int64_t Lo;
  int64_t Hi;
};

/// The procedure over v[lo..hi] as a chain: its own partitions on this
/// thread, the parts it leaves (and those in `later` already, which share
/// no entry with lo..hi) sorted afterwards on the pool.
void SortChain(Ranked* v, int64_t lo, int64_t hi, int64_t budget, const PairView& pairs,
               Helpers& h, int level, std::vector<LaterPart> later) {
  const bool tree_at_once = budget <= 0;
  if (lo < hi) {
    SortState s{v, lo, hi, budget, false, {}};
    if (tree_at_once) s.SwitchToTree();
    // As in SortRanked: the left part on top, finished before the right.
    std::vector<ChainRange> pending{{lo, hi, false}};
    while (!pending.empty()) {
      const ChainRange r = pending.back();
      pending.pop_back();
      if (r.Hi - r.Lo < kSettleMost && AllDifferent(pairs, r.Lo, r.Hi)) {
        Settle(s, pairs, r.Lo, r.Hi);
        continue;
      }
      int64_t i = 0;
      int64_t j = 0;
      PartitionStep(s, r.Lo, r.Hi, i, j);
      const ChainRange left{r.Lo, j, i == j || (j == r.Hi && r.Shares)};
      const ChainRange right{i, r.Hi, r.Shares};
      const bool has_left = r.Lo < j;
      const bool has_right = i < r.Hi;
      if (has_left && has_right && j < i) {
        const bool left_minor = j - r.Lo < r.Hi - i;
        const ChainRange& minor = left_minor ? left : right;
        if (minor.Hi - minor.Lo + 1 >= kLaterLeast && !minor.Shares) {
          later.push_back({minor.Lo, minor.Hi});
          pending.push_back(left_minor ? right : left);
          continue;
        }
      }
      if (has_right) pending.push_back(right);
      if (has_left) pending.push_back(left);
    }
  }
  // The largest parts first, so that no thread is left with a large one
  // at the end.
  std::sort(later.begin(), later.end(),
            [](const LaterPart& a, const LaterPart& b) { return a.Hi - a.Lo > b.Hi - b.Lo; });
  std::atomic<size_t> next{0};
  const auto tasks = static_cast<unsigned>(std::min<size_t>(h.Tasks, later.size()));
  h.Pool.Run(tasks, [&](unsigned) {
    for (size_t k = next.fetch_add(1); k < later.size(); k = next.fetch_add(1)) {
      const LaterPart& part = later[k];
      SortSplitting(v, part.Lo, part.Hi, tree_at_once ? 0 : ScanBudget(part.Hi - part.Lo + 1), pairs,
                    h, level + 1);
    }
  });
}

/// The rest of the sort of lo..hi, partitioned into lo..j and i..hi, as a
/// chain of the larger part.
void SortLopsided(Ranked* v, int64_t lo, int64_t hi, int64_t i, int64_t j, int64_t left_budget,
                  int64_t right_budget, const PairView& pairs, Helpers& h, int level) {
  const int64_t left = std::max<int64_t>(0, j - lo + 1);
  const int64_t right = std::max<int64_t>(0, hi - i + 1);
  const bool apart = j < i;
  std::vector<LaterPart> later;
  if (left < right) {
    // The left part is finished first where the two share an entry.
    if (left > 1 && apart)
      later.push_back({lo, j});
    else if (left > 1)
      SortSplitting(v, lo, j, left_budget, pairs, h, level + 1);
    SortChain(v, i, hi, std::min(right_budget, kChainSteps * right), pairs, h, level,
              std::move(later));
    return;
  }
  if (right > 1 && apart) later.push_back({i, hi});
  SortChain(v, lo, j, std::min(left_budget, kChainSteps * left), pairs, h, level, std::move(later));
  if (right > 1 && !apart) SortSplitting(v, i, hi, right_budget, pairs, h, level + 1);
}

/// `lopsided`: the lopsided partitions in a row just above this range.
void SortSplitting(Ranked* v, int64_t lo, int64_t hi, int64_t budget, const PairView& pairs,
                   Helpers& h, int level, int lopsided) {
  if (level >= kMostSplitLevels || static_cast<size_t>(hi - lo + 1) < 2 * h.Grain) {
    SortRanked(v, lo, hi, budget, pairs);
    return;
  }
  const Parts parts = PartitionRange(h, v, lo, hi, budget);
  const int64_t i = parts.I;
  const int64_t j = parts.J;
  // Each part gets its share of the steps left; once the tree has taken
  // over, it does for every later range too.
  const int64_t left_budget = parts.Share(lo, j, hi - lo + 1);
  const int64_t right_budget = parts.Share(i, hi, hi - lo + 1);
  const bool left = lo < j;
  const bool right = i < hi;
  const bool uneven = Lopsided(lo, hi, i, j);
  if (uneven && h.Tasks > 1 && lopsided + 1 >= kLopsidedInARow) {
    SortLopsided(v, lo, hi, i, j, left_budget, right_budget, pairs, h, level);
    return;
  }
  // The larger part carries the count on.
  const int left_lopsided = uneven && j - lo > hi - i ? lopsided + 1 : 0;
  const int right_lopsided = uneven && j - lo <= hi - i ? lopsided + 1 : 0;
  const auto grain = static_cast<int64_t>(h.Grain);
  if (left && right && j - lo + 1 >= grain && hi - i + 1 >= grain && TakeHelper(h)) {
    if (j < i)
      RunBoth(
          h, [&] { SortSplitting(v, lo, j, left_budget, pairs, h, level + 1); },
          [&] { SortSplitting(v, i, hi, right_budget, pairs, h, level + 1); });
    else
      SortSharing(v, lo, j, hi, left_budget, right_budget, pairs, h, level);
    return;
  }
  if (left) SortSplitting(v, lo, j, left_budget, pairs, h, level + 1, left_lopsided);
  if (right) SortSplitting(v, i, hi, right_budget, pairs, h, level + 1, right_lopsided);
}

}  // namespace

size_t SortScratchBytes(size_t count, size_t entry_size) {
  return count * std::max(sizeof(RankItem), entry_size);
}

size_t SortWorkingBytes(size_t count) {
  // The scratch, the ranks, a byte of marks an entry, and the larger of
  // what the radix passes keep beside each place (its key word) and the
  // two lists of a partition's stops, which may hold a position for every
  // entry.
  constexpr size_t kRadixWork = sizeof(uint32_t) + sizeof(uint64_t);
  constexpr size_t kStopLists = 2 * sizeof(uint32_t);
  return SortScratchBytes(count, 0) + count * (sizeof(Ranked) + 1 + std::max(kRadixWork, kStopLists));
}

int64_t ScanBudget(int64_t n) {
  if (n < 2) return 1;
  return 3 * n * static_cast<int64_t>(std::bit_width(static_cast<uint64_t>(n)));
}

// Ranks, the procedure on them, then the entries put where it left their
// ranks.
void SortEntryArea(Pool& pool, const EntryArea& x, int64_t lo, int64_t hi, int64_t budget,
                   bool threads) {
  if (lo >= hi) return;
  Scratch scratch = ScratchFor(x, static_cast<size_t>(hi - lo + 1));
  Block<uint8_t> pairs;
  Block<Ranked> ranked = RankEntries(pool, x, lo, hi, scratch, pairs);
  // Parts are handed to helpers down to a quarter of the grain: the
  // partitions near the top are lopsided on real orders, and the last
  // part to finish sets the time.
  Helpers helpers{pool, threads ? static_cast<int>(pool.MostThreads()) - 1 : 0,
                  std::max<size_t>(1, pool.Grain() / 4), scratch, threads ? pool.MostThreads() : 1};
  SortSplitting(ranked.data(), 0, hi - lo, budget, PairView{pairs.data(), 0, hi - lo}, helpers, 0);
  ApplyOrder(pool, x, lo, ranked, pairs, scratch);
  // The marks are by place in sorted order, which is now the entries' own.
  if (x.EqualNext && lo == 0 && static_cast<size_t>(hi) + 1 == x.Count) x.EqualNext->swap(pairs);
}

}  // namespace neb
