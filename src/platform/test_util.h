// Helpers shared by the unit tests: a temporary directory that removes
// itself, DOS names for host paths, and small file helpers.
#pragma once

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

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

}  // namespace neb::testing
