// Tests of the held files: the input's lock and the check that its name
// still names it unchanged, and the work table's lock and link refusal.
#include "platform/pinned.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/drives.h"
#include "platform/cores.h"
#include "platform/files.h"
#include "platform/pool.h"
#include "platform/syscalls.h"
#include "platform/test_util.h"

namespace neb::platform {
namespace {

using neb::testing::ReadFile;
using neb::testing::WriteFile;

class PinnedTest : public ::testing::Test {
 protected:
  Pool pool{CoreCount()};
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(DrivesInit(&error)) << error;
    IOResult();
  }
  void TearDown() override {
    ResetSyscalls();
    IOResult();
    if (other_ >= 0) ::close(other_);
  }

  // Another open of the file, as a second run would hold it, locked.
  void LockElsewhere(const std::string& name) {
    other_ = ::open(dir_.Host(name).c_str(), O_RDWR);
    ASSERT_GE(other_, 0);
    // LOCK_NB makes a conflict fail at once; without it a lock held elsewhere would hang the test.
    ASSERT_EQ(::flock(other_, LOCK_EX | LOCK_NB), 0);
  }

  // The input x.mes holding `mail`, pinned and mapped with its page tables
  // filled on `fillers` threads; null when a step fails.
  const uint8_t* PinAndMap(const std::string& mail, int fillers) {
    WriteFile(dir_.Host("x.mes"), mail);
    if (PinInput(held_, dir_.Dos("x.mes")) != PinOutcome::kHeld) return nullptr;
    return MapPinnedInput(held_, static_cast<int64_t>(mail.size()), &pool, fillers);
  }

  neb::testing::TempDir dir_;
  HeldFiles held_;  // closed before the directory goes
  int other_ = -1;
};

TEST_F(PinnedTest, TheInputIsLockedAgainstASecondRun) {
  WriteFile(dir_.Host("x.mes"), "mail");
  ASSERT_EQ(PinInput(held_, dir_.Dos("x.mes")), PinOutcome::kHeld);
  const int second = ::open(dir_.Host("x.mes").c_str(), O_RDWR);
  ASSERT_GE(second, 0);
  EXPECT_NE(::flock(second, LOCK_EX | LOCK_NB), 0);
  ::close(second);
}

// True when another open of the file can take its lock.
bool FreeToLock(const std::string& host) {
  const int fd = ::open(host.c_str(), O_RDWR);
  const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

TEST_F(PinnedTest, ARunsHeldFilesGoWithItsValue) {
  WriteFile(dir_.Host("x.mes"), "mail");
  {
    HeldFiles run;
    ASSERT_EQ(PinInput(run, dir_.Dos("x.mes")), PinOutcome::kHeld);
    ASSERT_EQ(HoldTable(run, dir_.Dos("x.tbl"), true), PinOutcome::kHeld);
    EXPECT_FALSE(FreeToLock(dir_.Host("x.mes")));
  }
  EXPECT_TRUE(FreeToLock(dir_.Host("x.mes")));
  EXPECT_TRUE(FreeToLock(dir_.Host("x.tbl")));
  EXPECT_EQ(PinInput(held_, dir_.Dos("x.mes")), PinOutcome::kHeld);
}

// The locks a signal handler lets go are those of the run still going,
// whatever became of another run's files before.
TEST_F(PinnedTest, ReleasingTheLocksReachesTheRunStillGoing) {
  WriteFile(dir_.Host("x.mes"), "mail");
  WriteFile(dir_.Host("y.mes"), "mail");
  ASSERT_EQ(PinInput(held_, dir_.Dos("x.mes")), PinOutcome::kHeld);
  ASSERT_EQ(HoldTable(held_, dir_.Dos("x.tbl"), true), PinOutcome::kHeld);
  {
    HeldFiles other;
    ASSERT_EQ(PinInput(other, dir_.Dos("y.mes")), PinOutcome::kHeld);
  }
  ReleaseHeldLocks();
  EXPECT_TRUE(FreeToLock(dir_.Host("x.mes")));
  EXPECT_TRUE(FreeToLock(dir_.Host("x.tbl")));
  EXPECT_GE(held_.input.fd, 0);  // the files stay open
  EXPECT_GE(held_.table.fd, 0);
}

TEST_F(PinnedTest, AnInputLockedElsewhereIsRefusedWithoutAnError) {
  WriteFile(dir_.Host("x.mes"), "mail");
  LockElsewhere("x.mes");
  EXPECT_EQ(PinInput(held_, dir_.Dos("x.mes")), PinOutcome::kLocked);
  EXPECT_EQ(held_.input.fd, -1);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(ReadFile(dir_.Host("x.mes")), "mail");
}

// Stands in for flock on a file system without locks. The errno matters: it sets this failure
// apart from a lock another process holds, which flock reports as EWOULDBLOCK.
int NoLocks(int, int) {
  errno = ENOLCK;
  return -1;
}

TEST_F(PinnedTest, WithoutLocksTheRunGoesOnUnlocked) {
  WriteFile(dir_.Host("x.mes"), "mail");
  Sys().flock = NoLocks;
  EXPECT_EQ(PinInput(held_, dir_.Dos("x.mes")), PinOutcome::kHeld);
  EXPECT_GE(held_.input.fd, 0);
}

TEST_F(PinnedTest, AMissingInputLeavesTheOpensCode) {
  EXPECT_EQ(PinInput(held_, dir_.Dos("x.mes")), PinOutcome::kFailed);
  EXPECT_EQ(IOResult(), 2);
}

// Every way the name can stop naming the file that was read.
TEST_F(PinnedTest, TheInputCountsAsChangedByAnyChangeOfItsName) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, true},
      {"mail appended",
       [](const std::string& host) {
         const int fd = ::open(host.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "more", 4), 4);
         ::close(fd);
       },
       false},
      {"saved over by another program",
       [](const std::string& host) {
         WriteFile(host + ".new", "mail");
         ASSERT_EQ(::rename((host + ".new").c_str(), host.c_str()), 0);
       },
       false},
      {"rewritten in place, same size",
       [](const std::string& host) {
         const int fd = ::open(host.c_str(), O_WRONLY);
         ASSERT_EQ(::write(fd, "MAIL", 4), 4);
         ::close(fd);
         const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
         ::utimensat(AT_FDCWD, host.c_str(), later, 0);
       },
       false},
      {"name removed", [](const std::string& host) { ::unlink(host.c_str()); }, false},
  };
  for (const Case& c : cases) {
    WriteFile(dir_.Host("x.mes"), "mail");
    ASSERT_EQ(PinInput(held_, dir_.Dos("x.mes")), PinOutcome::kHeld);
    NoteInputState(held_);
    c.change(dir_.Host("x.mes"));
    EXPECT_EQ(InputUnchanged(held_, dir_.Dos("x.mes")), c.unchanged) << c.what;
    ReleaseHeldFiles(held_);
  }
}

TEST_F(PinnedTest, TheStateNotedAfterTheRepairIsTheOneChecked) {
  WriteFile(dir_.Host("x.mes"), "mail\x1a");
  ASSERT_EQ(PinInput(held_, dir_.Dos("x.mes")), PinOutcome::kHeld);
  Seek(held_.input, 4);
  BlockWrite(held_.input, " ", 1);
  const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(::futimens(held_.input.fd, later), 0);
  EXPECT_FALSE(InputUnchanged(held_, dir_.Dos("x.mes")));
  NoteInputState(held_);
  EXPECT_TRUE(InputUnchanged(held_, dir_.Dos("x.mes")));
  // After a rename the old file is checked under its new name.
  ASSERT_EQ(::rename(dir_.Host("x.mes").c_str(), dir_.Host("x.001").c_str()), 0);
  EXPECT_TRUE(InputUnchanged(held_, dir_.Dos("x.001")));
  EXPECT_FALSE(InputUnchanged(held_, dir_.Dos("x.mes")));
}

// Every phase reads the one mapping; a new input gets a mapping of its own.
int g_maps = 0;
// Passes the call on to the real mmap and counts it, so a test can tell a kept mapping from a new
// one that landed at the same address.
void* CountingMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  ++g_maps;
  return ::mmap(addr, length, prot, flags, fd, offset);
}

TEST_F(PinnedTest, TheInputIsMappedOnceWhileItStaysPinned) {
  WriteFile(dir_.Host("x.mes"), "mail and more mail");
  WriteFile(dir_.Host("y.mes"), "other mail");
  Sys().mmap = CountingMmap;
  g_maps = 0;
  EXPECT_EQ(MapPinnedInput(held_, 10), nullptr);  // nothing pinned
  ASSERT_EQ(PinInput(held_, dir_.Dos("x.mes")), PinOutcome::kHeld);
  const uint8_t* first = MapPinnedInput(held_, 18);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first), 18), "mail and more mail");
  EXPECT_EQ(MapPinnedInput(held_, 18, &pool, 4), first);
  EXPECT_EQ(MapPinnedInput(held_, 4), first);
  EXPECT_EQ(g_maps, 1);
  ASSERT_EQ(PinInput(held_, dir_.Dos("y.mes")), PinOutcome::kHeld);
  const uint8_t* other = MapPinnedInput(held_, 10);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(other), 10), "other mail");
  EXPECT_EQ(g_maps, 2);
}

// Kilobytes of the mapping at `map` resident in this process, from
// /proc/self/smaps; -1 when it is not found.
long ResidentKiB(const uint8_t* map) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(map);
  bool in_it = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    // A mapping's header line starts with a hexadecimal address range and a space. Field lines
    // such as "Rss:" fail the scan and fall through to the check below.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(' ') < 30) {
      // The end address is exclusive. Each header sets the flag anew, so the Rss line taken is the
      // one under the range that holds `map`.
      in_it = at >= from && at < to;
      continue;
    }
    long kib = 0;
    if (in_it && std::sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1) return kib;
  }
  return -1;
}

// Mail of `bytes` bytes whose pages each begin with their own letter.
std::string PagedMail(size_t bytes) {
  std::string mail(bytes, 'm');
  // The letters repeat after 26 pages: offset 4096 gets 'b' and offset 106496, page 26, gets 'a'
  // again. Neighbouring pages differ, so a page put in the wrong place shows in a comparison.
  for (size_t i = 0; i < mail.size(); i += 4096) mail[i] = static_cast<char>('a' + i / 4096 % 26);
  return mail;
}

TEST_F(PinnedTest, TheKeptMappingLetsItsPagesGoAndFillsThemAgain) {
  const std::string mail = PagedMail(256 * 1024);
  const auto size = static_cast<int64_t>(mail.size());
  const uint8_t* map = PinAndMap(mail, 2);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map), mail.size()), mail);
  EXPECT_EQ(ResidentKiB(map), 256);
  ReleasePinnedInputPages(held_);
  EXPECT_EQ(ResidentKiB(map), 0);
  Sys().mmap = CountingMmap;
  g_maps = 0;
  EXPECT_EQ(MapPinnedInput(held_, size, &pool, 2), map);  // the same mapping, filled again
  EXPECT_EQ(g_maps, 0);
  EXPECT_EQ(ResidentKiB(map), 256);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map), mail.size()), mail);
}

TEST_F(PinnedTest, TheKeptMappingLetsItsFirstPagesGoAndFillsOnlyThoseAgain) {
  const std::string mail = PagedMail(256 * 1024);
  const auto size = static_cast<int64_t>(mail.size());
  const uint8_t* map = PinAndMap(mail, 2);
  ASSERT_NE(map, nullptr);
  ReleasePinnedInputStart(held_, 64 * 1024 + 100);  // a page begun is kept
  EXPECT_EQ(ResidentKiB(map), 256 - 64);
  ReleasePinnedInputStart(held_, 16 * 1024);  // less than before changes nothing
  EXPECT_EQ(ResidentKiB(map), 256 - 64);
  EXPECT_EQ(MapPinnedInput(held_, size, &pool, 2), map);
  EXPECT_EQ(ResidentKiB(map), 256);
  ReleasePinnedInputStart(held_, INT64_C(1) << 40);  // past the end: every page
  EXPECT_EQ(ResidentKiB(map), 0);
  EXPECT_EQ(MapPinnedInput(held_, size, &pool, 2), map);
  EXPECT_EQ(ResidentKiB(map), 256);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map), mail.size()), mail);
}

TEST_F(PinnedTest, TheKeptMappingLetsEveryPageGoOnThreads) {
  // Three parts of uneven size, the last ending inside a page.
  const std::string mail = PagedMail((size_t{25} << 20) + 5000);
  const auto size = static_cast<int64_t>(mail.size());
  const uint8_t* map = PinAndMap(mail, 3);
  ASSERT_NE(map, nullptr);
  const long all = ResidentKiB(map);
  EXPECT_EQ(all, static_cast<long>((mail.size() + 4095) / 4096 * 4));
  ReleasePinnedInputPages(held_, pool, 3);
  EXPECT_EQ(ResidentKiB(map), 0);
  EXPECT_EQ(MapPinnedInput(held_, size, &pool, 3), map);
  EXPECT_EQ(ResidentKiB(map), all);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map), mail.size()), mail);
}

TEST_F(PinnedTest, ATableLockedElsewhereIsNeitherTruncatedNorHeld) {
  WriteFile(dir_.Host("x.tbl"), "another run's records");
  LockElsewhere("x.tbl");
  for (bool create : {false, true}) {
    EXPECT_EQ(HoldTable(held_, dir_.Dos("x.tbl"), create), PinOutcome::kLocked);
    EXPECT_EQ(held_.table.fd, -1);
  }
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(ReadFile(dir_.Host("x.tbl")), "another run's records");
}

// Descriptors open in this process.
int OpenDescriptors() {
  int count = 0;
  // The count includes the descriptor the iterator itself has open. That is the same in each
  // count, so comparing two counts still works.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST_F(PinnedTest, AHeldTableCutToNothingStaysHeldLockedAndWritable) {
  WriteFile(dir_.Host("x.tbl"), "old records");
  ASSERT_EQ(HoldTable(held_, dir_.Dos("x.tbl"), false), PinOutcome::kHeld);
  File& table = held_.table;
  const int before = OpenDescriptors();
  Seek(table, 0);
  Truncate(table);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(OpenDescriptors(), before);  // nothing left open behind it
  EXPECT_EQ(ReadFile(dir_.Host("x.tbl")), "");
  const int other = ::open(dir_.Host("x.tbl").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the lock went with the cut";
  ::close(other);
  BlockWrite(table, "new", 3);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(ReadFile(dir_.Host("x.tbl")), "new");
  // A cut elsewhere than at the start leaves the rest.
  Seek(table, 2);
  Truncate(table);
  EXPECT_EQ(ReadFile(dir_.Host("x.tbl")), "ne");
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(PinnedTest, TheTableIsHeldOnceAndCreatedEmpty) {
  WriteFile(dir_.Host("x.tbl"), "old records");
  ASSERT_EQ(HoldTable(held_, dir_.Dos("x.tbl"), true), PinOutcome::kHeld);
  const int fd = held_.table.fd;
  EXPECT_EQ(ReadFile(dir_.Host("x.tbl")), "");
  const uint64_t openings = held_.table_openings;
  EXPECT_EQ(HoldTable(held_, dir_.Dos("x.tbl"), false), PinOutcome::kHeld);
  EXPECT_EQ(held_.table.fd, fd);
  EXPECT_EQ(held_.table_openings, openings);  // the same open file
  EXPECT_TRUE(NamesHeldTable(held_, dir_.Dos("x.tbl")));
  // A table deleted or replaced under its name stays the held file, and the
  // name is no longer taken for it.
  ::unlink(dir_.Host("x.tbl").c_str());
  ASSERT_EQ(HoldTable(held_, dir_.Dos("x.tbl"), true), PinOutcome::kHeld);
  EXPECT_FALSE(neb::testing::Exists(dir_.Host("x.tbl")));
  EXPECT_EQ(held_.table.fd, fd);
  EXPECT_EQ(held_.table_openings, openings);
  EXPECT_FALSE(NamesHeldTable(held_, dir_.Dos("x.tbl")));
  WriteFile(dir_.Host("x.tbl"), "planted");
  ASSERT_EQ(HoldTable(held_, dir_.Dos("x.tbl"), false), PinOutcome::kHeld);
  EXPECT_EQ(held_.table.fd, fd);
  EXPECT_FALSE(NamesHeldTable(held_, dir_.Dos("x.tbl")));
}

// A table claimed ahead of the run's first change is locked but left as it
// is; the first use of it then takes the bits the input lacks.
TEST_F(PinnedTest, AClaimedTableIsLockedAndUnchangedUntilHeld) {
  WriteFile(dir_.Host("x.tbl"), "old records");
  ASSERT_EQ(::chmod(dir_.Host("x.tbl").c_str(), 0644), 0);
  held_.modes = ModesFor(0600);
  ASSERT_EQ(ClaimTable(held_, dir_.Dos("x.tbl")), PinOutcome::kHeld);
  const int fd = held_.table.fd;
  const int other = ::open(dir_.Host("x.tbl").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  EXPECT_EQ(ReadFile(dir_.Host("x.tbl")), "old records");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Host("x.tbl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(HoldTable(held_, dir_.Dos("x.tbl"), false), PinOutcome::kHeld);
  EXPECT_EQ(held_.table.fd, fd);
  ASSERT_EQ(::stat(dir_.Host("x.tbl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(dir_.Host("x.tbl")), "old records");
}

TEST_F(PinnedTest, ALinkAtTheTablesNameIsNeverFollowed) {
  WriteFile(dir_.Host("x.001"), "the backup");
  ASSERT_EQ(::symlink("x.001", dir_.Host("x.tbl").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir_.Host("y.tbl").c_str()), 0);
  for (const char* name : {"x.tbl", "y.tbl"})
    for (bool create : {false, true}) {
      EXPECT_EQ(HoldTable(held_, dir_.Dos(name), create), PinOutcome::kFailed) << name;
      EXPECT_EQ(IOResult(), 5) << name;
    }
  EXPECT_EQ(ClaimTable(held_, dir_.Dos("x.tbl")), PinOutcome::kFailed);
  EXPECT_EQ(IOResult(), 5);
  EXPECT_EQ(ReadFile(dir_.Host("x.001")), "the backup");
  EXPECT_FALSE(neb::testing::Exists(dir_.Host("nowhere")));
}

}  // namespace
}  // namespace neb::platform
