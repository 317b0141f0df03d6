// The header table: fixed-size records in a paged work file (.tbl), with
// one page buffer plus a cache of clean pages. Appends copy the record they
// are given; every fetch copies its record into the record its caller names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "files/filespec.h"
#include "platform/pinned.h"
#include "platform/pool.h"

namespace neb {

struct HeaderTable;  // opaque: the paged records, their page buffer and cache

/// Bytes of page cache a table may hold: no bound, so that the walks in key
/// order, which jump about the whole table, never reload a page. The pages
/// take what the .tbl file takes, 162 bytes a message.
inline constexpr size_t kTableCacheBytes = SIZE_MAX;

/// Creates the table object; allocates no page and touches no file. Its
/// file is the table `files` holds, which must outlive the table; so must
/// `pool`, whose threads write the pages the build fills and serve the
/// phases over the table.
void TableCreate(HeaderTable*& table, FileSpec& spec, platform::HeldFiles& files,
                 int32_t record_size, int32_t page_records, platform::Pool& pool);
/// The pool the table was made with.
platform::Pool& TablePool(const HeaderTable& t);
/// Holds an existing table file, locked and unchanged, so that a run that
/// finds it in use by another ends before it changes anything. A missing
/// file is left to TableZap, and so is one that cannot be opened.
void TableClaimFile(platform::HeldFiles& files, const FileSpec& spec);
/// Empties an existing table file and the table.
void TableZap(HeaderTable& t);
/// Allocates and clears the page buffer once.
void TableAllocPage(HeaderTable& t);
/// Stores the record_size bytes at `record` as the next record.
void TableAppend(HeaderTable& t, const uint8_t* record);
/// How many records the next appends place in one page: a run of that many
/// may go in with one TableAppendRecords.
int32_t TableAppendRoom(const HeaderTable& t);
/// As TableAppend for each of the `count` records at `records`, which must
/// all go into one page (count at most TableAppendRoom): one copy instead
/// of one call a record.
void TableAppendRecords(HeaderTable& t, const uint8_t* records, int32_t count);
/// Makes, on the calling thread, the zeroed page memory that about `records`
/// more appends will fill, so that the appending thread does not stop to
/// bring new memory in. Other threads may call it while the table is used.
void TableMakePageBlocks(HeaderTable& t, int32_t records);
/// True when the page holds records not yet in the file.
bool TableIsDirty(const HeaderTable& t);
/// Appends the page's records at the end of the file.
void TableFlush(HeaderTable& t);
int32_t TableCount(const HeaderTable& t);
int32_t TableRecNo(const HeaderTable& t);
// The fetches: each makes a record current and copies its record_size
// bytes into `record`, the caller's.
/// Makes record 0 current, without range check.
void TableFirst(HeaderTable& t, uint8_t* record);
/// Makes the next record current, or steps past the end, which zeroes
/// `record`.
void TableNext(HeaderTable& t, uint8_t* record);
/// True when CurrentRecord equals RecordCount.
bool TableEof(const HeaderTable& t);
/// Makes record n current; out of range ends the run.
void TableGoTo(HeaderTable& t, int32_t n, uint8_t* record);
/// Fetches at position RecordCount, without range check.
void TableGoEnd(HeaderTable& t, uint8_t* record);
/// Asks the processor to load record n's bytes ahead of a fetch, when its
/// page is in memory; changes nothing.
void TablePrefetch(const HeaderTable& t, int32_t n);
/// The bytes of record n where they lie in memory (the page buffer or a kept
/// page), or null when only the file holds them or n is out of range.
/// Changes nothing, so several threads may call it at once while no other
/// table operation runs; the bytes stay valid until the next one.
const uint8_t* TableRecordInMemory(const HeaderTable& t, int32_t n);
/// True when TableRecordInMemory finds every record; changes nothing.
bool TableAllInMemory(const HeaderTable& t);
/// Limits the clean pages kept to what `bytes` hold (kTableCacheBytes when
/// created); pages already kept stay until they are next dropped.
void TableLimitCache(HeaderTable& t, size_t bytes);
/// Clean pages kept now.
size_t TableCachedPages(const HeaderTable& t);
/// Gives every page held in memory back to the system once the pages the
/// appends filled are in the file; later fetches read the file. A table
/// whose page holds records not yet in the file keeps all it holds.
void TableReleasePages(HeaderTable& t);
/// The table file.
const FileSpec& TableSpec(const HeaderTable& t);
/// The held files of the run the table belongs to.
const platform::HeldFiles& TableFiles(const HeaderTable& t);
/// Zeroes the record_size bytes of `record`, as stepping past the last
/// record does.
void TableClearRecord(const HeaderTable& t, uint8_t* record);
/// Waits until every page the appends filled is in the file; a page that
/// failed ends the run as writing it in place would have. Fetches, the
/// flush, the zap and a new cache limit do this first.
void TableFinishWrites(HeaderTable& t);
/// Releases the object; writes nothing.
void TableFree(HeaderTable*& table);
/// Ends the run with ";RMTABLE: " + text + ";# $" (exit code 1).
[[noreturn]] void TableFatal(const std::string& text);
/// TableFatal(text) for a failure that left no I/O result to check: `code`
/// is the error shown.
[[noreturn]] void TableFatal(const std::string& text, int16_t code);
/// When the last file operation failed (CheckIO), TableFatal(text).
void CheckIOOrTableFatal(const std::string& text);

}  // namespace neb
