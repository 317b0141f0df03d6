// File names follow the Maildir convention "<time>.P<pid>Q<n>.<host>:2,S",
// numbered in file order; the file system is flushed now and then on a
// thread of its own while messages are still being written.
#include "export/maildir_sink.h"

#include <errno.h>

#include <system_error>

#include "export/message.h"

namespace neb {

namespace {

constexpr const char* kSubfolders[] = {"/tmp", "/new", "/cur"};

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

bool Convert(std::string& out, std::string_view raw) {
  return AppendMailMessage(out, raw, MailFormat::kMaildir);
}

int Make(Mailbox& box, const std::string& path) {
  box.unique_stem = std::to_string(platform::EpochSeconds()) + ".P" +
                    std::to_string(platform::ProcessId()) + "Q";
  box.unique_host = "." + MaildirHostPart(platform::HostName());
  const unsigned mode = FolderMode(box.file_mode);
  if (int err = platform::HostMakeDir(path, mode)) return err;
  for (const char* sub : kSubfolders) {
    if (int err = platform::HostMakeDir(path + sub, mode)) {
      for (const char* made : kSubfolders) platform::HostRemoveDir(path + made);
      platform::HostRemoveDir(path);
      return err;
    }
  }
  return 0;
}

// Waits for the early flush under way, if any; its failure fails the result.
void JoinFlusher(Mailbox& box) {
  if (box.threads) box.threads->Join(box.flusher);
}

// A failure an early flush reports must not get lost: the next flush may
// not see it.
void FlushEarly(Mailbox& box) {
  box.unflushed = 0;
  JoinFlusher(box);
  // No thread to spare: the flush at the end does it all.
  if (!box.threads) return;
  box.flusher = box.threads->Start([&box, path = box.temp_path] {
    if (int err = SyncFileSystemOf(path); err != 0 && box.flush_error == 0) box.flush_error = err;
  });
}

bool Add(Mailbox& box, std::string_view mail, bool marked) {
  const std::string name = box.unique_stem + std::to_string(box.sequence++) + box.unique_host;
  box.in_tmp = box.temp_path + "/tmp/" + name;
  platform::HostFile file;
  int err = platform::HostCreateNew(file, box.in_tmp, box.file_mode);
  if (err == 0) err = platform::HostWriteAll(file, mail.data(), mail.size());
  const int close_err = platform::HostClose(file);
  if (err == 0) err = close_err;
  const std::string done = name + (marked ? ":2,FS" : ":2,S");
  if (err == 0) err = platform::HostRenameNew(box.in_tmp, box.temp_path + "/cur/" + done);
  if (err != 0) return MailboxFail(box, err, box.final_path);
  box.in_tmp.clear();
  box.made.push_back(done);
  box.unflushed += static_cast<int64_t>(mail.size());
  if (box.unflushed >= box.flush_every) FlushEarly(box);
  return true;
}

int Finish(Mailbox& box) {
  JoinFlusher(box);
  return box.flush_error != 0 ? box.flush_error : SyncFileSystemOf(box.temp_path);
}

void Remove(Mailbox& box) {
  JoinFlusher(box);
  if (box.temp_path.empty()) return;
  if (!box.in_tmp.empty()) platform::HostUnlink(box.in_tmp);
  for (const std::string& name : box.made) platform::HostUnlink(box.temp_path + "/cur/" + name);
  for (const char* sub : kSubfolders) platform::HostRemoveDir(box.temp_path + sub);
  platform::HostRemoveDir(box.temp_path);
}

}  // namespace

const Sink kMaildirSink = {"maildir", ".maildir", Convert, Make, Add, Finish, Remove, false};

}  // namespace neb
