// What a FileSpec's look-up found beyond existence and size, for the
// filespec tests: whether the name is a directory.
#pragma once

#include "files/filespec.h"

namespace neb {

/// True when the look-up found a directory.
bool IsDirectory(const FileSpec& spec);

}  // namespace neb
