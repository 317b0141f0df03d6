// Banner, usage text and the run options taken from the command line.
#include "driver/options.h"

#include <optional>
#include <string>

#include "report/console.h"
#include "report/fatal.h"
#include "input/parser.h"
#include "platform/drives.h"
#include "util/text.h"

namespace neb {


namespace {

// The banner's attribution after the title.
constexpr std::string_view kAttribution = "(c) 1993 Rusk Malby";

// WriteUsage prints one line per entry, empty strings included. BannerTest.UsageText spells out
// the same text, so a line changed here has to change there too.
constexpr const char* kUsage[] = {
    "",
    "usage:",
    "   neb <filename[.mes]> [debug|quiet] [lists] [replace|update] [work=<path>]",
    "      [output=<path>] [cleanup]",
    "",
    "example:",
    "   neb cismail lists cleanup replace",
    "",
    "Notes on command-line options:",
    "",
    "   debug      produces extra screen output and saves certain work files",
    "   quiet      suppresses most screen output (debug takes effect if both used)",
    "   lists      creates message subject lists in the output directory",
    "   replace    replaces the original input file with the new output file",
    "   update     as above, but leaves the original file with a numbered extension",
    "              replace overrides update if both specified",
    "   work=      specify a drive\\directory to place the intermediate work files",
    "   output=    specify a drive\\directory to place the main output and list files",
    "   cleanup    delete the intermediate work files - ignored if debug used",
    "",
    "See NEB.DOC for complete details.",
};

// Every option word after the file name, lower-cased, each behind one blank.
// Not cut to the usual text length, so that a long value can never push a
// later option word out of sight.
std::string JoinOptionWords(const std::vector<std::string>& params) {
  // Starts at 1 because params[0] is the input name. {"cismail", "Debug", "WORK=A"} gives " debug
  // work=a"; with no options the result is empty.
  std::string joined;
  for (size_t i = 1; i < params.size(); ++i) {
    joined += ' ';
    for (char c : params[i]) joined += LowerChar(c);
  }
  return joined;
}

// Matches anywhere in the joined words, inside longer words and path values as well: "checklists"
// turns on lists, and "work=c:\debug\" turns on debug.
bool Has(const std::string& joined, std::string_view word) {
  return joined.find(word) != std::string::npos;
}

// Settles conflicts between flags while reporting them, so opt can change here. The lines follow
// this fixed order, whatever order the words were typed in.
void WriteModeLines(Console& console, RunOptions& opt) {
  if (opt.Debug)
    WriteLine(console, "DEBUG mode     : will write additional process info to screen");
  if (opt.Quiet) {
    if (opt.Debug) {
      opt.Quiet = false;
      WriteLine(console, "DEBUG mode takes precedence over QUIET mode");
    } else {
      WriteLine(console, "QUIET mode     : will suppress most screen output");
    }
  }
  if (opt.Lists) WriteLine(console, "LISTS mode     : will create message list and summary files");
  if (opt.Replace)
    WriteLine(console, "REPLACE mode   : will replace input file with new output file");
  // With both words given only Replace stays set, so the output phase receives at most one of the
  // two modes.
  if (opt.Update) {
    if (opt.Replace) {
      opt.Update = false;
      WriteLine(console, "REPLACE mode takes precedence over UPDATE mode");
    } else {
      WriteLine(console, "UPDATE mode    : will switch input and output files");
    }
  }
  // Clearing the flag under debug is what keeps the table file: CleanupRun deletes it only if
  // Cleanup is still set.
  if (opt.Cleanup) {
    if (opt.Debug) {
      opt.Cleanup = false;
      WriteLine(console, "DEBUG mode takes precedence over CLEANUP mode");
    } else {
      WriteLine(console, "CLEANUP mode   : will delete work files afterwards");
    }
  }
}

// The input's location, or the directory given after `word`, with the
// input's name and no extension.
void SetLocation(FileSpec& spec, const std::string& joined, std::string_view word,
                 const FileSpec& input) {
  spec = input;
  // The first match counts, wherever it stands: "output=a output=b" gives "a", and for
  // "work=output=x" the output value is "x".
  size_t at = joined.find(word);
  if (at == std::string::npos) {
    // The refresh has to follow the cleared extension, so that Exists describes "cismail" and not
    // the "cismail.mes" copied from the input.
    spec.Ext = "";
    FileSpecRefresh(spec);
    return;
  }
  std::string value = joined.substr(at + word.size());
  // The blank that JoinOptionWords puts before the next word ends the value.
  size_t blank = value.find(' ');
  if (blank != std::string::npos) value.resize(blank);
  // "out" becomes "out\", while "d:" stays as it is and yields "d:cismail". An empty value becomes
  // "\", the root of the current drive.
  if (value.empty() || (value.back() != '\\' && value.back() != ':')) value += '\\';
  FileSpecFromPath(spec, ExpandLowerPath(value + input.Name));
}

}  // namespace

void WriteBanner(Console& console) {
  WriteLine(console, "");
  WriteLine(console, PadRight(kTitle, ' ', 50) + std::string(kAttribution));
}

void WriteUsage(Console& console) {
  for (const char* line : kUsage) WriteLine(console, line);
}

RunOptions ParseOptions(Console& console, const std::vector<std::string>& params,
                        const FileSpec& input) {
  const std::string joined = JoinOptionWords(params);
  RunOptions opt;
  opt.Debug = Has(joined, "debug");
  opt.Quiet = Has(joined, "quiet");
  opt.Lists = Has(joined, "lists");
  opt.Update = Has(joined, "update");
  opt.Replace = Has(joined, "replace");
  opt.Cleanup = Has(joined, "cleanup");
  // Has to run before the console modes are set, because it may clear Quiet when debug is given
  // too.
  WriteModeLines(console, opt);
  console.Quiet = opt.Quiet;
  console.Debug = opt.Debug;
  // The output location is expanded and reported first, so a bad work path ends the run with the
  // output line already written.
  SetLocation(opt.OutputSpec, joined, "output=", input);
  WriteLine(console, "output path    : " + HostName(FileSpecName(opt.OutputSpec)));
  SetLocation(opt.WorkSpec, joined, "work=", input);
  WriteLine(console, "work path      : " + HostName(FileSpecName(opt.WorkSpec)));
  return opt;
}

std::string ExpandLowerPath(std::string_view typed) {
  std::optional<std::string> full = platform::ExpandPath(typed);
  if (!full) {
    // The message line is cut at 255 characters; shorten an overlong name
    // (marked by the cut character) so that the reason stays readable.
    const std::string reason = " is not a valid path of at most 255 characters";
    // The reason takes 46 of the 255 characters, which leaves 209 for the name.
    const int room = static_cast<int>(kMaxText - reason.size());
    const std::string shown = typed.size() > static_cast<size_t>(room)
                                  ? FitText(typed, room)
                                  : std::string(typed);
    // Fatal ends the process, so the dereference below is reached only with an expanded path.
    Fatal(";" + FatalName(shown) + reason, 1);
  }
  return LowerText(*full);
}

}  // namespace neb
