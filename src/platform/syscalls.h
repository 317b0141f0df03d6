// The seam between NEB and the host: every system call whose failure a run
// must survive goes through this table, so tests can inject faults (short
// writes, read errors, failing renames) without touching a real disk. The
// retry after an interruption and the write of a whole block live here too,
// written once.
//
// Outside the table, called directly, stay the calls whose failure a test
// cannot usefully fake or that must stay async-signal-safe: isatty, the
// terminal modes (tcgetattr, tcsetattr), signal handling (sigaction, signal,
// raise), the locale queries, sysconf, getrlimit, realpath, getcwd,
// gethostname, getpid, the probe kill(pid, 0) of whether a process runs, time
// and the steady clock; the /proc and cgroup files read for the memory
// figures, where a failure only means "no limit known"; and the directory
// scans (opendir, fdopendir, readdir, closedir), which look for names
// and treat a failure as finding none.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace neb::platform {

struct Syscalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*close)(int fd);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  // Renames without ever replacing an existing target (fails with EEXIST).
  int (*rename_noreplace)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*poll)(pollfd* fds, nfds_t count, int timeout_ms);
  void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void* addr, size_t length);
  int (*flock)(int fd, int operation);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  int (*mkdir)(const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  // Relative to an open directory, so that removing a tree never follows a
  // link planted in it.
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  int (*unlinkat)(int dirfd, const char* path, int flags);
  int (*syncfs)(int fd);
  int (*sync_file_range)(int fd, off_t offset, off_t count, unsigned flags);
  int (*futimens)(int fd, const struct timespec times[2]);
  int (*faccessat)(int dirfd, const char* path, int mode, int flags);
  // The console's own write and the keyboard's read, apart from the file
  // entries, so that a fault faked for the files leaves the messages about
  // it and the keys intact, and a fault faked here strikes the console alone.
  ssize_t (*console_write)(int fd, const void* buf, size_t count);
  ssize_t (*key_read)(int fd, void* buf, size_t count);
  // A second descriptor of an open file, closed on exec.
  int (*dup)(int fd);
  // Several pieces of memory written as one stretch of the file.
  ssize_t (*writev)(int fd, const iovec* pieces, int count);
};

/// The live table. Tests may overwrite single entries and must call
/// ResetSyscalls() afterwards.
Syscalls& Sys();

/// Restores every entry to the real system call.
void ResetSyscalls();

/// Makes `call` (a system call that reports failure with a negative result
/// and errno) again for as long as it fails with EINTR; returns the last
/// result, with errno as that call left it.
template <typename Call>
auto RetryOnInterrupt(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

/// What WriteFully writes to. A file goes through the `write` entry and
/// fails with EAGAIN when a non-blocking descriptor has no room; the console
/// goes through `console_write` and waits for room, since it may share its
/// descriptor with a process that made it non-blocking.
enum class WriteTo { kFile, kConsole };

/// Writes all `count` bytes of `buf` to `fd` through the table, in pieces of
/// at most 1 GiB, again after an interruption. Returns the bytes written;
/// `*err` is 0 when all went out, else the errno (ENOSPC for a write that
/// took nothing).
size_t WriteFully(int fd, const void* buf, size_t count, int* err,
                  WriteTo to = WriteTo::kFile);

/// As WriteFully for the `count` pieces one after the other, in as few
/// calls as the system takes. While a test fakes the `write` entry, each
/// piece goes through it as a write of its own, so the fake still meets
/// every byte written.
size_t WriteGatherFully(int fd, const iovec* pieces, int count, int* err);

}  // namespace neb::platform
