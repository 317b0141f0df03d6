#include "platform/screen.h"
#include "platform/screen_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <locale.h>

#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "platform/code_page.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/test_util.h"

namespace neb::platform {
namespace {

// Reads what is waiting in a pipe or pty (up to 64 KiB), after `fd` closed
// or with everything already written.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // Stops at 0, when every write end is closed, and at -1, which is how an empty non-blocking
    // descriptor (EAGAIN) ends the loop. On a blocking pipe with a write end still open, the read
    // would wait for ever.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { IOResult(); }
  void TearDown() override { IOResult(); }
  Screen screen;
};

TEST_F(ScreenTest, BytesGoToAPipeUnchanged) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ScreenOpen(screen, p[1]);
  // Byte 0 is the name mark, which never goes out; a name's bytes do.
  const std::string bytes("title \xFF mark \xFB cut \x10 ruler\r dots\n\x01\x7F\x80", 36);
  ScreenWrite(screen, bytes);
  ScreenWrite(screen, MarkedName("n\x1b\xC3\xB6\x80"));
  ScreenFlush(screen);
  close(p[1]);
  EXPECT_EQ(Drain(p[0]), bytes + "n\x1b\xC3\xB6\x80");
  close(p[0]);
  EXPECT_EQ(IOResult(), 0);
}

// A fatal end flushes the screen it was set up for while that one lives; a
// screen that went away is left out instead of being written from.
TEST_F(ScreenTest, AFatalEndLeavesOutAScreenThatWentAway) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    auto* gone = new Screen;
    ScreenOpen(*gone, p[1]);
    ScreenWrite(*gone, "left behind");
    delete gone;
    ExitProcess(3);
  }
  close(p[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(Drain(p[0]), "");
  close(p[0]);
}

TEST_F(ScreenTest, OutputIsBufferedUntilFlush) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
  ScreenOpen(screen, p[1]);
  ScreenWrite(screen, "partial line");
  char c;
  EXPECT_EQ(read(p[0], &c, 1), -1);  // nothing written yet
  ScreenFlush(screen);
  EXPECT_EQ(Drain(p[0]), "partial line");
  close(p[0]);
  close(p[1]);
}

TEST_F(ScreenTest, FlushesByItselfPastAFewKiB) {
  char tmpl[] = "/tmp/neb-screen-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  unlink(tmpl);
  ScreenOpen(screen, fd);
  const std::string line(100, 'x');
  for (int i = 0; i < 100; ++i) ScreenWrite(screen, line);  // 10,000 bytes, no flush
  EXPECT_GE(lseek(fd, 0, SEEK_CUR), 4096);
  ScreenFlush(screen);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10000);
  // A single large block goes out whole and in order.
  ScreenWrite(screen, "ab");
  ScreenWrite(screen, std::string(20000, 'y'));
  ScreenWrite(screen, "cd");
  ScreenFlush(screen);
  std::string all(30004, '\0');
  EXPECT_EQ(pread(fd, all.data(), all.size(), 0), 30004);
  EXPECT_EQ(all, std::string(10000, 'x') + "ab" + std::string(20000, 'y') + "cd");
  close(fd);
}

TEST_F(ScreenTest, Cp437Table) {
  EXPECT_EQ(Cp437ToUtf8(0xFF), "\xC2\xA0");      // U+00A0 no-break space
  EXPECT_EQ(Cp437ToUtf8(0xFB), "\xE2\x88\x9A");  // U+221A square root
  EXPECT_EQ(Cp437ToUtf8(0x80), "\xC3\x87");      // U+00C7 C cedilla
  EXPECT_EQ(Cp437ToUtf8(0xB0), "\xE2\x96\x91");  // U+2591 light shade
  EXPECT_EQ(Cp437ToUtf8(0xDB), "\xE2\x96\x88");  // U+2588 full block
  EXPECT_EQ(Cp437ToUtf8(0x81), "\xC3\xBC");      // U+00FC u diaeresis
  EXPECT_EQ(Cp437ToUtf8(0x9E), "\xE2\x82\xA7");  // U+20A7 peseta
  EXPECT_EQ(Cp437ToUtf8(0xE1), "\xC3\x9F");      // U+00DF sharp s
  EXPECT_EQ(Cp437ToUtf8(0xC4), "\xE2\x94\x80");  // U+2500 box horizontal
  // Below 0x80 every byte stands for itself, control bytes included.
  for (int b = 0; b < 0x80; ++b)
    EXPECT_EQ(Cp437ToUtf8(static_cast<unsigned char>(b)), std::string(1, static_cast<char>(b)));
}

// Checks the form of all 128 upper entries without repeating the table, and compares each with
// those before it, so two bytes sharing one glyph would be found.
TEST_F(ScreenTest, Cp437TableIsValidDistinctUtf8) {
  std::string seen[128];
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string s(Cp437ToUtf8(static_cast<unsigned char>(b)));
    ASSERT_GE(s.size(), 2u) << b;
    ASSERT_LE(s.size(), 3u) << b;
    const auto lead = static_cast<unsigned char>(s[0]);
    // A two-byte sequence starts with the bits 110 and a three-byte one with 1110: 0xC3 & 0xE0
    // gives 0xC0, and 0xE2 & 0xF0 gives 0xE0.
    EXPECT_EQ(lead & (s.size() == 2 ? 0xE0 : 0xF0), s.size() == 2 ? 0xC0 : 0xE0) << b;
    for (size_t i = 1; i < s.size(); ++i)
      EXPECT_EQ(static_cast<unsigned char>(s[i]) & 0xC0, 0x80) << b;
    for (int other = 0x80; other < b; ++other) EXPECT_NE(seen[other - 0x80], s) << b;
    seen[b - 0x80] = s;
  }
}

TEST_F(ScreenTest, WriteToAPipeWithNoReaderLeaves101) {
  struct sigaction old{};
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  ScreenOpen(screen, p[1]);
  ScreenWrite(screen, "lost\n");
  ScreenFlush(screen);
  EXPECT_EQ(PendingIOResult(), 101);
  close(p[1]);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(IOResult(), 101);
}

TEST_F(ScreenTest, WriteToAClosedFdLeaves101) {
  const int fd = dup(2);
  ASSERT_GE(fd, 0);
  close(fd);
  ScreenOpen(screen, fd);
  ScreenWrite(screen, "lost\n");
  ScreenFlush(screen);
  EXPECT_EQ(IOResult(), 101);
}

TEST_F(ScreenTest, WriteToAFullDeviceLeaves101) {
  const int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  ScreenOpen(screen, fd);
  ScreenWrite(screen, "lost\n");
  ScreenFlush(screen);
  close(fd);
  EXPECT_EQ(IOResult(), 101);
}

TEST_F(ScreenTest, NothingPendingAfterGoodWrites) {
  const int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  ScreenOpen(screen, fd);
  ScreenWrite(screen, "fine\n");
  ScreenFlush(screen);
  ScreenFlush(screen);  // nothing waiting: no write at all
  close(fd);
  EXPECT_EQ(IOResult(), 0);
}

// Runs ScreenInit and then `body` in a child whose standard output is a
// pseudo-terminal, with LC_ALL set to `locale`; returns what the terminal
// received.
std::string ThroughTerminal(const char* locale, const std::function<void(Screen&)>& body) {
  int master = -1, slave = -1;
  if (!neb::testing::OpenRawTerminal(&master, &slave)) return "no pty";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, 1);
    setenv("LC_ALL", locale, 1);
    Screen screen;
    ScreenInit(screen);
    body(screen);
    ScreenFlush(screen);
    _exit(0);
  }
  close(slave);
  int status = 0;
  waitpid(pid, &status, 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string out = Drain(master);
  close(master);
  return out;
}

std::string ThroughTerminal(const char* locale, const std::string& bytes) {
  return ThroughTerminal(locale, [&](Screen& screen) { ScreenWrite(screen, bytes); });
}

bool HaveLocale(const char* name) {
  // Builds a locale object just to learn whether the name is installed, leaving the locale of the
  // process as it is.
  locale_t loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  freelocale(loc);
  return true;
}

TEST_F(ScreenTest, Utf8TerminalShowsCp437Glyphs) {
  if (!HaveLocale("C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  const std::string out = ThroughTerminal("C.UTF-8", "A\xFF\x10\xFB\r\xDB\x1B");
  // Only bytes from 0x80 up are converted. The control bytes 0x10, 0x0D and 0x1B pass through
  // ScreenWrite raw, unlike in the key echo tested further down.
  EXPECT_EQ(out, "A\xC2\xA0\x10\xE2\x88\x9A\r\xE2\x96\x88\x1B");
}

TEST_F(ScreenTest, NonUtf8TerminalGetsBytesUnchanged) {
  const std::string out = ThroughTerminal("C", "A\xFF\x10\xFB\r\xDB");
  EXPECT_EQ(out, "A\xFF\x10\xFB\r\xDB");
}

// A marked host name shows as its own UTF-8 characters; what is no
// character of its own (a control, a stray or cut sequence, a surrogate)
// shows as code page 437 glyphs, never raw. The system's text around it
// keeps its code page 437 glyphs.
TEST_F(ScreenTest, NamesOnAUtf8TerminalShowAsThemselves) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"gr\xC3\xB6\xC3\x9F" "e.mes", "gr\xC3\xB6\xC3\x9F" "e.mes"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x1b[31m", "a\xE2\x86\x90[31m"},
      {"\x7F\x01", "\xE2\x8C\x82\xE2\x98\xBA"},
      {"\xC2\x9B", "\xE2\x94\xAC\xC2\xA2"},            // C1 control in UTF-8
      {"cut\xC3", "cut\xE2\x94\x9C"},                   // sequence cut short
      {"\xED\xA0\x80", "\xCF\x86\xC3\xA1\xC3\x87"},     // a surrogate
      {"\xC0\xAF", "\xE2\x94\x94\xC2\xBB"},             // an overlong form
  };
  for (const Case& c : cases) {
    const std::string out =
        ThroughTerminal("xx_NOWHERE.UTF-8", "\xFB " + MarkedName(c.name) + " \xFB\n");
    EXPECT_EQ(out, "\xE2\x88\x9A " + c.shown + " \xE2\x88\x9A\n") << c.name;
  }
}

// A terminal that is no UTF-8 one gets a name's bytes, its control bytes
// (C1 codes too) as "?".
TEST_F(ScreenTest, NamesOnOtherTerminalsShowNoControlByte) {
  const std::string out = ThroughTerminal("C", "\xFB" + MarkedName("a\x1b\x9b\x7F\xC3\xB6") + "\n");
  EXPECT_EQ(out, "\xFB" "a???\xC3\xB6\n");
}

TEST_F(ScreenTest, ScreenInitLeavesTheProcessLocaleAlone) {
  if (!HaveLocale("C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("LC_ALL", "C.UTF-8", 1);
    ScreenInit(screen);
    const char* now = setlocale(LC_CTYPE, nullptr);
    _exit(now != nullptr && std::string(now) == "C" ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The locale is decided from its name where the name says UTF-8, so an
// uninstalled UTF-8 locale still gets the glyphs; the variables are read in
// the C library's order, an empty one counting as unset.
TEST_F(ScreenTest, Utf8DecisionFollowsTheLocaleVariables) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
  } cases[] = {
      {nullptr, nullptr, "xx_NOWHERE.UTF-8", true},  // not installed anywhere
      {nullptr, nullptr, "xx_NOWHERE.utf8", true},
      {nullptr, nullptr, "xx_NOWHERE.UTF-8@euro", true},
      {nullptr, "xx_NOWHERE.Utf_8", "C", true},
      {"", "", "xx_NOWHERE.UTF-8", true},
      {"C", nullptr, "xx_NOWHERE.UTF-8", false},
      {"POSIX", "xx_NOWHERE.UTF-8", nullptr, false},
      {nullptr, "C", "xx_NOWHERE.UTF-8", false},
      {nullptr, nullptr, "xx_NOWHERE.ISO-8859-1", false},
      {nullptr, nullptr, "xx_NOWHERE.UTF-16", false},
      {nullptr, nullptr, "xx_NOWHERE", false},
      {nullptr, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    const pid_t pid = fork();
    if (pid == 0) {
      const std::pair<const char*, const char*> vars[] = {
          {"LC_ALL", c.lc_all}, {"LC_CTYPE", c.lc_ctype}, {"LANG", c.lang}};
      // Unset variables are removed explicitly, since the child inherits the environment of
      // whoever runs the tests, and an LC_ALL from there would override the case.
      for (const auto& [name, value] : vars) {
        if (value)
          setenv(name, value, 1);
        else
          unsetenv(name);
      }
      // Here 1 means UTF-8. The parent first checks that the child exited normally, so a crash is
      // not read as an answer.
      _exit(LocaleIsUtf8() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) == 1, c.utf8)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

TEST_F(ScreenTest, UninstalledUtf8LocaleShowsGlyphs) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\xFF1" would
  // be one oversized escape.
  const std::string out = ThroughTerminal("xx_NOWHERE.UTF-8", "NEB\xFF" "1.0");
  EXPECT_EQ(out, "NEB\xC2\xA0" "1.0");
}

TEST_F(ScreenTest, ControlGlyphs) {
  EXPECT_EQ(ControlGlyph(0x1B), "\xE2\x86\x90");  // Esc: left arrow
  EXPECT_EQ(ControlGlyph(0x10), "\xE2\x96\xBA");  // the cut marker
  EXPECT_EQ(ControlGlyph(0x01), "\xE2\x98\xBA");
  // 0x01 and 0x1F are the ends of the range that has glyphs; 0x00 and 0x20, just outside it, give
  // an empty result.
  EXPECT_EQ(ControlGlyph(0x1F), "\xE2\x96\xBC");
  EXPECT_EQ(ControlGlyph(0x00), "");
  EXPECT_EQ(ControlGlyph(0x20), "");
  EXPECT_EQ(ControlGlyph(0x80), "");
}

// A key byte below 0x20 never reaches a terminal raw: a raw Esc would make
// the terminal swallow the text after it.
TEST_F(ScreenTest, KeyEchoOnTerminals) {
  const auto keys = [](Screen& screen) {
    for (uint8_t key : {uint8_t{0x1B}, uint8_t{'Y'}, uint8_t{0x03}, uint8_t{0x84}})
      ScreenWriteKey(screen, key);
  };
  EXPECT_EQ(ThroughTerminal("xx_NOWHERE.UTF-8", keys), "\xE2\x86\x90Y\xE2\x99\xA5\xC3\xA4");
  EXPECT_EQ(ThroughTerminal("C", keys), "Y\x84");
}

TEST_F(ScreenTest, KeyEchoIntoAPipeKeepsTheByte) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ScreenOpen(screen, p[1]);
  ScreenWriteKey(screen, 0x1B);
  ScreenWriteKey(screen, 'N');
  ScreenFlush(screen);
  close(p[1]);
  EXPECT_EQ(Drain(p[0]), "\x1BN");
  close(p[0]);
}

TEST_F(ScreenTest, EndLineEndsOnlyAnOpenTerminalLine) {
  EXPECT_EQ(ThroughTerminal("C", [](Screen& screen) {
              ScreenWrite(screen, "-----\r..");
              ScreenEndLine(screen);
              ScreenWrite(screen, "done\n");
              ScreenEndLine(screen);  // nothing open: no empty line
            }),
            "-----\r..\ndone\n");
  // Redirected output keeps every byte as written.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ScreenOpen(screen, p[1]);
  ScreenWrite(screen, "..");
  ScreenEndLine(screen);
  ScreenFlush(screen);
  close(p[1]);
  EXPECT_EQ(Drain(p[0]), "..");
  close(p[0]);
}

}  // namespace
}  // namespace neb::platform
