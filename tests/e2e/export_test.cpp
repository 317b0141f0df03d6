// End-to-end: neb-export over the fixtures and a generated archive, in both
// formats, read back by Python's own mailbox and email packages
// (mail_readback.py); and its errors, which leave no result behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace neb::e2e {
namespace {

// With the default options the program runs in the test's own working directory, so tests that
// name relative files must set cwd.
Result Export(const std::vector<std::string>& args, Options opt = {}) {
  return RunProgram(NEB_EXPORT_BINARY, args, opt);
}

// The checker runs on the python3 of the test's own PATH.
Result ReadBack(const std::string& format, const std::string& source, const std::string& result) {
  Options opt;
  // RunProgram clears the environment and sets its own short PATH. Entries in opt.env are applied
  // after that, so the PATH given here replaces it before env looks up python3. A variable that is
  // not set is left out.
  for (const char* name : {"PATH", "HOME"})
    if (const char* value = getenv(name)) opt.env.emplace_back(name, value);
  return RunProgram("/usr/bin/env", {"python3", NEB_READBACK, format, source, result}, opt);
}

// The fixed seed makes a run repeatable, but the state carries on from call to call. Two archives
// generated in one process therefore have different random bodies, and running only some of the
// tests changes which bytes the later ones get.
uint64_t g_state = 0x243F6A8885A308D3ull;
uint64_t Next() {
  uint64_t z = (g_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
// Gives 0 to n - 1; n must not be zero.
size_t Pick(size_t n) { return static_cast<size_t>(Next() % n); }

// Bytes of every value, line ends among them, never forming a header line.
std::string RandomBody(size_t lines) {
  std::string body;
  for (size_t l = 0; l < lines; ++l) {
    const size_t n = Pick(90);
    // The bytes can include line ends themselves, so a body may hold more lines than asked for.
    for (size_t i = 0; i < n; ++i) body.push_back(static_cast<char>(Pick(256)));
    body += Pick(3) == 0 ? "\n" : "\r\n";
  }
  return body;
}

// A small archive with what real ones hold and what broken ones hold: every
// zone, dates with and without seconds, bad dates, each form of sender ID,
// code page 437 names and subjects, long fields, body lines that look like
// mbox separators, a megabyte line, junk outside messages, a marker line,
// and a trailing Ctrl-Z.
std::string GeneratedArchive() {
  const char* dates[] = {"15-Mar-93 14:23 EST", "16-Mar-93 09:00 EDT", "01-Apr-94 23:59 CST",
                         "02-Apr-94 00:01 CDT", "30-Jun-95 12:00 MST", "01-Jul-95 12:00 MDT",
                         "31-Dec-99 22:30 PST", "01-Jan-00 01:02 PDT", "05-May-05 05:05 GMT",
                         "06-Jun-06 06:06 UTC", "07-Jul-93 07:07:07",  "08-Aug-93 08:08 XYZ",
                         "31-Feb-93 10:00 EST", "garbage here",       "09-Sep-93 9:09"};
  const char* senders[] = {"Ann Lee [71234,567]", "Bob Carter [INTERNET:bob.carter@mail.example.com]",
                           "Forum Sysop [SYSOP]", "Moderator", "Jos\x82 \xA5\xA3\xA4" "ez [70707,7070]",
                           "J. \"Jack\" King [70707,7070]",
                           "A very long sender name that is longer than fifty characters [76711,1060]",
                           "Rusk\xFFMalby [76711,1060]", "INTERNET:joe@example.com"};
  const char* subjects[] = {"Modem settings", "Caf\x82 \x9C" "5 \xC4\xC4\xC4 \xC9\xCD\xBB",
                            "\tTabbed subject",
                            "A subject much longer than the sixty characters the record keeps of it",
                            "", "=?utf-8?q?not_encoded?=", "NEB\xFF" "1.0 - Tamsa Mail Organizer"};
  std::string a = "Leading junk, not a message\r\n";
  for (int m = 0; m < 40; ++m) {
    a += std::string("Date:  ") + dates[m % 15] + "\r\n";
    a += std::string("From:") + (m % 7 == 3 ? "!`" : "  ") + senders[m % 9] + "\r\n";
    a += std::string("Subj:  ") + subjects[m % 7] + "\r\n\r\n";
    if (m % 5 == 0) a += "From the desk of\r\n>From a quote\r\n>>From deeper\r\n";
    if (m == 17) a += std::string(1 << 20, '\xB1') + "\r\n";
    if (m == 23) a += " \xCCSOM\xB9| marker\r\nlines after a marker\r\n";
    else a += RandomBody(3 + Pick(12));
  }
  return a + "\x1A";
}

struct Source {
  std::string name;
  std::string bytes;
};

// The archive is generated once per call, so a loop over the returned list tests both formats with
// the same bytes.
std::vector<Source> Sources() {
  return {{"dups.mes", Fixture("dups.mes")},
          {"edge.mes", Fixture("edge.mes")},
          {"generated.mes", GeneratedArchive()}};
}

TEST(ExportTest, EverySourceReadsBackInBothFormats) {
  for (const Source& src : Sources()) {
    for (const std::string format : {"mbox", "maildir"}) {
      Scratch s;
      WriteFile(s.path(src.name), src.bytes);
      chmod(s.path(src.name).c_str(), 0444);  // a read-only archive exports too
      // Drops the four characters of ".mes". The program is given the bare name and has to find
      // the archive itself, and the result is expected under the same stem with the format as its
      // extension.
      const std::string stem = src.name.substr(0, src.name.size() - 4);
      Result r = Export({"--format=" + format, stem}, {.cwd = s.dir()});
      ASSERT_EQ(r.exit_code, 0) << src.name << " " << format << ": " << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(ReadFile(s.path(src.name)), src.bytes) << "the input must not change";
      // The exact listing also proves that no temporary file stays behind. Names come sorted, and
      // both ".maildir" and ".mbox" sort before ".mes".
      EXPECT_EQ(ListDir(s.dir()), (std::vector<std::string>{stem + "." + format, src.name}));
      Result check = ReadBack(format, s.path(src.name), s.path(stem + "." + format));
      EXPECT_EQ(check.exit_code, 0) << src.name << " " << format << ":\n" << check.out << check.err;
    }
  }
}

// Covers both spellings of the option, with "=" and as a separate argument, each placed after the
// file name. Neither run has a fixed clock, so an export time written into the file could make the
// two differ.
TEST(ExportTest, ExportingTwiceGivesTheSameMbox) {
  Scratch s;
  WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
  ASSERT_EQ(Export({"dups", "--output=one.mbox"}, {.cwd = s.dir()}).exit_code, 0);
  ASSERT_EQ(Export({"dups", "--output", "two.mbox"}, {.cwd = s.dir()}).exit_code, 0);
  EXPECT_EQ(ReadFile(s.path("one.mbox")), ReadFile(s.path("two.mbox")));
}

// Every file of a folder by its path inside it, with its bytes.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    files[std::filesystem::relative(e.path(), dir)] = e.is_directory() ? "/" : ReadFile(e.path());
  return files;
}

// Two exports of one archive, from two folders at two moments, give the
// same pages, and no page names the folder the archive was in.
TEST(ExportTest, WebArchiveIsTheSameOnEveryRun) {
  Scratch s;
  const std::string archive = GeneratedArchive();
  std::map<std::string, std::string> trees[2];
  for (int run = 0; run < 2; ++run) {
    const std::string dir = s.path(run == 0 ? "first" : "second");
    mkdir(dir.c_str(), 0755);
    WriteFile(dir + "/club.mes", archive);
    Result r = Export({"--format=html", "club"},
                      {.cwd = dir, .env = {{"SOURCE_DATE_EPOCH", std::to_string(run * 86400)}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"club-html", "club.mes"}));
    trees[run] = Tree(dir + "/club-html");
  }
  EXPECT_TRUE(trees[0] == trees[1]);
  EXPECT_GT(trees[0].size(), 10u);
  for (const auto& [name, bytes] : trees[0]) {
    EXPECT_EQ(bytes.find(s.dir()), std::string::npos) << name;
    EXPECT_FALSE(name.starts_with(".")) << name;  // no spool or temporary file is left
  }
}

TEST(ExportTest, DriveLettersOfNebDrivesWork) {
  Scratch s;
  WriteFile(s.path("edge.mes"), Fixture("edge.mes"));
  // No cwd is set, so both the archive and the result can be reached in the scratch directory only
  // through the mapping of drive d.
  Result r = Export({"--format=maildir", "--output=d:\\cis", "d:\\edge"},
                    {.env = {{"NEB_DRIVES", "d=" + s.dir()}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ListDir(s.path("cis")), (std::vector<std::string>{"cur", "new", "tmp"}));
  // The fixture holds five messages, and each becomes one file in cur.
  EXPECT_EQ(ListDir(s.path("cis/cur")).size(), 5u);
}

TEST(ExportTest, FailuresSayWhyInOneLineAndLeaveNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"missing file", {"absent"}, "absent: not found"},
      {"file without messages", {"nomsg"}, "no CIS Mail messages found"},
      {"existing mbox", {"dups"}, "dups.mbox: already exists"},
      {"existing Maildir", {"--format=maildir", "dups"}, "dups.maildir: already exists"},
      {"existing web archive", {"--format=html", "dups"}, "dups-html: already exists"},
      {"folder that is not there", {"--format=maildir", "--output=Mail/cis", "dups"},
       "/Mail/cis: the folder /"},
      {"folder that is not there, named", {"--output=Mail/cis", "dups"}, "/Mail does not exist"},
      {"directory that cannot hold the result", {"--output=nomsg.mes/x.mbox", "dups"},
       "cannot write"},
      {"device", {"/dev/null"}, "neb-export: /dev/null: not a regular file\n"},
      {"directory", {"folder"}, "neb-export: folder: not a regular file\n"},
      {"unknown format", {"--format=mh", "dups"}, "unknown format"},
      {"unknown option", {"--fast", "dups"}, "unrecognized option"},
      {"no file", {}, "no FILE given"},
  };
  for (const Case& c : cases) {
    Scratch s;
    WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
    WriteFile(s.path("nomsg.mes"), Fixture("nomsg.mes"));
    WriteFile(s.path("dups.mbox"), "mine\n");
    mkdir(s.path("dups.maildir").c_str(), 0755);
    mkdir(s.path("dups-html").c_str(), 0755);
    mkdir(s.path("folder").c_str(), 0755);
    const std::vector<std::string> before = ListDir(s.dir());
    Result r = Export(c.args, {.cwd = s.dir()});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_TRUE(r.err.starts_with("neb-export: ")) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(ListDir(s.dir()), before) << c.what;
    EXPECT_EQ(ReadFile(s.path("dups.mbox")), "mine\n") << c.what;
  }
}

// A process that has ended: its id names no live export.
pid_t EndedProcess() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Writes `bytes` into the FIFO at `path` from a child, once a reader opens it.
pid_t FeedFifo(const std::string& path, const std::string& bytes) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(path.c_str(), O_WRONLY);
    size_t sent = 0;
    while (fd >= 0 && sent < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) _exit(1);
      sent += static_cast<size_t>(n);
    }
    _exit(fd < 0 ? 1 : 0);
  }
  return pid;
}

// The messages of a Maildir, sorted: their names hold the time and the
// process id.
std::vector<std::string> MaildirMails(const std::string& dir) {
  std::vector<std::string> mails;
  for (const std::string& name : ListDir(dir + "/cur"))
    mails.push_back(ReadFile(dir + "/cur/" + name));
  std::sort(mails.begin(), mails.end());
  return mails;
}

// A pipe gives the same result as the file it carries: a FIFO named on the
// command line, and standard input as /dev/stdin, whose result is named
// after it in the current directory.
TEST(ExportTest, PipeInputExportsAsTheFile) {
  for (const std::string format : {"mbox", "maildir"}) {
    Scratch s;
    const std::string bytes = GeneratedArchive();
    WriteFile(s.path("file.mes"), bytes);
    ASSERT_EQ(Export({"--format=" + format, "file"}, {.cwd = s.dir()}).exit_code, 0);
    ASSERT_EQ(mkfifo(s.path("fifo.mes").c_str(), 0600), 0);
    const pid_t writer = FeedFifo(s.path("fifo.mes"), bytes);
    Result fifo = Export({"--format=" + format, "fifo"}, {.cwd = s.dir()});
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_EQ(fifo.exit_code, 0) << format << ": " << fifo.err;
    EXPECT_EQ(fifo.err, "");
    EXPECT_EQ(status, 0);
    Result piped = Export({"--format=" + format, "/dev/stdin"}, {.cwd = s.dir(), .keys = bytes});
    EXPECT_EQ(piped.exit_code, 0) << format << ": " << piped.err;
    EXPECT_EQ(ListDir(s.dir()), (std::vector<std::string>{"fifo." + format, "fifo.mes",
                                                          "file." + format, "file.mes",
                                                          "stdin." + format}));
    for (const std::string copy : {"fifo.", "stdin."}) {
      if (format == "mbox")
        EXPECT_EQ(ReadFile(s.path(copy + format)), ReadFile(s.path("file.mbox"))) << copy;
      else
        EXPECT_EQ(MaildirMails(s.path(copy + format)), MaildirMails(s.path("file.maildir")))
            << copy;
    }
  }
}

// The temporary of an export that was killed goes at the next export to
// that output, with a line saying so, and never through a link in it; the
// temporary of a live export (its process runs, or it is locked) stays.
TEST(ExportTest, LeftoversOfEndedExportsGoLiveOnesStay) {
  for (const std::string format : {"mbox", "maildir"}) {
    Scratch s;
    WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
    WriteFile(s.path("victim"), "keep me\n");
    const std::string part = ".dups." + format + ".part-";
    const std::string ended = part + std::to_string(EndedProcess());
    const std::string ended_again = part + std::to_string(EndedProcess()) + "-1";
    const std::string running = part + std::to_string(getpid());
    const std::string locked = part + std::to_string(EndedProcess());
    // A killed mbox export leaves a file, a killed Maildir export a folder.
    for (const std::string& name : {ended, ended_again}) {
      if (format == "mbox") {
        WriteFile(s.path(name), "From half a message\n");
        continue;
      }
      for (const char* sub : {"", "/cur", "/new", "/tmp"}) mkdir(s.path(name + sub).c_str(), 0700);
      WriteFile(s.path(name + "/cur/1.P1Q0.host:2,S"), "half\n");
      ASSERT_EQ(symlink(s.path("victim").c_str(), s.path(name + "/tmp/link").c_str()), 0);
    }
    WriteFile(s.path(running), "live\n");
    WriteFile(s.path(locked), "live\n");
    const int hold = open(s.path(locked).c_str(), O_RDONLY);
    ASSERT_EQ(flock(hold, LOCK_EX), 0);

    Result r = Export({"--format=" + format, "dups"}, {.cwd = s.dir()});
    close(hold);
    EXPECT_EQ(r.exit_code, 0) << format << ": " << r.err;
    std::vector<std::string> said = {ended, ended_again};
    std::sort(said.begin(), said.end());
    const auto line = [&](const std::string& name) {
      return "neb-export: removed " + s.path(name) + ", left by an interrupted export\n";
    };
    EXPECT_EQ(r.err, line(said[0]) + line(said[1])) << format;
    std::vector<std::string> left = {locked, running, "dups.mes", "dups." + format, "victim"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(ListDir(s.dir()), left) << format;
    EXPECT_EQ(ReadFile(s.path("victim")), "keep me\n");
    EXPECT_EQ(ReadFile(s.path(running)), "live\n");
  }
}

TEST(ExportTest, FullDiskLeavesNoResult) {
  // The megabyte line's message is larger than any file may grow.
  for (const std::string format : {"mbox", "maildir", "html"}) {
    Scratch s;
    WriteFile(s.path("big.mes"), GeneratedArchive());
    Result r = Export({"--format=" + format, "big"}, {.cwd = s.dir(), .file_size_limit = 256 * 1024});
    EXPECT_EQ(r.exit_code, 1) << format;
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_EQ(ListDir(s.dir()), std::vector<std::string>{"big.mes"}) << format;
  }
}

TEST(ExportTest, HelpAndVersion) {
  Result help = Export({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: neb-export ")) << help.out;
  Result version = Export({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("neb-export ")) << version.out;
}

// A standard output that cannot take the text is a failure, not a success.
TEST(ExportTest, HelpAndVersionIntoAFullDiskFail) {
  for (const char* arg : {"--help", "--version"}) {
    Scratch s;
    // RunProgram always captures standard output through a pipe, so this test starts the program
    // itself. Standard error goes to a file, which lets the parent wait without having to empty a
    // pipe.
    const pid_t pid = fork();
    if (pid == 0) {
      // Opening /dev/full succeeds and each write to it fails for lack of space. Buffered text may
      // reach it only at the final flush, so the program has to check that as well.
      const int full = open("/dev/full", O_WRONLY);
      const int err = open(s.path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // 99 and 98 differ from the expected status 1, so a failed setup is not mistaken for the
      // program's own error. _exit leaves without flushing the stdio buffers copied from the
      // parent.
      if (full < 0 || err < 0) _exit(99);
      dup2(full, 1);
      dup2(err, 2);
      execl(NEB_EXPORT_BINARY, NEB_EXPORT_BINARY, arg, static_cast<char*>(nullptr));
      _exit(98);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << arg;
    if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(WEXITSTATUS(status), 1) << arg;
    EXPECT_EQ(ReadFile(s.path("err")), "neb-export: write error on standard output\n") << arg;
  }
}

}  // namespace
}  // namespace neb::e2e
