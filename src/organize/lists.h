// Lists mode: the subject listing (.txt), every kept message grouped under
// its subject, and the summary (.sub), one line per subject with its count.
#pragma once

#include <string>

#include "files/filespec.h"
#include "input/header_record.h"
#include "store/index.h"

namespace neb {

/// The listing line of rec: the tests' view of the line WriteLists builds.
std::string ListingLine(const HeaderRecord& rec);

/// Writes both files beside the output, named after the input; rec is the
/// table's record buffer, `duplicates` the entries blanked in the index.
void WriteLists(MessageIndex& index, const HeaderRecord& rec, int32_t duplicates,
                const FileSpec& input, const FileSpec& output);

}  // namespace neb
