// One line of the subject listing as text, the view the lists tests check
// a record's line by; WriteLists writes the same bytes in place.
#pragma once

#include <string>

#include "record/header_record.h"
#include "organize/lists.h"

namespace neb {

/// The listing line of rec: the tests' view of the line WriteLists builds.
std::string ListingLine(const HeaderRecord& rec);

}  // namespace neb
