// Test helpers for the driver: console output captured into a temporary
// file, keys supplied from a pipe, and a child process whose output and exit
// code are read back, for the operations that end the process.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/test_util.h"
#include "report/console.h"
#include "report/fatal.h"

namespace neb::testing {

/// Makes `fd` the console's screen, and so where fatal messages go; they
/// show the console's LastError.
inline void ShowConsoleOn(Console& console, int fd) {
  platform::ScreenOpen(console.Screen, fd);
  SetFatalConsole(&console.Screen, &console.LastError);
}

/// Points `console` at a temporary file while it lives; fatal messages go
/// there too.
class ConsoleCapture {
 public:
  explicit ConsoleCapture(Console& console) : console_(console) {
    fd_ = open(dir_.Host("console").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ShowConsoleOn(console_, fd_);
  }
  ~ConsoleCapture() {
    platform::ScreenOpen(console_.Screen, 1);
    close(fd_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  /// Everything written so far.
  std::string Text() {
    platform::ScreenFlush(console_.Screen);
    return ReadFile(dir_.Host("console"));
  }

 private:
  Console& console_;
  TempDir dir_;
  int fd_ = -1;
};

/// Makes `keys` the whole input of the console's keyboard: after them the
/// input has ended.
inline void TypeKeys(Console& console, const std::string& keys) {
  int p[2];
  if (pipe(p) != 0) return;
  // Small enough for the pipe's buffer, so the write never blocks.
  (void)!write(p[1], keys.data(), keys.size());
  close(p[1]);
  // The keys typed before for this console go with their pipe.
  if (console.Keyboard.fd > 2) close(console.Keyboard.fd);
  platform::KeyboardOpen(console.Keyboard, p[0]);
}

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;     // what it wrote to the console
};

/// Runs `body` in a child process on a console whose screen is a pipe (and
/// fatal messages with it); a body that returns exits with 99.
inline ChildResult RunChild(const std::function<void(Console&)>& body) {
  ChildResult result;
  int p[2];
  if (pipe(p) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    Console console;
    ShowConsoleOn(console, p[1]);
    body(console);
    platform::ScreenFlush(console.Screen);
    _exit(99);
  }
  close(p[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace neb::testing
