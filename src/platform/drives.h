// Drive letters and DOS-form paths over the host file system: c: is the
// host root, NEB_DRIVES mounts more. Paths are expanded to "x:\dir\name" and
// resolved to host paths with letter case ignored, component by component.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace neb::platform {

/// Longest DOS path the system handles; longer ones end the run.
inline constexpr size_t kMaxPath = 255;

/// Reads NEB_DRIVES and the working directory. Returns false and sets
/// *error to a one-line message when a mounted directory does not exist or
/// the variable is malformed.
bool DrivesInit(std::string* error);

/// True when drive letter `letter` (either case) is mounted.
bool DriveMounted(char letter);

/// Expands a path as typed (host or DOS form, `/` or `\`) to a full DOS
/// path "x:\dir\name" in the typed letter case. Remembers the host spelling
/// of every component it resolves. Returns nullopt when the result would be
/// longer than kMaxPath characters.
std::optional<std::string> ExpandPath(std::string_view typed);

/// Resolves a full DOS path to the host path it names, matching each
/// component without regard to letter case (an exact match or a remembered
/// spelling wins, else the first case-insensitive match in byte order; a
/// component with no match keeps its given spelling). Returns nullopt when
/// the drive is not mounted or the path is not a full DOS path.
std::optional<std::string> HostPath(std::string_view dos_path);

/// Remembers that `dos_path` (any case) is spelled `host_path` on the host,
/// so a later file created or renamed under that name keeps the spelling.
void RememberSpelling(std::string_view dos_path, std::string_view host_path);

/// Drive letter (lower case) of a full DOS path, or 0.
char DriveOf(std::string_view dos_path);

/// Forgets the drive table and every remembered spelling (tests).
void DrivesReset();

}  // namespace neb::platform
