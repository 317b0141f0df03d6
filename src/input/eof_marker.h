// The end-of-file repair: a trailing Ctrl-Z byte of the input file is
// overwritten in place with a blank before anything reads the file.
#pragma once

#include "files/filespec.h"
#include "platform/pinned.h"
#include "report/console.h"

namespace neb {

/// Opens and locks the input as the one file every read goes through;
/// ends the run when it cannot be opened or another run holds it.
void PinInputFile(platform::HeldFiles& held, const FileSpec& spec);

/// Blanks the pinned input's last byte when it is 26, and says so;
/// refreshes spec. PinInputFile comes first.
void RemoveEofMarker(Console& console, platform::HeldFiles& held, FileSpec& spec);

}  // namespace neb
