// Ending the process on the fatal paths (fatal error, run-time stop, break).
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

namespace neb::platform {
namespace {

// A plain array, set during static initialisation and read at the end.
void (*g_steps[static_cast<int>(ExitStep::kCount)])() = {};
void (*g_stop_hook)() = nullptr;

}  // namespace

void SetExitStep(ExitStep step, void (*action)()) { g_steps[static_cast<int>(step)] = action; }

void SetStopHook(void (*hook)()) { g_stop_hook = hook; }

void RunStopHook() {
  void (*hook)() = g_stop_hook;
  g_stop_hook = nullptr;
  if (hook != nullptr) hook();
}

namespace {

void TakeExitSteps() {
  RunStopHook();
  for (auto* step : g_steps)
    if (step != nullptr) step();
}

}  // namespace

void ExitProcess(int code) {
  TakeExitSteps();
  // _exit: no static destructors, exit handlers or leak checks on these
  // paths; the normal end of a run returns from main instead.
  _exit(code);
}

void ExitProcessBySignal(int sig) {
  TakeExitSteps();
  signal(sig, SIG_DFL);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached unless the signal could not end the process
}

}  // namespace neb::platform
