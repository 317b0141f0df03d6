// Every #include in src/ points down the layer order: a module may include
// its own header and the headers of modules below it, never one above, so
// the modules form no cycle and each layer builds on the ones beneath.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Bottom to top. A module is a header and its source, named by its path
// under src/ without the extension.
const std::vector<std::string> kLayerOrder = {
    // the host
    "platform/error_codes", "platform/syscalls", "platform/process", "platform/clock", "platform/memory", "platform/blocks", "platform/cores",
    "platform/drives", "platform/files", "platform/pinned", "platform/hostfs", "platform/screen",
    "platform/keyboard",
    // small helpers over text and dates
    "util/text", "util/dates",
    // the shared services
    "driver/fatal", "driver/console",
    // file names and the swap of names
    "files/filespec", "files/replace",
    // the header record, which the table stores and the parser fills
    "input/header_record",
    // the stores
    "store/table", "store/index_sort", "store/index", "store/dumps",
    // reading the message file
    "input/reader", "input/eof_marker", "input/parser",
    // organizing and writing
    "organize/write_behind", "organize/copy_buffer", "organize/message_source", "organize/signature",
    "organize/output", "organize/duplicates", "organize/lists",
    // the companion program's conversion
    "export/mail_text", "export/message", "export/html_text", "export/html_assets", "export/mailbox", "export/mbox_sink",
    "export/maildir_sink", "export/html_sink", "export/formats", "export/pipeline", "export/export",
    "export/main",
    // the run
    "driver/options", "driver/run", "driver/main",
};

std::string ModuleOf(const std::filesystem::path& relative) {
  std::filesystem::path p = relative;
  return p.replace_extension().generic_string();
}

// The module an #include "x/y.h" line names, or "" for any other line.
std::string IncludedModule(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return "";
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return "";
  const size_t open = line.find('"', i + 7);
  const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
  if (close == std::string::npos) return "";
  const std::string name = line.substr(open + 1, close - open - 1);
  return name.ends_with(".h") ? name.substr(0, name.size() - 2) : "";
}

bool IsTestFile(const std::string& module) {
  const std::string name = std::filesystem::path(module).filename().string();
  return name.ends_with("_test") || name.ends_with("_test_util") || name.starts_with("test_");
}

TEST(LayersTest, EveryIncludePointsDown) {
  std::map<std::string, size_t> rank;
  for (size_t i = 0; i < kLayerOrder.size(); ++i) rank[kLayerOrder[i]] = i;
  const std::filesystem::path src = NEB_SOURCE_DIR "/src";
  size_t checked = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    const std::string module = ModuleOf(std::filesystem::relative(entry.path(), src));
    if (IsTestFile(module)) continue;
    auto own = rank.find(module);
    if (own == rank.end()) {
      ADD_FAILURE() << module << " has no place in the layer order";
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string target = IncludedModule(line);
      if (target.empty()) continue;
      ++checked;
      if (target == module) continue;
      auto theirs = rank.find(target);
      if (theirs == rank.end())
        ADD_FAILURE() << module << ":" << number << " includes " << target
                      << ", which has no place in the layer order";
      else if (theirs->second >= own->second)
        ADD_FAILURE() << module << ":" << number << " includes " << target
                      << ", which does not lie below it";
    }
  }
  EXPECT_GT(checked, 50u) << "the sources were not found under " << src;
}

}  // namespace
