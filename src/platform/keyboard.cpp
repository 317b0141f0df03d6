#include "platform/keyboard.h"

#include <unistd.h>

namespace neb::platform {
namespace {
int g_fd = 0;
}
void KeyboardInit() {}
bool KeyPressed() { return false; }
uint8_t ReadKey() {
  unsigned char c = 0;
  return read(g_fd, &c, 1) == 1 ? c : 0;
}
void KeyboardRestore() {}
void KeyboardSetFd(int fd) { g_fd = fd; }
}  // namespace neb::platform
