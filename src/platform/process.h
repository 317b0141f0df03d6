// Ending the process on the fatal paths. This module sits below the console
// and the keyboard: they hand in what must happen before the end (flush the
// output, put the terminal back), so ending needs neither of them.
#pragma once

namespace neb::platform {

/// The steps ExitProcess takes before the process ends, in this order: the
/// held files' locks go after the table's last write and before the
/// terminal is back, so the shell's next command finds them free.
enum class ExitStep { kFlushConsole, kFinishTableWrites, kReleaseLocks, kRestoreKeyboard, kCount };

/// Sets what ExitProcess does at `step` (replacing an earlier action);
/// nullptr leaves the step out.
void SetExitStep(ExitStep step, void (*action)());
/// As above, for an action on `context` (the console it flushes, say),
/// which must live until the step is replaced or the process ends.
void SetExitStep(ExitStep step, void (*action)(void*), void* context);
/// The context the step's action was set with, or null.
void* ExitStepContext(ExitStep step);
/// Leaves out every step on `context`, which is going away.
void DropExitSteps(const void* context);

/// Sets what must happen before any fatal end shows or ends anything
/// (nullptr: nothing). It runs once: it is cleared before it is called.
void SetStopHook(void (*hook)());
/// The same for a hook on `context`, which it is given.
void SetStopHook(void (*hook)(void*), void* context);
/// The context the stop hook was set with, or null.
void* StopHookContext();
/// Runs and clears the stop hook, if one is set.
void RunStopHook();

/// Runs the stop hook, takes the exit steps in order and exits with `code`.
[[noreturn]] void ExitProcess(int code);

/// As ExitProcess, but the process then ends by the signal `sig` itself
/// (its default action), as a shell expects of an interrupted command.
[[noreturn]] void ExitProcessBySignal(int sig);

}  // namespace neb::platform
