// Every #include and every link in src/ points down the layer order. The
// order is written once: the layers, bottom to top, in src/CMakeLists.txt
// (NEB_LAYERS), each a folder whose CMakeLists.txt lists its modules bottom
// to top and the layers it uses. A module may include its own header, the
// modules before it in its folder and the modules of the layers below, never
// one above, so the modules form no cycle and each layer builds on the ones
// beneath. A module has one header, but for a `name_internal.h` beside it
// that holds what only the module and its test reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

const std::filesystem::path kSrc = NEB_SOURCE_DIR "/src";
constexpr std::string_view kInternal = "_internal";

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The words of the CMake call `call(` ... `)` in `text` that follow
// `keyword`, up to the next keyword in upper case or the call's end.
std::vector<std::string> WordsAfter(const std::string& text, const std::string& call,
                                    const std::string& keyword) {
  const size_t start = text.find("\n" + call + "(");
  if (start == std::string::npos) return {};
  const size_t end = text.find(')', start);
  std::istringstream words(text.substr(start + call.size() + 2, end - start - call.size() - 2));
  std::vector<std::string> found;
  bool in = keyword.empty();
  for (std::string word; words >> word;) {
    const bool is_keyword = word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
    if (is_keyword) {
      in = word == keyword;
      continue;
    }
    if (in) found.push_back(word);
  }
  return found;
}

struct Order {
  std::vector<std::string> layers;                     // bottom to top
  std::map<std::string, size_t> module_rank;           // "folder/module" -> place
  std::map<std::string, std::vector<std::string>> uses;  // layer -> layers it links
};

Order ReadOrder() {
  Order order;
  order.layers = WordsAfter(ReadText(kSrc / "CMakeLists.txt"), "set", "NEB_LAYERS");
  size_t rank = 0;
  for (const std::string& layer : order.layers) {
    const std::string text = ReadText(kSrc / layer / "CMakeLists.txt");
    for (const std::string& module : WordsAfter(text, "neb_layer", "MODULES"))
      order.module_rank[layer + "/" + module] = rank++;
    order.uses[layer] = WordsAfter(text, "neb_layer", "USES");
  }
  return order;
}

// "x/y" for "x/y_internal": the internal header is part of its module.
std::string WithoutInternal(std::string name) {
  if (name.ends_with(kInternal)) name.resize(name.size() - kInternal.size());
  return name;
}

std::string ModuleOf(const std::filesystem::path& relative) {
  std::filesystem::path p = relative;
  return WithoutInternal(p.replace_extension().generic_string());
}

// The file an #include "x/y.h" line names, without ".h", or "" for any
// other line.
std::string IncludedHeader(const std::string& line) {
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

// The module an #include "x/y.h" (or "x/y_internal.h") line names, or "".
std::string IncludedModule(const std::string& line) { return WithoutInternal(IncludedHeader(line)); }

bool IsTestFile(const std::string& module) {
  const std::string name = std::filesystem::path(module).filename().string();
  return name.ends_with("_test") || name.ends_with("_test_util") || name.starts_with("test_");
}

TEST(LayersTest, TheOrderIsWrittenOnceAndEachLayerIsAFolder) {
  const Order order = ReadOrder();
  ASSERT_GE(order.layers.size(), 8u) << "NEB_LAYERS not found in src/CMakeLists.txt";
  std::vector<std::string> folders;
  for (const auto& entry : std::filesystem::directory_iterator(kSrc))
    if (entry.is_directory()) folders.push_back(entry.path().filename().string());
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> layers = order.layers;
  std::sort(layers.begin(), layers.end());
  EXPECT_EQ(folders, layers) << "every folder under src/ is one layer of NEB_LAYERS";
}

TEST(LayersTest, EveryLinkPointsDown) {
  const Order order = ReadOrder();
  for (size_t i = 0; i < order.layers.size(); ++i) {
    const std::string& layer = order.layers[i];
    for (const std::string& used : order.uses.at(layer)) {
      const auto at = std::find(order.layers.begin(), order.layers.end(), used);
      if (at == order.layers.end())
        ADD_FAILURE() << layer << " links " << used << ", which is no layer";
      else if (static_cast<size_t>(at - order.layers.begin()) >= i)
        ADD_FAILURE() << layer << " links " << used << ", which does not lie below it";
    }
  }
}

TEST(LayersTest, EveryIncludePointsDown) {
  const Order order = ReadOrder();
  const auto& rank = order.module_rank;
  size_t checked = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSrc)) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    const std::string module = ModuleOf(std::filesystem::relative(entry.path(), kSrc));
    if (IsTestFile(module)) continue;
    auto own = rank.find(module);
    if (own == rank.end()) {
      ADD_FAILURE() << module << " has no place in its folder's module list";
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
  EXPECT_GT(checked, 50u) << "the sources were not found under " << kSrc;
}

// An internal header sits beside its module's header, and only the module
// and its unit test include it: everything else sees the one header.
TEST(LayersTest, InternalHeadersAreIncludedOnlyByTheirModuleAndItsTest) {
  const std::filesystem::path root = NEB_SOURCE_DIR;
  size_t internal = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSrc)) {
    const std::string stem = entry.path().stem().string();
    if (entry.path().extension() != ".h" || !stem.ends_with(kInternal)) continue;
    ++internal;
    const std::filesystem::path beside =
        entry.path().parent_path() / (stem.substr(0, stem.size() - kInternal.size()) + ".h");
    EXPECT_TRUE(std::filesystem::exists(beside))
        << std::filesystem::relative(entry.path(), kSrc).generic_string()
        << " has no module header beside it";
  }
  size_t includes = 0;
  for (const char* tree : {"src", "tests", "bench", "fuzz"}) {
    if (!std::filesystem::exists(root / tree)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / tree)) {
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      const std::string file = std::filesystem::relative(entry.path(), root).generic_string();
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        const std::string target = IncludedHeader(line);
        if (!target.ends_with(kInternal)) continue;
        ++includes;
        const std::string module = "src/" + WithoutInternal(target);
        if (file != module + ".cpp" && file != module + "_test.cpp")
          ADD_FAILURE() << file << ":" << number << " includes " << target
                        << ".h, which only " << module << ".cpp and its test may include";
      }
    }
  }
  EXPECT_GE(includes, internal) << "internal headers were found, but not the files under "
                                << root;
}

// A layer's library reaches only what it links: a module that includes a
// layer its folder neither uses nor reaches through the layers it uses
// would build only by chance.
TEST(LayersTest, EveryIncludedLayerIsLinked) {
  const Order order = ReadOrder();
  std::map<std::string, std::vector<std::string>> reach;  // layer -> itself and all it links
  for (const std::string& layer : order.layers) {
    std::vector<std::string> all = {layer};
    for (const std::string& used : order.uses.at(layer))
      for (const std::string& r : reach[used])
        if (std::find(all.begin(), all.end(), r) == all.end()) all.push_back(r);
    reach[layer] = all;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSrc)) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    const std::string module = ModuleOf(std::filesystem::relative(entry.path(), kSrc));
    if (IsTestFile(module)) continue;
    const std::string layer = module.substr(0, module.find('/'));
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      const std::string target = IncludedModule(line);
      if (target.empty()) continue;
      const std::string theirs = target.substr(0, target.find('/'));
      const auto& r = reach[layer];
      if (std::find(r.begin(), r.end(), theirs) == r.end())
        ADD_FAILURE() << module << " includes " << target << ", but " << layer << " does not link "
                      << theirs;
    }
  }
}

}  // namespace
