// A line of the subject listing and of the summary as text, the views the
// lists tests check a record's lines by; WriteLists writes the same bytes
// in place.
#pragma once

#include <cstdint>
#include <string>

#include "record/header_record.h"
#include "organize/lists.h"

namespace neb {

/// The listing line of rec: the tests' view of the line WriteLists builds.
std::string ListingLine(const HeaderRecord& rec);
/// The summary line of a group whose first record is rec and which holds
/// `count` records.
std::string SummaryLine(const HeaderRecord& rec, int32_t count);

}  // namespace neb
