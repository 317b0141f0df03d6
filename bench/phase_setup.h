// What the in-process phase benchmarks share: the run's setup up to an
// empty table over one archive, as SetupRun does it, with the console
// quiet and going nowhere.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/options.h"
#include "driver/run.h"
#include "files/filespec.h"
#include "platform/drives.h"
#include "platform/screen.h"
#include "report/console.h"

namespace neb::bench {


/// The middle of the figures (the higher one of an even count).
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

/// The whole file at `path`, empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return text;
  char buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  return text;
}

/// Writes `text` to a new file at `path` in large pieces: the bare cost of
/// writing those bytes.
inline void WriteWhole(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return;
  constexpr size_t kPiece = 8 << 20;
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, std::min(kPiece, text.size() - at));
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  close(fd);
}

/// Seconds since `start`.
inline double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Sets up the drives and a quiet `console` and names `path` and its .tbl
/// as a run does; false (with a message) when that cannot be done.
inline bool StartPhaseRun(const char* path, Console& console, Run& run) {
  if (access(path, R_OK) != 0) {
    perror(path);
    return false;
  }
  std::string error;
  if (!platform::DrivesInit(&error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  OpenConsole(console, open("/dev/null", O_WRONLY), open("/dev/null", O_RDONLY),
              platform::KeyFeed::kNoKeyboard);
  console.Quiet = true;  // no meter: the phases are timed, not shown
  FileSpecFromPath(run.InputSpec, ExpandLowerPath(path));
  run.TableSpec = run.InputSpec;
  run.TableSpec.Ext = ".tbl";
  FileSpecRefresh(run.TableSpec);
  return true;
}

}  // namespace neb::bench
