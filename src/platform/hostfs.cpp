// Host-path file operations over the Syscalls seam, so tests can make a
// disk fill up or a rename fail.
#include "platform/hostfs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/syscalls.h"

namespace neb::platform {

namespace {

// Cap on the bytes asked for in one read or pread. HostReadAt loops past it, so a 3 GiB request
// takes at least three calls; HostRead makes one call and leaves the rest to its caller.
constexpr size_t kLargestTransfer = size_t{1} << 30;
constexpr int kDeepestTree = 16;  // a leftover result is two levels deep

// Turns the result of a finished call into 0 or errno; any retrying happens in the argument. The
// call has to be the argument itself, so that nothing runs in between and changes errno.
int Retried(int result) { return result < 0 ? errno : 0; }

int OpenRetry(const std::string& path, int flags, mode_t mode) {
  return RetryOnInterrupt([&] { return Sys().open(path.c_str(), flags | O_CLOEXEC, mode); });
}

// Overwrites f.fd without closing it, so `f` must be closed on entry or its descriptor leaks.
// After a failed open f.fd is negative, which HostClose takes as closed.
int OpenInto(HostFile& f, const std::string& path, int flags, mode_t mode) {
  f.fd = OpenRetry(path, flags, mode);
  return f.fd < 0 ? errno : 0;
}

// The names in the directory open as `dir_fd`; the descriptor stays open.
std::vector<std::string> NamesIn(int dir_fd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor it was given, so the scan runs on a duplicate. The
  // duplicate shares its read position with `dir_fd`: a second scan of the same descriptor would
  // start where this one stopped.
  const int scan_fd = Sys().dup(dir_fd);
  if (scan_fd < 0) return names;
  DIR* dp = ::fdopendir(scan_fd);
  if (!dp) {
    Sys().close(scan_fd);
    return names;
  }
  while (const dirent* e = ::readdir(dp)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dp);
  return names;
}

// Empties the directory open as `dir_fd`, each entry by its name in it, so
// a link swapped in anywhere is removed rather than followed.
int EmptyDir(int dir_fd, int depth) {
  // All names are collected before the first removal, so the scan never runs over a directory that
  // is changing. The first error ends the work and leaves the remaining entries in place.
  for (const std::string& name : NamesIn(dir_fd)) {
    if (Sys().unlinkat(dir_fd, name.c_str(), 0) == 0) continue;
    // Linux answers EISDIR when asked to unlink a directory, POSIX names EPERM. EPERM can also
    // concern a plain file; O_DIRECTORY then makes the open below fail.
    if (errno != EISDIR && errno != EPERM) return errno;
    // The top directory has depth 0, so 16 nested levels below it are emptied and a directory
    // inside the 16th is refused. This also bounds the descriptors held, as each level keeps one
    // open while it recurses.
    if (depth >= kDeepestTree) return ENOTEMPTY;
    const int sub = RetryOnInterrupt([&] {
      return Sys().openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    });
    if (sub < 0) return errno;
    const int err = EmptyDir(sub, depth + 1);
    Sys().close(sub);
    if (err != 0) return err;
    if (Sys().unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return errno;
  }
  return 0;
}

}  // namespace

int HostOpenWrite(HostFile& f, const std::string& path) {
  return OpenInto(f, path, O_WRONLY | O_NOFOLLOW, 0);
}

int HostOpenNoFollow(HostFile& f, const std::string& path) {
  return OpenInto(f, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
}

int HostCreateUnnamedBeside(HostFile& f, const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "a/b" gives "a", "/b" gives "/" because at least one character is kept, and a bare "b" gives
  // ".".
  const std::string dir =
      slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
  const int err = OpenInto(f, dir, O_RDWR | O_TMPFILE, 0600);
  // EOPNOTSUPP comes from a file system without unnamed files, EISDIR from a kernel that does not
  // know O_TMPFILE and sees a directory opened for writing. Success and other errors return here.
  if (err != EOPNOTSUPP && err != EISDIR) return err;
  // O_EXCL makes an existing `path` fail with EEXIST, so the unlink below is reached only for a
  // name created here.
  if (int made = OpenInto(f, path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)) return made;
  HostUnlink(path);
  return 0;
}

int HostRead(HostFile& f, void* buf, size_t count, size_t* done) {
  const ssize_t n = RetryOnInterrupt(
      [&] { return Sys().read(f.fd, buf, std::min(count, kLargestTransfer)); });
  *done = n > 0 ? static_cast<size_t>(n) : 0;
  return n < 0 ? errno : 0;
}

int HostOpenRead(HostFile& f, const std::string& path) { return OpenInto(f, path, O_RDONLY, 0); }

int HostCreateNew(HostFile& f, const std::string& path, unsigned mode) {
  return OpenInto(f, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
}

// Uses pread, so the file's own position, which HostRead advances, stays put. On an error *done
// still tells how many bytes arrived before it.
int HostReadAt(HostFile& f, void* buf, size_t count, int64_t offset, size_t* done) {
  char* p = static_cast<char*>(buf);
  size_t total = 0;
  while (total < count) {
    const size_t chunk = std::min(count - total, kLargestTransfer);
    const ssize_t n = RetryOnInterrupt(
        [&] { return Sys().pread(f.fd, p + total, chunk, static_cast<off_t>(offset + total)); });
    if (n < 0) {
      *done = total;
      return errno;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  *done = total;
  return 0;
}

int HostWriteAll(HostFile& f, const void* buf, size_t count) {
  int err = 0;
  WriteFully(f.fd, buf, count, &err);
  return err;
}

int HostSync(HostFile& f) {
  return Retried(RetryOnInterrupt([&] { return Sys().fsync(f.fd); }));
}

// Only a head start: it waits for nothing and writes no metadata, so durability still needs
// HostSync.
void HostStartWriteback(HostFile& f, int64_t offset, int64_t count) {
  Sys().sync_file_range(f.fd, static_cast<off_t>(offset), static_cast<off_t>(count),
                        SYNC_FILE_RANGE_WRITE);
}

int HostSyncFileSystem(HostFile& f) { return Retried(Sys().syncfs(f.fd)); }

int HostLockExclusive(HostFile& f) {
  return Retried(RetryOnInterrupt([&] { return Sys().flock(f.fd, LOCK_EX | LOCK_NB); }));
}

int HostClose(HostFile& f) {
  if (f.fd < 0) return 0;
  const int fd = f.fd;
  // Cleared before the close, so a second HostClose does nothing even after an error; the number
  // may by then belong to another open file.
  f.fd = -1;
  // Linux frees the descriptor even when close reports EINTR; never retry.
  if (Sys().close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

int HostMakeDir(const std::string& path, unsigned mode) {
  return Retried(Sys().mkdir(path.c_str(), static_cast<mode_t>(mode)));
}

int HostRemoveDir(const std::string& path) { return Retried(Sys().rmdir(path.c_str())); }

int HostUnlink(const std::string& path) { return Retried(Sys().unlink(path.c_str())); }

int HostRemoveTree(const std::string& path) {
  struct stat st;
  // lstat sees a link itself, so a link to a directory is unlinked as a name. Should a link
  // replace the directory after this look, O_NOFOLLOW makes the open fail.
  if (Sys().lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return HostUnlink(path);
  HostFile dir;
  if (int err = OpenInto(dir, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0)) return err;
  const int err = EmptyDir(dir.fd, 0);
  HostClose(dir);
  return err != 0 ? err : HostRemoveDir(path);
}

std::vector<std::string> HostListDir(const std::string& dir) {
  HostFile d;
  if (OpenInto(d, dir, O_RDONLY | O_DIRECTORY, 0) != 0) return {};
  std::vector<std::string> names = NamesIn(d.fd);
  HostClose(d);
  std::sort(names.begin(), names.end());
  return names;
}

int HostRenameNew(const std::string& from, const std::string& to) {
  return Retried(RetryOnInterrupt([&] { return Sys().rename_noreplace(from.c_str(), to.c_str()); }));
}

int HostSyncDir(const std::string& path) {
  HostFile dir;
  if (OpenInto(dir, path, O_RDONLY | O_DIRECTORY, 0) != 0) return errno;
  int err = HostSync(dir);
  HostClose(dir);
  // Only errors of the flush are forgiven; a directory that cannot be opened was reported above.
  if (err == EINVAL || err == ENOTSUP || err == EROFS) err = 0;
  return err;
}

bool HostExists(const std::string& path) {
  struct stat st;
  return Sys().lstat(path.c_str(), &st) == 0;
}

// Any failed lookup counts as kMissing, a dangling link included, though HostExists returns true
// for that link.
HostKind HostKindOf(const std::string& path) {
  struct stat st;
  if (Sys().stat(path.c_str(), &st) != 0) return HostKind::kMissing;
  if (S_ISREG(st.st_mode)) return HostKind::kRegular;
  if (S_ISDIR(st.st_mode)) return HostKind::kDirectory;
  return S_ISFIFO(st.st_mode) ? HostKind::kPipe : HostKind::kOther;
}

unsigned HostPermissions(const std::string& path) {
  struct stat st;
  if (Sys().stat(path.c_str(), &st) != 0) return 0644;
  // Execute, set-id and sticky bits are dropped: 0755 gives 0644.
  return static_cast<unsigned>(st.st_mode) & 0666;
}

std::string HostErrorText(int err) {
  char buf[256];
  // The GNU strerror_r returns the message and may leave `buf` unused, so the returned pointer is
  // what counts.
  return std::string(strerror_r(err, buf, sizeof buf));
}

void ErrorWrite(std::string_view bytes) {
  int ignored = 0;  // nothing is left to tell a failure to
  WriteFully(2, bytes.data(), bytes.size(), &ignored);
}

bool ErrorIsTerminal() { return ::isatty(2) == 1; }

long ProcessId() { return static_cast<long>(::getpid()); }

bool ProcessRuns(long pid) {
  // To kill, 0 and negative values mean process groups or every process. The cast check stops a
  // too large value from wrapping: with a 32-bit pid_t, 4294967297 would ask about process 1.
  if (pid <= 0 || static_cast<pid_t>(pid) != pid) return false;
  // Signal 0 delivers nothing and only checks; EPERM means the process exists but may not be
  // signalled by this user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string HostName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so a name cut to fit is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

int64_t EpochSeconds() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace neb::platform
