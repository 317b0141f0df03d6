// The header parser and the "creating message table" phase. Header fields
// come from fixed columns of the Date, From and Subj lines; a body is kept
// only as its count of non-blank characters and its byte range.
#include "input/parser.h"

#include <algorithm>
#include <string_view>

#include "driver/console.h"
#include "driver/fatal.h"
#include "driver/options.h"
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

struct Line {
  int32_t offset = 0;
  std::string text;
};

Line ReadLine(MessageReader& r) {
  Line line;
  line.offset = ReaderPosition(r);
  line.text = ReaderReadUntil(r, LineEnds());
  if (line.text.size() > kLineColumns) line.text.resize(kLineColumns);
  ReaderSkipLineEnd(r);
  return line;
}

bool StartsWith(const std::string& text, std::string_view head) {
  return text.compare(0, head.size(), head) == 0;
}

bool EndsMessage(const std::string& text) {
  return StartsWith(text, kDateStart) || StartsWith(text, kSom);
}

// Columns from..to (1-based) of text; columns past its end are dropped.
std::string Columns(const std::string& text, size_t from, size_t to) {
  if (from > text.size() || to < from) return "";
  return text.substr(from - 1, std::min(to, text.size()) - from + 1);
}

std::string ColumnsFrom(const std::string& text, size_t from) {
  return Columns(text, from, text.size());
}

bool ColumnIs(const std::string& text, size_t column, char ch) {
  return column >= 1 && column <= text.size() && text[column - 1] == ch;
}

uint16_t NonBlankCount(const std::string& text) {
  return static_cast<uint16_t>(text.size() - std::count(text.begin(), text.end(), ' '));
}

// A short Date line reads as if blanks filled it up to its last column, so
// the date and time fields always get their full lengths.
void ParseDateLine(const std::string& line, HeaderRecord& rec) {
  std::string padded = line;
  if (padded.size() < kDateLineColumns) padded.resize(kDateLineColumns, ' ');
  SetFieldText(rec.Date, Columns(padded, 8, 16));
  if (ColumnIs(padded, 23, ' ')) {
    SetFieldText(rec.Time, Columns(padded, 18, 22) + ":00");
    SetFieldText(rec.TimeSuffix, Columns(padded, 24, 26));
  } else {
    SetFieldText(rec.Time, Columns(padded, 18, 25));
    SetFieldText(rec.TimeSuffix, "---");
  }
}

void ParseFromLine(const std::string& line, HeaderRecord& rec) {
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
  std::string id = ColumnsFrom(line, i);
  if (!id.empty() && id.back() == ']') id.pop_back();
  SetFieldText(rec.FromId, id);
}

void ParseSubjLine(const std::string& line, HeaderRecord& rec) {
  const size_t colon = line.find(':');
  size_t i = colon == std::string::npos ? 1 : colon + 2;  // the column behind it
  while (ColumnIs(line, i, ' ')) ++i;
  SetFieldText(rec.Subject, ColumnsFrom(line, i));
}

// What the end-of-file repair leaves of a Ctrl-Z: one blank, no line end.
bool IsEofBlank(const Line& line, int32_t file_end) {
  return line.text == " " && line.offset + 1 == file_end;
}

// Counts the body and returns the offset where the message ends; leaves the
// reader on the first byte of the ending line, or at the end of the file.
int32_t ParseBody(MessageReader& r, HeaderRecord& rec) {
  int32_t stop = ReaderPosition(r);
  uint16_t text_size = 0;
  Line last;
  bool any_line = false;
  while (!ReaderAtEnd(r)) {
    last = ReadLine(r);
    any_line = true;
    if (EndsMessage(last.text)) {
      SetTextSize(rec, text_size);
      ReaderGoTo(r, last.offset);
      return last.offset;
    }
    text_size = static_cast<uint16_t>(text_size + NonBlankCount(last.text));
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
  Line date;
  while (!ReaderAtEnd(reader)) {
    date = ReadLine(reader);
    if (StartsWith(date.text, kDateStart)) break;
  }
  // No Date line left, or the Date line is the file's last line.
  if (ReaderAtEnd(reader)) return;
  SetStart(rec, date.offset);
  ParseDateLine(date.text, rec);
  ParseFromLine(ReadLine(reader).text, rec);
  ParseSubjLine(ReadLine(reader).text, rec);
  SetLength(rec, ParseBody(reader, rec) - date.offset);
}

bool IsSignatureMessage(const HeaderRecord& rec) {
  return FieldText(rec.Subject) == kTitle && FieldText(rec.FromName) == kAuthorName;
}

void BuildHeaderTable(MessageReader& reader, HeaderTable& table, HeaderRecord& rec,
                      const FileSpec& input) {
  Say("");
  WriteLine("creating message table");
  ProgressStart(static_cast<int32_t>(std::clamp<int64_t>(input.Size, 1, INT32_MAX)));
  do {
    ParseMessage(reader, rec);
    if (rec.Date[0] != 0 && !IsSignatureMessage(rec)) TableAppend(table);
    ProgressStep(GetLength(rec));
    if (KeyWaiting()) {
      WaitKey();
      if (LastKey == kEscKey) Fatal(";escaped while reading messages", 1);
    }
  } while (!ReaderAtEnd(reader));
  if (TableIsDirty(table)) TableFlush(table);
  ProgressDone();
  if (Options().Debug)
    TableWriteList(table, [&] { return HeaderListLine(table, rec); }, kListHeading,
                   kListRule, ".dbg");
}

}  // namespace neb
