// Helpers shared by the unit tests: a temporary directory that removes
// itself, DOS names for host paths, small file helpers, and the one fake of
// a write that fails.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/syscalls.h"

namespace neb::testing {

/// A fresh directory under TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/neb-test-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    // Tests may drop write permission on entries; give it back first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// Host path of the directory, or of `name` inside it.
  std::string Host(const std::string& name = "") const {
    return name.empty() ? path_ : path_ + "/" + name;
  }
  /// DOS form ("c:\tmp\neb-test-x\name") of Host(name); drive c: is "/".
  std::string Dos(const std::string& name = "") const { return DosOf(Host(name)); }

  /// The DOS form of a host path under drive c:.
  static std::string DosOf(std::string host) {
    for (char& c : host)
      if (c == '/') c = '\\';
    return "c:" + host;
  }

 private:
  std::string path_;
};

/// Sets (or, with nullptr, removes) one environment variable for the life of
/// the object and puts back what was there before. `tzset()` follows every
/// change of TZ, so the C library sees the zone at once.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const char* value) {
    if (value)
      setenv(name_.c_str(), value, 1);
    else
      unsetenv(name_.c_str());
    if (name_ == "TZ") tzset();
  }
  std::string name_;
  std::optional<std::string> old_;
};

/// Opens a pseudo-terminal whose far end passes bytes exactly as written
/// (raw mode: no output processing); false when the system offers none.
inline bool OpenRawTerminal(int* master, int* slave) {
  *master = posix_openpt(O_RDWR | O_NOCTTY);
  if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) return false;
  *slave = open(ptsname(*master), O_RDWR | O_NOCTTY);
  if (*slave < 0) return false;
  termios t{};
  tcgetattr(*slave, &t);
  cfmakeraw(&t);
  tcsetattr(*slave, TCSANOW, &t);
  return true;
}

/// Writes bytes to a host file, replacing it.
inline void WriteFile(const std::string& host, const std::string& bytes) {
  std::ofstream out(host, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Reads a whole host file ("" when missing).
inline std::string ReadFile(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// True when a host path exists (a dangling link counts).
inline bool Exists(const std::string& host) {
  std::error_code ec;
  return std::filesystem::symlink_status(host, ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

/// The write-failure fake: while it lives, writes through the seam's file
/// entry take `budget` bytes in all (the write that reaches it is cut short)
/// and then fail with `err`. The console's own entry is left alone. One at
/// a time.
class FailingWrites {
 public:
  explicit FailingWrites(size_t budget = 0, int err = ENOSPC) {
    State() = {budget, err, platform::Sys().write};
    platform::Sys().write = Write;
  }
  ~FailingWrites() { platform::Sys().write = State().real; }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

  /// From now on lets `budget` more bytes through, then fails with `err`.
  void Reset(size_t budget, int err) {
    State().budget = budget;
    State().err = err;
  }

  /// The bytes that went through so far.
  size_t Written() const { return State().written; }

 private:
  struct Shared {
    size_t budget;
    int err;
    ssize_t (*real)(int, const void*, size_t);
    size_t written = 0;
  };
  static Shared& State() {
    static Shared shared{};
    return shared;
  }
  static ssize_t Write(int fd, const void* buf, size_t count) {
    Shared& s = State();
    if (s.budget == 0) {
      errno = s.err;
      return -1;
    }
    const ssize_t n = s.real(fd, buf, std::min(count, s.budget));
    if (n > 0) {
      s.budget -= static_cast<size_t>(n);
      s.written += static_cast<size_t>(n);
    }
    return n;
  }
};

}  // namespace neb::testing
