/*
 * Checks the date and time texts twice: exactly, against a clock pinned through SOURCE_DATE_EPOCH,
 * then only by length and separators with no pinned value, since the live result cannot be known
 * beforehand. MonthName takes its date as an argument, so its table of cases needs no clock.
 */
#include "util/dates.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/test_util.h"

namespace neb {
namespace {

// The date and time texts of a pinned clock: fields of two digits with
// their leading zeros, the year in two.
TEST(DatesTest, PinnedClockTexts) {
  struct Case {
    const char* seconds;
    const char* today;
    const char* now;
  } cases[] = {
      {"946684805", "01/01/00", "00:00:05"},  // 2000-01-01 00:00:05 UTC
      {"731365624", "03/05/93", "21:07:04"},  // 1993-03-05 21:07:04 UTC
  };
  for (const Case& c : cases) {
    testing::ScopedEnv clock("SOURCE_DATE_EPOCH", c.seconds);
    EXPECT_EQ(TodayText(), c.today) << c.seconds;
    EXPECT_EQ(NowText(), c.now) << c.seconds;
  }
}

TEST(DatesTest, ShapesOfTheLiveClock) {
  testing::ScopedEnv clock("SOURCE_DATE_EPOCH", nullptr);
  const std::string today = TodayText(), now = NowText();
  // ASSERT rather than EXPECT: a wrong length ends the test before positions 2 and 5 are read.
  ASSERT_EQ(today.size(), 8u);
  EXPECT_EQ(today[2], '/');
  EXPECT_EQ(today[5], '/');
  ASSERT_EQ(now.size(), 8u);
  EXPECT_EQ(now[2], ':');
  EXPECT_EQ(now[5], ':');
}

// Blank results come about in two ways: 00 and 13 are digits outside 1 to 12, while the blank
// date, the empty text and "7/" do not start with two digits.
TEST(DatesTest, MonthName) {
  struct Case {
    const char* date;
    const char* want;
  } cases[] = {
      {"01/01/00", "January  "}, {"02/28/93", "February "}, {"05/01/93", "May      "},
      {"09/30/93", "September"}, {"12/31/99", "December "}, {"  /  /  ", "         "},
      {"00/01/93", "         "}, {"13/01/93", "         "}, {"", "         "},
      {"7/", "         "},
  };
  for (const Case& c : cases) EXPECT_EQ(MonthName(c.date), c.want) << '"' << c.date << '"';
}

}  // namespace
}  // namespace neb
