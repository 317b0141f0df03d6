#include "platform/keyboard.h"
#include "platform/keyboard_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "gtest/gtest.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "platform/syscalls.h"

namespace neb::platform {
namespace {

class KeyboardTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetSyscalls(); }
  Screen screen;
  Keyboard kb;
};

/// Longer than the pause the keyboard makes after a look that found no key.
void WaitPastLookInterval() {
  timespec pause{0, 3'000'000};
  nanosleep(&pause, nullptr);
}

int g_polls = 0;
int CountingPoll(pollfd* fds, nfds_t count, int timeout_ms) {
  ++g_polls;
  return ::poll(fds, count, timeout_ms);
}

// The tests' typed keys: a pipe whose bytes are keys as a foreground
// terminal gives them.
TEST_F(KeyboardTest, KeysFromAPipeInOrder) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "ab\x1b\x00", 4), 4);
  KeyboardOpen(kb, p[0]);
  EXPECT_TRUE(KeyboardTakesKeys(kb));
  EXPECT_TRUE(KeyPressed(kb));
  EXPECT_TRUE(KeyPressed(kb));  // testing does not use the key up
  EXPECT_EQ(ReadKey(kb), 'a');
  EXPECT_TRUE(KeyPressed(kb));
  EXPECT_EQ(ReadKey(kb), 'b');
  EXPECT_EQ(ReadKey(kb), 27);
  EXPECT_TRUE(KeyPressed(kb));
  EXPECT_EQ(ReadKey(kb), 0);  // a zero byte is a key too
  EXPECT_FALSE(KeyPressed(kb));  // writer still open, nothing waiting
  ASSERT_EQ(write(p[1], "z", 1), 1);
  WaitPastLookInterval();  // the next look after an empty one
  EXPECT_TRUE(KeyPressed(kb));
  EXPECT_EQ(ReadKey(kb), 'z');
  close(p[1]);
  EXPECT_FALSE(KeyPressed(kb));
  EXPECT_EQ(ReadKey(kb), 0);
  close(p[0]);
}

TEST_F(KeyboardTest, EmptyLooksAreSpacedButWaitingKeysAreAllTaken) {
  // The reading loops look once per message: an idle keyboard must not
  // cost a system call each time.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  KeyboardOpen(kb, p[0]);
  Sys().poll = CountingPoll;
  g_polls = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < 20000; ++n) ASSERT_FALSE(KeyPressed(kb));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(g_polls, 1);
  EXPECT_LE(g_polls, ms + 2);  // at most one look a millisecond
  // Keys that arrive wait at most the pause; once one is read, every
  // further waiting key shows at once, as WaitKey drains them.
  ASSERT_EQ(write(p[1], "xyz", 3), 3);
  WaitPastLookInterval();
  for (char c : std::string("xyz")) {
    ASSERT_TRUE(KeyPressed(kb)) << c;
    EXPECT_EQ(ReadKey(kb), c);
  }
  EXPECT_FALSE(KeyPressed(kb));
  ResetSyscalls();
  close(p[1]);
  close(p[0]);
}

TEST_F(KeyboardTest, ReadKeyWaitsForAKey) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  KeyboardOpen(kb, p[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    usleep(100 * 1000);
    (void)!write(p[1], "k", 1);
    _exit(0);
  }
  EXPECT_FALSE(KeyPressed(kb));
  EXPECT_EQ(ReadKey(kb), 'k');
  waitpid(pid, nullptr, 0);
  close(p[0]);
  close(p[1]);
}

// End of input: no key ever waits, and a read returns 0 at once, however
// often it is asked.
void ExpectClosedKeyboard(Keyboard& kb) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(KeyPressed(kb));
    EXPECT_EQ(ReadKey(kb), 0);
  }
  EXPECT_EQ(ReadKey(kb), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(KeyboardTest, EndOfInputFromAPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[1]);
  KeyboardOpen(kb, p[0]);
  ExpectClosedKeyboard(kb);
  close(p[0]);
}

TEST_F(KeyboardTest, EndOfInputReadFirst) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[1]);
  KeyboardOpen(kb, p[0]);
  EXPECT_EQ(ReadKey(kb), 0);
  ExpectClosedKeyboard(kb);
  close(p[0]);
}

TEST_F(KeyboardTest, DevNull) {
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  KeyboardOpen(kb, fd);
  ExpectClosedKeyboard(kb);
  close(fd);
}

TEST_F(KeyboardTest, ClosedDescriptor) {
  const int fd = dup(0);
  ASSERT_GE(fd, 0);
  close(fd);
  KeyboardOpen(kb, fd);
  ExpectClosedKeyboard(kb);
}

TEST_F(KeyboardTest, KeysFromAFile) {
  char tmpl[] = "/tmp/neb-keys-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  unlink(tmpl);
  ASSERT_EQ(write(fd, "ny", 2), 2);
  lseek(fd, 0, SEEK_SET);
  KeyboardOpen(kb, fd);
  EXPECT_TRUE(KeyPressed(kb));
  EXPECT_EQ(ReadKey(kb), 'n');
  EXPECT_TRUE(KeyPressed(kb));
  EXPECT_EQ(ReadKey(kb), 'y');
  ExpectClosedKeyboard(kb);
  close(fd);
}

// A pseudo-terminal pair; the slave starts in the usual cooked mode.
struct Pty {
  int master = -1;
  int slave = -1;
  bool Open() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return false;
    termios t{};
    if (tcgetattr(slave, &t) != 0) return false;
    t.c_lflag |= ICANON | ECHO | ISIG;
    return tcsetattr(slave, TCSANOW, &t) == 0;
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

tcflag_t LocalFlags(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return t.c_lflag;
}

TEST_F(KeyboardTest, BreakByteFromATerminalEndsWith255) {
  EXPECT_EXIT(
      {
        Pty pty;
        if (!pty.Open()) _exit(1);
        KeyboardOpen(kb, pty.slave);
        KeyboardInit(kb, screen);
        (void)!write(pty.master, "a\x03" "b", 3);
        if (ReadKey(kb) != 'a') _exit(2);
        ReadKey(kb);
        _exit(3);
      },
      ::testing::ExitedWithCode(255), "");
}

TEST_F(KeyboardTest, BreakByteSeenByKeyPressed) {
  EXPECT_EXIT(
      {
        Pty pty;
        if (!pty.Open()) _exit(1);
        KeyboardOpen(kb, pty.slave);
        KeyboardInit(kb, screen);
        (void)!write(pty.master, "\x03", 1);
        usleep(50 * 1000);
        KeyPressed(kb);
        _exit(3);
      },
      ::testing::ExitedWithCode(255), "");
}

TEST_F(KeyboardTest, BreakRestoresTheTerminalAndFlushesTheConsole) {
  Pty pty;
  ASSERT_TRUE(pty.Open());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    ScreenOpen(screen, out[1]);
    KeyboardOpen(kb, pty.slave);
    KeyboardInit(kb, screen);
    ScreenWrite(screen, "before break");
    (void)!write(pty.master, "\x03", 1);
    ReadKey(kb);
    _exit(3);
  }
  close(out[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  char buf[64] = {};
  EXPECT_EQ(read(out[0], buf, sizeof buf), 12);
  EXPECT_STREQ(buf, "before break");
  close(out[0]);
  const tcflag_t flags = LocalFlags(pty.slave);
  EXPECT_TRUE(flags & ICANON);
  EXPECT_TRUE(flags & ECHO);
  EXPECT_TRUE(flags & ISIG);
}

// SIGINT is the break: the run ends at the next key test, or in a question
// waiting on an open, silent standard input (as `rm -i` waits) or on typed
// keys, and the process then ends by SIGINT itself, so that a shell loop
// around it stops.
TEST_F(KeyboardTest, SigintBreaksAndEndsBySigint) {
  for (const bool waiting : {false, true}) {
    for (const KeyFeed feed : {KeyFeed::kNoKeyboard, KeyFeed::kTypedKeys}) {
      EXPECT_EXIT(
          {
            int p[2];
            if (pipe(p) != 0) _exit(1);
            KeyboardOpen(kb, p[0], feed);
            KeyboardInit(kb, screen);
            if (!waiting) {
              raise(SIGINT);  // the process goes on ...
              usleep(10 * 1000);
              KeyPressed(kb);  // ... until the next key test
              _exit(3);
            }
            const pid_t parent = getpid();
            if (fork() == 0) {
              usleep(100 * 1000);
              kill(parent, SIGINT);
              _exit(0);
            }
            // Waits: the writer end is open and nothing comes.
            if (KeyboardTakesKeys(kb))
              ReadKey(kb);
            else
              ReadAnswerLine(kb);
            _exit(3);
          },
          ::testing::KilledBySignal(SIGINT), "");
    }
  }
}

std::string Rest(int fd) {
  std::string rest;
  char buf[8192];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
  return rest;
}

// Standard input that is no terminal is no keyboard: the loops' key tests
// find nothing and read nothing, whatever waits there.
TEST_F(KeyboardTest, NoKeyboardTakesNothingInTheLoops) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "\x1bnext\n", 6), 6);
  close(p[1]);
  KeyboardOpen(kb, p[0], KeyFeed::kNoKeyboard);
  KeyboardInit(kb, screen);
  EXPECT_FALSE(KeyboardTakesKeys(kb));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(KeyPressed(kb));
    WaitPastLookInterval();
  }
  EXPECT_EQ(Rest(p[0]), "\x1bnext\n");
  close(p[0]);
}

// The question's answer is one line: its first byte, or 0 for an empty
// line or the end; nothing after the line feed is read, and no more than
// 4096 bytes in all.
TEST_F(KeyboardTest, AnswerIsOneLineAndNothingAfterIt) {
  struct Case {
    std::string input;
    uint8_t first;
    bool ended;
    std::string rest;
  };
  const std::string long_line(5000, 'y');
  const Case cases[] = {
      {"y\nnext line\n", 'y', true, "next line\n"},
      {"no thanks\nnext", 'n', true, "next"},
      {"\nnext\n", 0, true, "next\n"},
      {"", 0, false, ""},
      {"y", 'y', false, ""},
      {long_line, 'y', false, std::string(5000 - 4096, 'y')},
      {std::string(4095, 'n') + "\nnext", 'n', true, "next"},
  };
  for (const Case& c : cases) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    close(p[1]);
    KeyboardOpen(kb, p[0], KeyFeed::kNoKeyboard);
    const AnswerLine line = ReadAnswerLine(kb);
    const std::string shown = c.input.substr(0, 20);
    EXPECT_EQ(line.first, c.first) << shown;
    EXPECT_EQ(line.ended, c.ended) << shown;
    EXPECT_FALSE(line.from_terminal) << shown;
    EXPECT_EQ(Rest(p[0]), c.rest) << shown;
    close(p[0]);
  }
}

TEST_F(KeyboardTest, InitIgnoresSigpipeAndSigxfsz) {
  EXPECT_EXIT(
      {
        int p[2];
        if (pipe(p) != 0) _exit(1);
        KeyboardOpen(kb, p[0]);
        KeyboardInit(kb, screen);
        struct sigaction sa{};
        sigaction(SIGPIPE, nullptr, &sa);
        if (sa.sa_handler != SIG_IGN) _exit(2);
        sigaction(SIGXFSZ, nullptr, &sa);
        if (sa.sa_handler != SIG_IGN) _exit(3);
        close(p[0]);
        if (write(p[1], "x", 1) != -1 || errno != EPIPE) _exit(4);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// How the child ends after KeyboardInit on a terminal.
enum class End { kReturn, kExitProcess, kSignal };

struct EndCase {
  End end;
  int signal;
};

std::string EndName(const EndCase& c) {
  switch (c.end) {
    case End::kReturn: return "Return";
    case End::kExitProcess: return "ExitProcess";
    case End::kSignal: break;
  }
  return "Signal" + std::to_string(c.signal);
}

// Shown in place of the case's raw bytes in test listings.
void PrintTo(const EndCase& c, std::ostream* os) { *os << EndName(c); }

class TerminalRestoreTest : public ::testing::TestWithParam<EndCase> {
 protected:
  void TearDown() override { ResetSyscalls(); }
  Screen screen;
  Keyboard kb;
};

// In a child whose standard input is a pty slave: KeyboardInit must switch
// the terminal to single keys without echo; whatever way the child ends,
// the parent then finds the terminal back in cooked mode with echo.
TEST_P(TerminalRestoreTest, TerminalIsRestored) {
  const EndCase c = GetParam();
  Pty pty;
  ASSERT_TRUE(pty.Open());
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT: no core file left behind
    dup2(pty.slave, 0);
    KeyboardOpen(kb, 0);
    KeyboardInit(kb, screen);
    termios t{};
    tcgetattr(0, &t);
    const bool raw = !(t.c_lflag & (ICANON | ECHO | ISIG)) && t.c_cc[VMIN] == 1 &&
                     t.c_cc[VTIME] == 0;
    (void)!write(report[1], raw ? "r" : "c", 1);
    switch (c.end) {
      case End::kReturn:
        exit(0);  // as a return from main: exit handlers run
      case End::kExitProcess:
        ExitProcess(7);
      case End::kSignal:
        for (;;) {
          KeyPressed(kb);  // where SIGINT, the break, is seen
          usleep(1000);
        }
    }
  }
  close(report[1]);
  char state = 0;
  ASSERT_EQ(read(report[0], &state, 1), 1);
  close(report[0]);
  EXPECT_EQ(state, 'r') << "KeyboardInit did not switch the terminal";
  if (c.end == End::kSignal) kill(pid, c.signal);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  switch (c.end) {
    case End::kReturn:
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      break;
    case End::kExitProcess:
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 7);
      break;
    case End::kSignal:
      // Restored, then killed by the signal's default action.
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.signal);
      break;
  }
  const tcflag_t flags = LocalFlags(pty.slave);
  EXPECT_TRUE(flags & ICANON);
  EXPECT_TRUE(flags & ECHO);
  EXPECT_TRUE(flags & ISIG);
}

INSTANTIATE_TEST_SUITE_P(Ends, TerminalRestoreTest,
                         ::testing::Values(EndCase{End::kReturn, 0},
                                           EndCase{End::kExitProcess, 0},
                                           EndCase{End::kSignal, SIGTERM},
                                           EndCase{End::kSignal, SIGHUP},
                                           EndCase{End::kSignal, SIGQUIT},
                                           EndCase{End::kSignal, SIGINT}),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                           return EndName(info.param);
                         });

TEST_F(KeyboardTest, RestoreIsIdempotent) {
  Pty pty;
  ASSERT_TRUE(pty.Open());
  const pid_t pid = fork();
  if (pid == 0) {
    KeyboardOpen(kb, pty.slave);
    KeyboardInit(kb, screen);
    KeyboardRestore();
    const bool cooked = LocalFlags(pty.slave) & ICANON;
    // Someone else changes the terminal: a second restore leaves it alone.
    termios t{};
    tcgetattr(pty.slave, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(pty.slave, TCSANOW, &t);
    KeyboardRestore();
    _exit(cooked && !(LocalFlags(pty.slave) & ECHO) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A run that switched the terminal and was then moved to the background
// takes no key there, and puts the terminal back without being stopped
// (a write of the modes from the background would stop it otherwise).
TEST_F(KeyboardTest, MovedToTheBackgroundItTakesNoKeyAndRestoresWithoutAStop) {
  Pty pty;
  ASSERT_TRUE(pty.Open());
  const pid_t shell = fork();
  if (shell == 0) {
    // A session with the pty as its controlling terminal, and the run in a
    // process group of its own below it, as a shell starts a job.
    if (setsid() < 0 || ioctl(pty.slave, TIOCSCTTY, 0) != 0) _exit(20);
    signal(SIGTTOU, SIG_IGN);
    int ready[2], moved[2];
    if (pipe(ready) != 0 || pipe(moved) != 0) _exit(21);
    const pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      signal(SIGTTOU, SIG_DFL);
      char c = 0;
      if (read(moved[0], &c, 1) != 1) _exit(22);  // in the foreground now
      KeyboardOpen(kb, pty.slave);
      KeyboardInit(kb, screen);
      if (LocalFlags(pty.slave) & ICANON) _exit(23);  // not switched
      (void)!write(ready[1], "r", 1);
      if (read(moved[0], &c, 1) != 1) _exit(24);  // in the background now
      (void)!write(pty.master, "k", 1);
      WaitPastLookInterval();
      if (KeyboardTakesKeys(kb) || KeyPressed(kb)) _exit(25);
      KeyboardRestore();
      _exit(LocalFlags(pty.slave) & ICANON ? 0 : 26);
    }
    setpgid(job, job);
    tcsetpgrp(pty.slave, job);
    (void)!write(moved[1], "f", 1);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) _exit(27);
    tcsetpgrp(pty.slave, getpgrp());  // the shell takes the terminal back
    (void)!write(moved[1], "b", 1);
    int status = 0;
    waitpid(job, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
      kill(job, SIGKILL);
      _exit(28);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 29);
  }
  int status = 0;
  ASSERT_EQ(waitpid(shell, &status, 0), shell);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "28: stopped by the restore";
}

TEST_F(KeyboardTest, KeysFromATerminalWithoutEcho) {
  Pty pty;
  ASSERT_TRUE(pty.Open());
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    KeyboardOpen(kb, pty.slave);
    KeyboardInit(kb, screen);
    (void)!write(report[1], "i", 1);
    const uint8_t a = ReadKey(kb);  // no line end needed: single keys
    const uint8_t b = ReadKey(kb);
    ExitProcess(a == 'x' && b == 27 ? 0 : 1);
  }
  char c;
  ASSERT_EQ(read(report[0], &c, 1), 1);
  ASSERT_EQ(write(pty.master, "x\x1b", 2), 2);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Nothing was echoed back to the terminal.
  pollfd p{pty.master, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0);
  close(report[0]);
  close(report[1]);
}

}  // namespace
}  // namespace neb::platform
