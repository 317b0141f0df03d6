// Untyped and text files, directory look-up, rename and delete over the
// host, with DOS error codes and a pending I/O result. Every system call
// goes through the Syscalls seam so tests can inject faults.
#include "platform/files.h"
#include "platform/files_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/drives.h"
#include "platform/cores.h"
#include "platform/error_codes.h"
#include "platform/pool.h"
#include "platform/syscalls.h"

namespace neb::platform {

namespace {

int pending = 0;


constexpr size_t kTextBufferLimit = 1024 * 1024;

enum class Op { kOpen, kRead, kWrite, kRename };

int DefaultCode(Op op) {
  switch (op) {
    case Op::kRead:
      return kReadFault;
    case Op::kWrite:
      return kWriteFault;
    default:
      return kAccessDenied;
  }
}

std::string ParentOf(const std::string& host) {
  const size_t slash = host.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return host.substr(0, slash);
}

std::string BaseOf(const std::string& host) {
  const size_t slash = host.find_last_of('/');
  return slash == std::string::npos ? host : host.substr(slash + 1);
}

// ENOENT: the file is missing (2) when its directory exists, else a
// directory on the way is missing (3).
int MissingCode(const std::string& host) {
  struct stat st;
  if (Sys().stat(ParentOf(host).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kFileNotFound;
  return kPathNotFound;
}

// Maps errno `err` of operation `op` on host path `host` (may be empty) to
// a DOS code.
int MapErrno(int err, Op op, const std::string& host = "") {
  switch (err) {
    case ENOENT:
      return host.empty() ? (op == Op::kOpen || op == Op::kRename ? kFileNotFound : DefaultCode(op))
                          : MissingCode(host);
    case ENOTDIR:
    case ENAMETOOLONG:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpen;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
    case ELOOP:
    case ETXTBSY:
    case EBUSY:
      return kAccessDenied;
    case EBADF:
      return kBadHandle;
    case ENOMEM:
      return kNotEnoughMemory;
    case EXDEV:
      return kNotSameDevice;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kWriteFault;
    case EROFS:
      return kReadOnlyFs;
    case EINVAL:
      return op == Op::kRead ? kReadFault : DefaultCode(op);
    default:
      return DefaultCode(op);
  }
}

int OpenRetry(const std::string& host, int flags, mode_t mode) {
  return RetryOnInterrupt([&] { return Sys().open(host.c_str(), flags | O_CLOEXEC, mode); });
}

ssize_t ReadRetry(int fd, void* buf, size_t count) {
  return RetryOnInterrupt([&] { return Sys().read(fd, buf, count); });
}

int FsyncRetry(int fd) {
  return RetryOnInterrupt([&] { return Sys().fsync(fd); });
}

// fsync that ignores "this file cannot be synchronised" (special files).
int SyncFd(int fd) {
  if (FsyncRetry(fd) == 0) return 0;
  if (errno == EINVAL || errno == EROFS) return 0;
  return -1;
}

// Names equal with A-Z taken as a-z.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// True when some entry of `host`'s directory matches its name without
// regard to letter case (or the exact name exists, a dangling link too).
bool AnyCaseExists(const std::string& host) {
  struct stat st;
  if (Sys().lstat(host.c_str(), &st) == 0) return true;
  const std::string parent = ParentOf(host);
  // A directory scan, comparing names with A-Z equal to a-z.
  std::string lowered = BaseOf(host);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  DIR* dp = ::opendir(parent.c_str());
  if (!dp) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(dp)) {
    std::string entry = e->d_name;
    if (entry.size() != lowered.size()) continue;
    for (char& c : entry)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (entry == lowered && entry != "." && entry != "..") {
      found = true;
      break;
    }
  }
  ::closedir(dp);
  return found;
}

// A file that existed before it was opened to be written keeps no
// permission bit the input lacks. Where the file system holds no such bits
// (FAT media) the change fails, and that is no failure.
void LimitModeOf(int fd, mode_t allowed_mode) {
  struct stat st;
  if (Sys().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const mode_t bits = st.st_mode & 07777;
  if ((bits & ~allowed_mode) != 0) Sys().fchmod(fd, bits & allowed_mode);
}

// A file the system writes must be its own: a regular file with this one
// name. A FIFO, device or socket, or a second name of another file, planted
// where a work or list file goes, is refused as a link is.
bool PlainSingleFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Opens a file the system writes (never through a link at its final name):
// what stands at the name is looked at before the open, so no FIFO is
// waited on and no device is opened, and the open file again after it, as
// the name may have changed in between. A truncation comes only once the
// file is known to be the run's own. Returns the descriptor, or -1 with the
// code pending.
int OpenForWriting(const std::string& host, int flags, mode_t creation_mode) {
  struct stat st;
  if (Sys().lstat(host.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !PlainSingleFile(st)) {
    SetIOResult(kAccessDenied);
    return -1;
  }
  // Non-blocking only so that a FIFO swapped in after the look cannot hold
  // the open; a regular file ignores the flag.
  const int fd = OpenRetry(host, (flags & ~O_TRUNC) | O_NONBLOCK, creation_mode);
  if (fd < 0) {
    SetIOResult(MapErrno(errno, Op::kOpen, host));
    return -1;
  }
  if (Sys().fstat(fd, &st) != 0 || !PlainSingleFile(st)) {
    Sys().close(fd);
    SetIOResult(kAccessDenied);
    return -1;
  }
  if ((flags & O_TRUNC) && st.st_size > 0 &&
      RetryOnInterrupt([&] { return Sys().ftruncate(fd, 0); }) != 0) {
    SetIOResult(MapErrno(errno, Op::kWrite));
    Sys().close(fd);
    return -1;
  }
  return fd;
}

void OpenWith(File& f, std::string_view dos_name, int flags, bool exclusive,
              const FileModes& modes, bool limit_mode = true) {
  if (pending) return;
  // A File still holding a descriptor is not closed here: a copy of the
  // record may own it.
  f.fd = -1;
  std::optional<std::string> host = HostPath(dos_name);
  if (!host) {
    SetIOResult(kPathNotFound);
    return;
  }
  if (exclusive && AnyCaseExists(*host)) {
    SetIOResult(kAccessDenied);
    return;
  }
  int fd = -1;
  if (flags & O_NOFOLLOW) {
    fd = OpenForWriting(*host, flags, modes.creation);
    if (fd < 0) return;
  } else {
    fd = OpenRetry(*host, flags, modes.creation);
    if (fd < 0) {
      SetIOResult(MapErrno(errno, Op::kOpen, *host));
      return;
    }
  }
  // Only the input is opened through links; every other file is one the
  // system writes, and keeps no bit the input lacks.
  if ((flags & O_NOFOLLOW) && limit_mode) LimitModeOf(fd, modes.allowed);
  f.fd = fd;
  f.name = std::string(dos_name);
  if (flags & O_CREAT) RememberSpelling(dos_name, *host);
}

bool CheckOpen(File& f) {
  if (pending) return false;
  if (f.fd < 0) {
    SetIOResult(kBadHandle);
    return false;
  }
  return true;
}

// Writes all of buf; returns bytes written, errno in *err (0 when all).
int64_t WriteAll(int fd, const char* buf, int64_t count, int* err) {
  return static_cast<int64_t>(WriteFully(fd, buf, static_cast<size_t>(count), err));
}

// Directory of host path `host`, flushed so a new name in it is durable.
// Returns 0, or the errno of an I/O error; a directory that cannot be
// opened or flushed (EINVAL, ENOTSUP, EROFS) is no I/O error.
int SyncDirOf(const std::string& host) {
  const int fd = OpenRetry(ParentOf(host), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return errno == EIO ? EIO : 0;
  int err = 0;
  if (FsyncRetry(fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP &&
      errno != EROFS)
    err = errno;
  Sys().close(fd);
  return err;
}

// Copies every byte of `in` to `out`, then the modification time, and
// flushes `out`. Returns 0 or the DOS code of the failure.
int CopyOpenFile(int in, int out, const struct stat& st) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ReadRetry(in, buf.data(), buf.size());
    if (n < 0) return MapErrno(errno, Op::kRead);
    if (n == 0) break;
    int err = 0;
    if (WriteAll(out, buf.data(), n, &err) != n) return MapErrno(err, Op::kWrite);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (Sys().futimens(out, times) != 0) return MapErrno(errno, Op::kWrite);
  if (SyncFd(out) != 0) return MapErrno(errno, Op::kWrite);
  return 0;
}

// Copies regular file `from` to new file `to` (created exclusively) with its
// modification time, flushed. Returns 0 or the DOS code of the failure, in
// which case no partial target is left.
int CopyFile(const std::string& from, const std::string& to) {
  const int in = OpenRetry(from, O_RDONLY, 0);
  if (in < 0) return MapErrno(errno, Op::kOpen, from);
  struct stat st;
  int code = 0;
  if (Sys().fstat(in, &st) != 0)
    code = MapErrno(errno, Op::kRead);
  else if (!S_ISREG(st.st_mode))
    code = kAccessDenied;
  if (code != 0) {
    Sys().close(in);
    return code;
  }
  const int out = OpenRetry(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, st.st_mode & 0777);
  if (out < 0) {
    code = MapErrno(errno, Op::kOpen, to);
    Sys().close(in);
    return code;
  }
  code = CopyOpenFile(in, out, st);
  if (Sys().close(out) != 0 && code == 0 && errno != EINTR) code = MapErrno(errno, Op::kWrite);
  Sys().close(in);
  if (code != 0) Sys().unlink(to.c_str());
  return code;
}

// Moves host file `from` to `to` on another host file system: a copy, then
// removal of the source, each name change flushed before the next step, so
// that the mail is under a durable name throughout. Returns 0 or the DOS
// code; until the source is deleted a failure leaves the source and no
// copy; a failed flush after that leaves the copy in place.
int MoveAcrossFileSystems(const std::string& from, const std::string& to) {
  int code = CopyFile(from, to);
  if (code != 0) return code;
  if (const int err = SyncDirOf(to); err != 0) code = MapErrno(err, Op::kWrite);
  if (code == 0 && Sys().unlink(from.c_str()) != 0) code = MapErrno(errno, Op::kRename, from);
  if (code != 0) {
    Sys().unlink(to.c_str());
    return code;
  }
  if (const int err = SyncDirOf(from); err != 0) return MapErrno(err, Op::kWrite);
  return 0;
}

// Renames host file `from` to `to`, never onto an existing name in any
// letter case. Returns 0 or the DOS code.
int RenameHost(const std::string& from, const std::string& to) {
  struct stat st;
  if (Sys().lstat(from.c_str(), &st) != 0) return MapErrno(errno, Op::kRename, from);
  if (AnyCaseExists(to)) return kAccessDenied;
  if (RetryOnInterrupt([&] { return Sys().rename_noreplace(from.c_str(), to.c_str()); }) == 0)
    return 0;
  const int err = errno;
  // Same drive letter, different host file systems: copy, then delete.
  if (err == EXDEV) return MoveAcrossFileSystems(from, to);
  // A missing name here is the target's directory (the source exists).
  return err == ENOENT ? MissingCode(to) : MapErrno(err, Op::kRename, to);
}

}  // namespace

int IOResult() {
  const int code = pending;
  pending = 0;
  return code;
}

int PendingIOResult() { return pending; }

void SetIOResult(int code) {
  if (pending == 0) pending = code;
}

void Open(File& f, std::string_view dos_name) { OpenWith(f, dos_name, O_RDWR, false, {}); }

void OpenWorkFile(File& f, std::string_view dos_name, bool create, const FileModes& modes) {
  OpenWith(f, dos_name, O_RDWR | O_NOFOLLOW | (create ? O_CREAT : 0), false, modes, false);
}

void LimitMode(File& f, const FileModes& modes) {
  if (f.fd >= 0) LimitModeOf(f.fd, modes.allowed);
}

FileModes ModesFor(unsigned input_mode) {
  return {(input_mode & 0666) | 0600, (input_mode & 0777) | 0600};
}

void OpenRead(File& f, std::string_view dos_name) { OpenWith(f, dos_name, O_RDONLY, false, {}); }

void Create(File& f, std::string_view dos_name, const FileModes& modes) {
  OpenWith(f, dos_name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, false, modes);
}

void CreateNew(File& f, std::string_view dos_name, const FileModes& modes) {
  OpenWith(f, dos_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, true, modes);
}

void Seek(File& f, int64_t pos) {
  if (!CheckOpen(f)) return;
  if (pos < 0) {
    SetIOResult(kReadFault);
    return;
  }
  if (Sys().lseek(f.fd, static_cast<off_t>(pos), SEEK_SET) < 0)
    SetIOResult(MapErrno(errno, Op::kRead));
}

void BlockRead(File& f, void* buf, int64_t count, int64_t* done) {
  if (done) *done = 0;
  if (!CheckOpen(f)) return;
  char* p = static_cast<char*>(buf);
  int64_t total = 0;
  while (total < count) {
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(count - total, 1 << 30));
    const ssize_t n = ReadRetry(f.fd, p + total, chunk);
    if (n < 0) {
      if (done) *done = total;
      SetIOResult(MapErrno(errno, Op::kRead));
      return;
    }
    if (n == 0) break;
    total += n;
  }
  if (done)
    *done = total;
  else if (total < count)
    SetIOResult(kReadFault);
}

void BlockWrite(File& f, const void* buf, int64_t count, int64_t* done) {
  if (done) *done = 0;
  if (!CheckOpen(f)) return;
  if (count <= 0) return;
  int err = 0;
  const int64_t total = WriteAll(f.fd, static_cast<const char*>(buf), count, &err);
  if (done) {
    *done = total;
    // Disk full and file too large show as the short count, as on DOS;
    // other failures are errors.
    if (err != 0 && err != ENOSPC && err != EDQUOT && err != EFBIG)
      SetIOResult(MapErrno(err, Op::kWrite));
    return;
  }
  if (total < count) SetIOResult(err ? MapErrno(err, Op::kWrite) : kWriteFault);
}

namespace {

// The code a write on a thread of its own tells: none for a full disk,
// which the short count alone shows.
int WriterCode(int err) {
  return err != 0 && err != ENOSPC && err != EDQUOT && err != EFBIG ? MapErrno(err, Op::kWrite) : 0;
}

}  // namespace

int64_t BlockWriteOnThread(const File& f, const void* buf, int64_t count, int* code) {
  *code = 0;
  if (count <= 0) return 0;
  int err = 0;
  const int64_t total = WriteAll(f.fd, static_cast<const char*>(buf), count, &err);
  *code = WriterCode(err);
  return total;
}

int64_t BlockWriteGatherOnThread(const File& f, const iovec* pieces, int count, int* code) {
  *code = 0;
  if (count <= 0) return 0;
  int err = 0;
  const auto total = static_cast<int64_t>(WriteGatherFully(f.fd, pieces, count, &err));
  *code = WriterCode(err);
  return total;
}

File DuplicateForWriting(const File& f) {
  File copy;
  copy.name = f.name;
  if (f.fd >= 0) copy.fd = RetryOnInterrupt([&] { return Sys().dup(f.fd); });
  return copy;
}

bool SameOpenFile(const File& a, const File& b) {
  struct stat sa, sb;
  return a.fd >= 0 && b.fd >= 0 && Sys().fstat(a.fd, &sa) == 0 && Sys().fstat(b.fd, &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool NamesOpenFile(std::string_view dos_name, const File& f) {
  std::optional<std::string> host = HostPath(dos_name);
  struct stat by_name, held;
  return host && f.fd >= 0 && Sys().lstat(host->c_str(), &by_name) == 0 &&
         Sys().fstat(f.fd, &held) == 0 && by_name.st_dev == held.st_dev &&
         by_name.st_ino == held.st_ino;
}

void CloseDuplicate(File& f) {
  if (f.fd >= 0) Sys().close(f.fd);
  f.fd = -1;
}

int WriteAtFromThread(File& f, int64_t pos, const void* buf, int64_t count, int64_t* done) {
  *done = 0;
  if (f.fd < 0) return kBadHandle;
  if (Sys().lseek(f.fd, pos, SEEK_SET) < 0) return MapErrno(errno, Op::kWrite);
  int code = 0;
  *done = BlockWriteOnThread(f, buf, count, &code);
  return code;
}

int WriteGatherAtFromThread(File& f, int64_t pos, const iovec* pieces, int count, int64_t* done) {
  *done = 0;
  if (f.fd < 0) return kBadHandle;
  if (Sys().lseek(f.fd, pos, SEEK_SET) < 0) return MapErrno(errno, Op::kWrite);
  int code = 0;
  *done = BlockWriteGatherOnThread(f, pieces, count, &code);
  return code;
}

bool Eof(File& f) {
  if (!CheckOpen(f)) return true;
  const off_t pos = Sys().lseek(f.fd, 0, SEEK_CUR);
  struct stat st;
  if (pos < 0 || Sys().fstat(f.fd, &st) != 0) {
    SetIOResult(MapErrno(errno, Op::kRead));
    return true;
  }
  return pos >= st.st_size;
}

int64_t FileSizeOf(File& f) {
  if (!CheckOpen(f)) return 0;
  struct stat st;
  if (Sys().fstat(f.fd, &st) != 0) {
    SetIOResult(MapErrno(errno, Op::kRead));
    return 0;
  }
  return st.st_size;
}

// On ext4 a file cut to nothing is written out in full at the next close
// of any descriptor of it: a guard for files rewritten in place. The file
// cut to nothing here is the work table, built anew by every run; a
// descriptor of its own, opened and closed while the file is empty, takes
// that close, so the end of the run does not stop to write out the whole
// table. The file's lock belongs to the held descriptor, which stays open.
bool CutToNothing(const File& f) {
  if (RetryOnInterrupt([&] { return Sys().ftruncate(f.fd, 0); }) != 0) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(f.fd);
  const int other = RetryOnInterrupt([&] { return Sys().open(self.c_str(), O_RDONLY | O_CLOEXEC, 0); });
  if (other >= 0) Sys().close(other);
  return true;
}

void Truncate(File& f) {
  if (!CheckOpen(f)) return;
  const off_t pos = Sys().lseek(f.fd, 0, SEEK_CUR);
  if (pos < 0) {
    SetIOResult(MapErrno(errno, Op::kWrite));
    return;
  }
  const bool cut = pos == 0 ? CutToNothing(f)
                            : RetryOnInterrupt([&] { return Sys().ftruncate(f.fd, pos); }) == 0;
  if (!cut) SetIOResult(MapErrno(errno, Op::kWrite));
}

void Sync(File& f) {
  if (!CheckOpen(f)) return;
  if (SyncFd(f.fd) != 0) SetIOResult(MapErrno(errno, Op::kWrite));
}

void Close(File& f) {
  if (!CheckOpen(f)) return;
  const int fd = f.fd;
  f.fd = -1;
  // Linux frees the descriptor even when close reports EINTR; never retry.
  if (Sys().close(fd) != 0 && errno != EINTR) SetIOResult(MapErrno(errno, Op::kWrite));
}

void TextCreate(TextFile& t, std::string_view dos_name, const FileModes& modes) {
  if (pending) return;
  t.buffer.clear();
  Create(t.file, dos_name, modes);
}

namespace {

void TextFlush(TextFile& t) {
  if (t.buffer.empty()) return;
  int err = 0;
  const int64_t n = static_cast<int64_t>(t.buffer.size());
  const int64_t written = WriteAll(t.file.fd, t.buffer.data(), n, &err);
  t.buffer.clear();
  if (written < n) SetIOResult(kWriteFault);
}

}  // namespace

void TextWriteLine(TextFile& t, std::string_view line) {
  if (!CheckOpen(t.file)) return;
  t.buffer.append(line);
  t.buffer.append("\r\n");
  if (t.buffer.size() > kTextBufferLimit) TextFlush(t);
}

void TextClose(TextFile& t) {
  if (!CheckOpen(t.file)) return;
  TextFlush(t);
  if (pending) {
    // The flush failed: the file is closed all the same, its code stays.
    Sys().close(t.file.fd);
    t.file.fd = -1;
    return;
  }
  Close(t.file);
}

size_t TextBufferLimit() { return kTextBufferLimit; }

bool FindFirst(std::string_view dos_name, DirEntry* entry) {
  std::optional<std::string> host = HostPath(dos_name);
  if (!host) return false;
  struct stat st;
  uint8_t attr = 0;
  if (Sys().stat(host->c_str(), &st) == 0) {
    const bool dir = S_ISDIR(st.st_mode);
    attr = dir ? kAttrDirectory : S_ISREG(st.st_mode) ? kAttrArchive : kAttrDevice;
    if (Sys().faccessat(AT_FDCWD, host->c_str(), W_OK, AT_EACCESS) != 0) attr |= kAttrReadOnly;
  } else if (Sys().lstat(host->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A dangling link: an entry of size 0 with the link's own time.
    attr = kAttrArchive;
    st.st_size = 0;
  } else {
    return false;
  }
  DirEntry e;
  e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
  e.attr = attr;
  struct tm tm {};
  const time_t when = st.st_mtime;
  if (localtime_r(&when, &tm)) {
    e.year = tm.tm_year + 1900;
    e.month = tm.tm_mon + 1;
    e.day = tm.tm_mday;
    e.hour = tm.tm_hour;
    e.minute = tm.tm_min;
    e.second = tm.tm_sec;
  }
  if (entry) *entry = e;
  return true;
}

bool SameFile(std::string_view dos_a, std::string_view dos_b) {
  std::optional<std::string> a = HostPath(dos_a);
  std::optional<std::string> b = HostPath(dos_b);
  if (!a || !b) return false;
  struct stat sa, sb;
  if (Sys().stat(a->c_str(), &sa) != 0 || Sys().stat(b->c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void Rename(std::string_view dos_from, std::string_view dos_to) {
  if (pending) return;
  if (DriveOf(dos_from) != DriveOf(dos_to)) {
    SetIOResult(kNotSameDevice);
    return;
  }
  std::optional<std::string> from = HostPath(dos_from);
  std::optional<std::string> to = HostPath(dos_to);
  if (!from || !to) {
    SetIOResult(kPathNotFound);
    return;
  }
  const int code = RenameHost(*from, *to);
  if (code != 0) {
    SetIOResult(code);
    return;
  }
  // A plain rename is not flushed here: the swap flushes its directory once,
  // after its last rename.
  RememberSpelling(dos_to, *to);
}

void Erase(std::string_view dos_name) {
  if (pending) return;
  std::optional<std::string> host = HostPath(dos_name);
  if (!host) {
    SetIOResult(kPathNotFound);
    return;
  }
  if (Sys().unlink(host->c_str()) != 0) SetIOResult(MapErrno(errno, Op::kRename, *host));
}

// ---- read-only mappings --------------------------------------------------
//
// A mapped file that shrinks raises SIGBUS at the first page wholly past
// its new end. Copies out of a mapping run under a handler that turns that
// signal, met inside the copy, into a false result; the same signal met
// anywhere else still ends the process as it would without the handler.

namespace {

// Volatile: the handler reads it between any two instructions of a copy,
// and a compiler that sees no read of it in the copy would otherwise drop
// the store that arms it, leaving the copy unguarded.
thread_local sigjmp_buf* volatile mapping_copy = nullptr;

void OnBusError(int, siginfo_t*, void*) {
  if (mapping_copy) siglongjmp(*mapping_copy, 1);
  signal(SIGBUS, SIG_DFL);  // not a copy's: the fault repeats and ends the process
}

// Installed again with every mapping: a mapping is made a few times a run,
// and the handler needs no note of whether it is in place.
void CatchBusErrors() {
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  // NODEFER: the jump leaves the handler without restoring a mask, so the
  // signal must not be blocked while it runs.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

namespace {

const uint8_t* MapWith(File& f, int64_t size, int flags) {
  if (f.fd < 0 || size <= 0) return nullptr;
  void* map = Sys().mmap(nullptr, static_cast<size_t>(size), PROT_READ, flags, f.fd, 0);
  if (map == MAP_FAILED) return nullptr;
  CatchBusErrors();
  return static_cast<const uint8_t*>(map);
}

constexpr size_t kPage = 4096;
constexpr size_t kBytesPerFiller = size_t{8} << 20;  // less is not worth a thread

/// Fills the page tables of bytes from..to of a mapping. madvise stays
/// outside the seam: a fill that fails is no failure, the pages then come
/// in as they are touched (past the end of a file that shrank, they raise
/// the fault that CopyFromMapping catches).
void FillPageTables(void* map, size_t from, size_t to) {
#ifdef MADV_POPULATE_READ
  if (to > from) madvise(static_cast<char*>(map) + from, to - from, MADV_POPULATE_READ);
#else
  (void)map, (void)from, (void)to;
#endif
}

/// Runs work(from, to) over page-aligned parts of bytes [0, size) of a
/// mapping, one part on each of up to `threads` threads (one for every
/// kBytesPerFiller at most), the first on this one.
template <typename Work>
void OnMappingParts(Pool& pool, int64_t size, int threads, const Work& work) {
  const size_t bytes = static_cast<size_t>(size);
  const size_t pages = (bytes + kPage - 1) / kPage;
  const size_t n = std::clamp<size_t>(bytes / kBytesPerFiller, 1,
                                      std::min<size_t>(std::max(threads, 1), pool.Cores()));
  auto part = [&](size_t i) {
    const size_t from = pages * i / n * kPage;
    const size_t to = std::min(pages * (i + 1) / n * kPage, bytes);
    if (to > from) work(from, to);
  };
  // Parts no thread of the pool takes, this one does.
  pool.Run(static_cast<unsigned>(n), [&](unsigned i) { part(i); });
}

}  // namespace

void FillMappingOnThreads(const uint8_t* mapped, int64_t size, Pool& pool, int threads) {
  if (!mapped || size <= 0) return;
  void* map = const_cast<uint8_t*>(mapped);
  OnMappingParts(pool, size, threads, [map](size_t from, size_t to) { FillPageTables(map, from, to); });
}

void ReleaseMappingPages(const uint8_t* mapped, int64_t size) {
  // A hint like the fill: the pages stay in the file's cache, and a read
  // brings them back into the mapping.
  if (mapped && size > 0) madvise(const_cast<uint8_t*>(mapped), static_cast<size_t>(size), MADV_DONTNEED);
}

void ReleaseMappingRange(const uint8_t* map, int64_t from, int64_t to) {
  const long page_size = sysconf(_SC_PAGESIZE);
  const int64_t page = page_size > 0 ? page_size : 4096;
  // A mapping starts on a page, so offsets round like addresses.
  const int64_t begin = (from + page - 1) / page * page;
  const int64_t end = to / page * page;
  if (map && end > begin) ReleaseMappingPages(map + begin, end - begin);
}

void ReleaseMappingPagesOnThreads(const uint8_t* mapped, int64_t size, Pool& pool, int threads) {
  if (!mapped || size <= 0) return;
  OnMappingParts(pool, size, threads, [mapped](size_t from, size_t to) {
    ReleaseMappingPages(mapped + from, static_cast<int64_t>(to - from));
  });
}

const uint8_t* MapForReadingOnThreads(File& f, int64_t size, Pool& pool, int threads) {
  const uint8_t* mapped = MapWith(f, size, MAP_SHARED);
  FillMappingOnThreads(mapped, size, pool, threads);
  return mapped;
}

const uint8_t* MapForReadingLazily(File& f, int64_t size) { return MapWith(f, size, MAP_SHARED); }

void Unmap(const uint8_t* map, int64_t size) {
  if (map && size > 0) Sys().munmap(const_cast<uint8_t*>(map), static_cast<size_t>(size));
}

bool CopyFromMapping(void* to, const uint8_t* from, size_t n) {
  uint8_t last = 0;
  return n == 0 || CopyFromMapping(to, from, n, &last);
}

bool CopyFromMapping(void* to, const uint8_t* from, size_t n, uint8_t* last) {
  sigjmp_buf jump;
  // No signal mask is saved: that would cost a system call per copy.
  if (sigsetjmp(jump, 0) != 0) {
    mapping_copy = nullptr;
    return false;
  }
  mapping_copy = &jump;
  *last = from[n - 1];
  std::memcpy(to, from, n);
  mapping_copy = nullptr;
  return true;
}

bool RunOnMapping(void (*work)(void*), void* arg) {
  // Each thread has its own jump: the signal is delivered to the thread
  // whose read faulted.
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    mapping_copy = nullptr;
    return false;
  }
  mapping_copy = &jump;
  work(arg);
  mapping_copy = nullptr;
  return true;
}

void SyncDirectory(std::string_view dos_name) {
  if (pending) return;
  std::optional<std::string> host = HostPath(dos_name);
  if (!host) return;
  if (const int err = SyncDirOf(*host); err != 0) SetIOResult(MapErrno(err, Op::kWrite));
}

bool HasCaseTwin(std::string_view dos_name) {
  std::optional<std::string> host = HostPath(dos_name);
  if (!host) return false;
  const std::string base = BaseOf(*host);
  DIR* dp = ::opendir(ParentOf(*host).c_str());
  if (!dp) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(dp)) {
    const std::string entry = e->d_name;
    if (entry != base && EqualIgnoringCase(entry, base)) {
      found = true;
      break;
    }
  }
  ::closedir(dp);
  return found;
}

}  // namespace neb::platform
