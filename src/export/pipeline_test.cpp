/*
 * Sends a generated archive of several megabytes through the pipeline and checks the mailbox
 * against a plain loop over AppendMailMessage, then checks how read errors, write errors and a
 * halt end a run. The fixture writes the archive to a temporary directory and opens it as input.
 * Each test prepares a mailbox, adds the message ranges in file order, ends the pipeline, and then
 * commits or abandons the mailbox. Errors are injected by replacing an entry of the system call
 * table, so TearDown has to reset that table.
 */
#include "export/pipeline.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "export/maildir_sink.h"
#include "export/mbox_sink.h"
#include "export/message.h"
#include "platform/syscalls.h"
#include "platform/test_util.h"
#include "platform/cores.h"
#include "platform/pool.h"

namespace neb {
namespace {

using platform::Sys;

// Offsets count from the start of Archive::bytes, which are also file offsets because the input
// file holds exactly those bytes.
struct Range {
  int64_t start;
  int64_t length;
};

// Messages of varied length and content, with junk between some of them,
// enough for many batches: order and boundaries between batches show.
struct Archive {
  std::string bytes;
  std::vector<Range> messages;
};

Archive MakeArchive(int count) {
  Archive a;
  uint32_t seed = 12345;
  // The seed is fixed and uint32_t arithmetic wraps, so each run builds the same archive.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int m = 0; m < count; ++m) {
    if (m % 97 == 0) a.bytes += "junk between messages\r\n";
    // Taken after the junk, so junk lies outside every range: message 0 starts at offset 23, not
    // 0.
    const auto start = static_cast<int64_t>(a.bytes.size());
    a.bytes += "Date:  " + std::to_string(10 + m % 18) + "-Mar-93 14:23 EST\r\n";
    a.bytes += std::string("From:") + (m % 5 == 0 ? "!`" : "  ") + "Ann Lee [71234," +
               std::to_string(m) + "]\r\nSubj:  Message " + std::to_string(m) + "\r\n\r\n";
    // A body line that begins with "From " looks like an mbox separator, so the converter gets
    // such lines to deal with.
    if (m % 13 == 0) a.bytes += "From here\r\n";
    const size_t lines = 1 + next() % 40;
    for (size_t l = 0; l < lines; ++l) {
      const size_t n = next() % 120;
      // Values run from 32 to 255, so no stray CR or LF can split a line; n may be 0, which gives
      // an empty line.
      for (size_t i = 0; i < n; ++i) a.bytes.push_back(static_cast<char>(32 + next() % 224));
      a.bytes += "\r\n";
    }
    a.messages.push_back({start, static_cast<int64_t>(a.bytes.size()) - start});
  }
  return a;
}

// The view points into a.bytes and is valid only while the archive is neither changed nor
// replaced.
std::string_view Raw(const Archive& a, size_t i) {
  return std::string_view(a.bytes).substr(static_cast<size_t>(a.messages[i].start),
                                          static_cast<size_t>(a.messages[i].length));
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { UseArchive(4000); }  // about 6 MB: several batches
  // Closes first because a test may call this again after SetUp has already opened an input.
  void UseArchive(int count) {
    platform::HostClose(input_);
    archive_ = MakeArchive(count);
    input_path_ = dir_.Host("in.mes");
    testing::WriteFile(input_path_, archive_.bytes);
    ASSERT_EQ(platform::HostOpenRead(input_, input_path_), 0);
  }
  void TearDown() override {
    platform::ResetSyscalls();
    platform::HostClose(input_);
  }

  // Runs every message through the pipeline into `box`; the error or "".
  std::string Export(Mailbox& box) {
    ExportPipeline* p = PipelineStart(pool_, input_, input_path_, box);
    for (const Range& r : archive_.messages)
      if (!PipelineAdd(*p, r.start, r.length)) break;
    // Needed after an early break too: it joins the threads, frees the pipeline and returns the
    // error that made PipelineAdd give up.
    return PipelineFinish(p);
  }

  testing::TempDir dir_;
  platform::Pool pool_{platform::CoreCount()};
  Archive archive_;
  std::string input_path_;
  platform::HostFile input_;
};

TEST_F(PipelineTest, MboxIsWhatOneThreadWrites) {
  std::string expected;
  for (size_t i = 0; i < archive_.messages.size(); ++i)
    AppendMailMessage(expected, Raw(archive_, i), MailFormat::kMbox);
  Mailbox box;
  ASSERT_TRUE(MailboxPrepare(box, kMboxSink, dir_.Host("out.mbox"), 0600));
  ASSERT_EQ(Export(box), "");
  ASSERT_TRUE(MailboxCommit(box));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of mail.
  EXPECT_TRUE(testing::ReadFile(dir_.Host("out.mbox")) == expected);
}

TEST_F(PipelineTest, MaildirFilesAreNumberedInFileOrder) {
  Mailbox box;
  const std::string out = dir_.Host("out.maildir");
  ASSERT_TRUE(MailboxPrepare(box, kMaildirSink, out, 0600));
  ASSERT_EQ(Export(box), "");
  ASSERT_TRUE(MailboxCommit(box));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(out + "/cur"))
    names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), archive_.messages.size());
  for (const std::string& name : names) {
    // Directory iteration has no fixed order, so the number after Q, counted from 0, ties a file
    // to its message.
    const size_t q = name.find('Q');
    const size_t i = std::stoul(name.substr(q + 1));
    ASSERT_LT(i, archive_.messages.size());
    std::string mail;
    const bool marked = AppendMailMessage(mail, Raw(archive_, i), MailFormat::kMaildir);
    EXPECT_TRUE(name.ends_with(marked ? ":2,FS" : ":2,S")) << name;
    EXPECT_TRUE(testing::ReadFile(out + "/cur/" + name) == mail) << name;
  }
}

// A read failure part way stops the export with the reader's message, and
// nothing of the result is left once it is abandoned.
TEST_F(PipelineTest, ReadFailureIsReportedAndLeavesNothing) {
  // Static, because a lambda without captures is needed for the function pointer; it is assigned
  // separately so that a repeated run sets it anew.
  static int64_t fail_from;
  fail_from = archive_.messages[archive_.messages.size() / 2].start;
  Sys().pread = [](int fd, void* buf, size_t n, off_t offset) -> ssize_t {
    // A read that ends exactly at fail_from still succeeds. The comma sets errno first and then
    // yields -1.
    if (offset + static_cast<off_t>(n) > fail_from) return errno = EIO, -1;
    return ::pread(fd, buf, n, offset);
  };
  Mailbox box;
  ASSERT_TRUE(MailboxPrepare(box, kMboxSink, dir_.Host("out.mbox"), 0600));
  // Workers may have claimed later batches, which fail with the same text, so the expected message
  // does not depend on thread timing.
  EXPECT_EQ(Export(box), "cannot read " + input_path_ + ": " + platform::HostErrorText(EIO));
  // Only batches before the failing one were written.
  EXPECT_LT(box.written + static_cast<int64_t>(box.pending.size()),
            static_cast<int64_t>(archive_.bytes.size()));
  MailboxAbandon(box);
  // The one entry left is the input, in.mes.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Host()), {}), 1);
}

// A write failure ends the run early: the parser is told to stop. The
// archive holds more batches than the queue, so the parser must wait for
// the writer and then learn of its failure.
TEST_F(PipelineTest, WriteFailureStopsTheParser) {
  // The queue holds at most 6 * 2 + 1 = 13 batches of about 1 MiB, while 12000 messages come to
  // about three times the fixture's usual 6 MB.
  UseArchive(12000);
  Sys().write = [](int, const void*, size_t) -> ssize_t { return errno = ENOSPC, -1; };
  Mailbox box;
  ASSERT_TRUE(MailboxPrepare(box, kMboxSink, dir_.Host("out.mbox"), 0600));
  ExportPipeline* p = PipelineStart(pool_, input_, input_path_, box);
  size_t added = 0;
  for (const Range& r : archive_.messages) {
    if (!PipelineAdd(*p, r.start, r.length)) break;
    ++added;
  }
  // PipelineAdd looks at the halted flag only when it starts a new batch, so some messages are
  // still accepted after the failure; the count need only fall short of the total.
  EXPECT_LT(added, archive_.messages.size());
  EXPECT_EQ(PipelineFinish(p),
            "cannot write " + dir_.Host("out.mbox") + ": " + platform::HostErrorText(ENOSPC));
  MailboxAbandon(box);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Host()), {}), 1);
}

TEST_F(PipelineTest, HaltEndsTheThreadsAtOnce) {
  Mailbox box;
  ASSERT_TRUE(MailboxPrepare(box, kMboxSink, dir_.Host("out.mbox"), 0600));
  ExportPipeline* p = PipelineStart(pool_, input_, input_path_, box);
  // A message here is under 5000 bytes, so 100 of them stay below the 1048576 bytes of one batch.
  // Nothing is queued, and PipelineHalt has to wake idle threads and drop the batch still being
  // gathered.
  for (size_t i = 0; i < 100; ++i)
    ASSERT_TRUE(PipelineAdd(*p, archive_.messages[i].start, archive_.messages[i].length));
  PipelineHalt(p);
  EXPECT_EQ(p, nullptr);
  MailboxAbandon(box);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Host()), {}), 1);
}

}  // namespace
}  // namespace neb
