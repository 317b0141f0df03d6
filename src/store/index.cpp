// The message index: one entry of key plus little-endian record number per
// table record, sorted by the system's own quicksort (whose order of equal
// keys decides which duplicate survives) and walked in key order.
#include "store/index.h"
#include "store/index_internal.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "report/fatal.h"
#include "platform/error_codes.h"
#include "platform/files.h"
#include "store/index_sort.h"
#include "util/text.h"

namespace neb {

struct MessageIndex {
  HeaderTable* Table = nullptr;  // not owned
  KeyIntoFunction Key;
  std::string KeyRoom;           // the key function's string, reused
  platform::Block<uint8_t> Entries;
  size_t AreaBytes = 0;
  size_t KeyLength = 0;          // length of the longest key
  size_t EntrySize = 0;          // KeyLength + 4
  size_t Position = 0;
  size_t Capacity = 0;
  // The keys met while sizing the entries, kept for IndexBuild so no key is
  // made twice: one run of bytes, and where each record's key ends in it.
  std::string KeptKeys;
  std::vector<size_t> KeptKeyEnds;
  // With a record key writer: IndexCreate lays the entries out already,
  // and IndexBuild keeps them (Built) unless the table moved since.
  RecordKeyWriter Writer = nullptr;
  void* WriterContext = nullptr;
  bool Built = false;
  // The sort's working memory, brought in by the threads that make the
  // keys: fresh memory costs most on its first touch, and they share it.
  platform::Block<uint8_t> SortScratch;
  platform::Pool* Threads = nullptr;  // the run's, not owned
  // Once the keys are let go (IndexDropKeys): each entry's record number
  // and whether it was blanked, in the order the entries stood.
  bool KeysDropped = false;
  platform::Block<uint32_t> RecNos;
  platform::Block<uint8_t> Blanked;
  // From a sort of all entries, until they move: 1 where entry k's key
  // equals entry k + 1's, 0 where not, kAskTheKeys where a key changed
  // since. Empty when there are none.
  platform::Block<uint8_t> EqualNext;
};

namespace {

/// The entries as the sort sees them.
EntryArea Area(MessageIndex& x) {
  return {x.Entries, x.Capacity, x.EntrySize, x.KeyLength, &x.SortScratch, &x.EqualNext};
}

/// An EqualNext mark that knows nothing: the keys themselves tell.
constexpr uint8_t kAskTheKeys = 2;

/// True when the marks of equal neighbours stand for the entries.
bool HasMarks(const MessageIndex& x) { return x.Capacity > 0 && x.EqualNext.size() == x.Capacity; }

uint8_t* EntryAt(MessageIndex& x, size_t k) { return x.Entries.data() + k * x.EntrySize; }

const uint8_t* EntryAt(const MessageIndex& x, size_t k) {
  return x.Entries.data() + k * x.EntrySize;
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

/// The key of `record`, in x.KeyRoom.
const std::string& KeyOf(MessageIndex& x, const uint8_t* record) {
  x.Key(record, x.KeyRoom);
  return x.KeyRoom;
}

/// The entry of `record`, the table's current one.
void IndexAddEntry(MessageIndex& x, const uint8_t* record) {
  if (x.Position >= x.Capacity) return;  // the table grew after IndexCreate
  const std::string& key = KeyOf(x, record);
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

/// Walks the table once through `record`, keeping every record's key;
/// returns the length of the longest. An empty table still asks for one
/// key (of the record as the first fetch leaves it), which alone sets the
/// length.
size_t KeepAllKeys(MessageIndex& x, uint8_t* record) {
  HeaderTable& table = *x.Table;
  TableFirst(table, record);
  if (TableEof(table)) return KeyOf(x, record).size();
  size_t longest = 0;
  while (!TableEof(table)) {
    const std::string& key = KeyOf(x, record);
    longest = std::max(longest, key.size());
    KeepKey(x, key);
    TableNext(table, record);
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
void AddKeptEntries(MessageIndex& x, uint8_t* record) {
  size_t start = 0;
  for (size_t k = 0; k < x.Capacity; ++k) {
    size_t end = x.KeptKeyEnds[k];
    PutEntry(x, k, x.KeptKeys.data() + start, end - start, static_cast<uint32_t>(k));
    start = end;
  }
  x.Position = x.Capacity;
  // A walk ends by stepping off the last record, which zeroes it.
  TableClearRecord(*x.Table, record);
}

void DropKeptKeys(MessageIndex& x) {
  std::string().swap(x.KeptKeys);
  std::vector<size_t>().swap(x.KeptKeyEnds);
  x.Built = false;
}

/// Gives the entry area room for `count` entries of keys of `key_length`
/// bytes; `clear` zeroes it, else the caller fills every entry.
void LayOutEntries(MessageIndex& x, size_t key_length, bool clear) {
  x.KeyLength = key_length;
  x.EntrySize = key_length + 4;
  x.AreaBytes = x.Capacity * x.EntrySize;
  x.Entries = platform::Block<uint8_t>(x.AreaBytes);
  x.EqualNext = platform::Block<uint8_t>();
  if (clear && x.AreaBytes > 0) std::memset(x.Entries.data(), 0, x.AreaBytes);
}

// ---- keys written straight from the records --------------------------
//
// The longest key sets the entry size, and it is known only once every key
// is made. So the entries are laid out for the length of record 0's key,
// which the keys share as a rule, and filled as the keys are made; only
// when a longer key turns up are they laid out again for it and filled
// anew. Where every record is in memory and the table has nothing
// unwritten (so that a walk would change no file), the keys are made on
// several threads from the records where they lie; else by a walk.

/// The key of `record`, number recno, into `key`; returns its length.
size_t MakeKey(const MessageIndex& x, const uint8_t* record, int32_t recno, uint8_t (&key)[kRecordKeyRoom]) {
  const size_t length = x.Writer(record, recno, key, x.WriterContext);
  assert(length <= kRecordKeyRoom);
  return std::min(length, kRecordKeyRoom);
}

/// Makes record recno's key and puts its entry; returns the key's length.
/// The key is made in a buffer whose bytes past it are zeroed and that
/// holds the record number after KeyLength, so that the entry is one copy,
/// in stores of fixed size where it is of the usual size.
size_t PutRecordEntry(MessageIndex& x, const uint8_t* record, int32_t recno) {
  uint8_t key[2 * kRecordKeyRoom];
  const size_t length = x.Writer(record, recno, key, x.WriterContext);
  assert(length <= kRecordKeyRoom);
  const size_t kept = std::min(length, kRecordKeyRoom);
  std::memset(key + kept, 0, kRecordKeyRoom);  // a writer may store past its key
  assert(x.KeyLength <= kRecordKeyRoom && x.EntrySize == x.KeyLength + 4);
  const auto number = static_cast<uint32_t>(recno);
  for (int b = 0; b < 4; ++b) key[x.KeyLength + b] = static_cast<uint8_t>(number >> (8 * b));
  assert(static_cast<size_t>(recno) < x.Capacity);
  uint8_t* entry = EntryAt(x, static_cast<size_t>(recno));
  const size_t size = x.EntrySize;
  if (size >= 32 && size <= 64) {
    std::memcpy(entry, key, 32);
    std::memcpy(entry + size - 32, key + size - 32, 32);
  } else {
    std::memcpy(entry, key, size);
  }
  return kept;
}

constexpr size_t kPageBytes = 4096;

/// Every entry from the records in memory, on several threads, which bring
/// in the sort's memory as well; returns the longest key, or nothing when a
/// record is not in memory.
std::optional<size_t> PutEntriesFromMemory(platform::Pool& pool, MessageIndex& x) {
  const HeaderTable& table = *x.Table;
  const size_t n = x.Capacity;
  const unsigned tasks = SharesFor(pool, n);
  std::vector<size_t> longest(tasks, 0);
  std::atomic<bool> missing{false};
  pool.Run(tasks, [&](unsigned t) {
    size_t most = 0;  // kept here: the tasks' slots share cache lines
    for (size_t k = platform::TaskStart(n, tasks, t), end = platform::TaskStart(n, tasks, t + 1); k < end; ++k) {
      const auto recno = static_cast<int32_t>(k);
      const uint8_t* record = TableRecordInMemory(table, recno);
      if (!record) {
        missing.store(true);
        return;
      }
      most = std::max(most, PutRecordEntry(x, record, recno));
    }
    longest[t] = most;
    // This task's share of the sort's memory: one byte a page brings it in.
    uint8_t* scratch = x.SortScratch.data();
    const size_t bytes = x.SortScratch.size();
    for (size_t b = platform::TaskStart(bytes, tasks, t), end = platform::TaskStart(bytes, tasks, t + 1); b < end;
         b += kPageBytes)
      scratch[b] = 0;
  });
  if (missing.load()) return std::nullopt;
  return *std::max_element(longest.begin(), longest.end());
}

/// The entries by a walk of the table through `record`, as far as the
/// index reaches; returns the longest key, and in `walked` the entries put.
/// Leaves the table past its last record and `record` zeroed.
size_t PutEntriesByWalk(MessageIndex& x, uint8_t* record, size_t& walked) {
  HeaderTable& table = *x.Table;
  size_t longest = 0;
  walked = 0;
  for (TableFirst(table, record); !TableEof(table); TableNext(table, record)) {
    if (walked >= x.Capacity) continue;  // the table grew after IndexCreate
    longest = std::max(longest, PutRecordEntry(x, record, TableRecNo(table)));
    ++walked;
  }
  return longest;
}

/// IndexCreate's work with a record key writer: the entries laid out for
/// the longest key, and filled where that takes no second walk.
/// The entries from the records in memory, laid out for the longest key;
/// false, with the table where it was, when they cannot be made so.
bool CreateFromMemory(MessageIndex& x, uint8_t* record) {
  HeaderTable& table = *x.Table;
  const uint8_t* first = TableIsDirty(table) ? nullptr : TableRecordInMemory(table, 0);
  if (!first) return false;
  platform::Pool& pool = *x.Threads;
  uint8_t key[kRecordKeyRoom];
  LayOutEntries(x, MakeKey(x, first, 0, key), false);
  x.SortScratch = platform::Block<uint8_t>(SortScratchBytes(x.Capacity, x.EntrySize));
  std::optional<size_t> longest = PutEntriesFromMemory(pool, x);
  if (longest && *longest > x.KeyLength) {
    LayOutEntries(x, *longest, false);
    x.SortScratch = platform::Block<uint8_t>(SortScratchBytes(x.Capacity, x.EntrySize));
    longest = PutEntriesFromMemory(pool, x);
  }
  if (!longest) {
    x.SortScratch = platform::Block<uint8_t>();
    return false;
  }
  // Where the walk would have left the table: past its last record.
  TableGoTo(table, static_cast<int32_t>(x.Capacity - 1), record);
  TableNext(table, record);
  return true;
}

void CreateFromRecords(MessageIndex& x, uint8_t* record) {
  HeaderTable& table = *x.Table;
  uint8_t key[kRecordKeyRoom];
  if (x.Capacity == 0) {
    // An empty table still asks for one key, of the record as the first
    // fetch leaves it, which alone sets the length.
    TableFirst(table, record);
    LayOutEntries(x, MakeKey(x, record, TableRecNo(table), key), true);
    return;
  }
  if (CreateFromMemory(x, record)) {
    x.Built = true;
    return;
  }
  // The walk: record 0's key first sets the layout.
  TableFirst(table, record);
  LayOutEntries(x, MakeKey(x, record, 0, key), false);
  size_t walked = 0;
  const size_t longest = PutEntriesByWalk(x, record, walked);
  if (longest > x.KeyLength || walked < x.Capacity) {
    LayOutEntries(x, longest, true);  // IndexBuild walks again
    return;
  }
  x.Built = true;
}

/// True when the entries are those of the table's records, and the table
/// still stands past its last record as IndexCreate left it.
bool EntriesFit(const MessageIndex& x) {
  const HeaderTable& table = *x.Table;
  return x.Built && x.Position == 0 && static_cast<size_t>(TableCount(table)) == x.Capacity &&
         TableEof(table);
}

/// IndexBuild with a record key writer.
void BuildFromRecords(MessageIndex& x, uint8_t* record) {
  if (EntriesFit(x)) {
    x.Position = x.Capacity;
    // A walk ends by stepping off the last record, which zeroes it.
    TableClearRecord(*x.Table, record);
    return;
  }
  size_t walked = 0;
  PutEntriesByWalk(x, record, walked);
  x.Position = walked;
}

/// Ends the run with ";RMINDEX: " + text + ";# $" (exit code 1).
[[noreturn]] void IndexFatal(const std::string& text) { Fatal(";RMINDEX: " + text + ";# $", 1); }

/// IndexFatal(text) for a failure that left no I/O result to check: `code`
/// is the error shown.
[[noreturn]] void IndexFatal(const std::string& text, int16_t code) {
  FatalWithError(code, ";RMINDEX: " + text + ";# $", 1);
}

/// When the last file operation failed (CheckIO), IndexFatal(text).
void CheckIOOrIndexFatal(const std::string& text) {
  if (CheckIO()) IndexFatal(text);
}

}  // namespace

void IndexCreate(MessageIndex*& index, HeaderTable& table, uint8_t* record, KeyFunction key) {
  IndexCreate(index, table, record,
              [key = std::move(key)](const uint8_t* of, std::string& into) { into = key(of); });
}

void IndexCreate(MessageIndex*& index, HeaderTable& table, uint8_t* record, KeyIntoFunction key) {
  index = new MessageIndex;
  MessageIndex& x = *index;
  x.Table = &table;
  x.Threads = &TablePool(table);
  x.Key = std::move(key);
  x.Capacity = static_cast<size_t>(std::max<int32_t>(TableCount(table), 0));
  // The longest key of all records sets the entry size, so no key is cut.
  LayOutEntries(x, KeepAllKeys(x, record), true);
  x.Position = 0;
}

void IndexCreate(MessageIndex*& index, HeaderTable& table, uint8_t* record, RecordKeyWriter key,
                 void* context) {
  index = new MessageIndex;
  MessageIndex& x = *index;
  x.Table = &table;
  x.Threads = &TablePool(table);
  x.Writer = key;
  x.WriterContext = context;
  x.Capacity = static_cast<size_t>(std::max<int32_t>(TableCount(table), 0));
  CreateFromRecords(x, record);
  x.Position = 0;
}

MessageIndex* IndexFromEntries(std::vector<uint8_t> entries, size_t key_length,
                               platform::Pool& pool) {
  auto* x = new MessageIndex;
  x->Threads = &pool;
  x->Capacity = entries.size() / (key_length + 4);
  LayOutEntries(*x, key_length, false);
  if (x->AreaBytes > 0) std::memcpy(x->Entries.data(), entries.data(), x->AreaBytes);
  return x;
}

MessageIndex* IndexCopy(const MessageIndex& x) { return new MessageIndex(x); }

platform::Pool& IndexPool(const MessageIndex& x) { return *x.Threads; }

void IndexBuild(MessageIndex& x, uint8_t* record) {
  x.EqualNext = platform::Block<uint8_t>();  // the entries are made anew
  if (x.Writer) {
    BuildFromRecords(x, record);
  } else if (KeptKeysFit(x)) {
    AddKeptEntries(x, record);
  } else {
    TableFirst(*x.Table, record);
    while (!TableEof(*x.Table)) {
      IndexAddEntry(x, record);
      TableNext(*x.Table, record);
    }
  }
  DropKeptKeys(x);
}

void IndexSort(MessageIndex& x) {
  assert(!x.KeysDropped);
  const auto n = static_cast<int64_t>(x.Capacity);
  x.EqualNext = platform::Block<uint8_t>();
  SortEntryArea(*x.Threads, Area(x), 0, n - 1, ScanBudget(n), true);
}

void IndexQuickSortWithBudget(MessageIndex& x, int64_t lo, int64_t hi, int64_t budget) {
  x.EqualNext = platform::Block<uint8_t>();
  SortEntryArea(*x.Threads, Area(x), lo, hi, budget, false);
}

void IndexMoveBlanksToTheirPlace(MessageIndex& x) {
  assert(!x.KeysDropped);
  x.EqualNext = platform::Block<uint8_t>();  // the entries move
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

void IndexFirst(MessageIndex& x, uint8_t* record) {
  if (x.Capacity == 0) {
    IndexGoPastEnd(x, record);
    return;
  }
  x.Position = 0;
  TableGoTo(*x.Table, IndexRecNoAt(x, 0), record);
}

constexpr size_t kPrefetchAhead = 6;  // entries

void IndexNext(MessageIndex& x, uint8_t* record) {
  if (x.Position + 1 < x.Capacity) {
    x.Position += 1;
    TableGoTo(*x.Table, IndexRecNoAt(x, x.Position), record);
    // Key order jumps about the table: start loading a later record now.
    if (x.Position + kPrefetchAhead < x.Capacity)
      TablePrefetch(*x.Table, IndexRecNoAt(x, x.Position + kPrefetchAhead));
    return;
  }
  IndexGoPastEnd(x, record);
}

void IndexGoPastEnd(MessageIndex& x, uint8_t* record) {
  x.Position = x.Capacity;
  TableGoEnd(*x.Table, record);
  TableNext(*x.Table, record);
}

bool IndexKeysEqual(const MessageIndex& x, size_t a, size_t b) {
  assert(!x.KeysDropped);
  if (a >= x.Capacity || b >= x.Capacity || x.KeysDropped) return false;
  // The sort found out already about neighbours.
  if (b == a + 1 && HasMarks(x) && x.EqualNext[a] != kAskTheKeys) return x.EqualNext[a] != 0;
  return std::memcmp(EntryAt(x, a), EntryAt(x, b), x.KeyLength) == 0;
}

void IndexBlankAt(MessageIndex& x, size_t k) {
  if (k >= x.Capacity) return;
  if (x.KeysDropped) {
    x.Blanked[k] = 1;
    return;
  }
  std::memset(EntryAt(x, k), ' ', x.KeyLength);
  if (!HasMarks(x)) return;
  x.EqualNext[k] = kAskTheKeys;
  if (k > 0) x.EqualNext[k - 1] = kAskTheKeys;
}

bool IndexEof(const MessageIndex& x) { return x.Position >= x.Capacity; }

size_t IndexCount(const MessageIndex& x) { return x.Capacity; }

bool IndexIsBlank(const MessageIndex& x) { return IndexIsBlankAt(x, x.Position); }

bool IndexIsBlankAt(const MessageIndex& x, size_t k) {
  if (k >= x.Capacity) return false;
  if (x.KeysDropped) return x.Blanked[k] != 0;
  const uint8_t* key = EntryAt(x, k);
  return std::all_of(key, key + x.KeyLength, [](uint8_t c) { return c == ' '; });
}

size_t IndexPosition(const MessageIndex& x) { return x.Position; }

void IndexMoveTo(MessageIndex& x, size_t k) { x.Position = k; }

HeaderTable& IndexTable(const MessageIndex& x) { return *x.Table; }

size_t IndexKeyLength(const MessageIndex& x) { return x.KeyLength; }

std::span<const uint8_t> IndexEntries(const MessageIndex& x) {
  return {x.Entries.data(), x.AreaBytes};
}

bool IndexHoldsKeys(const MessageIndex& x) {
  return !x.KeptKeys.empty() || !x.KeptKeyEnds.empty() || x.Built;
}

int32_t IndexRecNoAt(const MessageIndex& x, size_t k) {
  assert(k < x.Capacity);
  if (x.KeysDropped) return static_cast<int32_t>(x.RecNos[k]);
  const uint8_t* p = EntryAt(x, k) + x.KeyLength;
  uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v |= static_cast<uint32_t>(p[b]) << (8 * b);
  return static_cast<int32_t>(v);
}

void IndexWriteFile(MessageIndex& x, const std::string& ext) {
  assert(!x.KeysDropped);
  FileSpec spec = TableSpec(*x.Table);
  spec.Ext = LeftText(ext, 4);
  std::string name = FileSpecName(spec);
  platform::File f;
  platform::Create(f, name, TableFiles(*x.Table).modes);
  CheckIOOrIndexFatal("problem opening " + FatalName(name));
  int64_t want = static_cast<int64_t>(x.AreaBytes);
  int64_t done = 0;
  platform::BlockWrite(f, x.Entries.data(), want, &done);
  RuntimeCheckIO();
  if (done < want) IndexFatal("disk full when writing " + FatalName(name), kDeviceWriteFault);
  platform::Close(f);
  CheckIOOrIndexFatal("problem closing " + FatalName(name));
}

void IndexDropKeys(MessageIndex& x) {
  if (x.KeysDropped) return;
  const size_t n = x.Capacity;
  platform::Block<uint32_t> recnos(n);
  platform::Block<uint8_t> blanked(n);
  const unsigned tasks = SharesFor(*x.Threads, n);
  x.Threads->Run(tasks, [&](unsigned t) {
    for (size_t k = platform::TaskStart(n, tasks, t), end = platform::TaskStart(n, tasks, t + 1);
         k < end; ++k) {
      recnos[k] = static_cast<uint32_t>(IndexRecNoAt(x, k));
      blanked[k] = IndexIsBlankAt(x, k) ? 1 : 0;
    }
  });
  x.RecNos.swap(recnos);
  x.Blanked.swap(blanked);
  x.KeysDropped = true;
  // The keys' room goes back now, before the phases that follow grow.
  x.Entries = platform::Block<uint8_t>();
  x.SortScratch = platform::Block<uint8_t>();
  x.EqualNext = platform::Block<uint8_t>();
  x.AreaBytes = 0;
  DropKeptKeys(x);
}

void IndexFree(MessageIndex*& index) {
  delete index;
  index = nullptr;
}

}  // namespace neb
