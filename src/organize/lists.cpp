// Lists mode: one pass over the index writes the subject listing and the
// summary side by side, a group per run of byte-equal subjects.
#include "organize/lists.h"

#include <cstdint>
#include <string>

#include "driver/console.h"
#include "driver/fatal.h"
#include "platform/files.h"
#include "util/dates.h"
#include "util/text.h"

namespace neb {

namespace {

constexpr char kMark = '\xFB';
constexpr size_t kCountColumn = 26;  // 0-based start of the "Msgs" column
constexpr int kCountWidth = 4;

void CreateOrFatal(platform::TextFile& t, const std::string& name) {
  platform::TextCreate(t, name);
  CheckIOOrFatal(ProblemWith("opening", name));
}

void CloseOrFatal(platform::TextFile& t, const std::string& name) {
  platform::TextClose(t);
  CheckIOOrFatal(ProblemWith("closing", name));
}

void Line(platform::TextFile& t, std::string_view text) {
  platform::TextWriteLine(t, text);
  RuntimeCheckIO();
}

/// The head's first lines, the same in both files but for the word.
void WriteHeadStart(platform::TextFile& t, const std::string& word,
                    const FileSpec& input, int32_t kept) {
  Line(t, "");
  Line(t, word + " for " + FileSpecName(input) + " - " + TodayText() + " - " + NowText());
  Line(t, std::to_string(kept) + " records");
  Line(t, "");
}

void WriteListingHead(platform::TextFile& t, const FileSpec& input, int32_t kept) {
  WriteHeadStart(t, "Listing", input, kept);
  Line(t, "Subject");
  Line(t, "   Date       Time                From");
  Line(t, "   ---------  ---------------  -  ---------------------------------------------");
}

void WriteSummaryHead(platform::TextFile& t, const FileSpec& input, int32_t kept) {
  WriteHeadStart(t, "Summary", input, kept);
  Line(t, "Subject                   Msgs Date      Time            From");
  Line(t, "------------------------- ---- --------- --------------- --------------------------------");
}

// Room reused from line to line, so the lines of a large file cost no
// allocations each.
struct LineRoom {
  std::string line;
  std::string sender;
  std::string subject;  // of the current group
  std::string summary;  // the current group's summary line
};

/// The summary line of a group's first message, with a count of 0.
void SummaryLineInto(std::string& line, const HeaderRecord& rec, LineRoom& room) {
  line.clear();
  AppendFitText(line, FieldView(rec.Subject), 25);
  line += ' ';
  AppendIntText(line, 0, kCountWidth);
  line += ' ';
  line += FieldView(rec.Date);
  line += ' ';
  line += FieldView(rec.Time);
  line += ' ';
  AppendPadRight(line, FieldView(rec.TimeSuffix), ' ', 6);
  line += ' ';
  SenderTextInto(room.sender, rec);
  AppendFitText(line, room.sender, 32);
}

void ListingLineInto(std::string& line, const HeaderRecord& rec, LineRoom& room) {
  line.assign("   ");
  line += FieldView(rec.Date);
  line += "  ";
  line += FieldView(rec.Time);
  line += ' ';
  AppendPadRight(line, FieldView(rec.TimeSuffix), ' ', 6);
  line += "  ";
  line += rec.Marked ? kMark : ' ';
  line += "  ";
  SenderTextInto(room.sender, rec);
  AppendFitText(line, room.sender, 55);
}

/// Puts count into the "Msgs" column; of a longer number its first digits.
void PlaceCount(std::string& line, int32_t count) {
  line.replace(kCountColumn, kCountWidth, IntText(count, kCountWidth).substr(0, kCountWidth));
}

/// Passes over blanked duplicates wherever they stand: a subject beginning
/// with a byte below a blank sorts before them.
void SkipBlanked(MessageIndex& index) {
  while (!IndexEof(index) && IndexIsBlank(index)) IndexNext(index);
}

void NextKept(MessageIndex& index) {
  IndexNext(index);
  SkipBlanked(index);
}

/// One subject group: its heading and lines in the listing, its summary line.
void WriteGroup(MessageIndex& index, const HeaderRecord& rec, platform::TextFile& list,
                platform::TextFile& summary, LineRoom& room) {
  const std::string& subject = room.subject.assign(FieldView(rec.Subject));
  std::string& summary_line = room.summary;
  SummaryLineInto(summary_line, rec, room);
  Line(list, subject);
  int32_t count = 0;
  // Byte-equal subjects only: the index ignores letter case, the groups not.
  while (!IndexEof(index) && FieldView(rec.Subject) == subject) {
    ListingLineInto(room.line, rec, room);
    Line(list, room.line);
    ++count;
    NextKept(index);
  }
  Line(list, "");
  PlaceCount(summary_line, count);
  Line(summary, summary_line);
}

}  // namespace

std::string ListingLine(const HeaderRecord& rec) {
  LineRoom room;
  ListingLineInto(room.line, rec, room);
  return room.line;
}

void WriteLists(MessageIndex& index, const HeaderRecord& rec, int32_t duplicates,
                const FileSpec& input, const FileSpec& output) {
  FileSpec list_spec = output;
  list_spec.Ext = ".txt";
  FileSpec summary_spec = output;
  summary_spec.Ext = ".sub";
  const std::string list_name = FileSpecName(list_spec);
  const std::string summary_name = FileSpecName(summary_spec);

  Say("");
  WriteLine("writing list to " + list_name + ", summary to " + summary_name);
  platform::TextFile list;
  CreateOrFatal(list, list_name);
  platform::TextFile summary;
  CreateOrFatal(summary, summary_name);

  const int32_t kept = static_cast<int32_t>(IndexCount(index)) - duplicates;
  WriteListingHead(list, input, kept);
  WriteSummaryHead(summary, input, kept);

  IndexFirst(index);
  SkipBlanked(index);
  LineRoom room;
  while (!IndexEof(index)) WriteGroup(index, rec, list, summary, room);

  CloseOrFatal(summary, summary_name);
  CloseOrFatal(list, list_name);
}

}  // namespace neb
