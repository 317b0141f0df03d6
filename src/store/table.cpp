// The header table: records of a fixed size in pages of the .tbl work file.
// The file is opened once, locked, and held to the end of the run; clean pages
// stay in a cache so that a walk in sorted order reads each page once, and
// the pages the build fills are written by a thread of their own.
#include "store/table.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "report/fatal.h"
#include "platform/blocks.h"
#include "platform/error_codes.h"
#include "platform/files.h"
#include "platform/ordered_writes.h"
#include "platform/pinned.h"
#include "platform/pool.h"
#include "platform/process.h"
#include "util/text.h"

namespace neb {

/// Writes the pages the build fills, in order, on a thread of the run's
/// pool while the build goes on, from their cached copies, which stay put
/// meanwhile. The first failure ends the writing, so the file holds a true
/// prefix of the pages; the build's thread reports it.
struct TablePageWriter {
  platform::OrderedWriter* Pages = nullptr;
  platform::File File;           // a descriptor of the held table of its own
  uint64_t Opening = 0;          // the held table's opening it was made from
  ~TablePageWriter();
};

/// The memory of one page: a block of the table's pool.
using PageBlock = std::vector<uint8_t, platform::PoolAllocator<uint8_t>>;

/// A clean copy of a stored page: the bytes a read of it would deliver.
struct TablePageCopy {
  PageBlock Bytes;
  int32_t Fill = 0;                 // records in the copy
  std::list<int32_t>::iterator Use; // its place in CacheOrder
};

struct HeaderTable {
  FileSpec* Spec = nullptr;         // the table file, not owned
  platform::HeldFiles* Files = nullptr;  // holds the table file, not owned
  platform::Pool* Pool = nullptr;        // the run's threads, not owned
  int32_t RecordSize = 0;
  int32_t PageRecords = 0;
  int32_t PageBytes = 0;
  // Where every page block comes from; it outlives them all, so it comes
  // first. The blocks go back with it, a few large unmaps.
  std::unique_ptr<platform::BlockPool> Blocks;
  PageBlock PageBuffer;
  bool PageAllocated = false;
  int32_t LastStoredPage = 0;
  int32_t PageNo = 0;
  bool Dirty = false;
  int32_t Slot = 0;
  int32_t PageFill = 0;
  int32_t RecordCount = 0;
  int32_t CurrentRecord = 0;
  // Clean copies of stored pages beyond the one page buffer, so a walk in
  // sorted order does not reread a page per record. Fetches read a cached
  // page in place (InPlace), only moving it to the front of CacheOrder; the
  // page moves into PageBuffer when something else needs the buffer.
  size_t CacheLimitPages = 0;       // kTableCacheBytes / PageBytes
  std::unordered_map<int32_t, TablePageCopy> Cache;
  std::list<int32_t> CacheOrder;    // most recently used first
  std::vector<TablePageCopy*> CopyOfPage;  // by page number, null when not cached
  PageBlock SpareBlock;             // a page block kept for reuse
  int32_t BufferImage = -1;         // page whose file image PageBuffer holds, or -1
  bool BufferZeroed = false;        // PageBuffer is a fresh zeroed block, not yet used
  TablePageCopy* InPlace = nullptr; // cached copy that holds page PageNo, or null
  // Pages the build fills are written in the background while the cache
  // keeps every page; Spec is looked up again once they are written, and
  // so it is after the pages the build writes in place (SpecStale).
  std::unique_ptr<TablePageWriter> Writer;
  bool SpecStale = false;
  // Zeroed page blocks that other threads made ahead of the appends
  // (TableMakePageBlocks), so the appending thread brings no memory in.
  std::mutex MadeLock;
  std::vector<PageBlock> Made;
  int64_t MadeForRecords = 0;  // records the blocks made so far are for
  int64_t MadeBlocks = 0;      // blocks made so far
};

namespace {

/// A cache this large never evicts: no table has that many pages.
constexpr size_t kUnboundedPages = size_t{1} << 40;

/// A zeroed page block of `bytes`, from the table's pool. Filling it
/// touches it, so the thread that makes it brings its memory in.
PageBlock NewBlock(const HeaderTable& t, int32_t bytes) {
  return PageBlock(static_cast<size_t>(bytes), 0, platform::PoolAllocator<uint8_t>(t.Blocks.get()));
}

std::string TableFileName(const HeaderTable& t) { return FileSpecName(*t.Spec); }

int64_t PageOffset(const HeaderTable& t, int32_t page) {
  return static_cast<int64_t>(page) * t.PageBytes;
}

[[noreturn]] void InUseFatal(const std::string& name) {
  Fatal(";" + FatalName(name) + " is in use by another run", 1);
}

// ---- page cache -------------------------------------------------------

/// A block for PageBuffer: the kept spare one, else one made ahead, else
/// a new one. `zeroed`, when given, tells whether the block is all zeros.
PageBlock TakeSpare(HeaderTable& t, bool* zeroed = nullptr) {
  if (zeroed) *zeroed = false;
  if (t.SpareBlock.size() == static_cast<size_t>(t.PageBytes)) return std::move(t.SpareBlock);
  if (zeroed) *zeroed = true;
  {
    std::lock_guard<std::mutex> lock(t.MadeLock);
    if (!t.Made.empty()) {
      PageBlock block = std::move(t.Made.back());
      t.Made.pop_back();
      return block;
    }
    // Made here for a page the blocks made ahead would have served: they
    // make one fewer, rather than one that nothing takes.
    t.MadeBlocks += 1;
  }
  return NewBlock(t, t.PageBytes);
}

/// Keeps a block that is no longer needed for the next page.
void KeepSpare(HeaderTable& t, PageBlock&& block) {
  if (t.SpareBlock.empty()) t.SpareBlock = std::move(block);
}

/// Notes where page's cached copy is held, or null when it is not.
void NoteCopy(HeaderTable& t, int32_t page, TablePageCopy* copy) {
  const auto at = static_cast<size_t>(page);
  if (at >= t.CopyOfPage.size()) {
    if (!copy) return;
    t.CopyOfPage.resize(at + 1, nullptr);
  }
  t.CopyOfPage[at] = copy;
}

TablePageCopy* CopyOf(const HeaderTable& t, int32_t page) {
  const auto at = static_cast<size_t>(page);
  return page >= 0 && at < t.CopyOfPage.size() ? t.CopyOfPage[at] : nullptr;
}

void CacheDrop(HeaderTable& t, int32_t page) {
  auto it = t.Cache.find(page);
  if (it == t.Cache.end()) return;
  NoteCopy(t, page, nullptr);
  t.CacheOrder.erase(it->second.Use);
  t.Cache.erase(it);
}

void CacheClear(HeaderTable& t) {
  t.CopyOfPage.clear();
  t.Cache.clear();
  t.CacheOrder.clear();
}

/// Drops the least recently used pages beyond the limit.
void CacheEvict(HeaderTable& t) {
  while (t.Cache.size() > t.CacheLimitPages) {
    auto victim = t.Cache.find(t.CacheOrder.back());
    NoteCopy(t, victim->first, nullptr);
    KeepSpare(t, std::move(victim->second.Bytes));
    t.CacheOrder.pop_back();
    t.Cache.erase(victim);
  }
}

/// Stores a clean page as the most recently used one.
void CachePut(HeaderTable& t, int32_t page, PageBlock&& bytes, int32_t fill) {
  CacheDrop(t, page);
  t.CacheOrder.push_front(page);
  TablePageCopy& copy = t.Cache[page];
  copy.Bytes = std::move(bytes);
  copy.Fill = fill;
  copy.Use = t.CacheOrder.begin();
  NoteCopy(t, page, &copy);
  CacheEvict(t);
  // Every kept page is in the use order once, and within the limit.
  assert(t.Cache.size() == t.CacheOrder.size());
  assert(t.Cache.size() <= t.CacheLimitPages);
}

/// Moves a cached page into PageBuffer; false when it is not cached.
bool CacheTake(HeaderTable& t, int32_t page) {
  auto it = t.Cache.find(page);
  if (it == t.Cache.end()) return false;
  if (t.PageBuffer.size() == static_cast<size_t>(t.PageBytes))
    KeepSpare(t, std::move(t.PageBuffer));
  t.PageBuffer = std::move(it->second.Bytes);
  t.BufferZeroed = false;
  t.PageFill = it->second.Fill;
  t.CacheOrder.erase(it->second.Use);
  NoteCopy(t, page, nullptr);
  t.Cache.erase(it);
  return true;
}

/// Before PageBuffer is overwritten: a clean stored page it holds goes into
/// the cache instead of being lost.
void StashBufferPage(HeaderTable& t) {
  int32_t page = t.BufferImage;
  t.BufferImage = -1;
  if (page < 0 || t.CacheLimitPages == 0) return;
  CachePut(t, page, std::move(t.PageBuffer), t.PageFill);
  t.PageBuffer = TakeSpare(t);
  t.BufferZeroed = false;
}

// ---- reading cached pages in place -----------------------------------
//
// While InPlace is set, page PageNo is the front of CacheOrder and
// PageBuffer holds no page (BufferImage -1). That is the state the page
// path would leave with the page in PageBuffer and the page left at the
// front of the cache, so the cache keeps and evicts the same pages.

/// The bytes of page PageNo, wherever they are held.
const uint8_t* CurrentPageBytes(const HeaderTable& t) {
  return t.InPlace ? t.InPlace->Bytes.data() : t.PageBuffer.data();
}

/// Puts page PageNo into PageBuffer, as the page path would have, before
/// anything uses the buffer as that page.
void EndInPlace(HeaderTable& t) {
  if (!t.InPlace) return;
  t.InPlace = nullptr;
  CacheTake(t, t.PageNo);
  t.BufferImage = t.PageNo;
}

/// Moves to a stored page that is cached once the page left is stashed:
/// no block moves and no map entry changes. False leaves the rest of the
/// move to the page path, with the stash done as it would have done it.
bool MoveInPlace(HeaderTable& t, int32_t page) {
  if (t.Dirty || page > t.LastStoredPage || t.CacheLimitPages == 0) return false;
  if (t.InPlace) {
    t.InPlace = nullptr;  // the page left already sits at the front
    CacheEvict(t);
  } else {
    StashBufferPage(t);
  }
  TablePageCopy* copy = CopyOf(t, page);
  if (!copy) return false;
  // Use order matters only to a cache that can fill up.
  if (t.Cache.size() >= t.CacheLimitPages || t.CacheLimitPages < kUnboundedPages)
    t.CacheOrder.splice(t.CacheOrder.begin(), t.CacheOrder, copy->Use);
  t.InPlace = copy;
  t.PageNo = page;
  t.PageFill = copy->Fill;
  return true;
}

/// After `written` bytes of PageBuffer went to `pos` for page p, leaving a
/// file of `size` bytes: the cache keeps what a read of page p would now
/// deliver, or forgets what is no longer true.
void RememberWrittenPage(HeaderTable& t, int32_t page, int64_t pos, int64_t written,
                         int64_t size, bool buffer_done) {
  int64_t start = PageOffset(t, page);
  if (pos != start) {  // a flush away from the page's place: trust nothing
    CacheClear(t);
    t.BufferImage = -1;
    return;
  }
  int64_t in_page = std::min<int64_t>(t.PageBytes, size - start);
  if (in_page != written || t.CacheLimitPages == 0) {
    CacheDrop(t, page);
    return;
  }
  PageBlock copy;
  if (buffer_done) {
    // The buffer is cleared for another page next: it becomes the copy
    // itself, and a fresh block takes its place.
    copy = std::move(t.PageBuffer);
    t.PageBuffer = TakeSpare(t, &t.BufferZeroed);
  } else {
    copy = TakeSpare(t);
    std::memcpy(copy.data(), t.PageBuffer.data(), static_cast<size_t>(written));
  }
  std::memset(copy.data() + written, 0, copy.size() - static_cast<size_t>(written));
  CachePut(t, page, std::move(copy), static_cast<int32_t>(written / t.RecordSize));
}

// ---- background page writes -----------------------------------------

/// Waits until the writer has written every page given to it; while
/// someone waits, it writes what it has without waiting for more.
void WaitIdle(TablePageWriter& w) { platform::OrderedWriterWait(*w.Pages, 0); }

/// A run that ends on Esc, Ctrl-C or any fatal message leaves the .tbl
/// with every page given to the writer, as writing them in place would.
void FinishWriterAtExit(void* writer) { WaitIdle(*static_cast<TablePageWriter*>(writer)); }

/// Pages the writer waits for before it writes, unless someone waits for
/// it: a write of several pages costs much less a page than one of one.
constexpr size_t kBatchPages = 8;
/// Pages written by one call at most.
constexpr size_t kGatherPages = 64;

int64_t WritePages(void* writer, int64_t pos, const iovec* pieces, int count, int* code) {
  int64_t done = 0;
  *code = platform::WriteGatherAtFromThread(static_cast<TablePageWriter*>(writer)->File, pos, pieces,
                                            count, &done);
  return done;
}

// `opening` tells which opening of the held table `held` is.
std::unique_ptr<TablePageWriter> StartWriter(const platform::File& held, uint64_t opening,
                                             platform::Pool& pool) {
  // On one core a writer thread only takes turns with the build.
  if (pool.Cores() == 1) return nullptr;
  auto w = std::make_unique<TablePageWriter>();
  w->File = platform::DuplicateForWriting(held);
  w->Opening = opening;
  if (w->File.fd < 0) return nullptr;
  platform::OrderedWrites how;
  how.Write = WritePages;
  how.Context = w.get();
  how.Batch = kBatchPages;
  how.MostGathered = kGatherPages;
  w->Pages = platform::OrderedWriterStart(pool, how);
  // No thread to be had: the pages are written in place.
  if (!w->Pages) return nullptr;
  // A fatal end first lets the pages given to the writer reach the file.
  platform::SetExitStep(platform::ExitStep::kFinishTableWrites, FinishWriterAtExit, w.get());
  return w;
}

}  // namespace

TablePageWriter::~TablePageWriter() {
  platform::OrderedWriterFinish(Pages);
  if (platform::ExitStepContext(platform::ExitStep::kFinishTableWrites) == this)
    platform::SetExitStep(platform::ExitStep::kFinishTableWrites, nullptr);
  platform::CloseDuplicate(File);
}

namespace {

/// Ends the run as writing the page in place would have, when a page
/// given to the writer failed.
void ReportWriterFailure(HeaderTable& t) {
  const platform::OrderedResult r = platform::OrderedWriterResult(*t.Writer->Pages);
  const int code = r.Code;
  const bool short_write = r.Failed && code == 0;
  if (code != 0) RuntimeError(code);
  if (short_write)
    TableFatal("disk full when writing to " + FatalName(TableFileName(t)), kDeviceWriteFault);
}

/// Waits until every page given to the writer is in the file, reports a
/// failure, and brings the table's FileSpec up to date.
void FinishWrites(HeaderTable& t) {
  if (t.Writer) {
    WaitIdle(*t.Writer);
    ReportWriterFailure(t);
  }
  if (t.SpecStale) FileSpecRefresh(*t.Spec);
  t.SpecStale = false;
}

// ---- file transfers ---------------------------------------------------

// The table file is opened once and then held, locked, to the end of the
// run, so two runs sharing a work directory never write into one table.
// A link at its name is never followed.
platform::File& TableOpenFile(HeaderTable& t) {
  std::string name = TableFileName(t);
  const platform::PinOutcome held = platform::HoldTable(*t.Files, name, !t.Spec->Exists);
  if (held == platform::PinOutcome::kLocked) InUseFatal(name);
  CheckIOOrTableFatal("problem opening " + FatalName(name));
  return t.Files->table;
}

// The held file stays open; the table's FileSpec is brought up to date
// with the file as it now is.
void TableCloseFile(HeaderTable& t) { FileSpecRefresh(*t.Spec); }

/// Writes the filled part of PageBuffer, as page `page`, at byte `pos`.
/// `buffer_done`: the caller clears PageBuffer next, so its bytes need not
/// stay in it. `look_up_later`: a page the build appends; the FileSpec is
/// looked up once the build's writes are finished, as for the pages the
/// writer writes, rather than after every page: nothing reads it between.
void TableWritePageAt(HeaderTable& t, int32_t page, int64_t pos, bool buffer_done = false,
                      bool look_up_later = false) {
  platform::File& f = TableOpenFile(t);
  platform::Seek(f, pos);
  RuntimeCheckIO();
  int32_t records = std::min(t.PageFill, t.PageRecords);
  int64_t want = static_cast<int64_t>(t.RecordSize) * records;
  int64_t done = 0;
  platform::BlockWrite(f, t.PageBuffer.data(), want, &done);
  RuntimeCheckIO();
  if (done < want)
    TableFatal("disk full when writing to " + FatalName(TableFileName(t)), kDeviceWriteFault);
  int64_t size = platform::FileSizeOf(f);
  RuntimeCheckIO();
  if (look_up_later) {
    // What looking the file up now would find while its name is its own.
    t.Spec->Exists = true;
    t.Spec->Size = size;
    t.SpecStale = true;
  } else {
    TableCloseFile(t);
  }
  RememberWrittenPage(t, page, pos, want, size, buffer_done);
  t.Dirty = false;
  t.LastStoredPage = std::max(t.LastStoredPage, page);
}

/// True when the held table is still the open file the writer was made
/// for: it has not been opened again since.
bool WriterWritesHeldTable(const HeaderTable& t) {
  return t.Writer && t.Writer->Opening == t.Files->table_openings;
}

/// As TableWritePageAt for a full page of the build, at its own place:
/// the page becomes its cached copy at once and the writer writes it from
/// there. The open is checked here, as before each write in place.
void TableQueuePage(HeaderTable& t, int32_t page) {
  platform::File& f = TableOpenFile(t);
  if (t.Writer) ReportWriterFailure(t);
  if (!WriterWritesHeldTable(t)) {
    if (t.Writer) FinishWrites(t);  // pages given before go to the file they were meant for
    t.Writer = StartWriter(f, t.Files->table_openings, *t.Pool);
    if (!t.Writer) return TableWritePageAt(t, page, PageOffset(t, page), true, true);
  }
  const int64_t pos = PageOffset(t, page);
  const int64_t want = static_cast<int64_t>(t.RecordSize) * std::min(t.PageFill, t.PageRecords);
  RememberWrittenPage(t, page, pos, want, pos + want, true);
  const TablePageCopy* copy = CopyOf(t, page);
  assert(copy);
  platform::OrderedWriterHandIn(*t.Writer->Pages, pos, copy->Bytes.data(), want);
  // What looking the file up after the write would find.
  t.Spec->Exists = true;
  t.Spec->Size = std::max(t.Spec->Size, pos + want);
  t.SpecStale = true;
  t.Dirty = false;
  t.LastStoredPage = std::max(t.LastStoredPage, page);
}

void TableWritePage(HeaderTable& t, int32_t page) {
  TableWritePageAt(t, page, PageOffset(t, page));
}

void TableClearPage(HeaderTable& t) {
  // A fresh block that the last page write put in place needs no clearing,
  // unless the stash moves it away.
  const bool zeroed = t.BufferZeroed && t.BufferImage < 0;
  t.BufferZeroed = false;
  StashBufferPage(t);
  if (t.PageBuffer.size() != static_cast<size_t>(t.PageBytes)) {
    t.PageBuffer = TakeSpare(t);
    std::fill(t.PageBuffer.begin(), t.PageBuffer.end(), 0);
  } else if (!zeroed) {
    std::fill(t.PageBuffer.begin(), t.PageBuffer.end(), 0);
  }
  t.Dirty = false;
  t.Slot = 0;
  t.PageFill = 0;
}

void TableReadFromFile(HeaderTable& t, int32_t page) {
  platform::File& f = TableOpenFile(t);
  platform::Seek(f, PageOffset(t, page));
  RuntimeCheckIO();
  TableClearPage(t);
  int64_t done = 0;
  platform::BlockRead(f, t.PageBuffer.data(), t.PageBytes, &done);
  RuntimeCheckIO();
  TableCloseFile(t);
  t.PageFill = static_cast<int32_t>(done / t.RecordSize);
}

void TableReadPage(HeaderTable& t, int32_t page) {
  StashBufferPage(t);
  if (!CacheTake(t, page)) TableReadFromFile(t, page);
  t.Slot = 0;
  t.Dirty = false;
  t.PageNo = page;
  t.BufferImage = page;
}

/// Moves to `page` through PageBuffer: writes a dirty page first, and a
/// page beyond the file leaves the buffer as it is.
void MoveByBuffer(HeaderTable& t, int32_t page) {
  EndInPlace(t);
  if (t.Dirty) TableWritePage(t, t.PageNo);
  t.PageNo = page;
  if (page <= t.LastStoredPage) TableReadPage(t, page);
}

void TableFetch(HeaderTable& t, int32_t n, uint8_t* record) {
  FinishWrites(t);
  TableAllocPage(t);
  int32_t page = n / t.PageRecords;
  int32_t slot = n % t.PageRecords;
  if (page != t.PageNo && !MoveInPlace(t, page)) MoveByBuffer(t, page);
  // A page is read in place from its kept copy or from the buffer, never both.
  assert(!t.InPlace || CopyOf(t, page) == t.InPlace);
  std::memcpy(record, CurrentPageBytes(t) + static_cast<size_t>(slot) * t.RecordSize,
              static_cast<size_t>(t.RecordSize));
  t.CurrentRecord = n;
  t.Slot = slot;
}

}  // namespace

void TableCreate(HeaderTable*& table, FileSpec& spec, platform::HeldFiles& files,
                 int32_t record_size, int32_t page_records, platform::Pool& pool) {
  table = new HeaderTable;
  table->Spec = &spec;
  table->Files = &files;
  table->Pool = &pool;
  table->RecordSize = record_size;
  table->PageRecords = page_records;
  table->PageBytes = record_size * page_records;
  table->Blocks = std::make_unique<platform::BlockPool>(static_cast<size_t>(std::max(table->PageBytes, 0)));
  TableLimitCache(*table, kTableCacheBytes);
}

void TableLimitCache(HeaderTable& t, size_t bytes) {
  FinishWrites(t);
  t.CacheLimitPages = t.PageBytes > 0 ? bytes / static_cast<size_t>(t.PageBytes) : 0;
}

size_t TableCachedPages(const HeaderTable& t) { return t.Cache.size(); }

void TableReleasePages(HeaderTable& t) {
  FinishWrites(t);
  if (t.Dirty) return;
  EndInPlace(t);
  CacheClear(t);
  { PageBlock gone = std::move(t.PageBuffer); }
  { PageBlock gone = std::move(t.SpareBlock); }
  {
    std::lock_guard<std::mutex> lock(t.MadeLock);
    t.Made.clear();
  }
  // Every block is back in the pool: its large blocks go in a few unmaps.
  t.Blocks = std::make_unique<platform::BlockPool>(static_cast<size_t>(std::max(t.PageBytes, 0)));
  // The current page is the empty one past the file's: a fetch of any
  // stored page reads it from the file.
  t.PageAllocated = false;
  t.BufferImage = -1;
  t.BufferZeroed = false;
  t.PageNo = t.LastStoredPage + 1;
  t.Slot = 0;
  t.PageFill = 0;
}

const FileSpec& TableSpec(const HeaderTable& t) { return *t.Spec; }

const platform::HeldFiles& TableFiles(const HeaderTable& t) { return *t.Files; }

platform::Pool& TablePool(const HeaderTable& t) { return *t.Pool; }

void TableClearRecord(const HeaderTable& t, uint8_t* record) {
  std::memset(record, 0, static_cast<size_t>(t.RecordSize));
}

void TableClaimFile(platform::HeldFiles& files, const FileSpec& spec) {
  if (!spec.Exists) return;
  const std::string name = FileSpecName(spec);
  if (platform::ClaimTable(files, name) == platform::PinOutcome::kLocked) InUseFatal(name);
  // A table that cannot be opened is reported where it is first used.
  platform::IOResult();
}

void TableZap(HeaderTable& t) {
  FinishWrites(t);
  EndInPlace(t);
  if (!t.Spec->Exists) return;
  platform::File& f = TableOpenFile(t);
  platform::Seek(f, 0);
  RuntimeCheckIO();
  platform::Truncate(f);
  CheckIOOrTableFatal("problem zapping " + FatalName(TableFileName(t)));
  TableCloseFile(t);
  CacheClear(t);
  t.BufferImage = -1;
  t.Dirty = false;
  t.LastStoredPage = 0;
  t.PageNo = 0;
  t.PageFill = 0;
  t.Slot = 0;
  t.RecordCount = 0;
  t.CurrentRecord = 0;
}

void TableAllocPage(HeaderTable& t) {
  if (t.PageAllocated) return;
  t.PageBuffer = NewBlock(t, t.PageBytes);
  t.PageAllocated = true;
  TableClearPage(t);
}

void TableAppend(HeaderTable& t, const uint8_t* record) {
  TableAllocPage(t);
  EndInPlace(t);
  int32_t n = t.RecordCount;
  int32_t page = n / t.PageRecords;
  int32_t slot = n % t.PageRecords;
  if (page != t.PageNo) {
    if (t.Dirty) {
      // Only a cache that keeps every page keeps the writer's pages put.
      if (t.CacheLimitPages >= kUnboundedPages)
        TableQueuePage(t, t.PageNo);
      else
        TableWritePageAt(t, t.PageNo, PageOffset(t, t.PageNo), true, true);
    }
    TableClearPage(t);
    t.PageNo = page;
    if (page <= t.LastStoredPage) {
      FinishWrites(t);
      TableReadPage(t, page);
    }
  }
  std::memcpy(t.PageBuffer.data() + static_cast<size_t>(slot) * t.RecordSize, record,
              static_cast<size_t>(t.RecordSize));
  t.BufferImage = -1;  // the buffer now differs from the file
  t.BufferZeroed = false;
  t.Dirty = true;
  t.Slot = slot;
  t.CurrentRecord = n;
  t.PageFill += 1;
  t.RecordCount += 1;
}

int32_t TableAppendRoom(const HeaderTable& t) {
  return t.PageRecords - t.RecordCount % t.PageRecords;
}

void TableAppendRecords(HeaderTable& t, const uint8_t* records, int32_t count) {
  if (count <= 0) return;
  assert(count <= TableAppendRoom(t));
  // The first append moves to the page and does its bookkeeping; the rest
  // only fill slots behind it.
  TableAppend(t, records);
  const auto size = static_cast<size_t>(t.RecordSize);
  const int32_t rest = count - 1;
  std::memcpy(t.PageBuffer.data() + static_cast<size_t>(t.Slot + 1) * size, records + size,
              static_cast<size_t>(rest) * size);
  t.Slot += rest;
  t.CurrentRecord += rest;
  t.PageFill += rest;
  t.RecordCount += rest;
}

void TableMakePageBlocks(HeaderTable& t, int32_t records) {
  if (records <= 0 || t.PageRecords <= 0) return;
  // The pages all records told so far fill, counting the one they end in;
  // the calls may come in any order.
  int64_t pages = 0;
  {
    std::lock_guard<std::mutex> lock(t.MadeLock);
    t.MadeForRecords += records;
    pages = std::max<int64_t>(t.MadeForRecords / t.PageRecords + 1 - t.MadeBlocks, 0);
    t.MadeBlocks += pages;
  }
  std::vector<PageBlock> blocks;
  blocks.reserve(static_cast<size_t>(pages));
  for (int64_t k = 0; k < pages; ++k) blocks.push_back(NewBlock(t, t.PageBytes));
  std::lock_guard<std::mutex> lock(t.MadeLock);
  for (PageBlock& block : blocks) t.Made.push_back(std::move(block));
}

bool TableIsDirty(const HeaderTable& t) { return t.Dirty; }

void TableFlush(HeaderTable& t) {
  FinishWrites(t);
  TableAllocPage(t);
  EndInPlace(t);
  // The end of the file is that page's place; it is the run's own count,
  // never a look-up of the name, which another process may have changed.
  TableWritePageAt(t, t.PageNo, PageOffset(t, t.PageNo));
}

int32_t TableCount(const HeaderTable& t) { return t.RecordCount; }

int32_t TableRecNo(const HeaderTable& t) { return t.CurrentRecord; }

void TableFirst(HeaderTable& t, uint8_t* record) { TableFetch(t, 0, record); }

void TableNext(HeaderTable& t, uint8_t* record) {
  if (t.CurrentRecord < t.RecordCount - 1) {
    TableFetch(t, t.CurrentRecord + 1, record);
    return;
  }
  t.CurrentRecord += 1;
  TableClearRecord(t, record);
}

bool TableEof(const HeaderTable& t) { return t.CurrentRecord == t.RecordCount; }

void TableGoTo(HeaderTable& t, int32_t n, uint8_t* record) {
  if (n < 0 || n >= t.RecordCount) TableFatal("record out of range : " + IntText(n, 7));
  TableFetch(t, n, record);
}

void TableGoEnd(HeaderTable& t, uint8_t* record) { TableFetch(t, t.RecordCount, record); }

void TablePrefetch(const HeaderTable& t, int32_t n) {
  if (n < 0 || n >= t.RecordCount || t.PageRecords <= 0) return;
  int32_t page = n / t.PageRecords;
  const uint8_t* bytes = nullptr;
  if (page == t.PageNo) {
    if (t.PageAllocated) bytes = CurrentPageBytes(t);
  } else if (const TablePageCopy* copy = CopyOf(t, page)) {
    bytes = copy->Bytes.data();
  }
  if (!bytes) return;
  const uint8_t* rec = bytes + static_cast<size_t>(n % t.PageRecords) * t.RecordSize;
  for (int32_t at = 0; at < t.RecordSize; at += 64) __builtin_prefetch(rec + at);
  __builtin_prefetch(rec + t.RecordSize - 1);
}

const uint8_t* TableRecordInMemory(const HeaderTable& t, int32_t n) {
  if (n < 0 || n >= t.RecordCount || t.PageRecords <= 0) return nullptr;
  const int32_t page = n / t.PageRecords;
  const uint8_t* bytes = nullptr;
  if (page == t.PageNo) {
    if (t.PageAllocated) bytes = CurrentPageBytes(t);
  } else if (const TablePageCopy* copy = CopyOf(t, page)) {
    bytes = copy->Bytes.data();
  } else if (page == t.BufferImage && !t.InPlace) {
    bytes = t.PageBuffer.data();  // left in the buffer by a step past the end
  }
  if (!bytes) return nullptr;
  return bytes + static_cast<size_t>(n % t.PageRecords) * t.RecordSize;
}

bool TableAllInMemory(const HeaderTable& t) {
  if (t.PageRecords <= 0) return t.RecordCount == 0;
  const int32_t pages = (t.RecordCount + t.PageRecords - 1) / t.PageRecords;
  for (int32_t page = 0; page < pages; ++page)
    if (!TableRecordInMemory(t, page * t.PageRecords)) return false;
  return true;
}

void TableFinishWrites(HeaderTable& t) { FinishWrites(t); }

void TableFree(HeaderTable*& table) {
  delete table;
  table = nullptr;
}

void TableFatal(const std::string& text) { Fatal(";RMTABLE: " + text + ";# $", 1); }

void TableFatal(const std::string& text, int16_t code) {
  FatalWithError(code, ";RMTABLE: " + text + ";# $", 1);
}

void CheckIOOrTableFatal(const std::string& text) {
  if (CheckIO()) TableFatal(text);
}

}  // namespace neb
