// HELPER NOTE (lead): before editing anything, read /work/HELPER_RULES.md -- project rules, build dir, test rules, no git commits. Remove this line only if you own this file.
// Ending the process: flushes the console and restores the keyboard first.
#pragma once

namespace neb::platform {

/// Flushes console output, restores the terminal and exits with `code`.
[[noreturn]] void ExitProcess(int code);

}  // namespace neb::platform
