// Tests of the output writer: the file it writes, the copy buffer's flush
// rule, long and unterminated messages, and its failure paths.
#include "organize/output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "input/parser.h"
#include "input/reader.h"
#include "organize/organize_test_util.h"
#include "files/replace.h"
#include "organize/signature.h"
#include "platform/pinned.h"
#include "platform/files.h"
#include "platform/syscalls.h"

namespace neb {
namespace {

using organize_test::MailTest;
using organize_test::Msg;
using organize_test::SizedMsg;

/// The signature message of the fixture's clock (kEpoch).
std::string Signature() { return SignatureText("03/05/93", "14:05:09"); }

/// The host path an open descriptor names.
std::string PathOfFd(int fd) {
  char target[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

bool IsOutputFd(int fd) { return PathOfFd(fd).ends_with(".001"); }

// What the hooked system calls saw.
std::vector<size_t> g_output_writes;
std::vector<std::string> g_events;

ssize_t RecordingWrite(int fd, const void* buf, size_t count) {
  if (IsOutputFd(fd)) g_output_writes.push_back(count);
  return ::write(fd, buf, count);
}

int RecordingFsync(int fd) {
  if (IsOutputFd(fd)) g_events.push_back("sync output");
  return ::fsync(fd);
}

int FailingFsync(int) {
  errno = EIO;
  return -1;
}

int (*g_real_rename)(const char*, const char*) = nullptr;

int RecordingRename(const char* from, const char* to) {
  g_events.push_back("rename");
  return g_real_rename(from, to);
}

int (*g_real_open)(const char*, int, mode_t) = nullptr;

// Another process creates the chosen output name just before NEB does.
int RacingOpen(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) && std::string(path).ends_with("m.001")) {
    int fd = g_real_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, "intruder", 8);
      ::close(fd);
    }
  }
  return g_real_open(path, flags, mode);
}

class OutputTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    g_output_writes.clear();
    g_events.clear();
  }

  void Run() {
    mode_.Debug = debug_;
    WriteOutput(console_, *index_, spans_, files_, input_, output_, mode_);
  }

  /// Builds, sorts quietly and runs the writer in debug mode; returns the
  /// console's letters after the "sending output to" line.
  std::string RunDebug(const std::vector<Msg>& msgs) {
    Build(msgs);
    Sort();
    SetModes(quiet_, true);
    platform::Sys().write = RecordingWrite;
    Run();
    std::string out = Console();
    std::string head = "sending output to " + FileSpecName(output_) + "\n";
    size_t at = out.find(head);
    return at == std::string::npos ? "no output line: " + out : out.substr(at + head.size());
  }

  /// Undoes one table case, so the next one writes m.001 again.
  void ResetCase() {
    platform::ResetSyscalls();
    IndexFree(index_);
    TableFree(table_);
    texts_.clear();
    g_output_writes.clear();
    ::unlink(dir_.Host("m.001").c_str());
    FileSpecFromPath(output_, dir_.Dos("m"));
    ASSERT_EQ(::ftruncate(console_fd_, 0), 0);
    ::lseek(console_fd_, 0, SEEK_SET);
    SetModes(quiet_, false);
  }

  std::string Output(const std::string& name = "m.001") { return testing::ReadFile(dir_.Host(name)); }

  OutputMode mode_;  // the phase's modes; Run() adds the fixture's debug mode

  /// Subjects of the messages the header parser finds in a file.
  std::vector<std::string> ParsedSubjects(const std::string& name) {
    FileSpec spec;
    FileSpecFromPath(spec, dir_.Dos(name));
    platform::PinInput(files_, dir_.Dos(name));
    MessageReader* reader = nullptr;
    ReaderCreate(reader, spec, files_);
    ReaderFill(*reader);
    std::vector<std::string> subjects;
    HeaderRecord rec{};
    do {
      ParseMessage(*reader, rec);
      if (rec.Date[0] != 0) subjects.push_back(FieldText(rec.Subject));
    } while (!ReaderAtEnd(*reader));
    ReaderFree(reader);
    return subjects;
  }
};

Msg Subject(const std::string& subject, const std::string& body = "Text.\r\n\r\n") {
  Msg m;
  m.subject = subject;
  m.body = body;
  return m;
}

TEST_F(OutputTest, WritesTheSignatureThenEachKeptMessageInIndexOrder) {
  Build({Subject("Modem settings"), Subject("Apple pie", "Bake it.\r\n"), Subject("Modem settings")});
  const std::string input = testing::ReadFile(dir_.Host("m.mes"));
  Sort();
  Run();
  EXPECT_EQ(Output(), Signature() + texts_[1] + texts_[0]);
  EXPECT_EQ(testing::ReadFile(dir_.Host("m.mes")), input);
  EXPECT_EQ(output_.Ext, ".001");
  EXPECT_TRUE(output_.Exists);
  EXPECT_EQ(output_.Size, static_cast<int64_t>(Output().size()));
  EXPECT_EQ(Console(), "creating index\ndeleting duplicates\nfound 1 duplicates\n"
                       "sending output to " + FileSpecName(output_) + "\n");
}

TEST_F(OutputTest, TakesTheFirstFreeNumberedName) {
  testing::WriteFile(dir_.Host("m.001"), "one");
  testing::WriteFile(dir_.Host("m.002"), "two");
  Build({Msg{}});
  Sort();
  Run();
  EXPECT_EQ(output_.Ext, ".003");
  EXPECT_EQ(Output("m.003"), Signature() + texts_[0]);
  EXPECT_EQ(Output("m.001"), "one");
  EXPECT_EQ(Output("m.002"), "two");
  EXPECT_NE(Console().find("sending output to " + FileSpecName(output_) + "\n"), std::string::npos);
}

struct FlushCase {
  const char* name;
  std::vector<Msg> msgs;
  std::string letters;
  std::vector<size_t> writes;  // sizes of the writes after the signature's
};

TEST_F(OutputTest, FlushesOnlyWhenTheNextMessageWouldFillTheBuffer) {
  const FlushCase cases[] = {
      {"520 after 65000 flushes first", {SizedMsg("A", 65000), SizedMsg("B", 520)}, "WrWrW\n",
       {65000, 520}},
      {"519 after 65000 joins it", {SizedMsg("A", 65000), SizedMsg("B", 519)}, "WrrW\n",
       {65519}},
      {"a message of exactly the buffer's size", {SizedMsg("A", 65520), SizedMsg("B", 300)},
       "WrWrW\n", {65520, 300}},
      {"longer messages go through in pieces",
       {SizedMsg("A", 2 * 65520 + 100), SizedMsg("B", 300)}, "WrWrWrWrW\n",
       {65520, 65520, 100, 300}},
      {"a long message after a short one", {SizedMsg("A", 100), SizedMsg("B", 65521)},
       "WrWrWrW\n", {100, 65520, 1}},
  };
  for (const FlushCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunDebug(c.msgs), c.letters);
    std::string expected = Signature();
    for (const std::string& t : texts_) expected += t;
    EXPECT_TRUE(Output() == expected) << "output differs from the input's messages";
    ASSERT_FALSE(g_output_writes.empty());
    EXPECT_EQ(std::vector<size_t>(g_output_writes.begin() + 1, g_output_writes.end()), c.writes);
    ResetCase();
  }
}

TEST_F(OutputTest, AnUnterminatedLastMessageGetsALineEnd) {
  Build({Subject("Zulu"), Subject("Alpha", "No line end here")});
  Sort();
  Run();
  EXPECT_EQ(Output(), Signature() + texts_[1] + "\r\n" + texts_[0]);
  EXPECT_EQ(ParsedSubjects("m.001"), (std::vector<std::string>{std::string(kTitle), "Alpha", "Zulu"}));
}

TEST_F(OutputTest, TheAddedLineEndCountsInTheFlushRule) {
  const FlushCase cases[] = {
      {"fits only without CR LF", {SizedMsg("A", 65000), SizedMsg("B", 518, false)}, "WrrWW\n",
       {65000, 520}},
      {"fits with CR LF", {SizedMsg("A", 65000), SizedMsg("B", 517, false)}, "WrrW\n", {65519}},
      {"fills the buffer with CR LF", {SizedMsg("A", 65518, false)}, "WrW\n", {65520}},
      {"too long with CR LF", {SizedMsg("A", 65519, false)}, "WrWW\n", {65519, 2}},
      {"long, in pieces", {SizedMsg("A", 65530, false)}, "WrWrWW\n", {65520, 10, 2}},
  };
  for (const FlushCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunDebug(c.msgs), c.letters);
    std::string expected = Signature();
    for (const std::string& t : texts_) expected += t;
    EXPECT_TRUE(Output() == expected + "\r\n") << "output differs from the input's messages";
    ASSERT_FALSE(g_output_writes.empty());
    EXPECT_EQ(std::vector<size_t>(g_output_writes.begin() + 1, g_output_writes.end()), c.writes);
    ResetCase();
  }
}

TEST_F(OutputTest, AnInputThatShrankStopsBeforeCopyingACutMessage) {
  Build({Subject("A"), Subject("B")});
  Sort();
  ASSERT_EQ(::truncate(dir_.Host("m.mes").c_str(), static_cast<off_t>(texts_[0].size() + 5)), 0);
  EXPECT_EXIT(
      {
        testing::ShowConsoleOn(console_, 2);
        Run();
      },
      ::testing::ExitedWithCode(100), "Runtime error 100");
  // A still waited in the buffer: nothing but the signature reached the file.
  EXPECT_EQ(Output(), Signature());
}

TEST_F(OutputTest, AShortWriteReportsTheDiskFull) {
  Build({SizedMsg("A", 30000), SizedMsg("B", 30000)});
  Sort();
  EXPECT_EXIT(
      {
        testing::ShowConsoleOn(console_, 2);
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 20000;
        setrlimit(RLIMIT_FSIZE, &limit);
        Run();
      },
      ::testing::ExitedWithCode(1), "\nnot enough disk space left");
}

TEST_F(OutputTest, EscStopsTheCopy) {
  Build({Subject("A"), Subject("B")});
  Sort();
  PressKeys("\x1b");
  EXPECT_EXIT(
      {
        testing::ShowConsoleOn(console_, 2);
        Run();
      },
      ::testing::ExitedWithCode(1), "\nescaped while writing output file");
}

TEST_F(OutputTest, OtherKeysAreConsumedAndIgnored) {
  Build({Subject("A"), Subject("B")});
  Sort();
  PressKeys("xq");
  Run();
  EXPECT_EQ(Output(), Signature() + texts_[0] + texts_[1]);
  EXPECT_FALSE(KeyWaiting(console_));
}

TEST_F(OutputTest, NeverReplacesAFileThatAppearedUnderTheChosenName) {
  Build({Msg{}});
  Sort();
  g_real_open = platform::Sys().open;
  EXPECT_EXIT(
      {
        testing::ShowConsoleOn(console_, 2);
        platform::Sys().open = RacingOpen;
        Run();
      },
      ::testing::ExitedWithCode(1), "problem opening .*m\\.001\nError #5 Access denied");
  EXPECT_EQ(Output(), "intruder");
}

// The input opened at the repair is what is copied, whatever its name
// names by now; only update and replace care, and refuse to swap.
TEST_F(OutputTest, CopiesThePinnedInputEvenWhenItsNameIsGone) {
  Build({Subject("Zulu"), Subject("Alpha")});
  Sort();
  ::unlink(dir_.Host("m.mes").c_str());
  Run();
  EXPECT_EQ(Output(), Signature() + texts_[1] + texts_[0]);
}

TEST_F(OutputTest, UpdateSyncsTheNewFileBeforeAnyRename) {
  mode_.Update = true;
  Build({Subject("Zulu"), Subject("Alpha")});
  const std::string old_input = testing::ReadFile(dir_.Host("m.mes"));
  Sort();
  g_real_rename = platform::Sys().rename_noreplace;
  platform::Sys().fsync = RecordingFsync;
  platform::Sys().rename_noreplace = RecordingRename;
  Run();
  ASSERT_FALSE(g_events.empty());
  EXPECT_EQ(g_events.front(), "sync output");
  EXPECT_EQ(testing::ReadFile(dir_.Host("m.mes")), Signature() + texts_[1] + texts_[0]);
  EXPECT_EQ(Output(), old_input);
  EXPECT_EQ(output_.Ext, ".mes");
  EXPECT_EQ(input_.Ext, ".001");
  EXPECT_NE(Console().find("sending output to " + FileSpecName(input_) + "\nupdating files\n"),
            std::string::npos)
      << Console();
}

TEST_F(OutputTest, AFailedSyncStopsBeforeAnyRename) {
  mode_.Replace = true;
  Build({Subject("Zulu"), Subject("Alpha")});
  const std::string old_input = testing::ReadFile(dir_.Host("m.mes"));
  Sort();
  EXPECT_EXIT(
      {
        testing::ShowConsoleOn(console_, 2);
        platform::Sys().fsync = FailingFsync;
        Run();
      },
      ::testing::ExitedWithCode(101), "Runtime error 101");
  EXPECT_EQ(testing::ReadFile(dir_.Host("m.mes")), old_input);
  EXPECT_EQ(Output(), Signature() + texts_[1] + texts_[0]);
}

TEST_F(OutputTest, ReplaceLeavesOnlyTheSortedFile) {
  mode_.Replace = true;
  Build({Subject("Zulu"), Subject("Alpha")});
  Sort();
  Run();
  EXPECT_EQ(testing::ReadFile(dir_.Host("m.mes")), Signature() + texts_[1] + texts_[0]);
  EXPECT_FALSE(testing::Exists(dir_.Host("m.001")));
  std::string out = Console();
  EXPECT_NE(out.find("\nreplacing files\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("deleting original file"), std::string::npos) << out;  // quiet mode
}

// ---- the input pinned through the swap ---------------------------------

// After the rename onto a name ending in g_change_after, g_change appends
// to the host file g_changed, as a mail program would.
std::string g_change_after, g_changed;

void AppendMail(const std::string& host) {
  const int fd = ::open(host.c_str(), O_WRONLY | O_APPEND);
  if (fd >= 0) {
    (void)!::write(fd, "Date:  more", 11);
    ::close(fd);
  }
}

int ChangingRename(const char* from, const char* to) {
  const int r = g_real_rename(from, to);
  if (r == 0 && std::string(to).ends_with(g_change_after)) AppendMail(g_changed);
  return r;
}

// The input changes at each stage of the swap: before it, during the move
// from another output directory, and after the swap in replace mode. Each
// is caught at the next check: the message, and no further name changed.
TEST_F(OutputTest, AnInputChangedDuringTheRunIsNeverSwappedOrDeleted) {
  struct Case {
    const char* what;
    bool replace;
    bool output_elsewhere;
    std::string change_after;  // "" : changed before the writer runs
    std::string changed;       // the file that changes
    std::string reported;      // the name in the message
  };
  ASSERT_EQ(::mkdir(dir_.Host("out").c_str(), 0755), 0);
  const std::vector<Case> cases = {
      {"before the first rename", false, false, "", "m.mes", "m.mes"},
      {"during the move", false, true, "/m.001", "m.mes", "m.mes"},
      {"before the old file is deleted", true, false, "/m.mes", "m.001", "m.001"},
  };
  for (const Case& c : cases) {
    mode_.Update = !c.replace;
    mode_.Replace = c.replace;
    Build({Subject("Zulu"), Subject("Alpha")});
    const std::string old_input = testing::ReadFile(dir_.Host("m.mes"));
    const std::string sorted = Signature() + texts_[1] + texts_[0];
    Sort();
    if (c.output_elsewhere) FileSpecFromPath(output_, dir_.Dos("out") + "\\m");
    if (c.change_after.empty()) AppendMail(dir_.Host(c.changed));
    g_change_after = c.change_after.empty() ? "never" : c.change_after;
    g_changed = dir_.Host(c.changed);
    g_real_rename = platform::Sys().rename_noreplace;
    EXPECT_EXIT(
        {
          testing::ShowConsoleOn(console_, 2);
          platform::Sys().rename_noreplace = ChangingRename;
          Run();
        },
        ::testing::ExitedWithCode(1),
        "\\\\" + std::string(c.reported).replace(1, 1, "\\.") + " changed during the run\n")
        << c.what;
    // The changed file holds every byte it was given; the new file is
    // under its numbered name unless the swap was done.
    EXPECT_EQ(testing::ReadFile(dir_.Host(c.changed)), old_input + "Date:  more") << c.what;
    const std::string new_name = c.replace ? "m.mes" : "m.001";
    EXPECT_EQ(testing::ReadFile(dir_.Host(new_name)), sorted) << c.what;
    EXPECT_FALSE(testing::Exists(dir_.Host(kSwapName))) << c.what;
    ::unlink(dir_.Host("m.001").c_str());
    ::unlink(dir_.Host("out/m.001").c_str());
    ResetCase();
  }
}

int (*g_real_unlink)(const char*) = nullptr;
int RefusingUnlink(const char* path) {
  if (std::string(path).ends_with("/m.001")) {
    errno = EACCES;
    return -1;
  }
  return g_real_unlink(path);
}

TEST_F(OutputTest, AnOldFileThatCannotBeDeletedEndsTheRun) {
  mode_.Replace = true;
  Build({Subject("Zulu"), Subject("Alpha")});
  const std::string old_input = testing::ReadFile(dir_.Host("m.mes"));
  Sort();
  g_real_unlink = platform::Sys().unlink;
  EXPECT_EXIT(
      {
        testing::ShowConsoleOn(console_, 2);
        platform::Sys().unlink = RefusingUnlink;
        Run();
      },
      ::testing::ExitedWithCode(1), "\nproblem deleting .*m\\.001\nError #5 Access denied\n");
  EXPECT_EQ(testing::ReadFile(dir_.Host("m.mes")), Signature() + texts_[1] + texts_[0]);
  EXPECT_EQ(Output(), old_input);
}

int FailingDirFsync(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

// A directory flush that fails after the swap is no success, in both modes.
TEST_F(OutputTest, AFailedDirectoryFlushIsARunTimeStop) {
  for (bool replace : {false, true}) {
    mode_.Replace = replace;
    mode_.Update = !replace;
    Build({Subject("Zulu"), Subject("Alpha")});
    const std::string old_input = testing::ReadFile(dir_.Host("m.mes"));
    Sort();
    EXPECT_EXIT(
        {
          testing::ShowConsoleOn(console_, 2);
          platform::Sys().fsync = FailingDirFsync;
          Run();
        },
        ::testing::ExitedWithCode(101), "Runtime error 101");
    // It failed after the last rename: the new file holds the input's name.
    EXPECT_EQ(testing::ReadFile(dir_.Host("m.mes")), Signature() + texts_[1] + texts_[0]);
    EXPECT_EQ(Output(), old_input);
    ::unlink(dir_.Host("m.001").c_str());
    ResetCase();
  }
}

// ---- messages read ahead ----------------------------------------------

// Messages whose index order jumps back and forth through the file, with
// gaps, duplicates (blanked), long messages that go in pieces, and an
// unterminated last one.
std::vector<Msg> ScatteredMessages() {
  std::vector<Msg> msgs;
  for (int i = 0; i < 60; ++i) {
    const std::string subject = "S" + std::to_string(100 + (i * 37) % 60);
    size_t length = 150 + static_cast<size_t>((i * 7919) % 9000);
    if (i % 17 == 5) length = 70000 + static_cast<size_t>(i);
    msgs.push_back(SizedMsg(subject, length));
    if (i % 9 == 0) msgs.push_back(msgs.back());  // a duplicate
  }
  msgs.push_back(SizedMsg("S130", 400, false));
  return msgs;
}

class ReadAheadTest : public OutputTest {
 protected:
  // Reading ahead is what the writer does when the input cannot be mapped.
  void SetUp() override {
    OutputTest::SetUp();
    mode_.Tuning.MapInput = false;
  }

  struct Result {
    std::string output;
    std::vector<size_t> writes;
    std::string letters;
  };

  /// Runs the writer in debug mode over msgs; `spans` false forgets the
  /// message ranges, so every message is read by itself.
  Result RunWith(const std::vector<Msg>& msgs, bool spans) {
    Result r;
    r.letters = RunDebug(msgs, spans);
    r.output = Output();
    r.writes = g_output_writes;
    ResetCase();
    return r;
  }

  std::string RunDebug(const std::vector<Msg>& msgs, bool spans) {
    Build(msgs);
    Sort();
    if (!spans) spans_.clear();
    SetModes(quiet_, true);
    platform::Sys().write = RecordingWrite;
    Run();
    return Console();
  }

  const size_t kDefaultReadAhead = SourceTuning{}.ReadAheadBytes;
};

TEST_F(ReadAheadTest, GivesTheSameFileWritesAndConsoleAsReadingEachMessage) {
  const std::vector<Msg> msgs = ScatteredMessages();
  const Result direct = RunWith(msgs, false);
  ASSERT_GT(direct.writes.size(), 5u);
  for (size_t ahead : {size_t{1}, size_t{5000}, size_t{40000}, kDefaultReadAhead}) {
    SCOPED_TRACE(ahead);
    mode_.Tuning.ReadAheadBytes = ahead;
    const Result r = RunWith(msgs, true);
    EXPECT_TRUE(r.output == direct.output) << "output differs";
    EXPECT_EQ(r.writes, direct.writes);
    EXPECT_EQ(r.letters, direct.letters);
  }
}

TEST_F(ReadAheadTest, RangesThatNoLongerMatchTheRecordsAreNotUsed) {
  const std::vector<Msg> msgs = ScatteredMessages();
  const Result direct = RunWith(msgs, false);
  Build(msgs);
  Sort();
  MessageSpans& spans = spans_;
  ASSERT_EQ(spans.size(), static_cast<size_t>(TableCount(*table_)));
  std::swap(spans[1], spans[2]);
  spans[3].Start += 1;
  spans[4].Length -= 1;
  spans.resize(spans.size() - 3);
  Run();
  EXPECT_TRUE(Output() == direct.output) << "output differs";
}

TEST_F(ReadAheadTest, AnInputThatShrankStopsAtTheSameMessage) {
  // B and C join A in the buffer; D no longer fits, so A to C are written
  // before D's read finds the file too short.
  Build({SizedMsg("A", 20000), SizedMsg("B", 20000), SizedMsg("C", 20000),
         SizedMsg("D", 20000)});
  Sort();
  ASSERT_EQ(::truncate(dir_.Host("m.mes").c_str(), 60000 + 100), 0);
  EXPECT_EXIT(
      {
        testing::ShowConsoleOn(console_, 2);
        Run();
      },
      ::testing::ExitedWithCode(100), "Runtime error 100");
  EXPECT_TRUE(Output() == Signature() + texts_[0] + texts_[1] + texts_[2]);
}

TEST_F(ReadAheadTest, AMappedInputGivesTheSameFileWritesAndConsole) {
  const std::vector<Msg> msgs = ScatteredMessages();
  const Result read = RunWith(msgs, false);
  mode_.Tuning.MapInput = true;
  const Result mapped = RunWith(msgs, true);
  EXPECT_TRUE(mapped.output == read.output) << "output differs";
  EXPECT_EQ(mapped.writes, read.writes);
  EXPECT_EQ(mapped.letters, read.letters);
}

off_t g_cut_after_map = 0;

void* MapThenShrink(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  void* map = ::mmap(addr, length, prot, flags, fd, offset);
  if (::ftruncate(fd, g_cut_after_map) != 0) return MAP_FAILED;
  return map;
}

TEST_F(ReadAheadTest, AMappedInputThatShrankStopsAtTheSameMessageAsAReadWould) {
  // Cut inside D, pages past the new end (the copy faults); inside C, in
  // the last page (the copy finds zeros: the check before the next meter
  // dot, or in quiet mode before D's write, stops); and in debug mode,
  // where the letter of C's read is never shown.
  struct Case {
    off_t cut;
    bool quiet;
    bool debug;
    const char* console;  // what stands before the stop
    size_t kept;          // messages in the file
  };
  const Case cases[] = {
      {60000 + 100, false, false, "Runtime error 100", 3},
      {59999, false, false, "Runtime error 100", 0},
      {59999, true, false, "Runtime error 100", 0},
      {59999, false, true, "Wrr[^rW]*Runtime error 100", 0},
      {60000 + 100, false, true, "WrrrW[^rW]*Runtime error 100", 3},
  };
  const bool quiet = quiet_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    std::string consoles[2];  // read, mapped: every dot and letter must agree
    for (bool map : {false, true}) {
      SCOPED_TRACE(map ? "mapped" : "read");
      Build({SizedMsg("A", 20000), SizedMsg("B", 20000), SizedMsg("C", 20000),
             SizedMsg("D", 20000)});
      Sort();
      SetModes(c.quiet, c.debug);
      mode_.Tuning.MapInput = map;
      // Read, the file shrinks before the run; mapped, right after the map.
      g_cut_after_map = c.cut;
      if (!map) {
        ASSERT_EQ(::truncate(dir_.Host("m.mes").c_str(), c.cut), 0);
      }
      EXPECT_EXIT(
          {
            platform::Sys().mmap = MapThenShrink;
            Run();
          },
          ::testing::ExitedWithCode(100), "");
      consoles[map] = Console();
      EXPECT_THAT(consoles[map], ::testing::ContainsRegex(c.console));
      std::string want = Signature();
      for (size_t k = 0; k < c.kept; ++k) want += texts_[k];
      EXPECT_TRUE(Output() == want) << Output().size() << " bytes";
      ResetCase();
      SetModes(quiet, false);
    }
    EXPECT_EQ(consoles[1], consoles[0]);
  }
}

// The writer copies from the mapping the parse made and kept: a file that
// shrank after the parse stops the run where a read would have stopped it.
TEST_F(ReadAheadTest, TheParsesMappingOfAFileThatShrankStopsAtTheSameMessageAsAReadWould) {
  const bool quiet = quiet_;
  // Flushed, as the build leaves it, the table gives its pages back first.
  for (const bool flushed : {false, true}) {
    for (const off_t cut : {off_t{60000 + 100}, off_t{59999}}) {
      for (const bool debug : {false, true}) {
        SCOPED_TRACE(std::to_string(cut) + (debug ? " debug" : "") + (flushed ? " flushed" : ""));
        std::string consoles[2];  // read, kept mapping
        std::string outputs[2];
        for (const bool map : {false, true}) {
          SetModes(false, debug);
          Build({SizedMsg("A", 20000), SizedMsg("B", 20000), SizedMsg("C", 20000),
                 SizedMsg("D", 20000)});
          if (flushed) TableFlush(*table_);
          Sort();
          mode_.Tuning.MapInput = map;
          const int64_t size = static_cast<int64_t>(testing::ReadFile(dir_.Host("m.mes")).size());
          if (map) {
            ASSERT_NE(platform::MapPinnedInput(files_, size), nullptr);  // as the parse keeps it
          }
          ASSERT_EQ(::truncate(dir_.Host("m.mes").c_str(), cut), 0);
          EXPECT_EXIT(Run(), ::testing::ExitedWithCode(100), "");
          consoles[map] = Console();
          outputs[map] = Output();
          ResetCase();
        }
        EXPECT_THAT(consoles[1], ::testing::HasSubstr("Runtime error 100"));
        EXPECT_EQ(consoles[1], consoles[0]);
        EXPECT_TRUE(outputs[1] == outputs[0]) << outputs[1].size() << " bytes";
      }
    }
  }
  SetModes(quiet, false);
}

// Copied from the parse's kept mapping, the messages need no record: the
// table's pages go back before the copy, and the file and the console are
// those of the read copy, which keeps them.
TEST_F(ReadAheadTest, TheKeptMappingCopiesWithTheTablesPagesGivenBack) {
  const std::vector<Msg> msgs = ScatteredMessages();
  const Result read = RunWith(msgs, true);
  Build(msgs);
  TableFlush(*table_);  // as the build leaves the table
  Sort();
  ASSERT_NE(platform::MapPinnedInput(files_, input_.Size), nullptr);
  mode_.Tuning.MapInput = true;
  SetModes(quiet_, true);
  platform::Sys().write = RecordingWrite;
  Run();
  EXPECT_FALSE(TableAllInMemory(*table_));
  EXPECT_TRUE(Output() == read.output) << "output differs";
  EXPECT_EQ(g_output_writes, read.writes);
  EXPECT_EQ(Console(), read.letters);
}

// Reads of the input fail as reads of a directory do: code 5, not the
// short read's 100.
ssize_t FailingInputRead(int fd, void* buf, size_t count) {
  if (PathOfFd(fd).ends_with("m.mes")) {
    errno = EISDIR;
    return -1;
  }
  return ::read(fd, buf, count);
}

TEST_F(ReadAheadTest, AReadErrorStopsWhenTheCopyReachesItsMessage) {
  Build({SizedMsg("A", 20000), SizedMsg("B", 50000)});
  Sort();
  EXPECT_EXIT(
      {
        testing::ShowConsoleOn(console_, 2);
        platform::Sys().read = FailingInputRead;
        Run();
      },
      ::testing::ExitedWithCode(5), "Runtime error 5: Access denied");
  EXPECT_EQ(Output(), Signature());
}

// ---- written behind ---------------------------------------------------------

std::atomic<int64_t> g_room{-1};  // bytes the output may still take, -1: any
int g_full_errno = ENOSPC;        // what a write meets once they are used up

// Writes to the output slowly, so that the writing thread lags behind the
// copy, and only as long as there is room.
ssize_t SlowWrite(int fd, const void* buf, size_t count) {
  if (!IsOutputFd(fd)) return ::write(fd, buf, count);
  ::usleep(300);
  int64_t room = g_room.load();
  if (room < 0) return ::write(fd, buf, count);
  if (room == 0) {
    errno = g_full_errno;
    return -1;
  }
  const size_t n = std::min(count, static_cast<size_t>(room));
  const ssize_t done = ::write(fd, buf, n);
  if (done > 0) g_room -= done;
  return done;
}

class WriteBehindTest : public OutputTest {
 protected:
  void SetUp() override {
    OutputTest::SetUp();
    g_room = -1;
    g_full_errno = ENOSPC;
    g_cut_after_map = 0;
  }

  struct Outcome {
    int exit = -1;
    std::string output;
    std::string console;
  };

  /// Runs the phase outside debug mode in a child process, with `keys`
  /// waiting, writing behind in chunks of `behind` bytes (0: at once).
  Outcome RunCase(const std::vector<Msg>& msgs, const std::string& keys, size_t behind) {
    Build(msgs);
    Sort();
    // On a terminal, Ctrl-C among the keys is the break key.
    int master = -1, slave = -1;
    if (terminal_) {
      EXPECT_TRUE(testing::OpenRawTerminal(&master, &slave));
      EXPECT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    } else {
      PressKeys(keys);
    }
    mode_.WriteBehindBytes = behind;
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (terminal_) platform::KeyboardOpen(console_.Keyboard, slave);
      // The stop's own copy of its message on standard error is not wanted.
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      platform::Sys().write = SlowWrite;
      platform::Sys().mmap = g_cut_after_map > 0 ? MapThenShrink : platform::Sys().mmap;
      Run();
      FlushConsole(console_);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (terminal_) {
      ::close(master);
      ::close(slave);
    }
    Outcome o;
    o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    o.output = Output();
    o.console = Console();
    ResetCase();
    return o;
  }

  /// The outcome written behind in each chunk size, each compared with
  /// writing at once.
  void ExpectAsWrittenAtOnce(const std::vector<Msg>& msgs, const std::string& keys,
                             int exit_code) {
    const Outcome at_once = RunCase(msgs, keys, 0);
    EXPECT_EQ(at_once.exit, exit_code);
    for (size_t behind : {size_t{65521}, size_t{70000}, size_t{200000}, size_t{4} << 20}) {
      SCOPED_TRACE(behind);
      const Outcome o = RunCase(msgs, keys, behind);
      EXPECT_EQ(o.exit, at_once.exit);
      EXPECT_TRUE(o.output == at_once.output)
          << o.output.size() << " bytes, at once " << at_once.output.size();
      EXPECT_EQ(o.console, at_once.console);
    }
  }

  bool terminal_ = false;  // the keys come from a terminal
};

TEST_F(WriteBehindTest, WritesWhatWritingAtOnceWrites) {
  // Long messages go in pieces, the last one gets its line end.
  const std::vector<Msg> msgs = ScatteredMessages();
  for (bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "quiet" : "meter");
    SetModes(quiet, false);
    ExpectAsWrittenAtOnce(msgs, "", 0);
  }
  const Outcome o = RunCase(msgs, "", 70000);
  EXPECT_EQ(o.exit, 0);
  EXPECT_GT(o.output.size(), 5 * size_t{kCopyBufferSize});
  EXPECT_TRUE(o.output.starts_with(Signature()));
  // The file's unterminated last message gets CR LF wherever it goes.
  const std::string last = organize_test::MessageBytes(msgs.back()) + "\r\n";
  EXPECT_TRUE(o.output.ends_with(last) || o.output.find(last + "Date:  ") != std::string::npos);
}

TEST_F(WriteBehindTest, EscLeavesTheFileAsWritingAtOnceLeavesIt) {
  // Each waiting key is taken by one message's look; Esc comes after `m`.
  for (int m : {0, 1, 6, 19, 33, 50}) {
    SCOPED_TRACE(m);
    ExpectAsWrittenAtOnce(ScatteredMessages(), std::string(static_cast<size_t>(m), 'x') + "\x1b", 1);
  }
}

TEST_F(WriteBehindTest, CtrlCLeavesTheFileAsWritingAtOnceLeavesIt) {
  terminal_ = true;
  for (int m : {0, 9, 40}) {
    SCOPED_TRACE(m);
    ExpectAsWrittenAtOnce(ScatteredMessages(), std::string(static_cast<size_t>(m), 'x') + "\x03", 255);
  }
}

TEST_F(WriteBehindTest, AFullDiskEndsWithTheSameMessageAndATruePrefix) {
  const std::vector<Msg> msgs = ScatteredMessages();
  const std::string whole = RunCase(msgs, "", 0).output;
  struct Case {
    int err;
    int64_t room;
    int exit;
    const char* message;
  };
  const Case cases[] = {
      {ENOSPC, 100, 1, "\nnot enough disk space left\n"},
      {ENOSPC, 300000, 1, "\nnot enough disk space left\n"},
      {EFBIG, static_cast<int64_t>(whole.size()) - 3, 1, "\nnot enough disk space left\n"},
      {EIO, 150000, 1, "\nnot enough disk space left\n"},
      {EBADF, 200000, 6, "Runtime error 6: Invalid handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    g_full_errno = c.err;
    g_room = c.room;
    const Outcome at_once = RunCase(msgs, "", 0);
    for (size_t behind : {size_t{70000}, size_t{4} << 20}) {
      SCOPED_TRACE(behind);
      g_room = c.room;
      const Outcome o = RunCase(msgs, "", behind);
      EXPECT_EQ(o.exit, c.exit);
      EXPECT_NE(o.console.find(c.message), std::string::npos) << o.console;
      EXPECT_EQ(o.console, at_once.console);
      // Every byte that went out, and no more than there was room for.
      EXPECT_EQ(o.output.size(), static_cast<size_t>(c.room));
      EXPECT_TRUE(whole.starts_with(o.output)) << "not a prefix of the whole file";
    }
  }
  // Esc after the failed write, perhaps before it was seen: the full disk
  // came first, and is what the run ends with.
  g_full_errno = ENOSPC;
  const std::string keys = std::string(30, 'x') + "\x1b";
  for (size_t behind : {size_t{70000}, size_t{4} << 20}) {
    SCOPED_TRACE(behind);
    g_room = 100;
    const Outcome o = RunCase(msgs, keys, behind);
    EXPECT_EQ(o.exit, 1);
    EXPECT_NE(o.console.find("\nnot enough disk space left\n"), std::string::npos) << o.console;
    EXPECT_EQ(o.console.find("escaped"), std::string::npos) << o.console;
    EXPECT_EQ(o.output, whole.substr(0, 100));
  }
}

TEST_F(WriteBehindTest, AnInputThatShrinksStopsAsWritingAtOnceStops) {
  // Cut after the map, at a page boundary and inside pages, early and late.
  for (off_t cut : {off_t{4096 * 20}, off_t{150001}, off_t{333333}}) {
    SCOPED_TRACE(cut);
    g_cut_after_map = cut;
    for (bool quiet : {true, false}) {
      SetModes(quiet, false);
      ExpectAsWrittenAtOnce(ScatteredMessages(), "", 100);
    }
  }
  g_cut_after_map = 0;
}

}  // namespace
}  // namespace neb
