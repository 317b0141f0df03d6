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

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: output_bench ARCHIVE [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 7;
  Console console;
  Run run;
  if (!bench::StartPhaseRun(argv[1], console, run)) return 1;
  OpenRun(console, run);
  BuildTable(console, run, false);
  BuildIndex(console, run, false);
  RemoveDuplicates(console, run, run.InputSpec, false);
  FileSpec output = run.InputSpec;  // beside the archive
  FileSpec written = output;
  NumberExtension(written);
  const std::string host = platform::HostPath(FileSpecName(written)).value_or("");

  std::vector<double> copy;
  std::string text;
  for (int i = 0; i < rounds; ++i) {
    unlink(host.c_str());
    platform::ReleasePinnedInputPages(run.Files);
    FileSpec out = output;
    const auto start = std::chrono::steady_clock::now();
    // Each round takes its own copy of the spans, which the output uses up.
    WriteOutput(console, *run.Index, run.Spans, run.Files, run.InputSpec, out, OutputMode{});
    copy.push_back(bench::Since(start));
  }
  text = bench::Slurp(host);
  unlink(host.c_str());

  std::vector<double> floor;
  for (int i = 0; i < rounds; ++i) {
    unlink((host + ".floor").c_str());
    const auto start = std::chrono::steady_clock::now();
    bench::WriteWhole(host + ".floor", text);
    floor.push_back(bench::Since(start));
  }
  unlink((host + ".floor").c_str());

  printf("output rounds        :");
  for (double t : copy) printf(" %.4f", t);
  printf("\noutput median        : %7.4f s (%.1f MB)\n", bench::Median(copy), text.size() / 1e6);
  printf("file floor median    : %7.4f s (the same bytes from memory)\n", bench::Median(floor));
  FreeRun(run);
  return 0;
}
