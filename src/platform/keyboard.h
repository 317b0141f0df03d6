// The keyboard: a terminal on standard input, read key by key while NEB's
// process group holds it (switched to single keys without echo, always
// restored). Anything else is no keyboard: no key ever waits, and the
// question's answer is one line of standard input.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/screen.h"

namespace neb::platform {

/// What a test's descriptor that is no terminal stands for.
enum class KeyFeed {
  kTypedKeys,   // its bytes are keys typed at a foreground terminal
  kNoKeyboard,  // standard input as a run sees it: no keyboard
};

/// A keyboard: its descriptor and what was read from it. A fresh one is
/// standard input.
struct Keyboard {
  int fd = 0;
  bool is_tty = false;                  // the keyboard is a terminal
  KeyFeed feed = KeyFeed::kNoKeyboard;  // what a descriptor that is no terminal is
  bool switch_tried = false;            // the terminal was (or could not be) switched
  int ahead = -1;                       // one byte of look-ahead, -1 when none
  bool end = false;                     // end of input seen: nothing ever waits again
  bool quiet = false;                   // the last look found no key, none read since
  std::chrono::steady_clock::time_point quiet_since{};
  Screen* screen = nullptr;  // the console whose open line a break ends
};

/// Prepares the keyboard and installs the restore and break handlers; a
/// break ends `screen`'s open line before the process ends.
void KeyboardInit(Keyboard& keyboard, Screen& screen);

/// True when the keyboard takes single keys now: a terminal whose
/// foreground is this process's group, or a test's typed keys.
bool KeyboardTakesKeys(Keyboard& keyboard);

/// True when a key can be read without waiting; false whenever the keyboard
/// takes no keys, and then nothing is read. Ends the run on a break.
bool KeyPressed(Keyboard& keyboard);

/// Reads one key, waiting for it; 0 at end of input. Ends the run on a break.
uint8_t ReadKey(Keyboard& keyboard);

/// A line of standard input read as the question's answer.
struct AnswerLine {
  uint8_t first = 0;           // its first byte; 0 for an empty line or the end
  bool from_terminal = false;  // typed at a terminal, which showed it itself
  bool ended = false;          // it ended with a line feed
};

/// Reads one line of standard input: at most 4096 bytes up to and including
/// a line feed, never a byte after it. Ends the run on a break.
AnswerLine ReadAnswerLine(Keyboard& keyboard);

/// The keyboard's descriptor when it is a terminal, else -1.
int KeyboardTerminal(const Keyboard& keyboard);

/// Makes `keyboard` read keys from `fd` instead of standard input (tests),
/// the terminal put back first; its screen stays. A terminal is taken as one; any other
/// descriptor as `feed` says.
void KeyboardOpen(Keyboard& keyboard, int fd, KeyFeed feed = KeyFeed::kTypedKeys);

}  // namespace neb::platform
