// The end-of-file repair: a trailing Ctrl-Z byte of the input file is
// overwritten in place with a blank before anything reads the file.
#pragma once

#include "files/filespec.h"

namespace neb {

/// Blanks the file's last byte when it is 26, and says so; refreshes spec.
void RemoveEofMarker(FileSpec& spec);

}  // namespace neb
