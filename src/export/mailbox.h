// Where exported messages go: a result (one file, or a folder of files)
// built by one format's sink under a temporary name beside the final one,
// flushed, then renamed into place, so that a failure never leaves a
// half-written result under the final name and nothing existing is replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hostfs.h"
#include "platform/pool.h"

namespace neb {

struct Mailbox;

/// One output format. Each format is one sink, a table of these functions;
/// the mailbox calls them and knows nothing else of the format.
struct Sink {
  std::string_view name;    // as --format names it
  std::string_view suffix;  // of the default result name, beside the input
  /// On a conversion thread: appends one message's converted form to
  /// `out`; true for a message marked in the file.
  bool (*convert)(std::string& out, std::string_view raw);
  /// Makes the empty temporary result at `path`: 0 or an errno value.
  int (*make)(Mailbox& box, const std::string& path);
  /// Adds converted messages: any number in order when `whole_batches`,
  /// else exactly one, `marked` as convert returned. False on failure,
  /// reported with MailboxFail.
  bool (*add)(Mailbox& box, std::string_view converted, bool marked);
  /// Completes the temporary result and flushes it: 0 or an errno value
  /// (the sink may name the failing file with MailboxFail first).
  int (*finish)(Mailbox& box);
  /// Removes everything the temporary result holds, itself included.
  void (*remove)(Mailbox& box);
  bool whole_batches;
  /// For a sink that reads the converted bytes again once every message is
  /// in: takes a batch of them before its messages are added, which then
  /// view the bytes it returns. Null for a sink that is done with them.
  std::string_view (*keep)(Mailbox& box, std::string&& converted) = nullptr;
};

struct Mailbox {
  const Sink* sink = nullptr;
  std::string final_path;   // host path of the result
  std::string temp_path;    // the result while it is built; empty before
  std::string source_name;  // the input's file name, without its directory
  unsigned file_mode = 0600;
  platform::HostFile file;              // mbox: the open file
  platform::HostFile hold;              // a folder result: the folder, locked while it is built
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
  platform::Pool* threads = nullptr;    // the export's, for the work a sink shares out
  platform::Pool::Job* flusher = nullptr;  // Maildir: an early flush under way
  int flush_error = 0;                  // what an early flush reported
  std::shared_ptr<void> state;          // what another sink keeps while it builds
  platform::HostFile* input = nullptr;  // the input, for a sink that reads messages again
  int64_t input_at = 0;                 // where the message being added starts in it
  int error = 0;                        // errno of the first failure
  std::string error_path;               // the file it concerns
};

/// Prepares `box` for a result of `sink` at `final_path` whose files get
/// the permission bits `file_mode`; makes nothing yet. False with box.error
/// = EEXIST when something exists under the final name already.
bool MailboxPrepare(Mailbox& box, const Sink& sink, const std::string& final_path,
                    unsigned file_mode);

/// Removes what interrupted exports to `final_path` left beside it: the
/// temporary results whose process has ended and which no export holds.
/// Returns the paths removed, shown as in `final_path`.
std::vector<std::string> MailboxRemoveLeftovers(const std::string& final_path);

/// Where a run may keep a scratch file that belongs to the result at
/// `final_path`, should it have to be named: it passes for a temporary
/// result of this process.
std::string MailboxScratchName(const std::string& final_path);

/// Adds messages already converted by the sink: for a sink that takes
/// whole batches any number of them in order, else exactly one, `marked`
/// as convert returned; the temporary result is made with the first
/// message. False on failure, with error and error_path set.
bool MailboxAddConverted(Mailbox& box, std::string_view mail, bool marked);

/// Hands converted messages to the box before they are added, as `kept`:
/// the sink's own copy of the bytes when it keeps them, else `converted`
/// itself. The temporary result is made first. False on failure, with
/// error and error_path set.
bool MailboxKeep(Mailbox& box, std::string& converted, std::string_view& kept);

/// Flushes the result and renames it to its final name. False on failure;
/// the caller then calls MailboxAbandon.
bool MailboxCommit(Mailbox& box);

/// Removes everything the temporary result holds; safe to call at any time,
/// more than once, and from a fatal error's handler.
void MailboxAbandon(Mailbox& box);

/// Records the first failure, errno `err` on `path`; returns false.
bool MailboxFail(Mailbox& box, int err, const std::string& path);

/// The directory part of `path` ("." when it has none) and the rest.
std::string ParentOf(const std::string& path);
std::string BaseOf(const std::string& path);

/// The permission bits of a folder holding files of `file_mode`: each
/// read bit with its search bit.
unsigned FolderMode(unsigned file_mode);

/// Flushes the file system that holds `path` in one call: 0 or errno.
int SyncFileSystemOf(const std::string& path);

}  // namespace neb
