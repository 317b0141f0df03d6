// Where exported messages go: one mbox file or a Maildir, built under a
// temporary name beside the final one, flushed, then renamed into place, so
// that a failure never leaves a half-written result under the final name
// and an existing file or folder is never replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "export/message.h"
#include "platform/hostfs.h"

namespace neb {

struct Mailbox {
  MailFormat format = MailFormat::kMbox;
  std::string final_path;  // host path of the result
  std::string temp_path;   // the result while it is built; empty before
  unsigned file_mode = 0600;
  platform::HostFile file;              // mbox: the open file
  platform::HostFile hold;              // Maildir: the folder, locked while it is built
  std::string pending;                  // bytes not yet written
  int64_t written = 0;                  // mbox: bytes written so far
  int64_t writeback_from = 0;           // mbox: first byte not yet sent to disk
  std::vector<std::string> made;        // Maildir: names made in cur/
  std::string in_tmp;                   // Maildir: the file being written
  std::string unique_stem;              // Maildir: "<time>.P<pid>Q"
  std::string unique_host;              // Maildir: ".<host>"
  int64_t sequence = 0;
  int64_t flush_every = int64_t{16} << 20;  // Maildir: bytes between early flushes
  int64_t unflushed = 0;                // Maildir: bytes written since the last
  std::thread flusher;                  // Maildir: an early flush under way
  int flush_error = 0;                  // what an early flush reported
  int error = 0;                        // errno of the first failure
  std::string error_path;               // the file it concerns
};

/// Prepares `box` for a result at `final_path` whose files get the
/// permission bits `file_mode`; makes nothing yet. False with box.error =
/// EEXIST when something exists under the final name already.
bool MailboxPrepare(Mailbox& box, MailFormat format, const std::string& final_path,
                    unsigned file_mode);

/// Removes what interrupted exports to `final_path` left beside it: the
/// temporary results whose process has ended and which no export holds.
/// Returns the paths removed, shown as in `final_path`.
std::vector<std::string> MailboxRemoveLeftovers(const std::string& final_path);

/// Where a run may keep a scratch file that belongs to the result at
/// `final_path`, should it have to be named: it passes for a temporary
/// result of this process.
std::string MailboxScratchName(const std::string& final_path);

/// Converts one message's bytes and adds them; the temporary result is
/// made with the first message. False on failure, with error and
/// error_path set.
bool MailboxAdd(Mailbox& box, std::string_view raw);

/// Adds messages already converted by AppendMailMessage: for mbox any
/// number of them in order, for Maildir exactly one, `marked` as it
/// returned. False on failure, as MailboxAdd.
bool MailboxAddConverted(Mailbox& box, std::string_view mail, bool marked);

/// Flushes the result and renames it to its final name. False on failure;
/// the caller then calls MailboxAbandon.
bool MailboxCommit(Mailbox& box);

/// Removes everything the temporary result holds; safe to call at any time,
/// more than once, and from a fatal error's handler.
void MailboxAbandon(Mailbox& box);

}  // namespace neb
