// What the console works out before it writes or reads: the meter's debug
// line for a count and the upper-casing of a key, which the console tests
// check without a console or a keyboard.
#pragma once

#include <cstdint>
#include <string>

#include "report/console.h"

namespace neb {

/// The debug line ProgressStart writes for `units`.
std::string ProgressInfo(int32_t units);

/// The upper-casing of one key byte (a-z and eight code page 437 letters).
uint8_t UpperKey(uint8_t key);

}  // namespace neb
