// Fuzz target: arbitrary bytes as a message file, taken through the phases
// of a run (end-of-file repair, reader, parser and table build, index,
// duplicate removal, lists and the new message file) in a temporary
// directory. Besides the sanitizers' findings it checks that every kept
// message stands in the new file byte for byte.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "driver/options.h"
#include "driver/run.h"
#include "files/filespec.h"
#include "organize/output.h"
#include "platform/drives.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "record/header_record.h"
#include "report/console.h"
#include "store/index.h"
#include "store/table.h"

namespace {

std::string work_dir;  // host path of the temporary directory
std::string work_dos;  // its DOS form

// The console every run of the fuzz process reports on.
neb::Console& FuzzConsole() {
  static neb::Console console;
  return console;
}

std::string DosOf(std::string host) {
  for (char& c : host)
    if (c == '/') c = '\\';
  return "c:" + host;
}

std::string Slurp(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void RemoveWorkDir() {
  std::error_code ec;
  std::filesystem::remove_all(work_dir, ec);
}

void Setup() {
  std::string error;
  if (!neb::platform::DrivesInit(&error)) {
    std::fprintf(stderr, "drives: %s\n", error.c_str());
    std::abort();
  }
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/neb-fuzz-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  work_dir = std::filesystem::canonical(tmpl).string();
  work_dos = DosOf(work_dir);
  std::atexit(RemoveWorkDir);
  setenv("SOURCE_DATE_EPOCH", "731340309", 1);
  // Console lines go nowhere; the keyboard is closed, so no Esc ever comes.
  neb::OpenConsole(FuzzConsole(), ::open("/dev/null", O_WRONLY), ::open("/dev/null", O_RDONLY));
}

void ClearWorkDir() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(work_dir, ec))
    std::filesystem::remove(entry.path(), ec);
}

// Every kept message, in index order, must stand in the new file behind
// the signature exactly as in the input (an unterminated one followed by
// CR LF).
void CheckOutput(neb::MessageIndex& index, const std::string& input, const std::string& output) {
  std::string expected;
  neb::HeaderRecord rec{};
  uint8_t* record = neb::RecordBytes(rec);
  for (neb::IndexFirst(index, record); !neb::IndexEof(index); neb::IndexNext(index, record)) {
    if (neb::IndexIsBlank(index)) continue;
    const int64_t start = neb::GetStart(rec);
    const int64_t length = neb::GetLength(rec);
    if (start < 0 || length < 0 || start + length > static_cast<int64_t>(input.size())) std::abort();
    std::string message = input.substr(static_cast<size_t>(start), static_cast<size_t>(length));
    if (!message.empty() && message.back() != '\r' && message.back() != '\n') message += "\r\n";
    expected += message;
  }
  if (output.size() <= expected.size() ||
      output.compare(output.size() - expected.size(), expected.size(), expected) != 0) {
    std::fprintf(stderr, "the new message file does not hold the kept messages\n");
    std::abort();
  }
}

void RunOnce(const uint8_t* data, size_t size) {
  using namespace neb;
  ClearWorkDir();
  {
    std::ofstream out(work_dir + "/x.mes", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // An empty file has no last byte: the repair stops the run, by design.
  if (size == 0) return;
  Console& console = FuzzConsole();
  RunOptions opt;
  opt.Lists = true;
  opt.Debug = size % 2 == 1;  // the debug lists on half the inputs
  Run run;
  FileSpecFromPath(run.InputSpec, work_dos + "\\x.mes");
  FileSpecFromPath(opt.OutputSpec, work_dos + "\\x");
  opt.WorkSpec = opt.OutputSpec;
  run.TableSpec = opt.WorkSpec;
  run.TableSpec.Ext = ".tbl";
  FileSpecRefresh(run.TableSpec);

  OpenRun(console, run);
  const std::string repaired = Slurp(work_dir + "/x.mes");
  BuildTable(console, run, opt.Debug);
  if (TableCount(*run.Table) > 0) {
    BuildIndex(console, run, opt.Debug);
    RemoveDuplicates(console, run, opt.WorkSpec, opt.Debug);
    WriteRunLists(console, run, opt.OutputSpec);
    OutputMode mode;
    mode.Debug = opt.Debug;
    WriteRunOutput(console, run, opt.OutputSpec, mode);
    CheckOutput(*run.Index, repaired, Slurp(work_dir + "/x.001"));
  }
  FreeRun(run);
  FlushConsole(console);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (Setup(), true);
  (void)ready;
  RunOnce(data, size);
  return 0;
}
