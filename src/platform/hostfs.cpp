// Host-path file operations over the Syscalls seam, so tests can make a
// disk fill up or a rename fail.
#include "platform/hostfs.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/syscalls.h"

namespace neb::platform {

namespace {

// Upper bound for one pread in HostReadAt; a 2.5 GiB request goes out as 1, 1 and 0.5 GiB when
// each call is filled.
constexpr size_t kLargestTransfer = size_t{1} << 30;

int Retried(int result) { return result < 0 ? errno : 0; }

int OpenRetry(const std::string& path, int flags, mode_t mode) {
  return RetryOnInterrupt([&] { return Sys().open(path.c_str(), flags | O_CLOEXEC, mode); });
}

// Overwrites f.fd without closing what it held, so pass a HostFile with no open descriptor.
int OpenInto(HostFile& f, const std::string& path, int flags, mode_t mode) {
  f.fd = OpenRetry(path, flags, mode);
  return f.fd < 0 ? errno : 0;
}

}  // namespace

int HostOpenRead(HostFile& f, const std::string& path) { return OpenInto(f, path, O_RDONLY, 0); }

int HostCreateNew(HostFile& f, const std::string& path, unsigned mode) {
  // O_EXCL makes an existing name fail with EEXIST, so old contents are never truncated or reused.
  return OpenInto(f, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
}

// Loops over short reads until count bytes or end of file. End of file is not an error: asking for
// 100 bytes at offset 50 of a 120-byte file returns 0 with *done at 70, so callers must compare
// *done with count.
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

// Only starts writeback and drops the result; durability still needs HostSync.
void HostStartWriteback(HostFile& f, int64_t offset, int64_t count) {
  Sys().sync_file_range(f.fd, static_cast<off_t>(offset), static_cast<off_t>(count),
                        SYNC_FILE_RANGE_WRITE);
}

int HostSyncFileSystem(HostFile& f) { return Retried(Sys().syncfs(f.fd)); }

int HostClose(HostFile& f) {
  if (f.fd < 0) return 0;
  const int fd = f.fd;
  // Cleared before the close, so a second HostClose returns 0 instead of closing a number the
  // kernel may have reused.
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

int HostRenameNew(const std::string& from, const std::string& to) {
  return Retried(RetryOnInterrupt([&] { return Sys().rename_noreplace(from.c_str(), to.c_str()); }));
}

int HostSyncDir(const std::string& path) {
  HostFile dir;
  if (OpenInto(dir, path, O_RDONLY | O_DIRECTORY, 0) != 0) return errno;
  // Kept in err because HostClose may change errno.
  int err = HostSync(dir);
  HostClose(dir);
  // Some filesystems cannot fsync a directory; these codes count as success.
  if (err == EINVAL || err == ENOTSUP || err == EROFS) err = 0;
  return err;
}

// Uses lstat, so a dangling symlink exists; any failure, even a permission error, reads as false.
bool HostExists(const std::string& path) {
  struct stat st;
  return Sys().lstat(path.c_str(), &st) == 0;
}

unsigned HostPermissions(const std::string& path) {
  struct stat st;
  if (Sys().stat(path.c_str(), &st) != 0) return 0644;
  // Drops execute and special bits: 0755 becomes 0644.
  return static_cast<unsigned>(st.st_mode) & 0666;
}

std::string HostErrorText(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so its result is used.
  return std::string(strerror_r(err, buf, sizeof buf));
}

void ErrorWrite(std::string_view bytes) {
  int ignored = 0;  // nothing is left to tell a failure to
  WriteFully(2, bytes.data(), bytes.size(), &ignored);
}

bool ErrorIsTerminal() { return ::isatty(2) == 1; }

long ProcessId() { return static_cast<long>(::getpid()); }

std::string HostName() {
  char buf[256] = {};
  // Holding back one zeroed byte keeps a truncated name terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

int64_t EpochSeconds() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace neb::platform
