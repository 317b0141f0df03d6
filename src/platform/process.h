// Ending the process on the fatal paths. This module sits below the console
// and the keyboard: they hand in what must happen before the end (flush the
// output, put the terminal back), so ending needs neither of them.
#pragma once

namespace neb::platform {

/// The steps ExitProcess takes before the process ends, in this order.
enum class ExitStep { kFlushConsole, kRestoreKeyboard, kFinishTableWrites, kCount };

/// Sets what ExitProcess does at `step` (replacing an earlier action);
/// nullptr leaves the step out.
void SetExitStep(ExitStep step, void (*action)());

/// Takes the exit steps in order and exits with `code`.
[[noreturn]] void ExitProcess(int code);

}  // namespace neb::platform
