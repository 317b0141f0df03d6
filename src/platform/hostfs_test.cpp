#include "platform/hostfs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/syscalls.h"
#include "platform/test_util.h"

namespace neb::platform {
namespace {

using neb::testing::Exists;
using neb::testing::ReadFile;
using neb::testing::TempDir;
using neb::testing::WriteFile;

// Links inside the tree, to a file and to a folder outside it, go as names;
// what they point at stays.
TEST(HostFsTest, RemoveTreeNeverFollowsALink) {
  TempDir t;
  mkdir(t.Host("outside").c_str(), 0700);
  WriteFile(t.Host("outside/keep"), "keep");
  for (const char* dir : {"tree", "tree/cur", "tree/cur/deeper"}) mkdir(t.Host(dir).c_str(), 0700);
  WriteFile(t.Host("tree/cur/deeper/mail"), "mail");
  ASSERT_EQ(symlink(t.Host("outside").c_str(), t.Host("tree/cur/folder").c_str()), 0);
  ASSERT_EQ(symlink(t.Host("outside/keep").c_str(), t.Host("tree/file").c_str()), 0);

  EXPECT_EQ(HostRemoveTree(t.Host("tree")), 0);
  EXPECT_FALSE(Exists(t.Host("tree")));
  EXPECT_EQ(ReadFile(t.Host("outside/keep")), "keep");
  EXPECT_EQ(HostListDir(t.Host()), (std::vector<std::string>{"outside"}));
}

// A file made before is written where it stands; a link at the name is
// refused, and nothing is made where no file is.
TEST(HostFsTest, OpenWriteTakesOnlyAFileThatIsThere) {
  TempDir t;
  WriteFile(t.Host("made"), "");
  WriteFile(t.Host("target"), "keep");
  ASSERT_EQ(symlink(t.Host("target").c_str(), t.Host("link").c_str()), 0);
  HostFile f;
  ASSERT_EQ(HostOpenWrite(f, t.Host("made")), 0);
  EXPECT_EQ(HostWriteAll(f, "page", 4), 0);
  EXPECT_EQ(HostClose(f), 0);
  EXPECT_EQ(ReadFile(t.Host("made")), "page");
  EXPECT_EQ(HostOpenWrite(f, t.Host("link")), ELOOP);
  EXPECT_EQ(ReadFile(t.Host("target")), "keep");
  EXPECT_EQ(HostOpenWrite(f, t.Host("missing")), ENOENT);
  EXPECT_FALSE(Exists(t.Host("missing")));
}

// Where the file system has no unnamed files, the file is made under the
// name given and the name goes at once; the file still reads and writes.
TEST(HostFsTest, UnnamedFileWithoutFileSystemSupportLeavesNoName) {
  TempDir t;
  Sys().open = [](const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return ::open(path, flags, mode);
  };
  HostFile f;
  const int err = HostCreateUnnamedBeside(f, t.Host(".spare"));
  ResetSyscalls();
  ASSERT_EQ(err, 0);
  EXPECT_EQ(HostWriteAll(f, "bytes", 5), 0);
  char back[5] = {};
  size_t done = 0;
  EXPECT_EQ(HostReadAt(f, back, 5, 0, &done), 0);
  EXPECT_EQ(std::string(back, done), "bytes");
  EXPECT_EQ(HostListDir(t.Host()), std::vector<std::string>{});
  HostClose(f);
}

}  // namespace
}  // namespace neb::platform
