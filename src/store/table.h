// The header table: fixed-size records in a paged work file (.tbl), with
// one page buffer plus a cache of clean pages, copying whole records to and
// from the caller's record buffer.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/filespec.h"

namespace neb {

/// A clean copy of a stored page: the bytes a read of it would deliver.
struct TablePageCopy {
  std::vector<uint8_t> Bytes;
  int32_t Fill = 0;                 // records in the copy
  std::list<int32_t>::iterator Use; // its place in CacheOrder
};

struct HeaderTable {
  FileSpec* Spec = nullptr;         // the table file, not owned
  uint8_t* RecordBuffer = nullptr;  // the caller's record, not owned
  int32_t RecordSize = 0;
  int32_t PageRecords = 0;
  int32_t PageBytes = 0;
  std::vector<uint8_t> PageBuffer;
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
  std::vector<uint8_t> SpareBlock;  // a page block kept for reuse
  int32_t BufferImage = -1;         // page whose file image PageBuffer holds, or -1
  TablePageCopy* InPlace = nullptr; // cached copy that holds page PageNo, or null
  int64_t PageReads = 0;            // pages read from the file
};

/// Bytes of page cache a table may hold: no bound, so that the walks in key
/// order, which jump about the whole table, never reload a page. The pages
/// take what the .tbl file takes, 162 bytes a message.
inline constexpr size_t kTableCacheBytes = SIZE_MAX;

/// Creates the table object; allocates no page and touches no file.
void TableCreate(HeaderTable*& table, FileSpec& spec, uint8_t* record_buffer,
                 int32_t record_size, int32_t page_records);
/// Empties an existing table file and the table.
void TableZap(HeaderTable& t);
/// Allocates and clears the page buffer once.
void TableAllocPage(HeaderTable& t);
/// Stores the record buffer as record RecordCount.
void TableAppend(HeaderTable& t);
/// True when the page holds records not yet in the file.
bool TableIsDirty(const HeaderTable& t);
/// Appends the page's records at the end of the file.
void TableFlush(HeaderTable& t);
int32_t TableCount(const HeaderTable& t);
int32_t TableRecNo(const HeaderTable& t);
/// Makes record 0 current, without range check.
void TableFirst(HeaderTable& t);
/// Makes the next record current, or steps past the end (zeroed buffer).
void TableNext(HeaderTable& t);
/// True when CurrentRecord equals RecordCount.
bool TableEof(const HeaderTable& t);
/// Makes record n current; out of range ends the run.
void TableGoTo(HeaderTable& t, int32_t n);
/// Fetches at position RecordCount, without range check.
void TableGoEnd(HeaderTable& t);
/// Asks the processor to load record n's bytes ahead of a fetch, when its
/// page is in memory; changes nothing.
void TablePrefetch(const HeaderTable& t, int32_t n);
/// Releases the object; writes nothing.
void TableFree(HeaderTable*& table);
/// Ends the run with ";RMTABLE: " + text + ";# $" (exit code 1).
[[noreturn]] void TableFatal(const std::string& text);
/// When the last file operation failed (CheckIO), TableFatal(text).
void CheckIOOrTableFatal(const std::string& text);

}  // namespace neb
