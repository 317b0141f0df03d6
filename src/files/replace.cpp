// Numbered output names, and update and replace mode: the finished output
// file is brought beside the input file and the two names are exchanged.
#include "files/replace.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "report/console.h"
#include "report/fatal.h"
#include "platform/error_codes.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/pinned.h"
#include "util/text.h"

namespace neb {
namespace {

constexpr int64_t kCopyBufferSize = 65520;

/// True when both specs name the same file: the same host file, or the same
/// name where nothing exists to compare.
bool SameFileOrName(const FileSpec& a, const FileSpec& b) {
  const std::string name_a = FileSpecName(a);
  const std::string name_b = FileSpecName(b);
  return LowerText(name_a) == LowerText(name_b) || platform::SameFile(name_a, name_b);
}

/// Asks before an existing target is replaced; anything but Y ends the run.
void ConfirmOverwrite(Console& console, FileSpec& target) {
  AskKey(console, HostName(FileSpecName(target)) + " already exists - overwrite? (Y/n)");
  if (console.LastKey != 'Y') Fatal(";exited during file update", 1);
  FileSpecDelete(target, console.LastError);
}

/// True when the held output file is known, and its name names another file.
bool OutputRenamed(const FileSpec& spec, const platform::File* held) {
  return held && held->fd >= 0 && !platform::NamesOpenFile(FileSpecName(spec), *held);
}

/// Moves the output file within one drive.
void RenameInto(Console& console, const FileSpec& out, const FileSpec& target,
                platform::File* held) {
  const std::string from = FileSpecName(out);
  const std::string to = FileSpecName(target);
  WriteLine(console, "renaming " + HostName(from) + " to " + HostName(to));
  if (OutputRenamed(out, held)) Fatal(";" + FatalName(from) + " changed during the run", 1);
  platform::Rename(from, to);
  CheckIOOrFatal(";problem renaming file;# $");
  // Between two host file systems of one drive the rename was a copy: the
  // copy it just made is the new file from now on.
  if (held && held->fd >= 0 && !platform::NamesOpenFile(to, *held)) {
    platform::CloseDuplicate(*held);
    platform::OpenRead(*held, to);
    CheckIOOrFatal(ProblemWith("opening", to));
  }
}

/// Copies every byte of `src` to `dst` with a progress meter.
void CopyBytes(Console& console, platform::File& src, platform::File& dst, int64_t size,
               const std::string& dst_name) {
  const int64_t largest = platform::FreeMemory().largest;
  const int64_t buffer_size = std::max<int64_t>(1, std::min(kCopyBufferSize, largest));
  // A failed allocation ends the run through the new-handler.
  std::unique_ptr<char[]> buffer(new char[buffer_size]);
  ProgressStart(console, static_cast<int32_t>(std::clamp<int64_t>(size, 1, INT32_MAX)));
  while (!platform::Eof(src)) {
    int64_t read = 0;
    platform::BlockRead(src, buffer.get(), buffer_size, &read);
    RuntimeCheckIO();
    // Nothing read short of the end means the file changed under us; a
    // cut-off copy must never replace the source.
    if (read == 0 && !platform::Eof(src)) RuntimeError(kReadFault);
    if (read == 0) continue;
    int64_t written = 0;
    platform::BlockWrite(dst, buffer.get(), read, &written);
    ProgressStep(console, static_cast<int32_t>(read));
    if (written < read) Fatal(";disk full when writing " + FatalName(dst_name), 1);
    RuntimeCheckIO();
  }
  ProgressDone(console);
}

/// Copies the output file to another drive, then deletes it there. With a
/// held output file, the copy reads that file, its size is the held file's,
/// and its name is deleted only while it still names it.
void CopyInto(Console& console, FileSpec& out, const FileSpec& target,
              const platform::HeldFiles& files, platform::File* held) {
  const std::string from = FileSpecName(out);
  const std::string to = FileSpecName(target);
  WriteLine(console, "copying " + HostName(from) + " to " + HostName(to));
  const bool use_held = held && held->fd >= 0;
  platform::File by_name;
  if (!use_held) {
    platform::Open(by_name, from);
    CheckIOOrFatal(ProblemWith("opening", from));
  }
  platform::File& src = use_held ? *held : by_name;
  int64_t size = out.Size;
  if (use_held) {
    platform::Seek(src, 0);
    size = platform::FileSizeOf(src);
    RuntimeCheckIO();
  }
  platform::File dst;
  // Exclusive: a file that appeared under the target name is never replaced.
  platform::CreateNew(dst, to, files.modes);
  CheckIOOrFatal(ProblemWith("opening", to));
  platform::TakeInputGroup(files, dst);
  CopyBytes(console, src, dst, size, to);
  // The copy must be on stable storage before its source goes away.
  platform::Sync(dst);
  RuntimeCheckIO();
  platform::File copy = use_held ? platform::DuplicateForWriting(dst) : platform::File{};
  platform::Close(dst);
  CheckIOOrFatal(ProblemWith("closing", to));
  if (use_held) {
    const bool named = platform::NamesOpenFile(from, *held);
    platform::CloseDuplicate(*held);
    *held = copy;
    if (named) FileSpecDelete(out, console.LastError);
  } else {
    platform::Close(src);
    CheckIOOrFatal(ProblemWith("closing", from));
    FileSpecDelete(out, console.LastError);
  }
  platform::SyncDirectory(from);
  RuntimeCheckIO();
}

}  // namespace

void NumberExtension(FileSpec& spec) {
  for (int n = 1; n <= 999; ++n) {
    spec.Ext = "." + ReplaceChar(IntText(n, 3), ' ', '0');
    FileSpecRefresh(spec);
    if (!spec.Exists) return;
  }
  Fatal(";no extensions available from 000 to 999!!", 1);
}

void MoveToInputDir(Console& console, FileSpec& out, const FileSpec& in,
                    const platform::HeldFiles& files, platform::File* held) {
  if (out.Drive + out.Dir == in.Drive + in.Dir) return;
  FileSpec target = in;
  target.Ext = out.Ext;
  FileSpecRefresh(target);
  // The output directory may be the input's under another name: then the
  // file is already in place and nothing moves.
  if (target.Exists && platform::SameFile(FileSpecName(target), FileSpecName(out))) {
    out = target;
    FileSpecRefresh(out);
    return;
  }
  // Never offer to delete the input file itself.
  if (SameFileOrName(target, in)) Fatal(";exited during file update", 1);
  if (target.Exists) ConfirmOverwrite(console, target);
  if (LowerText(out.Drive) == LowerText(in.Drive))
    RenameInto(console, out, target, held);
  else
    CopyInto(console, out, target, files, held);
  out = target;
  FileSpecRefresh(out);
}

void SwapFileNames(Console& console, FileSpec& a, FileSpec& b) {
  const std::string name_a = FileSpecName(a);
  const std::string name_b = FileSpecName(b);
  Say(console, "swapping filenames : " + HostName(name_a) + " and " + HostName(name_b));
  // Beside the input the swap is a plain rename within one directory.
  const std::string temp = StripChar(b.Drive, ' ', 'B') + StripChar(b.Dir, ' ', 'B') + kSwapName;
  platform::Rename(name_a, temp);
  RuntimeCheckIO();
  platform::Rename(name_b, name_a);
  RuntimeCheckIO();
  platform::Rename(temp, name_b);
  RuntimeCheckIO();
  // Once, after the last rename: a crash between the renames leaves every
  // name to a file either way.
  platform::SyncDirectory(name_b);
  RuntimeCheckIO();
  std::swap(a, b);
  FileSpecRefresh(a);
  FileSpecRefresh(b);
}

void RefuseChangedOutput(const FileSpec& spec, const platform::File& held) {
  if (OutputRenamed(spec, &held))
    Fatal(";" + FatalName(FileSpecName(spec)) + " changed during the run", 1);
}

void RefuseChangedInput(const platform::HeldFiles& files, const FileSpec& spec) {
  const std::string name = FileSpecName(spec);
  if (!platform::InputUnchanged(files, name)) Fatal(";" + FatalName(name) + " changed during the run", 1);
}

namespace {

/// Writes every byte of the held old file, read through the descriptor the
/// run still holds, to a new file `name`, created exclusively and flushed.
void WriteBackHeldInput(platform::HeldFiles& files, const std::string& name) {
  platform::File& held = files.input;
  platform::File copy;
  platform::CreateNew(copy, name, files.modes);
  CheckIOOrFatal(ProblemWith("opening", name));
  platform::Seek(held, 0);
  RuntimeCheckIO();
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  for (;;) {
    int64_t read = 0;
    platform::BlockRead(held, buffer.get(), kCopyBufferSize, &read);
    RuntimeCheckIO();
    if (read == 0) break;
    int64_t written = 0;
    platform::BlockWrite(copy, buffer.get(), read, &written);
    if (written < read) Fatal(";disk full when writing " + FatalName(name), 1);
    RuntimeCheckIO();
  }
  platform::Sync(copy);
  RuntimeCheckIO();
  platform::Close(copy);
  CheckIOOrFatal(ProblemWith("closing", name));
  platform::SyncDirectory(name);
  RuntimeCheckIO();
}

}  // namespace

void DeleteOldInput(platform::HeldFiles& files, FileSpec& spec) {
  const std::string name = FileSpecName(spec);
  platform::File file;
  platform::Open(file, name);
  // The open is the test whether the file may go, as for any delete.
  if (platform::PendingIOResult() == 0) {
    platform::Close(file);
    RuntimeCheckIO();
    platform::Erase(name);
  }
  CheckIOOrFatal(ProblemWith("deleting", name));
  // Mail added to the old file between its last check and the delete went
  // with the name: the file the run still holds brings it back.
  if (!platform::HeldInputUnchanged(files)) {
    WriteBackHeldInput(files, name);
    Fatal(";" + FatalName(name) + " changed during the run", 1);
  }
  platform::SyncDirectory(name);
  RuntimeCheckIO();
  FileSpecRefresh(spec);
}

}  // namespace neb
