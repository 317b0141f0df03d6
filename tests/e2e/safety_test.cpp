// End-to-end: a second run on a file in use, links planted at work-file
// names, and the permission bits of every file a run creates.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace neb::e2e {
namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

gid_t GroupOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_gid;
}

constexpr gid_t kOtherGroup = 65534;

// Another run holds the input or the table: this one ends before it
// changes anything (the Ctrl-Z at the input's end is still there).
TEST(InUse, ASecondRunEndsBeforeAnyChange) {
  for (const char* held : {"dups.mes", "dups.tbl"}) {
    Scratch s;
    WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
    WriteFile(s.path("dups.tbl"), "another run's table");
    // Bits the input lacks, which a run that holds the table would take away.
    ::chmod(s.path("dups.mes").c_str(), 0600);
    ::chmod(s.path("dups.tbl").c_str(), 0644);
    const int fd = ::open(s.path(held).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    Result r = RunIn(s, {"dups", "replace"});
    ::close(fd);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "\n\n" + s.dos(held) + " is in use by another run\n")) << r.out;
    EXPECT_EQ(ReadFile(s.path("dups.tbl")), "another run's table") << held;
    EXPECT_EQ(ModeOf(s.path("dups.tbl")), mode_t{0644}) << held;
    EXPECT_EQ(ListDir(s.dir()), (std::vector<std::string>{"dups.mes", "dups.tbl"})) << held;
    // The fixture ends with Ctrl-Z: the repair must not have run yet.
    ASSERT_EQ(Fixture("dups.mes").back(), '\x1a');
    EXPECT_EQ(ReadFile(s.path("dups.mes")), Fixture("dups.mes")) << held;
    EXPECT_FALSE(Contains(r.out, "EOF marker")) << held << r.out;
  }
}

// A run that has ended, however it ended, holds no lock: the next one,
// started at once, never finds the file in use.
TEST(InUse, ARunStartedRightAfterTheLastOneEndedFindsTheFilesFree) {
  struct Mode {
    std::vector<std::string> args;
    long size_limit;  // a full disk makes the run fail
    int exit_code;
  };
  const Mode modes[] = {{{"dups", "quiet"}, -1, 0},        {{"dups", "lists", "quiet"}, -1, 0},
                        {{"dups", "debug"}, -1, 0},        {{"dups", "update", "quiet"}, -1, 0},
                        {{"dups", "replace", "quiet"}, -1, 0}, {{"dups", "quiet"}, 100, 1}};
  Scratch s;
  WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
  for (const Mode& m : modes) {
    Options opt;
    opt.file_size_limit = m.size_limit;
    for (int run = 0; run < 50; ++run) {
      const Result r = RunIn(s, m.args, opt);
      ASSERT_FALSE(Contains(r.out, "in use by another run")) << m.args[1] << " #" << run;
      ASSERT_EQ(r.exit_code, m.exit_code) << m.args[1] << " #" << run << r.out;
      // Plain runs leave numbered files; only the newest few are kept.
      for (const std::string& name : ListDir(s.dir()))
        if (name != "dups.mes" && name.starts_with("dups.0")) ::unlink(s.path(name).c_str());
    }
  }
}

// A link planted at the table's name could point at any file the user may
// write (with work= in a shared directory); the run refuses it and the
// file it points at is left as it was.
TEST(Links, ALinkAtTheTablesNameIsNeverFollowed) {
  Scratch s;
  WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
  WriteFile(s.path("dups.001"), "the backup");
  ASSERT_EQ(::symlink("dups.001", s.path("dups.tbl").c_str()), 0);
  Result r = RunIn(s, {"dups", "update"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "RMTABLE: problem opening " + s.dos("dups.tbl") +
                                  "\nError #5 Access denied\n"))
      << r.out;
  EXPECT_EQ(ReadFile(s.path("dups.001")), "the backup");
}

// Anything but a plain file of its own at a name a run writes (a second
// name of another file, a FIFO, with or without a reader waiting on it, or
// a link) is refused: the run ends with code 5 naming the file, at once,
// and what stands there is left as it was.
TEST(Links, AnythingButAPlainFileAtANameARunWritesIsRefused) {
  struct Name {
    const char* mode;
    const char* ext;
  };
  const Name names[] = {{"quiet", ".tbl"}, {"lists", ".txt"}, {"lists", ".sub"},
                        {"debug", ".dbg"}, {"debug", ".dup"}, {"debug", ".ind"}};
  enum Kind { kHardLink, kFifo, kFifoWithReader, kSymlink };
  for (const Name& n : names) {
    for (const Kind kind : {kHardLink, kFifo, kFifoWithReader, kSymlink}) {
      const std::string file = std::string("dups") + n.ext;
      SCOPED_TRACE(file + " kind " + std::to_string(kind));
      Scratch s;
      WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
      WriteFile(s.path("victim"), "someone else's file");
      int reader = -1;
      int planted = 0;
      if (kind == kHardLink) planted = ::link(s.path("victim").c_str(), s.path(file).c_str());
      if (kind == kSymlink) planted = ::symlink("victim", s.path(file).c_str());
      if (kind == kFifo || kind == kFifoWithReader) planted = ::mkfifo(s.path(file).c_str(), 0600);
      ASSERT_EQ(planted, 0);
      if (kind == kFifoWithReader) reader = ::open(s.path(file).c_str(), O_RDONLY | O_NONBLOCK);
      const Result r = RunIn(s, {"dups", n.mode});
      if (reader >= 0) {
        char byte = 0;
        EXPECT_LE(::read(reader, &byte, 1), 0) << "a byte reached the FIFO";
        ::close(reader);
      }
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_TRUE(Contains(r.out, s.dos(file) + "\nError #5 Access denied\n") ||
                  Contains(r.out, s.dos(file) + ";\nError #5 Access denied\n"))
          << r.out;
      EXPECT_EQ(ReadFile(s.path("victim")), "someone else's file");
      struct stat st {};
      ASSERT_EQ(::lstat(s.path(file).c_str(), &st), 0);
      EXPECT_EQ(S_ISFIFO(st.st_mode), kind == kFifo || kind == kFifoWithReader);
      EXPECT_FALSE(FileExists(s.path("dups.001")) && n.mode == std::string("quiet"));
    }
  }
}

// Every file a run creates is as private as the input; a list or work file
// that existed loses the bits the input lacks.
TEST(Permissions, CreatedFilesTakeTheInputsBits) {
  for (mode_t input_mode : {mode_t{0600}, mode_t{0640}}) {
    Scratch s;
    WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
    ::chmod(s.path("dups.mes").c_str(), input_mode);
    // Only root may give a file a group it is not a member of.
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(::chown(s.path("dups.mes").c_str(), static_cast<uid_t>(-1), kOtherGroup), 0);
    }
    for (const char* old : {"dups.txt", "dups.tbl"}) {
      WriteFile(s.path(old), "left from an earlier run");
      ::chmod(s.path(old).c_str(), 0666);
    }
    const mode_t old_mask = ::umask(022);
    Result d = RunIn(s, {"dups", "debug"});
    Result r = RunIn(s, {"dups", "update", "lists"});
    ::umask(old_mask);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    ASSERT_EQ(d.exit_code, 0) << d.out;
    for (const char* name :
         {"dups.mes", "dups.001", "dups.002", "dups.tbl", "dups.txt", "dups.sub", "dups.dbg", "dups.dup",
          "dups.ind"})
      EXPECT_EQ(ModeOf(s.path(name)), input_mode) << name << " of an input of mode " << input_mode;
    // The new message files (the debug run's and the update's) take the
    // input's group.
    if (root) {
      EXPECT_EQ(GroupOf(s.path("dups.001")), kOtherGroup);
      EXPECT_EQ(GroupOf(s.path("dups.mes")), kOtherGroup);
    }
  }
}

// The new file written on another drive and copied beside the input is as
// private as the input at both places.
TEST(Permissions, TheCopyFromAnotherDriveTakesTheInputsBits) {
  Scratch s, d;
  WriteFile(s.path("dups.mes"), Fixture("dups.mes"));
  ::chmod(s.path("dups.mes").c_str(), 0600);
  Options opt;
  opt.env = {{"NEB_DRIVES", "d=" + d.dir()}};
  Result r = RunIn(s, {"dups", "update", "output=d:\\"}, opt);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "copying d:\\dups.001 to ")) << r.out;
  EXPECT_EQ(ModeOf(s.path("dups.mes")), 0600u);
  EXPECT_EQ(ModeOf(s.path("dups.001")), 0600u);
}

}  // namespace
}  // namespace neb::e2e
