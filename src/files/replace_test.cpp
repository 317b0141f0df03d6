/*
 * Exercises the numbering, moving and swapping of files against real files in temporary
 * directories, addressed through DOS names on a drive table that is rebuilt for each test. Drives
 * must be set up before a FileSpec is made, since the specs look up their files through them. Keys
 * come from a pipe, and screen output goes to a file or to standard error. Paths that end the run
 * execute in a child process: the parent checks the exit code and then reads the disk to see what
 * the child left behind.
 */
#include "files/replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "report/console.h"
#include "platform/drives.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/test_util.h"
#include "report/test_capture.h"
#include "util/text.h"

namespace neb {
namespace {

using neb::testing::Exists;
using neb::testing::ReadFile;
using neb::testing::TempDir;
using neb::testing::ShowConsoleOn;
using neb::testing::WriteFile;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

// Console output sent to a file for the life of the object.
class Capture {
 public:
  Capture(Console& console, const std::string& host) : console_(console), host_(host) {
    fd_ = open(host.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // Until the destructor runs, the console writes to this descriptor, so a Capture must not
    // outlive its console.
    ShowConsoleOn(console_, fd_);
  }
  ~Capture() {
    // Order matters: pending text is flushed to the capture file first, then the screen goes back
    // to standard output, and only then is the descriptor closed. Otherwise the console would be
    // left writing to a closed descriptor.
    FlushConsole(console_);
    platform::ScreenOpen(console_.Screen, 1);
    close(fd_);
  }
  std::string Text() {
    // Buffered output would be missing from the file without this flush. The result is everything
    // shown since construction, not just what is new since the last call.
    FlushConsole(console_);
    return ReadFile(host_);
  }

 private:
  Console& console_;
  std::string host_;
  int fd_ = -1;
};

// Keys read by the keyboard come from `keys`, then the keyboard is closed.
void FeedKeys(Console& console, const std::string& keys) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  // With the write end closed, a read past the last key sees end of file instead of blocking the
  // test.
  close(fds[1]);
  platform::KeyboardOpen(console.Keyboard, fds[0]);
  // The previous pipe's read end is closed only after the keyboard has moved to the new one. The
  // last one stays open, because the keyboard still uses it.
  static int previous = -1;
  if (previous >= 0) close(previous);
  previous = fds[0];
}

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitDrives();
    // An unexpected question then meets a closed keyboard instead of waiting for someone to type.
    FeedKeys(console, "");
    std::filesystem::create_directory(dir.Host("in"));
    std::filesystem::create_directory(dir.Host("out"));
  }
  void InitDrives() {
    // Dropping the old table first lets a test call this again after it changes the environment or
    // the working directory.
    platform::DrivesReset();
    std::string err;
    ASSERT_TRUE(platform::DrivesInit(&err)) << err;
  }
  FileSpec Spec(const std::string& dos) {
    FileSpec spec;
    FileSpecFromPath(spec, dos);
    return spec;
  }
  std::string Dos(const std::string& name) { return dir.Dos(name); }
  std::string Host(const std::string& name) { return dir.Host(name); }

  TempDir dir;
  TempDir screen_dir;
  Console console;
  platform::HeldFiles held;  // no input held: the moved file keeps its group
};

TEST_F(ReplaceTest, NumberExtensionTakesFirstFreeNumber) {
  // With 1 to 4 taken, the loop stops at n = 5: the number padded to width 3 has its blanks turned
  // into zeros, giving ".005".
  for (const char* ext : {".001", ".002", ".003", ".004"}) WriteFile(Host(std::string("in/n") + ext), "x");
  FileSpec spec = Spec(Dos("in\\n"));
  NumberExtension(spec);
  EXPECT_EQ(spec.Ext, ".005");
  EXPECT_FALSE(spec.Exists);
  EXPECT_EQ(FileSpecName(spec), Dos("in\\n.005"));
}

TEST_F(ReplaceTest, NumberExtensionFillsGap) {
  // The search starts at 1 and not after the highest number in use, so a taken .002 does not
  // matter. The .mes extension is overwritten.
  WriteFile(Host("in/n.002"), "x");
  FileSpec spec = Spec(Dos("in\\n.mes"));
  NumberExtension(spec);
  EXPECT_EQ(spec.Ext, ".001");
}

TEST_F(ReplaceTest, NumberExtensionEndsRunWhenAllTaken) {
  // The loop tries 1 to 999, so these 999 files exhaust it even though the message counts from
  // 000.
  for (int n = 1; n <= 999; ++n)
    WriteFile(Host("in/n." + ReplaceChar(IntText(n, 3), ' ', '0')), "");
  FileSpec spec = Spec(Dos("in\\n"));
  EXPECT_EXIT(
      {
        ShowConsoleOn(console, 2);
        NumberExtension(spec);
      },
      ExitedWithCode(1), "no extensions available from 000 to 999!!");
  EXPECT_FALSE(Exists(Host("in/n.000")));
}

TEST_F(ReplaceTest, MoveWithinInputDirDoesNothing) {
  WriteFile(Host("in/n.mes"), "old");
  WriteFile(Host("in/n.001"), "new");
  FileSpec out = Spec(Dos("in\\n.001"));
  const FileSpec in = Spec(Dos("in\\n.mes"));
  Capture screen(console, screen_dir.Host("screen"));
  // Equal drive and directory return at once, before anything is printed. No descriptor of the
  // output is passed here or in the other moves, so they work by name alone.
  MoveToInputDir(console, out, in, held);
  EXPECT_EQ(screen.Text(), "");
  EXPECT_EQ(FileSpecName(out), Dos("in\\n.001"));
  EXPECT_EQ(ReadFile(Host("in/n.001")), "new");
}

TEST_F(ReplaceTest, MoveOnSameDriveRenames) {
  WriteFile(Host("in/n.mes"), "old");
  WriteFile(Host("out/n.001"), "new file");
  FileSpec out = Spec(Dos("out\\n.001"));
  const FileSpec in = Spec(Dos("in\\n.mes"));
  Capture screen(console, screen_dir.Host("screen"));
  MoveToInputDir(console, out, in, held);
  EXPECT_EQ(screen.Text(), "renaming " + Dos("out\\n.001") + " to " + Dos("in\\n.001") + "\n");
  EXPECT_FALSE(Exists(Host("out/n.001")));
  EXPECT_EQ(ReadFile(Host("in/n.001")), "new file");
  // The target is the input's name with the output's extension: n.mes and .001 give n.001.
  EXPECT_EQ(FileSpecName(out), Dos("in\\n.001"));
  EXPECT_TRUE(out.Exists);
  EXPECT_EQ(out.Size, 8);
  EXPECT_EQ(ReadFile(Host("in/n.mes")), "old");
}

// A second temporary directory mounted as drive d: for one test.
class OtherDriveTest : public ReplaceTest {
 protected:
  void SetUp() override {
    // The variable must be set before the base SetUp, which builds the drive table from it.
    drives_env_.emplace("NEB_DRIVES", ("d=" + other.Host()).c_str());
    ReplaceTest::SetUp();
  }
  void TearDown() override {
    // The environment is restored before the table is rebuilt, so drive d: does not leak into
    // later tests.
    drives_env_.reset();
    InitDrives();
  }
  TempDir other;
  std::optional<neb::testing::ScopedEnv> drives_env_;
};

TEST_F(OtherDriveTest, MoveAcrossDrivesCopiesAndDeletesSource) {
  std::string bytes;
  // 200000 bytes need at least four passes through the 65520-byte copy buffer (three full ones
  // make 196560, leaving 3440). The 23-byte pattern does not divide the buffer size, so a dropped
  // or repeated block would show up in the comparison.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>('a' + i % 23);
  WriteFile(other.Host("n.001"), bytes);
  WriteFile(Host("in/n.mes"), "old");
  FileSpec out = Spec("d:\\n.001");
  ASSERT_TRUE(out.Exists);
  const FileSpec in = Spec(Dos("in\\n.mes"));
  Capture screen(console, screen_dir.Host("screen"));
  MoveToInputDir(console, out, in, held);
  const std::string text = screen.Text();
  const std::string line = "copying d:\\n.001 to " + Dos("in\\n.001") + "\n";
  EXPECT_EQ(text.substr(0, line.size()), line);
  // The search starts after the message line because the file names themselves contain dots.
  EXPECT_NE(text.find('.', line.size()), std::string::npos) << "no progress meter: " << text;
  EXPECT_EQ(ReadFile(Host("in/n.001")), bytes);
  EXPECT_FALSE(Exists(other.Host("n.001")));
  EXPECT_EQ(FileSpecName(out), Dos("in\\n.001"));
  EXPECT_EQ(out.Size, static_cast<int64_t>(bytes.size()));
}

TEST_F(OtherDriveTest, ExistingTargetIsAskedAboutBeforeCopy) {
  WriteFile(other.Host("n.001"), "new");
  WriteFile(Host("in/n.mes"), "old");
  FileSpec out = Spec("d:\\n.001");
  const FileSpec in = Spec(Dos("in\\n.mes"));
  // Created after both specs were made: the move refreshes the target itself and so still finds
  // it.
  WriteFile(Host("in/n.001"), "someone else's");
  EXPECT_EXIT(
      {
        ShowConsoleOn(console, 2);
        FeedKeys(console, "n");
        MoveToInputDir(console, out, in, held);
      },
      ExitedWithCode(1), "exited during file update");
  EXPECT_EQ(ReadFile(Host("in/n.001")), "someone else's");
  EXPECT_EQ(ReadFile(other.Host("n.001")), "new");
}

class ExistingTargetTest : public ReplaceTest {
 protected:
  void SetUp() override {
    ReplaceTest::SetUp();
    // Three different contents, so that each file can be told apart after a move or a refusal.
    WriteFile(Host("in/n.mes"), "input");
    WriteFile(Host("in/n.001"), "stale");
    WriteFile(Host("out/n.001"), "fresh");
    out = Spec(Dos("out\\n.001"));
    in = Spec(Dos("in\\n.mes"));
  }
  void ExpectUnchanged() {
    EXPECT_EQ(ReadFile(Host("in/n.mes")), "input");
    EXPECT_EQ(ReadFile(Host("in/n.001")), "stale");
    EXPECT_EQ(ReadFile(Host("out/n.001")), "fresh");
  }
  FileSpec out, in;
};

TEST_F(ExistingTargetTest, AnswerNoEndsRunAndChangesNothing) {
  // The pattern requires the question to come before the closing message. The child ends before
  // any delete or rename, so the parent must find all three files intact.
  EXPECT_EXIT(
      {
        ShowConsoleOn(console, 2);
        FeedKeys(console, "n");
        MoveToInputDir(console, out, in, held);
      },
      ExitedWithCode(1), "already exists - overwrite\\? \\(Y/n\\).*exited during file update");
  ExpectUnchanged();
}

TEST_F(ExistingTargetTest, ClosedKeyboardCountsAsNo) {
  EXPECT_EXIT(
      {
        ShowConsoleOn(console, 2);
        FeedKeys(console, "");
        MoveToInputDir(console, out, in, held);
      },
      ExitedWithCode(1), "exited during file update");
  ExpectUnchanged();
}

TEST_F(ExistingTargetTest, AnswerYesOverwrites) {
  // The overwrite check compares with an upper-case Y, so this also requires the key to be folded
  // to upper case on its way there.
  FeedKeys(console, "y");
  Capture screen(console, screen_dir.Host("screen"));
  MoveToInputDir(console, out, in, held);
  const std::string text = screen.Text();
  EXPECT_THAT(text, HasSubstr(Dos("in\\n.001") + " already exists - overwrite? (Y/n)"));
  EXPECT_THAT(text, HasSubstr("renaming " + Dos("out\\n.001") + " to " + Dos("in\\n.001") + "\n"));
  EXPECT_EQ(ReadFile(Host("in/n.001")), "fresh");
  EXPECT_FALSE(Exists(Host("out/n.001")));
  EXPECT_EQ(ReadFile(Host("in/n.mes")), "input");
  EXPECT_EQ(FileSpecName(out), Dos("in\\n.001"));
}

TEST_F(ReplaceTest, OutputDirThatIsInputDirUnderOtherNameMovesNothing) {
  // The directory strings differ, so the early return does not apply; only the comparison of the
  // host files shows that the output is already in place.
  std::filesystem::create_directory_symlink(Host("in"), Host("link"));
  WriteFile(Host("in/n.mes"), "input");
  WriteFile(Host("in/n.001"), "fresh");
  FileSpec out = Spec(Dos("link\\n.001"));
  ASSERT_TRUE(out.Exists);
  const FileSpec in = Spec(Dos("in\\n.mes"));
  // If the question were asked by mistake, this yes would delete the only copy, and the checks
  // below would fail.
  FeedKeys(console, "y");
  Capture screen(console, screen_dir.Host("screen"));
  MoveToInputDir(console, out, in, held);
  EXPECT_EQ(screen.Text(), "");
  EXPECT_EQ(FileSpecName(out), Dos("in\\n.001"));
  EXPECT_TRUE(out.Exists);
  EXPECT_EQ(ReadFile(Host("in/n.001")), "fresh");
}

TEST_F(ReplaceTest, TargetThatIsInputEndsRunWithoutAsking) {
  WriteFile(Host("in/n.001"), "input");
  WriteFile(Host("out/n.001"), "fresh");
  FileSpec out = Spec(Dos("out\\n.001"));
  // The input already has the extension .001, so the computed target is the input itself.
  const FileSpec in = Spec(Dos("in\\n.001"));
  const std::string screen = screen_dir.Host("screen");
  EXPECT_EXIT(
      {
        ShowConsoleOn(console, open(screen.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        FeedKeys(console, "y");
        MoveToInputDir(console, out, in, held);
      },
      ExitedWithCode(1), "");
  const std::string text = ReadFile(screen);
  EXPECT_THAT(text, HasSubstr("exited during file update"));
  EXPECT_THAT(text, Not(HasSubstr("overwrite")));
  EXPECT_EQ(ReadFile(Host("in/n.001")), "input");
  EXPECT_EQ(ReadFile(Host("out/n.001")), "fresh");
}

class SwapTest : public ReplaceTest {
 protected:
  void SetUp() override {
    ReplaceTest::SetUp();
    WriteFile(Host("in/n.001"), "new file");
    WriteFile(Host("in/n.mes"), "old");
    a = Spec(Dos("in\\n.001"));
    b = Spec(Dos("in\\n.mes"));
  }
  void ExpectSwapped() {
    EXPECT_EQ(ReadFile(Host("in/n.mes")), "new file");
    EXPECT_EQ(ReadFile(Host("in/n.001")), "old");
    EXPECT_EQ(FileSpecName(a), Dos("in\\n.mes"));
    // The sizes follow the contents, "new file" being 8 bytes and "old" 3, which shows that the
    // records were refreshed as well as exchanged.
    EXPECT_EQ(a.Size, 8);
    EXPECT_EQ(FileSpecName(b), Dos("in\\n.001"));
    EXPECT_EQ(b.Size, 3);
    EXPECT_FALSE(Exists(Host(std::string("in/") + kSwapName)));
  }
  FileSpec a, b;
};

TEST_F(SwapTest, SwapsNamesAndRecords) {
  Capture screen(console, screen_dir.Host("screen"));
  SwapFileNames(console, a, b);
  EXPECT_EQ(screen.Text(),
            "swapping filenames : " + Dos("in\\n.001") + " and " + Dos("in\\n.mes") + "\n");
  ExpectSwapped();
}

TEST_F(SwapTest, LeftoverTemporaryStopsBeforeAnyNameChanges) {
  // Spelled in lower case while kSwapName is upper case: the clash must be found regardless of
  // case. The first rename then fails, and the run ends with code 5 before either file has lost
  // its name.
  WriteFile(Host("in/&&neb&&.tmp"), "leftover");
  EXPECT_EXIT(
      {
        ShowConsoleOn(console, 2);
        SwapFileNames(console, a, b);
      },
      ExitedWithCode(5), "Runtime error 5");
  EXPECT_EQ(ReadFile(Host("in/n.001")), "new file");
  EXPECT_EQ(ReadFile(Host("in/n.mes")), "old");
  EXPECT_EQ(ReadFile(Host("in/&&neb&&.tmp")), "leftover");
}

TEST_F(SwapTest, TemporaryLiesBesideInputNotInWorkingDirectory) {
  TempDir elsewhere;
  WriteFile(elsewhere.Host(kSwapName), "leftover elsewhere");
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(elsewhere.Host());
  // The drive table is rebuilt after each change of working directory. A temporary name without
  // b's drive and directory would land here and collide with the leftover.
  InitDrives();
  SwapFileNames(console, a, b);
  // Put back before `elsewhere` is removed, as the working directory belongs to the whole process.
  std::filesystem::current_path(cwd);
  InitDrives();
  ExpectSwapped();
  EXPECT_EQ(ReadFile(elsewhere.Host(kSwapName)), "leftover elsewhere");
}

TEST_F(ReplaceTest, SwapKeepsHostSpellingOfInputName) {
  WriteFile(Host("in/CisMail.MES"), "old");
  WriteFile(Host("in/cismail.001"), "new");
  // The specs are given in lower case although the host file has mixed case. By the third rename
  // no file bears the input's name any more, so its spelling has to be known from before the swap.
  FileSpec a = Spec(LowerText(Dos("in\\cismail.001")));
  FileSpec b = Spec(LowerText(Dos("in\\cismail.mes")));
  ASSERT_TRUE(b.Exists);
  SwapFileNames(console, a, b);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Host("in")))
    names.insert(entry.path().filename().string());
  // Comparing the whole directory checks the exact spelling and also that no temporary file
  // remains.
  EXPECT_EQ(names, (std::set<std::string>{"CisMail.MES", "cismail.001"}));
  EXPECT_EQ(ReadFile(Host("in/CisMail.MES")), "new");
  EXPECT_EQ(ReadFile(Host("in/cismail.001")), "old");
}

}  // namespace
}  // namespace neb
