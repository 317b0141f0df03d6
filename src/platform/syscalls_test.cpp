#include "platform/syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/test_util.h"

namespace neb::platform {
namespace {

using neb::testing::Exists;
using neb::testing::ReadFile;
using neb::testing::TempDir;
using neb::testing::WriteFile;

int FakeClose(int) {
  errno = EIO;
  return -1;
}

TEST(SyscallsTest, RenameNoReplaceNeverReplaces) {
  TempDir tmp;
  WriteFile(tmp.Host("a"), "A");
  WriteFile(tmp.Host("b"), "B");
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
  EXPECT_EQ(Sys().rename_noreplace(tmp.Host("c").c_str(), tmp.Host("link").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(Exists(tmp.Host("c")));
}

TEST(SyscallsTest, LiveCallsAndReset) {
  TempDir tmp;
  const int fd = Sys().open(tmp.Host("f").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Sys().write(fd, "abc", 3), 3);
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
  EXPECT_EQ(Sys().close(fd), 0);
  EXPECT_EQ(Sys().stat(tmp.Host("f").c_str(), &st), 0);
  EXPECT_EQ(Sys().lstat(tmp.Host("f").c_str(), &st), 0);
  EXPECT_EQ(Sys().unlink(tmp.Host("f").c_str()), 0);
  EXPECT_EQ(Sys().stat(tmp.Host("f").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace neb::platform
