// The banner, the usage text and the run options: six mode flags found by
// substring search in the joined option words, and the output and work
// locations taken from "output=" and "work=".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/filespec.h"
#include "report/console.h"

namespace neb {

struct RunOptions {
  bool Debug = false;
  bool Quiet = false;
  bool Lists = false;
  bool Replace = false;
  bool Update = false;
  bool Cleanup = false;
  FileSpec OutputSpec;  // output directory + input name, no extension
  FileSpec WorkSpec;    // work directory + input name, no extension
};

/// An empty line, then the title padded to 50 columns and the attribution.
void WriteBanner(Console& console);
/// The usage text.
void WriteUsage(Console& console);

/// The run's options from parameters 2 and later of `params` (params[0] is
/// the input name) and the located input; writes the mode and path lines
/// and sets the console's quiet and debug modes.
RunOptions ParseOptions(Console& console, const std::vector<std::string>& params,
                        const FileSpec& input);

/// Expands a typed path to a full lower-case DOS path; ends the run with a
/// clear message when it cannot be expanded or is too long.
std::string ExpandLowerPath(std::string_view typed);

}  // namespace neb
