// The run sequence: SetupRun, RunPhases and CleanupRun over the objects the
// run owns, in a fixed order; any failure ends the process through Fatal.
#include "driver/run.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "report/console.h"
#include "report/fatal.h"
#include "driver/options.h"
#include "files/filespec.h"
#include "files/replace.h"
#include "input/eof_marker.h"
#include "record/header_record.h"
#include "input/parser.h"
#include "input/reader.h"
#include "organize/duplicates.h"
#include "organize/lists.h"
#include "organize/output.h"
#include "platform/cores.h"
#include "platform/drives.h"
#include "platform/error_codes.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/pinned.h"
#include "platform/process.h"
#include "store/index.h"
#include "store/index_sort.h"
#include "store/table.h"
#include "util/text.h"

namespace neb {

namespace {

constexpr int32_t kRecordSize = sizeof(HeaderRecord);
constexpr int32_t kPageRecords = 400;
constexpr int64_t kLargestInput = INT64_C(0x7FFFFFFF);

void WriteMemoryLine(Console& console) {
  platform::MemoryFigures mem = platform::FreeMemory();
  WriteLine(console, "Mem, Max       : " + std::to_string(mem.available) + ", " +
            std::to_string(mem.largest));
}

// Answers --help, -h, /? and --version without touching any file.
void AnswerInfoRequest(Console& console, const std::string& first) {
  if (first == "--version") platform::ExitProcess(0);
  if (first == "--help" || first == "-h" || first == "/?") {
    WriteUsage(console);
    platform::ExitProcess(0);
  }
}

void StartDrives() {
  std::string error;
  if (!platform::DrivesInit(&error)) Fatal(";" + FatalName(error), 1);
}

void LocateInput(Console& console, Run& run, const std::string& typed) {
  FileSpecFromPath(run.InputSpec, ExpandLowerPath(typed));
  if (!TryExtensions(run.InputSpec, "mes,msg"))
    Fatal(";" + FatalName(FileSpecName(run.InputSpec)) + " not found.", 1);
  WriteLine(console, "");
  WriteLine(console, "input file     : " + HostName(FileSpecName(run.InputSpec)) + ", " +
            std::to_string(run.InputSpec.Size) + " bytes");
  if (run.InputSpec.Size > kLargestInput)
    Fatal(";" + FatalName(FileSpecName(run.InputSpec)) + " is too large (2 GiB or more)", 1);
}

FileSpec WithExt(FileSpec spec, const std::string& ext) {
  spec.Ext = ext;
  FileSpecRefresh(spec);
  return spec;
}

// A work or list file must never be the input itself: creating it would
// truncate the mail. Names that came out too long are refused here too,
// before anything is changed.
void RefuseClobberingInput(const Run& run, const RunOptions& opt) {
  std::vector<FileSpec> derived = {run.TableSpec};
  if (opt.Lists) {
    derived.push_back(WithExt(opt.OutputSpec, ".txt"));
    derived.push_back(WithExt(opt.OutputSpec, ".sub"));
  }
  if (opt.Debug)
    for (const char* ext : {".dbg", ".dup", ".ind"}) derived.push_back(WithExt(opt.WorkSpec, ext));
  const std::string input = FileSpecName(run.InputSpec);
  for (const FileSpec& spec : derived) {
    const std::string name = FileSpecName(spec);
    if (name == input || platform::SameFile(name, input))
      Fatal(";" + FatalName(input) + " would be overwritten by a work or list file", 1);
  }
}

// Every derived name adds at most four characters to a location.
void RefuseOverlongNames(const RunOptions& opt) {
  for (const FileSpec* spec : {&opt.OutputSpec, &opt.WorkSpec}) {
    const std::string name = FileSpecName(*spec) + ".001";
    // Shortened so the reason still fits in one message line.
    if (name.size() > platform::kMaxPath)
      Fatal(";" + FatalName(FitText(name, 209)) + " is not a valid path of at most 255 characters", 1);
  }
}

// A location on a drive that is not mounted would fail at its first file;
// refuse it now, with the same message, before the input is touched.
void RefuseUnmountedLocations(const Run& run, const RunOptions& opt) {
  if (!platform::DriveMounted(opt.WorkSpec.Drive.empty() ? 0 : opt.WorkSpec.Drive[0]))
    TableFatal("problem opening " + FatalName(FileSpecName(run.TableSpec)), kPathNotFound);
  if (!platform::DriveMounted(opt.OutputSpec.Drive.empty() ? 0 : opt.OutputSpec.Drive[0])) {
    FileSpec first = WithExt(opt.OutputSpec, opt.Lists ? ".txt" : ".001");
    FatalWithError(kPathNotFound, ProblemWith("opening", FileSpecName(first)), 1);
  }
}

// What would make the swap of update or replace mode fail halfway, with the
// new file under the temporary name and the old one under its number, is
// refused before the input is touched.
void RefuseHalfwaySwaps(const Run& run, const RunOptions& opt) {
  if (!opt.Update && !opt.Replace) return;
  FileSpec temp;
  FileSpecFromPath(temp, run.InputSpec.Drive + run.InputSpec.Dir + LowerText(kSwapName));
  if (temp.Exists)
    Fatal(";" + FatalName(FileSpecName(temp)) + " is left from an interrupted run and may hold mail",
          1);
  const std::string input = FileSpecName(run.InputSpec);
  if (platform::HasCaseTwin(input))
    Fatal(";" + FatalName(input) + " has a twin that differs only in letter case", 1);
}

void ReportTable(Console& console, Run& run, const RunOptions& opt) {
  run.TableSpec = opt.WorkSpec;
  run.TableSpec.Ext = ".tbl";
  FileSpecRefresh(run.TableSpec);
  WriteLine(console, "header table   : " + HostName(FileSpecName(run.TableSpec)) + ", " +
            IfText(run.TableSpec.Exists, "exists", "new"));
}

RunOptions SetupRun(Console& console, Run& run, const std::vector<std::string>& params) {
  UseStdOutput(console);
  WriteBanner(console);
  if (params.empty()) {
    WriteUsage(console);
    platform::ExitProcess(0);
  }
  AnswerInfoRequest(console, params[0]);
  StartDrives();
  LocateInput(console, run, params[0]);
  const RunOptions opt = ParseOptions(console, params, run.InputSpec);
  if (opt.Debug) WriteMemoryLine(console);
  RefuseOverlongNames(opt);
  ReportTable(console, run, opt);
  RefuseClobberingInput(run, opt);
  RefuseUnmountedLocations(run, opt);
  RefuseHalfwaySwaps(run, opt);
  OpenRun(console, run);
  return opt;
}

void RunPhases(Console& console, Run& run, RunOptions& opt) {
  BuildTable(console, run, opt.Debug);
  if (TableCount(*run.Table) == 0)
    Fatal(";no CIS Mail messages found in " + FatalName(FileSpecName(run.InputSpec)), 1);
  BuildIndex(console, run, opt.Debug);
  RemoveDuplicates(console, run, opt.WorkSpec, opt.Debug);
  if (opt.Lists) WriteRunLists(console, run, opt.OutputSpec);
  OutputMode mode;
  mode.Debug = opt.Debug;
  mode.Update = opt.Update;
  mode.Replace = opt.Replace;
  WriteRunOutput(console, run, opt.OutputSpec, mode);
}

// Threads that let the input's pages go at the end: one thread alone takes
// about 2 ms for 50 MB of mail, more than the rest of the end together.
// Fewer than 12 MiB each, or more than eight, mostly wait for each other.
int InputReleaseThreads(const Run& run) {
  const int64_t parts = run.InputSpec.Size / (INT64_C(12) << 20);
  return static_cast<int>(std::clamp<int64_t>(parts, 1, std::min(8u, run.Threads.Cores())));
}

void CleanupRun(Console& console, Run& run, const RunOptions& opt) {
  if (opt.Debug) WriteMemoryLine(console);
  IndexFree(run.Index);
  // Done here rather than by the exit, which would take them one by one.
  // Once the index's threads have ended, fewer processors share the work.
  platform::ReleasePinnedInputPages(run.Files, run.Threads, InputReleaseThreads(run));
  FreeRun(run);
  if (opt.Cleanup) {
    WriteLine(console, "");
    WriteLine(console, "cleanup - deleting " + HostName(FileSpecName(run.TableSpec)));
    // A name that another process gave to some other file is left alone.
    if (platform::NamesHeldTable(run.Files, FileSpecName(run.TableSpec)))
      FileSpecDelete(run.TableSpec, console.LastError);
  }
  // The run's last change is made: a run started next finds the files free.
  platform::ReleaseHeldLocks();
  if (opt.Debug) WriteMemoryLine(console);
  UseDirectOutput(console);
}

// An allocation that finds no room ends the run like the run-time stop.
void OutOfMemory() { RuntimeError(kHeapOverflow); }

}  // namespace

void OpenRun(Console& console, Run& run) {
  PinInputFile(run.Files, run.InputSpec);
  TableClaimFile(run.Files, run.TableSpec);
  RemoveEofMarker(console, run.Files, run.InputSpec);
  ReaderCreate(run.Reader, run.InputSpec, run.Files);
  ReaderFill(*run.Reader);
  TableCreate(run.Table, run.TableSpec, run.Files, kRecordSize, kPageRecords, run.Threads);
  TableZap(*run.Table);
  TableAllocPage(*run.Table);
}

void BuildTable(Console& console, Run& run, bool debug) {
  HeaderRecord parsed{};
  BuildHeaderTable(console, *run.Reader, *run.Table, parsed, run.InputSpec, debug);
}

/// Bytes of the index's entries and message ranges that may stand beside
/// the input's pages; beyond them, they too take the room of its first
/// pages. Small archives are far from needing the room, and each page let
/// go costs its release and its return.
constexpr size_t kIndexBesideInput = size_t{32} << 20;

/// The input bytes whose pages the index phase lets go: the room of the
/// sort's working memory, and of the entries and ranges beyond
/// kIndexBesideInput, all of which the index holds at once while it sorts.
size_t IndexRoomInInput(size_t count) {
  const size_t own = count * (kLongestMessageKey + 4 + sizeof(MessageSpan));
  return SortWorkingBytes(count) + (own > kIndexBesideInput ? own - kIndexBesideInput : 0);
}

void BuildIndex(Console& console, Run& run, bool debug) {
  // The index's memory takes the room of the input's first pages, and only
  // those, which the output brings back: letting every page go and
  // bringing it back costs a run more CPU than the room is worth.
  const auto count = static_cast<size_t>(std::max(TableCount(*run.Table), 0));
  platform::ReleasePinnedInputStart(run.Files, static_cast<int64_t>(IndexRoomInInput(count)));
  run.Spans = BuildMessageIndex(console, run.Index, *run.Table, debug);
}

void RemoveDuplicates(Console& console, Run& run, const FileSpec& work, bool debug) {
  run.Duplicates = DeleteDuplicates(console, *run.Index, run.InputSpec, work, debug);
  // The lists and the new file walk only record numbers and marks: the
  // keys' room goes back before they take theirs.
  IndexDropKeys(*run.Index);
}

void WriteRunLists(Console& console, Run& run, const FileSpec& output) {
  WriteLists(console, *run.Index, run.Duplicates, run.InputSpec, output);
}

void WriteRunOutput(Console& console, Run& run, FileSpec& output, const OutputMode& mode) {
  WriteOutput(console, *run.Index, std::move(run.Spans), run.Files, run.InputSpec, output, mode);
}

void FreeRun(Run& run) {
  IndexFree(run.Index);
  TableFree(run.Table);
  ReaderFree(run.Reader);
}

int RunNeb(const std::vector<std::string>& params) {
  Console console;
  return RunNeb(params, console);
}

int RunNeb(const std::vector<std::string>& params, Console& console) {
  std::set_new_handler(OutOfMemory);
  StartKeyboard(console);
  console.LastError = 0;
  // Fatal ends exit from within the phases, so the run lives until the
  // process ends or the run returns.
  Run run;
  RunOptions opt = SetupRun(console, run, params);
  RunPhases(console, run, opt);
  CleanupRun(console, run, opt);
  return 0;
}

}  // namespace neb
