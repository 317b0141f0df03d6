// The part every format shares: the temporary name ".<name>.part-<pid>"
// beside the final one, the rename into place and the cleanup; what goes
// inside is the sink's.
#include "export/mailbox.h"

#include <errno.h>

namespace neb {

namespace {

constexpr int kTempTries = 100;

// Makes the temporary result under the first free name.
bool Start(Mailbox& box) {
  const std::string stem = ParentOf(box.final_path) + "/." + BaseOf(box.final_path) + ".part-" +
                           std::to_string(platform::ProcessId());
  for (int attempt = 0; attempt < kTempTries; ++attempt) {
    const std::string temp = attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
    const int err = box.sink->make(box, temp);
    if (err == 0) {
      box.temp_path = temp;
      return true;
    }
    if (err != EEXIST) return MailboxFail(box, err, box.final_path);
  }
  return MailboxFail(box, EEXIST, box.final_path);
}

}  // namespace

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

unsigned FolderMode(unsigned file_mode) { return file_mode | ((file_mode & 0444) >> 2); }

int SyncFileSystemOf(const std::string& path) {
  platform::HostFile dir;
  if (int err = platform::HostOpenRead(dir, path)) return err;
  const int err = platform::HostSyncFileSystem(dir);
  platform::HostClose(dir);
  return err;
}

bool MailboxFail(Mailbox& box, int err, const std::string& path) {
  if (box.error == 0) {
    box.error = err;
    box.error_path = path;
  }
  return false;
}

bool MailboxPrepare(Mailbox& box, const Sink& sink, const std::string& final_path,
                    unsigned file_mode) {
  MailboxAbandon(box);
  box = Mailbox{};
  box.sink = &sink;
  box.final_path = final_path;
  box.file_mode = file_mode | 0600;
  if (platform::HostExists(final_path)) return MailboxFail(box, EEXIST, final_path);
  return true;
}

bool MailboxAdd(Mailbox& box, std::string_view raw) {
  std::string mail;
  const bool marked = box.sink->convert(mail, raw);
  return MailboxAddConverted(box, mail, marked);
}

bool MailboxAddConverted(Mailbox& box, std::string_view mail, bool marked) {
  if (box.temp_path.empty() && !Start(box)) return false;
  return box.sink->add(box, mail, marked);
}

bool MailboxCommit(Mailbox& box) {
  if (box.temp_path.empty() && !Start(box)) return false;
  int err = box.sink->finish(box);
  if (err == 0) err = platform::HostRenameNew(box.temp_path, box.final_path);
  if (err != 0) return MailboxFail(box, err, box.final_path);
  box.temp_path.clear();
  box.made.clear();
  box.state.reset();
  if (int sync_err = platform::HostSyncDir(ParentOf(box.final_path)))
    return MailboxFail(box, sync_err, ParentOf(box.final_path));
  return true;
}

void MailboxAbandon(Mailbox& box) {
  if (box.sink) box.sink->remove(box);
  box.temp_path.clear();
  box.made.clear();
  box.in_tmp.clear();
  box.state.reset();
}

}  // namespace neb
