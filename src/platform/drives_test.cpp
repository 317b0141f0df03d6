/*
 * Exercises path expansion and resolution against a real directory tree, with the drive table
 * built from NEB_DRIVES and the working directory. The table and the remembered spellings are
 * shared by the whole process, so the fixture resets them before and after each test. A test
 * normally calls Start, which sets the variable, changes directory and then builds the table. From
 * there ExpandPath turns typed text into a DOS path and HostPath turns that into a host path.
 * Looking a name up can itself leave a spelling behind, so the order of calls within a test
 * matters.
 */
#include "platform/drives.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "platform/test_util.h"

namespace neb::platform {
namespace {

using neb::testing::TempDir;
using neb::testing::WriteFile;

// Links are resolved because getcwd reports a link-free path; expectations built on an unresolved
// root could differ from it in spelling alone. When realpath fails, the path comes back as given.
std::string Real(const std::string& host) {
  char buf[PATH_MAX];
  return realpath(host.c_str(), buf) ? std::string(buf) : host;
}

std::string DosOf(const std::string& host) { return TempDir::DosOf(host); }

// Saves and restores the working directory and NEB_DRIVES around a test,
// and forgets the drive table afterwards.
class DrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    saved_cwd_ = buf;
    root_ = Real(tmp_.Host());
    std::filesystem::create_directories(root_ + "/work/sub");
    std::filesystem::create_directories(root_ + "/mnt/d/sub");
    // The name begins with the text of the d: mount, "/mnt/d", so a prefix match that ignored
    // component boundaries would put "/mnt/dx/f" on d:.
    std::filesystem::create_directories(root_ + "/mnt/dx");
    std::filesystem::create_directories(root_ + "/mnt/e");
    DrivesReset();
  }
  void TearDown() override {
    // The saved path is absolute, so this works even after a test has removed its own working
    // directory.
    ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
    DrivesReset();
  }

  // Starts the drive table with `drives` as NEB_DRIVES in working directory
  // `cwd` (a host path).
  void Start(const std::string& drives, const std::string& cwd) {
    // An empty argument removes the variable instead of setting it to an empty text.
    if (drives.empty())
      unsetenv("NEB_DRIVES");
    else
      setenv("NEB_DRIVES", drives.c_str(), 1);
    // The directory must change before DrivesInit, which reads it to find the current drive and
    // its position.
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    std::string error;
    ASSERT_TRUE(DrivesInit(&error)) << error;
    EXPECT_EQ(error, "");
  }

  std::string Drives() const { return "d=" + root_ + "/mnt/d;e=" + root_ + "/mnt/e"; }

  // Runs DrivesInit with `drives` and returns its message ("" on success).
  std::string InitError(const std::string& drives) {
    setenv("NEB_DRIVES", drives.c_str(), 1);
    std::string error;
    const bool ok = DrivesInit(&error);
    // The return value and the message must agree: success leaves the message empty, failure fills
    // it.
    EXPECT_EQ(ok, error.empty()) << error;
    return error;
  }

  TempDir tmp_;
  std::string root_;
  std::string saved_cwd_;
  neb::testing::ScopedEnv drives_env_{"NEB_DRIVES", nullptr};
};

struct Case {
  std::string typed;
  std::optional<std::string> expected;
};

// The working directory lies under no mount but c:, so relative names and a leading backslash both
// start from c: here.
TEST_F(DrivesTest, ExpansionTable) {
  Start(Drives(), root_ + "/work");
  const std::string cwd = DosOf(root_ + "/work");
  const std::string rootdos = DosOf(root_);
  // Empty and "." components vanish and ".." drops one, stopping at the drive root:
  // "sub/./../..//x" goes work\sub, work, root, then root\x. Host paths are folded before a mount
  // is sought, so "/mnt/d/.." gives "\mnt" on c:, not "d:\". Names keep their typed case while the
  // drive letter is lowered. An unmounted q: still expands; it is HostPath that refuses it.
  const Case cases[] = {
      {"name.mes", cwd + "\\name.mes"},
      {"", cwd},
      {".", cwd},
      {"sub/File.Mes", cwd + "\\sub\\File.Mes"},
      {"sub\\\\x", cwd + "\\sub\\x"},
      {"./a/../b", cwd + "\\b"},
      {"..\\x", rootdos + "\\x"},
      {"sub/./../..//x", rootdos + "\\x"},
      {"\\foo\\bar", "c:\\foo\\bar"},
      {"\\foo/bar\\", "c:\\foo\\bar"},
      {"\\..", "c:\\"},
      {"\\..\\..\\a", "c:\\a"},
      {"/", "c:\\"},
      {"/..", "c:\\"},
      {"/foo//bar/", "c:\\foo\\bar"},
      {root_ + "/x/" + "\\name", rootdos + "\\x\\name"},
      {"/HOME/Ann/x", "c:\\HOME\\Ann\\x"},
      {"c:", cwd},
      {"C:", cwd},
      {"c:x", cwd + "\\x"},
      {"c:..", rootdos},
      {"c:\\", "c:\\"},
      {"c:\\Dir\\Name.Ext", "c:\\Dir\\Name.Ext"},
      {"d:", "d:\\"},
      {"D:", "d:\\"},
      {"d:sub\\f", "d:\\sub\\f"},
      {"d:\\sub\\..\\..\\f", "d:\\f"},
      {"d:/Sub/F.TXT", "d:\\Sub\\F.TXT"},
      {"e:..", "e:\\"},
      {root_ + "/mnt/d/sub/f", "d:\\sub\\f"},
      {root_ + "/mnt/d", "d:\\"},
      {root_ + "/mnt/d/", "d:\\"},
      {root_ + "/mnt/d/..", rootdos + "\\mnt"},
      {root_ + "/mnt/dx/f", rootdos + "\\mnt\\dx\\f"},
      {root_ + "/mnt/e/x/../y", "e:\\y"},
      {root_ + "//mnt///e/y", "e:\\y"},
      {"q:\\x", "q:\\x"},
      {"q:x", "q:\\x"},
      {"q:", "q:\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandPath(c.typed), c.expected) << "typed: " << c.typed;
}

TEST_F(DrivesTest, LongPathsAreRefused) {
  Start("", root_ + "/work");
  // "c:\" and 252 more characters is exactly 255.
  EXPECT_EQ(ExpandPath("\\" + std::string(252, 'a')), "c:\\" + std::string(252, 'a'));
  // One character more makes 3 + 253 = 256, just over kMaxPath.
  EXPECT_EQ(ExpandPath("\\" + std::string(253, 'a')), std::nullopt);
  // The limit applies to the folded result: ".." removes the 300-character name and leaves the
  // three characters "c:\".
  EXPECT_EQ(ExpandPath("\\" + std::string(300, 'a') + "\\.."), "c:\\");
  EXPECT_EQ(ExpandPath(std::string(300, 'a')), std::nullopt);
}

// The directory is inside both c: (the host root) and d:, and the deeper mount wins.
TEST_F(DrivesTest, CurrentDriveIsLongestPrefixOfWorkingDirectory) {
  Start(Drives(), root_ + "/mnt/d/sub");
  EXPECT_EQ(ExpandPath("x"), "d:\\sub\\x");
  // A leading backslash means the root of the current drive, which is d: here.
  EXPECT_EQ(ExpandPath("\\x"), "d:\\x");
  EXPECT_EQ(ExpandPath("d:x"), "d:\\sub\\x");
  EXPECT_EQ(ExpandPath("c:x"), "c:\\x");  // other drives stand at their root
  EXPECT_EQ(ExpandPath("e:"), "e:\\");
  EXPECT_EQ(ExpandPath(".."), "d:\\");
  // Climbing stops at the root of d: and does not go on into the host directory above the mount.
  EXPECT_EQ(ExpandPath("..\\..\\.."), "d:\\");
}

// The working directory is reported as "/mnt/e" while the mount is written "/link", so the two
// match only once the link is resolved.
TEST_F(DrivesTest, MountThroughSymbolicLinkMapsTheWorkingDirectory) {
  std::filesystem::create_directory_symlink(root_ + "/mnt/e", root_ + "/link");
  Start("f=" + root_ + "/link", root_ + "/mnt/e");
  EXPECT_EQ(ExpandPath("x"), "f:\\x");
  EXPECT_EQ(ExpandPath(root_ + "/link/y"), "f:\\y");
  // The way back uses the mount's path as written in NEB_DRIVES, not the link's target.
  EXPECT_EQ(HostPath("f:\\y"), root_ + "/link/y");
}

TEST_F(DrivesTest, DriveMountedAndDriveOf) {
  Start(Drives(), root_ + "/work");
  EXPECT_TRUE(DriveMounted('c'));
  EXPECT_TRUE(DriveMounted('C'));
  EXPECT_TRUE(DriveMounted('d'));
  EXPECT_TRUE(DriveMounted('E'));
  EXPECT_FALSE(DriveMounted('f'));
  EXPECT_FALSE(DriveMounted('1'));
  EXPECT_EQ(DriveOf("D:\\x"), 'd');
  EXPECT_EQ(DriveOf("c:"), 'c');
  EXPECT_EQ(DriveOf("\\x"), 0);
  EXPECT_EQ(DriveOf(""), 0);
}

TEST_F(DrivesTest, HostPathThroughDriveTable) {
  Start(Drives(), root_ + "/work");
  EXPECT_EQ(HostPath("c:\\"), "/");
  EXPECT_EQ(HostPath("d:\\"), root_ + "/mnt/d");
  EXPECT_EQ(HostPath("d:\\sub\\new.txt"), root_ + "/mnt/d/sub/new.txt");
  // The existing "sub" supplies its host spelling, while the missing file keeps the one given. The
  // look-up of "new.txt" just above found no file and so left no spelling behind; otherwise it
  // would win here.
  EXPECT_EQ(HostPath("D:/SUB/New.Txt"), root_ + "/mnt/d/sub/New.Txt");
  EXPECT_EQ(HostPath("q:\\x"), std::nullopt);  // not mounted
  EXPECT_EQ(HostPath("c:x"), std::nullopt);    // not a full path
  EXPECT_EQ(HostPath("x"), std::nullopt);
  EXPECT_EQ(HostPath(""), std::nullopt);
}

TEST_F(DrivesTest, CaseMatching) {
  Start("", root_ + "/work");
  const std::string dir = root_ + "/work";
  WriteFile(dir + "/Mail", "1");
  WriteFile(dir + "/MAIL", "2");
  WriteFile(dir + "/mAiL", "3");
  const std::string dos = DosOf(dir);
  // Each look-up in a fresh table, since a resolved spelling is remembered
  // and then wins for every spelling of the name.
  auto fresh = [&](const std::string& name) {
    // Only the table is dropped; the next HostPath call builds it again on first use.
    DrivesReset();
    return HostPath(dos + "\\" + name);
  };
  // Exact matches win.
  EXPECT_EQ(fresh("Mail"), dir + "/Mail");
  EXPECT_EQ(fresh("mAiL"), dir + "/mAiL");
  EXPECT_EQ(fresh("MAIL"), dir + "/MAIL");
  // Otherwise the first case-insensitive match in byte order.
  EXPECT_EQ(fresh("mail"), dir + "/MAIL");
  EXPECT_EQ(fresh("maIL"), dir + "/MAIL");
  // Once resolved, the spelling is remembered and wins even over an exact
  // match of another spelling.
  EXPECT_EQ(HostPath(dos + "\\Mail"), dir + "/MAIL");
  // Directories on the way too; a missing name keeps its spelling, and so
  // does everything below it.
  EXPECT_EQ(HostPath(DosOf(root_) + "\\WORK\\SUB\\New.File"), dir + "/sub/New.File");
  EXPECT_EQ(HostPath(DosOf(root_) + "\\Work\\Gone\\X"), dir + "/Gone/X");
}

TEST_F(DrivesTest, TypedSpellingIsRememberedAndWins) {
  Start("", root_ + "/work");
  const std::string dir = root_ + "/work";
  WriteFile(dir + "/Mail.mes", "typed");
  WriteFile(dir + "/mail.mes", "other");
  const std::string dos = DosOf(dir);
  // This call is what records "Mail.mes"; without it the look-up below would take the exact match
  // "mail.mes".
  ASSERT_EQ(ExpandPath("Mail.mes"), dos + "\\Mail.mes");
  // The driver lower-cases the path; the typed spelling still wins over the
  // exact lower-case match.
  EXPECT_EQ(HostPath(dos + "\\mail.mes"), dir + "/Mail.mes");
  EXPECT_EQ(HostPath(dos + "\\MAIL.MES"), dir + "/Mail.mes");
  // A remembered spelling stays valid when the file is gone.
  std::filesystem::remove(dir + "/Mail.mes");
  EXPECT_EQ(HostPath(dos + "\\mail.mes"), dir + "/Mail.mes");
  // Typing the other spelling takes it over.
  ASSERT_EQ(ExpandPath(dir + "/mail.mes"), dos + "\\mail.mes");
  EXPECT_EQ(HostPath(dos + "\\MAIL.MES"), dir + "/mail.mes");
}

TEST_F(DrivesTest, ResolvedSpellingIsRemembered) {
  Start("", root_ + "/work");
  const std::string dir = root_ + "/work";
  WriteFile(dir + "/CISMAIL.MES", "x");
  const std::string dos = DosOf(dir) + "\\cismail.mes";
  ASSERT_EQ(HostPath(dos), dir + "/CISMAIL.MES");
  // A case variant that appears later does not change a resolved name.
  WriteFile(dir + "/cismail.mes", "y");
  // In a fresh table the new file would win as the exact match.
  EXPECT_EQ(HostPath(dos), dir + "/CISMAIL.MES");
}

TEST_F(DrivesTest, RememberSpelling) {
  Start("", root_ + "/work");
  const std::string dos = DosOf(root_ + "/work") + "\\new.txt";
  EXPECT_EQ(HostPath(dos), root_ + "/work/new.txt");
  // The DOS name is given in another case than the one looked up, which shows that spellings are
  // found regardless of case.
  RememberSpelling(DosOf(root_ + "/work") + "\\NEW.txt", root_ + "/work/New.TXT");
  EXPECT_EQ(HostPath(dos), root_ + "/work/New.TXT");
  DrivesReset();
  Start("", root_ + "/work");
  EXPECT_EQ(HostPath(dos), root_ + "/work/new.txt");
}

TEST_F(DrivesTest, WorkingsWithoutInit) {
  // The table reads the working directory when it is first used, so the change has to come before
  // the first look-up.
  ASSERT_EQ(chdir((root_ + "/work").c_str()), 0);
  DrivesReset();
  // The table starts by itself on first use.
  EXPECT_EQ(ExpandPath("x"), DosOf(root_ + "/work") + "\\x");
  EXPECT_TRUE(DriveMounted('c'));
}

TEST_F(DrivesTest, TypedDirectoriesInAnyCase) {
  Start("", root_ + "/work");
  WriteFile(root_ + "/work/sub/Inbox.Mes", "x");
  const std::optional<std::string> typed = ExpandPath("..\\WORK\\SUB\\INBOX.MES");
  // The result keeps the typed capitals, although the host spellings "work", "sub" and "Inbox.Mes"
  // have been found and remembered.
  ASSERT_EQ(typed, DosOf(root_) + "\\WORK\\SUB\\INBOX.MES");
  std::string lowered = *typed;
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
  for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(HostPath(lowered), root_ + "/work/sub/Inbox.Mes");
  EXPECT_EQ(HostPath(*typed), root_ + "/work/sub/Inbox.Mes");
}

TEST_F(DrivesTest, WorkingDirectoryGone) {
  std::filesystem::create_directory(root_ + "/gone");
  ASSERT_EQ(chdir((root_ + "/gone").c_str()), 0);
  // Linux lets a process remove the directory it stands in; getcwd then fails with ENOENT.
  ASSERT_EQ(rmdir((root_ + "/gone").c_str()), 0);
  std::string error;
  EXPECT_FALSE(DrivesInit(&error));
  EXPECT_EQ(error, "the working directory cannot be read: No such file or directory");
  // A failed start still leaves c: usable, and a path from the drive root needs no working
  // directory.
  EXPECT_TRUE(DriveMounted('c'));
  EXPECT_EQ(ExpandPath("\\x"), "c:\\x");
}

TEST_F(DrivesTest, InitMessages) {
  WriteFile(root_ + "/plain", "x");
  EXPECT_EQ(InitError(Drives()), "");
  // Empty entries between or after separators are skipped, and a trailing slash on a directory is
  // accepted.
  EXPECT_EQ(InitError(Drives() + ";"), "");
  EXPECT_EQ(InitError(";;d=" + root_ + "/mnt/d/;"), "");
  // Naming c: is allowed as long as it stays on the host root.
  EXPECT_EQ(InitError("c=/"), "");
  EXPECT_EQ(InitError("d=" + root_ + "/missing"),
            "drive d: is mounted on " + root_ + "/missing, which is not a directory");
  EXPECT_EQ(InitError("D=" + root_ + "/plain"),
            "drive d: is mounted on " + root_ + "/plain, which is not a directory");
  EXPECT_EQ(InitError("d=mnt/d"), "drive d: is mounted on mnt/d, which is not an absolute path");
  EXPECT_EQ(InitError("c=/tmp"), "drive c: is the host root / and cannot be mounted on /tmp");
  // Letters are compared without case, so "d" and "D" count as the same drive.
  EXPECT_EQ(InitError("d=" + root_ + ";D=" + root_), "NEB_DRIVES: drive d: is mounted twice");
  const std::string tail = " (expected letter=directory, entries separated by ;)";
  EXPECT_EQ(InitError("d"), "NEB_DRIVES: malformed entry \"d\"" + tail);
  EXPECT_EQ(InitError("d="), "NEB_DRIVES: malformed entry \"d=\"" + tail);
  EXPECT_EQ(InitError("1=/tmp"), "NEB_DRIVES: malformed entry \"1=/tmp\"" + tail);
  EXPECT_EQ(InitError("dd=/tmp"), "NEB_DRIVES: malformed entry \"dd=/tmp\"" + tail);
  EXPECT_EQ(InitError("d:/tmp"), "NEB_DRIVES: malformed entry \"d:/tmp\"" + tail);
  // The first problem is reported; valid entries still mount.
  EXPECT_EQ(InitError("e=" + root_ + "/mnt/e;x;d=" + root_ + "/missing"),
            "NEB_DRIVES: malformed entry \"x\"" + tail);
  EXPECT_TRUE(DriveMounted('e'));
  // The first call in this test had mounted d:, so this also shows that DrivesInit starts a new
  // table instead of adding to the old one.
  EXPECT_FALSE(DriveMounted('d'));
}

}  // namespace
}  // namespace neb::platform
