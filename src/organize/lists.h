// Lists mode: the subject listing (.txt), every kept message grouped under
// its subject, and the summary (.sub), one line per subject with its count.
#pragma once

#include <cstddef>

#include "files/filespec.h"
#include "report/console.h"
#include "store/index.h"

namespace neb {

/// How WriteLists shares out its work. The files it writes, and where a
/// failure shows, never depend on it.
struct ListsWork {
  size_t range_entries = 2048;  // index entries formatted as one piece
  unsigned helpers = 0;         // formatting threads beside the caller's
  bool writer_threads = true;   // each file written on a thread of its own
};

/// The share-out WriteLists uses on this machine.
ListsWork DefaultListsWork(const platform::Pool& pool);

/// Writes both files beside the output, named after the input;
/// `duplicates` are the entries blanked in the index.
void WriteLists(Console& console, MessageIndex& index, int32_t duplicates, const FileSpec& input,
                const FileSpec& output);

/// WriteLists with the work shared out as `work` says (the tests' seam).
void WriteListsWith(Console& console, MessageIndex& index, int32_t duplicates,
                    const FileSpec& input, const FileSpec& output, const ListsWork& work);

}  // namespace neb
