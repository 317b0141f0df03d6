#include "platform/memory.h"

namespace neb::platform {
MemoryFigures FreeMemory() { return MemoryFigures{1 << 20, 1 << 20}; }
}  // namespace neb::platform
