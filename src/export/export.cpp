// The export run. The parser walks the file with neb's reader and yields
// each message's byte range; the pipeline reads the bytes again through a
// read-only file of its own, converts them on several threads and writes
// them in file order. The input is never written: no lock, no end-of-file
// repair. A pipe is read once, start to end, into a file of the run's own
// that the rest reads as it reads any input.
#include "export/export.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "report/fatal.h"
#include "export/formats.h"
#include "export/mailbox.h"
#include "export/message.h"
#include "export/pipeline.h"
#include "files/filespec.h"
#include "record/header_record.h"
#include "input/parser.h"
#include "input/reader.h"
#include "platform/drives.h"
#include "platform/hostfs.h"
#include "platform/pinned.h"
#include "platform/process.h"
#include "util/text.h"

namespace neb {

namespace {

constexpr std::string_view kProgram = "neb-export";
constexpr std::string_view kVersion = "neb-export (NEB) 1.0\n";
constexpr std::string_view kUsage =
    "Usage: neb-export [--format=mbox|maildir|html] [--output=PATH] FILE\n"
    "Writes every message of the CIS Mail file FILE (whose .mes or .msg may be\n"
    "left out) as mail that today's mail programs read, or as a web archive.\n"
    "FILE is never changed.\n"
    "\n"
    "  --format=mbox     one mbox file (mboxrd), by default FILE's name with .mbox\n"
    "  --format=maildir  a Maildir folder, by default FILE's name with .maildir\n"
    "  --format=html     a folder of web pages to read and search in a browser,\n"
    "                    by default FILE's name with -html\n"
    "  --output=PATH     write the result to PATH instead\n"
    "  --help            show this help and exit\n"
    "  --version         show the version and exit\n"
    "\n"
    "The result never replaces an existing file or folder. FILE and PATH may be\n"
    "host paths or use the drive letters of NEB_DRIVES, as with neb. FILE may\n"
    "be a pipe, as <(zcat old.mes.gz) gives; it is read once.\n"
    "Exit status: 0 on success, 1 on failure.\n";

constexpr int64_t kLargestInput = INT64_C(0x7FFFFFFF);  // the reader's offsets are 32-bit
constexpr int64_t kProgressFrom = int64_t{8} << 20;     // smaller files finish at once
constexpr uint8_t kCtrlZ = 26;
constexpr size_t kPipeChunk = size_t{1} << 20;

struct Request {
  const Sink* format = &DefaultFormat();
  std::string output;  // as typed; empty for the default
  std::string input;   // as typed
};

// The input as one open read-only file.
struct InputFile {
  platform::HostFile file;
  std::string path;
  int64_t size = 0;  // the bytes that count: a trailing Ctrl-Z is left out
};

struct Progress {
  bool on = false;
  int64_t total = 1;
  int shown = -1;
  bool line_open = false;  // a percentage stands on the error output's line
};

// What the export has made so far, which a failure undoes: the pipeline's
// threads stop first, then the half-made result goes.
struct ExportRun {
  platform::HeldFiles files;  // the input, read-only and unlocked
  Mailbox box;
  ExportPipeline* pipeline = nullptr;
  Progress progress;
};

// A failure that ends the export; RunExport undoes what was made and exits.
struct ExportStop {
  std::string message;
};

void EndProgressLine(Progress& p) {
  if (p.line_open) platform::ErrorWrite("\r\x1b[K");
  p.line_open = false;
}

void Complain(std::string_view message) {
  platform::ErrorWrite(std::string(kProgram) + ": " + std::string(message) + "\n");
}

[[noreturn]] void Stop(std::string_view message) { throw ExportStop{std::string(message)}; }

[[noreturn]] void Fail(ExportRun& run, std::string_view message) {
  PipelineHalt(run.pipeline);
  MailboxAbandon(run.box);
  EndProgressLine(run.progress);
  Complain(message);
  platform::ExitProcess(1);
}

// A failure deep in the shared reader: its lines become one message, which
// unwinds to the run.
void OnFatal(const std::vector<std::string>& lines, int) {
  std::string message;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (!message.empty()) message += ": ";
    message += line;
  }
  Stop(message);
}

int UsageError(std::string_view message) {
  Complain(std::string(message) + " (see neb-export --help)");
  return 1;
}

// The value of "--name=value" or of "--name value"; nullopt when `arg` is
// another option.
std::optional<std::string> OptionValue(const std::vector<std::string>& args, size_t& i,
                                       std::string_view name) {
  const std::string& arg = args[i];
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=')
    return arg.substr(name.size() + 1);
  if (arg == name && i + 1 < args.size()) return args[++i];
  return std::nullopt;
}

// Writes the --help or --version text; a standard output that cannot take
// it (a full disk, a closed pipe) is an error, not a success.
int WriteInfo(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (written && std::fflush(stdout) == 0) return 0;
  Complain("write error on standard output");
  return 1;
}

// Takes the option word args[i] (a value may take args[i + 1] as well);
// false when parsing ends here, after --help, --version or an error, with
// `exit_code` set.
bool TakeOption(const std::vector<std::string>& args, size_t& i, Request& req, int* exit_code) {
  const std::string& arg = args[i];
  if (arg == "--help" || arg == "-h") {
    *exit_code = WriteInfo(kUsage);
    return false;
  }
  if (arg == "--version") {
    *exit_code = WriteInfo(kVersion);
    return false;
  }
  if (auto format = OptionValue(args, i, "--format")) {
    if (const Sink* sink = FindFormat(*format)) {
      req.format = sink;
      return true;
    }
    *exit_code = UsageError("unknown format '" + *format + "': use " + std::string(FormatNames()));
    return false;
  }
  if (auto output = OptionValue(args, i, "--output")) {
    req.output = *output;
    return true;
  }
  *exit_code = UsageError("unrecognized option '" + arg + "'");
  return false;
}

// Parses the command line; nullopt after --help, --version or an error,
// with `exit_code` set.
std::optional<Request> ParseArguments(const std::vector<std::string>& args, int* exit_code) {
  Request req;
  bool options_done = false;
  *exit_code = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg.starts_with("-") && arg != "-") {
      if (!TakeOption(args, i, req, exit_code)) return std::nullopt;
    } else if (req.input.empty()) {
      req.input = arg;
    } else {
      *exit_code = UsageError("more than one FILE given");
      return std::nullopt;
    }
  }
  if (req.input.empty()) {
    *exit_code = UsageError("no FILE given");
    return std::nullopt;
  }
  return req;
}

std::string HostPathOf(const std::string& typed) {
  const std::optional<std::string> dos = platform::ExpandPath(typed);
  if (!dos) Stop(typed + ": path too long");
  const std::optional<std::string> host = platform::HostPath(*dos);
  if (!host) Stop(typed + ": no such drive");
  return *host;
}

[[noreturn]] void NotRegular(const std::string& shown) { Stop(shown + ": not a regular file"); }

// Finds the input as neb does: the name as typed, else with .mes, then .msg.
// A pipe or FIFO is taken as typed; a device, socket or directory is no
// input. `pipe` tells which was found.
FileSpec LocateInput(const std::string& typed, bool* pipe) {
  const std::optional<std::string> dos = platform::ExpandPath(typed);
  if (!dos) Stop(typed + ": path too long");
  const platform::HostKind typed_kind = platform::HostKindOf(HostPathOf(*dos));
  if (typed_kind == platform::HostKind::kOther) NotRegular(typed);
  FileSpec spec;
  FileSpecFromPath(spec, *dos);
  // The name as typed, else with each extension: the first regular file or
  // pipe found is the input (neb's own search passes pipes over).
  std::string extensions = "mes,msg";
  for (;;) {
    const platform::HostKind kind = platform::HostKindOf(HostPathOf(FileSpecName(spec)));
    *pipe = kind == platform::HostKind::kPipe;
    if (*pipe || kind == platform::HostKind::kRegular) return spec;
    if (kind == platform::HostKind::kOther) NotRegular(HostPathOf(FileSpecName(spec)));
    if (extensions.empty()) break;
    spec.Ext = "." + PopListItem(extensions);
    FileSpecRefresh(spec);
  }
  if (typed_kind == platform::HostKind::kDirectory) NotRegular(typed);
  Stop(typed + ": not found (nor with .mes or .msg)");
}

// The result is named after the input, beside it; a pipe that a shell or
// another program hands over (under /dev or /proc) has no directory of the
// user's, so its result goes to the current directory.
std::string DefaultOutput(const std::string& input_host, const Sink& format, bool pipe) {
  const size_t slash = input_host.find_last_of('/');
  const bool handed_over =
      pipe && (input_host.starts_with("/dev/") || input_host.starts_with("/proc/"));
  const std::string in = handed_over ? HostPathOf(input_host.substr(slash + 1)) : input_host;
  const size_t name_at = in.find_last_of('/') + 1;
  const size_t dot = in.find_last_of('.');
  const bool has_ext = dot != std::string::npos && dot > name_at;
  const std::string stem = has_ext ? in.substr(0, dot) : in;
  return stem + std::string(format.suffix);
}

// Opens the input once, read-only and unlocked: the parser and the
// conversion threads read the same open file, so a name saved over during
// the export cannot mix two files. It stays open to the end of the run.
void OpenInput(platform::HeldFiles& files, InputFile& w, const FileSpec& spec,
               const std::string& path) {
  w.path = path;
  w.size = spec.Size;
  if (!platform::PinInputReadOnly(files, FileSpecName(spec)))
    Stop("cannot read " + path + ": " + ErrorName(platform::IOResult()));
  w.file.fd = files.input.fd;
  const int64_t size = spec.Size;
  if (size == 0) return;
  uint8_t last = 0;
  size_t done = 0;
  if (int err = platform::HostReadAt(w.file, &last, 1, size - 1, &done))
    Stop("cannot read " + path + ": " + platform::HostErrorText(err));
  if (done == 1 && last == kCtrlZ) w.size = size - 1;
}

// Copies the pipe, read once from start to end, into a file without a name
// beside the result, which then stands in for the input: the reader and the
// conversion threads read at offsets, which a pipe cannot give. Opening a
// FIFO waits for its writer, as any filter does.
void ReadPipe(platform::HeldFiles& files, InputFile& w, FileSpec& spec, const std::string& path,
              const std::string& output) {
  w.path = path;
  platform::HostFile pipe;
  if (int err = platform::HostOpenRead(pipe, path))
    Stop("cannot read " + path + ": " + platform::HostErrorText(err));
  if (int err = platform::HostCreateUnnamedBeside(w.file, MailboxScratchName(output)))
    Stop("cannot write " + output + ": " + platform::HostErrorText(err));
  std::string chunk(kPipeChunk, '\0');
  int64_t size = 0;
  uint8_t last = 0;
  for (;;) {
    size_t done = 0;
    if (int err = platform::HostRead(pipe, chunk.data(), chunk.size(), &done))
      Stop("cannot read " + path + ": " + platform::HostErrorText(err));
    if (done == 0) break;
    size += static_cast<int64_t>(done);
    if (size > kLargestInput) Stop(path + ": too large (2 GiB or more)");
    if (int err = platform::HostWriteAll(w.file, chunk.data(), done))
      Stop("cannot write " + output + ": " + platform::HostErrorText(err));
    last = static_cast<uint8_t>(chunk[done - 1]);
  }
  platform::HostClose(pipe);
  files.input.fd = w.file.fd;  // every read of the input goes through it
  files.input.name = FileSpecName(spec);
  spec.Size = size;
  w.size = size > 0 && last == kCtrlZ ? size - 1 : size;
}

void ShowProgress(Progress& p, int64_t done, const std::string& name) {
  if (!p.on) return;
  const int percent = static_cast<int>(done * 100 / p.total);
  if (percent == p.shown) return;
  p.shown = percent;
  platform::ErrorWrite("\r" + std::string(kProgram) + ": " + name + " " + std::to_string(percent) +
                       "%");
  p.line_open = true;
}

// Every message but neb's own signature messages, in file order.
int64_t ExportMessages(ExportRun& run, FileSpec& spec, InputFile& input) {
  MessageReader* reader = nullptr;
  ReaderCreate(reader, spec, run.files);
  ReaderFill(*reader);
  HeaderRecord rec{};
  Progress& progress = run.progress;
  progress.on = platform::ErrorIsTerminal() && spec.Size >= kProgressFrom;
  progress.total = std::max<int64_t>(spec.Size, 1);
  run.pipeline = PipelineStart(*run.box.threads, input.file, input.path, run.box);
  int64_t count = 0;
  do {
    ParseMessage(*reader, rec);
    if (FieldView(rec.Date).empty() || IsSignatureMessage(rec)) continue;
    if (!PipelineAdd(*run.pipeline, GetStart(rec), GetLength(rec))) break;
    ++count;
    ShowProgress(progress, GetStart(rec) + GetLength(rec), input.path);
  } while (!ReaderAtEnd(*reader));
  const std::string error = PipelineFinish(run.pipeline);
  if (!error.empty()) Stop(error);
  ReaderFree(reader);
  EndProgressLine(progress);
  return count;
}

// The export of the file the request names into `run`'s result.
void Export(ExportRun& run, const Request& req, platform::Pool& pool) {
  std::string error;
  if (!platform::DrivesInit(&error)) Stop(error);

  bool pipe = false;
  FileSpec spec = LocateInput(req.input, &pipe);
  const std::string input = HostPathOf(FileSpecName(spec));
  if (spec.Size > kLargestInput) Stop(input + ": too large (2 GiB or more)");
  const std::string output =
      req.output.empty() ? DefaultOutput(input, *req.format, pipe) : HostPathOf(req.output);
  // A result cannot be made in a folder that is not there; say which.
  if (const std::string parent = ParentOf(output); !platform::HostExists(parent))
    Stop("cannot write " + output + ": the folder " + parent + " does not exist");

  // Checked before the input is read: a pipe can be read only once.
  if (!MailboxPrepare(run.box, *req.format, output, platform::HostPermissions(input)))
    Stop(output + ": already exists");
  run.box.threads = &pool;
  InputFile source;
  if (pipe)
    ReadPipe(run.files, source, spec, input, output);
  else
    OpenInput(run.files, source, spec, input);
  // The reader reads no further than the size it is given, so a trailing
  // Ctrl-Z stays out of the last message.
  spec.Size = source.size;
  for (const std::string& leftover : MailboxRemoveLeftovers(output))
    Complain("removed " + leftover + ", left by an interrupted export");
  run.box.source_name = BaseOf(input);

  if (ExportMessages(run, spec, source) == 0) Stop(input + ": no CIS Mail messages found");
  if (!MailboxCommit(run.box))
    Stop("cannot write " + run.box.error_path + ": " + platform::HostErrorText(run.box.error));
}

}  // namespace

int RunExport(const std::vector<std::string>& args, platform::Pool& pool) {
  int exit_code = 0;
  const std::optional<Request> req = ParseArguments(args, &exit_code);
  if (!req) return exit_code;
  SetFatalHandler(OnFatal);
  // Running out of memory on the main thread unwinds to here as any other
  // failure; the conversion threads catch it themselves and report it.
  std::set_new_handler(nullptr);
  ExportRun run;
  try {
    Export(run, *req, pool);
  } catch (const ExportStop& stop) {
    Fail(run, stop.message);
  } catch (const std::bad_alloc&) {
    Fail(run, "out of memory");
  }
  return 0;
}

}  // namespace neb
