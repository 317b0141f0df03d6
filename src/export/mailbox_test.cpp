/*
 * Takes a Mailbox through its whole life, from prepare through add and commit to abandon, with the
 * mbox and the Maildir sink, and looks at what is left in a temporary directory. Faults come from
 * replacing entries of the table that Sys() returns. They are taken out again before
 * MailboxAbandon, so that the cleanup itself meets none. The failure tests then list the
 * directory, so a stray temporary result fails them too.
 */
#include "export/mailbox.h"
#include "export/mailbox_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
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

namespace neb {
namespace {

using platform::Sys;

const std::string kRaw =
    "Date:  15-Mar-93 14:23 EST\r\nFrom:  Ann Lee [71234,567]\r\nSubj:  Hi\r\n\r\nBody.\r\n";

// Sorted because a directory iterator promises no order. Names starting with a dot are listed too,
// so a leftover such as ".out.part-" with a process id would show.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class MailboxTest : public ::testing::Test {
 protected:
  // Also runs when an ASSERT leaves a test early, so a replaced call does not reach the next test.
  void TearDown() override { platform::ResetSyscalls(); }
  testing::TempDir dir_;
};

TEST_F(MailboxTest, CommittedResultAppearsOnlyUnderItsFinalName) {
  for (const Sink* format : {&kMboxSink, &kMaildirSink}) {
    const std::string final_path = dir_.Host(format == &kMboxSink ? "a.mbox" : "a.maildir");
    Mailbox box;
    ASSERT_TRUE(MailboxPrepare(box, *format, final_path, 0600));
    ASSERT_TRUE(MailboxAdd(box, kRaw));
    ASSERT_TRUE(MailboxAdd(box, kRaw));
    ASSERT_TRUE(MailboxCommit(box));
    MailboxAbandon(box);  // after a commit there is nothing left to undo
    if (format == &kMboxSink) {
      std::string one;
      AppendMailMessage(one, kRaw, MailFormat::kMbox);
      // An mbox is its messages one after the other, so the same message twice is the single form
      // doubled.
      EXPECT_EQ(testing::ReadFile(final_path), one + one);
    } else {
      EXPECT_EQ(Names(final_path), (std::vector<std::string>{"cur", "new", "tmp"}));
      EXPECT_EQ(Names(final_path + "/cur").size(), 2u);
      EXPECT_TRUE(Names(final_path + "/tmp").empty());
    }
  }
  EXPECT_EQ(Names(dir_.Host()), (std::vector<std::string>{"a.maildir", "a.mbox"}));
}

// Each fault strikes one format at one step; afterwards the directory must
// hold exactly what it held before.
TEST_F(MailboxTest, FailureAtAnyStepLeavesNothingBehind) {
  struct Case {
    const char* what;
    const Sink* format;
    void (*inject)();
  };
  // Static because the faults are plain function pointers, made from lambdas that can capture
  // nothing.
  static int calls;
  const std::vector<Case> cases = {
      {"mbox disk full", &kMboxSink,
       [] { Sys().write = [](int, const void*, size_t) -> ssize_t { return errno = ENOSPC, -1; }; }},
      {"mbox flush fails", &kMboxSink,
       [] { Sys().fsync = [](int) { return errno = EIO, -1; }; }},
      {"mbox rename fails", &kMboxSink,
       [] { Sys().rename_noreplace = [](const char*, const char*) { return errno = EEXIST, -1; }; }},
      {"Maildir second message cannot be written", &kMaildirSink,
       [] {
         calls = 0;
         Sys().write = [](int fd, const void* b, size_t n) -> ssize_t {
           // Counts on one write call for each message: when the second fails, the first is
           // already in the folder and has to be removed with it.
           if (++calls == 2) return errno = ENOSPC, -1;
           return ::write(fd, b, n);
         };
       }},
      {"Maildir flush fails", &kMaildirSink,
       [] { Sys().syncfs = [](int) { return errno = EIO, -1; }; }},
      {"Maildir final rename fails", &kMaildirSink,
       [] {
         calls = 0;
         Sys().rename_noreplace = [](const char* from, const char* to) {
           // The first two renames move the two messages within the folder; the third would give
           // the folder its final name.
           if (++calls == 3) return errno = EXDEV, -1;
           return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
         };
       }},
  };
  for (const Case& c : cases) {
    const std::string final_path = dir_.Host("out");
    Mailbox box;
    ASSERT_TRUE(MailboxPrepare(box, *c.format, final_path, 0600)) << c.what;
    c.inject();
    // A fault may show when a message is added or only at the commit, since bytes can be held back
    // until then, so the steps are judged as one.
    const bool ok = MailboxAdd(box, kRaw) && MailboxAdd(box, kRaw) && MailboxCommit(box);
    platform::ResetSyscalls();
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(box.error, 0) << c.what;
    MailboxAbandon(box);
    EXPECT_TRUE(Names(dir_.Host()).empty()) << c.what;
  }
}

// A failure seen by a flush made while messages are still being written is
// not seen again by the final flush; the result must fail all the same.
TEST_F(MailboxTest, EarlyFlushFailureFailsTheMaildir) {
  const std::string final_path = dir_.Host("early");
  Mailbox box;
  ASSERT_TRUE(MailboxPrepare(box, kMaildirSink, final_path, 0600));
  box.flush_every = 1;  // a flush after every message
  platform::Pool pool(2);  // a thread for the early flushes
  box.threads = &pool;
  static int flushes;
  // Set here because a static keeps its value when the test is repeated in one process.
  flushes = 0;
  Sys().syncfs = [](int fd) {
    // Only the first flush fails and later ones are real, so the final flush has no error of its
    // own to report and EIO must have been remembered.
    if (++flushes == 1) return errno = EIO, -1;
    return ::syncfs(fd);
  };
  const bool ok = MailboxAdd(box, kRaw) && MailboxAdd(box, kRaw) && MailboxCommit(box);
  platform::ResetSyscalls();
  EXPECT_FALSE(ok);
  EXPECT_EQ(box.error, EIO);
  EXPECT_GE(flushes, 2);  // the early flushes ran
  MailboxAbandon(box);
  EXPECT_TRUE(Names(dir_.Host()).empty());
}

TEST_F(MailboxTest, NeverReplacesWhatAppearsUnderTheFinalName) {
  for (const Sink* format : {&kMboxSink, &kMaildirSink}) {
    const std::string final_path = dir_.Host("taken");
    testing::WriteFile(final_path, "mine");
    Mailbox box;
    // Refused before anything is made. The box can be used again: the next MailboxPrepare clears
    // this error, which MailboxFail would otherwise keep as the first.
    EXPECT_FALSE(MailboxPrepare(box, *format, final_path, 0600));
    EXPECT_EQ(box.error, EEXIST);
    std::filesystem::remove(final_path);

    // Free when prepared, taken by the time of the rename.
    ASSERT_TRUE(MailboxPrepare(box, *format, final_path, 0600));
    ASSERT_TRUE(MailboxAdd(box, kRaw));
    testing::WriteFile(final_path, "mine");
    // The rename does not replace an existing name, so the finished result is given up and the
    // other file stays.
    EXPECT_FALSE(MailboxCommit(box));
    MailboxAbandon(box);
    EXPECT_EQ(testing::ReadFile(final_path), "mine");
    EXPECT_EQ(Names(dir_.Host()), std::vector<std::string>{"taken"});
    std::filesystem::remove(final_path);
  }
}

TEST_F(MailboxTest, FilesKeepTheInputsPrivacy) {
  Mailbox box;
  const std::string final_path = dir_.Host("p.maildir");
  ASSERT_TRUE(MailboxPrepare(box, kMaildirSink, final_path, 0600));
  ASSERT_TRUE(MailboxAdd(box, kRaw));
  ASSERT_TRUE(MailboxCommit(box));
  const auto perms = [](const std::string& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777;
  };
  // A folder also needs its search bit to be entered: FolderMode shifts the read bit 0400 of 0600
  // to 0100, which gives 0700.
  EXPECT_EQ(perms(final_path), 0700u);
  EXPECT_EQ(perms(final_path + "/cur/" + Names(final_path + "/cur")[0]), 0600u);
}

}  // namespace
}  // namespace neb
