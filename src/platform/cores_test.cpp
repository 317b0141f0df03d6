/*
 * Compares CoreCount() with the standard library's figure, where 0 (unknown) must become 1, and
 * expects repeated calls to agree.
 */
#include "platform/cores.h"

#include <gtest/gtest.h>

#include <thread>

namespace neb::platform {
namespace {

TEST(CoresTest, CountsTheCoresOnlineAndAtLeastOne) {
  const unsigned online = std::thread::hardware_concurrency();
  EXPECT_EQ(CoreCount(), online == 0 ? 1u : online);
  EXPECT_EQ(CoreCount(), CoreCount());
}

}  // namespace
}  // namespace neb::platform
