/*
 * Checks that a DOS path splits into its parts and joins again, that the look-up fields follow
 * what is on disk, and that deletion and the search through extensions report the right outcome.
 * Tests create files under their host names (dir.Host) and pass the DOS name of the same file
 * (dir.Dos) to the code. The fixture sets up the drives before each test, since DOS names are
 * resolved through them. Splitting, time stamps and the extension search run from tables of cases.
 */
#include "files/filespec.h"
#include "files/filespec_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/drives.h"
#include "platform/test_util.h"

namespace neb {
namespace {

using neb::testing::TempDir;
using neb::testing::WriteFile;

class FileSpecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops the drives left by an earlier test before they are set up again.
    platform::DrivesReset();
    std::string err;
    ASSERT_TRUE(platform::DrivesInit(&err)) << err;
  }
  // The look-up happens inside this call, so files must exist beforehand; a later change shows
  // only after FileSpecRefresh.
  FileSpec SpecOf(const std::string& name) {
    FileSpec spec;
    FileSpecFromPath(spec, dir.Dos(name));
    return spec;
  }
  TempDir dir;
};

struct SplitCase {
  const char* label;
  const char* path;
  const char* drive;
  const char* dir;
  const char* name;
  const char* ext;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.label; }

class FileSpecSplit : public FileSpecTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(FileSpecSplit, SplitsPathAndRebuildsIt) {
  const SplitCase& c = GetParam();
  FileSpec spec;
  // A value other than 0 shows that FileSpecFromPath resets the read position.
  spec.ReadPos = 99;
  FileSpecFromPath(spec, c.path);
  EXPECT_EQ(spec.Drive, c.drive);
  EXPECT_EQ(spec.Dir, c.dir);
  EXPECT_EQ(spec.Name, c.name);
  EXPECT_EQ(spec.Ext, c.ext);
  EXPECT_EQ(spec.ReadPos, 0);
  EXPECT_EQ(FileSpecName(spec), c.path);
}

// The last backslash or colon ends the directory part, and the first period after it starts the
// extension: cis.mail.mes gives cis and .mail.mes. In q:mail.mes the colon is the cut, so the
// directory stays empty. The files need not exist, since the parts are set before the look-up.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileSpecSplit,
    ::testing::Values(
        SplitCase{"FullName", "c:\\neb-none\\mail\\cismail.mes", "c:", "\\neb-none\\mail\\", "cismail", ".mes"},
        SplitCase{"NoExtension", "c:\\neb-none\\mail\\cismail", "c:", "\\neb-none\\mail\\", "cismail", ""},
        SplitCase{"ExtensionFromFirstPeriod", "c:\\neb-none\\cis.mail.mes", "c:", "\\neb-none\\", "cis", ".mail.mes"},
        SplitCase{"InRoot", "c:\\neb-none-root.mes", "c:", "\\", "neb-none-root", ".mes"},
        SplitCase{"LongNames", "c:\\neb-none\\a long directory name\\compuserve-mail.messages", "c:",
                  "\\neb-none\\a long directory name\\", "compuserve-mail", ".messages"},
        SplitCase{"OnlyExtension", "c:\\neb-none\\.hidden", "c:", "\\neb-none\\", "", ".hidden"},
        SplitCase{"DriveWithoutDirectory", "q:mail.mes", "q:", "", "mail", ".mes"}),
    [](const auto& info) { return std::string(info.param.label); });

// Each part is trimmed before joining, so blanks vanish in the middle of the full name as well as
// at its ends.
TEST_F(FileSpecTest, NameTrimsBlanksOfEachPart) {
  FileSpec spec;
  spec.Drive = " c:";
  spec.Dir = "\\x\\ ";
  spec.Name = "  mail ";
  spec.Ext = ".mes  ";
  EXPECT_EQ(FileSpecName(spec), "c:\\x\\mail.mes");
}

// The parts are set directly because FileSpecFromPath cuts its input at platform::kMaxPath, while
// FileSpecName joins without a limit. The directory counts 122: 120 letters and two backslashes.
TEST_F(FileSpecTest, LongNameIsNotCut) {
  FileSpec spec;
  spec.Drive = "c:";
  spec.Dir = "\\" + std::string(120, 'd') + "\\";
  spec.Name = std::string(100, 'n');
  spec.Ext = ".mes";
  EXPECT_EQ(FileSpecName(spec).size(), 2u + 122u + 100u + 4u);
}

// The name parts are filled even when nothing is found. The blank templates keep the width of real
// values, 10 columns for the date and 8 for the time.
TEST_F(FileSpecTest, MissingFileGivesBlankTemplates) {
  FileSpec spec = SpecOf("absent.mes");
  EXPECT_FALSE(spec.Exists);
  EXPECT_EQ(spec.Size, 0);
  EXPECT_EQ(spec.Attr, 0);
  EXPECT_EQ(spec.DateText, "  /  /    ");
  EXPECT_EQ(spec.TimeText, "  :  :  ");
  EXPECT_EQ(spec.Name, "absent");
  EXPECT_EQ(spec.Ext, ".mes");
  EXPECT_EQ(FileSpecName(spec), dir.Dos("absent.mes"));
}

TEST_F(FileSpecTest, MissingPathAndUnmountedDriveAreNotFound) {
  FileSpec spec = SpecOf("no-such-dir\\mail.mes");
  EXPECT_FALSE(spec.Exists);
  EXPECT_EQ(spec.DateText, "  /  /    ");
  // Reuses the spec, since FileSpecFromPath overwrites all of its fields.
  FileSpecFromPath(spec, "q:\\mail.mes");
  EXPECT_FALSE(spec.Exists);
  EXPECT_EQ(spec.TimeText, "  :  :  ");
}

TEST_F(FileSpecTest, DirectoryIsFoundWithDirectoryBit) {
  std::filesystem::create_directory(dir.Host("sub"));
  FileSpec spec = SpecOf("sub");
  EXPECT_TRUE(spec.Exists);
  // 16 is the directory bit of a DOS attribute byte, checked here apart from the constant that
  // IsDirectory uses.
  EXPECT_NE(spec.Attr & 16, 0);
  EXPECT_TRUE(IsDirectory(spec));
  WriteFile(dir.Host("file.mes"), "abc");
  FileSpec file = SpecOf("file.mes");
  EXPECT_TRUE(file.Exists);
  EXPECT_FALSE(IsDirectory(file));
  EXPECT_EQ(file.Size, 3);
}

struct StampCase {
  int year, month, day, hour, minute, second;
  const char* date;
  const char* time;
};

void PrintTo(const StampCase& c, std::ostream* os) { *os << c.date << " " << c.time; }

class FileSpecStamp : public FileSpecTest, public ::testing::WithParamInterface<StampCase> {};

TEST_P(FileSpecStamp, DateAndTimeAreZeroFilled) {
  const StampCase& c = GetParam();
  // timegm reads the fields as UTC; with the zone set to UTC, local time agrees and the expected
  // texts hold on any machine.
  neb::testing::ScopedEnv tz("TZ", "UTC0");
  WriteFile(dir.Host("stamp.mes"), "x");
  struct tm tm = {};
  // struct tm counts years from 1900 and months from 0, so March 1993 becomes 93 and 2.
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // Sets access time and modification time alike.
  const struct timespec times[2] = {{timegm(&tm), 0}, {timegm(&tm), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.Host("stamp.mes").c_str(), times, 0), 0);
  FileSpec spec = SpecOf("stamp.mes");
  EXPECT_EQ(spec.DateText, c.date);
  EXPECT_EQ(spec.TimeText, c.time);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileSpecStamp,
                         ::testing::Values(StampCase{2000, 1, 1, 0, 0, 0, "01/01/2000", "00:00:00"},
                                           StampCase{1993, 3, 5, 9, 7, 4, "03/05/1993", "09:07:04"},
                                           StampCase{2024, 12, 31, 23, 59, 58, "12/31/2024",
                                                     "23:59:58"}),
                         [](const auto& info) {
                           const StampCase& c = info.param;
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so the date text with its slashes cannot serve.
                           return "Year" + std::to_string(c.year) + "Month" + std::to_string(c.month);
                         });

TEST_F(FileSpecTest, SizeOfTwoGibibytesOrMoreIsReported) {
  WriteFile(dir.Host("big.mes"), "");
  std::error_code ec;
  // 3221225472 bytes, above the 2147483647 that 32 signed bits can hold. The operand is widened
  // first because 3 << 30 would overflow an int.
  const uintmax_t size = uintmax_t{3} << 30;
  std::filesystem::resize_file(dir.Host("big.mes"), size, ec);
  if (ec) GTEST_SKIP() << "cannot make a sparse file here: " << ec.message();
  EXPECT_EQ(SpecOf("big.mes").Size, static_cast<int64_t>(size));
}

TEST_F(FileSpecTest, RefreshAfterExtChangeKeepsReadPos) {
  WriteFile(dir.Host("mail.mes"), "abc");
  WriteFile(dir.Host("mail.msg"), "0123456789");
  FileSpec spec = SpecOf("mail.mes");
  SetReadPos(spec, 3);
  // AllRead compares with >=, so position 3 of 3 bytes counts as read; after the switch to the
  // 10-byte file the same position does not.
  EXPECT_TRUE(AllRead(spec));
  spec.Ext = ".msg";
  FileSpecRefresh(spec);
  EXPECT_TRUE(spec.Exists);
  EXPECT_EQ(spec.Size, 10);
  EXPECT_EQ(spec.ReadPos, 3);
  EXPECT_FALSE(AllRead(spec));
  spec.Ext = ".none";
  // A refresh renews only the look-up fields. ReadPos survives even when the file is gone and Size
  // falls to 0.
  FileSpecRefresh(spec);
  EXPECT_FALSE(spec.Exists);
  EXPECT_EQ(spec.Size, 0);
  EXPECT_EQ(spec.DateText, "  /  /    ");
  EXPECT_EQ(spec.ReadPos, 3);
}

TEST_F(FileSpecTest, DeleteRemovesWritableFileAndKeepsLastError) {
  WriteFile(dir.Host("old.001"), "data");
  FileSpec spec = SpecOf("old.001");
  ASSERT_TRUE(spec.Exists);
  // An arbitrary value that must survive, because a successful deletion leaves last_error alone.
  int16_t last_error = 77;
  FileSpecDelete(spec, last_error);
  EXPECT_FALSE(neb::testing::Exists(dir.Host("old.001")));
  EXPECT_FALSE(spec.Exists);
  EXPECT_EQ(spec.Size, 0);
  EXPECT_EQ(spec.DateText, "  /  /    ");
  EXPECT_EQ(last_error, 77);
}

// A work file that is a link goes as a name; the file it points at stays.
TEST_F(FileSpecTest, DeleteOfALinkDeletesTheNameOnly) {
  WriteFile(dir.Host("backup.001"), "mail");
  // The target is relative, so it resolves within the link's own directory.
  ASSERT_EQ(symlink("backup.001", dir.Host("x.tbl").c_str()), 0);
  FileSpec spec = SpecOf("x.tbl");
  int16_t last_error = 0;
  FileSpecDelete(spec, last_error);
  EXPECT_FALSE(neb::testing::Exists(dir.Host("x.tbl")));
  EXPECT_EQ(neb::testing::ReadFile(dir.Host("backup.001")), "mail");
}

TEST_F(FileSpecTest, DeleteOfMissingFileOrPathSetsLastError) {
  WriteFile(dir.Host("other"), "x");
  int16_t last_error = 0;
  FileSpec missing = SpecOf("absent.mes");
  FileSpecDelete(missing, last_error);
  // DOS code 2 is file not found; code 3 below is path not found, given when the directory itself
  // is missing.
  EXPECT_EQ(last_error, 2);
  FileSpec no_path = SpecOf("no-dir\\absent.mes");
  FileSpecDelete(no_path, last_error);
  EXPECT_EQ(last_error, 3);
  EXPECT_TRUE(neb::testing::Exists(dir.Host("other")));
}

TEST_F(FileSpecTest, DeleteOfReadOnlyFileSetsLastError5) {
  WriteFile(dir.Host("locked.mes"), "keep");
  ASSERT_EQ(chmod(dir.Host("locked.mes").c_str(), 0444), 0);
  // On POSIX, removing a name needs write permission on the directory, not on the file. With the
  // directory open to everyone, only the failed open in FileSpecDelete keeps the file from being
  // erased.
  ASSERT_EQ(chmod(dir.Host().c_str(), 0777), 0);
  // Root ignores file modes, so the check runs under another user; the child process keeps that
  // change away from the remaining tests.
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. Status 98
    // means the switch failed, and 99 below that the new user cannot reach the file.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(98);
    if (access(dir.Host("locked.mes").c_str(), F_OK) != 0) _exit(99);
    FileSpec spec = SpecOf("locked.mes");
    int16_t last_error = 0;
    FileSpecDelete(spec, last_error);
    // Status 97 means the file was deleted. _exit skips destructors and exit handlers, so the
    // child does not run the fixture's cleanup on the directory the parent still uses.
    _exit(spec.Exists ? last_error : 97);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 98 || WEXITSTATUS(status) == 99)
    GTEST_SKIP() << "cannot run as an unprivileged user here";
  // DOS code 5 is access denied.
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_EQ(neb::testing::ReadFile(dir.Host("locked.mes")), "keep");
}

struct TryCase {
  const char* label;
  std::vector<const char*> files;  // "name/" makes a directory
  const char* typed;
  bool found;
  const char* ext;
};

void PrintTo(const TryCase& c, std::ostream* os) { *os << c.label; }

class FileSpecTry : public FileSpecTest, public ::testing::WithParamInterface<TryCase> {};

TEST_P(FileSpecTry, LocatesInput) {
  const TryCase& c = GetParam();
  for (std::string f : c.files) {
    // The slash is cut off before the directory is created.
    if (f.back() == '/')
      std::filesystem::create_directory(dir.Host(f.substr(0, f.size() - 1)));
    else
      WriteFile(dir.Host(f), "x");
  }
  FileSpec spec = SpecOf(c.typed);
  EXPECT_EQ(TryExtensions(spec, "mes,msg"), c.found);
  // On failure Ext keeps the last extension tried, not the typed one.
  EXPECT_EQ(spec.Ext, c.ext);
  // Exists alone would not do: in OnlyDirectories the last look-up does find something, a
  // directory.
  EXPECT_EQ(spec.Exists && !IsDirectory(spec), c.found);
}

// For cismail.txt with only cismail.mes present, the typed name fails, then mes replaces txt and
// matches. If cismail.txt exists too, the loop never starts and the typed extension stays. A
// directory under a tried name is passed over like a missing file.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileSpecTry,
    ::testing::Values(TryCase{"OwnName", {"cismail", "cismail.mes"}, "cismail", true, ""},
                      TryCase{"MesBeforeMsg", {"cismail.mes", "cismail.msg"}, "cismail", true, ".mes"},
                      TryCase{"MsgOnly", {"cismail.msg"}, "cismail", true, ".msg"},
                      TryCase{"TypedExtReplaced", {"cismail.mes"}, "cismail.txt", true, ".mes"},
                      TryCase{"TypedExtKept", {"cismail.txt", "cismail.mes"}, "cismail.txt", true, ".txt"},
                      TryCase{"DirectoryBesideFile", {"Mail/", "mail.mes"}, "mail", true, ".mes"},
                      TryCase{"OnlyDirectories", {"mail/", "mail.mes/", "mail.msg/"}, "mail", false, ".msg"},
                      TryCase{"NothingFound", {}, "cismail", false, ".msg"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace neb
