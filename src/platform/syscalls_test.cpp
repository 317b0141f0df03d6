/*
 * Checks the system call table on real temporary files, and the write loops on faked entries. The
 * fakes follow a script held in globals: a test fills g_script, rewinds g_step, empties g_written,
 * replaces table entries, makes one call, and restores the table before it looks at the results.
 * The table is shared by the whole process, so an entry left replaced would reach later tests. A
 * script counts the bytes taken per call, not pieces, so the same steps can drive both the plain
 * and the gathered write.
 */
#include "platform/syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/test_util.h"

namespace neb::platform {
namespace {

using neb::testing::Exists;
using neb::testing::ReadFile;
using neb::testing::TempDir;
using neb::testing::WriteFile;

// Fails without closing anything, so the descriptor stays open and can still be closed for real
// after the reset.
int FakeClose(int) {
  errno = EIO;
  return -1;
}

TEST(SyscallsTest, RenameNoReplaceNeverReplaces) {
  TempDir tmp;
  WriteFile(tmp.Host("a"), "A");
  WriteFile(tmp.Host("b"), "B");
  // Cleared so that an EEXIST from some earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(Sys().rename_noreplace(tmp.Host("a").c_str(), tmp.Host("b").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(tmp.Host("a")), "A");
  EXPECT_EQ(ReadFile(tmp.Host("b")), "B");
  EXPECT_EQ(Sys().rename_noreplace(tmp.Host("a").c_str(), tmp.Host("c").c_str()), 0);
  EXPECT_FALSE(Exists(tmp.Host("a")));
  EXPECT_EQ(ReadFile(tmp.Host("c")), "A");
  // A dangling symbolic link is an existing target too.
  ASSERT_EQ(symlink(tmp.Host("nowhere").c_str(), tmp.Host("link").c_str()), 0);
  // The link leads nowhere, so a test for the target that follows links would find nothing there;
  // the rename must still refuse.
  EXPECT_EQ(Sys().rename_noreplace(tmp.Host("c").c_str(), tmp.Host("link").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(Exists(tmp.Host("c")));
}

TEST(SyscallsTest, LiveCallsAndReset) {
  TempDir tmp;
  const int fd = Sys().open(tmp.Host("f").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Sys().write(fd, "abc", 3), 3);
  // Steps past the "a", so the read returns "bc"; cutting the file to 1 byte then leaves the size
  // that fstat reports.
  EXPECT_EQ(Sys().lseek(fd, 1, SEEK_SET), 1);
  char buf[2];
  EXPECT_EQ(Sys().read(fd, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "bc");
  EXPECT_EQ(Sys().ftruncate(fd, 1), 0);
  struct stat st;
  EXPECT_EQ(Sys().fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 1);
  EXPECT_EQ(Sys().fsync(fd), 0);
  Sys().close = FakeClose;
  EXPECT_EQ(Sys().close(fd), -1);
  ResetSyscalls();
  // Succeeds only if the reset brought back the real entry and the descriptor is still open.
  EXPECT_EQ(Sys().close(fd), 0);
  EXPECT_EQ(Sys().stat(tmp.Host("f").c_str(), &st), 0);
  EXPECT_EQ(Sys().lstat(tmp.Host("f").c_str(), &st), 0);
  EXPECT_EQ(Sys().unlink(tmp.Host("f").c_str()), 0);
  EXPECT_EQ(Sys().stat(tmp.Host("f").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A write that follows a script: each step takes up to `take` bytes, or
// fails with `err` when take is -1.
struct WriteStep {
  ssize_t take;
  int err;
};
// Table entries are plain function pointers and cannot carry state, so the script, the position in
// it, the bytes taken and the poll count are globals that each test sets up anew.
std::vector<WriteStep> g_script;
size_t g_step = 0;
std::string g_written;
int g_polls = 0;

ssize_t ScriptedWrite(int, const void* buf, size_t count) {
  // Past the end of the script it takes nothing, which the write loops report as ENOSPC. A loop
  // that calls too often therefore ends with a wrong error instead of running for ever.
  if (g_step == g_script.size()) return 0;
  const WriteStep s = g_script[g_step++];
  if (s.take < 0) return errno = s.err, -1;
  // A step may allow more than is offered; as with a real write, no more than `count` is taken.
  const size_t n = std::min(count, static_cast<size_t>(s.take));
  g_written.append(static_cast<const char*>(buf), n);
  return static_cast<ssize_t>(n);
}

// Reports one ready descriptor at once, so a wait for room costs no time and can be counted.
int CountedPoll(pollfd*, nfds_t, int) { return ++g_polls, 1; }

// Sends "abcdef" through each script. In the last case the console takes 1 byte, meets EAGAIN,
// polls once and sends the other 5; as a file, the same EAGAIN ends the write after 1 byte.
TEST(SyscallsTest, WriteFullyFollowsShortWritesInterruptionsAndFullPipes) {
  struct Case {
    const char* what;
    std::vector<WriteStep> script;
    WriteTo to;
    size_t written;
    int err;
    int polls;
  };
  const std::vector<Case> cases = {
      {"one write", {{6, 0}}, WriteTo::kFile, 6, 0, 0},
      {"short writes", {{2, 0}, {1, 0}, {3, 0}}, WriteTo::kFile, 6, 0, 0},
      {"interrupted", {{-1, EINTR}, {4, 0}, {-1, EINTR}, {2, 0}}, WriteTo::kFile, 6, 0, 0},
      {"error after a part", {{4, 0}, {-1, EIO}}, WriteTo::kFile, 4, EIO, 0},
      {"nothing taken is a full disk", {{3, 0}, {0, 0}}, WriteTo::kFile, 3, ENOSPC, 0},
      {"full pipe fails", {{1, 0}, {-1, EAGAIN}}, WriteTo::kFile, 1, EAGAIN, 0},
      {"full pipe waited for", {{1, 0}, {-1, EAGAIN}, {5, 0}}, WriteTo::kConsole, 6, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_script = c.script;
    g_step = 0;
    g_written.clear();
    g_polls = 0;
    (c.to == WriteTo::kConsole ? Sys().console_write : Sys().write) = ScriptedWrite;
    Sys().poll = CountedPoll;
    // Starts at a value that is no result, so the cases expecting 0 prove that WriteFully sets it
    // on success.
    int err = -1;
    const size_t n = WriteFully(7, "abcdef", 6, &err, c.to);
    // Restored before the checks, so the fakes are gone whatever these find.
    ResetSyscalls();
    EXPECT_EQ(n, c.written);
    // Comparing with the first `written` letters shows that after a short write the loop went on
    // at the right byte, with none skipped or sent twice.
    EXPECT_EQ(g_written, std::string("abcdef", c.written));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(g_polls, c.polls);
  }
}

// A gathered write that follows the same script, over all its pieces.
ssize_t ScriptedWritev(int fd, const iovec* pieces, int count) {
  // Joins the pieces into one block, so a step can stop at any byte, even inside a piece, as a
  // real gathered write may.
  std::string all;
  for (int k = 0; k < count; ++k)
    all.append(static_cast<const char*>(pieces[k].iov_base), pieces[k].iov_len);
  return ScriptedWrite(fd, all.data(), all.size());
}

TEST(SyscallsTest, WriteGatherFullyGoesOnWhereACallStopped) {
  // Pieces "ab", "", "cde", "f": a call may stop inside a piece, at its
  // end, or before an empty one, and the next goes on from there.
  struct Case {
    const char* what;
    std::vector<WriteStep> script;
    size_t written;
    int err;
  };
  // In "cut inside pieces" the calls take "a", "bc", "d" and "ef": the second finishes "ab",
  // passes the empty piece and stops one byte into "cde", where the third goes on.
  const std::vector<Case> cases = {
      {"one call", {{6, 0}}, 6, 0},
      {"cut inside pieces", {{1, 0}, {2, 0}, {1, 0}, {2, 0}}, 6, 0},
      {"cut at a piece's end", {{2, 0}, {3, 0}, {1, 0}}, 6, 0},
      {"interrupted", {{-1, EINTR}, {3, 0}, {-1, EINTR}, {3, 0}}, 6, 0},
      {"error after a part", {{4, 0}, {-1, EIO}}, 4, EIO},
      {"nothing taken is a full disk", {{5, 0}, {0, 0}}, 5, ENOSPC},
  };
  std::string ab = "ab", cde = "cde", f = "f";
  const iovec pieces[] = {{ab.data(), 2}, {nullptr, 0}, {cde.data(), 3}, {f.data(), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_script = c.script;
    g_step = 0;
    g_written.clear();
    // Only `writev` is replaced. Faking `write` as well would send WriteGatherFully down its
    // piece-by-piece path, and this fake would not be called.
    Sys().writev = ScriptedWritev;
    int err = -1;
    const size_t n = WriteGatherFully(7, pieces, 4, &err);
    ResetSyscalls();
    EXPECT_EQ(n, c.written);
    EXPECT_EQ(g_written, std::string("abcdef", c.written));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(g_step, c.script.size());  // no call after the last one needed
  }
}

TEST(SyscallsTest, WriteGatherFullyWritesPieceByPieceThroughAFakedWrite) {
  // Each piece is a write of its own, and the first that falls short ends
  // it: "ab" whole, then one byte of "cde" before the fake takes nothing.
  g_script = {{2, 0}, {1, 0}, {0, 0}};
  g_step = 0;
  g_written.clear();
  // A `write` entry that differs from the real one is what makes WriteGatherFully write the pieces
  // singly. After 2 + 1 bytes the 0 ends it with ENOSPC, and "f" is not offered.
  Sys().write = ScriptedWrite;
  std::string ab = "ab", cde = "cde", f = "f";
  const iovec pieces[] = {{ab.data(), 2}, {cde.data(), 3}, {f.data(), 1}};
  int err = -1;
  const size_t n = WriteGatherFully(7, pieces, 3, &err);
  ResetSyscalls();
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(g_written, "abc");
  EXPECT_EQ(err, ENOSPC);
}

TEST(SyscallsTest, WriteGatherFullyWritesManyPiecesInOrder) {
  // More pieces than one call takes, into a real file.
  TempDir tmp;
  const int fd = ::open(tmp.Host("g").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  std::vector<std::string> texts;
  // With at most 256 pieces to a call, 700 need at least three: 256, 256 and 188. The texts come
  // to 10 * 2 + 90 * 3 + 600 * 4 = 2690 bytes.
  for (int k = 0; k < 700; ++k) texts.push_back(std::to_string(k) + ",");
  std::vector<iovec> pieces;
  std::string expected;
  // The pieces point into the strings themselves, so `texts` must be complete first: growing the
  // vector could move the strings and leave the pointers dangling.
  for (std::string& t : texts) {
    pieces.push_back({t.data(), t.size()});
    expected += t;
  }
  int err = -1;
  EXPECT_EQ(WriteGatherFully(fd, pieces.data(), static_cast<int>(pieces.size()), &err),
            expected.size());
  EXPECT_EQ(err, 0);
  ::close(fd);
  EXPECT_EQ(ReadFile(tmp.Host("g")), expected);
}

TEST(SyscallsTest, RetryOnInterruptRetriesOnlyInterruptions) {
  int calls = 0;
  // Fails with EINTR on calls 1 and 2 and returns 5 on call 3. The EIO below must come back after
  // a single call, with errno intact.
  EXPECT_EQ(RetryOnInterrupt([&] { return ++calls < 3 ? (errno = EINTR, -1) : 5; }), 5);
  EXPECT_EQ(calls, 3);
  calls = 0;
  EXPECT_EQ(RetryOnInterrupt([&] { return ++calls, errno = EIO, -1; }), -1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace
}  // namespace neb::platform
