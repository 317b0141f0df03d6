// Console lines of a run: the quiet-aware Say, direct lines, the 75-column
// dot progress meter, the keyboard with its upper-cased LastKey, and the
// LastError that fatal texts show, all over one Console that the run
// creates and hands down.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/keyboard.h"
#include "platform/screen.h"

namespace neb {

/// The dot meter's line: how many units a dot stands for and how far it got.
struct ProgressMeter {
  double Threshold = 1.0;
  double Pending = 0.0;
  std::string Dots = ".";
  std::string Info;
  // Characters written since the ruler's carriage return: the meter line's
  // column, valid also when the output is not a screen.
  int Column = 0;
};

/// What a run's console is: its screen and keyboard, its modes (quiet
/// silences Say and the meter, debug adds the meter's sizing line), the
/// meter, the last key read and the last error. Not copied: the keyboard
/// points at its screen, the fatal end at its screen and its LastError.
struct Console {
  platform::Screen Screen;
  platform::Keyboard Keyboard;
  bool Quiet = false;
  bool Debug = false;
  ProgressMeter Meter;
  uint8_t LastKey = 0;  // the last key read by WaitKey, upper-cased
  // Code of the last failed file operation, which fatal texts show as
  // "Error #": CheckIO sets it once the console is the fatal end's.
  int16_t LastError = 0;

  Console() { Keyboard.screen = &Screen; }
  ~Console();  // fatal messages no longer go to its screen nor show its LastError
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
};

/// Prepares the console's keyboard (standard input, unless opened on another
/// descriptor) with its restore and break handlers.
void StartKeyboard(Console& console);
/// Binds console output to the standard output stream (or the descriptor
/// it was opened on) for the run; fatal messages go there too.
void UseStdOutput(Console& console);
/// Points the console at `screen_fd` and its keyboard at `keyboard_fd`
/// (tests and tools); fatal messages go there too.
void OpenConsole(Console& console, int screen_fd, int keyboard_fd,
                 platform::KeyFeed feed = platform::KeyFeed::kTypedKeys);
/// Flushes and hands the console back at the very end of a run.
void UseDirectOutput(Console& console);

/// `name`, a host file name or path, marked for the console, which shows it
/// as the host's own characters where it can.
std::string HostName(std::string_view name);

/// Writes text and a line end, unless quiet mode is on.
void Say(Console& console, std::string_view text);
/// Writes text and a line end in every mode.
void WriteLine(Console& console, std::string_view text);
/// Writes text without a line end in every mode.
void Write(Console& console, std::string_view text);
/// Makes what was written show at once.
void FlushConsole(Console& console);

/// Starts a meter line for `units` units (at least 1).
void ProgressStart(Console& console, int32_t units);
/// Advances the meter by `units` done.
void ProgressStep(Console& console, int32_t units);
/// True when ProgressStep(units) would write to the console now.
bool ProgressStepWrites(const Console& console, int32_t units);
/// Completes the meter line and ends it.
void ProgressDone(Console& console);

/// True when a key is waiting.
bool KeyWaiting(Console& console);
/// Waits for a key, then drains keys already waiting (at most 4096);
/// LastKey ends as the last one, upper-cased.
void WaitKey(Console& console);
/// Writes prompt and a blank, waits for a key, echoes it, ends the line.
void AskKey(Console& console, std::string_view prompt);

}  // namespace neb
