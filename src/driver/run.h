// The run sequence: SetupRun, RunPhases and CleanupRun in a fixed order over
// the objects the run owns. The fuzz target and the benchmarks open, run and
// free a run through the same steps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/filespec.h"
#include "organize/message_source.h"
#include "organize/output.h"
#include "platform/cores.h"
#include "platform/pinned.h"
#include "platform/pool.h"
#include "report/console.h"

namespace neb {

struct HeaderTable;
struct MessageIndex;
struct MessageReader;

/// What a run owns from setup to cleanup. The table and the reader keep
/// pointers to the specs, so a Run outlives them. Every phase that works
/// on threads takes them from the run's pool, which outlives the rest.
struct Run {
  platform::Pool Threads{platform::CoreCount()};
  FileSpec InputSpec;
  FileSpec TableSpec;  // the .tbl
  platform::HeldFiles Files;  // the input and the table, held to the end
  MessageReader* Reader = nullptr;
  HeaderTable* Table = nullptr;
  MessageIndex* Index = nullptr;
  MessageSpans Spans;       // where each message lies, from the index build
  int32_t Duplicates = 0;   // found by the duplicate removal
};

/// Holds the input named by InputSpec (and an existing TableSpec), repairs
/// its end, and opens the reader and an empty table over it.
void OpenRun(Console& console, Run& run);
/// The phases, in the order a run takes them; each reports on `console`.
void BuildTable(Console& console, Run& run, bool debug);
void BuildIndex(Console& console, Run& run, bool debug);
void RemoveDuplicates(Console& console, Run& run, const FileSpec& work, bool debug);
void WriteRunLists(Console& console, Run& run, const FileSpec& output);
void WriteRunOutput(Console& console, Run& run, FileSpec& output, const OutputMode& mode);
/// Frees the index, the table and the reader.
void FreeRun(Run& run);

/// Runs NEB with the command line's parameters (program name excluded) on
/// standard output and input; returns the exit code of a normal end. Fatal
/// errors exit directly.
int RunNeb(const std::vector<std::string>& params);
/// As above, on `console` (opened on other descriptors by a test).
int RunNeb(const std::vector<std::string>& params, Console& console);

}  // namespace neb
