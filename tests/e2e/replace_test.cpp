// End-to-end: update and replace mode, output locations on the same and on
// another drive, and every failure of the swap that leaves the user's mail
// complete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness.h"

namespace neb::e2e {
namespace {

// Gives the archive as a run leaves it once the end marker is dealt with: a Ctrl-Z in the last
// place becomes a space, so the length stays the same. "ab\x1a" gives "ab ", and text without the
// marker comes back unchanged. The empty check is needed because back() on an empty string is
// undefined.
std::string Blanked(std::string archive) {
  if (!archive.empty() && archive.back() == '\x1a') archive.back() = ' ';
  return archive;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The sorted mail is first written as dups.001 and then trades names with the input. That is why
// dups.mes is compared with the expected dups.001, and dups.001 with the original mail.
TEST(Update, SameDirectoryKeepsOldFileNumbered) {
  Scratch s;
  WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
  Result r = RunIn(s, {"dups", "update"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "\nupdating files\nswapping filenames : " + s.dos("dups.001") + " and " +
                                  s.dos("dups.mes") + "\n"))
      << r.out;
  EXPECT_EQ(ReadFile(s.path("dups.mes")), Expected("dups.001"));
  EXPECT_EQ(ReadFile(s.path("dups.001")), Blanked(Fixture("dups.mes")));
}

// The file is upper case on disk but typed in lower case, and the result must keep the spelling on
// disk.
TEST(Replace, LeavesOnlyTheSortedFileUnderTheInputSpelling) {
  Scratch s;
  WriteFile(s.path("DUPS.MES"), Fixture("dups.mes"));
  Result r = RunIn(s, {"dups", "replace", "cleanup"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "\nreplacing files\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "deleting original file\n")) << r.out;
  // One entry in the listing proves three things: the original is deleted, the numbered name is
  // gone after the swap, and cleanup removed the header table.
  EXPECT_EQ(ListDir(s.dir()), std::vector<std::string>{"DUPS.MES"});
  EXPECT_EQ(ReadFile(s.path("DUPS.MES")), Expected("dups.001"));
}

// With the output directory on the input's drive, the new file is moved by a rename before the
// swap, so no copy is expected.
TEST(Update, OutputElsewhereOnTheSameDriveIsRenamedIn) {
  Scratch s;
  WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
  mkdir(s.path("out").c_str(), 0755);
  Result r = RunIn(s, {"dups", "update", "output=out", "lists"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "renaming " + s.dos("out/dups.001") + " to " + s.dos("dups.001") + "\n"))
      << r.out;
  EXPECT_EQ(ReadFile(s.path("dups.mes")), Expected("dups.001"));
  EXPECT_EQ(ReadFile(s.path("dups.001")), Blanked(Fixture("dups.mes")));
  // The numbered file has left out, while the two list files stay where output= sent them.
  EXPECT_EQ(ListDir(s.path("out")), (std::vector<std::string>{"dups.sub", "dups.txt"}));
}

// NEB_DRIVES maps d: to a second scratch directory, so the new file has to be copied beside the
// input instead of renamed. The copy line is followed by 75 dashes and a carriage return.
TEST(Update, OutputOnAnotherDriveIsCopiedIn) {
  Scratch s, d;
  WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
  Result r = RunIn(s, {"dups", "update", "output=d:\\"}, {.env = {{"NEB_DRIVES", "d=" + d.dir()}}});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "sending output to d:\\dups.001\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "copying d:\\dups.001 to " + s.dos("dups.001") + "\n" +
                                  std::string(75, '-') + "\r"))
      << r.out;
  EXPECT_EQ(ReadFile(s.path("dups.mes")), Expected("dups.001"));
  EXPECT_EQ(ReadFile(s.path("dups.001")), Blanked(Fixture("dups.mes")));
  // Once copied, the file on d: must be removed; an empty listing shows that nothing is left
  // there.
  EXPECT_TRUE(ListDir(d.dir()).empty());
}

// The input is given by its full path while the run starts elsewhere. A swap that used bare file
// names would miss the files or leave something in the working directory, which must stay empty.
TEST(Update, SwapWorksFromAnotherWorkingDirectory) {
  Scratch s, elsewhere;
  mkdir(s.path("mail").c_str(), 0755);
  WriteFile(s.path("mail/dups.mes"), Fixture("dups.mes"));
  Result r = RunIn(s, {s.path("mail/dups"), "update"}, {.cwd = elsewhere.dir()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(ReadFile(s.path("mail/dups.mes")), Expected("dups.001"));
  EXPECT_TRUE(ListDir(elsewhere.dir()).empty());
}

// Messages with long bodies, so the output outgrows a file size limit that
// the header table still fits in.
std::string BigArchive() {
  std::string archive;
  for (int m = 0; m < 6; ++m) {
    archive += "Date:  0" + std::to_string(m + 1) + "-Feb-93 10:15 EST\r\nFrom:  Ann Lee [71234,567]\r\n"
               "Subj:  Big message\r\n\r\n";
    // Each line is 72 bytes with its CRLF, so a body is 7200 bytes and the six bodies make 43,200.
    // A limit of 20,000 is therefore passed in the middle of the output, not at its start.
    for (int line = 0; line < 100; ++line) archive += std::string(70, 'a' + m) + "\r\n";
  }
  return archive;
}

// The file size limit plays the part of a full disk. The archive has no Ctrl-Z to blank, so the
// input must match it byte for byte afterwards.
TEST(Failures, FullDiskLeavesTheInputWhole) {
  Scratch s;
  const std::string archive = BigArchive();
  WriteFile(s.path("big.mes"), archive);
  Result r = RunIn(s, {"big", "replace"}, {.file_size_limit = 20000});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "\nnot enough disk space left\n")) << r.out;
  EXPECT_EQ(ReadFile(s.path("big.mes")), archive);
}

TEST(Failures, MissingOutputDirectory) {
  Scratch s;
  WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
  Result r = RunIn(s, {"dups", "update", "output=" + s.path("nowhere")});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "\nproblem opening " + s.dos("nowhere/dups.001") + "\nError #3 Path not found\n"))
      << r.out;
  // The Ctrl-Z is already a space here: the output file is opened after that step, and its failure
  // costs none of the mail.
  EXPECT_EQ(ReadFile(s.path("dups.mes")), Blanked(Fixture("dups.mes")));
}

TEST(Failures, AllNumberedNamesTaken) {
  Scratch s;
  WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
  // Takes dups.001 to dups.999, the number padded to three digits, so 7 gives "007". The name
  // dups.000 stays free and must not be picked.
  for (int n = 1; n <= 999; ++n) {
    char ext[8];
    snprintf(ext, sizeof ext, "%03d", n);
    WriteFile(s.path(std::string("dups.") + ext), "");
  }
  Result r = RunIn(s, {"dups", "replace"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "sending output to \nno extensions available from 000 to 999!!\n")) << r.out;
  EXPECT_EQ(ReadFile(s.path("dups.mes")), Blanked(Fixture("dups.mes")));
}

// What would make the swap fail halfway is refused before the input is
// touched: its Ctrl-Z is still there and no file was written.
TEST(Failures, HalfwaySwapsAreRefusedBeforeTheInputIsTouched) {
  struct Case {
    std::string planted;  // a file beside the input
    std::string mode;
    std::string message;
  };
  // The first two cases show that the temporary name is recognised in either letter case and
  // reported in lower case. The third needs a file system that tells DUPS.mes from dups.mes.
  const std::vector<Case> cases = {
      {"&&NEB&&.TMP", "replace", "&&neb&&.tmp is left from an interrupted run and may hold mail"},
      {"&&neb&&.tmp", "update", "&&neb&&.tmp is left from an interrupted run and may hold mail"},
      {"DUPS.mes", "update", "dups.mes has a twin that differs only in letter case"},
  };
  for (const Case& c : cases) {
    Scratch s;
    WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
    WriteFile(s.path(c.planted), "left over");
    Result r = RunIn(s, {"dups", c.mode});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // The message is split at its first space: the file name before it goes through s.dos to get
    // its full DOS path, and the rest is appended as it stands.
    EXPECT_TRUE(Contains(r.out, "\n\n" + s.dos(c.message.substr(0, c.message.find(' '))) +
                                    c.message.substr(c.message.find(' ')) + "\n"))
        << r.out;
    EXPECT_EQ(ReadFile(s.path("dups.mes")), Fixture("dups.mes"));
    EXPECT_EQ(ReadFile(s.path(c.planted)), "left over");
    EXPECT_EQ(ListDir(s.dir()), (std::vector<std::string>{c.planted, "dups.mes"})) << c.planted;
  }
  // Without update or replace nothing is swapped, so nothing is refused.
  Scratch s;
  WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
  WriteFile(s.path("&&NEB&&.TMP"), "left over");
  EXPECT_EQ(RunIn(s, {"dups"}).exit_code, 0);
}

// The new file gets the name box.001 in out, which is the input's own name. Bringing it in would
// destroy the input, so the run ends without even asking, and the sorted file stays in out.
TEST(Failures, NumberedInputWithOutputElsewhereIsNeverOverwritten) {
  Scratch s;
  WriteFile(s.path("box.001"), Fixture("dups.mes"));
  mkdir(s.path("out").c_str(), 0755);
  Result r = RunIn(s, {"box.001", "update", "output=out"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "\n\nexited during file update\n")) << r.out;
  EXPECT_FALSE(Contains(r.out, "overwrite?")) << r.out;
  EXPECT_EQ(ReadFile(s.path("box.001")), Blanked(Fixture("dups.mes")));
  EXPECT_EQ(ReadFile(s.path("out/box.001")), Expected("dups.001"));
}

// The number 001 is free in out but taken beside the input, so the clash appears only when the
// file is brought in. A closed standard input counts as a no.
TEST(Failures, OverwriteQuestion) {
  struct Case {
    std::string keys;
    bool close_stdin;
    bool overwrite;
  };
  for (const Case& c : {Case{"n", false, false}, Case{"y", false, true}, Case{"", true, false}}) {
    Scratch s;
    WriteFile(s.path("box.mes"), Fixture("dups.mes"));
    WriteFile(s.path("box.001"), "older numbered file");
    mkdir(s.path("out").c_str(), 0755);
    const std::string prompt = s.dos("box.001") + " already exists - overwrite? (Y/n) ";
    Result r = RunIn(s, {"box", "update", "output=out"},
                     {.keys = c.keys, .keys_after = "overwrite? (Y/n) ", .close_stdin = c.close_stdin});
    EXPECT_TRUE(Contains(r.out, prompt)) << r.out;
    if (c.overwrite) {
      EXPECT_EQ(r.exit_code, 0) << r.out;
      // The key typed is "y", but the answer is echoed in upper case.
      EXPECT_TRUE(Contains(r.out, prompt + "Y\n")) << r.out;
      EXPECT_EQ(ReadFile(s.path("box.mes")), Expected("dups.001"));
      EXPECT_EQ(ReadFile(s.path("box.001")), Blanked(Fixture("dups.mes")));
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_TRUE(Contains(r.out, "\n\nexited during file update\n")) << r.out;
      // After a refusal all three files survive: the input, the older numbered file, and the
      // sorted output still waiting in out.
      EXPECT_EQ(ReadFile(s.path("box.mes")), Blanked(Fixture("dups.mes")));
      EXPECT_EQ(ReadFile(s.path("box.001")), "older numbered file");
      EXPECT_EQ(ReadFile(s.path("out/box.001")), Expected("dups.001"));
    }
  }
}

}  // namespace
}  // namespace neb::e2e
