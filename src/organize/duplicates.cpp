// Duplicate removal: sort by the message key, then blank every entry whose
// key equals the next one's, so only the last copy of each run survives.
#include "organize/duplicates.h"
#include "organize/duplicates_internal.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "report/console.h"
#include "store/dumps.h"
#include "util/text.h"

namespace neb {

namespace {

// Where the key's fields lie in a record's bytes.
constexpr size_t kDateAt = offsetof(HeaderRecord, Date);
constexpr size_t kTimeAt = offsetof(HeaderRecord, Time);
constexpr size_t kSubjectAt = offsetof(HeaderRecord, Subject);
constexpr size_t kStartAt = offsetof(HeaderRecord, Start);
constexpr size_t kLengthAt = offsetof(HeaderRecord, Length);
constexpr size_t kTextSizeAt = offsetof(HeaderRecord, TextSize);
constexpr size_t kSubjectWidth = 30;
constexpr size_t kTimeWidth = sizeof(HeaderRecord::Time) - 1;
static_assert(kSubjectAt + 1 + 32 <= sizeof(HeaderRecord), "the subject's 32 bytes lie in the record");

uint32_t LoadLE(const uint8_t* p, size_t bytes) {
  uint32_t v = 0;
  for (size_t b = 0; b < bytes; ++b) v |= static_cast<uint32_t>(p[b]) << (8 * b);
  return v;
}

constexpr uint64_t kBlanks = 0x2020202020202020;
constexpr uint64_t kHighBits = 0x8080808080808080;

/// The eight bytes of `word` with a-z made A-Z and every other byte as it
/// was, all at once: a byte's high bit, after adding to its low seven
/// bits, tells whether it is at least 'a', or above 'z'.
uint64_t UpperBytes(uint64_t word) {
  const uint64_t low = word & ~kHighBits;
  const uint64_t from_a = low + 0x1F1F1F1F1F1F1F1F;   // 0x80 - 'a' in each byte
  const uint64_t past_z = low + 0x0505050505050505;   // 0x80 - 'z' - 1
  const uint64_t lower = from_a & ~past_z & ~word & kHighBits;
  return word ^ (lower >> 2);
}

/// For each length of subject kept (0 to 30), the bytes of each of the
/// four words that hold subject rather than blanks.
struct KeptBytes {
  uint64_t Masks[kSubjectWidth + 1][4];
  constexpr KeptBytes() : Masks() {
    for (size_t cut = 0; cut <= kSubjectWidth; ++cut)
      for (size_t w = 0; w < 4; ++w) {
        const size_t kept = cut > 8 * w ? std::min<size_t>(cut - 8 * w, 8) : 0;
        Masks[cut][w] = kept == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * kept)) - 1;
      }
  }
  constexpr const uint64_t* operator[](size_t cut) const { return Masks[cut]; }
};
constexpr KeptBytes kKeptBytes;

/// The month (1 to 12) of a date's three month letters in any case, or 0
/// where they name none: the dates as messages have them.
int MonthOf(const uint8_t* m) {
  uint64_t word = uint64_t{m[0]} | uint64_t{m[1]} << 8 | uint64_t{m[2]} << 16;
  word = UpperBytes(word);
  constexpr auto name = [](char a, char b, char c) {
    return uint64_t{static_cast<uint8_t>(a)} | uint64_t{static_cast<uint8_t>(b)} << 8 |
           uint64_t{static_cast<uint8_t>(c)} << 16;
  };
  switch (word) {
    case name('J', 'A', 'N'): return 1;
    case name('F', 'E', 'B'): return 2;
    case name('M', 'A', 'R'): return 3;
    case name('A', 'P', 'R'): return 4;
    case name('M', 'A', 'Y'): return 5;
    case name('J', 'U', 'N'): return 6;
    case name('J', 'U', 'L'): return 7;
    case name('A', 'U', 'G'): return 8;
    case name('S', 'E', 'P'): return 9;
    case name('O', 'C', 'T'): return 10;
    case name('N', 'O', 'V'): return 11;
    case name('D', 'E', 'C'): return 12;
    default: return 0;
  }
}

/// Writes the date part of the key (YYMMDD) at out, from the date field
/// at `field`; returns its length. A date of the usual DD-Mon-YY form is
/// written here, any other as the text function writes it.
size_t PutKeyDate(const uint8_t* field, char* out) {
  const uint8_t* d = field + 1;
  const int month = field[0] == 9 ? MonthOf(d + 3) : 0;
  if (month == 0) {
    const size_t n = std::min<size_t>(field[0], sizeof(HeaderRecord::Date) - 1);
    return PutSortableDate(std::string_view(reinterpret_cast<const char*>(d), n), out);
  }
  out[0] = static_cast<char>(d[7]);
  out[1] = static_cast<char>(d[8]);
  out[2] = static_cast<char>('0' + month / 10);
  out[3] = static_cast<char>('0' + month % 10);
  out[4] = static_cast<char>(d[0]);
  out[5] = static_cast<char>(d[1]);
  return 6;
}

/// Writes the body size right-aligned in four columns (wider sizes whole)
/// at out; returns its length.
size_t PutKeySize(uint32_t size, char* out) {
  if (size >= 10000) {
    for (int k = 4; k >= 0; --k, size /= 10) out[k] = static_cast<char>('0' + size % 10);
    return 5;
  }
  out[3] = static_cast<char>('0' + size % 10);
  out[2] = size >= 10 ? static_cast<char>('0' + size / 10 % 10) : ' ';
  out[1] = size >= 100 ? static_cast<char>('0' + size / 100 % 10) : ' ';
  out[0] = size >= 1000 ? static_cast<char>('0' + size / 1000) : ' ';
  return 4;
}

/// Writes MessageKey of the record whose bytes are `record` at out, which
/// has room for kRecordKeyRoom bytes (the key has at most
/// kLongestMessageKey), and returns its length. Its stores are of fixed
/// sizes, so bytes past the key's end may be written too.
size_t PutMessageKey(const uint8_t* record, char* out) {
  // The subject, upper-cased and filled with blanks to 30: 32 bytes at
  // once, which the key's next parts then overwrite.
  const size_t cut = std::min<size_t>(record[kSubjectAt], kSubjectWidth);
  const uint8_t* subject = record + kSubjectAt + 1;
  if constexpr (std::endian::native == std::endian::little) {
    for (size_t w = 0; w < 4; ++w) {
      uint64_t word;
      std::memcpy(&word, subject + 8 * w, sizeof word);
      const uint64_t mask = kKeptBytes[cut][w];
      word = (UpperBytes(word) & mask) | (kBlanks & ~mask);
      std::memcpy(out + 8 * w, &word, sizeof word);
    }
  } else {
    for (size_t k = 0; k < 32; ++k) {
      const uint8_t c = subject[k];
      out[k] = static_cast<char>(k >= cut ? ' ' : c >= 'a' && c <= 'z' ? c - 32 : c);
    }
  }
  char* p = out + kSubjectWidth;
  p += PutKeyDate(record + kDateAt, p);
  std::memcpy(p, record + kTimeAt + 1, kTimeWidth);
  p += std::min<size_t>(record[kTimeAt], kTimeWidth);
  p += PutKeySize(LoadLE(record + kTextSizeAt, 2), p);
  assert(static_cast<size_t>(p - out) <= kLongestMessageKey);
  return static_cast<size_t>(p - out);
}

/// The index's key writer: MessageKey of the record, and where its message
/// lies noted in the spans (the context) for the output writer.
size_t WriteMessageKey(const uint8_t* record, int32_t recno, uint8_t* out, void* context) {
  auto& spans = *static_cast<MessageSpans*>(context);
  const auto at = static_cast<size_t>(recno);
  if (at < spans.size())
    spans[at] = {static_cast<int32_t>(LoadLE(record + kStartAt, 4)),
                 static_cast<int32_t>(LoadLE(record + kLengthAt, 4))};
  return PutMessageKey(record, reinterpret_cast<char*>(out));
}

/// Blanks every entry whose key equals the next one's, under the meter;
/// returns how many.
int32_t BlankDuplicates(Console& console, MessageIndex& index) {
  ProgressStart(console, static_cast<int32_t>(IndexCount(index)));
  int32_t duplicates = 0;
  // Equal keys are equal entries: every key ends in the size's digits, so
  // zero-filling a shorter key never makes it match a longer one. The walk
  // compares entries and loads no record.
  for (size_t k = 1; k < IndexCount(index); ++k) {
    if (IndexKeysEqual(index, k - 1, k)) {
      IndexBlankAt(index, k - 1);
      ++duplicates;
    }
    ProgressStep(console, 1);
  }
  HeaderRecord past_end{};
  IndexGoPastEnd(index, RecordBytes(past_end));
  ProgressDone(console);
  return duplicates;
}

}  // namespace

std::string MessageKey(const HeaderRecord& rec) {
  std::string key(kRecordKeyRoom, '\0');
  key.resize(PutMessageKey(RecordBytes(rec), key.data()));
  return key;
}

MessageSpans BuildMessageIndex(Console& console, MessageIndex*& index, HeaderTable& table,
                               bool debug) {
  Say(console, "");
  WriteLine(console, "creating index");
  // The key writer sees every record, so it notes where each message lies
  // for the output writer as well.
  MessageSpans spans(static_cast<size_t>(std::max(TableCount(table), 0)));
  // The writer reads each record itself; the walks fetch into this one.
  HeaderRecord walked{};
  IndexCreate(index, table, RecordBytes(walked), WriteMessageKey, &spans);
  IndexBuild(*index, RecordBytes(walked));
  IndexSort(*index);
  if (debug) {
    WriteLine(console, "writing index file");
    IndexWriteFile(*index, ".ind");
  }
  return spans;
}

int32_t DeleteDuplicates(Console& console, MessageIndex& index, const FileSpec& input,
                         const FileSpec& work, bool debug) {
  WriteLine(console, "deleting duplicates");
  const int32_t duplicates = BlankDuplicates(console, index);
  if (duplicates == 0) return 0;
  WriteLine(console, "found " + std::to_string(duplicates) + " duplicates");
  if (debug) WriteDuplicateList(console, index, input, work);
  Say(console, "resorting index");
  // Blank keys sort to the front, the kept keys keep their order. Only the
  // index file shows the order among the blanked entries, so outside debug
  // mode one pass that moves them does.
  if (debug)
    IndexSort(index);
  else
    IndexMoveBlanksToTheirPlace(index);
  if (debug) {
    WriteLine(console, "rewriting index file");
    IndexWriteFile(index, ".ind");
  }
  return duplicates;
}

}  // namespace neb
