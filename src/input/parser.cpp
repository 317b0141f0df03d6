// The header parser and the "creating message table" phase. Header fields
// come from fixed columns of the Date, From and Subj lines; a body is kept
// only as its count of non-blank characters and its byte range.
#include "input/parser.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "driver/console.h"
#include "driver/fatal.h"
#include "store/dumps.h"
#include "store/table.h"
#include "util/text.h"

namespace neb {

const std::string kTitle = "NEB" "\xFF" "1.0 - Tamsa Mail Organizer";
const std::string kAuthorName = "Rusk" "\xFF" "Malby";

namespace {

constexpr size_t kLineColumns = 80;      // the parser looks no further
constexpr size_t kDateLineColumns = 26;  // the last column a Date line is read at
constexpr std::string_view kDateStart = "Date:  ";
constexpr char kSomMarker[] = {' ', '\xCC', 'S', 'O', 'M', '\xB9', '|'};
constexpr std::string_view kSom(kSomMarker, sizeof kSomMarker);
constexpr uint8_t kEscKey = 27;
constexpr char kListHeading[] =
    "Rec.# Subject                   Date      Time             Size   From";
constexpr char kListRule[] =
    "----- ------------------------- --------- --------------- ----- - "
    "-------------------------";

// The next line's first 80 bytes, valid until the reader's next call.
std::string_view NextLine(MessageReader& r) {
  const std::string_view text = ReaderReadLine(r);
  return text.substr(0, std::min(text.size(), kLineColumns));
}

bool EndsMessage(std::string_view text) {
  return text.starts_with(kDateStart) || text.starts_with(kSom);
}

// Every line of every body is counted, so blanks are counted 16 or 8
// bytes at a time.
uint16_t NonBlankCount(std::string_view text) {
  size_t blanks = 0;
  size_t k = 0;
#if defined(__SSE2__)
  // Each byte lane counts the blanks it sees, at most 255 before the lanes
  // are summed.
  const __m128i kBlankLanes = _mm_set1_epi8(' ');
  while (k + 16 <= text.size()) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 255 && k + 16 <= text.size(); ++round, k += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + k));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, kBlankLanes));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    blanks += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
              static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  constexpr uint64_t kBlanks = 0x2020202020202020ull;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  for (; k + 8 <= text.size(); k += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + k, sizeof word);
    // The top bit of each blank's byte, exactly: no carry crosses bytes.
    const uint64_t x = word ^ kBlanks;
    const uint64_t marks = ~(((x & kLow7) + kLow7) | x | kLow7) >> 7;  // 1 per blank byte
    blanks += static_cast<size_t>((marks * 0x0101010101010101ull) >> 56);  // their sum
  }
  for (; k < text.size(); ++k) blanks += text[k] == ' ' ? 1 : 0;
  return static_cast<uint16_t>(text.size() - blanks);
}

// What the body count needs of one line.
struct BodyLine {
  int32_t offset = 0;
  bool ends_message = false;
  bool lone_blank = false;  // exactly one blank
  uint16_t non_blank = 0;
};

BodyLine ReadBodyLine(MessageReader& r) {
  BodyLine line;
  line.offset = ReaderPosition(r);
  const std::string_view text = NextLine(r);
  line.ends_message = EndsMessage(text);
  line.lone_blank = text == " ";
  line.non_blank = NonBlankCount(text);
  return line;
}

// Columns from..to (1-based) of text; columns past its end are dropped.
std::string_view Columns(std::string_view text, size_t from, size_t to) {
  if (from > text.size() || to < from) return {};
  return text.substr(from - 1, std::min(to, text.size()) - from + 1);
}

std::string_view ColumnsFrom(std::string_view text, size_t from) {
  return Columns(text, from, text.size());
}

bool ColumnIs(std::string_view text, size_t column, char ch) {
  return column >= 1 && column <= text.size() && text[column - 1] == ch;
}

// A short Date line reads as if blanks filled it up to its last column, so
// the date and time fields always get their full lengths.
void ParseDateLine(std::string_view line, HeaderRecord& rec) {
  char bytes[kLineColumns];
  const size_t size = std::max(line.size(), kDateLineColumns);
  std::memcpy(bytes, line.data(), line.size());
  std::memset(bytes + line.size(), ' ', size - line.size());
  const std::string_view padded(bytes, size);
  SetFieldText(rec.Date, Columns(padded, 8, 16));
  if (ColumnIs(padded, 23, ' ')) {
    char time[8];
    std::memcpy(time, padded.data() + 17, 5);  // columns 18 to 22
    std::memcpy(time + 5, ":00", 3);
    SetFieldText(rec.Time, std::string_view(time, sizeof time));
    SetFieldText(rec.TimeSuffix, Columns(padded, 24, 26));
  } else {
    SetFieldText(rec.Time, Columns(padded, 18, 25));
    SetFieldText(rec.TimeSuffix, "---");
  }
}

void ParseFromLine(std::string_view line, HeaderRecord& rec) {
  rec.Marked = ColumnIs(line, 6, '!') && ColumnIs(line, 7, '\x60') ? 1 : 0;
  const size_t b = static_cast<size_t>(LastPos(line, ' '));
  if (b < 8) {
    SetFieldText(rec.FromName, ColumnsFrom(line, 8));
    SetFieldText(rec.FromId, "000000,0000");
    return;
  }
  SetFieldText(rec.FromName, Columns(line, 8, b - 1));
  size_t i = b + 1;
  if (ColumnIs(line, i, '[')) ++i;
  std::string_view id = ColumnsFrom(line, i);
  if (id.ends_with(']')) id.remove_suffix(1);
  SetFieldText(rec.FromId, id);
}

void ParseSubjLine(std::string_view line, HeaderRecord& rec) {
  const size_t colon = line.find(':');
  size_t i = colon == std::string_view::npos ? 1 : colon + 2;  // the column behind it
  while (ColumnIs(line, i, ' ')) ++i;
  SetFieldText(rec.Subject, ColumnsFrom(line, i));
}

// What the end-of-file repair leaves of a Ctrl-Z: one blank, no line end.
bool IsEofBlank(const BodyLine& line, int32_t file_end) {
  return line.lone_blank && line.offset + 1 == file_end;
}

// Counts the body and returns the offset where the message ends; leaves the
// reader on the first byte of the ending line, or at the end of the file.
int32_t ParseBody(MessageReader& r, HeaderRecord& rec) {
  int32_t stop = ReaderPosition(r);
  uint16_t text_size = 0;
  BodyLine last;
  bool any_line = false;
  while (!ReaderAtEnd(r)) {
    last = ReadBodyLine(r);
    any_line = true;
    if (last.ends_message) {
      SetTextSize(rec, text_size);
      ReaderGoTo(r, last.offset);
      return last.offset;
    }
    text_size = static_cast<uint16_t>(text_size + last.non_blank);
  }
  SetTextSize(rec, text_size);
  // The file ended inside the body: every real line belongs to the message,
  // the repaired Ctrl-Z does not.
  if (any_line) stop = IsEofBlank(last, ReaderPosition(r)) ? last.offset : ReaderPosition(r);
  return stop;
}

}  // namespace

void ParseMessage(MessageReader& reader, HeaderRecord& rec) {
  ClearRecord(rec);
  int32_t date_offset = 0;
  std::string_view date;
  while (!ReaderAtEnd(reader)) {
    date_offset = ReaderPosition(reader);
    date = NextLine(reader);
    if (date.starts_with(kDateStart)) break;
  }
  // No Date line left, or the Date line is the file's last line.
  if (ReaderAtEnd(reader)) return;
  SetStart(rec, date_offset);
  // Each line is parsed before the next is read, while its view holds.
  ParseDateLine(date, rec);
  ParseFromLine(NextLine(reader), rec);
  ParseSubjLine(NextLine(reader), rec);
  SetLength(rec, ParseBody(reader, rec) - date_offset);
}

bool IsSignatureMessage(const HeaderRecord& rec) {
  return FieldView(rec.Subject) == kTitle && FieldView(rec.FromName) == kAuthorName;
}

void BuildHeaderTable(MessageReader& reader, HeaderTable& table, HeaderRecord& rec,
                      const FileSpec& input, bool debug) {
  Say("");
  WriteLine("creating message table");
  ProgressStart(static_cast<int32_t>(std::clamp<int64_t>(input.Size, 1, INT32_MAX)));
  do {
    ParseMessage(reader, rec);
    if (rec.Date[0] != 0 && !IsSignatureMessage(rec)) TableAppend(table, RecordBytes(rec));
    ProgressStep(GetLength(rec));
    if (KeyWaiting()) {
      WaitKey();
      if (LastKey == kEscKey) Fatal(";escaped while reading messages", 1);
    }
  } while (!ReaderAtEnd(reader));
  if (TableIsDirty(table)) TableFlush(table);
  ProgressDone();
  if (debug)
    TableWriteList(table, [&] { return HeaderListLine(TableRecNo(table), rec); }, kListHeading,
                   kListRule, ".dbg");
}

}  // namespace neb
