// The keyboard: standard input read key by key. A terminal is switched to
// single keys without echo and always restored; a pipe or file supplies its
// bytes as keys; at end of input no key waits and a read returns 0 at once.
#pragma once

#include <cstdint>

namespace neb::platform {

/// Prepares standard input and installs the restore and break handlers.
void KeyboardInit();

/// True when a key can be read without waiting. Ends the process with exit
/// code 255 when the break key (Ctrl-C) was pressed.
bool KeyPressed();

/// Reads one key, waiting for it; 0 at end of input. Ends the process with
/// exit code 255 on the break key.
uint8_t ReadKey();

/// Puts the terminal back as it was (safe to call more than once). Every end
/// of the process calls it; public so the tests can restore at will.
void KeyboardRestore();

/// The keyboard's descriptor when it is a terminal, else -1.
int KeyboardTerminal();

/// Reads keys from `fd` instead of standard input (tests).
void KeyboardSetFd(int fd);

}  // namespace neb::platform
