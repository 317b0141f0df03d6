// Ending the process on the fatal paths (fatal error, run-time stop, break).
#include "platform/process.h"

#include <unistd.h>

#include "platform/keyboard.h"
#include "platform/screen.h"

namespace neb::platform {

void ExitProcess(int code) {
  ScreenFlush();
  KeyboardRestore();
  // _exit: no static destructors, exit handlers or leak checks on these
  // paths; the normal end of a run returns from main instead.
  _exit(code);
}

}  // namespace neb::platform
