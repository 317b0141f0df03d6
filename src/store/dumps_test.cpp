/*
 * Checks the column layout of a header list line, then the complete .dbg and .dup files and the
 * console messages that go with them. The line tests need only a record; the file tests build a
 * table in a temporary directory, append records and compare the written bytes. The duplicates
 * list also needs an index created, built and sorted over that table first. A fixed
 * SOURCE_DATE_EPOCH keeps the date and time in the list head constant. A list that cannot be
 * created ends the process, so those cases run under EXPECT_EXIT.
 */
#include "store/dumps.h"

#include <stdlib.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "report/test_capture.h"
#include "files/filespec.h"
#include "record/header_record.h"
#include "platform/drives.h"
#include "platform/screen.h"
#include "platform/test_util.h"
#include "store/index.h"
#include "store/table.h"
#include "platform/cores.h"
#include "platform/pool.h"

namespace neb {
namespace {

// TableWriteList takes its headings as arguments, while the .dup list has its own, with a further
// column in front.
const char kHeading1[] = "Rec.# Subject                   Date      Time             Size   From";
// The dashes match HeaderListLine's widths: 5, 25, 9, 15 (time, space and 6 for the suffix), 5, 1
// and 25, which with six spaces make 91 characters.
const char kHeading2[] =
    "----- ------------------------- --------- --------------- ----- - -------------------------";

HeaderRecord Record(const std::string& subject, uint16_t size, bool marked = false,
                    const std::string& name = "Ann Lee") {
  HeaderRecord rec;
  // Has to come before the setters, or it would wipe what they stored.
  ClearRecord(rec);
  SetFieldText(rec.Date, "05-Mar-93");
  SetFieldText(rec.Time, "14:05:00");
  SetFieldText(rec.TimeSuffix, "EST");
  rec.Marked = marked ? 1 : 0;
  SetFieldText(rec.FromName, name);
  SetFieldText(rec.FromId, "70000,100");
  SetFieldText(rec.Subject, subject);
  SetTextSize(rec, size);
  return rec;
}

/// The list line of rec as record number recno.
std::string LineAt(int32_t recno, const HeaderRecord& rec) {
  return HeaderListLine(recno, rec);
}

// Record number 0 is shown as 1. The number and ". " take 6 characters, so the subject starts at
// 6, the date at 32, the time at 42, the suffix at 51, the size at 58, the mark at 64 and the
// sender at 66.
TEST(HeaderListLineTest, FieldsStandInTheirColumns) {
  const std::string line = LineAt(0, Record("Meeting x", 57));
  EXPECT_EQ(line,
            "   1. Meeting x                 05-Mar-93 14:05:00 EST       57   "
            "Ann Lee [70000,100]      ");
  EXPECT_EQ(line.size(), 91u);
  EXPECT_EQ(line.substr(0, 6), "   1. ");
  EXPECT_EQ(line.substr(6, 25), "Meeting x" + std::string(16, ' '));
  EXPECT_EQ(line.substr(32, 9), "05-Mar-93");
  EXPECT_EQ(line.substr(51, 6), "EST   ");
  EXPECT_EQ(line.substr(58, 5), "   57");
  EXPECT_EQ(line[64], ' ');
}

TEST(HeaderListLineTest, LongTextsAreCutWithTheMarker) {
  const std::string subject = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters
  const std::string line =
      LineAt(4, Record(subject, 1, false, "Someone With A Long Name Indeed"));
  // A text over 25 characters keeps its first 24, followed by the byte 0x10. The sender is cut
  // after name and bracketed ID are joined, so here the ID drops out altogether.
  EXPECT_EQ(line.substr(6, 25), subject.substr(0, 24) + "\x10");
  EXPECT_EQ(line.substr(66), "Someone With A Long Name\x10");
}

// Position 64 holds a space for an unmarked record, so the sender keeps its column either way.
TEST(HeaderListLineTest, MarkedRecordShowsTheCheckMark) {
  EXPECT_EQ(LineAt(0, Record("x", 1, true))[64], '\xFB');
}

// The number's width of 4 is a minimum: 9999 is shown as 10000, and what follows moves right by
// one, the date from 32 to 33 and the length from 91 to 92.
TEST(HeaderListLineTest, FiveDigitRecordNumbersShiftTheColumns) {
  const std::string line = LineAt(9999, Record("Meeting x", 57));
  EXPECT_EQ(line.substr(0, 7), "10000. ");
  EXPECT_EQ(line.substr(33, 9), "05-Mar-93");
  EXPECT_EQ(line.size(), 92u);
}

/// The index key of a record: its subject.
size_t SubjectKey(const uint8_t* record, int32_t, uint8_t* out, void*) {
  HeaderRecord rec;
  std::memcpy(&rec, record, sizeof rec);
  // The key is the subject's bytes with no terminator; the caller learns its length from the
  // return value.
  const std::string_view subject = FieldView(rec.Subject);
  std::memcpy(out, subject.data(), subject.size());
  return subject.size();
}

/// The same key, "k", for every record.
size_t OneKey(const uint8_t*, int32_t, uint8_t* out, void*) {
  out[0] = 'k';
  return 1;
}

// Gives a test an empty table in its own temporary directory. Besides the table's path, the specs
// name the message file quoted in the .dup head and the place where the .dup list goes.
class DumpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform::DrivesInit(&error)) << error;
    FileSpecFromPath(spec_, dir_.Dos("mail.tbl"));
    FileSpecFromPath(input_, dir_.Dos("mail.mes"));
    FileSpecFromPath(work_, dir_.Dos("mail"));
    TableCreate(table_, spec_, files_, 162, 400, pool_);
    TableZap(*table_);
    TableAllocPage(*table_);
  }
  void TearDown() override {
    // The index was created over the table, so it is freed first; tests that make no index leave
    // it null.
    if (index_) IndexFree(index_);
    TableFree(table_);
  }
  void Append(const HeaderRecord& rec) {
    rec_ = rec;
    TableAppend(*table_, RecordBytes(rec_));
  }
  void WriteList() {
    TableWriteList(console_, *table_, HeaderListLine, kHeading1, kHeading2, ".dbg");
  }
  // The first four lines of a list, with CRLF ends; the callers add the two headings. The date and
  // time are those set by epoch_.
  std::string Head(const std::string& source, int count) {
    return "\r\n" + source + " - 03/01/93 - 15:33:20\r\n" + std::to_string(count) +
           " records\r\n\r\n";
  }

  neb::testing::TempDir dir_;
  platform::HeldFiles files_;  // the table the test's run holds
  platform::Pool pool_{platform::CoreCount()};  // the threads of the run under test
  neb::testing::ScopedEnv epoch_{"SOURCE_DATE_EPOCH", "731000000"};  // 03/01/93 15:33:20
  FileSpec spec_, input_, work_;
  HeaderRecord rec_{};
  HeaderTable* table_ = nullptr;
  MessageIndex* index_ = nullptr;
  Console console_;
};

// With no records the walk over the table is at its end from the start, so only the head is
// written.
TEST_F(DumpsTest, EmptyTableGivesTheSixHeadLines) {
  neb::testing::ConsoleCapture console(console_);
  WriteList();
  EXPECT_EQ(neb::testing::ReadFile(dir_.Host("mail.dbg")),
            Head(dir_.Dos("mail.tbl"), 0) + kHeading1 + "\r\n" + kHeading2 + "\r\n");
  // Console lines end in "\n" alone, unlike those of the list file. The first is the empty line
  // written before the message.
  EXPECT_EQ(console.Text(), "\nsending message header list : " + dir_.Dos("mail.dbg") + "\n");
}

TEST_F(DumpsTest, HeaderListHasALinePerRecordInRecordOrder) {
  Append(Record("Meeting x", 57));
  Append(Record("Budget", 812, true, "Bob Carter"));
  {
    neb::testing::ConsoleCapture console(console_);
    WriteList();
  }
  EXPECT_EQ(neb::testing::ReadFile(dir_.Host("mail.dbg")),
            Head(dir_.Dos("mail.tbl"), 2) + kHeading1 + "\r\n" + kHeading2 + "\r\n" +
                "   1. Meeting x                 05-Mar-93 14:05:00 EST       57   "
                "Ann Lee [70000,100]      \r\n"
                "   2. Budget                    05-Mar-93 14:05:00 EST      812 \xFB "
                "Bob Carter [70000,100]   \r\n");
  // Writing the list walks the table itself and leaves it past the last record, so a caller cannot
  // count on its earlier position.
  EXPECT_TRUE(TableEof(*table_));
}

TEST_F(DumpsTest, DuplicatesListMarksTheBlankedEntries) {
  Append(Record("Same", 5));
  Append(Record("Other", 7));
  Append(Record("Same", 5));
  if (TableIsDirty(*table_)) TableFlush(*table_);
  IndexCreate(index_, *table_, RecordBytes(rec_), SubjectKey, nullptr);
  IndexBuild(*index_, RecordBytes(rec_));
  IndexSort(*index_);  // Other(1), Same(2), Same(0)
  // Two steps from the first entry reach the third. Its position less 1 is the second entry,
  // Same(2), which is the one blanked.
  IndexFirst(*index_, RecordBytes(rec_));
  IndexNext(*index_, RecordBytes(rec_));
  IndexNext(*index_, RecordBytes(rec_));
  IndexBlankAt(*index_, IndexPosition(*index_) - 1);
  neb::testing::ConsoleCapture console(console_);
  WriteDuplicateList(console_, *index_, input_, work_);
  EXPECT_EQ(console.Text(), "writing duplicates list to " + dir_.Dos("mail.dup") + "\n");
  // The blanked entry keeps its place and still counts among the 3 records; only the "!! " in
  // front tells it apart. The numbers are the table's plus 1, so the index order gives 2, 3, 1.
  EXPECT_EQ(neb::testing::ReadFile(dir_.Host("mail.dup")),
            Head(dir_.Dos("mail.mes"), 3) +
                "DpRec.# Subject                   Date      Time             Size   From\r\n"
                "-- ----- ------------------------- --------- --------------- ----- - "
                "-------------------------\r\n"
                "      2. Other                     05-Mar-93 14:05:00 EST        7   "
                "Ann Lee [70000,100]      \r\n"
                "!!    3. Same                      05-Mar-93 14:05:00 EST        5   "
                "Ann Lee [70000,100]      \r\n"
                "      1. Same                      05-Mar-93 14:05:00 EST        5   "
                "Ann Lee [70000,100]      \r\n");
  EXPECT_EQ(work_.Ext, "");  // the caller's work location is left alone
}

TEST_F(DumpsTest, ListFilesThatCannotBeCreatedEndTheRun) {
  // Changed only after the table was created with a good path. The list's name is built from the
  // table's spec, so this sends just the .dbg file into a directory that does not exist.
  FileSpecFromPath(spec_, dir_.Dos("missing\\mail.tbl"));
  EXPECT_EXIT(
      {
        neb::testing::ShowConsoleOn(console_, 2);
        WriteList();
      },
      ::testing::ExitedWithCode(1),
      "RMTABLE: problem opening list file c:.*missing.mail\\.dbg\nError #3 Path not found");
  // The index is neither built nor sorted: the run ends when the file cannot be created, before
  // the first entry is read, so the key does not matter.
  IndexCreate(index_, *table_, RecordBytes(rec_), OneKey, nullptr);
  FileSpecFromPath(work_, dir_.Dos("missing\\mail"));
  // ProblemWith starts its message with ";", which gives the line end before "problem". The
  // unescaped dot in "missing.mail" stands for the backslash.
  EXPECT_EXIT(
      {
        neb::testing::ShowConsoleOn(console_, 2);
        WriteDuplicateList(console_, *index_, input_, work_);
      },
      ::testing::ExitedWithCode(1), "\nproblem opening c:.*missing.mail\\.dup\nError #3");
}

}  // namespace
}  // namespace neb
