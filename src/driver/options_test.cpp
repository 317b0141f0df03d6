/*
 * Checks the banner, the usage text and the option parsing by capturing console output and
 * comparing it with literal text. The parsing tests share a fixture that enters a temporary
 * directory, mounts drive d: and locates an input file; its Parse helper runs ParseOptions, keeps
 * the options in opt_ and returns the lines written. Tables of cases then check flags, mode lines
 * and locations together. Paths that end the run are tried in a child process, since Fatal would
 * otherwise end the test program.
 */
#include "driver/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "report/console.h"
#include "report/fatal.h"
#include "report/test_capture.h"
#include "files/filespec.h"
#include "platform/drives.h"
#include "util/text.h"

namespace neb {
namespace {

using neb::testing::ConsoleCapture;
using neb::testing::TempDir;

TEST(BannerTest, BannerLines) {
  Console console;
  ConsoleCapture cap(console);
  WriteBanner(console);
  // The literal is split after \xFF because a hex escape would otherwise take in the following
  // "1". The title is 30 characters long, so 20 blanks fill it up to column 50.
  EXPECT_EQ(cap.Text(), "\nNEB\xFF" "1.0 - Tamsa Mail Organizer" + std::string(20, ' ') +
                            "(c) 1993 Rusk Malby\n");
}

TEST(BannerTest, UsageText) {
  Console console;
  ConsoleCapture cap(console);
  WriteUsage(console);
  // Written out in full rather than built from the table in options.cpp, so that an accidental
  // change to the text shows up. Each doubled backslash prints as one.
  EXPECT_EQ(cap.Text(),
            "\n"
            "usage:\n"
            "   neb <filename[.mes]> [debug|quiet] [lists] [replace|update] [work=<path>]\n"
            "      [output=<path>] [cleanup]\n"
            "\n"
            "example:\n"
            "   neb cismail lists cleanup replace\n"
            "\n"
            "Notes on command-line options:\n"
            "\n"
            "   debug      produces extra screen output and saves certain work files\n"
            "   quiet      suppresses most screen output (debug takes effect if both used)\n"
            "   lists      creates message subject lists in the output directory\n"
            "   replace    replaces the original input file with the new output file\n"
            "   update     as above, but leaves the original file with a numbered extension\n"
            "              replace overrides update if both specified\n"
            "   work=      specify a drive\\directory to place the intermediate work files\n"
            "   output=    specify a drive\\directory to place the main output and list files\n"
            "   cleanup    delete the intermediate work files - ignored if debug used\n"
            "\n"
            "See NEB.DOC for complete details.\n");
}

// Runs in a fresh directory holding cismail.mes, with drive d: mounted on
// a directory of its own.
class ParseOptionsTest : public ::testing::Test {
 protected:
  // The order matters: the directory for d: is created before the drives are set up, and the
  // working directory is changed before the relative input name is expanded. The reset drops
  // whatever mounts an earlier test left.
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directory(tmp_.Host("ddrive"));
    neb::testing::WriteFile(tmp_.Host("cismail.mes"), "mail");
    std::filesystem::current_path(tmp_.Host());
    platform::DrivesReset();
    std::string error;
    ASSERT_TRUE(platform::DrivesInit(&error)) << error;
    // Typed in mixed case on purpose, while the file on disk is lower case.
    FileSpecFromPath(input_, ExpandLowerPath("CisMail.MES"));
    base_ = LowerText(tmp_.Dos());
  }
  void TearDown() override {
    // Leaves the temporary directory before tmp_ is destroyed, which happens only after TearDown.
    std::filesystem::current_path(old_cwd_);
    // Ends the variable's scope early, ahead of the members' destructors, so that the drive state
    // is reset after the variable is gone.
    drives_env_.reset();
    platform::DrivesReset();
  }

  // ParseOptions on "cismail" followed by `words`; returns what it wrote.
  std::string Parse(const std::vector<std::string>& words) {
    // Stands in for the input name, which ParseOptions skips; the file really used is input_.
    std::vector<std::string> params = {"cismail"};
    params.insert(params.end(), words.begin(), words.end());
    ConsoleCapture cap(console_);
    // ParseOptions sets both console modes anew and opt_ is replaced whole, so one case in a loop
    // leaves no flags behind for the next.
    opt_ = ParseOptions(console_, params, input_);
    return cap.Text();
  }

  // Has to be declared before drives_env_, whose initializer calls tmp_.Host: members are
  // initialized in the order of their declaration.
  TempDir tmp_;
  std::optional<neb::testing::ScopedEnv> drives_env_{std::in_place, "NEB_DRIVES",
                                                     ("d=" + tmp_.Host("ddrive")).c_str()};
  std::filesystem::path old_cwd_;
  FileSpec input_;
  std::string base_;  // the temporary directory in DOS form, lower case
  Console console_;
  RunOptions opt_;  // what the last Parse found
};

TEST_F(ParseOptionsTest, InputIsLocated) {
  EXPECT_EQ(FileSpecName(input_), base_ + "\\cismail.mes");
  EXPECT_TRUE(input_.Exists);
}

TEST_F(ParseOptionsTest, OnlyTheFileName) {
  // With no options both locations fall back to the input's directory and name.
  const std::string here = base_ + "\\cismail";
  EXPECT_EQ(Parse({}), "output path    : " + here + "\nwork path      : " + here + "\n");
  const RunOptions& o = opt_;
  EXPECT_FALSE(o.Debug || o.Quiet || o.Lists || o.Replace || o.Update || o.Cleanup);
  EXPECT_EQ(FileSpecName(o.OutputSpec), here);
  EXPECT_EQ(o.OutputSpec.Ext, "");
  EXPECT_EQ(o.WorkSpec.Name, "cismail");
  EXPECT_FALSE(o.OutputSpec.Exists);  // refreshed without the extension
}

TEST_F(ParseOptionsTest, FlagsAndModeLines) {
  const std::string kDebug = "DEBUG mode     : will write additional process info to screen\n";
  const std::string kQuiet = "QUIET mode     : will suppress most screen output\n";
  const std::string kLists = "LISTS mode     : will create message list and summary files\n";
  const std::string kReplace = "REPLACE mode   : will replace input file with new output file\n";
  const std::string kUpdate = "UPDATE mode    : will switch input and output files\n";
  const std::string kCleanup = "CLEANUP mode   : will delete work files afterwards\n";
  const std::string kOverQuiet = "DEBUG mode takes precedence over QUIET mode\n";
  const std::string kOverUpdate = "REPLACE mode takes precedence over UPDATE mode\n";
  const std::string kOverCleanup = "DEBUG mode takes precedence over CLEANUP mode\n";
  // Each case gives the option words, the flags left after conflicts are settled, and the mode
  // lines in the order WriteModeLines writes them. For "quiet", "debug" both flags are found, then
  // Quiet is cleared: the flags read "D-----" and the lines are the debug line and the precedence
  // line.
  struct Case {
    std::vector<std::string> words;
    const char* flags;  // D Q L R U C, "-" where off
    std::string lines;
  } cases[] = {
      {{"debug"}, "D-----", kDebug},
      {{"DEBUG"}, "D-----", kDebug},
      {{"Debug"}, "D-----", kDebug},
      {{"quiet"}, "-Q----", kQuiet},
      {{"lists"}, "--L---", kLists},
      {{"replace"}, "---R--", kReplace},
      {{"update"}, "----U-", kUpdate},
      {{"cleanup"}, "-----C", kCleanup},
      {{"quiet", "debug"}, "D-----", kDebug + kOverQuiet},
      {{"update", "replace"}, "---R--", kReplace + kOverUpdate},
      {{"cleanup", "debug"}, "D-----", kDebug + kOverCleanup},
      {{"cleanup", "debug", "update", "replace", "lists", "quiet"}, "D-LR--",
       kDebug + kOverQuiet + kLists + kReplace + kOverUpdate + kOverCleanup},
      {{"checklists", "updated", "nocleanup"}, "--L-UC", kLists + kUpdate + kCleanup},
      {{"replacement"}, "---R--", kReplace},
      {{"debugquiet"}, "D-----", kDebug + kOverQuiet},
      {{"work=c:\\debug\\", "quiet", "cleanup"}, "D-----", kDebug + kOverQuiet + kOverCleanup},
      {{"output=d:\\lists"}, "--L---", kLists},
      {{"de", "bug"}, "------", ""},  // one blank between words
      {{std::string(300, 'x'), "lists"}, "--L---", kLists},  // no cut at 255
  };
  for (const Case& c : cases) {
    const std::string out = Parse(c.words);
    const RunOptions& o = opt_;
    // The position of each letter is fixed, so a mismatch shows at once which flag is wrong.
    std::string flags = {o.Debug ? 'D' : '-',   o.Quiet ? 'Q' : '-',  o.Lists ? 'L' : '-',
                         o.Replace ? 'R' : '-', o.Update ? 'U' : '-', o.Cleanup ? 'C' : '-'};
    std::string words;
    // Cuts each word to 20 characters, so that the word of 300 letters doesn't flood a failure
    // message.
    for (const std::string& w : c.words) words += w.substr(0, 20) + " ";
    EXPECT_EQ(flags, c.flags) << words;
    // Compares only what comes before the path lines, which Locations checks.
    EXPECT_EQ(out.substr(0, out.find("output path")), c.lines) << words;
  }
}

// An input file called "debug" must not switch on debug mode. With a single parameter the joined
// text is empty, so no flag can match.
TEST_F(ParseOptionsTest, FirstParameterIsNeverSearched) {
  ConsoleCapture cap(console_);
  opt_ = ParseOptions(console_, {"debug"}, input_);
  EXPECT_FALSE(opt_.Debug);
  EXPECT_EQ(cap.Text().find("DEBUG"), std::string::npos);
}

TEST_F(ParseOptionsTest, Locations) {
  const std::string here = base_ + "\\cismail";
  // A host path with a capital letter; the expected location is its DOS form in lower case.
  const std::string host_out = tmp_.Host("Out");
  // The words and the two full names expected. "output=d:sub" becomes "d:sub\cismail" and expands
  // to "d:\sub\cismail". In "work=output=x" the search for "output=" matches inside the work
  // value, so the output goes to "x" and the work files to "output=x". The test creates none of
  // these directories, as parsing doesn't need them to exist.
  struct Case {
    std::vector<std::string> words;
    std::string output, work;
  } cases[] = {
      {{"output=out"}, base_ + "\\out\\cismail", here},
      {{"output=out\\"}, base_ + "\\out\\cismail", here},
      {{"OUTPUT=Out\\Deep"}, base_ + "\\out\\deep\\cismail", here},
      {{"output=c:\\out"}, "c:\\out\\cismail", here},
      {{"output=c:\\out\\"}, "c:\\out\\cismail", here},
      {{"output=d:"}, "d:\\cismail", here},
      {{"output=d:sub"}, "d:\\sub\\cismail", here},
      {{"output="}, "c:\\cismail", here},
      {{"output=", "lists"}, "c:\\cismail", here},
      {{"output=a", "output=b"}, base_ + "\\a\\cismail", here},
      {{"output=" + host_out}, LowerText(tmp_.Dos("out")) + "\\cismail", here},
      {{"output=" + host_out + "/"}, LowerText(tmp_.Dos("out")) + "\\cismail", here},
      {{"work=w"}, here, base_ + "\\w\\cismail"},
      {{"work=d:\\tmp", "output=d:\\"}, "d:\\cismail", "d:\\tmp\\cismail"},
      {{"work=a", "work=b"}, here, base_ + "\\a\\cismail"},
      {{"work=output=x"}, base_ + "\\x\\cismail", base_ + "\\output=x\\cismail"},
  };
  for (const Case& c : cases) {
    const std::string out = Parse(c.words);
    const RunOptions& o = opt_;
    EXPECT_EQ(FileSpecName(o.OutputSpec), c.output) << c.words[0];
    EXPECT_EQ(FileSpecName(o.WorkSpec), c.work) << c.words[0];
    EXPECT_EQ(o.OutputSpec.Ext, "");
    EXPECT_EQ(o.WorkSpec.Ext, "");
    // Searches for both path lines as one string, which also checks that they are adjacent and
    // that output comes first.
    EXPECT_NE(out.find("output path    : " + c.output + "\nwork path      : " + c.work + "\n"),
              std::string::npos)
        << out;
  }
}

// The console is already in quiet mode when the path lines are written, and they must appear all
// the same.
TEST_F(ParseOptionsTest, LinesAreWrittenInQuietMode) {
  const std::string out = Parse({"quiet"});
  EXPECT_TRUE(opt_.Quiet);
  const std::string here = base_ + "\\cismail";
  EXPECT_EQ(out, "QUIET mode     : will suppress most screen output\noutput path    : " + here +
                     "\nwork path      : " + here + "\n");
}

TEST_F(ParseOptionsTest, ExpandLowerPath) {
  EXPECT_EQ(ExpandLowerPath("CisMail.MES"), base_ + "\\cismail.mes");
  // Neither directory exists on the mounted drive; the path is still expanded and put in lower
  // case.
  EXPECT_EQ(ExpandLowerPath("D:\\X\\Y"), "d:\\x\\y");
}

// The 300 letters exceed the room of 209, so the name is shortened to 208 letters and the cut
// mark. With the reason's 46 characters the message fills exactly 255.
TEST_F(ParseOptionsTest, OverlongPathEndsTheRun) {
  const std::string typed(300, 'a');
  testing::ChildResult r = testing::RunChild([&](Console&) { ExpandLowerPath(typed); });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "\n" + std::string(208, 'a') + "\x10" +
                       " is not a valid path of at most 255 characters\n");
}

TEST_F(ParseOptionsTest, OverlongLocationEndsTheRun) {
  // 250 letters, a backslash and "cismail" make 258 characters, too long even before the current
  // directory is put in front.
  const std::vector<std::string> params = {"cismail", "work=" + std::string(250, 'w')};
  testing::ChildResult r =
      testing::RunChild([&](Console& console) { ParseOptions(console, params, input_); });
  EXPECT_EQ(r.exit_code, 1);
  // Searching backwards from position 0 tests for a prefix: the output line comes first, then the
  // empty line that opens the fatal message.
  EXPECT_EQ(r.out.rfind("output path    : " + base_ + "\\cismail\n\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" is not a valid path of at most 255 characters\n"), std::string::npos);
}

}  // namespace
}  // namespace neb
