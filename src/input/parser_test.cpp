/*
 * Checks the message parser three ways: fixed inputs with expected ranges and records, whole table
 * builds from the mapped input against builds through the reader, and the parse over raw bytes
 * against a plain line-by-line version of the same rules. The fixtures stack up: the first holds
 * drives, reader and thread pool, the next adds table, keyboard pipe and console, the last
 * rebuilds the same bytes under different tunings. A build needs its input written, pinned and
 * read into the reader before the table is created. Runs that end the process are tested in a
 * child.
 */
#include "input/parser.h"
#include "input/parser_internal.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "report/console.h"
#include "input/reader.h"
#include "platform/pinned.h"
#include "platform/drives.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/syscalls.h"
#include "platform/test_util.h"
#include "report/test_capture.h"
#include "store/table.h"
#include "platform/cores.h"
#include "platform/pool.h"

namespace neb {
namespace {

using namespace std::string_literals;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using neb::testing::ShowConsoleOn;

// The seven bytes that open a marker line, as many as "Date:  " has. A line ends a message only if
// it starts with all seven, so the blank, 0xCC and SOM alone are body text.
const std::string kSom = " \xCCSOM\xB9|"s;

// Where one message lies and how much text its body has: start and length are in bytes, header
// lines included, and text_size counts body characters other than blanks, wrapping at 16 bits.
struct Range {
  int32_t start;
  int32_t length;
  uint16_t text_size;
  bool operator==(const Range&) const = default;
};

// GoogleTest picks this up to print a Range in a failure, which would otherwise show as raw bytes.
std::ostream& operator<<(std::ostream& os, const Range& r) {
  return os << "{" << r.start << ", " << r.length << ", " << r.text_size << "}";
}

// With the default arguments this is 28 + 32 + 14 = 74 bytes, the number the ranges below build
// on. Subject "s" with CR alone gives 27 + 31 + 9 = 67.
std::string Header(const std::string& subject = "hello", const std::string& eol = "\r\n") {
  return "Date:  15-Mar-93 14:23 EST" + eol + "From:  John Smith [76711,1060]" + eol +
         "Subj:  " + subject + eol;
}

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform::DrivesInit(&error)) << error;
  }
  void TearDown() override { ReaderFree(reader_); }

  // Parses the whole file as the table build does and keeps every message.
  std::vector<HeaderRecord> ParseAll(const std::string& bytes) {
    // A test may call this several times, so the reader of the call before goes first. The file is
    // then rewritten and pinned before ReaderCreate, which takes the pinned files_.
    ReaderFree(reader_);
    neb::testing::WriteFile(dir_.Host("x.mes"), bytes);
    FileSpecFromPath(spec_, dir_.Dos("x.mes"));
    platform::PinInput(files_, dir_.Dos("x.mes"));
    ReaderCreate(reader_, spec_, files_);
    ReaderFill(*reader_);
    std::vector<HeaderRecord> records;
    // Each call that gets anywhere takes at least one byte, so the file's size bounds the number
    // of calls. A parse that stands still leaves the loop by this count and fails the ReaderAtEnd
    // check below instead of hanging.
    size_t calls = 0;
    do {
      HeaderRecord rec;
      std::memset(&rec, 0xAA, sizeof rec);  // the parse must clear it
      ParseMessage(*reader_, rec);
      // Date[0] is the field's length byte. A real message has 9 there even when its Date line is
      // short, as missing columns are filled with blanks; 0 thus means that no message was left,
      // and then the other fields checked here must be zero too.
      if (rec.Date[0] != 0) records.push_back(rec);
      else EXPECT_EQ(rec.Start[0] | rec.Length[0] | rec.Subject[0], 0);
    } while (!ReaderAtEnd(*reader_) && ++calls <= bytes.size());
    EXPECT_TRUE(ReaderAtEnd(*reader_));
    return records;
  }

  std::vector<Range> RangesOf(const std::string& bytes) {
    std::vector<Range> ranges;
    for (const HeaderRecord& rec : ParseAll(bytes))
      ranges.push_back({GetStart(rec), GetLength(rec), GetTextSize(rec)});
    return ranges;
  }

  neb::testing::TempDir dir_;
  platform::HeldFiles files_;
  platform::Pool pool_{platform::CoreCount()};  // the threads of the run under test
  FileSpec spec_;
  MessageReader* reader_ = nullptr;
};

TEST_F(ParserTest, MessageRanges) {
  const std::string h = Header();
  // The ranges below have 74 worked into them: in the first case the message starts behind the
  // 2-byte empty line, is 74 + 11 = 85 bytes long and counts the 8 letters of "body text". A
  // changed default header stops the test here rather than in case after case.
  ASSERT_EQ(h.size(), 74u);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<Range> messages;
  };
  const std::vector<Case> cases = {
      {"empty line before the first Date line", "\r\n" + h + "body text\r\n", {{2, 85, 8}}},
      {"marker line between messages",
       h + "one\r\n" + kSom + " rest\r\njunk\r\n" + h + "two\r\n",
       {{0, 79, 3}, {99, 79, 3}}},
      {"Date: with one blank does not split", h + "Date: x\r\n", {{0, 83, 6}}},
      {"Date:  in the body starts a message", h + "Date:  x\r\n", {{0, 74, 0}}},
      {"Ctrl-Z blank stays out", h + "abc\r\n ", {{0, 79, 3}}},
      {"one blank with a line end is a real line", h + "abc\r\n \r\n", {{0, 82, 3}}},
      {"file ends after the Subj line", h, {{0, 74, 0}}},
      {"file ends inside the Subj line", h.substr(0, 72), {{0, 72, 0}}},
      {"file ends with a Date line", h + "x\r\nDate:  16-Mar-93 10:00 EST\r\n", {{0, 77, 1}}},
      {"Date line as the last line, no line end", h + "Date:  16-Mar-93", {{0, 74, 0}}},
      {"no Date line at all", "hello\r\nworld\r\n", {}},
      {"last body line without line end", h + "abc\r\nlast line", {{0, 88, 11}}},
      {"only a Ctrl-Z blank after the Subj line", h + " ", {{0, 74, 0}}},
      {"lines before the marker, between it and the next Date",
       "junk\r\n" + h + kSom + "\r\nx\r\n" + h,
       {{6, 74, 0}, {92, 74, 0}}},
      {"line shorter than 7 never ends a message", h + " \xCCSOM\r\n", {{0, 81, 4}}},
      {"marker as the last line", h + "b\r\n" + kSom, {{0, 77, 1}}},
      {"tabs and 0xFF count, blanks do not", h + "a \t\xff b\r\n", {{0, 82, 4}}},
      {"LF CR line ends", h + "ab\n\rcd\n\r", {{0, 82, 4}}},
      {"CR-only line ends", Header("s", "\r") + "ab\r" + Header("t", "\r"),
       {{0, 70, 2}, {70, 67, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RangesOf(c.bytes), c.messages);
  }
}

TEST_F(ParserTest, BodyCountsTheFirst80CharactersOfALineModulo65536) {
  std::string body;
  for (int i = 0; i < 875; ++i) body += std::string(100, 'x') + "\r\n";  // 875 * 80 = 70000
  const std::string bytes = Header() + body;
  EXPECT_EQ(RangesOf(bytes), (std::vector<Range>{{0, static_cast<int32_t>(bytes.size()), 4464}}));
}

TEST_F(ParserTest, BodyCountAtEveryLineLengthAndWithBytesNearABlank) {
  // Blanks are counted several bytes at a time: every length and alignment,
  // and bytes one bit from a blank (0xA0, 0x00, 0x21, also right behind one).
  const char kPattern[] = "a  \xA0 \x00" "b \x21  c \x20\xA0\xA0 d   e\xFF \x01";
  // The size minus one keeps the zero byte inside the pattern and drops just the terminator; a
  // string made from the pointer alone would stop at that zero.
  const std::string pattern(kPattern, sizeof kPattern - 1);
  std::string bytes;
  std::vector<Range> expected;
  // Lengths go past 80 so that the cut is met too: at 90 the last ten characters add to the
  // message's length but not to its count.
  for (size_t length = 1; length <= 90; ++length) {
    std::string line;
    while (line.size() < length) line += pattern;
    line.resize(length);
    const int32_t start = static_cast<int32_t>(bytes.size());
    bytes += Header() + line + "\r\n";
    const std::string counted = line.substr(0, 80);
    const auto blanks = std::count(counted.begin(), counted.end(), ' ');
    expected.push_back({start, static_cast<int32_t>(bytes.size()) - start,
                        static_cast<uint16_t>(counted.size() - static_cast<size_t>(blanks))});
  }
  EXPECT_EQ(RangesOf(bytes), expected);
}

TEST_F(ParserTest, BodyLinesLongerThanTheReaderBufferCountAndEndExactly) {
  const std::string h = Header();
  const std::string bytes = h + std::string(40000, 'L') + "\r\n" + h + "z";
  // The first message takes 74 + 40000 + 2 = 40076 bytes, and 80 characters of its one body line
  // count. The second starts right there and is 74 + 1 bytes long, its body line having no line
  // end.
  EXPECT_EQ(RangesOf(bytes), (std::vector<Range>{{0, 40076, 80}, {40076, 75, 1}}));
}

// The expected record: the given texts, every other byte zero.
HeaderRecord Record(const std::string& date, const std::string& time, const std::string& suffix,
                    uint8_t marked, const std::string& name, const std::string& id,
                    const std::string& subject, int32_t length) {
  HeaderRecord rec;
  ClearRecord(rec);
  SetFieldText(rec.Date, date);
  SetFieldText(rec.Time, time);
  SetFieldText(rec.TimeSuffix, suffix);
  rec.Marked = marked;
  SetFieldText(rec.FromName, name);
  SetFieldText(rec.FromId, id);
  SetFieldText(rec.Subject, subject);
  SetStart(rec, 0);
  SetLength(rec, length);
  return rec;
}

// One readable line for failure messages. Start, length and the bytes behind a field's text are
// not in it, which is why HeaderFields compares the raw records as well.
std::string Describe(const HeaderRecord& rec) {
  return FieldText(rec.Date) + "|" + FieldText(rec.Time) + "|" + FieldText(rec.TimeSuffix) + "|" +
         std::to_string(rec.Marked) + "|" + SenderText(rec) + "|" + FieldText(rec.Subject);
}

TEST_F(ParserTest, HeaderFields) {
  const std::string name73(73, 'N');
  const std::string id72(72, 'I');
  const std::string subject80(80, 'S');
  struct Case {
    std::string date, from, subj;
    HeaderRecord expected;
  };
  auto lines = [](const Case& c) { return c.date + "\r\n" + c.from + "\r\n" + c.subj + "\r\n"; };
  // The first two cases turn on column 23 of the Date line. A blank there means hours and minutes
  // only, so ":00" is added and columns 24 to 26 are the suffix. In "14:23:45" it is a colon, so
  // columns 18 to 25 are taken whole and the suffix becomes "---".
  std::vector<Case> cases = {
      {"Date:  15-Mar-93 14:23 EST", "From:  John Smith [76711,1060]", "Subj:  Re: hello",
       Record("15-Mar-93", "14:23:00", "EST", 0, "John Smith", "76711,1060", "Re: hello", 0)},
      {"Date:  15-Mar-93 14:23:45", "From:  John Smith 76711,1060", "Subj:hi",
       Record("15-Mar-93", "14:23:45", "---", 0, "John Smith", "76711,1060", "hi", 0)},
      {"Date:  06-Jun-92 15:03", "From:  Smith", "Subj:  ",
       Record("06-Jun-92", "15:03:00", "   ", 0, "Smith", "000000,0000", "", 0)},
      {"Date:  ", "From:!`Jane Doe [1,2]", "no colon here",
       Record("         ", "     :00", "   ", 1, "Jane Doe", "1,2", "no colon here", 0)},
      {"Date:  01-Jan-93 9", "From:`! x", "Subj:   a: b ",
       Record("01-Jan-93", "9    :00", "   ", 0, "", "x", "a: b ", 0)},
      {"Date:  01-Jan-93 10:00 EST", "From:  " + name73, "Subj:  " + subject80,
       Record("01-Jan-93", "10:00:00", "EST", 0, name73.substr(0, 50), "000000,0000",
              subject80.substr(0, 60), 0)},
      {"Date:  01-Jan-93 10:00:00", "From:   " + id72, "Subj:" + subject80,
       Record("01-Jan-93", "10:00:00", "---", 0, "", id72.substr(0, 11), subject80.substr(0, 60),
              0)},
      {"Date:  01-Jan-93 10:00 EST", "From:  Name [", "Subj:  x" + std::string(100, 'y'),
       Record("01-Jan-93", "10:00:00", "EST", 0, "Name", "", "x" + std::string(59, 'y'), 0)},
      {"Date:  01-Jan-93 10:00 EST", "From:  Name ]", "",
       Record("01-Jan-93", "10:00:00", "EST", 0, "Name", "", "", 0)},
      {"Date:  01-Jan-93 10:00 EST", "Fro", "Subj",
       Record("01-Jan-93", "10:00:00", "EST", 0, "", "000000,0000", "Subj", 0)},
  };
  for (Case& c : cases) {
    const std::string bytes = lines(c);
    // None of these files has a body, so the message is the whole file, and its length is known
    // only once the lines are joined.
    SetLength(c.expected, static_cast<int32_t>(bytes.size()));
    std::vector<HeaderRecord> got = ParseAll(bytes);
    ASSERT_EQ(got.size(), 1u) << c.date;
    EXPECT_EQ(Describe(got[0]), Describe(c.expected));
    // Finds bytes left behind a field's text. ParseAll hands the parser a record full of 0xAA, so
    // a byte it did not clear differs here.
    EXPECT_EQ(std::memcmp(&got[0], &c.expected, sizeof(HeaderRecord)), 0) << Describe(c.expected);
  }
}

TEST_F(ParserTest, LinesAreCutTo80ColumnsBeforeTheyAreRead) {
  // The subject is taken from the first 80 columns only.
  const std::string bytes = "Date:  01-Jan-93 10:00 EST\r\nFrom:  A B\r\nSubj:" +
                            std::string(75, ' ') + "abcdef\r\n";
  std::vector<HeaderRecord> got = ParseAll(bytes);
  ASSERT_EQ(got.size(), 1u);
  // "Subj:" and 75 blanks fill exactly 80 columns. The letters start at column 81 and are cut off
  // before the subject is looked for.
  EXPECT_EQ(FieldText(got[0].Subject), "");
}

TEST_F(ParserTest, SignatureMessageNeedsBothTexts) {
  HeaderRecord rec;
  ClearRecord(rec);
  SetFieldText(rec.Subject, kTitle);
  SetFieldText(rec.FromName, kAuthorName);
  EXPECT_TRUE(IsSignatureMessage(rec));
  // Differs from the constant only by a blank in place of byte 0xFF, so the texts have to be
  // compared byte for byte. The same goes for the blank added behind the subject below.
  SetFieldText(rec.FromName, "Rusk Malby");
  EXPECT_FALSE(IsSignatureMessage(rec));
  SetFieldText(rec.FromName, kAuthorName);
  SetFieldText(rec.Subject, std::string(kTitle) + " ");
  EXPECT_FALSE(IsSignatureMessage(rec));
}

TEST_F(ParserTest, OutsideDataNeverHangsNorLeavesTheFile) {
  std::string noise;
  // A fixed start value gives the same bytes on each run. The 32-bit product wraps, which is well
  // defined for unsigned types, and its top byte is used.
  uint32_t x = 12345;
  for (int i = 0; i < 60000; ++i) {
    x = x * 1103515245 + 12345;
    noise += static_cast<char>(x >> 24);
  }
  const std::vector<std::string> inputs = {
      noise,
      std::string(30000, '\0'),
      Header() + noise,
      "Date:  " + noise,
      std::string(20000, 'D') + "\r\nDate:  " + std::string(20000, 'x') + "\r\nF\r\nS\r\n" + noise,
      "Date:  a\r\nDate:  b\r\nDate:  c\r\nDate:  d",
  };
  // What must hold for whatever bytes come in: messages follow each other without overlap, none is
  // empty, none reaches past the end, and each starts on a "Date:  " line. The end of one message
  // is carried over to the check of the next.
  for (const std::string& bytes : inputs) {
    int32_t end = 0;
    for (const HeaderRecord& rec : ParseAll(bytes)) {
      ASSERT_GE(GetStart(rec), end);
      ASSERT_GT(GetLength(rec), 0);
      end = GetStart(rec) + GetLength(rec);
      ASSERT_LE(end, static_cast<int32_t>(bytes.size()));
      ASSERT_EQ(bytes.compare(GetStart(rec), 7, "Date:  "), 0);
    }
  }
}

// A large generated file: every message's range and body count must come
// out exactly as it was built.
TEST_F(ParserTest, HundredThousandMessages) {
  const std::vector<std::string> ends = {"\r\n", "\n", "\r"};
  std::string bytes;
  bytes.reserve(14'000'000);
  std::vector<Range> expected;
  for (int i = 0; i < 100'000; ++i) {
    // The line end changes from message to message, so this one file mixes all three kinds.
    const std::string& eol = ends[i % 3];
    const int32_t start = static_cast<int32_t>(bytes.size());
    bytes += "Date:  0" + std::to_string(1 + i % 9) + "-Jan-93 10:" + std::to_string(10 + i % 50) +
             " EST" + eol + "From:  Sender " + std::to_string(i) + " [7" + std::to_string(i) + "]" +
             eol + "Subj:  subject " + std::to_string(i % 777) + eol;
    uint16_t text_size = 0;
    for (int line = 0; line < i % 4; ++line) {
      const int width = (i * 7 + line * 13) % 120;
      bytes += std::string(width, static_cast<char>('a' + line)) + " ." + eol;
      // A body line is `width` letters, a blank and a dot. Letters count up to column 80; the dot
      // stands in column width + 2 and counts while that is at most 80. Width 78 gives 78 + 1 =
      // 79; width 79 puts the dot in column 81 and gives 79 + 0.
      text_size = static_cast<uint16_t>(text_size + std::min(width, 80) + (width < 79 ? 1 : 0));
    }
    expected.push_back({start, static_cast<int32_t>(bytes.size()) - start, text_size});
    // Added after the range was noted, as the marker line ends the message without belonging to
    // it, and the junk behind it is skipped up to the next Date line.
    if (i % 10 == 9) bytes += kSom + " between" + eol + "junk" + eol;
  }
  std::vector<Range> got = RangesOf(bytes);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "message " << i;
}

// The table build over a file: a reader, a fresh table bound to one record,
// and a keyboard fed from a pipe.
class BuildTableTest : public ParserTest {
 protected:
  void Prepare(const std::string& bytes, const std::string& keys) {
    neb::testing::WriteFile(dir_.Host("x.mes"), bytes);
    FileSpecFromPath(spec_, dir_.Dos("x.mes"));
    platform::PinInput(files_, dir_.Dos("x.mes"));
    ReaderCreate(reader_, spec_, files_);
    ReaderFill(*reader_);
    FileSpecFromPath(table_spec_, dir_.Dos("x.tbl"));
    // A page holds 400 records; the tests that cross page boundaries choose their message counts
    // by this number.
    TableCreate(table_, table_spec_, files_, sizeof rec_, 400, pool_);
    TableZap(*table_);
    TableAllocPage(*table_);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The keys go in before the write end is closed, so a read gets them and then end of file
    // instead of waiting for more. They are few enough for the pipe's buffer, so the write does
    // not block although nobody reads yet.
    ASSERT_EQ(write(fds[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    close(fds[1]);
    key_fd_ = fds[0];
    platform::KeyboardOpen(console_.Keyboard, key_fd_);
  }
  // The table is freed while pool_, which it was created with, still exists; the base then frees
  // the reader. key_fd_ is -1 when no pipe was opened.
  void TearDown() override {
    TableFree(table_);
    if (key_fd_ >= 0) close(key_fd_);
    ParserTest::TearDown();
  }
  std::string Build() {
    ::testing::internal::CaptureStdout();
    BuildHeaderTableWith(console_, *reader_, *table_, rec_, spec_, debug_, tuning_);
    // Whatever the console still holds has to reach stdout before the capture ends, or it would be
    // missing from the returned text.
    FlushConsole(console_);
    return ::testing::internal::GetCapturedStdout();
  }

  FileSpec table_spec_;
  HeaderTable* table_ = nullptr;
  HeaderRecord rec_{};
  int key_fd_ = -1;
  bool debug_ = false;
  Console console_;
  ParseTuning tuning_;  // how the build reads the input
};

// The id behind the name gives the line its last blank, and the parser splits name from id there.
// A sender with a blank of its own therefore still comes out whole.
std::string SignatureMessage(std::string_view subject, std::string_view name) {
  return "Date:  01-Jan-93 10:00 EST\r\nFrom:  " + std::string(name) + " [76711,1060]\r\nSubj:  " +
         std::string(subject) + "\r\nsigned\r\n";
}

TEST_F(BuildTableTest, AppendsEveryMessageButTheOwnSignature) {
  const std::string bytes = SignatureMessage(kTitle, kAuthorName) +
                            SignatureMessage(kTitle, "Someone Else") +
                            SignatureMessage("other", kAuthorName) + Header("last") + "x\r\n ";
  std::vector<HeaderRecord> parsed = ParseAll(bytes);
  ASSERT_EQ(parsed.size(), 4u);
  // ParseAll left a reader behind, and Prepare sets reader_ without freeing the old one.
  ReaderFree(reader_);
  Prepare(bytes, "q");
  const std::string console = Build();
  EXPECT_THAT(console, HasSubstr("\ncreating message table\n"));
  EXPECT_EQ(TableCount(*table_), 3);
  EXPECT_TRUE(ReaderAtEnd(*reader_));
  // Read before the table is freed, so the last page, though only partly filled, must already be
  // written.
  const std::string tbl = neb::testing::ReadFile(dir_.Host("x.tbl"));
  ASSERT_EQ(tbl.size(), 3 * sizeof(HeaderRecord));
  // The first message is the signature and is left out, so table record i is parsed message i + 1.
  // The next two match in only one of the two texts and stay.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::memcmp(tbl.data() + i * sizeof(HeaderRecord), &parsed[i + 1],
                          sizeof(HeaderRecord)),
              0)
        << "record " << i;
}

TEST_F(BuildTableTest, EmptyFileLeavesTheTableEmpty) {
  Prepare("no messages\r\n", "");
  Build();
  EXPECT_EQ(TableCount(*table_), 0);
  // A table without records leaves no file at all, which is why BuildWith asks whether it exists
  // before reading it.
  EXPECT_FALSE(neb::testing::Exists(dir_.Host("x.tbl")));
}

TEST_F(BuildTableTest, DebugModeWritesTheHeaderList) {
  Prepare(Header("one") + Header("two"), "");
  debug_ = true;
  // Debug mode is set twice: the build takes it as an argument, the console as a field of its own.
  console_.Debug = true;
  const std::string console = Build();
  EXPECT_THAT(console, HasSubstr("sending message header list : "));
  const std::string list = neb::testing::ReadFile(dir_.Host("x.dbg"));
  EXPECT_THAT(list, HasSubstr("\r\n2 records\r\n\r\n"
                              "Rec.# Subject                   Date      Time             Size   From"
                              "\r\n----- ------------------------- --------- --------------- ----- - "
                              "-------------------------\r\n"));
  EXPECT_THAT(list, HasSubstr("   2. two"));
}

TEST_F(BuildTableTest, EscapeStopsTheRun) {
  Prepare(Header("one"), "\x1b");
  // The block runs in a child process and the text is matched against the child's stderr, hence
  // the console on descriptor 2. Build is not used, as a run that exits would never end its stdout
  // capture.
  EXPECT_EXIT(
      {
        ShowConsoleOn(console_, 2);
        BuildHeaderTableWith(console_, *reader_, *table_, rec_, spec_, false, tuning_);
      },
      ExitedWithCode(1), "escaped while reading messages");
}

// One build's visible result: the .tbl, the console, the record count and
// the record the last call left.
struct BuildResult {
  std::string tbl;
  std::string console;
  int32_t count = 0;
  std::string last;
  bool operator==(const BuildResult&) const = default;
};

class StretchedBuildTest : public BuildTableTest {
 protected:
  // One full run over `bytes`: takes down what the run before left in the fixture, prepares anew
  // with no keys waiting, builds, and gathers what can be seen of the result. Results of two calls
  // can be compared directly.
  BuildResult BuildWith(const std::string& bytes, const ParseTuning& tuning) {
    TableFree(table_);
    ReaderFree(reader_);
    if (key_fd_ >= 0) close(key_fd_);
    // Should Prepare stop before it opens a new pipe, TearDown must not close the old number a
    // second time.
    key_fd_ = -1;
    // Each build is a run of its own, with its own held table.
    platform::ReleaseHeldFiles(files_);
    // Without this, a build that writes no table would be judged by the file of the one before.
    std::remove(dir_.Host("x.tbl").c_str());
    tuning_ = tuning;
    Prepare(bytes, "");
    BuildResult r;
    r.console = Build();
    r.count = TableCount(*table_);
    r.last.assign(reinterpret_cast<const char*>(&rec_), sizeof rec_);
    if (neb::testing::Exists(dir_.Host("x.tbl"))) r.tbl = neb::testing::ReadFile(dir_.Host("x.tbl"));
    EXPECT_TRUE(ReaderAtEnd(*reader_));
    return r;
  }
  // The reader's pass against the mapped stretches, cut at every few bytes
  // so that each kind of line meets a cut somewhere.
  void ExpectSameAsReader(const std::string& bytes, const std::string& what) {
    // The reader's pass is made once and is the measure for 24 mapped builds: 12 stretch sizes,
    // each with three threads and with none. The largest size, 1,048,576 bytes, exceeds the inputs
    // passed here, so that the file is one stretch without a cut.
    const BuildResult by_reader = BuildWith(bytes, {.MapInput = false});
    for (int64_t stretch : {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 1 << 20}) {
      // Three threads parsing, and none: the taking thread parses each.
      for (int threads : {3, -1}) {
        const BuildResult mapped = BuildWith(bytes, {.StretchBytes = stretch, .Threads = threads});
        // Checked first for its message: a wrong count is printed with both numbers, while the
        // full comparison below can only report false.
        ASSERT_EQ(mapped.count, by_reader.count) << what << ", stretches of " << stretch << ", " << threads;
        ASSERT_TRUE(mapped == by_reader) << what << ", stretches of " << stretch << ", " << threads;
      }
    }
  }
};

const std::string kDate = "Date:  15-Mar-93 14:23 EST";

TEST_F(StretchedBuildTest, CutsAnywhereGiveTheReadersTable) {
  // In the step-over case the Date lines start at 22, 35, 45 and 61. The true first message, at
  // 22, takes the one at 35 as its Subj line, so the next starts at 45. A stretch cut at 34 starts
  // with 35 instead, uses 45 as its From line and next finds 61. Its finds agree with the true
  // order only from 61 on, and 45 is not among them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no message at all", "just some text\r\nand more\r\n"},
      {"empty lines only", "\r\n\r\n\n\r"},
      {"junk before the first message", "junk\r\n" + kSom + "\r\n" + Header("a") + "body\r\n"},
      {"Date lines as From and Subj", kDate + "\r\n" + kDate + "\r\n" + kDate + "\r\nbody\r\n" +
                                          Header("b") + "x\r\n"},
      {"a Date line as Subj right before the next message",
       kDate + "\r\nFrom:  A\r\n" + kDate + "\r\n" + Header("next") + "body\r\n" + Header("o")},
      // Cut at 34 bytes, the second stretch's own calls run from the Subj
      // line on and skip the true next message, but hold the one after it.
      {"a stretch whose own calls step over the next message",
       std::string(20, 'J') + "\r\nDate:  a\r\nF\r\nDate:  b\r\nDate:  c\r\nF\r\nS\r\n"
                              "Date:  d\r\nF\r\nS\r\nbody\r\n"},
      {"a Date line as Subj only", Header("c") + kDate + "\r\n" + kDate + "\r\n" + kDate +
                                       "\r\nFrom:  x\r\nSubj:  y\r\nz\r\n"},
      {"CR CR LF and lone CRs", "Date:  01-Jan-93 10:00 EST\r\r\nFrom:  A [1,2]\r\rSubj:  s\r\r\n"
                                "b\r\r\n" + kDate + "\r\rFrom:  B\r\nSubj:  t\rend\r"},
      {"LF CR line ends", kDate + "\n\rFrom:  A\n\rSubj:  s\n\rbody\n\r" + kDate + "\n\r"},
      {"SOM lines end messages", Header("d") + "one\r\n" + kSom + "\r\nafter\r\n" + Header("e") +
                                     kSom + "x\r\n" + kSom + "\r\n"},
      {"Ctrl-Z blank at the end", Header("f") + "text\r\n "},
      {"a blank with a line end at the end", Header("g") + "text\r\n \r\n"},
      {"last line without an end", Header("h") + "no line end"},
      {"Date line as the last line", Header("i") + "x\r\n" + kDate},
      {"Date line with its end as the last line", Header("j") + "x\r\n" + kDate + "\r\n"},
      {"header cut short", kDate + "\r\nFrom:  only"},
      {"own signature", SignatureMessage(kTitle, kAuthorName) + Header("k") + "b\r\n"},
      {"lines over 255 bytes", Header(std::string(300, 's')) + std::string(700, 'x') + "\r\n" +
                                   Header("l") + std::string(17000, ' ') + "y\r\n"},
      {"blanks at every column of lines of every length up to 100", [] {
         std::string body = Header("p");
         for (size_t length = 0; length <= 100; ++length) {
           std::string line;
           // 7k and k leave the same remainder by 3, so a blank stands where k + length is a
           // multiple of 3. Each longer line thus has its blanks one column further left.
           for (size_t k = 0; k < length; ++k) line += (k * 7 + length) % 3 == 0 ? ' ' : 'b';
           body += line + (length % 2 ? "\r\n" : "\n");
         }
         // The last line is 81 blanks without a line end. That is not the lone blank left out at a
         // file's end, so it belongs to the message's length while adding nothing to its count.
         return body + std::string(79, ' ') + "\r\n" + std::string(81, ' ');
       }()},
      {"a message over 65,520 bytes", Header("m") + std::string(70000, 'z') + "\r\n" + Header("n")},
  };
  for (const auto& [what, bytes] : cases) ExpectSameAsReader(bytes, what);
}

// Random files built from the lines that matter, with every line end.
TEST_F(StretchedBuildTest, RandomFilesGiveTheReadersTable) {
  // The seed is fixed, so the file number in a failure names the same file on the next run of the
  // same build.
  std::mt19937 random(20240613);
  const std::vector<std::string> lines = {kDate,
                                          "Date:  02-Feb-94 09:15",
                                          "Date: not quite",
                                          "From:  Jane Doe [70000,100]",
                                          "Subj:  Re: things",
                                          kSom,
                                          " ",
                                          "",
                                          "body text with  blanks",
                                          std::string(90, 'w')};
  const std::vector<std::string> ends = {"\r\n", "\r", "\n", "\r\r\n", "\n\r"};
  for (int file = 0; file < 60; ++file) {
    std::string bytes;
    const int count = static_cast<int>(random() % 40);
    for (int k = 0; k < count; ++k)
      bytes += lines[random() % lines.size()] + ends[random() % ends.size()];
    if (random() % 3 == 0) bytes += " ";
    ExpectSameAsReader(bytes, "random file " + std::to_string(file));
  }
}

// Kept records go into the pages in runs; signature messages, left out,
// break a run, here on both sides of page boundaries and at the file's end.
TEST_F(StretchedBuildTest, PagesFilledInRunsHoldWhatTheReaderAppends) {
  std::string bytes;
  for (int k = 0; k < 1300; ++k) {
    // Each signature goes in front of record k. With 400 records a page, 399 is the last of the
    // first page and 400 the first of the second, so runs break just before the boundary and right
    // on it. The one in front of 0 makes the file open with a message that is left out.
    if (k == 0 || k == 399 || k == 400 || k == 801 || k % 97 == 5)
      bytes += SignatureMessage(kTitle, kAuthorName);
    bytes += Header("m" + std::to_string(k)) + "body " + std::to_string(k) + "\r\n";
  }
  bytes += SignatureMessage(kTitle, kAuthorName);
  const BuildResult by_reader = BuildWith(bytes, {.MapInput = false});
  // Shows that the signatures were left out of the measure itself; 1300 records are three full
  // pages and 100 in a fourth.
  ASSERT_EQ(by_reader.count, 1300);
  for (int64_t stretch : {int64_t{333}, int64_t{4096}, int64_t{1} << 20}) {
    for (int threads : {3, -1}) {
      const BuildResult mapped = BuildWith(bytes, {.StretchBytes = stretch, .Threads = threads});
      EXPECT_TRUE(mapped == by_reader) << "stretches of " << stretch << ", " << threads;
    }
  }
}

// Leaves this process no room for another thread: a limit of one process
// for its user, which root is not held to, so root first hands `dir` and
// itself over to another user. True when a thread then indeed cannot be
// started.
bool NoThreadToBeHad(const std::filesystem::path& dir) {
  if (geteuid() == 0) {
    constexpr uid_t kNobody = 65534;
    // Ownership changes while the process may still do it; later the build has to remove, create
    // and write files here as the other user.
    if (chown(dir.c_str(), kNobody, kNobody) != 0) return false;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (chown(entry.path().c_str(), kNobody, kNobody) != 0) return false;
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return false;
  }
  // Soft and hard limit alike. The limit counts the user's running threads, this one included, so
  // the next start is refused.
  const rlimit one{1, 1};
  if (setrlimit(RLIMIT_NPROC, &one) != 0) return false;
  // Tried out rather than assumed: std::thread reports a refused start by throwing
  // std::system_error, and a thread that does start means the limit has no hold here.
  try {
    std::thread([] {}).join();
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

TEST_F(StretchedBuildTest, WithNoThreadToBeHadThePhaseGivesTheReadersTable) {
  // Over two pages, so that pages are written while the build goes on.
  std::string bytes;
  for (int n = 0; n < 900; ++n) bytes += Header("subject " + std::to_string(n)) + "body\r\n";
  // All in a child of its own, which gives up its threads for good; the
  // reader's table is made there too, since no thread of the parent's
  // would be there to end.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child answers by its exit code alone: 3 when the reader's build did not give 900 records,
  // 2 when threads cannot be refused, 1 when the results differ, 0 when they agree. _exit ends it
  // without the test runner's cleanup, which is the parent's to do.
  if (child == 0) {
    const BuildResult by_reader = BuildWith(bytes, {.MapInput = false});
    if (by_reader.count != 900) _exit(3);
    if (!NoThreadToBeHad(std::filesystem::path(dir_.Host("x.mes")).parent_path())) _exit(2);
    const BuildResult mapped = BuildWith(bytes, {.StretchBytes = 4096, .Threads = 3});
    _exit(mapped == by_reader ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "threads cannot be refused here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(StretchedBuildTest, AFileThatShrankBeforeThePhaseStopsAsTheReaderDoes) {
  Prepare(Header("one") + std::string(40000, 'x') + "\r\n" + Header("two"), "");
  // Cut only after Prepare, so that the file was pinned and the reader filled at the old size.
  // Byte 20000 lies inside the long body line, and the second message is gone.
  ASSERT_EQ(truncate(dir_.Host("x.mes").c_str(), 20000), 0);
  tuning_ = {.StretchBytes = 4096, .Threads = 2};
  EXPECT_EXIT(
      {
        ShowConsoleOn(console_, 2);
        BuildHeaderTableWith(console_, *reader_, *table_, rec_, spec_, false, tuning_);
      },
      ExitedWithCode(100), "Runtime error 100");
}

// Cuts the input to half its size at the n-th look at its size, as a file
// that shrinks under the run.
int g_input_fd = -1;
// Counts looks at the input's descriptor only. The state is global because the replaced entry is a
// plain function pointer, which can carry none.
int g_looks = 0;
int g_cut_at_look = 0;
std::string g_input_host;
// The size left after the cut; the test sets a quarter of the input.
off_t g_cut_to = 0;
// Takes the place of the platform's fstat. The cut comes before the real call, so that the same
// look already reports the smaller size, and it happens once, as the count meets the chosen number
// a single time. It calls ::fstat directly, since going through the platform's entry would lead
// back here.
int ShrinkingFstat(int fd, struct stat* st) {
  if (fd == g_input_fd && ++g_looks == g_cut_at_look) truncate(g_input_host.c_str(), g_cut_to);
  return ::fstat(fd, st);
}

TEST_F(StretchedBuildTest, AFileThatShrinksWhileTakenStopsThroughTheReaderWithTheTakenPages) {
  std::string bytes;
  // 346,890 bytes in all, a little over five stretches of 65,536, and ten pages of 400 records, so
  // pages can fill while stretches are still to be taken.
  for (int k = 0; k < 4000; ++k) bytes += Header("s" + std::to_string(k)) + "a body line\r\n";
  const BuildResult whole = BuildWith(bytes, {.MapInput = false});
  ASSERT_GT(whole.tbl.size(), 8u * 64800);
  TableFree(table_);
  ReaderFree(reader_);
  platform::ReleaseHeldFiles(files_);
  std::remove(dir_.Host("x.tbl").c_str());
  tuning_ = {.StretchBytes = 64 * 1024, .Threads = 2};
  Prepare(bytes, "");
  // Read after Prepare, which has just pinned the input anew.
  g_input_fd = files_.input.fd;
  g_input_host = dir_.Host("x.mes");
  g_looks = 0;
  g_cut_at_look = 5;  // once a few stretches are taken
  g_cut_to = static_cast<off_t>(bytes.size() / 4);
  // The fstat entry is replaced inside the child only, so the parent's calls are untouched. The
  // table file the child leaves is on disk and can be read here afterwards.
  EXPECT_EXIT(
      {
        ShowConsoleOn(console_, 2);
        platform::Sys().fstat = ShrinkingFstat;
        BuildHeaderTableWith(console_, *reader_, *table_, rec_, spec_, false, tuning_);
      },
      ExitedWithCode(100), "Runtime error 100");
  const std::string left = neb::testing::ReadFile(dir_.Host("x.tbl"));
  // Every page queued before the stop is in the file, whole and in order.
  EXPECT_GT(left.size(), 0u);
  EXPECT_EQ(left.size() % 64800, 0u);
  // The file has to be the beginning of the undisturbed table: a page missing in the middle or
  // written out of turn would differ here.
  EXPECT_EQ(left, whole.tbl.substr(0, left.size()));
}


// ---- the parse over the file's bytes against the procedure it replaced --
//
// The body was read line by line and each header field was cut out of its
// line by general text calls. The plain versions of those procedures stay
// here; the block-wise scan must give the same record, stop and ending
// line on every input.
namespace reference {

constexpr size_t kColumns = 80;

struct Line {
  std::string_view text;  // the first 80 bytes
  // Offset in the file of the line after this one. It accounts for the whole line, also for what
  // lies beyond the 80 bytes kept.
  int64_t next = 0;
};

// A line end is CR, LF, or CR followed by LF. LF CR is thus two ends with an empty line between:
// behind a Date line that ends so, the From line read is the empty one. CR CR LF works out the
// same way.
Line ReadLine(std::string_view in, int64_t pos) {
  const size_t n = FindLineEnd(reinterpret_cast<const uint8_t*>(in.data() + pos), in.size() - static_cast<size_t>(pos));
  auto next = pos + static_cast<int64_t>(n);
  const auto size = static_cast<int64_t>(in.size());
  if (next < size && in[static_cast<size_t>(next)] == 13) ++next;
  if (next < size && in[static_cast<size_t>(next)] == 10) ++next;
  return {in.substr(static_cast<size_t>(pos), std::min(n, kColumns)), next};
}

// Columns count from 1 and `to` is included: 8 to 16 of "Date:  15-Mar-93" is "15-Mar-93". A range
// that starts behind the text or is reversed gives an empty view, one that reaches past the end is
// cut. `from` must be at least 1.
std::string_view Columns(std::string_view text, size_t from, size_t to) {
  if (from > text.size() || to < from) return {};
  return text.substr(from - 1, std::min(to, text.size()) - from + 1);
}

// False for a column behind the text, which is what ends the blank-skipping loop in SubjLine at
// the end of a line.
bool ColumnIs(std::string_view text, size_t column, char ch) {
  return column >= 1 && column <= text.size() && text[column - 1] == ch;
}

// Writes a length byte and then the text, cut to the N - 1 bytes left. Bytes behind a short text
// are not touched, so the record must be cleared before. The test for zero keeps the null pointer
// of an empty view away from memcpy.
template <size_t N>
void Put(uint8_t (&field)[N], std::string_view text) {
  const size_t n = std::min(text.size(), N - 1);
  field[0] = static_cast<uint8_t>(n);
  if (n > 0) std::memcpy(field + 1, text.data(), n);
}

void DateLine(std::string_view line, HeaderRecord& rec) {
  // Padding to 26 columns makes each field's columns exist. "Date:  01-Jan-93 9" gives the time "9
  // :00" and a suffix of three blanks, since column 23 is then a blank.
  std::string padded(line);
  if (padded.size() < 26) padded.resize(26, ' ');
  Put(rec.Date, Columns(padded, 8, 16));
  if (ColumnIs(padded, 23, ' ')) {
    Put(rec.Time, std::string(Columns(padded, 18, 22)) + ":00");
    Put(rec.TimeSuffix, Columns(padded, 24, 26));
  } else {
    Put(rec.Time, Columns(padded, 18, 25));
    Put(rec.TimeSuffix, "---");
  }
}

void FromLine(std::string_view line, HeaderRecord& rec) {
  rec.Marked = ColumnIs(line, 6, '!') && ColumnIs(line, 7, '\x60') ? 1 : 0;
  const size_t blank = line.rfind(' ');
  // b is the last blank's column counted from 1, or 0 without one. In "From:  John Smith
  // [76711,1060]" it is 18: the name is columns 8 to 17, and the id starts at 19, or at 20 once
  // the bracket is skipped.
  const size_t b = blank == std::string_view::npos ? 0 : blank + 1;
  // The last blank then lies within the first seven columns, so there is no id behind the name:
  // "From:  Smith" has b = 7. With b = 8 the name is empty and the rest is the id.
  if (b < 8) {
    Put(rec.FromName, Columns(line, 8, line.size()));
    Put(rec.FromId, "000000,0000");
    return;
  }
  Put(rec.FromName, Columns(line, 8, b - 1));
  size_t i = b + 1;
  if (ColumnIs(line, i, '[')) ++i;
  std::string_view id = Columns(line, i, line.size());
  if (id.ends_with(']')) id.remove_suffix(1);
  Put(rec.FromId, id);
}

void SubjLine(std::string_view line, HeaderRecord& rec) {
  const size_t colon = line.find(':');
  // The column right behind the first colon, or the line's start when there is none. Later colons
  // and blanks at the end stay, so "Subj:   a: b " gives "a: b ".
  size_t i = colon == std::string_view::npos ? 1 : colon + 2;
  while (ColumnIs(line, i, ' ')) ++i;
  Put(rec.Subject, Columns(line, i, line.size()));
}

bool EndsMessage(std::string_view text) {
  return text.starts_with("Date:  ") || text.starts_with(kSom);
}

// The message at date_offset, its body read one line at a time.
MessageInBytes Message(std::string_view in, int64_t date_offset, HeaderRecord& rec) {
  ClearRecord(rec);
  SetStart(rec, static_cast<int32_t>(date_offset));
  const Line date = ReadLine(in, date_offset);
  DateLine(date.text, rec);
  const Line from = ReadLine(in, date.next);
  FromLine(from.text, rec);
  const Line subj = ReadLine(in, from.next);
  SubjLine(subj.text, rec);
  const auto size = static_cast<int64_t>(in.size());
  uint16_t text_size = 0;
  int64_t pos = subj.next;
  // Where the latest body line started, for the check at the end of the file; -1 while there is
  // none.
  int64_t last_offset = -1;
  bool last_lone_blank = false;
  while (pos < size) {
    const Line line = ReadLine(in, pos);
    if (EndsMessage(line.text)) {
      SetTextSize(rec, text_size);
      // The ending line is outside the length, and its characters were not counted either.
      SetLength(rec, static_cast<int32_t>(pos - date_offset));
      return {pos, line.text.starts_with("Date:  "), line.next};
    }
    const auto blanks = std::count(line.text.begin(), line.text.end(), ' ');
    // The cast makes the count wrap at 65536, as the record's 16-bit field requires.
    text_size = static_cast<uint16_t>(text_size + line.text.size() - static_cast<size_t>(blanks));
    last_offset = pos;
    last_lone_blank = line.text == " ";
    pos = line.next;
  }
  SetTextSize(rec, text_size);
  // A file may end in one blank that is not part of the message. It must be the whole last line
  // and have no line end: with a 74-byte header and "abc\r\n " the blank is at 79 and the size 80,
  // so the length is 79. "abc\r\n \r\n" keeps its blank line.
  const bool eof_blank = last_lone_blank && last_offset + 1 == size;
  SetLength(rec, static_cast<int32_t>((eof_blank ? last_offset : size) - date_offset));
  return {size, false, 0};
}

}  // namespace reference

std::string RecordText(const HeaderRecord& rec) {
  return std::string(reinterpret_cast<const char*>(RecordBytes(rec)), sizeof rec);
}

// Every line start of `bytes` as a call's start, in a block of exactly its
// size, so that a read past the end of the file is a sanitizer's fault.
void ExpectSameMessagesAsReference(const std::string& bytes, const std::string& what) {
  std::vector<char> exact(bytes.begin(), bytes.end());
  const std::string_view in(exact.data(), exact.size());
  const auto size = static_cast<int64_t>(in.size());
  // Steps by lines, not messages, so calls also start on lines that are no Date line, and both
  // parsers must treat those alike.
  for (int64_t pos = 0; pos < size; pos = reference::ReadLine(in, pos).next) {
    // Left unset on purpose of the check: all bytes are compared, so the parse has to clear the
    // record itself.
    HeaderRecord got;
    HeaderRecord want;
    const MessageInBytes g = ParseMessageInBytes(in, pos, got);
    const MessageInBytes w = reference::Message(in, pos, want);
    ASSERT_EQ(RecordText(got), RecordText(want)) << what << ", call at " << pos;
    ASSERT_EQ(g.Stop, w.Stop) << what << ", call at " << pos;
    // At the end of the file there is no ending line, so the two other results mean nothing then.
    if (w.Stop < size) {
      ASSERT_EQ(g.EndsAtDate, w.EndsAtDate) << what << ", call at " << pos;
      ASSERT_EQ(g.EndingNext, w.EndingNext) << what << ", call at " << pos;
    }
  }
}

// The bytes the line scan sees: line ends, blanks, D's and their one-bit
// neighbours.
std::string RandomBlockBytes(std::mt19937& random, size_t n) {
  // The literal is split before "a", which would otherwise be read as another hex digit of the
  // escape. The s suffix keeps the zero byte and what follows it.
  const std::string kBytes = "\r\n D\x8D\x8A\xA0\xC4\x0C\x0B\x21\x45" "a\x00\xFF"s;
  std::string bytes;
  for (size_t k = 0; k < n; ++k) bytes += kBytes[random() % kBytes.size()];
  return bytes;
}

TEST(LineBlockTest, VectorAndPortableScansMarkExactlyTheirBytes) {
  std::mt19937 random(77);
  std::vector<std::string> blocks;
  for (int k = 0; k < 2000; ++k) blocks.push_back(RandomBlockBytes(random, 64));
  // Steps of 9 put the value at 0, 9, 18 and on to 63, which is byte j of the j-th eight-byte
  // word: each word and each place within a word is met once.
  for (int value = 0; value < 256; ++value)  // every byte value in every lane
    for (size_t at = 0; at < 64; at += 9) {
      std::string block(64, 'x');
      block[at] = static_cast<char>(value);
      blocks.push_back(block);
    }
  for (const std::string& block : blocks) {
    LineBlock want;
    for (size_t k = 0; k < 64; ++k) {
      // The one must be 64 bits wide, as it is shifted by up to 63.
      const uint64_t bit = uint64_t{1} << k;
      if (block[k] == '\r' || block[k] == '\n') want.Ends |= bit;
      if (block[k] == ' ') want.Blanks |= bit;
      if (block[k] == 'D') want.Ds |= bit;
    }
    for (const LineBlock& got : {ScanLineBlock(block.data()), ScanLineBlockPortable(block.data())}) {
      ASSERT_EQ(got.Ends, want.Ends);
      ASSERT_EQ(got.Blanks, want.Blanks);
      ASSERT_EQ(got.Ds, want.Ds);
    }
    ASSERT_EQ(ScanLineEnds(block.data()), want.Ends);
  }
}

TEST(HeaderLineTest, FieldsAsThePlainCutsGiveThem) {
  const std::vector<std::string> lines = {
      "Date:  15-Mar-93 14:23 EST", "Date:  17-Jun-90 19:04:19", "Date:  17-Jun-90 19:04:19 extra",
      "Date:  01-Jan-00 00:00 X", "Date:  ", "Date:  x", "", " ",
      "From:  John Smith [76711,1060]", "From:  Bob [1,2", "From:  Name 70000,100]",
      "From:! Marked One [1,1]", "From:!`Marked Two [1,1]", "From:  NoBlankAtAll",
      "From:  " + std::string(60, 'n') + " [12345,6789]", "From: [x]", "From:  a b c d e ",
      "From:  trailing [] ", "Subj:  Re: things", "Subj:", "Subj:  ", "Subj:     spaced",
      "no colon at all", ":", "Subj:  " + std::string(73, 's'), "Subj::  two colons",
      "\xFF\x80\x01:\x00 odd bytes"s,
  };
  for (const std::string& whole : lines)
    for (size_t n = 0; n <= whole.size(); ++n) {  // every shorter line too
      const std::string line = whole.substr(0, n);
      // A heap block of just the line's size, so that a sanitizer catches a read past its end. A
      // string would have a terminator there.
      const std::vector<char> exact(line.begin(), line.end());
      const std::string_view text(exact.data(), exact.size());
      HeaderRecord got;
      HeaderRecord want;
      ClearRecord(got);
      ClearRecord(want);
      // The three parsers write different fields, so one record can take them all, and each parser
      // also sees lines meant for the others.
      ParseDateLine(text, got);
      reference::DateLine(text, want);
      ParseFromLine(text, got);
      reference::FromLine(text, want);
      ParseSubjLine(text, got);
      reference::SubjLine(text, want);
      ASSERT_EQ(RecordText(got), RecordText(want)) << "line \"" << line << "\"";
    }
}

TEST(MessageInBytesTest, TrickyFilesGiveTheLineByLineResult) {
  const std::string date = "Date:  15-Mar-93 14:23 EST";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CR CR LF and lone CRs", "Date:  01-Jan-93 10:00 EST\r\r\nFrom:  A [1,2]\r\rSubj:  s\r\r\n"
                                "b\r\r\n" + date + "\r\rFrom:  B\r\nSubj:  t\rend\r"},
      {"LF CR line ends", date + "\n\rFrom:  A\n\rSubj:  s\n\rbody\n\r" + date + "\n\r"},
      {"SOM lines", Header("d") + "one\r\n" + kSom + "\r\nafter\r\n" + Header("e") + kSom + "x"},
      {"near misses of ending lines", Header("n") + "Date: x\r\nDat\r\nD\r\n \xCCSOM\r\n Date:  \r\n"
                                      "xDate:  \r\n" + kSom.substr(0, 6) + "\r\nend\r\n"},
      {"Ctrl-Z blank at the end", Header("f") + "text\r\n "},
      {"a blank with a line end at the end", Header("g") + "text\r\n \r\n"},
      {"two blanks at the end", Header("g") + "text\r\n  "},
      {"a blank right behind the Subj line", Header("g") + " "},
      {"last line without an end", Header("h") + "no line end"},
      {"Date line as the last line", Header("i") + "x\r\n" + date},
      {"a Date line cut short at the end", Header("i") + "x\r\nDate: "},
      {"header cut short", date + "\r\nFrom:  only"},
      {"no body", Header("e")},
      {"lines of 79 to 81 and 150 columns", Header("l") + std::string(79, 'a') + "\r\n" +
                                                std::string(80, ' ') + "b\r\n" + std::string(81, 'c') +
                                                "\n" + std::string(150, 'd') + "\r" + Header("m")},
      {"a message over 65,535 counted bytes", Header("m") + [] {
         std::string body;
         // 80 of the 90 characters count: 900 * 80 = 72000, which leaves 6464 after the wrap at
         // 65536.
         for (int k = 0; k < 900; ++k) body += std::string(90, 'z') + "\r\n";
         return body;
       }() + Header("n")},
  };
  for (const auto& [what, bytes] : cases) ExpectSameMessagesAsReference(bytes, what);
}

// Each line at every offset from a 64-byte boundary, and every file cut
// short at each of its bytes, as the end of a mapping cuts a message.
TEST(MessageInBytesTest, RandomFilesAndEveryCutGiveTheLineByLineResult) {
  std::mt19937 random(20270102);
  const std::vector<std::string> lines = {"Date:  15-Mar-93 14:23 EST", "Date:  02-Feb-94 09:15",
                                          "Date: not quite", "From:  Jane Doe [70000,100]",
                                          "Subj:  Re: things", kSom, " ", "", "D", "Date:",
                                          " blank first", "body text with  blanks",
                                          std::string(63, 'w'), std::string(64, ' '),
                                          std::string(79, 'v') + " ", std::string(85, 'u'),
                                          std::string(130, ' ') + "t"};
  const std::vector<std::string> ends = {"\r\n", "\r", "\n", "\r\r\n", "\n\r"};
  for (int file = 0; file < 150; ++file) {
    // Up to 69 leading characters shift the lines that follow against the 64-byte blocks of the
    // scan.
    std::string bytes(random() % 70, 'j');
    const int count = static_cast<int>(random() % 30);
    for (int k = 0; k < count; ++k)
      bytes += lines[random() % lines.size()] + ends[random() % ends.size()];
    if (random() % 3 == 0) bytes += " ";
    ExpectSameMessagesAsReference(bytes, "random file " + std::to_string(file));
  }
  const std::string message = Header("cut") + "first line\r\n" + std::string(90, 'x') +
                              "\r\n \r\n" + kSom + "\r\n" + Header("next") + " ";
  // From the empty file to the whole message, so the end falls once inside each header line, the
  // marker and the line ends.
  for (size_t n = 0; n <= message.size(); ++n)
    ExpectSameMessagesAsReference(message.substr(0, n), "cut at " + std::to_string(n));
}

TEST(MessageInBytesTest, FuzzSeedsGiveTheLineByLineResult) {
  // Found from this source file's path, three levels up, so the source tree has to be in place
  // when the test runs.
  const std::filesystem::path corpus =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz" / "corpus";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    ExpectSameMessagesAsReference(neb::testing::ReadFile(entry.path().string()),
                                  entry.path().filename().string());
    ++files;
  }
  // An empty directory would otherwise pass without a single comparison.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace neb
