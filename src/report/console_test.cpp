/*
 * Drives the console and compares the exact bytes that come out, line ends and the ruler's
 * carriage return included. Tests that need keys queue them with TypeKeys before the call that
 * reads them; output is collected by a ConsoleCapture or, where the moment of writing matters,
 * through a pipe. The console's modes outlive a test, so the fixture resets them on both sides.
 * ProgressInfo and UpperKey are checked by their return values alone.
 */
#include "report/console.h"
#include "report/console_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "report/test_capture.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

namespace neb {
namespace {

using neb::testing::ConsoleCapture;
using neb::testing::TypeKeys;

// The carriage return puts the cursor back at column 0, so on a screen the dots overwrite the
// dashes.
const std::string kRuler = std::string(75, '-') + "\r";

class ConsoleTest : public ::testing::Test {
 protected:
  // The console keeps the modes it was told; each test starts from none.
  void SetUp() override {
    SetConsoleModes(false, false);
  }
  void TearDown() override {
    SetConsoleModes(false, false);
  }
};

TEST_F(ConsoleTest, SayWriteLineAndWrite) {
  ConsoleCapture cap;
  Say("phase");
  Say("");
  WriteLine("direct");
  Write("no end");
  Write("|");
  EXPECT_EQ(cap.Text(), "phase\n\ndirect\nno end|");
}

TEST_F(ConsoleTest, QuietModeSilencesOnlySay) {
  SetConsoleModes(true, false);
  ConsoleCapture cap;
  Say("hidden");
  Say("");
  WriteLine("shown");
  EXPECT_EQ(cap.Text(), "shown\n");
}

TEST_F(ConsoleTest, FailedWriteEndsWithRuntimeStop) {
  // The statement runs in a child process, so neither the changed descriptor nor the exit reaches
  // the other tests. Writes to /dev/full fail with ENOSPC.
  EXPECT_EXIT(
      {
        platform::ScreenSetFd(open("/dev/full", O_WRONLY));
        WriteLine("lost");
        FlushConsole();
      },
      ::testing::ExitedWithCode(101), "");
}

// Each line end, dot and prompt reaches the output at once, so a console
// that cannot take it stops the run before anything later happens.
TEST_F(ConsoleTest, LinesDotsAndPromptsGoOutAtOnce) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Without O_NONBLOCK the read on an emptied pipe would block, since the write end stays open;
  // now it returns -1 and ends the loop in `waiting`.
  ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
  platform::ScreenSetFd(p[1]);
  const auto waiting = [&] {
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  };
  WriteLine("line");
  EXPECT_EQ(waiting(), "line\n");
  Say("said");
  EXPECT_EQ(waiting(), "said\n");
  ProgressStart(1);
  EXPECT_EQ(waiting(), kRuler);
  // One unit makes the dot string 75 long, so this single step fills the line and ProgressDone
  // adds only the line end.
  ProgressStep(1);
  EXPECT_EQ(waiting(), std::string(75, '.'));
  ProgressDone();
  EXPECT_EQ(waiting(), "\n");
  TypeKeys("y");
  AskKey("sure?");
  EXPECT_EQ(waiting(), "sure? Y\n");
  Write("r");  // a debug letter may wait for its line end
  EXPECT_EQ(waiting(), "");
  // Output goes back to descriptor 1 before the pipe closes, so the screen is not left on a closed
  // descriptor.
  platform::ScreenSetFd(1);
  close(p[0]);
  close(p[1]);
}

// Redirected output keeps the key byte as it is, Esc included.
TEST_F(ConsoleTest, AskKeyIntoAFileEchoesTheRawByte) {
  ConsoleCapture cap;
  TypeKeys("\x1b");
  AskKey("sure?");
  EXPECT_EQ(cap.Text(), "sure? \x1b\n");
}

TEST_F(ConsoleTest, ProgressInfo) {
  struct Case {
    int32_t units;
    const char* info;
  } cases[] = {
      {10, "75 / 10 units = 7.50 dots per units processed"},
      {1000, "1000 units / 75 = 13.33 units processed per dot"},
      {75, "75 units / 75 = 1.00 units processed per dot"},
      {74, "75 / 74 units = 1.01 dots per units processed"},
      {24, "75 / 24 units = 3.13 dots per units processed"},
      {1, "75 / 1 units = 75.00 dots per units processed"},
      {100, "100 units / 75 = 1.33 units processed per dot"},
  };
  // The form changes at 75 units: 74 still gives dots per unit, 75 already gives units per dot.
  for (const Case& c : cases) EXPECT_EQ(ProgressInfo(c.units), c.info);
}

TEST_F(ConsoleTest, MeterDotCounts) {
  struct Case {
    int32_t units;
    std::vector<int32_t> steps;
    size_t dots;
  } cases[] = {
      {1, {1}, 75},
      {7, std::vector<int32_t>(6, 1), 80},
      {10, std::vector<int32_t>(10, 1), 77},
      {74, std::vector<int32_t>(73, 1), 75},
      {75, std::vector<int32_t>(75, 1), 75},
      {100, {100}, 75},
      {1000, std::vector<int32_t>(1000, 1), 75},
      {2, {}, 111},  // 37 dots at a time: 74 is short of the ruler's end
      {3, {0, 0}, 75},
  };
  // Below 75 units, dots come in groups of 75 / units, rounded down, and ProgressDone adds whole
  // groups until the column reaches 75, so the line can overshoot. With 7 units a group is 10
  // dots: six steps write 60 and two more groups make 80. Steps of 0 leave Pending below the
  // threshold and write nothing.
  for (const Case& c : cases) {
    ConsoleCapture cap;
    ProgressStart(c.units);
    for (int32_t s : c.steps) ProgressStep(s);
    ProgressDone();
    EXPECT_EQ(cap.Text(), kRuler + std::string(c.dots, '.') + "\n") << c.units;
  }
}

TEST_F(ConsoleTest, AtMostOneWritingOfDotsPerStep) {
  ConsoleCapture cap;
  ProgressStart(100);
  // The threshold is 100 / 75, about 1.33. The step writes one dot and takes only that much off
  // Pending, leaving about 98.67.
  ProgressStep(100);
  EXPECT_EQ(cap.Text(), kRuler + ".");
  ProgressStep(0);  // the rest still pending comes out one dot a step
  EXPECT_EQ(cap.Text(), kRuler + "..");
  ProgressDone();
  EXPECT_EQ(cap.Text(), kRuler + std::string(75, '.') + "\n");
}

TEST_F(ConsoleTest, DebugModeWritesInfoBeforeRuler) {
  SetConsoleModes(false, true);
  ConsoleCapture cap;
  ProgressStart(10);
  ProgressDone();
  // Ten units give 7 dots a group; with no steps, ProgressDone writes eleven groups, 77 dots.
  EXPECT_EQ(cap.Text(), "75 / 10 units = 7.50 dots per units processed\n" + kRuler +
                            std::string(77, '.') + "\n");
}

TEST_F(ConsoleTest, QuietModeWritesNoMeter) {
  SetConsoleModes(true, false);
  ConsoleCapture cap;
  ProgressStart(10);
  for (int i = 0; i < 10; ++i) ProgressStep(1);
  ProgressDone();
  EXPECT_EQ(cap.Text(), "");
}

TEST_F(ConsoleTest, UpperKey) {
  const std::pair<uint8_t, uint8_t> letters[] = {{0x84, 0x8E}, {0x94, 0x99}, {0x81, 0x9A},
                                                 {0xA4, 0xA5}, {0x82, 0x90}, {0x86, 0x8F},
                                                 {0x87, 0x80}, {0x91, 0x92}};
  // All 256 byte values are tried, so a key outside a-z and the eight pairs must come back
  // unchanged.
  for (int b = 0; b < 256; ++b) {
    uint8_t want = static_cast<uint8_t>(b);
    if (b >= 'a' && b <= 'z') want = static_cast<uint8_t>(b - 32);
    for (auto [lower, upper] : letters)
      if (b == lower) want = upper;
    EXPECT_EQ(UpperKey(static_cast<uint8_t>(b)), want) << b;
  }
}

TEST_F(ConsoleTest, WaitKeyKeepsLastOfKeysTypedAhead) {
  struct Case {
    std::string keys;
    uint8_t last;
  } cases[] = {
      {"ny", 'Y'},
      {"a\x1b", 27},
      {"\x1b" "a", 'A'},
      {std::string("\0;", 2), ';'},  // a function key: zero byte, then its code
      {"\x84", 0x8E},
      {"", 0},  // closed keyboard: key 0 at once
  };
  for (const Case& c : cases) {
    TypeKeys(c.keys);
    WaitKey();
    EXPECT_EQ(LastKey, c.last) << c.keys;
    EXPECT_FALSE(KeyWaiting());
  }
}

TEST_F(ConsoleTest, WaitKeyDrainsAtMost4096WaitingKeys) {
  // WaitKey reads one key and then drains up to 4096 more, which uses up exactly the 4097 x's and
  // leaves the q waiting.
  TypeKeys(std::string(4097, 'x') + "q");
  WaitKey();
  EXPECT_EQ(LastKey, 'X');
  ASSERT_TRUE(KeyWaiting());
  EXPECT_EQ(platform::ReadKey(), 'q');
}

TEST_F(ConsoleTest, AskKeyEchoesTheCapital) {
  TypeKeys("y");
  ConsoleCapture cap;
  AskKey("overwrite c:\\x.mes (Y/N)?");
  EXPECT_EQ(cap.Text(), "overwrite c:\\x.mes (Y/N)? Y\n");
  EXPECT_EQ(LastKey, 'Y');
}

TEST_F(ConsoleTest, AskKeyOnClosedKeyboardEchoesNothing) {
  TypeKeys("");
  ConsoleCapture cap;
  AskKey("sure?");
  // The blank belongs to the prompt, which is written before the key is read; the line still ends
  // although there is no key to echo.
  EXPECT_EQ(cap.Text(), "sure? \n");
  EXPECT_EQ(LastKey, 0);
}

// AskKey writes through Write and WriteLine, which ignore quiet mode, so a question is never
// hidden from the user who must answer it.
TEST_F(ConsoleTest, AskKeyIsWrittenInQuietMode) {
  SetConsoleModes(true, false);
  TypeKeys("n");
  ConsoleCapture cap;
  AskKey("sure?");
  EXPECT_EQ(cap.Text(), "sure? N\n");
}

}  // namespace
}  // namespace neb
