// The message index: in-memory entries of key plus record number over the
// header table, sorted by the system's quicksort and walked in key order,
// each step loading its record into the record its caller names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "store/table.h"

namespace neb {

/// Bytes a RecordKeyWriter may write for one key.
inline constexpr size_t kRecordKeyRoom = 64;
/// Writes into `out` (kRecordKeyRoom bytes) the key of the record whose
/// bytes are `record`, record number `recno`, and returns the key's length.
/// It runs on several threads at once, each on records of its own, so it
/// may change nothing but what belongs to recno in `context`.
using RecordKeyWriter = size_t (*)(const uint8_t* record, int32_t recno, uint8_t* out,
                                   void* context);

struct MessageIndex;  // opaque: entries of key plus record number

/// An index over no table, whose entries are `entries`: keys of
/// `key_length` bytes, each followed by its record number, little-endian.
/// The sort tests and benchmarks build their indexes so; it cannot walk.
/// Its sort works on `pool`'s threads.
MessageIndex* IndexFromEntries(std::vector<uint8_t> entries, size_t key_length,
                               platform::Pool& pool);

// Every call that walks or moves the table fetches into `record`, the
// caller's, of the table's record size.
/// Creates an index sized for the table's records, with keys that `key`
/// writes straight from each record's bytes (where the records are in
/// memory, on several threads at once); the entries are laid out here
/// already, and IndexBuild keeps them unless the table moved in between.
/// It works on the table's pool of threads.
void IndexCreate(MessageIndex*& index, HeaderTable& table, uint8_t* record, RecordKeyWriter key,
                 void* context);
/// The pool the index works on.
platform::Pool& IndexPool(const MessageIndex& x);
/// One entry per table record, in record order; leaves the table past its
/// last record and `record` zeroed.
void IndexBuild(MessageIndex& x, uint8_t* record);
/// Sorts all entries by key.
void IndexSort(MessageIndex& x);
/// After blanking, on entries sorted and whose kept keys all differ: puts
/// every entry where IndexSort would, in O(n), except that the blanked
/// entries keep their own order among themselves.
void IndexMoveBlanksToTheirPlace(MessageIndex& x);
/// The walk in key order: each step loads its entry's record into `record`.
void IndexFirst(MessageIndex& x, uint8_t* record);
void IndexNext(MessageIndex& x, uint8_t* record);
bool IndexEof(const MessageIndex& x);
/// Steps past the last entry, as a walk ends: `record` is left all zero.
void IndexGoPastEnd(MessageIndex& x, uint8_t* record);
/// True when entries a and b hold the same key bytes.
bool IndexKeysEqual(const MessageIndex& x, size_t a, size_t b);
/// Overwrites the key of entry k with blanks.
void IndexBlankAt(MessageIndex& x, size_t k);
size_t IndexCount(const MessageIndex& x);
/// True when the key of entry Position is all blanks.
bool IndexIsBlank(const MessageIndex& x);
/// True when the key of entry k is all blanks (false past the last entry).
bool IndexIsBlankAt(const MessageIndex& x, size_t k);
/// Record number of entry k.
int32_t IndexRecNoAt(const MessageIndex& x, size_t k);
/// The entry the walk stands on (IndexCount past the end).
size_t IndexPosition(const MessageIndex& x);
/// Makes entry k the walk's, without loading its record.
void IndexMoveTo(MessageIndex& x, size_t k);
/// The table the index was built over.
HeaderTable& IndexTable(const MessageIndex& x);
/// The entry area, as IndexWriteFile writes it (empty once the keys are
/// dropped): the tests' and benchmarks' view; the run walks the entries
/// through the functions above.
std::span<const uint8_t> IndexEntries(const MessageIndex& x);
/// Writes the entry area to the table file's name with extension ext.
void IndexWriteFile(MessageIndex& x, const std::string& ext);
/// Lets the keys go once the last sort and the last index file are done,
/// keeping each entry's record number and whether it is blanked: all the
/// walks after the duplicate pass read. The entries keep their order and
/// may still be blanked; what compares, sorts or writes keys, and
/// IndexEntries, may no longer be called.
void IndexDropKeys(MessageIndex& x);
void IndexFree(MessageIndex*& index);

}  // namespace neb
