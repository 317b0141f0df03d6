/*
 * Runs the end-of-file repair on small real files in a temporary directory and checks the console
 * text, the bytes left on disk and the refreshed file spec. Each test writes its input first, then
 * pins it and repairs it, in that order, because the repair works on the file that pinning opened.
 * The failing cases run in a child process, since a fatal error ends the run.
 */
#include "input/eof_marker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "report/console.h"
#include "platform/drives.h"
#include "platform/screen.h"
#include "platform/test_util.h"
#include "report/test_capture.h"

namespace neb {
namespace {

using namespace std::string_literals;
using ::testing::ExitedWithCode;
using neb::testing::ShowConsoleOn;

class EofMarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform::DrivesInit(&error)) << error;
  }

  FileSpec& Make(const std::string& bytes) {
    // The bytes go to disk before the spec is built, because the repair finds the last byte from
    // the spec's size.
    neb::testing::WriteFile(dir_.Host("x.mes"), bytes);
    FileSpecFromPath(spec_, dir_.Dos("x.mes"));
    return spec_;
  }

  // Runs the repair and returns what it wrote to the console.
  std::string Repair() {
    ::testing::internal::CaptureStdout();
    PinInputFile(held_, spec_);
    RemoveEofMarker(console_, held_, spec_);
    FlushConsole(console_);
    return ::testing::internal::GetCapturedStdout();
  }

  std::string Bytes() { return neb::testing::ReadFile(dir_.Host("x.mes")); }

  neb::testing::TempDir dir_;
  Console console_;
  FileSpec spec_;
  platform::HeldFiles held_;
};

TEST_F(EofMarkerTest, TrailingCtrlZBecomesABlank) {
  Make("Date:  x\r\n\x1a");
  EXPECT_EQ(Repair(), "EOF marker found and deleted\n");
  EXPECT_EQ(Bytes(), "Date:  x\r\n ");
  // Ten bytes of line and line end plus the blank: the overwrite at offset 10 keeps the length.
  EXPECT_EQ(spec_.Size, 11);
}

TEST_F(EofMarkerTest, OnlyTheLastOfTwoCtrlZsChanges) {
  Make("ab\x1a\x1a");
  Repair();
  EXPECT_EQ(Bytes(), "ab\x1a ");
}

TEST_F(EofMarkerTest, OtherLastByteLeavesFileAndTimeAlone) {
  Make("Date:  x\r\n\x1a\r\n");
  const auto old_time =
      std::filesystem::last_write_time(dir_.Host("x.mes")) - std::chrono::hours(1);
  // Set back an hour, so that even a write of the same bytes would show as a newer time.
  std::filesystem::last_write_time(dir_.Host("x.mes"), old_time);
  FileSpecRefresh(spec_);
  const std::string time_text = spec_.DateText + spec_.TimeText;
  EXPECT_EQ(Repair(), "");
  EXPECT_EQ(Bytes(), "Date:  x\r\n\x1a\r\n");
  EXPECT_EQ(std::filesystem::last_write_time(dir_.Host("x.mes")), old_time);
  EXPECT_EQ(spec_.DateText + spec_.TimeText, time_text);
}

TEST_F(EofMarkerTest, EmptyFileCannotHaveItsLastByteRead) {
  Make("");
  EXPECT_EXIT(
      {
        ShowConsoleOn(console_, 2);
        PinInputFile(held_, spec_);
        RemoveEofMarker(console_, held_, spec_);
      },
      ExitedWithCode(1), "problem reading last byte of .*x\\.mes\nError #100 : ");
}

TEST_F(EofMarkerTest, ReadOnlyFileStopsBeforeAnythingIsRead) {
  Make("ab\x1a");
  // The child may drop root, and must still reach the file through the directory to fail on the
  // file's own mode.
  chmod(dir_.Host().c_str(), 0755);
  chmod(dir_.Host("x.mes").c_str(), 0444);
  EXPECT_EXIT(
      {
        ShowConsoleOn(console_, 2);
        // Root may write any file: check as an ordinary user.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        PinInputFile(held_, spec_);
        RemoveEofMarker(console_, held_, spec_);
      },
      ExitedWithCode(1), "problem opening .*x\\.mes to check for Ctrl-Z\nError #5 : ");
  EXPECT_EQ(Bytes(), "ab\x1a");
}

}  // namespace
}  // namespace neb
