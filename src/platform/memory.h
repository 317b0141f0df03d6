// The two free-memory figures of the debug memory line.
#pragma once

#include <cstdint>

namespace neb::platform {

struct MemoryFigures {
  int64_t available;  // memory the process can still use
  int64_t largest;    // largest single block it could allocate
};

/// Measures both figures.
MemoryFigures FreeMemory();

}  // namespace neb::platform
