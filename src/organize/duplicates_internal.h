// The message key as text, the view the duplicates tests check it by; the
// index build writes the same bytes straight into its entries.
#pragma once

#include <string>

#include "record/header_record.h"
#include "organize/duplicates.h"

namespace neb {

/// The key of rec: subject (30, upper-cased), YYMMDD, time, body size (4).
std::string MessageKey(const HeaderRecord& rec);

}  // namespace neb
