// Console output: the standard output stream, with code page 437 shown as
// UTF-8 only when it is a terminal with a UTF-8 locale, and host file names
// as their own characters there. A failed write leaves code 101 pending for
// the caller's run-time check.
#pragma once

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

/// Decides once whether output is a UTF-8 terminal.
void ScreenInit();

/// Writes bytes (buffered).
void ScreenWrite(std::string_view bytes);

/// Writes what is buffered to the stream.
void ScreenFlush();

/// Sends all further output to `fd` with no code page conversion (tests).
void ScreenSetFd(int fd);

/// True when the console is a terminal (decided by ScreenInit or ScreenSetFd).
bool ScreenIsTerminal();

/// Echoes a key. On a terminal a control byte shows as its glyph, or not at
/// all where the terminal is no UTF-8 one; elsewhere the byte goes out as it is.
void ScreenWriteKey(uint8_t key);

/// The terminal ended the open line itself (it echoed a typed line): no
/// later line end is owed, here or on the question terminal.
void ScreenLineEnded();

/// On a terminal, ends a line left unfinished (before a stop or a break),
/// here and on the question terminal of ScreenShowOnTerminal.
void ScreenEndLine();

/// When the console is not a terminal, writes `line` and a line end to
/// standard error as well, unless that is the console's own file. Unbuffered;
/// a failed write there is ignored.
void ScreenCopyToErrorOutput(std::string_view line);

/// Shows `bytes` on the terminal `fd` too (the keyboard's, when the console
/// is redirected), converted as that terminal needs. Failures are ignored.
void ScreenShowOnTerminal(int fd, std::string_view bytes);

/// Echoes a key on the terminal `fd`, as ScreenWriteKey does on the console.
void ScreenKeyOnTerminal(int fd, uint8_t key);

}  // namespace neb::platform
