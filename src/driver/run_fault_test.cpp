// Fault injection over whole runs of update and replace mode: for each kind
// of system call and every k the run reaches, the k-th call fails (EIO, and
// ENOSPC for writes) or the run is cut off right there. Whatever happens,
// every message of the archive must still be whole under the input's name,
// the numbered name or the swap's temporary name, and no injected failure
// may end with exit code 0.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/run.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/syscalls.h"
#include "platform/test_util.h"

namespace neb {
namespace {

std::string Message(const std::string& subject, const std::string& body) {
  return "Date:  05-Mar-93 14:05 EST\r\nFrom:  John Smith [12345,678]\r\nSubj:  " + subject +
         "\r\n" + body;
}

// A few messages, one of them twice, and a Ctrl-Z at the end.
const std::vector<std::string> kMessages = {
    Message("Zulu", "Last in order.\r\n\r\n"),
    Message("Alpha", "First in order.\r\n\r\n"),
    Message("Mike", "In the middle.\r\n\r\n"),
};
std::string Archive() { return kMessages[0] + kMessages[1] + kMessages[2] + kMessages[1] + "\x1a"; }

// Messages enough for more than one page of the table, some twice.
std::vector<std::string> ManyMessages() {
  std::vector<std::string> messages;
  for (int n = 0; n < 450; ++n)
    messages.push_back(Message("Subject " + std::to_string((n * 7919) % 450),
                               "Body " + std::to_string(n) + ".\r\n\r\n"));
  return messages;
}
std::string ManyArchive(const std::vector<std::string>& messages) {
  std::string bytes;
  for (size_t n = 0; n < messages.size(); ++n) {
    bytes += messages[n];
    if (n % 9 == 0) bytes += messages[n];
  }
  return bytes;
}

enum class Call { kWrite, kFsync, kRename, kUnlink, kOpen, kRead, kStat, kLstat, kAccess };

const char* NameOf(Call c) {
  switch (c) {
    case Call::kWrite: return "write";
    case Call::kFsync: return "fsync";
    case Call::kRename: return "rename";
    case Call::kUnlink: return "unlink";
    case Call::kOpen: return "open";
    case Call::kRead: return "read";
    case Call::kStat: return "stat";
    case Call::kLstat: return "lstat";
    case Call::kAccess: return "access";
  }
  return "?";
}

constexpr int kCutOff = 0;  // "errno" of a case that ends the process instead
constexpr int kCutExit = 77;

// What the child shares with the parent: calls of the chosen kind made.
struct Shared {
  int calls = 0;
};

Call g_call;
int g_k = 0;
int g_errno = 0;
int g_console = -1, g_keys = -1;
Shared* g_shared = nullptr;

// True when this call is the k-th of its kind: it fails or ends the run.
bool Strike() {
  if (++g_shared->calls != g_k) return false;
  if (g_errno == kCutOff) _exit(kCutExit);
  errno = g_errno;
  return true;
}

// Console and keyboard are left alone: their faults are not file faults.
bool Counted(int fd) { return fd != g_console && fd != g_keys; }

ssize_t HookWrite(int fd, const void* buf, size_t count) {
  if (Counted(fd) && Strike()) return -1;
  return ::write(fd, buf, count);
}
ssize_t HookRead(int fd, void* buf, size_t count) {
  if (Counted(fd) && Strike()) return -1;
  return ::read(fd, buf, count);
}
int HookFsync(int fd) { return Strike() ? -1 : ::fsync(fd); }
int HookOpen(const char* path, int flags, mode_t mode) {
  return Strike() ? -1 : ::open(path, flags, mode);
}
int HookUnlink(const char* path) { return Strike() ? -1 : ::unlink(path); }
int (*g_real_rename)(const char*, const char*) = nullptr;
int HookRename(const char* from, const char* to) { return Strike() ? -1 : g_real_rename(from, to); }
int HookStat(const char* path, struct stat* st) { return Strike() ? -1 : ::stat(path, st); }
int HookLstat(const char* path, struct stat* st) { return Strike() ? -1 : ::lstat(path, st); }
int HookAccess(int dirfd, const char* path, int mode, int flags) {
  return Strike() ? -1 : ::faccessat(dirfd, path, mode, flags);
}

void Install(Call c) {
  platform::Syscalls& sys = platform::Sys();
  g_real_rename = sys.rename_noreplace;
  switch (c) {
    case Call::kWrite: sys.write = HookWrite; break;
    case Call::kFsync: sys.fsync = HookFsync; break;
    case Call::kRename: sys.rename_noreplace = HookRename; break;
    case Call::kUnlink: sys.unlink = HookUnlink; break;
    case Call::kOpen: sys.open = HookOpen; break;
    case Call::kRead: sys.read = HookRead; break;
    case Call::kStat: sys.stat = HookStat; break;
    case Call::kLstat: sys.lstat = HookLstat; break;
    case Call::kAccess: sys.faccessat = HookAccess; break;
  }
}

struct Outcome {
  int exit_code = -1;
  bool reached = false;  // the run made a k-th call of the kind
};

Outcome RunCase(const neb::testing::TempDir& dir, const std::string& mode, Call call, int k,
                int err, Shared* shared) {
  shared->calls = 0;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (::chdir(dir.Host().c_str()) != 0) _exit(90);
    g_console = ::open("/dev/null", O_WRONLY);
    g_keys = ::open("/dev/null", O_RDONLY);
    Console console;
    OpenConsole(console, g_console, g_keys);
    g_call = call;
    g_k = k;
    g_errno = err;
    g_shared = shared;
    Install(call);
    std::vector<std::string> params = {"x"};
    for (size_t at = 0; at < mode.size();) {
      const size_t blank = std::min(mode.find(' ', at), mode.size());
      params.push_back(mode.substr(at, blank - at));
      at = blank + 1;
    }
    _exit(RunNeb(params, console));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome o;
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.reached = shared->calls >= k;
  return o;
}

// Every message of the archive, whole, in one of the files that may hold
// the mail after the run.
std::string MissingMessages(const neb::testing::TempDir& dir,
                            const std::vector<std::string>& messages = kMessages) {
  std::vector<std::string> holders;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Host())) {
    const std::string name = entry.path().filename().string();
    if (name == "x.mes" || name == "&&NEB&&.TMP" ||
        (name.size() == 5 + 1 && name.starts_with("x.") && isdigit(name[2])) ||
        (name.size() == 5 && name.starts_with("x.")))
      holders.push_back(neb::testing::ReadFile(entry.path().string()));
  }
  std::string missing;
  for (const std::string& m : messages) {
    bool found = false;
    for (const std::string& h : holders) found = found || h.find(m) != std::string::npos;
    if (!found) missing += " " + m.substr(m.find("Subj:  ") + 7, 12);
  }
  return missing;
}

TEST(FaultInjection, NoFaultLosesMailOrEndsAsSuccess) {
  auto* shared = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  setenv("SOURCE_DATE_EPOCH", "731340309", 1);
  int cases = 0;
  for (const std::string mode : {"update", "replace"}) {
    for (Call call : {Call::kWrite, Call::kFsync, Call::kRename, Call::kUnlink, Call::kOpen,
                      Call::kRead}) {
      std::vector<int> errs = {EIO, kCutOff};
      if (call == Call::kWrite) errs.push_back(ENOSPC);
      for (int err : errs) {
        for (int k = 1;; ++k) {
          neb::testing::TempDir dir;
          neb::testing::WriteFile(dir.Host("x.mes"), Archive());
          const Outcome o = RunCase(dir, mode, call, k, err, shared);
          const std::string what = mode + ", " + NameOf(call) + " #" + std::to_string(k) +
                                   (err == kCutOff ? " cut off" : " fails with " + std::to_string(err));
          EXPECT_EQ(MissingMessages(dir), "") << what;
          if (!o.reached) {
            EXPECT_EQ(o.exit_code, 0) << what << ": a run without a fault must succeed";
            break;
          }
          ++cases;
          if (err == kCutOff) {
            EXPECT_EQ(o.exit_code, kCutExit) << what;
          } else {
            EXPECT_NE(o.exit_code, 0) << what << ": the failure ended as success";
          }
          ASSERT_LT(k, 200) << what << ": the run never ends";
        }
      }
    }
  }
  // Every kind of call occurs in both modes, each several times.
  EXPECT_GT(cases, 50);
  munmap(shared, sizeof(Shared));
  unsetenv("SOURCE_DATE_EPOCH");
}

// Every file in the directory, by name.
std::map<std::string, std::string> Files(const neb::testing::TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Host()))
    files[entry.path().filename().string()] = neb::testing::ReadFile(entry.path().string());
  return files;
}

Shared* SharedCounter() {
  void* shared =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return shared == MAP_FAILED ? nullptr : static_cast<Shared*>(shared);
}

// A name looked up while files are held may vanish or fail under another
// process at any moment: the run then either stops with every message
// whole, or ends as the run without the fault ends, file for file. On an
// archive of more than one table page, the table's last page is written
// after several look-ups.
TEST(FaultInjection, AFailedLookUpOfANameEndsCleanOrWithTheMailWhole) {
  Shared* shared = SharedCounter();
  ASSERT_NE(shared, nullptr);
  setenv("SOURCE_DATE_EPOCH", "731340309", 1);
  const std::vector<std::string> messages = ManyMessages();
  const std::string archive = ManyArchive(messages);
  // One directory for every case: the lists name it.
  neb::testing::TempDir dir;
  const auto fresh = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(dir.Host()))
      std::filesystem::remove(entry.path());
    neb::testing::WriteFile(dir.Host("x.mes"), archive);
  };
  for (const std::string mode : {"update lists", "replace cleanup"}) {
    fresh();
    ASSERT_EQ(RunCase(dir, mode, Call::kStat, 0, ENOENT, shared).exit_code, 0);
    const auto clean = Files(dir);
    for (Call call : {Call::kStat, Call::kLstat, Call::kAccess}) {
      for (int k = 1;; ++k) {
        fresh();
        const Outcome o = RunCase(dir, mode, call, k, ENOENT, shared);
        const std::string what = mode + ", " + NameOf(call) + " #" + std::to_string(k);
        if (!o.reached) break;
        if (o.exit_code == 0) {
          auto files = Files(dir);
          // A table the cleanup could not find to delete is not reported:
          // it holds no mail.
          if (!clean.contains("x.tbl")) files.erase("x.tbl");
          EXPECT_TRUE(files == clean) << what << ": ended 0 with other files";
        }
        else
          EXPECT_EQ(MissingMessages(dir, messages), "") << what;
        ASSERT_LT(k, 400) << what << ": the run never ends";
      }
    }
  }
  munmap(shared, sizeof(Shared));
  unsetenv("SOURCE_DATE_EPOCH");
}

// The output directory lies on another file system, so the new file's move
// beside the input is a copy and a delete; a failed flush of any directory
// is a failure, never a success.
std::string ParentOf(const char* path) {
  const std::string p = path;
  return p.substr(0, p.find_last_of('/') + 1);
}
int HookCrossingRename(const char* from, const char* to) {
  if (ParentOf(from) == ParentOf(to)) return g_real_rename(from, to);
  errno = EXDEV;
  return -1;
}
int HookDirectoryFsync(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && ++g_shared->calls == g_k) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

TEST(FaultInjection, AFailedDirectoryFlushOfAMoveAcrossFileSystemsIsAFailure) {
  Shared* shared = SharedCounter();
  ASSERT_NE(shared, nullptr);
  for (const std::string mode : {"update", "replace"}) {
    for (int k = 0;; ++k) {
      neb::testing::TempDir dir;
      neb::testing::WriteFile(dir.Host("x.mes"), Archive());
      ASSERT_EQ(::mkdir(dir.Host("out").c_str(), 0700), 0);
      shared->calls = 0;
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        if (::chdir(dir.Host().c_str()) != 0) _exit(90);
        const int quiet = ::open("/dev/null", O_RDWR);
        Console console;
        OpenConsole(console, quiet, quiet);
        g_k = k;
        g_shared = shared;
        g_real_rename = platform::Sys().rename_noreplace;
        platform::Sys().rename_noreplace = HookCrossingRename;
        platform::Sys().fsync = HookDirectoryFsync;
        _exit(RunNeb({"x", mode, "output=" + dir.Dos("out")}, console));
      }
      int status = 0;
      waitpid(pid, &status, 0);
      const std::string what = mode + ", directory flush #" + std::to_string(k);
      EXPECT_EQ(MissingMessages(dir), "") << what;
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (k == 0 || shared->calls < k) {
        EXPECT_EQ(code, 0) << what << ": a run without a fault must succeed";
        if (k > 0) break;
        continue;
      }
      EXPECT_NE(code, 0) << what << ": the failure ended as success";
      ASSERT_LT(k, 50) << what;
    }
  }
  munmap(shared, sizeof(Shared));
}

// Another process at the worst moments of a replace run: what it does is
// done from inside the run's own system calls.
std::string g_dir;
int HookOpenThenCutInput(const char* path, int flags, mode_t mode) {
  const int fd = ::open(path, flags, mode);
  // The new file is created: the input loses its second half meanwhile.
  if ((flags & O_CREAT) && std::string(path).ends_with("/x.001"))
    (void)::truncate((g_dir + "/x.mes").c_str(), static_cast<off_t>(g_shared->calls));
  return fd;
}
int HookAppendThenUnlink(const char* path) {
  if (std::string(path).ends_with("/x.001")) {
    const int fd = ::open(path, O_WRONLY | O_APPEND);
    (void)!::write(fd, "late mail\r\n", 11);
    ::close(fd);
  }
  return ::unlink(path);
}

int HookLstatThenReplaceNewFile(const char* path, struct stat* st) {
  struct stat now;
  if (std::string(path).ends_with("/x.001") && g_shared->calls == 0 && ::lstat(path, &now) == 0 &&
      now.st_size > 0) {
    g_shared->calls = 1;
    const std::string planted = g_dir + "/planted";
    const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT, 0600);
    (void)!::write(fd, "not mail\r\n", 10);
    ::close(fd);
    (void)::rename(planted.c_str(), path);
  }
  return ::lstat(path, st);
}

struct Ended {
  int code = -1;
  std::string console;
};

Ended RunReplace(const neb::testing::TempDir& dir, void (*hook)(), int cut) {
  Shared* shared = SharedCounter();
  shared->calls = cut;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (::chdir(dir.Host().c_str()) != 0) _exit(90);
    const int console = ::open(dir.Host("console").c_str(), O_WRONLY | O_CREAT, 0600);
    Console run_console;
    OpenConsole(run_console, console, ::open("/dev/null", O_RDONLY));
    g_dir = dir.Host();
    g_shared = shared;
    hook();
    _exit(RunNeb({"x", "replace"}, run_console));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  munmap(shared, sizeof(Shared));
  Ended e;
  e.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  e.console = neb::testing::ReadFile(dir.Host("console"));
  ::unlink(dir.Host("console").c_str());
  return e;
}

TEST(AnotherProcess, AnInputCutWhileTheNewFileIsWrittenIsTheReadStopAndNothingIsRenamed) {
  const std::vector<std::string> messages = ManyMessages();
  const std::string archive = ManyArchive(messages);
  for (const size_t cut : {archive.size() / 2, size_t{5000}}) {
    SCOPED_TRACE(cut);
    neb::testing::TempDir dir;
    neb::testing::WriteFile(dir.Host("x.mes"), archive);
    const Ended e = RunReplace(dir, [] { platform::Sys().open = HookOpenThenCutInput; },
                               static_cast<int>(cut));
    EXPECT_EQ(e.code, 100) << e.console;
    EXPECT_NE(e.console.find("Runtime error 100"), std::string::npos) << e.console;
    // The cut input keeps its name; the partial new file keeps its number.
    EXPECT_EQ(neb::testing::ReadFile(dir.Host("x.mes")), archive.substr(0, cut));
    EXPECT_TRUE(neb::testing::Exists(dir.Host("x.001")));
    EXPECT_FALSE(neb::testing::Exists(dir.Host("&&NEB&&.TMP")));
  }
}

TEST(AnotherProcess, ANewFileReplacedUnderItsNameIsNeverSwappedIn) {
  neb::testing::TempDir dir;
  neb::testing::WriteFile(dir.Host("x.mes"), Archive());
  const Ended e = RunReplace(dir, [] { platform::Sys().lstat = HookLstatThenReplaceNewFile; }, 0);
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(e.console.find("x.001 changed during the run"), std::string::npos) << e.console;
  // The input is the old file, whole; what was planted stays as it was.
  const std::string input = neb::testing::ReadFile(dir.Host("x.mes"));
  EXPECT_EQ(input, Archive().substr(0, Archive().size() - 1) + " ");
  EXPECT_EQ(neb::testing::ReadFile(dir.Host("x.001")), "not mail\r\n");
}

TEST(AnotherProcess, MailAddedToTheOldFileJustBeforeItsDeleteComesBack) {
  neb::testing::TempDir dir;
  neb::testing::WriteFile(dir.Host("x.mes"), Archive());
  const Ended e = RunReplace(dir, [] { platform::Sys().unlink = HookAppendThenUnlink; }, 0);
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(e.console.find("x.001 changed during the run"), std::string::npos) << e.console;
  EXPECT_EQ(neb::testing::ReadFile(dir.Host("x.001")),
            Archive().substr(0, Archive().size() - 1) + " late mail\r\n");
  const std::string sorted = neb::testing::ReadFile(dir.Host("x.mes"));
  for (const std::string& m : kMessages) EXPECT_NE(sorted.find(m), std::string::npos);
}

}  // namespace
}  // namespace neb
