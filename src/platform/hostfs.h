// Host-path file operations for companion programs that speak plain POSIX
// names rather than drive letters: read-only input, exclusive creates,
// directories, flushes and renames that never replace. Each returns 0 or an
// errno value, which HostErrorText turns into a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
/// Opens an existing file for writing, where it stands, never through a
/// link at its name.
int HostOpenWrite(HostFile& f, const std::string& path);
/// Opens an existing file or directory read-only, never through a link at
/// its name and without waiting for a FIFO's writer.
int HostOpenNoFollow(HostFile& f, const std::string& path);
/// Creates a file without a name in the directory of `path`, read and
/// written by its owner only: it is gone once closed, however the process
/// ends. Where the file system has no such files, it is made as `path` and
/// that name removed at once.
int HostCreateUnnamedBeside(HostFile& f, const std::string& path);
/// Reads up to `count` bytes from where the file stands, a pipe too; *done
/// is 0 only at the end.
int HostRead(HostFile& f, void* buf, size_t count, size_t* done);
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
/// Locks the open file or directory exclusively without waiting, for as
/// long as it stays open: 0, or EWOULDBLOCK when another open file holds it.
int HostLockExclusive(HostFile& f);
/// Closes the file (a no-op when it is closed).
int HostClose(HostFile& f);

/// Makes a new directory.
int HostMakeDir(const std::string& path, unsigned mode);
/// Removes an empty directory.
int HostRemoveDir(const std::string& path);
/// Removes a name (never the target of a link).
int HostUnlink(const std::string& path);
/// Removes a file, or a directory with everything in it, never following a
/// link: a link met on the way is removed as a name, its target is kept.
int HostRemoveTree(const std::string& path);
/// The names in directory `dir`, sorted, "." and ".." left out; none when
/// it cannot be read.
std::vector<std::string> HostListDir(const std::string& dir);
/// Renames a file or directory; EEXIST when the target exists.
int HostRenameNew(const std::string& from, const std::string& to);
/// Flushes directory `path` so that names made in it are durable. A file
/// system that cannot flush directories is no failure.
int HostSyncDir(const std::string& path);
/// True when an entry of that exact name exists (a dangling link too).
bool HostExists(const std::string& path);
/// What a name is, links followed.
enum class HostKind { kMissing, kRegular, kDirectory, kPipe, kOther };
HostKind HostKindOf(const std::string& path);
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
/// True when process `pid` runs, another user's too.
bool ProcessRuns(long pid);
/// The host's name, or "localhost" when it has none.
std::string HostName();
/// Seconds since 1970 (UTC), from the system clock.
int64_t EpochSeconds();

}  // namespace neb::platform
