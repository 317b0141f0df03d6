#include "store/table.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "report/fatal.h"
#include "files/filespec.h"
#include "record/header_record.h"
#include "platform/cores.h"
#include "platform/drives.h"
#include "platform/pinned.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "platform/syscalls.h"
#include "platform/test_util.h"
#include "platform/cores.h"
#include "platform/pool.h"
#include "report/console.h"
#include "report/test_capture.h"

namespace neb {
namespace {

using ::testing::ExitedWithCode;

constexpr int kRecordSize = 162;
constexpr int kPageRecords = 400;
constexpr int kPageBytes = kRecordSize * kPageRecords;

/// A record that tells its number by every field.
HeaderRecord SampleRecord(int n) {
  HeaderRecord rec;
  ClearRecord(rec);
  SetFieldText(rec.Date, "01-Jan-93");
  SetFieldText(rec.Time, "12:00:00");
  SetFieldText(rec.TimeSuffix, "EST");
  rec.Marked = static_cast<uint8_t>(n % 2);
  SetFieldText(rec.FromName, "Sender " + std::to_string(n));
  SetFieldText(rec.FromId, "70000," + std::to_string(n % 10000));
  SetFieldText(rec.Subject, "subject " + std::to_string(n));
  SetStart(rec, n * 100);
  SetLength(rec, 100);
  SetTextSize(rec, static_cast<uint16_t>(n));
  return rec;
}

std::string Bytes(const HeaderRecord& rec) {
  return std::string(reinterpret_cast<const char*>(&rec), sizeof rec);
}

/// The file image of records from..to-1.
std::string Image(int from, int to) {
  std::string out;
  for (int n = from; n < to; ++n) out += Bytes(SampleRecord(n));
  return out;
}

std::string PathOfFd(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Reads of the table file that delivered bytes: one for each page read
// from it, as each page is read by one call.
int64_t g_page_reads = 0;

ssize_t CountingRead(int fd, void* buf, size_t count) {
  const ssize_t n = ::read(fd, buf, count);
  if (n > 0 && PathOfFd(fd).ends_with("/t.tbl")) ++g_page_reads;
  return n;
}

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform::DrivesInit(&error)) << error;
    FileSpecFromPath(spec_, dir_.Dos("t.tbl"));
    g_page_reads = 0;
    platform::Sys().read = CountingRead;
  }
  void TearDown() override {
    if (table_) TableFree(table_);
    platform::ResetSyscalls();
  }
  /// Pages read from the table file so far.
  int64_t PageReads() const { return g_page_reads; }

  /// Creates, zaps and gives the table its page, as a run's setup does.
  void Start() {
    TableCreate(table_, spec_, files_, kRecordSize, kPageRecords, pool_);
    TableZap(*table_);
    TableAllocPage(*table_);
  }
  void Append(int from, int to) {
    for (int n = from; n < to; ++n) {
      rec_ = SampleRecord(n);
      TableAppend(*table_, RecordBytes(rec_));
    }
  }
  /// A table of `count` records, flushed.
  void Build(int count) {
    Start();
    Append(0, count);
    if (TableIsDirty(*table_)) TableFlush(*table_);
  }
  std::string FileBytes() { return neb::testing::ReadFile(dir_.Host("t.tbl")); }
  bool FileExists() { return neb::testing::Exists(dir_.Host("t.tbl")); }
  bool Zeroed() {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&rec_);
    return std::all_of(p, p + kRecordSize, [](uint8_t b) { return b == 0; });
  }
  /// The record every fetch of the tests fills.
  uint8_t* Into() { return RecordBytes(rec_); }

  neb::testing::TempDir dir_;
  platform::HeldFiles files_;  // the table the test's run holds
  platform::Pool pool_{platform::CoreCount()};  // the threads of the run under test
  FileSpec spec_;
  HeaderRecord rec_{};
  HeaderTable* table_ = nullptr;
};

TEST_F(TableTest, FullPagesGoToTheFileOnceTheNextPageStarts) {
  Start();
  Append(0, 400);
  EXPECT_FALSE(FileExists());
  Append(400, 401);
  // The page is written in the background; finishing the writes waits for it.
  TableFinishWrites(*table_);
  EXPECT_EQ(FileBytes(), Image(0, 400));
  ASSERT_TRUE(TableIsDirty(*table_));
  TableFlush(*table_);
  EXPECT_FALSE(TableIsDirty(*table_));
  EXPECT_EQ(FileBytes().size(), 64962u);
  EXPECT_EQ(FileBytes(), Image(0, 401));
  EXPECT_EQ(PageReads(), 0);
  EXPECT_EQ(TableCount(*table_), 401);
}

TEST_F(TableTest, ExactlyOnePageIsWrittenByTheFlush) {
  Start();
  Append(0, 400);
  EXPECT_FALSE(FileExists());
  ASSERT_TRUE(TableIsDirty(*table_));
  TableFlush(*table_);
  EXPECT_EQ(FileBytes(), Image(0, 400));
}

TEST_F(TableTest, EmptyTableCreatesNoFileAndGivesAZeroRecord) {
  Start();
  EXPECT_FALSE(TableIsDirty(*table_));
  EXPECT_FALSE(FileExists());
  std::memset(&rec_, 0xAA, sizeof rec_);
  TableFirst(*table_, Into());
  EXPECT_TRUE(Zeroed());
  EXPECT_TRUE(TableEof(*table_));
}

TEST_F(TableTest, ZapEmptiesAnOldTableFile) {
  neb::testing::WriteFile(dir_.Host("t.tbl"), std::string(5000, 'x'));
  FileSpecFromPath(spec_, dir_.Dos("t.tbl"));
  Start();
  EXPECT_TRUE(FileExists());
  EXPECT_EQ(FileBytes(), "");
  EXPECT_EQ(TableCount(*table_), 0);
}

TEST_F(TableTest, GoToReadsEachPageBackFromTheFile) {
  Start();
  TableLimitCache(*table_, 0);  // the bare page buffer
  Append(0, 1000);
  TableFlush(*table_);
  EXPECT_EQ(FileBytes(), Image(0, 1000));
  TableGoTo(*table_, 450, Into());
  EXPECT_EQ(Bytes(rec_), Bytes(SampleRecord(450)));
  EXPECT_EQ(TableRecNo(*table_), 450);
  EXPECT_EQ(PageReads(), 1);
  TableGoTo(*table_, 10, Into());
  EXPECT_EQ(Bytes(rec_), Bytes(SampleRecord(10)));
  EXPECT_EQ(PageReads(), 2);
  TableGoTo(*table_, 999, Into());  // the last, part-filled page
  EXPECT_EQ(Bytes(rec_), Bytes(SampleRecord(999)));
  EXPECT_EQ(PageReads(), 3);
}

TEST_F(TableTest, WalkGivesEveryRecordThenAZeroBuffer) {
  Build(801);
  int n = 0;
  for (TableFirst(*table_, Into()); !TableEof(*table_); TableNext(*table_, Into()), ++n) {
    ASSERT_EQ(TableRecNo(*table_), n);
    ASSERT_EQ(Bytes(rec_), Bytes(SampleRecord(n)));
  }
  EXPECT_EQ(n, 801);
  EXPECT_TRUE(Zeroed());
  TableNext(*table_, Into());  // counts on past the end
  EXPECT_FALSE(TableEof(*table_));
  EXPECT_TRUE(Zeroed());
}

TEST_F(TableTest, GoEndThenNextLeavesAZeroBuffer) {
  Build(800);  // the end lies on a page that is not in the file
  TableGoTo(*table_, 5, Into());
  TableGoEnd(*table_, Into());
  TableNext(*table_, Into());
  EXPECT_TRUE(Zeroed());
  TableGoTo(*table_, 799, Into());
  EXPECT_EQ(Bytes(rec_), Bytes(SampleRecord(799)));
}

TEST_F(TableTest, GoToOutOfRangeEndsTheRun) {
  Build(1000);
  EXPECT_EXIT(
      {
        Console console;
        neb::testing::ShowConsoleOn(console, 2);
        TableGoTo(*table_, 1000, Into());
      },
      ExitedWithCode(1), "RMTABLE: record out of range :    1000\nError #");
  EXPECT_EXIT(
      {
        Console console;
        neb::testing::ShowConsoleOn(console, 2);
        TableGoTo(*table_, -1, Into());
      },
      ExitedWithCode(1), "RMTABLE: record out of range :      -1");
}

TEST_F(TableTest, MissingDirectoryEndsTheRunAtTheFirstPageWrite) {
  FileSpecFromPath(spec_, dir_.Dos("missing\\t.tbl"));
  Start();
  Append(0, 400);
  EXPECT_EXIT(
      {
        Console console;
        neb::testing::ShowConsoleOn(console, 2);
        Append(400, 401);
      },
      ExitedWithCode(1), "RMTABLE: problem opening c:.*missing.t\\.tbl\nError #3 Path not found");
}

// Writes at most kWriteBudget bytes in all, then reports a full disk.
constexpr size_t kWriteBudget = 1000;
size_t written_so_far = 0;
ssize_t (*real_write)(int, const void*, size_t) = nullptr;

ssize_t FullDiskWrite(int fd, const void* buf, size_t count) {
  if (written_so_far >= kWriteBudget) {
    errno = ENOSPC;
    return -1;
  }
  size_t n = std::min(count, kWriteBudget - written_so_far);
  ssize_t done = real_write(fd, buf, n);
  if (done > 0) written_so_far += static_cast<size_t>(done);
  return done;
}

TEST_F(TableTest, ShortPageWriteIsDiskFull) {
  // The full page written once the next append needs the buffer (met when
  // the writes are finished at the latest), and the part page written by
  // the flush that ends the build. Either leaves the records before it.
  struct Case {
    int records;  // appended before the disk fills
    bool flush;   // then flushed; else one more appended
  };
  for (const Case& c : {Case{400, false}, Case{10, true}}) {
    SCOPED_TRACE(c.records);
    EXPECT_EXIT(
        {
          Console console;
          neb::testing::ShowConsoleOn(console, 2);
          Start();
          Append(0, c.records);
          real_write = platform::Sys().write;
          platform::Sys().write = FullDiskWrite;
          if (c.flush) {
            TableFlush(*table_);
          } else {
            Append(c.records, c.records + 1);
            TableFinishWrites(*table_);
          }
        },
        ExitedWithCode(1),
        "RMTABLE: disk full when writing to c:.*t\\.tbl\nError #160 Device write fault");
    EXPECT_EQ(FileBytes(), Image(0, c.records).substr(0, kWriteBudget));
  }
}

// Lets each write through after a pause and notes where it went, so that
// pages queue up behind the one being written.
std::vector<off_t> g_write_places;
ssize_t SlowWrite(int fd, const void* buf, size_t count) {
  usleep(2000);
  g_write_places.push_back(::lseek(fd, 0, SEEK_CUR));
  return ::write(fd, buf, count);
}

TEST_F(TableTest, QueuedPagesReachTheFileWholeAndInOrder) {
  g_write_places.clear();
  platform::Sys().write = SlowWrite;
  Build(400 * 12 + 7);
  EXPECT_EQ(FileBytes(), Image(0, 400 * 12 + 7));
  std::vector<off_t> expected;
  for (int page = 0; page <= 12; ++page) expected.push_back(page * 400 * kRecordSize);
  EXPECT_EQ(g_write_places, expected);
  // What the build kept is what a fetch gives, without reading the file.
  for (int n : {0, 399, 400, 4806}) {
    TableGoTo(*table_, n, Into());
    EXPECT_EQ(Bytes(rec_), Bytes(SampleRecord(n)));
  }
  EXPECT_EQ(PageReads(), 0);
}

// Gathered writes, noted as (place, bytes) after a pause, so that pages
// queue up behind the one being written.
std::vector<std::pair<off_t, size_t>> g_gathered;
ssize_t SlowWritev(int fd, const iovec* pieces, int count) {
  usleep(2000);
  size_t bytes = 0;
  for (int k = 0; k < count; ++k) bytes += pieces[k].iov_len;
  g_gathered.emplace_back(::lseek(fd, 0, SEEK_CUR), bytes);
  return ::writev(fd, pieces, count);
}

// On one core no writer thread is started: the pages go out one by one.
#define SKIP_WITHOUT_WRITER_THREAD() \
  if (platform::CoreCount() == 1) GTEST_SKIP() << "one core: the table has no writer thread"

TEST_F(TableTest, PagesGoOutSeveralToAWriteEndToEnd) {
  SKIP_WITHOUT_WRITER_THREAD();
  g_gathered.clear();
  platform::Sys().writev = SlowWritev;
  Build(400 * 20 + 7);
  EXPECT_EQ(FileBytes(), Image(0, 400 * 20 + 7));
  // The writes cover the full pages end to end, in order, some carrying
  // more than one page; the part page goes out with the flush.
  off_t next = 0;
  bool several = false;
  for (const auto& [place, bytes] : g_gathered) {
    EXPECT_EQ(place, next);
    EXPECT_EQ(bytes % kPageBytes, 0u);
    several = several || bytes > static_cast<size_t>(kPageBytes);
    next = place + static_cast<off_t>(bytes);
  }
  EXPECT_EQ(next, off_t{20} * kPageBytes);
  EXPECT_TRUE(several);
}

// Takes at most g_writev_room bytes of gathered writes in all, then finds
// the disk full.
size_t g_writev_room = 0;
ssize_t FullDiskWritev(int fd, const iovec* pieces, int count) {
  if (g_writev_room == 0) return errno = ENOSPC, -1;
  std::vector<iovec> cut;
  size_t room = g_writev_room;
  for (int k = 0; k < count && room > 0; ++k) {
    cut.push_back({pieces[k].iov_base, std::min(room, pieces[k].iov_len)});
    room -= cut.back().iov_len;
  }
  const ssize_t done = ::writev(fd, cut.data(), static_cast<int>(cut.size()));
  if (done > 0) g_writev_room -= static_cast<size_t>(done);
  return done;
}

TEST_F(TableTest, AGatheredWriteCutShortIsDiskFullWithTheBytesBeforeIt) {
  SKIP_WITHOUT_WRITER_THREAD();
  // The budget ends inside the fourth page of a write of several.
  constexpr size_t kBudget = 3 * kPageBytes + 5000;
  EXPECT_EXIT(
      {
        Console console;
        neb::testing::ShowConsoleOn(console, 2);
        g_writev_room = kBudget;
        platform::Sys().writev = FullDiskWritev;
        Start();
        Append(0, 400 * 12 + 1);
        TableFinishWrites(*table_);
        _exit(0);
      },
      ExitedWithCode(1),
      "RMTABLE: disk full when writing to c:.*t\\.tbl\nError #160 Device write fault");
  EXPECT_EQ(FileBytes(), Image(0, 400 * 12).substr(0, kBudget));
}

// Whatever another process does to the table's name, the run's pages, the
// last partial one included, stay in the file it holds, each at its place:
// a last page written at the end of whatever the name now names would land
// on the first records.
TEST_F(TableTest, PagesAfterTheTableNameChangesStayInTheHeldFile) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "name replaced" : "name deleted");
    platform::ReleaseHeldFiles(files_);
    std::remove(dir_.Host("t.tbl").c_str());
    FileSpecFromPath(spec_, dir_.Dos("t.tbl"));
    Start();
    Append(0, 801);
    TableFinishWrites(*table_);
    if (replaced) {
      neb::testing::WriteFile(dir_.Host("other"), "other");
      ASSERT_EQ(::rename(dir_.Host("other").c_str(), dir_.Host("t.tbl").c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(dir_.Host("t.tbl").c_str()), 0);
    }
    Append(801, 1001);
    TableFlush(*table_);
    TableFinishWrites(*table_);
    EXPECT_EQ(neb::testing::ReadFile("/proc/self/fd/" + std::to_string(files_.table.fd)),
              Image(0, 1001));
    if (replaced)
      EXPECT_EQ(FileBytes(), "other");
    else
      EXPECT_FALSE(FileExists());
    for (int n : {0, 399, 400, 800, 1000}) {
      TableGoTo(*table_, n, Into());
      EXPECT_EQ(Bytes(rec_), Bytes(SampleRecord(n))) << n;
    }
    TableFree(table_);
  }
}

TEST_F(TableTest, AFailedPageWriteStopsTheRunBeforeTheWritesAreDone) {
  // The third page fails; the run stops at the next page or at the end of
  // the writes at the latest, as a failed write stops it, with the pages
  // before it in the file.
  EXPECT_EXIT(
      {
        Console console;
        neb::testing::ShowConsoleOn(console, 2);
        static int writes = 0;
        platform::Sys().write = [](int fd, const void* buf, size_t count) -> ssize_t {
          if (++writes == 3) {
            errno = EIO;
            return -1;
          }
          return ::write(fd, buf, count);
        };
        Start();
        Append(0, 400 * 6);
        TableFinishWrites(*table_);
        _exit(0);
      },
      ExitedWithCode(101), "Runtime error 101: Disk write error");
  EXPECT_EQ(FileBytes(), Image(0, 800));
}

TEST_F(TableTest, AnEndingProcessLeavesEveryQueuedPageWritten) {
  EXPECT_EXIT(
      {
        platform::Sys().write = SlowWrite;
        Start();
        Append(0, 400 * 5 + 1);
        platform::ExitProcess(3);  // as Esc, Ctrl-C or a fatal message end it
      },
      ExitedWithCode(3), "");
  EXPECT_EQ(FileBytes(), Image(0, 400 * 5));
}

// Runs of records appended at once leave, after every run, the file, the
// count and the kept records that one append a record leaves, whatever
// the runs' lengths and where they start in a page.
TEST_F(TableTest, RunsAppendedAtOnceLeaveWhatSingleAppendsLeave) {
  std::mt19937 random(7);
  std::vector<uint8_t> records;
  for (int n = 0; n < 400 * 5 + 123; ++n) {
    const HeaderRecord rec = SampleRecord(n);
    records.insert(records.end(), RecordBytes(rec), RecordBytes(rec) + kRecordSize);
  }
  const int total = static_cast<int>(records.size() / kRecordSize);
  Start();
  std::thread maker([&] {  // page memory made ahead, as the parse threads do
    for (int k = 0; k < 8; ++k) TableMakePageBlocks(*table_, 200);
  });
  int n = 0;
  while (n < total) {
    const int room = TableAppendRoom(*table_);
    ASSERT_EQ(room, kPageRecords - n % kPageRecords);
    const int count = std::min<int>(total - n, 1 + static_cast<int>(random() % room));
    TableAppendRecords(*table_, records.data() + static_cast<size_t>(n) * kRecordSize, count);
    n += count;
    ASSERT_EQ(TableCount(*table_), n);
    ASSERT_EQ(TableRecNo(*table_), n - 1);
    // Full pages are written once the next page has its first record,
    // never sooner: what an Esc after this run leaves.
    TableFinishWrites(*table_);
    const int written = (n - 1) / kPageRecords * kPageRecords;
    ASSERT_EQ(FileExists() ? FileBytes() : "", Image(0, written)) << "after " << n;
  }
  maker.join();
  TableFlush(*table_);
  EXPECT_EQ(FileBytes(), Image(0, total));
  for (int k : {0, 399, 400, 1999, total - 1}) {
    TableGoTo(*table_, k, Into());
    EXPECT_EQ(Bytes(rec_), Bytes(SampleRecord(k))) << k;
  }
  EXPECT_EQ(PageReads(), 0);
}

// A page's slots past its last record read as zeros, however its block
// came: fresh, reused, or moved between the buffer and the cache.
TEST_F(TableTest, TheSlotPastTheLastRecordIsZeroAfterEveryAppend) {
  for (const size_t cache : {kTableCacheBytes, size_t{4} * kPageBytes, size_t{0}}) {
    if (table_) TableFree(table_);
    Start();
    TableLimitCache(*table_, cache);
    std::mt19937 random(29);
    while (TableCount(*table_) < 400 * 7) {
      const int n = TableCount(*table_);
      Append(n, n + 1 + static_cast<int>(random() % 300));
      if (random() % 2 == 0)
        TableGoTo(*table_, static_cast<int>(random() % TableCount(*table_)), Into());
      if (TableCount(*table_) % kPageRecords == 0) continue;
      TableGoEnd(*table_, Into());
      ASSERT_TRUE(Zeroed()) << TableCount(*table_) << " records, cache " << cache;
    }
    if (TableIsDirty(*table_)) TableFlush(*table_);
    EXPECT_EQ(FileBytes(), Image(0, TableCount(*table_)));
  }
}

TEST_F(TableTest, PagesWrittenDuringTheBuildAreNotReadBack) {
  Build(1000);
  std::vector<int> order{450, 10, 999, 0, 401, 798};
  for (int n : order) {
    TableGoTo(*table_, n, Into());
    EXPECT_EQ(Bytes(rec_), Bytes(SampleRecord(n)));
  }
  EXPECT_EQ(PageReads(), 0);
}

// Once its pages are given back, the table holds none in memory; every
// fetch reads its page from the file and gets the record the build
// appended, and a walk still ends on a zeroed record. Both a last page
// that is partly full and one that is full are read back.
TEST_F(TableTest, ReleasedPagesAreReadBackFromTheFile) {
  for (int count : {1000, 800}) {
    SCOPED_TRACE(count);
    if (table_) TableFree(table_);
    Build(count);
    TableGoTo(*table_, count - 1, Into());  // a page current before the release
    const int64_t reads = PageReads();
    TableReleasePages(*table_);
    EXPECT_EQ(TableCachedPages(*table_), 0u);
    EXPECT_EQ(TableRecordInMemory(*table_, 0), nullptr);
    EXPECT_FALSE(TableAllInMemory(*table_));
    EXPECT_EQ(TableCount(*table_), count);
    for (int n : {count - 1, 0, 450 % count, count - 1}) {
      TableGoTo(*table_, n, Into());
      EXPECT_EQ(Bytes(rec_), Bytes(SampleRecord(n))) << n;
    }
    // Three different pages were read, each once: the cache fills again.
    EXPECT_EQ(PageReads() - reads, count > 800 ? 3 : 2);
    TableGoEnd(*table_, Into());
    TableNext(*table_, Into());
    EXPECT_TRUE(Zeroed());
    EXPECT_EQ(FileBytes(), Image(0, count));
  }
}

// A page that holds records not yet in the file is kept, and so is every
// other page.
TEST_F(TableTest, ADirtyPageKeepsTheTableInMemory) {
  Start();
  Append(0, 1000);  // two stored pages and a dirty third
  TableReleasePages(*table_);
  EXPECT_TRUE(TableAllInMemory(*table_));
  TableGoTo(*table_, 999, Into());
  EXPECT_EQ(Bytes(rec_), Bytes(SampleRecord(999)));
  EXPECT_EQ(PageReads(), 0);
}

TEST_F(TableTest, RecordInMemoryPointsAtEveryRecordAndChangesNothing) {
  Start();
  Append(0, 1000);  // two stored pages and a dirty third
  for (int n : {0, 399, 400, 799, 800, 999}) {
    const uint8_t* bytes = TableRecordInMemory(*table_, n);
    ASSERT_NE(bytes, nullptr) << n;
    HeaderRecord want = SampleRecord(n);
    EXPECT_EQ(std::memcmp(bytes, &want, sizeof want), 0) << n;
  }
  EXPECT_EQ(TableRecordInMemory(*table_, -1), nullptr);
  EXPECT_EQ(TableRecordInMemory(*table_, 1000), nullptr);
  EXPECT_EQ(TableRecNo(*table_), 999);  // no record was fetched
  EXPECT_EQ(PageReads(), 0);
  EXPECT_TRUE(TableAllInMemory(*table_));
}

TEST_F(TableTest, RecordInMemoryFindsThePageAStepPastTheEndLeftInTheBuffer) {
  Build(800);  // whole pages: the step past the end moves to a page of none
  TableGoTo(*table_, 0, Into());    // page 0, then page 1, read in place from the cache
  TableGoTo(*table_, 799, Into());
  TableGoEnd(*table_, Into());
  for (int n : {0, 400, 799}) {
    const uint8_t* bytes = TableRecordInMemory(*table_, n);
    ASSERT_NE(bytes, nullptr) << n;
    HeaderRecord want = SampleRecord(n);
    EXPECT_EQ(std::memcmp(bytes, &want, sizeof want), 0) << n;
  }
}

TEST_F(TableTest, RecordInMemoryIsNullForAPageOnlyTheFileHolds) {
  Start();
  TableLimitCache(*table_, 0);
  Append(0, 1000);
  TableFlush(*table_);
  EXPECT_EQ(TableRecordInMemory(*table_, 10), nullptr);  // page 0: in the file alone
  EXPECT_FALSE(TableAllInMemory(*table_));
  const uint8_t* bytes = TableRecordInMemory(*table_, 900);  // the page buffer's
  ASSERT_NE(bytes, nullptr);
  HeaderRecord want = SampleRecord(900);
  EXPECT_EQ(std::memcmp(bytes, &want, sizeof want), 0);
}

TEST_F(TableTest, RandomWalkReadsEachPageFromTheFileAtMostOnce) {
  constexpr int kCount = 100000;
  constexpr int kPages = (kCount + kPageRecords - 1) / kPageRecords;
  Start();
  TableLimitCache(*table_, 0);  // keep no copies of the pages written
  Append(0, kCount);
  TableFlush(*table_);
  ASSERT_EQ(static_cast<int64_t>(FileBytes().size()), int64_t{kCount} * kRecordSize);
  TableLimitCache(*table_, kTableCacheBytes);

  std::vector<int> order(kCount);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int n : order) {
    TableGoTo(*table_, n, Into());
    HeaderRecord want = SampleRecord(n);
    ASSERT_EQ(std::memcmp(&rec_, &want, sizeof want), 0) << n;
  }
  EXPECT_EQ(PageReads(), kPages);
}

TEST_F(TableTest, SmallCacheEvictsAndStillReturnsEveryRecord) {
  constexpr int kCount = 4000;  // 10 pages
  Start();
  TableLimitCache(*table_, 3 * kPageBytes);
  Append(0, kCount);
  TableFlush(*table_);
  std::vector<int> order(kCount);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  for (int n : order) {
    TableGoTo(*table_, n, Into());
    HeaderRecord want = SampleRecord(n);
    ASSERT_EQ(std::memcmp(&rec_, &want, sizeof want), 0) << n;
  }
  EXPECT_LE(TableCachedPages(*table_), 3u);
  EXPECT_GT(PageReads(), 10);
}

/// The page moves of a walk over a flushed table, traced with page numbers
/// only: the page left goes to the front of the cache (dropping the least
/// recently used beyond the limit) before the page reached is taken from it
/// or read from the file.
struct PageMoveModel {
  size_t limit;
  int32_t stored_pages;
  std::vector<int32_t> cache;  // most recently used first
  int32_t current;             // the table's page
  int32_t in_buffer = -1;      // the clean page the buffer holds, or -1
  int32_t buffer_bytes_of;     // the page whose bytes the buffer holds
  int64_t reads = 0;

  void MoveTo(int32_t page) {
    if (page == current) return;
    current = page;
    if (page >= stored_pages) return;  // beyond the file: the buffer stays
    if (in_buffer >= 0) {
      cache.insert(cache.begin(), in_buffer);
      if (cache.size() > limit) cache.pop_back();
    }
    auto it = std::find(cache.begin(), cache.end(), page);
    if (it != cache.end())
      cache.erase(it);
    else
      ++reads;
    in_buffer = page;
    buffer_bytes_of = page;
  }
};

TEST_F(TableTest, WalkWithASmallCacheReadsThePagesTheModelReads) {
  constexpr int kCount = 4000;  // 10 full pages
  Start();
  TableLimitCache(*table_, 3 * kPageBytes);
  Append(0, kCount);
  TableFlush(*table_);  // pages 9, 8, 7 stay cached; the buffer holds page 9
  PageMoveModel model{3, 10, {9, 8, 7}, 9, -1, 9};
  std::mt19937 random(13);
  for (int step = 0; step < 3000; ++step) {
    if (step % 97 == 0) {  // past the end: the record of the buffer's slot 0
      TableGoEnd(*table_, Into());
      model.MoveTo(10);
      ASSERT_EQ(Bytes(rec_), Bytes(SampleRecord(model.buffer_bytes_of * kPageRecords)));
      TableNext(*table_, Into());
      ASSERT_TRUE(Zeroed());
      continue;
    }
    int n = static_cast<int>(random() % kCount);
    for (int k = n; k < std::min(kCount, n + static_cast<int>(random() % 3) + 1); ++k) {
      TableGoTo(*table_, k, Into());
      model.MoveTo(k / kPageRecords);
      ASSERT_EQ(Bytes(rec_), Bytes(SampleRecord(k))) << "step " << step;
    }
    ASSERT_EQ(PageReads(), model.reads) << "step " << step;
  }
  EXPECT_GT(model.reads, 1000);
}

TEST_F(TableTest, AppendsBetweenRandomFetchesKeepEveryRecord) {
  // Fetches move the table about the cached pages; each append then has to
  // find its page in the buffer again, and the file ends as one image.
  constexpr int kCount = 2500;
  Start();
  TableLimitCache(*table_, 4 * kPageBytes);
  std::mt19937 random(17);
  int appended = 0;
  while (appended < kCount) {
    Append(appended, appended + 1 + static_cast<int>(random() % 150));
    appended = TableCount(*table_);
    for (int k = 0; k < 5; ++k) {
      int n = static_cast<int>(random() % appended);
      TableGoTo(*table_, n, Into());
      ASSERT_EQ(Bytes(rec_), Bytes(SampleRecord(n))) << n << " of " << appended;
    }
  }
  if (TableIsDirty(*table_)) TableFlush(*table_);
  EXPECT_EQ(FileBytes(), Image(0, TableCount(*table_)));
  for (int n = 0; n < TableCount(*table_); n += 7) {
    TableGoTo(*table_, n, Into());
    ASSERT_EQ(Bytes(rec_), Bytes(SampleRecord(n))) << n;
  }
}

TEST_F(TableTest, RewrittenPageReplacesItsCachedCopy) {
  Start();
  Append(0, 401);
  TableFlush(*table_);    // page 1 goes to the file, and its copy to the cache
  Append(401, 403);       // page 1 grows in the buffer
  TableGoTo(*table_, 0, Into());  // and is written again
  TableGoTo(*table_, 402, Into());
  EXPECT_EQ(Bytes(rec_), Bytes(SampleRecord(402)));
  for (int n = 403; n < 407; ++n) {
    TableGoTo(*table_, 0, Into());
    Append(n, n + 1);       // page 1 comes back from the cache and grows
    TableGoTo(*table_, 0, Into());  // and is written again
    for (int k = 399; k <= n; ++k) {
      TableGoTo(*table_, k, Into());
      ASSERT_EQ(Bytes(rec_), Bytes(SampleRecord(k))) << k << " after " << n;
    }
  }
  EXPECT_EQ(FileBytes(), Image(0, 407));
}

}  // namespace
}  // namespace neb
