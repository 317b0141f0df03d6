// Times the new message file alone on one archive: the table, index and
// duplicates are built once, then WriteOutput runs several times, each
// round from a mapping whose pages were let go as after the table build.
// Prints each round and the median, and beside it the bare cost of writing
// the same bytes from memory in large writes, as the floor.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "files/replace.h"
#include "input/parser.h"
#include "organize/duplicates.h"
#include "organize/output.h"
#include "phase_setup.h"
#include "platform/pinned.h"

using namespace neb;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Slurp(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return text;
  char buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  return text;
}

void WriteWhole(const std::string& path, const std::string& text) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: output_bench ARCHIVE [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 7;
  bench::PhaseRun run;
  if (!bench::StartPhaseRun(argv[1], run)) return 1;
  bench::OpenTable(run);
  BuildHeaderTable(*run.reader, *run.table, run.current, run.input, false);
  const MessageSpans spans = BuildMessageIndex(run.index, *run.table, run.current, false);
  DeleteDuplicates(*run.index, run.current, run.input, run.input, false);
  FileSpec output = run.input;  // beside the archive
  FileSpec written = output;
  NumberExtension(written);
  const std::string host = platform::HostPath(FileSpecName(written)).value_or("");

  std::vector<double> copy;
  std::string text;
  for (int i = 0; i < rounds; ++i) {
    unlink(host.c_str());
    platform::ReleasePinnedInputPages();
    FileSpec out = output;
    const auto start = std::chrono::steady_clock::now();
    WriteOutput(*run.index, run.current, spans, run.input, out, OutputMode{});
    copy.push_back(bench::Since(start));
  }
  text = Slurp(host);
  unlink(host.c_str());

  std::vector<double> floor;
  for (int i = 0; i < rounds; ++i) {
    unlink((host + ".floor").c_str());
    const auto start = std::chrono::steady_clock::now();
    WriteWhole(host + ".floor", text);
    floor.push_back(bench::Since(start));
  }
  unlink((host + ".floor").c_str());

  printf("output rounds        :");
  for (double t : copy) printf(" %.4f", t);
  printf("\noutput median        : %7.4f s (%.1f MB)\n", Median(copy), text.size() / 1e6);
  printf("file floor median    : %7.4f s (the same bytes from memory)\n", Median(floor));
  bench::EndPhaseRun(run);
  return 0;
}
