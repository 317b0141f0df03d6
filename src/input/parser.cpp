// The header parser and the "creating message table" phase. Header fields
// come from fixed columns of the Date, From and Subj lines; a body is kept
// only as its count of non-blank characters and its byte range.
#include "input/parser.h"
#include "input/parser_internal.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <string_view>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "report/console.h"
#include "report/fatal.h"
#include "platform/cores.h"
#include "platform/files.h"
#include "platform/pinned.h"
#include "platform/waits.h"
#include "store/dumps.h"
#include "store/table.h"
#include "util/text.h"

namespace neb {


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

// n bytes, n < 64, as a few copies of fixed sizes that may overlap: the
// fields are short, and a copy of a size known only at run time is a call.
void CopyFew(uint8_t* to, const char* from, size_t n) {
  if (n >= 16) {
    std::memcpy(to, from, 16);
    if (n > 32) {
      std::memcpy(to + 16, from + 16, 16);
      std::memcpy(to + n - 32, from + n - 32, 16);
    }
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = static_cast<uint8_t>(from[0]);
    to[n / 2] = static_cast<uint8_t>(from[n / 2]);
    to[n - 1] = static_cast<uint8_t>(from[n - 1]);
  }
}

// Sets a field of a record cleared before its fields are set: the bytes
// behind the text are zeros already, so only the length and the text go in.
template <size_t N>
void PutField(uint8_t (&field)[N], std::string_view text) {
  static_assert(N <= 64, "CopyFew copies less than 64 bytes");
  const size_t n = std::min(text.size(), N - 1);
  field[0] = static_cast<uint8_t>(n);
  CopyFew(field + 1, text.data(), n);
}

// A field of exactly `length` bytes, which the text holds.
template <size_t length, size_t N>
void PutFixedField(uint8_t (&field)[N], const char* text) {
  static_assert(length < N, "the field holds the text");
  field[0] = static_cast<uint8_t>(length);
  std::memcpy(field + 1, text, length);
}

// The 1-based column of the line's last blank, or 0: a sender's id, behind
// it, is short, so the search from the end is too.
size_t LastBlankColumn(std::string_view line) {
  size_t column = line.size();
  while (column > 0 && line[column - 1] != ' ') --column;
  return column;
}

}  // namespace

// A short Date line reads as if blanks filled it up to its last column, so
// the date and time fields always get their full lengths.
void ParseDateLine(std::string_view line, HeaderRecord& rec) {
  char bytes[kDateLineColumns];
  const char* padded = line.data();
  // Most lines reach the last column read: only a shorter one is copied.
  if (line.size() < kDateLineColumns) {
    std::memset(bytes, ' ', kDateLineColumns);
    if (!line.empty()) std::memcpy(bytes, line.data(), line.size());
    padded = bytes;
  }
  PutFixedField<9>(rec.Date, padded + 7);  // columns 8 to 16
  rec.Time[0] = 8;
  rec.TimeSuffix[0] = 3;
  if (padded[22] == ' ') {                     // column 23
    std::memcpy(rec.Time + 1, padded + 17, 5);  // columns 18 to 22
    std::memcpy(rec.Time + 6, ":00", 3);
    std::memcpy(rec.TimeSuffix + 1, padded + 23, 3);  // columns 24 to 26
  } else {
    std::memcpy(rec.Time + 1, padded + 17, 8);  // columns 18 to 25
    std::memcpy(rec.TimeSuffix + 1, "---", 3);
  }
}

void ParseFromLine(std::string_view line, HeaderRecord& rec) {
  rec.Marked = ColumnIs(line, 6, '!') && ColumnIs(line, 7, '\x60') ? 1 : 0;
  const size_t b = LastBlankColumn(line);
  if (b < 8) {
    PutField(rec.FromName, ColumnsFrom(line, 8));
    PutField(rec.FromId, "000000,0000");
    return;
  }
  PutField(rec.FromName, Columns(line, 8, b - 1));
  size_t i = b + 1;
  if (ColumnIs(line, i, '[')) ++i;
  std::string_view id = ColumnsFrom(line, i);
  if (id.ends_with(']')) id.remove_suffix(1);
  PutField(rec.FromId, id);
}

void ParseSubjLine(std::string_view line, HeaderRecord& rec) {
  // The colon is nearly always the fifth byte: a plain loop finds it first.
  size_t colon = 0;
  while (colon < line.size() && line[colon] != ':') ++colon;
  size_t i = colon == line.size() ? 1 : colon + 2;  // the column behind it
  while (ColumnIs(line, i, ' ')) ++i;
  PutField(rec.Subject, ColumnsFrom(line, i));
}

namespace {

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

// The top bit of every byte of word that equals the byte in pattern (all
// eight bytes of pattern alike); exact, no false matches.
uint64_t EqualBytes(uint64_t word, uint64_t pattern) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const uint64_t x = word ^ pattern;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The top bits of the eight bytes as eight bits, byte 0 lowest: each lands
// on its own bit of the top byte, and no two products meet.
uint64_t TopBits(uint64_t marks) {
  return (((marks >> 7) & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56;
}

}  // namespace

LineBlock ScanLineBlockPortable(const char* p) {
  constexpr uint64_t kAll = 0x0101010101010101ull;
  LineBlock b;
  for (int k = 0; k < 8; ++k) {
    uint64_t word;
    std::memcpy(&word, p + 8 * k, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    const int at = 8 * k;
    b.Ends |= TopBits(EqualBytes(word, 13 * kAll) | EqualBytes(word, 10 * kAll)) << at;
    b.Blanks |= TopBits(EqualBytes(word, ' ' * kAll)) << at;
    b.Ds |= TopBits(EqualBytes(word, 'D' * kAll)) << at;
  }
  return b;
}

uint64_t ScanLineEnds(const char* p) {
#if defined(__SSE2__)
  const __m128i crs = _mm_set1_epi8(13);
  const __m128i lfs = _mm_set1_epi8(10);
  uint64_t ends = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, crs), _mm_cmpeq_epi8(bytes, lfs));
    ends |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits))) << (16 * k);
  }
  return ends;
#else
  return ScanLineBlockPortable(p).Ends;
#endif
}

LineBlock ScanLineBlock(const char* p) {
#if defined(__SSE2__)
  const __m128i crs = _mm_set1_epi8(13);
  const __m128i lfs = _mm_set1_epi8(10);
  const __m128i blanks = _mm_set1_epi8(' ');
  const __m128i ds = _mm_set1_epi8('D');
  LineBlock b;
  for (int k = 0; k < 4; ++k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto mask = [&](__m128i hits) {
      return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits))) << (16 * k);
    };
    b.Ends |= mask(_mm_or_si128(_mm_cmpeq_epi8(bytes, crs), _mm_cmpeq_epi8(bytes, lfs)));
    b.Blanks |= mask(_mm_cmpeq_epi8(bytes, blanks));
    b.Ds |= mask(_mm_cmpeq_epi8(bytes, ds));
  }
  return b;
#else
  return ScanLineBlockPortable(p);
#endif
}

namespace {

// ---- parsing straight from the file's bytes ---------------------------
//
// The same reading as through the reader, over the whole input at once:
// every position the reader hands out is a file offset here too. A line
// starts at 0 and after each line end (CR, CR LF or LF), so where lines
// start is known from any byte on; and the message a call finds depends
// only on the first Date line at or after where the call starts. So the
// file is parsed in stretches on several threads and the stretches are
// joined where their calls meet.

// No Date line is left: the call that looks for one returns a cleared record.
constexpr int64_t kNoDate = INT64_MAX - 1;
// The last message ended at the end of the file: no call follows.
constexpr int64_t kNoCall = INT64_MAX;

struct InputBytes {
  const char* Data = nullptr;
  int64_t Size = 0;
};

struct LineAt {
  std::string_view Text;  // the first 80 bytes, as NextLine gives them
  int64_t Next = 0;       // where the next line starts
};

// The next line start behind the line end at `end` (CR, LF or CR LF).
int64_t BehindLineEnd(const InputBytes& in, int64_t end) {
  int64_t next = end;
  if (next < in.Size && in.Data[next] == 13) ++next;
  if (next < in.Size && in.Data[next] == 10) ++next;
  return next;
}

LineAt ReadLineAt(const InputBytes& in, int64_t pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.Data + pos);
  const auto left = static_cast<size_t>(in.Size - pos);
  size_t n = 0;
  // Most lines end within 64 bytes: one block's mask finds the end
  // without a loop to leave at an unforeseen turn.
  const uint64_t ends = left >= 64 ? ScanLineEnds(in.Data + pos) : 0;
  if (ends != 0)
    n = static_cast<size_t>(std::countr_zero(ends));
  else
    n = FindLineEnd(p, left);
  return {std::string_view(in.Data + pos, std::min(n, kLineColumns)),
          BehindLineEnd(in, pos + static_cast<int64_t>(n))};
}

// The first line start at or after pos (the size when none is left).
int64_t LineStartFrom(const InputBytes& in, int64_t pos) {
  if (pos <= 0) return 0;
  if (pos >= in.Size) return in.Size;
  const char before = in.Data[pos - 1];
  if (before == 10 || (before == 13 && in.Data[pos] != 10)) return pos;
  return ReadLineAt(in, pos).Next;
}

// Where the call starting at pos finds its message: the first Date line
// at or after pos, or kNoDate when there is none or it is the last line.
// `date_next`, when given, receives where the line after that Date line
// starts.
int64_t FindDateLine(const InputBytes& in, int64_t pos, int64_t* date_next = nullptr) {
  while (pos < in.Size) {
    const LineAt line = ReadLineAt(in, pos);
    if (line.Text.starts_with(kDateStart)) {
      if (date_next) *date_next = line.Next;
      return line.Next < in.Size ? pos : kNoDate;
    }
    pos = line.Next;
  }
  return kNoDate;
}

// The line a message ended at, as the body count read it.
struct EndingLine {
  bool IsDate = false;  // a Date line, not the start-of-message mark
  int64_t Next = 0;     // where the line after it starts
};

// Where the call after a message ending at `next` finds its message, and
// in `date_next` where the line after its Date line starts. The ending line
// was read already, so the search goes on behind it.
int64_t NextCallDate(const InputBytes& in, int64_t next, const EndingLine& ending,
                     int64_t& date_next) {
  if (next >= in.Size) return kNoCall;
  if (!ending.IsDate) return FindDateLine(in, ending.Next, &date_next);
  date_next = ending.Next;
  return ending.Next < in.Size ? next : kNoDate;
}

// The line at pos whose next line is known to start at `next`: its line end
// (CR, LF or CR LF) is all that lies between, so it need not be searched.
LineAt KnownLineAt(const InputBytes& in, int64_t pos, int64_t next) {
  int64_t end = next;
  if (end > pos && in.Data[end - 1] == 10) --end;
  if (end > pos && in.Data[end - 1] == 13) --end;
  const auto length = static_cast<size_t>(end - pos);
  return {std::string_view(in.Data + pos, std::min(length, kLineColumns)), next};
}

// Where a body ends and what it counts, from the bytes 64 at a time: a
// line's end, blanks and the first bytes of the lines that may end the
// message are bit masks, so no line of the body is read on its own.
struct BodyScan {
  int64_t Stop = 0;       // where the ending line starts, or the size
  int64_t StopNext = -1;  // where the line after it starts, when its end was seen
  uint16_t NonBlank = 0;  // among the first 80 columns of each line before it
  bool Ended = false;     // a Date or start-of-message line ends the body
};

bool EndsMessageAt(const InputBytes& in, int64_t pos) {
  if (in.Size - pos < static_cast<int64_t>(kDateStart.size())) return false;
  const std::string_view text(in.Data + pos, kDateStart.size());
  return text == kDateStart || text == kSom;
}

// The set bits: without a population count instruction in the baseline
// instruction set, std::popcount is a call.
uint32_t CountBits(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
}

// The non-blank bytes of [from, to), which holds no line end.
uint32_t NonBlankIn(const InputBytes& in, int64_t from, int64_t to) {
  return NonBlankCount(std::string_view(in.Data + from, static_cast<size_t>(to - from)));
}

// The block at base, with the bits past the end of the file clear.
LineBlock BlockAt(const InputBytes& in, int64_t base, uint64_t& valid) {
  const int64_t left = in.Size - base;
  if (left >= 64) {
    valid = ~uint64_t{0};
    return ScanLineBlock(in.Data + base);
  }
  char tail[64] = {};
  std::memcpy(tail, in.Data + base, static_cast<size_t>(left));
  valid = (uint64_t{1} << left) - 1;
  return ScanLineBlock(tail);
}

// The body that starts at pos, a line start. A line longer than 80 columns
// is counted whole and then loses what lies past its 80th column.
BodyScan ScanBody(const InputBytes& in, int64_t pos) {
  uint32_t counted = 0;
  uint32_t past_80 = 0;
  int64_t line_begin = pos;  // of the line whose end is still to come
  uint64_t carry = 1;        // the block's first byte starts a line
  for (int64_t base = pos; base < in.Size; base += 64) {
    uint64_t body = 0;
    const LineBlock b = BlockAt(in, base, body);
    uint64_t starts = ((b.Ends << 1) | carry) & (b.Blanks | b.Ds) & body;
    carry = b.Ends >> 63;
    int64_t stop = -1;
    uint64_t stop_ends = 0;
    for (; starts != 0; starts &= starts - 1) {
      const int k = std::countr_zero(starts);
      if (EndsMessageAt(in, base + k)) {
        stop = base + k;
        stop_ends = b.Ends & body & ~((uint64_t{2} << k) - 1);  // behind the ending line's start
        body = (uint64_t{1} << k) - 1;
        break;
      }
    }
    const uint64_t ends = b.Ends & body;
    counted += CountBits(~(b.Ends | b.Blanks) & body);
    if (ends != 0) {
      const int64_t first_end = base + std::countr_zero(ends);
      if (first_end - line_begin > static_cast<int64_t>(kLineColumns))
        past_80 += NonBlankIn(in, line_begin + static_cast<int64_t>(kLineColumns), first_end);
      line_begin = base + 64 - std::countl_zero(ends);
    }
    if (stop >= 0) {
      const int64_t next =
          stop_ends != 0 ? BehindLineEnd(in, base + std::countr_zero(stop_ends)) : -1;
      return {stop, next, static_cast<uint16_t>(counted - past_80), true};
    }
  }
  if (in.Size - line_begin > static_cast<int64_t>(kLineColumns))
    past_80 += NonBlankIn(in, line_begin + static_cast<int64_t>(kLineColumns), in.Size);
  return {in.Size, -1, static_cast<uint16_t>(counted - past_80), false};
}

// The repaired Ctrl-Z, one blank without a line end, as the body's last line.
bool EndsWithEofBlank(const InputBytes& in, int64_t body) {
  const int64_t last = in.Size - 1;
  return last >= body && in.Data[last] == ' ' &&
         (last == body || in.Data[last - 1] == 13 || in.Data[last - 1] == 10);
}

// As ParseMessage for the message whose Date line is at date_offset, and
// whose next line starts at date_next (or -1 when that is not known yet);
// returns where the message's ending line starts (or the size), and what
// that line is in `ending`.
int64_t ParseMessageAt(const InputBytes& in, int64_t date_offset, int64_t date_next,
                       HeaderRecord& rec, EndingLine& ending) {
  ClearRecord(rec);
  SetStart(rec, static_cast<int32_t>(date_offset));
  const LineAt date =
      date_next < 0 ? ReadLineAt(in, date_offset) : KnownLineAt(in, date_offset, date_next);
  ParseDateLine(date.Text, rec);
  const LineAt from = ReadLineAt(in, date.Next);
  ParseFromLine(from.Text, rec);
  const LineAt subj = ReadLineAt(in, from.Next);
  ParseSubjLine(subj.Text, rec);
  const BodyScan body = ScanBody(in, subj.Next);
  SetTextSize(rec, body.NonBlank);
  if (body.Ended) {
    SetLength(rec, static_cast<int32_t>(body.Stop - date_offset));
    ending = {in.Data[body.Stop] == kDateStart[0],
              body.StopNext >= 0 ? body.StopNext : ReadLineAt(in, body.Stop).Next};
    return body.Stop;
  }
  const bool eof_blank = EndsWithEofBlank(in, subj.Next);
  SetLength(rec, static_cast<int32_t>((eof_blank ? in.Size - 1 : in.Size) - date_offset));
  return in.Size;
}

// One call of the parse: the message whose Date line is at Date. Its
// record is kept apart, in its list's Records.
struct ParsedCall {
  int64_t Date = 0;
  int64_t Next = 0;    // where the call after it starts
  int32_t Length = 0;  // the message's bytes, for the meter
  bool Kept = false;   // its record goes into the table
};

// Calls in file order, with their records side by side in one block, so
// that a run of kept ones goes into the table in one copy.
struct CallList {
  std::vector<ParsedCall> Calls;
  std::vector<uint8_t> Records;  // sizeof(HeaderRecord) bytes a call
  int32_t KeptCount = 0;

  void Reserve(size_t calls) {
    Calls.reserve(calls);
    Records.reserve(calls * sizeof(HeaderRecord));
  }
  void Add(int64_t date, int64_t next, const HeaderRecord& rec) {
    const bool kept = rec.Date[0] != 0 && !IsSignatureMessage(rec);
    Calls.push_back({date, next, GetLength(rec), kept});
    KeptCount += kept ? 1 : 0;
    const uint8_t* bytes = RecordBytes(rec);
    Records.insert(Records.end(), bytes, bytes + sizeof rec);
  }
  const uint8_t* Record(size_t c) const { return Records.data() + c * sizeof(HeaderRecord); }
  void Clear() {
    Calls.clear();
    Records.clear();
    KeptCount = 0;
  }
  void Release() {
    std::vector<ParsedCall>().swap(Calls);
    std::vector<uint8_t>().swap(Records);
  }
};

// The calls whose Date lines lie in [Begin, End), as parsed from the first
// line start at or after Begin. A cache line or more each: threads parse
// neighbouring stretches at once, and the ends of the lists, which every
// call moves, must not share a line.
struct alignas(64) Stretch {
  int64_t Begin = 0;
  int64_t End = 0;
  int64_t First = kNoDate;  // where the stretch's first call found its message
  int64_t After = kNoDate;  // where the call after its last one finds its message
  CallList Parsed;
  bool Faulted = false;
};

struct StretchWork {
  const InputBytes* In;
  Stretch* S;
};

// Parses one stretch. Reads the mapping: only plain values in its frame.
void ParseStretch(void* arg) {
  const StretchWork& w = *static_cast<const StretchWork*>(arg);
  const InputBytes& in = *w.In;
  Stretch& s = *w.S;
  int64_t date_next = -1;
  int64_t date = FindDateLine(in, LineStartFrom(in, s.Begin), &date_next);
  s.First = date;
  // Room for short messages up front: growing the vector would move it,
  // and returning memory stalls every thread of the process.
  s.Parsed.Reserve(static_cast<size_t>((s.End - s.Begin) / 128 + 16));
  HeaderRecord rec;
  EndingLine ending;
  while (date < s.End) {
    const int64_t next = ParseMessageAt(in, date, date_next, rec, ending);
    s.Parsed.Add(date, next, rec);
    date = NextCallDate(in, next, ending, date_next);
  }
  s.After = date;
}

// Joining one stretch onto the calls before it.
struct JoinWork {
  const InputBytes* In = nullptr;
  const Stretch* S = nullptr;
  int64_t Date = 0;                // in: where the next call finds its message; out: after the stretch
  CallList Lead;                   // calls parsed again before the stretch's own are met
  size_t Joined = 0;               // the stretch's own calls taken from here on
};

// Where the calls one pass from the start of the file makes meet the
// stretch's own: when the stretch does not hold the call the previous one
// leads to (a Date line in a From or Subj line at the cut), the calls are
// parsed again from there until they meet it or leave the stretch.
void JoinStretch(void* arg) {
  JoinWork& w = *static_cast<JoinWork*>(arg);
  const Stretch& s = *w.S;
  const std::vector<ParsedCall>& calls = s.Parsed.Calls;
  w.Joined = calls.size();
  HeaderRecord rec;
  while (w.Date < s.End) {
    const auto at = std::lower_bound(calls.begin(), calls.end(), w.Date,
                                     [](const ParsedCall& c, int64_t d) { return c.Date < d; });
    if (at != calls.end() && at->Date == w.Date) {
      w.Joined = static_cast<size_t>(at - calls.begin());
      w.Date = s.After;
      return;
    }
    EndingLine ending;
    const int64_t next = ParseMessageAt(*w.In, w.Date, -1, rec, ending);
    w.Lead.Add(w.Date, next, rec);
    int64_t date_next = -1;  // the next round reads its Date line itself
    w.Date = NextCallDate(*w.In, next, ending, date_next);
  }
}

}  // namespace

MessageInBytes ParseMessageInBytes(std::string_view bytes, int64_t date_offset,
                                   HeaderRecord& rec) {
  const InputBytes in{bytes.data(), static_cast<int64_t>(bytes.size())};
  EndingLine ending;
  const int64_t stop = ParseMessageAt(in, date_offset, -1, rec, ending);
  if (stop >= in.Size) return {stop, false, 0};
  return {stop, ending.IsDate, ending.Next};
}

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

namespace {

// Input bytes a parse helper must have before another one pays: on a
// small input more helpers end the parse no sooner, and every one costs
// CPU time in the caches and memory they share.
constexpr int64_t kBytesPerParseHelper = int64_t{12} << 20;

// Threads that parse beside the taking thread: one a core and one for
// every 12 MiB of input, up to eight (the taking thread mostly waits for
// them); none on one core, where the taking thread parses.
int ParseHelpers(const platform::Pool& pool, int64_t input_bytes, const ParseTuning& tuning) {
  if (tuning.Threads != 0) return std::max(tuning.Threads, 0);
  const unsigned cores = pool.Cores();
  if (cores == 1) return 0;
  const int64_t by_size = std::clamp<int64_t>(input_bytes / kBytesPerParseHelper, 1, 8);
  return static_cast<int>(std::min<int64_t>(cores, by_size));
}

// The pinned input, mapped read-only up to its size when the run began (a
// file that grew is read no further). The mapping is kept for the output,
// which copies the kept messages from it: the parse's reads have brought
// its pages in.
class MappedInput {
 public:
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;
  MappedInput(platform::HeldFiles& held, const FileSpec& input, const ParseTuning& tuning)
      : file_(held.input) {
    if (!tuning.MapInput || input.Size <= 0) return;
    const int64_t found = platform::FileSizeOf(file_);
    // A file that shrank already is left to the reader, which meets it
    // exactly where it always has.
    if (platform::IOResult() != 0 || found < input.Size) return;
    map_ = platform::MapPinnedInput(held, input.Size);
    if (map_) bytes_ = {reinterpret_cast<const char*>(map_), input.Size};
  }
  bool Mapped() const { return map_ != nullptr; }
  const InputBytes& Bytes() const { return bytes_; }
  /// True while the file still holds every mapped byte. Past a new end
  /// the mapping may read as zeros without a fault, so bytes read before
  /// this holds are the file's.
  bool Whole() {
    const int64_t size = platform::FileSizeOf(file_);
    return platform::IOResult() == 0 && size >= bytes_.Size;
  }

 private:
  platform::File& file_;
  const uint8_t* map_ = nullptr;
  InputBytes bytes_;
};

// Parses the stretches on helper threads, in the order they start, while
// the phase's own thread takes the parsed ones; with no helper (one core,
// or no thread to be had) the taking thread parses each stretch as it
// comes to it. Joins its threads when it goes, whatever ends the phase.
class StretchPool {
 public:
  StretchPool(const StretchPool&) = delete;
  StretchPool& operator=(const StretchPool&) = delete;
  StretchPool(platform::Pool& pool, const InputBytes& in, HeaderTable& table, int helpers,
              int64_t stretch_bytes)
      : pool_(pool), in_(in), table_(table), ahead_(2 * static_cast<size_t>(std::max(helpers, 1))) {
    Cut(helpers, stretch_bytes);
    const size_t most = std::min(stretches_.size(), static_cast<size_t>(std::max(helpers, 0)));
    threads_.reserve(most);
    // The threads start parsing once all are made: a thread made while
    // others bring pages in waits for them in the kernel.
    for (size_t k = 0; k < most; ++k) {
      platform::Pool::Job* job = pool_.Start([this] {
        while (started_.load(std::memory_order_acquire) == 0) platform::WaitWhileEqual(started_, 0);
        Work();
      });
      if (!job) break;  // fewer threads parse; with none, the taking thread does it all
      threads_.push_back(job);
    }
    Start();
  }
  ~StretchPool() {
    Start();
    stop_.store(true);
    taken_.store(kAllTaken);
    platform::WakeAllWaiting(taken_);
    for (platform::Pool::Job*& job : threads_) pool_.Join(job);
  }
  size_t Count() const { return stretches_.size(); }
  const Stretch& At(size_t k) const { return stretches_[k]; }
  /// Stretch k once it is parsed.
  const Stretch& Await(size_t k) {
    if (threads_.empty() && done_[k].load(std::memory_order_relaxed) == 0) Parse(k);
    while (done_[k].load(std::memory_order_acquire) == 0) platform::WaitWhileEqual(done_[k], 0);
    return stretches_[k];
  }
  /// Stretches before k are taken: their calls are let go, for the threads
  /// to parse later stretches into, and the threads may parse that much
  /// further.
  void Taken(size_t k) {
    for (size_t j = taken_.load(); j < k && j < stretches_.size(); ++j)
      if (done_[j].load(std::memory_order_acquire) != 0) Recycle(stretches_[j].Parsed);
    taken_.store(static_cast<uint32_t>(k));
    if (!threads_.empty()) platform::WakeAllWaiting(taken_);
  }

 private:
  static constexpr uint32_t kAllTaken = UINT32_MAX;

  void Start() {
    started_.store(1, std::memory_order_release);
    platform::WakeAllWaiting(started_);
  }

  // Lists keep their memory from stretch to stretch: memory brought in
  // anew and given back costs more than the parse of it.
  void Recycle(CallList& list) {
    list.Clear();
    std::lock_guard<std::mutex> lock(spare_lock_);
    spare_.push_back(std::move(list));
  }
  CallList SpareList() {
    std::lock_guard<std::mutex> lock(spare_lock_);
    if (spare_.empty()) return {};
    CallList list = std::move(spare_.back());
    spare_.pop_back();
    return list;
  }

  // Many stretches per thread, so that threads that finish early take more,
  // the first is taken soon, and the lists parsed ahead are few and reused;
  // none so short that joining costs more than it saves, nor so long that
  // the calls parsed ahead take much memory.
  void Cut(int helpers, int64_t stretch_bytes) {
    constexpr int64_t kShortest = int64_t{256} << 10;
    constexpr int64_t kLongest = int64_t{4} << 20;
    const int64_t bytes =
        stretch_bytes > 0
            ? stretch_bytes
            : std::clamp(in_.Size / (int64_t{std::max(helpers, 1)} * 16) + 1, kShortest, kLongest);
    stretches_.resize(static_cast<size_t>((in_.Size + bytes - 1) / bytes));
    for (size_t k = 0; k < stretches_.size(); ++k) {
      stretches_[k].Begin = static_cast<int64_t>(k) * bytes;
      stretches_[k].End = std::min(in_.Size, stretches_[k].Begin + bytes);
    }
    done_ = std::vector<std::atomic<uint32_t>>(stretches_.size());
  }

  void Work() {
    for (size_t k; !stop_.load() && (k = next_.fetch_add(1)) < stretches_.size();) {
      // No further ahead of the taking than a few stretches a thread.
      for (uint32_t taken = taken_.load(); k >= ahead_ && k - ahead_ >= taken; taken = taken_.load())
        platform::WaitWhileEqual(taken_, taken);
      if (stop_.load()) return;
      Parse(k);
    }
  }

  void Parse(size_t k) {
    stretches_[k].Parsed = SpareList();
    StretchWork w{&in_, &stretches_[k]};
    const bool faulted = !platform::RunOnMapping(ParseStretch, &w);
    stretches_[k].Faulted = faulted;
    const int32_t kept = stretches_[k].Parsed.KeptCount;
    done_[k].store(1, std::memory_order_release);
    if (!threads_.empty()) platform::WakeAllWaiting(done_[k]);
    // The pages its records will fill, brought in here rather than on
    // the taking thread.
    if (!faulted) TableMakePageBlocks(table_, kept);
  }

  platform::Pool& pool_;
  const InputBytes& in_;
  HeaderTable& table_;
  std::vector<Stretch> stretches_;
  std::vector<std::atomic<uint32_t>> done_;
  const size_t ahead_;
  std::atomic<size_t> next_{0};
  std::atomic<uint32_t> taken_{0};  // stretches before it are taken
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> started_{0};
  std::mutex spare_lock_;
  std::vector<CallList> spare_;  // taken lists, emptied
  std::vector<platform::Pool::Job*> threads_;
};

// After each message's record went into the table (or was left out): the
// meter, and Esc.
void StepAndTestKey(Console& console, HeaderTable& table, int32_t length) {
  ProgressStep(console, length);
  if (KeyWaiting(console)) {
    WaitKey(console);
    if (console.LastKey == kEscKey) {
      TableFinishWrites(table);  // a page that failed before the key tells first
      Fatal(";escaped while reading messages", 1);
    }
  }
}

// What the phase does with each parsed message, in file order.
void TakeMessage(Console& console, HeaderTable& table, const HeaderRecord& rec) {
  if (rec.Date[0] != 0 && !IsSignatureMessage(rec)) TableAppend(table, RecordBytes(rec));
  StepAndTestKey(console, table, GetLength(rec));
}

// TakeMessage for calls [from, end) of a list. A run of kept calls that
// fits the table's page goes in with one copy before their meter steps and
// key tests: the page is put out only by the append that starts the next
// one, which a run always begins with, so Esc at any of them leaves the
// file as one append a message would.
void TakeCalls(Console& console, HeaderTable& table, const CallList& list, size_t from) {
  const std::vector<ParsedCall>& calls = list.Calls;
  for (size_t c = from; c < calls.size();) {
    size_t end = c + 1;
    if (calls[c].Kept) {
      const auto room = static_cast<size_t>(TableAppendRoom(table));
      while (end < calls.size() && end - c < room && calls[end].Kept) ++end;
      TableAppendRecords(table, list.Record(c), static_cast<int32_t>(end - c));
    }
    for (; c < end; ++c) StepAndTestKey(console, table, calls[c].Length);
  }
}

// The reader's pass from `offset`, where a call starts, to the end.
void TakeThroughReader(Console& console, MessageReader& reader, HeaderTable& table,
                       HeaderRecord& rec, int32_t offset) {
  if (offset != ReaderPosition(reader)) ReaderGoTo(reader, offset);
  do {
    ParseMessage(reader, rec);
    TakeMessage(console, table, rec);
  } while (!ReaderAtEnd(reader));
}

// Takes the calls parsed from the mapping in file order. Where a stretch
// could not be read whole (the file shrank under the run), the reader
// goes on from the next call, and meets the shrunk file as it would have.
void TakeMappedInput(Console& console, MappedInput& input, const ParseTuning& tuning,
                     MessageReader& reader, HeaderTable& table, HeaderRecord& rec) {
  platform::Pool& threads = TablePool(table);
  const int helpers = ParseHelpers(threads, input.Bytes().Size, tuning);
  StretchPool pool(threads, input.Bytes(), table, helpers, tuning.StretchBytes);
  int64_t next_call = 0;  // where the next call starts
  // Leaves rec as taking the list's last call would have.
  auto take = [&](const CallList& list, size_t from) {
    if (from >= list.Calls.size()) return;
    TakeCalls(console, table, list, from);
    std::memcpy(&rec, list.Record(list.Calls.size() - 1), sizeof rec);
    next_call = list.Calls.back().Next;
  };
  JoinWork join;
  join.In = &input.Bytes();
  for (size_t k = 0; k < pool.Count(); ++k) {
    pool.Taken(k);
    if (k > 0 && join.Date >= pool.At(k).End) continue;  // inside a message begun before
    const Stretch& s = pool.Await(k);
    if (k == 0) join.Date = s.First;
    if (join.Date >= s.End) continue;
    join.S = &s;
    join.Lead.Clear();
    const bool read = !s.Faulted && platform::RunOnMapping(JoinStretch, &join) && input.Whole();
    if (!read)
      return TakeThroughReader(console, reader, table, rec, static_cast<int32_t>(next_call));
    take(join.Lead, 0);
    take(s.Parsed, join.Joined);
  }
  if (join.Date == kNoDate) {  // the last call finds no message
    ClearRecord(rec);
    TakeMessage(console, table, rec);
  }
  ReaderSkipToEnd(reader);
}

}  // namespace

void BuildHeaderTable(Console& console, MessageReader& reader, HeaderTable& table,
                      HeaderRecord& rec, const FileSpec& input, bool debug) {
  BuildHeaderTableWith(console, reader, table, rec, input, debug, ParseTuning{});
}

void BuildHeaderTableWith(Console& console, MessageReader& reader, HeaderTable& table,
                          HeaderRecord& rec, const FileSpec& input, bool debug,
                          const ParseTuning& tuning) {
  Say(console, "");
  WriteLine(console, "creating message table");
  ProgressStart(console, static_cast<int32_t>(std::clamp<int64_t>(input.Size, 1, INT32_MAX)));
  if (MappedInput mapped(*reader.Input, input, tuning); mapped.Mapped())
    TakeMappedInput(console, mapped, tuning, reader, table, rec);
  else
    TakeThroughReader(console, reader, table, rec, 0);
  if (TableIsDirty(table)) TableFlush(table);
  TableFinishWrites(table);
  ProgressDone(console);
  if (debug)
    TableWriteList(console, table, HeaderListLine, kListHeading, kListRule, ".dbg");
}

}  // namespace neb
