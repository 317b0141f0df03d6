// The pieces of the signature message that its tests check alone: the
// author's user ID on its From line and the date as the system writes it.
#pragma once

#include <string>
#include <string_view>

#include "organize/signature.h"

namespace neb {

/// The author's CompuServe user ID on the signature's From line.
inline constexpr std::string_view SignatureUserId = "76711,1060";

/// MM/DD/YY to DD-Mon-YY.
std::string CisDate(std::string_view date);

}  // namespace neb
