// Ending the process on the fatal paths (fatal error, run-time stop, break).
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

namespace neb::platform {
namespace {

// What one exit step does: a plain action, or one on an object.
struct Step {
  void (*plain)() = nullptr;
  void (*on)(void*) = nullptr;
  void* object = nullptr;
};

// What every end of the process does first: plain pointers, so that a
// signal handler may take the steps.
struct Ending {
  Step steps[static_cast<int>(ExitStep::kCount)] = {};
  void (*stop_hook)() = nullptr;
};
Ending g_ending;

}  // namespace

void SetExitStep(ExitStep step, void (*action)()) {
  g_ending.steps[static_cast<int>(step)] = Step{action, nullptr, nullptr};
}

void SetExitStep(ExitStep step, void (*action)(void*), void* object) {
  g_ending.steps[static_cast<int>(step)] = Step{nullptr, action, object};
}

void DropExitSteps(const void* object) {
  for (Step& step : g_ending.steps)
    if (step.on != nullptr && step.object == object) step = Step{};
}

void SetStopHook(void (*hook)()) { g_ending.stop_hook = hook; }

void RunStopHook() {
  void (*hook)() = g_ending.stop_hook;
  g_ending.stop_hook = nullptr;
  if (hook != nullptr) hook();
}

namespace {

void TakeExitSteps() {
  RunStopHook();
  for (const Step& step : g_ending.steps) {
    if (step.plain != nullptr) step.plain();
    if (step.on != nullptr) step.on(step.object);
  }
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
