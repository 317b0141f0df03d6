/*
 * Checks how fatal templates become console lines, how a pending I/O code turns into LastError or
 * a run-time stop, and which exit code results. Functions that only build text are called
 * directly. Calls that end the process run in a forked child, whose output and exit status are
 * read back, or under EXPECT_EXIT, which looks at standard error. A handler that throws lets them
 * run in the test process itself. The pending code, the console route and the handler are
 * process-wide, so a change made in the parent outlasts its test, while a child changes only its
 * own copy.
 */
#include "report/fatal.h"
#include "report/fatal_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "report/test_capture.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "report/console.h"

namespace neb {
namespace {

using neb::testing::RunChild;
using neb::testing::ShowConsoleOn;

class FatalTest : public ::testing::Test {
 protected:
  // Drops a code left pending by an earlier test, which CheckIO or RuntimeCheckIO would otherwise
  // report here.
  void SetUp() override { platform::IOResult(); }
  Console console;
};


// Codes 7, 9, 13 and 14 fall in gaps of the table and get the fallback text. Its number is padded
// on the left to three characters, so 7 gets two extra spaces and -1 one, while 1000 is shown
// whole.
TEST_F(FatalTest, ErrorNames) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {
      {0, "No error"},
      {2, "File not found"},
      {5, "Access denied"},
      {17, "Cannot rename across drives"},
      {18, "No more files"},
      {100, "Disk read error"},
      {101, "Disk write error"},
      {106, "Invalid numeric format"},
      {150, "Disk is write-protected"},
      {160, "Device write fault"},
      {162, "File in use by another"},
      {210, "Not a dBase file"},
      {218, "Improper NIL pointer passed as a parameter"},
      {223, "Index file version number mismatch"},
      {254, "TOPAZ internal error occured"},
      {7, "Undefined error code   7"},
      {9, "Undefined error code   9"},
      {13, "Undefined error code  13"},
      {14, "Undefined error code  14"},
      {203, "Undefined error code 203"},
      {999, "Undefined error code 999"},
      {1000, "Undefined error code 1000"},
      {-1, "Undefined error code  -1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorName(c.code), c.name) << c.code;
}

// Only the first "#" and the first "$" are filled in, whichever comes first: "# # $ $" keeps its
// second "#" and "$". The number goes in unpadded, sign included, while the fallback text of an
// unnamed code pads it.
TEST_F(FatalTest, ExpandErrorCodes) {
  struct Case {
    int16_t last_error;
    const char* line;
    const char* want;
  } cases[] = {
      {5, "# $", "Error #5 Access denied"},
      {2, "# : $", "Error #2 : File not found"},
      {0, "# $", "Error #0 No error"},
      {101, "only #", "only Error #101"},
      {101, "only $", "only Disk write error"},
      {3, "$ before #", "Path not found before Error #3"},
      {5, "# # $ $", "Error #5 # Access denied $"},
      {-7, "#", "Error #-7"},
      {7, "$", "Undefined error code   7"},
      {5, "no placeholders", "no placeholders"},
      {5, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandErrorCodes(c.line, c.last_error), c.want) << c.line;
}

// The template has 254 characters and is within the limit, so the cut must come after the codes
// are filled in. 250 x's, a space and "Erro" make 255, and the text ends there.
TEST_F(FatalTest, ExpandErrorCodesCutsTo255) {
  const std::string line = std::string(250, 'x') + " # $";
  const std::string out = ExpandErrorCodes(line, 5);
  EXPECT_EQ(out, (std::string(250, 'x') + " Error #5 Access denied").substr(0, 255));
  EXPECT_EQ(out.size(), 255u);
}

// The name comes first in the line, so a search that did not skip marked runs would put the code
// into "a#b$c". The marks themselves must be gone from the result.
TEST_F(FatalTest, MarkedNameKeepsItsPlaceholders) {
  EXPECT_EQ(ExpandErrorCodes("problem " + FatalName("a#b$c") + " # $", 5),
            "problem a#b$c Error #5 Access denied");
  EXPECT_EQ(ExpandErrorCodes(FatalName("#$"), 5), "#$");
}

// A leading ";" gives an empty first line, ";;" an empty line in between, and an empty template
// still writes one line end. An exit code of 0 is passed on like the others. RunChild would report
// 99 if Fatal returned.
TEST_F(FatalTest, FatalWritesEachLineAndExits) {
  struct Case {
    int16_t last_error;
    std::string tmpl;
    int exit_code;
    std::string want;
  } cases[] = {
      {5, ";problem opening c:\\mail\\x.tbl;# $", 1,
       "\nproblem opening c:\\mail\\x.tbl\nError #5 Access denied\n"},
      {2, ";problem closing c:\\a.txt;# : $", 1,
       "\nproblem closing c:\\a.txt\nError #2 : File not found\n"},
      {0, ";no CIS Mail messages found in c:\\m.mes", 1,
       "\nno CIS Mail messages found in c:\\m.mes\n"},
      {0, ";RMTABLE: problem writing;# $", 0, "\nRMTABLE: problem writing\nError #0 No error\n"},
      {0, ";a;;b", 3, "\na\n\nb\n"},
      {0, "", 1, "\n"},
  };
  for (const Case& c : cases) {
    testing::ChildResult r = RunChild([&](Console& child) {
      // Fatal reads the code through the pointer that RunChild registered for this child's
      // console.
      child.LastError = c.last_error;
      Fatal(c.tmpl, c.exit_code);
    });
    EXPECT_EQ(r.exit_code, c.exit_code) << c.tmpl;
    EXPECT_EQ(r.out, c.want) << c.tmpl;
  }
}

TEST_F(FatalTest, FileNameInTemplateIsText) {
  // Holds ";", "#" and "$" at once: taken as template text, it would split the line and have the
  // number and error name put into it.
  const std::string name = "c:\\odd;dir\\a#b$c.mes";
  testing::ChildResult r = RunChild([&](Console& child) {
    child.LastError = 5;
    Fatal(";problem opening " + FatalName(name) + ";# $", 1);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "\nproblem opening c:\\odd;dir\\a#b$c.mes\nError #5 Access denied\n");
}

TEST_F(FatalTest, FatalShowsMessageDespiteStalePendingCode) {
  // Set before the fork so that the child inherits it. Fatal has to discard it, or the check after
  // its first line would end the run with 100.
  platform::SetIOResult(100);
  testing::ChildResult r = RunChild([](Console&) { Fatal(";stop", 1); });
  // The child cleared only its own copy; the parent's is still pending.
  platform::IOResult();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "\nstop\n");
}

// Work under way settles before the message, and may end the run itself
// with a failure of its own that came first.
TEST_F(FatalTest, TheStopHookRunsBeforeTheMessage) {
  testing::ChildResult r = RunChild([](Console& console) {
    static platform::Screen* screen;  // the hook takes no argument
    screen = &console.Screen;
    platform::SetStopHook([] { platform::ScreenWrite(*screen, "settled"); });
    Fatal(";stop", 1);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "settled\nstop\n");
  r = RunChild([](Console&) {
    // This hook does not return: its Fatal ends the child with 2 before RuntimeError builds its
    // line. Fatal runs the stop hook too, so the nested call must not enter the hook again.
    platform::SetStopHook([] { Fatal(";the earlier failure", 2); });
    RuntimeError(100);
  });
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "\nthe earlier failure\n");
}

TEST_F(FatalTest, DeathTestSeesMessageOnStandardError) {
  console.LastError = 5;
  // The console is put on descriptor 2 because EXPECT_EXIT matches its pattern against the child's
  // standard error.
  EXPECT_EXIT(
      {
        ShowConsoleOn(console, 2);
        Fatal(";problem opening x;# $", 1);
      },
      ::testing::ExitedWithCode(1), "problem opening x\nError #5 Access denied");
}

// /dev/full can be opened but refuses writes for lack of space. The flush after the first line
// brings that out, and RuntimeCheckIO exits with 101 in place of Fatal's 1. The empty pattern
// accepts whatever reached standard error.
TEST_F(FatalTest, FailedConsoleWriteEndsWithRuntimeStop) {
  EXPECT_EXIT(
      {
        int full = open("/dev/full", O_WRONLY);
        ShowConsoleOn(console, full);
        Fatal(";cannot be shown", 1);
      },
      ::testing::ExitedWithCode(101), "");
}

TEST_F(FatalTest, CheckIOMovesPendingCodeIntoLastError) {
  SetFatalConsole(&console.Screen, &console.LastError);
  EXPECT_FALSE(CheckIO());
  EXPECT_EQ(console.LastError, 0);
  platform::SetIOResult(3);
  EXPECT_TRUE(CheckIO());
  EXPECT_EQ(console.LastError, 3);
  EXPECT_EQ(platform::PendingIOResult(), 0);
  // A check that finds no failure stores its 0 as well, so LastError tells of the latest check,
  // not of the latest failure.
  EXPECT_FALSE(CheckIO());
  EXPECT_EQ(console.LastError, 0);
}

TEST_F(FatalTest, RuntimeCheckIO) {
  RuntimeCheckIO();  // nothing pending: returns
  testing::ChildResult r = RunChild([](Console&) {
    platform::SetIOResult(100);
    RuntimeCheckIO();
  });
  EXPECT_EQ(r.exit_code, 100);
  EXPECT_EQ(r.out, "Runtime error 100: Disk read error\n");
}

TEST_F(FatalTest, RuntimeErrorNamesTheCode) {
  // The stop has its own name for 203, because building a text from the table could need the heap
  // just when it has run out.
  testing::ChildResult r = RunChild([](Console&) { RuntimeError(203); });
  EXPECT_EQ(r.exit_code, 203);
  EXPECT_EQ(r.out, "Runtime error 203: Out of memory\n");
  // The table keeps its fallback for the code; only the stop names it.
  EXPECT_EQ(ErrorName(203), "Undefined error code 203");
  r = RunChild([](Console&) { RuntimeError(7); });
  EXPECT_EQ(r.out, "Runtime error 7: Undefined error code   7\n");
}

// On a terminal the stop must not be glued to the dots of a meter line;
// redirected, the bytes stay exactly as written (the test above).
TEST_F(FatalTest, RuntimeStopOnATerminalStartsOnAFreshLine) {
  int master = -1, slave = -1;
  ASSERT_TRUE(neb::testing::OpenRawTerminal(&master, &slave));
  const pid_t pid = fork();
  if (pid == 0) {
    ShowConsoleOn(console, slave);
    // Leaves the cursor after four dots, so the stop has to end that line before it writes its
    // own.
    platform::ScreenWrite(console.Screen, std::string(5, '-') + "\r....");
    RuntimeError(101);
  }
  close(slave);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  // The child has exited, so its output already waits in the terminal. Without blocking, read
  // fails once that is used up, and the loop ends instead of waiting for more.
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(master);
  EXPECT_EQ(out, "-----\r....\nRuntime error 101: Disk write error\n");
}

// A program with its own error reporting receives the finished lines and
// the exit code, and nothing reaches the console.
struct Caught {
  // A copy, because Fatal's own vector is gone once the exception has left it.
  std::vector<std::string> lines;
  int exit_code;
};

// Keeps the handler's rule of not returning by throwing, which unwinds out of Fatal or
// RuntimeError and leaves the test process alive.
void ThrowLines(const std::vector<std::string>& lines, int exit_code) {
  throw Caught{lines, exit_code};
}

TEST_F(FatalTest, HandlerReceivesTheLinesInsteadOfTheConsole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ShowConsoleOn(console, fds[1]);
  SetFatalHandler(ThrowLines);
  console.LastError = 5;
  try {
    Fatal(";problem opening " + FatalName("c:\\a;b#$.mes") + ";# $", 1);
    ADD_FAILURE() << "Fatal returned";
  } catch (const Caught& c) {
    // The handler gets the lines without marks and with the name's ";", "#" and "$" intact; the
    // leading ";" still counts as an empty line.
    EXPECT_EQ(c.lines, (std::vector<std::string>{"", "problem opening c:\\a;b#$.mes",
                                                 "Error #5 Access denied"}));
    EXPECT_EQ(c.exit_code, 1);
  }
  try {
    RuntimeError(100);
    ADD_FAILURE() << "RuntimeError returned";
  } catch (const Caught& c) {
    EXPECT_EQ(c.lines, std::vector<std::string>{"Runtime error 100: Disk read error"});
    EXPECT_EQ(c.exit_code, 100);
  }
  // The handler is process-wide; left set, it would also catch the stops of later tests.
  SetFatalHandler(nullptr);
  // Pushes out anything still buffered. The write end is then closed so that the read below meets
  // the end of the pipe and returns 0; with it open, an empty pipe would make the read wait.
  platform::ScreenFlush(console.Screen);
  close(fds[1]);
  char byte;
  EXPECT_EQ(read(fds[0], &byte, 1), 0) << "nothing may reach the console";
  close(fds[0]);
}

}  // namespace
}  // namespace neb
