// Console output: the standard output stream, with code page 437 shown as
// UTF-8 only when it is a terminal with a UTF-8 locale. A failed write
// leaves code 101 pending for the caller's run-time check.
#pragma once

#include <string_view>

namespace neb::platform {

/// Decides once whether output is a UTF-8 terminal.
void ScreenInit();

/// Writes bytes (buffered).
void ScreenWrite(std::string_view bytes);

/// Writes what is buffered to the stream.
void ScreenFlush();

/// Sends all further output to `fd` with no code page conversion (tests).
void ScreenSetFd(int fd);

/// The UTF-8 form of one code page 437 byte (bytes below 0x80 unchanged).
std::string_view Cp437ToUtf8(unsigned char byte);

}  // namespace neb::platform
