// Host-path file operations for companion programs that speak plain POSIX
// names rather than drive letters: read-only input, exclusive creates,
// directories, flushes and renames that never replace. Each returns 0 or an
// errno value, which HostErrorText turns into a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace neb::platform {

/// An open host file; closed when fd is -1.
struct HostFile {
  int fd = -1;
};

/// Opens an existing file read-only.
int HostOpenRead(HostFile& f, const std::string& path);
/// Creates a new file with permission bits `mode` (the umask applies);
/// fails with EEXIST when any entry of that name exists, a link included.
int HostCreateNew(HostFile& f, const std::string& path, unsigned mode);
/// Reads up to `count` bytes at `offset`; *done gets the count read, which
/// is short only at the end of the file.
int HostReadAt(HostFile& f, void* buf, size_t count, int64_t offset, size_t* done);
/// Writes all `count` bytes; a write that makes no progress is ENOSPC.
int HostWriteAll(HostFile& f, const void* buf, size_t count);
/// Flushes the file's data to stable storage.
int HostSync(HostFile& f);
/// Starts writing bytes [offset, offset + count) to the disk without
/// waiting, so that a later HostSync has less left to wait for. A file
/// system that cannot do this is no failure.
void HostStartWriteback(HostFile& f, int64_t offset, int64_t count);
/// Flushes every file of the file system holding `f` at once: cheaper than
/// one flush per file when a program writes many small files.
int HostSyncFileSystem(HostFile& f);
/// Closes the file (a no-op when it is closed).
int HostClose(HostFile& f);

/// Makes a new directory.
int HostMakeDir(const std::string& path, unsigned mode);
/// Removes an empty directory.
int HostRemoveDir(const std::string& path);
/// Removes a name (never the target of a link).
int HostUnlink(const std::string& path);
/// Renames a file or directory; EEXIST when the target exists.
int HostRenameNew(const std::string& from, const std::string& to);
/// Flushes directory `path` so that names made in it are durable. A file
/// system that cannot flush directories is no failure.
int HostSyncDir(const std::string& path);
/// True when an entry of that exact name exists (a dangling link too).
bool HostExists(const std::string& path);
/// The read and write permission bits of the file `path` names (links
/// followed), or 0644 when it cannot be looked up.
unsigned HostPermissions(const std::string& path);
/// The system's message for errno value `err`.
std::string HostErrorText(int err);

/// Writes bytes to standard error at once; a failed write changes nothing.
void ErrorWrite(std::string_view bytes);
/// True when standard error is a terminal.
bool ErrorIsTerminal();
/// The process id.
long ProcessId();
/// The host's name, or "localhost" when it has none.
std::string HostName();
/// Seconds since 1970 (UTC), from the system clock.
int64_t EpochSeconds();

}  // namespace neb::platform
