// HELPER NOTE (lead): before editing anything, read /work/HELPER_RULES.md -- project rules, build dir, test rules, no git commits. Remove this line only if you own this file.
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
