// The message index: in-memory entries of key plus record number over the
// header table, sorted by the system's quicksort and walked in key order,
// each step loading its record into the table's record buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "store/table.h"

namespace neb {

using KeyFunction = std::function<std::string()>;
/// Replaces `key` with the key of the record in the table's record buffer;
/// one string serves every record, so no key costs an allocation.
using KeyIntoFunction = std::function<void(std::string& key)>;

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
/// A copy of the index, over the same table.
MessageIndex* IndexCopy(const MessageIndex& x);

/// Creates an index sized for the table's records; it works on the
/// table's pool of threads.
void IndexCreate(MessageIndex*& index, HeaderTable& table, KeyFunction key);
/// The pool the index works on.
platform::Pool& IndexPool(const MessageIndex& x);
/// The same, with a key function that writes into a string it is given.
void IndexCreate(MessageIndex*& index, HeaderTable& table, KeyIntoFunction key);
/// The same, with keys that `key` writes straight from each record's bytes
/// (where the records are in memory, on several threads at once); the
/// entries are laid out here already, and IndexBuild keeps them unless the
/// table moved in between.
void IndexCreate(MessageIndex*& index, HeaderTable& table, RecordKeyWriter key, void* context);
/// One entry per table record, in record order; leaves the table past its
/// last record with a zeroed record buffer.
void IndexBuild(MessageIndex& x);
/// Sorts all entries by key.
void IndexSort(MessageIndex& x);
/// The sort over entries lo..hi (exposed for tests).
void IndexQuickSort(MessageIndex& x, int64_t lo, int64_t hi);
/// The same sort, switching to its tree search after `budget` plain scan
/// steps (at once when budget <= 0); the result never depends on budget.
void IndexQuickSortWithBudget(MessageIndex& x, int64_t lo, int64_t hi, int64_t budget);
/// After blanking, on entries sorted and whose kept keys all differ: puts
/// every entry where IndexSort would, in O(n), except that the blanked
/// entries keep their own order among themselves.
void IndexMoveBlanksToTheirPlace(MessageIndex& x);
void IndexFirst(MessageIndex& x);
void IndexNext(MessageIndex& x);
bool IndexEof(const MessageIndex& x);
/// Steps past the last entry, as a walk ends: the table's record buffer is
/// left all zero.
void IndexGoPastEnd(MessageIndex& x);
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
/// Length of the longest key, which every entry's key is padded to.
size_t IndexKeyLength(const MessageIndex& x);
/// The entry area, as IndexWriteFile writes it: the tests' and benchmarks'
/// view; the run walks the entries through the functions above.
std::span<const uint8_t> IndexEntries(const MessageIndex& x);
/// True while the keys or entries made in IndexCreate are still held for
/// IndexBuild.
bool IndexHoldsKeys(const MessageIndex& x);
/// Writes the entry area to the table file's name with extension ext.
void IndexWriteFile(MessageIndex& x, const std::string& ext);
void IndexFree(MessageIndex*& index);
/// Ends the run with ";RMINDEX: " + text + ";# $" (exit code 1).
[[noreturn]] void IndexFatal(const std::string& text);
/// When the last file operation failed (CheckIO), IndexFatal(text).
void CheckIOOrIndexFatal(const std::string& text);

}  // namespace neb
