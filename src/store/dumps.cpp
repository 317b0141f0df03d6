// The debug listings: a header line of fixed columns per record, written to
// the .dbg list in record order and to the .dup list in index order.
#include "store/dumps.h"

#include "report/console.h"
#include "report/fatal.h"
#include "platform/files.h"
#include "util/dates.h"
#include "util/text.h"

namespace neb {

namespace {

const char kDupHeading1[] =
    "DpRec.# Subject                   Date      Time             Size   From";
const char kDupHeading2[] =
    "-- ----- ------------------------- --------- --------------- ----- - "
    "-------------------------";

/// Writes one line; a failed write ends the run through the run-time stop.
void ListLine(platform::TextFile& file, const std::string& line) {
  platform::TextWriteLine(file, line);
  RuntimeCheckIO();
}

/// Lines 1 to 6 of a list: the source file with date and time, the count,
/// and the two headings.
void ListHead(platform::TextFile& file, const std::string& source, size_t count,
              const std::string& heading1, const std::string& heading2) {
  ListLine(file, "");
  ListLine(file, source + " - " + TodayText() + " - " + NowText());
  ListLine(file, std::to_string(count) + " records");
  ListLine(file, "");
  ListLine(file, heading1);
  ListLine(file, heading2);
}

/// A copy of spec named with extension ext (its first 4 characters).
std::string NameWithExt(FileSpec spec, const std::string& ext) {
  spec.Ext = LeftText(ext, 4);
  return FileSpecName(spec);
}

}  // namespace

std::string HeaderListLine(int32_t recno, const HeaderRecord& rec) {
  return IntText(static_cast<int64_t>(recno) + 1, 4) + ". " +
         FitText(FieldText(rec.Subject), 25) + " " + FieldText(rec.Date) + " " +
         FieldText(rec.Time) + " " + PadRight(FieldText(rec.TimeSuffix), ' ', 6) + " " +
         IntText(GetTextSize(rec), 5) + " " + IfText(rec.Marked != 0, "\xFB", " ") + " " +
         FitText(SenderText(rec), 25);
}

void TableWriteList(Console& console, HeaderTable& t, const RecordLine& line,
                    const std::string& heading1, const std::string& heading2,
                    const std::string& ext) {
  WriteLine(console, "");
  std::string name = NameWithExt(TableSpec(t), ext);
  WriteLine(console, "sending message header list : " + HostName(name));
  platform::TextFile file;
  platform::TextCreate(file, name, TableFiles(t).modes);
  CheckIOOrTableFatal("problem opening list file " + FatalName(name));
  ListHead(file, FileSpecName(TableSpec(t)), static_cast<size_t>(TableCount(t)), heading1, heading2);
  HeaderRecord rec{};
  TableFirst(t, RecordBytes(rec));
  while (!TableEof(t)) {
    ListLine(file, line(TableRecNo(t), rec));
    TableNext(t, RecordBytes(rec));
  }
  platform::TextClose(file);
  CheckIOOrTableFatal("problem closing list file " + FatalName(name));
}

void WriteDuplicateList(Console& console, MessageIndex& x, const FileSpec& input, FileSpec work) {
  std::string name = NameWithExt(work, ".dup");
  WriteLine(console, "writing duplicates list to " + HostName(name));
  platform::TextFile file;
  platform::TextCreate(file, name, TableFiles(IndexTable(x)).modes);
  CheckIOOrFatal(ProblemWith("opening", name));
  ListHead(file, FileSpecName(input), IndexCount(x), kDupHeading1, kDupHeading2);
  HeaderRecord rec{};
  IndexFirst(x, RecordBytes(rec));
  while (!IndexEof(x)) {
    ListLine(file, IfText(IndexIsBlank(x), "!! ", "   ") + HeaderListLine(TableRecNo(IndexTable(x)), rec));
    IndexNext(x, RecordBytes(rec));
  }
  platform::TextClose(file);
  CheckIOOrFatal(ProblemWith("closing", name));
}

}  // namespace neb
