// The mbox is one file written through a large buffer; a Maildir gets one
// file per message, each written in tmp/ and renamed into cur/. Either is
// made beside its final name as ".<name>.part-<pid>" and renamed whole.
// While it is built it is locked, so that a later export to the same name
// tells a live temporary (process running, or locked) from a leftover.
#include "export/mailbox.h"

#include <errno.h>

#include <cctype>
#include <cstdlib>
#include <system_error>

namespace neb {

namespace {

constexpr size_t kWriteChunk = size_t{1} << 20;
constexpr int64_t kWritebackChunk = int64_t{8} << 20;
constexpr int kTempTries = 100;

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

unsigned DirMode(unsigned file_mode) { return file_mode | ((file_mode & 0444) >> 2); }

// Maildir names must not hold "/" or ":"; the convention writes them as
// octal escapes.
std::string MaildirHostPart(const std::string& host) {
  std::string out;
  for (char c : host) {
    if (c == '/')
      out += "\\057";
    else if (c == ':')
      out += "\\072";
    else
      out.push_back(c);
  }
  return out;
}

bool Fail(Mailbox& box, int err, const std::string& path) {
  if (box.error == 0) {
    box.error = err;
    box.error_path = path;
  }
  return false;
}

int MakeMaildirAt(const std::string& path, unsigned mode) {
  if (int err = platform::HostMakeDir(path, mode)) return err;
  for (const char* sub : {"/tmp", "/new", "/cur"}) {
    if (int err = platform::HostMakeDir(path + sub, mode)) {
      for (const char* made : {"/tmp", "/new", "/cur"}) platform::HostRemoveDir(path + made);
      platform::HostRemoveDir(path);
      return err;
    }
  }
  return 0;
}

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

// Marks the temporary just made as held by this export. A file system
// without locks is no failure: the process id still says it is live.
void HoldTemp(Mailbox& box) {
  if (box.format == MailFormat::kMbox) {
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
    const int err = box.format == MailFormat::kMbox
                        ? platform::HostCreateNew(box.file, temp, box.file_mode)
                        : MakeMaildirAt(temp, DirMode(box.file_mode));
    if (err == 0) {
      box.temp_path = temp;
      HoldTemp(box);
      return true;
    }
    if (err != EEXIST) return Fail(box, err, box.final_path);
  }
  return Fail(box, EEXIST, box.final_path);
}

// The disk starts on what is written while the export goes on, so the
// flush at the end has little left to wait for.
bool WriteBytes(Mailbox& box, const char* bytes, size_t count) {
  if (int err = platform::HostWriteAll(box.file, bytes, count))
    return Fail(box, err, box.final_path);
  box.written += static_cast<int64_t>(count);
  if (box.written - box.writeback_from >= kWritebackChunk) {
    platform::HostStartWriteback(box.file, box.writeback_from, box.written - box.writeback_from);
    box.writeback_from = box.written;
  }
  return true;
}

bool WritePending(Mailbox& box) {
  if (!WriteBytes(box, box.pending.data(), box.pending.size())) return false;
  box.pending.clear();
  return true;
}

// Every file of the new Maildir reaches the disk with one flush of the file
// system, instead of one flush per message.
int SyncMaildir(const std::string& path) {
  platform::HostFile dir;
  if (int err = platform::HostOpenRead(dir, path)) return err;
  const int err = platform::HostSyncFileSystem(dir);
  platform::HostClose(dir);
  return err;
}

// Waits for the early flush under way, if any; its failure fails the result.
void JoinFlusher(Mailbox& box) {
  if (box.flusher.joinable()) box.flusher.join();
}

// The file system is flushed now and then while messages are still being
// written, on a thread of its own, so the flush at the end has little left.
// A failure it reports must not get lost: the next flush may not see it.
void FlushEarly(Mailbox& box) {
  box.unflushed = 0;
  JoinFlusher(box);
  try {
    box.flusher = std::thread([&box, path = box.temp_path] {
      if (int err = SyncMaildir(path); err != 0 && box.flush_error == 0) box.flush_error = err;
    });
  } catch (const std::system_error&) {
    // No thread to spare: the flush at the end does it all.
  }
}

bool AddToMaildir(Mailbox& box, std::string_view mail, bool marked) {
  const std::string name = box.unique_stem + std::to_string(box.sequence++) + box.unique_host;
  box.in_tmp = box.temp_path + "/tmp/" + name;
  platform::HostFile file;
  int err = platform::HostCreateNew(file, box.in_tmp, box.file_mode);
  if (err == 0) err = platform::HostWriteAll(file, mail.data(), mail.size());
  const int close_err = platform::HostClose(file);
  if (err == 0) err = close_err;
  const std::string done = name + (marked ? ":2,FS" : ":2,S");
  if (err == 0) err = platform::HostRenameNew(box.in_tmp, box.temp_path + "/cur/" + done);
  if (err != 0) return Fail(box, err, box.final_path);
  box.in_tmp.clear();
  box.made.push_back(done);
  box.unflushed += static_cast<int64_t>(mail.size());
  if (box.unflushed >= box.flush_every) FlushEarly(box);
  return true;
}

}  // namespace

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

bool MailboxPrepare(Mailbox& box, MailFormat format, const std::string& final_path,
                    unsigned file_mode) {
  JoinFlusher(box);
  box = Mailbox{};
  box.format = format;
  box.final_path = final_path;
  box.file_mode = file_mode | 0600;
  box.unique_stem = std::to_string(platform::EpochSeconds()) + ".P" +
                    std::to_string(platform::ProcessId()) + "Q";
  box.unique_host = "." + MaildirHostPart(platform::HostName());
  if (platform::HostExists(final_path)) return Fail(box, EEXIST, final_path);
  return true;
}

bool MailboxAdd(Mailbox& box, std::string_view raw) {
  std::string mail;
  const bool marked = AppendMailMessage(mail, raw, box.format);
  return MailboxAddConverted(box, mail, marked);
}

bool MailboxAddConverted(Mailbox& box, std::string_view mail, bool marked) {
  if (box.temp_path.empty() && !Start(box)) return false;
  if (box.format == MailFormat::kMaildir) return AddToMaildir(box, mail, marked);
  // A large stretch goes out as it is rather than through the buffer.
  if (box.pending.empty() && mail.size() >= kWriteChunk)
    return WriteBytes(box, mail.data(), mail.size());
  box.pending.append(mail);
  return box.pending.size() < kWriteChunk || WritePending(box);
}

bool MailboxCommit(Mailbox& box) {
  if (box.temp_path.empty() && !Start(box)) return false;
  int err = 0;
  if (box.format == MailFormat::kMbox) {
    if (!WritePending(box)) return false;
    err = platform::HostSync(box.file);
    const int close_err = platform::HostClose(box.file);
    if (err == 0) err = close_err;
  } else {
    JoinFlusher(box);
    err = box.flush_error != 0 ? box.flush_error : SyncMaildir(box.temp_path);
  }
  if (err == 0) err = platform::HostRenameNew(box.temp_path, box.final_path);
  if (err != 0) return Fail(box, err, box.final_path);
  box.temp_path.clear();
  box.made.clear();
  platform::HostClose(box.hold);
  if (int sync_err = platform::HostSyncDir(ParentOf(box.final_path)))
    return Fail(box, sync_err, ParentOf(box.final_path));
  return true;
}

void MailboxAbandon(Mailbox& box) {
  JoinFlusher(box);
  platform::HostClose(box.file);
  platform::HostClose(box.hold);
  if (box.temp_path.empty()) return;
  if (box.format == MailFormat::kMbox) {
    platform::HostUnlink(box.temp_path);
  } else {
    if (!box.in_tmp.empty()) platform::HostUnlink(box.in_tmp);
    for (const std::string& name : box.made) platform::HostUnlink(box.temp_path + "/cur/" + name);
    for (const char* sub : {"/tmp", "/new", "/cur"}) platform::HostRemoveDir(box.temp_path + sub);
    platform::HostRemoveDir(box.temp_path);
  }
  box.temp_path.clear();
  box.made.clear();
  box.in_tmp.clear();
}

}  // namespace neb
