// The seam between NEB and the host: every system call the platform layer
// makes goes through this table, so tests can inject faults (short writes,
// read errors, failing renames) without touching a real disk.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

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
  int (*syncfs)(int fd);
  int (*sync_file_range)(int fd, off_t offset, off_t count, unsigned flags);
};

/// The live table. Tests may overwrite single entries and must call
/// ResetSyscalls() afterwards.
Syscalls& Sys();

/// Restores every entry to the real system call.
void ResetSyscalls();

}  // namespace neb::platform
