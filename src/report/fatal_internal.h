// How a fatal message's line gets its error number and text, which the
// fatal tests check without ending a process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report/fatal.h"

namespace neb {

/// One line with its first "#" and first "$" filled in with the number and
/// name of `last_error`, cut to 255.
std::string ExpandErrorCodes(std::string_view line, int16_t last_error);

}  // namespace neb
