// End-to-end: the banner and usage, locating the input file, the option
// words with their mode and path lines, and the failures of setup.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace neb::e2e {
namespace {

// The banner and the usage text, byte for byte.
const std::string kBanner = Expected("banner.console");
// Both texts are read during static initialisation, before main runs, so Expected must work
// without anything that main or a test sets up.
const std::string kUsage = Expected("usage.console");

// One complete message with CRLF line ends and no Ctrl-Z. Tests that need the end marker append it
// themselves, and the size of this text is used to work out the byte counts in the report.
const std::string kMessage =
    "Date:  02-Feb-93 10:15 EST\r\nFrom:  Ann Lee [71234,567]\r\nSubj:  Modem settings\r\n"
    "\r\nHello there.\r\n\r\n";

// Splits at line feeds and drops them. An empty line in the middle is kept, but a final line feed
// adds no empty entry: "a\n\nb\n" gives "a", "", "b". A last line without a line feed is kept too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The setup report: from the "input file" line through the "header table"
// line, without the memory lines (their figures vary).
std::vector<std::string> SetupLines(const std::string& out) {
  // The result is empty if the run never printed its "input file" line, so callers check the size
  // before they index it. If the "header table" line is missing, everything up to the end of the
  // output is taken.
  std::vector<std::string> all = Lines(out), picked;
  bool on = false;
  for (const std::string& line : all) {
    // Calling rfind with position 0 can match only at the start of the line, so this is a prefix
    // test.
    if (line.rfind("input file     : ", 0) == 0) on = true;
    if (!on) continue;
    if (line.rfind("Mem, Max       : ", 0) != 0) picked.push_back(line);
    // The break comes after the push, which keeps the "header table" line as the last entry.
    if (line.rfind("header table   : ", 0) == 0) break;
  }
  return picked;
}

// A run without parameters counts as a request for help: it exits with 0 and creates nothing.
TEST(Banner, NoParameterWritesBannerAndUsage) {
  Scratch s;
  Result r = RunNeb({}, {.cwd = s.dir()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kBanner + kUsage);
  EXPECT_TRUE(ListDir(s.dir()).empty());
}

TEST(Banner, HelpWordsWriteUsageAndVersionOnlyBanner) {
  Scratch s;
  for (const char* word : {"--help", "-h", "/?"}) {
    Result r = RunNeb({word}, {.cwd = s.dir()});
    EXPECT_EQ(r.exit_code, 0) << word;
    EXPECT_EQ(r.out, kBanner + kUsage) << word;
  }
  Result v = RunNeb({"--version"}, {.cwd = s.dir()});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, kBanner);
  EXPECT_TRUE(ListDir(s.dir()).empty());
}

// The name is reported in lower case and with .msg, the last variant tried, whatever spelling the
// user typed.
TEST(Locate, MissingInputNamesTheMsgVariant) {
  Scratch s;
  Result r = RunNeb({"CisMail"}, {.cwd = s.dir()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kBanner + "\n" + s.dos("cismail.msg") + " not found.\n");
  EXPECT_TRUE(ListDir(s.dir()).empty());
}

struct LocateCase {
  std::vector<std::string> files;  // created in the directory
  std::string typed;
  std::string used;  // expected file name, as neb prints it
};

// The name as typed wins over .mes, and .mes over .msg. The cismail.txt case shows that a typed
// extension is replaced, not extended, when no such file exists. The upper and mixed case entries
// show that matching ignores case and that the report prints lower case.
TEST(Locate, FindsInputUnderOwnNameThenMesThenMsgInAnyCase) {
  const std::vector<LocateCase> cases = {
      {{"cismail.msg"}, "cismail", "cismail.msg"},
      {{"cismail.msg", "cismail.mes"}, "cismail", "cismail.mes"},
      {{"cismail", "cismail.mes"}, "cismail", "cismail"},
      {{"cismail.mes"}, "cismail.txt", "cismail.mes"},
      {{"CISMAIL.MES"}, "cismail", "cismail.mes"},
      {{"CisMail.Msg"}, "CISMAIL", "cismail.msg"},
      {{"notes.mes"}, "NOTES.MES", "notes.mes"},
  };
  for (const LocateCase& c : cases) {
    Scratch s;
    for (const std::string& f : c.files) WriteFile(s.path(f), kMessage);
    Result r = RunNeb({c.typed}, {.cwd = s.dir()});
    std::vector<std::string> lines = SetupLines(r.out);
    ASSERT_FALSE(lines.empty()) << c.typed << "\n" << r.out;
    EXPECT_EQ(lines[0], "input file     : " + s.dos(c.used) + ", " +
                            std::to_string(kMessage.size()) + " bytes")
        << c.typed;
  }
}

// Mail matches the typed name when case is ignored, but it is a directory, so the search must go
// on to mail.mes.
TEST(Locate, DirectoryUnderTypedNameDoesNotCount) {
  Scratch s;
  mkdir(s.path("Mail").c_str(), 0755);
  WriteFile(s.path("mail.mes"), kMessage);
  Result r = RunNeb({"mail"}, {.cwd = s.dir()});
  std::vector<std::string> lines = SetupLines(r.out);
  ASSERT_FALSE(lines.empty()) << r.out;
  EXPECT_EQ(lines[0], "input file     : " + s.dos("mail.mes") + ", " +
                          std::to_string(kMessage.size()) + " bytes");

  // With nothing but a directory of that name, the search runs through all variants and ends as
  // for a missing file.
  Scratch only_dir;
  mkdir(only_dir.path("archive").c_str(), 0755);
  Result d = RunNeb({"archive"}, {.cwd = only_dir.dir()});
  EXPECT_EQ(d.exit_code, 1);
  EXPECT_EQ(d.out, kBanner + "\n" + only_dir.dos("archive.msg") + " not found.\n");
}

TEST(Locate, HostAndDosFormsOfTheInputPath) {
  Scratch s;
  mkdir(s.path("sub").c_str(), 0755);
  WriteFile(s.path("sub/box.mes"), kMessage);
  const std::string want = "input file     : " + s.dos("sub/box.mes");
  // The four spellings are a full host path, a full DOS path, a relative path with a backslash,
  // and one with "." and ".." parts and a doubled slash. All must be reduced to the same DOS path.
  for (const std::string& typed :
       {s.path("sub/box"), s.dos("sub/box"), std::string("sub\\box"), std::string("./sub/../sub//box")}) {
    Result r = RunNeb({typed}, {.cwd = s.dir()});
    std::vector<std::string> lines = SetupLines(r.out);
    ASSERT_FALSE(lines.empty()) << typed << "\n" << r.out;
    // Only the start of the line is compared, since the byte count follows the path.
    EXPECT_EQ(lines[0].substr(0, want.size()), want) << typed;
  }
}

struct OptionCase {
  std::vector<std::string> words;
  std::vector<std::string> mode_lines;
};

// An option word counts wherever it occurs inside a parameter, in any letter case: "checklists"
// sets LISTS, and "nocleanup" turns CLEANUP on. A mode that loses to another prints no line of its
// own, only the precedence line. The lines come in a fixed order, so "lists", "cleanup", "update"
// is reported as LISTS, UPDATE, CLEANUP.
TEST(Options, ModeAndPrecedenceLines) {
  const std::string D = "DEBUG mode     : will write additional process info to screen";
  const std::string Q = "QUIET mode     : will suppress most screen output";
  const std::string L = "LISTS mode     : will create message list and summary files";
  const std::string R = "REPLACE mode   : will replace input file with new output file";
  const std::string U = "UPDATE mode    : will switch input and output files";
  const std::string C = "CLEANUP mode   : will delete work files afterwards";
  const std::vector<OptionCase> cases = {
      {{}, {}},
      {{"DEBUG"}, {D}},
      {{"Quiet"}, {Q}},
      {{"quiet", "debug"}, {D, "DEBUG mode takes precedence over QUIET mode"}},
      {{"checklists"}, {L}},
      {{"updated"}, {U}},
      {{"replacement"}, {R}},
      {{"nocleanup"}, {C}},
      {{"update", "replace"}, {R, "REPLACE mode takes precedence over UPDATE mode"}},
      {{"cleanup", "debug"}, {D, "DEBUG mode takes precedence over CLEANUP mode"}},
      {{"lists", "cleanup", "update"}, {L, U, C}},
  };
  for (const OptionCase& c : cases) {
    // Each case needs a fresh directory, because a header table left by the case before would turn
    // "new" into "exists".
    Scratch s;
    WriteFile(s.path("cismail.mes"), kMessage);
    std::vector<std::string> args = {"cismail"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Result r = RunNeb(args, {.cwd = s.dir()});
    std::vector<std::string> lines = SetupLines(r.out);
    std::vector<std::string> want = {"input file     : " + s.dos("cismail.mes") + ", " +
                                     std::to_string(kMessage.size()) + " bytes"};
    want.insert(want.end(), c.mode_lines.begin(), c.mode_lines.end());
    want.push_back("output path    : " + s.dos("cismail"));
    want.push_back("work path      : " + s.dos("cismail"));
    want.push_back("header table   : " + s.dos("cismail.tbl") + ", new");
    // The whole report is compared, so an unexpected extra mode line fails the test as well.
    EXPECT_EQ(lines, want) << "words: " << ::testing::PrintToString(c.words) << "\n" << r.out;
  }
}

// The first parameter is the input's name even if it spells an option. The line after the input
// line must then be the output path, not the DEBUG line.
TEST(Options, FirstParameterIsNeverAnOption) {
  Scratch s;
  WriteFile(s.path("debug.mes"), kMessage);
  Result r = RunNeb({"debug"}, {.cwd = s.dir()});
  std::vector<std::string> lines = SetupLines(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[1], "output path    : " + s.dos("debug"));
}

TEST(Options, OutputAndWorkLocations) {
  Scratch s;
  WriteFile(s.path("cismail.mes"), kMessage);
  mkdir(s.path("out").c_str(), 0755);
  mkdir(s.path("Work").c_str(), 0755);
  struct Case {
    std::vector<std::string> words;
    std::string output, work;  // expected locations
  };
  // An empty location means the root of the drive, not the current directory, while "c:" alone
  // means the current directory on that drive.
  const std::string root_of_cwd = "c:\\cismail";
  // A closing slash or backslash makes no difference, "work" finds the directory Work, and of two
  // output= words the first one counts.
  const std::vector<Case> cases = {
      {{"output=" + s.dos("out")}, s.dos("out/cismail"), s.dos("cismail")},
      {{"output=" + s.dos("out") + "\\"}, s.dos("out/cismail"), s.dos("cismail")},
      {{"OUTPUT=" + s.path("out")}, s.dos("out/cismail"), s.dos("cismail")},
      {{"output=" + s.path("out") + "/"}, s.dos("out/cismail"), s.dos("cismail")},
      {{"work=work"}, s.dos("cismail"), s.dos("work/cismail")},
      {{"work=c:"}, s.dos("cismail"), s.dos("cismail")},
      {{"output="}, root_of_cwd, s.dos("cismail")},
      {{"output=", "work=out"}, root_of_cwd, s.dos("out/cismail")},
      {{"output=out", "output=work"}, s.dos("out/cismail"), s.dos("cismail")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"cismail"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Result r = RunNeb(args, {.cwd = s.dir(), .keys = ""});
    std::vector<std::string> lines = SetupLines(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    // No mode word is given, so the two path lines come straight after the input line. The exit
    // code is not compared, which leaves open whether the run can write at the location.
    EXPECT_EQ(lines[1], "output path    : " + c.output) << ::testing::PrintToString(c.words);
    EXPECT_EQ(lines[2], "work path      : " + c.work) << ::testing::PrintToString(c.words);
  }
}

// Option words are looked for in the whole parameter, paths included. The directory name debug
// therefore switches DEBUG on, and that in turn overrides both quiet and cleanup, with one
// precedence line for each.
TEST(Options, WordsInsideLocationValuesSetModes) {
  Scratch s;
  WriteFile(s.path("cismail.mes"), kMessage);
  mkdir(s.path("debug").c_str(), 0755);
  Result r = RunNeb({"cismail", "quiet", "cleanup", "work=" + s.dos("debug") + "\\"}, {.cwd = s.dir()});
  std::vector<std::string> lines = SetupLines(r.out);
  std::vector<std::string> want = {
      "input file     : " + s.dos("cismail.mes") + ", " + std::to_string(kMessage.size()) + " bytes",
      "DEBUG mode     : will write additional process info to screen",
      "DEBUG mode takes precedence over QUIET mode",
      "DEBUG mode takes precedence over CLEANUP mode",
      "output path    : " + s.dos("cismail"),
      "work path      : " + s.dos("debug/cismail"),
      "header table   : " + s.dos("debug/cismail.tbl") + ", new"};
  EXPECT_EQ(lines, want) << r.out;

  // The checklists directory is not created here, so only the mode line is looked for and the
  // outcome of the run is not compared.
  Result lists = RunNeb({"cismail", "output=" + s.dos("checklists")}, {.cwd = s.dir()});
  EXPECT_NE(lists.out.find("\nLISTS mode     : will create message list and summary files\n"),
            std::string::npos)
      << lists.out;
}

// "d:" and "D:\\" lead to the same place, and the drive letter is printed in lower case.
TEST(Options, SecondDriveFromNebDrives) {
  Scratch s, d;
  WriteFile(s.path("cismail.mes"), kMessage);
  Result r = RunNeb({"cismail", "output=d:", "work=D:\\"},
                    {.cwd = s.dir(), .env = {{"NEB_DRIVES", "d=" + d.dir()}}});
  std::vector<std::string> lines = SetupLines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[1], "output path    : d:\\cismail");
  EXPECT_EQ(lines[2], "work path      : d:\\cismail");
}

TEST(Setup, HeaderTableExistsOnSecondRun) {
  Scratch s;
  WriteFile(s.path("cismail.mes"), kMessage);
  // The content is no real header table. The report depends on the file being there, not on what
  // it holds.
  WriteFile(s.path("cismail.tbl"), std::string(500, 'x'));
  Result r = RunNeb({"cismail"}, {.cwd = s.dir()});
  std::vector<std::string> lines = SetupLines(r.out);
  ASSERT_FALSE(lines.empty()) << r.out;
  EXPECT_EQ(lines.back(), "header table   : " + s.dos("cismail.tbl") + ", exists");
}

TEST(Setup, QuietKeepsSetupLines) {
  Scratch s;
  WriteFile(s.path("cismail.mes"), kMessage + "\x1a");
  Result r = RunNeb({"cismail", "quiet"}, {.cwd = s.dir()});
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], "");
  // The extra byte is the Ctrl-Z: the size is reported with the marker still counted.
  EXPECT_EQ(lines[3], "input file     : " + s.dos("cismail.mes") + ", " +
                          std::to_string(kMessage.size() + 1) + " bytes");
  EXPECT_EQ(lines[4], "QUIET mode     : will suppress most screen output");
  EXPECT_EQ(lines[7], "header table   : " + s.dos("cismail.tbl") + ", new");
  EXPECT_EQ(lines[8], "EOF marker found and deleted");
}

// Setup failures end before any file changes: the input keeps its Ctrl-Z.
TEST(SetupFailures, EndCleanlyAndChangeNothing) {
  // The marker at the end makes even the smallest change visible, since a run that gets past setup
  // turns it into a space.
  const std::string input = kMessage + "\x1a";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message_part;
  };
  Scratch s;
  // With 250 characters, the drive prefix and the file name are enough to exceed 255: 250 + 3 for
  // "c:\" + 11 for "cismail.001" is 264, before the current directory is added.
  const std::string long_dir(250, 'x');
  const std::vector<Case> cases = {
      {"unmounted work drive", {"cismail", "work=q:\\"}, {},
       "RMTABLE: problem opening q:\\cismail.tbl\nError #3 Path not found\n"},
      {"unmounted output drive", {"cismail", "output=q:"}, {},
       "problem opening q:\\cismail.001\nError #3 Path not found\n"},
      {"too long", {"cismail", "output=" + long_dir}, {}, "is not a valid path of at most 255 characters\n"},
      {"drive table", {"cismail"}, {{"NEB_DRIVES", "d=/nonexistent/neb-drive"}}, "/nonexistent/neb-drive"},
      {"table is input", {"cismail.tbl"}, {}, ""},
  };
  for (const Case& c : cases) {
    // All cases share one directory, so both files are written anew each time. The table exists
    // beforehand to show that a failed setup does not touch an old work file either.
    WriteFile(s.path("cismail.mes"), input);
    WriteFile(s.path("cismail.tbl"), input);
    Result r = RunNeb(c.args, {.cwd = s.dir(), .env = c.env});
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message_part), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(ReadFile(s.path("cismail.mes")), input) << c.name;
    EXPECT_EQ(ReadFile(s.path("cismail.tbl")), input) << c.name;
  }
  // This message contains the full path of the file, so the last case gets a run of its own to
  // compare the text.
  Result t = RunNeb({"cismail.tbl"}, {.cwd = s.dir()});
  EXPECT_NE(t.out.find("\n" + s.dos("cismail.tbl") + " would be overwritten by a work or list file\n"),
            std::string::npos)
      << t.out;
  // The lists option writes a file with the extension .txt, which would be the input itself here,
  // so the run must refuse before it writes.
  WriteFile(s.path("notes.txt"), input);
  Result l = RunNeb({"notes.txt", "lists"}, {.cwd = s.dir()});
  EXPECT_EQ(l.exit_code, 1);
  EXPECT_NE(l.out.find(s.dos("notes.txt") + " would be overwritten by a work or list file"),
            std::string::npos)
      << l.out;
  EXPECT_EQ(ReadFile(s.path("notes.txt")), input);
}

TEST(SetupFailures, InputOf2GiBIsRefusedAfterTheInputLine) {
  Scratch s;
  const std::string path = s.path("huge.mes");
  WriteFile(path, "");
  // Extends the empty file to 2,147,483,648 bytes, one more than a signed 32-bit number can hold.
  // On file systems that support holes this takes almost no disk space.
  ASSERT_EQ(truncate(path.c_str(), 0x80000000LL), 0);
  Result r = RunNeb({"huge"}, {.cwd = s.dir()});
  EXPECT_EQ(r.exit_code, 1);
  const std::string name = s.dos("huge.mes");
  EXPECT_NE(r.out.find("input file     : " + name + ", 2147483648 bytes\n\n" + name +
                       " is too large (2 GiB or more)\n"),
            std::string::npos)
      << r.out;
  // The size is compared instead of the content, which would mean reading 2 GiB. The structure
  // starts zeroed, so a failed stat also fails the comparison.
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_size, 0x80000000LL);
  EXPECT_FALSE(FileExists(s.path("huge.tbl")));
}

// An empty file passes the search for the input and is stopped later, when there is no last byte
// to read for the Ctrl-Z check.
TEST(SetupFailures, EmptyInputStopsAtTheLastByteRead) {
  Scratch s;
  WriteFile(s.path("empty.mes"), "");
  Result r = RunNeb({"empty"}, {.cwd = s.dir()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\nproblem reading last byte of " + s.dos("empty.mes") + "\nError #100 : Disk read error\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace neb::e2e
