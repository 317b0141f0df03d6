// Fatal messages, error names and the run-time I/O stop.
//
// A file name put into a template is wrapped in NUL bytes by FatalName. NUL
// can occur in no file name or parameter, so the marked runs are known to be
// plain text: their ";", "#" and "$" never act. The marks go on to the
// console, which shows the names as the host's own characters and drops the
// marks.
#include "report/fatal.h"
#include "report/fatal_internal.h"

#include <stdio.h>

#include <string>

#include "platform/error_codes.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "util/text.h"

namespace neb {

namespace {

constexpr char kMark = platform::kNameMark;

// Where a fatal end reports, and the console's code it shows. Process-wide
// because a fatal end is reached from where no argument can bring the
// console: the allocation failure handler, the stop hooks and the worker
// threads; it ends the process. CheckIO, called where a file operation is
// tested, reaches the code the same way.
struct FatalRoute {
  platform::Screen* screen = nullptr;
  int16_t* last_error = nullptr;
  FatalHandler handler = nullptr;
};
constinit FatalRoute g_route;

struct ErrorText {
  int code;
  const char* text;
};

constexpr ErrorText kErrorNames[] = {
    {0, "No error"},
    {1, "Invalid function number"},
    {kFileNotFound, "File not found"},
    {kPathNotFound, "Path not found"},
    {kTooManyOpen, "Too many open files"},
    {kAccessDenied, "Access denied"},
    {kBadHandle, "Invalid handle"},
    {kNotEnoughMemory, "Not enough memory"},
    {10, "Invalid environment"},
    {11, "Invalid format"},
    {12, "Invalid file access code"},
    {15, "Invalid drive number"},
    {16, "Cannot remove current directory"},
    {kNotSameDevice, "Cannot rename across drives"},
    {18, "No more files"},
    {kReadFault, "Disk read error"},
    {kWriteFault, "Disk write error"},
    {102, "File not assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {106, "Invalid numeric format"},
    {kReadOnlyFs, "Disk is write-protected"},
    {151, "Unknown unit"},
    {152, "Drive not ready"},
    {153, "Unknown command"},
    {154, "CRC error in data"},
    {155, "Bad drive request structure length"},
    {156, "Disk seek error"},
    {157, "Unknown media type"},
    {158, "Sector not found"},
    {159, "Printer out of paper"},
    {160, "Device write fault"},
    {161, "Device read fault"},
    {162, "File in use by another"},
    {210, "Not a dBase file"},
    {211, "Invalid field type was found"},
    {212, "Tried to read a record out of range"},
    {213, "Only a partial record was read"},
    {214, "Work area already occupied"},
    {215, "Work area not in use"},
    {216, "User data buffer wrong size"},
    {217, "Insufficient memory"},
    {218, "Improper NIL pointer passed as a parameter"},
    {219, "Unable to flush buffer of current file"},
    {220, "Invalid parameter"},
    {221, "Index not open"},
    {222, "Corrupted index"},
    {223, "Index file version number mismatch"},
    {254, "TOPAZ internal error occured"},
};
static_assert(sizeof(kErrorNames) / sizeof(kErrorNames[0]) == 50);

// Position of the first `ch` outside the marked runs, or npos.
size_t FindUnmarked(std::string_view line, char ch) {
  bool marked = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == kMark)
      marked = !marked;
    else if (!marked && line[i] == ch)
      return i;
  }
  return std::string_view::npos;
}

std::string WithoutMarks(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line)
    if (c != kMark) out.push_back(c);
  return out;
}

// Each line goes out at once, so that a console that cannot take it stops
// the run here. A redirected console also sends it to standard error, where
// the user still sees it.
void WriteConsoleLine(std::string_view line) {
  if (g_route.screen != nullptr) {
    platform::Screen& screen = *g_route.screen;
    platform::ScreenCopyToErrorOutput(screen, line);
    platform::ScreenWrite(screen, line);
    platform::ScreenWrite(screen, "\n");
    platform::ScreenFlush(screen);
  }
  RuntimeCheckIO();
}

// `line` cut to `max` characters, the marks not counted; a name cut short
// is closed again.
std::string CutMarked(std::string_view line, size_t max) {
  std::string out;
  bool marked = false;
  size_t shown = 0;
  for (const char c : line) {
    if (c == kMark) {
      marked = !marked;
    } else if (shown == max) {
      break;
    } else {
      ++shown;
    }
    out.push_back(c);
  }
  if (marked) out.push_back(kMark);
  return out;
}

// One line with its first "#" and first "$" filled in, cut to 255, the
// names still marked.
std::string ExpandMarked(std::string_view line, int16_t last_error) {
  std::string text(line);
  size_t hash = FindUnmarked(text, '#');
  if (hash != std::string::npos)
    text.replace(hash, 1, "Error #" + IntText(last_error, 1));
  // The number put in holds no "$" and no marker, so searching the whole
  // line again finds only the template's own "$".
  size_t dollar = FindUnmarked(text, '$');
  if (dollar != std::string::npos) text.replace(dollar, 1, ErrorName(last_error));
  return CutMarked(text, kMaxText);
}

// The lines of a template as Fatal shows them, the names still marked.
std::vector<std::string> TemplateLines(std::string_view tmpl, int16_t last_error) {
  std::vector<std::string> lines;
  std::string_view rest = tmpl;
  for (size_t semi = FindUnmarked(rest, ';'); semi != std::string_view::npos;
       semi = FindUnmarked(rest, ';')) {
    lines.push_back(ExpandMarked(rest.substr(0, semi), last_error));
    rest.remove_prefix(semi + 1);
  }
  lines.push_back(ExpandMarked(rest, last_error));
  return lines;
}

// The console's code of the last failed file operation; 0 without one.
int16_t LastErrorShown() { return g_route.last_error != nullptr ? *g_route.last_error : 0; }

}  // namespace

// The console's name marks: the template's plain text is the console's name.
std::string FatalName(std::string_view name) { return platform::MarkedName(name); }

std::string ExpandErrorCodes(std::string_view line, int16_t last_error) {
  return WithoutMarks(ExpandMarked(line, last_error));
}

void SetFatalHandler(FatalHandler handler) { g_route.handler = handler; }

void SetFatalConsole(platform::Screen* screen, int16_t* last_error) {
  g_route.screen = screen;
  g_route.last_error = last_error;
}

void ForgetFatalConsole(const platform::Screen* screen) {
  if (g_route.screen != screen) return;
  g_route.screen = nullptr;
  g_route.last_error = nullptr;
}

void Fatal(std::string_view tmpl, int exit_code) {
  // Work still under way (the output's write-behind) settles first, and may
  // end the run with a failure of its own that came before this one.
  platform::RunStopHook();
  // A code left pending by some earlier untested operation would otherwise
  // turn the first console write into a run-time stop and hide the message.
  platform::IOResult();
  const std::vector<std::string> lines = TemplateLines(tmpl, LastErrorShown());
  if (g_route.handler) {
    std::vector<std::string> plain;
    for (const std::string& line : lines) plain.push_back(WithoutMarks(line));
    g_route.handler(plain, exit_code);
  }
  for (const std::string& line : lines) WriteConsoleLine(line);
  platform::ExitProcess(exit_code);
}

void FatalWithError(int16_t code, std::string_view tmpl, int exit_code) {
  if (g_route.last_error != nullptr) *g_route.last_error = code;
  Fatal(tmpl, exit_code);
}

std::string ErrorName(int code) {
  for (const ErrorText& e : kErrorNames)
    if (e.code == code) return e.text;
  return "Undefined error code " + IntText(code, 3);
}

bool CheckIO() {
  const auto code = static_cast<int16_t>(platform::IOResult());
  if (g_route.last_error != nullptr) *g_route.last_error = code;
  return code != 0;
}

std::string ProblemWith(std::string_view action, std::string_view name) {
  return ";problem " + std::string(action) + " " + FatalName(name) + ";# $";
}

void CheckIOOrFatal(std::string_view tmpl, int exit_code) {
  if (CheckIO()) Fatal(tmpl, exit_code);
}

void RuntimeCheckIO() {
  if (platform::PendingIOResult() != 0) RuntimeError(platform::IOResult());
}

void RuntimeError(int code) {
  platform::RunStopHook();
  // Built on the stack: on the out-of-memory stop this line must not need
  // the heap. A failed allocation gets a plain name instead of the table's
  // fallback.
  std::string table_name;
  const char* name = "Out of memory";
  if (code != kHeapOverflow) {
    table_name = ErrorName(code);
    name = table_name.c_str();
  }
  char line[128];
  snprintf(line, sizeof line, "Runtime error %d: %s", code, name);
  if (g_route.handler) g_route.handler({line}, code);
  if (g_route.screen != nullptr) {
    platform::Screen& screen = *g_route.screen;
    platform::ScreenEndLine(screen);
    platform::ScreenCopyToErrorOutput(screen, line);
    platform::ScreenWrite(screen, line);
    platform::ScreenWrite(screen, "\n");
  }
  // Nothing more can be reported if this line cannot be written either.
  platform::IOResult();
  platform::ExitProcess(code);
}

}  // namespace neb
