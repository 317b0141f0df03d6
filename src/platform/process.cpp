// Ending the process on the fatal paths (fatal error, run-time stop, break).
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

namespace neb::platform {
namespace {

// What every end of the process does first: plain pointers, so that a
// signal handler may take the steps.
struct Ending {
  void (*steps[static_cast<int>(ExitStep::kCount)])() = {};
  void (*stop_hook)() = nullptr;
};
Ending g_ending;

}  // namespace

void SetExitStep(ExitStep step, void (*action)()) { g_ending.steps[static_cast<int>(step)] = action; }

void SetStopHook(void (*hook)()) { g_ending.stop_hook = hook; }

void RunStopHook() {
  void (*hook)() = g_ending.stop_hook;
  g_ending.stop_hook = nullptr;
  if (hook != nullptr) hook();
}

namespace {

void TakeExitSteps() {
  RunStopHook();
  for (auto* step : g_ending.steps)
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
