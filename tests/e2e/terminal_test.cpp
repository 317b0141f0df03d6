// End-to-end: what a user sees at a terminal (a pseudo-terminal here) and
// with the output redirected to a file, a full device or a closed pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace neb::e2e {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// How a started neb stands to its terminal.
enum class Job {
  kOwnSession,  // a session of its own: the terminal is none it controls
  kBackground,  // a process group of its own in the caller's session
};

// Starts neb in `cwd` with the given descriptors as its standard streams.
pid_t Start(const std::vector<std::string>& args, const std::string& cwd, int in, int out, int err,
            const Env& env = {}, Job job = Job::kOwnSession) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (job == Job::kOwnSession) {
    setsid();
  } else {
    setpgid(0, 0);
    signal(SIGTTOU, SIG_DFL);  // as a shell starts its jobs: job control acts
  }
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (chdir(cwd.c_str()) != 0) _exit(126);
  clearenv();
  setenv("PATH", "/usr/bin:/bin", 1);
  setenv("TZ", "UTC", 1);
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  setenv("SOURCE_DATE_EPOCH", "731365624", 1);
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  std::string prog = NEB_BINARY;
  std::vector<std::string> copy = args;
  std::vector<char*> argv{prog.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(prog.c_str(), argv.data());
  _exit(127);
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int OpenFile(const std::string& path) { return open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600); }

class Pty {
 public:
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool ok() const { return master >= 0 && slave >= 0; }
  /// Once the child holds the terminal: the parent's copy of the slave must
  /// go, so that reading sees the end when the child ends.
  void CloseSlave() {
    close(slave);
    slave = -1;
  }
  /// Reads until `want` has been seen (or the child is gone, or 20 s pass).
  bool ReadUntil(const std::string& want) {
    while (seen.find(want) == std::string::npos)
      if (!ReadSome(20000)) return false;
    return true;
  }
  /// Reads to the end of the child's output.
  void ReadToEnd() {
    while (ReadSome(20000)) {
    }
  }
  void Type(const std::string& keys) { ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  int master = -1;
  int slave = -1;
  std::string seen;  // everything the terminal showed

 private:
  bool ReadSome(int timeout_ms) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return false;  // EIO: no slave left open
    seen.append(buf, static_cast<size_t>(n));
    return true;
  }
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An update whose numbered name already stands beside the input: the run
// asks before it deletes that file.
struct Question {
  Scratch s;
  std::vector<std::string> args{"box", "update", "output=out"};
  Question() {
    WriteFile(s.path("box.mes"), Fixture("dups.mes"));
    WriteFile(s.path("box.001"), "older numbered file");
    mkdir(s.path("out").c_str(), 0755);
  }
  std::string Prompt() const { return s.dos("box.001") + " already exists - overwrite? (Y/n) "; }
};

// Esc answers the question on a UTF-8 terminal whose locale is not even
// installed: the key shows as its glyph, never raw (a raw Esc would swallow
// the first letter of the message after it), the banner's 0xFF shows as a
// no-break space, and the fatal message shows once, on the terminal only.
TEST(Terminal, EscAtTheQuestionShowsItsGlyph) {
  Question q;
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const int err = OpenFile(q.s.path("stderr"));
  const pid_t pid = Start(q.args, q.s.dir(), pty.slave, pty.slave, err,
                          {{"LANG", "xx_NOWHERE.UTF-8"}});
  close(err);
  pty.CloseSlave();
  ASSERT_TRUE(pty.ReadUntil(q.Prompt())) << pty.seen;
  pty.Type("\x1b");
  pty.ReadToEnd();
  EXPECT_EQ(Wait(pid), 1) << pty.seen;
  EXPECT_NE(pty.seen.find("NEB\xC2\xA0" "1.0 - Tamsa Mail Organizer"), std::string::npos) << pty.seen;
  EXPECT_NE(pty.seen.find(q.Prompt() + "\xE2\x86\x90\r\n\r\nexited during file update\r\n"),
            std::string::npos)
      << pty.seen;
  EXPECT_EQ(pty.seen.find('\x1b'), std::string::npos) << pty.seen;
  EXPECT_EQ(Count(pty.seen, "exited during file update"), 1u) << pty.seen;
  EXPECT_EQ(ReadFile(q.s.path("stderr")), "");
  EXPECT_EQ(ReadFile(q.s.path("box.001")), "older numbered file");
}

// Ctrl-C at the question: the shell's prompt must start on a line of its own.
TEST(Terminal, BreakEndsTheOpenLine) {
  Question q;
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const pid_t pid = Start(q.args, q.s.dir(), pty.slave, pty.slave, pty.slave, {{"LC_ALL", "C"}});
  pty.CloseSlave();
  ASSERT_TRUE(pty.ReadUntil(q.Prompt())) << pty.seen;
  pty.Type("\x03");
  pty.ReadToEnd();
  EXPECT_EQ(Wait(pid), 255) << pty.seen;
  const std::string tail = q.Prompt() + "\r\n";
  ASSERT_GE(pty.seen.size(), tail.size());
  EXPECT_EQ(pty.seen.substr(pty.seen.size() - tail.size()), tail) << pty.seen;
  EXPECT_EQ(ReadFile(q.s.path("box.001")), "older numbered file");
}

// With the output going to a log the question still shows where the user
// types, and the fatal message reaches standard error as well as the log.
TEST(Terminal, QuestionShowsOnTheTerminalWhenOutputIsRedirected) {
  Question q;
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const int log = OpenFile(q.s.path("log"));
  const int err = OpenFile(q.s.path("stderr"));
  const pid_t pid = Start(q.args, q.s.dir(), pty.slave, log, err);
  close(log);
  close(err);
  pty.CloseSlave();
  ASSERT_TRUE(pty.ReadUntil(q.Prompt())) << pty.seen;
  pty.Type("n");
  pty.ReadToEnd();
  EXPECT_EQ(Wait(pid), 1);
  EXPECT_EQ(pty.seen, q.Prompt() + "N\r\n");
  const std::string log_text = ReadFile(q.s.path("log"));
  EXPECT_NE(log_text.find(q.Prompt() + "N\n\nexited during file update\n"), std::string::npos)
      << log_text;
  EXPECT_EQ(ReadFile(q.s.path("stderr")), "\nexited during file update\n");
  EXPECT_EQ(ReadFile(q.s.path("box.001")), "older numbered file");
}

// A job shell on the pty: a session whose controlling terminal the pty is,
// which starts neb as a background job (its own process group, not the
// terminal's foreground). Each stop of the job is reported on the pipe
// `stops`; with a pipe `resume` the shell then waits for a byte on it and
// brings the job to the foreground, as `fg` does; without (-1), a stop kills
// the job and the shell ends with 99. Otherwise the shell ends with the
// job's exit code.
pid_t StartJobShell(const std::vector<std::string>& args, const std::string& cwd, int tty, int out,
                    const int stops[2], const int resume[2]) {
  const pid_t shell = fork();
  if (shell != 0) return shell;
  close(stops[0]);  // the test's ends: the test sees the shell's ends close
  if (resume[1] >= 0) close(resume[1]);
  if (setsid() < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(98);
  signal(SIGTTOU, SIG_IGN);  // the shell hands the terminal over from wherever it is
  const pid_t job = Start(args, cwd, tty, out, out, {}, Job::kBackground);
  setpgid(job, job);
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) != job) _exit(97);
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
    (void)!write(stops[1], "S", 1);
    char go = 0;
    if (resume[0] < 0 || read(resume[0], &go, 1) != 1) {
      kill(-job, SIGKILL);
      _exit(99);
    }
    tcsetpgrp(tty, job);
    kill(-job, SIGCONT);
  }
}

bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// `neb box > log &` runs to its end: it leaves the terminal's modes alone,
// so job control never stops it.
TEST(Background, RunsToItsEndAndLeavesTheTerminalAsItWas) {
  Scratch s;
  WriteFile(s.path("box.mes"), Fixture("dups.mes"));
  Pty pty;
  ASSERT_TRUE(pty.ok());
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  int stops[2];
  ASSERT_EQ(pipe(stops), 0);
  const int log = OpenFile(s.path("log"));
  const int no_resume[2] = {-1, -1};
  const pid_t shell = StartJobShell({"box"}, s.dir(), pty.slave, log, stops, no_resume);
  close(log);
  close(stops[1]);
  EXPECT_EQ(Wait(shell), 0) << ReadFile(s.path("log"));
  char stop = 0;
  EXPECT_EQ(read(stops[0], &stop, 1), 0) << "the job was stopped";
  close(stops[0]);
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_TRUE(SameModes(before, after));
  EXPECT_EQ(ReadFile(s.path("box.001")), Expected("dups.001"));
}

// A background run that reaches the question waits for the foreground
// there; brought back, it takes the line typed at the terminal, which the
// terminal has shown already.
TEST(Background, QuestionWaitsForTheForegroundAndTakesTheTypedLine) {
  Question q;
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int stops[2], resume[2];
  ASSERT_EQ(pipe(stops), 0);
  ASSERT_EQ(pipe(resume), 0);
  const pid_t shell = StartJobShell(q.args, q.s.dir(), pty.slave, pty.slave, stops, resume);
  close(stops[1]);
  close(resume[0]);
  pty.CloseSlave();
  ASSERT_TRUE(pty.ReadUntil(q.Prompt())) << pty.seen;
  char stop = 0;
  ASSERT_EQ(read(stops[0], &stop, 1), 1) << "the job did not stop at the question";
  EXPECT_EQ(ReadFile(q.s.path("box.001")), "older numbered file");
  ASSERT_EQ(write(resume[1], "F", 1), 1);
  pty.Type("y\n");
  pty.ReadToEnd();
  EXPECT_EQ(Wait(shell), 0) << pty.seen;
  close(stops[0]);
  close(resume[1]);
  // The terminal's own echo; NEB shows the key no second time.
  EXPECT_NE(pty.seen.find(q.Prompt() + "y\r\n"), std::string::npos) << pty.seen;
  EXPECT_EQ(pty.seen.find(q.Prompt() + "Y"), std::string::npos) << pty.seen;
  EXPECT_EQ(ReadFile(q.s.path("box.mes")), Expected("dups.001"));
}

// Host names show as their own characters on a UTF-8 terminal, and a name
// holding ESC shows the glyph, never the raw byte.
TEST(Terminal, NamesShowAsTheirOwnCharactersAndControlsAsGlyphs) {
  struct Case {
    std::string name;   // of the input file, without its extension
    std::string shown;  // as the terminal must show it
  };
  const Case cases[] = {
      {"gr\xC3\xB6\xC3\x9F" "e", "gr\xC3\xB6\xC3\x9F" "e"},
      {"e\x1b[31mx", "e\xE2\x86\x90[31mx"},
  };
  for (const Case& c : cases) {
    Scratch s;
    WriteFile(s.path(c.name + ".mes"), Fixture("dups.mes"));
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const pid_t pid = Start({c.name}, s.dir(), pty.slave, pty.slave, pty.slave, {{"LANG", "C.UTF-8"}});
    pty.CloseSlave();
    pty.ReadToEnd();
    EXPECT_EQ(Wait(pid), 0) << pty.seen;
    EXPECT_NE(pty.seen.find("input file     : " + s.dos(c.shown + ".mes") + ", "), std::string::npos)
        << pty.seen;
    EXPECT_NE(pty.seen.find("sending output to " + s.dos(c.shown + ".001") + "\r\n"),
              std::string::npos)
        << pty.seen;
    EXPECT_EQ(pty.seen.find('\x1b'), std::string::npos) << pty.seen;
    EXPECT_EQ(ReadFile(s.path(c.name + ".001")), Expected("dups.001"));
  }
}

// Esc typed while the messages are read stops the run before anything is
// written.
TEST(Terminal, EscStopsTheReading) {
  Scratch s;
  WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
  Pty pty;
  ASSERT_TRUE(pty.ok());
  pty.Type("x\x1b");  // typed ahead: the run finds the keys at its first look
  const pid_t pid = Start({"dups"}, s.dir(), pty.slave, pty.slave, pty.slave, {{"LC_ALL", "C"}});
  pty.CloseSlave();
  pty.ReadToEnd();
  EXPECT_EQ(Wait(pid), 1) << pty.seen;
  EXPECT_NE(pty.seen.find("\r\nescaped while reading messages\r\n"), std::string::npos) << pty.seen;
  EXPECT_FALSE(FileExists(s.path("dups.001")));
}

// A log that takes both streams shows the message once.
TEST(Redirected, FatalMessageOnStandardErrorUnlessItIsTheLog) {
  Scratch s;
  const std::string message = "\n" + s.dos("none.msg") + " not found.\n";
  const int null_in = open("/dev/null", O_RDONLY);
  const int out = OpenFile(s.path("out"));
  const int err = OpenFile(s.path("err"));
  EXPECT_EQ(Wait(Start({"none"}, s.dir(), null_in, out, err)), 1);
  close(out);
  close(err);
  EXPECT_NE(ReadFile(s.path("out")).find(message), std::string::npos);
  EXPECT_EQ(ReadFile(s.path("err")), message);

  const int both = OpenFile(s.path("both"));
  EXPECT_EQ(Wait(Start({"none"}, s.dir(), null_in, both, both)), 1);
  close(both);
  close(null_in);
  EXPECT_EQ(Count(ReadFile(s.path("both")), "not found."), 1u) << ReadFile(s.path("both"));
}

// Output that cannot be written stops the run at its first line, with 101,
// before the Ctrl-Z is blanked or any work file is made.
TEST(Redirected, UnwritableOutputStopsAtOnce) {
  const std::string archive = Fixture("dups.mes");
  ASSERT_EQ(archive.back(), '\x1a');
  const std::vector<std::vector<std::string>> runs = {
      {}, {"--help"}, {"--version"}, {"box", "quiet"}, {"box", "replace", "cleanup"}};
  for (const bool pipe_closed : {false, true}) {
    for (const auto& args : runs) {
      Scratch s;
      WriteFile(s.path("box.mes"), archive);
      int out = -1;
      if (pipe_closed) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        close(p[0]);  // nobody reads: every write fails
        out = p[1];
      } else {
        out = open("/dev/full", O_WRONLY);
        if (out < 0) GTEST_SKIP() << "no /dev/full";
      }
      const int null_in = open("/dev/null", O_RDONLY);
      const int err = OpenFile(s.path("err"));
      const std::string what = (pipe_closed ? "closed pipe:" : "/dev/full:") +
                               (args.empty() ? std::string(" (none)") : " " + args[0] + " ...");
      EXPECT_EQ(Wait(Start(args, s.dir(), null_in, out, err)), 101) << what;
      close(out);
      close(null_in);
      close(err);
      EXPECT_EQ(ReadFile(s.path("err")), "Runtime error 101: Disk write error\n") << what;
      EXPECT_EQ(ReadFile(s.path("box.mes")), archive) << what;
      EXPECT_EQ(ListDir(s.dir()), (std::vector<std::string>{"box.mes", "err"})) << what;
    }
  }
}

}  // namespace
}  // namespace neb::e2e
