// Tests of the write-behind thread: every chunk in the order handed in, and
// after a failed write nothing more, so the file never has a hole.
#include "organize/write_behind.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/error_codes.h"
#include "platform/syscalls.h"
#include "platform/test_util.h"
#include "platform/pool.h"

namespace neb {
namespace {

std::atomic<int64_t> g_room{0};
int g_errno = ENOSPC;

// Takes what fits in g_room, then fails with g_errno.
ssize_t FullingWrite(int fd, const void* buf, size_t count) {
  const int64_t room = g_room.load();
  if (room <= 0) {
    errno = g_errno;
    return -1;
  }
  const ssize_t done = ::write(fd, buf, std::min(count, static_cast<size_t>(room)));
  if (done > 0) g_room -= done;
  return done;
}

class WriteBehindUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_.fd = ::open(dir_.Host("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out_.fd, 0);
  }
  void TearDown() override {
    platform::ResetSyscalls();
    ::close(out_.fd);
  }

  /// Hands in `count` chunks of varying length, each filled with its number;
  /// returns all the bytes handed in.
  std::string HandIn(WriteBehind*& w, int count) {
    std::string all;
    uint8_t* chunk = WriteBehindChunk(*w);
    for (int i = 0; i < count; ++i) {
      const size_t used = 1 + static_cast<size_t>(i * 7) % kChunk;
      std::memset(chunk, 'A' + i % 50, used);
      all.append(reinterpret_cast<const char*>(chunk), used);
      chunk = i + 1 < count ? WriteBehindHandIn(*w, used) : nullptr;
      if (!chunk) {
        last_ = used;
        break;
      }
    }
    return all;
  }

  static constexpr size_t kChunk = 64;
  testing::TempDir dir_;
  platform::Pool pool_{2};  // a thread to write on, however many cores there are
  platform::File out_;
  size_t last_ = 0;  // the last chunk's bytes, for WriteBehindFinish
};

TEST_F(WriteBehindUnitTest, WritesEveryChunkInTheOrderHandedIn) {
  for (size_t chunks : {2, 3, 8}) {
    SCOPED_TRACE(chunks);
    ASSERT_EQ(::ftruncate(out_.fd, 0), 0);
    ASSERT_EQ(::lseek(out_.fd, 0, SEEK_SET), 0);
    WriteBehind* w = WriteBehindStart(pool_, out_, kChunk, chunks);
    ASSERT_NE(w, nullptr);
    const std::string all = HandIn(w, 3000);
    const WriteBehindResult r = WriteBehindFinish(w, last_);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(r.HandedIn, static_cast<int64_t>(all.size()));
    EXPECT_EQ(r.Written, r.HandedIn);
    EXPECT_EQ(r.Code, 0);
    EXPECT_TRUE(testing::ReadFile(dir_.Host("out")) == all) << "file differs";
  }
}

TEST_F(WriteBehindUnitTest, AFailedWriteEndsTheWritingWithItsCode) {
  struct Case {
    int err;
    int code;  // 0: the disk is full
  };
  for (const Case c : {Case{ENOSPC, 0}, Case{EFBIG, 0}, Case{EIO, kWriteFault}, Case{EBADF, kBadHandle}}) {
    SCOPED_TRACE(c.err);
    ASSERT_EQ(::ftruncate(out_.fd, 0), 0);
    ASSERT_EQ(::lseek(out_.fd, 0, SEEK_SET), 0);
    g_room = 5000;
    g_errno = c.err;
    platform::Sys().write = FullingWrite;
    WriteBehind* w = WriteBehindStart(pool_, out_, kChunk, 3);
    ASSERT_NE(w, nullptr);
    const std::string all = HandIn(w, 400);
    const WriteBehindResult r = WriteBehindFinish(w, last_);
    platform::ResetSyscalls();
    EXPECT_EQ(r.HandedIn, static_cast<int64_t>(all.size()));
    EXPECT_EQ(r.Written, 5000);
    EXPECT_EQ(r.Code, c.code);
    // Room again for later chunks: none of them may have been written.
    EXPECT_TRUE(testing::ReadFile(dir_.Host("out")) == all.substr(0, 5000)) << "not the prefix";
  }
}

TEST_F(WriteBehindUnitTest, ReportsTheFailureWhileChunksAreStillHandedIn) {
  g_room = 100;
  platform::Sys().write = FullingWrite;
  WriteBehind* w = WriteBehindStart(pool_, out_, kChunk, 2);
  ASSERT_NE(w, nullptr);
  uint8_t* chunk = WriteBehindChunk(*w);
  std::memset(chunk, 'x', kChunk);
  // Two free chunks: the third hand-in waits until the first is written.
  for (int i = 0; i < 3; ++i) chunk = WriteBehindHandIn(*w, kChunk);
  EXPECT_TRUE(WriteBehindFailed(*w));
  const WriteBehindResult r = WriteBehindFinish(w, 0);
  EXPECT_EQ(r.Written, 100);
  EXPECT_EQ(r.HandedIn, 3 * static_cast<int64_t>(kChunk));
}

}  // namespace
}  // namespace neb
