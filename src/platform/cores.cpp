// How many cores the process may run threads on, read once.
#include "platform/cores.h"

#include <algorithm>
#include <thread>

namespace neb::platform {

unsigned CoreCount() {
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return cores;
}

}  // namespace neb::platform
