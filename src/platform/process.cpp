// Ending the process on the fatal paths (fatal error, run-time stop, break).
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

namespace neb::platform {
namespace {

// An action, with the object it acts on or without one.
struct Action {
  void (*Plain)() = nullptr;
  void (*OnContext)(void*) = nullptr;
  void* Context = nullptr;
  void operator()() const {
    if (Plain != nullptr) Plain();
    if (OnContext != nullptr) OnContext(Context);
  }
};

// What every end of the process does first: plain pointers, so that a
// signal handler may take the steps.
struct Ending {
  Action steps[static_cast<int>(ExitStep::kCount)] = {};
  Action stop_hook;
};
Ending g_ending;

}  // namespace

void SetExitStep(ExitStep step, void (*action)()) {
  g_ending.steps[static_cast<int>(step)] = {action};
}

void SetExitStep(ExitStep step, void (*action)(void*), void* context) {
  g_ending.steps[static_cast<int>(step)] = {nullptr, action, context};
}

void* ExitStepContext(ExitStep step) { return g_ending.steps[static_cast<int>(step)].Context; }

void DropExitSteps(const void* context) {
  for (Action& step : g_ending.steps)
    if (step.OnContext != nullptr && step.Context == context) step = {};
}

void SetStopHook(void (*hook)()) { g_ending.stop_hook = {hook}; }

void SetStopHook(void (*hook)(void*), void* context) {
  g_ending.stop_hook = {nullptr, hook, context};
}

void* StopHookContext() { return g_ending.stop_hook.Context; }

void RunStopHook() {
  const Action hook = g_ending.stop_hook;
  g_ending.stop_hook = {};
  hook();
}

namespace {

void TakeExitSteps() {
  RunStopHook();
  for (const Action& step : g_ending.steps) step();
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
