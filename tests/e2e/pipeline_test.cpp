// End-to-end: whole runs over fixture archives, compared byte for byte with
// the expected files under tests/expected (dates fixed by SOURCE_DATE_EPOCH).
// Run with NEB_UPDATE_EXPECTED=1 to rewrite the expected files after a
// deliberate change, then review the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace neb::e2e {
namespace {

// The search goes on behind the inserted text, so `to` may contain `from` without looping. `from`
// must not be empty.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(Pipeline, DebugRunWritesEveryFileExactly) {
  Scratch s;
  WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
  Result r = RunIn(s, {"dups", "lists", "debug"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ExpectGolden("dups-debug.console", Masked(r.out, s));
  for (const char* ext : {"001", "txt", "sub", "dbg", "dup", "ind", "tbl"})
    ExpectGolden(std::string("dups.") + ext,
                 Masked(ReadFile(s.path(std::string("dups.") + ext)), s));
  // The run does touch its input here: each Ctrl-Z in the archive becomes a blank, and every other
  // byte stays as it was.
  EXPECT_EQ(ReadFile(s.path("dups.mes")), Replace(Fixture("dups.mes"), "\x1a", " "));
}

TEST(Pipeline, ReplaceRunConsoleInNormalAndQuietMode) {
  // The empty string stands for normal mode and is not passed as an argument. Only the console
  // text may differ between the two modes; the files left behind are checked against the same
  // expectations.
  for (const char* quiet : {"", "quiet"}) {
    Scratch s;
    WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
    std::vector<std::string> args = {"dups", "lists", "cleanup", "replace"};
    if (*quiet) args.push_back(quiet);
    Result r = RunIn(s, args);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    ExpectGolden(std::string("dups-replace") + (*quiet ? "-quiet" : "") + ".console", Masked(r.out, s));
    EXPECT_EQ(ListDir(s.dir()), (std::vector<std::string>{"dups.mes", "dups.sub", "dups.txt"}));
    // With replace, the sorted output ends up under the archive's own name, so it must equal the
    // .001 file that the debug run above is compared with, and no dups.001 may remain.
    EXPECT_EQ(ReadFile(s.path("dups.mes")), Expected("dups.001"));
  }
}

TEST(Pipeline, SecondRunChangesNothingButTheSignature) {
  Scratch s;
  WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
  ASSERT_EQ(RunIn(s, {"dups", "replace"}).exit_code, 0);
  const std::string first = ReadFile(s.path("dups.mes"));
  // Calls RunNeb because RunIn would force its own clock. 946684805 is five seconds after midnight
  // UTC on 1 January 2000, which gives the date expected below.
  Result again = RunNeb({"dups", "replace"},
                        {.cwd = s.dir(), .env = {{"SOURCE_DATE_EPOCH", "946684805"}}});
  ASSERT_EQ(again.exit_code, 0) << again.out;
  // The first run already removed the duplicates, so the second must not report any.
  EXPECT_EQ(again.out.find("found "), std::string::npos) << again.out;
  const std::string second = ReadFile(s.path("dups.mes"));
  // The signature message ends with a line holding one blank and an empty line.
  const std::string sig_end = "\r\n \r\n\r\n";
  size_t a = first.find(sig_end), b = second.find(sig_end);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  // The signature carries the date of its run, so the comparison starts at the end of the
  // signature; from there on the two files must be identical.
  EXPECT_EQ(first.substr(a), second.substr(b));
  EXPECT_NE(second.find("Date:  01-Jan-00 00:00:05\r\n"), std::string::npos);
  EXPECT_EQ(second.find("Date:  05-Mar-93 21:07:04\r\n"), std::string::npos);
  size_t signatures = 0;
  for (size_t at = second.find("Subj:  NEB\xff"); at != std::string::npos; at = second.find("Subj:  NEB\xff", at + 1))
    ++signatures;
  // A count of three would mean that the second run had kept the old signature as an ordinary
  // message.
  EXPECT_EQ(signatures, 2u);  // the new signature, and Eve's message with the title as subject
}

TEST(Pipeline, LineStructureEdgeCases) {
  Scratch s;
  WriteFile(s.path("edge.mes"), Fixture("edge.mes"));
  Result r = RunIn(s, {"edge", "debug"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ExpectGolden("edge.dbg", Masked(ReadFile(s.path("edge.dbg")), s));
  ExpectGolden("edge.001", ReadFile(s.path("edge.001")));
  // The last message had no line end; in the output it gets one, so a run
  // over the output still finds all five messages.
  Scratch t;
  // The output goes into a directory of its own under a new name, so nothing left by the first run
  // can influence the second.
  WriteFile(t.path("again.mes"), ReadFile(s.path("edge.001")));
  Result again = RunIn(t, {"again", "debug"});
  ASSERT_EQ(again.exit_code, 0) << again.out;
  EXPECT_NE(ReadFile(t.path("again.dbg")).find("\r\n5 records\r\n"), std::string::npos);
}

TEST(Pipeline, NoMessagesStopsAndKeepsTheTable) {
  Scratch s;
  WriteFile(s.path("nomsg.mes"), Fixture("nomsg.mes"));
  Result r = RunIn(s, {"nomsg", "cleanup"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\n\nno CIS Mail messages found in " + s.dos("nomsg.mes") + "\n"), std::string::npos)
      << r.out;
  // The request for cleanup must have no effect when the run stops early: its message is absent,
  // and no output file has been made.
  EXPECT_EQ(r.out.find("cleanup - deleting"), std::string::npos);
  EXPECT_FALSE(FileExists(s.path("nomsg.001")));
}

TEST(Pipeline, SampleTableHolds162BytesPerMessage) {
  Scratch s;
  WriteFile(s.path("cismail.mes"), ReadFile(std::string(NEB_SAMPLES) + "/cismail.mes"));
  Result r = RunIn(s, {"cismail", "debug"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Records have a fixed size, so the 22 messages take 3564 bytes. The table counts all messages
  // read, including the 5 reported as duplicates below.
  EXPECT_EQ(ReadFile(s.path("cismail.tbl")).size(), 22u * 162u);
  const std::string dbg = ReadFile(s.path("cismail.dbg"));
  EXPECT_NE(dbg.find("\r\n22 records\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("found 5 duplicates\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace neb::e2e
