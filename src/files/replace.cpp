// Numbered output names, and update and replace mode: the finished output
// file is brought beside the input file and the two names are exchanged.
#include "files/replace.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "driver/console.h"
#include "driver/fatal.h"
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
void ConfirmOverwrite(FileSpec& target) {
  AskKey(HostName(FileSpecName(target)) + " already exists - overwrite? (Y/n)");
  if (LastKey != 'Y') Fatal(";exited during file update", 1);
  FileSpecDelete(target);
}

/// Moves the output file within one drive.
void RenameInto(const FileSpec& out, const FileSpec& target) {
  const std::string from = FileSpecName(out);
  const std::string to = FileSpecName(target);
  WriteLine("renaming " + HostName(from) + " to " + HostName(to));
  platform::Rename(from, to);
  CheckIOOrFatal(";problem renaming file;# $");
}

/// Copies every byte of `src` to `dst` with a progress meter.
void CopyBytes(platform::File& src, platform::File& dst, int64_t size, const std::string& dst_name) {
  const int64_t largest = platform::FreeMemory().largest;
  const int64_t buffer_size = std::max<int64_t>(1, std::min(kCopyBufferSize, largest));
  // A failed allocation ends the run through the new-handler.
  std::unique_ptr<char[]> buffer(new char[buffer_size]);
  ProgressStart(static_cast<int32_t>(std::clamp<int64_t>(size, 1, INT32_MAX)));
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
    ProgressStep(static_cast<int32_t>(read));
    if (written < read) Fatal(";disk full when writing " + FatalName(dst_name), 1);
    RuntimeCheckIO();
  }
  ProgressDone();
}

/// Copies the output file to another drive, then deletes it there.
void CopyInto(FileSpec& out, const FileSpec& target) {
  const std::string from = FileSpecName(out);
  const std::string to = FileSpecName(target);
  WriteLine("copying " + HostName(from) + " to " + HostName(to));
  platform::File src;
  platform::Open(src, from);
  CheckIOOrFatal(ProblemWith("opening", from));
  platform::File dst;
  // Exclusive: a file that appeared under the target name is never replaced.
  platform::CreateNew(dst, to);
  CheckIOOrFatal(ProblemWith("opening", to));
  platform::TakeInputGroup(dst);
  CopyBytes(src, dst, out.Size, to);
  // The copy must be on stable storage before its source goes away.
  platform::Sync(dst);
  RuntimeCheckIO();
  platform::Close(dst);
  CheckIOOrFatal(ProblemWith("closing", to));
  platform::Close(src);
  CheckIOOrFatal(ProblemWith("closing", from));
  FileSpecDelete(out);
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

void MoveToInputDir(FileSpec& out, const FileSpec& in) {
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
  if (target.Exists) ConfirmOverwrite(target);
  if (LowerText(out.Drive) == LowerText(in.Drive))
    RenameInto(out, target);
  else
    CopyInto(out, target);
  out = target;
  FileSpecRefresh(out);
}

void SwapFileNames(FileSpec& a, FileSpec& b) {
  const std::string name_a = FileSpecName(a);
  const std::string name_b = FileSpecName(b);
  Say("swapping filenames : " + HostName(name_a) + " and " + HostName(name_b));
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

void RefuseChangedInput(const FileSpec& spec) {
  const std::string name = FileSpecName(spec);
  if (!platform::InputUnchanged(name)) Fatal(";" + FatalName(name) + " changed during the run", 1);
}

void DeleteOldInput(FileSpec& spec) {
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
  platform::SyncDirectory(name);
  RuntimeCheckIO();
  FileSpecRefresh(spec);
}

}  // namespace neb
