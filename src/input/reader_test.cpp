/*
 * Checks the reader by writing real files to a temporary directory, reading them back, and
 * comparing line texts, file offsets and the end position with what plain string searches over the
 * same bytes give. The fixture's Load does the steps in the order the reader needs: write the
 * file, make its spec, pin it as the held input, create the reader, fill it. ReadAll and
 * ExpectLinesOf build on that filled reader. The last three tests do these steps by hand, because
 * they change the file between creating the reader and filling or reading on.
 */
#include "input/reader.h"
#include "input/reader_internal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/pinned.h"
#include "platform/drives.h"
#include "platform/screen.h"
#include "platform/test_util.h"
#include "report/console.h"
#include "report/test_capture.h"

namespace neb {
namespace {

using ::testing::ExitedWithCode;
using neb::testing::ShowConsoleOn;

// A line together with the file offset of its first byte. Equality takes in both, so a drifting
// offset fails a test even when every text is right.
struct LineAt {
  int32_t offset;
  std::string text;
  bool operator==(const LineAt&) const = default;
};

// Used by failure messages: it gives the length and not the text, which may be binary.
std::ostream& operator<<(std::ostream& os, const LineAt& l) {
  return os << "{" << l.offset << ", " << l.text.size() << " bytes}";
}

// How the lines of a file must come out: up to CR or LF, cut to 255, then
// one CR and one LF skipped where present.
std::vector<LineAt> ExpectedLines(const std::string& bytes) {
  std::vector<LineAt> lines;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = bytes.size();
    // The cut shortens only the text, never the step to the next line: 300 letters and CR LF at
    // offset 0 give 255 bytes of text, and the next line starts at 302.
    const size_t length = std::min<size_t>(end - pos, 255);
    lines.push_back({static_cast<int32_t>(pos), bytes.substr(pos, length)});
    pos = end;
    // CR is tried before LF, so CR LF is one line end but LF CR is two: after the LF is skipped,
    // the CR stays and ends an empty line of its own.
    if (pos < bytes.size() && bytes[pos] == '\r') ++pos;
    if (pos < bytes.size() && bytes[pos] == '\n') ++pos;
  }
  return lines;
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform::DrivesInit(&error)) << error;
  }
  void TearDown() override { ReaderFree(reader_); }

  // Writes the file, makes its spec and a reader over it, and fills it.
  MessageReader& Load(const std::string& bytes) {
    // A test may load several files in turn, so the reader of the previous one is released first.
    ReaderFree(reader_);
    neb::testing::WriteFile(dir_.Host("x.mes"), bytes);
    // The spec is made after the file is written, since the reader takes the file to be as long as
    // the spec recorded it.
    FileSpecFromPath(spec_, dir_.Dos("x.mes"));
    platform::PinInput(files_, dir_.Dos("x.mes"));
    ReaderCreate(reader_, spec_, files_);
    ReaderFill(*reader_);
    return *reader_;
  }

  // Reads every line as the parser does; stops on a runaway loop.
  std::vector<LineAt> ReadAll(size_t limit) {
    std::vector<LineAt> lines;
    // Collects at most limit + 1 lines. Callers pass one more than they expect, so a reader that
    // never reaches the end fails the comparison instead of hanging the test.
    while (!ReaderAtEnd(*reader_) && lines.size() <= limit) {
      // Taken before the read, which moves the position to the line's end.
      int32_t offset = ReaderPosition(*reader_);
      std::string text = ReaderReadUntil(*reader_, LineEnds());
      lines.push_back({offset, text});
      ReaderSkipLineEnd(*reader_);
    }
    return lines;
  }

  // Besides the lines, the final position must equal the file size, which shows that the bytes cut
  // from long lines and the last line end were counted too.
  void ExpectLinesOf(const std::string& bytes) {
    Load(bytes);
    std::vector<LineAt> expected = ExpectedLines(bytes);
    EXPECT_EQ(ReadAll(expected.size() + 1), expected);
    EXPECT_TRUE(ReaderAtEnd(*reader_));
    EXPECT_EQ(ReaderPosition(*reader_), static_cast<int32_t>(bytes.size()));
  }

  neb::testing::TempDir dir_;
  platform::HeldFiles files_;
  FileSpec spec_;
  // Points into spec_ and files_ without owning them; TearDown frees it while both still exist.
  MessageReader* reader_ = nullptr;
};

// ReaderChar gives 0 here, but a NUL byte in a file gives 0 as well, so only ReaderAtEnd tells the
// end.
TEST_F(ReaderTest, EmptyFileIsAtEndAfterTheFirstFill) {
  MessageReader& r = Load("");
  EXPECT_EQ(r.Count, 0);
  EXPECT_TRUE(ReaderAtEnd(r));
  EXPECT_EQ(ReaderReadUntil(r, LineEnds()), "");
  EXPECT_EQ(ReaderChar(r), 0);
}

TEST_F(ReaderTest, FileOfExactlyOneBufferLoadsWhole) {
  std::string bytes(16384, 'a');
  bytes[16383] = 'z';
  MessageReader& r = Load(bytes);
  EXPECT_EQ(r.Count, 16384);
  EXPECT_EQ(spec_.ReadPos, 16384);
  EXPECT_FALSE(ReaderAtEnd(r));
  ReaderGoTo(r, 16383);
  EXPECT_EQ(ReaderChar(r), 'z');
  ReaderSkip(r, 1);  // onto the end: reloads and reads nothing
  EXPECT_EQ(r.BufferOffset, 16384);
  EXPECT_EQ(r.Count, 0);
  EXPECT_EQ(ReaderPosition(r), 16384);
  EXPECT_TRUE(ReaderAtEnd(r));
}

// The first fill leaves 'q' in the whole buffer, so any byte after the 10 new ones that was not
// cleared would show.
TEST_F(ReaderTest, FillClearsTheBytesBehindTheData) {
  MessageReader& r = Load(std::string(20000, 'q'));
  ReaderGoTo(r, 19990);  // outside the first stretch: a new fill of 10 bytes
  EXPECT_EQ(r.BufferOffset, 19990);
  EXPECT_EQ(r.Count, 10);
  EXPECT_EQ(spec_.ReadPos, 20000);
  for (int i = 10; i < 16384; ++i) ASSERT_EQ(r.Buffer[i], 0) << i;
}

TEST_F(ReaderTest, LineEndsAndOffsets) {
  struct Case {
    std::string bytes;
    std::vector<LineAt> lines;
  };
  // The last case gives its lengths explicitly because the literal holds a NUL, which would
  // otherwise end the string early.
  const std::vector<Case> cases = {
      {"ab\r\ncd\r\n", {{0, "ab"}, {4, "cd"}}},
      {"ab\rcd\r", {{0, "ab"}, {3, "cd"}}},
      {"ab\ncd\n", {{0, "ab"}, {3, "cd"}}},
      {"ab\n\rcd", {{0, "ab"}, {3, ""}, {4, "cd"}}},  // LF CR: two line ends
      {"ab\r\n\r\ncd", {{0, "ab"}, {4, ""}, {6, "cd"}}},
      {"last line", {{0, "last line"}}},
      {std::string("\x1a\t\xff\x00z\r\n", 7), {{0, std::string("\x1a\t\xff\x00z", 5)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Load(c.bytes);
    EXPECT_EQ(ReadAll(c.lines.size() + 1), c.lines);
    EXPECT_TRUE(ReaderAtEnd(*reader_));
  }
}

TEST_F(ReaderTest, LastLineWithoutLineEnd) {
  MessageReader& r = Load("one\r\ntwo");
  ReaderReadUntil(r, LineEnds());
  ReaderSkipLineEnd(r);
  EXPECT_EQ(ReaderReadUntil(r, LineEnds()), "two");
  EXPECT_TRUE(ReaderAtEnd(r));
  ReaderSkipLineEnd(r);
  // 5 bytes for "one" and its CR LF plus 3 for "two": with no line end to skip, the position must
  // not move past the file size.
  EXPECT_EQ(ReaderPosition(r), 8);
  EXPECT_TRUE(ReaderAtEnd(r));
}

TEST_F(ReaderTest, LongLineGivesItsFirst255AndStandsOnItsDelimiter) {
  MessageReader& r = Load(std::string(300, 'x') + "\r\nnext\r\n");
  EXPECT_EQ(ReaderReadUntil(r, LineEnds()), std::string(255, 'x'));
  EXPECT_EQ(ReaderPosition(r), 300);
  EXPECT_EQ(ReaderChar(r), 13);
  ReaderSkipLineEnd(r);
  EXPECT_EQ(ReaderReadUntil(r, LineEnds()), "next");
}

// The second line starts at 16002, so the first buffer holds 382 of its 509 bytes and its CR lies
// at 16511, beyond the loaded data.
TEST_F(ReaderTest, LineCrossingTheBufferEndComesBackWhole) {
  const std::string line = "crossing " + std::string(500, 'c');
  MessageReader& r = Load(std::string(16000, 'a') + "\r\n" + line + "\r\ntail");
  ReaderReadUntil(r, LineEnds());
  ReaderSkipLineEnd(r);
  EXPECT_EQ(ReaderReadUntil(r, LineEnds()), line.substr(0, 255));
  EXPECT_EQ(ReaderPosition(r), 16002 + static_cast<int32_t>(line.size()));
  EXPECT_EQ(r.BufferOffset, 16002);  // the reload started at the line
  EXPECT_EQ(ReaderChar(r), 13);
}

// Lines of every awkward length against the buffer, with mixed line ends.
TEST_F(ReaderTest, LinesOfAnyLengthKeepEveryOffsetExact) {
  const std::vector<size_t> lengths = {0,     5,     254,   255,   256,   300,  16383,
                                       16384, 16385, 40000, 7,     32768, 1,    20000};
  const std::vector<std::string> ends = {"\r\n", "\n", "\r", "\n\r"};
  std::string bytes;
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::string line(lengths[i], static_cast<char>('a' + i));
    // Marks the first byte of each line, so a read that starts one byte late shows in the text and
    // not only in the offset.
    if (!line.empty()) line[0] = '#';
    bytes += line + ends[i % ends.size()];
  }
  bytes += std::string(17000, 'z');  // and a last long line with no line end
  ExpectLinesOf(bytes);
}

// The line fills the buffer exactly and its CR LF lies wholly outside, so the end is found only
// after loading more; "b" must then start at 16386.
TEST_F(ReaderTest, LineOfExactlyOneBufferAtTheFileStart) {
  ExpectLinesOf(std::string(16384, 'a') + "\r\nb\r\n");
}

TEST_F(ReaderTest, FileWithoutLineEnds) { ExpectLinesOf(std::string(50000, 'n')); }

TEST_F(ReaderTest, BinaryGarbageAndNulBytes) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string bytes(70000, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
  ExpectLinesOf(bytes);
  ExpectLinesOf(std::string(40000, '\0'));
}

// The line scan looks at eight bytes at a time: no other byte value may
// pass for a line end, wherever it stands in the word.
TEST_F(ReaderTest, OnlyCrAndLfEndALineAtEveryAlignment) {
  // These 254 values follow 0 to 15 leading letters, so each value comes to stand at every place
  // of an 8 or 16 byte word counted from the line's start. A false match would split a line and
  // change the list.
  std::string others;
  for (int b = 0; b < 256; ++b)
    if (b != 13 && b != 10) others += static_cast<char>(b);
  std::string bytes;
  for (size_t shift = 0; shift < 16; ++shift)
    bytes += std::string(shift, 'a') + others + (shift % 2 ? "\r" : "\n");
  ExpectLinesOf(bytes);
}

// The view a line read hands out must survive the skip of its line end,
// which reloads the buffer when the line end closes the loaded data.
TEST_F(ReaderTest, ReadLineKeepsLinesWhoseEndClosesTheBuffer) {
  // The line end moves across the buffer's edge: at 16382 CR and LF are its last two bytes, at
  // 16383 only the CR is inside, at 16384 neither is.
  for (size_t first : {16380u, 16381u, 16382u, 16383u, 16384u}) {
    SCOPED_TRACE(first);
    std::string bytes = std::string(first, 'a') + "\r\n";
    for (int i = 0; bytes.size() < 40000; ++i) bytes += std::string(i % 61, 'b' + i % 20) + "\r\n";
    Load(bytes);
    std::vector<LineAt> lines;
    while (!ReaderAtEnd(*reader_) && lines.size() < 5000) {
      const int32_t offset = ReaderPosition(*reader_);
      // Copied at once, as the view lasts only until the next call on the reader.
      lines.push_back({offset, std::string(ReaderReadLine(*reader_))});
    }
    EXPECT_EQ(lines, ExpectedLines(bytes));
  }
}

TEST_F(ReaderTest, OtherDelimiterSetsAndTheViewAgree) {
  Delimiters colon;
  colon.set(':');
  Delimiters cr;
  cr.set(13);
  MessageReader& r = Load("ab:cd\nef\rgh");
  EXPECT_EQ(ReaderReadUntil(r, colon), "ab");
  EXPECT_EQ(ReaderPosition(r), 2);
  // Reads leave the delimiter in place, so the colon is stepped over by hand. The CR is not, and
  // therefore opens the last text, where an empty set reads to the end of the file.
  ReaderSkip(r, 1);
  EXPECT_EQ(ReaderReadUntilView(r, cr), "cd\nef");
  EXPECT_EQ(ReaderPosition(r), 8);
  EXPECT_EQ(ReaderReadUntilView(r, Delimiters()), "\rgh");
  EXPECT_TRUE(ReaderAtEnd(r));
}

TEST_F(ReaderTest, ManyShortLinesAcrossSeveralBuffers) {
  std::string bytes;
  for (int i = 0; i < 6000; ++i) bytes += std::string(i % 97, 'k') + (i % 2 ? "\r\n" : "\n");
  ExpectLinesOf(bytes);
}

TEST_F(ReaderTest, GoToALineReadEarlierReadsItAgain) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += "line " + std::to_string(i) + "\r\n";
  Load(bytes);
  std::vector<LineAt> lines = ReadAll(4000);
  ASSERT_EQ(lines.size(), 3000u);
  for (int i : {2999, 1500, 3, 0, 2000}) {
    ReaderGoTo(*reader_, lines[i].offset);
    EXPECT_EQ(ReaderReadUntil(*reader_, LineEnds()), lines[i].text);
  }
}

TEST_F(ReaderTest, GoToJustPastTheLoadedDataLoadsTheByteThere) {
  std::string bytes(20000, 'a');
  bytes[16384] = 'B';
  MessageReader& r = Load(bytes);
  ASSERT_EQ(r.Count, 16384);
  // With 16384 bytes loaded from offset 0, the last one is at 16383. This offset is the first
  // outside, and taking it as loaded would give no byte at all.
  ReaderGoTo(r, 16384);
  EXPECT_EQ(ReaderPosition(r), 16384);
  EXPECT_EQ(ReaderChar(r), 'B');
  EXPECT_EQ(ReaderReadUntil(r, LineEnds()), "B" + std::string(254, 'a'));
}

TEST_F(ReaderTest, GoToWithinTheBufferNeedsNoFill) {
  MessageReader& r = Load("abcdef");
  neb::testing::WriteFile(dir_.Host("x.mes"), "ABCDEF");  // a fill would show
  ReaderGoTo(r, 3);
  EXPECT_EQ(ReaderChar(r), 'd');
}

TEST_F(ReaderTest, GoToOutsideTheFileStopsTheRun) {
  Load("0123456789");
  // Offset 10 is refused although a reader at the end stands there: only 0 to 9 name a byte of
  // this file.
  for (int32_t offset : {10, 11, -1}) {
    // The call runs in a child process, so the reader here is unchanged for the next offset. The
    // pattern is a regular expression in which " +" matches the padding before the number.
    EXPECT_EXIT(
        {
          Console console;
          ShowConsoleOn(console, 2);
          ReaderGoTo(*reader_, offset);
        },
        ExitedWithCode(1),
        "problem going to position +" + std::to_string(offset) + "\nfile size :      10");
  }
}

TEST_F(ReaderTest, FileThatShrankIsAReadError) {
  neb::testing::WriteFile(dir_.Host("x.mes"), std::string(30000, 'a'));
  FileSpecFromPath(spec_, dir_.Dos("x.mes"));
  platform::PinInput(files_, dir_.Dos("x.mes"));
  ReaderCreate(reader_, spec_, files_);
  // The spec still says 30000 bytes. The first 16384 are there, but looking for a line end then
  // asks for bytes past 20000, which must stop the run rather than pass for the end of the file.
  neb::testing::WriteFile(dir_.Host("x.mes"), std::string(20000, 'a'));
  ReaderFill(*reader_);  // still a full buffer
  EXPECT_EQ(reader_->Count, 16384);
  EXPECT_EXIT(
      {
        Console console;
        ShowConsoleOn(console, 2);
        ReaderReadUntil(*reader_, LineEnds());
      },
      ExitedWithCode(100), "Runtime error 100");
}

TEST_F(ReaderTest, FileThatGrewIsReadOnlyUpToItsRecordedSize) {
  neb::testing::WriteFile(dir_.Host("x.mes"), "first\r\n");
  FileSpecFromPath(spec_, dir_.Dos("x.mes"));
  platform::PinInput(files_, dir_.Dos("x.mes"));
  ReaderCreate(reader_, spec_, files_);
  neb::testing::WriteFile(dir_.Host("x.mes"), "first\r\nsecond\r\n");
  ReaderFill(*reader_);
  // The file now has 15 bytes, but the fill stops at the 7 the spec recorded, so "second" is never
  // seen.
  EXPECT_EQ(reader_->Count, 7);
  EXPECT_EQ(ReadAll(3), (std::vector<LineAt>{{0, "first"}}));
  EXPECT_TRUE(ReaderAtEnd(*reader_));
}

TEST_F(ReaderTest, ReadsTheFileItOpenedEvenWhenTheNameIsSavedOver) {
  neb::testing::WriteFile(dir_.Host("x.mes"), "old line\r\n");
  FileSpecFromPath(spec_, dir_.Dos("x.mes"));
  platform::PinInput(files_, dir_.Dos("x.mes"));
  ReaderCreate(reader_, spec_, files_);
  // Another program saves the archive: a new file renamed over the name.
  neb::testing::WriteFile(dir_.Host("x.new"), "new line\r\n");
  // The rename comes after PinInput has opened the file, so the name leads to the new file while
  // the held input still reads the old one.
  std::filesystem::rename(dir_.Host("x.new"), dir_.Host("x.mes"));
  ReaderFill(*reader_);
  EXPECT_EQ(ReadAll(3), (std::vector<LineAt>{{0, "old line"}}));
}

}  // namespace
}  // namespace neb
