#include "platform/clock.h"

namespace neb::platform {
DateTime Now() { return DateTime{1980, 1, 1, 0, 0, 0}; }
}  // namespace neb::platform
