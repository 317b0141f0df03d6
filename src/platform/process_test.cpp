#include "platform/process.h"

#include <unistd.h>

#include "gtest/gtest.h"

namespace neb::platform {
namespace {

// The steps run in their fixed order whatever order they were handed in,
// and an empty step is left out.
TEST(ProcessTest, ExitTakesTheStepsInOrder) {
  EXPECT_EXIT(
      {
        SetExitStep(ExitStep::kRestoreKeyboard, [] { (void)!write(2, "restore", 7); });
        SetExitStep(ExitStep::kFlushConsole, [] { (void)!write(2, "flush,", 6); });
        ExitProcess(4);
      },
      ::testing::ExitedWithCode(4), "^flush,restore$");
  EXPECT_EXIT(
      {
        SetExitStep(ExitStep::kFlushConsole, nullptr);
        SetExitStep(ExitStep::kRestoreKeyboard, [] { (void)!write(2, "restore", 7); });
        ExitProcess(5);
      },
      ::testing::ExitedWithCode(5), "^restore$");
}

// The stop hook comes before every step, once: a hook that ends the process
// itself finds itself cleared.
TEST(ProcessTest, ExitRunsTheStopHookFirstAndOnce) {
  EXPECT_EXIT(
      {
        SetExitStep(ExitStep::kRestoreKeyboard, nullptr);
        SetExitStep(ExitStep::kFlushConsole, [] { (void)!write(2, "flush,", 6); });
        SetStopHook([] {
          (void)!write(2, "hook,", 5);
          ExitProcess(6);
        });
        ExitProcess(4);
      },
      ::testing::ExitedWithCode(6), "^hook,flush,$");
}

}  // namespace
}  // namespace neb::platform
