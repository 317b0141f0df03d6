// Console lines of a run: the quiet-aware Say, direct lines, the 75-column
// dot progress meter, and the keyboard with its upper-cased LastKey.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace neb {

/// The last key read by WaitKey, upper-cased.
extern uint8_t LastKey;

/// Binds console output to the standard output stream for the run.
void UseStdOutput();
/// Tells the console the run's modes: quiet silences Say and the meter,
/// debug adds the meter's sizing line. Both start off.
void SetConsoleModes(bool quiet, bool debug);
/// Flushes and hands the console back at the very end of a run.
void UseDirectOutput();

/// `name`, a host file name or path, marked for the console, which shows it
/// as the host's own characters where it can.
std::string HostName(std::string_view name);

/// Writes text and a line end, unless quiet mode is on.
void Say(std::string_view text);
/// Writes text and a line end in every mode.
void WriteLine(std::string_view text);
/// Writes text without a line end in every mode.
void Write(std::string_view text);
/// Makes what was written show at once.
void FlushConsole();

/// Starts a meter line for `units` units (at least 1).
void ProgressStart(int32_t units);
/// Advances the meter by `units` done.
void ProgressStep(int32_t units);
/// True when ProgressStep(units) would write to the console now.
bool ProgressStepWrites(int32_t units);
/// Completes the meter line and ends it.
void ProgressDone();

/// True when a key is waiting.
bool KeyWaiting();
/// Waits for a key, then drains keys already waiting (at most 4096);
/// LastKey ends as the last one, upper-cased.
void WaitKey();
/// Writes prompt and a blank, waits for a key, echoes it, ends the line.
void AskKey(std::string_view prompt);

}  // namespace neb
