// Runs the built neb binary in a temporary directory and captures what it
// prints, for the end-to-end tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace neb::e2e {

struct Result {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

struct Options {
  std::string cwd;                                        // host directory to run in
  std::vector<std::pair<std::string, std::string>> env;   // set on top of a clean environment
  std::string keys;                                       // standard input bytes
  std::string keys_after;                                 // send keys only once stdout shows this
  bool close_stdin = false;                               // run with standard input at its end
  long file_size_limit = -1;                              // RLIMIT_FSIZE in bytes, -1 for none
};

/// Runs neb with `args` (program name excluded).
Result RunNeb(const std::vector<std::string>& args, const Options& opt);

/// Runs the program at host path `binary` with `args` in the same way.
Result RunProgram(const std::string& binary, const std::vector<std::string>& args,
                  const Options& opt);

/// A fresh temporary directory, removed by the destructor.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  /// DOS form of path(name), as neb prints it (lower case).
  std::string dos(const std::string& name = "") const;

 private:
  std::string dir_;
};

/// Runs neb in `s` (unless opt.cwd names another directory) with the
/// clock fixed at 1993-03-05 21:07:04 UTC, so dated output is the same
/// on every run.
Result RunIn(const Scratch& s, const std::vector<std::string>& args, Options opt = {});

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
/// A fixture from tests/fixtures.
std::string Fixture(const std::string& name);
/// An expected output file from tests/expected.
std::string Expected(const std::string& name);
/// `text` with the scratch directory shown as <dir> and the figures of the
/// debug memory lines as <figures>: what varies from run to run.
std::string Masked(const std::string& text, const Scratch& s);
/// Compares `actual` with tests/expected/<name>; with NEB_UPDATE_EXPECTED
/// set, rewrites that file instead (review the diff afterwards).
void ExpectGolden(const std::string& name, const std::string& actual);
/// Names in a directory, sorted.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace neb::e2e
