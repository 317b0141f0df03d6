// The keyboard: a terminal on standard input, read byte by byte, one byte a
// key, while this process's group is the terminal's foreground group.
//
// Then the line discipline is switched to single keys without echo and
// without signal keys (so Ctrl-C arrives as byte 3), and switched back at
// every end of the process: exit handler, ExitProcess (fatal error, run-time
// stop, break) and the termination signals. A run in the background leaves
// the terminal's modes alone and takes no key, so job control never stops
// it in the loops; restoring never stops it either.
//
// Standard input that is no terminal is no keyboard: no key ever waits and
// nothing is read from it in the loops, so a script's further input stays
// for the commands after NEB. The question reads one line of it instead.
//
// Ctrl-C is the break key: byte 3 read from the switched terminal ends the
// run with exit code 255. SIGINT is the break too: the next key test or
// read ends the run the same way, and the process then ends by SIGINT, so
// that a shell loop around NEB stops.
#include "platform/keyboard.h"
#include "platform/keyboard_internal.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "platform/pinned.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "platform/syscalls.h"

namespace neb::platform {
namespace {

constexpr unsigned char kBreakByte = 3;  // Ctrl-C
constexpr int kBreakExitCode = 255;
constexpr int kMaxAnswerLine = 4096;

// A look that finds no key costs a system call, and the reading and writing
// loops look once per message. After an empty look the next one comes a
// millisecond later at the earliest: keys still show at typing speed, and
// keys that wait are all taken one after the other, as every look after a
// key read is made.
using Clock = std::chrono::steady_clock;
constexpr auto kLookInterval = std::chrono::milliseconds(1);

// What the signal handlers reach, so kept for the whole process: the
// terminal as it was, which the termination signals and the exit put back
// whichever keyboard switched it, and the break that SIGINT leaves for the
// next key test or read.
struct SignalState {
  int fd = -1;
  termios modes{};
  volatile sig_atomic_t raw_active = 0;  // `modes` must be put back
  volatile sig_atomic_t break_seen = 0;  // SIGINT seen
};
constinit SignalState g_terminal;

constexpr int kTerminationSignals[] = {SIGTERM, SIGHUP, SIGQUIT};

// The shell's prompt must not land inside a meter or a question line.
[[noreturn]] void Break(Keyboard& kb) {
  if (kb.screen != nullptr) ScreenEndLine(*kb.screen);
  ExitProcess(kBreakExitCode);
}

void CheckBreak(Keyboard& kb) {
  if (!g_terminal.break_seen) return;
  if (kb.screen != nullptr) ScreenEndLine(*kb.screen);
  ExitProcessBySignal(SIGINT);
}

// Restores the terminal, then lets the signal do what it does by default.
// Installed with SA_RESETHAND, so the disposition is the default already;
// the re-raised signal is delivered when the handler returns.
void OnTerminationSignal(int sig) {
  const int saved_errno = errno;
  ReleaseHeldLocks();  // before the shell gets the terminal back
  KeyboardRestore();
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved_errno;
}

// SIGINT: a break, seen at the next key test or read.
void OnBreakSignal(int) { g_terminal.break_seen = 1; }

// Installs `handler` for `sig` unless the signal was ignored when the
// process started (nohup, background jobs): that choice is kept.
void Install(int sig, void (*handler)(int), int flags) {
  struct sigaction old{};
  if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (const int s : kTerminationSignals) sigaddset(&sa.sa_mask, s);
  sigaddset(&sa.sa_mask, SIGINT);
  sa.sa_flags = flags;
  sigaction(sig, &sa, nullptr);
}

void KeyboardRestoreAtExit() { KeyboardRestore(); }


// True unless the keyboard is the controlling terminal and another process
// group holds it. A terminal that is not ours to control has no foreground
// for us to wait for.
bool InForeground(const Keyboard& kb) {
  const pid_t holder = tcgetpgrp(kb.fd);
  return holder < 0 || holder == getpgrp();
}

// Switches the terminal to single keys without echo, once.
void SwitchToSingleKeys(Keyboard& kb) {
  if (kb.switch_tried) return;
  kb.switch_tried = true;
  if (g_terminal.raw_active) return;  // the process's terminal is switched already
  if (tcgetattr(kb.fd, &g_terminal.modes) != 0) return;
  g_terminal.fd = kb.fd;
  termios raw = g_terminal.modes;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(kb.fd, TCSANOW, &raw) == 0) g_terminal.raw_active = 1;
}

// Reads one byte into the look-ahead. With `wait` false only when one can
// be had without blocking. Marks the end of input, or a read error, as the end.
void Fill(Keyboard& kb, bool wait) {
  if (kb.ahead >= 0 || kb.end) return;
  for (;;) {
    CheckBreak(kb);
    if (!wait) {
      pollfd p{kb.fd, POLLIN, 0};
      const int r = Sys().poll(&p, 1, 0);
      if (r < 0 && errno == EINTR) continue;  // a break may be waiting
      if (r < 0) {
        kb.end = true;  // no usable keyboard
        return;
      }
      if (r == 0) return;  // nothing waiting
      if (p.revents & POLLNVAL) {
        kb.end = true;  // standard input closed
        return;
      }
      // POLLIN, POLLHUP or POLLERR: the read below does not block and
      // tells a byte, the end or an error apart.
    }
    unsigned char c = 0;
    const ssize_t n = Sys().key_read(kb.fd, &c, 1);
    if (n == 1) {
      if (c == kBreakByte) Break(kb);
      kb.ahead = c;
      return;
    }
    if (n < 0 && errno == EINTR) continue;  // again through the break check
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait) return;
      pollfd p{kb.fd, POLLIN, 0};
      Sys().poll(&p, 1, -1);
      continue;
    }
    kb.end = true;  // 0 bytes: end of input; any other error: no keyboard
    return;
  }
}

// Reads one byte for the answer line, waiting for it; false at the end of
// input or on an error.
bool ReadAnswerByte(Keyboard& kb, unsigned char* c) {
  for (;;) {
    CheckBreak(kb);
    const ssize_t n = Sys().key_read(kb.fd, c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{kb.fd, POLLIN, 0};
      Sys().poll(&p, 1, -1);
      continue;
    }
    return false;
  }
}

}  // namespace

void KeyboardInit(Keyboard& kb, Screen& screen) {
  kb.screen = &screen;
  // A fatal end of the process puts the terminal back too.
  SetExitStep(ExitStep::kRestoreKeyboard, KeyboardRestoreAtExit);

  // A write to a closed pipe or past the file size limit then fails with an
  // error code (reported as code 101) instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  // No SA_RESTART: a read waiting for a key or a line returns to see it.
  Install(SIGINT, OnBreakSignal, 0);
  kb.is_tty = isatty(kb.fd) == 1;
  if (!kb.is_tty) return;
  // Handlers first, so that no moment exists with the terminal switched
  // and nothing in place to switch it back.
  atexit(KeyboardRestoreAtExit);
  for (const int sig : kTerminationSignals)
    Install(sig, OnTerminationSignal, SA_RESETHAND | SA_RESTART);
  if (InForeground(kb)) SwitchToSingleKeys(kb);
}

bool KeyboardTakesKeys(Keyboard& kb) {
  if (!kb.is_tty) return kb.feed == KeyFeed::kTypedKeys;
  if (!InForeground(kb)) return false;
  SwitchToSingleKeys(kb);  // a run brought to the foreground takes keys from now on
  return true;
}

bool KeyPressed(Keyboard& kb) {
  CheckBreak(kb);
  // Input that is no keyboard never has a key: the loops ask once a
  // message, so not even the clock is read.
  if (kb.ahead < 0 && !kb.is_tty && kb.feed != KeyFeed::kTypedKeys) return false;
  if (kb.ahead < 0 && kb.quiet && Clock::now() - kb.quiet_since < kLookInterval) return false;
  if (kb.ahead < 0 && !KeyboardTakesKeys(kb)) {
    kb.quiet = true;
    kb.quiet_since = Clock::now();
    return false;
  }
  Fill(kb, false);
  kb.quiet = kb.ahead < 0 && !kb.end;
  if (kb.quiet) kb.quiet_since = Clock::now();
  return kb.ahead >= 0;
}

uint8_t ReadKey(Keyboard& kb) {
  CheckBreak(kb);
  Fill(kb, true);
  kb.quiet = false;
  if (kb.ahead < 0) return 0;  // end of input
  const auto key = static_cast<uint8_t>(kb.ahead);
  kb.ahead = -1;
  return key;
}

AnswerLine ReadAnswerLine(Keyboard& kb) {
  CheckBreak(kb);
  AnswerLine line;
  line.from_terminal = kb.is_tty;
  // One byte at a time: a pipe cannot give back what was read past the
  // line feed, and that belongs to whatever reads standard input next.
  unsigned char c = 0;
  for (int taken = 0; taken < kMaxAnswerLine && ReadAnswerByte(kb, &c); ++taken) {
    if (c == '\n') {
      line.ended = true;
      break;
    }
    if (taken == 0) line.first = c;
  }
  CheckBreak(kb);  // a break that came with the line's end still counts
  return line;
}

void KeyboardRestore() {
  // Called from signal handlers too: only async-signal-safe calls and a
  // flag. With SIGTTOU held back, a run in the background is not stopped
  // for putting the terminal back.
  if (g_terminal.raw_active) {
    g_terminal.raw_active = 0;
    sigset_t ttou{}, old{};
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    tcsetattr(g_terminal.fd, TCSANOW, &g_terminal.modes);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

int KeyboardTerminal(const Keyboard& kb) { return kb.is_tty ? kb.fd : -1; }

void KeyboardOpen(Keyboard& kb, int fd, KeyFeed feed) {
  SetExitStep(ExitStep::kRestoreKeyboard, KeyboardRestoreAtExit);
  KeyboardRestore();
  Screen* const screen = kb.screen;
  kb = Keyboard{};
  kb.screen = screen;
  kb.fd = fd;
  kb.is_tty = isatty(fd) == 1;
  kb.feed = feed;
  g_terminal.break_seen = 0;
}

}  // namespace neb::platform
