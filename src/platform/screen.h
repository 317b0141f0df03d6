// Console output: the standard output stream, with code page 437 shown as
// UTF-8 only when it is a terminal with a UTF-8 locale, and host file names
// as their own characters there. A failed write leaves code 101 pending for
// the caller's run-time check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace neb::platform {

/// Opens and closes a host file name or path inside console text. Between
/// two marks a terminal shows the name's own UTF-8 characters (where it is
/// a UTF-8 one) and never a raw control byte; the marks never go out, and
/// redirected output gets the name's bytes as they are.
inline constexpr char kNameMark = '\0';

/// `name` between two name marks.
std::string MarkedName(std::string_view name);

/// A console's output: what waits to go out and what is known of where it
/// goes. A plain array, so that the console can be flushed on a fatal end
/// at any point of the process, the out-of-memory stop included.
struct Screen {
  static constexpr size_t kFlushAt = 4096;  // flushed once this much is waiting
  char buffer[kFlushAt + 64];
  size_t length = 0;
  int fd = 1;
  bool tty = false;        // the console is a terminal
  bool convert = false;    // code page 437 goes out as UTF-8
  bool line_open = false;  // the console's last byte written was no line end
  int side_fd = -1;        // the question terminal, while its line is open
  bool in_name = false;    // the console text written last left a name open

  Screen() = default;
  ~Screen();  // a fatal end no longer flushes it
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
};

/// Decides whether the screen's descriptor is a UTF-8 terminal, and makes a
/// fatal end of the process flush the screen.
void ScreenInit(Screen& screen);

/// Points `screen` at `fd` with no code page conversion (until a later
/// ScreenInit decides), and makes a fatal end flush it.
void ScreenOpen(Screen& screen, int fd);

/// Writes bytes (buffered).
void ScreenWrite(Screen& screen, std::string_view bytes);

/// Writes what is buffered to the stream.
void ScreenFlush(Screen& screen);

/// True when the console is a terminal (decided by ScreenInit or ScreenOpen).
bool ScreenIsTerminal(const Screen& screen);

/// Echoes a key. On a terminal a control byte shows as its glyph, or not at
/// all where the terminal is no UTF-8 one; elsewhere the byte goes out as it is.
void ScreenWriteKey(Screen& screen, uint8_t key);

/// The terminal ended the open line itself (it echoed a typed line): no
/// later line end is owed, here or on the question terminal.
void ScreenLineEnded(Screen& screen);

/// On a terminal, ends a line left unfinished (before a stop or a break),
/// here and on the question terminal of ScreenShowOnTerminal.
void ScreenEndLine(Screen& screen);

/// When the console is not a terminal, writes `line` and a line end to
/// standard error as well, unless that is the console's own file. Unbuffered;
/// a failed write there is ignored.
void ScreenCopyToErrorOutput(const Screen& screen, std::string_view line);

/// Shows `bytes` on the terminal `fd` too (the keyboard's, when the console
/// is redirected), converted as that terminal needs. Failures are ignored.
void ScreenShowOnTerminal(Screen& screen, int fd, std::string_view bytes);

/// Echoes a key on the terminal `fd`, as ScreenWriteKey does on the console.
void ScreenKeyOnTerminal(Screen& screen, int fd, uint8_t key);

}  // namespace neb::platform
