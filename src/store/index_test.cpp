#include "store/index.h"
#include "store/index_internal.h"

#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/filespec.h"
#include "record/header_record.h"
#include "platform/cores.h"
#include "platform/drives.h"
#include "platform/screen.h"
#include "platform/syscalls.h"
#include "platform/test_util.h"
#include "report/console.h"
#include "report/test_capture.h"
#include "store/table.h"

namespace neb {
namespace {

using ::testing::ElementsAre;

/// A key of 48 characters that tells record n.
std::string Key48(int n) {
  std::string key = "SUBJECT " + std::to_string(n);
  key.resize(40, ' ');
  return key + "93031214";
}

/// The subject of the record whose bytes are `record`: the tests' key.
std::string SubjectOf(const uint8_t* record) {
  HeaderRecord rec;
  std::memcpy(&rec, record, sizeof rec);
  return FieldText(rec.Subject);
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform::DrivesInit(&error)) << error;
    FileSpecFromPath(spec_, dir_.Dos("t.tbl"));
  }
  void TearDown() override {
    if (index_) IndexFree(index_);
    if (table_) TableFree(table_);
  }

  platform::Pool pool_{platform::CoreCount()};

  /// A table whose record n has keys[n] as its subject (and n as its start
  /// with `starts`), as the table build leaves it; flushed with `flush`.
  void FillTable(const std::vector<std::string>& keys, bool starts, bool flush) {
    TableCreate(table_, spec_, files_, 162, 400, pool_);
    TableZap(*table_);
    TableAllocPage(*table_);
    for (size_t n = 0; n < keys.size(); ++n) {
      ClearRecord(rec_);
      SetFieldText(rec_.Subject, keys[n]);
      if (starts) SetStart(rec_, static_cast<int32_t>(n));
      TableAppend(*table_, RecordBytes(rec_));
    }
    if (flush && TableIsDirty(*table_)) TableFlush(*table_);
  }

  /// A table whose record n has keys[n] as its subject, and an index over it
  /// keyed by the subject.
  void Build(const std::vector<std::string>& keys) {
    FillTable(keys, true, true);
    IndexCreate(index_, *table_, Into(), SubjectOf);
    IndexBuild(*index_, Into());
  }

  std::vector<int32_t> RecNos() const {
    std::vector<int32_t> out;
    for (size_t k = 0; k < IndexCount(*index_); ++k) out.push_back(IndexRecNoAt(*index_, k));
    return out;
  }
  std::string KeyBytes(size_t k) const {
    const size_t length = IndexKeyLength(*index_);
    const uint8_t* entry = IndexEntries(*index_).data() + k * (length + 4);
    return std::string(reinterpret_cast<const char*>(entry), length);
  }
  bool Zeroed() const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&rec_);
    return std::all_of(p, p + sizeof rec_, [](uint8_t b) { return b == 0; });
  }
  /// The record every walk and fetch of the tests fills.
  uint8_t* Into() { return RecordBytes(rec_); }

  neb::testing::TempDir dir_;
  platform::HeldFiles files_;  // the table the test's run holds
  FileSpec spec_;
  HeaderRecord rec_{};
  HeaderTable* table_ = nullptr;
  MessageIndex* index_ = nullptr;
};

struct SortCase {
  std::vector<std::string> keys;
  std::vector<int32_t> order;
};

TEST_F(IndexTest, SortLeavesEqualKeysInTheProceduresOrder) {
  const SortCase cases[] = {
      {{"B", "A", "B"}, {1, 2, 0}},
      {{"X", "X"}, {1, 0}},
      {{"X", "X", "X"}, {1, 0, 2}},
      {{"A"}, {0}},
  };
  for (const SortCase& c : cases) {
    Build(c.keys);
    EXPECT_EQ(IndexKeyLength(*index_), 1u);
    EXPECT_EQ(IndexEntries(*index_).size(), 5 * c.keys.size());
    IndexSort(*index_);
    EXPECT_EQ(RecNos(), c.order) << c.keys.size() << " keys from " << c.keys[0];
    IndexFree(index_);
    TableFree(table_);
  }
}

TEST_F(IndexTest, EntriesHoldKeyAndLittleEndianRecordNumber) {
  std::vector<std::string> keys;
  for (int n = 0; n < 300; ++n) keys.push_back(Key48(n));
  Build(keys);
  EXPECT_EQ(IndexKeyLength(*index_), 48u);
  const uint8_t* e = IndexEntries(*index_).data() + 258 * 52;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e), 48), Key48(258));
  EXPECT_THAT(std::vector<uint8_t>(e + 48, e + 52), ElementsAre(2, 1, 0, 0));
}

TEST_F(IndexTest, WalkLoadsRecordsInKeyOrderThenAZeroBuffer) {
  Build({"C", "A", "B"});
  IndexSort(*index_);
  std::vector<int32_t> starts;
  for (IndexFirst(*index_, Into()); !IndexEof(*index_); IndexNext(*index_, Into()))
    starts.push_back(GetStart(rec_));
  EXPECT_THAT(starts, ElementsAre(1, 2, 0));
  EXPECT_EQ(IndexPosition(*index_), 3u);
  EXPECT_TRUE(Zeroed());
}

TEST_F(IndexTest, BlankedEntriesSortToTheFrontWithTheirRecordNumbers) {
  Build({"D", "B", "\tA", "C", "B", "A"});
  IndexSort(*index_);  // \tA A B B C D
  IndexFirst(*index_, Into());
  IndexNext(*index_, Into());
  IndexNext(*index_, Into());
  IndexNext(*index_, Into());
  IndexBlankAt(*index_, IndexPosition(*index_) - 1);  // the first B
  IndexNext(*index_, Into());
  IndexNext(*index_, Into());
  IndexBlankAt(*index_, IndexPosition(*index_) - 1);  // C
  IndexSort(*index_);
  std::vector<int32_t> order = RecNos();
  EXPECT_EQ(order[0], 2);  // a key below the blank still comes first
  EXPECT_THAT(std::vector<int32_t>(order.begin() + 1, order.begin() + 3),
              ::testing::UnorderedElementsAre(3, 4));
  EXPECT_THAT(std::vector<int32_t>(order.begin() + 3, order.end()), ElementsAre(5, 1, 0));
  std::vector<bool> blank;
  for (IndexFirst(*index_, Into()); !IndexEof(*index_); IndexNext(*index_, Into()))
    blank.push_back(IndexIsBlank(*index_));
  EXPECT_THAT(blank, ElementsAre(false, true, true, false, false, false));
}

TEST_F(IndexTest, IndexFileIsTheEntryAreaAndIsReplaced) {
  std::vector<std::string> keys;
  for (int n = 9; n >= 0; --n) keys.push_back(Key48(n));
  Build(keys);
  IndexSort(*index_);
  IndexWriteFile(*index_, ".ind");
  std::string file = neb::testing::ReadFile(dir_.Host("t.ind"));
  ASSERT_EQ(file.size(), 520u);
  EXPECT_EQ(file, std::string(IndexEntries(*index_).begin(), IndexEntries(*index_).end()));
  EXPECT_EQ(file.substr(0, 52), Key48(0) + std::string("\x09\0\0\0", 4));

  IndexFirst(*index_, Into());
  IndexNext(*index_, Into());
  IndexBlankAt(*index_, IndexPosition(*index_) - 1);
  IndexSort(*index_);
  IndexWriteFile(*index_, ".ind");
  file = neb::testing::ReadFile(dir_.Host("t.ind"));
  ASSERT_EQ(file.size(), 520u);
  EXPECT_EQ(file.substr(0, 52), std::string(48, ' ') + std::string("\x09\0\0\0", 4));
}

TEST_F(IndexTest, IndexFileThatCannotBeCreatedEndsTheRun) {
  Build({"A", "B"});
  FileSpecFromPath(spec_, dir_.Dos("missing\\t.tbl"));
  EXPECT_EXIT(
      {
        Console console;
        neb::testing::ShowConsoleOn(console, 2);
        IndexWriteFile(*index_, ".ind");
      },
      ::testing::ExitedWithCode(1), "RMINDEX: problem opening c:.*missing.t\\.ind\nError #3");
}

// Writes at most 100 bytes in all, then reports a full disk.
size_t index_bytes_written = 0;
ssize_t (*real_write)(int, const void*, size_t) = nullptr;

ssize_t FullDiskWrite(int fd, const void* buf, size_t count) {
  if (index_bytes_written >= 100) {
    errno = ENOSPC;
    return -1;
  }
  ssize_t done = real_write(fd, buf, std::min<size_t>(count, 100 - index_bytes_written));
  if (done > 0) index_bytes_written += static_cast<size_t>(done);
  return done;
}

TEST_F(IndexTest, ShortIndexFileWriteIsDiskFull) {
  std::vector<std::string> keys;
  for (int n = 0; n < 10; ++n) keys.push_back(Key48(n));
  Build(keys);
  EXPECT_EXIT(
      {
        Console console;
        neb::testing::ShowConsoleOn(console, 2);
        real_write = platform::Sys().write;
        platform::Sys().write = FullDiskWrite;
        IndexWriteFile(*index_, ".ind");
      },
      ::testing::ExitedWithCode(1),
      "RMINDEX: disk full when writing c:.*t\\.ind\nError #160 Device write fault");
}

TEST_F(IndexTest, EmptyIndexWalkEndsAtOnce) {
  Build({});
  IndexSort(*index_);
  std::memset(&rec_, 0xAA, sizeof rec_);
  IndexFirst(*index_, Into());
  EXPECT_TRUE(IndexEof(*index_));
  EXPECT_FALSE(IndexIsBlank(*index_));
  EXPECT_TRUE(Zeroed());
}

/// Every walk's view of the index: per entry, the record number, the mark,
/// and the start of the record the walk loads.
struct WalkView {
  std::vector<int32_t> recnos;
  std::vector<bool> blanks;
  std::vector<int32_t> starts;
  bool operator==(const WalkView&) const = default;
};

TEST_F(IndexTest, DroppingTheKeysKeepsWhatEveryWalkSees) {
  // Enough entries that the drop is split across the pool's threads.
  constexpr int kCount = 20000;
  std::vector<std::string> keys;
  for (int n = 0; n < kCount; ++n) keys.push_back(Key48((n * 7919) % kCount));
  Build(keys);
  IndexSort(*index_);
  for (size_t k = 0; k < IndexCount(*index_); k += 3) IndexBlankAt(*index_, k);
  auto view = [&] {
    WalkView v;
    for (size_t k = 0; k < IndexCount(*index_); ++k) {
      v.recnos.push_back(IndexRecNoAt(*index_, k));
      v.blanks.push_back(IndexIsBlankAt(*index_, k));
    }
    for (IndexFirst(*index_, Into()); !IndexEof(*index_); IndexNext(*index_, Into())) {
      EXPECT_EQ(IndexIsBlank(*index_), v.blanks[IndexPosition(*index_)]);
      v.starts.push_back(GetStart(rec_));
    }
    EXPECT_TRUE(Zeroed());
    return v;
  };
  const WalkView before = view();
  IndexDropKeys(*index_);
  EXPECT_TRUE(view() == before);
  EXPECT_TRUE(IndexEntries(*index_).empty());
  EXPECT_FALSE(IndexIsBlankAt(*index_, IndexCount(*index_)));
  // Blanking still marks the entry, and only that one.
  ASSERT_FALSE(before.blanks[1]);
  IndexBlankAt(*index_, 1);
  WalkView marked = before;
  marked.blanks[1] = true;
  EXPECT_TRUE(view() == marked);
}

TEST_F(IndexTest, AnEmptyIndexDropsItsKeysAndStillWalksToItsEnd) {
  Build({});
  IndexDropKeys(*index_);
  std::memset(&rec_, 0xAA, sizeof rec_);
  IndexFirst(*index_, Into());
  EXPECT_TRUE(IndexEof(*index_));
  EXPECT_TRUE(Zeroed());
}

TEST_F(IndexTest, HundredThousandEntriesSortAndWalk) {
  constexpr int kCount = 100000;
  std::vector<int> value(kCount);
  for (int n = 0; n < kCount; ++n) value[n] = n;
  std::shuffle(value.begin(), value.end(), std::mt19937(3));
  std::vector<std::string> keys;
  for (int v : value) keys.push_back(Key48(1000000 + v));
  Build(keys);
  EXPECT_EQ(IndexCount(*index_), static_cast<size_t>(kCount));
  EXPECT_EQ(IndexEntries(*index_).size(), size_t{kCount} * 52);
  IndexSort(*index_);
  int32_t expected_value = 0;
  for (IndexFirst(*index_, Into()); !IndexEof(*index_);
       IndexNext(*index_, Into()), ++expected_value)
    ASSERT_EQ(value[static_cast<size_t>(GetStart(rec_))], expected_value);
  EXPECT_EQ(expected_value, kCount);
}

TEST_F(IndexTest, LongestKeySetsTheEntrySizeAndShorterKeysAreZeroFilled) {
  // Body sizes of five digits make 49-character keys; record 0 has 48.
  const std::string stem = Key48(0).substr(0, 44);
  Build({stem + " 812", stem + "10001", stem + "10000", stem + "10001", stem + " 812"});
  EXPECT_EQ(IndexKeyLength(*index_), 49u);
  EXPECT_EQ(KeyBytes(0), stem + " 812" + std::string(1, '\0'));
  EXPECT_EQ(KeyBytes(1), stem + "10001");
  IndexSort(*index_);
  std::vector<std::string> sorted;
  for (size_t k = 0; k < 5; ++k) sorted.push_back(KeyBytes(k));
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  EXPECT_EQ(sorted[3], sorted[4]);  // the two 10001 stand together
  EXPECT_EQ(sorted[3], stem + "10001");
  EXPECT_NE(sorted[2], sorted[3]);
}

TEST_F(IndexTest, BuildFromTheSizingWalkMatchesASecondWalkAndAsksEachKeyOnce) {
  // Keys of three lengths over three pages, the longest in the middle.
  std::vector<std::string> keys;
  for (int n = 0; n < 1000; ++n) keys.push_back(Key48(n).substr(0, 40 + n % 3 + (n == 555) * 5));
  Build(keys);
  IndexFree(index_);
  int calls = 0;
  auto counted_key = [&](const uint8_t* record) {
    ++calls;
    return SubjectOf(record);
  };
  IndexCreate(index_, *table_, Into(), counted_key);
  IndexBuild(*index_, Into());  // from the keys kept by the sizing walk
  EXPECT_EQ(calls, 1000);
  EXPECT_EQ(IndexKeyLength(*index_), 45u);
  EXPECT_EQ(IndexPosition(*index_), 1000u);
  EXPECT_TRUE(TableEof(*table_));
  EXPECT_TRUE(Zeroed());
  EXPECT_FALSE(IndexHoldsKeys(*index_));
  const std::vector<uint8_t> kept(IndexEntries(*index_).begin(), IndexEntries(*index_).end());
  IndexFree(index_);

  IndexCreate(index_, *table_, Into(), counted_key);
  TableFirst(*table_, Into());  // the table moved: the build walks it again
  std::memset(&rec_, 0xAA, sizeof rec_);
  IndexBuild(*index_, Into());
  EXPECT_EQ(calls, 3000);
  EXPECT_TRUE(std::ranges::equal(IndexEntries(*index_), kept));
  EXPECT_EQ(IndexPosition(*index_), 1000u);
  EXPECT_TRUE(TableEof(*table_));
  EXPECT_TRUE(Zeroed());
}

// ---- keys written straight from the records ----------------------------

/// Lowers the pool's thread grain for one test, so that small indexes
/// take every threaded path, and restores it.
class SmallGrain {
 public:
  SmallGrain(platform::Pool& pool, size_t items) : pool_(pool) { pool_.SetGrain(items); }
  SmallGrain(const SmallGrain&) = delete;
  SmallGrain& operator=(const SmallGrain&) = delete;
  ~SmallGrain() { pool_.SetGrain(size_t{1} << 14); }

 private:
  platform::Pool& pool_;
};

/// What the writer tests' key writer saw.
struct WriterLog {
  std::vector<int> Calls;  // by record number
};

/// The subject as the key, noting each record it is asked for.
size_t SubjectKey(const uint8_t* record, int32_t recno, uint8_t* out, void* context) {
  HeaderRecord rec;
  std::memcpy(&rec, record, sizeof rec);
  auto& log = *static_cast<WriterLog*>(context);
  if (recno >= 0 && static_cast<size_t>(recno) < log.Calls.size()) ++log.Calls[static_cast<size_t>(recno)];
  const std::string_view subject = FieldView(rec.Subject);
  std::memcpy(out, subject.data(), subject.size());
  return subject.size();
}

class WriterIndexTest : public IndexTest {
 protected:
  /// A table of these subjects, left as the table build leaves it.
  void Fill(const std::vector<std::string>& keys, bool flush = true) {
    FillTable(keys, false, flush);
  }
  /// The entries the key-function index makes over the same table.
  std::vector<uint8_t> WalkedEntries() {
    MessageIndex* walked = nullptr;
    IndexCreate(walked, *table_, Into(), SubjectOf);
    IndexBuild(*walked, Into());
    std::vector<uint8_t> out(IndexEntries(*walked).begin(), IndexEntries(*walked).end());
    IndexFree(walked);
    return out;
  }
};

/// Subjects over several pages, with one longer key (not record 0's) and
/// shorter ones, so that the entries are laid out again for the longest.
std::vector<std::string> MixedSubjects(size_t count) {
  std::vector<std::string> keys;
  for (size_t n = 0; n < count; ++n) {
    std::string key = "SUBJECT " + std::to_string((n * 7919) % count);
    key.resize(n == count / 2 ? 40 : 24 + n % 3, n % 2 ? ' ' : 'x');
    keys.push_back(key);
  }
  return keys;
}

TEST_F(WriterIndexTest, WriterEntriesAreTheWalksOnEveryPath) {
  // From the pages in memory on many threads, from a table whose pages are
  // not kept (the walk), and from a table with a page not yet written (the
  // walk, which writes it first, as the key-function walk does).
  SmallGrain grain(pool_, 16);
  const std::vector<std::string> keys = MixedSubjects(1500);
  struct Path {
    const char* name;
    bool flush;
    size_t cache_bytes;
  };
  for (const Path& path : {Path{"in memory", true, kTableCacheBytes}, Path{"no pages kept", true, 0},
                           Path{"page unwritten", false, kTableCacheBytes}}) {
    Fill(keys, path.flush);
    TableLimitCache(*table_, path.cache_bytes);
    WriterLog log{std::vector<int>(keys.size(), 0)};
    IndexCreate(index_, *table_, Into(), SubjectKey, &log);
    EXPECT_FALSE(TableIsDirty(*table_)) << path.name;
    IndexBuild(*index_, Into());
    EXPECT_EQ(IndexKeyLength(*index_), 40u) << path.name;
    EXPECT_EQ(IndexPosition(*index_), keys.size()) << path.name;
    EXPECT_TRUE(TableEof(*table_)) << path.name;
    EXPECT_TRUE(Zeroed()) << path.name;
    EXPECT_FALSE(IndexHoldsKeys(*index_)) << path.name;
    for (size_t n = 0; n < keys.size(); ++n) ASSERT_GE(log.Calls[n], 1) << path.name << ", record " << n;
    const std::vector<uint8_t> entries(IndexEntries(*index_).begin(), IndexEntries(*index_).end());
    EXPECT_EQ(entries, WalkedEntries()) << path.name;
    IndexFree(index_);
    TableFree(table_);
  }
}

TEST_F(WriterIndexTest, BuildAfterTheTableMovedWalksAgain) {
  Fill(MixedSubjects(900));
  WriterLog log{std::vector<int>(900, 0)};
  IndexCreate(index_, *table_, Into(), SubjectKey, &log);
  const std::vector<uint8_t> made(IndexEntries(*index_).begin(), IndexEntries(*index_).end());
  TableFirst(*table_, Into());
  std::memset(&rec_, 0xAA, sizeof rec_);
  IndexBuild(*index_, Into());
  EXPECT_TRUE(std::ranges::equal(IndexEntries(*index_), made));
  EXPECT_EQ(IndexPosition(*index_), 900u);
  EXPECT_TRUE(TableEof(*table_));
  EXPECT_TRUE(Zeroed());
}

TEST_F(WriterIndexTest, EmptyTableTakesTheLengthOfOneKey) {
  Fill({});
  WriterLog log;
  IndexCreate(index_, *table_, Into(), SubjectKey, &log);
  IndexBuild(*index_, Into());
  EXPECT_EQ(IndexCount(*index_), 0u);
  EXPECT_EQ(IndexKeyLength(*index_), 0u);  // a zeroed record's subject
  IndexSort(*index_);
  IndexFirst(*index_, Into());
  EXPECT_TRUE(IndexEof(*index_));
}

// ---- the quicksort against a plain recursive transcription ------------

using Entry = std::pair<std::string, int32_t>;

void RecursiveQuickSort(std::vector<Entry>& e, int64_t lo, int64_t hi) {
  int64_t m = (lo + hi) / 2;
  int64_t i = lo;
  int64_t j = hi;
  while (i < j) {
    while (e[i].first < e[m].first) ++i;
    while (e[m].first < e[j].first) --j;
    if (i < j) {
      std::swap(e[i], e[j]);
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
  if (lo < j) RecursiveQuickSort(e, lo, j);
  if (i < hi) RecursiveQuickSort(e, i, hi);
}

/// An index over bare entries of keys, record numbers 0, 1, ...
/// An index the test owns, passed wherever the functions take one.
class OwnedIndex {
 public:
  OwnedIndex(MessageIndex* x, std::unique_ptr<platform::Pool> pool) : pool_(std::move(pool)), x_(x) {}
  OwnedIndex(OwnedIndex&& other) noexcept
      : pool_(std::move(other.pool_)), x_(std::exchange(other.x_, nullptr)) {}
  OwnedIndex(const OwnedIndex&) = delete;
  OwnedIndex& operator=(const OwnedIndex&) = delete;
  ~OwnedIndex() { IndexFree(x_); }
  operator MessageIndex&() const { return *x_; }

 private:
  std::unique_ptr<platform::Pool> pool_;  // the index's threads, its own
  MessageIndex* x_;
};

/// Its pool splits work of `grain` items a thread at least.
OwnedIndex BareIndex(const std::vector<std::string>& keys, size_t grain = size_t{1} << 14) {
  const size_t length = keys.empty() ? 0 : keys[0].size();
  std::vector<uint8_t> entries(keys.size() * (length + 4));
  for (size_t n = 0; n < keys.size(); ++n) {
    uint8_t* e = entries.data() + n * (length + 4);
    std::memcpy(e, keys[n].data(), length);
    uint32_t recno = static_cast<uint32_t>(n);
    std::memcpy(e + length, &recno, 4);  // little-endian host
  }
  auto pool = std::make_unique<platform::Pool>(platform::CoreCount());
  pool->SetGrain(grain);
  MessageIndex* x = IndexFromEntries(std::move(entries), length, *pool);
  return OwnedIndex(x, std::move(pool));
}

std::vector<int32_t> RecNosOf(const MessageIndex& x) {
  std::vector<int32_t> out;
  for (size_t k = 0; k < IndexCount(x); ++k) out.push_back(IndexRecNoAt(x, k));
  return out;
}

std::vector<int32_t> RecursiveOrder(const std::vector<std::string>& keys) {
  std::vector<Entry> e;
  for (size_t n = 0; n < keys.size(); ++n) e.emplace_back(keys[n], static_cast<int32_t>(n));
  if (!e.empty()) RecursiveQuickSort(e, 0, static_cast<int64_t>(e.size()) - 1);
  std::vector<int32_t> out;
  for (const Entry& x : e) out.push_back(x.second);
  return out;
}

/// Big-endian text of v in `width` bytes, so byte order is number order.
std::string NumberKey(uint32_t v, size_t width) {
  std::string key(width, '\0');
  for (size_t b = 0; b < width && b < 4; ++b)
    key[width - 1 - b] = static_cast<char>((v >> (8 * b)) & 0xFF);
  return key;
}

TEST(IndexQuickSortTest, MatchesTheRecursiveProcedureEntryForEntry) {
  std::mt19937 random(5);
  std::vector<std::vector<std::string>> inputs;
  std::vector<std::string> few_values, rise_fall, bytes_high;
  for (int n = 0; n < 2000; ++n) {
    std::string k = "KEY " + std::to_string(random() % 7);
    k.resize(48, ' ');
    few_values.push_back(k);
    rise_fall.push_back(NumberKey(static_cast<uint32_t>(n < 1000 ? n / 3 : (2000 - n) / 3), 9));
    bytes_high.push_back(std::string(1, static_cast<char>(random() % 3 ? 0x20 : 0xF0)) +
                         std::string(1, static_cast<char>(random() % 4)));
  }
  inputs = {few_values, rise_fall, bytes_high, {}, {"Q"}};
  for (const auto& keys : inputs) {
    OwnedIndex x = BareIndex(keys);
    IndexSort(x);
    EXPECT_EQ(RecNosOf(x), RecursiveOrder(keys)) << keys.size() << " keys";
  }
}

TEST(IndexQuickSortTest, KeysThatDifferLateOrPastTheCarriedBytesMatchTheProcedure) {
  // The ranks come from radix passes over the bytes in which keys differ:
  // long shared fronts, a difference only in the last byte, the bytes at
  // the ends of the range, short keys, and keys longer than the bytes the
  // passes carry, which only a comparison of their tails can order.
  std::mt19937 random(17);
  struct Case {
    const char* what;
    size_t length;
    size_t shared;  // leading bytes every key has alike
  };
  const Case cases[] = {{"one byte", 1, 0},   {"seven bytes", 7, 3},  {"a word", 8, 7},
                        {"nine bytes", 9, 8}, {"archive keys", 48, 30}, {"the last byte", 48, 47},
                        {"past the carried bytes", 60, 50}, {"all alike", 49, 49}};
  for (const Case& c : cases) {
    std::vector<std::string> keys;
    for (int n = 0; n < 30000; ++n) {
      std::string k(c.length, 'S');
      for (size_t b = c.shared; b < c.length; ++b) {
        const uint32_t r = random() % 8;  // few values, so many equal keys
        k[b] = static_cast<char>(r == 0 ? 0x00 : r == 1 ? 0xFF : 'A' + r);
      }
      keys.push_back(k);
    }
    OwnedIndex x = BareIndex(keys);
    IndexSort(x);
    EXPECT_EQ(RecNosOf(x), RecursiveOrder(keys)) << c.what;
  }
}

TEST(IndexQuickSortTest, ManyEqualKeysAtArchiveSizeMatchTheProcedure) {
  // An archive's worth of keys with long runs of equal ones: the order of
  // equal keys decides the survivors and must be the procedure's.
  std::mt19937 random(11);
  std::vector<std::string> keys;
  for (int n = 0; n < 150000; ++n) {
    std::string k = "SUBJECT " + std::to_string(random() % 500);
    k.resize(20, ' ');
    keys.push_back(k);
  }
  OwnedIndex x = BareIndex(keys);
  IndexSort(x);
  EXPECT_EQ(RecNosOf(x), RecursiveOrder(keys));
}

/// Runs fn on a thread whose call stack is `bytes` long.
void RunOnSmallStack(size_t bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto run = [](void* f) -> void* {
    (*static_cast<std::function<void()>*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

constexpr size_t kSmallStack = 64 * 1024;

/// Keys that rise to the middle and fall again: the procedure goes about
/// half the entries deep on them.
std::vector<std::string> RiseAndFall(uint32_t count) {
  std::vector<std::string> keys;
  for (uint32_t n = 0; n < count; ++n) keys.push_back(NumberKey(n < count / 2 ? n : count - n, 4));
  return keys;
}

/// Sorts `count` rising-then-falling keys on a small call stack and checks
/// the result is sorted and holds every record once.
void SortRiseAndFallOnSmallStack(uint32_t count) {
  const std::vector<std::string> keys = RiseAndFall(count);
  OwnedIndex x = BareIndex(keys);
  RunOnSmallStack(kSmallStack, [&] { IndexSort(x); });
  for (size_t k = 1; k < count; ++k)
    ASSERT_LE(std::memcmp(IndexEntries(x).data() + (k - 1) * 8, IndexEntries(x).data() + k * 8, 4), 0) << k;
  std::vector<int32_t> order = RecNosOf(x);
  std::sort(order.begin(), order.end());
  for (uint32_t n = 0; n < count; ++n) ASSERT_EQ(order[n], static_cast<int32_t>(n));
}

TEST(IndexQuickSortTest, KeysThatRiseAndFallSortOnASmallCallStack) {
  // 10,000 levels deep, on a stack that a recursion of that depth overflows
  // (the next test).
  SortRiseAndFallOnSmallStack(20000);
}

// ---- the tree search against the plain procedure ----------------------

/// The record order a sort with the given scan budget leaves.
std::vector<int32_t> BudgetOrder(const std::vector<std::string>& keys, int64_t budget) {
  OwnedIndex x = BareIndex(keys);
  IndexQuickSortWithBudget(x, 0, static_cast<int64_t>(keys.size()) - 1, budget);
  return RecNosOf(x);
}

TEST(IndexQuickSortTest, TreeSearchLeavesTheProceduresOrderOnSmallArrays) {
  // Few distinct keys, so equal keys abound and their order is what is
  // checked; a budget of 0 uses the tree from the first scan, a small one
  // switches to it in the middle of some partition.
  std::mt19937 random(8);
  for (int round = 0; round < 20000; ++round) {
    const size_t count = 1 + random() % 40;
    const unsigned values = 1 + random() % 6;
    std::vector<std::string> keys;
    for (size_t n = 0; n < count; ++n)
      keys.push_back(std::string(1, static_cast<char>('A' + random() % values)) +
                     std::string(1, static_cast<char>(random() % 2 ? 0xFF : 0x00)));
    const std::vector<int32_t> want = RecursiveOrder(keys);
    const int64_t budget = 1 + static_cast<int64_t>(random() % (4 * count));
    ASSERT_EQ(BudgetOrder(keys, 0), want) << "round " << round << ", tree from the start";
    ASSERT_EQ(BudgetOrder(keys, budget), want) << "round " << round << ", budget " << budget;
  }
}

TEST(IndexQuickSortTest, TreeSearchLeavesTheProceduresOrderOnBadOrders) {
  std::mt19937 random(13);
  constexpr uint32_t kCount = 3000;
  std::vector<std::string> half;
  for (uint32_t n = 0; n < kCount / 2; ++n) half.push_back(NumberKey(random() % 700, 3));
  std::vector<std::string> appended = half;  // an archive appended to itself
  appended.insert(appended.end(), half.begin(), half.end());
  std::vector<std::string> joined;           // two sorted archives, keys interleaved
  for (int part = 0; part < 2; ++part) {
    std::vector<std::string> run;
    for (uint32_t n = 0; n < kCount / 2; ++n) run.push_back(NumberKey(random() % 900, 3));
    std::sort(run.begin(), run.end());
    joined.insert(joined.end(), run.begin(), run.end());
  }
  std::vector<std::string> sorted = appended;  // a file sorted already
  std::sort(sorted.begin(), sorted.end());
  const std::vector<std::vector<std::string>> orders = {appended, joined, sorted,
                                                        RiseAndFall(kCount)};
  for (size_t o = 0; o < orders.size(); ++o) {
    const std::vector<int32_t> want = RecursiveOrder(orders[o]);
    EXPECT_EQ(BudgetOrder(orders[o], 0), want) << "order " << o << ", tree from the start";
    EXPECT_EQ(BudgetOrder(orders[o], 1 + random() % 20000), want) << "order " << o;
    OwnedIndex x = BareIndex(orders[o]);
    IndexSort(x);
    EXPECT_EQ(RecNosOf(x), want) << "order " << o << ", the run's budget";
  }
}

TEST(IndexQuickSortTest, LongSortsSplitAcrossThreadsLeaveTheSingleLoopsOrder) {
  // Long enough that the sort finishes its parts on several threads: the
  // result must be the one loop's, entry for entry, on a shuffled order and
  // on orders that make the tree take over before or after the split.
  std::mt19937 random(17);
  constexpr uint32_t kCount = 140000;
  std::vector<std::string> shuffled;
  for (uint32_t n = 0; n < kCount; ++n) shuffled.push_back(NumberKey(random() % 3000, 3));
  std::vector<std::string> appended(shuffled.begin(), shuffled.begin() + kCount / 2);
  appended.insert(appended.end(), appended.begin(), appended.end());
  std::vector<std::string> joined;
  for (int part = 0; part < 2; ++part) {
    std::vector<std::string> run(shuffled.begin() + part * (kCount / 2),
                                 shuffled.begin() + (part + 1) * (kCount / 2));
    std::sort(run.begin(), run.end());
    joined.insert(joined.end(), run.begin(), run.end());
  }
  const std::vector<std::vector<std::string>> orders = {shuffled, appended, joined,
                                                        RiseAndFall(kCount)};
  for (size_t o = 0; o < orders.size(); ++o) {
    OwnedIndex x = BareIndex(orders[o]);
    IndexSort(x);
    EXPECT_EQ(RecNosOf(x), BudgetOrder(orders[o], 0)) << "order " << o;
  }
}

TEST(IndexQuickSortTest, MovingTheBlanksLeavesWhatTheSecondSortLeaves) {
  // Sorted keys, some below a blank key (a tab in front), duplicates
  // blanked as the duplicate removal does; the kept entries must stand
  // where the sort puts them, the blanked ones in the sort's place for them.
  std::mt19937 random(21);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> keys;
    for (size_t n = 0, count = random() % 60; n < count; ++n)
      keys.push_back(std::string(1, random() % 4 ? 'A' + random() % 5 : '\t') +
                     std::string(1, 'a' + random() % 3));
    OwnedIndex x = BareIndex(keys);
    IndexSort(x);
    for (size_t k = 1; k < IndexCount(x); ++k)
      if (IndexKeysEqual(x, k - 1, k)) IndexBlankAt(x, k - 1);
    OwnedIndex sorted(IndexCopy(x), nullptr);  // on x's pool
    IndexSort(sorted);
    IndexMoveBlanksToTheirPlace(x);
    ASSERT_EQ(IndexCount(x), IndexCount(sorted));
    std::vector<int32_t> blank_moved, blank_sorted;
    for (size_t k = 0; k < IndexCount(x); ++k) {
      IndexMoveTo(x, k);
      IndexMoveTo(sorted, k);
      ASSERT_EQ(IndexIsBlank(x), IndexIsBlank(sorted)) << "round " << round << ", entry " << k;
      if (IndexIsBlank(x)) {
        blank_moved.push_back(IndexRecNoAt(x, k));
        blank_sorted.push_back(IndexRecNoAt(sorted, k));
      } else {
        ASSERT_EQ(IndexRecNoAt(x, k), IndexRecNoAt(sorted, k)) << "round " << round;
      }
    }
    std::sort(blank_moved.begin(), blank_moved.end());
    std::sort(blank_sorted.begin(), blank_sorted.end());
    EXPECT_EQ(blank_moved, blank_sorted) << "round " << round;
  }
}

/// True when entries a and b of x hold the same key bytes, read from the
/// entry area itself.
bool SameKeyBytes(const MessageIndex& x, size_t a, size_t b) {
  const size_t length = IndexKeyLength(x);
  const uint8_t* area = IndexEntries(x).data();
  return std::memcmp(area + a * (length + 4), area + b * (length + 4), length) == 0;
}

TEST(IndexQuickSortTest, NeighboursAreEqualExactlyWhenTheirKeyBytesAreAfterSortBlankAndMove) {
  // The sort tells which neighbours are equal; that must stay the keys'
  // own answer while entries are blanked (one by one, side by side, as the
  // duplicate removal does) and after the blanks are moved. Keys longer
  // than the sort carries in an item differ in their last byte too.
  std::mt19937 random(33);
  for (int round = 0; round < 40; ++round) {
    const size_t length = round % 2 ? 60 : 6;
    std::vector<std::string> keys;
    for (size_t n = 0, count = 1 + random() % 3000; n < count; ++n) {
      std::string key(length, 'K');
      key[1] = static_cast<char>('A' + random() % 4);
      key[length - 1] = static_cast<char>('a' + random() % (round % 3 ? 3 : 200));
      keys.push_back(key);
    }
    OwnedIndex x = BareIndex(keys, round % 4 ? 8 : size_t{1} << 14);
    IndexSort(x);
    auto check = [&](const char* when) {
      for (size_t k = 1; k < IndexCount(x); ++k) {
        ASSERT_EQ(IndexKeysEqual(x, k - 1, k), SameKeyBytes(x, k - 1, k))
            << when << ", round " << round << ", entries " << k - 1 << " and " << k;
      }
      if (IndexCount(x) > 2) {
        ASSERT_EQ(IndexKeysEqual(x, 0, 2), SameKeyBytes(x, 0, 2)) << when << ", round " << round;
      }
    };
    check("sorted");
    for (size_t k = 1; k < IndexCount(x); ++k)
      if (IndexKeysEqual(x, k - 1, k)) IndexBlankAt(x, k - 1);
    check("duplicates blanked");
    for (size_t k = 0; k + 1 < IndexCount(x); k += 1 + random() % 7) {
      IndexBlankAt(x, k);
      if (random() % 2) IndexBlankAt(x, k + 1);
    }
    check("more blanked");
    IndexMoveBlanksToTheirPlace(x);
    check("blanks moved");
  }
}

TEST(IndexQuickSortTest, ThreadedStepsLeaveTheProceduresOrder) {
  // With a grain of a few entries, every partition of more than a few is
  // shared among threads, parts run at once whether they share an entry or
  // not, and the ranks come from buckets cut by a sample: the result must still be the
  // recursive procedure's, entry for entry, on shuffled orders with many or
  // few equal keys and on the orders that are hard on the sort.
  std::mt19937 random(29);
  for (int round = 0; round < 200; ++round) {
    const size_t count = 2 + random() % 200;
    const unsigned values = 1 + random() % (round % 2 ? 8 : 1000);
    std::vector<std::string> keys;
    for (size_t n = 0; n < count; ++n) keys.push_back(NumberKey(random() % values, 2 + round % 11));
    const std::vector<int32_t> want = RecursiveOrder(keys);
    OwnedIndex x = BareIndex(keys, 3);
    IndexSort(x);
    ASSERT_EQ(RecNosOf(x), want) << "round " << round << ", " << count << " keys";
    ASSERT_EQ(BudgetOrder(keys, 0), want) << "round " << round << ", tree from the start";
  }
  std::vector<std::string> half;
  for (uint32_t n = 0; n < 2000; ++n) half.push_back(NumberKey(random() % 900, 3));
  std::vector<std::string> appended = half;
  appended.insert(appended.end(), half.begin(), half.end());
  std::vector<std::string> joined = half;
  std::sort(joined.begin(), joined.begin() + 1000);
  std::sort(joined.begin() + 1000, joined.end());
  std::vector<std::string> sorted = appended;
  std::sort(sorted.begin(), sorted.end());
  // Keys longer than the part of a key the rank sort carries, differing
  // only near their end.
  std::vector<std::string> long_keys;
  for (uint32_t n = 0; n < 3000; ++n)
    long_keys.push_back(std::string(60, 'K') + NumberKey(random() % 500, 2));
  for (const auto& keys : {appended, joined, sorted, RiseAndFall(4000), long_keys}) {
    OwnedIndex x = BareIndex(keys, 3);
    IndexSort(x);
    EXPECT_EQ(RecNosOf(x), RecursiveOrder(keys)) << keys.size() << " keys";
  }
}

TEST(IndexQuickSortTest, RecursionOfThatDepthOverflowsTheSmallStack) {
  const std::vector<std::string> keys = RiseAndFall(20000);
  EXPECT_DEATH(RunOnSmallStack(kSmallStack, [&] { RecursiveOrder(keys); }), "");
}

}  // namespace
}  // namespace neb
