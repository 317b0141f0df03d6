// Times the phases of a run on one archive in-process: the table build
// ("creating message table"), the index build and sort, duplicate removal,
// the lists and the new message file. Prints messages per second for each
// and the peak resident memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "files/replace.h"
#include "input/parser.h"
#include "organize/duplicates.h"
#include "organize/lists.h"
#include "organize/output.h"
#include "phase_setup.h"

using namespace neb;

namespace {

double PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: table_bench ARCHIVE\n");
    return 2;
  }
  Console console;
  Run run;
  if (!bench::StartPhaseRun(argv[1], console, run)) return 1;
  auto start = std::chrono::steady_clock::now();
  OpenRun(console, run);
  BuildTable(console, run, false);
  double build = bench::Since(start);
  const double messages = TableCount(*run.Table);

  start = std::chrono::steady_clock::now();
  BuildIndex(console, run, false);
  double sort = bench::Since(start);
  start = std::chrono::steady_clock::now();
  RemoveDuplicates(console, run, run.InputSpec, false);
  double dups = bench::Since(start);
  FileSpec output = run.InputSpec;  // beside the archive: .txt, .sub and .001
  start = std::chrono::steady_clock::now();
  WriteRunLists(console, run, output);
  double lists = bench::Since(start);
  // The new file takes the first free number; it goes again afterwards, so
  // that rounds do not pile copies of the archive up beside it.
  FileSpec written = output;
  NumberExtension(written);
  start = std::chrono::steady_clock::now();
  WriteRunOutput(console, run, output, OutputMode{});
  double copy = bench::Since(start);
  unlink(platform::HostPath(FileSpecName(written)).value_or("").c_str());

  printf("messages             : %.0f (%.1f MB)\n", messages, run.InputSpec.Size / 1e6);
  printf("table build          : %7.3f s  %10.0f messages/s\n", build, messages / build);
  printf("index build and sort : %7.3f s  %10.0f messages/s\n", sort, messages / sort);
  printf("duplicates and resort: %7.3f s  %10.0f messages/s (%d duplicates)\n", dups,
         messages / dups, run.Duplicates);
  printf("lists (.txt, .sub)   : %7.3f s  %10.0f messages/s\n", lists, messages / lists);
  printf("new message file     : %7.3f s  %10.0f messages/s\n", copy, messages / copy);
  printf("peak memory          : %7.1f MiB\n", PeakMiB());
  FreeRun(run);
  return 0;
}
