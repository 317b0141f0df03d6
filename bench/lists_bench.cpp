// Times the lists phase (.txt and .sub) alone on one archive: the table,
// index and duplicates are built once, then WriteLists runs several times.
// Prints each round and the median (HELPERS and RANGE_ENTRIES override the
// share-out), and beside it the bare cost of writing
// the same two files with large writes, one thread each, as the floor.
// Each median comes with the CPU time (user + system, all threads) of its
// rounds, which other work on the machine disturbs less than the wall time.
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "input/parser.h"
#include "organize/duplicates.h"
#include "organize/lists.h"
#include "phase_setup.h"

using namespace neb;

namespace {

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

/// User and system time of the whole process so far, in seconds.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

/// The user time alone.
double UserSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return Seconds(u.ru_utime);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Large blocks are mapped anew and given back at their free, so that each
  // round meets fresh memory, as the lists of a run do.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  if (argc < 2) {
    fprintf(stderr, "usage: lists_bench ARCHIVE [ROUNDS [HELPERS [RANGE_ENTRIES]]]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 7;
  Run run;
  ListsWork work = DefaultListsWork(run.Threads);
  if (argc > 3) work.helpers = static_cast<unsigned>(atoi(argv[3]));
  if (argc > 4) work.range_entries = static_cast<size_t>(atol(argv[4]));
  Console console;
  if (!bench::StartPhaseRun(argv[1], console, run)) return 1;
  OpenRun(console, run);
  BuildTable(console, run, false);
  BuildIndex(console, run, false);
  const FileSpec& input = run.InputSpec;
  MessageIndex* index = run.Index;
  // As in a run: the lists walk the index once its keys are let go.
  RemoveDuplicates(console, run, input, false);
  const int32_t duplicates = run.Duplicates;
  FileSpec output = input;

  FileSpec txt = output, sub = output;
  txt.Ext = ".txt";
  sub.Ext = ".sub";
  const std::string txt_host = platform::HostPath(FileSpecName(txt)).value_or("");
  const std::string sub_host = platform::HostPath(FileSpecName(sub)).value_or("");

  // As in a run that finds no lists: each round creates both files anew.
  std::vector<double> lists, lists_cpu, lists_user;
  for (int i = 0; i < rounds; ++i) {
    unlink(txt_host.c_str());
    unlink(sub_host.c_str());
    const double cpu = CpuSeconds(), user = UserSeconds();
    const auto start = std::chrono::steady_clock::now();
    WriteListsWith(console, *index, duplicates, input, output, work);
    lists.push_back(bench::Since(start));
    lists_cpu.push_back(CpuSeconds() - cpu);
    lists_user.push_back(UserSeconds() - user);
  }

  const std::string txt_text = bench::Slurp(txt_host), sub_text = bench::Slurp(sub_host);
  std::vector<double> floor, floor_cpu, floor_user;
  for (int i = 0; i < rounds; ++i) {
    unlink((txt_host + ".floor").c_str());
    unlink((sub_host + ".floor").c_str());
    const double cpu = CpuSeconds(), user = UserSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::thread other([&] { bench::WriteWhole(sub_host + ".floor", sub_text); });
    bench::WriteWhole(txt_host + ".floor", txt_text);
    other.join();
    floor.push_back(bench::Since(start));
    floor_cpu.push_back(CpuSeconds() - cpu);
    floor_user.push_back(UserSeconds() - user);
  }
  unlink((txt_host + ".floor").c_str());
  unlink((sub_host + ".floor").c_str());

  printf("lists work           : %u helpers, %zu entries a range\n", work.helpers,
         work.range_entries);
  printf("lists rounds         :");
  for (double t : lists) printf(" %.4f", t);
  printf("\nlists median         : %7.4f s, CPU %7.4f s, user %7.4f s "
         "(%.1f MB .txt, %.1f MB .sub)\n",
         bench::Median(lists), bench::Median(lists_cpu), bench::Median(lists_user),
         txt_text.size() / 1e6, sub_text.size() / 1e6);
  printf("file floor median    : %7.4f s, CPU %7.4f s, user %7.4f s "
         "(both files, one thread each)\n",
         bench::Median(floor), bench::Median(floor_cpu), bench::Median(floor_user));
  FreeRun(run);
  return 0;
}
