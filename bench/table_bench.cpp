// Times the phases of a run on one archive in-process: the table build
// ("creating message table"), the index build and sort, duplicate removal,
// the lists and the new message file. Prints messages per second for each
// and the CPU time (user and system, of all threads) each took, and the
// peak resident memory.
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

/// User and system time of the process and all its threads so far.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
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
  double cpu = CpuSeconds();
  auto start = std::chrono::steady_clock::now();
  OpenRun(console, run);
  BuildTable(console, run, false);
  double build = bench::Since(start);
  const double build_cpu = CpuSeconds() - cpu;
  cpu += build_cpu;
  const double messages = TableCount(*run.Table);

  start = std::chrono::steady_clock::now();
  BuildIndex(console, run, false);
  double sort = bench::Since(start);
  const double sort_cpu = CpuSeconds() - cpu;
  cpu += sort_cpu;
  start = std::chrono::steady_clock::now();
  RemoveDuplicates(console, run, run.InputSpec, false);
  double dups = bench::Since(start);
  const double dups_cpu = CpuSeconds() - cpu;
  cpu += dups_cpu;
  FileSpec output = run.InputSpec;  // beside the archive: .txt, .sub and .001
  start = std::chrono::steady_clock::now();
  WriteRunLists(console, run, output);
  double lists = bench::Since(start);
  const double lists_cpu = CpuSeconds() - cpu;
  cpu += lists_cpu;
  // The new file takes the first free number; it goes again afterwards, so
  // that rounds do not pile copies of the archive up beside it.
  FileSpec written = output;
  NumberExtension(written);
  start = std::chrono::steady_clock::now();
  WriteRunOutput(console, run, output, OutputMode{});
  double copy = bench::Since(start);
  const double copy_cpu = CpuSeconds() - cpu;
  cpu += copy_cpu;
  unlink(platform::HostPath(FileSpecName(written)).value_or("").c_str());

  printf("messages             : %.0f (%.1f MB)\n", messages, run.InputSpec.Size / 1e6);
  printf("table build          : %7.3f s  %10.0f messages/s  cpu %7.3f s\n", build, messages / build,
         build_cpu);
  printf("index build and sort : %7.3f s  %10.0f messages/s  cpu %7.3f s\n", sort, messages / sort,
         sort_cpu);
  printf("duplicates and resort: %7.3f s  %10.0f messages/s  cpu %7.3f s (%d duplicates)\n", dups,
         messages / dups, dups_cpu, run.Duplicates);
  printf("lists (.txt, .sub)   : %7.3f s  %10.0f messages/s  cpu %7.3f s\n", lists, messages / lists,
         lists_cpu);
  printf("new message file     : %7.3f s  %10.0f messages/s  cpu %7.3f s\n", copy, messages / copy,
         copy_cpu);
  printf("peak memory          : %7.1f MiB\n", PeakMiB());
  FreeRun(run);
  return 0;
}
