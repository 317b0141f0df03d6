// The message index: one entry of key plus little-endian record number per
// table record, sorted in place by the system's own quicksort (whose order
// of equal keys decides which duplicate survives) and walked in key order.
#include "store/index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "driver/fatal.h"
#include "platform/error_codes.h"
#include "platform/files.h"
#include "util/text.h"

namespace neb {

struct MessageIndex {
  HeaderTable* Table = nullptr;  // not owned
  KeyIntoFunction Key;
  std::string KeyRoom;           // the key function's string, reused
  std::vector<uint8_t> Entries;
  size_t AreaBytes = 0;
  size_t KeyLength = 0;          // length of the longest key
  size_t EntrySize = 0;          // KeyLength + 4
  size_t Position = 0;
  size_t Capacity = 0;
  // The keys met while sizing the entries, kept for IndexBuild so no key is
  // made twice: one run of bytes, and where each record's key ends in it.
  std::string KeptKeys;
  std::vector<size_t> KeptKeyEnds;
};

namespace {

uint8_t* EntryAt(MessageIndex& x, size_t k) { return x.Entries.data() + k * x.EntrySize; }

const uint8_t* EntryAt(const MessageIndex& x, size_t k) {
  return x.Entries.data() + k * x.EntrySize;
}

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

/// a < b as unsigned bytes over len bytes, eight bytes at a time (read as
/// big-endian words, so word order is byte order): the sort spends nearly
/// all its time here.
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

void IndexSwap(MessageIndex& x, size_t i, size_t j) {
  uint8_t* a = EntryAt(x, i);
  std::swap_ranges(a, a + x.EntrySize, EntryAt(x, j));
}

// ---- the sort ----------------------------------------------------------
//
// The order that equal keys are left in decides which duplicate survives,
// so the sort is the one procedure below, exchange for exchange. On orders
// that archives really have (a file appended to itself, two sorted files
// joined, keys rising then falling) its inner scans go quadratic. Once the
// whole sort has spent its budget of scan steps, each key is replaced by
// its rank (equal keys, equal ranks, so every comparison comes out the
// same) and each scan becomes one search in a tree of range minima and
// maxima over the ranks. The exchanges stay the procedure's, and there are
// O(n log n) of them, so the worst case is O(n log^2 n).

/// Ranks of the entries of one range, position by position, with a tree of
/// their minima and maxima: leaves at Leaves + p, padding leaves never match.
struct RankTree {
  int64_t Lo = 0;                 // position of leaf 0
  size_t Leaves = 1;              // a power of two, at least the range size
  std::vector<uint32_t> Min;
  std::vector<uint32_t> Max;
};

constexpr int64_t kNotFound = -1;

uint32_t RankAt(const RankTree& t, int64_t k) { return t.Min[t.Leaves + static_cast<size_t>(k - t.Lo)]; }

void SetRank(RankTree& t, int64_t k, uint32_t rank) {
  size_t p = t.Leaves + static_cast<size_t>(k - t.Lo);
  t.Min[p] = t.Max[p] = rank;
  for (p >>= 1; p >= 1; p >>= 1) {
    t.Min[p] = std::min(t.Min[2 * p], t.Min[2 * p + 1]);
    t.Max[p] = std::max(t.Max[2 * p], t.Max[2 * p + 1]);
  }
}

/// Sorts v by less, bottom-up: no recursion, so the sort needs no more
/// call stack on any input than the procedure's own loop does.
template <typename Less>
void MergeSort(std::vector<uint32_t>& v, Less less) {
  constexpr size_t kRun = 16;
  const size_t n = v.size();
  for (size_t at = 0; at < n; at += kRun) {  // short runs by insertion
    const size_t end = std::min(n, at + kRun);
    for (size_t k = at + 1; k < end; ++k) {
      const uint32_t item = v[k];
      size_t p = k;
      for (; p > at && less(item, v[p - 1]); --p) v[p] = v[p - 1];
      v[p] = item;
    }
  }
  std::vector<uint32_t> spare(n);
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t at = 0; at < n; at += 2 * width) {
      const size_t mid = std::min(n, at + width);
      const size_t end = std::min(n, at + 2 * width);
      std::merge(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(mid),
                 v.begin() + static_cast<std::ptrdiff_t>(mid), v.begin() + static_cast<std::ptrdiff_t>(end),
                 spare.begin() + static_cast<std::ptrdiff_t>(at), less);
    }
    v.swap(spare);
  }
}

/// Ranks entries lo..hi as they stand now (1 for the smallest key).
void BuildRankTree(const MessageIndex& x, int64_t lo, int64_t hi, RankTree& t) {
  const size_t n = static_cast<size_t>(hi - lo + 1);
  const uint8_t* base = x.Entries.data();
  const size_t size = x.EntrySize;
  const size_t len = x.KeyLength;
  auto key = [&](size_t at) { return base + (static_cast<size_t>(lo) + at) * size; };
  std::vector<uint32_t> order(n);
  for (size_t k = 0; k < n; ++k) order[k] = static_cast<uint32_t>(k);
  MergeSort(order, [&](uint32_t a, uint32_t b) { return KeyLess(key(a), key(b), len); });
  t.Lo = lo;
  t.Leaves = std::bit_ceil(n);
  t.Min.assign(2 * t.Leaves, UINT32_MAX);
  t.Max.assign(2 * t.Leaves, 0);
  uint32_t rank = 0;
  for (size_t k = 0; k < n; ++k) {
    if (k == 0 || std::memcmp(key(order[k - 1]), key(order[k]), len) != 0) ++rank;
    t.Min[t.Leaves + order[k]] = t.Max[t.Leaves + order[k]] = rank;
  }
  for (size_t p = t.Leaves - 1; p >= 1; --p) {
    t.Min[p] = std::min(t.Min[2 * p], t.Min[2 * p + 1]);
    t.Max[p] = std::max(t.Max[2 * p], t.Max[2 * p + 1]);
  }
}

/// The first position from `from` on whose rank is at least `rank`.
int64_t FirstAtLeast(const RankTree& t, int64_t from, uint32_t rank) {
  size_t p = t.Leaves + static_cast<size_t>(from - t.Lo);
  if (t.Max[p] >= rank) return from;
  for (;;) {
    while (p > 1 && (p & 1)) p >>= 1;  // up while a right child
    if (p == 1) return kNotFound;
    ++p;                               // the subtree just to the right
    if (t.Max[p] >= rank) break;
  }
  while (p < t.Leaves) {
    p *= 2;
    if (t.Max[p] < rank) ++p;
  }
  return t.Lo + static_cast<int64_t>(p - t.Leaves);
}

/// The last position up to `to` whose rank is at most `rank`.
int64_t LastAtMost(const RankTree& t, int64_t to, uint32_t rank) {
  size_t p = t.Leaves + static_cast<size_t>(to - t.Lo);
  if (t.Min[p] <= rank) return to;
  for (;;) {
    while (p > 1 && !(p & 1)) p >>= 1;  // up while a left child
    if (p == 1) return kNotFound;
    --p;                                // the subtree just to the left
    if (t.Min[p] <= rank) break;
  }
  while (p < t.Leaves) {
    p = 2 * p + 1;
    if (t.Min[p] > rank) --p;
  }
  return t.Lo + static_cast<int64_t>(p - t.Leaves);
}

/// The state of one sort: the entries, the scan steps left before the tree
/// takes over, and the tree once it has.
struct SortState {
  MessageIndex& X;
  int64_t Lo;
  int64_t Hi;
  int64_t Budget;
  bool Tree = false;
  RankTree Ranks;

  const uint8_t* Key(int64_t k) const {
    return X.Entries.data() + static_cast<size_t>(k) * X.EntrySize;
  }
  bool Less(int64_t a, int64_t b) const { return KeyLess(Key(a), Key(b), X.KeyLength); }
  void SwitchToTree() {
    Tree = true;
    BuildRankTree(X, Lo, Hi, Ranks);
  }
};

/// "while key(i) < key(m): i += 1", plainly while the budget lasts.
int64_t ScanUp(SortState& s, int64_t i, int64_t m) {
  while (!s.Tree) {
    if (!s.Less(i, m)) return i;
    ++i;
    if (--s.Budget <= 0) s.SwitchToTree();
  }
  const int64_t found = i <= s.Hi ? FirstAtLeast(s.Ranks, i, RankAt(s.Ranks, m)) : kNotFound;
  if (found != kNotFound) return found;
  while (s.Less(i, m)) ++i;  // never met: a stop always lies in the range
  return i;
}

/// "while key(m) < key(j): j -= 1", the mirror of ScanUp.
int64_t ScanDown(SortState& s, int64_t j, int64_t m) {
  while (!s.Tree) {
    if (!s.Less(m, j)) return j;
    --j;
    if (--s.Budget <= 0) s.SwitchToTree();
  }
  const int64_t found = j >= s.Lo ? LastAtMost(s.Ranks, j, RankAt(s.Ranks, m)) : kNotFound;
  if (found != kNotFound) return found;
  while (s.Less(m, j)) --j;
  return j;
}

void Exchange(SortState& s, int64_t i, int64_t j) {
  IndexSwap(s.X, static_cast<size_t>(i), static_cast<size_t>(j));
  if (!s.Tree) return;
  const uint32_t ri = RankAt(s.Ranks, i);
  SetRank(s.Ranks, i, RankAt(s.Ranks, j));
  SetRank(s.Ranks, j, ri);
}

/// One partition step over lo..hi; leaves the bounds of the two parts in
/// j (end of the left part) and i (start of the right part). The pivot is
/// followed by its position m, so it moves with every exchange.
void IndexPartition(SortState& s, int64_t lo, int64_t hi, int64_t& i, int64_t& j) {
  int64_t m = (lo + hi) / 2;
  i = lo;
  j = hi;
  while (i < j) {
    i = ScanUp(s, i, m);
    j = ScanDown(s, j, m);
    if (i < j) {
      Exchange(s, i, j);
      if (i == m)
        m = j;
      else if (j == m)
        m = i;
    }
    if (i <= j) {
      ++i;
      --j;
    }
  }
}

/// Scan steps the plain procedure may take before the tree takes over:
/// about twice what a shuffled order needs.
int64_t ScanBudget(int64_t n) {
  if (n < 2) return 1;
  return 3 * n * static_cast<int64_t>(std::bit_width(static_cast<uint64_t>(n)));
}

/// Writes entry k: the key, cut or filled with zero bytes to KeyLength,
/// then the record number.
void PutEntry(MessageIndex& x, size_t k, const char* key, size_t len, uint32_t recno) {
  assert(k < x.Capacity && x.EntrySize == x.KeyLength + 4);
  uint8_t* entry = EntryAt(x, k);
  size_t n = std::min(len, x.KeyLength);
  std::memcpy(entry, key, n);
  std::memset(entry + n, 0, x.KeyLength - n);
  for (int b = 0; b < 4; ++b) entry[x.KeyLength + b] = static_cast<uint8_t>(recno >> (8 * b));
}

/// The key of the record in the table's record buffer, in x.KeyRoom.
const std::string& CurrentKey(MessageIndex& x) {
  x.Key(x.KeyRoom);
  return x.KeyRoom;
}

void IndexAddEntry(MessageIndex& x) {
  if (x.Position >= x.Capacity) return;  // the table grew after IndexCreate
  const std::string& key = CurrentKey(x);
  PutEntry(x, x.Position, key.data(), key.size(), static_cast<uint32_t>(TableRecNo(*x.Table)));
  x.Position += 1;
}

/// Adds a key to the kept ones. Room for all is taken at the first key,
/// as the keys mostly share one length.
void KeepKey(MessageIndex& x, const std::string& key) {
  if (x.KeptKeyEnds.empty()) {
    x.KeptKeys.reserve(x.Capacity * key.size());
    x.KeptKeyEnds.reserve(x.Capacity);
  }
  x.KeptKeys += key;
  x.KeptKeyEnds.push_back(x.KeptKeys.size());
}

/// Walks the table once, keeping every record's key; returns the length of
/// the longest. An empty table still asks for one key (of the record
/// buffer as the first fetch leaves it), which alone sets the length.
size_t KeepAllKeys(MessageIndex& x) {
  HeaderTable& table = *x.Table;
  TableFirst(table);
  if (TableEof(table)) return CurrentKey(x).size();
  size_t longest = 0;
  while (!TableEof(table)) {
    const std::string& key = CurrentKey(x);
    longest = std::max(longest, key.size());
    KeepKey(x, key);
    TableNext(table);
  }
  return longest;
}

/// True when the kept keys are those of the table's records, and the table
/// still stands past its last record as the sizing walk left it.
bool KeptKeysFit(const MessageIndex& x) {
  const HeaderTable& table = *x.Table;
  return x.Capacity > 0 && x.Position == 0 && x.KeptKeyEnds.size() == x.Capacity &&
         static_cast<size_t>(TableCount(table)) == x.Capacity && TableEof(table);
}

/// Entry k from kept key k, for record k: the entries a walk would make.
void AddKeptEntries(MessageIndex& x) {
  size_t start = 0;
  for (size_t k = 0; k < x.Capacity; ++k) {
    size_t end = x.KeptKeyEnds[k];
    PutEntry(x, k, x.KeptKeys.data() + start, end - start, static_cast<uint32_t>(k));
    start = end;
  }
  x.Position = x.Capacity;
  // A walk ends by stepping off the last record, which zeroes the buffer.
  TableClearRecord(*x.Table);
}

void DropKeptKeys(MessageIndex& x) {
  std::string().swap(x.KeptKeys);
  std::vector<size_t>().swap(x.KeptKeyEnds);
}

}  // namespace

void IndexCreate(MessageIndex*& index, HeaderTable& table, KeyFunction key) {
  IndexCreate(index, table, [key = std::move(key)](std::string& into) { into = key(); });
}

void IndexCreate(MessageIndex*& index, HeaderTable& table, KeyIntoFunction key) {
  index = new MessageIndex;
  MessageIndex& x = *index;
  x.Table = &table;
  x.Key = std::move(key);
  x.Capacity = static_cast<size_t>(std::max<int32_t>(TableCount(table), 0));
  // The longest key of all records sets the entry size, so no key is cut.
  x.KeyLength = KeepAllKeys(x);
  x.EntrySize = x.KeyLength + 4;
  x.AreaBytes = x.Capacity * x.EntrySize;
  x.Entries.assign(x.AreaBytes, 0);
  x.Position = 0;
}

MessageIndex* IndexFromEntries(std::vector<uint8_t> entries, size_t key_length) {
  auto* x = new MessageIndex;
  x->KeyLength = key_length;
  x->EntrySize = key_length + 4;
  x->Entries = std::move(entries);
  x->Capacity = x->Entries.size() / x->EntrySize;
  x->AreaBytes = x->Capacity * x->EntrySize;
  x->Entries.resize(x->AreaBytes);
  return x;
}

MessageIndex* IndexCopy(const MessageIndex& x) { return new MessageIndex(x); }

void IndexBuild(MessageIndex& x) {
  if (KeptKeysFit(x)) {
    AddKeptEntries(x);
  } else {
    TableFirst(*x.Table);
    while (!TableEof(*x.Table)) {
      IndexAddEntry(x);
      TableNext(*x.Table);
    }
  }
  DropKeptKeys(x);
}

namespace {

// Every exchange of a partition stays inside its range. Its two parts may
// share one entry (the left part ends where the right begins); then the
// left must be finished first, as the single loop does. Parts that share
// nothing can be finished at once on two threads: the entries end exactly
// where the single loop would leave them.
constexpr int64_t kSplitAtLeast = int64_t{1} << 15;  // entries
constexpr unsigned kMostSortThreads = 8;

/// Sorts lo..hi with `budget` scan steps, handing parts that share no entry
/// to a second thread while `forks` levels of splitting are left.
void SortSplitting(MessageIndex& x, int64_t lo, int64_t hi, int64_t budget, int forks) {
  if (forks <= 0 || hi - lo + 1 < kSplitAtLeast) {
    IndexQuickSortWithBudget(x, lo, hi, budget);
    return;
  }
  SortState s{x, lo, hi, budget, false, {}};
  if (budget <= 0) s.SwitchToTree();
  int64_t i = 0;
  int64_t j = 0;
  IndexPartition(s, lo, hi, i, j);
  // Each part gets its share of the steps left; once the tree has taken
  // over, it does for every later range too.
  auto share = [&](int64_t l, int64_t h) -> int64_t {
    if (s.Tree) return 0;
    return std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(s.Budget) *
                                                      static_cast<double>(h - l + 1) /
                                                      static_cast<double>(hi - lo + 1)));
  };
  const bool left = lo < j;
  const bool right = i < hi;
  const int64_t left_budget = share(lo, j);
  const int64_t right_budget = share(i, hi);
  std::thread helper;
  if (left && right && j < i) {
    try {
      helper = std::thread(SortSplitting, std::ref(x), i, hi, right_budget, forks - 1);
    } catch (const std::system_error&) {
    }
  }
  if (left) SortSplitting(x, lo, j, left_budget, forks - 1);
  if (helper.joinable())
    helper.join();
  else if (right)
    SortSplitting(x, i, hi, right_budget, forks - 1);
}

/// Levels of splitting that keep up to kMostSortThreads threads busy.
int SortForks() {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostSortThreads);
  return std::bit_width(threads) - 1;
}

}  // namespace

void IndexSort(MessageIndex& x) {
  const auto n = static_cast<int64_t>(x.Capacity);
  SortSplitting(x, 0, n - 1, ScanBudget(n), SortForks());
}

void IndexQuickSort(MessageIndex& x, int64_t lo, int64_t hi) {
  IndexQuickSortWithBudget(x, lo, hi, ScanBudget(hi - lo + 1));
}

void IndexQuickSortWithBudget(MessageIndex& x, int64_t lo, int64_t hi, int64_t budget) {
  if (lo >= hi) return;
  SortState s{x, lo, hi, budget, false, {}};
  if (budget <= 0) s.SwitchToTree();
  // The ranges still to sort, as the recursion would reach them: the left
  // part lies on top, so it is finished before the right part begins.
  std::vector<std::pair<int64_t, int64_t>> pending{{lo, hi}};
  while (!pending.empty()) {
    auto [l, h] = pending.back();
    pending.pop_back();
    int64_t i = 0;
    int64_t j = 0;
    IndexPartition(s, l, h, i, j);
    if (i < h) pending.emplace_back(i, h);
    if (l < j) pending.emplace_back(l, j);
  }
}

void IndexMoveBlanksToTheirPlace(MessageIndex& x) {
  const size_t size = x.EntrySize;
  const size_t len = x.KeyLength;
  uint8_t* base = x.Entries.data();
  auto entry = [&](size_t k) { return base + k * size; };
  auto blank = [&](const uint8_t* e) {
    return std::all_of(e, e + len, [](uint8_t c) { return c == ' '; });
  };
  // The kept entries close up in order; the blanked ones' record numbers
  // are kept aside.
  std::vector<uint8_t> blank_numbers;
  size_t kept = 0;
  for (size_t k = 0; k < x.Capacity; ++k) {
    const uint8_t* e = entry(k);
    if (blank(e)) {
      blank_numbers.insert(blank_numbers.end(), e + len, e + size);
    } else {
      if (kept != k) std::memmove(entry(kept), e, size);
      ++kept;
    }
  }
  const size_t blanks = x.Capacity - kept;
  if (blanks == 0) return;
  // The blanked entries stand after every kept key below a blank key.
  const std::string blank_key(len, ' ');
  const auto* blank_bytes = reinterpret_cast<const uint8_t*>(blank_key.data());
  size_t at = 0;
  while (at < kept && KeyLess(entry(at), blank_bytes, len)) ++at;
  std::memmove(entry(at + blanks), entry(at), (kept - at) * size);
  for (size_t b = 0; b < blanks; ++b) {
    uint8_t* e = entry(at + b);
    std::memset(e, ' ', len);
    std::memcpy(e + len, blank_numbers.data() + b * 4, 4);
  }
}

void IndexFirst(MessageIndex& x) {
  if (x.Capacity == 0) {
    IndexGoPastEnd(x);
    return;
  }
  x.Position = 0;
  TableGoTo(*x.Table, IndexRecNoAt(x, 0));
}

constexpr size_t kPrefetchAhead = 6;  // entries

void IndexNext(MessageIndex& x) {
  if (x.Position + 1 < x.Capacity) {
    x.Position += 1;
    TableGoTo(*x.Table, IndexRecNoAt(x, x.Position));
    // Key order jumps about the table: start loading a later record now.
    if (x.Position + kPrefetchAhead < x.Capacity)
      TablePrefetch(*x.Table, IndexRecNoAt(x, x.Position + kPrefetchAhead));
    return;
  }
  IndexGoPastEnd(x);
}

void IndexGoPastEnd(MessageIndex& x) {
  x.Position = x.Capacity;
  TableGoEnd(*x.Table);
  TableNext(*x.Table);
}

bool IndexKeysEqual(const MessageIndex& x, size_t a, size_t b) {
  if (a >= x.Capacity || b >= x.Capacity) return false;
  return std::memcmp(EntryAt(x, a), EntryAt(x, b), x.KeyLength) == 0;
}

void IndexBlankAt(MessageIndex& x, size_t k) {
  if (k < x.Capacity) std::memset(EntryAt(x, k), ' ', x.KeyLength);
}

bool IndexEof(const MessageIndex& x) { return x.Position >= x.Capacity; }

size_t IndexCount(const MessageIndex& x) { return x.Capacity; }

bool IndexIsBlank(const MessageIndex& x) { return IndexIsBlankAt(x, x.Position); }

bool IndexIsBlankAt(const MessageIndex& x, size_t k) {
  if (k >= x.Capacity) return false;
  const uint8_t* key = EntryAt(x, k);
  return std::all_of(key, key + x.KeyLength, [](uint8_t c) { return c == ' '; });
}

size_t IndexPosition(const MessageIndex& x) { return x.Position; }

void IndexMoveTo(MessageIndex& x, size_t k) { x.Position = k; }

HeaderTable& IndexTable(const MessageIndex& x) { return *x.Table; }

size_t IndexKeyLength(const MessageIndex& x) { return x.KeyLength; }

const std::vector<uint8_t>& IndexEntries(const MessageIndex& x) { return x.Entries; }

bool IndexHoldsKeys(const MessageIndex& x) { return !x.KeptKeys.empty() || !x.KeptKeyEnds.empty(); }

int32_t IndexRecNoAt(const MessageIndex& x, size_t k) {
  assert(k < x.Capacity);
  const uint8_t* p = EntryAt(x, k) + x.KeyLength;
  uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v |= static_cast<uint32_t>(p[b]) << (8 * b);
  return static_cast<int32_t>(v);
}

void IndexWriteFile(MessageIndex& x, const std::string& ext) {
  FileSpec spec = TableSpec(*x.Table);
  spec.Ext = LeftText(ext, 4);
  std::string name = FileSpecName(spec);
  platform::File f;
  platform::Create(f, name);
  CheckIOOrIndexFatal("problem opening " + FatalName(name));
  int64_t want = static_cast<int64_t>(x.AreaBytes);
  int64_t done = 0;
  platform::BlockWrite(f, x.Entries.data(), want, &done);
  RuntimeCheckIO();
  if (done < want) {
    LastError = kDeviceWriteFault;
    IndexFatal("disk full when writing " + FatalName(name));
  }
  platform::Close(f);
  CheckIOOrIndexFatal("problem closing " + FatalName(name));
}

void IndexFree(MessageIndex*& index) {
  delete index;
  index = nullptr;
}

void IndexFatal(const std::string& text) { Fatal(";RMINDEX: " + text + ";# $", 1); }

void CheckIOOrIndexFatal(const std::string& text) {
  if (CheckIO()) IndexFatal(text);
}

}  // namespace neb
