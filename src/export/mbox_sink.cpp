// Messages arrive converted in whole batches and are appended in order; the
// file is flushed once at the end.
#include "export/mbox_sink.h"

#include "export/message.h"

namespace neb {

namespace {

constexpr size_t kWriteChunk = size_t{1} << 20;
constexpr int64_t kWritebackChunk = int64_t{8} << 20;

bool Convert(std::string& out, std::string_view raw) {
  return AppendMailMessage(out, raw, MailFormat::kMbox);
}

int Make(Mailbox& box, const std::string& path) {
  return platform::HostCreateNew(box.file, path, box.file_mode);
}

// The disk starts on what is written while the export goes on, so the
// flush at the end has little left to wait for.
bool WriteBytes(Mailbox& box, const char* bytes, size_t count) {
  if (int err = platform::HostWriteAll(box.file, bytes, count))
    return MailboxFail(box, err, box.final_path);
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

bool Add(Mailbox& box, std::string_view mail, bool) {
  // A large stretch goes out as it is rather than through the buffer.
  if (box.pending.empty() && mail.size() >= kWriteChunk)
    return WriteBytes(box, mail.data(), mail.size());
  box.pending.append(mail);
  return box.pending.size() < kWriteChunk || WritePending(box);
}

int Finish(Mailbox& box) {
  if (!WritePending(box)) return box.error;
  const int err = platform::HostSync(box.file);
  const int close_err = platform::HostClose(box.file);
  return err != 0 ? err : close_err;
}

void Remove(Mailbox& box) {
  platform::HostClose(box.file);
  if (!box.temp_path.empty()) platform::HostUnlink(box.temp_path);
}

}  // namespace

const Sink kMboxSink = {"mbox", ".mbox", Convert, Make, Add, Finish, Remove, true};

}  // namespace neb
