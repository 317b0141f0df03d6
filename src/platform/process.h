// Ending the process: flushes the console and restores the keyboard first.
#pragma once

namespace neb::platform {

/// Flushes console output, restores the terminal and exits with `code`.
[[noreturn]] void ExitProcess(int code);

}  // namespace neb::platform
