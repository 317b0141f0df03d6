// Numbered output names and the replacement of the input file: moving the
// new file into the input's directory and swapping the two names.
#pragma once

#include "files/filespec.h"
#include "platform/files.h"
#include "platform/pinned.h"
#include "report/console.h"

namespace neb {

/// The temporary name of the swap; it lies in the input file's directory.
inline constexpr const char* kSwapName = "&&NEB&&.TMP";

/// Gives spec the first free extension .001 to .999; ends the run when none.
/// (The caller creates the file exclusively.)
void NumberExtension(FileSpec& spec);
/// Brings the finished output file `out` into the input file's directory
/// under its numbered name, by rename on one drive or copy across drives.
/// With `held`, an open descriptor of the output file, the file moved is
/// that one whatever its name names meanwhile: a rename checks the name
/// first, and a copy reads the held file; afterwards `held` is the file
/// beside the input. The file brought over takes the group of the input
/// `files` holds.
void MoveToInputDir(Console& console, FileSpec& out, const FileSpec& in,
                    const platform::HeldFiles& files, platform::File* held = nullptr);
/// Ends the run with ";" + name + " changed during the run" unless spec's
/// name still names the held output file.
void RefuseChangedOutput(const FileSpec& spec, const platform::File& held);
/// The file of a takes b's name and the file of b takes a's name; the
/// records are exchanged and refreshed.
/// The directory is flushed after the last rename.
void SwapFileNames(Console& console, FileSpec& a, FileSpec& b);
/// Ends the run with ";" + name + " changed during the run" unless spec's
/// name still names the input `files` holds, unchanged since it was noted.
void RefuseChangedInput(const platform::HeldFiles& files, const FileSpec& spec);
/// Deletes the old input in replace mode and flushes its directory; a file
/// that cannot be deleted ends the run. An old file that changed just
/// before its delete is written back under its name from the held file,
/// and the run ends with ";" + name + " changed during the run".
void DeleteOldInput(platform::HeldFiles& files, FileSpec& spec);

}  // namespace neb
