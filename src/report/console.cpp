// Console output for the run, the dot progress meter and the keyboard.
//
// Every console write is followed by the run-time I/O check, and each line
// end, dot and prompt goes out at once, so a failed write (redirected output
// on a full disk, a closed pipe) ends the run with its code right there,
// before the run changes any further file.
#include "report/console.h"
#include "report/console_internal.h"

#include <string>

#include "report/fatal.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "util/text.h"

namespace neb {

namespace {

constexpr int kMeterWidth = 75;
// Keys typed ahead that WaitKey drains at most, so that an endless stream
// of input cannot hold it.
constexpr int kMaxDrainedKeys = 4096;

void WriteDots(Console& c) {
  Write(c, c.Meter.Dots);
  FlushConsole(c);
  c.Meter.Column += static_cast<int>(c.Meter.Dots.size());
}

// The question's answer as one line of standard input. A terminal (a run
// in the background) has shown the typed line itself, and its line end when
// one was typed; a redirected console still gets the key and a line end.
void AnswerFromLine(Console& c, int terminal) {
  const platform::AnswerLine line = platform::ReadAnswerLine(c.Keyboard);
  c.LastKey = UpperKey(line.first);
  const bool shown_by_terminal = line.from_terminal && line.ended;
  if (line.from_terminal) platform::ScreenLineEnded(c.Screen);
  if (!line.from_terminal || !platform::ScreenIsTerminal(c.Screen)) {
    if (c.LastKey != 0) platform::ScreenWriteKey(c.Screen, c.LastKey);
    WriteLine(c, "");
  } else if (!shown_by_terminal) {
    WriteLine(c, "");
  }
  if (terminal >= 0 && !shown_by_terminal) platform::ScreenShowOnTerminal(c.Screen, terminal, "\n");
}

}  // namespace

Console::~Console() { ForgetFatalConsole(&Screen); }

void StartKeyboard(Console& c) { platform::KeyboardInit(c.Keyboard, c.Screen); }

void UseStdOutput(Console& c) {
  platform::ScreenInit(c.Screen);
  SetFatalConsole(&c.Screen, &c.LastError);
}

void OpenConsole(Console& c, int screen_fd, int keyboard_fd, platform::KeyFeed feed) {
  platform::ScreenOpen(c.Screen, screen_fd);
  platform::KeyboardOpen(c.Keyboard, keyboard_fd, feed);
  SetFatalConsole(&c.Screen, &c.LastError);
}

void UseDirectOutput(Console& c) { FlushConsole(c); }

std::string HostName(std::string_view name) { return platform::MarkedName(name); }

void Say(Console& c, std::string_view text) {
  if (c.Quiet) return;
  WriteLine(c, text);
}

void WriteLine(Console& c, std::string_view text) {
  platform::ScreenWrite(c.Screen, text);
  platform::ScreenWrite(c.Screen, "\n");
  platform::ScreenFlush(c.Screen);
  RuntimeCheckIO();
}

void Write(Console& c, std::string_view text) {
  platform::ScreenWrite(c.Screen, text);
  RuntimeCheckIO();
}

void FlushConsole(Console& c) {
  platform::ScreenFlush(c.Screen);
  RuntimeCheckIO();
}

std::string ProgressInfo(int32_t units) {
  const int32_t n = units < 1 ? 1 : units;
  if (n < kMeterWidth)
    return "75 / " + IntText(n, 1) + " units = " + RealText(75.0 / n, 1, 2) +
           " dots per units processed";
  return IntText(n, 1) + " units / 75 = " + RealText(n / 75.0, 1, 2) + " units processed per dot";
}

void ProgressStart(Console& c, int32_t units) {
  if (c.Quiet) return;
  ProgressMeter& meter = c.Meter;
  const int32_t n = units < 1 ? 1 : units;
  if (n < kMeterWidth) {
    meter.Dots = RepeatChar('.', kMeterWidth / n);
    meter.Threshold = 1.0;
  } else {
    meter.Dots = ".";
    meter.Threshold = n / 75.0;
  }
  meter.Info = ProgressInfo(n);
  if (c.Debug) WriteLine(c, meter.Info);
  meter.Pending = 0.0;
  Write(c, RepeatChar('-', kMeterWidth) + "\r");
  FlushConsole(c);
  meter.Column = 0;
}

void ProgressStep(Console& c, int32_t units) {
  if (c.Quiet) return;
  c.Meter.Pending += units;
  if (c.Meter.Pending >= c.Meter.Threshold) {
    WriteDots(c);
    c.Meter.Pending -= c.Meter.Threshold;
  }
}

bool ProgressStepWrites(const Console& c, int32_t units) {
  return !c.Quiet && c.Meter.Pending + units >= c.Meter.Threshold;
}

void ProgressDone(Console& c) {
  if (c.Quiet) return;
  while (c.Meter.Column < kMeterWidth) WriteDots(c);
  WriteLine(c, "");
}

bool KeyWaiting(Console& c) { return platform::KeyPressed(c.Keyboard); }

uint8_t UpperKey(uint8_t key) {
  if (key >= 'a' && key <= 'z') return static_cast<uint8_t>(key - 'a' + 'A');
  switch (key) {
    case 0x84: return 0x8E;
    case 0x94: return 0x99;
    case 0x81: return 0x9A;
    case 0xA4: return 0xA5;
    case 0x82: return 0x90;
    case 0x86: return 0x8F;
    case 0x87: return 0x80;
    case 0x91: return 0x92;
    default: return key;
  }
}

void WaitKey(Console& c) {
  c.LastKey = UpperKey(platform::ReadKey(c.Keyboard));
  for (int drained = 0; drained < kMaxDrainedKeys && platform::KeyPressed(c.Keyboard); ++drained)
    c.LastKey = UpperKey(platform::ReadKey(c.Keyboard));
}

void AskKey(Console& c, std::string_view prompt) {
  // With the console redirected the user would see no question at all, so
  // it is asked on the keyboard's terminal as well.
  const int terminal =
      platform::ScreenIsTerminal(c.Screen) ? -1 : platform::KeyboardTerminal(c.Keyboard);
  const std::string shown = std::string(prompt) + " ";
  Write(c, shown);
  FlushConsole(c);
  if (terminal >= 0) platform::ScreenShowOnTerminal(c.Screen, terminal, shown);
  if (!platform::KeyboardTakesKeys(c.Keyboard)) {
    AnswerFromLine(c, terminal);
    return;
  }
  WaitKey(c);
  // A closed keyboard answers with key 0: the answer is "no", nothing to echo.
  if (c.LastKey != 0) {
    platform::ScreenWriteKey(c.Screen, c.LastKey);
    FlushConsole(c);
    if (terminal >= 0) platform::ScreenKeyOnTerminal(c.Screen, terminal, c.LastKey);
  }
  WriteLine(c, "");
  if (terminal >= 0) platform::ScreenShowOnTerminal(c.Screen, terminal, "\n");
}

}  // namespace neb
