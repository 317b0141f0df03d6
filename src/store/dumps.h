// The debug listings of message headers: the .dbg header list in record
// order and the .dup duplicates list in index order, one fixed-column line
// per record.
#pragma once

#include <functional>
#include <string>

#include "files/filespec.h"
#include "record/header_record.h"
#include "store/index.h"
#include "store/table.h"

namespace neb {

/// The list line of rec as record number recno (0-based).
std::string HeaderListLine(int32_t recno, const HeaderRecord& rec);

/// The list line of a record, given its number and the record.
using RecordLine = std::function<std::string(int32_t recno, const HeaderRecord& rec)>;

/// Writes the header list of all records, a line() each, to the table
/// file's name with ext.
void TableWriteList(HeaderTable& t, const RecordLine& line,
                    const std::string& heading1, const std::string& heading2,
                    const std::string& ext);

/// Writes the .dup list of the index into the work location.
void WriteDuplicateList(MessageIndex& x, const FileSpec& input, FileSpec work);

}  // namespace neb
