// How a fatal message's line gets its error number and text, which the
// fatal tests check without ending a process.
#pragma once

#include <string>
#include <string_view>

#include "report/fatal.h"

namespace neb {

/// One line with its first "#" and first "$" filled in, cut to 255.
std::string ExpandErrorCodes(std::string_view line);

}  // namespace neb
