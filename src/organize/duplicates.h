// Duplicate removal: the message key (subject, date, time, body size), the
// "creating index" phase that sorts by it, and the "deleting duplicates"
// phase that blanks every entry whose key equals the next one's.
#pragma once

#include <cstdint>

#include "files/filespec.h"
#include "organize/message_source.h"
#include "store/index.h"
#include "store/table.h"

namespace neb {

/// The longest message key: a 30-byte subject, the date, the time and the
/// size's digits.
inline constexpr size_t kLongestMessageKey = 49;

/// Creates, builds and sorts the index over the table; `debug` writes the
/// .ind file. Returns where each record's message lies, by record number,
/// for the output.
MessageSpans BuildMessageIndex(Console& console, MessageIndex*& index, HeaderTable& table,
                               bool debug);

/// Blanks duplicates, reports them and sorts again; `debug` writes the .dup
/// list into the `work` location and rewrites the .ind file. Returns the
/// number of entries blanked.
int32_t DeleteDuplicates(Console& console, MessageIndex& index, const FileSpec& input,
                         const FileSpec& work, bool debug);

}  // namespace neb
