// The live table of real system calls behind the platform layer.
#include "platform/syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace neb::platform {

namespace {

int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t RealRead(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t RealWrite(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
off_t RealLseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int RealClose(int fd) { return ::close(fd); }
int RealFsync(int fd) { return ::fsync(fd); }
int RealFtruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int RealFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int RealStat(const char* path, struct stat* st) { return ::stat(path, st); }
int RealLstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int RealUnlink(const char* path) { return ::unlink(path); }
int RealPoll(pollfd* fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }
void* RealMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, length, prot, flags, fd, offset);
}
int RealMunmap(void* addr, size_t length) { return ::munmap(addr, length); }
int RealFlock(int fd, int operation) { return ::flock(fd, operation); }
int RealFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int RealFchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
ssize_t RealPread(int fd, void* buf, size_t count, off_t offset) {
  return ::pread(fd, buf, count, offset);
}
int RealMkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int RealRmdir(const char* path) { return ::rmdir(path); }
int RealOpenat(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}
int RealUnlinkat(int dirfd, const char* path, int flags) { return ::unlinkat(dirfd, path, flags); }
int RealSyncfs(int fd) { return ::syncfs(fd); }
int RealSyncFileRange(int fd, off_t offset, off_t count, unsigned flags) {
  return ::sync_file_range(fd, offset, count, flags);
}
int RealFutimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }
int RealFaccessat(int dirfd, const char* path, int mode, int flags) {
  return ::faccessat(dirfd, path, mode, flags);
}
int RealDup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
ssize_t RealWritev(int fd, const iovec* pieces, int count) { return ::writev(fd, pieces, count); }

// renameat2 with RENAME_NOREPLACE; where the file system does not offer it
// (EINVAL, ENOSYS), a hard link to the new name followed by removal of the
// old one, which can never replace an existing target either.
int RealRenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from, to) != 0) return -1;
  if (::unlink(from) != 0) {
    const int saved = errno;
    ::unlink(to);
    errno = saved;
    return -1;
  }
  return 0;
}

constexpr Syscalls kReal = {
    .open = RealOpen,
    .read = RealRead,
    .write = RealWrite,
    .lseek = RealLseek,
    .close = RealClose,
    .fsync = RealFsync,
    .ftruncate = RealFtruncate,
    .fstat = RealFstat,
    .stat = RealStat,
    .lstat = RealLstat,
    .rename_noreplace = RealRenameNoReplace,
    .unlink = RealUnlink,
    .poll = RealPoll,
    .mmap = RealMmap,
    .munmap = RealMunmap,
    .flock = RealFlock,
    .fchmod = RealFchmod,
    .fchown = RealFchown,
    .pread = RealPread,
    .mkdir = RealMkdir,
    .rmdir = RealRmdir,
    .openat = RealOpenat,
    .unlinkat = RealUnlinkat,
    .syncfs = RealSyncfs,
    .sync_file_range = RealSyncFileRange,
    .futimens = RealFutimens,
    .faccessat = RealFaccessat,
    .console_write = RealWrite,
    .key_read = RealRead,
    .dup = RealDup,
    .writev = RealWritev,
};

Syscalls table = kReal;

}  // namespace

Syscalls& Sys() { return table; }

void ResetSyscalls() { table = kReal; }

namespace {

constexpr size_t kLargestWrite = size_t{1} << 30;

// Waits until `fd` takes bytes again; false when even the wait fails.
bool WaitForRoom(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return table.poll(&p, 1, -1) >= 0 || errno == EINTR;
}

}  // namespace

size_t WriteFully(int fd, const void* buf, size_t count, int* err, WriteTo to) {
  const auto write = to == WriteTo::kConsole ? table.console_write : table.write;
  const char* p = static_cast<const char*>(buf);
  size_t total = 0;
  *err = 0;
  while (total < count) {
    const ssize_t n = write(fd, p + total, std::min(count - total, kLargestWrite));
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && to == WriteTo::kConsole &&
        WaitForRoom(fd))
      continue;
    *err = n < 0 ? errno : ENOSPC;
    break;
  }
  return total;
}

namespace {

// At most this many pieces go to one call (the system takes up to 1024).
constexpr int kMostPieces = 256;

// The pieces one by one through the write entry; stops at the first that
// does not go out whole.
size_t WritePiecesSingly(int fd, const iovec* pieces, int count, int* err) {
  size_t total = 0;
  *err = 0;
  for (int k = 0; k < count && *err == 0; ++k)
    total += WriteFully(fd, pieces[k].iov_base, pieces[k].iov_len, err);
  return total;
}

}  // namespace

size_t WriteGatherFully(int fd, const iovec* pieces, int count, int* err) {
  if (table.write != kReal.write) return WritePiecesSingly(fd, pieces, count, err);
  *err = 0;
  size_t total = 0;
  iovec rest[kMostPieces];
  int at = 0;        // the first piece not yet all written
  size_t into = 0;   // bytes of it written already
  for (;;) {
    while (at < count && pieces[at].iov_len == into) {
      ++at;
      into = 0;
    }
    if (at >= count) break;
    const int n = std::min(count - at, kMostPieces);
    for (int k = 0; k < n; ++k) rest[k] = pieces[at + k];
    rest[0].iov_base = static_cast<char*>(rest[0].iov_base) + into;
    rest[0].iov_len -= into;
    const ssize_t done = table.writev(fd, rest, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      *err = done < 0 ? errno : ENOSPC;
      break;
    }
    total += static_cast<size_t>(done);
    // Steps over the pieces the call took whole, and into the one it cut.
    for (auto left = static_cast<size_t>(done); left > 0 && at < count;) {
      const size_t in_piece = pieces[at].iov_len - into;
      if (left < in_piece) {
        into += left;
        break;
      }
      left -= in_piece;
      into = 0;
      ++at;
    }
  }
  return total;
}

}  // namespace neb::platform
