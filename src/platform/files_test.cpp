/*
 * Exercises the file layer through DOS-style names and checks each outcome twice: by the code that
 * IOResult() hands back, and by what the host directory then holds. The fixture gives each test a
 * fresh directory, the real system calls and no pending code; a test then swaps single entries of
 * Sys() for fakes, or uses FailingWrites, to bring about failures a healthy disk would not show.
 * Because a pending code blocks later file operations, tests read IOResult() after a step that may
 * fail before they go on. Cases that need lost privileges or a process-wide limit run in a forked
 * child, which reports through its exit code.
 */
#include "platform/files.h"
#include "platform/files_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/drives.h"
#include "platform/cores.h"
#include "platform/error_codes.h"
#include "platform/pool.h"
#include "platform/syscalls.h"
#include "platform/test_util.h"

namespace neb::platform {
namespace {

// The modes of a run whose input allows every bit.
constexpr FileModes kUsualModes{};

using neb::testing::Exists;
using neb::testing::FailingWrites;
using neb::testing::ReadFile;
using neb::testing::TempDir;
using neb::testing::WriteFile;

// Resolves links and dots in the path; when realpath fails, the path comes back unchanged rather
// than empty.
std::string Real(const std::string& host) {
  char buf[PATH_MAX];
  return realpath(host.c_str(), buf) ? std::string(buf) : host;
}

// Changes the ASCII letters A to Z only; other bytes, such as those of accented letters, stay as
// they are.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Names in a host directory.
std::set<std::string> Listing(const std::string& dir) {
  // A set makes the comparison independent of the order in which the host lists the directory.
  // Dangling links are listed too, since only names are read.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// State for the fault-injecting seam functions below.
int g_calls = 0;
// The errno that FailOpen and FailRead report; a test sets it before the call that is to fail.
int g_errno = 0;
// Counts the flushes of directories alone, so that flushes of ordinary files do not disturb the
// number.
int g_fsync_dirs = 0;

// Fails before anything reaches the disk, so the tests can bring about conditions such as a full
// descriptor table without causing them.
int FailOpen(const char*, int, mode_t) {
  errno = g_errno;
  return -1;
}
ssize_t FailRead(int, void*, size_t) {
  errno = g_errno;
  return -1;
}
// Reads, failing with EINTR on every other call.
ssize_t InterruptedRead(int fd, void* buf, size_t count) {
  // The counter starts at 0 in SetUp, so the first call fails, the second reads, the third fails
  // again. A caller that does not retry never gets a byte.
  if (g_calls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::read(fd, buf, count);
}
// Pretends that the two names lie on different host file systems, which forces Rename onto its
// copying path within one temporary directory.
int ExdevRename(const char*, const char*) {
  errno = EXDEV;
  return -1;
}
// Looks at what the descriptor refers to, counts it when it is a directory, and then does the real
// flush in either case.
int CountingFsync(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ++g_fsync_dirs;
  return ::fsync(fd);
}

// Holds the temporary directory and resets the process-wide state around each test: the drive
// table, the system call table, the pending code and the counters of the fakes. Host() and Dos()
// give the two names of one file, so a test can act through one and check through the other.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DrivesReset();
    ResetSyscalls();
    // Read for its side effect: it clears a code left pending, which would make the first
    // operation of the next test do nothing.
    IOResult();
    g_calls = 0;
    g_errno = 0;
    g_fsync_dirs = 0;
    // Resolved once here, so that Host() and Dos() both build on a path without links.
    dir_ = Real(tmp_.Host());
  }
  void TearDown() override {
    // The real calls come back before the rest, so no fake outlives its test even when an ASSERT
    // left the test early.
    ResetSyscalls();
    IOResult();
    DrivesReset();
  }

  std::string Host(const std::string& name) const { return dir_ + "/" + name; }
  std::string Dos(const std::string& name = "") const {
    // An empty name stands for the temporary directory itself, without a trailing slash.
    return TempDir::DosOf(name.empty() ? dir_ : dir_ + "/" + name);
  }

  // Runs `body` in a forked child as an ordinary user (uid and gid 65534
  // when the tests run as root) and returns its exit code; -1 when the
  // child could not drop its privileges or reach the directory.
  int AsUser(const std::function<int()>& body) {
    // The child gives up root, so the directory must let everybody create, rename and delete in
    // it; otherwise code 5 could come from the directory and not from the file under test.
    chmod(dir_.c_str(), 0777);
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (geteuid() == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups or its gid.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(200);
      }
      // The temporary directory may sit below a directory the user cannot enter.
      if (access(dir_.c_str(), R_OK | W_OK | X_OK) != 0) _exit(200);
      // _exit skips destructors and exit handlers. A normal return would let the child run the
      // rest of the test and clean up the directory the parent still uses.
      _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -2, distinct from the -1 for a child that could not start
    // its work.
    if (!WIFEXITED(status)) return -2;
    // 200 is reserved for a failed set-up, so a body must not return it. A body's own codes need
    // to lie within 0 to 255, as the exit status keeps only the low eight bits.
    return WEXITSTATUS(status) == 200 ? -1 : WEXITSTATUS(status);
  }

  // Makes a small file with known contents.
  void Make(const std::string& name, const std::string& bytes = "hello") {
    WriteFile(Host(name), bytes);
  }

  TempDir tmp_;
  std::string dir_;
  neb::testing::ScopedEnv drives_env_{"NEB_DRIVES", nullptr};
};

// ---- Pending I/O result -------------------------------------------------

// Sums a stretch of a mapping, the way a parse reads it.
struct MappedSum {
  const uint8_t* from = nullptr;
  size_t n = 0;
  size_t sum = 0;
};

// Has the plain function-and-argument form that RunOnMapping calls. The sum is kept in the
// argument, so after a fault it may hold only part of the stretch and must not be used.
void SumMapping(void* arg) {
  auto& w = *static_cast<MappedSum*>(arg);
  for (size_t k = 0; k < w.n; ++k) w.sum += w.from[k];
}

TEST_F(FilesTest, ReadingPastTheEndOfAShrunkMappingFailsOnlyTheThreadThatDidIt) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Four pages, so that after the cut to one page there is still a whole page to read and three
  // that the file no longer backs.
  Make("m.mes", std::string(4 * page, 'x'));
  File f;
  OpenRead(f, Dos("m.mes"));
  ASSERT_EQ(IOResult(), 0);
  const uint8_t* map = MapForReadingLazily(f, static_cast<int64_t>(4 * page));
  ASSERT_NE(map, nullptr);
  // The mapping keeps its four pages of addresses, but touching pages 1 to 3 now raises SIGBUS,
  // while page 0 still reads normally.
  ASSERT_EQ(::truncate(Host("m.mes").c_str(), static_cast<off_t>(page)), 0);
  // Threads at once: each sees its own outcome, and a thread that only
  // reads what the file still holds gets every byte.
  std::vector<MappedSum> work(6);
  // int and not bool: a vector<bool> packs several results into one byte, and threads writing
  // neighbouring results would race.
  std::vector<int> whole(work.size());
  std::vector<std::thread> threads;
  for (size_t k = 0; k < work.size(); ++k) {
    // Threads 1, 3 and 5 read page 2, beyond the new end; threads 0, 2 and 4 read page 0, which is
    // still there.
    const bool past_end = k % 2 == 1;
    work[k] = {map + (past_end ? 2 * page : 0), page};
    // k is captured by value because the loop goes on changing it. The vectors are captured by
    // reference and have their full size already, so their elements do not move while the threads
    // run.
    threads.emplace_back([&, k] { whole[k] = RunOnMapping(SumMapping, &work[k]); });
  }
  for (std::thread& t : threads) t.join();
  for (size_t k = 0; k < work.size(); ++k) {
    EXPECT_EQ(whole[k] != 0, k % 2 == 0) << "thread " << k;
    if (k % 2 == 0) {
      // 'x' is 120, so with pages of 4096 bytes the sum is 491520; a byte skipped or read twice
      // would change it.
      EXPECT_EQ(work[k].sum, page * 'x');
    }
  }
  // The handler is left as it was: a later guarded read still fails cleanly.
  MappedSum again{map + 3 * page, 1};
  EXPECT_FALSE(RunOnMapping(SumMapping, &again));
  Unmap(map, static_cast<int64_t>(4 * page));
  Close(f);
  IOResult();
}

TEST_F(FilesTest, PendingResultBlocksEveryOperationUntilRead) {
  File f;
  // The failed open leaves code 2 pending on purpose: the calls that follow must find it there.
  Open(f, Dos("missing"));
  EXPECT_EQ(f.fd, -1);
  EXPECT_EQ(PendingIOResult(), 2);
  SetIOResult(5);  // the first code stays
  EXPECT_EQ(PendingIOResult(), 2);

  Create(f, Dos("new"), kUsualModes);  // does nothing
  EXPECT_EQ(f.fd, -1);
  EXPECT_FALSE(Exists(Host("new")));
  Make("old");
  Erase(Dos("old"));
  EXPECT_TRUE(Exists(Host("old")));
  Rename(Dos("old"), Dos("renamed"));
  EXPECT_TRUE(Exists(Host("old")));
  TextFile t;
  TextCreate(t, Dos("text"), kUsualModes);
  EXPECT_FALSE(Exists(Host("text")));

  // Reading hands over the code and clears it, so the second read gives 0. PendingIOResult() looks
  // without clearing.
  EXPECT_EQ(IOResult(), 2);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(PendingIOResult(), 0);

  // The same call that did nothing above now works, which shows that the pending code alone held
  // it back.
  Create(f, Dos("new"), kUsualModes);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_TRUE(Exists(Host("new")));
  Close(f);
  EXPECT_EQ(IOResult(), 0);
}

TEST_F(FilesTest, OperationsOnOpenFileDoNothingWhilePending) {
  Make("f", "0123456789");
  File f;
  Open(f, Dos("f"));
  ASSERT_EQ(IOResult(), 0);
  SetIOResult(100);
  char buf[4] = {'x', 'x', 'x', 'x'};
  // Starts at a value no correct outcome has, so the 0 below shows that the blocked read still
  // sets its count.
  int64_t done = 7;
  BlockRead(f, buf, 4, &done);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(buf[0], 'x');
  BlockWrite(f, "abcd", 4);
  Truncate(f);
  Close(f);  // does nothing either: the file stays open
  EXPECT_NE(f.fd, -1);
  EXPECT_EQ(IOResult(), 100);
  EXPECT_EQ(ReadFile(Host("f")), "0123456789");
  // The first close was skipped, so the descriptor is still open and has to be closed again once
  // the code has been read.
  Close(f);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(f.fd, -1);
}

// ---- Untyped files ------------------------------------------------------

TEST_F(FilesTest, ReadWriteSeekTruncate) {
  File f;
  Create(f, Dos("data.bin"), kUsualModes);
  ASSERT_EQ(IOResult(), 0);
  EXPECT_EQ(f.name, Dos("data.bin"));
  // The position is now 10, the end of the file, which is why Eof holds until the seek back to 2.
  BlockWrite(f, "0123456789", 10);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(FileSizeOf(f), 10);
  EXPECT_TRUE(Eof(f));
  Seek(f, 2);
  EXPECT_FALSE(Eof(f));
  char buf[16] = {};
  BlockRead(f, buf, 3);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(std::string(buf, 3), "234");
  int64_t done = -1;
  // The read of three bytes from 2 left the position at 5, so only the five bytes 5 to 9 are left
  // of the 16 asked for.
  BlockRead(f, buf, 16, &done);  // a short count with `done` is no error
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(done, 5);
  EXPECT_EQ(std::string(buf, 5), "56789");
  Seek(f, 4);
  // Cuts at the current position: after the seek to 4, bytes 0 to 3 remain.
  Truncate(f);
  EXPECT_EQ(FileSizeOf(f), 4);
  // Seeking alone does not lengthen the file; the contents are still the four bytes "0123" after
  // the close.
  Seek(f, 20);  // past the end is allowed
  EXPECT_EQ(IOResult(), 0);
  EXPECT_TRUE(Eof(f));
  Sync(f);
  Close(f);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(ReadFile(Host("data.bin")), "0123");

  Open(f, Dos("data.bin"));
  ASSERT_EQ(IOResult(), 0);
  // Open starts at byte 0 and keeps the contents, so two bytes written over "0123" give "ab23".
  BlockWrite(f, "ab", 2);
  Close(f);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(ReadFile(Host("data.bin")), "ab23");
}

TEST_F(FilesTest, CreateTruncatesAndTakesTheGivenName) {
  Make("OLD.TXT", "old contents");
  File f;
  Create(f, Dos("old.txt"), kUsualModes);  // the same DOS name: the existing file
  ASSERT_EQ(IOResult(), 0);
  Close(f);
  EXPECT_EQ(ReadFile(Host("OLD.TXT")), "");
  // No name here matches in any letter case, so the new file gets the spelling as given.
  Create(f, Dos("NewFile.Txt"), kUsualModes);
  ASSERT_EQ(IOResult(), 0);
  Close(f);
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"OLD.TXT", "NewFile.Txt"}));
}

TEST_F(FilesTest, CreateNewMakesAFile) {
  File f;
  CreateNew(f, Dos("cismail.001"), kUsualModes);
  ASSERT_EQ(IOResult(), 0);
  BlockWrite(f, "x", 1);
  Close(f);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(ReadFile(Host("cismail.001")), "x");
}

TEST_F(FilesTest, ReadRetriesOnInterrupt) {
  Make("f", "abc");
  File f;
  Open(f, Dos("f"));
  Sys().read = InterruptedRead;
  char buf[3];
  // The first call of the fake fails with EINTR; the read must go on to the second call instead of
  // reporting an error.
  BlockRead(f, buf, 3);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(std::string(buf, 3), "abc");
  ResetSyscalls();
  Close(f);
}

// ---- Error codes --------------------------------------------------------

// A name that is missing, or whose path is, fails each operation with the
// DOS code for what is missing: the file (2) or the path to it (3).
TEST_F(FilesTest, Code2And3MissingFileOrPath) {
  enum class Op { kOpen, kCreate, kCreateNew, kErase, kRename, kTextCreate };
  struct Case {
    const char* what;
    Op op;
    const char* name;
    const char* to;  // the new name of a rename
    int code;
  };
  const std::vector<Case> cases = {
      {"open a missing file", Op::kOpen, "nothing.mes", nullptr, 2},
      {"erase a missing file", Op::kErase, "nothing.mes", nullptr, 2},
      {"rename a missing file", Op::kRename, "nothing.mes", "other.mes", 2},
      {"open through a dangling link", Op::kOpen, "dangling", nullptr, 2},
      {"open in a missing directory", Op::kOpen, "nodir\\file", nullptr, 3},
      {"create in a missing directory", Op::kCreate, "nodir\\file", nullptr, 3},
      {"create new in a missing directory", Op::kCreateNew, "nodir\\file", nullptr, 3},
      {"erase in a missing directory", Op::kErase, "nodir\\file", nullptr, 3},
      {"rename into a missing directory", Op::kRename, "a", "nodir\\a", 3},
      {"open below a file", Op::kOpen, "plain\\file", nullptr, 3},
      {"create below a file", Op::kCreate, "plain\\file", nullptr, 3},
      {"erase below a file", Op::kErase, "plain\\file", nullptr, 3},
      {"open on an unmounted drive", Op::kOpen, "q:\\x.mes", nullptr, 3},
      {"create on an unmounted drive", Op::kCreate, "q:\\x.mes", nullptr, 3},
      {"create new on an unmounted drive", Op::kCreateNew, "q:\\x.mes", nullptr, 3},
      {"erase on an unmounted drive", Op::kErase, "q:\\x.mes", nullptr, 3},
      {"rename on an unmounted drive", Op::kRename, "q:\\x.mes", "q:\\y.mes", 3},
      {"text file on an unmounted drive", Op::kTextCreate, "q:\\x.txt", nullptr, 3},
  };
  // These two are the only ordinary files: "a" is the source of the rename, and "plain" stands
  // where a path needs a directory.
  Make("a");
  Make("plain");
  // The link itself exists but its target does not, so opening it counts as a missing file, code
  // 2, and not as a missing path.
  ASSERT_EQ(symlink(Host("gone").c_str(), Host("dangling").c_str()), 0);
  const auto path = [&](const char* name) {
    // Names on drive q: are complete already; the others are taken as lying in the temporary
    // directory.
    return std::string(name).starts_with("q:") ? std::string(name) : Dos(name);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    File f;
    TextFile t;
    switch (c.op) {
      case Op::kOpen: Open(f, path(c.name)); break;
      case Op::kCreate: Create(f, path(c.name), kUsualModes); break;
      case Op::kCreateNew: CreateNew(f, path(c.name), kUsualModes); break;
      case Op::kErase: Erase(path(c.name)); break;
      case Op::kRename: Rename(path(c.name), path(c.to)); break;
      case Op::kTextCreate: TextCreate(t, path(c.name), kUsualModes); break;
    }
    // Reading the code also clears it, without which each later case would do nothing and show the
    // code of the earlier one.
    EXPECT_EQ(IOResult(), c.code);
  }
  EXPECT_TRUE(Exists(Host("a")));
  // No failed operation left a file behind or removed one; the dangling link is still there too.
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"a", "plain", "dangling"}));
}

// No search finds what lies below a file or on an unmounted drive.
TEST_F(FilesTest, MissingPathsAreFoundByNoSearch) {
  Make("plain");
  EXPECT_FALSE(FindFirst(Dos("plain\\file"), nullptr));
  EXPECT_FALSE(FindFirst("q:\\x.mes", nullptr));
  // Equal text is not enough: both names must lead to something that exists.
  EXPECT_FALSE(SameFile("q:\\x.mes", "q:\\x.mes"));
}

TEST_F(FilesTest, Code4TooManyOpenFiles) {
  Sys().open = FailOpen;
  // EMFILE is the limit of the process and ENFILE that of the whole system; both become code 4.
  g_errno = EMFILE;
  File f;
  Create(f, Dos("x"), kUsualModes);
  EXPECT_EQ(IOResult(), 4);
  g_errno = ENFILE;
  Create(f, Dos("x"), kUsualModes);
  EXPECT_EQ(IOResult(), 4);
}

TEST_F(FilesTest, Code5ReadOnlyFileForOrdinaryUser) {
  Make("ro.mes");
  chmod(Host("ro.mes").c_str(), 0444);
  const std::string dos = Dos("ro.mes");
  // Root may write to a file whatever its mode bits say, so the refusal can only be seen as an
  // ordinary user.
  const int rc = AsUser([&] {
    File f;
    Open(f, dos);
    if (IOResult() != 5 || f.fd != -1) return 1;
    Create(f, dos, kUsualModes);
    if (IOResult() != 5) return 2;
    DirEntry e;
    // 33 is 32 for an ordinary file plus 1 for read-only. The bit depends on who asks, so it is
    // checked in the child.
    if (!FindFirst(dos, &e) || e.attr != 33) return 3;
    return 0;
  });
  if (rc == -1) GTEST_SKIP() << "cannot run as uid 65534 in the temporary directory";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(Host("ro.mes")), "hello");
}

TEST_F(FilesTest, Code5DirectoryWhereAFileIsWanted) {
  std::filesystem::create_directory(Host("sub"));
  File f;
  Open(f, Dos("sub"));
  EXPECT_EQ(IOResult(), 5);
  Create(f, Dos("sub"), kUsualModes);
  EXPECT_EQ(IOResult(), 5);
  // The directory is called "sub", so the other spelling also checks that letter case is ignored
  // here.
  CreateNew(f, Dos("SUB"), kUsualModes);
  EXPECT_EQ(IOResult(), 5);
  Erase(Dos("sub"));
  EXPECT_EQ(IOResult(), 5);
  EXPECT_TRUE(std::filesystem::is_directory(Host("sub")));
}

TEST_F(FilesTest, Code5SymbolicLinkAtCreate) {
  Make("target", "keep me");
  symlink(Host("target").c_str(), Host("link").c_str());
  symlink(Host("nowhere").c_str(), Host("dangling").c_str());
  File f;
  // Following the link would empty its target. The refusal must come before any truncation, so the
  // target's contents are checked as well as the code.
  Create(f, Dos("link"), kUsualModes);
  EXPECT_EQ(IOResult(), 5);
  EXPECT_EQ(ReadFile(Host("target")), "keep me");
  Create(f, Dos("dangling"), kUsualModes);
  EXPECT_EQ(IOResult(), 5);
  // Creating through the dangling link would have made the file it points to.
  EXPECT_FALSE(Exists(Host("nowhere")));
  TextFile t;
  TextCreate(t, Dos("LINK"), kUsualModes);
  EXPECT_EQ(IOResult(), 5);
  EXPECT_EQ(ReadFile(Host("target")), "keep me");
  // Opening an existing file goes through a link.
  Open(f, Dos("link"));
  EXPECT_EQ(IOResult(), 0);
  Close(f);
}

TEST_F(FilesTest, Code5ExclusiveCreateOntoAnyCase) {
  Make("MAIL.001", "first");
  File f;
  CreateNew(f, Dos("mail.001"), kUsualModes);
  EXPECT_EQ(IOResult(), 5);
  CreateNew(f, Dos("MAIL.001"), kUsualModes);
  EXPECT_EQ(IOResult(), 5);
  EXPECT_EQ(ReadFile(Host("MAIL.001")), "first");
  // Even when the name was remembered under a spelling that is not there.
  RememberSpelling(Dos("mail.002"), Host("mail.002"));
  // Made through its host path after the spelling "mail.002" was remembered. A check of the
  // remembered spelling alone would find nothing and create a second file with the same DOS name.
  Make("Mail.002", "second");
  CreateNew(f, Dos("mail.002"), kUsualModes);
  EXPECT_EQ(IOResult(), 5);
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"MAIL.001", "Mail.002"}));
  // A dangling link is a name that exists.
  symlink(Host("nowhere").c_str(), Host("mail.003").c_str());
  CreateNew(f, Dos("MAIL.003"), kUsualModes);
  EXPECT_EQ(IOResult(), 5);
  EXPECT_FALSE(Exists(Host("nowhere")));
}

TEST_F(FilesTest, Code6BadHandle) {
  File f;
  char buf[4];
  // A fresh File has no descriptor, so each operation gives code 6, Close included.
  BlockRead(f, buf, 4);
  EXPECT_EQ(IOResult(), 6);
  BlockWrite(f, buf, 4);
  EXPECT_EQ(IOResult(), 6);
  Seek(f, 0);
  EXPECT_EQ(IOResult(), 6);
  Close(f);
  EXPECT_EQ(IOResult(), 6);
  f.fd = 1000;  // a descriptor that is not open
  // Makes sure that the number is really unused; were it open, the calls below would act on
  // somebody else's file.
  ASSERT_EQ(fcntl(1000, F_GETFD), -1);
  Seek(f, 0);
  EXPECT_EQ(IOResult(), 6);
  BlockRead(f, buf, 4);
  EXPECT_EQ(IOResult(), 6);
}

TEST_F(FilesTest, Code8OutOfMemory) {
  Sys().open = FailOpen;
  g_errno = ENOMEM;
  File f;
  Open(f, Dos("x"));
  EXPECT_EQ(IOResult(), 8);
}

TEST_F(FilesTest, Code17RenameAcrossDrives) {
  std::filesystem::create_directory(Host("d"));
  // Drive d: is a directory below the temporary one, so both names of the rename lie on one host
  // file system.
  setenv("NEB_DRIVES", ("d=" + Host("d")).c_str(), 1);
  std::string error;
  ASSERT_TRUE(DrivesInit(&error)) << error;
  Make("a.mes");
  // The host could do this rename, yet it gives 17: the drives of the two DOS names decide, not
  // the file systems below them.
  Rename(Dos("a.mes"), "d:\\a.mes");
  EXPECT_EQ(IOResult(), 17);
  EXPECT_TRUE(Exists(Host("a.mes")));
  EXPECT_FALSE(Exists(Host("d/a.mes")));
  // Within drive d: it is an ordinary rename.
  Make("d/b.mes");
  // The drive letter is compared without regard to case, so d: and D: are one drive.
  Rename("d:\\b.mes", "D:\\c.mes");
  EXPECT_EQ(IOResult(), 0);
  EXPECT_TRUE(Exists(Host("d/c.mes")));
}

TEST_F(FilesTest, Code100NegativeSeekShortReadReadError) {
  Make("f", "abc");
  File f;
  Open(f, Dos("f"));
  Seek(f, -1);
  EXPECT_EQ(IOResult(), 100);
  Seek(f, 0);
  char buf[8];
  // The file has three bytes and eight are wanted. Without a count to report the shortage in, the
  // short read is itself the error.
  BlockRead(f, buf, 8);  // fewer bytes than the count, no `done`
  EXPECT_EQ(IOResult(), 100);
  Seek(f, 0);
  Sys().read = FailRead;
  g_errno = EIO;
  int64_t done = -1;
  // A failed read is an error even with a count; the count goes from -1 to 0, the bytes really
  // read.
  BlockRead(f, buf, 3, &done);
  EXPECT_EQ(IOResult(), 100);
  EXPECT_EQ(done, 0);
  ResetSyscalls();
  Close(f);
  EXPECT_EQ(IOResult(), 0);
}

TEST_F(FilesTest, Code101ShortWriteUnderFileSizeLimit) {
  const std::string dos = Dos("big");
  const std::string host = Host("big");
  fflush(nullptr);
  // The limit holds for the whole process, and an ordinary process cannot raise its hard limit
  // again, so it is set in a child only.
  const pid_t pid = fork();
  if (pid == 0) {
    // A write beyond the limit sends SIGXFSZ, which ends the process by default; ignored, it lets
    // the write fail with an error instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {10, 10};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(9);
    const std::string bytes(100, 'x');
    File f;
    Create(f, dos, kUsualModes);
    if (IOResult() != 0) _exit(1);
    // The first ten bytes fit under the limit and the other 90 do not.
    BlockWrite(f, bytes.data(), 100);  // no count: a short write is 101
    if (IOResult() != 101) _exit(2);
    Close(f);
    Create(f, dos, kUsualModes);
    int64_t done = -1;
    BlockWrite(f, bytes.data(), 100, &done);  // with count: no error
    if (IOResult() != 0 || done != 10) _exit(3);
    TextFile t;
    TextCreate(t, dos, kUsualModes);
    // The line is 102 bytes with its line end and stays in the buffer, so the limit is met only
    // when TextClose writes it out.
    TextWriteLine(t, bytes);
    TextClose(t);
    if (IOResult() != 101 || t.file.fd != -1) _exit(4);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The last create emptied the file, and the text write again got as far as the limit of ten
  // bytes.
  EXPECT_EQ(std::filesystem::file_size(host), 10u);
}

TEST_F(FilesTest, Code101ShortWriteThroughTheSeam) {
  File f;
  Create(f, Dos("w"), kUsualModes);
  ASSERT_EQ(IOResult(), 0);
  {
    // Four bytes are accepted, and the write after them fails with the given errno.
    FailingWrites writes(4, ENOSPC);
    BlockWrite(f, "abcdefgh", 8);
    EXPECT_EQ(IOResult(), 101);
    // The allowance is used up by the write above, so it is set anew for each case.
    writes.Reset(4, ENOSPC);
    int64_t done = -1;
    BlockWrite(f, "abcdefgh", 8, &done);  // disk full shows as the short count
    EXPECT_EQ(IOResult(), 0);
    EXPECT_EQ(done, 4);
    writes.Reset(4, EIO);  // any other failure is an error even with a count
    BlockWrite(f, "abcdefgh", 8, &done);
    // The count is still right, 4, so a caller can tell how far the write got before the failure.
    EXPECT_EQ(IOResult(), 101);
    EXPECT_EQ(done, 4);
    // A used-up quota is treated like a full disk: 101 when no count is asked for.
    writes.Reset(4, EDQUOT);
    BlockWrite(f, "abcdefgh", 8);
    EXPECT_EQ(IOResult(), 101);
  }
  Close(f);
  EXPECT_EQ(IOResult(), 0);
}

TEST_F(FilesTest, Code150ReadOnlyFileSystem) {
  Sys().open = FailOpen;
  g_errno = EROFS;
  File f;
  Create(f, Dos("x"), kUsualModes);
  EXPECT_EQ(IOResult(), 150);
  ResetSyscalls();
  // The failed create opened nothing, so the same name can be created once the real calls are
  // back.
  Create(f, Dos("x"), kUsualModes);
  ASSERT_EQ(IOResult(), 0);
  {
    FailingWrites writes(0, EROFS);
    BlockWrite(f, "a", 1);
    EXPECT_EQ(IOResult(), 150);
  }
  Close(f);
}

TEST_F(FilesTest, OtherHostErrorsFallBack) {
  Sys().open = FailOpen;
  // An errno without a DOS code of its own. What it becomes depends on the operation: 5 for an
  // open, 100 for a read, 101 for a write.
  g_errno = EOPNOTSUPP;
  File f;
  Open(f, Dos("x"));
  EXPECT_EQ(IOResult(), 5);
  ResetSyscalls();
  Make("x", "abc");
  Open(f, Dos("x"));
  ASSERT_EQ(IOResult(), 0);
  // g_errno still holds EOPNOTSUPP from the open above.
  Sys().read = FailRead;
  char buf[3];
  BlockRead(f, buf, 3);
  EXPECT_EQ(IOResult(), 100);
  {
    FailingWrites writes(0, EOPNOTSUPP);
    BlockWrite(f, buf, 3);
    EXPECT_EQ(IOResult(), 101);
  }
  ResetSyscalls();
  Close(f);
}

// ---- Text files ---------------------------------------------------------

TEST_F(FilesTest, TextFileLinesEndWithCrLf) {
  TextFile t;
  TextCreate(t, Dos("list.txt"), kUsualModes);
  ASSERT_EQ(IOResult(), 0);
  TextWriteLine(t, "first");
  TextWriteLine(t, "");
  // The control byte and the byte above 127 must reach the file unchanged, as no character
  // conversion takes place.
  TextWriteLine(t, std::string("\x10 cut \xFB", 7));
  TextClose(t);
  EXPECT_EQ(IOResult(), 0);
  // 7 bytes for "first" with its line end, 2 for the empty line and 9 for the last one make the
  // 18.
  EXPECT_EQ(ReadFile(Host("list.txt")), std::string("first\r\n\r\n\x10 cut \xFB\r\n", 18));
}

TEST_F(FilesTest, TextFileWritesWhenTheBufferPasses1MiB) {
  TextFile t;
  TextCreate(t, Dos("big.txt"), kUsualModes);
  ASSERT_EQ(IOResult(), 0);
  const std::string line(98, 'y');  // 100 bytes with CR LF
  std::string expected;
  for (int i = 0; i < 10700; ++i) {
    TextWriteLine(t, line);
    expected += line + "\r\n";
  }
  EXPECT_GT(std::filesystem::file_size(Host("big.txt")), 0u);
  EXPECT_LE(std::filesystem::file_size(Host("big.txt")), 1070000u);
  TextClose(t);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(ReadFile(Host("big.txt")), expected);
}

TEST_F(FilesTest, TextFileWriteErrorIs101AtClose) {
  TextFile t;
  TextCreate(t, Dos("t.txt"), kUsualModes);
  ASSERT_EQ(IOResult(), 0);
  TextWriteLine(t, "line");
  // Set up after the line was written: the line is only in the buffer until now, so the failure
  // shows first at the close.
  FailingWrites writes(0, EIO);
  TextClose(t);
  EXPECT_EQ(IOResult(), 101);
  // The descriptor is released although the last write failed, so a caller need not close a second
  // time.
  EXPECT_EQ(t.file.fd, -1);
}

TEST_F(FilesTest, WritesOnAThreadTellTheirFailureAndLeaveNothingPending) {
  TextFile t;
  TextCreate(t, Dos("t.txt"), kUsualModes);
  ASSERT_EQ(IOResult(), 0);
  int code = -1;
  EXPECT_EQ(BlockWriteOnThread(t.file, "abc", 3, &code), 3);
  EXPECT_EQ(code, 0);
  {
    // Only "de" gets through, so the file holds "abcde" and the position is 5.
    FailingWrites writes(2, ENOSPC);  // a full disk is a short count alone
    EXPECT_EQ(BlockWriteOnThread(t.file, "defg", 4, &code), 2);
    EXPECT_EQ(code, 0);
    writes.Reset(0, EIO);
    EXPECT_EQ(BlockWriteOnThread(t.file, "h", 1, &code), 0);
    EXPECT_EQ(code, kWriteFault);
  }
  // The failures came back through `code` alone. A pending one would have blocked the run's own
  // operations.
  EXPECT_EQ(PendingIOResult(), 0);
  int64_t done = -1;
  // Turns "abcde" into "aBCde" and leaves the position at 3, in the middle of the file.
  EXPECT_EQ(WriteAtFromThread(t.file, 1, "BC", 2, &done), 0);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(WriteAtFromThread(t.file, 5, "", 0, &done), 0);  // back behind "abcde"
  // Without the move back to 5, this line would overwrite the "de".
  TextWriteLine(t, "i");  // the buffer goes on behind what was written
  TextClose(t);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(ReadFile(Host("t.txt")), "aBCdei\r\n");
  // The descriptor is gone after the close; the failure is told through `code`, with 0 bytes
  // written and nothing pending.
  EXPECT_EQ(BlockWriteOnThread(t.file, "x", 1, &code), 0);
  EXPECT_EQ(code, kBadHandle);
  EXPECT_EQ(WriteAtFromThread(t.file, 0, "x", 1, &done), kBadHandle);
  EXPECT_EQ(PendingIOResult(), 0);
  EXPECT_EQ(TextBufferLimit(), 1024u * 1024u);
}

TEST_F(FilesTest, GatheredWritesOnAThreadGoInOrderAndTellAFullDiskByTheCount) {
  TextFile t;
  TextCreate(t, Dos("g.txt"), kUsualModes);
  ASSERT_EQ(IOResult(), 0);
  // Arrays and not literals, because an iovec holds a pointer to non-const data.
  char a[] = "ab";
  char b[] = "";
  char c[] = "cde";
  // The empty piece in the middle must neither end the write early nor count as a failure.
  iovec pieces[] = {{a, 2}, {b, 0}, {c, 3}};
  int code = -1;
  EXPECT_EQ(BlockWriteGatherOnThread(t.file, pieces, 3, &code), 5);  // the real writev
  EXPECT_EQ(code, 0);
  {
    FailingWrites writes(4, ENOSPC);  // a fake write meets every piece on its own
    // The allowance of four covers "ab" and the first two bytes of "cde", so the cut falls inside
    // a piece.
    EXPECT_EQ(BlockWriteGatherOnThread(t.file, pieces, 3, &code), 4);
    EXPECT_EQ(code, 0);
    writes.Reset(0, EIO);
    EXPECT_EQ(BlockWriteGatherOnThread(t.file, pieces, 3, &code), 0);
    EXPECT_EQ(code, kWriteFault);
  }
  EXPECT_EQ(PendingIOResult(), 0);
  TextClose(t);
  EXPECT_EQ(IOResult(), 0);
  // The full five bytes of the first write, then the four of the cut one; the write that failed
  // with EIO added nothing.
  EXPECT_EQ(ReadFile(Host("g.txt")), "abcdeabcd");
  EXPECT_EQ(BlockWriteGatherOnThread(t.file, pieces, 3, &code), 0);
  EXPECT_EQ(code, kBadHandle);
}

// ---- Directory look-up --------------------------------------------------

TEST_F(FilesTest, FindFirstFilesAndDirectories) {
  Make("Mail.Mes", "12345");
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so 93 and 2 mean March 1993, as the entry
  // must show below.
  tm.tm_year = 93;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 7;
  tm.tm_sec = 4;
  // Lets the library work out whether summer time applies; a fixed guess could shift the hour.
  tm.tm_isdst = -1;
  // mktime takes the fields as local time, so the look-up must also give local time for the hour
  // to come out as 9.
  const time_t when = mktime(&tm);
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Host("Mail.Mes").c_str(), times, 0), 0);

  DirEntry e;
  ASSERT_TRUE(FindFirst(Dos("mail.mes"), &e));
  EXPECT_EQ(e.size, 5);
  EXPECT_EQ(e.attr, 32);
  EXPECT_EQ(e.year, 1993);
  EXPECT_EQ(e.month, 3);
  EXPECT_EQ(e.day, 5);
  EXPECT_EQ(e.hour, 9);
  EXPECT_EQ(e.minute, 7);
  EXPECT_EQ(e.second, 4);

  std::filesystem::create_directory(Host("Sub"));
  ASSERT_TRUE(FindFirst(Dos("SUB"), &e));
  EXPECT_EQ(e.attr, 16);
  // The temporary directory itself can be looked up as well, by its name without a trailing part.
  ASSERT_TRUE(FindFirst(Dos(), &e));
  EXPECT_EQ(e.attr, 16);
  EXPECT_FALSE(FindFirst(Dos("none"), &e));
  EXPECT_FALSE(FindFirst(Dos("none\\deeper"), &e));
  // Wildcards are ordinary characters.
  EXPECT_FALSE(FindFirst(Dos("*.mes"), &e));
  // The pending result does not touch the look-up.
  SetIOResult(2);
  // Unlike the operations that change or open files, the look-up works while a code is pending,
  // and it leaves that code alone.
  EXPECT_TRUE(FindFirst(Dos("mail.mes"), &e));
  EXPECT_EQ(IOResult(), 2);
}

TEST_F(FilesTest, FindFirstFollowsLinksAndCountsDanglingOnes) {
  Make("target", "1234567");
  symlink(Host("target").c_str(), Host("link").c_str());
  symlink(Host("nowhere").c_str(), Host("dangling").c_str());
  DirEntry e;
  // The size is that of the target, seven bytes, and not the length of the path stored in the
  // link.
  ASSERT_TRUE(FindFirst(Dos("link"), &e));
  EXPECT_EQ(e.size, 7);
  EXPECT_EQ(e.attr, 32);
  ASSERT_TRUE(FindFirst(Dos("DANGLING"), &e));
  // With no target to ask, the link counts as an empty ordinary file; it is found all the same,
  // because its name is taken.
  EXPECT_EQ(e.size, 0);
  EXPECT_EQ(e.attr, 32);
  EXPECT_GT(e.year, 2000);
  std::filesystem::create_directory(Host("dir"));
  symlink(Host("dir").c_str(), Host("dirlink").c_str());
  ASSERT_TRUE(FindFirst(Dos("dirlink"), &e));
  EXPECT_EQ(e.attr, 16);
}

TEST_F(FilesTest, FindFirstReadOnlyEntriesForOrdinaryUser) {
  Make("ro");
  chmod(Host("ro").c_str(), 0444);
  Make("rw");
  chmod(Host("rw").c_str(), 0666);
  std::filesystem::create_directory(Host("rodir"));
  chmod(Host("rodir").c_str(), 0555);
  std::filesystem::create_directory(Host("rwdir"));
  chmod(Host("rwdir").c_str(), 0777);
  // Worked out before the fork, so that the child only does the look-ups.
  const std::string ro = Dos("ro"), rw = Dos("rw"), rodir = Dos("rodir"), rwdir = Dos("rwdir");
  const int rc = AsUser([&] {
    DirEntry e;
    if (!FindFirst(ro, &e) || e.attr != 33) return 1;
    if (!FindFirst(rw, &e) || e.attr != 32) return 2;
    // 17 is 16 for a directory plus 1 for read-only; mode 0555 gives the ordinary user no right to
    // write.
    if (!FindFirst(rodir, &e) || e.attr != 17) return 3;
    if (!FindFirst(rwdir, &e) || e.attr != 16) return 4;
    return 0;
  });
  if (rc == -1) GTEST_SKIP() << "cannot run as uid 65534 in the temporary directory";
  EXPECT_EQ(rc, 0);
}

TEST_F(FilesTest, SameFile) {
  Make("Mail.mes");
  Make("other.mes");
  link(Host("Mail.mes").c_str(), Host("hard.mes").c_str());
  symlink(Host("Mail.mes").c_str(), Host("soft.mes").c_str());
  EXPECT_TRUE(SameFile(Dos("mail.mes"), Dos("MAIL.MES")));
  // A hard link is a second name of the same file, so the answer rests on the file's identity and
  // not on its name.
  EXPECT_TRUE(SameFile(Dos("mail.mes"), Dos("hard.mes")));
  EXPECT_TRUE(SameFile(Dos("soft.mes"), Dos("mail.mes")));
  EXPECT_FALSE(SameFile(Dos("mail.mes"), Dos("other.mes")));
  EXPECT_FALSE(SameFile(Dos("mail.mes"), Dos("missing.mes")));
  // A missing file is not even the same as itself, since there is nothing to compare.
  EXPECT_FALSE(SameFile(Dos("missing.mes"), Dos("missing.mes")));
}

// ---- Rename and erase ---------------------------------------------------

// A swap flushes its directory once, after its last rename, not each rename.
TEST_F(FilesTest, RenameMovesAndSyncDirectoryFlushesTheDirectory) {
  Make("a.mes", "A");
  Sys().fsync = CountingFsync;
  Rename(Dos("a.mes"), Dos("b.mes"));
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(Listing(dir_), std::set<std::string>{"b.mes"});
  EXPECT_EQ(ReadFile(Host("b.mes")), "A");
  // The rename on its own must not flush; whoever renames has to call SyncDirectory afterwards.
  EXPECT_EQ(g_fsync_dirs, 0);
  // Takes the name of a file and flushes the directory that holds it.
  SyncDirectory(Dos("b.mes"));
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(g_fsync_dirs, 1);
}

int g_dir_fsync_errno = 0;
// Fails only for directories; a flush of an ordinary file still goes to the host.
int FailingDirFsync(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = g_dir_fsync_errno;
    return -1;
  }
  return ::fsync(fd);
}

// An I/O error of the flush is a failure; a file system that cannot flush
// directories at all is none.
TEST_F(FilesTest, SyncDirectoryReportsIOErrorsOnly) {
  Make("a.mes", "A");
  Sys().fsync = FailingDirFsync;
  const std::vector<std::pair<int, int>> cases = {
      {EIO, 101}, {ENOSPC, 101}, {EINVAL, 0}, {ENOTSUP, 0}, {EROFS, 0}};
  // EROFS counts as no failure here, although a write that meets it gives 150.
  for (const auto& [err, code] : cases) {
    g_dir_fsync_errno = err;
    SyncDirectory(Dos("a.mes"));
    EXPECT_EQ(IOResult(), code) << "errno " << err;
  }
}

TEST_F(FilesTest, RenameOntoExistingFileFailsAndChangesNothing) {
  Make("a.mes", "A");
  Make("B.MES", "B");
  Rename(Dos("a.mes"), Dos("b.mes"));
  EXPECT_EQ(IOResult(), 5);
  Rename(Dos("a.mes"), Dos("B.MES"));
  EXPECT_EQ(IOResult(), 5);
  // The remembered spelling is gone from disk, but another letter case of
  // the name is there.
  RememberSpelling(Dos("c.mes"), Host("c.mes"));
  // Made only after the spelling "c.mes" was remembered, so the rename has to look for other
  // letter cases on disk to notice the clash.
  Make("C.mes", "C");
  Rename(Dos("a.mes"), Dos("c.mes"));
  EXPECT_EQ(IOResult(), 5);
  // A dangling link holds its name too.
  symlink(Host("nowhere").c_str(), Host("d.mes").c_str());
  Rename(Dos("a.mes"), Dos("D.MES"));
  EXPECT_EQ(IOResult(), 5);
  // All four names are as before: a refused rename neither moved its source nor replaced anything.
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"a.mes", "B.MES", "C.mes", "d.mes"}));
  EXPECT_EQ(ReadFile(Host("a.mes")), "A");
  EXPECT_EQ(ReadFile(Host("B.MES")), "B");
  EXPECT_EQ(ReadFile(Host("C.mes")), "C");
}

TEST_F(FilesTest, RenameOntoTheInputNameKeepsItsTypedSpelling) {
  Make("CISMAIL.MES", "old");
  // ExpandPath is given the name as typed, in capitals; the renames below use only its lower-case
  // form.
  const std::optional<std::string> typed = ExpandPath(Host("CISMAIL.MES"));
  ASSERT_TRUE(typed);
  const std::string input = Lower(*typed);
  // Everything before the last backslash, so the numbered names land beside the input.
  const std::string dir = input.substr(0, input.rfind('\\'));
  // Update mode: the input moves to a numbered name, the new file takes the
  // input's name.
  Rename(input, dir + "\\cismail.001");
  ASSERT_EQ(IOResult(), 0);
  File f;
  CreateNew(f, dir + "\\cismail.002", kUsualModes);
  BlockWrite(f, "new", 3);
  Close(f);
  ASSERT_EQ(IOResult(), 0);
  // The target is given in lower case, yet the file must appear as CISMAIL.MES: the spelling of
  // the typed name has to outlive the first rename, which took the old file away.
  Rename(dir + "\\cismail.002", input);
  ASSERT_EQ(IOResult(), 0);
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"CISMAIL.MES", "cismail.001"}));
  EXPECT_EQ(ReadFile(Host("CISMAIL.MES")), "new");
  EXPECT_EQ(ReadFile(Host("cismail.001")), "old");
}

TEST_F(FilesTest, RenameAcrossHostFileSystemsCopies) {
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>('a' + i % 26);
  Make("src.mes", bytes);
  // The first time is the last access, the second the last change; they differ, so a mix-up of the
  // two would show.
  const struct timespec times[2] = {{700000000, 0}, {733000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Host("src.mes").c_str(), times, 0), 0);
  Sys().rename_noreplace = ExdevRename;
  Rename(Dos("src.mes"), Dos("Dst.Mes"));
  EXPECT_EQ(IOResult(), 0);
  // The copy replaces the rename fully: the source is gone and the target has the spelling it was
  // given.
  EXPECT_EQ(Listing(dir_), std::set<std::string>{"Dst.Mes"});
  EXPECT_EQ(ReadFile(Host("Dst.Mes")), bytes);
  struct stat st;
  ASSERT_EQ(stat(Host("Dst.Mes").c_str(), &st), 0);
  // A plain copy would carry the time at which it was made; the source's time of last change must
  // be taken over.
  EXPECT_EQ(st.st_mtime, 733000000);
}

TEST_F(FilesTest, FailedCopyRemovesTheTargetAndKeepsTheSource) {
  Make("src.mes", std::string(100000, 'z'));
  Sys().rename_noreplace = ExdevRename;
  {
    // 30000 of the 100000 bytes fit, so an incomplete target exists when the error comes and has
    // to be removed again.
    FailingWrites writes(30000, ENOSPC);  // the disk fills within the copy
    Rename(Dos("src.mes"), Dos("dst.mes"));
    EXPECT_EQ(IOResult(), 101);
    EXPECT_EQ(writes.Written(), 30000u);
    EXPECT_EQ(Listing(dir_), std::set<std::string>{"src.mes"});
    EXPECT_EQ(ReadFile(Host("src.mes")), std::string(100000, 'z'));

    // Fails on the first write, so the target is still empty; it must be removed just the same,
    // and the code is now 150.
    writes.Reset(0, EROFS);
    Rename(Dos("src.mes"), Dos("dst.mes"));
    EXPECT_EQ(IOResult(), 150);
    EXPECT_EQ(Listing(dir_), std::set<std::string>{"src.mes"});
  }
  ResetSyscalls();
  // The reset took away this fake as well, so it is set again to reach the copy.
  Sys().rename_noreplace = ExdevRename;
  Sys().read = FailRead;
  g_errno = EIO;
  Rename(Dos("src.mes"), Dos("dst.mes"));
  EXPECT_EQ(IOResult(), 100);
  EXPECT_EQ(Listing(dir_), std::set<std::string>{"src.mes"});
}

TEST_F(FilesTest, EraseDeletes) {
  Make("Gone.Mes");
  Erase(Dos("gone.mes"));
  EXPECT_EQ(IOResult(), 0);
  EXPECT_FALSE(Exists(Host("Gone.Mes")));
  // The name was found a moment ago under the spelling "Gone.Mes"; once the file is deleted, it
  // must count as missing again.
  Erase(Dos("gone.mes"));
  EXPECT_EQ(IOResult(), 2);
}

// Only the pages wholly inside the range go; the bytes in pages it only
// touches stay. A private anonymous mapping shows which went: they read
// as zeros again.
TEST_F(FilesTest, ReleasingARangeLetsGoOfTheWholePagesInsideIt) {
  const auto page = static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  const size_t size = static_cast<size_t>(4 * page);
  void* area = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(area);
  // Each page is written first, so that a zero later can only mean that the page was let go.
  std::memset(bytes, 'x', size);
  ReleaseMappingRange(bytes, 10, page - 1);  // inside one page: nothing goes
  // With pages of 4096 bytes the range starts at 2048: page 0 is only partly covered, pages 1 and
  // 2 wholly, and of page 3 just the beginning.
  ReleaseMappingRange(bytes, page / 2, 3 * page + 10);
  for (int64_t p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    const uint8_t expected = p == 1 || p == 2 ? 0 : 'x';
    EXPECT_EQ(bytes[p * page], expected);
    // The last byte of each page is checked with the first, so a page cleared in part would show
    // at either end.
    EXPECT_EQ(bytes[p * page + page - 1], expected);
  }
  ::munmap(area, size);
}

// Filled on several threads, the mapping holds the file's bytes all the same,
// and a file that shrank afterwards is met as with any mapping.
TEST_F(FilesTest, AMappingFilledOnThreadsHoldsTheFile) {
  std::string bytes(size_t{20} << 20, '\0');
  // Neighbouring pages of 4096 bytes start with different letters: page 0 with 'a', page 1 with
  // 'd', page 2 with 'g'. A part filled from the wrong page therefore shows up.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7919 + i / 4096) % 26);
  neb::testing::WriteFile(Host("big"), bytes);
  File f;
  OpenRead(f, Dos("big"));
  ASSERT_EQ(IOResult(), 0);
  Pool pool(CoreCount());
  // One thread, a number that does not divide the 20 MiB evenly, and a larger one must all give
  // the same bytes.
  for (int threads : {1, 3, 16}) {
    SCOPED_TRACE(threads);
    const uint8_t* map = MapForReadingOnThreads(f, static_cast<int64_t>(bytes.size()), pool, threads);
    ASSERT_NE(map, nullptr);
    // Compared as a whole under EXPECT_TRUE, so that a mismatch does not print 20 MiB of text.
    EXPECT_TRUE(std::memcmp(map, bytes.data(), bytes.size()) == 0) << "mapping differs";
    Unmap(map, static_cast<int64_t>(bytes.size()));
  }
  const uint8_t* map = MapForReadingOnThreads(f, static_cast<int64_t>(bytes.size()), pool, 4);
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(::truncate(Host("big").c_str(), 8192), 0);
  char got[16];
  // Bytes 4096 to 4111 lie below the new end at 8192, so the copy still works although the file
  // has shrunk.
  EXPECT_TRUE(CopyFromMapping(got, map + 4096, sizeof got));
  // 12 MiB lies far beyond the new end. Having been filled once does not keep those pages; the
  // copy must return false, not crash.
  EXPECT_FALSE(CopyFromMapping(got, map + (size_t{12} << 20), sizeof got));
  Unmap(map, static_cast<int64_t>(bytes.size()));
  Close(f);
  EXPECT_EQ(IOResult(), 0);
}

// The copy that also gives its last byte: the bytes and that byte as the
// file has them, and nothing but false where the file no longer reaches.
TEST_F(FilesTest, ACopyFromAMappingGivesItsLastByte) {
  std::string bytes(3 * 4096, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  neb::testing::WriteFile(Host("tail"), bytes);
  File f;
  OpenRead(f, Dos("tail"));
  ASSERT_EQ(IOResult(), 0);
  const uint8_t* map = MapForReadingLazily(f, static_cast<int64_t>(bytes.size()));
  ASSERT_NE(map, nullptr);
  // A single byte, which is also the last; 200 bytes across the boundary at 4096; and 8000 bytes,
  // from 100 up to 8099.
  for (const auto& [from, n] : {std::pair<size_t, size_t>{0, 1}, {4000, 200}, {100, 8000}}) {
    SCOPED_TRACE(from);
    std::string got(n, '-');
    uint8_t last = 0;
    ASSERT_TRUE(CopyFromMapping(got.data(), map + from, n, &last));
    EXPECT_EQ(got, bytes.substr(from, n));
    // For 200 bytes from 4000 the last is byte 4199; 4199 % 23 is 13, so it is 'n'.
    EXPECT_EQ(last, static_cast<uint8_t>(bytes[from + n - 1]));
  }
  ASSERT_EQ(::truncate(Host("tail").c_str(), 4096), 0);
  std::string got(16, '-');
  // Both start as '-', which the file does not contain, so the checks below can tell that a
  // refused copy wrote neither the bytes nor the last byte.
  uint8_t last = '-';
  // Past the new end: the last byte's page is gone, the copy is refused.
  EXPECT_FALSE(CopyFromMapping(got.data(), map + 2 * 4096, got.size(), &last));
  EXPECT_EQ(last, '-');
  EXPECT_EQ(got, std::string(16, '-'));
  Unmap(map, static_cast<int64_t>(bytes.size()));
  Close(f);
  EXPECT_EQ(IOResult(), 0);
}

}  // namespace
}  // namespace neb::platform
