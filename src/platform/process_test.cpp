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

}  // namespace
}  // namespace neb::platform
