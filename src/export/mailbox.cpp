// The part every format shares: the temporary name ".<name>.part-<pid>"
// beside the final one, the rename into place and the cleanup; what goes
// inside is the sink's. While it is built the result is locked, so that a
// later export to the same name tells a live temporary (process running, or
// locked) from a leftover.
#include "export/mailbox.h"
#include "export/mailbox_internal.h"

#include <errno.h>

#include <cctype>
#include <cstdlib>

namespace neb {

namespace {

constexpr int kTempTries = 100;

std::string TempPrefix(const std::string& final_path) {
  return "." + BaseOf(final_path) + ".part-";
}

std::string TempStem(const std::string& final_path) {
  return ParentOf(final_path) + "/" + TempPrefix(final_path) +
         std::to_string(platform::ProcessId());
}

// The process id in a temporary's name "<prefix><pid>" or
// "<prefix><pid>-<word>"; 0 for a name not made so.
long TempOwner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  const size_t digits = name.find_first_not_of("0123456789");
  const std::string_view pid = name.substr(0, digits);
  if (pid.empty() || pid.size() > 9 || pid[0] == '0') return 0;
  if (digits != std::string_view::npos) {
    const std::string_view word = name.substr(digits);
    if (word.size() < 2 || word[0] != '-') return 0;
    for (char c : word.substr(1))
      if (!std::isalnum(static_cast<unsigned char>(c))) return 0;
  }
  return std::strtol(std::string(pid).c_str(), nullptr, 10);
}

// A temporary another export may still be building: its process runs, or
// it is locked (by a process this one cannot see). A link is never taken
// for a leftover: an export makes none.
bool HeldByAnExport(const std::string& path, long owner) {
  if (platform::ProcessRuns(owner)) return true;
  platform::HostFile f;
  if (platform::HostOpenNoFollow(f, path) != 0) return true;  // a link, or gone
  const bool locked = platform::HostLockExclusive(f) == EWOULDBLOCK;
  platform::HostClose(f);
  return locked;
}

// Marks the temporary just made as held by this export: the file a sink
// keeps open, else the folder. A file system without locks is no failure:
// the process id still says it is live.
void HoldTemp(Mailbox& box) {
  if (box.file.fd >= 0) {
    platform::HostLockExclusive(box.file);
  } else if (platform::HostOpenRead(box.hold, box.temp_path) == 0) {
    platform::HostLockExclusive(box.hold);
  }
}

// Makes the temporary result under the first free name.
bool Start(Mailbox& box) {
  const std::string stem = TempStem(box.final_path);
  for (int attempt = 0; attempt < kTempTries; ++attempt) {
    const std::string temp = attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
    const int err = box.sink->make(box, temp);
    if (err == 0) {
      box.temp_path = temp;
      HoldTemp(box);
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

std::vector<std::string> MailboxRemoveLeftovers(const std::string& final_path) {
  const std::string prefix = TempPrefix(final_path);
  const size_t slash = final_path.find_last_of('/');
  const std::string shown_dir = slash == std::string::npos ? "" : final_path.substr(0, slash + 1);
  std::vector<std::string> removed;
  for (const std::string& name : platform::HostListDir(ParentOf(final_path))) {
    const long owner = TempOwner(name, prefix);
    if (owner == 0) continue;
    const std::string path = ParentOf(final_path) + "/" + name;
    const platform::HostKind kind = platform::HostKindOf(path);
    if (kind != platform::HostKind::kRegular && kind != platform::HostKind::kDirectory) continue;
    if (HeldByAnExport(path, owner)) continue;
    if (platform::HostRemoveTree(path) == 0) removed.push_back(shown_dir + name);
  }
  return removed;
}

std::string MailboxScratchName(const std::string& final_path) {
  return TempStem(final_path) + "-input";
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
  std::string_view kept;
  return MailboxKeep(box, mail, kept) && MailboxAddConverted(box, kept, marked);
}

bool MailboxKeep(Mailbox& box, std::string& converted, std::string_view& kept) {
  if (box.temp_path.empty() && !Start(box)) return false;
  kept = box.sink->keep ? box.sink->keep(box, std::move(converted)) : std::string_view(converted);
  return true;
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
  platform::HostClose(box.hold);
  if (int sync_err = platform::HostSyncDir(ParentOf(box.final_path)))
    return MailboxFail(box, sync_err, ParentOf(box.final_path));
  return true;
}

void MailboxAbandon(Mailbox& box) {
  platform::HostClose(box.hold);
  if (box.sink) box.sink->remove(box);
  box.temp_path.clear();
  box.made.clear();
  box.in_tmp.clear();
  box.state.reset();
}

}  // namespace neb
