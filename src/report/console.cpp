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

uint8_t LastKey = 0;

namespace {

constexpr int kMeterWidth = 75;
// Keys typed ahead that WaitKey drains at most, so that an endless stream
// of input cannot hold it.
constexpr int kMaxDrainedKeys = 4096;

struct ProgressMeter {
  double Threshold = 1.0;
  double Pending = 0.0;
  std::string Dots = ".";
  std::string Info;
  // Characters written since the ruler's carriage return: the meter line's
  // column, valid also when the output is not a screen.
  int Column = 0;
};

ProgressMeter meter;
bool quiet_mode = false;
bool debug_mode = false;

bool Quiet() { return quiet_mode; }

void WriteDots() {
  Write(meter.Dots);
  FlushConsole();
  meter.Column += static_cast<int>(meter.Dots.size());
}

// The question's answer as one line of standard input. A terminal (a run
// in the background) has shown the typed line itself, and its line end when
// one was typed; a redirected console still gets the key and a line end.
void AnswerFromLine(int terminal) {
  const platform::AnswerLine line = platform::ReadAnswerLine();
  LastKey = UpperKey(line.first);
  const bool shown_by_terminal = line.from_terminal && line.ended;
  if (line.from_terminal) platform::ScreenLineEnded();
  if (!line.from_terminal || !platform::ScreenIsTerminal()) {
    if (LastKey != 0) platform::ScreenWriteKey(LastKey);
    WriteLine("");
  } else if (!shown_by_terminal) {
    WriteLine("");
  }
  if (terminal >= 0 && !shown_by_terminal) platform::ScreenShowOnTerminal(terminal, "\n");
}

}  // namespace

void UseStdOutput() { platform::ScreenInit(); }

void SetConsoleModes(bool quiet, bool debug) {
  quiet_mode = quiet;
  debug_mode = debug;
}

void UseDirectOutput() { FlushConsole(); }

std::string HostName(std::string_view name) { return platform::MarkedName(name); }

void Say(std::string_view text) {
  if (Quiet()) return;
  WriteLine(text);
}

void WriteLine(std::string_view text) {
  platform::ScreenWrite(text);
  platform::ScreenWrite("\n");
  platform::ScreenFlush();
  RuntimeCheckIO();
}

void Write(std::string_view text) {
  platform::ScreenWrite(text);
  RuntimeCheckIO();
}

void FlushConsole() {
  platform::ScreenFlush();
  RuntimeCheckIO();
}

std::string ProgressInfo(int32_t units) {
  const int32_t n = units < 1 ? 1 : units;
  if (n < kMeterWidth)
    return "75 / " + IntText(n, 1) + " units = " + RealText(75.0 / n, 1, 2) +
           " dots per units processed";
  return IntText(n, 1) + " units / 75 = " + RealText(n / 75.0, 1, 2) + " units processed per dot";
}

void ProgressStart(int32_t units) {
  if (Quiet()) return;
  const int32_t n = units < 1 ? 1 : units;
  if (n < kMeterWidth) {
    meter.Dots = RepeatChar('.', kMeterWidth / n);
    meter.Threshold = 1.0;
  } else {
    meter.Dots = ".";
    meter.Threshold = n / 75.0;
  }
  meter.Info = ProgressInfo(n);
  if (debug_mode) WriteLine(meter.Info);
  meter.Pending = 0.0;
  Write(RepeatChar('-', kMeterWidth) + "\r");
  FlushConsole();
  meter.Column = 0;
}

void ProgressStep(int32_t units) {
  if (Quiet()) return;
  meter.Pending += units;
  if (meter.Pending >= meter.Threshold) {
    WriteDots();
    meter.Pending -= meter.Threshold;
  }
}

bool ProgressStepWrites(int32_t units) {
  return !Quiet() && meter.Pending + units >= meter.Threshold;
}

void ProgressDone() {
  if (Quiet()) return;
  while (meter.Column < kMeterWidth) WriteDots();
  WriteLine("");
}

bool KeyWaiting() { return platform::KeyPressed(); }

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

void WaitKey() {
  LastKey = UpperKey(platform::ReadKey());
  for (int drained = 0; drained < kMaxDrainedKeys && platform::KeyPressed(); ++drained)
    LastKey = UpperKey(platform::ReadKey());
}

void AskKey(std::string_view prompt) {
  // With the console redirected the user would see no question at all, so
  // it is asked on the keyboard's terminal as well.
  const int terminal = platform::ScreenIsTerminal() ? -1 : platform::KeyboardTerminal();
  const std::string shown = std::string(prompt) + " ";
  Write(shown);
  FlushConsole();
  if (terminal >= 0) platform::ScreenShowOnTerminal(terminal, shown);
  if (!platform::KeyboardTakesKeys()) {
    AnswerFromLine(terminal);
    return;
  }
  WaitKey();
  // A closed keyboard answers with key 0: the answer is "no", nothing to echo.
  if (LastKey != 0) {
    platform::ScreenWriteKey(LastKey);
    FlushConsole();
    if (terminal >= 0) platform::ScreenKeyOnTerminal(terminal, LastKey);
  }
  WriteLine("");
  if (terminal >= 0) platform::ScreenShowOnTerminal(terminal, "\n");
}

}  // namespace neb
