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

#include "driver/console.h"
#include "driver/options.h"
#include "files/filespec.h"
#include "input/eof_marker.h"
#include "input/header_record.h"
#include "input/parser.h"
#include "input/reader.h"
#include "organize/duplicates.h"
#include "organize/lists.h"
#include "organize/output.h"
#include "platform/drives.h"
#include "platform/screen.h"
#include "store/index.h"
#include "store/table.h"

using namespace neb;

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
  if (access(argv[1], R_OK) != 0) {
    perror(argv[1]);
    return 1;
  }
  std::string error;
  if (!platform::DrivesInit(&error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  platform::ScreenSetFd(open("/dev/null", O_WRONLY));
  SetConsoleModes(true, false);  // no meter: the phases are timed, not shown

  static FileSpec input, table_spec;
  FileSpecFromPath(input, ExpandLowerPath(argv[1]));
  table_spec = input;
  table_spec.Ext = ".tbl";
  FileSpecRefresh(table_spec);
  static HeaderRecord current{};
  MessageReader* reader = nullptr;
  HeaderTable* table = nullptr;
  MessageIndex* index = nullptr;

  PinInputFile(input);
  RemoveEofMarker(input);
  auto start = std::chrono::steady_clock::now();
  ReaderCreate(reader, input);
  ReaderFill(*reader);
  TableCreate(table, table_spec, reinterpret_cast<uint8_t*>(&current), 162, 400);
  TableZap(*table);
  TableAllocPage(*table);
  BuildHeaderTable(*reader, *table, current, input, false);
  double build = Since(start);
  const double messages = TableCount(*table);

  start = std::chrono::steady_clock::now();
  MessageSpans spans = BuildMessageIndex(index, *table, current, false);
  double sort = Since(start);
  start = std::chrono::steady_clock::now();
  const int32_t duplicates = DeleteDuplicates(*index, current, input, input, false);
  double dups = Since(start);
  FileSpec output = input;  // beside the archive: .txt, .sub and .001
  start = std::chrono::steady_clock::now();
  WriteLists(*index, current, duplicates, input, output);
  double lists = Since(start);
  start = std::chrono::steady_clock::now();
  WriteOutput(*index, current, std::move(spans), input, output, OutputMode{});
  double copy = Since(start);

  printf("messages             : %.0f (%.1f MB)\n", messages, input.Size / 1e6);
  printf("table build          : %7.3f s  %10.0f messages/s\n", build, messages / build);
  printf("index build and sort : %7.3f s  %10.0f messages/s\n", sort, messages / sort);
  printf("duplicates and resort: %7.3f s  %10.0f messages/s (%d duplicates)\n", dups,
         messages / dups, duplicates);
  printf("lists (.txt, .sub)   : %7.3f s  %10.0f messages/s\n", lists, messages / lists);
  printf("new message file     : %7.3f s  %10.0f messages/s\n", copy, messages / copy);
  printf("peak memory          : %7.1f MiB\n", PeakMiB());
  IndexFree(index);
  TableFree(table);
  ReaderFree(reader);
  return 0;
}
