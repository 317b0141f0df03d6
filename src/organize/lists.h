// Lists mode: the subject listing (.txt), every kept message grouped under
// its subject, and the summary (.sub), one line per subject with its count.
#pragma once

#include <cstddef>
#include <string>

#include "files/filespec.h"
#include "record/header_record.h"
#include "store/index.h"

namespace neb {

/// The listing line of rec: the tests' view of the line WriteLists builds.
std::string ListingLine(const HeaderRecord& rec);

/// How WriteLists shares out its work. The files it writes, and where a
/// failure shows, never depend on it.
struct ListsWork {
  size_t range_entries = 2048;  // index entries formatted as one piece
  unsigned helpers = 0;         // formatting threads beside the caller's
  bool writer_threads = true;   // each file written on a thread of its own
};

/// The share-out WriteLists uses on this machine.
ListsWork DefaultListsWork(const platform::Pool& pool);

/// Writes both files beside the output, named after the input; rec is the
/// table's record buffer, `duplicates` the entries blanked in the index.
void WriteLists(MessageIndex& index, const HeaderRecord& rec, int32_t duplicates,
                const FileSpec& input, const FileSpec& output);

/// WriteLists with the work shared out as `work` says (the tests' seam).
void WriteListsWith(MessageIndex& index, const HeaderRecord& rec, int32_t duplicates,
                    const FileSpec& input, const FileSpec& output, const ListsWork& work);

}  // namespace neb
