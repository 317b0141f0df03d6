// End-to-end: generated archives (scripts/gen_fixtures.py) in orders that
// are hard on the sort, with many equal keys, exact duplicates, messages
// longer than the copy buffer and a last message without a line end. Every
// file and the console are compared byte for byte with tests/expected.
// NEB_UPDATE_EXPECTED=1 rewrites the expected files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace neb::e2e {
namespace {

std::string FileIn(const Scratch& s, const std::string& name) {
  return Masked(ReadFile(s.path(name)), s);
}

TEST(Generated, HardOrdersWithLongMessagesInDebugMode) {
  Scratch s;
  WriteFile(s.path("gen-mixed.mes"), Fixture("gen-mixed.mes"));
  Result r = RunIn(s, {"gen-mixed", "lists", "debug"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ExpectGolden("gen-mixed-debug.console", Masked(r.out, s));
  for (const char* ext : {"001", "txt", "sub", "dbg", "dup", "ind", "tbl"})
    ExpectGolden(std::string("gen-mixed.") + ext, FileIn(s, std::string("gen-mixed.") + ext));
  EXPECT_TRUE(ReadFile(s.path("gen-mixed.mes")) == Fixture("gen-mixed.mes"));
}

TEST(Generated, HardOrdersOutsideDebugModeGiveTheSameFiles) {
  Scratch s;
  WriteFile(s.path("gen-mixed.mes"), Fixture("gen-mixed.mes"));
  Result r = RunIn(s, {"gen-mixed", "lists", "quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ExpectGolden("gen-mixed-quiet.console", Masked(r.out, s));
  for (const char* ext : {"001", "txt", "sub", "tbl"})
    ExpectGolden(std::string("gen-mixed.") + ext, FileIn(s, std::string("gen-mixed.") + ext));
}

TEST(Generated, LongLastMessageWithoutLineEnd) {
  Scratch s;
  WriteFile(s.path("gen-tail.mes"), Fixture("gen-tail.mes"));
  Result r = RunIn(s, {"gen-tail", "debug"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ExpectGolden("gen-tail-debug.console", Masked(r.out, s));
  for (const char* ext : {"001", "ind"})
    ExpectGolden(std::string("gen-tail.") + ext, FileIn(s, std::string("gen-tail.") + ext));
}

}  // namespace
}  // namespace neb::e2e
